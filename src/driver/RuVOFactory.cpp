#include "driver/RuVOFactory.hpp"

#include <string>

#include "driver/OptimizerFactory.hpp"
#include "driver/RuVO.hpp"
#include "driver/RuvoException.hpp"
#include "integrators/IntegratorFactory.hpp"
#include "optimizers/GenericOptimizer.hpp"

namespace
{
const char* adaptiveStrategyName(int strategy)
{
  switch (strategy) {
  case 1:
    return "ADAPTATION";
  case 2:
    return "STRUCTURE_DETECTION";
  case 3:
    return "ADAPT_STRUCTURE";
  default:
    return "unknown";
  }
}
} // namespace

std::shared_ptr<RuVO> RuVOFactory::createRuVOproblem(const ProblemInput& input)
{
  std::shared_ptr<RuVO> problem;
  if (input.problemType == 0) {
    const int strategy = input.optimizerInput.adaptStrategy;
    if (strategy != 0) {
      throw RuvoException("The adaptive strategy " + std::to_string(strategy) + " (" +
                          adaptiveStrategyName(strategy) +
                          ") cannot be run: the adaptive optimization loops are not part of this build");
    }
    OptimizerFactory optimizerFactory;
    optimizerFactory.setLogger(m_logger);
    std::shared_ptr<GenericOptimizer> optimizer(optimizerFactory.createGenericOptimizer(input.optimizerInput));
    optimizer->setLogger(m_logger);
    problem = std::make_shared<DynamicOptimization>(optimizer);
  } else if (input.problemType == 1) {
    IntegratorFactory integratorFactory;
    integratorFactory.setLogger(m_logger);
    std::shared_ptr<GenericIntegrator> integrator = integratorFactory.createGenericIntegrator(input.integratorInput);
    if (!integrator) {
      throw RuvoException("No integrator can be built for the integrator type " +
                          std::to_string(input.integratorInput.type) + " of the simulation");
    }
    integrator->setLogger(m_logger);
    problem = std::make_shared<Simulation>(integrator);
  } else {
    throw RuvoException("Unknown problem kind " + std::to_string(input.problemType) +
                        ": 0 (optimization) or 1 (simulation) expected");
  }
  problem->setLogger(m_logger);
  return problem;
}
