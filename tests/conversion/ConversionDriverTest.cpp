// The whole conversion of a user input under every running mode.
#include <gtest/gtest.h>

#include <functional>

#include "ConversionTestSupport.hpp"
#include "conversion/InputExceptions.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "foundation/FoundationTestHelpers.hpp"
#include "model/KelmGenericEso.hpp"

using namespace ctest;

namespace
{
using Order = UserInput::IntegratorInput::IntegrationOrder;
using Mode = UserInput::Input::RunningMode;

// Two plant stages (durations 2 and 3) with the in-memory model in their slots.
UserInput::Input plantRun(Mode mode, Order order)
{
  UserInput::StageInput first = stage("plant", {profile("u", {gridOf({0.0, 0.5, 1.0}, {1.0, 2.0})})},
                                      {constraint("x", ConstraintInput::POINT, 0.5)},
                                      constraint("y", ConstraintInput::ENDPOINT), plantModel(), 2.0);
  // The mapping hands x at the end of this stage to x of the next one. Two stages have one such
  // mapping, which expectConvertedIntegratorSettings counts.
  first.mapping.stateNameMapping = {{"x", "x"}};
  // Unlike the first stage, this one gives x a start value, which decides whether multiple
  // shooting adds a parameter of its own here. The order of the parameters matters too: k is
  // parameters[0] and x is parameters[1], and the expected error messages quote these places.
  UserInput::StageInput second = stage("plant", {invariant("k", 0.5), initial("x", 0.5)},
                                       {constraint("x", ConstraintInput::ENDPOINT)},
                                       constraint("y", ConstraintInput::ENDPOINT), plantModel(), 3.0);
  UserInput::Input input({first, second}, mode);
  input.integratorInput.order = order;
  input.integratorInput.type = UserInput::IntegratorInput::IDAS;
  input.integratorInput.integratorOptions = {{"absolute tolerance", "1e-9"}};
  // One safety factor is set and orderIndependentSafety is left unset, so the checks see that a
  // given value is carried over and an absent one stays absent. expectConvertedIntegratorSettings
  // repeats the settings of this block; change both together.
  input.integratorInput.zoltStepControl.orderDependentSafety = 0.8;
  input.integratorInput.zoltSensitivityStrategy = UserInput::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES;
  input.integratorInput.daeInit.type = UserInput::DaeInitializationInput::FULL;
  input.optimizerInput.type = UserInput::OptimizerInput::SLSQP;
  return input;
}

// The creation hooks hold a pointer to the creation member, so an object of this type must stay in
// place while its converter is used. The creation member is declared before the converter and is
// therefore destroyed after it.
struct Conversion
{
  ScriptedCreation creation;
  std::shared_ptr<std::vector<UserInput::Input>> callbackInputs = std::make_shared<std::vector<UserInput::Input>>();
  std::unique_ptr<InputConverter> converter;

  Conversion()
  {
    auto seen = callbackInputs;
    converter = std::make_unique<InputConverter>(
        creation.hooks(), [seen](UserInput::Input const& input, RuvoOutput::Output const&) {
          seen->push_back(input);
          return UserOutput::Output();
        });
    converter->setLogger(std::make_shared<Logger>());
  }
};

// Compares with a freshly built record where it can, so a changed default of those fields needs no
// change here. The integration order is left out, since the conversion may set it even when the
// other settings stay untouched.
void expectDefaultIntegratorSettings(FactoryInput::IntegratorInput const& i, const char* what)
{
  const FactoryInput::IntegratorInput fresh;
  EXPECT_TRUE(i.integratorOptions.empty()) << what;
  EXPECT_FALSE(i.zoltStepControl.orderDependentSafety) << what;
  EXPECT_EQ(i.zoltSensitivityStrategy, fresh.zoltSensitivityStrategy) << what;
  EXPECT_EQ(i.type, fresh.type) << what;
  EXPECT_EQ(i.daeInit.type, fresh.daeInit.type) << what;
}

// The literals are those set by plantRun. A failed ASSERT leaves just this helper, and the calling
// test goes on.
void expectConvertedIntegratorSettings(FactoryInput::IntegratorInput const& i, const char* what)
{
  EXPECT_EQ(i.integratorOptions.at("absolute tolerance"), "1e-9") << what;
  EXPECT_EQ(i.zoltStepControl.orderDependentSafety, 0.8) << what;
  EXPECT_FALSE(i.zoltStepControl.orderIndependentSafety) << what;
  EXPECT_EQ(i.zoltSensitivityStrategy, FactoryInput::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES) << what;
  EXPECT_EQ(i.type, UserInput::IntegratorInput::IDAS) << what;
  EXPECT_EQ(i.daeInit.type, UserInput::DaeInitializationInput::FULL) << what;
  ASSERT_EQ(i.metaDataInput.stages.size(), 2u) << what;
  ASSERT_EQ(i.metaDataInput.mappings.size(), 1u) << what;
}
} // namespace

TEST(ConversionDriver, SimulationKeepsTheIntegratorInputAndNeedsNoOptimizer)
{
  Conversion run;
  UserInput::Input input = plantRun(UserInput::Input::SIMULATION, UserInput::IntegratorInput::ZEROTH);
  input.totalEndTimeLowerBound = 1.0;
  input.totalEndTimeUpperBound = 9.0;
  input.stages[0].treatObjective = false;
  input.stages[1].treatObjective = false;
  const ProblemInput p = run.converter->convertInput(input);
  EXPECT_EQ(p.problemType, 1);
  EXPECT_EQ(p.integratorInput.order, FactoryInput::IntegratorInput::ZEROTH);
  expectConvertedIntegratorSettings(p.integratorInput, "simulation");
  EXPECT_EQ(p.integratorInput.metaDataInput.mappings[0].type, FactoryInput::MappingInput::SINGLE_SHOOTING);
  EXPECT_EQ(p.optimizerInput.type, 0) << "the optimizer input keeps its defaults";
  EXPECT_TRUE(p.optimizerInput.optimizerMetaDataInput.stages.empty());
  EXPECT_FALSE(p.optimizerInput.iterationCallback);
  EXPECT_TRUE(run.creation.requests.empty()) << "the stages' models were reused";
}

// A second-order simulation takes the path of the optimizer runs: problem type 0, with the chosen
// optimizer type replaced by SENSITIVITY_INTEGRATION. The requested order stands both in the
// result and in the optimizer's integrator input. The first-order model in the stage's slot cannot
// serve and gives way to one from the second-order hook.
TEST(ConversionDriver, SecondOrderSimulationRunsAsAFinalIntegrationWithSecondOrderModels)
{
  Conversion run;
  std::vector<std::shared_ptr<GenericEso2ndOrder>> made;
  // The hook reads make2ndOrder when it is called, so setting it after the converter was built
  // still takes effect. The models are kept in a list so that they can be compared by identity.
  run.creation.make2ndOrder = [&](FactoryInput::EsoInput const&, int) {
    made.push_back(std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("tank")));
    return made.back();
  };
  // The tank (h' = (qin - q) / area, q = k h^2) with qin a profile and k invariant.
  UserInput::StageInput tankStage = stage(kelm_fixtures::modelPath("tank"),
                                          {profile("qin", {gridOf({0.0, 1.0}, {0.25})}), invariant("k", 0.5)},
                                          {constraint("h", ConstraintInput::ENDPOINT)},
                                          constraint("q", ConstraintInput::ENDPOINT));
  tankStage.esoPtr = plantModel(kelm_fixtures::modelPath("tank")); // first order only: replaced
  UserInput::Input input({tankStage}, UserInput::Input::SIMULATION);
  input.integratorInput.order = UserInput::IntegratorInput::SECOND_REVERSE;
  input.optimizerInput.type = UserInput::OptimizerInput::IPOPT;
  // With finite bounds on both sides an optimization run would get a total end time constraint.
  // Here the converted bounds and the fixed duration sum stay 0, although the stage has the fixed
  // duration 1.
  input.totalEndTimeLowerBound = 0.5;
  input.totalEndTimeUpperBound = 2.0;
  fndtest::TempDir dir;
  input.callback.logFullOutput = true;
  input.callback.path = (dir.path() / "it").string();

  const ProblemInput p = run.converter->convertInput(input);
  EXPECT_EQ(p.problemType, 0);
  EXPECT_EQ(p.optimizerInput.type, UserInput::OptimizerInput::SENSITIVITY_INTEGRATION);
  EXPECT_EQ(p.integratorInput.order, FactoryInput::IntegratorInput::SECOND_REVERSE);
  EXPECT_EQ(p.optimizerInput.integratorInput.order, FactoryInput::IntegratorInput::SECOND_REVERSE);
  ASSERT_EQ(made.size(), 1u);
  // The new model is stored in the caller's own stage slot, and the converted stage shares the
  // same object.
  EXPECT_EQ(input.stages[0].esoPtr, made[0]);
  EXPECT_EQ(p.integratorInput.metaDataInput.stages.at(0).esoPtr, made[0]);
  const auto& md = p.optimizerInput.optimizerMetaDataInput;
  EXPECT_EQ(md.treatObjective, (std::vector<bool>{true}));
  EXPECT_EQ(md.totalEndTimeLowerBound, 0.0) << "total end time bounds are not applied";
  EXPECT_EQ(md.totalEndTimeUpperBound, 0.0);
  EXPECT_EQ(md.fixedDurationSum, 0.0);
  ASSERT_TRUE(p.optimizerInput.iterationCallback);
  // The callback is called by hand to see which input it passes on: the one with IPOPT still
  // chosen, not the type that the conversion put in its place.
  p.optimizerInput.iterationCallback(1.0, {});
  ASSERT_EQ(run.callbackInputs->size(), 1u);
  EXPECT_EQ(run.callbackInputs->at(0).optimizerInput.type, UserInput::OptimizerInput::IPOPT)
      << "the callback sees the caller's input";
}

// A zeroth-order request is raised to order 1 in the result and in the optimizer's input alike. A
// first-order request is used by the optimizer's integrator as it stands, 1 for forward and 2 for
// reverse, while the order of the result's own integrator input is 0.
TEST(ConversionDriver, OptimizationRunsNeedFirstOrderSensitivities)
{
  struct Row
  {
    const char* what;
    Order requested;
    int optimizerOrder;
    int resultOrder;
  };
  const Row rows[] = {
      {"zeroth order", UserInput::IntegratorInput::ZEROTH, 1, 1},
      {"first forward", UserInput::IntegratorInput::FIRST_FORWARD, 1, 0},
      {"first reverse", UserInput::IntegratorInput::FIRST_REVERSE, 2, 0},
  };
  for (Row const& r : rows) {
    Conversion run;
    const ProblemInput p = run.converter->convertInput(plantRun(UserInput::Input::SINGLE_SHOOTING, r.requested));
    EXPECT_EQ(p.problemType, 0) << r.what;
    EXPECT_EQ(p.optimizerInput.type, UserInput::OptimizerInput::SLSQP) << r.what;
    EXPECT_EQ(p.optimizerInput.integratorInput.order, r.optimizerOrder) << r.what;
    EXPECT_EQ(p.integratorInput.order, r.resultOrder) << r.what;
    // The user's integrator settings go to the optimizer's integrator, and the result's own
    // integrator input is left with defaults. The stage metadata is present in both.
    expectConvertedIntegratorSettings(p.optimizerInput.integratorInput, r.what);
    expectDefaultIntegratorSettings(p.integratorInput, r.what);
    EXPECT_EQ(p.integratorInput.metaDataInput.stages.size(), 2u) << r.what << ": the metadata is copied";
    EXPECT_EQ(p.optimizerInput.integratorInput.metaDataInput.stages[0].stageGrid, (std::vector<double>{0.5}))
        << r.what;
    EXPECT_TRUE(p.integratorInput.metaDataInput.stages[0].stageGrid.empty())
        << r.what << ": the stage grids reach the optimizer's copy only";
  }
}

TEST(ConversionDriver, SensitivityIntegrationSwitchesObjectivesOffInTheWorkingCopyOnly)
{
  Conversion run;
  UserInput::Input input = plantRun(UserInput::Input::SENSITIVITY_INTEGRATION, UserInput::IntegratorInput::ZEROTH);
  fndtest::TempDir dir;
  input.callback.logFullOutput = true;
  input.callback.path = dir.path().string();
  const ProblemInput p = run.converter->convertInput(input);
  EXPECT_EQ(p.optimizerInput.type, UserInput::OptimizerInput::SENSITIVITY_INTEGRATION);
  EXPECT_EQ(p.optimizerInput.optimizerMetaDataInput.treatObjective, (std::vector<bool>{false, false}));
  EXPECT_EQ(p.optimizerInput.integratorInput.order, FactoryInput::IntegratorInput::FIRST_FORWARD);
  // The caller's input is unchanged, the callback's copy shows the rules.
  EXPECT_TRUE(input.stages[0].treatObjective);
  EXPECT_EQ(input.optimizerInput.type, UserInput::OptimizerInput::SLSQP);
  ASSERT_TRUE(p.optimizerInput.iterationCallback);
  p.optimizerInput.iterationCallback(0.0, {});
  ASSERT_EQ(run.callbackInputs->size(), 1u);
  // Here the callback gets the converted copy, with the optimizer type replaced and both
  // objectives off. In the second-order simulation above it gets the caller's choice of optimizer
  // instead.
  const UserInput::Input& seen = run.callbackInputs->at(0);
  EXPECT_EQ(seen.optimizerInput.type, UserInput::OptimizerInput::SENSITIVITY_INTEGRATION);
  EXPECT_FALSE(seen.stages[0].treatObjective);
  EXPECT_FALSE(seen.stages[1].treatObjective);
}

// The conversion adds one global constraint for the differential state x and none for the
// algebraic y, and it gives x a start parameter on stage 1 if the user gave none. The added
// parameter shows up in the optimizer's input but not in the result's own metadata.
TEST(ConversionDriver, MultipleShootingAddsShootingVariablesToTheOptimizersInput)
{
  Conversion run;
  UserInput::Input input = plantRun(UserInput::Input::MULTIPLE_SHOOTING, UserInput::IntegratorInput::FIRST_FORWARD);
  const ProblemInput p = run.converter->convertInput(input);
  EXPECT_TRUE(input.optimizerInput.globalConstraints.empty()) << "the caller's input is unchanged";
  const auto& global = p.optimizerInput.optimizerMetaDataInput.constraints;
  ASSERT_EQ(global.size(), 1u) << "one differential state: x";
  EXPECT_EQ(global[0].esoIndex, 0u);
  EXPECT_EQ(global[0].type, ConstraintInput::MULTIPLE_SHOOTING);
  const auto& shooting = p.optimizerInput.integratorInput.metaDataInput;
  EXPECT_EQ(shooting.mappings.at(0).type, FactoryInput::MappingInput::MULTIPLE_SHOOTING);
  // Stage 0 gets no shooting parameter, even though the user gave it no start value for x.
  EXPECT_TRUE(shooting.stages[0].initials.empty());
  ASSERT_EQ(shooting.stages[1].initials.size(), 1u) << "the user's start value of x stays alone";
  EXPECT_EQ(shooting.stages[1].initials[0].value, 0.5);
  EXPECT_EQ(p.integratorInput.metaDataInput.stages[1].initials.size(), 1u);

  // Without a user start value on stage 1 the shooting parameter is added there.
  UserInput::Input plain = plantRun(UserInput::Input::MULTIPLE_SHOOTING, UserInput::IntegratorInput::FIRST_FORWARD);
  plain.stages[1].integrator.parameters = {invariant("k", 0.5)};
  const ProblemInput q = run.converter->convertInput(plain);
  const auto& added = q.optimizerInput.integratorInput.metaDataInput.stages[1].initials;
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].esoIndex, 0u);
  EXPECT_EQ(added[0].sensType, FactoryInput::ParameterInput::FULL);
  EXPECT_TRUE(q.integratorInput.metaDataInput.stages[1].initials.empty())
      << "the result's own metadata was copied before the shooting parameters were added";
}

// The rows use 1e300 with either sign for an absent bound, and one finite side is not enough for a
// constraint. In the constrained row the fixed sum counts the durations with sensitivity NO, 2 + 4
// = 6; the 3 of the middle stage is free and left out.
TEST(ConversionDriver, TotalEndTimeBoundsBecomeAConstraintOnlyWhenBothAreFinite)
{
  struct Row
  {
    double lower, upper;
    bool constrained;
  };
  const Row rows[] = {{-1e300, 1e300, false}, {0.0, 1e300, false}, {-1e300, 5.0, false}, {1.0, 20.0, true}};
  for (Row const& r : rows) {
    Conversion run;
    UserInput::Input input = plantRun(UserInput::Input::SINGLE_SHOOTING, UserInput::IntegratorInput::FIRST_FORWARD);
    // Durations 2 (NO), 3 (FULL) and 4 (NO).
    input.stages[1].integrator.duration.sensType = ParameterInput::FULL;
    // The copy is taken before the full state mapping of stage 1 is switched on, so the third
    // stage, being the last, does not get that flag. Its duration is replaced as a whole, which
    // also keeps the FULL sensitivity of stage 1 from carrying over.
    UserInput::StageInput third = input.stages[1];
    third.integrator.duration = duration(4.0, ParameterInput::NO);
    input.stages[1].mapping.fullStateMapping = true;
    input.stages.push_back(third);
    input.totalEndTimeLowerBound = r.lower;
    input.totalEndTimeUpperBound = r.upper;
    const auto& md = run.converter->convertInput(input).optimizerInput.optimizerMetaDataInput;
    EXPECT_EQ(md.hasTotalEndTimeConstraint, r.constrained) << r.lower << " " << r.upper;
    if (r.constrained) {
      EXPECT_EQ(md.totalEndTimeLowerBound, 1.0);
      EXPECT_EQ(md.totalEndTimeUpperBound, 20.0);
      EXPECT_EQ(md.fixedDurationSum, 6.0);
    } else {
      EXPECT_EQ(md.fixedDurationSum, 0.0);
    }
  }
  // A bound that is not a number is no "no bound": the input is refused, naming it.
  Conversion run;
  UserInput::Input input = plantRun(UserInput::Input::SINGLE_SHOOTING, UserInput::IntegratorInput::FIRST_FORWARD);
  input.totalEndTimeLowerBound = std::nan("");
  input.totalEndTimeUpperBound = 5.0;
  try {
    run.converter->convertInput(input);
    ADD_FAILURE() << "no exception";
  } catch (const InputException& e) {
    // Only a part of the message is searched for, so the exception is caught by hand instead of
    // through messageOf, whose result is compared as a whole elsewhere.
    EXPECT_NE(std::string(e.what()).find("totalEndTimeLowerBound is not a number"), std::string::npos) << e.what();
  }
}

TEST(ConversionDriver, StageChecksRunInEveryModeAndFailuresKeepTheModelsMadeSoFar)
{
  Conversion run;
  UserInput::Input input = plantRun(UserInput::Input::SIMULATION, UserInput::IntegratorInput::ZEROTH);
  // The empty slot makes the conversion create a model for stage 0. Stage 1 keeps its own, so one
  // request is expected in total.
  input.stages[0].esoPtr.reset();
  // The plot grid runs backwards, which is refused when stage 1 is reached, after the model of
  // stage 0 was created.
  input.stages[1].integrator.explicitPlotGrid = {0.5, 0.1};
  EXPECT_THROW(run.converter->convertInput(input), InputException);
  EXPECT_TRUE(input.stages[0].esoPtr) << "the first stage's new model stays in its slot";
  EXPECT_EQ(run.creation.requests.size(), 1u);
}

TEST(ConversionDriver, ShootingConstraintsResolveAgainstModelsCreatedDuringTheConversion)
{
  // No stage holds a model yet: the working copy must share the ones the conversion creates.
  Conversion run;
  UserInput::Input input = plantRun(UserInput::Input::MULTIPLE_SHOOTING, UserInput::IntegratorInput::FIRST_FORWARD);
  for (auto& s : input.stages) {
    s.esoPtr.reset();
  }
  const ProblemInput p = run.converter->convertInput(input);
  // One request per stage. A working copy that did not share the new models would ask for more, or
  // end up with other objects than the caller's slots hold.
  EXPECT_EQ(run.creation.requests.size(), 2u);
  ASSERT_EQ(p.optimizerInput.optimizerMetaDataInput.constraints.size(), 1u);
  EXPECT_EQ(p.optimizerInput.optimizerMetaDataInput.constraints[0].esoIndex, 0u);
  EXPECT_EQ(p.optimizerInput.integratorInput.metaDataInput.stages[0].esoPtr, input.stages[0].esoPtr);
}

TEST(ConversionDriver, AnUnknownNameIsReportedWithItsStageRecordAndTheClosestNamesOfTheModel)
{
  // The plant model's names in model order: x, y, k, u, w.
  struct Case
  {
    const char* what;
    std::function<void(UserInput::Input&)> spoil;
    std::string name;
    // Path to the record within the user input, as the message prints it. A global constraint
    // belongs to no stage and is named under optimizerInput.
    std::string record;
    std::string closest;
  };
  // The expected order of names agrees with counting single-letter edits, with ties in model
  // order. For 'wx' the names x and w are one edit away and come first, x before w, while y, k and
  // u need two. For 'q' all five are one edit away, so plain model order remains.
  const std::vector<Case> cases = {
      {"objective", [](auto& in) { in.stages[1].optimizer.objective.name = "yy"; }, "yy",
       "stages[1].optimizer.objective 'yy'", "'y', 'x', 'k', 'u', 'w'"},
      {"constraint", [](auto& in) { in.stages[1].optimizer.constraints[0].name = "wx"; }, "wx",
       "stages[1].optimizer.constraints[0] 'wx'", "'x', 'w', 'y', 'k', 'u'"},
      {"parameter", [](auto& in) { in.stages[1].integrator.parameters[0].name = "kk"; }, "kk",
       "stages[1].integrator.parameters[0] 'kk'", "'k', 'x', 'y', 'u', 'w'"},
      {"mapping source", [](auto& in) { in.stages[0].mapping.stateNameMapping = {{"xx", "x"}}; }, "xx",
       "stages[0].mapping.stateNameMapping 'xx' -> 'x'", "'x', 'y', 'k', 'u', 'w'"},
      {"mapping target", [](auto& in) { in.stages[0].mapping.stateNameMapping = {{"x", "ky"}}; }, "ky",
       "stages[0].mapping.stateNameMapping 'x' -> 'ky' (a name of the next stage's model)",
       "'y', 'k', 'x', 'u', 'w'"},
      {"global constraint",
       [](auto& in) { in.optimizerInput.globalConstraints = {constraint("q", ConstraintInput::ENDPOINT)}; }, "q",
       "optimizerInput.globalConstraints[0] 'q'", "'x', 'y', 'k', 'u', 'w'"},
  };
  for (const Case& c : cases) {
    UserInput::Input input = plantRun(Mode::SINGLE_SHOOTING, Order::FIRST_FORWARD);
    c.spoil(input);
    Conversion run;
    EXPECT_EQ(messageOf<VariableNotFoundException>([&] { run.converter->convertInput(input); }),
              "The variable name '" + c.name + "' could not be found in the ESO. It is named by " + c.record +
                  ". The model's states and parameters, closest first: " + c.closest + ".")
        << c.what;
  }
}

TEST(ConversionDriver, GridMessagesNameTheStageTheParameterAndTheSizes)
{
  UserInput::Input input = plantRun(Mode::SINGLE_SHOOTING, Order::FIRST_FORWARD);
  // Three values on the two intervals of [0, 0.5, 1] of stage 1.
  input.stages[1].integrator.parameters.push_back(profile("u", {gridOf({0.0, 0.5, 1.0}, {1.0, 2.0, 3.0})}));
  Conversion run;
  EXPECT_EQ(messageOf<InputException>([&] { run.converter->convertInput(input); }),
            "For parameter: u\nFor ParameterGridInput::ApproximationType: PIECEWISE_CONSTANT: values.size() == "
            "3does not match convertedInput.timePoints.size(). stages[1].integrator.parameters[2] 'u': grids[0] has 3 "
            "time points, which take 2 values, not 3.");

  // Two grids of stage 1 (duration 3) that leave nothing to the last one.
  UserInput::Input zero = plantRun(Mode::SINGLE_SHOOTING, Order::FIRST_FORWARD);
  ParameterGridInput first = gridOf({0.0, 1.0}, {1.0});
  // This grid uses up the whole stage duration of 3. The last grid gets the rest, 3 - 3 = 0, and a
  // grid of length 0 is refused.
  first.duration = 3.0;
  zero.stages[1].integrator.parameters.push_back(profile("u", {first, gridOf({0.0, 1.0}, {1.0})}));
  Conversion other;
  EXPECT_EQ(messageOf<InputException>([&] { other.converter->convertInput(zero); }),
            "For parameter: u\nIts last grid would last 0 (the stage duration 3 of stages[1] minus 3 for the grids "
            "before it); a grid must last longer than 0.");
}
