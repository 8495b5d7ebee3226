/*
 * Turns the optimizer type into a preset name during construction and keeps the options; solve
 * throws unconditionally, so a wrapper can be created and queried but not run.
 */
#include "optimizers/UnoWrapper.hpp"

#include <stdexcept>
#include <utility>

#include "records/UserInput.hpp"

namespace
{
std::string presetOf(int optimizerType)
{
  switch (optimizerType) {
  case UserInput::OptimizerInput::UNO_IPOPT:
    return "ipopt";
  case UserInput::OptimizerInput::UNO_FILTERSQP:
    return "filtersqp";
  default:
    throw std::invalid_argument("UnoWrapper: optimizer type " + std::to_string(optimizerType) + " is no Uno preset");
  }
}
} // namespace

// presetOf runs in the initializer list, so a refused type throws before a wrapper exists.
UnoWrapper::UnoWrapper(std::shared_ptr<OptimizationProblem> const& problem, std::map<std::string, std::string> options,
                       int optimizerType)
    : GenericOptimizerWithOptimizationProblem(problem), m_options(std::move(options)),
      m_preset(presetOf(optimizerType))
{
}

RuvoOutput::OptimizerOutput UnoWrapper::solve() { throw std::runtime_error("Uno was not provided at compile time"); }

std::string const& UnoWrapper::getPreset() const { return m_preset; }
