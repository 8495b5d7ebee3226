// The routines that FilterSQP calls, and the forwarding of its summary file.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "foundation/CSparse.hpp"
#include "optimizers/FilterSQPWrapper.hpp"
#include "optimizers/SolverRoutineSupport.hpp"

// The solver takes plain function pointers without an object, so the state of the running solve
// lives in statics and only one solve can use them at a time. The weak pointers don't keep the
// problem or the logger alive.
std::weak_ptr<OptimizationProblem> FilterSQPWrapper::m_staticOptProb;
std::weak_ptr<Logger> FilterSQPWrapper::m_staticLogger;
// The point last recorded by handOver, shared by setDecVars and setUnscaledDecVars.
std::vector<double> FilterSQPWrapper::m_staticLastSetDecVars;
fixedfiles::LineReader FilterSQPWrapper::m_staticFileReader;
// Passed to guarded by the routines that report an errflag, since a C++ exception must not unwind
// through the Fortran solver's frames.
std::exception_ptr FilterSQPWrapper::m_staticCallbackException;
// The Hessian routine receives ws and lws without their lengths, so it checks against these two
// sizes before writing.
int FilterSQPWrapper::m_staticRealWorkspaceSize = 0;
int FilterSQPWrapper::m_staticIntWorkspaceSize = 0;
// May be null; the gradient routine then takes the linear structure from the problem dimensions.
std::shared_ptr<CsTripletMatrix> FilterSQPWrapper::m_staticLinearCoefficients;

namespace
{
const char* const summaryFile = "filterSQP.summary";

using solverroutines::SolveInProgress;
using solverroutines::succeeded;

void integrationFailed(Logger& logger) { logger.sendMessage(0, OutputChannel::STANDARD, "integration failed\n"); }

// Hands x to the problem through `set` when it differs from the last handed point.
template <typename Set>
void handOver(std::vector<double>& last, double* x, int n, Set const& set)
{
  const std::size_t count = static_cast<std::size_t>(n);
  if (last.empty()) {
    last.assign(x, x + count);
    return;
  }
  // A different length counts as a new point and skips the comparison, which would otherwise read
  // past the end of the shorter vector.
  bool changed = last.size() != count;
  for (std::size_t j = 0; j < count && !changed; ++j) {
    // The tolerance is absolute. Doubles of 0.5 and above lie further apart than 1e-16, so any
    // difference between two such values counts as a change.
    changed = std::fabs(last[j] - x[j]) > 1e-16;
  }
  if (changed) {
    set(utils::WrappingArray<const double>(static_cast<unsigned>(n), x));
    // Recorded only after the hand-over, so if that throws, the old point remains and the next
    // call tries again.
    last.assign(x, x + count);
  }
}
} // namespace

namespace
{
// Turns an expired reference into a logic_error instead of a null dereference.
std::shared_ptr<OptimizationProblem> problemOf(std::weak_ptr<OptimizationProblem> const& reference)
{
  std::shared_ptr<OptimizationProblem> problem = reference.lock();
  if (!problem) {
    throw std::logic_error("FilterSQP handed a point outside a solve");
  }
  return problem;
}
} // namespace

void FilterSQPWrapper::setUnscaledDecVars(double* x, int* n)
{
  const std::shared_ptr<OptimizationProblem> problem = problemOf(m_staticOptProb);
  handOver(m_staticLastSetDecVars, x, *n, [&](utils::Array<const double> const& v) {
    problem->setUnscaledDecVarValues(v);
  });
}

// One solve must keep to either this setter or setUnscaledDecVars. They share the last point, and
// mixing them would compare numbers of different scales.
void FilterSQPWrapper::setDecVars(double* x, int* n)
{
  const std::shared_ptr<OptimizationProblem> problem = problemOf(m_staticOptProb);
  handOver(m_staticLastSetDecVars, x, *n, [&](utils::Array<const double> const& v) { problem->setDecVarValues(v); });
}

// errflag starts at 1 and drops to 0 only when the evaluation has succeeded, so an exception and a
// failed integration both reach the solver as an error.
void FilterSQPWrapper::objfun_with_scaling(double* x, int* n, double* f, double*, int*, int* errflag)
{
  *errflag = 1;
  const bool completed = solverroutines::guarded(m_staticCallbackException, [&] {
    SolveInProgress solve = solverroutines::lockSolve(m_staticOptProb, m_staticLogger, "FilterSQP");
    logFilterSQPOutput(solve.logger);
    setUnscaledDecVars(x, n);
    *errflag = succeeded(solve.problem->getScaledNonLinObjValue(*f)) ? 0 : 1;
  });
  *errflag = completed ? *errflag : 1;
}

void FilterSQPWrapper::confun_with_scaling(double* x, int* n, int*, double* c, double*, int*, double*, int* iuser,
                                           int* errflag)
{
  *errflag = 1;
  const bool completed = solverroutines::guarded(m_staticCallbackException, [&] {
    SolveInProgress solve = solverroutines::lockSolve(m_staticOptProb, m_staticLogger, "FilterSQP");
    logFilterSQPOutput(solve.logger);
    setUnscaledDecVars(x, n);
    const unsigned nclin = static_cast<unsigned>(iuser[0]);
    const unsigned ncnln = static_cast<unsigned>(iuser[1]);
    // The solver's rows are the linear constraints first, then the nonlinear ones. With 1 linear
    // and 3 nonlinear constraints, c[0] is linear and c[1] to c[3] are nonlinear.
    utils::WrappingArray<double> nonLinear(ncnln, c + nclin);
    utils::WrappingArray<double> linear(nclin, c);
    const bool nonLinearOk = succeeded(solve.problem->getScaledNonLinConstraintValues(nonLinear));
    solve.problem->getLinConstraintValues(linear);
    *errflag = 0;
    if (!nonLinearOk) {
      integrationFailed(*solve.logger);
      *errflag = 1;
    }
  });
  *errflag = completed ? *errflag : 1;
}

// Fills a with the objective gradient in the first n places, followed by the constraint
// derivatives, constraint by constraint. A failure in either part sets errflag to 1.
void FilterSQPWrapper::gradient_with_scaling(int* n, int*, int*, double* x, double* a, int*, int*, double*,
                                             int* iuser, int* errflag)
{
  *errflag = 1;
  const bool completed = solverroutines::guarded(m_staticCallbackException, [&] {
    SolveInProgress solve = solverroutines::lockSolve(m_staticOptProb, m_staticLogger, "FilterSQP");
    logFilterSQPOutput(solve.logger);
    setUnscaledDecVars(x, n);
    utils::WrappingArray<double> gradient(static_cast<unsigned>(*n), a);
    *errflag = succeeded(solve.problem->getScaledNonLinObjDerivative(gradient)) ? 0 : 1;

    OptimizerProblemDimensions const& dim = solve.problem->getOptProbDim();
    const std::shared_ptr<CsTripletMatrix> jacobian = solverroutines::withOwnValues(dim.nonLinJacDecVarStructure);
    if (!succeeded(solve.problem->getScaledNonLinConstraintDerivativesDecVar(jacobian))) {
      integrationFailed(*solve.logger);
      *errflag = 1;
    }
    const std::shared_ptr<CsTripletMatrix> linear =
        m_staticLinearCoefficients ? m_staticLinearCoefficients : dim.linJacStructure;
    // Linear rows on top, the same order as in confun_with_scaling, so that derivatives and values
    // refer to the same constraint.
    const std::shared_ptr<CsTripletMatrix> stacked = linear->vertcat(jacobian);
    // Once transposed, each constraint is a column, and column compression lists the entries one
    // constraint after another. For two variables, a linear row (1, 1) and a nonlinear row with
    // only 5 in the second column, a becomes g0, g1, 1, 1, 5.
    stacked->transpose_in_place();
    const std::shared_ptr<CsCscMatrix> compressed = stacked->compress();
    const cs_sparse* A = compressed->get_matrix_ptr();
    // The last column pointer is the number of stored entries. Taking the smaller count keeps the
    // copy within both A->x and the entry count given in iuser.
    const int count = std::min(iuser[2] + iuser[3], A->p[A->n]);
    std::copy(A->x, A->x + count, a + *n);
  });
  *errflag = completed ? *errflag : 1;
}

// Evaluates the Hessian of the Lagrangian and leaves it in ws and lws for Wdotd, in sparse or
// dense form. The objective counts with weight 1 in phase 2 and 0 otherwise. Multipliers and point
// must be set before the evaluation, and each early return on failure leaves errflag at 1.
void FilterSQPWrapper::hessian(double* x, int* n, int*, int* phase, double* lam, double* ws, int* lws, double*,
                               int* iuser, int* l_hess, int* li_hess, int* errflag)
{
  *errflag = 1;
  const bool completed = solverroutines::guarded(m_staticCallbackException, [&] {
    SolveInProgress solve = solverroutines::lockSolve(m_staticOptProb, m_staticLogger, "FilterSQP");
    logFilterSQPOutput(solve.logger);
    // The point, the objective, the rows and so the Hessian are scaled, as in every other routine.
    solve.problem->setScaledObjectiveLagrangeMultiplier(*phase == 2 ? 1.0 : 0.0);
    setUnscaledDecVars(x, n);
    const int nclin = iuser[0];
    const int ncnln = iuser[1];
    handOverMultipliers(*solve.problem, lam, *n, nclin, ncnln, true);

    std::vector<unsigned> entryRows, entryColumns;
    // Order 0, or a problem that offers no sparse structure, falls through to the dense form
    // below.
    if (solve.problem->getOptimizationOrder() != 0 &&
        solve.problem->getHessianDecVarStructure(entryRows, entryColumns)) {
      // The sparse lower triangle: lws = -1, the entry count, the rows, the columns; ws the values.
      const std::size_t entries = entryRows.size();
      // Checked before anything is written. Ten entries need 10 real and 22 integer places; long
      // long keeps the doubling from overflowing an int.
      if (static_cast<long long>(entries) > m_staticRealWorkspaceSize ||
          2 + 2 * static_cast<long long>(entries) > m_staticIntWorkspaceSize) {
        solve.logger->sendMessage(0, OutputChannel::ERROR,
                                  "FilterSQPWrapper: the sparse Hessian (" + std::to_string(entries) +
                                      " entries) does not fit into the workspaces of " +
                                      std::to_string(m_staticRealWorkspaceSize) + " real and " +
                                      std::to_string(m_staticIntWorkspaceSize) + " integer values\n");
        return;
      }
      if (!succeeded(solve.problem->getScaledHessianDecVarValues(entryRows, entryColumns, ws))) {
        return;
      }
      // The negative first value tells Wdotd that the form is sparse. With 3 entries the rows fill
      // lws[2] to lws[4], the columns lws[5] to lws[7], and li_hess is 8.
      lws[0] = -1;
      lws[1] = static_cast<int>(entries);
      for (std::size_t k = 0; k < entries; ++k) {
        lws[2 + k] = static_cast<int>(entryRows[k]);
        lws[2 + entries + k] = static_cast<int>(entryColumns[k]);
      }
      *l_hess = static_cast<int>(entries);
      *li_hess = 2 + 2 * static_cast<int>(entries);
      *errflag = 0;
      return;
    }

    std::vector<std::vector<double>> H;
    if (!succeeded(solve.problem->getScaledNonLinConstraintHessianDecVar(H))) {
      return;
    }
    const std::size_t rows = H.size();
    const std::size_t cols = rows > 0 ? H[0].size() : 0;
    const bool rectangular = std::all_of(H.begin(), H.end(), [cols](auto const& row) { return row.size() == cols; });
    // Rows of equal length are required because the copy below places row r at offset r * cols;
    // the two integers hold the dimensions.
    if (!rectangular || static_cast<long long>(rows * cols) > m_staticRealWorkspaceSize || m_staticIntWorkspaceSize < 2) {
      solve.logger->sendMessage(0, OutputChannel::ERROR,
                                "FilterSQPWrapper: the Hessian (" + std::to_string(rows) + " x " +
                                    std::to_string(cols) + ") does not fit into the workspaces of " +
                                    std::to_string(m_staticRealWorkspaceSize) + " real and " +
                                    std::to_string(m_staticIntWorkspaceSize) + " integer values\n");
      return;
    }
    // A row count isn't negative, so Wdotd can't mistake this form for the sparse one.
    lws[0] = static_cast<int>(rows);
    lws[1] = static_cast<int>(cols);
    for (std::size_t r = 0; r < rows; ++r) {
      std::copy(H[r].begin(), H[r].end(), ws + r * cols);
    }
    *l_hess = static_cast<int>(rows * cols);
    *li_hess = 2;
    *errflag = 0;
  });
  *errflag = completed ? *errflag : 1;
}

// lam holds n bound multipliers, then the linear and then the nonlinear ones. Only the constraint
// parts change sign: n = 2 with one constraint of each kind turns (0.1, 0.2, 3, -4) into (0.1,
// 0.2, -3, 4). The work is done on a copy, so the solver's own array is unchanged.
void FilterSQPWrapper::handOverMultipliers(OptimizationProblem& problem, const double* lam, int n, int nclin,
                                           int ncnln, bool ofScaledRows)
{
  std::vector<double> multipliers(lam, lam + n + nclin + ncnln);
  for (std::size_t k = static_cast<std::size_t>(n); k < multipliers.size(); ++k) {
    multipliers[k] = -multipliers[k];
  }
  utils::WrappingArray<double> nonLinear(static_cast<unsigned>(ncnln), multipliers.data() + n + nclin);
  utils::WrappingArray<double> linear(static_cast<unsigned>(nclin), multipliers.data() + n);
  // Chooses the setter that matches the rows the solver worked with; the scaled one divides the
  // nonlinear multipliers by the constraint ranges.
  if (ofScaledRows) {
    problem.setScaledLagrangeMultipliers(nonLinear, linear);
  } else {
    problem.setLagrangeMultipliers(nonLinear, linear);
  }
  problem.setDecVarLagrangeMultipliers(utils::WrappingArray<double>(static_cast<unsigned>(n), multipliers.data()));
}

// Computes v as the Hessian times d from what hessian left in ws and lws, so hessian must have
// succeeded before. v must not overlap d, which is still read while v is being written.
void FilterSQPWrapper::Wdotd(int* n, double* d, double* ws, int* lws, double* v)
{
  if (lws[0] < 0) {
    // The sparse lower triangle of the symmetric Hessian.
    const int entries = lws[1];
    std::fill(v, v + *n, 0.0);
    for (int k = 0; k < entries; ++k) {
      const int r = lws[2 + k];
      const int c = lws[2 + entries + k];
      v[r] += ws[k] * d[c];
      // An off-diagonal entry also stands for its mirror image, while a diagonal one counts once.
      // Entries (0,0) = 2, (1,0) = 1, (1,1) = 3 with d = (1, 2) give v = (4, 7).
      if (r != c) {
        v[c] += ws[k] * d[r];
      }
    }
    return;
  }
  const int rows = lws[0];
  const int cols = lws[1];
  for (int r = 0; r < rows; ++r) {
    double sum = 0.0;
    for (int k = 0; k < cols; ++k) {
      // Row-major, as hessian stores the dense form.
      sum += ws[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(k)] * d[k];
    }
    v[r] = sum;
  }
}

void FilterSQPWrapper::openLogFile()
{
  // Emptied before opening, so that output of an earlier solve isn't forwarded as if it belonged
  // to this one.
  fixedfiles::empty(summaryFile);
  // If the file can't be opened, the solve goes on without forwarding, since logFilterSQPOutput
  // does nothing while the reader is closed.
  if (!m_staticFileReader.open(summaryFile)) {
    return;
  }
  long lastLine = m_staticFileReader.position();
  std::string line;
  while (m_staticFileReader.readLine(line)) {
    lastLine = m_staticFileReader.position();
  }
  // Returns to the end of the last complete line, because the read that failed may have moved the
  // position.
  m_staticFileReader.seek(lastLine);
}

// Called at the start of each evaluation routine to pass on what the solver has written since the
// last call. forwardLines returns the position to go on from, and the seek makes the next call
// start there.
void FilterSQPWrapper::logFilterSQPOutput(std::shared_ptr<Logger>& logger)
{
  if (m_staticFileReader.isOpen()) {
    m_staticFileReader.seek(solverroutines::forwardLines(m_staticFileReader, *logger));
  }
}

void FilterSQPWrapper::closeLogFile() { m_staticFileReader.close(); }
