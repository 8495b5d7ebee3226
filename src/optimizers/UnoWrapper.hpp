#pragma once

#include <map>
#include <memory>
#include <string>

#include "optimizers/GenericOptimizer.hpp"

// Uno belongs to the input vocabulary but is not built in: solve always fails.
class UnoWrapper : public GenericOptimizerWithOptimizationProblem
{
public:
  // optimizerType UNO_IPOPT gives the preset "ipopt", UNO_FILTERSQP "filtersqp"; any other type
  // is refused with std::invalid_argument.
  UnoWrapper(std::shared_ptr<OptimizationProblem> const& problem, std::map<std::string, std::string> options,
             int optimizerType);
  RuvoOutput::OptimizerOutput solve() override;
  std::string const& getPreset() const;

protected:
  std::map<std::string, std::string> m_options;
  std::string m_preset;
};
