// The whole chain: stages over compiled fixture models, integrated by Zolt with forward
// sensitivities, their NLPs built by the single-stage optimizer metadata, optimized by SLSQP and by
// Ipopt. The optima are known in closed form:
//   decay  x' = -k x, x(0) = 1: x(t) = exp(-int k)
//   tank   2 h' = qin - q, q = h^2 / 2, h(0) = 1: on a piece with constant qin = u, with
//          s = sqrt(2 u), c = sqrt(u / 2) / 2 and T = tanh(c t), h(t) = s (s T + h0) / (s + h0 T)
#include <gtest/gtest.h>

#include <cmath>

#include "IpoptTestSupport.hpp"
#include "NlpTestSupport.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"
#include "optimizer_metadata/OptimizerTestSupport.hpp"
#include "optimizers/IpoptWrapper.hpp"
#include "optimizers/SlsqpWrapper.hpp"
#include "records/UserOutput.hpp"

using namespace optest;

namespace
{
constexpr unsigned X = 0, K = 1;         // model indices of the decay fixture
constexpr unsigned H = 0, Q = 1, QIN = 4; // and of the tank
using Flag = UserOutput::OptimizerOutput::ResultFlag;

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
Chain tankInflow()
{
  auto grid = otest::makeGrid({0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {0.25, 0.25}, 1.0);
  grid->setAllParameterBoundsIndividually({0.05, 0.05}, {1.0, 1.0});
  grid->getDurationPointer()->setIsDecisionVariable(false);
  grid->getDurationPointer()->setWithSensitivity(false);
  Control qin = otest::makeControl(QIN, {grid});
  auto duration = std::make_shared<DurationParameter>(1.0);
  duration->setIsDecisionVariable(false);
  duration->setWithSensitivity(false);
  return Chain("tank", qin, duration, {otest::pointConstraint(H, 0.5, 0.92, 1e10)}, otest::pointConstraint(Q, 1.0));
}

double tankLevel(double h0, double u, double t)
{
  const double s = std::sqrt(2 * u), c = std::sqrt(u / 2) / 2, T = std::tanh(c * t);
  return s * (s * T + h0) / (s + h0 * T);
}

// Central differences of a closed form.
Vector centralDifferences(std::function<double(Vector const&)> const& f, Vector const& x)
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
Nlp tankInflowClosedForm()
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

// k = 3 on a first interval and 1 on a second, their durations d1, d2 in [0.1, 5] the decision
// variables (d1 optionally scaled), the total d1 + d2 <= 2 the linear row; minimize
// x(end) = exp(-3 d1 - d2). Then d1 = 1.9, d2 = 0.1, the row multiplier 3 x(end).
Chain twoDurations(bool scaled)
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
  Control k = otest::makeControl(K, {first, second});
  auto total = std::make_shared<DurationParameter>(2.0);
  total->setParameterLowerBound(0.5);
  total->setParameterUpperBound(2.0);
  return Chain("decay", k, total, {}, otest::pointConstraint(X, 1.0), [scaled](IntegratorSingleStageMetaData& stage) {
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

const std::map<std::string, std::string> ipoptQuiet = {{"print_level", "0"}, {"sb", "yes"}};
} // namespace

TEST(RealChain, TankInflowBySlsqpAndIpopt)
{
  const Nlp closed = tankInflowClosedForm();
  {
    SCOPED_TRACE("SLSQP");
    Chain chain = tankInflow();
    ASSERT_EQ(chain.metaData->getOptProbDim().numDecVars, 2u);
    SlsqpWrapper slsqp(chain.problem, {{"print_level", "0"}});
    const RuvoOutput::OptimizerOutput out = slsqp.solve();
    EXPECT_EQ(out.resultFlag, Flag::OK);
    EXPECT_LT(maxDistance(out.decVarValues, closed.xStar), 1e-6);
    EXPECT_NEAR(out.objVal, closed.fStar, 1e-9);
    EXPECT_EQ(chain.values(), out.decVarValues);
    auto [y, z] = estimateMultipliers(closed, out.decVarValues, 1e-6);
    const Kkt kkt = kktResiduals(closed, out.decVarValues, y, z);
    EXPECT_LT(kkt.stationarity, 1e-7);
    EXPECT_LT(kkt.complementarity, 1e-7);
  }
  const std::string real = realIpoptLibrary();
  ASSERT_FALSE(real.empty()) << missingIpopt();
  IpoptLibrary library(real);
  {
    SCOPED_TRACE("Ipopt");
    Chain chain = tankInflow();
    IpoptWrapper ipopt(chain.problem, ipoptQuiet);
    ipopt.setLogger(std::make_shared<Logger>());
    const RuvoOutput::OptimizerOutput out = ipopt.solve();
    EXPECT_EQ(out.resultFlag, Flag::OK);
    EXPECT_LT(maxDistance(out.decVarValues, closed.xStar), 1e-6);
    // Ipopt relaxes the bounds by 1e-8 of their size, which moves the objective by about 1e-8.
    EXPECT_NEAR(out.objVal, closed.fStar, 3e-8);
    // Ipopt's multipliers satisfy the KKT conditions of the closed form: y = -(dq/du1) / (dh/du1).
    ASSERT_EQ(out.lagrangeMultipliers.size(), 1u);
    EXPECT_NEAR(out.lagrangeMultipliers[0], -closed.df(closed.xStar)[0] / closed.dg(closed.xStar)[0][0], 1e-7);
    const Kkt kkt = kktResiduals(closed, out.decVarValues, out.lagrangeMultipliers, chain.boundMultipliers());
    EXPECT_LT(kkt.stationarity, 1e-7);
    EXPECT_LT(kkt.feasibility, 1e-7);
    EXPECT_LT(kkt.complementarity, 1e-7);
  }
}

TEST(RealChain, ScaledFreeDurationsGiveTheSameOptimumAsUnscaledOnes)
{
  const double fStar = std::exp(-5.8);
  {
    SCOPED_TRACE("SLSQP");
    Chain chain = twoDurations(false);
    ASSERT_EQ(chain.metaData->getOptProbDim().numDecVars, 2u);
    ASSERT_EQ(chain.metaData->getOptProbDim().numLinConstraints, 1u);
    SlsqpWrapper slsqp(chain.problem, {{"print_level", "0"}});
    const RuvoOutput::OptimizerOutput out = slsqp.solve();
    EXPECT_EQ(out.resultFlag, Flag::OK);
    EXPECT_LT(maxDistance(chain.values(), {1.9, 0.1}), 1e-6);
    EXPECT_NEAR(out.objVal, fStar, 1e-9);
  }
  const std::string real = realIpoptLibrary();
  ASSERT_FALSE(real.empty()) << missingIpopt();
  IpoptLibrary library(real);
  for (bool scaled : {false, true}) {
    SCOPED_TRACE(scaled ? "Ipopt, d1 scaled" : "Ipopt, unscaled");
    Chain chain = twoDurations(scaled);
    IpoptWrapper ipopt(chain.problem, ipoptQuiet);
    ipopt.setLogger(std::make_shared<Logger>());
    const RuvoOutput::OptimizerOutput out = ipopt.solve();
    EXPECT_EQ(out.resultFlag, Flag::OK);
    EXPECT_LT(maxDistance(chain.values(), {1.9, 0.1}), 1e-6);
    EXPECT_NEAR(out.objVal, fStar, 1e-9);
    // The row multiplier of the closed form: d x(end) / d d1 = -3 x(end) balanced by the row alone.
    ASSERT_EQ(out.lagrangeMultipliers.size(), 1u);
    EXPECT_NEAR(out.lagrangeMultipliers[0], 3 * fStar, 1e-7);
  }
}
