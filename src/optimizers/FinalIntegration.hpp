#pragma once

#include <memory>

#include "optimizers/GenericOptimizer.hpp"

// Integrates once at the current decision variables and reports the result as an optimizer
// would: the result flag is OK when the integration reached its end and FAILED when it did not.
class FinalIntegration : public GenericOptimizerWithOptimizationProblem
{
public:
  explicit FinalIntegration(std::shared_ptr<OptimizationProblem> const& problem);
  RuvoOutput::OptimizerOutput solve() override;
};
