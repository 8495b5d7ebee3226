// The next run's problem input from a run's output: control grids merged back from their pieces,
// boundaries, stage grids, multipliers, the multiple-shooting initial values, the refusals; and a
// round trip through a stage that the metadata factory built and Zolt integrated.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "OutputConversionTestSupport.hpp"
#include "conversion/InputUpdater.hpp"
#include "driver/DriverTestSupport.hpp"
#include "integrators/IntegratorMetaDataFactory.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"

using namespace otest;
using dtest::gridInput;

namespace
{
using Piece = RuvoOutput::ParameterGridOutput;
using Boundaries = InputUpdater::BoundaryMap;

// The stage of the worked example: control A (index 1) on grids of durations 2 and 3, control B
// (index 2) on grids of durations 1 and 4, all piecewise constant with one interval.
dtest::StageInput exampleStage()
{
  // The grid durations of a control are relative to the end of its previous grid and add up to the
  // stage duration: 2 + 3 for A and 1 + 4 for B, both 5. The absolute ends are therefore 2 and 5
  // for A, 1 and 5 for B, which gives the boundaries 1, 2 and 5 that the tests below rely on. The
  // model pointer is null, so this stage serves only for conversions that do not ask the model.
  return dtest::stageInput(nullptr,
                           {dtest::parameterInput(dtest::ParameterInput::CONTROL, 2, 1, 0.0,
                                                  {gridInput(1, {0.0, 1.0}, {10.0}, 2.0),
                                                   gridInput(1, {0.0, 1.0}, {20.0}, 3.0)}),
                            dtest::parameterInput(dtest::ParameterInput::CONTROL, 2, 2, 0.0,
                                                  {gridInput(1, {0.0, 1.0}, {30.0}, 1.0),
                                                   gridInput(1, {0.0, 1.0}, {40.0}, 4.0)})},
                           {}, dtest::durationInput(5.0, 2));
}

// Output pieces of the example, cut at 1, 2 and 5, with values scaled by `f`.
RuvoOutput::IntegratorStageOutput examplePieces(double f, double duration = 5.0)
{
  // Both controls have three pieces of durations 1, 1 and 3. A's first two pieces come from its
  // first grid and the third from its second; B's first piece is its whole first grid and the
  // other two make up its second. Neighbouring pieces of one grid therefore repeat the same value.
  RuvoOutput::IntegratorStageOutput out;
  // `duration` reaches this record only. The piece durations below stay 1, 1 and 3, so a caller
  // that passes another total has to scale them itself.
  out.durations = {runParameter("durations", 0, duration)};
  out.controls = {runParameter("A", 1, 0.0,
                               {runGrid({0.0, 1.0}, {10 * f}, 1.0), runGrid({0.0, 1.0}, {10 * f}, 1.0),
                                runGrid({0.0, 1.0}, {20 * f}, 3.0)}),
                  runParameter("B", 2, 0.0,
                               {runGrid({0.0, 1.0}, {30 * f}, 1.0), runGrid({0.0, 1.0}, {40 * f}, 1.0),
                                runGrid({0.0, 1.0}, {40 * f}, 3.0)})};
  return out;
}

// Values are compared exactly because merging should hand them over unchanged, while points and
// durations may carry rounding from sums and quotients of piece lengths. `where` names the grid in
// a failure, since the helper is called several times in a test.
void expectGrid(const FactoryInput::ParameterizationGridInput& g, std::vector<double> points, std::vector<double> values,
                double duration, const std::string& where)
{
  // Guards the indexing in the loop. A failed ASSERT leaves this helper but not the calling test,
  // which goes on with its next check.
  ASSERT_EQ(g.timePoints.size(), points.size()) << where;
  for (std::size_t k = 0; k < points.size(); ++k) {
    EXPECT_NEAR(g.timePoints[k], points[k], 1e-14) << where << ", point " << k;
  }
  EXPECT_EQ(g.values, values) << where;
  EXPECT_NEAR(g.duration, duration, 1e-14) << where;
}
} // namespace

TEST(InputUpdater, BoundaryMapMergesNearbyEnds)
{
  InputUpdater updater;
  const Boundaries m = updater.getDurationToIndex(exampleStage());
  // The key is an absolute end time and the value lists the indices of the controls that have a
  // grid ending there. Time 5 lists both controls, in the order in which the stage holds them.
  EXPECT_EQ(m, (Boundaries{{1.0, {2}}, {2.0, {1}}, {5.0, {1, 2}}}));

  auto stage = exampleStage();
  stage.controls[1].grids[0].duration = 2.0 + 5e-7; // within 1e-6 of A's first end
  // The two shifts cancel, 2.0000005 + 2.9999995, so B still ends at 5 and only the earlier
  // boundary is put to the test. The three boundaries 1, 2 and 5 shrink to 2 and 5.
  stage.controls[1].grids[1].duration = 3.0 - 5e-7;
  const Boundaries merged = updater.getDurationToIndex(stage);
  ASSERT_EQ(merged.size(), 2u);
  // A comes first in the stage, so its exact 2.0 becomes the key and B's 2.0000005 joins that
  // entry.
  EXPECT_EQ(merged.begin()->first, 2.0); // the key first inserted
  EXPECT_EQ(merged.begin()->second, (std::vector<unsigned>{1, 2}));
  // Running sums of the durations: 1, then 1 + 2.5 = 3.5. The points and values of the grids play
  // no part, so they can be empty.
  EXPECT_EQ(updater.getAbsoluteDurations({runGrid({}, {}, 1.0), runGrid({}, {}, 2.5)}),
            (std::vector<double>{1.0, 3.5}));
}

TEST(InputUpdater, MergesPiecesBackIntoTheControlGrids)
{
  InputUpdater updater;
  const auto stage = exampleStage();
  const Boundaries m = updater.getDurationToIndex(stage);
  const auto pieces = examplePieces(2.0);
  // The pieces are walked along the boundaries, and a grid is complete where the boundary lists
  // the control's index, here 1. Time 1 lists only index 2, so A's first piece stays open and is
  // joined with the second; time 2 closes grid 0 and time 5 closes grid 1.
  const auto a = updater.updateParameterizationGridInput(stage.controls[0].grids, pieces.controls[0].grids, m, 1, false);
  ASSERT_EQ(a.size(), 2u);
  // The joined duration is 1 + 1 = 2. The junction at time 1 is not a point of the input grid, so
  // it disappears together with its repeated value, leaving one interval with 10 * 2 = 20.
  expectGrid(a[0], {0.0, 1.0}, {20.0}, 2.0, "A grid 0");
  expectGrid(a[1], {0.0, 1.0}, {40.0}, 3.0, "A grid 1");
  // For index 2 the boundary at time 1 already closes grid 0. The pieces of durations 1 and 3 then
  // form grid 1 of duration 4.
  const auto b = updater.updateParameterizationGridInput(stage.controls[1].grids, pieces.controls[1].grids, m, 2, false);
  ASSERT_EQ(b.size(), 2u);
  expectGrid(b[0], {0.0, 1.0}, {60.0}, 1.0, "B grid 0");
  expectGrid(b[1], {0.0, 1.0}, {80.0}, 4.0, "B grid 1");

  // A continuous control keeps every junction once, from the later piece.
  const auto c = updater.updateParameterizationGridInput(stage.controls[0].grids, pieces.controls[0].grids, m, 1, true);
  // The junction at time 1 of a grid of duration 2 becomes the relative point 0.5, and the grid
  // now has two intervals with a value for each.
  expectGrid(c[0], {0.0, 0.5, 1.0}, {20.0, 20.0}, 2.0, "continuous A grid 0");

  // A piecewise-linear grid cut once inside its interval.
  const double d1 = 0.75, d2 = 1.25;
  // The control under test has index 3. The first boundary names only index 9, some other control,
  // so it cuts the grid without ending it; the second boundary ends it at 0.75 + 1.25 = 2.
  const Boundaries cut{{d1, {9}}, {d1 + d2, {3, 9}}};
  // The zeros are replaced by the values of the pieces, so a zero in the result would mean that
  // the input was passed through.
  const std::vector<FactoryInput::ParameterizationGridInput> linear{gridInput(2, {0.0, 1.0}, {0.0, 0.0}, d1 + d2)};
  // The pieces share the value 2.0 at their junction, the last of one and the first of the next.
  const std::vector<Piece> linearPieces{runGrid({0.0, 1.0}, {1.0, 2.0}, d1, 2), runGrid({0.0, 1.0}, {2.0, 3.0}, d2, 2)};
  // Without continuity the junction goes and the two end values 1 and 3 remain.
  expectGrid(updater.updateParameterizationGridInput(linear, linearPieces, cut, 3, false)[0], {0.0, 1.0}, {1.0, 3.0},
             d1 + d2, "linear");
  // With continuity the junction stays at 0.75 / 2 = 0.375, and its shared value is listed once,
  // giving three points and three values.
  expectGrid(updater.updateParameterizationGridInput(linear, linearPieces, cut, 3, true)[0],
             {0.0, d1 / (d1 + d2), 1.0}, {1.0, 2.0, 3.0}, d1 + d2, "continuous linear");
}

TEST(InputUpdater, RefusesPiecesThatDoNotFitTheGrids)
{
  InputUpdater updater;
  const auto stage = exampleStage();
  // The map comes from the unchanged stage and is used for all the cases, so a refusal is due to
  // the pieces or grids of the row.
  const Boundaries m = updater.getDurationToIndex(stage);
  auto pieces = examplePieces(1.0).controls[0].grids;
  struct Case
  {
    const char* what;
    std::vector<Piece> pieces;
    std::vector<FactoryInput::ParameterizationGridInput> grids;
  };
  // A fourth piece, while the map has only the three boundaries 1, 2 and 5 to end pieces at.
  auto extra = pieces;
  extra.push_back(runGrid({0.0, 1.0}, {1.0}, 1.0));
  auto shortPiece = pieces;
  // A single point spans no interval, so there is nothing to join to the neighbouring pieces.
  shortPiece[1].timePoints = {0.0};
  auto noValue = pieces;
  noValue[2].values.clear();
  // The last two rows keep well-formed pieces and upset the count instead. A completes a grid at 2
  // and another at 5, which is one too many for a single input grid; its first two pieces reach
  // only time 2 and so complete one grid where the input has two.
  const std::vector<Case> cases = {
      {"more pieces than boundaries", extra, stage.controls[0].grids},
      {"a piece with one time point", shortPiece, stage.controls[0].grids},
      {"a piece without values", noValue, stage.controls[0].grids},
      {"more completed grids than input grids", pieces, {stage.controls[0].grids[0]}},
      {"pieces that complete too few grids", {pieces[0], pieces[1]}, stage.controls[0].grids},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(updater.updateParameterizationGridInput(c.grids, c.pieces, m, 1, false), std::invalid_argument)
        << c.what;
  }
}

TEST(InputUpdater, StageUpdateTakesValuesAndMovesTheStageGrid)
{
  InputUpdater updater;
  auto stage = exampleStage();
  // Relative to the duration 5 these points lie at 0.5, 1.5, 4 and 5, so each of the three spans
  // between boundaries holds at least one of them.
  stage.stageGrid = {0.1, 0.3, 0.8, 1.0};
  // Only the first of these has an output record with its index; the second shows that an
  // unmatched initial keeps its value.
  stage.initials = {dtest::initialInput(0, 2, 1.0), dtest::initialInput(4, 2, 2.0)};
  stage.controls.push_back(dtest::parameterInput(dtest::ParameterInput::TIME_INVARIANT, 2, 3, 0.5));

  // Every boundary doubles: 1, 2, 5 become 2, 4, 10, the duration 5 becomes 10.
  RuvoOutput::IntegratorStageOutput out = examplePieces(1.0, 10.0);
  // The builder scaled only the duration record to 10, so the pieces are doubled here to make
  // their ends agree with it.
  for (auto& c : out.controls) {
    for (auto& g : c.grids) {
      g.duration *= 2.0;
    }
  }
  out.controls.push_back(runParameter("p", 3, 0.75));
  out.initials = {runParameter("x0", 0, 7.0)};
  const auto updated = updater.updateIntegratorMetaDataInputStage(stage, out);

  EXPECT_EQ(updated.duration.value, 10.0);
  EXPECT_EQ(updated.initials[0].value, 7.0);
  EXPECT_EQ(updated.initials[1].value, 2.0); // no output record with its index
  EXPECT_EQ(updated.controls[2].value, 0.75);
  EXPECT_TRUE(updated.controls[2].grids.empty());
  // A's second piece run doubles from 3 to 6 while its relative points and its value stay as they
  // were.
  expectGrid(updated.controls[0].grids[1], {0.0, 1.0}, {20.0}, 6.0, "A grid 1");
  // The points move with the boundaries around them: 0.5, 1.5, 4 and 5 become 1, 3, 8 and 10.
  // Divided by the new duration 10 they are 0.1, 0.3, 0.8 and 1 again, which is why the old grid
  // is the expectation.
  ASSERT_EQ(updated.stageGrid.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(updated.stageGrid[k], stage.stageGrid[k], 1e-14) << k;
  }

  // A point beyond the last boundary is dropped.
  stage.stageGrid = {0.5, 1.2};
  // 0.5 lies at time 2.5 and is kept; 1.2 lies at time 6, past the last boundary 5, and has no
  // span to be moved with.
  EXPECT_EQ(updater.updateIntegratorMetaDataInputStage(stage, out).stageGrid.size(), 1u);

  // Without controls there are no boundaries: the relative stage grid stays for the next run.
  auto plain = dtest::stageInput(nullptr, {}, {}, dtest::durationInput(5.0, 2), {0.25, 0.5, 1.0});
  RuvoOutput::IntegratorStageOutput plainOut;
  plainOut.durations = {runParameter("durations", 0, 8.0)};
  const auto plainUpdated = updater.updateIntegratorMetaDataInputStage(plain, plainOut);
  // Compared exactly, since the grid is passed through even though the duration changes from 5 to
  // 8.
  EXPECT_EQ(plainUpdated.stageGrid, plain.stageGrid);
  EXPECT_EQ(plainUpdated.duration.value, 8.0);

  // An output without a duration record is refused.
  plainOut.durations.clear();
  EXPECT_THROW(updater.updateIntegratorMetaDataInputStage(plain, plainOut), std::invalid_argument);
}

TEST(InputUpdater, ConstraintMultipliers)
{
  InputUpdater updater;
  FactoryInput::OptimizerMetaDataInput stage;
  stage.objective.lagrangeMultiplier = 0.0;
  // The first argument is the type code that picks the rule, the second the variable index and the
  // third the time point. The old multiplier 5.0 occurs in none of the records, so a value that
  // was not updated shows.
  stage.constraints = {dtest::constraintInput(0, 1, 0.0), dtest::constraintInput(1, 1, 0.4, -1, 1, 5.0),
                       dtest::constraintInput(2, 1, 1.0, -1, 1, 5.0), dtest::constraintInput(3, 2, 0.0, -1, 1, 5.0)};
  // Four old entries against three matching records, so the vector has to be replaced and not just
  // overwritten from the front.
  stage.constraints[0].lagrangeMultiplierVector = {9.0, 9.0, 9.0, 9.0};
  RuvoOutput::OptimizerStageOutput out;
  out.objective.lagrangeMultiplier = -1.5;
  // The first record misses the time 0.4 by 5e-11 and must still match. The one at 0.999999 comes
  // before the one at 1.0 and must not be taken for the end point.
  out.nonlinearConstraints = {runConstraint("x", 1, 0.4 + 5e-11, 0.0, 0.1), runConstraint("x", 1, 0.999999, 0.0, 0.2),
                              runConstraint("x", 1, 1.0, 0.0, 0.3), runConstraint("y", 2, 0.0, 0.0, 0.4),
                              runConstraint("y", 2, 1.0, 0.0, 0.5)};
  const auto updated = updater.updateOptimizerMetaDataInputStage(stage, out);
  EXPECT_EQ(updated.objective.lagrangeMultiplier, -1.5);
  // Type 0 collects the records of its variable in their order, whatever their time, and skips
  // those of the other variable.
  EXPECT_EQ(updated.constraints[0].lagrangeMultiplierVector, (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_EQ(updated.constraints[1].lagrangeMultiplier, 0.1);
  // The time 1.0 selects 0.3, not the earlier record's 0.2.
  EXPECT_EQ(updated.constraints[2].lagrangeMultiplier, 0.3);
  EXPECT_EQ(updated.constraints[3].lagrangeMultiplier, 0.4);

  out.nonlinearConstraints.clear();
  const auto cleared = updater.updateOptimizerMetaDataInputStage(stage, out);
  // Without records the two kinds differ: the vector is emptied, whereas a scalar multiplier keeps
  // its old value.
  EXPECT_TRUE(cleared.constraints[0].lagrangeMultiplierVector.empty());
  EXPECT_EQ(cleared.constraints[1].lagrangeMultiplier, 5.0);

  // Code 4 lies outside the codes 0 to 3 used above. The record still matches the variable, so the
  // refusal comes from the type alone.
  stage.constraints[3].type = 4;
  out.nonlinearConstraints = {runConstraint("y", 2, 0.0, 0.0, 0.4)};
  try {
    updater.updateOptimizerMetaDataInputStage(stage, out);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown constraint type given.");
  }
}

TEST(InputUpdater, ShootingMultipliersFollowTheStagesRows)
{
  // Three stages with 2, 1 and 0 constraints; two continuity constraints with a point constraint
  // between them, each with a row per junction after the stages' rows, and a linear row last.
  InputUpdater updater;
  FactoryInput::OptimizerMetaDataInput input;
  input.stages.resize(3);
  input.constraints = {dtest::constraintInput(3, 1, 0.0), dtest::constraintInput(1, 4, 0.5, -1, 1, 7.0),
                       dtest::constraintInput(3, 2, 0.0)};
  // Old values that tell apart an update, which replaces them, from a run without multipliers,
  // which leaves them.
  input.constraints[2].lagrangeMultiplierVector = {9.0, 9.0};
  RuvoOutput::Output run;
  run.stages.resize(3);
  // Only the number of these records matters for the offset: 2 + 1 + 0 rows, so the continuity
  // rows start at position 3 of the flat vector.
  run.stages[0].optimizer.nonlinearConstraints = {runConstraint("x", 1, 0.5, 0.0, 0.1),
                                                  runConstraint("x", 1, 1.0, 0.0, 0.2)};
  run.stages[1].optimizer.nonlinearConstraints = {runConstraint("x", 1, 1.0, 0.0, 0.3)};
  // Three stages have two junctions, so a continuity constraint owns two rows: positions 3 and 4
  // belong to the first, 5 and 6 to the second. The 8.0 at the end is the linear row, which must
  // not be assigned to anything.
  run.optimizerOutput.lagrangeMultipliers = {0.1, 0.2, 0.3, -1.0, -2.0, -3.0, -4.0, 8.0};
  const auto updated = updater.updateShootingMultipliers(input, run);
  EXPECT_EQ(updated.constraints[0].lagrangeMultiplierVector, (std::vector<double>{-1.0, -2.0}));
  EXPECT_EQ(updated.constraints[2].lagrangeMultiplierVector, (std::vector<double>{-3.0, -4.0}));
  // The point constraint takes no rows. If it did, the second continuity constraint would start
  // too late and read the linear row.
  EXPECT_TRUE(updated.constraints[1].lagrangeMultiplierVector.empty());
  EXPECT_EQ(updated.constraints[1].lagrangeMultiplier, 7.0);

  // The whole update of a problem carries them too.
  ProblemInput problem;
  problem.problemType = 0;
  problem.optimizerInput.integratorInput.metaDataInput.stages = {exampleStage(), exampleStage(), exampleStage()};
  problem.optimizerInput.optimizerMetaDataInput = input;
  // The whole update also converts the integrator part of the stages, which needs a duration
  // record and pieces that fit the grids.
  for (auto& stage : run.stages) {
    stage.integrator = examplePieces(1.0);
  }
  EXPECT_EQ(updater.updateProblemInput(problem, run).optimizerInput.optimizerMetaDataInput.constraints[2]
                .lagrangeMultiplierVector,
            (std::vector<double>{-3.0, -4.0}));

  // An output without multipliers leaves them; one with too few is refused.
  run.optimizerOutput.lagrangeMultipliers.clear();
  EXPECT_EQ(updater.updateShootingMultipliers(input, run).constraints[2].lagrangeMultiplierVector,
            (std::vector<double>{9.0, 9.0}));
  // Seven rows are needed, 3 of the stages and 2 for each continuity constraint, but there are
  // six.
  run.optimizerOutput.lagrangeMultipliers = {0.1, 0.2, 0.3, -1.0, -2.0, -3.0};
  EXPECT_THROW(updater.updateShootingMultipliers(input, run), std::invalid_argument);
  // The run now also has two stages against the three of the input.
  run.stages.pop_back();
  EXPECT_THROW(updater.updateShootingMultipliers(input, run), std::invalid_argument);
}

TEST(InputUpdater, ProblemKindsDecideWhatIsUpdated)
{
  InputUpdater updater;
  ProblemInput problem;
  auto first = exampleStage();
  auto second = exampleStage();
  // Both halves of the problem start from the same stages, so the values show which half an update
  // has changed.
  problem.optimizerInput.integratorInput.metaDataInput.stages = {first, second};
  problem.integratorInput.metaDataInput.stages = {first, second};
  problem.optimizerInput.optimizerMetaDataInput.stages.resize(2);
  // Set for the second stage only; the first keeps plain controls and serves as the comparison.
  problem.optimizerInput.optimizerMetaDataInput.stages[1].createContinuousGrids = true;
  problem.optimizerInput.optimizerMetaDataInput.stages[1].constraints = {dtest::constraintInput(2, 1, 1.0)};
  // This parameter has no record in the run and no grids. It must keep its type when the controls
  // around it become continuous.
  problem.optimizerInput.integratorInput.metaDataInput.stages[1].controls.push_back(
      dtest::parameterInput(dtest::ParameterInput::TIME_INVARIANT, 2, 3, 0.5));

  RuvoOutput::Output run;
  run.stages.resize(2);
  // Different factors for the stages, 2 and 3, so that values taken from the wrong stage show up.
  run.stages[0].integrator = examplePieces(2.0);
  run.stages[1].integrator = examplePieces(3.0);
  run.stages[1].optimizer.nonlinearConstraints = {runConstraint("x", 1, 1.0, 0.0, 0.6)};

  // Kind 0 updates the input nested in the optimizer input, multipliers included, and leaves the
  // problem's own integrator input alone.
  problem.problemType = 0;
  const auto optimization = updater.updateProblemInput(problem, run);
  const auto& stages = optimization.optimizerInput.integratorInput.metaDataInput.stages;
  EXPECT_EQ(stages[0].controls[0].type, dtest::ParameterInput::CONTROL);
  EXPECT_EQ(stages[1].controls[0].type, dtest::ParameterInput::CONTINUOUS_CONTROL);
  EXPECT_EQ(stages[1].controls[2].type, dtest::ParameterInput::TIME_INVARIANT);
  // The factor 2 of the first stage gives 10 * 2 = 20. In the second stage B's pieces of lengths 1
  // and 3 meet at 1 / 4 = 0.25 and hold 40 * 3 = 120.
  EXPECT_EQ(stages[0].controls[0].grids[0].values, std::vector<double>{20.0});
  // The continuous control keeps the junction inside its second grid.
  expectGrid(stages[1].controls[1].grids[1], {0.0, 0.25, 1.0}, {120.0, 120.0}, 4.0, "continuous B grid 1");
  EXPECT_EQ(optimization.optimizerInput.optimizerMetaDataInput.stages[1].constraints[0].lagrangeMultiplier, 0.6);
  // The problem's own integrator input is untouched.
  EXPECT_EQ(optimization.integratorInput.metaDataInput.stages[0].controls[0].grids[0].values, std::vector<double>{10.0});

  // Kind 1 does the reverse: the integrator input changes and the optimizer's keeps its 10.
  problem.problemType = 1;
  const auto simulation = updater.updateProblemInput(problem, run);
  EXPECT_EQ(simulation.integratorInput.metaDataInput.stages[0].controls[0].grids[0].values, std::vector<double>{20.0});
  // The continuity flag belongs to the optimizer's stages and has no effect on a simulation.
  EXPECT_EQ(simulation.integratorInput.metaDataInput.stages[1].controls[0].type, dtest::ParameterInput::CONTROL);
  EXPECT_EQ(simulation.optimizerInput.integratorInput.metaDataInput.stages[0].controls[0].grids[0].values,
            std::vector<double>{10.0});

  // A kind other than 0 and 1 is not refused; the problem comes back with its old values.
  problem.problemType = 5;
  EXPECT_EQ(updater.updateProblemInput(problem, run).integratorInput.metaDataInput.stages[0].controls[0].grids[0].values,
            std::vector<double>{10.0});

  // Back to a kind that reads the run, which now has one stage for the problem's two.
  problem.problemType = 0;
  run.stages.pop_back();
  EXPECT_THROW(updater.updateProblemInput(problem, run), std::invalid_argument);
}

TEST(InputUpdater, MultipleShootingInitialsFromTheSimulatedStageStarts)
{
  InputUpdater updater;
  ProblemInput problem;
  // A reference into `problem`, so the stages pushed here are the ones passed to the updater.
  auto& stages = problem.optimizerInput.integratorInput.metaDataInput.stages;
  for (int s = 0; s < 3; ++s) {
    // The negative start values differ from the simulated ones, so an initial that was left alone
    // can be recognised.
    stages.push_back(dtest::stageInput(nullptr, {}, {dtest::initialInput(0, 2, -1.0), dtest::initialInput(5, 2, -2.0)},
                                       dtest::durationInput(1.0, 0)));
  }
  RuvoOutput::Output sim;
  sim.stages.resize(3);
  for (int s = 0; s < 3; ++s) {
    RuvoOutput::StateOutput x, duplicate;
    x.esoIndex = 0;
    // The start of a stage is the first value of its state: 10, 11 and 12. The trailing 99 would
    // show that the end value was taken.
    x.grid.values = {10.0 + s, 99.0};
    // A second record with the same index; the first one in the list has to win, so -99 must not
    // appear.
    duplicate.esoIndex = 0;
    duplicate.grid.values = {-99.0};
    sim.stages[static_cast<std::size_t>(s)].integrator.states = {x, duplicate};
  }
  const auto updated = updater.updateMultipleShootingInitials(problem, sim);
  const auto& out = updated.optimizerInput.integratorInput.metaDataInput.stages;
  EXPECT_EQ(out[0].initials[0].value, -1.0); // the first stage is never touched
  EXPECT_EQ(out[1].initials[0].value, 11.0);
  EXPECT_EQ(out[2].initials[0].value, 12.0);
  EXPECT_EQ(out[2].initials[1].value, -2.0); // no state with its index

  RuvoOutput::Output one;
  one.stages.resize(1);
  // A run with a single stage is accepted for the three-stage problem and changes nothing, unlike
  // the count mismatch below.
  EXPECT_EQ(updater.updateMultipleShootingInitials(problem, one).optimizerInput.integratorInput.metaDataInput.stages[1]
                .initials[0]
                .value,
            -1.0);

  // Four simulated stages for three input stages are refused.
  sim.stages.resize(4);
  EXPECT_THROW(updater.updateMultipleShootingInitials(problem, sim), std::invalid_argument);
  // Shrinking drops the stage just added, so the next refusal has its own cause: a matching state
  // without a first value. The duplicate record, which still has one, is not used instead.
  sim.stages.resize(3);
  sim.stages[2].integrator.states[0].grid.values.clear();
  EXPECT_THROW(updater.updateMultipleShootingInitials(problem, sim), std::invalid_argument);
}

// A stage of the DAE fixture whose controls k1 (index 3) and k2 (index 4) have grids ending at
// different times; the metadata cuts both at all ends. Updating the input from the output of its
// own integration gives back the input's grids, durations and stage grid.
TEST(InputUpdater, RoundTripThroughARealStage)
{
  auto eso = stest::kelm("dae");
  // The ends are 1.5 and 4 for k1, 1 and 4 for k2. The cut at 1 falls inside k1's first grid, and
  // the cut at 1.5 inside k2's second, at the relative point 0.5 / 3. Neither is a point of the
  // input grids, so both must vanish again in the merge.
  auto input = dtest::stageInput(eso,
                                 {dtest::parameterInput(dtest::ParameterInput::CONTROL, 2, 3, 0.0,
                                                        {gridInput(1, {0.0, 0.5, 1.0}, {0.5, 0.6}, 1.5),
                                                         gridInput(2, {0.0, 1.0}, {0.7, 0.4}, 2.5)}),
                                  dtest::parameterInput(dtest::ParameterInput::CONTROL, 2, 4, 0.0,
                                                        {gridInput(1, {0.0, 1.0}, {0.25}, 1.0),
                                                         gridInput(1, {0.0, 0.25, 1.0}, {0.3, 0.1}, 3.0)})},
                                 {}, dtest::durationInput(4.0, 2), {0.3, 0.7, 1.0});
  IntegratorMetaDataFactory factory;
  auto metaData = factory.createIntegratorMetaData(input);
  ForwardIntegratorZolt::Options o;
  o.daeInterfaceType = 0;
  ForwardIntegratorZolt zolt(metaData, o);
  // An ASSERT, because the output read below is meaningful only after a successful integration.
  ASSERT_EQ(zolt.solve(), GenericIntegrator::SUCCESS);
  const auto stages = zolt.getOutput();
  ASSERT_EQ(stages.size(), 1u);
  // The metadata's pieces: every control cut at 1, 1.5 and 4.
  ASSERT_EQ(stages[0].integrator.controls.at(0).grids.size(), 3u);

  // The controls are not continuous, so the junctions are dropped and the input itself can serve
  // as the expectation.
  const auto updated = InputUpdater().updateIntegratorMetaDataInput(input, stages);
  for (std::size_t c = 0; c < 2; ++c) {
    ASSERT_EQ(updated.controls[c].grids.size(), input.controls[c].grids.size());
    for (std::size_t g = 0; g < input.controls[c].grids.size(); ++g) {
      const auto& want = input.controls[c].grids[g];
      // The values must come back exactly, although they have passed through the metadata and the
      // integrator.
      expectGrid(updated.controls[c].grids[g], want.timePoints, want.values, want.duration,
                 "control " + std::to_string(c) + " grid " + std::to_string(g));
      EXPECT_EQ(updated.controls[c].grids[g].approximationType, want.approximationType);
    }
  }
  EXPECT_NEAR(updated.duration.value, 4.0, 1e-14);
  ASSERT_EQ(updated.stageGrid.size(), input.stageGrid.size());
  for (std::size_t k = 0; k < input.stageGrid.size(); ++k) {
    EXPECT_NEAR(updated.stageGrid[k], input.stageGrid[k], 1e-14);
  }
}
