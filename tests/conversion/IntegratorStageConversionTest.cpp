// The integrator side of a stage: parameters paired by name with the run records, the grid rule,
// the refused preconditions, and the builders from live models, controls and grid-point records.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OutputConversionTestSupport.hpp"
#include "conversion/IOConversions.hpp"
#include "stage_metadata/StageTestSupport.hpp"

using namespace otest;

namespace
{
// Reduces the list to its names, so that a single comparison covers both the count and the order
// of the parameters.
std::vector<std::string> names(const std::vector<UserOutput::ParameterOutput>& ps)
{
  std::vector<std::string> out;
  for (const auto& p : ps) {
    out.push_back(p.name);
  }
  return out;
}
} // namespace

TEST(IntegratorStageConversion, PairsParametersByNameWhateverTheRunOrder)
{
  // The input order is a, x0, b. The run keeps initial values in a list of their own and has both
  // lists in another order, b before a and x1 before x0, so pairing by position would give wrong
  // values.
  UserInput::IntegratorStageInput stage(userDuration(2.0), {userParameter("a", UP::TIME_INVARIANT),
                                                             userParameter("x0", UP::INITIAL, UP::FRACTIONAL),
                                                             userParameter("b", UP::PROFILE, UP::NO, {UG(1, UG::PIECEWISE_CONSTANT)})});
  stage.parameters[0].lowerBound = -1.0;
  // Set in order to show that the scaling is not carried into the output, while the bound next to
  // it is.
  stage.parameters[0].lowerScaling = 0.5;
  RuvoOutput::IntegratorStageOutput run;
  // Two records for the one duration of the input; both must appear in the output.
  run.durations = {runParameter("durations", 0, 2.0), runParameter("durations", 0, 3.0)};
  run.controls = {runParameter("b", 2, 0.0, {runGrid({0.0, 1.0}, {4.0}, 2.0)}), runParameter("a", 3, 1.5)};
  run.controls[1].lagrangeMultiplier = 0.25;
  run.initials = {runParameter("x1", 0, 9.0), runParameter("x0", 1, 8.0)};
  RuvoOutput::StateOutput state;
  state.name = "x0";
  state.esoIndex = 1;
  state.grid.timePoints = {0.0, 1.0};
  state.grid.values = {8.0, 7.0};
  run.states = {state};
  run.adjoints = {state.grid};
  run.adjoints2ndOrder = state.grid;

  const UserOutput::IntegratorStageOutput out = IOConversions().i2oConvertIntegratorStage(stage, run);
  // The output follows the input's order, not the run's, and x1, which the input does not name, is
  // left out.
  EXPECT_EQ(names(out.parameters), (std::vector<std::string>{"a", "x0", "b"}));
  const auto& a = out.parameters[0];
  // A parameter is put together from two sources: value and multiplier come from the run record,
  // bounds, kind and sensitivity type from the input.
  EXPECT_EQ(a.value, 1.5);
  EXPECT_EQ(a.lagrangeMultiplier, 0.25);
  EXPECT_EQ(a.lowerBound, -1.0);
  EXPECT_EQ(a.upperBound, 5.0);
  EXPECT_FALSE(a.lowerScaling.has_value());
  EXPECT_TRUE(a.isOptimizationParameter);
  EXPECT_EQ(a.paramType, UserOutput::ParameterOutput::TIME_INVARIANT);
  EXPECT_EQ(out.parameters[1].value, 8.0);
  // The kind decides which list is searched: INITIAL goes to the run's initials, the others to its
  // controls.
  EXPECT_EQ(out.parameters[1].paramType, UserOutput::ParameterOutput::INITIAL);
  EXPECT_EQ(out.parameters[1].sensType, UserOutput::ParameterOutput::FRACTIONAL);
  EXPECT_EQ(out.parameters[2].grids.at(0).values, std::vector<double>{4.0});
  EXPECT_EQ(out.parameters[2].sensType, UserOutput::ParameterOutput::NO);

  ASSERT_EQ(out.durations.size(), 2u);
  // The single input duration is applied to both records, so they share its bounds while keeping
  // their own values 2 and 3.
  for (const auto& d : out.durations) {
    EXPECT_EQ(d.paramType, UserOutput::ParameterOutput::DURATION);
    EXPECT_EQ(d.lowerBound, 0.5);
    EXPECT_EQ(d.upperBound, 20.0);
  }
  EXPECT_EQ(out.durations[1].value, 3.0);
  ASSERT_EQ(out.states.size(), 1u);
  EXPECT_EQ(out.states[0].name, "x0");
  EXPECT_EQ(out.states[0].esoIndex, 1);
  EXPECT_EQ(out.states[0].grid.values, state.grid.values);
  EXPECT_EQ(out.adjoints.at(0).values, state.grid.values);
  EXPECT_EQ(out.adjoints2ndOrder.timePoints, state.grid.timePoints);
}

TEST(IntegratorStageConversion, RecordsBelongToTheParameterOfTheirNameOnly)
{
  // Stages of different models number their variables alike: a record of another name never
  // stands in for a parameter, whatever its position.
  RuvoOutput::IntegratorStageOutput run;
  run.durations = {runParameter("durations", 0, 1.0)};
  // Both records carry index 3, and the wanted one comes second. Pairing by index or by position
  // would return w's 2.0 instead of 5.0.
  run.controls = {runParameter("w", 3, 2.0), runParameter("z", 3, 5.0)};
  // The same trap for initials: x1 comes first, but y0 must get its own 8.0.
  run.initials = {runParameter("x1", 0, 9.0), runParameter("y0", 1, 8.0)};
  const UserInput::IntegratorStageInput named(userDuration(1.0), {userParameter("z", UP::TIME_INVARIANT),
                                                                   userParameter("y0", UP::INITIAL)});
  const auto out = IOConversions().i2oConvertIntegratorStage(named, run);
  EXPECT_EQ(names(out.parameters), (std::vector<std::string>{"z", "y0"}));
  EXPECT_EQ(out.parameters[0].value, 5.0);
  EXPECT_EQ(out.parameters[1].value, 8.0);
  EXPECT_EQ(out.parameters[1].paramType, UserOutput::ParameterOutput::INITIAL);

  // One unmatched name for each of the two lists. Both lists hold records, so a fallback to a
  // neighbouring record would go unnoticed without this check.
  for (const UserInput::ParameterInput& unmatched : {userParameter("v", UP::TIME_INVARIANT), userParameter("x0", UP::INITIAL)}) {
    const UserInput::IntegratorStageInput stage(userDuration(1.0), {unmatched});
    try {
      IOConversions().i2oConvertIntegratorStage(stage, run);
      ADD_FAILURE() << unmatched.name << " took a record of another name";
    } catch (const std::invalid_argument& e) {
      // The refusal must quote the parameter's name; the rest of its wording is left open.
      EXPECT_NE(std::string(e.what()).find("'" + unmatched.name + "'"), std::string::npos) << e.what();
    }
  }
}

TEST(IntegratorStageConversion, RefusesRunStagesThatLackRecords)
{
  IOConversions io;
  RuvoOutput::IntegratorStageOutput run;
  run.durations = {runParameter("durations", 0, 1.0)};
  run.controls = {runParameter("a", 3, 1.0)};
  // Two non-initial parameters but one run record: the cursor would pass the list.
  UserInput::IntegratorStageInput two(userDuration(1.0), {userParameter("a", UP::TIME_INVARIANT),
                                                           userParameter("b", UP::TIME_INVARIANT)});
  // "a" finds its record, so the missing one for "b" is what causes the refusal.
  EXPECT_THROW(io.i2oConvertIntegratorStage(two, run), std::invalid_argument);
  // An initial-value parameter without any run initial.
  UserInput::IntegratorStageInput initial(userDuration(1.0), {userParameter("x0", UP::INITIAL)});
  EXPECT_THROW(io.i2oConvertIntegratorStage(initial, run), std::invalid_argument);
  // The lookup itself refuses an empty list, without relying on a check in its caller.
  EXPECT_THROW(io.findMatchingInitial({}, userParameter("x0", UP::INITIAL)), std::invalid_argument);
}

TEST(IntegratorStageConversion, GridRule)
{
  IOConversions io;
  struct Case
  {
    const char* what;
    std::vector<UG> inputGrids;
    std::vector<RuvoOutput::ParameterGridOutput> runGrids;
    // Gives the number of output grids by its length as well as their interval counts.
    std::vector<unsigned> expectedIntervals;
  };
  // In the first row the run decides: three run grids make three output grids, with 3 - 1, 2 - 1
  // and 1 - 1 intervals, although the input has two grids of 2 and 3 intervals. In the second row
  // one grid comes out, and its interval count is 1 although it has three points.
  const std::vector<Case> cases = {
      {"input grids: one output grid per run grid, intervals from the points",
       {UG(2, UG::PIECEWISE_CONSTANT), UG(3, UG::PIECEWISE_CONSTANT)},
       {runGrid({0.0, 0.5, 1.0}, {1.0, 2.0}, 1.0), runGrid({0.0, 1.0}, {3.0}, 1.0), runGrid({0.0}, {4.0}, 1.0)},
       {2u, 1u, 0u}},
      {"no input grids: the first run grid only", {}, {runGrid({0.0, 0.5, 1.0}, {1.0, 2.0}, 1.0), runGrid({0.0, 1.0}, {3.0}, 1.0)}, {1u}},
      {"no grids anywhere", {}, {}, {}},
  };
  for (const auto& c : cases) {
    UP p = userParameter("u", UP::PROFILE, UP::FULL, c.inputGrids);
    // Two of the rows have no input grids, so there would be no element to set a bound on.
    if (!p.grids.empty()) {
      p.grids[0].lowerBounds = {-1.0};
    }
    RuvoOutput::ParameterOutput r = runParameter("u", 3, 0.0, c.runGrids);
    const auto out = io.i2oConvertParameter(p, r);
    // Ends the test on a wrong count, which keeps the loop from indexing past the expectations.
    ASSERT_EQ(out.grids.size(), c.expectedIntervals.size()) << c.what;
    for (std::size_t k = 0; k < out.grids.size(); ++k) {
      EXPECT_EQ(out.grids[k].numIntervals, c.expectedIntervals[k]) << c.what << ", grid " << k;
      EXPECT_EQ(out.grids[k].values, c.runGrids[k].values) << c.what;
      // Bounds never come from the input grids.
      EXPECT_TRUE(out.grids[k].lowerBounds.empty()) << c.what;
    }
  }

  // Copied fields of a grid; approximation type 2 is linear, 1 and others constant.
  RuvoOutput::ParameterGridOutput g = runGrid({0.0, 1.0}, {1.0, 2.0}, 2.5, 2);
  g.lagrangeMultipliers = {0.1, 0.2};
  g.isFixed = true;
  g.hasFreeDuration = true;
  RuvoOutput::FirstSensitivityOutput s;
  // The smallest sensitivity record, one row and one column, to show that its maps and values are
  // copied along with the grid.
  s.mapParamsCols = {{0, 7}};
  s.mapConstrRows = {{"x", 0}};
  s.values = {{1.5}};
  g.firstSensitivities = {s};
  // Input and run disagree on purpose: 4 constant intervals here against two points of type 2 in
  // the run.
  UG in(4, UG::PIECEWISE_CONSTANT);
  in.upperBounds = {9.0};
  const auto out = io.i2oConvertParameterGrid(in, g);
  // The type follows the run's code. The direct conversion takes the interval count and the bounds
  // from the input grid, unlike i2oConvertParameter above, where neither reaches the output.
  EXPECT_EQ(out.type, UserOutput::ParameterGridOutput::PIECEWISE_LINEAR);
  EXPECT_EQ(out.numIntervals, 4u);
  EXPECT_EQ(out.duration, 2.5);
  EXPECT_EQ(out.lagrangeMultipliers, g.lagrangeMultipliers);
  EXPECT_TRUE(out.isFixed);
  EXPECT_TRUE(out.hasFreeDuration);
  EXPECT_EQ(out.upperBounds, in.upperBounds);
  ASSERT_EQ(out.firstSensitivities.size(), 1u);
  EXPECT_EQ(out.firstSensitivities[0].mapParamsCols, s.mapParamsCols);
  EXPECT_EQ(out.firstSensitivities[0].values, s.values);
  for (int type : {0, 1, 3}) {
    g.approximationType = type;
    EXPECT_EQ(io.o2oConvertApproximationType(g), UserOutput::ParameterGridOutput::PIECEWISE_CONSTANT) << type;
  }
}

TEST(IntegratorStageConversion, StateRecordsAreNamedAfterTheirOwnStateIndices)
{
  // Variables v0..v3 (three states, one parameter); the model lists its states as 2, 0, 1.
  auto eso = std::make_shared<stest::ScriptedEso>(3, 1, std::vector<ptest::Triplet>{});
  // Not in ascending order, so a record labelled by its position would differ from one labelled by
  // the state's index.
  eso->stateOrder = {2, 0, 1};
  IOConversions io;
  const auto states = io.createStateOutputVector(eso);
  ASSERT_EQ(states.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(states[i].esoIndex, eso->stateOrder[i]);
    EXPECT_EQ(states[i].name, "v" + std::to_string(eso->stateOrder[i]));
    // The records are created with name and index only; the trajectory starts out empty.
    EXPECT_TRUE(states[i].grid.values.empty());
  }
  // The lookup covers the model's variables, parameters included, so index 3 is valid. With four
  // variables, 4 is the first index past the end.
  EXPECT_EQ(io.getStateName(3, eso), "v3");
  EXPECT_THROW(io.getStateName(4, eso), std::invalid_argument);
  EXPECT_THROW(io.getStateName(-1, eso), std::invalid_argument);
}

TEST(IntegratorStageConversion, SensitivityRecordsSelectTheRequestedColumns)
{
  auto eso = std::shared_ptr<GenericEso>(std::make_shared<stest::ScriptedEso>(3, 0, std::vector<ptest::Triplet>{}));
  std::map<unsigned, SavedOptDataStruct> records;
  // Time index 4: constraints on v2 and v0, sensitivities of parameters 10, 11, 12.
  SavedOptDataStruct r;
  // A row of the gradients belongs to a constrained variable and a column to a parameter, in the
  // order of these two lists.
  r.esoIndices = {2, 0};
  r.sensParamIndices = {10, 11, 12};
  r.numSensParams = 3;
  // Two constraints times three parameters make six entries, stored flat.
  r.gradients = utils::Array<double>(6);
  for (unsigned k = 0; k < 6; ++k) {
    r.gradients.data[k] = 1.0 + k; // row-major: row 0 = 1 2 3, row 1 = 4 5 6
  }
  records[4] = r;
  records[1] = SavedOptDataStruct{}; // constrains nothing: no record
  // The request is out of order and contains 99, which the record does not have. It is skipped
  // without an error, and the output columns follow the request: 12 first, then 10.
  const auto out = IOConversions().createSensitivityOutputVector(records, eso, {12, 99, 10});
  ASSERT_EQ(out.size(), 1u);
  // The names map to the variable's index, not to its row: v2 is row 0 but maps to 2.
  EXPECT_EQ(out[0].mapConstrRows, (std::map<std::string, int>{{"v2", 2}, {"v0", 0}}));
  EXPECT_EQ(out[0].mapParamsCols, (std::map<int, int>{{0, 12}, {1, 10}}));
  // Parameter 12 is source column 2 and parameter 10 is column 0, so row 1 2 3 becomes 3 1 and row
  // 4 5 6 becomes 6 4.
  EXPECT_EQ(out[0].values, (std::vector<std::vector<double>>{{3.0, 1.0}, {6.0, 4.0}}));

  // Two entries cannot fill two rows of three columns, so the record is refused before values are
  // read past its end.
  records[4].gradients = utils::Array<double>(2);
  EXPECT_THROW(IOConversions().createSensitivityOutputVector(records, eso, {10}), std::invalid_argument);
}

TEST(IntegratorStageConversion, ControlOutputFromLiveGrids)
{
  auto eso = std::shared_ptr<GenericEso>(std::make_shared<stest::ScriptedEso>(1, 1, std::vector<ptest::Triplet>{}));
  auto first = stest::makeGrid({0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {1.0, 2.0}, 3.0);
  auto second = stest::makeGrid({0.0, 1.0}, PIECEWISE_LINEAR, {5.0, 6.0}, 1.0);
  // Variable 1 follows the single state v0, so the control gets the name v1.
  Control control = stest::makeControl(1, {first, second});
  // The control shares its grids with these pointers, so changes made after it was built still
  // reach the output.
  second->setAllParameterBoundsIndividually({0.0, 1.0}, {7.0, 8.0});
  // Holding one of the two parameters is enough for the whole grid to be reported as fixed; the
  // first grid is left alone for comparison.
  second->getControlParameter(1)->setIsDecisionVariable(false);

  UP p = userParameter("v1", UP::PROFILE, UP::FULL, {UG(2, UG::PIECEWISE_CONSTANT), UG(1, UG::PIECEWISE_LINEAR)});
  // Not a property read from the live grid: the free duration and the value below are taken from
  // the user's input.
  p.grids[1].hasFreeDuration = true;
  p.value = 0.3;
  const auto out = IOConversions().createControlOutput(control, p, eso, {});
  EXPECT_EQ(out.name, "v1");
  EXPECT_EQ(out.value, 0.3);
  ASSERT_EQ(out.grids.size(), 2u);
  EXPECT_EQ(out.grids[0].values, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(out.grids[0].timePoints, (std::vector<double>{0.0, 0.5, 1.0}));
  EXPECT_EQ(out.grids[0].duration, 3.0);
  // The first grid was given no individual bounds, so its list stays empty instead of being filled
  // with defaults.
  EXPECT_TRUE(out.grids[0].lowerBounds.empty());
  EXPECT_FALSE(out.grids[0].isFixed);
  EXPECT_EQ(out.grids[0].numIntervals, 2u);
  EXPECT_EQ(out.grids[1].type, UserOutput::ParameterGridOutput::PIECEWISE_LINEAR);
  EXPECT_EQ(out.grids[1].values, (std::vector<double>{5.0, 6.0}));
  EXPECT_TRUE(out.grids[1].isFixed);
  EXPECT_TRUE(out.grids[1].hasFreeDuration);
  // Per-parameter bounds are listed when the grid has them.
  const auto grid = IOConversions().createParameterGridOutput({}, eso, *second, p.grids[1]);
  EXPECT_EQ(grid.lowerBounds, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(grid.upperBounds, (std::vector<double>{7.0, 8.0}));

  // The input must describe every grid of the control.
  p.grids.pop_back();
  // One input grid is left for the control's two, so the second would have no description to be
  // converted with.
  EXPECT_THROW(IOConversions().createControlOutput(control, p, eso, {}), std::invalid_argument);
}
