// Second-order single-stage metadata: sizes and block layouts, the second-order right-hand sides
// against central differences of the first-order ones, and a discrete second-order adjoint sweep
// whose Lagrange derivatives are the finite differences of first-order sweeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "SecondOrderSupport.hpp"

using namespace stest;

namespace
{
using WA = utils::WrappingArray<double>;

// The decay stage of the first-order tests: x' = -k x, k = 2 then 1 on the halves, x0 = 1.2,
// duration 1.5, constraints on x at 0.25, 1 and 0.
std::shared_ptr<Reverse2ndStage> decayStage(InitialValueParameter::Ptr const& x0, DurationParameter::Ptr const& duration)
{
  Control k = makeControl(1, {makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {2.0, 1.0}, 1.5)});
  auto stage = std::make_shared<Reverse2ndStage>(kelm2("decay"), std::vector<Control>{k},
                                                 std::vector<InitialValueParameter::Ptr>{x0}, duration,
                                                 std::vector<double>{0.25});
  stage->addNonlinearConstraint(0, 0, 0.25, 0.0);
  stage->addNonlinearConstraint(0, 1, 1.0, 0.0);
  stage->addNonlinearConstraint(0, 2, 0.0, 0.0);
  return stage;
}

std::vector<double> firstOrderGradient(Reverse2ndStage& stage, std::vector<double> const& mu, int m)
{
  ForwardTrace trace = forwardEuler(stage, m);
  std::vector<double> mv = mu;
  stage.setLagrangeMultipliers(utils::Array<double>(static_cast<unsigned>(mv.size()), mv.data()));
  reverseEuler(stage, trace, m);
  stage.setInitialLagrangeDerivatives();
  std::vector<double> l;
  stage.getLagrangeDers(l);
  l.resize(stage.getNumSensitivityParameters());
  return l;
}
} // namespace

TEST(SingleStageSecondOrder, SizesBlockLayoutsAndStorage)
{
  auto x0 = userInitial(0, 1.2, true);
  auto stage = decayStage(x0, std::make_shared<DurationParameter>(1.5));
  forwardEuler(*stage, 2);
  const unsigned a = stage->getNumSensitivityParameters();
  ASSERT_EQ(a, 4u); // x0, both values of k, the duration
  std::vector<Parameter::Ptr> params;
  stage->getSensitivityParameters(params);
  EXPECT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0], x0);
  stage->initializeAtStageDuration();
  std::vector<double> adj, lag;
  stage->getAdjoints(adj);
  stage->getLagrangeDers(lag);
  EXPECT_EQ(adj, std::vector<double>(5, 0.0));
  EXPECT_EQ(lag, std::vector<double>(20, 0.0));
  std::vector<double> d(20);
  for (std::size_t i = 0; i < d.size(); ++i) {
    d[i] = static_cast<double>(i);
  }
  std::vector<double> l = {1, 2, 3, 4, 5};
  WA lv(5u, l.data()), dv(20u, d.data());
  stage->setAdjointsAndLagrangeDerivatives(lv, dv);
  stage->resizeLagrangeDerivatives(6); // 4 * 7, entries kept
  stage->getLagrangeDers(lag);
  ASSERT_EQ(lag.size(), 28u);
  EXPECT_EQ(lag[19], 19.0);
  EXPECT_EQ(lag[27], 0.0);
  stage->resizeLagrangeDerivatives(4);

  // At the stage start: block 0 gives dG/dx0 = lambda, block i + 1 the second-order entry
  // lambda2_i into position a + i * a; the lambda2 blocks are kept under grid point 0.
  stage->setInitialLagrangeDerivatives();
  stage->getLagrangeDers(lag);
  EXPECT_EQ(lag[0], 1.0);
  for (unsigned i = 0; i < a; ++i) {
    EXPECT_EQ(lag[a + i * a], l[1 + i]) << i;
    EXPECT_EQ(lag[a + i * a + 1], static_cast<double>(a + i * a + 1)) << i;
  }
  auto stored = stage->getSecondOrderObserver()->getAdjoints(0);
  ASSERT_EQ(stored.size, 4u);
  EXPECT_EQ((std::vector<double>(stored.data, stored.data + 4)), (std::vector<double>{2, 3, 4, 5}));
  // The stage output carries them at time 0, the first-order part as the first-order stage gives it.
  {
    const auto outputs = stage->getOutput();
    ASSERT_EQ(outputs.size(), 1u);
    const RuvoOutput::IntegratorStageOutput& out = outputs[0].integrator;
    EXPECT_EQ(out.adjoints2ndOrder.timePoints, std::vector<double>{0.0});
    EXPECT_EQ(out.adjoints2ndOrder.values, (std::vector<double>{2, 3, 4, 5}));
    const RuvoOutput::IntegratorStageOutput first = stage->IntegratorSingleStageMetaData::getStageOutput();
    EXPECT_TRUE(first.adjoints2ndOrder.timePoints.empty() && first.adjoints2ndOrder.values.empty());
    ASSERT_EQ(out.states.size(), first.states.size());
    EXPECT_EQ(out.states[0].grid.values, first.states[0].grid.values);
    EXPECT_EQ(out.states[0].grid.timePoints, first.states[0].grid.timePoints);
    ASSERT_EQ(out.adjoints.size(), first.adjoints.size());
    EXPECT_EQ(out.adjoints[0].values, first.adjoints[0].values);
    EXPECT_EQ(out.controls.size(), first.controls.size());
    EXPECT_EQ(out.initials.size(), first.initials.size());
    ASSERT_EQ(out.durations.size(), 1u);
    EXPECT_EQ(out.durations[0].value, first.durations[0].value);
  }
  // updateAdjoints changes lambda only (the end record holds the constraint at position 1).
  std::vector<double> mu = {0.0, 3.0};
  stage->setLagrangeMultipliers(utils::Array<double>(2u, mu.data()));
  stage->initializeAtStageDuration();
  std::vector<double> full = {0.0, 1.0, 1.0, 1.0, 1.0};
  WA fv(5u, full.data()), none(0u, full.data());
  stage->setAdjointsAndLagrangeDerivatives(fv, none);
  stage->updateAdjoints();
  stage->getAdjoints(adj);
  EXPECT_EQ(adj, (std::vector<double>{3.0, 1.0, 1.0, 1.0, 1.0}));

  // A stage without sensitivity parameters: n adjoints, no Lagrange derivatives, nothing evaluated.
  auto fixed = std::make_shared<DurationParameter>(1.0);
  fixed->setWithSensitivity(false);
  Reverse2ndStage bare(kelm2("decay"), {}, {userInitial(0, 1.0, false)}, fixed, {});
  bare.initializeForFirstIntegration();
  bare.initializeMatrices();
  bare.initializeAtStageDuration();
  bare.getAdjoints(adj);
  bare.getLagrangeDers(lag);
  EXPECT_EQ(adj.size(), 1u);
  EXPECT_TRUE(lag.empty());
  // Nothing stored yet: the time point is there, without values.
  EXPECT_EQ(bare.getStageOutput().adjoints2ndOrder.timePoints, std::vector<double>{0.0});
  EXPECT_TRUE(bare.getStageOutput().adjoints2ndOrder.values.empty());
  std::vector<double> x = {1.0}, r = {7.0}, q = {7.0};
  WA xv(1u, x.data()), sv(0u, x.data()), av(1u, x.data()), rv(0u, r.data()), qv(0u, q.data());
  bare.calculateAdjointsReverse2ndOrder(xv, sv, av, rv, qv);
  EXPECT_EQ(r[0], 7.0);
  EXPECT_EQ(q[0], 7.0);
}

TEST(SingleStageSecondOrder, RightHandSidesAreDirectionalDerivativesOfTheFirstOrderOnes)
{
  // Tank (h, q; area, k, qin) with k a piecewise constant control, in the first half of the
  // stage: current parameters h0, the first k and the duration; the second k is not current.
  auto tank = kelm2("tank");
  auto h0 = userInitial(0, 1.0, true);
  auto duration = std::make_shared<DurationParameter>(4.0);
  Control k = makeControl(3, {makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {0.5, 0.7}, 4.0)});
  Reverse2ndStage stage(tank, {k}, {h0}, duration, {});
  stage.initializeForFirstIntegration();
  stage.setControlsToEso();
  stage.initializeMatrices();
  stage.initializeForNewIntegrationStep();
  stage.setStepCurrentTime(0.3);
  std::vector<Parameter::Ptr> params;
  stage.getSensitivityParameters(params);
  const std::size_t a = params.size();
  ASSERT_EQ(a, 4u);
  ASSERT_EQ(stage.active().size(), 3u);
  const double T = stage.getIntegrationGridDuration();
  const std::size_t c = 2;

  const std::vector<double> x = {1.3, 0.4};
  const std::vector<double> lambda = {0.7, -1.9};
  std::vector<double> lambda2(a * c);
  for (std::size_t i = 0; i < lambda2.size(); ++i) {
    lambda2[i] = 0.3 * static_cast<double>(i) - 0.8;
  }
  const std::vector<double> S = {0.3, -0.2, 0.5, 0.1, -0.4, 0.6}; // blocks of the current list

  std::vector<double> L = lambda;
  L.insert(L.end(), lambda2.begin(), lambda2.end());
  std::vector<double> xs = x, R(a * c, 0.0), Q(a * a, 0.0), Sv = S;
  WA xv(2u, xs.data()), sv(6u, Sv.data()), lv(static_cast<unsigned>(L.size()), L.data()),
      rv(static_cast<unsigned>(R.size()), R.data()), qv(static_cast<unsigned>(Q.size()), Q.data());
  stage.calculateAdjointsReverse2ndOrder(xv, sv, lv, rv, qv);

  // First-order right-hand sides with the states, the adjoints and parameter p_i moved by t.
  auto firstOrder = [&](std::size_t i, double t, std::vector<double>& r, std::vector<double>& q) {
    std::vector<double> xi = x, li = lambda;
    auto it = std::find(stage.active().begin(), stage.active().end(), params[i]);
    for (std::size_t e = 0; e < c; ++e) {
      if (it != stage.active().end()) {
        xi[e] += t * S[static_cast<std::size_t>(it - stage.active().begin()) * c + e];
      }
      li[e] += t * lambda2[i * c + e];
    }
    const double v = params[i]->getParameterValue();
    if (params[i] != duration) {
      params[i]->setParameterValue(v + t);
    }
    stage.setControlsToEso();
    r.assign(c, 0.0);
    q.assign(a, 0.0);
    WA xw(2u, xi.data()), lw(2u, li.data()), rw(2u, r.data()), qw(static_cast<unsigned>(a), q.data());
    stage.calculateAdjointsReverse1stOrder(xw, lw, rw, qw);
    params[i]->setParameterValue(v);
    stage.setControlsToEso();
  };
  const double eps = 1e-5;
  for (std::size_t i = 0; i < a; ++i) {
    std::vector<double> rp, qp, rm, qm, r0, q0;
    firstOrder(i, eps, rp, qp);
    firstOrder(i, -eps, rm, qm);
    firstOrder(i, 0.0, r0, q0);
    // Along a duration direction the first-order terms scaled by T grow linearly in T.
    const bool isDuration = params[i] == duration;
    for (std::size_t e = 0; e < c; ++e) {
      const double expected = (rp[e] - rm[e]) / (2 * eps) + (isDuration ? r0[e] / T : 0.0);
      EXPECT_NEAR(R[i * c + e], expected, 1e-7 * (1.0 + std::fabs(expected))) << "direction " << i << " entry " << e;
    }
    for (std::size_t j = 0; j < a; ++j) {
      const bool scaledByT = params[j] != duration && params[j] != h0;
      const double expected = (qp[j] - qm[j]) / (2 * eps) + (isDuration && scaledByT ? q0[j] / T : 0.0);
      EXPECT_NEAR(Q[i * a + j], expected, 1e-7 * (1.0 + std::fabs(expected))) << "direction " << i << " parameter " << j;
    }
  }
  // The terms the test compares are not trivially zero.
  for (std::size_t i = 0; i < a; ++i) {
    EXPECT_GT(std::fabs(R[i * c]) + std::fabs(R[i * c + 1]), 1e-3) << i;
  }
  EXPECT_GT(std::fabs(Q[0 * a + 1]), 1e-3); // h0 direction, first k
  EXPECT_GT(std::fabs(Q[3 * a + 3]), 1e-3); // duration direction, duration
  EXPECT_GT(std::fabs(Q[3 * a + 1]), 1e-3); // duration direction, first k
}

TEST(SingleStageSecondOrder, EachPointTakesItsOwnControlDerivatives)
{
  // Tank with k piecewise linear: du/dp of its values changes along the interval, so a stage
  // that has evaluated at one time must give, at the next, what a fresh stage gives there.
  struct Point
  {
    std::vector<double> R, Q;
  };
  auto evaluate = [](Reverse2ndStage& stage, double tau) {
    stage.setStepCurrentTime(tau);
    std::vector<Parameter::Ptr> params;
    stage.getSensitivityParameters(params);
    const std::size_t a = params.size();
    const std::size_t c = 2;
    std::vector<double> x = {1.3, 0.4};
    std::vector<double> L = {0.7, -1.9};
    for (std::size_t i = 0; i < a * c; ++i) {
      L.push_back(0.3 * static_cast<double>(i) - 0.8);
    }
    std::vector<double> S(stage.active().size() * c);
    for (std::size_t i = 0; i < S.size(); ++i) {
      S[i] = 0.2 * static_cast<double>(i % 5) - 0.35;
    }
    Point out{std::vector<double>(a * c, 0.0), std::vector<double>(a * a, 0.0)};
    WA xv(2u, x.data()), sv(static_cast<unsigned>(S.size()), S.data()), lv(static_cast<unsigned>(L.size()), L.data()),
        rv(static_cast<unsigned>(out.R.size()), out.R.data()), qv(static_cast<unsigned>(out.Q.size()), out.Q.data());
    stage.calculateAdjointsReverse2ndOrder(xv, sv, lv, rv, qv);
    return out;
  };
  auto makeStage = [] {
    Control k = makeControl(3, {makeGrid({0, 0.5, 1}, PIECEWISE_LINEAR, {0.5, 0.9, 0.6}, 4.0)});
    auto stage = std::make_shared<Reverse2ndStage>(kelm2("tank"), std::vector<Control>{k},
                                                   std::vector<InitialValueParameter::Ptr>{userInitial(0, 1.0, true)},
                                                   std::make_shared<DurationParameter>(4.0), std::vector<double>{});
    stage->initializeForFirstIntegration();
    stage->setControlsToEso();
    stage->initializeMatrices();
    stage->initializeForNewIntegrationStep();
    return stage;
  };
  auto walked = makeStage();
  const Point early = evaluate(*walked, 0.1);
  const Point late = evaluate(*walked, 0.8);
  auto fresh = makeStage();
  const Point expected = evaluate(*fresh, 0.8);
  ASSERT_EQ(late.Q.size(), expected.Q.size());
  double moved = 0.0;
  for (std::size_t e = 0; e < expected.Q.size(); ++e) {
    EXPECT_DOUBLE_EQ(late.Q[e], expected.Q[e]) << "entry " << e;
    moved = std::max(moved, std::fabs(early.Q[e] - late.Q[e]));
  }
  for (std::size_t e = 0; e < expected.R.size(); ++e) {
    EXPECT_DOUBLE_EQ(late.R[e], expected.R[e]) << "entry " << e;
  }
  // The two points differ in the entries the control's derivatives scale.
  EXPECT_GT(moved, 1e-3);
}

TEST(SingleStageSecondOrder, DiscreteSecondOrderSweepMatchesDifferencesOfFirstOrderSweeps)
{
  auto x0 = userInitial(0, 1.2, true);
  auto duration = std::make_shared<DurationParameter>(1.5);
  auto stage = decayStage(x0, duration);
  const int m = 20;
  const std::vector<double> mu = {0.7, -1.3, 0.4, 2.0};
  const std::vector<double> gradient = firstOrderGradient(*stage, mu, m);
  const std::size_t a = gradient.size();
  ASSERT_EQ(a, 4u);

  ForwardTrace trace = forwardEuler(*stage, m);
  std::vector<double> mv = mu;
  stage->setLagrangeMultipliers(utils::Array<double>(4u, mv.data()));
  reverseEuler(*stage, trace, m, SecondOrderRhs{&trace});
  stage->setInitialLagrangeDerivatives();
  std::vector<double> lag;
  stage->getLagrangeDers(lag);
  ASSERT_EQ(lag.size(), a * (a + 1));
  for (std::size_t k = 0; k < a; ++k) {
    EXPECT_NEAR(lag[k], gradient[k], 1e-13 * (1.0 + std::fabs(gradient[k]))) << k;
  }

  std::vector<Parameter::Ptr> params;
  stage->getSensitivityParameters(params);
  const double eps = 1e-5;
  double largest = 0.0;
  for (std::size_t j = 0; j < a; ++j) {
    const double v = params[j]->getParameterValue();
    params[j]->setParameterValue(v + eps);
    const std::vector<double> plus = firstOrderGradient(*stage, mu, m);
    params[j]->setParameterValue(v - eps);
    const std::vector<double> minus = firstOrderGradient(*stage, mu, m);
    params[j]->setParameterValue(v);
    for (std::size_t k = 0; k < a; ++k) {
      const double fd = (plus[k] - minus[k]) / (2 * eps);
      largest = std::max(largest, std::fabs(fd));
      EXPECT_NEAR(lag[a + j * a + k], fd, 1e-6 * (1.0 + std::fabs(fd))) << "parameters " << j << ", " << k;
    }
  }
  EXPECT_GT(largest, 0.1);
  // The Hessian is symmetric.
  for (std::size_t j = 0; j < a; ++j) {
    for (std::size_t k = 0; k < j; ++k) {
      EXPECT_NEAR(lag[a + j * a + k], lag[a + k * a + j], 1e-10) << j << ", " << k;
    }
  }
}
