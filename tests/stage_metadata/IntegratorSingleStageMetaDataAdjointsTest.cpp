// Reverse sweep of a single stage: multipliers and jumps, the adjoint and Lagrange-derivative
// right-hand sides against finite differences and closed forms, and a full discrete-adjoint
// sweep that reproduces the gradients of a forward-sensitivity sweep.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "AdjointSupport.hpp"

using namespace stest;

namespace
{
using WA = utils::WrappingArray<double>;

std::vector<double> residuals(GenericEso& eso, std::vector<double> const& x)
{
  eso.setStateValues(static_cast<int>(x.size()), x.data());
  std::vector<double> zero(static_cast<std::size_t>(eso.getNumDifferentialVariables()), 0.0);
  eso.setDerivativeValues(static_cast<int>(zero.size()), zero.data());
  std::vector<double> r(static_cast<std::size_t>(eso.getNumEquations()));
  eso.getAllResiduals(static_cast<int>(r.size()), r.data());
  return r;
}

// Decay stage (x' = -k x) with k piecewise constant; either one integration interval (k = 2, 1
// on the halves of one grid) or two (a grid of duration 0.6 with k = 2, then one of 0.9 with
// k = 1, 1.5). Point constraints on x at 0.25 (or 0.4), at 1 and at 0 (positions 0, 1, 2).
struct AdjointStage
{
  std::shared_ptr<GenericEso> eso = kelm("decay");
  InitialValueParameter::Ptr x0 = userInitial(0, 1.2, true);
  DurationParameter::Ptr duration = std::make_shared<DurationParameter>(1.5);
  std::shared_ptr<ReverseStage> stage;
  explicit AdjointStage(bool twoIntervals)
  {
    std::vector<Control> controls;
    double inner = 0.25;
    if (twoIntervals) {
      controls.push_back(makeControl(1, {makeGrid({0, 1}, PIECEWISE_CONSTANT, {2.0}, 0.6),
                                         makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1.0, 1.5}, 0.9)}));
      inner = 0.4;
    } else {
      controls.push_back(makeControl(1, {makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {2.0, 1.0}, 1.5)}));
    }
    stage = std::make_shared<ReverseStage>(eso, controls, std::vector<InitialValueParameter::Ptr>{x0}, duration,
                                           std::vector<double>{inner});
    stage->addNonlinearConstraint(0, 0, inner, 0.0);
    stage->addNonlinearConstraint(0, 1, 1.0, 0.0);
    stage->addNonlinearConstraint(0, 2, 0.0, 0.0);
  }
};
} // namespace

TEST(SingleStageAdjoints, MultipliersIntoRecordsAndJumpsAtGridPoints)
{
  AdjointStage d(false);
  ReverseStage& stage = *d.stage;
  // Two more constraints at the stage end on the same state: positions 0 and 7 (7 lies past the
  // multiplier vector and keeps its registered multiplier 9).
  const unsigned end = stage.addNonlinearConstraint(0, 7, 1.0, 9.0);
  forwardEuler(stage, 4);
  std::vector<double> mu = {0.5, 2.0, -1.0};
  stage.setLagrangeMultipliers(utils::Array<double>(3u, mu.data()));
  auto records = stage.getIntOptData()[0];
  EXPECT_EQ(records.at(end).constraintPositions, (std::vector<unsigned>{1, 7}));
  EXPECT_EQ(records.at(end).lagrangeMultipliers, (std::vector<double>{2.0, 9.0}));
  EXPECT_EQ(records.at(0).lagrangeMultipliers, (std::vector<double>{-1.0}));
  EXPECT_EQ(records.at(1).lagrangeMultipliers, (std::vector<double>{0.5}));

  stage.initializeAtStageDuration();
  std::vector<double> lambda;
  stage.getAdjoints(lambda);
  EXPECT_EQ(lambda, (std::vector<double>{0.0}));
  std::vector<double> lagrange;
  stage.getLagrangeDers(lagrange);
  EXPECT_EQ(lagrange, (std::vector<double>(4, 0.0)));
  stage.updateAdjoints(); // both constraints at the end: 2 + 9
  stage.getAdjoints(lambda);
  EXPECT_EQ(lambda, (std::vector<double>{11.0}));
  // A grid point without a record changes nothing.
  stage.initializeForNewBackwardsIntegrationStep();
  ASSERT_EQ(stage.getTimeIndex(), end - 1);
  ASSERT_TRUE(records.find(end - 1) == records.end());
  stage.updateAdjoints();
  stage.getAdjoints(lambda);
  EXPECT_EQ(lambda, (std::vector<double>{11.0}));

  // Accumulation of the Lagrange derivatives; the adjoints are replaced.
  std::vector<double> l1 = {3.0}, l2 = {4.0};
  std::vector<double> d1 = {1.0, 0.0, 0.0, 0.0}, d2 = {0.5, 2.0, 0.0, -1.0};
  stage.setAdjointsAndLagrangeDerivatives(WA(1u, l1.data()), WA(4u, d1.data()));
  stage.setAdjointsAndLagrangeDerivatives(WA(1u, l2.data()), WA(4u, d2.data()));
  stage.getLagrangeDers(lagrange);
  EXPECT_EQ(lagrange, (std::vector<double>{1.5, 2.0, 0.0, -1.0}));
  stage.getAdjoints(lambda);
  EXPECT_EQ(lambda, (std::vector<double>{4.0}));
  auto stored = stage.getObserver()->getAdjoints(end - 1);
  ASSERT_EQ(stored.size, 1u);
  EXPECT_EQ(stored.data[0], 4.0);
  // Without the observer the stored value stays.
  stage.setAdjointsAndLagrangeDerivativesNoObserver(WA(1u, l1.data()), WA(4u, d1.data()));
  EXPECT_EQ(stage.getObserver()->getAdjoints(end - 1).data[0], 4.0);

  stage.reset();
  stage.getAdjoints(lambda);
  stage.getLagrangeDers(lagrange);
  EXPECT_TRUE(lambda.empty());
  EXPECT_TRUE(lagrange.empty());
}

TEST(SingleStageAdjoints, RightHandSidesAgainstFiniteDifferencesAndClosedForms)
{
  // Adjoint right-hand side of the two-equation tank model: T * J^T lambda with J from central
  // differences of the residuals.
  auto tank = kelm("tank");
  auto stage = std::make_shared<ReverseStage>(tank, std::vector<Control>{}, std::vector<InitialValueParameter::Ptr>{},
                                              std::make_shared<DurationParameter>(4.0), std::vector<double>{});
  stage->initializeForFirstIntegration();
  stage->initializeMatrices();
  const std::vector<double> x = {1.3, 0.4};
  std::vector<double> lambda = {0.7, -1.9};
  std::vector<double> states = x, rhs(2, 5.0), rhsL(1, 0.0);
  WA sv(2u, states.data()), lv(2u, lambda.data()), rv(2u, rhs.data()), qv(0u, rhsL.data());
  stage->calculateAdjointsReverse1stOrder(sv, lv, rv, qv);
  const double eps = 1e-6;
  for (int j = 0; j < 2; ++j) {
    std::vector<double> xp = x, xm = x;
    xp[j] += eps;
    xm[j] -= eps;
    auto rp = residuals(*tank, xp);
    auto rm = residuals(*tank, xm);
    double expected = 0.0;
    for (int i = 0; i < 2; ++i) {
      expected += 4.0 * lambda[i] * (rp[i] - rm[i]) / (2 * eps);
    }
    EXPECT_NEAR(rhs[j], expected, 1e-8) << j;
  }
  EXPECT_GT(std::fabs(rhs[0]), 1.0); // -k*2h*lambda_1 dominates: the test sees the coupling

  // Lagrange derivatives of the decay stage at x = 0.8 in its first grid step: the active k
  // gets lambda * T * dF/dk = lambda * T * x, the duration lambda * F = lambda * k * x, the
  // initial value 0; entries of parameters that are not current are left alone.
  AdjointStage d(false);
  ReverseStage& s = *d.stage;
  s.initializeForFirstIntegration();
  s.setControlsToEso();
  s.initializeMatrices();
  s.initializeForNewIntegrationStep();
  s.setStepCurrentTime(0.5);
  s.setControlsToEso();
  ASSERT_EQ(s.active().size(), 3u); // x0, first k, duration
  const double T = s.getIntegrationGridDuration();
  std::vector<double> xs = {0.8}, l = {1.7}, ra(1, 0.0), rl = {-5.0, -5.0, -5.0, -5.0};
  WA xv(1u, xs.data()), lv1(1u, l.data()), rav(1u, ra.data()), rlv(4u, rl.data());
  s.calculateAdjointsReverse1stOrder(xv, lv1, rav, rlv);
  EXPECT_NEAR(ra[0], T * 2.0 * 1.7, 1e-14);
  EXPECT_EQ(rl[0], 0.0);
  EXPECT_NEAR(rl[1], 1.7 * T * 0.8, 1e-14);
  EXPECT_EQ(rl[2], -5.0);
  EXPECT_NEAR(rl[3], 1.7 * 2.0 * 0.8, 1e-14);
}

TEST(SingleStageAdjoints, DiscreteAdjointSweepReproducesForwardGradients)
{
  for (bool twoIntervals : {false, true}) {
    SCOPED_TRACE(twoIntervals ? "two integration intervals" : "one integration interval");
    AdjointStage d(twoIntervals);
    ReverseStage& stage = *d.stage;
    const int m = 40;
    ForwardTrace trace = forwardEuler(stage, m);
    std::vector<double> mu = {0.7, -1.3, 0.4, 2.0}; // the last one is the objective's: no position
    stage.setLagrangeMultipliers(utils::Array<double>(4u, mu.data()));

    // Gradient of sum(mu_c * x(t_c)) from the forward sensitivities recorded at the grid points.
    std::vector<Parameter::Ptr> params;
    stage.getSensitivityParameters(params);
    const std::size_t b = params.size();
    ASSERT_GE(b, 3u);
    std::vector<double> expected(b, 0.0);
    auto records = stage.getIntOptData()[0];
    ASSERT_EQ(records.size(), 3u);
    for (auto const& [key, record] : records) {
      for (std::size_t i = 0; i < record.constraintPositions.size(); ++i) {
        for (std::size_t k = 0; k < record.sensParamIndices.size(); ++k) {
          expected[record.sensParamIndices[k]] +=
              record.lagrangeMultipliers[i] * record.gradients.data[i * record.numSensParams + k];
        }
      }
    }

    reverseEuler(stage, trace, m);
    stage.setInitialLagrangeDerivatives();
    std::vector<double> lagrange;
    stage.getLagrangeDers(lagrange);
    ASSERT_EQ(lagrange.size(), b);
    for (std::size_t k = 0; k < b; ++k) {
      EXPECT_NEAR(lagrange[k], expected[k], 1e-12 * (1.0 + std::fabs(expected[k]))) << "parameter " << k;
      EXPECT_GT(std::fabs(expected[k]), 1e-3) << "parameter " << k;
    }
    // The adjoint at the stage start is the derivative with respect to x(0), jump included.
    std::vector<double> lambda;
    stage.getAdjoints(lambda);
    EXPECT_NEAR(lambda[0], expected[0], 1e-12);
    EXPECT_EQ(stage.getTimeIndex(), 0u);
    EXPECT_EQ(stage.getStepStartTime(), 0.0);
    // The observer holds lambda at the grid points: at the end the jump -1.3 only.
    auto atEnd = stage.getObserver()->getAdjoints(static_cast<unsigned>(stage.getGlobalGrid().size() - 1));
    ASSERT_EQ(atEnd.size, 1u);
    EXPECT_EQ(atEnd.data[0], -1.3);
    // The current list is back to that of the first step.
    EXPECT_EQ(stage.active(), trace.parameters.front());
  }
}

TEST(SingleStageAdjoints, InitialValueDerivativesReplaceTheAccumulatedEntry)
{
  std::vector<InitialValueParameter::Ptr> ivps;
  std::vector<Parameter::Ptr> params;
  for (int i = 0; i < 3; ++i) {
    auto q = std::make_shared<InitialValueParameter>();
    q->setStateIndex(static_cast<unsigned>(i));
    q->setWithSensitivity(i != 1);
    q->setParameterIndex(2 - i);
    ivps.push_back(q);
  }
  // Parameter indices 2, 1, 0 listed as 0, 1, 2: positions differ from the indices.
  params = {ivps[2], ivps[1], ivps[0]};
  std::vector<double> lambda = {10.0, 20.0, 30.0}, lagrange = {1.0, 2.0, 3.0};
  WA lv(3u, lambda.data()), out(3u, lagrange.data());
  updateInitialLagrangeDerivatives(ivps, params, lv, out);
  EXPECT_EQ(lagrange, (std::vector<double>{30.0, 2.0, 10.0}));

  // A stage without sensitivity parameters (initial value fixed, duration without sensitivity)
  // changes nothing.
  auto decay = kelm("decay");
  auto fixed = std::make_shared<DurationParameter>(4.0);
  fixed->setWithSensitivity(false);
  auto stage = std::make_shared<ReverseStage>(decay, std::vector<Control>{},
                                              std::vector<InitialValueParameter::Ptr>{userInitial(0, 1.0, false)},
                                              fixed, std::vector<double>{});
  stage->initializeForFirstIntegration();
  ASSERT_EQ(stage->getNumSensitivityParameters(), 0u);
  stage->initializeAtStageDuration();
  std::vector<double> one = {3.0};
  WA ov(1u, one.data()), none(0u, one.data());
  stage->setAdjointsAndLagrangeDerivatives(ov, none);
  stage->setInitialLagrangeDerivatives();
  std::vector<double> l;
  stage->getLagrangeDers(l);
  EXPECT_TRUE(l.empty());
  stage->getAdjoints(l);
  EXPECT_EQ(l, (std::vector<double>{3.0}));
}

TEST(SingleStageAdjoints, ControlValuesAndReverseTermsFollowTheSweepForwardAndBack)
{
  // Tank with all three model parameters as controls on unequal intervals: area piecewise
  // constant and k piecewise linear on two grids each, qin piecewise constant (without
  // sensitivities) on one. The grids are cut where another control's grid ends (t = 3 and 4), so
  // that a user's grid spans several grids. The extra stage points put grid points on a boundary
  // and inside the intervals.
  std::vector<Control> controls;
  controls.push_back(makeControl(2, {makeGrid({0, 0.2, 0.5, 1}, PIECEWISE_CONSTANT, {2.0, 2.5, 1.5}, 3.0),
                                     makeGrid({0, 0.6, 1}, PIECEWISE_CONSTANT, {1.8, 2.2}, 2.0)}));
  controls.push_back(makeControl(3, {makeGrid({0, 0.25, 1}, PIECEWISE_LINEAR, {0.5, 0.9, 0.3}, 4.0),
                                     makeGrid({0, 0.5, 1}, PIECEWISE_LINEAR, {0.2, 0.6, 0.4}, 1.0)}));
  controls.push_back(makeControl(4, {makeGrid({0, 0.1, 0.7, 1}, PIECEWISE_CONSTANT, {0.25, 0.4, 0.1}, 5.0)}));
  // Without sensitivities: its switches change no parameter list.
  controls.back().setControlWithoutSens();
  auto eso = kelm("tank");
  ReverseStage stage(eso, controls, {userInitial(0, 1.0, true)}, std::make_shared<DurationParameter>(5.0),
                     {0.3, 0.6, 0.75});
  std::vector<Control>& own = stage.getControls();
  ASSERT_EQ(own.size(), 3u);
  ASSERT_EQ(own[1].getNumParameterizationGrids(), 3u);
  ASSERT_EQ(own[1].getNumOriginalGrids(), 2u);
  ASSERT_EQ(own[1].getOriginalGrid(0)->getNumParameterizationGrids(), 2u);

  const int np = eso->getNumParameters();
  std::vector<double> modelParameters(static_cast<std::size_t>(np));
  int evaluations = 0;
  // The model holds every control's value as the control computes it from its state, and du/dp
  // on the user's points is the derivative of that value with respect to each parameter.
  auto checkValues = [&](char const* where) {
    SCOPED_TRACE(where);
    const double tau = stage.getStepCurrentTime();
    eso->getParameterValues(np, modelParameters.data());
    for (std::size_t i = 0; i < own.size(); ++i) {
      SCOPED_TRACE("control " + std::to_string(i) + " at stage time " + std::to_string(stage.getStageCurrentTime()));
      EXPECT_EQ(modelParameters[own[i].getEsoIndex() - 2], own[i].calculateCurrentControlValue(tau));
      for (unsigned g = 0; g < own[i].getNumOriginalGrids(); ++g) {
        for (auto const& p : own[i].getOriginalParametersForGrid(g)) {
          if (p->getParameterIndex() < 0) {
            continue;
          }
          const double v = p->getParameterValue();
          const double eps = 1e-4;
          p->setParameterValue(v + eps);
          const double up = own[i].calculateCurrentControlValue(tau);
          p->setParameterValue(v - eps);
          const double down = own[i].calculateCurrentControlValue(tau);
          p->setParameterValue(v);
          EXPECT_NEAR(own[i].getCurrentDSplineValue(tau, static_cast<unsigned>(p->getParameterIndex())),
                      (up - down) / (2 * eps), 1e-9)
              << "parameter " << p->getParameterIndex();
        }
      }
    }
    ++evaluations;
  };
  auto atTimes = [&](std::vector<double> const& fractions, auto check) {
    const double a = stage.getStepStartTime();
    const double b = stage.getStepEndTime();
    for (double f : fractions) {
      stage.setStepCurrentTime(f == 0.0 ? a : f == 1.0 ? b : a + f * (b - a));
      stage.setControlsToEso();
      check();
    }
  };

  stage.reset();
  stage.initializeForFirstIntegration();
  utils::Array<double> x(1u, 0.0);
  std::vector<double> s;
  startForwardStage(stage, x, s);
  checkValues("start");
  // A parameter set between two evaluations is seen by the next one.
  auto first = own[0].getOriginalParametersForGrid(0)[0];
  first->setParameterValue(2.75);
  stage.setControlsToEso();
  checkValues("after a new value");
  first->setParameterValue(2.0);
  stage.setControlsToEso();
  unsigned steps = 0;
  forEachGridStep(stage, [&] {
    ++steps;
    atTimes({0.0, 0.4, 1.0}, [&] { checkValues("forward"); });
  });
  ASSERT_GE(steps, 5u);

  // Backwards: the reverse terms at the active positions equal the full right-hand side's
  // entries, and the values follow the controls back.
  std::vector<double> xs = {1.1, 0.3};
  std::vector<double> lambda = {0.7, -0.4};
  const unsigned c = 2;
  const unsigned b = stage.getNumSensitivityParameters();
  unsigned nonZero = 0;
  auto checkReverse = [&] {
    checkValues("reverse");
    std::vector<unsigned> positions;
    stage.getActiveLagrangePositions(positions);
    std::vector<double> r1(c, 0.0), q1(b, 0.0), r2(c, 0.0), q2(positions.size(), 0.0);
    WA xv(c, xs.data()), lv(c, lambda.data()), rv1(c, r1.data()), qv1(b, q1.data()), rv2(c, r2.data()),
        qv2(static_cast<unsigned>(q2.size()), q2.data());
    stage.calculateAdjointsReverse1stOrder(xv, lv, rv1, qv1);
    stage.calculateAdjointsReverse1stOrderAt(xv, lv, rv2, positions, qv2);
    EXPECT_EQ(r1, r2);
    for (std::size_t k = 0; k < positions.size(); ++k) {
      ASSERT_LT(positions[k], b);
      EXPECT_EQ(q2[k], q1[positions[k]]) << "position " << positions[k];
      nonZero += q2[k] != 0.0;
    }
  };
  stage.initializeAtStageDuration();
  for (int interval = static_cast<int>(stage.getNumIntegrationIntervals()) - 1; interval >= 0; --interval) {
    if (interval < static_cast<int>(stage.getNumIntegrationIntervals()) - 1) {
      stage.initializeForPreviousIntegrationBlock();
    }
    do {
      stage.initializeForNewBackwardsIntegrationStep();
      atTimes({1.0, 0.6, 0.0}, checkReverse);
    } while (stage.getStepStartTime() > 0.0);
  }
  EXPECT_EQ(stage.getTimeIndex(), 0u);
  EXPECT_GT(nonZero, 3 * steps);
  EXPECT_EQ(evaluations, 2 + 6 * static_cast<int>(steps));
}
