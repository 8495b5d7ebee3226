#include "optimizers/SlsqpWrapper.hpp"

#include <nlopt.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "foundation/RunInterrupt.hpp"
#include "records/UserOutput.hpp"

namespace
{
constexpr double infinity = std::numeric_limits<double>::infinity();

bool lowerCounts(double bound) { return std::isfinite(bound) && bound > -1e300; }
bool upperCounts(double bound) { return std::isfinite(bound) && bound < 1e300; }

std::vector<double> toVector(utils::Array<double> const& a) { return std::vector<double>(a.data, a.data + a.size); }

void requireAccepted(nlopt_result result, std::string const& what)
{
  if (result < 0) {
    throw std::invalid_argument("NLopt rejected SLSQP " + what);
  }
}

// Hands x to the problem unless it equals the last point element by element.
void updateDecisionVector(SlsqpCallbackContext& context, const double* x)
{
  // Every evaluation passes here: a run that is to stop stops the solver at once.
  utils::pollInterrupt();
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
  std::fill(result, result + m, infinity);
  if (grad != nullptr) {
    std::fill(grad, grad + static_cast<std::size_t>(m) * n, 0.0);
  }
}
} // namespace

void SlsqpCallbackContext::stopWithException(std::exception_ptr exception)
{
  stopped = true;
  if (exception) {
    callbackException = exception;
  }
  if (optimizer != nullptr) {
    nlopt_force_stop(optimizer);
  }
}

std::string normalizeSlsqpOptionName(std::string const& key)
{
  std::string name;
  for (unsigned char c : key) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name += static_cast<char>(std::tolower(c));
    }
  }
  return name;
}

int parseSlsqpIntOption(std::string const& key, std::string const& value)
{
  const char* begin = value.c_str();
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(begin, &end, 10);
  if (end == begin || *end != '\0' || errno == ERANGE || parsed < 0 || parsed > 2147483647L) {
    throw std::invalid_argument("Invalid integer value '" + value + "' for SLSQP option '" + key + "'");
  }
  return static_cast<int>(parsed);
}

double parseSlsqpDoubleOption(std::string const& key, std::string const& value)
{
  const char* begin = value.c_str();
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(begin, &end);
  if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(parsed)) {
    throw std::invalid_argument("Invalid floating-point value '" + value + "' for SLSQP option '" + key + "'");
  }
  return parsed;
}

double requireNonNegativeSlsqpOption(std::string const& key, double value)
{
  if (value < 0.0) {
    throw std::invalid_argument("SLSQP option '" + key + "' must not be negative");
  }
  return value;
}

void classifySlsqpConstraints(int source, std::vector<double> const& lower, std::vector<double> const& upper,
                              std::vector<SlsqpConstraintRow>& equalities,
                              std::vector<SlsqpConstraintRow>& inequalities)
{
  for (std::size_t i = 0; i < lower.size() && i < upper.size(); ++i) {
    const int index = static_cast<int>(i);
    const bool hasLower = lowerCounts(lower[i]);
    const bool hasUpper = upperCounts(upper[i]);
    if (hasLower && hasUpper) {
      if (lower[i] > upper[i]) {
        throw std::invalid_argument("RuVO constraint lower bound exceeds upper bound");
      }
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
  case NLOPT_ROUNDOFF_LIMITED:
    return UserOutput::OptimizerOutput::NOT_OPTIMAL;
  default:
    return UserOutput::OptimizerOutput::FAILED;
  }
}

SlsqpOptimality slsqpOptimality(SlsqpPoint const& point, double tolerance)
{
  const std::size_t n = point.x.size();
  const std::size_t rows = point.residuals.size();
  const auto relative = [](double amount, double size) { return amount / std::max(1.0, std::fabs(size)); };

  SlsqpOptimality result;
  const auto finite = [](std::vector<double> const& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  };
  if (!std::isfinite(point.objective) || !finite(point.x) || !finite(point.gradient) || !finite(point.residuals) ||
      !finite(point.rowGradients)) {
    result.stationarity = result.infeasibility = std::numeric_limits<double>::infinity();
    return result;
  }
  // Activity of the bounds: 0 free, -1 at the lower, +1 at the upper bound, 2 fixed.
  std::vector<int> atBound(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = point.x[i];
    const double lower = point.lower[i];
    const double upper = point.upper[i];
    if (std::isfinite(lower)) {
      result.infeasibility = std::max(result.infeasibility, relative(lower - x, lower));
    }
    if (std::isfinite(upper)) {
      result.infeasibility = std::max(result.infeasibility, relative(x - upper, upper));
    }
    if (lower == upper) {
      atBound[i] = 2;
    } else if (std::isfinite(lower) && relative(x - lower, lower) <= tolerance) {
      atBound[i] = -1;
    } else if (std::isfinite(upper) && relative(upper - x, upper) <= tolerance) {
      atBound[i] = 1;
    }
  }
  // Active rows, each scaled to a largest entry of 1 in the coordinates x_i / max(1, |x_i|).
  std::vector<double> scale(n);
  for (std::size_t i = 0; i < n; ++i) {
    scale[i] = std::max(1.0, std::fabs(point.x[i]));
  }
  std::vector<std::size_t> active;
  std::vector<double> rowNorm(rows, 0.0);
  for (std::size_t k = 0; k < rows; ++k) {
    const double r = point.residuals[k];
    result.infeasibility =
        std::max(result.infeasibility, relative(point.isEquality[k] ? std::fabs(r) : std::max(r, 0.0),
                                                point.boundSizes[k]));
    for (std::size_t i = 0; i < n; ++i) {
      rowNorm[k] = std::max(rowNorm[k], std::fabs(point.rowGradients[k * n + i]) * scale[i]);
    }
    // A row that does not depend on x carries no multiplier.
    const bool isActive = point.isEquality[k] || relative(-r, point.boundSizes[k]) <= tolerance;
    if (isActive && rowNorm[k] > 0.0) {
      active.push_back(k);
    }
  }

  const double objectiveSize = std::max(1.0, std::fabs(point.objective));
  // Least-squares multipliers on the free variables; an active inequality or bound with a
  // multiplier of the wrong sign is released and the fit repeated. Each round releases at least
  // one, so the loop ends.
  for (;;) {
    std::vector<std::size_t> freeVars;
    for (std::size_t i = 0; i < n; ++i) {
      if (atBound[i] == 0) {
        freeVars.push_back(i);
      }
    }
    const auto columns = static_cast<Eigen::Index>(active.size());
    const auto freeCount = static_cast<Eigen::Index>(freeVars.size());
    Eigen::VectorXd multipliers = Eigen::VectorXd::Zero(columns);
    if (columns > 0 && freeCount > 0) {
      Eigen::MatrixXd a(freeCount, columns);
      Eigen::VectorXd rhs(freeCount);
      for (Eigen::Index f = 0; f < freeCount; ++f) {
        const std::size_t i = freeVars[static_cast<std::size_t>(f)];
        rhs(f) = -point.gradient[i] * scale[i];
        for (Eigen::Index c = 0; c < columns; ++c) {
          const std::size_t k = active[static_cast<std::size_t>(c)];
          a(f, c) = point.rowGradients[k * n + i] * scale[i] / rowNorm[k];
        }
      }
      multipliers = a.colPivHouseholderQr().solve(rhs);
    }
    // The scaled gradient of the Lagrangian.
    const auto lagrangian = [&](std::size_t i) {
      double value = point.gradient[i] * scale[i];
      for (Eigen::Index c = 0; c < columns; ++c) {
        const std::size_t k = active[static_cast<std::size_t>(c)];
        value += multipliers(c) * point.rowGradients[k * n + i] * scale[i] / rowNorm[k];
      }
      return value;
    };
    bool released = false;
    std::vector<std::size_t> kept;
    for (Eigen::Index c = 0; c < columns; ++c) {
      const std::size_t k = active[static_cast<std::size_t>(c)];
      if (!point.isEquality[k] && multipliers(c) < 0.0) {
        released = true;
      } else {
        kept.push_back(k);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      // At the lower bound the gradient of the Lagrangian points inwards (at least 0), at the
      // upper bound outwards.
      if ((atBound[i] == -1 || atBound[i] == 1) && atBound[i] * lagrangian(i) > 0.0) {
        atBound[i] = 0;
        released = true;
      }
    }
    if (!released) {
      double largest = 0.0;
      for (std::size_t i : freeVars) {
        largest = std::max(largest, std::fabs(lagrangian(i)));
      }
      result.stationarity = largest / objectiveSize;
      return result;
    }
    active = std::move(kept);
  }
}

double slsqpObjective(unsigned n, const double* x, double* grad, void* data)
{
  auto& context = *static_cast<SlsqpCallbackContext*>(data);
  try {
    updateDecisionVector(context, x);
    double value = infinity;
    bool ok = context.problem->getNonLinObjValue(value) == GenericIntegrator::SUCCESS;
    if (ok && grad != nullptr) {
      utils::WrappingArray<double> gradient(n, grad);
      ok = context.problem->getNonLinObjDerivative(gradient) == GenericIntegrator::SUCCESS;
    }
    if (!ok) {
      context.stopWithException(nullptr);
      return infinity;
    }
    ++context.evaluationCount;
    if (context.printLevel >= 1) {
      std::ostringstream line;
      line << "SLSQP evaluation " << context.evaluationCount << ": objective = " << value << "\n";
      sendLine(context, line.str());
    }
    return value;
  } catch (...) {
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
  const auto uses = [&](int source) {
    return std::any_of(group.rows.begin(), group.rows.end(),
                       [source](SlsqpConstraintRow const& row) { return row.source == source; });
  };
  const bool usesNonLinear = uses(0);
  const bool usesLinear = uses(1);
  std::fill(context.nonLinValues.begin(), context.nonLinValues.end(), 0.0);
  std::fill(context.linValues.begin(), context.linValues.end(), 0.0);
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
  if (ok && grad != nullptr && usesNonLinear) {
    ok = context.problem->getNonLinConstraintDerivativesDecVar(dim.nonLinJacDecVarStructure) ==
         GenericIntegrator::SUCCESS;
  }
  if (!ok) {
    return false;
  }
  maximum = 0.0;
  for (unsigned k = 0; k < m; ++k) {
    SlsqpConstraintRow const& row = group.rows[k];
    const double value = row.source == 0 ? context.nonLinValues[static_cast<std::size_t>(row.index)]
                                         : context.linValues[static_cast<std::size_t>(row.index)];
    result[k] = row.factor * value + row.offset;
    maximum = std::max(maximum, group.isEquality ? std::fabs(result[k]) : result[k]);
    if (grad != nullptr) {
      CsTripletMatrix const& jacobian = row.source == 0 ? *dim.nonLinJacDecVarStructure : *dim.linJacStructure;
      for (unsigned i = 0; i < n; ++i) {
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
    context.stopWithException(context.callbackException ? nullptr : std::current_exception());
    markFailed(m, result, n, grad);
  }
}

namespace
{
const char* stopReason(nlopt_result result)
{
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

bool SlsqpWrapper::isFirstOrderOptimal(SlsqpCallbackContext& context, std::vector<double> const& x,
                                       std::vector<double> const& lower, std::vector<double> const& upper,
                                       SlsqpConstraintGroup const& equalities,
                                       SlsqpConstraintGroup const& inequalities, double constraintTolerance,
                                       int nloptResult) const
{
  const unsigned n = context.numDecVars;
  SlsqpPoint point;
  point.x = x;
  point.lower = lower;
  point.upper = upper;
  point.gradient.assign(n, 0.0);
  // At the point last evaluated the problem answers from what it holds; otherwise it integrates
  // once.
  updateDecisionVector(context, x.data());
  utils::WrappingArray<double> gradient(n, point.gradient.data());
  bool evaluated = m_optProb->getNonLinObjValue(point.objective) == GenericIntegrator::SUCCESS &&
                   m_optProb->getNonLinObjDerivative(gradient) == GenericIntegrator::SUCCESS;
  for (SlsqpConstraintGroup const* group : {&equalities, &inequalities}) {
    const std::size_t m = group->rows.size();
    if (!evaluated || m == 0) {
      continue;
    }
    const std::size_t first = point.residuals.size();
    point.residuals.resize(first + m);
    point.rowGradients.resize((first + m) * n);
    double maximum = 0.0;
    evaluated = evaluateRows(*group, static_cast<unsigned>(m), point.residuals.data() + first, n, x.data(),
                             point.rowGradients.data() + first * n, maximum);
    for (SlsqpConstraintRow const& row : group->rows) {
      point.isEquality.push_back(group->isEquality);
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
  const SlsqpOptimality optimality = slsqpOptimality(point, kSlsqpStationarityTolerance);
  const double feasibilityTolerance = std::max(kSlsqpFeasibilityTolerance, constraintTolerance);
  if (optimality.stationarity <= kSlsqpStationarityTolerance && optimality.infeasibility <= feasibilityTolerance) {
    return true;
  }
  std::ostringstream text;
  text << "SLSQP stopped because " << stopReason(static_cast<nlopt_result>(nloptResult))
       << ", but its point is not first-order optimal: stationarity " << optimality.stationarity << " (at most "
       << kSlsqpStationarityTolerance << "), infeasibility " << optimality.infeasibility << " (at most "
       << feasibilityTolerance << "); the result is NOT_OPTIMAL.\n";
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
  OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
  const unsigned n = dim.numDecVars;
  if (n == 0) {
    throw std::invalid_argument("SLSQP requires at least one decision variable");
  }
  nlopt_opt optimizer = nlopt_create(NLOPT_LD_SLSQP, n);
  if (optimizer == nullptr) {
    throw std::runtime_error("Failed to create NLopt SLSQP optimizer");
  }
  const std::unique_ptr<nlopt_opt_s, void (*)(nlopt_opt)> handle(optimizer, nlopt_destroy);

  SlsqpCallbackContext context;
  context.problem = m_optProb;
  context.logger = m_logger;
  context.optimizer = optimizer;
  context.numDecVars = n;
  context.numNonLinConstraints = dim.numNonLinConstraints;
  context.numLinConstraints = dim.numLinConstraints;
  context.nonLinValues.assign(dim.numNonLinConstraints, 0.0);
  context.linValues.assign(dim.numLinConstraints, 0.0);

  for (auto const& [key, value] : m_options) {
    if (normalizeSlsqpOptionName(key) == "printlevel") {
      context.printLevel = parseSlsqpIntOption(key, value);
    }
  }
  if (context.printLevel > 2) {
    throw std::invalid_argument("SLSQP option 'print_level' must be 0, 1, or 2");
  }

  utils::Array<double> lower(n, 0.0);
  utils::Array<double> upper(n, 0.0);
  utils::Array<double> start(n, 0.0);
  m_optProb->getDecVarBounds(lower, upper);
  m_optProb->getDecVarValues(start);
  std::vector<double> nloptLower(n), nloptUpper(n), x(n);
  for (unsigned i = 0; i < n; ++i) {
    const bool hasLower = lowerCounts(lower.data[i]);
    const bool hasUpper = upperCounts(upper.data[i]);
    if (hasLower && hasUpper && lower.data[i] > upper.data[i]) {
      throw std::invalid_argument("RuVO decision-variable lower bound exceeds upper bound");
    }
    nloptLower[i] = hasLower ? lower.data[i] : -infinity;
    nloptUpper[i] = hasUpper ? upper.data[i] : infinity;
    double value = start.data[i];
    if (hasLower && hasUpper) {
      value = value < lower.data[i] ? lower.data[i] : std::min(value, upper.data[i]);
    } else if (hasLower) {
      value = std::max(value, lower.data[i]);
    } else if (hasUpper) {
      value = std::min(value, upper.data[i]);
    }
    x[i] = value;
  }
  requireAccepted(nlopt_set_lower_bounds(optimizer, nloptLower.data()), "lower bounds");
  requireAccepted(nlopt_set_upper_bounds(optimizer, nloptUpper.data()), "upper bounds");
  requireAccepted(nlopt_set_min_objective(optimizer, slsqpObjective, &context), "objective");

  SlsqpConstraintGroup equalities{&context, true, {}};
  SlsqpConstraintGroup inequalities{&context, false, {}};
  utils::Array<double> nonLinLower(dim.numNonLinConstraints, 0.0);
  utils::Array<double> nonLinUpper(dim.numNonLinConstraints, 0.0);
  utils::Array<double> linLower(dim.numLinConstraints, 0.0);
  utils::Array<double> linUpper(dim.numLinConstraints, 0.0);
  m_optProb->getNonLinConstraintBounds(nonLinLower, nonLinUpper);
  m_optProb->getLinConstraintBounds(linLower, linUpper);
  classifySlsqpConstraints(0, toVector(nonLinLower), toVector(nonLinUpper), equalities.rows, inequalities.rows);
  classifySlsqpConstraints(1, toVector(linLower), toVector(linUpper), equalities.rows, inequalities.rows);

  double tolerance = 1e-8;
  for (auto const& [key, value] : m_options) {
    if (normalizeSlsqpOptionName(key) == "constrainttol") {
      tolerance = requireNonNegativeSlsqpOption(key, parseSlsqpDoubleOption(key, value));
    }
  }
  for (SlsqpConstraintGroup* group : {&equalities, &inequalities}) {
    if (group->rows.empty()) {
      continue;
    }
    const unsigned m = static_cast<unsigned>(group->rows.size());
    const std::vector<double> tolerances(m, tolerance);
    if (group->isEquality) {
      requireAccepted(nlopt_add_equality_mconstraint(optimizer, m, slsqpConstraints, group, tolerances.data()),
                      "equality constraints");
    } else {
      requireAccepted(nlopt_add_inequality_mconstraint(optimizer, m, slsqpConstraints, group, tolerances.data()),
                      "inequality constraints");
    }
  }

  requireAccepted(nlopt_set_ftol_rel(optimizer, 1e-8), "ftol_rel default");
  requireAccepted(nlopt_set_xtol_rel(optimizer, 1e-8), "xtol_rel default");
  requireAccepted(nlopt_set_maxeval(optimizer, 500), "maxeval default");

  for (auto const& [key, value] : m_options) {
    const std::string name = normalizeSlsqpOptionName(key);
    if (name == "constrainttol" || name == "printlevel") {
      continue;
    }
    if (name == "maxeval") {
      requireAccepted(nlopt_set_maxeval(optimizer, parseSlsqpIntOption(key, value)), key);
      continue;
    }
    const double number = parseSlsqpDoubleOption(key, value);
    nlopt_result accepted;
    if (name == "stopval") {
      accepted = nlopt_set_stopval(optimizer, number);
    } else if (name == "ftolrel") {
      accepted = nlopt_set_ftol_rel(optimizer, requireNonNegativeSlsqpOption(key, number));
    } else if (name == "ftolabs") {
      accepted = nlopt_set_ftol_abs(optimizer, requireNonNegativeSlsqpOption(key, number));
    } else if (name == "xtolrel") {
      accepted = nlopt_set_xtol_rel(optimizer, requireNonNegativeSlsqpOption(key, number));
    } else if (name == "xtolabs") {
      accepted = nlopt_set_xtol_abs1(optimizer, requireNonNegativeSlsqpOption(key, number));
    } else if (name == "maxtime") {
      accepted = nlopt_set_maxtime(optimizer, requireNonNegativeSlsqpOption(key, number));
    } else if (name == "initialstep") {
      if (!(number > 0.0)) {
        throw std::invalid_argument("SLSQP option '" + key + "' must be positive");
      }
      accepted = nlopt_set_initial_step1(optimizer, number);
    } else {
      throw std::invalid_argument("Unknown SLSQP option '" + key + "'");
    }
    requireAccepted(accepted, key);
  }

  double minimum = 0.0;
  const nlopt_result result = nlopt_optimize(optimizer, x.data(), &minimum);
  if (context.callbackException) {
    std::rethrow_exception(context.callbackException);
  }

  int resultFlag = slsqpResultFlag(result, context.stopped);
  // SLSQP's own stop tests look at the steps only (a small change of the objective or of the
  // point), so a converged run is checked at its point; a stop value reached is the caller's test.
  if (resultFlag == UserOutput::OptimizerOutput::OK && result != NLOPT_STOPVAL_REACHED &&
      !isFirstOrderOptimal(context, x, nloptLower, nloptUpper, equalities, inequalities, tolerance, result)) {
    resultFlag = UserOutput::OptimizerOutput::NOT_OPTIMAL;
  }

  m_optProb->setDecVarValues(utils::WrappingArray<const double>(n, x.data()));
  m_optProb->setLagrangeMultipliers(utils::Array<double>(dim.numNonLinConstraints, 0.0),
                                    utils::Array<double>(dim.numLinConstraints, 0.0));
  m_optProb->setDecVarLagrangeMultipliers(utils::Array<double>(n, 0.0));
  m_optProb->setObjectiveLagrangeMultiplier(1.0);

  RuvoOutput::OptimizerOutput output;
  output.resultFlag = resultFlag;
  getOptimizerOutput(output);
  output.decVarMultipliers.assign(n, 0.0);
  return output;
}
