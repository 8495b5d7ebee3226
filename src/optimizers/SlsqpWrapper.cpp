#include "optimizers/SlsqpWrapper.hpp"

#include <nlopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>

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

void slsqpConstraints(unsigned m, double* result, unsigned n, const double* x, double* grad, void* data)
{
  auto& group = *static_cast<SlsqpConstraintGroup*>(data);
  SlsqpCallbackContext& context = *group.context;
  try {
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
      context.stopWithException(nullptr);
      markFailed(m, result, n, grad);
      return;
    }

    double maximum = 0.0;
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

  m_optProb->setDecVarValues(utils::WrappingArray<const double>(n, x.data()));
  m_optProb->setLagrangeMultipliers(utils::Array<double>(dim.numNonLinConstraints, 0.0),
                                    utils::Array<double>(dim.numLinConstraints, 0.0));
  m_optProb->setDecVarLagrangeMultipliers(utils::Array<double>(n, 0.0));
  m_optProb->setObjectiveLagrangeMultiplier(1.0);

  RuvoOutput::OptimizerOutput output;
  output.resultFlag = slsqpResultFlag(result, context.stopped);
  getOptimizerOutput(output);
  output.decVarMultipliers.assign(n, 0.0);
  return output;
}
