// Classification of controls and path constraints at their bounds, their arcs in time and the
// arc structure of a stage.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AdaptationTestSupport.hpp"

namespace
{
using atest::Probe;
using Intervals = IterativeDynOpt::Intervals;

// Builds one grid of a control. In these tests type 1 carries one value per interval and type 2
// one value per point, so callers must match the lengths themselves. The multipliers are zeros,
// one per value, because the classification yields one activity per multiplier.
RuvoOutput::ParameterGridOutput gridOutput(int type, std::vector<double> points, std::vector<double> values,
                                           double duration)
{
  RuvoOutput::ParameterGridOutput g;
  g.approximationType = type;
  g.timePoints = std::move(points);
  g.values = std::move(values);
  g.lagrangeMultipliers.assign(g.values.size(), 0.0);
  g.duration = duration;
  return g;
}

// The bounds belong to the whole control, while its grids follow one another in time, each with
// its own duration.
RuvoOutput::ParameterOutput controlOutput(int esoIndex, std::vector<RuvoOutput::ParameterGridOutput> grids,
                                          double lower, double upper)
{
  RuvoOutput::ParameterOutput p;
  p.esoIndex = esoIndex;
  p.grids = std::move(grids);
  p.lowerBound = lower;
  p.upperBound = upper;
  return p;
}

void expectIntervals(Intervals const& actual, Intervals const& expected, std::string const& what)
{
  // A fatal assertion leaves only this helper, which is enough to keep the loop from indexing past
  // a shorter list; the calling test goes on with its next case.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_DOUBLE_EQ(actual[k].start, expected[k].start) << what << " interval " << k;
    EXPECT_DOUBLE_EQ(actual[k].end, expected[k].end) << what << " interval " << k;
    EXPECT_EQ(actual[k].activity, expected[k].activity) << what << " interval " << k;
    EXPECT_EQ(actual[k].isArc, expected[k].isArc) << what << " interval " << k;
  }
}

// The default bounds 0 and 1 let most callers express activity through the value and the
// multiplier alone.
RuvoOutput::ConstraintOutput constraintOutput(int esoIndex, double time, double value, double multiplier,
                                              double lower = 0.0, double upper = 1.0)
{
  RuvoOutput::ConstraintOutput c;
  c.esoIndex = esoIndex;
  c.timePoint = time;
  c.value = value;
  c.lagrangeMultiplier = multiplier;
  c.lowerBound = lower;
  c.upperBound = upper;
  return c;
}
} // namespace

TEST(ControlActivity, ValuesAreClassifiedAgainstBothBoundsWithLowerFirst)
{
  Probe probe;
  struct Case
  {
    double value, lower, upper;
    ConstraintActivity expected;
  };
  // The second and third values bracket the tolerance of 1e-7: 0.99999995 lies 5e-8 below the
  // upper bound and counts as active, while 1 - 1.5e-7 lies 1.5e-7 below it and does not.
  const std::vector<Case> cases = {
      {0.0, 0.0, 1.0, LOWER_BOUND_ACTIVE},
      {0.99999995, 0.0, 1.0, UPPER_BOUND_ACTIVE},
      {1.0 - 1.5e-7, 0.0, 1.0, SENSITIVITY_SEEKING},
      {0.5, 0.0, 1.0, SENSITIVITY_SEEKING},
      // Halfway between bounds less than 2e-7 apart: within 1e-7 of both, the lower wins.
      {0.5e-7, 0.0, 1e-7, LOWER_BOUND_ACTIVE},
  };
  for (auto const& c : cases) {
    // One grid with one value must give one list with one entry; the assertions on both sizes
    // protect the indexing that follows them.
    const auto result = probe.checkControlAcitivity({gridOutput(1, {0, 1}, {c.value}, 1.0)}, c.lower, c.upper);
    ASSERT_EQ(result.size(), 1u);
    ASSERT_EQ(result[0].size(), 1u);
    EXPECT_EQ(result[0][0], c.expected) << c.value;
  }
  // One activity per multiplier: none without multipliers, two for three values and two multipliers.
  auto noMultipliers = gridOutput(1, {0, 0.5, 1}, {0, 1}, 1.0);
  // gridOutput has filled in two zeros, which must go for the grid to count as having no
  // multipliers.
  noMultipliers.lagrangeMultipliers.clear();
  auto twoMultipliers = gridOutput(2, {0, 0.5, 1}, {0, 0.5, 1}, 1.0);
  // The third value, 1, sits at the upper bound but has no multiplier, so no UPPER_BOUND_ACTIVE
  // may show up in the expected list.
  twoMultipliers.lagrangeMultipliers = {0.0, 0.0};
  const auto counts = probe.checkControlAcitivity({noMultipliers, twoMultipliers}, 0.0, 1.0);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_TRUE(counts[0].empty());
  EXPECT_EQ(counts[1], (std::vector<ConstraintActivity>{LOWER_BOUND_ACTIVE, SENSITIVITY_SEEKING}));
}

TEST(ControlActivity, IntervalsOfOneControlAreMergedIntoArcs)
{
  Probe probe;
  const auto U = UPPER_BOUND_ACTIVE;
  const auto L = LOWER_BOUND_ACTIVE;
  const auto S = SENSITIVITY_SEEKING;
  struct Case
  {
    std::string what;
    RuvoOutput::ParameterOutput control;
    Intervals expected;
  };
  // isArc marks a run of at least two like neighbours. The upper run of the first case joins two
  // such intervals before it absorbs the interior one, hence true; in the second case the interval
  // from 1 to 3 is a single upper one that absorbed a neighbour, and it stays false.
  const std::vector<Case> cases = {
      // Upper, upper, interior, lower on four equal intervals of a grid lasting 4: the lone
      // interior interval is absorbed by its predecessor.
      {"four intervals", controlOutput(0, {gridOutput(1, {0, 0.25, 0.5, 0.75, 1}, {1, 1, 0.5, 0}, 4.0)}, 0, 1),
       {{0, 3, U, true}, {3, 4, L, false}}},
      // A lone interior interval is absorbed only between others, and the neighbours of one kind
      // that the absorption leaves are not merged again.
      {"interior at the ends",
       controlOutput(0, {gridOutput(1, {0, 0.2, 0.4, 0.6, 0.8, 1}, {0.5, 1, 0.5, 1, 0.5}, 5.0)}, 0, 1),
       {{0, 1, S, false}, {1, 3, U, false}, {3, 4, U, false}, {4, 5, S, false}}},
      // Two grids ending and starting with the same activity merge into one arc.
      {"two grids",
       controlOutput(0, {gridOutput(1, {0, 0.5, 1}, {0, 1}, 2.0), gridOutput(1, {0, 0.5, 1}, {1, 0}, 2.0)}, 0, 1),
       {{0, 1, L, false}, {1, 3, U, true}, {3, 4, L, false}}},
      // A piecewise-linear grid: point intervals whose gaps close at the midpoints.
      {"piecewise linear", controlOutput(0, {gridOutput(2, {0, 0.5, 1}, {1, 1, 0}, 2.0)}, 0, 1),
       {{0, 1.5, U, true}, {1.5, 2, L, false}}},
  };
  for (auto const& c : cases) {
    // The intervals are built in two steps, first one activity per value for each grid, then the
    // merging, which needs the control again for its time points and durations.
    const auto classes = probe.checkControlAcitivity(c.control.grids, c.control.lowerBound, c.control.upperBound);
    expectIntervals(probe.activeControlIntervals(c.control, classes), c.expected, c.what);
  }
}

// Each control gets the other's switching time as an extra boundary, so that intervals of
// different controls can be compared one by one. The split pieces keep their activity and are not
// marked as arcs.
TEST(ControlActivity, StageControlsShareTheirSwitchingTimes)
{
  Probe probe;
  // Switching at 1.0 and at 2.5 on [0, 4]: afterwards both controls have boundaries at both.
  auto first = controlOutput(3, {gridOutput(1, {0, 0.25, 1}, {1, 0}, 4.0)}, 0, 1);
  // The relative point 0.625 on a grid lasting 4 is the switching time 2.5, just as 0.25 in the
  // first control is 1.0.
  auto second = controlOutput(5, {gridOutput(1, {0, 0.625, 1}, {0, 1}, 4.0)}, 0, 1);
  auto invariant = controlOutput(7, {gridOutput(1, {0, 1}, {0.3}, 4.0)}, 0, 1);
  // An invariant control has no switching to report and must be absent from the result, which is
  // why only two entries are expected below.
  invariant.isInvariant = true;
  const StageIntervalActivity activity = probe.getControlActivity({first, second, invariant});
  ASSERT_EQ(activity.size(), 2u);
  expectIntervals(activity.at(3),
                  {{0, 1, UPPER_BOUND_ACTIVE, false}, {1, 2.5, LOWER_BOUND_ACTIVE, false},
                   {2.5, 4, LOWER_BOUND_ACTIVE, false}},
                  "control 3");
  expectIntervals(activity.at(5),
                  {{0, 1, LOWER_BOUND_ACTIVE, false}, {1, 2.5, LOWER_BOUND_ACTIVE, false},
                   {2.5, 4, UPPER_BOUND_ACTIVE, false}},
                  "control 5");

  // The arc structure collapses repetitions and is keyed by the control inputs' model indices.
  const StageControlStructure structure =
      probe.getArcStructure(activity, {atest::control(3, {}), atest::control(5, {})});
  // Splitting gave control 3 the sequence upper, lower, lower and control 5 lower, lower, upper;
  // each repeated lower activity shrinks to one entry.
  EXPECT_EQ(structure.at(3), (std::vector<ConstraintActivity>{UPPER_BOUND_ACTIVE, LOWER_BOUND_ACTIVE}));
  EXPECT_EQ(structure.at(5), (std::vector<ConstraintActivity>{LOWER_BOUND_ACTIVE, UPPER_BOUND_ACTIVE}));
}

TEST(ControlActivity, IntervalSearchHelpers)
{
  Probe probe;
  const Intervals one{{0, 4, UPPER_BOUND_ACTIVE, true}};
  const Intervals three{{0, 1, UPPER_BOUND_ACTIVE, true}, {1, 2, LOWER_BOUND_ACTIVE, true},
                        {2, 4, UPPER_BOUND_ACTIVE, true}};
  // With several intervals the expected answer is true at 0.5, inside the first one, but false at
  // the boundary 1.0 and at the final time 4.0.
  EXPECT_TRUE(probe.findEntryOrExit(one, 1.0));
  EXPECT_FALSE(probe.findEntryOrExit(three, 1.0));
  EXPECT_FALSE(probe.findEntryOrExit(three, 4.0));
  EXPECT_TRUE(probe.findEntryOrExit(three, 0.5));
  // Positions count from 1: time 1.5 lies in the second interval, from 1 to 2, and gives 2.
  EXPECT_EQ(probe.findEntryPosition(one, 2.0), 1u);
  EXPECT_EQ(probe.findEntryPosition(three, 0.5), 1u);
  EXPECT_EQ(probe.findEntryPosition(three, 1.5), 2u);
  EXPECT_EQ(probe.findEntryPosition(three, 3.0), 3u);
  // Each point is multiplied by 2 and shifted by 3, so 0.5 becomes 0.5 * 2 + 3 = 4.
  EXPECT_EQ(probe.rescaleGrid({0, 0.5, 1}, 2.0, 3.0), (std::vector<double>{3, 4, 5}));
  const std::vector<FactoryInput::ParameterInput> controls{atest::control(4, {}), atest::control(2, {}),
                                                           atest::control(4, {})};
  // Index 4 occurs at positions 0 and 2 and the last one wins; an index that does not occur gives
  // the largest 32-bit value.
  EXPECT_EQ(probe.findControlIndex(controls, 4), 2u);
  EXPECT_EQ(probe.findControlIndex(controls, 9), std::numeric_limits<std::uint32_t>::max());
}

TEST(ControlActivity, ArcStructuresCompareByPositionNotByKey)
{
  Probe probe;
  const auto U = UPPER_BOUND_ACTIVE;
  const auto L = LOWER_BOUND_ACTIVE;
  struct Case
  {
    std::string what;
    ControlStructure current, identified;
    bool equal;
  };
  // An empty identified structure counts as equal whatever the current one holds. Otherwise the
  // number of stages, the number of entries and the order of the arcs matter, but not the key an
  // entry is stored under.
  const std::vector<Case> cases = {
      {"nothing identified", {{{0, {U, L}}}}, {}, true},
      {"same arcs under other keys", {{{0, {U, L}}}}, {{{4, {U, L}}}}, true},
      {"other arcs", {{{0, {U, L}}}}, {{{0, {L, U}}}}, false},
      {"other length", {{{0, {U}}}}, {{{0, {U, L}}}}, false},
      {"missing stage", {}, {{{0, {U}}}}, false},
      {"missing entry", {{{0, {U}}}}, {{{0, {U}}, {1, {L}}}}, false},
  };
  for (auto const& c : cases) {
    // Both structures are replaced in each round, so the cases can share one probe without
    // affecting one another.
    probe.m_controlStructure = c.current;
    probe.m_newControlStructure = c.identified;
    EXPECT_EQ(probe.isArcStructureEqual(), c.equal) << c.what;
  }
}

TEST(PathConstraintActivity, MultipliersDecideAndValuesBreakTies)
{
  Probe probe;
  // The first two values lie at 0.5, away from both bounds, so only the sign of the multiplier can
  // produce their expected activity. A NaN is neither below nor above zero, which leaves the
  // decision to the value 1.0 at its upper bound. Unlike for controls, the upper bound wins when
  // both are near.
  const std::vector<RuvoOutput::ConstraintOutput> outputs = {
      constraintOutput(1, 0.0, 0.5, -2.0),                     // negative multiplier
      constraintOutput(1, 0.25, 0.5, 3.0),                     // positive multiplier
      constraintOutput(1, 0.5, 1.0, 0.0),                      // at the upper bound
      constraintOutput(1, 0.75, 0.0, 0.0),                     // at the lower bound
      constraintOutput(1, 1.0, 0.5, 0.0),                      // inside
      constraintOutput(1, 1.0, 5e-8, 0.0, 0.0, 1e-7),          // near both: upper first
      constraintOutput(1, 1.0, 1.0, std::nan(""), 0.0, 1.0),   // NaN falls back to the value
  };
  EXPECT_EQ(probe.checkConstraintAcitivity(outputs),
            (std::vector<ConstraintActivity>{LOWER_BOUND_ACTIVE, UPPER_BOUND_ACTIVE, UPPER_BOUND_ACTIVE,
                                             LOWER_BOUND_ACTIVE, SENSITIVITY_SEEKING, UPPER_BOUND_ACTIVE,
                                             UPPER_BOUND_ACTIVE}));
}

TEST(PathConstraintActivity, IntervalsAndActiveTimesOfAStage)
{
  Probe probe;
  FactoryInput::ConstraintInput path;
  path.type = 0;
  path.esoIndex = 2;
  // Copied from the path constraint and then given type 1 and its own index, so that its output at
  // time 0 must be filtered out of the stage.
  FactoryInput::ConstraintInput point = path;
  point.type = 1;
  point.esoIndex = 3;
  const std::vector<RuvoOutput::ConstraintOutput> outputs = {
      constraintOutput(2, 0.0, 0.5, 0.0), constraintOutput(3, 0.0, 1.0, 0.0), constraintOutput(2, 0.25, 1.0, 0.0),
      constraintOutput(2, 0.5, 1.0, 0.0), constraintOutput(2, 0.75, 0.5, 0.0), constraintOutput(2, 1.0, 0.0, 0.0),
  };
  const auto stage = probe.getPathConstraintStage(outputs, {path, point});
  // Five of the six outputs carry index 2 and are kept under that key; the one with index 3
  // belongs to the point constraint.
  ASSERT_EQ(stage.size(), 1u);
  ASSERT_EQ(stage.at(2).size(), 5u);
  const StageIntervalActivity activity = probe.getPathConstraintActivity(stage);
  // Neighbouring intervals are not joined: each ends at the last point of its run.
  expectIntervals(activity.at(2),
                  {{0, 0, SENSITIVITY_SEEKING, false}, {0.25, 0.5, UPPER_BOUND_ACTIVE, true},
                   {0.75, 0.75, SENSITIVITY_SEEKING, false}, {1, 1, LOWER_BOUND_ACTIVE, false}},
                  "path activity");
  // Points at either bound count as active, so the lower bound at 1.0 joins the two upper ones,
  // while the interior points 0 and 0.75 are left out.
  EXPECT_EQ(probe.getActiveConstraintTimePoints(stage), (std::vector<double>{0.25, 0.5, 1.0}));

  // A constraint that never changes: one interval over all its points; a single output: a point.
  const std::vector<RuvoOutput::ConstraintOutput> constant = {constraintOutput(2, 0.0, 0.5, 0.0),
                                                              constraintOutput(2, 1.0, 0.5, 0.0)};
  expectIntervals(probe.activePathIntervals(probe.checkConstraintAcitivity(constant), constant),
                  {{0, 1, SENSITIVITY_SEEKING, true}}, "constant");
  // A run of one point starts and ends at the same time and is no arc.
  const std::vector<RuvoOutput::ConstraintOutput> single = {constraintOutput(2, 0.4, 1.0, 0.0)};
  expectIntervals(probe.activePathIntervals(probe.checkConstraintAcitivity(single), single),
                  {{0.4, 0.4, UPPER_BOUND_ACTIVE, false}}, "single");
}
