/*
 * Solves an optimization problem with SNOPT. The constructor merges the options, opens the output
 * files and prepares the workspaces; solve assembles the Jacobian, bounds and start values, runs
 * SNOPT and hands the multipliers back to the problem. SNOPT calls back into static functions,
 * which find the problem, logger, time limit and any caught exception in static members that solve
 * sets first, so solves must not overlap. The summary file is shared by the wrappers and is
 * drained into the logger at each callback and once after the solve.
 */
#include "optimizers/SNOPTWrapper.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "foundation/CSparse.hpp"
#include "optimizers/FixedFiles.hpp"
#include "optimizers/OptimizerException.hpp"
#include "optimizers/OptionText.hpp"
#include "optimizers/SNOPTOptions.hpp"
#include "optimizers/SolverRoutineSupport.hpp"
#include "records/UserOutput.hpp"

// The problem and the logger are held weakly, so these statics do not keep them alive after a
// solve; each callback locks them for its own duration.
std::weak_ptr<OptimizationProblem> SNOPTWrapper::m_staticOptProb;
std::weak_ptr<Logger> SNOPTWrapper::m_staticLogger;
double SNOPTWrapper::m_staticOptimizationTimeout = 0.0;
std::chrono::system_clock::time_point SNOPTWrapper::m_staticOptimizationStartTime{};
std::string SNOPTWrapper::m_summaryFileName = "snopt.log";
int SNOPTWrapper::m_summaryFileHandleSNOPT = 10;
int SNOPTWrapper::m_numberObjects = 0;
std::exception_ptr SNOPTWrapper::m_staticCallbackException;

namespace
{
using solverroutines::succeeded;

// Unit 6 is by convention Fortran's standard output, and 0 stands for no file; neither may be
// closed as if the wrapper had opened it.
bool isFileUnit(int unit) { return unit > 0 && unit != 6; }

// Used only when input/snopt.config does not exist; a file that is present replaces these values
// as a whole and is not completed from them. The empty value of "minimize" fits an option that
// consists of its name alone.
const std::map<std::string, std::string>& defaultOptions()
{
  static const std::map<std::string, std::string> defaults = {{"solution", "Yes"},
                                                              {"system information", "Yes"},
                                                              {"iterations limit", "10000"},
                                                              {"major optimality tolerance", "1.0E-6"},
                                                              {"major feasibility tolerance", "1.E-6"},
                                                              {"function precision", "1.E-8"},
                                                              {"verify level", "-1"},
                                                              {"major iterations limit", "50"},
                                                              {"minor iterations limit", "50"},
                                                              {"jacobian", "sparse"},
                                                              {"derivative level", "3"},
                                                              {"linesearch tolerance", "0.5"},
                                                              {"major step limit", "2.0"},
                                                              {"minimize", ""}};
  return defaults;
}

// "hhmmss.uuuuuu" of the local time.
std::string timeStamp()
{
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  // The remainder keeps only the part below one second, and the format pads it to six digits: 42
  // microseconds become 000042.
  const long micro =
      static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000);
  char text[32];
  std::snprintf(text, sizeof text, "%02d%02d%02d.%06ld", local.tm_hour, local.tm_min, local.tm_sec, micro);
  return text;
}

} // namespace

// Maps SNOPT's exit codes to the result flags by meaning and not by their tens: 43, unsatisfied
// general constraints, counts as infeasible, while 41 counts as not optimal. Codes without a case,
// such as 21, 42 or 83, become FAILED.
int snoptResultFlag(int info)
{
  switch (info) {
  case 0:
  case 1:
  case 2:
    return UserOutput::OptimizerOutput::OK;
  case 3:
  case 41:
    return UserOutput::OptimizerOutput::NOT_OPTIMAL;
  case 10:
  case 11:
  case 12:
  case 13:
  case 14:
  case 43:
    return UserOutput::OptimizerOutput::INFEASIBLE;
  case 30:
  case 31:
  case 32:
  case 33:
    return UserOutput::OptimizerOutput::TOO_MANY_ITERATIONS;
  case 51:
  case 52:
    return UserOutput::OptimizerOutput::WRONG_GRADIENTS;
  default:
    return UserOutput::OptimizerOutput::FAILED;
  }
}

SNOPTWrapper::SNOPTWrapper(std::shared_ptr<OptimizationProblem> const& problem,
                           std::map<std::string, std::string> const& options)
    : GenericOptimizerWithOptimizationProblem(problem)
{
  // These checks run before the object is counted and before SNOPT opens a file, so a throw here
  // leaves nothing for release to undo.
  optiontext::refuseControlCharacters("SNOPT", options);
  SNOPTOptions table;
  table.refuseInvalidOptions("SNOPT", options, {"timeout"});
  std::filesystem::create_directories("input");
  m_loader.setLogger(m_logger);
  // Counted just before the try block, so that the decrement in release matches on both paths, the
  // destructor and the catch below.
  ++m_numberObjects;
  try {
    std::map<std::string, std::string> merged;
    if (std::filesystem::exists("input/snopt.config")) {
      std::vector<std::string> lines = getOptimizerOptions("input/snopt.config");
      merged = table.checkOptions(lines);
      if (!options.empty()) {
        matchOptimizerOptions(merged, table.checkOptions(options));
      }
    } else {
      merged = defaultOptions();
      // "timeout" is not in SNOPT's table, so checkOptions drops it here and it never becomes an
      // option line; it is read from the user's options further down.
      matchOptimizerOptions(merged, table.checkOptions(options));
    }
    // The first check saw only the user's options; this one also covers what came from the
    // configuration file.
    optiontext::refuseControlCharacters("SNOPT", merged);

    // The wrapper reads the summary file back to forward SNOPT's output, so its name and unit must
    // stay under the wrapper's control.
    if (merged.erase("summary file") != 0) {
      m_logger->sendMessage(0, OutputChannel::STANDARD,
                            "SNOPTWrapper: Value for summary file given. This is not supported as summary file is "
                            "needed to log output to console. Ignoring.\n");
    }
    std::string printFileName;
    const auto print = merged.find("print file");
    if (print != merged.end()) {
      printFileName = print->second;
      m_logger->sendMessage(0, OutputChannel::STANDARD,
                            "SNOPTWrapper: Value for print file given. Option is not passed to SNOPT, but interpreted "
                            "as string for output file name. \nOutput file is now " +
                                printFileName + ".\n");
      merged.erase(print);
      m_printFileHandleSNOPT = 9;
    } else {
      // Unit 0 tells SNOPT to write no print file, and isFileUnit then keeps release from closing
      // one.
      m_printFileHandleSNOPT = 0;
    }
    // The plain name marks that no wrapper has stamped it yet. The first one appends the time,
    // giving for instance snopt.log140509.000042.log, and later wrappers in the process share that
    // name.
    if (m_summaryFileName == "snopt.log") {
      m_summaryFileName += timeStamp() + ".log";
    }
    if (!printFileName.empty() && isFileUnit(m_printFileHandleSNOPT)) {
      m_loader.snOpenFile(m_printFileHandleSNOPT, printFileName);
    }
    if (m_summaryFileHandleSNOPT != 6) {
      fixedfiles::refuseSymbolicLinks(m_summaryFileName);
      m_loader.snOpenFile(m_summaryFileHandleSNOPT, m_summaryFileName);
    }

    OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
    allocateSNOPTWorkspace(m_charWorkspace, m_intWorkspace, m_realWorkspace, static_cast<int>(dim.numDecVars),
                           static_cast<int>(dim.numLinConstraints + dim.numNonLinConstraints));
    m_linearRows = std::make_unique<ScaledLinearRows>(*m_optProb);
    // The order matters: the workspaces must have their size before snInit prepares them, and
    // snInit resets the options, so the snSet calls have to follow it.
    m_loader.snInit(m_printFileHandleSNOPT, m_summaryFileHandleSNOPT, m_charWorkspace, m_intWorkspace,
                    m_realWorkspace);
    // Each option becomes one line of name, tab and value, such as "verify level", a tab and "-1".
    // A line longer than 72 characters makes snSet throw, which ends the construction.
    for (auto const& [name, value] : merged) {
      m_loader.snSet(name + "\t" + value, m_printFileHandleSNOPT, m_summaryFileHandleSNOPT, 0, m_charWorkspace,
                     m_intWorkspace, m_realWorkspace);
    }

    m_optimizationTimeout = 0.0;
    const auto timeout = options.find("timeout");
    if (timeout != options.end()) {
      // The whole text, a finite number of seconds of 0 (none) or more.
      std::size_t used = 0;
      // std::stod reports both unreadable and out-of-range text with exceptions derived from
      // std::logic_error; a used count of 0 marks either case for the check below.
      try {
        m_optimizationTimeout = std::stod(timeout->second, &used);
      } catch (std::logic_error const&) {
        used = 0;
      }
      // Only blanks and tabs may follow the number: "2.5 " is accepted and "2.5s" refused.
      // std::stod also reads "inf" and "nan", which the finiteness check turns away.
      if (used == 0 || timeout->second.find_first_not_of(" \t", used) != std::string::npos ||
          !std::isfinite(m_optimizationTimeout) || m_optimizationTimeout < 0.0) {
        throw std::runtime_error("Invalid timeout value: " + timeout->second);
      }
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the count and the
    // files are given back here.
    release();
    throw;
  }
}

SNOPTWrapper::~SNOPTWrapper() { release(); }

// Runs once for each counted object. The print file belongs to this wrapper and is closed at once,
// whereas the shared summary file is closed and removed only when the last wrapper goes.
void SNOPTWrapper::release() noexcept
{
  --m_numberObjects;
  if (isFileUnit(m_printFileHandleSNOPT)) {
    m_loader.snCloseFile(m_printFileHandleSNOPT);
  }
  if (m_numberObjects == 0 && isFileUnit(m_summaryFileHandleSNOPT)) {
    m_loader.snCloseFile(m_summaryFileHandleSNOPT);
    // The overload with an error code does not throw when the removal fails, as a noexcept
    // function called from the destructor requires.
    std::error_code ignored;
    std::filesystem::remove(m_summaryFileName, ignored);
  }
}

std::string const& SNOPTWrapper::summaryFileName() { return m_summaryFileName; }

int SNOPTWrapper::numberOfWrappers() { return m_numberObjects; }

void SNOPTWrapper::allocateSNOPTWorkspace(std::vector<char>& cw, std::vector<int>& iw, std::vector<double>& rw,
                                          int numDecVars, int numConstraints) const
{
  const int total = numDecVars + numConstraints;
  cw.resize(40000);
  // SNOPT demands at least 500 elements in each array. Ten variables and five constraints give
  // 33000 reals and 16500 integers; the lower limits take effect only when the total is 0.
  rw.resize(static_cast<std::size_t>(std::max(500, 2200 * total)));
  iw.resize(static_cast<std::size_t>(std::max(550, 1100 * total)));
}

// Fills both vectors in SNOPT's order: variables, nonlinear rows, linear rows. With n = 3, p = 2
// and q = 1 these take the indices 0 to 2, 3 to 4 and 5. The caller must have sized both to n + p
// + q.
void SNOPTWrapper::assembleScaledBounds(std::vector<double>& lower, std::vector<double>& upper) const
{
  OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
  const unsigned n = dim.numDecVars;
  const unsigned p = dim.numNonLinConstraints;
  const unsigned q = dim.numLinConstraints;
  utils::Array<double> variableLower(n, 0.0), variableUpper(n, 0.0);
  utils::Array<double> nonLinLower(p, 0.0), nonLinUpper(p, 0.0);
  utils::Array<double> linLower(q, 0.0), linUpper(q, 0.0);
  m_optProb->getScaledDecVarBounds(variableLower, variableUpper);
  m_optProb->getScaledNonLinConstraintBounds(nonLinLower, nonLinUpper);
  m_optProb->getLinConstraintBounds(linLower, linUpper);
  // The linear rows are given to SNOPT in the form held by m_linearRows, so their bounds must be
  // shifted to match before they are copied.
  m_linearRows->shiftBounds(linLower.data, linUpper.data);
  std::copy(variableLower.data, variableLower.data + n, lower.begin());
  std::copy(variableUpper.data, variableUpper.data + n, upper.begin());
  std::copy(nonLinLower.data, nonLinLower.data + p, lower.begin() + n);
  std::copy(nonLinUpper.data, nonLinUpper.data + p, upper.begin() + n);
  std::copy(linLower.data, linLower.data + q, lower.begin() + n + p);
  std::copy(linUpper.data, linUpper.data + q, upper.begin() + n + p);
}

void SNOPTWrapper::assembleJacobian(std::vector<double>& values, std::vector<int>& rowIndices,
                                    std::vector<int>& columnStarts) const
{
  OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
  // SNOPT expects the nonlinear rows first, so the linear coefficients go below them; the bounds
  // and the multipliers use the same row order.
  const std::shared_ptr<CsTripletMatrix> stacked =
      dim.nonLinJacDecVarStructure->vertcat(m_linearRows->coefficients());
  const std::shared_ptr<CsCscMatrix> compressed = stacked->compress();
  const cs_sparse* A = compressed->get_matrix_ptr();
  // In compressed column form the last column start equals the number of entries.
  const int entries = A->p[A->n];
  values.resize(static_cast<std::size_t>(entries));
  rowIndices.resize(static_cast<std::size_t>(entries));
  columnStarts.resize(static_cast<std::size_t>(A->n) + 1);
  for (int k = 0; k < entries; ++k) {
    values[static_cast<std::size_t>(k)] = A->x[k];
    rowIndices[static_cast<std::size_t>(k)] = A->i[k] + 1;
  }
  // The loop runs to n inclusive because the end of the last column is stored as well. Columns
  // with two and one entries have the starts 0, 2, 3, which become 1, 3, 4 for Fortran.
  for (int j = 0; j <= A->n; ++j) {
    columnStarts[static_cast<std::size_t>(j)] = A->p[j] + 1;
  }
}

RuvoOutput::OptimizerOutput SNOPTWrapper::solve()
{
  // The callbacks have no object to work on, so everything they need is published before SNOPT is
  // called.
  m_staticOptProb = m_optProb;
  m_staticLogger = m_logger;
  // An exception left from an earlier solve would otherwise be rethrown after this one.
  m_staticCallbackException = nullptr;
  m_staticOptimizationTimeout = m_optimizationTimeout;
  if (m_staticOptimizationTimeout > 0.0) {
    m_optimizationStartTime = std::chrono::system_clock::now();
    m_staticOptimizationStartTime = m_optimizationStartTime;
  }

  OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
  const unsigned n = dim.numDecVars;
  const unsigned p = dim.numNonLinConstraints;
  const unsigned q = dim.numLinConstraints;
  const unsigned m = p + q;
  std::vector<double> jacobian;
  std::vector<int> rowIndices, columnStarts;
  assembleJacobian(jacobian, rowIndices, columnStarts);
  const int entries = static_cast<int>(jacobian.size());
  std::vector<double> lower(n + m, 0.0), upper(n + m, 0.0);
  assembleScaledBounds(lower, upper);
  // At least one element is kept so that data() points at real storage even for empty dimensions.
  const std::size_t length = std::max<std::size_t>(n + m, 1);
  std::vector<double> x(length, 0.0);
  // A view of the first n elements: the problem writes its scaled start values straight into x,
  // while the elements for the rows stay 0.
  utils::WrappingArray<double> start(n, x.data());
  m_optProb->getScaledDecVarValues(start);
  std::vector<double> multipliers(std::max<std::size_t>(m, 1), 0.0);
  // Two views of one vector, nonlinear rows first. They are filled here with the stored
  // multipliers and serve again after the solve to hand SNOPT's results back.
  utils::WrappingArray<double> nonLinear(p, multipliers.data());
  utils::WrappingArray<double> linear(q, multipliers.data() + p);
  m_optProb->getLagrangeMultipliers(nonLinear, linear);
  std::vector<int> states(length, 0);
  std::vector<double> reducedCosts(length, 0.0);
  if (entries == 0) {
    throw NoJacobianForSNOPTException();
  }

  // Eight characters without a terminator, the length the loader passes for the problem name.
  char problemName[8] = {'-', '-', 'R', 'u', 'V', 'O', '-', '-'};
  int info = 0;
  int numInfeasibilities = 0;
  double sumInfeasibilities = 0.0;
  double objective = 0.0;
  // The loader reports SNOPT's exit on the run's logger, which the wrapper was given after it was
  // made.
  m_loader.setLogger(m_logger);
  m_loader.snopt(static_cast<int>(m), static_cast<int>(n), entries, static_cast<int>(p), problemName,
                 &SNOPTWrapper::confun_with_scaling, &SNOPTWrapper::objfun_with_scaling, jacobian.data(),
                 rowIndices.data(), columnStarts.data(), lower.data(), upper.data(), states.data(), x.data(),
                 multipliers.data(), reducedCosts.data(), info, numInfeasibilities, sumInfeasibilities, objective,
                 m_charWorkspace, m_intWorkspace, m_realWorkspace);
  // Forwards what SNOPT wrote after the last callback, before a stored exception can leave this
  // method.
  logSNOPTOutput(m_logger);
  // A C++ exception must not unwind through SNOPT's Fortran frames. The callbacks therefore store
  // it and ask SNOPT to stop, and it continues from here once SNOPT has returned.
  if (m_staticCallbackException) {
    std::exception_ptr caught = m_staticCallbackException;
    m_staticCallbackException = nullptr;
    std::rethrow_exception(caught);
  }
  m_logger->sendMessage(0, OutputChannel::STANDARD, "RuVO: Finished optimization with SNOPT\n\n");

  // SNOPT's Lagrangian is f - pi'rows with reduced costs rc = g - J'pi; the problem keeps Ipopt's
  // convention f + y'rows with bound multipliers z = g + J'y: y = -pi, z = rc.
  for (double& y : multipliers) {
    y = -y;
  }
  // The output's adjoints are those of the Lagrangian f + y'rows at the returned point.
  m_optProb->setObjectiveLagrangeMultiplier(1.0);
  m_optProb->setLagrangeMultipliers(nonLinear, linear);
  utils::Array<double> bounds(n, 0.0);
  for (unsigned i = 0; i < n; ++i) {
    // States 0 and 1 are variables resting at a bound; 2 and 3 are superbasic and basic ones,
    // which lie between their bounds. The latter get exactly 0, so a leftover reduced cost of 1e-9
    // does not pass for an active bound.
    bounds.data[i] = states[i] > 1 ? 0.0 : reducedCosts[i];
  }
  m_optProb->setDecVarLagrangeMultipliers(bounds);

  RuvoOutput::OptimizerOutput output;
  output.resultFlag = snoptResultFlag(info);
  // An unsuccessful exit is reported through the flag and the log, and the output is still
  // collected from the problem.
  logFailedSolve(output.resultFlag, "SNOPT", "INFO " + std::to_string(info));
  getOptimizerOutput(output);
  return output;
}

// Called by SNOPT for the objective: mode 0 asks for the value, 1 for the gradient, 2 for both. On
// return, -1 says that the function is undefined at this point, so SNOPT may try a shorter step,
// and -2 tells it to stop.
void SNOPTWrapper::objfun_with_scaling(int* mode, int* count, double* x, double* value, double* gradient, int*,
                                       char*, int*, int*, int*, double*, int*, FortranCharLength)
{
  const bool completed = solverroutines::guarded(m_staticCallbackException, [&] {
    solverroutines::SolveInProgress solve = solverroutines::lockSolve(m_staticOptProb, m_staticLogger, "SNOPT");
    logSNOPTOutput(solve.logger);
    // Checked here too: without nonlinear rows SNOPT never calls the constraint routine.
    if (timeoutExceeded(*solve.logger)) {
      *mode = -2;
      return;
    }
    const unsigned n = static_cast<unsigned>(*count);
    // With nonlinear rows, SNOPT calls the constraint routine first at each point and that routine
    // sets the variables; without them it has to happen here.
    if (solve.problem->getOptProbDim().numNonLinConstraints == 0) {
      solve.logger->sendMessage(0, OutputChannel::STANDARD,
                                "RuVO: Setting unscaled decision variable values in objfun (no nonlinear "
                                "constraints)\n");
      solve.problem->setUnscaledDecVarValues(utils::WrappingArray<const double>(n, x));
    }
    if (*mode == 0 || *mode == 2) {
      if (!succeeded(solve.problem->getScaledNonLinObjValue(*value))) {
        *mode = -1;
        return;
      }
    }
    if (*mode == 1 || *mode == 2) {
      utils::WrappingArray<double> g(n, gradient);
      if (!succeeded(solve.problem->getScaledNonLinObjDerivative(g))) {
        *mode = -1;
      }
    }
  });
  // A false result means that an exception was caught, so SNOPT is told to stop and solve rethrows
  // it.
  if (!completed) {
    *mode = -2;
  }
}

// Called by SNOPT for the nonlinear rows and their Jacobian entries, with the same return modes as
// the objective routine. State 1 marks the first call, 0 an ordinary one, and 2 or more the final
// call after the solve, which leaves the problem's variables as they are.
void SNOPTWrapper::confun_with_scaling(int* mode, int* rowCount, int* variableCount, int* entryCount, double* x,
                                       double* values, double* jacobian, int* state, char*, int*, int*, int*, double*,
                                       int*, FortranCharLength)
{
  const bool completed = solverroutines::guarded(m_staticCallbackException, [&] {
    solverroutines::SolveInProgress solve = solverroutines::lockSolve(m_staticOptProb, m_staticLogger, "SNOPT");
    logSNOPTOutput(solve.logger);
    if (*state == 1) {
      solve.logger->sendMessage(0, OutputChannel::STANDARD, "RuVO: Starting optimization with SNOPT\n");
    }
    if (*state <= 1) {
      solve.problem->setUnscaledDecVarValues(
          utils::WrappingArray<const double>(static_cast<unsigned>(*variableCount), x));
    }
    if (timeoutExceeded(*solve.logger)) {
      *mode = -2;
      return;
    }
    utils::WrappingArray<double> rows(static_cast<unsigned>(*rowCount), values);
    if (!succeeded(solve.problem->getScaledNonLinConstraintValues(rows))) {
      solve.logger->sendMessage(0, OutputChannel::STANDARD, "SNOPTWrapper: integration failed, return mode -1\n");
      *mode = -1;
      return;
    }
    if (*mode != 2) {
      return;
    }
    const cs_sparse* structure = solve.problem->getOptProbDim().nonLinJacDecVarStructure->get_matrix_ptr();
    const std::vector<double> fresh(static_cast<std::size_t>(std::max(structure->nz, 1)), 0.0);
    // A new matrix with the known sparsity pattern and zero values receives the derivatives. In
    // triplet form p holds the column index of each entry and nz their number.
    auto sorted = std::make_shared<SortedCsTripletMatrix>(structure->m, structure->n, structure->nz, structure->i,
                                                          structure->p, fresh.data());
    if (!succeeded(solve.problem->getScaledNonLinConstraintDerivativesDecVar(sorted))) {
      solve.logger->sendMessage(0, OutputChannel::STANDARD, "SNOPTWrapper: integration failed, return mode -1\n");
      *mode = -1;
    }
    // SNOPT reads the entries by position alone, so they must come column by column in the order
    // of the row indices that assembleJacobian passed.
    const std::shared_ptr<CsCscMatrix> compressed = sorted->compress();
    const cs_sparse* A = compressed->get_matrix_ptr();
    // The smaller count keeps the copy within both SNOPT's array and the compressed matrix.
    const int count = std::min(*entryCount, A->p[A->n]);
    std::copy(A->x, A->x + count, jacobian);
  });
  if (!completed) {
    *mode = -2;
  }
}

// Only the callbacks ask this, so a solve ends at the first callback after the limit and not in
// the middle of an evaluation. A limit of 0 means none, and the start time is then not read.
bool SNOPTWrapper::timeoutExceeded(Logger& logger)
{
  if (!(m_staticOptimizationTimeout > 0.0)) {
    return false;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() -
                                                                            m_staticOptimizationStartTime);
  // Reaching the limit counts as exceeding it: with 10 seconds allowed, 9.5 elapsed leave 0.5 and
  // the solve goes on, while 10.0 leave 0 and stop it.
  if (m_staticOptimizationTimeout - static_cast<double>(elapsed.count()) / 1e9 > 0.0) {
    return false;
  }
  logger.sendMessage(0, OutputChannel::STANDARD, "SNOPTWrapper: optimization timeout exceeded\n");
  return true;
}

// Moves SNOPT's summary output to the logger by closing the unit, reading and emptying the file,
// and opening the unit again for SNOPT to continue.
void SNOPTWrapper::logSNOPTOutput(std::shared_ptr<Logger>& logger)
{
  // A static method has no m_loader, so it opens the library for the length of this call.
  SNOPTLoader loader;
  // Closing the unit first makes Fortran write its buffered lines to the file.
  loader.snCloseFile(m_summaryFileHandleSNOPT);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(m_summaryFileName, ec))) {
    throw NonExistingFileException(m_summaryFileName);
  }
  fixedfiles::LineReader reader;
  if (reader.open(m_summaryFileName)) {
    solverroutines::forwardLines(reader, *logger);
    reader.close();
  }
  // Emptied before the unit is reopened, so that the next call forwards only new lines.
  fixedfiles::empty(m_summaryFileName);
  loader.snOpenFile(m_summaryFileHandleSNOPT, m_summaryFileName);
}
