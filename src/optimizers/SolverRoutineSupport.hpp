#pragma once

#include <exception>
#include <memory>

#include "foundation/CsTripletMatrix.hpp"
#include "foundation/Logger.hpp"
#include "foundation/RunInterrupt.hpp"
#include "optimizers/FixedFiles.hpp"
#include "optimizers/OptimizationProblem.hpp"

// What the routines that the SNOPT, NPSOL and FilterSQP libraries call back have in common.
namespace solverroutines
{
inline bool succeeded(OptimizationProblem::ResultFlag flag) { return flag == GenericIntegrator::SUCCESS; }

// The problem and the logger of the solve in progress, held for one routine call.
struct SolveInProgress
{
  std::shared_ptr<OptimizationProblem> problem;
  std::shared_ptr<Logger> logger;
};

// std::logic_error when no solve of the solver is in progress.
SolveInProgress lockSolve(std::weak_ptr<OptimizationProblem> const& problem, std::weak_ptr<Logger> const& logger,
                          const char* solver);

// Runs `body` unless an exception is kept already, and keeps the exception it throws, so that none
// crosses the solver's frames. False when the body did not run to its end.
template <typename Body>
bool guarded(std::exception_ptr& kept, Body&& body)
{
  if (kept) {
    return false;
  }
  try {
    // A run that is to stop keeps the interruption, as any other exception of a callback.
    utils::pollInterrupt();
    body();
    return true;
  } catch (...) {
    kept = std::current_exception();
    return false;
  }
}

// Sends the lines the reader still has to channel 2, a line end after each complete one and the
// last, possibly empty, piece without; returns the position where that piece begins.
long forwardLines(fixedfiles::LineReader& reader, Logger& logger);

// A triplet matrix with the entries of `structure`, in its order, and zero values of its own.
std::shared_ptr<CsTripletMatrix> withOwnValues(std::shared_ptr<CsTripletMatrix> const& structure);
} // namespace solverroutines
