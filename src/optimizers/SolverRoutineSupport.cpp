/*
 * Helpers for solver callbacks: they pin the problem and logger for one call, relay unread solver
 * output to the logger, and give a sparsity structure its own values.
 */
#include "optimizers/SolverRoutineSupport.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/CSparse.hpp"

namespace solverroutines
{
SolveInProgress lockSolve(std::weak_ptr<OptimizationProblem> const& problem, std::weak_ptr<Logger> const& logger,
                          const char* solver)
{
  // Both pointers are locked before the test, so neither object can expire between the check and
  // its use.
  SolveInProgress solve{problem.lock(), logger.lock()};
  if (!solve.problem || !solve.logger) {
    throw std::logic_error(std::string(solver) + " called a routine outside a solve");
  }
  return solve;
}

long forwardLines(fixedfiles::LineReader& reader, Logger& logger)
{
  long start = reader.position();
  std::string line;
  for (;;) {
    const bool complete = reader.readLine(line);
    logger.sendMessage(2, OutputChannel::STANDARD, line);
    if (!complete) {
      return start;
    }
    start = reader.position();
    logger.newline(2, OutputChannel::STANDARD);
  }
}

std::shared_ptr<CsTripletMatrix> withOwnValues(std::shared_ptr<CsTripletMatrix> const& structure)
{
  const cs_sparse* s = structure->get_matrix_ptr();
  // At least one element, so that data() points at real storage even when the structure has no
  // entries.
  const std::vector<double> zeros(static_cast<std::size_t>(std::max(s->nz, 1)), 0.0);
  return std::make_shared<CsTripletMatrix>(s->m, s->n, s->nz, s->i, s->p, zeros.data());
}
} // namespace solverroutines
