#include "optimizers/FinalIntegration.hpp"

#include "records/UserOutput.hpp"

FinalIntegration::FinalIntegration(std::shared_ptr<OptimizationProblem> const& problem)
    : GenericOptimizerWithOptimizationProblem(problem)
{
}

RuvoOutput::OptimizerOutput FinalIntegration::solve()
{
  RuvoOutput::OptimizerOutput output;
  output.resultFlag = UserOutput::OptimizerOutput::NOT_OPTIMAL;
  m_optProb->setObjectiveLagrangeMultiplier(1.0);
  m_optProb->doFinalIntegration();
  getOptimizerOutput(output);
  return output;
}
