// The initial and the identified control structure, and the reformulation of a control into one
// grid per arc.
#include <gtest/gtest.h>

#include <cmath>

#include "AdaptationTestSupport.hpp"

namespace
{
using atest::Probe;

// Builds the integrator output for a control whose grids came through the run unchanged. The same
// multipliers go to each grid, so callers pass one entry per grid value, and isInvariant is left
// for the caller to set.
RuvoOutput::ParameterOutput outputOf(FactoryInput::ParameterInput const& control, std::vector<double> multipliers)
{
  RuvoOutput::ParameterOutput p;
  p.esoIndex = static_cast<int>(control.esoIndex);
  p.lowerBound = control.lowerBound;
  p.upperBound = control.upperBound;
  for (auto const& g : control.grids) {
    RuvoOutput::ParameterGridOutput out;
    out.approximationType = g.approximationType;
    out.timePoints = g.timePoints;
    out.values = g.values;
    out.duration = g.duration;
    out.lagrangeMultipliers = multipliers;
    p.grids.push_back(out);
  }
  return p;
}
} // namespace

TEST(StructureReformulation, UpperArcThenInteriorArcBecomeTwoGrids)
{
  Probe probe;
  // A piecewise-linear profile on [0, 4]: at the upper bound 2 until 3, then falling linearly.
  auto u = atest::control(0, {atest::grid(2, {0, 0.25, 0.5, 0.75, 1}, {2, 2, 2, 2, 1}, 4.0)}, -1.0, 2.0);
  StageIntervalActivity activity;
  // Arc limits are stage times, not grid fractions: the switch at 3 is the grid point 0.75 times
  // the duration 4.
  activity[0] = {{0, 3, UPPER_BOUND_ACTIVE, true}, {3, 4, SENSITIVITY_SEEKING, false}};
  const auto result = probe.formulateMultiGridProblem(activity, {u});
  ASSERT_EQ(result.size(), 1u);
  ASSERT_EQ(result[0].grids.size(), 2u);
  const auto& bound = result[0].grids[0];
  EXPECT_DOUBLE_EQ(bound.duration, 3.0);
  EXPECT_EQ(bound.values, (std::vector<double>{2.0}));
  // Time points run from 0 to 1 within each arc, and the duration carries the arc's length of 3.
  // One interval with one constant value is enough for an arc on a bound.
  EXPECT_EQ(bound.timePoints, (std::vector<double>{0.0, 1.0}));
  // The value on a bound arc is held while its length stays free, so the optimizer can still move
  // the switching time.
  EXPECT_TRUE(bound.isFixed);
  EXPECT_TRUE(bound.hasFreeDuration);
  EXPECT_EQ(bound.approximationType, 1);
  EXPECT_EQ(bound.pcresolution, 2);
  EXPECT_EQ(bound.adapt.maxAdaptSteps, 0);
  EXPECT_EQ(bound.adapt.adaptWave.approximationType, 1);
  EXPECT_EQ(bound.adapt.adaptWave.minRefinementLevel, 1);
  EXPECT_EQ(bound.adapt.swAdapt.approximationType, 1);
  const auto& interior = result[0].grids[1];
  EXPECT_DOUBLE_EQ(interior.duration, 1.0);
  // The interior arc gets a new grid of two intervals instead of the old points; 0.5 here is stage
  // time 3 + 0.5 * 1 = 3.5.
  EXPECT_EQ(interior.timePoints, (std::vector<double>{0.0, 0.5, 1.0}));
  // The previous profile at stage times 3, 3.5 and 4: 2, 1.5 and 1 (the resampling is exact on it).
  ASSERT_EQ(interior.values.size(), 3u);
  EXPECT_NEAR(interior.values[0], 2.0, 1e-12);
  EXPECT_NEAR(interior.values[1], 1.5, 1e-12);
  EXPECT_NEAR(interior.values[2], 1.0, 1e-12);
  EXPECT_FALSE(interior.isFixed);
  EXPECT_TRUE(interior.hasFreeDuration);
  EXPECT_EQ(interior.approximationType, 2);
  EXPECT_EQ(interior.adapt.adaptWave.approximationType, 2);
  EXPECT_EQ(interior.adapt.swAdapt.approximationType, 2);
  EXPECT_DOUBLE_EQ(interior.adapt.swAdapt.includeTol, 0.01);
  // Model index, bounds and type stay.
  EXPECT_EQ(result[0].esoIndex, 0u);
  EXPECT_DOUBLE_EQ(result[0].upperBound, 2.0);
  EXPECT_EQ(result[0].type, FactoryInput::ParameterInput::CONTROL);
}

TEST(StructureReformulation, ProfilesAreMergedAndResampled)
{
  Probe probe;
  std::vector<double> times;
  std::vector<double> values;
  // A piecewise-constant grid contributes its last point with its last value; points where two
  // grids meet appear twice.
  probe.mergeGrids({atest::grid(1, {0, 0.5, 1}, {3, 4}, 2.0), atest::grid(2, {0, 1}, {5, 6}, 1.0)}, times, values);
  // Durations scale and shift the points: 0, 0.5 and 1 over duration 2 become 0, 1 and 2, and the
  // second grid runs from 2 to 3. The repeated time 2 preserves the jump from 4 to 5.
  EXPECT_EQ(times, (std::vector<double>{0, 1, 2, 2, 3}));
  EXPECT_EQ(values, (std::vector<double>{3, 4, 4, 5, 6}));

  std::vector<double> fineTimes;
  std::vector<double> fineValues;
  // The first argument counts intervals, so 1025 points come back. Point 512 lies at 2.5 * 512 /
  // 1024 = 1.25, and the line rises by (6 - 1) / 2.5 = 2 per time unit.
  probe.interpGrid(1024, {0.0, 2.5}, {1.0, 6.0}, fineTimes, fineValues);
  ASSERT_EQ(fineTimes.size(), 1025u);
  EXPECT_EQ(fineTimes.back(), 2.5);
  EXPECT_DOUBLE_EQ(fineTimes[512], 1.25);
  for (std::size_t j = 0; j < fineTimes.size(); j += 64) {
    EXPECT_NEAR(fineValues[j], 1.0 + 2.0 * fineTimes[j], 1e-12) << j;
  }
}

TEST(StructureReformulation, FirstStructureAndConstraintGrid)
{
  // Two grids in a plain control give two arcs, both sensitivity seeking because no run has been
  // evaluated yet. The continuous control gets no entry, and the stage without controls gets an
  // empty map.
  auto u = atest::control(0, {atest::grid(1, {0, 1}, {0}, 1.0), atest::grid(1, {0, 1}, {0}, 1.0)});
  auto continuous = atest::control(1, {atest::grid(2, {0, 1}, {0, 0}, 2.0)});
  continuous.type = FactoryInput::ParameterInput::CONTINUOUS_CONTROL;
  auto stage = atest::stageWith({u, continuous});
  stage.stageGrid = {0.0, 0.5, 1.0};
  Probe probe(atest::problemWithStages({stage, atest::stageWith({})}));
  const ControlStructure first = probe.firstControlStructure();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(first[0].size(), 1u);
  EXPECT_EQ(first[0].at(0), (std::vector<ConstraintActivity>{SENSITIVITY_SEEKING, SENSITIVITY_SEEKING}));
  EXPECT_TRUE(first[1].empty());

  // There is one list of extra times per stage. They are merged in ascending order into the stage
  // grid, and the list itself is still there after the merge.
  probe.m_additionalConstraintTimePoints = {{0.3, 0.7}, {}};
  probe.addAdditionalConstraintGrid();
  EXPECT_EQ(probe.m_problemInput.optimizerInput.integratorInput.metaDataInput.stages[0].stageGrid,
            (std::vector<double>{0.0, 0.3, 0.5, 0.7, 1.0}));
  EXPECT_EQ(probe.m_additionalConstraintTimePoints[0].size(), 2u);
}

TEST(StructureReformulation, IdentificationRewritesOnlyWhileStructureStepsRemain)
{
  // Two stages with the same bang-bang control profile; stage 1 allows no structure steps.
  auto u = atest::control(2, {atest::grid(1, {0, 0.25, 0.5, 0.75, 1}, {1, 1, 0, 0}, 4.0)});
  auto invariant = atest::control(3, {atest::grid(1, {0, 1}, {0.4}, 4.0)});
  invariant.type = FactoryInput::ParameterInput::TIME_INVARIANT;
  ProblemInput input = atest::problemWithStages({atest::stageWith({u, invariant}), atest::stageWith({u})});
  input.optimizerInput.optimizerMetaDataInput.stages[0].maxStructureSteps = 2;
  input.optimizerInput.optimizerMetaDataInput.stages[1].maxStructureSteps = 0;
  FactoryInput::ConstraintInput c;
  // The multipliers start out nonzero so that the reset checked at the end is visible.
  c.lagrangeMultiplier = 4.0;
  c.lagrangeMultiplierVector = {1.0, 2.0};
  for (auto& s : input.optimizerInput.optimizerMetaDataInput.stages) {
    s.constraints = {c};
  }
  Probe probe(input);

  RuvoOutput::Output output;
  output.stages.resize(2);
  auto invariantOutput = outputOf(invariant, {0.0});
  invariantOutput.isInvariant = true;
  output.stages[0].integrator.controls = {outputOf(u, {0, 0, 0, 0}), invariantOutput};
  output.stages[1].integrator.controls = {outputOf(u, {0, 0, 0, 0})};

  // Identification rewrites this copy, while the returned structure covers both stages, whether or
  // not their grids are reformulated.
  ProblemInput candidate = probe.m_problemInput;
  const ControlStructure structure = probe.identifiyControlStructure(output, candidate);
  ASSERT_EQ(structure.size(), 2u);
  for (auto const& stage : structure) {
    ASSERT_EQ(stage.size(), 1u); // the time-invariant parameter has no entry
    EXPECT_EQ(stage.at(2), (std::vector<ConstraintActivity>{UPPER_BOUND_ACTIVE, LOWER_BOUND_ACTIVE}));
  }
  const auto& stages = candidate.optimizerInput.integratorInput.metaDataInput.stages;
  ASSERT_EQ(stages[0].controls[0].grids.size(), 2u);
  EXPECT_DOUBLE_EQ(stages[0].controls[0].grids[0].duration, 2.0);
  EXPECT_EQ(stages[0].controls[0].grids[0].values, (std::vector<double>{1.0}));
  EXPECT_EQ(stages[0].controls[0].grids[1].values, (std::vector<double>{0.0}));
  EXPECT_EQ(stages[0].controls[1].grids.size(), 1u); // the invariant parameter keeps its grid
  EXPECT_EQ(stages[1].controls[0].grids.size(), 1u); // no structure steps: not reformulated
  EXPECT_EQ(stages[1].controls[0].grids[0].timePoints.size(), 5u);
  for (auto const& s : candidate.optimizerInput.optimizerMetaDataInput.stages) {
    // The reset does not depend on maxStructureSteps: the stage that keeps its grids loses its old
    // multipliers too.
    EXPECT_EQ(s.constraints[0].lagrangeMultiplier, 0.0);
    EXPECT_TRUE(s.constraints[0].lagrangeMultiplierVector.empty());
  }
  // The object's own input is untouched.
  EXPECT_EQ(probe.m_problemInput.optimizerInput.integratorInput.metaDataInput.stages[0].controls[0].grids.size(), 1u);
}
