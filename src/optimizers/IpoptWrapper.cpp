/*
 * Solves an OptimizationProblem with a loaded Ipopt library: solve() checks the options, describes
 * the problem through a RuvoTNLP, runs Ipopt and turns its status and multipliers back into the
 * program's own result. During the solve Ipopt calls the static evaluate functions, which find
 * their RuvoTNLP through the user data pointer and put the point into the shared problem before
 * reading values from it. Nonlinear rows without a finite bound are hidden from Ipopt, so its rows
 * are the bounded nonlinear ones followed by the linear ones; bounds, values, Jacobian and
 * multipliers must all keep that order. Exceptions of the evaluations are stored and rethrown
 * after Ipopt has returned.
 */
#include "optimizers/IpoptWrapper.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/CSparse.hpp"
#include "foundation/RunInterrupt.hpp"
#include "optimizers/IpoptLoader.hpp"
#include "optimizers/IpoptOptions.hpp"
#include "optimizers/ScaledLinearRows.hpp"
#include "records/UserOutput.hpp"

namespace
{
// Reads nz, which counts the entries of a CSparse matrix in triplet form; a problem without such a
// matrix contributes 0 entries.
int entryCount(std::shared_ptr<CsTripletMatrix> const& matrix)
{
  return matrix ? matrix->get_matrix_ptr()->nz : 0;
}

// The cast is valid only because solve() hands Ipopt the address of a RuvoTNLP as user data; both
// places must change together.
RuvoTNLP& self(IpoptC::UserData data) { return *static_cast<RuvoTNLP*>(data); }

bool succeeded(OptimizationProblem::ResultFlag flag) { return flag == GenericIntegrator::SUCCESS; }

// The form of std::equal with both ends makes texts of different length unequal instead of reading
// past the shorter one. The casts to unsigned char are needed because std::tolower is undefined
// for negative char values.
bool equalsIgnoringCase(std::string const& a, std::string const& b)
{
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The value of a numeric option when the options give one that reads as a number, else Ipopt's default.
double boundInfinity(std::map<std::string, std::string> const& options, std::string const& name, double fallback)
{
  const auto given = options.find(name);
  if (given == options.end()) {
    return fallback;
  }
  // std::stod throws for text that does not start with a number and for values beyond the range of
  // double, and both end in the fallback. It reads only the leading number: "-1e10" gives -1e10,
  // "abc" gives the fallback.
  try {
    std::size_t used = 0;
    const double value = std::stod(given->second, &used);
    return used > 0 ? value : fallback;
  } catch (std::exception const&) {
    return fallback;
  }
}

// Options that Ipopt takes but that cannot work in this run, refused before anything is solved:
// an exact Hessian that a first-order run does not compute, an output file that cannot be written.
std::vector<std::string> unworkableIpoptOptions(bool firstOrder, std::map<std::string, std::string> const& options)
{
  std::vector<std::string> refused;
  const auto hessian = options.find("hessian_approximation");
  // Only a first-order run is refused here; with second derivatives "exact" is a valid choice.
  // Case is ignored, so "Exact" is refused as well.
  if (firstOrder && hessian != options.end() && equalsIgnoringCase(hessian->second, "exact")) {
    refused.push_back("'hessian_approximation' with value '" + hessian->second +
                      "' (a first-order run computes no second derivatives: use integratorInput.order "
                      "SECOND_REVERSE or leave the option out)");
  }
  const auto file = options.find("output_file");
  if (file != options.end() && !file->second.empty()) {
    // Ipopt truncates the file when the solve starts; appending creates it and leaves it as it is.
    std::FILE* stream = std::fopen(file->second.c_str(), "a");
    if (stream == nullptr) {
      // errno is copied first because building the message allocates memory and may change it.
      const int error = errno;
      refused.push_back("'output_file' with value '" + file->second + "' (it cannot be opened for writing: " +
                        std::strerror(error) + ")");
    } else {
      std::fclose(stream);
    }
  }
  // Both checks have run by now, so a user with two unworkable options sees both in one message.
  return refused;
}

// Does nothing for an empty list, so solve() can pass the result of each check straight in.
// Otherwise all entries go into one exception: "a" and "b" end as "IPOPT options refused, nothing
// was solved: a; b".
void refuseIpoptOptions(std::vector<std::string> const& refused)
{
  if (refused.empty()) {
    return;
  }
  std::string text = "IPOPT options refused, nothing was solved: " + refused.front();
  for (std::size_t k = 1; k < refused.size(); ++k) {
    text += "; " + refused[k];
  }
  throw std::invalid_argument(text);
}
// Ipopt caught an allocation failure of its own and ended the solve (status Insufficient_Memory).
class IpoptOutOfMemory : public std::bad_alloc
{
public:
  // Deriving from std::bad_alloc lets handlers for exhausted memory catch this too, and returning
  // a literal means that the message itself needs no allocation.
  const char* what() const noexcept override
  {
    return "IPOPT could not allocate its working memory (status Insufficient_Memory)";
  }
};

// Ipopt's application could not be set up: an exception of Ipopt's own left CreateIpoptProblem.
class IpoptSetupOutOfMemory : public std::bad_alloc
{
public:
  const char* what() const noexcept override
  {
    return "IPOPT could not set up its application and options: not enough memory (an Ipopt exception "
           "left CreateIpoptProblem)";
  }
};

// What Ipopt refused when its solve began (status Invalid_Option), after all options were set:
// a linear solver that the loaded library lacks, or a combination of values.
std::string optionRefusedAtStart(std::map<std::string, std::string> const& options, std::string const& library)
{
  const auto solver = options.find("linear_solver");
  // A solver other than mumps named by the user is taken as the cause, so "ma57" is reported
  // together with the library file. With mumps or no choice at all the cause is not known here,
  // and the general text below points to Ipopt's own output.
  if (solver != options.end() && !equalsIgnoringCase(solver->second, "mumps")) {
    return "'linear_solver' with value '" + solver->second + "' (the Ipopt loaded from " + library +
           " does not offer this linear solver)";
  }
  return "an option or a combination of values, refused by Ipopt when the solve began (status Invalid_Option; "
         "Ipopt's output at print_level 5 names it)";
}
} // namespace

// Returns -1 when Ipopt's print level is to be left alone, which solve() recognises by testing for
// >= 0. Otherwise the result is the level to set: 1 if channel 2 still prints errors, 0 if it
// prints neither kind.
int ipoptConsolePrintLevel(Logger const& logger)
{
  if (logger.prints(2, OutputChannel::STANDARD)) {
    return -1;
  }
  return logger.prints(2, OutputChannel::ERROR) ? 1 : 0;
}

// The user's choice decides when there is one; without it the order of the run does. Any given
// value other than limited-memory counts as a request for the exact Hessian, and solve() has
// already refused "exact" for a first-order run.
bool usesLimitedMemoryHessian(bool firstOrder, std::map<std::string, std::string> const& options)
{
  const auto chosen = options.find("hessian_approximation");
  if (chosen == options.end()) {
    return firstOrder;
  }
  return equalsIgnoringCase(chosen->second, "limited-memory");
}

// Gives the entry count for CreateIpoptProblem, which takes an int. A limited-memory run declares
// 0 entries because Ipopt then approximates the Hessian itself.
int ipoptHessianEntries(RuvoTNLP const& tnlp, bool limitedMemory)
{
  if (limitedMemory) {
    return 0;
  }
  const std::int64_t entries = tnlp.numHessianEntries();
  // The count is compared in 64 bits before it is narrowed. For a dense triangle 65535 variables
  // still fit (2147450880 entries), while 65536 give 2147516416, more than the int limit of
  // 2147483647.
  if (entries > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("IPOPT cannot index the exact Hessian of " + std::to_string(tnlp.numDecVars()) +
                                " decision variables: its lower triangle has " + std::to_string(entries) +
                                " entries, more than " + std::to_string(std::numeric_limits<int>::max()) +
                                "; use the option hessian_approximation limited-memory or fewer decision variables");
  }
  return static_cast<int>(entries);
}

int ipoptResultFlag(int status)
{
  switch (status) {
  case IpoptC::Solve_Succeeded:
    return UserOutput::OptimizerOutput::OK;
  // These two stop at a usable point that does not meet the full tolerances, so they are kept
  // apart from both success and failure.
  case IpoptC::Solved_To_Acceptable_Level:
  case IpoptC::Feasible_Point_Found:
    return UserOutput::OptimizerOutput::NOT_OPTIMAL;
  case IpoptC::Infeasible_Problem_Detected:
    return UserOutput::OptimizerOutput::INFEASIBLE;
  case IpoptC::Maximum_Iterations_Exceeded:
    return UserOutput::OptimizerOutput::TOO_MANY_ITERATIONS;
  // All remaining statuses land here, among them time limits, a requested stop and codes that
  // Ipopt may return but this switch does not know.
  default:
    return UserOutput::OptimizerOutput::FAILED;
  }
}

std::string ipoptStatusText(int status)
{
  // Built once, on the first call. A number missing from the table still appears in the text: -1
  // gives "the status Maximum_Iterations_Exceeded (-1)", 42 gives "the status unknown to this
  // version (42)".
  static const std::map<int, const char*> names = {{0, "Solve_Succeeded"},
                                                   {1, "Solved_To_Acceptable_Level"},
                                                   {2, "Infeasible_Problem_Detected"},
                                                   {3, "Search_Direction_Becomes_Too_Small"},
                                                   {4, "Diverging_Iterates"},
                                                   {5, "User_Requested_Stop"},
                                                   {6, "Feasible_Point_Found"},
                                                   {-1, "Maximum_Iterations_Exceeded"},
                                                   {-2, "Restoration_Failed"},
                                                   {-3, "Error_In_Step_Computation"},
                                                   {-4, "Maximum_CpuTime_Exceeded"},
                                                   {-5, "Maximum_WallTime_Exceeded"},
                                                   {-10, "Not_Enough_Degrees_Of_Freedom"},
                                                   {-11, "Invalid_Problem_Definition"},
                                                   {-12, "Invalid_Option"},
                                                   {-13, "Invalid_Number_Detected"},
                                                   {-100, "Unrecoverable_Exception"},
                                                   {-101, "NonIpopt_Exception_Thrown"},
                                                   {-102, "Insufficient_Memory"},
                                                   {-199, "Internal_Error"}};
  const auto found = names.find(status);
  return std::string("the status ") + (found == names.end() ? "unknown to this version" : found->second) + " (" +
         std::to_string(status) + ")";
}

// The order of the steps matters: selectBoundedRows reads the two row counts set before it, and
// the totals after it read the lists it fills. With 5 nonlinear rows, 3 of them bounded, and 2
// linear rows, Ipopt is told of 5 constraints. The two infinities must be those that Ipopt itself
// uses, or rows would be dropped that it regards as bounded.
RuvoTNLP::RuvoTNLP(std::shared_ptr<OptimizationProblem> problem, double lowerInfinity, double upperInfinity)
    : m_problem(std::move(problem))
{
  OptimizerProblemDimensions const& dim = m_problem->getOptProbDim();
  m_numDecVars = static_cast<int>(dim.numDecVars);
  m_numNonLinConstraints = static_cast<int>(dim.numNonLinConstraints);
  m_numLinConstraints = static_cast<int>(dim.numLinConstraints);
  selectBoundedRows(lowerInfinity, upperInfinity);
  m_numConstraints = static_cast<int>(m_boundedRows.size()) + m_numLinConstraints;
  m_numJacobianEntries = static_cast<int>(m_boundedEntries.size()) + entryCount(dim.linJacStructure);
  // A first-order run does not ask for the structure at all. If the problem offers none, the whole
  // lower triangle is used instead.
  m_sparseHessian = m_problem->getOptimizationOrder() != 0 &&
                    m_problem->getHessianDecVarStructure(m_hessianRows, m_hessianColumns);
  // The cast comes before the multiplication so that the product is formed in 64 bits. A dense
  // Hessian of 100 variables has 100 * 101 / 2 = 5050 entries.
  m_numHessianEntries = m_sparseHessian ? static_cast<std::int64_t>(m_hessianRows.size())
                                        : static_cast<std::int64_t>(m_numDecVars) * (m_numDecVars + 1) / 2;
  // A scale of 1 leaves a column unchanged; the measured scales replace these only when there are
  // linear rows to apply them to.
  m_linearColumnScales.assign(static_cast<std::size_t>(m_numDecVars), 1.0);
  if (m_numLinConstraints > 0) {
    measureLinearColumnScales();
  }
}

// Builds the mapping between the problem's nonlinear rows and Ipopt's. With infinities of -1e19
// and 1e19, rows bounded by (-1e20, 5), (-1e20, 1e20) and (0, 0) give m_boundedRows = {0, 2} and
// m_ipoptRow = {0, -1, 1}: the middle row restricts nothing and is left out.
void RuvoTNLP::selectBoundedRows(double lowerInfinity, double upperInfinity)
{
  const unsigned nonLinear = static_cast<unsigned>(m_numNonLinConstraints);
  utils::Array<double> lower(nonLinear, 0.0), upper(nonLinear, 0.0);
  m_problem->getScaledNonLinConstraintBounds(lower, upper);
  m_ipoptRow.assign(nonLinear, -1);
  m_boundedRows.clear();
  for (unsigned i = 0; i < nonLinear; ++i) {
    // One finite side is enough to keep a row. A bound exactly at the infinity counts as no bound,
    // since both comparisons are strict.
    if (lower.data[i] > lowerInfinity || upper.data[i] < upperInfinity) {
      m_ipoptRow[i] = static_cast<int>(m_boundedRows.size());
      m_boundedRows.push_back(static_cast<int>(i));
    }
  }
  m_boundedEntries.clear();
  OptimizerProblemDimensions const& dim = m_problem->getOptProbDim();
  const cs_sparse* structure = dim.nonLinJacDecVarStructure ? dim.nonLinJacDecVarStructure->get_matrix_ptr() : nullptr;
  for (int k = 0; structure && k < structure->nz; ++k) {
    // Stores positions in the problem's triplet list, not rows. evaluateJacobian uses the same
    // list for structure and values, which keeps both in the same order.
    if (m_ipoptRow[static_cast<std::size_t>(structure->i[k])] >= 0) {
      m_boundedEntries.push_back(k);
    }
  }
  // Both buffers cover the hidden rows too, because the problem computes values and takes
  // multipliers for all of its nonlinear rows.
  m_nonLinBuffer.assign(nonLinear, 0.0);
  m_multiplierBuffer.assign(nonLinear + static_cast<unsigned>(m_numLinConstraints), 0.0);
}

void RuvoTNLP::measureLinearColumnScales() { m_linearColumnScales = ScaledLinearRows(*m_problem).columnScales(); }

// gL and gU must have numConstraints() elements: the bounded nonlinear rows fill the front and the
// linear rows the rest. The problem delivers bounds for all nonlinear rows, so these pass through
// temporary arrays first.
void RuvoTNLP::getBounds(utils::Array<double>& xL, utils::Array<double>& xU, utils::Array<double>& gL,
                         utils::Array<double>& gU)
{
  m_problem->getScaledDecVarBounds(xL, xU);
  const unsigned nonLinear = static_cast<unsigned>(m_numNonLinConstraints);
  const unsigned bounded = static_cast<unsigned>(m_boundedRows.size());
  const unsigned linear = static_cast<unsigned>(m_numLinConstraints);
  utils::Array<double> nonLinLower(nonLinear, 0.0), nonLinUpper(nonLinear, 0.0);
  m_problem->getScaledNonLinConstraintBounds(nonLinLower, nonLinUpper);
  for (unsigned r = 0; r < bounded; ++r) {
    gL.data[r] = nonLinLower.data[m_boundedRows[r]];
    gU.data[r] = nonLinUpper.data[m_boundedRows[r]];
  }
  // These arrays wrap the tail of gL and gU, so the problem writes the linear bounds directly into
  // place.
  utils::WrappingArray<double> linLower(linear, gL.data + bounded);
  utils::WrappingArray<double> linUpper(linear, gU.data + bounded);
  m_problem->getLinConstraintBounds(linLower, linUpper);
  m_stopConstraintValues.resize(gL.size);
  for (unsigned r = 0; r < gL.size; ++r) {
    // Prepares for each row the value closest to 0 within its bounds, which evaluateConstraints
    // returns when a run is being stopped: (2, 5) gives 2, (-1, 1) gives 0, (-3, -2) gives -2. The
    // std::max keeps the upper limit from falling below the lower one, for which std::clamp is
    // undefined.
    m_stopConstraintValues[r] = std::clamp(0.0, gL.data[r], std::max(gL.data[r], gU.data[r]));
  }
}

void RuvoTNLP::getStartingPoint(utils::Array<double>& x) { m_problem->getScaledDecVarValues(x); }

void RuvoTNLP::applyNewVariables(bool newX, const double* x)
{
  // Every evaluation Ipopt asks for passes here: a run that is to stop ends it at once.
  utils::pollInterrupt();
  // Ipopt clears the flag when the point is the one of the previous evaluation, so the problem
  // already holds it.
  if (!newX) {
    return;
  }
  const std::size_t n = static_cast<std::size_t>(m_numDecVars);
  // A point flagged as new can still equal the last one; it is then not set again. The first call
  // finds m_lastX empty and goes on to set the point.
  if (m_lastX.size() == n) {
    bool same = true;
    for (std::size_t i = 0; i < n && same; ++i) {
      same = x[i] == m_lastX[i];
    }
    if (same) {
      return;
    }
  }
  m_problem->setUnscaledDecVarValues(utils::WrappingArray<const double>(static_cast<unsigned>(n), x));
  // Remembered only after the problem has taken the point. If setting it throws, m_lastX keeps the
  // earlier point and the failed one is not mistaken for the current one.
  m_lastX.assign(x, x + n);
}

// Spreads Ipopt's multipliers over all rows of the problem. With bounded rows {0, 2} of three
// nonlinear rows and one linear row, {3, 4, 7} becomes {3, 0, 4, 7}.
void RuvoTNLP::expandMultipliers(const double* multipliers)
{
  // The buffer is reused between calls; rows hidden from Ipopt have no multiplier and must read 0.
  std::fill(m_multiplierBuffer.begin(), m_multiplierBuffer.end(), 0.0);
  const std::size_t bounded = m_boundedRows.size();
  for (std::size_t r = 0; r < bounded; ++r) {
    m_multiplierBuffer[static_cast<std::size_t>(m_boundedRows[r])] = multipliers[r];
  }
  std::copy(multipliers + bounded, multipliers + bounded + static_cast<std::size_t>(m_numLinConstraints),
            m_multiplierBuffer.begin() + m_numNonLinConstraints);
}

// The flag tells whether the multipliers weigh the scaled rows, as evaluateHessian needs during
// the solve. The arrays wrap m_multiplierBuffer, whose content the next call overwrites.
void RuvoTNLP::setMultipliers(const double* multipliers, bool ofScaledRows)
{
  expandMultipliers(multipliers);
  utils::WrappingArray<double> nonLinear(static_cast<unsigned>(m_numNonLinConstraints), m_multiplierBuffer.data());
  utils::WrappingArray<double> linear(static_cast<unsigned>(m_numLinConstraints),
                                      m_multiplierBuffer.data() + m_numNonLinConstraints);
  if (ofScaledRows) {
    m_problem->setScaledLagrangeMultipliers(nonLinear, linear);
  } else {
    m_problem->setLagrangeMultipliers(nonLinear, linear);
  }
}

void RuvoTNLP::finalizeSolution(const double* x, const double* multG, const double* multXL, const double* multXU)
{
  // Ipopt's last evaluation may have been at a trial point it did not accept, so the final point
  // is put into the problem before its multipliers.
  applyNewVariables(true, x);
  // The final multipliers belong to an objective of weight 1, whereas evaluateHessian sets Ipopt's
  // changing factor during the solve.
  m_problem->setObjectiveLagrangeMultiplier(1.0);
  setMultipliers(multG);
  const unsigned n = static_cast<unsigned>(m_numDecVars);
  utils::Array<double> bounds(n, 0.0);
  for (unsigned i = 0; i < n; ++i) {
    // Ipopt gives two non-negative multipliers per variable; their difference keeps the side in
    // its sign. An active lower bound with 2 and 0 gives 2, an active upper bound with 0 and 3
    // gives -3.
    bounds.data[i] = multXL[i] - multXU[i];
  }
  m_problem->setDecVarLagrangeMultipliers(bounds);
}

// Must be called inside a catch block, where std::current_exception has something to return. The
// first exception is kept, as later ones may only follow from it.
void RuvoTNLP::rememberCallbackException()
{
  if (!m_callbackException) {
    m_callbackException = std::current_exception();
  }
}

void RuvoTNLP::stopAtIterationWhenInterrupted() { m_stopsAtIteration = true; }

// True only if Ipopt also accepted the callback that ends the solve at an iteration. Without that
// callback, invented values would let an interrupted solve go on.
bool RuvoTNLP::stopping() const { return m_stopsAtIteration && utils::runInterrupted(); }

// Turns a failed evaluation into an apparently successful one while the run is stopping, so that
// Ipopt reaches the end of its iteration, where continueIterations ends the solve, instead of
// searching for a point that can be evaluated. A false result leaves the failure as it is.
bool RuvoTNLP::answerStopping(IpoptC::Number* values, IpoptC::Index count, IpoptC::Number value) const
{
  if (!stopping()) {
    return false;
  }
  // values is null when Ipopt asks only for the structure of a matrix.
  if (values != nullptr) {
    std::fill(values, values + count, value);
  }
  return true;
}

bool RuvoTNLP::continueIterations(IpoptC::Index, IpoptC::Index, IpoptC::Number, IpoptC::Number, IpoptC::Number,
                                  IpoptC::Number, IpoptC::Number, IpoptC::Number, IpoptC::Number, IpoptC::Number,
                                  IpoptC::Index, IpoptC::UserData)
{
  // Returning false makes Ipopt end the solve with the status User_Requested_Stop.
  return !utils::runInterrupted();
}

void RuvoTNLP::rethrowCallbackException() const
{
  if (m_callbackException) {
    std::rethrow_exception(m_callbackException);
  }
}

int RuvoTNLP::numDecVars() const { return m_numDecVars; }
int RuvoTNLP::numConstraints() const { return m_numConstraints; }
int RuvoTNLP::numJacobianEntries() const { return m_numJacobianEntries; }
std::int64_t RuvoTNLP::numHessianEntries() const { return m_numHessianEntries; }
std::vector<double> const& RuvoTNLP::linearColumnScales() const { return m_linearColumnScales; }

// Like the other evaluations it catches everything, because an exception must not travel through
// Ipopt's C interface. Returning false reports that the function could not be evaluated at this
// point.
bool RuvoTNLP::evaluateObjective(IpoptC::Index, IpoptC::Number* x, bool newX, IpoptC::Number* objValue,
                                 IpoptC::UserData data)
{
  RuvoTNLP& tnlp = self(data);
  try {
    tnlp.applyNewVariables(newX, x);
    return succeeded(tnlp.m_problem->getScaledNonLinObjValue(*objValue));
  } catch (...) {
    tnlp.rememberCallbackException();
    return tnlp.answerStopping(objValue, 1, kStopObjective);
  }
}

bool RuvoTNLP::evaluateObjectiveGradient(IpoptC::Index n, IpoptC::Number* x, bool newX, IpoptC::Number* gradient,
                                         IpoptC::UserData data)
{
  RuvoTNLP& tnlp = self(data);
  try {
    tnlp.applyNewVariables(newX, x);
    // Wraps Ipopt's own array, so the problem writes the gradient there without a copy.
    utils::WrappingArray<double> g(static_cast<unsigned>(n), gradient);
    return succeeded(tnlp.m_problem->getScaledNonLinObjDerivative(g));
  } catch (...) {
    tnlp.rememberCallbackException();
    return tnlp.answerStopping(gradient, n);
  }
}

bool RuvoTNLP::evaluateConstraints(IpoptC::Index, IpoptC::Number* x, bool newX, IpoptC::Index, IpoptC::Number* g,
                                   IpoptC::UserData data)
{
  RuvoTNLP& tnlp = self(data);
  try {
    tnlp.applyNewVariables(newX, x);
    const std::size_t bounded = tnlp.m_boundedRows.size();
    utils::WrappingArray<double> nonLinValues(static_cast<unsigned>(tnlp.m_numNonLinConstraints),
                                              tnlp.m_nonLinBuffer.data());
    // The linear values go straight into g behind the bounded rows. The nonlinear ones need the
    // buffer, since the problem computes the hidden rows as well and g has no room for them.
    utils::WrappingArray<double> linValues(static_cast<unsigned>(tnlp.m_numLinConstraints), g + bounded);
    const bool nonLinOk = succeeded(tnlp.m_problem->getScaledNonLinConstraintValues(nonLinValues));
    const bool linOk = succeeded(tnlp.m_problem->getLinConstraintValues(linValues));
    if (nonLinOk) {
      for (std::size_t r = 0; r < bounded; ++r) {
        g[r] = tnlp.m_nonLinBuffer[static_cast<std::size_t>(tnlp.m_boundedRows[r])];
      }
    }
    return nonLinOk && linOk;
  } catch (...) {
    tnlp.rememberCallbackException();
    if (tnlp.stopping()) {
      // Values within the bounds make the constraints look satisfied at this point, which lets the
      // iteration finish; the stored exception is still rethrown afterwards.
      std::copy(tnlp.m_stopConstraintValues.begin(), tnlp.m_stopConstraintValues.end(), g);
      return true;
    }
    return false;
  }
}

// Ipopt calls this in two ways: with values null it wants the positions of the entries, otherwise
// their values at x. Both ways must list the kept nonlinear entries first and then the linear
// ones, in the same order.
bool RuvoTNLP::evaluateJacobian(IpoptC::Index, IpoptC::Number* x, bool newX, IpoptC::Index, IpoptC::Index numEntries,
                                IpoptC::Index* rows, IpoptC::Index* cols, IpoptC::Number* values,
                                IpoptC::UserData data)
{
  RuvoTNLP& tnlp = self(data);
  try {
    OptimizerProblemDimensions const& dim = tnlp.m_problem->getOptProbDim();
    const cs_sparse* nonLinear = dim.nonLinJacDecVarStructure ? dim.nonLinJacDecVarStructure->get_matrix_ptr() : nullptr;
    const cs_sparse* linear = dim.linJacStructure ? dim.linJacStructure->get_matrix_ptr() : nullptr;
    std::vector<int> const& kept = tnlp.m_boundedEntries;
    const int nonLinEntries = static_cast<int>(kept.size());
    const int linEntries = linear ? linear->nz : 0;
    // This branch returns before applyNewVariables because Ipopt passes no point when it asks for
    // the structure.
    if (values == nullptr) {
      const int rowOffset = static_cast<int>(tnlp.m_boundedRows.size());
      for (int k = 0; k < nonLinEntries; ++k) {
        // In a CSparse triplet matrix i holds the rows and p the columns. The row is translated to
        // Ipopt's numbering and cannot be -1 here, as only entries of bounded rows are kept.
        rows[k] = tnlp.m_ipoptRow[static_cast<std::size_t>(nonLinear->i[kept[static_cast<std::size_t>(k)]])];
        cols[k] = nonLinear->p[kept[static_cast<std::size_t>(k)]];
      }
      for (int k = 0; k < linEntries; ++k) {
        // Linear rows follow the bounded nonlinear ones: with 2 bounded rows, linear row 0 is
        // Ipopt's row 2.
        rows[nonLinEntries + k] = linear->i[k] + rowOffset;
        cols[nonLinEntries + k] = linear->p[k];
      }
      return true;
    }
    tnlp.applyNewVariables(newX, x);
    // The derivatives are written into the structure matrix itself, so the loop below reads them
    // through the pointer taken above.
    if (!succeeded(tnlp.m_problem->getScaledNonLinConstraintDerivativesDecVar(dim.nonLinJacDecVarStructure))) {
      return false;
    }
    for (int k = 0; k < nonLinEntries; ++k) {
      values[k] = nonLinear->x[kept[static_cast<std::size_t>(k)]];
    }
    for (int k = 0; k < linEntries; ++k) {
      // Ipopt's variables are the scaled ones, so each coefficient is multiplied by the scale of
      // its column: 3 with a scale of 10 gives 30.
      values[nonLinEntries + k] = linear->x[k] * tnlp.m_linearColumnScales[static_cast<std::size_t>(linear->p[k])];
    }
    return true;
  } catch (...) {
    tnlp.rememberCallbackException();
    return tnlp.answerStopping(values, numEntries);
  }
}

// Delivers the lower triangle of the Hessian of the Lagrangian, as positions when values is null
// and as numbers otherwise. The sparse or dense form was chosen in the constructor, and both kinds
// of call must follow it, since it also fixed the entry count.
bool RuvoTNLP::evaluateHessian(IpoptC::Index n, IpoptC::Number* x, bool newX, IpoptC::Number objFactor,
                               IpoptC::Index, IpoptC::Number* lambda, bool, IpoptC::Index numEntries, IpoptC::Index* rows,
                               IpoptC::Index* cols, IpoptC::Number* values, IpoptC::UserData data)
{
  RuvoTNLP& tnlp = self(data);
  try {
    if (tnlp.m_problem->getOptimizationOrder() == 0) {
      return false;
    }
    if (values == nullptr && tnlp.m_sparseHessian) {
      for (std::size_t k = 0; k < tnlp.m_hessianRows.size(); ++k) {
        rows[k] = static_cast<IpoptC::Index>(tnlp.m_hessianRows[k]);
        cols[k] = static_cast<IpoptC::Index>(tnlp.m_hessianColumns[k]);
      }
      return true;
    }
    if (values == nullptr) {
      int k = 0;
      // Lists the triangle row by row; n = 3 gives (0,0), (1,0), (1,1), (2,0), (2,1), (2,2). The
      // loop that fills the values below has to run in the same order.
      for (int r = 0; r < n; ++r) {
        for (int c = 0; c <= r; ++c, ++k) {
          rows[k] = r;
          cols[k] = c;
        }
      }
      return true;
    }
    tnlp.applyNewVariables(newX, x);
    // Ipopt's factor and multipliers weigh the scaled objective and rows; its Hessian is in the
    // scaled decision variables.
    tnlp.m_problem->setScaledObjectiveLagrangeMultiplier(objFactor);
    tnlp.setMultipliers(lambda, true);
    if (tnlp.m_sparseHessian) {
      return succeeded(tnlp.m_problem->getScaledHessianDecVarValues(tnlp.m_hessianRows, tnlp.m_hessianColumns, values));
    }
    std::vector<std::vector<double>> hessian;
    if (!succeeded(tnlp.m_problem->getScaledNonLinConstraintHessianDecVar(hessian))) {
      return false;
    }
    // A Hessian smaller than n x n cannot fill the triangle: a failed evaluation, not a read past
    // its end.
    if (hessian.size() < static_cast<std::size_t>(n)) {
      return false;
    }
    int k = 0;
    for (int r = 0; r < n; ++r) {
      auto const& row = hessian[static_cast<std::size_t>(r)];
      // Row r is read up to its diagonal, so it needs at least r + 1 elements.
      if (row.size() <= static_cast<std::size_t>(r)) {
        return false;
      }
      for (int c = 0; c <= r; ++c, ++k) {
        values[k] = row[static_cast<std::size_t>(c)];
      }
    }
    return true;
  } catch (...) {
    tnlp.rememberCallbackException();
    return tnlp.answerStopping(values, numEntries);
  }
}

IpoptWrapper::IpoptWrapper(std::shared_ptr<OptimizationProblem> const& problem,
                           std::map<std::string, std::string> options)
    : GenericOptimizerWithOptimizationProblem(problem), m_options(std::move(options))
{
}

// Runs in a fixed order: refuse unworkable options, load Ipopt, describe the problem, create the
// handle, set defaults and then the user's options, solve, and store the result in the problem.
// Refused options, failed setup and exceptions from evaluations leave as exceptions; other
// outcomes of Ipopt are returned as a result flag.
RuvoOutput::OptimizerOutput IpoptWrapper::solve()
{
  const bool firstOrder = m_optProb->getOptimizationOrder() == 0;
  refuseIpoptOptions(unworkableIpoptOptions(firstOrder, m_options));
  IpoptLoader& loader = cachedIpoptLoader();
  checkIpoptVersion(loader);
  m_logger->sendMessage(0, OutputChannel::STANDARD,
                        "Ipopt " + ipoptVersionText(loader) + " loaded from " + loader.loadedFile() + "\n");

  // The infinities come from the user's options because Ipopt will apply the same ones; the rows
  // left out then are just those that Ipopt would treat as free.
  RuvoTNLP tnlp(m_optProb, boundInfinity(m_options, "nlp_lower_bound_inf", -1e19),
                boundInfinity(m_options, "nlp_upper_bound_inf", 1e19));
  tnlp.setLogger(m_logger);
  const unsigned n = static_cast<unsigned>(tnlp.numDecVars());
  const unsigned m = static_cast<unsigned>(tnlp.numConstraints());
  utils::Array<double> xL(n, 0.0), xU(n, 0.0), gL(m, 0.0), gU(m, 0.0);
  tnlp.getBounds(xL, xU, gL, gU);

  const bool limitedMemory = usesLimitedMemoryHessian(firstOrder, m_options);
  const int hessianEntries = ipoptHessianEntries(tnlp, limitedMemory);
  IpoptProblemInfo* handle = nullptr;
  try {
    // The 0 after the Hessian count selects indices that start at 0, which is how the evaluations
    // number rows and columns.
    handle = loader.createIpoptProblem(
        static_cast<int>(n), xL.data, xU.data, static_cast<int>(m), gL.data, gU.data, tnlp.numJacobianEntries(),
        hessianEntries, 0, &RuvoTNLP::evaluateObjective, &RuvoTNLP::evaluateConstraints,
        &RuvoTNLP::evaluateObjectiveGradient, &RuvoTNLP::evaluateJacobian, &RuvoTNLP::evaluateHessian);
  } catch (const std::bad_alloc&) {
    // A plain allocation failure keeps its type; only other exceptions are translated below.
    throw;
  } catch (...) {
    // Bad arguments make CreateIpoptProblem return null; what it throws comes from setting up its
    // application and option tables, which turns an allocation failure into an exception of Ipopt's.
    throw IpoptSetupOutOfMemory();
  }
  if (handle == nullptr) {
    throw std::runtime_error("IPOPT could not create the optimization problem");
  }
  // Frees the handle on each way out from here, exceptions included. As it is declared after tnlp,
  // it is destroyed first.
  const std::unique_ptr<IpoptProblemInfo, IpoptC::FreeIpoptProblem> guard(handle, loader.freeIpoptProblem);

  RuvoOutput::OptimizerOutput output;
  // Ipopt would read an "ipopt.opt" of the working directory: only the user's options may name a file.
  if (!loader.addIpoptStrOption(handle, "option_file_name", "")) {
    throw std::runtime_error("IPOPT rejected the empty option file name");
  }
  // A first-order run has no Hessian to offer, so Ipopt's default of an exact one must be replaced
  // even if the user set nothing.
  if (firstOrder && !loader.addIpoptStrOption(handle, "hessian_approximation", "limited-memory")) {
    throw std::runtime_error("IPOPT rejected the required limited-memory Hessian option");
  }
  // Ipopt keeps 6 update pairs by default. The reduced Hessians of control problems are small and
  // ill-conditioned (singular arcs, grids of unequal intervals): with 6 pairs Ipopt needed hundreds
  // to thousands of iterations where 50 pairs need tens. The user's own value wins.
  if (limitedMemory && m_options.count("limited_memory_max_history") == 0 &&
      !loader.addIpoptIntOption(handle, "limited_memory_max_history", limitedMemoryHistory)) {
    throw std::runtime_error("IPOPT rejected the option limited_memory_max_history " +
                             std::to_string(limitedMemoryHistory));
  }
  // Ipopt prints its banner and iteration log itself; the user's print_level and sb win.
  if (const int printLevel = ipoptConsolePrintLevel(*m_logger); printLevel >= 0) {
    // Set only when the user gave no value of their own, so that a default Ipopt refuses is not
    // confused with a refused user option.
    if (m_options.count("print_level") == 0 && !loader.addIpoptIntOption(handle, "print_level", printLevel)) {
      throw std::runtime_error("IPOPT rejected the option print_level " + std::to_string(printLevel));
    }
    if (m_options.count("sb") == 0 && !loader.addIpoptStrOption(handle, "sb", "yes")) {
      throw std::runtime_error("IPOPT rejected the option sb yes");
    }
  }
  // Comes after the defaults, so the user's values replace them. A single option that could not be
  // set ends the run before the solve.
  refuseIpoptOptions(setOptions(loader, handle, m_options, m_logger));

  utils::Array<double> x(n, 0.0), g(m, 0.0), multG(m, 0.0), multXL(n, 0.0), multXU(n, 0.0);
  double objective = 0.0;
  tnlp.getStartingPoint(x);
  if (loader.setIntermediateCallback != nullptr &&
      loader.setIntermediateCallback(handle, &RuvoTNLP::continueIterations)) {
    tnlp.stopAtIterationWhenInterrupted();
  }
  // The lambda limits SolveScope to the solve itself: it ends as soon as Ipopt returns, before the
  // status is examined or anything is thrown.
  const int status = [&] {
    const IpoptLoader::SolveScope solving(loader);
    return loader.ipoptSolve(handle, x.data, g.data, &objective, multG.data, multXL.data, multXU.data, &tnlp);
  }();
  // Has to come before the status checks: an exception in an evaluation also gives Ipopt some
  // failure status, which would hide the real cause.
  tnlp.rethrowCallbackException();
  // Some refusals show only when Ipopt starts, after setOptions had accepted each option by
  // itself. They end in the same exception as the earlier ones.
  if (status == IpoptC::Invalid_Option) {
    refuseIpoptOptions({optionRefusedAtStart(m_options, loader.loadedFile())});
  }
  if (status == IpoptC::Insufficient_Memory) {
    throw IpoptOutOfMemory();
  }
  // Also done when the solve stopped early, for example at the iteration limit, so the problem
  // holds Ipopt's last point and multipliers. It must precede getOptimizerOutput, which is called
  // once the problem has its final state.
  tnlp.finalizeSolution(x.data, multG.data, multXL.data, multXU.data);

  output.resultFlag = ipoptResultFlag(status);
  logFailedSolve(output.resultFlag, "Ipopt", ipoptStatusText(status));
  getOptimizerOutput(output);
  return output;
}
