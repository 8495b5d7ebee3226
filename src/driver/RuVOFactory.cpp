/*
 * Turns a problem input into an object ready to run. The problem kind picks the branch, which
 * first builds the solver (optimizer or integrator), gives it the logger and then wraps it in the
 * matching problem object. Unsupported values end in a RuvoException, so a caller never gets an
 * empty pointer.
 */
#include "driver/RuVOFactory.hpp"

#include <string>

#include "adaptation/AdaptiveStrategies.hpp"
#include "driver/OptimizerFactory.hpp"
#include "driver/RuVO.hpp"
#include "driver/RuvoException.hpp"
#include "integrators/IntegratorFactory.hpp"
#include "optimizers/GenericOptimizer.hpp"

std::shared_ptr<RuVO> RuVOFactory::createRuVOproblem(const ProblemInput& input)
{
  std::shared_ptr<RuVO> problem;
  if (input.problemType == 0) {
    const int strategy = input.optimizerInput.adaptStrategy;
    // Checked before the optimizer is built, so a bad strategy costs no construction, and the
    // default case below is reached by strategy 0 only.
    if (strategy < 0 || strategy > 3) {
      throw RuvoException("Unknown adaptive strategy " + std::to_string(strategy) +
                          ": 0 (NOADAPTATION) to 3 (ADAPT_STRUCTURE) expected");
    }
    OptimizerFactory optimizerFactory;
    optimizerFactory.setLogger(m_logger);
    std::shared_ptr<GenericOptimizer> optimizer(optimizerFactory.createGenericOptimizer(input.optimizerInput));
    optimizer->setLogger(m_logger);
    switch (strategy) {
    case 1:
      // The adaptive loops take the whole problem input besides the optimizer, while the plain
      // optimization needs the optimizer alone.
      problem = std::make_shared<RuvoGridAdaptation>(optimizer, input);
      break;
    case 2:
      problem = std::make_shared<RuvoStructureDetection>(optimizer, input);
      break;
    case 3:
      problem = std::make_shared<RuvoAdaptStructure>(optimizer, input);
      break;
    default:
      problem = std::make_shared<DynamicOptimization>(optimizer);
      break;
    }
  } else if (input.problemType == 1) {
    IntegratorFactory integratorFactory;
    integratorFactory.setLogger(m_logger);
    std::shared_ptr<GenericIntegrator> integrator = integratorFactory.createGenericIntegrator(input.integratorInput);
    // An empty pointer means the type builds no integrator; this has to be tested before setLogger
    // dereferences it.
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
  // Common to both kinds: Simulation and DynamicOptimization dereference their logger as soon as
  // run starts.
  problem->setLogger(m_logger);
  return problem;
}
