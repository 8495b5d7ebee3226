#pragma once

// User inputs of the standard dynamic-optimization problems that the examples run, the end-to-end
// tests check against their known optima and the benchmark times against CasADi. Each input is
// complete but for the running mode, the optimizer type and the tolerances, which the callers set.
// Models are the libraries of examples/models, found in `modelDir`.

#include <sstream>
#include <string>
#include <vector>

#include "records/UserInput.hpp"

namespace examples
{
using P = UserInput::ParameterInput;
using G = UserInput::ParameterGridInput;
using C = UserInput::ConstraintInput;

inline P fixedDuration(double value)
{
  P d("", P::DURATION, P::NO);
  d.value = value;
  d.lowerBound = d.upperBound = value;
  return d;
}

inline P freeDuration(double value, double lower, double upper)
{
  P d("", P::DURATION, P::FULL);
  d.value = value;
  d.lowerBound = lower;
  d.upperBound = upper;
  return d;
}

// A piecewise-constant profile on `intervals` equal intervals of a grid lasting `duration`.
inline P profile(const std::string& name, double lower, double upper, double start, unsigned intervals, double duration)
{
  P u(name, P::PROFILE, P::FULL);
  u.lowerBound = lower;
  u.upperBound = upper;
  u.value = start;
  G grid(intervals, G::PIECEWISE_CONSTANT);
  grid.values.assign(intervals, start);
  grid.duration = duration;
  u.grids = {grid};
  return u;
}

inline C endpoint(const std::string& name, double value)
{
  C c(name, C::ENDPOINT);
  c.lowerBound = c.upperBound = value;
  return c;
}

// The conversion asks every optimization for a constraint: an unbounded one on `name` stands in
// for none.
inline C unbounded(const std::string& name) { return C(name, C::ENDPOINT); }

inline UserInput::StageInput stage(const std::string& model, P duration, std::vector<P> parameters,
                                   const std::string& objective, std::vector<C> constraints = {},
                                   bool treatObjective = true)
{
  return UserInput::StageInput(UserInput::EsoInput(model, KELM),
                               UserInput::IntegratorStageInput(std::move(duration), std::move(parameters)),
                               UserInput::OptimizerStageInput(C(objective, C::ENDPOINT), std::move(constraints)),
                               treatObjective);
}

// A number as an option value, without rounding.
inline std::string optionValue(double value)
{
  std::ostringstream text;
  text.precision(17);
  text << value;
  return text.str();
}

// Zolt with forward sensitivities at the given tolerance, Ipopt at the given tolerance.
inline void useZoltAndIpopt(UserInput::Input& input, double integratorTolerance, double optimizerTolerance)
{
  const std::string tol = optionValue(integratorTolerance);
  input.integratorInput.type = UserInput::IntegratorInput::ZOLT;
  input.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
  input.integratorInput.integratorOptions = {{"absolute tolerance", tol}, {"relative tolerance", tol}};
  input.optimizerInput.type = UserInput::OptimizerInput::IPOPT;
  input.optimizerInput.optimizerOptions = {{"tol", optionValue(optimizerTolerance)}};
}

// Batch reactor A -> B -> C: the temperature T in [298, 398] K, piecewise constant on `intervals`
// intervals of [0, 1], maximises cB(1). The continuous optimum lies slightly above 0.6108.
inline UserInput::Input batchReactor(const std::string& modelDir, unsigned intervals)
{
  UserInput::Input input({stage(modelDir + "/libbatch_reactor.so", fixedDuration(1.0),
                                {profile("T", 298.0, 398.0, 350.0, intervals, 1.0)}, "cB", {unbounded("cA")})},
                         UserInput::Input::SINGLE_SHOOTING);
  input.optimizerInput.optimizationMode = UserInput::OptimizerInput::MAXIMIZE;
  return input;
}

// Car from rest at s = 0 to rest at s = 300 in time 30 with least control energy, the
// acceleration a in [-3, 3] (never reached) piecewise constant on `intervals` intervals, split over `stages`
// consecutive stages of equal length (each with intervals / stages intervals).
inline UserInput::Input carLeastEnergy(const std::string& modelDir, unsigned intervals, unsigned stages = 1)
{
  std::vector<UserInput::StageInput> list;
  const double length = 30.0 / stages;
  for (unsigned s = 0; s < stages; ++s) {
    const bool last = s + 1 == stages;
    std::vector<C> constraints;
    if (last) {
      constraints = {endpoint("s", 300.0), endpoint("v", 0.0)};
    }
    list.push_back(stage(modelDir + "/libcar.so", fixedDuration(length),
                         {profile("a", -3.0, 3.0, 0.0, intervals / stages, length)}, "energy", constraints, last));
    list.back().mapping.fullStateMapping = !last;
  }
  return UserInput::Input(std::move(list), UserInput::Input::SINGLE_SHOOTING);
}

// Car from rest at s = 0 to s = 300 in least time, a in [-2, 1] piecewise constant on three equal
// intervals of a free stage duration, from a = 0.5, 0, -0.5 over 40. Optimum: full acceleration
// throughout, arrival at sqrt(600).
inline UserInput::Input carMinimumTime(const std::string& modelDir)
{
  P a = profile("a", -2.0, 1.0, 0.0, 3, 40.0);
  a.grids[0].values = {0.5, 0.0, -0.5};
  return UserInput::Input({stage(modelDir + "/libcar_timed.so", freeDuration(40.0, 10.0, 100.0), {a}, "t",
                                 {endpoint("s", 300.0)})},
                          UserInput::Input::SINGLE_SHOOTING);
}

// Car from rest at s = 0 to rest at s = 300 in least time over two stages: in each a constant
// acceleration a in [-2, 1] on a free stage duration, from 15 each; stage 2 starts where stage 1
// ends (full state mapping). Optimum: a = 1 for 20, then a = -2 for 10.
inline UserInput::Input carAccelerateBrake(const std::string& modelDir)
{
  std::vector<UserInput::StageInput> stages;
  for (int s = 0; s < 2; ++s) {
    const bool last = s == 1;
    std::vector<C> constraints;
    if (last) {
      constraints = {endpoint("s", 300.0), endpoint("v", 0.0)};
    }
    stages.push_back(stage(modelDir + "/libcar_timed.so", freeDuration(15.0, 1.0, 100.0),
                           {profile("a", -2.0, 1.0, last ? -0.5 : 0.5, 1, 15.0)}, "t", constraints, last));
    stages.back().mapping.fullStateMapping = !last;
  }
  return UserInput::Input(std::move(stages), UserInput::Input::SINGLE_SHOOTING);
}

// Van der Pol oscillator from (0, 1): u in [-0.3, 1], piecewise constant on `intervals`
// intervals of [0, 5], minimises the integral of x1^2 + x2^2 + u^2.
inline UserInput::Input vanDerPol(const std::string& modelDir, unsigned intervals)
{
  return UserInput::Input({stage(modelDir + "/libvan_der_pol.so", fixedDuration(5.0),
                                 {profile("u", -0.3, 1.0, 0.0, intervals, 5.0)}, "cost", {unbounded("x1")})},
                          UserInput::Input::SINGLE_SHOOTING);
}

// Lotka-Volterra fishing from (0.5, 0.7): the fishing effort u in [0, 1], piecewise constant on
// `intervals` intervals of [0, 12] from u = 0, minimises the integral of (x0 - 1)^2 + (x1 - 1)^2.
// The optimum is bang-bang with a singular arc; its cost lies slightly above 1.344.
inline UserInput::Input lotkaVolterra(const std::string& modelDir, unsigned intervals)
{
  return UserInput::Input({stage(modelDir + "/liblotka_volterra.so", fixedDuration(12.0),
                                 {profile("u", 0.0, 1.0, 0.0, intervals, 12.0)}, "cost", {unbounded("x0")})},
                          UserInput::Input::SINGLE_SHOOTING);
}
} // namespace examples
