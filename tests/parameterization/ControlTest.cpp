/*
 * Exercises Control, which strings parameterization grids together along one stage and answers for
 * the control's value, derivatives and switching times. A test typically hands its grids to
 * makeControl, may cut them with insertDurationParameter, then calls initializeForFirstIntegration
 * and steps with changeActiveParameter or its reverse counterpart. That order matters, because the
 * current value and du/dp are read from the interval the walk stands on, not looked up from tau.
 * Grids and parameters are shared by pointer between test and control, so a test can change or
 * inspect them from outside. Parameter indices link a parameter to its derivative and to its
 * output column.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "parameterization/Control.hpp"
#include "ParameterizationFakes.hpp"

namespace
{
using ptest::makeGrid;

// The grid pointers move into the control, but a test that kept its own pointer still sees the
// same grid and can check what later calls did to it. The bounds -10 and 10 are in place before
// the grids arrive and show up on parameters without individual bounds.
Control makeControl(std::vector<ParameterizationGrid::Ptr> grids)
{
  Control c;
  c.setEsoIndex(2);
  c.setLowerBound(-10.0);
  c.setUpperBound(10.0);
  c.setControlGrid(std::move(grids));
  return c;
}

// Numbers every parameter of every grid in order (substitutes keep the number of their original).
void numberParameters(Control const& c)
{
  // The count runs on across grids instead of restarting: two grids with two parameters each get
  // 0, 1 and 2, 3. getCurrentDSplineValue is asked for a derivative by this index, so the du/dp
  // checks need the numbering first.
  int next = 0;
  for (unsigned g = 0; g < c.getNumOriginalGrids(); ++g) {
    for (auto const& p : c.getOriginalParametersForGrid(g)) {
      p->setParameterIndex(next++);
    }
  }
}

// du/dp of every original parameter at tau, against central differences of the control value.
void expectDuDpMatchesDifferences(Control& c, double tau, std::string const& where)
{
  for (unsigned g = 0; g < c.getNumOriginalGrids(); ++g) {
    for (auto const& p : c.getOriginalParametersForGrid(g)) {
      const double v = p->getParameterValue();
      // The control value is linear in its parameters, so the central difference has no truncation
      // error, only rounding: around 1e-15 / 2e-6 = 5e-10, which fits under the tolerance of 1e-8.
      const double eps = 1e-6;
      p->setParameterValue(v + eps);
      const double up = c.calculateCurrentControlValue(tau);
      p->setParameterValue(v - eps);
      const double down = c.calculateCurrentControlValue(tau);
      // Restores the saved value instead of adding eps back, which could leave a rounding error
      // behind for the next parameters and later calls.
      p->setParameterValue(v);
      // Parameters outside the active interval are checked as well: moving them leaves both
      // control values equal, so the derivative must be 0. After a split, moving an original
      // parameter also moves the substitutes built on it, so the difference includes their share.
      EXPECT_NEAR(c.getCurrentDSplineValue(tau, static_cast<unsigned>(p->getParameterIndex())),
                  (up - down) / (2 * eps), 1e-8)
          << where << " tau " << tau << " parameter " << p->getParameterIndex();
    }
  }
}

void expectVector(std::vector<double> const& actual, std::vector<double> const& expected, double tol = 1e-14)
{
  // A size mismatch returns from this helper before the loop can index past the end of actual; the
  // calling test itself goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tol) << "at " << i;
  }
}
} // namespace

// The forward check passes at or beyond the next time point, the reverse check only clearly below
// the reverse time point.
TEST(Control, SwitchingTestsUseRelativeToleranceInBothDirections)
{
  // A duration of 0 puts the next switching point at 0 whatever the grid points are, and the
  // forward check then passes for each tested time, even for -5.
  Control zero = makeControl({makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 0.0)});
  zero.initializeForFirstIntegration();
  EXPECT_EQ(zero.getNextTimePoint(), 0.0);
  for (double t : {-5.0, 0.0, 1e-20, 7.0}) EXPECT_TRUE(zero.checkParameterChange(t)) << t;

  Control c = makeControl({makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 4.0)});
  c.initializeForFirstIntegration();
  ASSERT_EQ(c.getNextTimePoint(), 2.0);
  struct Case
  {
    double t;
    bool forward;
    bool reverse;
  };
  // The next point is 0.5 * 4 = 2. A time short of it by the relative amount 5e-16 still counts as
  // reached, one short by 2e-15 does not, so the tolerance lies between them. For the ordinary
  // numbers exactly one direction answers true; NaN passes neither check, so the reverse check is
  // not simply the negated forward one.
  const std::vector<Case> cases = {{2.0, true, false},
                                   {2.0 * (1 - 5e-16), true, false},
                                   {3.0, true, false},
                                   {2.0 * (1 - 2e-15), false, true},
                                   {1.0, false, true},
                                   {std::numeric_limits<double>::quiet_NaN(), false, false}};
  // The walk stands on the first interval here, yet the reverse point becomes 2, where the last
  // interval [2, 4] begins: the call prepares a sweep that starts from the end.
  c.setReverseTimePoint();
  ASSERT_EQ(c.getReverseTimePoint(), 2.0);
  for (auto const& k : cases) {
    EXPECT_EQ(c.checkParameterChange(k.t), k.forward) << k.t;
    EXPECT_EQ(c.checkParameterChangeReverse(k.t), k.reverse) << k.t;
  }

  Control one = makeControl({makeGrid({0, 1}, PIECEWISE_CONSTANT, {1}, 3.0)});
  one.initializeForFirstIntegration();
  one.setReverseTimePoint();
  // The single interval starts at 0, where a purely relative tolerance shrinks to nothing. -1e-31
  // is still taken for 0 and -1e-30 is not, so a tiny absolute margin applies there.
  ASSERT_EQ(one.getReverseTimePoint(), 0.0);
  EXPECT_FALSE(one.checkParameterChangeReverse(0.0));
  EXPECT_FALSE(one.checkParameterChangeReverse(-1e-31));
  EXPECT_TRUE(one.checkParameterChangeReverse(-1e-30));
  EXPECT_TRUE(one.checkParameterChangeReverse(-1.0));
}

// Grid 0 of duration 4 has the intervals [0, 2] and [2, 4]; grid 1 of duration 2 starts at 4 and
// has [4, 4.5] and [4.5, 6]. The test steps through these four forward and then back, once for
// each control type.
TEST(Control, ForwardAndReverseWalkOverTwoGrids)
{
  for (ControlType type : {PIECEWISE_CONSTANT, PIECEWISE_LINEAR}) {
    const bool pl = type == PIECEWISE_LINEAR;
    auto g0 = makeGrid({0, 0.5, 1}, type, pl ? std::vector<double>{1, 2, 3} : std::vector<double>{1, 2}, 4.0);
    auto g1 = makeGrid({0, 0.25, 1}, type, pl ? std::vector<double>{4, 5, 6} : std::vector<double>{4, 5}, 2.0);
    Control c = makeControl({g0, g1});
    numberParameters(c);
    // Switches the sensitivity flags off, so that a flag found on later was set by the walk. The
    // duration multiplier is switched as well, because g1 must report 1 after
    // initializeForFirstIntegration.
    for (auto const& g : {g0, g1}) {
      for (auto const& p : g->getAllControlParameter()) p->setParameterSensActivity(false);
      g->getDurationPointer()->setParameterSensActivity(false);
      g->getDurationPointer()->switchDurationMultiplier();
    }
    // Picks the expected indices by type: a constant interval has one active parameter, a linear
    // one the two at its ends, so the second interval gives {1} or {1, 2}.
    auto idx = [&](std::vector<unsigned> pc, std::vector<unsigned> lin) { return pl ? lin : pc; };

    c.initializeForFirstIntegration();
    EXPECT_EQ(c.getActiveGridIndex(), 0u);
    EXPECT_EQ(g0->getActiveParameterIndex(), idx({0}, {0, 1}));
    EXPECT_EQ(c.getNextTimePoint(), 2.0);
    EXPECT_TRUE(g0->getControlParameter(0)->getParameterSensActivity());
    EXPECT_TRUE(g0->getDurationPointer()->getParameterSensActivity());
    // Only the duration of the grid being entered is switched on; that of grid 1 has to wait until
    // the walk reaches it.
    EXPECT_FALSE(g1->getDurationPointer()->getParameterSensActivity());
    EXPECT_EQ(g1->getDurationPointer()->getDurationMultiplier(), 1.0);
    EXPECT_EQ(g0->getControlParameter(0)->getControl(), &c);

    // Within a grid the step moves on by one interval. The parameter left behind goes off, while
    // in the linear case parameter 1, which both intervals share, must end up on.
    c.changeActiveParameter();
    EXPECT_EQ(g0->getActiveParameterIndex(), idx({1}, {1, 2}));
    EXPECT_EQ(c.getNextTimePoint(), 4.0);
    EXPECT_FALSE(g0->getControlParameter(0)->getParameterSensActivity());
    EXPECT_TRUE(g0->getControlParameter(1)->getParameterSensActivity());
    EXPECT_EQ(c.getActiveParameter().size(), pl ? 2u : 1u);
    EXPECT_EQ(c.getActiveParameter()[0], g0->getControlParameter(1));

    // Grid 0 has no interval left, so this step enters grid 1 at its first one. The next point now
    // adds the duration 4 of grid 0 to the local 0.25 * 2, giving 4.5.
    c.changeActiveParameter();
    EXPECT_EQ(c.getActiveGridIndex(), 1u);
    EXPECT_EQ(g1->getActiveParameterIndex(), idx({0}, {0, 1}));
    EXPECT_EQ(g0->getActiveParameterIndex(), idx({1}, {1, 2})); // kept for the reverse sweep
    EXPECT_DOUBLE_EQ(c.getNextTimePoint(), 4.0 + 0.25 * 2.0);
    EXPECT_TRUE(g1->getDurationPointer()->getParameterSensActivity());
    // The duration of a finished grid stays on, unlike its control parameters, which go off at the
    // step.
    EXPECT_TRUE(g0->getDurationPointer()->getParameterSensActivity());
    EXPECT_FALSE(g0->getControlParameter(1)->getParameterSensActivity());
    EXPECT_EQ(c.getActiveDurationParameter(), g1->getDurationPointer());
    EXPECT_TRUE(c.isCurrentDuration(2.0));
    // No tolerance applies at this scale: 2 + 1e-15 is a different double from 2 and is refused.
    EXPECT_FALSE(c.isCurrentDuration(2.0 + 1e-15));

    c.changeActiveParameter();
    EXPECT_EQ(g1->getActiveParameterIndex(), idx({1}, {1, 2}));
    EXPECT_DOUBLE_EQ(c.getNextTimePoint(), 6.0);

    // Reverse: from the last interval back to the first parameter of grid 0.
    c.setReverseTimePoint();
    EXPECT_DOUBLE_EQ(c.getReverseTimePoint(), 4.0 + 0.25 * 2.0);
    // The reverse steps take the reverse point from 4.5 to 4, 2 and 0, the start of the interval
    // entered each time. Crossing back into grid 0 finds its active indices still on the last
    // interval, where the forward walk left them.
    c.changeActiveParameterReverse();
    EXPECT_EQ(g1->getActiveParameterIndex(), idx({0}, {0, 1}));
    EXPECT_DOUBLE_EQ(c.getReverseTimePoint(), 4.0);
    c.changeActiveParameterReverse();
    EXPECT_EQ(c.getActiveGridIndex(), 0u);
    EXPECT_EQ(g0->getActiveParameterIndex(), idx({1}, {1, 2}));
    EXPECT_DOUBLE_EQ(c.getReverseTimePoint(), 2.0);
    c.changeActiveParameterReverse();
    EXPECT_EQ(g0->getActiveParameterIndex(), idx({0}, {0, 1}));
    EXPECT_DOUBLE_EQ(c.getReverseTimePoint(), 0.0);
    EXPECT_TRUE(g1->getControlParameter(1)->getParameterSensActivity()); // reverse switches no activity
  }
}

TEST(Control, ValuesAndParameterDerivatives)
{
  Control pc = makeControl({makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {7, 8}, 1.0)});
  pc.initializeForFirstIntegration();
  EXPECT_EQ(pc.calculateCurrentControlValue(0.0), 7.0);
  // 0.99 lies past the grid point 0.5, but the value is still 7: the active interval decides, not
  // tau. A caller has to step with changeActiveParameter before asking for times beyond the
  // interval.
  EXPECT_EQ(pc.calculateCurrentControlValue(0.99), 7.0);

  Control pl = makeControl({makeGrid({0, 0.5, 1}, PIECEWISE_LINEAR, {1, 3, 0}, 2.0)});
  numberParameters(pl);
  pl.initializeForFirstIntegration();
  EXPECT_DOUBLE_EQ(pl.calculateCurrentControlValue(0.25), 2.0);
  // A tau before the interval is held at the start value 1; extending the line would give 1 - 0.2
  // * 2 = 0.6.
  EXPECT_DOUBLE_EQ(pl.calculateCurrentControlValue(-0.1), 1.0);
  EXPECT_EQ(pl.getCurrentDSplineValue(0.25, 2), 0.0); // not active
  for (double tau : {0.0, 0.1, 0.3, 0.5}) expectDuDpMatchesDifferences(pl, tau, "unsplit, pair 0");
  // Slope in the original grid's normalized time, times the total duration.
  EXPECT_DOUBLE_EQ(pl.getControlDerivative(), (3.0 - 1.0) / 0.5 * 2.0);
  // Moves on to the pair (3, 0). The border 0.5 is now tested from the other side, as the start of
  // an interval instead of its end.
  pl.changeActiveParameter();
  for (double tau : {0.5, 0.8, 1.0}) expectDuDpMatchesDifferences(pl, tau, "unsplit, pair 1");
  // The derivative follows the active pair: -3 / 0.5 * 2 = -12, after 8 on the first pair.
  EXPECT_DOUBLE_EQ(pl.getControlDerivative(), (0.0 - 3.0) / 0.5 * 2.0);
  // Asks by original grid and its normalized time: 0.75 is halfway from 3 to 0.
  EXPECT_DOUBLE_EQ(pl.calculateControlValueForOriginalGridIndex(0, 0.75), 1.5);
  EXPECT_EQ(pc.getControlDerivative(), 0.0);
}

TEST(Control, DuDpAfterASplitUsesTheUserPoints)
{
  // Piecewise linear {0, 0.5, 1} of duration 4, cut at stage time 1 (inside the first interval).
  for (ControlType type : {PIECEWISE_LINEAR, PIECEWISE_CONSTANT}) {
    const bool pl = type == PIECEWISE_LINEAR;
    Control c = makeControl({makeGrid({0, 0.5, 1}, type, pl ? std::vector<double>{1, 3, 0} : std::vector<double>{1, 3}, 4.0)});
    numberParameters(c);
    // The new duration 1 is taken from the grid's 4, leaving a second grid of duration 3. The user
    // point at stage time 2 lands at (2 - 1) / 3 = 1/3 there. The parameters were numbered before
    // the cut and keep their numbers, since they stay registered in the one original grid.
    c.insertDurationParameter(std::make_shared<DurationParameter>(1.0), 0);
    ASSERT_EQ(c.getNumParameterizationGrids(), 2u);
    ASSERT_EQ(c.getNumOriginalGrids(), 1u);
    c.initializeForFirstIntegration();

    // Grid 0 covers stage time [0, 1], grid 1 [1, 4] with points {0, 1/3, 1}.
    for (double tau : {0.0, 0.4, 0.9}) expectDuDpMatchesDifferences(c, tau, "first part");
    c.changeActiveParameter();
    ASSERT_EQ(c.getActiveGridIndex(), 1u);
    // Stays 0 although grid 1 is active, because both parts belong to original grid 0.
    EXPECT_EQ(c.getCurrentIndex(), 0u);
    for (double tau : {0.05, 0.2, 0.33}) expectDuDpMatchesDifferences(c, tau, "second part, first interval");
    if (pl) {
      // Closed form: the hat of the first user parameter on the user points 0 and 0.5.
      const double tau = 0.2;
      // Local time 0.2 of the second part is stage time 1 + 3 * 0.2 = 1.6, or 0.4 of the original
      // grid. The weights are then 1 - 0.4 / 0.5 = 0.2 and 0.8; parameter 0 keeps its influence
      // through the substitute at the cut.
      const double tauOriginal = (1.0 + 3.0 * tau) / 4.0;
      EXPECT_NEAR(c.getCurrentDSplineValue(tau, 0), 1.0 - tauOriginal / 0.5, 1e-14);
      EXPECT_NEAR(c.getCurrentDSplineValue(tau, 1), tauOriginal / 0.5, 1e-14);
    }
    c.changeActiveParameter();
    for (double tau : {0.4, 0.7, 1.0}) expectDuDpMatchesDifferences(c, tau, "second part, second interval");
  }
}

TEST(Control, SettingGridsAndMergingExtraPoints)
{
  auto g0 = makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 2.0);
  auto g1 = makeGrid({0, 0.5, 1}, PIECEWISE_LINEAR, {1, 2, 3}, 3.0);
  // Bounds set one by one must survive the common -10 and 10 from makeControl; g0 has none of its
  // own and takes the common ones.
  g1->setAllParameterBoundsIndividually({-1, -2, -3}, {1, 2, 3});
  Control c = makeControl({g0, g1});
  EXPECT_EQ(g0->getControlParameter(1)->getParameterLowerBound(), -10.0);
  EXPECT_EQ(g0->getControlParameter(1)->getParameterUpperBound(), 10.0);
  EXPECT_EQ(g1->getControlParameter(2)->getParameterLowerBound(), -3.0); // individual bounds kept
  EXPECT_EQ(c.getControlGrid(0), std::vector<double>({0, 0.5, 1}));
  EXPECT_EQ(c.getControlGrid(1), std::vector<double>({0, 0.5, 1}));
  ASSERT_EQ(c.getNumOriginalGrids(), 2u);
  EXPECT_EQ(c.getOriginalGrid(1)->getNumParameterizationGrids(), 1u);
  EXPECT_EQ(c.getOriginalParametersForGrid(1), g1->getAllControlParameter());
  EXPECT_EQ(c.getAllValuesOfOriginalParametersForGrid(1), std::vector<double>({1, 2, 3}));
  EXPECT_THROW(c.getAllValuesOfOriginalParametersForGrid(2), std::out_of_range);
  EXPECT_EQ(c.getStageLength(), std::vector<double>({2.0, 3.0}));
  EXPECT_EQ(c.getElapsedDurations(0), 0.0);
  EXPECT_EQ(c.getTotalDuration(), 5.0);
  EXPECT_EQ(c.getFinalTimeVectorAbsolute(), std::vector<double>({2.0, 5.0}));
  // Grid 1 starts at 2 and lasts 3, so stage time 3.5 becomes (3.5 - 2) / 3 = 0.5.
  EXPECT_DOUBLE_EQ(c.transformTotalTimeToLocalTime(3.5, 1), 0.5);
  // A control without grids answers with a null pointer, while
  // getAllValuesOfOriginalParametersForGrid throws for an index past the end, so callers of this
  // one have to test the result.
  EXPECT_EQ(Control().getParameterizationGrid(0), nullptr);

  // The resolution's constraint points become stop points.
  auto r = makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 4.0);
  // Resolution 2 halves each interval, which adds 0.25 and 0.75 to the grid points.
  r->setPCResolution(2);
  Control withPoints = makeControl({r});
  expectVector(withPoints.getControlGrid(0), {0, 0.25, 0.5, 0.75, 1});

  // An extra point within 1e-10 of a grid point replaces it.
  Control one = makeControl({makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 4.0)});
  // Extra points are stage times and are divided by the duration 4: 1 and 3 become 0.25 and 0.75.
  // The exact comparison with (2 + 1e-11) / 4 proves that the given time is kept rather than the
  // grid point 0.5. Keeping both would leave a step of only 2.5e-12 between two stops.
  one.setGridPointsVector({1, 2 + 1e-11, 3});
  auto merged = one.getControlGrid(0);
  ASSERT_EQ(merged.size(), 5u);
  EXPECT_EQ(merged[0], 0.0);
  EXPECT_EQ(merged[1], 0.25);
  EXPECT_EQ(merged[2], (2 + 1e-11) / 4);
  EXPECT_EQ(merged[3], 0.75);
  EXPECT_EQ(merged[4], 1.0);
  // The list is replaced, not extended: an empty one brings back the plain grid points.
  one.setGridPointsVector({});
  EXPECT_EQ(one.getControlGrid(0), std::vector<double>({0, 0.5, 1}));

  Control two = makeControl({makeGrid({0, 1}, PIECEWISE_CONSTANT, {1}, 1.0), makeGrid({0, 1}, PIECEWISE_CONSTANT, {2}, 1.0)});
  // 0.5 belongs to the first grid, and 1.5 is 0.5 into the second. The joined lists below contain
  // the border twice, as 1, 1 and, divided by the total duration 2, as 0.5, 0.5, because each grid
  // contributes its own start and end.
  two.setGridPointsVector({0.5, 1.5});
  EXPECT_EQ(two.getControlGrid(0), std::vector<double>({0, 0.5, 1}));
  EXPECT_EQ(two.getControlGrid(1), std::vector<double>({0, 0.5, 1}));
  expectVector(two.getControlGridUnscaled(), {0, 0.5, 1, 1, 1.5, 2});
  expectVector(two.getControlGridScaled(), {0, 0.25, 0.5, 0.5, 0.75, 1});

  std::vector<double> v = {0, 0.5, 1};
  // Works in place as value * 2 + 1: the first argument stretches, the second shifts.
  transformScaledGrid(2.0, 1.0, v);
  EXPECT_EQ(v, std::vector<double>({1, 2, 3}));

  // The two flags are separate: this call drops the decision role and keeps the sensitivities,
  // which setControlWithoutSens then removes too.
  c.unsetIsDecisionVariable();
  EXPECT_FALSE(g1->getControlParameter(0)->getIsDecisionVariable());
  EXPECT_TRUE(g1->getControlParameter(0)->getWithSensitivity());
  c.setControlWithoutSens();
  EXPECT_FALSE(g0->getControlParameter(0)->getWithSensitivity());
  EXPECT_FALSE(g0->getControlParameter(0)->getIsDecisionVariable());
}

// An inserted duration either replaces the grid's own when the two agree closely, or cuts the grid
// in two. The cases lie on both sides of that decision.
TEST(Control, InsertingDurationsSharesOrSplits)
{
  {
    auto g = makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 1.0);
    g->getDurationPointer()->setIsDecisionVariable(true);
    Control c = makeControl({g});
    // 5e-11 short of 1 counts as equal, so the grid is not split and adopts this very object. dp
    // arrives with both flags off and must come out with both on, as it now stands in for a
    // duration that is a decision variable.
    auto dp = std::make_shared<DurationParameter>(1.0 - 5e-11);
    dp->setWithSensitivity(false);
    dp->setIsDecisionVariable(false);
    c.insertDurationParameter(dp, 0);
    EXPECT_EQ(c.getNumParameterizationGrids(), 1u);
    EXPECT_EQ(g->getDurationPointer(), dp);
    EXPECT_TRUE(dp->getWithSensitivity());
    EXPECT_TRUE(dp->getIsDecisionVariable());
  }
  {
    auto g = makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 1.0);
    g->getDurationPointer()->setIsDecisionVariable(false);
    g->getDurationPointer()->setWithSensitivity(false);
    Control c = makeControl({g});
    // 2e-10 short is enough for a split. The remainder gets a new duration parameter that inherits
    // the switched-off flags of the duration it was cut from, and the original grid still reports
    // the sum, 1. The subtraction rounds at about 1e-16, hence the tolerance of 1e-15 on the
    // remainder.
    auto dp = std::make_shared<DurationParameter>(1.0 - 2e-10);
    c.insertDurationParameter(dp, 0);
    ASSERT_EQ(c.getNumParameterizationGrids(), 2u);
    EXPECT_EQ(c.getParameterizationGrid(0)->getDurationPointer(), dp);
    auto rest = c.getParameterizationGrid(1)->getDurationPointer();
    EXPECT_NEAR(rest->getParameterValue(), 2e-10, 1e-15);
    EXPECT_FALSE(rest->getIsDecisionVariable());
    EXPECT_FALSE(rest->getWithSensitivity());
    EXPECT_TRUE(dp->getIsDecisionVariable()); // keeps its own flags
    EXPECT_DOUBLE_EQ(c.getOriginalGrid(0)->getDurationValue(), 1.0);
  }
  {
    // A long grid: the cut 1e-10 (absolute) before the end leaves no grid point for a second part.
    auto g = makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 1e4);
    Control c = makeControl({g});
    // The remainder of 5e-8 is larger than the one that caused a split above, but on this grid it
    // is only 5e-8 / 1e4 = 5e-12 in normalized time. The grid stays whole and takes dp as its
    // duration.
    auto dp = std::make_shared<DurationParameter>(1e4 - 5e-8);
    c.insertDurationParameter(dp, 0);
    EXPECT_EQ(c.getNumParameterizationGrids(), 1u);
    EXPECT_EQ(g->getDurationPointer(), dp);
  }
}

// Original parameters go to the side their point lies on; a substitute stands in where a part
// needs a value at its edge that it has no original for.
TEST(Control, SplittingPiecewiseLinearAndConstantGrids)
{
  // Piecewise linear, cut inside the first interval.
  {
    // The values 2, 6, 1 sit at stage times 0, 2 and 4. The cut at 1 is halfway from 2 to 6, so
    // both parts meet in a substitute of value 4: the first holds 2, 4 and the second 4, 6, 1.
    auto g = makeGrid({0, 0.5, 1}, PIECEWISE_LINEAR, {2, 6, 1}, 4.0);
    auto p = g->getAllControlParameter();
    Control c = makeControl({g});
    c.insertDurationParameter(std::make_shared<DurationParameter>(1.0), 0);
    auto first = c.getParameterizationGrid(0);
    auto second = c.getParameterizationGrid(1);
    EXPECT_EQ(first->getDiscretizationGrid(), std::vector<double>({0, 1}));
    expectVector(second->getDiscretizationGrid(), {0, 1.0 / 3.0, 1});
    auto fp = first->getAllControlParameter();
    auto sp = second->getAllControlParameter();
    ASSERT_EQ(fp.size(), 2u);
    ASSERT_EQ(sp.size(), 3u);
    EXPECT_EQ(fp[0], p[0]);
    EXPECT_FALSE(fp[1]->isOriginal());
    EXPECT_DOUBLE_EQ(fp[1]->getParameterValue(), 0.5 * 2 + 0.5 * 6);
    EXPECT_FALSE(sp[0]->isOriginal());
    EXPECT_DOUBLE_EQ(sp[0]->getParameterValue(), 4.0);
    EXPECT_EQ(sp[1], p[1]);
    EXPECT_EQ(sp[2], p[2]);
    EXPECT_DOUBLE_EQ(first->getDurationValue(), 1.0);
    EXPECT_DOUBLE_EQ(second->getDurationValue(), 3.0);
    EXPECT_EQ(second->getControlType(), PIECEWISE_LINEAR);
    // The original grid keeps the user's view, the same points and the full duration 4, though two
    // grids now stand behind it.
    auto og = c.getOriginalGrid(0);
    EXPECT_EQ(og->getNumParameterizationGrids(), 2u);
    expectVector(og->getDiscretizationGrid(), {0, 0.5, 1});
    EXPECT_DOUBLE_EQ(og->getDurationValue(), 4.0);
    // The profile is unchanged by the split at every stage time.
    c.setGridPointsVector({});
    // Covers both sides of the cut at 1 and of the user point at 2: 1.5 gives 2 + 0.75 * 4 = 5,
    // and 3 gives 6 - 0.5 * 5 = 3.5.
    const std::vector<double> times = {0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0};
    const std::vector<double> expected = {2, 3, 4, 5, 6, 3.5, 1};
    expectVector(c.calculateControlValues(times), expected, 1e-12);
  }
  // Piecewise linear, cut on the grid point 2.
  {
    // On a grid point nothing is interpolated, but both linear parts need the value 6 at their
    // common edge. The first keeps p[1] itself and the second starts with a substitute related to
    // it, so the original sits in one grid only.
    auto g = makeGrid({0, 0.5, 1}, PIECEWISE_LINEAR, {2, 6, 1}, 4.0);
    auto p = g->getAllControlParameter();
    Control c = makeControl({g});
    c.insertDurationParameter(std::make_shared<DurationParameter>(2.0), 0);
    auto fp = c.getParameterizationGrid(0)->getAllControlParameter();
    auto sp = c.getParameterizationGrid(1)->getAllControlParameter();
    EXPECT_EQ(c.getParameterizationGrid(0)->getDiscretizationGrid(), std::vector<double>({0, 1}));
    EXPECT_EQ(c.getParameterizationGrid(1)->getDiscretizationGrid(), std::vector<double>({0, 1}));
    ASSERT_EQ(fp.size(), 2u);
    ASSERT_EQ(sp.size(), 2u);
    EXPECT_EQ(fp[1], p[1]);
    EXPECT_FALSE(sp[0]->isOriginal());
    EXPECT_EQ(sp[0]->getRelatedParameter(), p[1]);
    EXPECT_EQ(sp[0]->getParameterValue(), 6.0);
    EXPECT_EQ(sp[1], p[2]);
  }
  // Piecewise constant, cut inside and on a grid point.
  {
    // The constant interval that is cut goes on in the second part with the same value, so the
    // substitute there carries the 2 of p[0] without any weighting.
    auto g = makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {2, 6}, 4.0);
    auto p = g->getAllControlParameter();
    Control c = makeControl({g});
    c.insertDurationParameter(std::make_shared<DurationParameter>(1.0), 0);
    auto fp = c.getParameterizationGrid(0)->getAllControlParameter();
    auto sp = c.getParameterizationGrid(1)->getAllControlParameter();
    ASSERT_EQ(fp.size(), 1u);
    ASSERT_EQ(sp.size(), 2u);
    EXPECT_EQ(fp[0], p[0]);
    EXPECT_EQ(sp[0]->getRelatedParameter(), p[0]);
    EXPECT_EQ(sp[0]->getParameterValue(), 2.0);
    EXPECT_EQ(sp[1], p[1]);
    expectVector(c.getParameterizationGrid(1)->getDiscretizationGrid(), {0, 1.0 / 3.0, 1});

    // Cut on the grid point, each part gets whole intervals, so a constant control needs no
    // substitute and one original goes to each side.
    auto g2 = makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {2, 6}, 4.0);
    auto p2 = g2->getAllControlParameter();
    Control c2 = makeControl({g2});
    // Starts at a value other than the expected 0, so the call must have written it; a cut exactly
    // on a grid point gives 0. The call only computes the two point lists, and the control is
    // split afterwards by insertDurationParameter.
    double ratio = -1.0;
    std::vector<double> first, second;
    c2.getSplittedDiscretizationGrids(first, second, 0, 2.0, ratio);
    EXPECT_EQ(ratio, 0.0);
    c2.insertDurationParameter(std::make_shared<DurationParameter>(2.0), 0);
    EXPECT_EQ(c2.getParameterizationGrid(0)->getAllControlParameter(), std::vector<ControlParameter::Ptr>({p2[0]}));
    EXPECT_EQ(c2.getParameterizationGrid(1)->getAllControlParameter(), std::vector<ControlParameter::Ptr>({p2[1]}));
  }
}

TEST(Control, SplitRenumbersLaterOriginalGridsAndAlignsControls)
{
  // Two controls of one stage with different boundaries, aligned on the merged interval ends.
  auto a0 = makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 2.0);
  auto a1 = makeGrid({0, 1}, PIECEWISE_CONSTANT, {3}, 2.0);
  Control a = makeControl({a0, a1});
  Control b = makeControl({makeGrid({0, 1}, PIECEWISE_LINEAR, {0, 4}, 1.0), makeGrid({0, 1}, PIECEWISE_LINEAR, {4, 4}, 3.0)});
  numberParameters(a);
  // The grids end at 2 and 4 in control a and at 1 and 4 in control b. Merged, the ends are 1, 2
  // and 4, which makes the durations 1, 1 and 2.
  const std::vector<double> durations = {1.0, 1.0, 2.0};
  std::vector<DurationParameter::Ptr> shared;
  for (double d : durations) shared.push_back(std::make_shared<DurationParameter>(d));
  // In a, the first duration cuts 2 into 1 and 1, and the other two replace durations that already
  // match. In b, the first replaces, the second cuts 3 into 1 and 2, and the third replaces that
  // 2. The order must be ascending, because index i counts the grids the earlier insertions have
  // produced.
  for (unsigned i = 0; i < shared.size(); ++i) {
    a.insertDurationParameter(shared[i], i);
    b.insertDurationParameter(shared[i], i);
  }
  ASSERT_EQ(a.getNumParameterizationGrids(), 3u);
  ASSERT_EQ(b.getNumParameterizationGrids(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    // Both controls hold the same duration objects, so changing one moves the interval end in
    // both.
    EXPECT_EQ(a.getParameterizationGrid(i)->getDurationPointer(), shared[i]);
    EXPECT_EQ(b.getParameterizationGrid(i)->getDurationPointer(), shared[i]);
  }
  // Control a: original grid 0 = members 0, 1; original grid 1 = member 2 (index raised by the split).
  EXPECT_EQ(a.getOriginalGrid(0)->getNumParameterizationGrids(), 2u);
  ASSERT_EQ(a.getOriginalGrid(1)->getMembers().size(), 1u);
  EXPECT_EQ(a.getOriginalGrid(1)->getMembers()[0].index, 2u);
  a.setGridPointsVector({});
  b.setGridPointsVector({});
  // Both lists come out as 0, 1, 1, 2, 2, 4, so the two controls stop at the same times.
  EXPECT_EQ(a.getControlGridUnscaled(), b.getControlGridUnscaled());

  a.initializeForFirstIntegration();
  std::vector<unsigned> currents;
  // Three grids of one interval each take two moves. The indices collected, 0, 0, 1, are the
  // original grids behind the active grids 0, 1 and 2.
  for (int step = 0; step < 3; ++step) {
    currents.push_back(a.getCurrentIndex());
    expectDuDpMatchesDifferences(a, 0.5, "aligned step " + std::to_string(step));
    if (step < 2) a.changeActiveParameter();
  }
  EXPECT_EQ(currents, std::vector<unsigned>({0, 0, 1}));
  EXPECT_EQ(a.getActiveGridIndex(), 2u);
}

// A copy gets grid objects of its own but shares the control parameters with its source. The walk
// position comes along, the grouping into original grids does not.
TEST(Control, CopySharesParametersAndTheLastDuration)
{
  auto g0 = makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 2.0);
  auto g1 = makeGrid({0, 1}, PIECEWISE_CONSTANT, {3}, 1.0);
  Control source = makeControl({g0, g1});
  source.setLowerScaling(0.5);
  source.setUpperScaling(4.0);
  source.setIsInvariant(true);
  source.insertDurationParameter(std::make_shared<DurationParameter>(0.5), 0); // three grids, first two one original
  // 0.25 lies in the first grid of duration 0.5 and adds a stop at local time 0.5. Together with
  // the step below it gives the source a state that a freshly built control would not have, so the
  // comparisons can tell a real copy.
  source.setGridPointsVector({0.25});
  source.initializeForFirstIntegration();
  source.changeActiveParameter();
  ASSERT_EQ(source.getNumParameterizationGrids(), 3u);
  ASSERT_EQ(source.getNumOriginalGrids(), 2u);

  Control copy(source);
  EXPECT_EQ(copy.getEsoIndex(), 2u);
  EXPECT_EQ(copy.getLowerScaling(), 0.5);
  EXPECT_EQ(copy.getUpperScaling(), 4.0);
  EXPECT_TRUE(copy.getIsInvariant());
  EXPECT_EQ(copy.getActiveGridIndex(), source.getActiveGridIndex());
  EXPECT_EQ(copy.getNextTimePoint(), source.getNextTimePoint());
  ASSERT_EQ(copy.getNumParameterizationGrids(), 3u);
  // The source groups its first two grids under one original; the copy treats each of its three
  // grids as an original with a single member. That member refers to the source's grid, not to the
  // copy's own.
  ASSERT_EQ(copy.getNumOriginalGrids(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_NE(copy.getParameterizationGrid(i), source.getParameterizationGrid(i));
    EXPECT_EQ(copy.getParameterizationGrid(i)->getAllControlParameter(),
              source.getParameterizationGrid(i)->getAllControlParameter());
    EXPECT_EQ(copy.getControlGrid(i), source.getControlGrid(i));
    EXPECT_EQ(copy.getOriginalGrid(i)->getNumParameterizationGrids(), 1u);
    EXPECT_EQ(copy.getOriginalGrid(i)->getMembers()[0].grid, source.getParameterizationGrid(i));
  }
  // The first grid's duration is a new object of equal value, while the last grid's is shared, so
  // a change of the last duration is seen by both controls.
  EXPECT_NE(copy.getParameterizationGrid(0)->getDurationPointer(), source.getParameterizationGrid(0)->getDurationPointer());
  EXPECT_EQ(copy.getParameterizationGrid(0)->getDurationValue(), 0.5);
  EXPECT_EQ(copy.getParameterizationGrid(2)->getDurationPointer(), source.getParameterizationGrid(2)->getDurationPointer());
  // Written through the copy and read back through the source, because the parameters are common
  // to both.
  copy.getParameterizationGrid(0)->getControlParameter(0)->setParameterValue(11.0);
  EXPECT_EQ(source.getParameterizationGrid(0)->getControlParameter(0)->getParameterValue(), 11.0);

  Control assigned;
  // Assignment follows the same scheme as copying: separate grid objects and one original per
  // grid.
  assigned = copy;
  EXPECT_EQ(assigned.getNumOriginalGrids(), 3u);
  EXPECT_NE(assigned.getParameterizationGrid(1), copy.getParameterizationGrid(1));
}

TEST(Control, TimeQueriesFindGridsIntervalsAndValues)
{
  auto g0 = makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 2.0);
  auto g1 = makeGrid({0, 0.5, 1}, PIECEWISE_LINEAR, {3, 5, 4}, 3.0);
  Control c = makeControl({g0, g1});
  auto empty = c.getActiveGridIndiciesAndControlParameterFromGivenAbsoluteTimes({});
  EXPECT_TRUE(empty.first.empty());
  EXPECT_TRUE(empty.second.empty());
  EXPECT_TRUE(c.calculateControlValues({}).empty());

  // Grid 0 spans [0, 2] and grid 1 [2, 5], with inner points at 1 and 3.5. A point belongs to the
  // interval that begins there, and a time 5e-11 before it already counts as on it: 1 - 5e-11
  // gives p0[1]. The end 5 and the later 7 fall back to the last interval.
  const std::vector<double> times = {0.49, 1.0 - 5e-11, 1.0, 1.9, 2.0 - 5e-11, 2.0, 3.5, 5.0, 7.0};
  auto result = c.getActiveGridIndiciesAndControlParameterFromGivenAbsoluteTimes(times);
  EXPECT_EQ(result.first, std::vector<unsigned>({0, 0, 0, 0, 1, 1, 1, 1, 1}));
  auto p0 = g0->getAllControlParameter();
  auto p1 = g1->getAllControlParameter();
  ASSERT_EQ(result.second.size(), times.size());
  std::vector<std::vector<Parameter::Ptr>> expected = {
      {p0[0]}, {p0[1]}, {p0[1]}, {p0[1]}, {p1[0], p1[1]}, {p1[0], p1[1]}, {p1[1], p1[2]}, {p1[1], p1[2]}, {p1[1], p1[2]}};
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(result.second[i], expected[i]) << times[i];
  }
  EXPECT_EQ(c.getActiveControlParameterFromGivenAbsoluteTimes(times), result.second);
  EXPECT_EQ(c.getActiveParameter(1.0), std::vector<Parameter::Ptr>({p0[1]}));

  // Values: piecewise constant, then linear between (0, 3), (1.5, 5), (3, 4) on grid 1.
  const std::vector<double> values = c.calculateControlValues({0.5, 1.5, 2.0, 2.75, 4.25, 5.0});
  expectVector(values, {1, 2, 3, 4, 4.5, 4}, 1e-12);
}

TEST(Control, OutputRecord)
{
  auto eso = std::make_shared<ptest::FakeEso>(2, 2, std::vector<ptest::Triplet>{}, std::vector<int>{}, std::vector<int>{});
  auto g0 = makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 2.0);
  auto g1 = makeGrid({0, 1}, PIECEWISE_LINEAR, {3, 4}, 1.0);
  auto g2 = makeGrid({0, 1}, PIECEWISE_CONSTANT, {5}, 1.0);
  Control c = makeControl({g0, g1, g2});
  c.setLowerScaling(0.0);
  c.setUpperScaling(2.0);
  // Gives grid 0 the indices 0 and 1, grid 1 the indices 2 and 3, and grid 2 the index 4. The
  // record below knows 0 and 3, with derivatives 0.5 and 0.25 of one constraint.
  numberParameters(c);

  SavedOptDataStruct record;
  record.esoIndices = {0};
  record.sensParamIndices = {0, 3};
  record.gradients = utils::Array<double>(2, 0.0);
  record.gradients.data[0] = 0.5;
  record.gradients.data[1] = 0.25;
  std::map<unsigned, SavedOptDataStruct> data;
  data.emplace(4u, record);

  auto out = c.getOutput(eso, data);
  EXPECT_EQ(out.name, "v2");
  EXPECT_EQ(out.esoIndex, 2);
  EXPECT_EQ(out.lowerBound, -10.0);
  EXPECT_EQ(out.upperBound, 10.0);
  EXPECT_EQ(out.lowerScaling, 0.0);
  EXPECT_EQ(out.upperScaling, 2.0);
  EXPECT_FALSE(out.isInvariant);
  // The single value stays 0 for a control that varies over time; the invariant one at the end
  // reports its parameter 6.5 there.
  EXPECT_EQ(out.value, 0.0);
  EXPECT_EQ(out.lagrangeMultiplier, 0.0);
  ASSERT_EQ(out.grids.size(), 3u);
  EXPECT_EQ(out.grids[0].approximationType, 1);
  EXPECT_EQ(out.grids[1].approximationType, 2);
  EXPECT_EQ(out.grids[1].values, std::vector<double>({3, 4}));
  EXPECT_EQ(out.grids[2].duration, 1.0);
  ASSERT_EQ(out.grids[0].firstSensitivities.size(), 1u);
  EXPECT_EQ(out.grids[0].firstSensitivities[0].values, std::vector<std::vector<double>>({{0.5}}));
  ASSERT_EQ(out.grids[1].firstSensitivities.size(), 1u);
  // Columns are numbered anew for each grid: parameter 3 is the only recorded one of grid 1 and
  // becomes column 0.
  EXPECT_EQ(out.grids[1].firstSensitivities[0].mapParamsCols, (std::map<int, int>{{0, 3}}));
  // The constraint was recorded, but none of grid 2's parameters was a sensitivity parameter there.
  ASSERT_EQ(out.grids[2].firstSensitivities.size(), 1u);
  EXPECT_TRUE(out.grids[2].firstSensitivities[0].mapParamsCols.empty());
  // The constraint keeps its row, with no entries in it.
  EXPECT_EQ(out.grids[2].firstSensitivities[0].values, std::vector<std::vector<double>>(1));

  Control invariant = makeControl({makeGrid({0, 1}, PIECEWISE_CONSTANT, {6.5}, 1.0)});
  invariant.setIsInvariant(true);
  auto inv = invariant.getOutput(eso, {});
  EXPECT_TRUE(inv.isInvariant);
  EXPECT_EQ(inv.value, 6.5);
}
