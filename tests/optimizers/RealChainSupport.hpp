#pragma once

// The stages of the real chain: compiled fixture models integrated by Zolt with forward
// sensitivities, their NLPs built by the single-stage optimizer metadata, and the closed forms of
// their optima:
//   decay  x' = -k x, x(0) = 1: x(t) = exp(-int k)
//   tank   2 h' = qin - q, q = h^2 / 2, h(0) = 1: on a piece with constant qin = u, with
//          s = sqrt(2 u), c = sqrt(u / 2) / 2 and T = tanh(c t), h(t) = s (s T + h0) / (s + h0 T)

#include <cmath>

#include "NlpTestSupport.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"
#include "optimizer_metadata/OptimizerTestSupport.hpp"

namespace optest
{
// Model indices of the decay fixture and of the tank.
namespace chainmodel
{
constexpr unsigned X = 0, K = 1;
constexpr unsigned H = 0, Q = 1, QIN = 4;
} // namespace chainmodel

struct Chain
{
  std::shared_ptr<IntegratorSingleStageMetaData> stage;
  std::shared_ptr<OptimizerSingleStageMetaData> metaData;
  std::shared_ptr<ForwardIntegratorZolt> zolt;
  std::shared_ptr<FirstOrderOptimizationProblem> problem;
  std::vector<Parameter::Ptr> decisionVariables;

  Chain(std::string const& model, Control const& k, DurationParameter::Ptr const& duration,
        std::vector<StatePointConstraint> const& constraints, StatePointConstraint const& objective,
        std::function<void(IntegratorSingleStageMetaData&)> const& adjust = {})
  {
    auto silent = std::make_shared<Logger>();
    stage = std::make_shared<IntegratorSingleStageMetaData>(otest::kelm(model), std::vector<Control>{k},
                                                            std::vector<InitialValueParameter::Ptr>{}, duration,
                                                            std::vector<double>{});
    stage->setLogger(silent);
    if (adjust) {
      adjust(*stage);
    }
    metaData = std::make_shared<OptimizerSingleStageMetaData>(stage);
    metaData->setConstraints(constraints);
    metaData->setObjective(objective);
    metaData->calculateOptimizerProblemDimensions();
    metaData->setLogger(silent);
    ForwardIntegratorZolt::Options options;
    options.absoluteTolerance = 1e-11;
    options.relativeTolerance = 1e-11;
    options.initialStepSize = 1e-4;
    options.sensitivityStrategy = 1;
    options.daeInterfaceType = 1;
    zolt = std::make_shared<ForwardIntegratorZolt>(stage, options);
    zolt->setLogger(silent);
    problem = std::make_shared<FirstOrderOptimizationProblem>(zolt, metaData, true);
    problem->setLogger(silent);
    stage->getDecisionVariables(decisionVariables);
  }

  Vector values() const
  {
    Vector v;
    for (auto const& p : decisionVariables) {
      v.push_back(p->getParameterValue());
    }
    return v;
  }
  Vector boundMultipliers() const
  {
    Vector v;
    for (auto const& p : decisionVariables) {
      v.push_back(p->getLagrangeMultiplier());
    }
    return v;
  }
};

// The tank with qin piecewise constant on [0, 0.5] and [0.5, 1], both decision variables in
// [0.05, 1] starting at 0.25; minimize the outflow q(1) with h(0.5) >= 0.92. A smaller inflow
// always lowers q(1), so qin2 stops at its bound and qin1 where h(0.5) = 0.92.
inline Chain tankInflow()
{
  auto grid = otest::makeGrid({0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {0.25, 0.25}, 1.0);
  grid->setAllParameterBoundsIndividually({0.05, 0.05}, {1.0, 1.0});
  grid->getDurationPointer()->setIsDecisionVariable(false);
  grid->getDurationPointer()->setWithSensitivity(false);
  Control qin = otest::makeControl(chainmodel::QIN, {grid});
  auto duration = std::make_shared<DurationParameter>(1.0);
  duration->setIsDecisionVariable(false);
  duration->setWithSensitivity(false);
  return Chain("tank", qin, duration, {otest::pointConstraint(chainmodel::H, 0.5, 0.92, 1e10)},
               otest::pointConstraint(chainmodel::Q, 1.0));
}

inline double tankLevel(double h0, double u, double t)
{
  const double s = std::sqrt(2 * u), c = std::sqrt(u / 2) / 2, T = std::tanh(c * t);
  return s * (s * T + h0) / (s + h0 * T);
}

// Central differences of a closed form.
inline Vector centralDifferences(std::function<double(Vector const&)> const& f, Vector const& x)
{
  Vector d(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) {
    Vector up = x, down = x;
    const double h = 1e-6 * std::max(1.0, std::fabs(x[j]));
    up[j] += h;
    down[j] -= h;
    d[j] = (f(up) - f(down)) / (2 * h);
  }
  return d;
}

// The same problem in closed form (derivatives by central differences of it), with its optimum:
// qin1 the root of h(0.5) = 0.92, found by bisection.
inline Nlp tankInflowClosedForm()
{
  Nlp p;
  p.n = 2;
  p.xl = {0.05, 0.05};
  p.xu = {1, 1};
  p.f = [](Vector const& u) {
    const double h = tankLevel(tankLevel(1.0, u[0], 0.5), u[1], 0.5);
    return 0.5 * h * h;
  };
  p.df = [f = p.f](Vector const& u) { return centralDifferences(f, u); };
  p.m = 1;
  p.gl = {0.92};
  p.gu = {1e10};
  p.g = [](Vector const& u) { return Vector{tankLevel(1.0, u[0], 0.5)}; };
  p.dg = [](Vector const& u) {
    return Matrix{centralDifferences([](Vector const& v) { return tankLevel(1.0, v[0], 0.5); }, u)};
  };
  double lower = 0.05, upper = 1.0;
  for (int i = 0; i < 100; ++i) {
    const double middle = 0.5 * (lower + upper);
    (tankLevel(1.0, middle, 0.5) < 0.92 ? lower : upper) = middle;
  }
  p.xStar = {0.5 * (lower + upper), 0.05};
  p.fStar = p.f(p.xStar);
  return p;
}

// The closed form of the tank with the Hessians of objective and constraint by central differences
// of their gradients, for solvers that use second derivatives.
inline Nlp tankInflowClosedFormWithHessians()
{
  Nlp p = tankInflowClosedForm();
  const auto differences = [](std::function<Vector(Vector const&)> const& gradient, Vector const& x) {
    Matrix h(x.size(), Vector(x.size()));
    for (std::size_t j = 0; j < x.size(); ++j) {
      Vector up = x, down = x;
      const double step = 1e-4 * std::max(1.0, std::fabs(x[j]));
      up[j] += step;
      down[j] -= step;
      const Vector gu = gradient(up), gd = gradient(down);
      for (std::size_t i = 0; i < x.size(); ++i) {
        h[i][j] = (gu[i] - gd[i]) / (2 * step);
      }
    }
    return h;
  };
  p.d2f = [df = p.df, differences](Vector const& x) { return differences(df, x); };
  p.d2g = [dg = p.dg, differences](Vector const& x) {
    return std::vector<Matrix>{differences([&dg](Vector const& v) { return dg(v)[0]; }, x)};
  };
  p.x0 = {0.25, 0.25};
  return p;
}

// k = 3 on a first interval and 1 on a second, their durations d1, d2 in [0.1, 5] the decision
// variables (d1 optionally scaled), the total d1 + d2 <= 2 the linear row; minimize
// x(end) = exp(-3 d1 - d2). Then d1 = 1.9, d2 = 0.1, the row multiplier 3 x(end).
inline Chain twoDurations(bool scaled)
{
  auto first = otest::makeGrid({0.0, 1.0}, PIECEWISE_CONSTANT, {3.0}, 1.0);
  auto second = otest::makeGrid({0.0, 1.0}, PIECEWISE_CONSTANT, {1.0}, 1.0);
  for (auto const& grid : {first, second}) {
    grid->getDurationPointer()->setIsDecisionVariable(true);
    grid->getDurationPointer()->setWithSensitivity(true);
    for (auto const& p : grid->getAllControlParameter()) {
      p->setIsDecisionVariable(false);
      p->setWithSensitivity(false);
    }
  }
  Control k = otest::makeControl(chainmodel::K, {first, second});
  auto total = std::make_shared<DurationParameter>(2.0);
  total->setParameterLowerBound(0.5);
  total->setParameterUpperBound(2.0);
  return Chain("decay", k, total, {}, otest::pointConstraint(chainmodel::X, 1.0), [scaled](IntegratorSingleStageMetaData& stage) {
    std::vector<DurationParameter::Ptr> durations;
    stage.getDurationParameters(durations);
    for (auto const& d : durations) {
      d->setParameterLowerBound(0.1);
      d->setParameterUpperBound(5.0);
    }
    if (scaled) {
      durations.at(0)->setParameterLowerScaling(0.1);
      durations.at(0)->setParameterUpperScaling(5.0);
    }
  });
}

} // namespace optest
