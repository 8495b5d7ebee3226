#pragma once

#include <map>
#include <memory>
#include <string>

#include "optimizers/GenericOptimizer.hpp"

// Knitro belongs to the input vocabulary but is not built in: solve always fails.
class KnitroWrapper : public GenericOptimizerWithOptimizationProblem
{
public:
  KnitroWrapper(std::shared_ptr<OptimizationProblem> const& problem, std::map<std::string, std::string> options);
  RuvoOutput::OptimizerOutput solve() override;

protected:
  std::map<std::string, std::string> m_options;
};
