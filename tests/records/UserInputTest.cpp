/*
 * Covers the user-side input records: which constructor arguments are rejected and with which
 * texts, the values a fresh record holds, which fields equality looks at, and how copies and moves
 * treat the model handle. makeInput supplies the filled two-stage record that the later tests
 * modify, so they rely on its indexes and values. Validation and equality are table-driven: an
 * entry carries a function, and a loop runs it and compares the outcome with the expected one.
 * Arguments are checked at construction alone, so a record can later be changed into a state its
 * constructor would reject.
 */
#include "records/UserInput.hpp"

#include "records/ModelHandleToken.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace user_input_test {

using namespace UserInput;

namespace
{

using PT = ParameterInput;
using CT = ConstraintInput;
using AT = ParameterGridInput;

// A quiet NaN compares unequal to everything, itself included, which lets the equality tests tell
// a comparison of fields from an identity shortcut.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

QuadraticPenaltyFunction quadratic(const std::string &name = "u")
{
  // Two is a valid dimension, so the result passes the constructor's checks; its A, b and xRef
  // stay empty.
  return QuadraticPenaltyFunction(name, 2);
}

// A two-stage input with every kind of nested record filled.
Input makeInput()
{
  // A duration parameter may go without a name, the other parameter types may not.
  // IntegratorStageInput insists on this type for its first argument.
  ParameterInput duration("", PT::DURATION, PT::FULL);
  duration.value = 2.0;

  ParameterInput control("u", PT::PROFILE, PT::FULL);
  control.lowerBound = -1.0;
  control.upperBound = 1.0;
  // Both scalings are set, so the equality table can change one and remove the other.
  control.lowerScaling = -1.0;
  control.upperScaling = 1.0;
  // Four piecewise linear intervals have five nodes, hence five entries in each vector below. The
  // constructor sees only count and type; the vectors are filled afterwards by plain assignment.
  ParameterGridInput grid(4u, AT::PIECEWISE_LINEAR);
  grid.values = {0.1, 0.2, 0.3, 0.4, 0.5};
  grid.lowerBounds = {-1, -1, -1, -1, -1};
  grid.upperBounds = {1, 1, 1, 1, 1};
  grid.duration = 2.0;
  control.grids.push_back(grid);
  // This grid is given by time points, so its interval count stays 0. The two grids together use
  // both grid constructors.
  control.grids.push_back(ParameterGridInput(std::vector<double>{0.0, 0.5, 1.0}, AT::PIECEWISE_CONSTANT));

  ParameterInput initial("x", PT::INITIAL, PT::NO);
  initial.value = 3.0;

  // The order fixes the indexes used by later tests: parameters[0] is the profile u with its two
  // grids, parameters[1] is the initial value x.
  IntegratorStageInput integrator(duration, {control, initial});
  integrator.plotGridResolution = 5;
  integrator.explicitPlotGrid = {0.25};

  ConstraintInput objective("cost", CT::ENDPOINT);
  ConstraintInput path("x", CT::PATH);
  path.lowerBound = 0.0;
  path.lagrangeMultiplierVector = {1.0, 2.0};
  ConstraintInput point("y", CT::POINT);
  point.timePoint = 0.5;
  point.upperBound = 4.0;
  // In later tests constraints[0] is the path constraint on x, and constraints[1] is the point
  // constraint on y at 0.5.
  OptimizerStageInput optimizer(objective, {path, point});
  optimizer.structureDetection.maxStructureSteps = 2;
  optimizer.customObjectiveInformation.penaltyFactor = 0.5;
  // Gives the list one entry, so that clearing it in the equality table is a real change.
  optimizer.customObjectiveInformation.surrogatePenaltyFunctionList.push_back(
      SurrogatePenaltyFunction("p", {quadratic()}));

  StageInput first(EsoInput("modelA", KELM), integrator, optimizer, true);
  first.mapping.fullStateMapping = true;
  // Both stages are built from the same integrator and optimizer records but hold their own
  // copies. They differ in model, mapping and treatObjective, and a change to stages[0] leaves
  // stages[1] as it was.
  StageInput second(EsoInput("modelB.fmu", FMI), integrator, optimizer, false);
  second.mapping.stateNameMapping = {{"x", "x2"}};

  Input input({first, second}, Input::SINGLE_SHOOTING);
  input.solverLibraryPaths = {{"ipopt", "/opt/libipopt.so"}};
  input.integratorInput.integratorOptions = {{"absolute tolerance", "1e-8"}};
  // The other three step-control values stay unset, so the equality table can test changing a
  // value, removing one and adding one.
  input.integratorInput.zoltStepControl.orderDependentSafety = 0.9;
  input.optimizerInput.optimizerOptions = {{"max iter", "100"}};
  // The single entry serves the cases that alter a global constraint and that clear the list.
  input.optimizerInput.globalConstraints.push_back(ConstraintInput("g", CT::ENDPOINT));
  input.callback.path = "out";
  return input;
}

// Runs build and turns the outcome into text: the message of a std::invalid_argument, or no text
// when nothing was thrown. Other exception types are not caught here and fail the calling test.
std::string constructionError(const std::function<void()> &build)
{
  try {
    build();
  } catch (const std::invalid_argument &e) {
    return e.what();
  }
  return "";
}

} // namespace

TEST(UserInputRecords, ValidatingConstructorsAcceptAndRejectWithExactTexts)
{
  struct Case
  {
    // Identifies the entry when the expectation in the shared loop fails.
    const char *name;
    // Builds a temporary and discards it; only whether its constructor throws, and with what
    // message, matters.
    std::function<void()> build;
    std::string expected; // empty: accepted
  };
  // Together with the next vector this isolates the check for an empty function list, since the
  // one function in the other vector is already known to be valid.
  const std::vector<QuadraticPenaltyFunction> none;
  const std::vector<QuadraticPenaltyFunction> one{quadratic()};
  const ParameterInput durationParam("", PT::DURATION, PT::FULL);
  const ParameterInput profileParam("u", PT::PROFILE, PT::FULL);
  const StageInput stage(EsoInput("m", KELM), IntegratorStageInput(durationParam, {}),
                         OptimizerStageInput(ConstraintInput("o", CT::ENDPOINT), {}), true);

  // Cases with two faults fix the order of the checks: an unnamed function of dimension 0 must
  // report the name, and a state penalty with neither times nor functions must report the times.
  // Dimensions 0, -3 and the smallest int must all give the same text; a check that negated the
  // value first would overflow for the smallest int.
  const std::vector<Case> cases = {
      {"Input with a stage", [&] { Input({stage}, Input::SIMULATION); }, ""},
      {"Input without stages", [] { Input({}, Input::SIMULATION); },
       "Input requires at least one stage"},
      {"EsoInput named", [] { EsoInput("m", KELM2); }, ""},
      {"EsoInput unnamed", [] { EsoInput("", FMI); }, "EsoInput requires a model name"},
      {"IntegratorStageInput with duration", [&] { IntegratorStageInput(durationParam, {profileParam}); },
       ""},
      {"IntegratorStageInput with profile", [&] { IntegratorStageInput(profileParam, {}); },
       "IntegratorStageInput requires a duration parameter"},
      {"IntegratorStageInput with initial", [] {
         // The parameter has a name, so its own constructor accepts it and the error comes from
         // IntegratorStageInput, which refuses any type but DURATION.
         IntegratorStageInput(ParameterInput("x", PT::INITIAL, PT::FULL), {});
       }, "IntegratorStageInput requires a duration parameter"},
      {"ParameterInput unnamed duration", [] { ParameterInput("", PT::DURATION, PT::NO); }, ""},
      {"ParameterInput unnamed profile", [] { ParameterInput("", PT::PROFILE, PT::FULL); },
       "ParameterInput requires a variable name"},
      {"ParameterInput unnamed initial", [] { ParameterInput("", PT::INITIAL, PT::FULL); },
       "ParameterInput requires a variable name"},
      {"ParameterInput unnamed invariant", [] { ParameterInput("", PT::TIME_INVARIANT, PT::FULL); },
       "ParameterInput requires a variable name"},
      {"ParameterInput named profile", [] { ParameterInput("u", PT::PROFILE, PT::FRACTIONAL); }, ""},
      {"ParameterGridInput one interval", [] { ParameterGridInput(1u, AT::PIECEWISE_CONSTANT); }, ""},
      {"ParameterGridInput zero intervals", [] { ParameterGridInput(0u, AT::PIECEWISE_CONSTANT); },
       "ParameterGridInput requires at least one interval"},
      {"ParameterGridInput one point", [] {
         // Writing out the vector type selects the constructor for time points instead of the one
         // for a count. A single point is enough.
         ParameterGridInput(std::vector<double>{1.0}, AT::PIECEWISE_LINEAR);
       }, ""},
      {"ParameterGridInput no points", [] {
         // An explicit empty vector reaches the check for time points, which has its own text,
         // separate from the one for zero intervals.
         ParameterGridInput(std::vector<double>{}, AT::PIECEWISE_LINEAR);
       }, "ParameterGridInput requires time points"},
      {"OptimizerStageInput", [] { OptimizerStageInput(ConstraintInput("o", CT::ENDPOINT), {}); }, ""},
      {"ConstraintInput named", [] { ConstraintInput("x", CT::PATH); }, ""},
      {"ConstraintInput unnamed", [] { ConstraintInput("", CT::POINT); },
       "ConstraintInput requires a variable name"},
      {"OneDimPenaltyFunction valid", [] { OneDimPenaltyFunction("x", 1); }, ""},
      {"OneDimPenaltyFunction unnamed", [] { OneDimPenaltyFunction("", 3); },
       "Penalty function requires a parameter name"},
      {"OneDimPenaltyFunction zero", [] { OneDimPenaltyFunction("x", 0); },
       "Penalty function dimension must be positive"},
      {"QuadraticPenaltyFunction name checked first", [] { QuadraticPenaltyFunction("", 0); },
       "Penalty function requires a parameter name"},
      {"QuadraticPenaltyFunction negative", [] { QuadraticPenaltyFunction("x", -3); },
       "Penalty function dimension must be positive"},
      {"QuadraticPenaltyFunction most negative",
       [] { QuadraticPenaltyFunction("x", std::numeric_limits<int>::min()); },
       "Penalty function dimension must be positive"},
      {"SurrogatePenaltyFunction unnamed", [&] { SurrogatePenaltyFunction("", one); }, ""},
      {"SurrogatePenaltyFunction empty", [&] { SurrogatePenaltyFunction("p", none); },
       "SurrogatePenaltyFunction requires at least one penalty function"},
      {"SurrogateStatePenaltyFunction valid", [&] { SurrogateStatePenaltyFunction("s", {0.5}, one); },
       ""},
      {"SurrogateStatePenaltyFunction times checked first",
       [&] { SurrogateStatePenaltyFunction("s", {}, none); },
       "SurrogateStatePenaltyFunction requires sample times"},
      {"SurrogateStatePenaltyFunction no times", [&] { SurrogateStatePenaltyFunction("s", {}, one); },
       "SurrogateStatePenaltyFunction requires sample times"},
      {"SurrogateStatePenaltyFunction no functions",
       [&] { SurrogateStatePenaltyFunction("s", {0.0, 1.0}, none); },
       "SurrogateStatePenaltyFunction requires at least one penalty function"},
  };
  for (const Case &c : cases) {
    // Whole texts are compared, so rewording a message in the records needs the same change in the
    // table.
    EXPECT_EQ(constructionError(c.build), c.expected) << c.name;
  }
}

TEST(UserInputRecords, ConstructorsStoreArgumentsAndDefaults)
{
  // Kept for later: eso, param, constraint and q are passed on to the constructors of larger
  // records further down.
  EsoInput eso("m", KELM2);
  EXPECT_EQ(eso.model, "m");
  EXPECT_EQ(eso.type, KELM2);
  EXPECT_TRUE(eso.initialModel.empty());
  EXPECT_EQ(eso.relativeFmuTolerance, 0.0);

  // The unsigned literal selects the constructor that takes an interval count. It stores the
  // number only; no time points, values or bounds are generated from it.
  ParameterGridInput byCount(3u, AT::PIECEWISE_LINEAR);
  EXPECT_EQ(byCount.numIntervals, 3u);
  EXPECT_EQ(byCount.pcresolution, 1);
  EXPECT_TRUE(byCount.timePoints.empty() && byCount.values.empty() && byCount.lowerBounds.empty() &&
              byCount.upperBounds.empty());
  EXPECT_EQ(byCount.duration, 0.0);
  EXPECT_FALSE(byCount.hasFreeDuration);
  EXPECT_EQ(byCount.type, AT::PIECEWISE_LINEAR);
  EXPECT_EQ(byCount.adapt.adaptType, AdaptationInput::WAVELET);
  EXPECT_EQ(byCount.adapt.maxAdaptSteps, 1u);
  EXPECT_EQ(byCount.adapt.adaptWave.maxRefinementLevel, 10);
  EXPECT_EQ(byCount.adapt.adaptWave.minRefinementLevel, 3);
  EXPECT_EQ(byCount.adapt.adaptWave.horRefinementDepth, 1);
  EXPECT_EQ(byCount.adapt.adaptWave.verRefinementDepth, 1);
  EXPECT_EQ(byCount.adapt.adaptWave.etres, 1e-8);
  EXPECT_EQ(byCount.adapt.adaptWave.epsilon, 0.9);
  EXPECT_EQ(byCount.adapt.swAdapt.maxRefinementLevel, 10);
  EXPECT_EQ(byCount.adapt.swAdapt.includeTol, 0.001);

  // Time points are kept as given (not sorted), and the interval count stays 0.
  ParameterGridInput byPoints(std::vector<double>{0.0, 0.5, 1.0}, AT::PIECEWISE_LINEAR);
  EXPECT_EQ(byPoints.numIntervals, 0u);
  EXPECT_EQ(byPoints.pcresolution, 1);
  EXPECT_EQ(byPoints.timePoints, (std::vector<double>{0.0, 0.5, 1.0}));
  EXPECT_EQ(byPoints.type, AT::PIECEWISE_LINEAR);
  // Out of order and with 0.0 twice, so both sorting and dropping duplicates would be noticed.
  ParameterGridInput unsorted(std::vector<double>{1.0, 0.0, 0.0}, AT::PIECEWISE_CONSTANT);
  EXPECT_EQ(unsorted.timePoints, (std::vector<double>{1.0, 0.0, 0.0}));

  ParameterInput param("u", PT::PROFILE, PT::FRACTIONAL);
  EXPECT_EQ(param.name, "u");
  // User-side bounds start at -1e300 and 1e300, while the bounds of the RuvoOutput records start
  // at 0.0. Code that moves data between the two cannot assume equal defaults.
  EXPECT_EQ(param.lowerBound, -1e300);
  EXPECT_EQ(param.upperBound, 1e300);
  EXPECT_EQ(param.value, 0.0);
  // Scalings are optional values, so an unset scaling can be told apart from a stored 0.0.
  EXPECT_FALSE(param.lowerScaling.has_value());
  EXPECT_FALSE(param.upperScaling.has_value());
  EXPECT_TRUE(param.grids.empty());
  EXPECT_EQ(param.paramType, PT::PROFILE);
  EXPECT_EQ(param.sensType, PT::FRACTIONAL);

  // The same parameter passed twice gives two entries: the constructor does not merge or reject
  // duplicates.
  IntegratorStageInput integrator(ParameterInput("", PT::DURATION, PT::FULL), {param, param});
  EXPECT_EQ(integrator.parameters.size(), 2u);
  EXPECT_EQ(integrator.plotGridResolution, 1u);
  EXPECT_TRUE(integrator.explicitPlotGrid.empty());

  ConstraintInput constraint("x", CT::POINT);
  EXPECT_EQ(constraint.lowerBound, -1e300);
  EXPECT_EQ(constraint.upperBound, 1e300);
  EXPECT_FALSE(constraint.lowerScaling.has_value() || constraint.upperScaling.has_value());
  EXPECT_EQ(constraint.timePoint, 0.0);
  EXPECT_EQ(constraint.lagrangeMultiplier, 0.0);
  EXPECT_TRUE(constraint.lagrangeMultiplierVector.empty());
  EXPECT_EQ(constraint.type, CT::POINT);
  EXPECT_FALSE(constraint.excludeZero);

  QuadraticPenaltyFunction q("x", 2);
  EXPECT_EQ(q.parameterName, "x");
  EXPECT_EQ(q.n, 2);
  // The dimension 2 is stored but does not size these members; they stay empty until something
  // fills them.
  EXPECT_TRUE(q.A.empty() && q.b.empty() && q.xRef.empty());
  EXPECT_EQ(q.c, 0.0);

  SurrogateStatePenaltyFunction s("s", {0.2, 0.8}, {q, q});
  // The sample times are kept as given, and two equal penalty functions remain two entries in the
  // list checked next.
  EXPECT_EQ(s.timePoints, (std::vector<double>{0.2, 0.8}));
  EXPECT_EQ(s.penaltyFunctionList.size(), 2u);

  OptimizerStageInput optimizer(constraint, {constraint});
  EXPECT_EQ(optimizer.structureDetection.maxStructureSteps, 0u);
  EXPECT_FALSE(optimizer.structureDetection.createContinuousGrids);
  EXPECT_EQ(optimizer.customObjectiveInformation.originalObjectiveFactor, 1.0);
  EXPECT_EQ(optimizer.customObjectiveInformation.penaltyFactor, 0.0);
  EXPECT_EQ(optimizer.customObjectiveInformation.statePenaltyFactor, 0.0);
  EXPECT_TRUE(optimizer.customObjectiveInformation.surrogatePenaltyFunctionList.empty());
  EXPECT_TRUE(optimizer.customObjectiveInformation.surrogateStatePenaltyFunctionList.empty());

  StageInput stage(eso, integrator, optimizer, false);
  EXPECT_FALSE(stage.treatObjective);
  EXPECT_FALSE(stage.mapping.fullStateMapping);
  EXPECT_TRUE(stage.mapping.stateNameMapping.empty());
  // A new stage has no model object. An empty shared pointer reports 0 owners, whereas a handle
  // with the only share reports 1.
  EXPECT_EQ(stage.esoPtr.use_count(), 0);

  Input input({stage}, Input::MULTIPLE_SHOOTING);
  EXPECT_EQ(input.runningMode, Input::MULTIPLE_SHOOTING);
  EXPECT_EQ(input.totalEndTimeLowerBound, -1e300);
  EXPECT_EQ(input.totalEndTimeUpperBound, 1e300);
  EXPECT_TRUE(input.finalIntegration);
  EXPECT_TRUE(input.solverLibraryPaths.empty());
  const IntegratorInput &ii = input.integratorInput;
  EXPECT_TRUE(ii.integratorOptions.empty());
  // One combined check: it fails as soon as any of the four optional values is set.
  EXPECT_FALSE(ii.zoltStepControl.orderDependentDivisor || ii.zoltStepControl.orderIndependentDivisor ||
               ii.zoltStepControl.orderDependentSafety || ii.zoltStepControl.orderIndependentSafety);
  EXPECT_EQ(ii.zoltSensitivityStrategy, IntegratorInput::FAST_SENSITIVITIES);
  EXPECT_EQ(ii.type, IntegratorInput::ZOLT);
  EXPECT_EQ(ii.order, IntegratorInput::ZEROTH);
  // The Input constructor was given only stages and a running mode, so this and the other nested
  // solver settings are defaults.
  EXPECT_EQ(ii.daeInit.type, DaeInitializationInput::BLOCK);
  EXPECT_EQ(ii.daeInit.linSolver.type, LinearSolverInput::KLU);
  EXPECT_EQ(ii.daeInit.nonLinSolver.type, NonLinearSolverInput::CMINPACK);
  EXPECT_EQ(ii.daeInit.nonLinSolver.tolerance, 1e-10);
  EXPECT_EQ(ii.daeInit.maximumErrorTolerance, 1e-10);
  const OptimizerInput &oi = input.optimizerInput;
  EXPECT_TRUE(oi.optimizerOptions.empty());
  EXPECT_EQ(oi.type, OptimizerInput::SNOPT);
  EXPECT_TRUE(oi.globalConstraints.empty());
  EXPECT_EQ(oi.adaptationOptions.adaptationThreshold, 0.01);
  EXPECT_EQ(oi.adaptationOptions.intermConstraintViolationTolerance, 0.1);
  EXPECT_EQ(oi.adaptationOptions.numOfIntermPoints, 4u);
  EXPECT_EQ(oi.adaptationOptions.adaptStrategy, AdaptationOptions::NOADAPTATION);
  EXPECT_EQ(oi.optimizationMode, OptimizerInput::MINIMIZE);
  EXPECT_FALSE(input.callback.logFullOutput);
  EXPECT_TRUE(input.callback.path.empty());

  // Repeats the mapping defaults on a record of its own, without a StageInput constructor around
  // it.
  const MappingInput mappingInput;
  EXPECT_FALSE(mappingInput.fullStateMapping);
  EXPECT_TRUE(mappingInput.stateNameMapping.empty());
}

TEST(UserInputRecords, ChecksRunOnlyAtConstruction)
{
  EsoInput eso("m", KELM);
  // The constructor would reject a missing model name, but the field is public and can be cleared
  // afterwards.
  eso.model.clear();
  const EsoInput copy(eso); // copies run no check
  EXPECT_TRUE(copy.model.empty());
  Input input = makeInput();
  // The same for a whole Input: without stages it is in a state its constructor refuses.
  input.stages.clear();
  Input assigned = makeInput();
  // assigned holds two stages before this line, so finding none afterwards proves that the
  // assignment took over the invalid state without throwing.
  assigned = input;
  EXPECT_TRUE(assigned.stages.empty());
}

TEST(UserInputRecords, EqualityComparesOnlyTheListedFields)
{
  struct Case
  {
    const char *name;
    // Alters one field of a fresh makeInput record in place. The new value has to differ from the
    // one set there, or the entry tests nothing.
    std::function<void(Input &)> change;
    // True for fields that operator== leaves out, and also for the change from 0.0 to -0.0, which
    // compare equal as numbers.
    bool staysEqual;
  };
  // The changes are chosen against makeInput: treatObjective is switched on in stages[1] because
  // stages[0] already has it, and fullStateMapping is switched off in stages[0] because only that
  // stage has it. The NaN entry shows that an ignored field is not looked at, since a compared NaN
  // would make the records unequal. A field added to the records needs an entry in the group that
  // matches its treatment in operator==.
  const std::vector<Case> cases = {
      // Ignored fields.
      {"finalIntegration", [](Input &i) { i.finalIntegration = false; }, true},
      {"integrator option", [](Input &i) { i.integratorInput.integratorOptions["x"] = "y"; }, true},
      {"adaptation options", [](Input &i) { i.optimizerInput.adaptationOptions.numOfIntermPoints = 9; },
       true},
      {"adaptation strategy",
       [](Input &i) { i.optimizerInput.adaptationOptions.adaptStrategy = AdaptationOptions::ADAPTATION; },
       true},
      {"model handle", [](Input &i) { i.stages[0].esoPtr = makeModelHandleToken().handle; }, true},
      {"initial model", [](Input &i) { i.stages[0].eso.initialModel = "init"; }, true},
      {"fmu tolerance", [](Input &i) { i.stages[1].eso.relativeFmuTolerance = 1e-3; }, true},
      {"plot grid resolution", [](Input &i) { i.stages[0].integrator.plotGridResolution = 7; }, true},
      {"explicit plot grid", [](Input &i) { i.stages[0].integrator.explicitPlotGrid.push_back(0.9); },
       true},
      {"parameter scaling", [](Input &i) { i.stages[0].integrator.parameters[0].lowerScaling = 5.0; },
       true},
      {"parameter scaling removed",
       [](Input &i) { i.stages[0].integrator.parameters[0].upperScaling.reset(); }, true},
      {"constraint scaling", [](Input &i) { i.stages[0].optimizer.constraints[0].upperScaling = 3.0; },
       true},
      {"constraint excludeZero", [](Input &i) { i.stages[0].optimizer.constraints[0].excludeZero = true; },
       true},
      {"constraint multiplier vector",
       [](Input &i) { i.stages[0].optimizer.constraints[0].lagrangeMultiplierVector.push_back(9.0); },
       true},
      {"custom objective",
       [](Input &i) { i.stages[0].optimizer.customObjectiveInformation.statePenaltyFactor = 2.0; }, true},
      {"custom objective list",
       [](Input &i) { i.stages[1].optimizer.customObjectiveInformation.surrogatePenaltyFunctionList.clear(); },
       true},
      {"createContinuousGrids",
       [](Input &i) { i.stages[0].optimizer.structureDetection.createContinuousGrids = true; }, true},
      {"global constraint scaling",
       [](Input &i) { i.optimizerInput.globalConstraints[0].lowerScaling = 1.0; }, true},
      {"NaN in an ignored field",
       [](Input &i) { i.stages[0].integrator.parameters[0].lowerScaling = kNaN; }, true},
      {"negative zero", [](Input &i) { i.stages[0].integrator.parameters[0].value = -0.0; }, true},
      // Compared fields.
      {"stage count", [](Input &i) { i.stages.pop_back(); }, false},
      {"total end time lower", [](Input &i) { i.totalEndTimeLowerBound = 0.0; }, false},
      {"total end time upper", [](Input &i) { i.totalEndTimeUpperBound = 10.0; }, false},
      {"running mode", [](Input &i) { i.runningMode = Input::SIMULATION; }, false},
      {"solver library path", [](Input &i) { i.solverLibraryPaths["ipopt"] = "/other.so"; }, false},
      {"solver library key", [](Input &i) { i.solverLibraryPaths["snopt"] = "/opt/libipopt.so"; }, false},
      {"callback path", [](Input &i) { i.callback.path = "elsewhere"; }, false},
      {"callback flag", [](Input &i) { i.callback.logFullOutput = true; }, false},
      {"treatObjective", [](Input &i) { i.stages[1].treatObjective = true; }, false},
      {"full state mapping", [](Input &i) { i.stages[0].mapping.fullStateMapping = false; }, false},
      {"state name mapping", [](Input &i) { i.stages[1].mapping.stateNameMapping["x"] = "z"; }, false},
      {"model name", [](Input &i) { i.stages[0].eso.model = "modelC"; }, false},
      {"model type", [](Input &i) { i.stages[0].eso.type = KELM2; }, false},
      {"duration value", [](Input &i) { i.stages[0].integrator.duration.value = 3.0; }, false},
      {"parameter count", [](Input &i) { i.stages[0].integrator.parameters.pop_back(); }, false},
      {"parameter name", [](Input &i) { i.stages[0].integrator.parameters[0].name = "v"; }, false},
      {"parameter lower bound", [](Input &i) { i.stages[0].integrator.parameters[0].lowerBound = -2; },
       false},
      {"parameter upper bound", [](Input &i) { i.stages[0].integrator.parameters[0].upperBound = 2; },
       false},
      {"parameter value", [](Input &i) { i.stages[0].integrator.parameters[1].value = 4.0; }, false},
      {"parameter type", [](Input &i) { i.stages[0].integrator.parameters[1].paramType = PT::TIME_INVARIANT; },
       false},
      {"sensitivity type", [](Input &i) { i.stages[0].integrator.parameters[1].sensType = PT::FULL; },
       false},
      {"grid count", [](Input &i) { i.stages[0].integrator.parameters[0].grids.pop_back(); }, false},
      {"grid intervals", [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].numIntervals = 5; },
       false},
      {"grid pcresolution", [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].pcresolution = 2; },
       false},
      {"grid time points",
       [](Input &i) { i.stages[0].integrator.parameters[0].grids[1].timePoints[1] = 0.6; }, false},
      {"grid values", [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].values[4] = 0.0; },
       false},
      {"grid lower bounds",
       [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].lowerBounds.pop_back(); }, false},
      {"grid upper bounds",
       [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].upperBounds[0] = 2.0; }, false},
      {"grid duration", [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].duration = 1.0; },
       false},
      {"grid free duration",
       [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].hasFreeDuration = true; }, false},
      {"grid type",
       [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].type = AT::PIECEWISE_CONSTANT; }, false},
      {"grid adaptation type",
       [](Input &i) {
         // makeInput leaves the adaptation settings of this grid at their defaults, so the type
         // starts as WAVELET and the change is a real one.
         i.stages[0].integrator.parameters[0].grids[0].adapt.adaptType = AdaptationInput::SWITCHING_FUNCTION;
       }, false},
      {"grid adaptation steps",
       [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].adapt.maxAdaptSteps = 3; }, false},
      {"wavelet level", [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].adapt.adaptWave.minRefinementLevel = 2; },
       false},
      {"wavelet depth", [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].adapt.adaptWave.horRefinementDepth = 0; },
       false},
      {"wavelet etres", [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].adapt.adaptWave.etres = 1e-6; },
       false},
      {"wavelet epsilon", [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].adapt.adaptWave.epsilon = 0.5; },
       false},
      {"switching level", [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].adapt.swAdapt.maxRefinementLevel = 4; },
       false},
      {"switching tolerance", [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].adapt.swAdapt.includeTol = 0.1; },
       false},
      {"objective name", [](Input &i) { i.stages[0].optimizer.objective.name = "other"; }, false},
      {"constraint count", [](Input &i) { i.stages[0].optimizer.constraints.pop_back(); }, false},
      {"constraint lower", [](Input &i) { i.stages[0].optimizer.constraints[0].lowerBound = 1.0; }, false},
      {"constraint upper", [](Input &i) { i.stages[0].optimizer.constraints[1].upperBound = 5.0; }, false},
      {"constraint time", [](Input &i) { i.stages[0].optimizer.constraints[1].timePoint = 0.75; }, false},
      {"constraint type", [](Input &i) { i.stages[0].optimizer.constraints[1].type = CT::ENDPOINT; }, false},
      {"constraint multiplier", [](Input &i) { i.stages[0].optimizer.constraints[0].lagrangeMultiplier = 1; },
       false},
      {"structure steps", [](Input &i) { i.stages[0].optimizer.structureDetection.maxStructureSteps = 0; },
       false},
      {"integrator type", [](Input &i) { i.integratorInput.type = IntegratorInput::IDAS; }, false},
      {"integration order", [](Input &i) { i.integratorInput.order = IntegratorInput::FIRST_FORWARD; }, false},
      {"sensitivity strategy",
       [](Input &i) { i.integratorInput.zoltSensitivityStrategy = IntegratorInput::NO_SENSITIVITIES; }, false},
      {"step control value", [](Input &i) { i.integratorInput.zoltStepControl.orderDependentSafety = 0.8; },
       false},
      {"step control removed", [](Input &i) { i.integratorInput.zoltStepControl.orderDependentSafety.reset(); },
       false},
      {"step control divisor", [](Input &i) { i.integratorInput.zoltStepControl.orderDependentDivisor = 1.0; },
       false},
      {"step control independent divisor",
       [](Input &i) { i.integratorInput.zoltStepControl.orderIndependentDivisor = 1.0; }, false},
      {"step control independent safety",
       [](Input &i) { i.integratorInput.zoltStepControl.orderIndependentSafety = 1.0; }, false},
      {"dae type", [](Input &i) { i.integratorInput.daeInit.type = DaeInitializationInput::FULL; }, false},
      {"dae linear solver", [](Input &i) { i.integratorInput.daeInit.linSolver.type = LinearSolverInput::MA28; },
       false},
      {"dae nonlinear solver",
       [](Input &i) { i.integratorInput.daeInit.nonLinSolver.type = NonLinearSolverInput::NLEQ1S; }, false},
      {"dae nonlinear tolerance", [](Input &i) { i.integratorInput.daeInit.nonLinSolver.tolerance = 1e-6; },
       false},
      {"dae error tolerance", [](Input &i) { i.integratorInput.daeInit.maximumErrorTolerance = 1e-6; }, false},
      {"optimizer option", [](Input &i) { i.optimizerInput.optimizerOptions["max iter"] = "5"; }, false},
      {"optimizer type", [](Input &i) { i.optimizerInput.type = OptimizerInput::SLSQP; }, false},
      {"global constraint", [](Input &i) { i.optimizerInput.globalConstraints[0].upperBound = 0.0; }, false},
      {"global constraint count", [](Input &i) { i.optimizerInput.globalConstraints.clear(); }, false},
      {"optimization mode", [](Input &i) { i.optimizerInput.optimizationMode = OptimizerInput::MAXIMIZE; },
       false},
  };
  const Input reference = makeInput();
  // Stops the test if two unmodified records differ, because every case that expects inequality
  // would then pass for the wrong reason.
  ASSERT_TRUE(reference == makeInput());
  for (const Case &c : cases) {
    // A fresh record for each case keeps changes from adding up, so a result can be traced to one
    // field.
    Input changed = makeInput();
    c.change(changed);
    EXPECT_EQ(changed == reference, c.staysEqual) << c.name;
    // Swapping the sides catches an operator that treats them differently, such as one that walks
    // only the left list and misses extra entries on the right.
    EXPECT_EQ(reference == changed, c.staysEqual) << c.name << " (swapped)";
    // operator!= must be the exact opposite, for ignored fields as well as compared ones.
    EXPECT_EQ(changed != reference, !c.staysEqual) << c.name;
  }
}

TEST(UserInputRecords, NaNInAComparedFieldMakesARecordUnequalToItself)
{
  // The NaN is placed where comparison arrives by different routes: a direct member, a vector
  // element, a constraint of the second stage, an optional value and nested settings. For the
  // optional both sides are set, so the comparison goes on to the contained values.
  const std::vector<std::function<void(Input &)>> setNaN = {
      [](Input &i) { i.totalEndTimeUpperBound = kNaN; },
      [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].values[2] = kNaN; },
      [](Input &i) { i.stages[1].optimizer.constraints[1].timePoint = kNaN; },
      [](Input &i) { i.integratorInput.zoltStepControl.orderDependentSafety = kNaN; },
      [](Input &i) { i.integratorInput.daeInit.nonLinSolver.tolerance = kNaN; },
      [](Input &i) { i.stages[0].integrator.parameters[0].grids[0].adapt.adaptWave.epsilon = kNaN; },
  };
  for (std::size_t k = 0; k < setNaN.size(); ++k) {
    Input input = makeInput();
    setNaN[k](input);
    // A second name for the same object. An operator that returned true early for equal addresses
    // would be caught by the next line.
    const Input &self = input;
    EXPECT_FALSE(self == input) << "case " << k;
    // The copy carries the NaN along and is therefore unequal to its source, so equality cannot
    // confirm a copy of such a record.
    EXPECT_FALSE(Input(input) == input) << "case " << k;
  }
}

TEST(UserInputRecords, CopiesShareTheModelHandleAndMovesHandItOver)
{
  ModelHandleToken token = makeModelHandleToken();
  Input input = makeInput();
  // The conversion fills the handle through a reference to const.
  const Input &viewed = input;
  // The assignment compiles although viewed refers to a const Input, so the handle can be written
  // in a const stage. Code holding a const reference may still see the handle change.
  viewed.stages[0].esoPtr = token.handle;
  // With the token's share gone the stage is the sole holder, and the counts can be read as exact
  // numbers: 1 here, then 2, 3 and 4 as copies are added.
  token.handle.reset();
  ASSERT_EQ(input.stages[0].esoPtr.use_count(), 1);

  {
    StageInput copy = input.stages[0];
    EXPECT_TRUE(sameOwner(copy.esoPtr, input.stages[0].esoPtr));
    EXPECT_EQ(input.stages[0].esoPtr.use_count(), 2);

    // Everything else is deep: changing the copy leaves the source alone.
    copy.integrator.parameters[0].grids[0].values[0] = 42.0;
    // The name map of stages[0] starts empty, so an entry found in the source below could only
    // come from shared storage.
    copy.mapping.stateNameMapping["a"] = "b";
    copy.eso.model = "changed";
    EXPECT_EQ(input.stages[0].integrator.parameters[0].grids[0].values[0], 0.1);
    EXPECT_TRUE(input.stages[0].mapping.stateNameMapping.empty());
    EXPECT_EQ(input.stages[0].eso.model, "modelA");

    // Copying an Input copies its stages and so takes one more share for stages[0]. stages[1] has
    // no model object, and neither does its copy.
    Input inputCopy(input);
    EXPECT_TRUE(sameOwner(inputCopy.stages[0].esoPtr, input.stages[0].esoPtr));
    EXPECT_EQ(inputCopy.stages[1].esoPtr.use_count(), 0);
    EXPECT_EQ(input.stages[0].esoPtr.use_count(), 3);

    // Starts from the stage without a model object, so the fourth share can only come from the
    // assignment on the next line.
    StageInput assigned = input.stages[1];
    assigned = input.stages[0];
    EXPECT_TRUE(sameOwner(assigned.esoPtr, input.stages[0].esoPtr));
    EXPECT_EQ(input.stages[0].esoPtr.use_count(), 4);
  }
  // Destroying the copies leaves the model object alive for the source.
  EXPECT_FALSE(*token.released);
  // copy, inputCopy and assigned ended with the block, and their three shares with them: 4 - 3 =
  // 1.
  EXPECT_EQ(input.stages[0].esoPtr.use_count(), 1);

  // Moves out of a stage that stays in the vector, so the emptied source can still be inspected.
  StageInput moved(std::move(input.stages[0]));
  EXPECT_EQ(input.stages[0].esoPtr.use_count(), 0);
  // owner_before orders pointers by what they own, and a true result in either direction means
  // different owners. Two handles with the same owner, or two empty ones, would give false both
  // ways.
  EXPECT_TRUE(input.stages[0].esoPtr.owner_before(moved.esoPtr) ||
              moved.esoPtr.owner_before(input.stages[0].esoPtr));
  EXPECT_EQ(moved.esoPtr.use_count(), 1);

  // The handle of stages[1] is empty, so the single share that target has after the move is the
  // one taken from moved.
  StageInput target = input.stages[1];
  target = std::move(moved);
  EXPECT_EQ(target.esoPtr.use_count(), 1);
  EXPECT_EQ(moved.esoPtr.use_count(), 0);
  EXPECT_FALSE(*token.released);
  // The last share goes here, and the flag must turn true at once. A share left behind by a copy
  // or move above would keep the model object alive and the flag false.
  target.esoPtr.reset();
  EXPECT_TRUE(*token.released);
}

} // namespace user_input_test
