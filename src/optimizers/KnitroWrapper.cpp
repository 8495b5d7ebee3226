/*
 * Keeps the problem and the options at construction; solve evaluates nothing and throws
 * std::runtime_error, so a caller meets the refusal only on solving.
 */
#include "optimizers/KnitroWrapper.hpp"

#include <stdexcept>
#include <utility>

KnitroWrapper::KnitroWrapper(std::shared_ptr<OptimizationProblem> const& problem,
                             std::map<std::string, std::string> options)
    : GenericOptimizerWithOptimizationProblem(problem), m_options(std::move(options))
{
}

RuvoOutput::OptimizerOutput KnitroWrapper::solve()
{
  throw std::runtime_error("Artelys Knitro support was not enabled at compile time. Configure RuVO with BUILD_KNITRO=ON.");
}
