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

namespace
{
// The shortest gradient of the Lagrangian r = b + A mu + sum_i s_i z_i e_i in the coordinates
// x_i / max(1, |x_i|): b the objective's gradient, the columns of A the active rows, s_i -1 at a
// lower and +1 at an upper bound. The multipliers of equality rows and fixed variables are free,
// those of inequality rows and one-sided bounds at least 0: a nonnegative least-squares problem,
// solved by Lawson and Hanson's active-set method. A bound in the fit takes its variable's
// component of r (its multiplier is what makes it 0), so each fit is a plain least-squares problem
// over the variables no bound holds.
class LagrangianFit
{
public:
  // boundState per variable: 0 free, -1 at the lower, +1 at the upper bound, 2 fixed.
  LagrangianFit(Eigen::VectorXd const& b, Eigen::MatrixXd const& rows, std::vector<bool> const& rowIsSigned,
                std::vector<int> const& boundState)
      : m_b(b), m_rows(rows), m_boundState(boundState), m_signedOfRow(static_cast<std::size_t>(rows.cols()))
  {
    for (Eigen::Index c = 0; c < rows.cols(); ++c) {
      const auto k = static_cast<std::size_t>(c);
      m_signedOfRow[k] = rowIsSigned[k] ? m_signed.size() : kNone;
      if (rowIsSigned[k]) {
        m_signed.push_back({false, c});
      }
    }
    for (Eigen::Index i = 0; i < b.size(); ++i) {
      const int state = boundState[static_cast<std::size_t>(i)];
      if (state == -1 || state == 1) {
        m_signed.push_back({true, i});
      }
    }
  }

  Eigen::VectorXd residual() const
  {
    const std::size_t count = m_signed.size();
    std::vector<char> passive(count, 1);
    std::vector<double> candidate(count, 0.0);
    // With every multiplier in the fit: when none comes out negative, this is the shortest r.
    Eigen::VectorXd r = fit(passive, candidate);
    if (std::all_of(candidate.begin(), candidate.end(), [](double v) { return v >= 0.0; })) {
      return r;
    }
    std::fill(passive.begin(), passive.end(), 0);
    std::vector<double> value(count, 0.0);
    std::vector<char> refused(count, 0);
    r = fit(passive, candidate);
    const double stop = 1e-13 * m_b.norm();
    for (std::size_t round = 0; round < 3 * count + 10; ++round) {
      // The multiplier whose increase shortens r the fastest enters the fit.
      std::size_t entering = count;
      double steepest = stop;
      for (std::size_t j = 0; j < count; ++j) {
        const double descent = passive[j] || refused[j] ? 0.0 : -along(j, r);
        if (descent > steepest) {
          steepest = descent;
          entering = j;
        }
      }
      if (entering == count) {
        break;
      }
      passive[entering] = 1;
      Eigen::VectorXd trial = fit(passive, candidate);
      if (!(candidate[entering] > 0.0)) {
        // In the span of the others after all (rounding): left out until the fit changes.
        passive[entering] = 0;
        refused[entering] = 1;
        continue;
      }
      std::fill(refused.begin(), refused.end(), 0);
      // While a multiplier of the fit is not positive, go from the last values towards the fit as
      // far as they stay at least 0, drop those that reach 0 and fit again.
      for (;;) {
        double step = 1.0;
        std::size_t blocking = count;
        for (std::size_t j = 0; j < count; ++j) {
          if (passive[j] && candidate[j] <= 0.0) {
            const double ratio = value[j] > 0.0 ? value[j] / (value[j] - candidate[j]) : 0.0;
            if (blocking == count || ratio < step) {
              step = ratio;
              blocking = j;
            }
          }
        }
        if (blocking == count) {
          break;
        }
        for (std::size_t j = 0; j < count; ++j) {
          if (passive[j]) {
            value[j] += step * (candidate[j] - value[j]);
            if (j == blocking || value[j] <= 0.0) {
              passive[j] = 0;
              value[j] = 0.0;
            }
          }
        }
        trial = fit(passive, candidate);
      }
      for (std::size_t j = 0; j < count; ++j) {
        value[j] = passive[j] ? candidate[j] : 0.0;
      }
      r = trial;
    }
    return r;
  }

private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct SignedMultiplier
  {
    bool isBound;
    Eigen::Index index; // the row's column in A, or the bound's variable
  };
  Eigen::VectorXd const& m_b;
  Eigen::MatrixXd const& m_rows;
  std::vector<int> const& m_boundState;
  std::vector<std::size_t> m_signedOfRow;
  std::vector<SignedMultiplier> m_signed;

  // The component of r along the column of signed multiplier j.
  double along(std::size_t j, Eigen::VectorXd const& r) const
  {
    SignedMultiplier const& s = m_signed[j];
    return s.isBound ? m_boundState[static_cast<std::size_t>(s.index)] * r(s.index) : m_rows.col(s.index).dot(r);
  }

  // The least-squares fit with the free and the passive signed multipliers: their values go to
  // `candidate` (0 for the others); returns r.
  Eigen::VectorXd fit(std::vector<char> const& passive, std::vector<double>& candidate) const
  {
    const Eigen::Index n = m_b.size();
    std::vector<char> held(static_cast<std::size_t>(n), 0);
    for (Eigen::Index i = 0; i < n; ++i) {
      held[static_cast<std::size_t>(i)] = m_boundState[static_cast<std::size_t>(i)] == 2;
    }
    for (std::size_t j = 0; j < m_signed.size(); ++j) {
      if (m_signed[j].isBound && passive[j]) {
        held[static_cast<std::size_t>(m_signed[j].index)] = 1;
      }
    }
    std::vector<Eigen::Index> equations, columns;
    for (Eigen::Index i = 0; i < n; ++i) {
      if (!held[static_cast<std::size_t>(i)]) {
        equations.push_back(i);
      }
    }
    // A row whose part on the equations is rounding (at most 1e-12 of its largest entry) takes
    // no part; its multiplier stays 0.
    for (Eigen::Index c = 0; c < m_rows.cols(); ++c) {
      const std::size_t j = m_signedOfRow[static_cast<std::size_t>(c)];
      if ((j == kNone || passive[j]) && !equations.empty() && m_rows(equations, c).cwiseAbs().maxCoeff() > 1e-12) {
        columns.push_back(c);
      }
    }
    // The minimum-norm solution over the columns scaled to norm 1 on the equations, those
    // dependent to 1e-10 counted as dependent: copies and multiples of rows share a multiplier
    // instead of cancelling with huge values on rounding errors.
    Eigen::VectorXd mu = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(columns.size()));
    if (!columns.empty()) {
      Eigen::MatrixXd system = m_rows(equations, columns);
      const Eigen::VectorXd norms = system.colwise().norm().transpose();
      system *= norms.cwiseInverse().asDiagonal();
      Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> decomposition(system.rows(), system.cols());
      decomposition.setThreshold(1e-10);
      decomposition.compute(system);
      mu = decomposition.solve(-m_b(equations)).cwiseQuotient(norms);
    }
    Eigen::VectorXd r = m_b;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      r += mu(static_cast<Eigen::Index>(c)) * m_rows.col(columns[c]);
    }
    std::fill(candidate.begin(), candidate.end(), 0.0);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::size_t j = m_signedOfRow[static_cast<std::size_t>(columns[c])];
      if (j != kNone) {
        candidate[j] = mu(static_cast<Eigen::Index>(c));
      }
    }
    for (std::size_t j = 0; j < m_signed.size(); ++j) {
      if (m_signed[j].isBound && passive[j]) {
        const Eigen::Index i = m_signed[j].index;
        candidate[j] = -m_boundState[static_cast<std::size_t>(i)] * r(i);
      }
    }
    for (Eigen::Index i = 0; i < n; ++i) {
      if (held[static_cast<std::size_t>(i)]) {
        r(i) = 0.0;
      }
    }
    return r;
  }
};
} // namespace

SlsqpOptimality slsqpOptimality(SlsqpPoint const& point, double activityTolerance)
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
  // Activity of the bounds: 0 free, -1 at the lower, +1 at the upper bound, 2 fixed (or within
  // the threshold of both).
  std::vector<int> boundState(n, 0);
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
    const bool atLower = std::isfinite(lower) && relative(x - lower, lower) <= activityTolerance;
    const bool atUpper = std::isfinite(upper) && relative(upper - x, upper) <= activityTolerance;
    boundState[i] = lower == upper || (atLower && atUpper) ? 2 : atLower ? -1 : atUpper ? 1 : 0;
  }
  // Active rows, each scaled to a largest entry of 1 in the coordinates x_i / max(1, |x_i|).
  Eigen::VectorXd scale(static_cast<Eigen::Index>(n));
  Eigen::VectorXd gradient(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const auto e = static_cast<Eigen::Index>(i);
    scale(e) = std::max(1.0, std::fabs(point.x[i]));
    gradient(e) = point.gradient[i] * scale(e);
  }
  std::vector<std::size_t> active;
  for (std::size_t k = 0; k < rows; ++k) {
    const double r = point.residuals[k];
    result.infeasibility =
        std::max(result.infeasibility, relative(point.isEquality[k] ? std::fabs(r) : std::max(r, 0.0),
                                                point.boundSizes[k]));
    // A row that does not depend on x carries no multiplier.
    const bool isActive = point.isEquality[k] || relative(-r, point.boundSizes[k]) <= activityTolerance;
    const bool dependsOnX = std::any_of(point.rowGradients.begin() + static_cast<std::ptrdiff_t>(k * n),
                                        point.rowGradients.begin() + static_cast<std::ptrdiff_t>((k + 1) * n),
                                        [](double v) { return v != 0.0; });
    if (isActive && dependsOnX) {
      active.push_back(k);
    }
  }
  Eigen::MatrixXd activeRows(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(active.size()));
  std::vector<bool> rowIsSigned(active.size());
  for (std::size_t c = 0; c < active.size(); ++c) {
    const std::size_t k = active[c];
    auto column = activeRows.col(static_cast<Eigen::Index>(c));
    for (std::size_t i = 0; i < n; ++i) {
      column(static_cast<Eigen::Index>(i)) = point.rowGradients[k * n + i] * scale(static_cast<Eigen::Index>(i));
    }
    column /= column.cwiseAbs().maxCoeff();
    rowIsSigned[c] = !point.isEquality[k];
  }
  const Eigen::VectorXd r = LagrangianFit(gradient, activeRows, rowIsSigned, boundState).residual();
  result.stationarity = (n > 0 ? r.cwiseAbs().maxCoeff() : 0.0) / std::max(1.0, std::fabs(point.objective));
  return result;
}

SlsqpOptimalityCheck checkSlsqpOptimality(SlsqpPoint const& point, double constraintTolerance)
{
  SlsqpOptimalityCheck check;
  check.optimality = slsqpOptimality(point, kSlsqpActivityTolerance);
  check.feasibilityTolerance = std::max(kSlsqpFeasibilityTolerance, constraintTolerance);
  check.optimal = check.optimality.stationarity <= kSlsqpStationarityTolerance &&
                  check.optimality.infeasibility <= check.feasibilityTolerance;
  return check;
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
  const SlsqpOptimalityCheck check = checkSlsqpOptimality(point, constraintTolerance);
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
      // In the user's sense: a maximization stops once its objective is at or above the value,
      // that is once the negated objective NLopt minimizes is at or below its negation.
      accepted = nlopt_set_stopval(optimizer, m_optProb->minimizes() ? number : -number);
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
  logFailedSolve(resultFlag, "SLSQP",
                 context.stopped ? std::string("a forced stop: the problem could not be evaluated at a point it tried")
                                 : std::string("the NLopt result ") + nlopt_result_to_string(result) + " (" +
                                       std::to_string(result) + ")");
  getOptimizerOutput(output);
  output.decVarMultipliers.assign(n, 0.0);
  return output;
}
