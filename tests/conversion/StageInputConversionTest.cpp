// The integrator side of a stage: duration, controls, time-invariant and initial-value
// parameters resolved against the stage's model, plot grids and the stage checks.
#include <gtest/gtest.h>

#include <typeinfo>

#include "ConversionTestSupport.hpp"
#include "conversion/InputExceptions.hpp"

using namespace ctest;

namespace
{
using Stage = FactoryInput::IntegratorMetaDataInput;

// Each test makes its own instance, so the message counts it checks start from zero. The log is
// declared before the converter because the constructor hands its logger on, and members are built
// in declaration order.
struct Converter
{
  RecordingLogger log;
  InputConverter converter{ScriptedCreation().hooks()};
  Converter() { converter.setLogger(log.logger); }

  // Runs one stage through createIntegratorMetaDataInputStage against a fresh plant model. The
  // defaults give a stage of duration 1.0 with one plot interval and no explicit grid, so a test
  // names only what it varies.
  Stage stage(std::vector<ParameterInput> parameters, double stageDuration = 1.0, unsigned plotResolution = 1,
              std::vector<double> explicitPlotGrid = {})
  {
    UserInput::IntegratorStageInput input(duration(stageDuration), std::move(parameters));
    input.plotGridResolution = plotResolution;
    input.explicitPlotGrid = std::move(explicitPlotGrid);
    return converter.createIntegratorMetaDataInputStage(input, plantModel());
  }
};
} // namespace

TEST(StageInputConversion, ParametersAreResolvedAndSortedByKind)
{
  Converter c;
  // The stage's duration comes from the separate argument, 4.0 here. This one, among the ordinary
  // parameters with the value 2.0, must neither replace it nor turn up as a control.
  ParameterInput stray = duration(2.0);
  ParameterInput x0 = initial("x", 1.5);
  // An initial value counts by its value alone: the grid given here, with its 9.0, must be gone
  // from the result while 1.5 stays.
  x0.grids = {gridOf({0.0, 1.0}, {9.0})};
  ParameterInput u = profile("u", {gridOf({0.0, 0.5, 1.0}, {1.0, 2.0})});
  // The scalings differ from the bounds of -10 and 10 expected below, so a mix-up of the two pairs
  // would show.
  u.lowerScaling = -2.0;
  u.upperScaling = 2.0;
  const Stage s = c.stage({u, invariant("k", 0.5), x0, stray}, 4.0, 3, {0.1, 0.9});

  EXPECT_EQ(s.duration.type, FactoryInput::ParameterInput::DURATION);
  EXPECT_EQ(s.duration.value, 4.0);
  EXPECT_EQ(s.duration.sensType, FactoryInput::ParameterInput::NO);
  EXPECT_EQ(s.plotGridResolution, 3u);
  EXPECT_EQ(s.explicitPlotGrid, (std::vector<double>{0.1, 0.9}));
  EXPECT_TRUE(s.stageGrid.empty());
  ASSERT_TRUE(s.esoPtr);

  ASSERT_EQ(s.controls.size(), 2u) << "the stray duration disappears";
  const auto& control = s.controls[0];
  EXPECT_EQ(control.type, FactoryInput::ParameterInput::CONTROL);
  // The index runs over the model's states and parameters in one sequence: x is 0, k is 2 and u is
  // 3 in this test.
  EXPECT_EQ(control.esoIndex, 3u);
  EXPECT_EQ(control.sensType, FactoryInput::ParameterInput::FULL);
  EXPECT_EQ(control.lowerBound, -10.0);
  EXPECT_EQ(control.upperBound, 10.0);
  EXPECT_EQ(control.lowerScaling, -2.0);
  EXPECT_EQ(control.upperScaling, 2.0);
  ASSERT_EQ(control.grids.size(), 1u);
  EXPECT_EQ(control.grids[0].duration, 4.0) << "a single grid spans the stage";
  EXPECT_EQ(control.grids[0].values, (std::vector<double>{1.0, 2.0}));

  // A time-invariant parameter is listed among the controls, after u as in the input, and becomes
  // one grid that holds its single value for the whole stage.
  const auto& k = s.controls[1];
  EXPECT_EQ(k.type, FactoryInput::ParameterInput::TIME_INVARIANT);
  EXPECT_EQ(k.esoIndex, 2u);
  ASSERT_EQ(k.grids.size(), 1u);
  EXPECT_EQ(k.grids[0].approximationType, 1);
  EXPECT_EQ(k.grids[0].values, (std::vector<double>{0.5}));
  EXPECT_EQ(k.grids[0].duration, 4.0);
  EXPECT_FALSE(k.grids[0].hasFreeDuration);

  ASSERT_EQ(s.initials.size(), 1u);
  EXPECT_EQ(s.initials[0].type, FactoryInput::ParameterInput::INITIAL);
  EXPECT_EQ(s.initials[0].esoIndex, 0u);
  EXPECT_EQ(s.initials[0].value, 1.5);
  EXPECT_TRUE(s.initials[0].grids.empty());
}

TEST(StageInputConversion, TheLastGridOfAControlTakesTheRestOfTheStage)
{
  Converter c;
  ParameterGridInput first = gridOf({0.0, 1.0}, {1.0});
  first.duration = 0.2;
  ParameterGridInput second = gridOf({0.0, 1.0}, {1.0});
  // This value is overridden: in a stage of 1.0 the last grid gets 1.0 - 0.2 = 0.8, not 0.3. The
  // result is a difference, hence the comparison with tolerance, while the first grid's 0.2 is
  // passed on unchanged.
  second.duration = 0.3;
  ParameterGridInput third = gridOf({0.0, 1.0}, {1.0});
  const Stage s = c.stage({profile("u", {first, second})});
  EXPECT_EQ(s.controls.at(0).grids.at(0).duration, 0.2);
  EXPECT_DOUBLE_EQ(s.controls.at(0).grids.at(1).duration, 0.8);

  // Earlier grids that use up the stage leave no time for the last one.
  first.duration = 0.6;
  // 0.6 + 0.4 uses up the stage of 1.0, so the third grid would get 0, which is refused. Searching
  // with rfind from position 0 tests that the message begins with the parameter's name.
  second.duration = 0.4;
  const std::string message =
      messageOf<InputException>([&] { c.stage({profile("u", {first, second, third})}); });
  EXPECT_EQ(message.rfind("For parameter: u\n", 0), 0u) << message;
  EXPECT_NE(message.find("last grid would last 0"), std::string::npos) << message;
  EXPECT_THROW(c.stage({profile("u", {gridOf({0.0, 1.0}, {1.0})})}, 0.0), InputException)
      << "a single grid in a stage without duration";
}

TEST(StageInputConversion, EqualBoundsTurnFullSensitivityFractional)
{
  Converter c;
  const std::string warning =
      "Warning: parameterInput.lowerBound == parameterInput.upperBound\nparamInput.sensType is set to FRACTIONAL\n";
  // Only the combination of FULL and equal bounds is changed, to 1, with one warning. With NO the
  // same bounds leave the type at 0.
  ParameterInput fixedFull = invariant("k", 2.0, ParameterInput::FULL);
  fixedFull.lowerBound = fixedFull.upperBound = 2.0;
  EXPECT_EQ(c.converter.convertParameterInput(fixedFull).sensType, 1);
  EXPECT_EQ(c.log.general->count(warning, OutputChannel::STANDARD), 1);

  ParameterInput fixedNone = invariant("k", 2.0, ParameterInput::NO);
  fixedNone.lowerBound = fixedNone.upperBound = 2.0;
  EXPECT_EQ(c.converter.convertParameterInput(fixedNone).sensType, 0);
  // The log still holds the first conversion's warning, so a total of one shows that the second
  // conversion added nothing.
  EXPECT_EQ(c.log.general->messages.size(), 1u);
}

TEST(StageInputConversion, PlotGridResolutionIsCheckedAndLargeOnesWarnedAbout)
{
  Converter c;
  EXPECT_THROW(c.stage({}, 1.0, 0), SetZeroForPlotGridResolutionException);
  // The warning starts just above 10000. The log has to be checked for emptiness before the next
  // call, as its messages accumulate.
  c.stage({}, 1.0, 10000);
  EXPECT_TRUE(c.log.general->messages.empty());
  c.stage({}, 1.0, 10001);
  EXPECT_EQ(c.log.general->count("Warning: set 10001 as plot grid resolution. This might slow down the final state "
                                 "integration significantly.",
                                 OutputChannel::WARNING),
            1);
}

TEST(StageInputConversion, ExplicitPlotGridsMustBeOrderedInsideTheStage)
{
  struct Row
  {
    std::vector<double> grid;
    std::string message; // empty: accepted
  };
  const std::string order = "The values of explicitPlotGrid must be in ascending order.";
  const std::string bounds =
      "All values of explicitPlotGrid must be within [0.0, 1.0]. At least one value was out of bounds.";
  // Both ends, 0.0 and 1.0, are allowed, and equal neighbours count as out of order. With two
  // faults the earlier one is reported: in 0.6, 0.5, 1.2 the step down to 0.5 comes first, in 0.6,
  // 1.2, 0.5 the value 1.2 does.
  const std::vector<Row> rows = {
      {{}, ""},
      {{0.0, 0.5, 1.0}, ""},
      {{0.5, 0.2}, order},
      {{0.5, 0.5}, order},
      {{0.5, 1.5}, bounds},
      {{-0.1}, bounds},
      {{0.6, 0.5, 1.2}, order},
      {{0.6, 1.2, 0.5}, bounds},
  };
  Converter c;
  for (Row const& r : rows) {
    if (r.message.empty()) {
      EXPECT_NO_THROW(c.converter.checkExplicitPlotGrid(r.grid));
    } else {
      EXPECT_EQ(messageOf<InputException>([&] { c.converter.checkExplicitPlotGrid(r.grid); }), r.message);
    }
  }
  // The same check must also run when a whole stage is converted, not only when called directly.
  EXPECT_THROW(c.stage({}, 1.0, 1, {0.5, 0.2}), ExplicitPlotGridNotOrderedException);
}

TEST(StageInputConversion, StageInputsThatCannotBeResolvedAreRefused)
{
  Converter c;
  EXPECT_EQ(messageOf<InputException>([&] { c.stage({invariant("k", 1.0), invariant("k", 2.0)}); }),
            "The parameter k has been defined twice on the same stage");
  EXPECT_EQ(messageOf<InputException>([&] { c.stage({invariant("kk", 1.0)}); }),
            "The variable name 'kk' could not be found in the ESO. It is named by integrator.parameters[0] 'kk'. The "
            "model's states and parameters, closest first: 'k', 'x', 'y', 'u', 'w'.");
  EXPECT_THROW(c.stage({profile("u", {})}), NoGridsDefinedOnControlException);
  // An empty name is refused even though the list contains an empty entry that would match it.
  EXPECT_THROW(c.converter.getEsoIndex({"x", ""}, ""), MissingVariableNameException);
  // With duplicate names the first match counts, so y gives 1 and not 2. The next line shows that
  // case matters.
  EXPECT_EQ(c.converter.getEsoIndex({"x", "y", "y"}, "y"), 1);
  EXPECT_THROW(c.converter.getEsoIndex({"x", "y"}, "Y"), VariableNotFoundException);

  // Everything but the type stays that of a proper duration, so the type alone causes the refusal.
  ParameterInput notADuration = duration(1.0);
  notADuration.paramType = ParameterInput::TIME_INVARIANT;
  EXPECT_THROW(c.converter.convertParameterInputForDuration(notADuration),
               TypeOfDurationParameterNotSetToDURATIONExeption);
}

TEST(StageInputConversion, GridErrorsLeaveAsPlainInputExceptionsNamingTheParameter)
{
  Converter c;
  // The grid starts at 0.1 instead of 0.0, which is the fault the message reports.
  const ParameterInput u = profile("u", {gridOf({0.1, 0.5, 1.0}, {})});
  try {
    c.stage({u});
    FAIL() << "nothing thrown";
  } catch (WrongGridStructureException const&) {
    FAIL() << "the grid exception must not leave with its own class";
  } catch (InputException const& e) {
    // The handler also catches derived classes, so typeid compares the dynamic type to make sure
    // that exactly InputException was thrown.
    EXPECT_EQ(typeid(e), typeid(InputException));
    EXPECT_EQ(std::string(e.what()),
              "For parameter: u\nWrong grid structure: parameterGridInput.timePoints.front() != 0.0");
  }
}

TEST(StageInputConversion, MappingsBelongToTheStageTheyLeave)
{
  InputConverter converter(ScriptedCreation().hooks());
  // With a single stage, stage 0 is also the last one and has no successor to map states to.
  UserInput::Input single = plantInput();
  auto metaData = converter.createIntegratorMetaDataInput(single.runningMode, UserInput::IntegratorInput::ZEROTH,
                                                          single.stages);
  EXPECT_TRUE(metaData.mappings.empty());
  ASSERT_EQ(metaData.stages.size(), 1u);
  EXPECT_TRUE(metaData.controls.empty()) << "the top level carries stages and mappings only";

  // Either form of mapping, the flag or the list of names, must be refused by itself, so each pass
  // starts from a fresh input and sets just one.
  for (bool full : {true, false}) {
    UserInput::Input input = plantInput();
    if (full) {
      input.stages[0].mapping.fullStateMapping = true;
    } else {
      input.stages[0].mapping.stateNameMapping = {{"x", "x"}};
    }
    EXPECT_THROW(converter.createIntegratorMetaDataInput(input.runningMode, UserInput::IntegratorInput::ZEROTH,
                                                         input.stages),
                 LastStageHasMappingDefinedException);
  }
}
