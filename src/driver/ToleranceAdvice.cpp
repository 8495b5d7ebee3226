#include "driver/ToleranceAdvice.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <sstream>

#include "integrators/ForwardIntegratorIdas.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"

namespace
{
using Optimizer = UserInput::OptimizerInput;
using Integrator = UserInput::IntegratorInput;

// Ipopt's own defaults of the options the advice reads.
constexpr double kIpoptTolerance = 1e-8;
constexpr long kIpoptIterations = 3000;
// Ipopt's "tol" is met from about this multiple of the integrator's tolerance on.
constexpr double kSupportedFactor = 10.0;
// Below this fraction of the integrator's tolerance "tol" lies far below what it supports.
constexpr double kFarBelowFactor = 0.1;
// Room for the rounding of decimal option values (1e-6 * 10 is no exact 1e-5).
constexpr double kRounding = 1e-9;

std::optional<double> numberOf(const std::string& text)
{
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || !(value > 0.0)) {
    return std::nullopt;
  }
  return value;
}

// The value of the first of `keys` that `options` holds, else `fallback`; nothing when that value is
// no positive number. Ipopt also takes SNOPT's names of its options; its own name wins.
std::optional<double> optionOr(const std::map<std::string, std::string>& options,
                               std::initializer_list<const char*> keys, double fallback)
{
  for (const char* key : keys) {
    if (const auto found = options.find(key); found != options.end()) {
      return numberOf(found->second);
    }
  }
  return fallback;
}

std::string text(double value)
{
  std::ostringstream out;
  out << value;
  return out.str();
}

struct Tolerances
{
  double optimizer = 0.0;    // Ipopt's "tol"
  double absolute = 0.0;     // the integrator's
  double relative = 0.0;
  const char* integrator = "";
  // What the gradients are good to: the looser of the integrator's two tolerances.
  double integration() const { return std::max(absolute, relative); }
};

// The tolerances of an Ipopt optimization; nothing for another run or options that are no numbers.
std::optional<Tolerances> ipoptTolerances(const UserInput::Input& input)
{
  const bool optimizes = input.runningMode == UserInput::Input::SINGLE_SHOOTING ||
                         input.runningMode == UserInput::Input::MULTIPLE_SHOOTING;
  if (!optimizes || input.optimizerInput.type != Optimizer::IPOPT) {
    return std::nullopt;
  }
  Tolerances result;
  if (input.integratorInput.type == Integrator::ZOLT) {
    const ForwardIntegratorZolt::Options defaults;
    result.absolute = defaults.absoluteTolerance;
    result.relative = defaults.relativeTolerance;
    result.integrator = "Zolt";
  } else if (input.integratorInput.type == Integrator::IDAS) {
    const ForwardIntegratorIdas::IdasOptions defaults;
    result.absolute = defaults.absoluteTolerance;
    result.relative = defaults.relativeTolerance;
    result.integrator = "IDAS";
  } else {
    return std::nullopt;
  }
  const auto& integratorOptions = input.integratorInput.integratorOptions;
  const auto absolute = optionOr(integratorOptions, {"absolute tolerance"}, result.absolute);
  const auto relative = optionOr(integratorOptions, {"relative tolerance"}, result.relative);
  const auto optimizer =
      optionOr(input.optimizerInput.optimizerOptions, {"tol", "Major optimality tolerance"}, kIpoptTolerance);
  if (!absolute || !relative || !optimizer) {
    return std::nullopt;
  }
  result.absolute = *absolute;
  result.relative = *relative;
  result.optimizer = *optimizer;
  return result;
}

std::string bothOptions(const Tolerances& t)
{
  return "Ipopt's tolerance \"tol\" " + text(t.optimizer) + " lies " +
         (t.optimizer <= kFarBelowFactor * t.integration() * (1.0 + kRounding) ? "far " : "") +
         "below what the tolerances of the integrator " + t.integrator + " (\"absolute tolerance\" " +
         text(t.absolute) + ", \"relative tolerance\" " + text(t.relative) +
         ") support: its gradients are good to about " + text(t.integration()) + ".";
}

std::string whatToSet(const Tolerances& t)
{
  return " Set the optimizer option \"tol\" to " + text(kSupportedFactor * t.integration()) +
         " or more, or the integrator options \"absolute tolerance\" and \"relative tolerance\" to " +
         text(t.optimizer / kSupportedFactor) + " or less.";
}

std::string limitOf(const UserInput::Input& input)
{
  const auto& options = input.optimizerInput.optimizerOptions;
  switch (input.optimizerInput.type) {
  case Optimizer::IPOPT: {
    const auto limit = optionOr(options, {"max_iter", "Major iterations limit"}, kIpoptIterations);
    return "Ipopt's iteration limit \"max_iter\"" + (limit ? " " + text(*limit) : std::string());
  }
  case Optimizer::SLSQP:
    return "SLSQP's limit of evaluations \"maxeval\" or of time \"maxtime\"";
  case Optimizer::SNOPT:
  case Optimizer::NPSOL:
    return "the optimizer's iteration limits (\"major iterations limit\", \"iterations limit\")";
  default:
    return "the optimizer's iteration limit";
  }
}
} // namespace

std::string toleranceWarning(const UserInput::Input& input)
{
  const auto tolerances = ipoptTolerances(input);
  if (!tolerances || tolerances->optimizer > kFarBelowFactor * tolerances->integration() * (1.0 + kRounding)) {
    return "";
  }
  return "Warning: " + bothOptions(*tolerances) + " Ipopt is likely to run to its iteration limit and end " +
         "TOO_MANY_ITERATIONS." + whatToSet(*tolerances) + "\n";
}

std::string tooManyIterationsMessage(const UserInput::Input& input)
{
  const std::string head = "The optimization ended TOO_MANY_ITERATIONS at " + limitOf(input) + ". ";
  const auto tolerances = ipoptTolerances(input);
  if (tolerances && tolerances->optimizer < kSupportedFactor * tolerances->integration() * (1.0 - kRounding)) {
    return head + "The likely cause: " + bothOptions(*tolerances) + whatToSet(*tolerances) + "\n";
  }
  return head + "The likely cause: the problem needs more iterations than the limit allows from this start; " +
         "raise the limit, or start nearer the optimum (from the result of a coarser grid, for example).\n";
}
