/*
 * Checks how a control profile on a normalised time axis from 0 to 1 is built, located, evaluated,
 * differentiated and copied, and how a second class keeps an indexed list of such grids and
 * rebuilds its own points and duration from them. The grids come from the constructor or from
 * makeGrid, which takes points, type, parameter values and duration. Parameters are held through
 * shared pointers, so a value set on one shows up in the next evaluation. Before evalSpline the
 * tests choose the interval with setActiveParameterIndex, while evalSplineBetweenParameters with
 * an empty list finds it from the time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "parameterization/ParameterizationGrid.hpp"
#include "ParameterizationFakes.hpp"

using ptest::makeGrid;

TEST(ParameterizationGrid, ConstructionByDivision)
{
  // The comparisons below are exact, so the way a point is computed matters: adding 0.1 ten times
  // in double gives slightly less than 1, while 10 / 10 gives 1.
  for (unsigned n : {1u, 3u, 7u, 10u, 49u}) {
    for (ControlType type : {PIECEWISE_CONSTANT, PIECEWISE_LINEAR}) {
      ParameterizationGrid grid(n, type);
      auto x = grid.getDiscretizationGrid();
      ASSERT_EQ(x.size(), n + 1);
      for (unsigned k = 0; k < n; ++k) {
        EXPECT_EQ(x[k], static_cast<double>(k) / static_cast<double>(n)); // k / n, not a sum of 1/n steps
      }
      EXPECT_EQ(x[n], 1.0);
      // A linear profile has a parameter at each of the n + 1 points, a constant one a parameter
      // for each of the n intervals.
      EXPECT_EQ(grid.getAllControlParameter().size(), type == PIECEWISE_LINEAR ? n + 1 : n);
      EXPECT_EQ(grid.getPCresolution(), 1);
      EXPECT_FALSE(grid.getHaveIndividualBoundsBeenSet());
      EXPECT_EQ(grid.getDurationPointer(), nullptr);
    }
  }
  // With no intervals the single point left is the end point 1.0, so a constant profile has no
  // parameter and a linear one has one.
  ParameterizationGrid empty(0, PIECEWISE_CONSTANT);
  EXPECT_EQ(empty.getDiscretizationGrid(), std::vector<double>({1.0}));
  EXPECT_TRUE(empty.getAllControlParameter().empty());
  EXPECT_EQ(ParameterizationGrid(0, PIECEWISE_LINEAR).getAllControlParameter().size(), 1u);

  ParameterizationGrid four(4, PIECEWISE_CONSTANT);
  four.setDurationValue(2.0);
  // The duration of 2 does not stretch these points; they stay normalised.
  EXPECT_EQ(four.getDiscretizationGrid(), std::vector<double>({0, 0.25, 0.5, 0.75, 1}));
  EXPECT_TRUE(four.getConstraintGrid().empty());
}

TEST(ParameterizationGrid, ConstraintPointsSubdivideEveryInterval)
{
  auto grid = makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {}, 10.0);
  grid->setPCResolution(4);
  // Resolution r gives r - 1 interior points per interval, in units of the duration: the first
  // interval spans 0 to 0.5 * 10 = 5 and is cut at 1.25, 2.5 and 3.75. The grid points 0, 5 and 10
  // are left out.
  const std::vector<double> expected = {1.25, 2.5, 3.75, 6.25, 7.5, 8.75};
  auto points = grid->getConstraintGrid();
  ASSERT_EQ(points.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_DOUBLE_EQ(points[i], expected[i]);
  }
  grid->setPCResolution(0);
  EXPECT_TRUE(grid->getConstraintGrid().empty());
}

TEST(ParameterizationGrid, ResponsibleParametersAndProfileValues)
{
  struct Case
  {
    double tau;
    unsigned k;
  };
  // A time on an inner grid point belongs to the interval on its right, so 0.5 gives 2. Times at
  // or past the end fall to the last interval, 3, and times before 0 to the first, which keeps k +
  // 1 a valid point of the linear grid.
  const std::vector<Case> cases = {{0.5, 2}, {0.3, 1}, {1.0, 3}, {1.5, 3}, {-0.2, 0}, {0.0, 0}, {0.7499, 2}};
  auto pc = makeGrid({0, 0.25, 0.5, 0.75, 1}, PIECEWISE_CONSTANT, {1, 2, 3, 4}, 1.0);
  auto pl = makeGrid({0, 0.25, 0.5, 0.75, 1}, PIECEWISE_LINEAR, {1, 1, 3, 0, 2}, 1.0);
  for (auto const& c : cases) {
    EXPECT_EQ(pc->findParametersResponsibleForTimePoint(c.tau), std::vector<unsigned>({c.k})) << c.tau;
    EXPECT_EQ(pl->findParametersResponsibleForTimePoint(c.tau), std::vector<unsigned>({c.k, c.k + 1})) << c.tau;
  }

  pl->setActiveParameterIndex({1, 2});
  // Positions 1 and 2 hold the values 1 and 3 at times 0.25 and 0.5, so halfway the result is 2.
  // At 0.75 the same line gives 1 + 2 * 0.5 / 0.25 = 5.
  EXPECT_DOUBLE_EQ(pl->evalSpline(0.375), 2.0);
  EXPECT_DOUBLE_EQ(pl->evalSpline(0.2), 1.0); // below the interval: its left value
  EXPECT_DOUBLE_EQ(pl->evalSpline(0.75), 5.0); // beyond it: extrapolated
  // Empty positions: the grid finds the interval itself.
  EXPECT_DOUBLE_EQ(pl->evalSplineBetweenParameters(0.625, {}), 1.5);
  EXPECT_DOUBLE_EQ(pc->evalSplineBetweenParameters(0.6, {}), 3.0);

  // d(profile)/dp by central differences of the profile, on every active pair.
  for (unsigned k = 0; k < 4; ++k) {
    pl->setActiveParameterIndex({k, k + 1});
    auto params = pl->getAllControlParameter();
    // Indices start at 20 to differ from the positions 0 to 4: evaldSpline takes a parameter's
    // index, whereas setActiveParameterIndex takes positions.
    for (unsigned i = 0; i < params.size(); ++i) params[i]->setParameterIndex(static_cast<int>(20 + i));
    for (double tau : {0.25 * k, 0.25 * k + 0.1, 0.25 * k + 0.2}) {
      for (unsigned i = 0; i < params.size(); ++i) {
        const double v = params[i]->getParameterValue();
        // The profile is linear in its parameters, so the difference quotient carries rounding
        // error only, about 1e-16 / 1e-6 = 1e-10, well inside the tolerance of 1e-8.
        const double eps = 1e-6;
        params[i]->setParameterValue(v + eps);
        const double up = pl->evalSpline(tau);
        params[i]->setParameterValue(v - eps);
        const double down = pl->evalSpline(tau);
        // Restored before the next parameter is tried; otherwise the shift would stay in the
        // profile for the remaining checks.
        params[i]->setParameterValue(v);
        EXPECT_NEAR(pl->evaldSpline(tau, 20 + i), (up - down) / (2 * eps), 1e-8) << k << " " << tau << " " << i;
      }
    }
  }
  pc->setActiveParameterIndex({2});
  auto params = pc->getAllControlParameter();
  for (unsigned i = 0; i < params.size(); ++i) params[i]->setParameterIndex(static_cast<int>(i));
  EXPECT_EQ(pc->evaldSpline(0.6, 2), 1.0);
  EXPECT_EQ(pc->evaldSpline(0.6, 1), 0.0);
}

TEST(ParameterizationGrid, CopySharesParametersButNotTheDuration)
{
  auto grid = makeGrid({0, 0.5, 1}, PIECEWISE_LINEAR, {1, 2, 3}, 4.0);
  grid->setAllParameterBoundsIndividually({0, 0, 0}, {5, 6, 7});
  EXPECT_TRUE(grid->getHaveIndividualBoundsBeenSet());
  EXPECT_EQ(grid->getControlParameter(2)->getParameterUpperBound(), 7.0);
  grid->setPCResolution(3);
  grid->setActiveParameterIndex({1, 2});
  auto d = grid->getDurationPointer();
  d->setWithSensitivity(false);
  d->setIsDecisionVariable(false);
  d->setParameterSensActivity(false);
  d->setParameterUpperBound(8.0);
  d->setParameterIndex(5);

  ParameterizationGrid copy(grid.get());
  // The flag for individual bounds is not carried over, unlike the resolution, the active
  // positions and the control type.
  EXPECT_FALSE(copy.getHaveIndividualBoundsBeenSet());
  EXPECT_EQ(copy.getPCresolution(), 3);
  EXPECT_EQ(copy.getActiveParameterIndex(), std::vector<unsigned>({1, 2}));
  EXPECT_EQ(copy.getControlType(), PIECEWISE_LINEAR);
  copy.getControlParameter(0)->setParameterValue(9.0);
  EXPECT_EQ(grid->getControlParameter(0)->getParameterValue(), 9.0);

  auto cd = copy.getDurationPointer();
  ASSERT_NE(cd, nullptr);
  // The duration is a separate object with the same value, flags and upper bound, but its index
  // starts again at -1 instead of the source's 5.
  EXPECT_NE(cd, d);
  EXPECT_EQ(cd->getParameterValue(), 4.0);
  EXPECT_FALSE(cd->getWithSensitivity());
  EXPECT_FALSE(cd->getIsDecisionVariable());
  EXPECT_FALSE(cd->getParameterSensActivity());
  EXPECT_EQ(cd->getParameterUpperBound(), 8.0);
  EXPECT_EQ(cd->getParameterIndex(), -1);
  copy.setDurationValue(1.0);
  EXPECT_EQ(grid->getDurationValue(), 4.0);

  grid->setAllParameterBounds(-1.0, 1.0);
  // Setting common bounds clears the flag that the individual bounds had set.
  EXPECT_FALSE(grid->getHaveIndividualBoundsBeenSet());
  EXPECT_EQ(grid->getControlParameter(1)->getParameterLowerBound(), -1.0);

  grid->setAllParameterScalingbounds(0.0, 2.0);
  grid->setAllParametersWithoutSens();
  grid->setAllParametersNotDecisionVars();
  for (auto const& p : grid->getAllControlParameter()) {
    EXPECT_EQ(p->getParameterUpperScaling(), 2.0);
    EXPECT_FALSE(p->getWithSensitivity());
    EXPECT_FALSE(p->getIsDecisionVariable());
  }
  ParameterizationGrid noDuration(2, PIECEWISE_CONSTANT);
  EXPECT_EQ(ParameterizationGrid(&noDuration).getDurationPointer(), nullptr);
}

TEST(OriginalParameterizationGrid, MembersUpdateAndDerivatives)
{
  auto base = makeGrid({0, 1}, PIECEWISE_CONSTANT, {1}, 1.0);
  OriginalParameterizationGrid og(base.get());
  auto g0 = makeGrid({0, 1}, PIECEWISE_CONSTANT, {1}, 1.0);
  auto g1 = makeGrid({0, 1}, PIECEWISE_CONSTANT, {1}, 1.0);
  auto g2 = makeGrid({0, 1}, PIECEWISE_CONSTANT, {1}, 1.0);
  auto a = makeGrid({0, 1}, PIECEWISE_CONSTANT, {1}, 1.0);
  auto b = makeGrid({0, 1}, PIECEWISE_CONSTANT, {1}, 1.0);
  og.insertParameterizationGrid(0, g0, nullptr);
  og.insertParameterizationGrid(1, g1, nullptr); // no member with index 1 yet: unchanged
  ASSERT_EQ(og.getNumParameterizationGrids(), 1u);
  // Replaces the member at index 0 by the first grid and puts the second right after it, giving
  // g0, g1. The next two calls lead to g0, g1, g2 and then g0, a, b, g2, with the later members
  // renumbered.
  og.insertParameterizationGrid(0, g0, g1);
  og.insertParameterizationGrid(1, g1, g2);
  og.insertParameterizationGrid(1, a, b);
  auto const& m = og.getMembers();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].index, 0u);
  EXPECT_EQ(m[0].grid, g0);
  EXPECT_EQ(m[1].index, 1u);
  EXPECT_EQ(m[1].grid, a);
  EXPECT_EQ(m[2].index, 2u);
  EXPECT_EQ(m[2].grid, b);
  EXPECT_EQ(m[3].index, 3u);
  EXPECT_EQ(m[3].grid, g2);
  og.changeIndices();
  EXPECT_EQ(og.getMembers()[0].index, 1u);
  EXPECT_EQ(og.getMembers()[3].index, 4u);

  // update: members of durations 2 and 3, grids {0, 0.5, 1} (two parameters) and {0, 1} (a substitute).
  auto first = makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {4, 6}, 2.0);
  auto second = makeGrid({0, 1}, PIECEWISE_CONSTANT, {}, 3.0);
  // The single interval of this grid needs one parameter, here a substitute built on the second
  // parameter of the first grid.
  second->setAllControlParameter({std::make_shared<SubstituteParameter>(first->getControlParameter(1),
                                                                        first->getControlParameter(1), 1.0)});
  OriginalParameterizationGrid user(first.get());
  user.insertParameterizationGrid(0, first, nullptr);
  user.insertParameterizationGrid(0, first, second);
  user.update();
  EXPECT_DOUBLE_EQ(user.getDurationValue(), 5.0);
  auto x = user.getDiscretizationGrid();
  ASSERT_EQ(x.size(), 3u);
  EXPECT_DOUBLE_EQ(x[0], 0.0);
  // The inner point 0.5 of the first member lies at time 0.5 * 2 = 1 of 5 in total, hence 0.2. The
  // joint between the members, 2 / 5 = 0.4, does not appear among the points.
  EXPECT_DOUBLE_EQ(x[1], 0.2);
  EXPECT_DOUBLE_EQ(x[2], 1.0); // not rewritten
  EXPECT_DOUBLE_EQ(user.sumUpDurations(0), 0.0);
  // Sums the durations of the members before the given one, so member 1 starts at 2.
  EXPECT_DOUBLE_EQ(user.sumUpDurations(1), 2.0);
  // The members hold three control parameters between them, yet the count is 2.
  EXPECT_EQ(user.getNumParameters(), 2u);

  // Slopes and hat functions on the original points.
  auto lin = makeGrid({0, 0.4, 1}, PIECEWISE_LINEAR, {1, 3, 0}, 1.0);
  OriginalParameterizationGrid olin(lin.get());
  auto ps = olin.getAllControlParameter();
  for (unsigned i = 0; i < 3; ++i) ps[i]->setParameterIndex(static_cast<int>(i + 4));
  EXPECT_DOUBLE_EQ(olin.getSplineDerivative({4, 5}), (3.0 - 1.0) / 0.4);
  EXPECT_DOUBLE_EQ(olin.getSplineDerivative({5, 6}), (0.0 - 3.0) / 0.6);
  // The list names parameter indices here, not positions. At 0.1 in the interval from 0 to 0.4 the
  // left weight is 1 - 0.1 / 0.4 = 0.75 and the right one 0.25; an index outside the list gives 0.
  EXPECT_DOUBLE_EQ(olin.evaldSpline(0.1, 4, {4, 5}), 0.75);
  EXPECT_DOUBLE_EQ(olin.evaldSpline(0.1, 5, {4, 5}), 0.25);
  EXPECT_EQ(olin.evaldSpline(0.1, 6, {4, 5}), 0.0);
  OriginalParameterizationGrid opc(makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 1.0).get());
  EXPECT_EQ(opc.getSplineDerivative({0}), 0.0);
  // No parameter was given index 7, so the answer follows from the list alone: 1 for an index in
  // it, 0 otherwise.
  EXPECT_EQ(opc.evaldSpline(0.3, 7, {7}), 1.0);
  EXPECT_EQ(opc.evaldSpline(0.3, 8, {7}), 0.0);
}
