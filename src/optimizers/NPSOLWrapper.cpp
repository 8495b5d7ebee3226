/*
 * Runs a dense NPSOL solve and translates between its flat arrays and the scaled problem. The
 * constructor merges the options into a file, lets NPSOL read it and opens the print and summary
 * units, all before solve can run. solve then points the class-wide statics at its own problem and
 * logger, because NPSOL's routines carry no user pointer, and the two static routines reach the
 * problem through them. Each routine call also forwards the summary written so far to the log.
 * After NPSOL returns, solve hands the point and the multipliers back to the problem.
 */
#include "optimizers/NPSOLWrapper.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "foundation/CSparse.hpp"
#include "optimizers/FixedFiles.hpp"
#include "optimizers/OptionText.hpp"
#include "optimizers/SolverRoutineSupport.hpp"
#include "records/UserOutput.hpp"

// Weak pointers, so this class-wide state does not keep a problem or logger alive after its owners
// are gone; the routines lock them for each call.
std::weak_ptr<OptimizationProblem> NPSOLWrapper::m_staticOptProb;
std::weak_ptr<Logger> NPSOLWrapper::m_staticLogger;
std::string NPSOLWrapper::m_summaryFileName;
int NPSOLWrapper::m_summaryFileHandleNPSOL = 0;
int NPSOLWrapper::m_numberObjects = 0;
std::exception_ptr NPSOLWrapper::m_staticCallbackException;

namespace
{
const char* const configFile = "input/npsol.config";
const char* const mergedConfigFile = "input/npsol2.config";
const char* const printFile = "npsol.out";

using solverroutines::succeeded;

// Unit 6 is by convention Fortran's standard output, which belongs to the whole process and must
// stay open.
bool isFileUnit(int unit) { return unit > 0 && unit != 6; }

// Column-major dense copy with leading dimension ld of every stored entry.
void scatterColumnMajor(CsTripletMatrix const& matrix, double* dense, int ld)
{
  // Row i of column j goes to j * ld + i: with ld = 3, row 1 of column 2 lands at index 7.
  // Positions without a stored entry keep what the array held, so the caller provides the zeros.
  // The index is computed in size_t, so a large matrix does not overflow int.
  const cs_sparse* s = matrix.get_matrix_ptr();
  // nz counts entries only in CSparse's triplet form; it is -1 for a compressed matrix, of which
  // nothing would be copied.
  for (int k = 0; k < s->nz; ++k) {
    dense[static_cast<std::size_t>(ld) * static_cast<std::size_t>(s->p[k]) + static_cast<std::size_t>(s->i[k])] =
        s->x[k];
  }
}

} // namespace

int npsolResultFlag(int inform)
{
  // Values without a case of their own, such as 5 or a negative one, end as FAILED.
  switch (inform) {
  case 0:
    return UserOutput::OptimizerOutput::OK;
  case 1:
  case 6:
    return UserOutput::OptimizerOutput::NOT_OPTIMAL;
  case 2:
  case 3:
    return UserOutput::OptimizerOutput::INFEASIBLE;
  case 4:
    return UserOutput::OptimizerOutput::TOO_MANY_ITERATIONS;
  case 7:
    return UserOutput::OptimizerOutput::WRONG_GRADIENTS;
  default:
    return UserOutput::OptimizerOutput::FAILED;
  }
}

NPSOLWrapper::NPSOLWrapper(std::shared_ptr<OptimizationProblem> const& problem,
                           std::map<std::string, std::string> const& options)
    : GenericOptimizerWithOptimizationProblem(problem)
{
  optiontext::refuseControlCharacters("NPSOL", options);
  NPSOLOptions table;
  table.refuseInvalidOptions("NPSOL", options);
  // The merged file is written to this directory even when there is no config file, so the
  // directory must exist; one already there is no error.
  std::filesystem::create_directories("input");
  std::map<std::string, std::string> merged;
  if (std::filesystem::exists(configFile)) {
    std::vector<std::string> lines = getOptimizerOptions(configFile);
    // The config file's options form the base into which the user's are matched; without user
    // options the file's stand alone.
    merged = table.checkOptions(lines);
    if (!options.empty()) {
      matchOptimizerOptions(merged, table.checkOptions(options));
    }
  } else {
    matchOptimizerOptions(merged, table.checkOptions(options));
  }
  // The check above saw only the user's options; this one also covers those read from the config
  // file. A line break inside a value would otherwise begin a new option line in the merged file.
  optiontext::refuseControlCharacters("NPSOL", merged);
  writeOptimizerOptions(mergedConfigFile, merged);

  // The linear coefficients and the shift of their bounds both come from this one object, so they
  // refer to the same scaled coordinates.
  m_linearRows = std::make_unique<ScaledLinearRows>(*m_optProb);
  fixedfiles::refuseSymbolicLinks(mergedConfigFile);
  // NPSOL keeps the options it reads inside the library, so this must come before the solve. Unit
  // 4 is closed again before units 9 and 10 are opened.
  m_loader.npsolReadOptionFile(4, mergedConfigFile);

  m_printFileHandleNPSOL = 9;
  // Name and unit are static because logNPSOLOutput runs from the static routines, without an
  // object.
  m_summaryFileName = "npsol.temp";
  m_summaryFileHandleNPSOL = 10;
  if (m_printFileHandleNPSOL != 6) {
    fixedfiles::refuseSymbolicLinks(printFile);
    m_loader.npsolOpenFile(m_printFileHandleNPSOL, printFile);
  }
  if (m_summaryFileHandleNPSOL != 6) {
    fixedfiles::refuseSymbolicLinks(m_summaryFileName);
    m_loader.npsolOpenFile(m_summaryFileHandleNPSOL, m_summaryFileName);
  }
  // Counted last: if an earlier step throws, C++ runs no destructor for this object, and the count
  // stays balanced.
  ++m_numberObjects;
}

NPSOLWrapper::~NPSOLWrapper()
{
  // The units belong to the process: only the last wrapper closes them.
  if (--m_numberObjects > 0) {
    return;
  }
  // Members outlive the destructor's body, so m_loader still has the library open for these calls.
  if (isFileUnit(m_printFileHandleNPSOL)) {
    m_loader.npsolCloseFile(m_printFileHandleNPSOL);
  }
  if (isFileUnit(m_summaryFileHandleNPSOL)) {
    m_loader.npsolCloseFile(m_summaryFileHandleNPSOL);
  }
}

int NPSOLWrapper::numberOfWrappers() { return m_numberObjects; }

void NPSOLWrapper::allocateNPSOLWorkspace(int& leniw, int& lenw, int n, int nclin, int ncnln)
{
  leniw = 3 * n + nclin + 2 * ncnln;
  if (nclin == 0 && ncnln == 0) {
    lenw = 20 * n + 1;
  } else if (ncnln > 0) {
    // With n = 2 and one row of each kind this is 8 + 2 + 4 + 40 + 11 + 21 = 86 reals, beside 6 +
    // 1 + 2 = 9 integers. The extra 1 is added only without linear rows.
    lenw = 2 * n * n + n * nclin + 2 * n * ncnln + 20 * n + 11 * nclin + 21 * ncnln + (nclin == 0 ? 1 : 0);
  } else {
    lenw = 22 * n + 11 * nclin;
  }
  m_intWorkspace.resize(static_cast<std::size_t>(leniw), 0);
  m_realWorkspace.resize(static_cast<std::size_t>(lenw), 0.0);
}

void NPSOLWrapper::assembleScaledBounds(std::vector<double>& lower, std::vector<double>& upper) const
{
  OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
  const unsigned n = dim.numDecVars;
  const unsigned nclin = dim.numLinConstraints;
  const unsigned ncnln = dim.numNonLinConstraints;
  utils::Array<double> variableLower(n, 0.0), variableUpper(n, 0.0);
  utils::Array<double> linLower(nclin, 0.0), linUpper(nclin, 0.0);
  utils::Array<double> nonLinLower(ncnln, 0.0), nonLinUpper(ncnln, 0.0);
  m_optProb->getScaledDecVarBounds(variableLower, variableUpper);
  m_optProb->getLinConstraintBounds(linLower, linUpper);
  m_linearRows->shiftBounds(linLower.data, linUpper.data);
  m_optProb->getScaledNonLinConstraintBounds(nonLinLower, nonLinUpper);
  // std::copy does not grow its target, so lower and upper must already hold n + nclin + ncnln
  // entries. With n = 3 and nclin = 2 the linear rows take indices 3 and 4 and the nonlinear ones
  // start at 5; solve reads clamda in the same order.
  std::copy(variableLower.data, variableLower.data + n, lower.begin());
  std::copy(variableUpper.data, variableUpper.data + n, upper.begin());
  std::copy(linLower.data, linLower.data + nclin, lower.begin() + n);
  std::copy(linUpper.data, linUpper.data + nclin, upper.begin() + n);
  std::copy(nonLinLower.data, nonLinLower.data + ncnln, lower.begin() + n + nclin);
  std::copy(nonLinUpper.data, nonLinUpper.data + ncnln, upper.begin() + n + nclin);
}

void NPSOLWrapper::assembleLinConstraintsMatrix(std::vector<double>& A, int& ldA) const
{
  OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
  const int n = static_cast<int>(dim.numDecVars);
  const int nclin = static_cast<int>(dim.numLinConstraints);
  if (nclin == 0) {
    // A Fortran leading dimension must be at least 1 even without rows, so A becomes one row of n
    // zeros.
    ldA = 1;
    A.resize(static_cast<std::size_t>(n), 0.0);
    return;
  }
  ldA = nclin;
  // resize zeroes only the elements it adds, so the unstored entries are 0 when A comes in empty,
  // as it does from solve.
  A.resize(static_cast<std::size_t>(nclin) * static_cast<std::size_t>(n), 0.0);
  scatterColumnMajor(*m_linearRows->coefficients(), A.data(), ldA);
}

void NPSOLWrapper::assembleJacobian(std::vector<double>& cJac, int& ldJ) const
{
  OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
  const int n = static_cast<int>(dim.numDecVars);
  const int ncnln = static_cast<int>(dim.numNonLinConstraints);
  if (ncnln == 0) {
    ldJ = 1;
    cJac.resize(1, 0.0);
    return;
  }
  ldJ = ncnln;
  const std::shared_ptr<CsTripletMatrix> jacobian = solverroutines::withOwnValues(dim.nonLinJacDecVarStructure);
  m_optProb->getScaledNonLinConstraintDerivativesDecVar(jacobian);
  // The zeros outside the sparsity structure are set here only: confun_with_scaling later writes
  // just the stored entries.
  cJac.resize(static_cast<std::size_t>(ncnln) * static_cast<std::size_t>(n), 0.0);
  scatterColumnMajor(*jacobian, cJac.data(), ldJ);
}

RuvoOutput::OptimizerOutput NPSOLWrapper::solve()
{
  // Set at every solve and not in the constructor, since several wrappers can exist and the
  // routines must reach the problem of the one that is solving.
  m_staticOptProb = m_optProb;
  m_staticLogger = m_logger;
  m_staticCallbackException = nullptr;

  OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
  const int n = static_cast<int>(dim.numDecVars);
  const int nclin = static_cast<int>(dim.numLinConstraints);
  const int ncnln = static_cast<int>(dim.numNonLinConstraints);
  const std::size_t N = static_cast<std::size_t>(n + nclin + ncnln);
  std::vector<double> A;
  int ldA = 1;
  assembleLinConstraintsMatrix(A, ldA);
  std::vector<double> bl(N, 0.0), bu(N, 0.0);
  assembleScaledBounds(bl, bu);
  // At least one element here and below, so that data() points at real storage when a count is 0.
  std::vector<int> istate(std::max<std::size_t>(N, 1), 0);
  std::vector<double> c(static_cast<std::size_t>(std::max(ncnln, 1)), 0.0);
  std::vector<double> cJac;
  int ldJ = 1;
  assembleJacobian(cJac, ldJ);
  std::vector<double> clamda(std::max<std::size_t>(N, 1), 0.0);
  std::vector<double> gObj(static_cast<std::size_t>(std::max(n, 1)), 0.0);
  std::vector<double> R(std::max<std::size_t>(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 1), 0.0);
  std::vector<double> x(static_cast<std::size_t>(std::max(n, 1)), 0.0);
  // start is a view on x: the problem writes its current scaled point straight into the array that
  // NPSOL takes as start and overwrites with its result.
  utils::WrappingArray<double> start(static_cast<unsigned>(n), x.data());
  m_optProb->getScaledDecVarValues(start);
  int leniw = 0, lenw = 0;
  allocateNPSOLWorkspace(leniw, lenw, n, nclin, ncnln);

  int inform = 0, iter = 0;
  double objf = 0.0;
  m_loader.npsol(n, nclin, ncnln, ldA, ldJ, n, A.data(), bl.data(), bu.data(), &NPSOLWrapper::confun_with_scaling,
                 &NPSOLWrapper::objfun_with_scaling, inform, iter, istate.data(), c.data(), cJac.data(),
                 clamda.data(), objf, gObj.data(), R.data(), x.data(), m_intWorkspace.data(), leniw,
                 m_realWorkspace.data(), lenw);
  // Checked before any result is used. The static is cleared before the rethrow, so no exception
  // stays behind, and the summary is forwarded first so that NPSOL's last lines still reach the
  // log.
  if (m_staticCallbackException) {
    std::exception_ptr caught = m_staticCallbackException;
    m_staticCallbackException = nullptr;
    logNPSOLOutput(m_logger);
    std::rethrow_exception(caught);
  }

  // x holds scaled values, as it was filled by getScaledDecVarValues. It is handed over again
  // because NPSOL's last evaluation need not have been at the point it returns.
  m_optProb->setUnscaledDecVarValues(utils::WrappingArray<const double>(static_cast<unsigned>(n), x.data()));
  // NPSOL's Lagrangian is f - clamda'(x, A x, c); the problem keeps Ipopt's convention f + y'rows
  // with bound multipliers z = g + J'y: the rows' multipliers change sign, the variables' do not.
  for (std::size_t k = static_cast<std::size_t>(n); k < N; ++k) {
    // Example: with gradient 3, Jacobian entry 1 and row multiplier 2, NPSOL's variable multiplier
    // is 3 - 2 = 1. With y = -2 the problem's convention gives z = 3 - 2 = 1 as well, so only the
    // row's sign changes.
    clamda[k] = -clamda[k];
  }
  // Both are views into clamda, where the linear rows precede the nonlinear ones, while
  // setLagrangeMultipliers takes the nonlinear ones first.
  utils::WrappingArray<double> nonLinear(static_cast<unsigned>(ncnln), clamda.data() + n + nclin);
  utils::WrappingArray<double> linear(static_cast<unsigned>(nclin), clamda.data() + n);
  // The output's adjoints are those of the Lagrangian f + y'rows at the returned point.
  m_optProb->setObjectiveLagrangeMultiplier(1.0);
  m_optProb->setLagrangeMultipliers(nonLinear, linear);
  m_optProb->setDecVarLagrangeMultipliers(utils::WrappingArray<double>(static_cast<unsigned>(n), clamda.data()));
  // Picks up what NPSOL wrote to the summary after its last routine call.
  logNPSOLOutput(m_logger);

  RuvoOutput::OptimizerOutput output;
  output.resultFlag = npsolResultFlag(inform);
  logFailedSolve(output.resultFlag, "NPSOL", "INFORM " + std::to_string(inform));
  getOptimizerOutput(output);
  return output;
}

void NPSOLWrapper::objfun_with_scaling(int* mode, int* n, double* x, double* objf, double* objgrd, int* nstate)
{
  const bool completed = solverroutines::guarded(m_staticCallbackException, [&] {
    solverroutines::SolveInProgress solve = solverroutines::lockSolve(m_staticOptProb, m_staticLogger, "NPSOL");
    logNPSOLOutput(solve.logger);
    const unsigned count = static_cast<unsigned>(*n);
    // With nonlinear constraints NPSOL calls the constraint routine first at the same x, and that
    // call has already set the point. Without them it is never called, so the point must be set
    // here.
    if (solve.problem->getOptProbDim().numNonLinConstraints == 0) {
      solve.problem->setUnscaledDecVarValues(utils::WrappingArray<const double>(count, x));
    }
    bool valueFailed = false;
    // Mode 0 asks for the value, 1 for the gradient and 2 for both. A failed value skips the
    // gradient and reports -1.
    if (*mode == 0 || *mode == 2) {
      valueFailed = !succeeded(solve.problem->getScaledNonLinObjValue(*objf));
      if (valueFailed) {
        *mode = -1;
      }
    }
    if (!valueFailed && (*mode == 1 || *mode == 2)) {
      utils::WrappingArray<double> gradient(count, objgrd);
      if (!succeeded(solve.problem->getScaledNonLinObjDerivative(gradient))) {
        *mode = -1;
      }
    }
    if (*nstate > 1) {
      solve.logger->sendMessage(0, OutputChannel::STANDARD, "RuVO: Finished optimization with NPSOL\n");
    }
  });
  // An exception must not pass through NPSOL's Fortran frames. It ends in the guard, and -2
  // replaces whatever mode the lambda had left.
  if (!completed) {
    *mode = -2;
  }
}

// The unnamed argument is needc, NPSOL's list of the rows it needs; all rows are evaluated
// whatever it says.
void NPSOLWrapper::confun_with_scaling(int* mode, int* ncnln, int* n, int* ldJ, int*, double* x, double* c,
                                       double* cJac, int* nstate)
{
  const bool completed = solverroutines::guarded(m_staticCallbackException, [&] {
    solverroutines::SolveInProgress solve = solverroutines::lockSolve(m_staticOptProb, m_staticLogger, "NPSOL");
    logNPSOLOutput(solve.logger);
    if (*nstate == 1) {
      solve.logger->sendMessage(0, OutputChannel::STANDARD, "RuVO: Starting optimization with NPSOL\n");
    }
    // Set on every call, whatever the mode, because objfun_with_scaling relies on this point when
    // there are nonlinear constraints.
    solve.problem->setUnscaledDecVarValues(utils::WrappingArray<const double>(static_cast<unsigned>(*n), x));
    if (*mode == 0 || *mode == 2) {
      utils::WrappingArray<double> values(static_cast<unsigned>(*ncnln), c);
      if (!succeeded(solve.problem->getScaledNonLinConstraintValues(values))) {
        *mode = -1;
        // This leaves only the lambda and counts as completed, so mode stays -1 and is not turned
        // into -2; cJac is left untouched.
        return;
      }
    }
    if (*mode > 0) {
      const std::shared_ptr<CsTripletMatrix> jacobian =
          solverroutines::withOwnValues(solve.problem->getOptProbDim().nonLinJacDecVarStructure);
      if (!succeeded(solve.problem->getScaledNonLinConstraintDerivativesDecVar(jacobian))) {
        *mode = -1;
      }
      scatterColumnMajor(*jacobian, cJac, *ldJ);
    }
  });
  if (!completed) {
    *mode = -2;
  }
}

void NPSOLWrapper::logNPSOLOutput(std::shared_ptr<Logger>& logger)
{
  // A static function has no wrapper's loader to use, so it opens the library for itself; the
  // units are shared across the process.
  NPSOLLoader loader;
  // Closing the unit makes NPSOL's buffered lines appear in the file before it is read.
  loader.npsolCloseFile(m_summaryFileHandleNPSOL);
  fixedfiles::LineReader reader;
  if (reader.open(m_summaryFileName)) {
    solverroutines::forwardLines(reader, *logger);
    reader.close();
  }
  // Emptied so that the next call does not forward the same lines twice, then reopened on the same
  // unit for NPSOL to go on writing. Both steps also happen when the file could not be read.
  fixedfiles::empty(m_summaryFileName);
  loader.npsolOpenFile(m_summaryFileHandleNPSOL, m_summaryFileName);
}
