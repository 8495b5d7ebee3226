// Controls and time-invariant parameters from their resolved inputs: grids, bounds, values,
// durations and sensitivity flags; joining the grids of continuous controls.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DriverTestSupport.hpp"
#include "integrators/ControlFactory.hpp"
#include "parameterization/ScalingUtils.hpp"

using namespace dtest;

namespace
{
// Samples the control's profile at the given stage times and compares it pointwise with a
// closed-form function. The 1e-12 tolerance absorbs rounding in the interpolation and in mapping
// stage time to normalized grid time.
void expectValues(Control const& c, std::vector<double> const& times, std::function<double(double)> const& expected,
                  std::string const& where)
{
  const std::vector<double> values = c.calculateControlValues(times);
  // Guards the indexing below. A failed ASSERT leaves this helper but not the test that called it,
  // so later checks in that test still run.
  ASSERT_EQ(values.size(), times.size()) << where;
  for (std::size_t k = 0; k < times.size(); ++k) {
    EXPECT_NEAR(values[k], expected(times[k]), 1e-12) << where << " at t = " << times[k];
  }
}

// Linear interpolation through (t0, v0) and (t1, v1).
double line(double t, double t0, double v0, double t1, double v1) { return v0 + (v1 - v0) * (t - t0) / (t1 - t0); }
} // namespace

// Uses one constant and one linear grid so that both parameter counts, both sources of bounds and
// both duration settings show up in a single control.
TEST(ControlFactory, PlainControlTakesGridsBoundsValuesAndDurations)
{
  ParameterInput input = parameterInput(ParameterInput::CONTROL, 2, 4, 0.0);
  // These replace the wide -100 to 100 defaults of parameterInput, so a bound found on a parameter
  // below must have come from here.
  input.lowerBound = -1.0;
  input.upperBound = 2.0;
  input.lowerScaling = 0.5;
  input.upperScaling = 3.0;
  GridInput first = gridInput(PWC, {0.0, 0.5, 1.0}, {0.3, 0.7}, 1.5);
  first.pcresolution = 2;
  GridInput second = gridInput(PWL, {0.0, 0.25, 1.0}, {1.0, 1.5, 0.2}, 0.5);
  // Bounds given per parameter take precedence over the control-wide -1 and 2. The first grid has
  // none and falls back to the control-wide pair.
  second.lowerBounds = {0.0, 0.1, 0.2};
  second.upperBounds = {1.0, 1.1, 1.2};
  second.hasFreeDuration = true;
  input.grids = {first, second};

  const Control c = ControlFactory().createControl(input);
  EXPECT_EQ(c.getEsoIndex(), 4u);
  EXPECT_EQ(c.getLowerBound(), -1.0);
  EXPECT_EQ(c.getUpperBound(), 2.0);
  EXPECT_EQ(c.getLowerScaling(), 0.5);
  EXPECT_EQ(c.getUpperScaling(), 3.0);
  EXPECT_FALSE(c.getIsInvariant());
  ASSERT_EQ(c.getNumParameterizationGrids(), 2u);

  auto g0 = c.getParameterizationGrid(0);
  EXPECT_EQ(g0->getControlType(), PIECEWISE_CONSTANT);
  EXPECT_EQ(g0->getDiscretizationGrid(), (std::vector<double>{0.0, 0.5, 1.0}));
  EXPECT_EQ(g0->getPCresolution(), 2);
  // A constant grid has one parameter per interval, a linear grid one per time point. The same
  // three points therefore give two parameters here and three in the second grid.
  ASSERT_EQ(g0->getAllControlParameter().size(), 2u) << "three time points give two intervals";
  for (auto const& p : g0->getAllControlParameter()) {
    EXPECT_EQ(p->getParameterLowerBound(), -1.0);
    EXPECT_EQ(p->getParameterUpperBound(), 2.0);
    EXPECT_EQ(p->getParameterLowerScaling(), 0.5);
    EXPECT_EQ(p->getParameterUpperScaling(), 3.0);
  }
  EXPECT_EQ(g0->getDurationValue(), 1.5);
  // The control has sensType 2, yet this duration stays fixed: whether a duration is free depends
  // on its grid's hasFreeDuration, not on the control's sensitivity type.
  EXPECT_FALSE(g0->getDurationPointer()->getWithSensitivity());
  EXPECT_FALSE(g0->getDurationPointer()->getIsDecisionVariable());

  auto g1 = c.getParameterizationGrid(1);
  EXPECT_EQ(g1->getControlType(), PIECEWISE_LINEAR);
  ASSERT_EQ(g1->getAllControlParameter().size(), 3u);
  for (unsigned k = 0; k < 3; ++k) {
    EXPECT_EQ(g1->getControlParameter(k)->getParameterLowerBound(), second.lowerBounds[k]);
    EXPECT_EQ(g1->getControlParameter(k)->getParameterUpperBound(), second.upperBounds[k]);
  }
  EXPECT_EQ(g1->getDurationValue(), 0.5);
  EXPECT_TRUE(g1->getDurationPointer()->getWithSensitivity());
  EXPECT_TRUE(g1->getDurationPointer()->getIsDecisionVariable());

  // The profile: 0.3 then 0.7 over [0, 1.5], then linear 1 -> 1.5 -> 0.2 at 1.5, 1.625, 2.
  expectValues(c, {0.2, 0.9, 1.55, 1.8}, [](double t) {
    // Grid points are normalized, so the switch lies at 0.5 * 1.5 = 0.75. In the second grid the
    // inner point 0.25 lands at 1.5 + 0.25 * 0.5 = 1.625. The sampled times keep clear of the
    // jumps, so nothing is asserted about the value exactly at one.
    if (t < 0.75) return 0.3;
    if (t < 1.5) return 0.7;
    if (t < 1.625) return line(t, 1.5, 1.0, 1.625, 1.5);
    return line(t, 1.625, 1.5, 2.0, 0.2);
  }, "plain control");
}

// Type 0 asks for nothing, 1 for sensitivities, and 2 for sensitivities plus a decision variable.
// A fixed grid overrides types 1 and 2 and clears both flags.
TEST(ControlFactory, SensitivityTypesAndFixedGridsSetTheParameterFlags)
{
  struct Case
  {
    ParameterInput::ParameterType type;
    int sensType;
    bool isFixed;
    bool withSensitivity;
    bool isDecisionVariable;
  };
  const std::vector<Case> cases = {
      {ParameterInput::CONTROL, 0, false, false, false},
      {ParameterInput::CONTROL, 1, false, true, false},
      {ParameterInput::CONTROL, 2, false, true, true},
      {ParameterInput::CONTROL, 2, true, false, false},
      {ParameterInput::CONTROL, 1, true, false, false},
      {ParameterInput::TIME_INVARIANT, 0, false, false, false},
      {ParameterInput::TIME_INVARIANT, 1, false, true, false},
      {ParameterInput::TIME_INVARIANT, 2, false, true, true},
  };
  for (auto const& k : cases) {
    GridInput grid = gridInput(PWL, {0.0, 0.5, 1.0}, {1.0, 2.0, 3.0}, 2.0);
    grid.isFixed = k.isFixed;
    const ParameterInput input = parameterInput(k.type, k.sensType, 1, 0.5, {grid});
    // Going through createControlVector lets the record's type choose between the plain control
    // and the time-invariant parameter, so one loop covers both.
    const Control c = ControlFactory().createControlVector({input}).front();
    const std::string where = "type " + std::to_string(k.type) + " sensType " + std::to_string(k.sensType) +
                              (k.isFixed ? " fixed" : "");
    // Without a parameter the loop below would pass without checking anything.
    ASSERT_FALSE(allParameters(c).empty()) << where;
    for (auto const& p : allParameters(c)) {
      EXPECT_EQ(p->getWithSensitivity(), k.withSensitivity) << where;
      EXPECT_EQ(p->getIsDecisionVariable(), k.isDecisionVariable) << where;
    }
  }
}

TEST(ControlFactory, TimeInvariantParameterIsOneConstantIntervalOverTheFirstGridDuration)
{
  // The points and the values 7, 8 and 9 are decoys: they must not reach the result. What is taken
  // from this grid is its duration, 2.5, while the parameter's value is the record's own 0.8.
  GridInput grid = gridInput(PWL, {0.0, 0.3, 1.0}, {7.0, 8.0, 9.0}, 2.5);
  grid.hasFreeDuration = true;
  ParameterInput input = parameterInput(ParameterInput::TIME_INVARIANT, 2, 3, 0.8, {grid});
  input.lowerBound = 0.1;
  input.upperBound = 1.5;
  // Just the upper scaling is set, which shows that a missing lower scaling is passed on as
  // missing and not filled with a default.
  input.upperScaling = 2.0;

  const Control c = ControlFactory().createTimeInvariantParameter(input);
  EXPECT_TRUE(c.getIsInvariant());
  EXPECT_EQ(c.getEsoIndex(), 3u);
  ASSERT_EQ(c.getNumParameterizationGrids(), 1u);
  auto g = c.getParameterizationGrid(0);
  EXPECT_EQ(g->getControlType(), PIECEWISE_CONSTANT);
  EXPECT_EQ(g->getDiscretizationGrid(), (std::vector<double>{0.0, 1.0}));
  ASSERT_EQ(g->getAllControlParameter().size(), 1u);
  auto p = g->getControlParameter(0);
  EXPECT_EQ(p->getParameterValue(), 0.8);
  EXPECT_EQ(p->getParameterLowerBound(), 0.1);
  EXPECT_EQ(p->getParameterUpperBound(), 1.5);
  EXPECT_EQ(p->getParameterUpperScaling(), 2.0);
  EXPECT_FALSE(p->getParameterLowerScaling().has_value());
  EXPECT_EQ(g->getDurationValue(), 2.5);
  // The same hasFreeDuration = true frees the duration of a plain control's grid, so the two
  // creation paths differ here on purpose of the expectation.
  EXPECT_FALSE(g->getDurationPointer()->getWithSensitivity()) << "the grid's own duration flag is not used";
  EXPECT_FALSE(g->getDurationPointer()->getIsDecisionVariable());
  expectValues(c, {0.0, 1.0, 2.4}, [](double) { return 0.8; }, "invariant");
}

TEST(ControlFactory, InputsWithoutAUsableGridAreRefused)
{
  ParameterInput invariant = invariantInput(3, 2, 0.8, 1.0);
  // The duration of a time-invariant parameter comes from its first grid, so without a grid there
  // is nothing to build the interval from.
  invariant.grids.clear();
  EXPECT_THROW(ControlFactory().createTimeInvariantParameter(invariant), std::invalid_argument);
  // Zero points or one point span no interval. An empty value list is the matching count for a
  // constant grid with one point, so the refusal is due to the points and not to a wrong number of
  // values.
  for (std::vector<double> points : {std::vector<double>{}, std::vector<double>{0.0}}) {
    EXPECT_THROW(ControlFactory().createControl(controlInput(2, 2, gridInput(PWC, points, {}, 1.0))),
                 std::invalid_argument)
        << points.size() << " time points";
  }
}

// Entry i of the result belongs to entry i of the input. Initial values and durations still take
// up a slot, as a control without grids, so that positions stay aligned.
TEST(ControlFactory, ControlVectorKeepsInputOrderAndLeavesInitialsAndDurationsEmpty)
{
  const GridInput grid = gridInput(PWC, {0.0, 0.5, 1.0}, {1.0, 2.0}, 1.0);
  const std::vector<ParameterInput> inputs = {
      initialInput(0, 2, 1.0),
      parameterInput(ParameterInput::CONTROL, 2, 5, 0.0, {grid}),
      durationInput(1.0, 0),
      invariantInput(6, 2, 0.25, 1.0),
      parameterInput(ParameterInput::CONTINUOUS_CONTROL, 2, 7, 0.0, {grid}),
  };
  const std::vector<Control> controls = ControlFactory().createControlVector(inputs);
  // Guards the fixed indices used below.
  ASSERT_EQ(controls.size(), 5u);
  EXPECT_EQ(controls[0].getNumParameterizationGrids(), 0u);
  EXPECT_EQ(controls[2].getNumParameterizationGrids(), 0u);
  EXPECT_EQ(controls[1].getEsoIndex(), 5u);
  EXPECT_EQ(controls[1].getNumParameterizationGrids(), 1u);
  EXPECT_FALSE(controls[1].getIsInvariant());
  EXPECT_EQ(controls[3].getEsoIndex(), 6u);
  EXPECT_TRUE(controls[3].getIsInvariant());
  EXPECT_EQ(controls[4].getEsoIndex(), 7u);
  // With a single grid there is no neighbour to join, so a continuous control keeps its constant
  // type instead of becoming linear.
  ASSERT_EQ(controls[4].getNumParameterizationGrids(), 1u) << "one grid takes the plain path";
  EXPECT_EQ(controls[4].getParameterizationGrid(0)->getControlType(), PIECEWISE_CONSTANT);
}

// Checks the merged records directly, before any control is built from them. Two neighbouring
// constant grids are not joined with each other, and a linear grid takes in the constant grid
// right next to it.
TEST(ControlFactory, JoiningGridsMakesOneLinearGridOfEveryRunALinearGridTouches)
{
  // Distinct numbers make the origin of each merged value visible, including which value is
  // dropped at a join.
  const double a = 1, b = 2, c = 3, d = 4, e = 5, f = 6, g = 7, h = 8;
  struct Merged
  {
    int type;
    std::vector<double> points;
    std::vector<double> values;
    // Sum of the durations of the grids that went into this one.
    double duration;
  };
  struct Case
  {
    std::string name;
    std::vector<GridInput> grids;
    std::vector<Merged> expected;
  };
  // Points are rescaled by duration: with durations 1 and 3 the first grid's 0.5 becomes 0.5 * 1 /
  // 4 = 0.125 and the second's becomes (1 + 0.5 * 3) / 4 = 0.625. A constant piece repeats its
  // last value at its end, giving a, b, b. At a join the constant piece's value wins over the
  // linear one's, so c is dropped; between two linear grids the later grid's first value wins.
  const std::vector<Case> cases = {
      {"constant then linear",
       {gridInput(PWC, {0, 0.5, 1}, {a, b}, 1.0), gridInput(PWL, {0, 0.5, 1}, {c, d, e}, 3.0)},
       {{PWL, {0, 0.125, 0.25, 0.625, 1}, {a, b, b, d, e}, 4.0}}},
      {"linear then constant",
       {gridInput(PWL, {0, 0.5, 1}, {c, d, e}, 1.0), gridInput(PWC, {0, 0.5, 1}, {a, b}, 1.0)},
       {{PWL, {0, 0.25, 0.5, 0.75, 1}, {c, d, a, b, b}, 2.0}}},
      {"linear then linear",
       {gridInput(PWL, {0, 0.5, 1}, {c, d, e}, 1.0), gridInput(PWL, {0, 0.5, 1}, {f, g, h}, 1.0)},
       {{PWL, {0, 0.25, 0.5, 0.75, 1}, {c, d, f, g, h}, 2.0}}},
      {"constant, linear, constant",
       {gridInput(PWC, {0, 0.5, 1}, {a, b}, 1.0), gridInput(PWL, {0, 0.5, 1}, {c, d, e}, 2.0),
        gridInput(PWC, {0, 0.5, 1}, {f, g}, 1.0)},
       {{PWL, {0, 0.125, 0.25, 0.5, 0.75, 0.875, 1}, {a, b, b, d, f, g, g}, 4.0}}},
      {"two constant grids stay apart",
       {gridInput(PWC, {0, 0.5, 1}, {a, b}, 1.0), gridInput(PWC, {0, 0.25, 1}, {c, d}, 2.0)},
       {{PWC, {0, 0.5, 1}, {a, b}, 1.0}, {PWC, {0, 0.25, 1}, {c, d}, 2.0}}},
      {"constant, then constant joined with linear",
       {gridInput(PWC, {0, 0.5, 1}, {a, b}, 1.0), gridInput(PWC, {0, 0.5, 1}, {c, d}, 1.0),
        gridInput(PWL, {0, 0.5, 1}, {e, f, g}, 2.0)},
       {{PWC, {0, 0.5, 1}, {a, b}, 1.0}, {PWL, {0, 1.0 / 6, 1.0 / 3, 2.0 / 3, 1}, {c, d, d, f, g}, 3.0}}},
  };
  for (auto const& k : cases) {
    ParameterInput input = parameterInput(ParameterInput::CONTINUOUS_CONTROL, 1, 9, 0.5, k.grids);
    input.lowerScaling = 0.25;
    // Set on the first grid alone, so finding them on the first merged grid shows where they were
    // taken from.
    input.grids.front().pcresolution = 3;
    input.grids.front().hasFreeDuration = true;
    const ParameterInput merged = ControlFactory().mergeInputGridsIntoOne(input);
    EXPECT_EQ(merged.type, input.type) << k.name;
    EXPECT_EQ(merged.sensType, input.sensType) << k.name;
    EXPECT_EQ(merged.esoIndex, 9u) << k.name;
    EXPECT_EQ(merged.value, 0.5) << k.name;
    EXPECT_EQ(merged.lowerScaling, 0.25) << k.name;
    ASSERT_EQ(merged.grids.size(), k.expected.size()) << k.name;
    for (std::size_t m = 0; m < k.expected.size(); ++m) {
      auto const& got = merged.grids[m];
      auto const& want = k.expected[m];
      const std::string where = k.name + ", merged grid " + std::to_string(m);
      EXPECT_EQ(got.approximationType, want.type) << where;
      EXPECT_EQ(got.values, want.values) << where;
      // Exact comparison works because the durations are small whole numbers, whose sums have no
      // rounding error.
      EXPECT_EQ(got.duration, want.duration) << where;
      // The count rule of the input grids must also hold after merging: as many values as points
      // for linear, one fewer for constant.
      EXPECT_EQ(got.values.size(), got.timePoints.size() - (want.type == PWL ? 0 : 1)) << where;
      ASSERT_EQ(got.timePoints.size(), want.points.size()) << where;
      for (std::size_t j = 0; j < want.points.size(); ++j) {
        // Points such as 1/6 and 2/3 come out of a division by the total duration, so they are
        // compared with a tolerance.
        EXPECT_NEAR(got.timePoints[j], want.points[j], 1e-15) << where << " point " << j;
      }
      // None of the inputs has bounds per parameter, and merging must then leave the lists empty
      // rather than fill them from the control-wide bounds.
      EXPECT_TRUE(got.lowerBounds.empty() && got.upperBounds.empty()) << where;
    }
    // Flags of a merged grid are those of the first grid of its run.
    EXPECT_EQ(merged.grids.front().pcresolution, 3) << k.name;
    EXPECT_TRUE(merged.grids.front().hasFreeDuration) << k.name;
  }
}

// Here one grid has its own bounds and the other does not, which forces the merge to fill the gap
// with the control-wide -9 and 9.
TEST(ControlFactory, JoinedGridsJoinTheirParameterBoundsLikeTheValues)
{
  GridInput constant = gridInput(PWC, {0, 0.5, 1}, {1, 2}, 1.0);
  constant.lowerBounds = {-1, -2};
  constant.upperBounds = {1, 2};
  GridInput linear = gridInput(PWL, {0, 0.5, 1}, {3, 4, 5}, 1.0);
  ParameterInput input = parameterInput(ParameterInput::CONTINUOUS_CONTROL, 2, 1, 0.0, {constant, linear});
  input.lowerBound = -9;
  input.upperBound = 9;
  const ParameterInput merged = ControlFactory().mergeInputGridsIntoOne(input);
  ASSERT_EQ(merged.grids.size(), 1u);
  // Position by position: -1 and -2 from the constant grid, -2 again for its repeated end value,
  // then -9 for the linear grid's second and third points. The bound of the linear grid's first
  // point disappears together with its value.
  EXPECT_EQ(merged.grids[0].lowerBounds, (std::vector<double>{-1, -2, -2, -9, -9}));
  EXPECT_EQ(merged.grids[0].upperBounds, (std::vector<double>{1, 2, 2, 9, 9}));

  // The bounds follow their parameters through the cut back into the input grids.
  const Control c = ControlFactory().createControl(input);
  ASSERT_EQ(c.getNumParameterizationGrids(), 2u);
  auto first = c.getParameterizationGrid(0)->getAllControlParameter();
  ASSERT_EQ(first.size(), 2u);
  // Merged position 1, which is the last parameter of the constant piece.
  EXPECT_EQ(first[1]->getParameterLowerBound(), -2);
  EXPECT_EQ(first[1]->getParameterUpperBound(), 2);
  auto second = c.getParameterizationGrid(1)->getAllControlParameter();
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0]->getParameterLowerBound(), -2) << "the linear piece starts at the constant piece's value";
  // Merged position 4, which took the control-wide upper bound.
  EXPECT_EQ(second[2]->getParameterUpperBound(), 9);
}

// Runs the whole path of createControl: grids are joined, then cut back into the input grids, with
// the parameter at a join shared by both sides.
TEST(ControlFactory, ContinuousControlHasNoJumpWhereALinearGridMeetsItsNeighbour)
{
  const double a = 1, b = 2, c = 3, d = 4, e = 5, f = 6, g = 7;
  struct Case
  {
    std::string name;
    std::vector<GridInput> grids;
    std::vector<double> times;
    std::function<double(double)> profile;
    // A parameter of a join: grid, position, and times on both sides that move with it.
    unsigned joinGrid;
    // Index of the parameter within joinGrid. In the linear-then-constant case it is 2, the last
    // point of the linear grid, which follows the constant grid's first value.
    unsigned joinPosition;
    // Times chosen so that the parameter carries enough weight. In the first case 1.5 lies a third
    // of the way from 1.0 to 2.5, so a change of 1 in b still moves the profile by 2/3.
    std::vector<double> movesWith;
    // A join's parameter counts once although it appears in two places. Constant then linear has 2
    // + 3 positions but 4 distinct parameters: a, b, d and e.
    std::size_t decisionVariables;
  };
  const std::vector<Case> cases = {
      {"constant then linear",
       {gridInput(PWC, {0, 0.5, 1}, {a, b}, 1.0), gridInput(PWL, {0, 0.5, 1}, {c, d, e}, 3.0)},
       {0.2, 0.7, 1.5, 2.0, 3.0, 3.9},
       [=](double t) {
         if (t < 0.5) return a;
         if (t < 1.0) return b;
         // The linear piece starts at b, not at its own c, and its inner point lies at 1 + 0.5 * 3
         // = 2.5.
         if (t < 2.5) return line(t, 1.0, b, 2.5, d);
         return line(t, 2.5, d, 4.0, e);
       },
       0, 1, {0.7, 1.5}, 4},
      {"linear then constant",
       {gridInput(PWL, {0, 0.5, 1}, {c, d, e}, 1.0), gridInput(PWC, {0, 0.5, 1}, {a, b}, 1.0)},
       {0.1, 0.4, 0.8, 1.2, 1.7},
       [=](double t) {
         if (t < 0.5) return line(t, 0.0, c, 0.5, d);
         // Ends at a, the first value of the following constant grid, instead of at e.
         if (t < 1.0) return line(t, 0.5, d, 1.0, a);
         if (t < 1.5) return a;
         return b;
       },
       0, 2, {0.8, 1.2}, 4},
      {"constant, linear, constant",
       {gridInput(PWC, {0, 0.5, 1}, {a, b}, 1.0), gridInput(PWL, {0, 0.5, 1}, {c, d, e}, 2.0),
        gridInput(PWC, {0, 0.5, 1}, {f, g}, 1.0)},
       {0.3, 0.8, 1.5, 2.5, 3.2, 3.8},
       [=](double t) {
         if (t < 0.5) return a;
         if (t < 1.0) return b;
         if (t < 2.0) return line(t, 1.0, b, 2.0, d);
         // Both ends of the linear grid give way to their constant neighbours: it starts at b and
         // ends at f, and just d remains of its own values.
         if (t < 3.0) return line(t, 2.0, d, 3.0, f);
         if (t < 3.5) return f;
         return g;
       },
       2, 0, {2.5, 3.2}, 5},
      {"two constant grids",
       {gridInput(PWC, {0, 0.5, 1}, {a, b}, 1.0), gridInput(PWC, {0, 0.5, 1}, {c, d}, 1.0)},
       {0.2, 0.7, 1.2, 1.7},
       [=](double t) { return t < 0.5 ? a : t < 1.0 ? b : t < 1.5 ? c : d; },
       1, 0, {1.2}, 4},
  };
  for (auto const& k : cases) {
    const ParameterInput input = parameterInput(ParameterInput::CONTINUOUS_CONTROL, 2, 2, 0.0, k.grids);
    const Control control = ControlFactory().createControl(input);
    ASSERT_EQ(control.getNumParameterizationGrids(), k.grids.size()) << k.name;
    for (unsigned i = 0; i < k.grids.size(); ++i) {
      auto grid = control.getParameterizationGrid(i);
      // The cast relies on the record codes and the ControlType enumerators having the same
      // numbers.
      EXPECT_EQ(grid->getControlType(), static_cast<ControlType>(k.grids[i].approximationType)) << k.name << " grid " << i;
      // After the cut a grid has as many parameters as its input had values, including a linear
      // grid whose end parameter is shared.
      EXPECT_EQ(grid->getAllControlParameter().size(), k.grids[i].values.size()) << k.name << " grid " << i;
      // Durations and points have been scaled to the merged grid and back, so they return with
      // rounding error and not bit for bit.
      EXPECT_NEAR(grid->getDurationValue(), k.grids[i].duration, 1e-14) << k.name << " grid " << i;
      ASSERT_EQ(grid->getDiscretizationGrid().size(), k.grids[i].timePoints.size()) << k.name << " grid " << i;
      for (std::size_t j = 0; j < k.grids[i].timePoints.size(); ++j) {
        EXPECT_NEAR(grid->getDiscretizationGrid()[j], k.grids[i].timePoints[j], 1e-12) << k.name << " grid " << i;
      }
    }
    expectValues(control, k.times, k.profile, k.name);
    EXPECT_EQ(distinctParameters(control).size(), k.decisionVariables) << k.name;

    // Moving the join's parameter moves the profile on both sides of the join.
    auto p = control.getParameterizationGrid(k.joinGrid)->getControlParameter(k.joinPosition);
    // Must be sampled before the parameter is changed, as the control reads its parameters through
    // shared pointers.
    const std::vector<double> before = control.calculateControlValues(k.movesWith);
    p->setParameterValue(p->getParameterValue() + 1.0);
    const std::vector<double> after = control.calculateControlValues(k.movesWith);
    for (std::size_t j = 0; j < before.size(); ++j) {
      // A copy of the parameter instead of a shared one would leave one side of the join unchanged
      // and fail here.
      EXPECT_GT(std::fabs(after[j] - before[j]), 0.1) << k.name << " at t = " << k.movesWith[j];
    }
  }
}

// A merged grid carries the flags of its first grid, so the cut has to restore each input grid's
// own setting.
TEST(ControlFactory, ContinuousControlGridDurationsAreFreeOnlyWhereTheirInputGridSaysSo)
{
  // The value 2 matches neither grid and stands for the case in which both durations are fixed.
  for (unsigned freeGrid : {0u, 1u, 2u}) {
    std::vector<GridInput> grids = {gridInput(PWC, {0, 0.5, 1}, {1, 2}, 1.0),
                                    gridInput(PWL, {0, 0.5, 1}, {3, 4, 5}, 3.0)};
    if (freeGrid < 2) {
      grids[freeGrid].hasFreeDuration = true;
    }
    const Control control =
        ControlFactory().createControl(parameterInput(ParameterInput::CONTINUOUS_CONTROL, 2, 2, 0.0, grids));
    ASSERT_EQ(control.getNumParameterizationGrids(), 2u);
    for (unsigned i = 0; i < 2; ++i) {
      auto duration = control.getParameterizationGrid(i)->getDurationPointer();
      EXPECT_EQ(duration->getIsDecisionVariable(), i == freeGrid) << "free grid " << freeGrid << ", grid " << i;
      EXPECT_EQ(duration->getWithSensitivity(), i == freeGrid) << "free grid " << freeGrid << ", grid " << i;
    }
  }
}

// A parameter acting on a narrow interval gets a larger scaling range, in proportion to the widest
// interval of its grid.
TEST(ControlFactory, ParametersOfUnequalIntervalsAreScaledByTheirWidthOnTopOfTheUsersScaling)
{
  ParameterInput input = parameterInput(ParameterInput::CONTROL, 2, 4, 0.0);
  input.lowerScaling = -1.0;
  input.upperScaling = 1.0;
  std::vector<double> even;
  // Computed as i / 12.0, the points have rounding errors, so the interval widths can differ in
  // their last bits. Such differences must not count as unequal intervals.
  for (int i = 0; i < 12; ++i) {
    even.push_back(i / 12.0);
  }
  even.push_back(1.0);
  input.grids = {gridInput(PWC, {0.0, 0.5, 0.75, 1.0}, {0.1, 0.2, 0.3}, 2.0),
                 gridInput(PWL, {0.0, 0.5, 0.75, 1.0}, {0.1, 0.2, 0.3, 0.4}, 1.0),
                 gridInput(PWC, even, std::vector<double>(12, 0.5), 3.0)};
  const Control c = ControlFactory().createControl(input);
  ASSERT_EQ(c.getNumParameterizationGrids(), 3u);

  // The user's range 2 times widest / own width.
  const std::vector<std::vector<double>> ranges = {{2.0, 4.0, 4.0}, {2.0, 8.0 / 3.0, 4.0, 4.0}};
  for (std::size_t g = 0; g < ranges.size(); ++g) {
    const auto parameters = c.getParameterizationGrid(static_cast<unsigned>(g))->getAllControlParameter();
    ASSERT_EQ(parameters.size(), ranges[g].size()) << g;
    for (std::size_t k = 0; k < parameters.size(); ++k) {
      const ScalingUtils::Scaling s = ScalingUtils::getScaling(*parameters[k]);
      EXPECT_DOUBLE_EQ(s.range(), ranges[g][k]) << g << ", " << k;
      // Scaling and unscaling must remain inverse to each other after the range has been widened.
      EXPECT_DOUBLE_EQ(s.unscale(s.scale(0.3)), 0.3) << g << ", " << k;
      // The user's own values are kept as given: they are what the output shows.
      EXPECT_EQ(parameters[k]->getParameterLowerScaling(), -1.0);
      EXPECT_EQ(parameters[k]->getParameterUpperScaling(), 1.0);
    }
  }
  // Equal intervals keep exactly the user's scaling.
  const ScalingUtils::Scaling user(-1.0, 1.0);
  for (auto const& p : c.getParameterizationGrid(2)->getAllControlParameter()) {
    const ScalingUtils::Scaling s = ScalingUtils::getScaling(*p);
    // Compared exactly, not within a tolerance: on an even grid the width factor must have no
    // effect at all.
    EXPECT_EQ(s.range(), user.range());
    for (double x : {-0.7, 0.1, 1.0 / 3.0}) {
      EXPECT_EQ(s.scale(x), user.scale(x));
      EXPECT_EQ(s.unscale(x), user.unscale(x));
    }
  }
}
