// The run output becomes the user output: top-level fields, stages paired by position with the
// parameter-propagated input, the solution history, the summaries and the skeletons built from
// the input alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OutputConversionTestSupport.hpp"
#include "conversion/IOConversions.hpp"
#include "parameterization/ParameterizationFakes.hpp"

namespace output_conversion_test {

using namespace otest;

namespace
{
// The second stage owns only u; p belongs to the first stage and has the default FULL sensitivity,
// so propagation appends it to the second. The tests that pair this input with twoStageRun depend
// on that.
UserInput::Input twoStageInput()
{
  auto input = userInput({userStage("first", {userParameter("p", UP::TIME_INVARIANT)}),
                          userStage("second", {userParameter("u", UP::PROFILE, UP::FULL, {UG(2, UG::PIECEWISE_LINEAR)})})});
  // These two bounds are checked again on the output. The conversion from the input alone behaves
  // differently and leaves its output at -1e300 and 1e300.
  input.totalEndTimeLowerBound = 1.0;
  input.totalEndTimeUpperBound = 7.0;
  input.finalIntegration = false;
  input.runningMode = UserInput::Input::MULTIPLE_SHOOTING;
  input.integratorInput.type = UserInput::IntegratorInput::IDAS;
  input.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
  input.optimizerInput.type = UserInput::OptimizerInput::IPOPT;
  input.stages[1].mapping.stateNameMapping = {{"x", "y"}};
  return input;
}

// Matches twoStageInput stage by stage. The controls of the second stage stand in the order that
// propagation gives the input's parameters, the stage's own u first and then p. The grid of p has
// one value for two points, while that of u has three values for three points.
RuvoOutput::Output twoStageRun()
{
  RuvoOutput::Output run;
  run.stages.push_back(runStage(2.0, {runParameter("p", 4, 0.7, {runGrid({0.0, 1.0}, {0.7}, 2.0)})}));
  // Stage 1 carries its own u and the propagated p.
  run.stages.push_back(runStage(3.0, {runParameter("u", 3, 0.0, {runGrid({0.0, 0.5, 1.0}, {1.0, 2.0, 3.0}, 3.0, 2)}),
                                      runParameter("p", 4, 0.7, {runGrid({0.0, 1.0}, {0.7}, 3.0)})}));
  run.solutionTime = 1.25;
  run.optimizerOutput.objVal = -4.5;
  // The tests read a stored 1 as TOO_MANY_ITERATIONS and a stored 0 as OK.
  run.optimizerOutput.resultFlag = 1;
  run.optimizerOutput.intermConstrVio = 0.03;
  return run;
}
} // namespace

TEST(OutputConversion, FillsTopLevelFieldsAndPairsStagesByPosition)
{
  auto input = twoStageInput();
  // Only the second stage gets a model object. Comparing the pointers shows that the output refers
  // to this same object and that a stage without one stays at null.
  auto model = std::make_shared<ptest::FakeEso>(1, 1, std::vector<ptest::Triplet>{}, std::vector<int>{},
                                                std::vector<int>{});
  input.stages[1].esoPtr = model;
  const UserOutput::Output out = IOConversions().i2oConvertOutput(input, twoStageRun());

  EXPECT_EQ(out.totalEndTimeLowerBound, 1.0);
  EXPECT_EQ(out.totalEndTimeUpperBound, 7.0);
  EXPECT_FALSE(out.finalIntegration);
  EXPECT_EQ(out.solutionTime, 1.25);
  EXPECT_EQ(out.runningMode, UserOutput::Output::MULTIPLE_SHOOTING);
  EXPECT_EQ(out.integratorOutput.type, UserOutput::IntegratorOutput::IDAS);
  EXPECT_EQ(out.integratorOutput.order, UserOutput::IntegratorOutput::FIRST_FORWARD);
  EXPECT_EQ(out.optimizerOutput.type, UserOutput::OptimizerOutput::IPOPT);
  EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::TOO_MANY_ITERATIONS);
  EXPECT_EQ(out.optimizerOutput.objVal, -4.5);
  EXPECT_EQ(out.optimizerOutput.intermConstrVio, 0.03);

  ASSERT_EQ(out.stages.size(), 2u);
  // runStage sets no model name, so these names can come only from the input. Finding "first" and
  // "second" in this order shows that run stage i was paired with input stage i.
  EXPECT_EQ(out.stages[0].eso.model, "first");
  EXPECT_EQ(out.stages[1].eso.model, "second");
  EXPECT_EQ(out.stages[0].esoPtr, nullptr);
  EXPECT_EQ(out.stages[1].esoPtr, model);
  EXPECT_EQ(out.stages[1].mapping.stateNameMapping, input.stages[1].mapping.stateNameMapping);
  EXPECT_TRUE(out.stages[1].stageGrid.empty());
  // Stage 1 lists its own profile and the time-invariant p propagated from stage 0.
  ASSERT_EQ(out.stages[1].integrator.parameters.size(), 2u);
  // The order is part of the expectation: a stage's own parameters come first and the propagated
  // ones after them.
  EXPECT_EQ(out.stages[1].integrator.parameters[0].name, "u");
  EXPECT_EQ(out.stages[1].integrator.parameters[0].grids[0].type, UserOutput::ParameterGridOutput::PIECEWISE_LINEAR);
  EXPECT_EQ(out.stages[1].integrator.parameters[1].name, "p");
  EXPECT_EQ(out.stages[1].integrator.parameters[1].paramType, UserOutput::ParameterOutput::TIME_INVARIANT);
  // userStage gives each input duration the value 2.0 and the run's second stage has 3.0, so a 3.0
  // here shows that the run's number wins over the input's.
  EXPECT_EQ(out.stages[1].integrator.durations[0].value, 3.0);
  EXPECT_EQ(out.stages[0].optimizer.objective.name, "obj");
}

// Fewer run stages than input stages are accepted. The number of output stages follows the run, so
// two input stages and no run stage give none, while the fields taken from the input are still
// filled.
TEST(OutputConversion, RunWithoutStagesStillCarriesTheSummaries)
{
  RuvoOutput::Output run;
  run.solutionTime = 0.5;
  const UserOutput::Output out = IOConversions().i2oConvertOutput(twoStageInput(), run);
  EXPECT_TRUE(out.stages.empty());
  EXPECT_EQ(out.totalEndTimeUpperBound, 7.0);
  EXPECT_EQ(out.solutionTime, 0.5);
  EXPECT_EQ(out.runningMode, UserOutput::Output::MULTIPLE_SHOOTING);
  EXPECT_EQ(out.integratorOutput.type, UserOutput::IntegratorOutput::IDAS);
  // The default run record has no optimizer result: it does not read as OK.
  EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::NOT_OPTIMAL);
}

// With pairing by position, the second run stage would have no input stage to take its model and
// parameter kinds from, so the conversion throws instead of dropping or guessing it.
TEST(OutputConversion, RefusesMoreRunStagesThanInputStages)
{
  auto input = userInput({userStage("only", {})});
  RuvoOutput::Output run;
  run.stages = {runStage(1.0), runStage(1.0)};
  EXPECT_THROW(IOConversions().i2oConvertOutput(input, run), std::invalid_argument);
}

TEST(OutputConversion, HistoryEntriesAreConvertedAgainstTheSameInputWithoutHistories)
{
  // This entry carries a history of its own, which gives the conversion a nested level that it has
  // to leave out.
  RuvoOutput::Output entry = twoStageRun();
  entry.solutionHistory = {twoStageRun()};
  RuvoOutput::Output run = twoStageRun();
  run.solutionHistory = {entry, entry};
  // The two entries are separate copies, so these changes touch only the second. The first keeps
  // flag 1, and the checks at the end can tell whether entries were swapped or merged.
  run.solutionHistory[1].solutionTime = 9.0;
  run.solutionHistory[1].optimizerOutput.resultFlag = 0;

  const UserOutput::Output out = IOConversions().i2oConvertOutput(twoStageInput(), run);
  ASSERT_EQ(out.solutionHistory.size(), 2u);
  // A history entry goes through the same pairing as the run itself: the model name comes from the
  // input, and p, at index 1 of the second stage, gets its kind from the propagated input. The
  // inner history must be gone.
  for (const auto& h : out.solutionHistory) {
    EXPECT_TRUE(h.solutionHistory.empty());
    ASSERT_EQ(h.stages.size(), 2u);
    EXPECT_EQ(h.stages[1].eso.model, "second");
    EXPECT_EQ(h.stages[1].integrator.parameters[1].paramType, UserOutput::ParameterOutput::TIME_INVARIANT);
    EXPECT_EQ(h.runningMode, UserOutput::Output::MULTIPLE_SHOOTING);
  }
  EXPECT_EQ(out.solutionHistory[1].solutionTime, 9.0);
  EXPECT_EQ(out.solutionHistory[1].optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);
  EXPECT_EQ(out.solutionHistory[0].optimizerOutput.resultFlag, UserOutput::OptimizerOutput::TOO_MANY_ITERATIONS);
}

TEST(OutputConversion, SummariesMapKnownValuesAndFallBackOnOthers)
{
  IOConversions io;
  auto input = userInput({userStage("m", {})});
  // The mode is held as an int so that a number outside the expected names can be cast into the
  // input as well. It is also printed on failure to tell which case broke.
  struct ModeCase
  {
    int stored;
    UserOutput::Output::RunningMode expected;
  };
  // The first three cases keep their meaning across the two enums. The stored 7 has to come out as
  // SINGLE_SHOOTING rather than as an exception or an unchanged number.
  for (const ModeCase c : {ModeCase{0, UserOutput::Output::SIMULATION}, ModeCase{2, UserOutput::Output::MULTIPLE_SHOOTING},
                           ModeCase{3, UserOutput::Output::SENSITIVITY_INTEGRATION},
                           ModeCase{7, UserOutput::Output::SINGLE_SHOOTING}}) {
    input.runningMode = static_cast<UserInput::Input::RunningMode>(c.stored);
    EXPECT_EQ(io.i2oConvertRunningMode(input), c.expected) << c.stored;
  }

  // First the cast numbers 3 and 4, which have to give ZOLT and ZEROTH, then named values, which
  // have to keep their names. Type and order are converted independently of each other.
  UserInput::IntegratorInput integrator;
  integrator.type = static_cast<UserInput::IntegratorInput::IntegratorType>(3);
  integrator.order = static_cast<UserInput::IntegratorInput::IntegrationOrder>(4);
  EXPECT_EQ(io.i2oConvertIntegrator(integrator).type, UserOutput::IntegratorOutput::ZOLT);
  EXPECT_EQ(io.i2oConvertIntegrator(integrator).order, UserOutput::IntegratorOutput::ZEROTH);
  integrator.type = UserInput::IntegratorInput::LIMEX;
  integrator.order = UserInput::IntegratorInput::SECOND_REVERSE;
  EXPECT_EQ(io.i2oConvertIntegrator(integrator).type, UserOutput::IntegratorOutput::LIMEX);
  EXPECT_EQ(io.i2oConvertIntegrator(integrator).order, UserOutput::IntegratorOutput::SECOND_REVERSE);

  struct EsoCase
  {
    int type;
    EsoType expectedType;
    double expectedTolerance;
  };
  // A tolerance of 1e-4 is set in each case, but only FMI passes it on; KELM and KELM2 give 0.0.
  // The stored 9 ends as KELM and therefore also loses the tolerance.
  for (const EsoCase c : {EsoCase{KELM, KELM, 0.0}, EsoCase{KELM2, KELM2, 0.0}, EsoCase{FMI, FMI, 1e-4},
                          EsoCase{9, KELM, 0.0}}) {
    // The model name is the same in each case, so the resulting type follows from the stored type
    // and not from the ending of the name.
    UserInput::EsoInput eso("model.fmu", static_cast<EsoType>(c.type));
    eso.relativeFmuTolerance = 1e-4;
    eso.initialModel = "init";
    const UserOutput::EsoOutput out = io.i2oConvertEso(eso);
    EXPECT_EQ(out.model, "model.fmu");
    EXPECT_EQ(out.type, c.expectedType) << c.type;
    EXPECT_EQ(out.relativeFmuTolerance, c.expectedTolerance) << c.type;
  }
}

// The value is looked up in two steps: first the run's objective record, if it carries the name of
// the input's objective, then the last value of the state with that name. If both fail, the
// objective still has its name and one grid, but an empty one.
TEST(OutputConversion, AStageObjectiveHoldsItsOwnVariablesValueOrNone)
{
  // The stage's states: cA first, then cB, its objective.
  RuvoOutput::StateOutput cA{"cA", 0, {{0.0, 1.0, 2.0}, {1.0, 0.6, 0.2}}};
  RuvoOutput::StateOutput cB{"cB", 1, {{0.0, 1.0, 2.0}, {0.0, 0.3, 0.4}}};
  struct Case
  {
    const char* what;
    RuvoOutput::ConstraintOutput record;
    const char* objective;
    std::vector<double> times, values;
  };
  // In the first case 0.75 from the record beats 0.4, the end value of cB. In the third the record
  // belongs to cA, so its 0.2 is passed over and 0.4 is used. The states' times end at 2.0, yet
  // the objective's time point is 1.0 in both situations.
  const std::vector<Case> cases = {
      {"a record of the named variable", runConstraint("cB", 1, 1.0, 0.75, 0.0), "cB", {1.0}, {0.75}},
      {"no record (a simulation): the state's end value", RuvoOutput::ConstraintOutput(), "cB", {1.0}, {0.4}},
      {"a record of another variable is no value of it", runConstraint("cA", 0, 1.0, 0.2, 0.0), "cB", {1.0}, {0.4}},
      {"neither a record nor a state of the name", RuvoOutput::ConstraintOutput(), "T", {}, {}},
  };
  for (const Case& c : cases) {
    // runStage already fills in an objective named "obj", so the case's record has to be assigned
    // afterwards to replace it.
    RuvoOutput::StageOutput run = runStage(2.0);
    run.integrator.states = {cA, cB};
    run.optimizer.objective = c.record;
    const auto stage = userStage("m", {}, {}, UC(c.objective, UC::ENDPOINT));
    const UserOutput::ConstraintOutput objective = IOConversions().i2oConvertStage(stage, run).optimizer.objective;
    EXPECT_EQ(objective.name, c.objective) << c.what;
    ASSERT_EQ(objective.grids.size(), 1u) << c.what;
    EXPECT_EQ(objective.grids[0].timePoints, c.times) << c.what;
    EXPECT_EQ(objective.grids[0].values, c.values) << c.what;
    // There must be one multiplier for each value: a single 0.0 where a value was found and an
    // empty list where none was.
    EXPECT_EQ(objective.grids[0].lagrangeMultiplier, std::vector<double>(c.values.size(), 0.0)) << c.what;
  }
}

TEST(OutputConversion, PropagatesParametersToLaterStages)
{
  struct Case
  {
    const char* what;
    std::vector<std::vector<UP>> stages;
    // Expected names and kinds (I initial, T time-invariant, P profile) per stage after propagation.
    std::vector<std::vector<std::string>> expected;
  };
  const auto T = [](const char* n, UP::ParameterSensitivityType s = UP::FULL) {
    return userParameter(n, UP::TIME_INVARIANT, s);
  };
  const auto I = [](const char* n) { return userParameter(n, UP::INITIAL); };
  // Turns a parameter list into short strings so that order, kind and origin can be compared at
  // once. Anything that is not INITIAL is shown as "T:", which suffices because the cases build
  // only initial and time-invariant parameters.
  auto tagged = [](const std::vector<UP>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) {
      out.push_back(std::string(p.paramType == UP::INITIAL ? "I:" : "T:") + p.name +
                    (p.lowerBound == -7.0 ? "@0" : ""));
    }
    return out;
  };
  UP p0 = T("p");
  // userParameter sets the lower bound to -5.0, so -7.0 identifies this copy even next to another
  // parameter named p.
  p0.lowerBound = -7.0; // marks stage 0's copy
  // In the first case stage 1 becomes a, p@0, and stage 2, which has nothing of its own, becomes
  // p@0, a: inherited parameters follow the order of the stages they come from. A matching name
  // never suppresses a copy, whether the kinds differ, as for x, or agree, as in the last case,
  // where stage 2 receives both p.
  const std::vector<Case> cases = {
      {"full p reaches every later stage", {{p0}, {T("a")}, {}}, {{"T:p@0"}, {"T:a", "T:p@0"}, {"T:p@0", "T:a"}}},
      {"sensitivity NO stays", {{T("p", UP::NO)}, {}}, {{"T:p"}, {}}},
      {"kinds differ", {{I("x")}, {T("x")}}, {{"I:x"}, {"T:x", "I:x"}}},
      {"earlier copies follow the own one apart", {{p0}, {T("p")}, {}},
       {{"T:p@0"}, {"T:p", "T:p@0"}, {"T:p@0", "T:p"}}},
  };
  for (const auto& c : cases) {
    std::vector<UserInput::StageInput> stages;
    for (const auto& ps : c.stages) {
      stages.push_back(userStage("m", ps));
    }
    const auto input = userInput(stages);
    const auto propagated = IOConversions().propagateParameters(input);
    ASSERT_EQ(propagated.stages.size(), c.expected.size()) << c.what;
    for (std::size_t s = 0; s < c.expected.size(); ++s) {
      EXPECT_EQ(tagged(propagated.stages[s].integrator.parameters), c.expected[s]) << c.what << ", stage " << s;
      // Propagation adds to the parameter list only; the duration of a stage stays its own.
      EXPECT_EQ(propagated.stages[s].integrator.duration, input.stages[s].integrator.duration);
    }
    // The input itself is not changed.
    EXPECT_EQ(input.stages.back().integrator.parameters.size(), c.stages.back().size()) << c.what;
  }
}

// Without a run, the conversion takes over the running mode, the models and the duration with its
// grids. The end time bounds, the integrator choice and the parameters are set in the input here
// just to show that they do not appear in the output.
TEST(OutputConversion, SkeletonsFromTheInputAlone)
{
  auto input = userInput({userStage("a", {userParameter("u", UP::PROFILE)}), userStage("b", {})},
                         UserInput::Input::SIMULATION);
  input.totalEndTimeLowerBound = 2.0;
  input.totalEndTimeUpperBound = 3.0;
  input.integratorInput.type = UserInput::IntegratorInput::IDAS;
  UG grid(3, UG::PIECEWISE_LINEAR);
  grid.values = {1.0, 2.0};
  grid.duration = 4.0;
  grid.hasFreeDuration = true;
  grid.lowerBounds = {0.0};
  input.stages[0].integrator.duration.name = "tf";
  input.stages[0].integrator.duration.grids = {grid};

  IOConversions io;
  const UserOutput::Output out = io.i2oConvertInputToOutput(input);
  EXPECT_EQ(out.runningMode, UserOutput::Output::SIMULATION);
  // The input says 2.0 and 3.0 with IDAS; the skeleton keeps -1e300, 1e300 and ZOLT.
  EXPECT_EQ(out.totalEndTimeLowerBound, -1e300);
  EXPECT_EQ(out.totalEndTimeUpperBound, 1e300);
  EXPECT_EQ(out.integratorOutput.type, UserOutput::IntegratorOutput::ZOLT);
  ASSERT_EQ(out.stages.size(), 2u);
  ASSERT_EQ(out.stages[0].integrator.durations.size(), 1u);
  const auto& d = out.stages[0].integrator.durations[0];
  EXPECT_EQ(d.name, "tf");
  ASSERT_EQ(d.grids.size(), 1u);
  EXPECT_EQ(d.grids[0].numIntervals, 3u);
  EXPECT_EQ(d.grids[0].type, UserOutput::ParameterGridOutput::PIECEWISE_LINEAR);
  EXPECT_EQ(d.grids[0].values, grid.values);
  EXPECT_EQ(d.grids[0].lowerBounds, grid.lowerBounds);
  EXPECT_EQ(d.grids[0].duration, 4.0);
  EXPECT_TRUE(d.grids[0].hasFreeDuration);
  // The grid was described by its 3 intervals, and no time points are worked out from that number.
  EXPECT_TRUE(d.grids[0].timePoints.empty());
  EXPECT_TRUE(out.stages[0].integrator.parameters.empty());
  EXPECT_EQ(out.stages[1].eso.model, "b");
  // A duration without grids still gives one duration record, so index 0 exists here.
  EXPECT_TRUE(out.stages[1].integrator.durations[0].grids.empty());

  // Called on a single stage, this conversion fills in the model but no duration record, unlike
  // the whole-input call above, which gives one for the same stage.
  const UserOutput::StageOutput skeleton = io.i2oConvertStageVector(input.stages[0]);
  EXPECT_EQ(skeleton.eso.model, "a");
  EXPECT_TRUE(skeleton.integrator.durations.empty());
}

} // namespace output_conversion_test
