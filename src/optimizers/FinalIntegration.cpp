/*
 * Runs a single integration in place of an optimization, leaving the decision variables as they
 * are and filling the output record even when the integration fails.
 */
#include "optimizers/FinalIntegration.hpp"

#include "records/UserOutput.hpp"

FinalIntegration::FinalIntegration(std::shared_ptr<OptimizationProblem> const& problem)
    : GenericOptimizerWithOptimizationProblem(problem)
{
}

RuvoOutput::OptimizerOutput FinalIntegration::solve()
{
  RuvoOutput::OptimizerOutput output;
  // Set before integrating, so the objective has weight one.
  m_optProb->setObjectiveLagrangeMultiplier(1.0);
  const bool integrated = m_optProb->doFinalIntegration() == GenericIntegrator::SUCCESS;
  output.resultFlag = integrated ? UserOutput::OptimizerOutput::OK : UserOutput::OptimizerOutput::FAILED;
  getOptimizerOutput(output);
  return output;
}
