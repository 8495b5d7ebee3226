// Stage metadata from resolved stage descriptions: the problem grid of every stage, the model
// refusals, single, vector and multi-stage builds in first and second order.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "DriverTestSupport.hpp"
#include "integrators/ControlFactory.hpp"
#include "integrators/IntegratorMetaDataFactory.hpp"
#include "fixtures/models/KelmFixtures.hpp"

using namespace dtest;

namespace
{
// The dae fixture (states A, Y, B; A and B differential): k1 (eso index 3) piecewise constant on
// two intervals, k2 (4) time invariant, A(0) given, the stage 2 long.
StageInput daeStage(std::vector<double> stageGrid = {0.25})
{
  // Three grid points bound two piecewise constant intervals, so k1 carries two values, 0.3 and
  // 0.1. Only A gets an initial value; B is left out on purpose, so that a test can tell given
  // initial values from defaulted ones.
  StageInput s = stageInput(stest::kelm("dae"),
                            {controlInput(3, 2, gridInput(PWC, {0.0, 0.5, 1.0}, {0.3, 0.1}, 2.0)),
                             invariantInput(4, 2, 2.0, 2.0)},
                            {initialInput(0, 2, 1.2)}, durationInput(2.0, 2, 0.5, 4.0), std::move(stageGrid));
  // Resolution 4 contributes 0.25, 0.5, 0.75 and 1.0 to the plot grid, and the explicit point 0.3
  // falls between them. The tests expect the two merged as 0.25, 0.3, 0.5, 0.75, 1.0, without a
  // point at 0.
  s.plotGridResolution = 4;
  s.explicitPlotGrid = {0.3};
  return s;
}

// Decay stage (x' = -k x) of the given duration with k piecewise constant on `intervals`
// intervals.
StageInput decayStageWithIntervals(double duration, unsigned intervals, std::vector<double> stageGrid)
{
  std::vector<double> points, values;
  // The bound is inclusive because n intervals need n + 1 points: for 2 intervals the loop gives
  // 0, 0.5 and 1.
  for (unsigned i = 0; i <= intervals; ++i) {
    // Without the cast this would be an integer division, and every point but the last would be 0.
    points.push_back(static_cast<double>(i) / intervals);
  }
  // One value per interval, hence one fewer than there are points.
  values.assign(intervals, 1.0);
  return stageInput(stest::kelm("decay"), {controlInput(1, 2, gridInput(PWC, points, values, duration))},
                    {initialInput(0, 2, 1.0)}, durationInput(duration, 0), std::move(stageGrid));
}

void expectGrid(std::vector<double> const& actual, std::vector<double> const& expected, std::string const& where,
                double tolerance = 0.0)
{
  // The size check has to stop the helper, since the loop indexes both vectors by the expected
  // size. ASSERT leaves only this function, so the calling test goes on. With the default
  // tolerance of 0 the values must match exactly.
  ASSERT_EQ(actual.size(), expected.size()) << where;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << where << " point " << i;
  }
}

// The normalized grid the stage records on.
std::vector<double> stageGridOf(IntegratorSingleStageMetaData& stage)
{
  // The grid is created here before it is read, so callers need no preparing call of their own.
  stage.createGlobalGrid();
  return stage.getStageGridScaled();
}
} // namespace

TEST(IntegratorMetaDataFactory, ProblemGridJoinsControlPointsAndTheStageGrid)
{
  const ControlFactory controls;
  const Control twoIntervals = controls.createControl(controlInput(4, 2, gridInput(PWC, {0, 0.5, 1}, {1, 2}, 2.0)));
  const Control fineFirstHalf = controls.createControl(controlInput(
      5, 2, gridInput(PWC, {0, 0.125, 0.25, 0.375, 1}, {1, 2, 3, 4}, 2.0)));
  const Control invariant = controls.createTimeInvariantParameter(invariantInput(3, 2, 0.5, 2.0));
  struct Case
  {
    std::string name;
    std::vector<Control> controls;
    std::vector<double> stageGrid;
    std::vector<double> expected;
  };
  // Points count as one when they lie about 1e-12 or less from their predecessor in sorted order,
  // even if that one was itself dropped. In the third case 0.1 + 1.2e-12 goes because it is
  // 0.6e-12 from its predecessor, though 1.2e-12 from the point that was kept; 0.1 + 2.5e-12
  // stays, being 1.3e-12 away. Stage grid points are already normalized, so only control points
  // are divided by the duration. The invariant control adds no point of its own.
  const std::vector<Case> cases = {
      {"no controls: sorted, without doubles", {}, {0.5, 0.25, 0.75, 0.5, 0.25 + 1e-13}, {0.25, 0.5, 0.75}},
      {"a chain of close points keeps its first", {}, {1.0e-12, 0.0, 0.5e-12}, {0.0}},
      {"closeness is judged against the predecessor", {}, {0.1, 0.1 + 0.6e-12, 0.1 + 1.2e-12, 0.1 + 2.5e-12},
       {0.1, 0.1 + 2.5e-12}},
      {"control points are normalized by the duration", {twoIntervals}, {0.25, 0.5}, {0.0, 0.25, 0.5, 1.0}},
      {"points of all controls", {twoIntervals, fineFirstHalf, invariant}, {}, {0.0, 0.125, 0.25, 0.375, 0.5, 1.0}},
      {"nothing at all", {}, {}, {}},
  };
  for (auto const& k : cases) {
    IntegratorMetaDataFactory factory;
    factory.setProblemStageGrid(k.controls, 2.0, k.stageGrid);
    // Even with no controls and no stage grid there is one entry, an empty grid, so index 0 below
    // is valid.
    ASSERT_EQ(factory.getProblemGrid().size(), 1u) << k.name;
    // Compared without tolerance, since the cases are about which of several nearly equal points
    // survives.
    expectGrid(factory.getProblemGrid()[0], k.expected, k.name);
  }

  // Only the first entry is written.
  IntegratorMetaDataFactory factory;
  StageInput top;
  // Two stages give the factory two grids, so the later call has a second entry that it must leave
  // alone.
  top.stages = {decayStageWithIntervals(1.0, 2, {}), decayStageWithIntervals(2.0, 4, {})};
  factory.createIntegratorSingleStageMetaDataVector(top.stages);
  // Plain auto makes a copy, so this snapshot cannot change with the write that follows.
  const auto before = factory.getProblemGrid();
  factory.setProblemStageGrid({}, 1.0, {0.3});
  const auto after = factory.getProblemGrid();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], (std::vector<double>{0.3}));
  EXPECT_EQ(after[1], before[1]);
}

TEST(IntegratorMetaDataFactory, ModelsWithConditionsOrAVaryingMassMatrixAreRefused)
{
  struct Case
  {
    std::string model;
    std::string message;
  };
  const std::string conditions = "MetaDataException: Up to now handling of conditions is not implemented.";
  const std::string mass =
      "MetaDataException: Used a model with a non constant mass matrix,this cannot be handled by Ruvo";
  // The third model has both faults and expects the conditions message, which fixes the order of
  // the checks: conditions first, then the mass matrix.
  const std::vector<Case> cases = {
      {"switching", conditions}, {"mass_matrix", mass}, {"conditions_and_mass_matrix", conditions}};
  for (auto const& k : cases) {
    StageInput input = stageInput(stest::kelm(k.model), {}, {initialInput(0, 2, 1.0)}, durationInput(1.0, 0), {0.5});
    for (bool secondOrder : {false, true}) {
      // A new factory for each attempt, so that the empty problem grid checked at the end speaks
      // for this build alone.
      IntegratorMetaDataFactory factory;
      try {
        if (secondOrder) {
          factory.createIntegratorMetaData2ndOrder(input);
        } else {
          factory.createIntegratorMetaData(input);
        }
        // ADD_FAILURE does not leave the test, so the remaining models and orders still run.
        ADD_FAILURE() << k.model << " accepted";
      } catch (ModelHasConditionsException const& e) {
        EXPECT_EQ(e.what(), k.message) << k.model;
        EXPECT_EQ(k.message, conditions) << k.model;
      } catch (MassMatrixIsNotTimeInvariantException const& e) {
        // The fixed text, then a line naming the model, the entry, the variable moved and the time.
        const std::string what = e.what();
        // Needed besides the text check: for the model with both faults, a mass matrix exception
        // would carry the right text and pass everything below. Only this line ties the exception
        // type to the case.
        EXPECT_EQ(k.message, mass) << k.model;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(what.rfind(mass + "\nThe model '" + input.esoPtr->getModel() +
                                 "' changes an entry of its differential Jacobian (equation ",
                             0),
                  0u)
            << what;
        EXPECT_NE(what.find("' moves from "), std::string::npos) << what;
        EXPECT_EQ(what.substr(what.size() - std::string(" at model time t = 0.").size()), " at model time t = 0.")
            << what;
      }
      EXPECT_TRUE(factory.getProblemGrid().empty()) << k.model << ": the grid is written after the checks";
    }
  }
}

TEST(IntegratorMetaDataFactory, StageFromARecordCarriesItsPartsAndGrids)
{
  const StageInput input = daeStage();
  stest::CapturingLogger log;
  auto modelOutput = std::make_shared<ptest::CaptureChannel>();
  // The capture must be attached before the build, because the texts checked below are written
  // while the stage is being made.
  log.logger->setLoggingChannel(3, modelOutput);
  IntegratorMetaDataFactory factory;
  factory.setLogger(log.logger);
  auto built = factory.createIntegratorMetaData(input);
  auto stage = std::dynamic_pointer_cast<IntegratorSingleStageMetaData>(built);
  ASSERT_TRUE(stage);
  // The record has no stage list, so the factory returns the bare single stage and no multi-stage
  // object around it.
  EXPECT_FALSE(std::dynamic_pointer_cast<IntegratorMultiStageMetaData>(built));
  // Pointer equality: the stage shares the model of the input and does not work on a copy.
  EXPECT_EQ(stage->getGenericEso(), input.esoPtr);
  EXPECT_EQ(stage->getControls().size(), 2u);

  // Problem grid: the control points 0, 1, 2 of the 2 long stage and the stage grid point 0.25.
  ASSERT_EQ(factory.getProblemGrid().size(), 1u);
  expectGrid(factory.getProblemGrid()[0], {0.0, 0.25, 0.5, 1.0}, "problem grid");
  // The stage reports its grid after its own scaling, so a rounding difference of 1e-15 is allowed
  // here.
  expectGrid(stageGridOf(*stage), factory.getProblemGrid()[0], "stage grid", 1e-15);
  expectGrid(stage->getPlotGrid(), {0.25, 0.3, 0.5, 0.75, 1.0}, "plot grid");

  auto duration = stage->getGlobalDurationParameter();
  EXPECT_EQ(duration->getParameterValue(), 2.0);
  EXPECT_EQ(duration->getParameterLowerBound(), 0.5);
  EXPECT_TRUE(duration->getIsDecisionVariable());

  std::vector<InitialValueParameter::Ptr> initials;
  stage->getInitialValueParameter(initials);
  // A and B are differential, Y is not. Only A was given in the input, so the entry for B exists
  // but is marked as not coming from it.
  ASSERT_EQ(initials.size(), 2u) << "one per differential state";
  EXPECT_TRUE(initials[0]->getIsFromInput());
  EXPECT_EQ(initials[0]->getParameterValue(), 1.2);
  EXPECT_FALSE(initials[1]->getIsFromInput());

  // The model output captured while the stage took its model (none here), then a line end.
  ASSERT_EQ(modelOutput->texts.size(), 2u);
  EXPECT_EQ(modelOutput->texts[0], "");
  EXPECT_EQ(modelOutput->texts[1], "\n");

  // A stage whose initial value is no differential state fails in the stage constructor.
  StageInput algebraic = input;
  // Index 1 is Y, the algebraic state of the fixture.
  algebraic.initials = {initialInput(1, 2, 0.0)};
  try {
    IntegratorMetaDataFactory().createIntegratorSingleStageMetaData(algebraic);
    FAIL() << "accepted";
  } catch (MetaDataException const& e) {
    EXPECT_EQ(std::string(e.what()).rfind("MetaDataException: The initial value of 'Y' could not be set in the model '", 0),
              0u)
        << e.what();
  }
}

TEST(IntegratorMetaDataFactory, StageListsGiveMultiStageMetadataAndOneProblemGridPerStage)
{
  StageInput top;
  // The durations differ while the expected grids all run from 0 to 1. The points 0.1 and 0.9 of
  // the 0.5 long stage come back unchanged, as stage grids are given in normalized form.
  top.stages = {decayStageWithIntervals(1.0, 2, {0.25}), decayStageWithIntervals(2.0, 4, {}), decayStageWithIntervals(0.5, 1, {0.1, 0.9})};
  const std::vector<std::vector<double>> expected = {
      {0.0, 0.25, 0.5, 1.0}, {0.0, 0.25, 0.5, 0.75, 1.0}, {0.0, 0.1, 0.9, 1.0}};

  IntegratorMetaDataFactory factory;
  auto stages = factory.createIntegratorSingleStageMetaDataVector(top.stages);
  ASSERT_EQ(stages.size(), 3u);
  auto grids = factory.getProblemGrid();
  ASSERT_EQ(grids.size(), 3u);
  for (unsigned k = 0; k < 3; ++k) {
    expectGrid(grids[k], expected[k], "problem grid " + std::to_string(k));
    expectGrid(stageGridOf(*stages[k]), grids[k], "stage grid " + std::to_string(k), 1e-15);
  }

  FactoryInput::MappingInput multiple;
  multiple.type = FactoryInput::MappingInput::MULTIPLE_SHOOTING;
  // Three stages have two transitions, hence two mappings. The empty record keeps the default
  // type, which is single shooting.
  top.mappings = {{}, multiple};
  auto multi = std::dynamic_pointer_cast<IntegratorMultiStageMetaData>(factory.createIntegratorMetaData(top));
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->getNumStages(), 3u);
  ASSERT_EQ(multi->getMappings().size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<SingleShootingMapping>(multi->getMappings()[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<MultipleShootingMapping>(multi->getMappings()[1]));
  // The build replaces the grids of the earlier call: there are three again, not six.
  EXPECT_EQ(factory.getProblemGrid(), grids);

  // Given stages are used as they are.
  EXPECT_EQ(factory.createIntegratorMultiStageMetaData(top, stages)->getNumStages(), 3u);
  EXPECT_EQ(factory.createIntegratorMultiStageMetaData(top, stages)->getMappings().size(), 2u);

  // A list of one stage is a multi-stage object too; so are the single-stage wrappers.
  StageInput one;
  // What decides is whether the stage list is filled, not how many stages it holds.
  one.stages = {decayStageWithIntervals(1.0, 2, {})};
  auto single = std::dynamic_pointer_cast<IntegratorMultiStageMetaData>(factory.createIntegratorMetaData(one));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->getNumStages(), 1u);
  auto wrapped = factory.createIntegratorMultiStageMetaDataWithSingleStage(decayStageWithIntervals(1.0, 2, {}));
  EXPECT_EQ(wrapped->getNumStages(), 1u);
  EXPECT_TRUE(wrapped->getMappings().empty());
  // The wrapper replaces the grid left by the build before it, so there is still one entry.
  ASSERT_EQ(factory.getProblemGrid().size(), 1u);
  expectGrid(factory.getProblemGrid()[0], {0.0, 0.5, 1.0}, "after a single-stage build");

  // An empty list leaves no grid.
  EXPECT_TRUE(factory.createIntegratorSingleStageMetaDataVector({}).empty());
  EXPECT_TRUE(factory.getProblemGrid().empty());
}

TEST(IntegratorMetaDataFactory, SecondOrderBuildsMakeTheSecondOrderClasses)
{
  IntegratorMetaDataFactory factory;
  auto single = factory.createIntegratorMetaData2ndOrder(daeStage());
  auto stage = std::dynamic_pointer_cast<IntegratorSSMetaData2ndOrder>(single);
  ASSERT_TRUE(stage);
  expectGrid(factory.getProblemGrid().at(0), {0.0, 0.25, 0.5, 1.0}, "problem grid");
  expectGrid(stage->getPlotGrid(), {0.25, 0.3, 0.5, 0.75, 1.0}, "plot grid");
  // Both getters must lead to the same model object, seen once through the second-order interface.
  EXPECT_EQ(stage->getGenericEso2ndOrder(), std::dynamic_pointer_cast<GenericEso2ndOrder>(stage->getGenericEso()));

  StageInput top;
  top.stages = {decayStageWithIntervals(1.0, 2, {}), daeStage({0.75})};
  top.mappings = {{}};
  auto multi = std::dynamic_pointer_cast<IntegratorMSMetaData2ndOrder>(factory.createIntegratorMetaData2ndOrder(top));
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->getNumStages(), 2u);
  ASSERT_EQ(factory.getProblemGrid().size(), 2u);
  // The stage grid point 0.75 passed to daeStage joins the control points 0, 0.5 and 1 of k1.
  expectGrid(factory.getProblemGrid()[1], {0.0, 0.5, 0.75, 1.0}, "second stage");
  EXPECT_EQ(factory.createIntegratorMSMetaData2ndOrderWithSingleStage(daeStage())->getNumStages(), 1u);
}

TEST(IntegratorMetaDataFactory, SecondOrderBuildsRefuseModelsWithoutSecondOrderDerivatives)
{
  auto firstOrderOnly = std::make_shared<stest::ScriptedEso>(1, 1, std::vector<ptest::Triplet>{{0, 0, -1.0}, {0, 1, 1.0}});
  StageInput input = stageInput(firstOrderOnly, {}, {}, durationInput(1.0, 0), {0.5});
  // The same input passes the first-order build, so the refusal below can only come from the
  // missing second-order interface.
  EXPECT_NO_THROW(IntegratorMetaDataFactory().createIntegratorMetaData(input));
  try {
    IntegratorMetaDataFactory().createIntegratorMetaData2ndOrder(input);
    FAIL() << "accepted";
  } catch (MetaDataException const& e) {
    EXPECT_NE(std::string(e.what()).find("GenericEso2ndOrder"), std::string::npos) << e.what();
  }
  // A stage without a model must be reported as a MetaDataException, even in first order.
  input.esoPtr.reset();
  EXPECT_THROW(IntegratorMetaDataFactory().createIntegratorMetaData(input), MetaDataException);
}
