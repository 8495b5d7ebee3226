/*
 * Solves a constrained problem with NLopt by turning its two-sided constraint bounds into rows
 * that equal 0 or stay at most 0. One solve sets up the optimizer, runs it and then builds the
 * result, all on a single local object that NLopt's callbacks reach through raw pointers. The
 * callbacks share a context with the last point handed to the problem, the scratch constraint
 * values and the stop state. What a callback throws is stored there, NLopt is told to stop, and
 * the exception is thrown again once NLopt has returned. A run that NLopt ends on small steps
 * counts as solved only after a check at its final point.
 */
#include "optimizers/SlsqpWrapper.hpp"

#include <nlopt.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "foundation/RunInterrupt.hpp"
#include "optimizers/SlsqpOptimality.hpp"
#include "optimizers/SlsqpOptions.hpp"
#include "records/UserOutput.hpp"

namespace
{
constexpr double infinity = std::numeric_limits<double>::infinity();

// NaN is not finite, so it reads as "no bound", just like an infinity.
bool lowerCounts(double bound) { return std::isfinite(bound) && bound > -1e300; }
bool upperCounts(double bound) { return std::isfinite(bound) && bound < 1e300; }

std::vector<double> toVector(utils::Array<double> const& a) { return std::vector<double>(a.data, a.data + a.size); }

void requireAccepted(nlopt_result result, std::string const& what)
{
  // NLopt's error codes are negative and its success codes positive.
  if (result < 0) {
    throw std::invalid_argument("NLopt rejected SLSQP " + what);
  }
}

// Hands x to the problem unless it equals the last point element by element.
void updateDecisionVector(SlsqpCallbackContext& context, const double* x)
{
  // Every evaluation passes here: a run that is to stop stops the solver at once.
  utils::pollInterrupt();
  // The objective and both constraint groups are evaluated by separate calls, often at the same x.
  // Skipping the repeated hand-over lets the problem keep what it holds for that point. The
  // comparison is exact, and a NaN element never equals itself, so such a point is handed over
  // again.
  const unsigned n = context.numDecVars;
  if (context.hasLastX) {
    bool same = true;
    for (unsigned i = 0; i < n && same; ++i) {
      same = x[i] == context.lastX[i];
    }
    if (same) {
      return;
    }
  }
  context.problem->setDecVarValues(utils::WrappingArray<const double>(n, x));
  // Recorded only after the problem took the point, so a point whose hand-over threw is not
  // remembered as set.
  context.lastX.assign(x, x + n);
  context.hasLastX = true;
}

void sendLine(SlsqpCallbackContext const& context, std::string const& text)
{
  if (context.logger) {
    context.logger->sendMessage(2, OutputChannel::STANDARD, text);
  }
}

void markFailed(unsigned m, double* result, unsigned n, double* grad)
{
  // NLopt may still read these buffers before it notices the stop, so they get defined values:
  // infinite residuals and zero gradients.
  std::fill(result, result + m, infinity);
  if (grad != nullptr) {
    std::fill(grad, grad + static_cast<std::size_t>(m) * n, 0.0);
  }
}
} // namespace

void SlsqpCallbackContext::stopWithException(std::exception_ptr exception)
{
  // A null exception means that an evaluation failed without throwing. The run is then only
  // flagged, and slsqpResultFlag reports it as FAILED.
  stopped = true;
  if (exception) {
    callbackException = exception;
  }
  if (optimizer != nullptr) {
    // This only sets a flag that NLopt tests after the callback returns, so the callbacks must
    // still hand back values.
    nlopt_force_stop(optimizer);
  }
}

void classifySlsqpConstraints(int source, std::vector<double> const& lower, std::vector<double> const& upper,
                              std::vector<SlsqpConstraintRow>& equalities,
                              std::vector<SlsqpConstraintRow>& inequalities)
{
  // Each row reads factor * value + offset. Bounds 2 and 5 give value - 5 and -value + 2, both at
  // most 0: a value of 6 yields residuals 1 and -4, so just the upper row is violated. A
  // constraint without a counting bound gives no row.
  for (std::size_t i = 0; i < lower.size() && i < upper.size(); ++i) {
    const int index = static_cast<int>(i);
    const bool hasLower = lowerCounts(lower[i]);
    const bool hasUpper = upperCounts(upper[i]);
    if (hasLower && hasUpper) {
      if (lower[i] > upper[i]) {
        throw std::invalid_argument("RuVO constraint lower bound exceeds upper bound");
      }
      // The comparison is exact: bounds that differ by a rounding error become two inequality
      // rows, not an equality. In every row |offset| is the size of the bound, which
      // isFirstOrderOptimal relies on.
      if (lower[i] == upper[i]) {
        equalities.push_back({source, index, 1.0, -lower[i]});
      } else {
        inequalities.push_back({source, index, 1.0, -upper[i]});
        inequalities.push_back({source, index, -1.0, lower[i]});
      }
    } else if (hasLower) {
      inequalities.push_back({source, index, -1.0, lower[i]});
    } else if (hasUpper) {
      inequalities.push_back({source, index, 1.0, -upper[i]});
    }
  }
}

int slsqpResultFlag(int nloptResult, bool stopped)
{
  // A failed evaluation outranks NLopt's code, whatever that code is.
  if (stopped) {
    return UserOutput::OptimizerOutput::FAILED;
  }
  switch (nloptResult) {
  case NLOPT_SUCCESS:
  case NLOPT_STOPVAL_REACHED:
  case NLOPT_FTOL_REACHED:
  case NLOPT_XTOL_REACHED:
    return UserOutput::OptimizerOutput::OK;
  case NLOPT_MAXEVAL_REACHED:
  case NLOPT_MAXTIME_REACHED:
    return UserOutput::OptimizerOutput::TOO_MANY_ITERATIONS;
  // NLopt gives this code a negative value, but it usually still returns a usable point, so it is
  // kept apart from the failures below.
  case NLOPT_ROUNDOFF_LIMITED:
    return UserOutput::OptimizerOutput::NOT_OPTIMAL;
  default:
    return UserOutput::OptimizerOutput::FAILED;
  }
}

double slsqpObjective(unsigned n, const double* x, double* grad, void* data)
{
  auto& context = *static_cast<SlsqpCallbackContext*>(data);
  try {
    updateDecisionVector(context, x);
    double value = infinity;
    bool ok = context.problem->getNonLinObjValue(value) == GenericIntegrator::SUCCESS;
    // NLopt passes a null `grad` when it needs the value alone, and the derivative evaluation is
    // then skipped.
    if (ok && grad != nullptr) {
      utils::WrappingArray<double> gradient(n, grad);
      ok = context.problem->getNonLinObjDerivative(gradient) == GenericIntegrator::SUCCESS;
    }
    if (!ok) {
      context.stopWithException(nullptr);
      return infinity;
    }
    // Only successful evaluations count, so the printed numbers have no gaps.
    ++context.evaluationCount;
    if (context.printLevel >= 1) {
      std::ostringstream line;
      line << "SLSQP evaluation " << context.evaluationCount << ": objective = " << value << "\n";
      sendLine(context, line.str());
    }
    return value;
  } catch (...) {
    // NLopt is C code, so no exception may unwind through it. It is kept here, and
    // SlsqpWrapper::optimize throws it again.
    context.stopWithException(std::current_exception());
    return infinity;
  }
}

namespace
{
// The residuals (and, when grad is not null, the dense gradients) of a group's rows at x, as
// factor times the constraint plus offset. False when the problem could not evaluate them; the
// largest residual (absolute for equalities, positive part for inequalities) goes to `maximum`.
bool evaluateRows(SlsqpConstraintGroup const& group, unsigned m, double* result, unsigned n, const double* x,
                  double* grad, double& maximum)
{
  SlsqpCallbackContext& context = *group.context;
  updateDecisionVector(context, x);
  // Only the sources that this group has rows for are evaluated: a group of linear rows alone
  // never asks for the nonlinear constraints.
  const auto uses = [&](int source) {
    return std::any_of(group.rows.begin(), group.rows.end(),
                       [source](SlsqpConstraintRow const& row) { return row.source == source; });
  };
  const bool usesNonLinear = uses(0);
  const bool usesLinear = uses(1);
  // Both groups write to the same scratch vectors, so values left by the previous call are cleared
  // first.
  std::fill(context.nonLinValues.begin(), context.nonLinValues.end(), 0.0);
  std::fill(context.linValues.begin(), context.linValues.end(), 0.0);
  // These arrays wrap the context's vectors, so what the problem writes is read back below through
  // nonLinValues and linValues.
  utils::WrappingArray<double> nonLinear(context.numNonLinConstraints, context.nonLinValues.data());
  utils::WrappingArray<double> linear(context.numLinConstraints, context.linValues.data());
  bool ok = true;
  if (usesNonLinear) {
    ok = context.problem->getNonLinConstraintValues(nonLinear) == GenericIntegrator::SUCCESS;
  }
  if (ok && usesLinear) {
    ok = context.problem->getLinConstraintValues(linear) == GenericIntegrator::SUCCESS;
  }
  OptimizerProblemDimensions const& dim = context.problem->getOptProbDim();
  // Only the nonlinear Jacobian is evaluated anew at x. The linear one does not depend on the
  // point and is read as it stands.
  if (ok && grad != nullptr && usesNonLinear) {
    ok = context.problem->getNonLinConstraintDerivativesDecVar(dim.nonLinJacDecVarStructure) ==
         GenericIntegrator::SUCCESS;
  }
  if (!ok) {
    return false;
  }
  // Starting at 0 gives the positive part for inequalities: residuals -4 and -1 leave 0, which
  // means no violation.
  maximum = 0.0;
  for (unsigned k = 0; k < m; ++k) {
    SlsqpConstraintRow const& row = group.rows[k];
    const double value = row.source == 0 ? context.nonLinValues[static_cast<std::size_t>(row.index)]
                                         : context.linValues[static_cast<std::size_t>(row.index)];
    // With factor -1 and offset 2 (a lower bound of 2), a value of 6 gives -4, and a value of 1
    // gives 1, a violation.
    result[k] = row.factor * value + row.offset;
    maximum = std::max(maximum, group.isEquality ? std::fabs(result[k]) : result[k]);
    if (grad != nullptr) {
      CsTripletMatrix const& jacobian = row.source == 0 ? *dim.nonLinJacDecVarStructure : *dim.linJacStructure;
      for (unsigned i = 0; i < n; ++i) {
        // The offset is constant, so only the factor scales the derivative. NLopt expects the
        // gradients row by row: with n = 3, row 1 and variable 2 go to element 5.
        grad[static_cast<std::size_t>(k) * n + i] = row.factor * jacobian.getValue(row.index, static_cast<int>(i));
      }
    }
  }
  return true;
}
} // namespace

void slsqpConstraints(unsigned m, double* result, unsigned n, const double* x, double* grad, void* data)
{
  auto& group = *static_cast<SlsqpConstraintGroup*>(data);
  SlsqpCallbackContext& context = *group.context;
  try {
    double maximum = 0.0;
    if (!evaluateRows(group, m, result, n, x, grad, maximum)) {
      context.stopWithException(nullptr);
      markFailed(m, result, n, grad);
      return;
    }
    if (context.printLevel >= 2) {
      std::ostringstream line;
      line << "SLSQP constraint evaluation after objective " << context.evaluationCount
           << ": maximum residual = " << maximum << "\n";
      sendLine(context, line.str());
    }
  } catch (...) {
    // stopWithException replaces a stored exception when given one, so null is passed once one is
    // held, and the first cause survives.
    context.stopWithException(context.callbackException ? nullptr : std::current_exception());
    markFailed(m, result, n, grad);
  }
}

namespace
{
const char* stopReason(nlopt_result result)
{
  // Only the success codes that `result` sends to the optimality check get here, so a reached stop
  // value needs no text of its own.
  switch (result) {
  case NLOPT_FTOL_REACHED:
    return "the change of the objective fell below ftol_rel or ftol_abs";
  case NLOPT_XTOL_REACHED:
    return "the change of the point fell below xtol_rel or xtol_abs";
  default:
    return "it reported success";
  }
}
} // namespace

// Keeps everything one solve needs together, so that no state passes from one solve to the next.
// Copying is deleted because both groups point at the context inside the same object, and a copy's
// groups would still point at the original's context.
struct SlsqpWrapper::Solve
{
  Solve() = default;
  Solve(Solve const&) = delete;
  Solve& operator=(Solve const&) = delete;

  // The deleter frees the optimizer on every way out, including the exceptions that setUp and
  // optimize throw.
  std::unique_ptr<nlopt_opt_s, void (*)(nlopt_opt)> optimizer{nullptr, nlopt_destroy};
  SlsqpSettings settings;
  // The callbacks reach the context through the groups and the optimizer: neither moves.
  SlsqpCallbackContext context;
  SlsqpConstraintGroup equalities{&context, true, {}};
  SlsqpConstraintGroup inequalities{&context, false, {}};
  // NLopt's box (infinite where there is no bound) and its point: the start, then the result.
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> x;
};

bool SlsqpWrapper::isFirstOrderOptimal(Solve& solve, int nloptResult) const
{
  SlsqpCallbackContext& context = solve.context;
  std::vector<double> const& x = solve.x;
  const unsigned n = context.numDecVars;
  // This runs outside NLopt's callbacks, so an exception from the problem goes straight to the
  // caller of solve. It also leaves the evaluation count alone and prints no evaluation line.
  SlsqpPoint point;
  point.x = x;
  point.lower = solve.lower;
  point.upper = solve.upper;
  point.gradient.assign(n, 0.0);
  // At the point last evaluated the problem answers from what it holds; otherwise it integrates
  // once.
  updateDecisionVector(context, x.data());
  utils::WrappingArray<double> gradient(n, point.gradient.data());
  bool evaluated = m_optProb->getNonLinObjValue(point.objective) == GenericIntegrator::SUCCESS &&
                   m_optProb->getNonLinObjDerivative(gradient) == GenericIntegrator::SUCCESS;
  for (SlsqpConstraintGroup const* group : {&solve.equalities, &solve.inequalities}) {
    const std::size_t m = group->rows.size();
    if (!evaluated || m == 0) {
      continue;
    }
    // The groups are stored one behind the other, equalities first. With 2 equality rows and n =
    // 3, the inequality residuals start at element 2 and their gradients at element 6.
    const std::size_t first = point.residuals.size();
    point.residuals.resize(first + m);
    point.rowGradients.resize((first + m) * n);
    double maximum = 0.0;
    // Once an evaluation fails, the remaining group is skipped, and the partly filled point is
    // never passed to the check.
    evaluated = evaluateRows(*group, static_cast<unsigned>(m), point.residuals.data() + first, n, x.data(),
                             point.rowGradients.data() + first * n, maximum);
    for (SlsqpConstraintRow const& row : group->rows) {
      point.isEquality.push_back(group->isEquality);
      // The offset is plus or minus the bound the row stems from, so its absolute value is the
      // bound's size.
      point.boundSizes.push_back(std::fabs(row.offset));
    }
  }
  if (!evaluated) {
    m_logger->sendMessage(0, OutputChannel::STANDARD,
                          "SLSQP stopped because " + std::string(stopReason(static_cast<nlopt_result>(nloptResult))) +
                              ", but the problem could not be evaluated at its point to check optimality: the "
                              "result is NOT_OPTIMAL.\n");
    return false;
  }
  const SlsqpOptimalityCheck check = checkSlsqpOptimality(point, solve.settings.constraintTolerance);
  if (check.optimal) {
    return true;
  }
  std::ostringstream text;
  text << "SLSQP stopped because " << stopReason(static_cast<nlopt_result>(nloptResult))
       << ", but its point is not first-order optimal: stationarity " << check.optimality.stationarity
       << " (at most " << kSlsqpStationarityTolerance << "), infeasibility " << check.optimality.infeasibility
       << " (at most " << check.feasibilityTolerance << "); the result is NOT_OPTIMAL.\n";
  m_logger->sendMessage(0, OutputChannel::STANDARD, text.str());
  return false;
}

SlsqpWrapper::SlsqpWrapper(std::shared_ptr<OptimizationProblem> const& problem,
                           std::map<std::string, std::string> options)
    : GenericOptimizerWithOptimizationProblem(problem), m_options(std::move(options))
{
}

RuvoOutput::OptimizerOutput SlsqpWrapper::solve()
{
  Solve solve;
  setUp(solve);
  // NLopt has finished by the time `result` starts, and solve.x then holds its final point.
  return result(solve, optimize(solve));
}

namespace
{
void applyStopSetting(nlopt_opt optimizer, SlsqpStopSetting const& setting, bool minimizes)
{
  // NLopt's setter of each kind, in the order of SlsqpStopSetting::Kind.
  using Setter = nlopt_result (*)(nlopt_opt, double);
  // The table is indexed by the setting's kind, so its order must follow the enum.
  // nlopt_set_maxeval takes an int and needs the adapter, and the setters ending in 1 apply one
  // value to all variables.
  static const Setter setters[] = {
      [](nlopt_opt o, double v) { return nlopt_set_maxeval(o, static_cast<int>(v)); },
      nlopt_set_stopval,
      nlopt_set_ftol_rel,
      nlopt_set_ftol_abs,
      nlopt_set_xtol_rel,
      nlopt_set_xtol_abs1,
      nlopt_set_maxtime,
      nlopt_set_initial_step1};
  // Stops the build when a kind is added at the end of the enum without a setter, or the reverse.
  // It checks the count, not the order.
  static_assert(std::size(setters) == SlsqpStopSetting::INITIAL_STEP + 1);
  // A stop value in the user's sense: a maximization stops once its objective is at or above the
  // value, that is once the negated objective NLopt minimizes is at or below its negation.
  const double value = setting.kind == SlsqpStopSetting::STOPVAL && !minimizes ? -setting.value : setting.value;
  requireAccepted(setters[setting.kind](optimizer, value), setting.key);
}
} // namespace

void SlsqpWrapper::setUp(Solve& solve) const
{
  OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
  const unsigned n = dim.numDecVars;
  if (n == 0) {
    throw std::invalid_argument("SLSQP requires at least one decision variable");
  }
  solve.optimizer.reset(nlopt_create(NLOPT_LD_SLSQP, n));
  if (!solve.optimizer) {
    throw std::runtime_error("Failed to create NLopt SLSQP optimizer");
  }
  nlopt_opt optimizer = solve.optimizer.get();
  // Options are read before NLopt is configured, so a bad one throws before any bound or callback
  // is registered.
  solve.settings = readSlsqpOptions(m_options);

  SlsqpCallbackContext& context = solve.context;
  context.problem = m_optProb;
  context.logger = m_logger;
  context.optimizer = optimizer;
  context.numDecVars = n;
  context.numNonLinConstraints = dim.numNonLinConstraints;
  context.numLinConstraints = dim.numLinConstraints;
  // Sized here once. evaluateRows only refills these vectors and indexes them by constraint, so
  // their length must match the problem's counts.
  context.nonLinValues.assign(dim.numNonLinConstraints, 0.0);
  context.linValues.assign(dim.numLinConstraints, 0.0);
  context.printLevel = solve.settings.printLevel;

  // The box, and the start point moved into it.
  utils::Array<double> lower(n, 0.0);
  utils::Array<double> upper(n, 0.0);
  utils::Array<double> start(n, 0.0);
  m_optProb->getDecVarBounds(lower, upper);
  m_optProb->getDecVarValues(start);
  solve.lower.resize(n);
  solve.upper.resize(n);
  solve.x.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    const bool hasLower = lowerCounts(lower.data[i]);
    const bool hasUpper = upperCounts(upper.data[i]);
    // Equal bounds are allowed and fix the variable.
    if (hasLower && hasUpper && lower.data[i] > upper.data[i]) {
      throw std::invalid_argument("RuVO decision-variable lower bound exceeds upper bound");
    }
    // NLopt takes infinities as "unbounded", so a bound that does not count is replaced by one.
    solve.lower[i] = hasLower ? lower.data[i] : -infinity;
    solve.upper[i] = hasUpper ? upper.data[i] : infinity;
    double value = start.data[i];
    // NLopt refuses a start point outside its bounds. In a box from 0 to 1, a start of 1.5 becomes
    // 1 and a start of -2 becomes 0.
    if (hasLower && hasUpper) {
      value = value < lower.data[i] ? lower.data[i] : std::min(value, upper.data[i]);
    } else if (hasLower) {
      value = std::max(value, lower.data[i]);
    } else if (hasUpper) {
      value = std::min(value, upper.data[i]);
    }
    solve.x[i] = value;
  }
  requireAccepted(nlopt_set_lower_bounds(optimizer, solve.lower.data()), "lower bounds");
  requireAccepted(nlopt_set_upper_bounds(optimizer, solve.upper.data()), "upper bounds");
  // NLopt keeps the raw pointer to the context and passes it to each objective call, so the Solve
  // object must outlive the run. NLopt always minimizes here; the direction matters only for the
  // stop value below.
  requireAccepted(nlopt_set_min_objective(optimizer, slsqpObjective, &context), "objective");

  utils::Array<double> nonLinLower(dim.numNonLinConstraints, 0.0);
  utils::Array<double> nonLinUpper(dim.numNonLinConstraints, 0.0);
  utils::Array<double> linLower(dim.numLinConstraints, 0.0);
  utils::Array<double> linUpper(dim.numLinConstraints, 0.0);
  m_optProb->getNonLinConstraintBounds(nonLinLower, nonLinUpper);
  m_optProb->getLinConstraintBounds(linLower, linUpper);
  // Sources 0 and 1 are the numbers evaluateRows tests to choose between nonlinear and linear
  // values. Both calls append to the same two groups, so a group can mix rows of both sources.
  classifySlsqpConstraints(0, toVector(nonLinLower), toVector(nonLinUpper), solve.equalities.rows,
                           solve.inequalities.rows);
  classifySlsqpConstraints(1, toVector(linLower), toVector(linUpper), solve.equalities.rows,
                           solve.inequalities.rows);
  for (SlsqpConstraintGroup* group : {&solve.equalities, &solve.inequalities}) {
    // A group without rows is not registered, so NLopt never calls back for it.
    if (group->rows.empty()) {
      continue;
    }
    // The row count is fixed at registration, and evaluateRows reads that many rows from the
    // group, so rows must not be added or removed afterwards.
    const unsigned m = static_cast<unsigned>(group->rows.size());
    // Every row gets the same tolerance. NLopt copies the array, so it may go out of scope here.
    const std::vector<double> tolerances(m, solve.settings.constraintTolerance);
    if (group->isEquality) {
      requireAccepted(nlopt_add_equality_mconstraint(optimizer, m, slsqpConstraints, group, tolerances.data()),
                      "equality constraints");
    } else {
      requireAccepted(nlopt_add_inequality_mconstraint(optimizer, m, slsqpConstraints, group, tolerances.data()),
                      "inequality constraints");
    }
  }

  // The defaults come first so that the user's settings overwrite them. A user's 0 for one of
  // these three switches that test off in NLopt.
  requireAccepted(nlopt_set_ftol_rel(optimizer, 1e-8), "ftol_rel default");
  requireAccepted(nlopt_set_xtol_rel(optimizer, 1e-8), "xtol_rel default");
  requireAccepted(nlopt_set_maxeval(optimizer, 500), "maxeval default");
  for (SlsqpStopSetting const& setting : solve.settings.stops) {
    applyStopSetting(optimizer, setting, m_optProb->minimizes());
  }
}

int SlsqpWrapper::optimize(Solve& solve) const
{
  double minimum = 0.0;
  // solve.x goes in as the start and comes back as NLopt's final point. The minimum is not used
  // further.
  const nlopt_result code = nlopt_optimize(solve.optimizer.get(), solve.x.data(), &minimum);
  // Tested before the code is used, because after a forced stop the code says nothing about the
  // cause. A failure without an exception passes on and is flagged through `stopped`.
  if (solve.context.callbackException) {
    std::rethrow_exception(solve.context.callbackException);
  }
  return code;
}

RuvoOutput::OptimizerOutput SlsqpWrapper::result(Solve& solve, int nloptResult)
{
  OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
  const unsigned n = dim.numDecVars;
  int resultFlag = slsqpResultFlag(nloptResult, solve.context.stopped);
  // SLSQP's own stop tests look at the steps only (a small change of the objective or of the
  // point), so a converged run is checked at its point; a stop value reached is the caller's test.
  if (resultFlag == UserOutput::OptimizerOutput::OK && nloptResult != NLOPT_STOPVAL_REACHED &&
      !isFirstOrderOptimal(solve, nloptResult)) {
    resultFlag = UserOutput::OptimizerOutput::NOT_OPTIMAL;
  }

  // The point NLopt returns need not be the one it evaluated last, and a run that skipped the
  // check has not handed it over, so the problem is set to it unconditionally.
  m_optProb->setDecVarValues(utils::WrappingArray<const double>(n, solve.x.data()));
  // NLopt returns no multipliers, so zeros are set in place of whatever the problem held before.
  m_optProb->setLagrangeMultipliers(utils::Array<double>(dim.numNonLinConstraints, 0.0),
                                    utils::Array<double>(dim.numLinConstraints, 0.0));
  m_optProb->setDecVarLagrangeMultipliers(utils::Array<double>(n, 0.0));
  m_optProb->setObjectiveLagrangeMultiplier(1.0);

  RuvoOutput::OptimizerOutput output;
  output.resultFlag = resultFlag;
  logFailedSolve(resultFlag, "SLSQP",
                 solve.context.stopped
                     ? std::string("a forced stop: the problem could not be evaluated at a point it tried")
                     : std::string("the NLopt result ") + nlopt_result_to_string(static_cast<nlopt_result>(nloptResult)) +
                           " (" + std::to_string(nloptResult) + ")");
  getOptimizerOutput(output);
  // Set after getOptimizerOutput, so the zeros stand whatever that call left in the field.
  output.decVarMultipliers.assign(n, 0.0);
  return output;
}
