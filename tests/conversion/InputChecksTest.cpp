// The checks of a whole input before its conversion: values no conversion can turn into a sound
// problem are refused naming the field, the variable and the values; start values outside their
// bounds are warned about; parameters of the wrong kind of model variable are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ConversionTestSupport.hpp"
#include "conversion/InputConverter.hpp"
#include "model/InputException.hpp"

namespace input_checks_test {

namespace
{
using namespace ctest;
using Spoil = std::function<void(UserInput::Input&)>;

// NaN makes every ordering comparison false, so a check of the form lower > upper cannot find it;
// the cases below expect a message of its own for it.
const double notANumber = std::nan("");
// Infinity is treated by role: as a bound it is accepted and means no bound, as a start value,
// scaling or tolerance it is refused.
const double inf = std::numeric_limits<double>::infinity();

// The plant input: u (parameters[0]) a profile on [0, 0.5, 1] with values 1, 2 in [-10, 10],
// k (parameters[1]) time-invariant 0.5 in [0, 10], the endpoint constraint x and the objective y.
struct Converted
{
  RecordingLogger log;
  // Must stay declared before converter: members are initialized in declaration order, and the
  // initializer of converter calls creation.hooks().
  ScriptedCreation creation;
  InputConverter converter{creation.hooks()};
  // The logger is attached before any conversion, so warnings land in log, where the tests count
  // them.
  Converted() { converter.setLogger(log.logger); }
  ProblemInput convert(const UserInput::Input& input) { return converter.convertInput(input); }
};

// These helpers return references, so a case changes the input in place. Their indices are also
// the ones the expected messages spell out, for example parameters[1] for k.
UserInput::ParameterInput& u(UserInput::Input& in) { return in.stages[0].integrator.parameters[0]; }
UserInput::ParameterInput& k(UserInput::Input& in) { return in.stages[0].integrator.parameters[1]; }
UserInput::ConstraintInput& x(UserInput::Input& in) { return in.stages[0].optimizer.constraints[0]; }
} // namespace

// One refused input: the plant input with a single thing spoiled, so the message can only be about
// that change.
struct RefusedValue
{
  const char* what;
  // Receives the test's own copy of the plant input and edits it directly.
  Spoil spoil;
  std::string message; // the start of the message
};

// Builds the table of single faults. The casts give enumerations a number outside their named
// values. Many expected texts stop right after the field and its value, which is enough because
// only the start of a message is compared.
std::vector<RefusedValue> refusedValues()
{
  return {
      {"running mode", [](auto& in) { in.runningMode = static_cast<UserInput::Input::RunningMode>(7); },
       "runningMode has the value 7, which is none of SIMULATION, SINGLE_SHOOTING, MULTIPLE_SHOOTING, "
       "SENSITIVITY_INTEGRATION."},
      {"integration order",
       [](auto& in) { in.integratorInput.order = static_cast<UserInput::IntegratorInput::IntegrationOrder>(9); },
       "integratorInput.order has the value 9"},
      {"optimizer type",
       [](auto& in) { in.optimizerInput.type = static_cast<UserInput::OptimizerInput::OptimizerType>(-1); },
       "optimizerInput.type has the value -1"},
      {"model type", [](auto& in) { in.stages[0].eso.type = static_cast<EsoType>(3); },
       "stages[0].eso.type has the value 3"},
      {"grid type",
       [](auto& in) { u(in).grids[0].type = static_cast<ParameterGridInput::ApproximationType>(2); },
       "stages[0].integrator.parameters[0].grids[0].type has the value 2"},
      {"constraint type", [](auto& in) { x(in).type = static_cast<ConstraintInput::ConstraintType>(4); },
       "stages[0].optimizer.constraints[0].type has the value 4"},
      {"parameter type",
       [](auto& in) { k(in).paramType = static_cast<ParameterInput::ParameterType>(8); },
       "stages[0].integrator.parameters[1].paramType has the value 8"},
      {"NaN parameter bound", [](auto& in) { k(in).lowerBound = notANumber; },
       "stages[0].integrator.parameters[1] 'k': lowerBound is not a number"},
      {"NaN constraint bound", [](auto& in) { x(in).upperBound = notANumber; },
       "stages[0].optimizer.constraints[0] 'x': upperBound is not a number"},
      {"NaN grid bound", [](auto& in) { u(in).grids[0].upperBounds = {1.0, notANumber}; },
       "stages[0].integrator.parameters[0] 'u': grids[0].upperBounds[1] is not a number"},
      {"NaN global constraint bound",
       [](auto& in) { in.optimizerInput.globalConstraints = {constraint("x", ConstraintInput::ENDPOINT, 1.0, notANumber)}; },
       "optimizerInput.globalConstraints[0] 'x': lowerBound is not a number"},
      {"NaN start value", [](auto& in) { k(in).value = notANumber; },
       "stages[0].integrator.parameters[1] 'k': value is nan: it must be a finite number."},
      {"infinite grid value", [](auto& in) { u(in).grids[0].values = {1.0, inf}; },
       "stages[0].integrator.parameters[0] 'u': grids[0].values[1] is inf"},
      {"NaN duration", [](auto& in) { in.stages[0].integrator.duration.value = notANumber; },
       "stages[0].integrator.duration: value is nan"},
      {"NaN scaling", [](auto& in) { x(in).lowerScaling = notANumber; },
       "stages[0].optimizer.constraints[0] 'x': lowerScaling is nan"},
      {"infinite parameter scaling", [](auto& in) { k(in).upperScaling = -inf; },
       "stages[0].integrator.parameters[1] 'k': upperScaling is -inf"},
      {"NaN grid time", [](auto& in) { u(in).grids[0].timePoints = {0.0, notANumber, 1.0}; },
       "stages[0].integrator.parameters[0] 'u': grids[0].timePoints[1] is nan"},
      {"NaN point constraint time",
       [](auto& in) { in.stages[0].optimizer.constraints.push_back(constraint("x", ConstraintInput::POINT, notANumber)); },
       "stages[0].optimizer.constraints[1] 'x': timePoint is nan"},
      {"NaN plot grid time", [](auto& in) { in.stages[0].integrator.explicitPlotGrid = {notANumber}; },
       "stages[0].integrator.explicitPlotGrid[0] is nan"},
      {"NaN total end time", [](auto& in) { in.totalEndTimeUpperBound = notANumber; },
       "totalEndTimeUpperBound is not a number"},
      {"swapped parameter bounds",
       [](auto& in) {
         // Both bounds are set, so the case does not depend on the range [0, 10] that k has in the
         // plant input.
         k(in).lowerBound = 5.0;
         k(in).upperBound = 1.5;
       },
       "stages[0].integrator.parameters[1] 'k': the lower bound 5 exceeds the upper bound 1.5."},
      {"swapped constraint bounds",
       [](auto& in) {
         // Constraint bounds get the same order check as parameter bounds; the message differs
         // only in the path and the numbers.
         x(in).lowerBound = 3.0;
         x(in).upperBound = 2.0;
       },
       "stages[0].optimizer.constraints[0] 'x': the lower bound 3 exceeds the upper bound 2."},
      {"swapped grid bounds",
       [](auto& in) {
         // Interval 0 is in order with [0, 1], and interval 1 is swapped with 4 above 3. The
         // message must therefore name interval 1, counted from 0.
         u(in).grids[0].lowerBounds = {0.0, 4.0};
         u(in).grids[0].upperBounds = {1.0, 3.0};
       },
       "stages[0].integrator.parameters[0] 'u': grids[0] interval 1: the lower bound 4 exceeds the upper bound 3."},
      {"swapped total end time bounds",
       [](auto& in) {
         // Here the message opens with a phrase and not with a field path, because the fault lies
         // between two fields of the input.
         in.totalEndTimeLowerBound = 2.0;
         in.totalEndTimeUpperBound = 1.0;
       },
       "The total end time: the lower bound 2 exceeds the upper bound 1."},
      {"too many intervals", [](auto& in) { u(in).grids[0] = ParameterGridInput(2000000, ParameterGridInput::PIECEWISE_CONSTANT); },
       "stages[0].integrator.parameters[0] 'u': grids[0] has 2000000 intervals: a control grid may have at most "
       "1000000."},
      {"too many plot grid points", [](auto& in) { in.stages[0].integrator.plotGridResolution = 2000000000u; },
       "stages[0].integrator asks for a plot grid of 2000000000 points: a plot grid may have at most 10000000."},
      {"second order over an FMU",
       [](auto& in) {
         // The fault is the combination: the message itself offers the two first order settings
         // for a run over an FMU. The model name is taken from a new plant input, so the expected
         // text follows that helper.
         in.integratorInput.order = UserInput::IntegratorInput::SECOND_REVERSE;
         in.stages[0].eso.type = FMI;
       },
       "stages[0].eso: the FMU '" + plantInput().stages[0].eso.model +
           "' gives first derivatives only, and integratorInput.order SECOND_REVERSE needs second derivatives; "
           "choose FIRST_FORWARD or FIRST_REVERSE for a run over an FMU."},
  };
}

// Runs each case through the full conversion and checks both the text and the moment of the
// refusal.
TEST(InputChecks, ValuesNoConversionCanUseAreRefusedNamingTheFieldAndTheValue)
{
  for (const RefusedValue& c : refusedValues()) {
    // A new input for each case keeps one spoiled field from leaking into the next.
    UserInput::Input input = plantInput();
    c.spoil(input);
    Converted run;
    const std::string message = messageOf<InputException>([&] { run.convert(input); });
    // Compares only as many characters as the table gives. A message shorter than expected still
    // fails, since substr then returns the shorter text. The full message is printed on failure
    // because the table may hold only its beginning.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.what << ": " << message;
    // An empty request list shows that the checks ran before the converter asked for a model, so a
    // bad input costs no model creation.
    EXPECT_TRUE(run.creation.requests.empty()) << c.what << ": refused before any model is made";
  }
}

// Each fault is tried under three adaptive strategies, where it must be refused, and once in a run
// without adaptation, where it must pass. The last part accepts the values that lie exactly on the
// limits.
TEST(InputChecks, AdaptationOptionsThatCannotEndOrDoNothingAreRefusedInAdaptiveRuns)
{
  using Options = UserInput::AdaptationOptions;
  struct Case
  {
    const char* what;
    Spoil spoil;
    std::string message;
  };
  const std::string options = "optimizerInput.adaptationOptions.";
  // Common start of the messages about the first grid of u; the minimum level case uses it twice,
  // since that message names two fields.
  const std::string grid = "stages[0].integrator.parameters[0] 'u': grids[0].adapt.";
  // The explicit reference return type is needed: with plain deduction the lambda would return a
  // copy, and the case would not reach the options inside the input.
  const auto wavelet = [](auto& in) -> UserInput::WaveletAdaptationInput& { return u(in).grids[0].adapt.adaptWave; };
  // Also selects the switching function type, so that swAdapt is the set of options in use when
  // its tolerance is checked.
  const auto switching = [](auto& in) -> UserInput::SWAdaptationInput& {
    u(in).grids[0].adapt.adaptType = UserInput::AdaptationInput::SWITCHING_FUNCTION;
    return u(in).grids[0].adapt.swAdapt;
  };
  // The lambdas that capture by reference use the local helpers wavelet and switching, so this
  // table must not outlive the function. The messages are compared in full, unlike those of the
  // previous test.
  const std::vector<Case> cases = {
      {"NaN threshold", [](auto& in) { in.optimizerInput.adaptationOptions.adaptationThreshold = notANumber; },
       options + "adaptationThreshold is nan: it must be a finite number of at least 0."},
      {"negative threshold", [](auto& in) { in.optimizerInput.adaptationOptions.adaptationThreshold = -0.01; },
       options + "adaptationThreshold is -0.01: it must be a finite number of at least 0."},
      {"NaN violation tolerance",
       [](auto& in) { in.optimizerInput.adaptationOptions.intermConstraintViolationTolerance = notANumber; },
       options + "intermConstraintViolationTolerance is nan: it must be a finite number of at least 0."},
      {"infinite violation tolerance",
       [](auto& in) { in.optimizerInput.adaptationOptions.intermConstraintViolationTolerance = inf; },
       options + "intermConstraintViolationTolerance is inf: it must be a finite number of at least 0."},
      {"NaN etres", [&](auto& in) { wavelet(in).etres = notANumber; },
       grid + "adaptWave.etres is nan: it must be a finite number of at least 0."},
      {"negative etres", [&](auto& in) { wavelet(in).etres = -1e-8; },
       grid + "adaptWave.etres is -1e-08: it must be a finite number of at least 0."},
      {"NaN epsilon", [&](auto& in) { wavelet(in).epsilon = notANumber; },
       grid + "adaptWave.epsilon is nan: it must be a finite number of at least 0."},
      {"negative epsilon", [&](auto& in) { wavelet(in).epsilon = -0.5; },
       grid + "adaptWave.epsilon is -0.5: it must be a finite number of at least 0."},
      {"minimum level above the maximum",
       [&](auto& in) {
         // Both levels are set, so that 9 above 3 holds whatever the defaults are.
         wavelet(in).minRefinementLevel = 9;
         wavelet(in).maxRefinementLevel = 3;
       },
       grid + "adaptWave.minRefinementLevel is 9, above " + grid +
           "adaptWave.maxRefinementLevel 3: the minimum refinement level must not exceed the maximum."},
      {"negative level", [&](auto& in) { wavelet(in).minRefinementLevel = -1; },
       grid + "adaptWave.minRefinementLevel is -1: a refinement level is at least 0."},
      {"NaN switching-function tolerance", [&](auto& in) { switching(in).includeTol = notANumber; },
       grid + "swAdapt.includeTol is nan: it must be a finite number of at least 0."},
      {"too many grid refinements", [](auto& in) { u(in).grids[0].adapt.maxAdaptSteps = 100000; },
       grid + "maxAdaptSteps is 100000: an adaptive loop makes at most 100 runs."},
      {"too many structure steps",
       [](auto& in) { in.stages[0].optimizer.structureDetection.maxStructureSteps = 101; },
       "stages[0].optimizer.structureDetection.maxStructureSteps is 101: an adaptive loop makes at most 100 runs."},
  };
  for (const Case& c : cases) {
    // The strategy does not narrow the checks: too many structure steps are refused under
    // ADAPTATION too, and a bad wavelet tolerance under STRUCTURE_DETECTION.
    for (Options::AdaptiveStrategy strategy : {Options::ADAPTATION, Options::STRUCTURE_DETECTION,
                                                Options::ADAPT_STRUCTURE}) {
      UserInput::Input input = plantInput();
      input.optimizerInput.adaptationOptions.adaptStrategy = strategy;
      c.spoil(input);
      Converted run;
      // Printing the strategy tells the three runs of one case apart in a failure.
      EXPECT_EQ(messageOf<InputException>([&] { run.convert(input); }), c.message) << c.what << ", " << strategy;
      EXPECT_TRUE(run.creation.requests.empty()) << c.what;
    }
    // A run without adaptation reads none of these options.
    UserInput::Input plain = plantInput();
    // The same fault goes into an input whose strategy is left as plantInput() sets it. The test
    // relies on that being a run without adaptation.
    c.spoil(plain);
    Converted run;
    EXPECT_NO_THROW(run.convert(plain)) << c.what;
  }
  // The edges that can work are accepted.
  UserInput::Input edges = plantInput();
  // An adaptive strategy has to be set here; otherwise the options would not be read, and
  // accepting them would prove nothing.
  edges.optimizerInput.adaptationOptions.adaptStrategy = Options::ADAPT_STRUCTURE;
  edges.optimizerInput.adaptationOptions.adaptationThreshold = 0.0;
  edges.optimizerInput.adaptationOptions.intermConstraintViolationTolerance = 0.0;
  // Zero is the smallest accepted tolerance, as the messages say "at least 0".
  wavelet(edges).etres = 0.0;
  wavelet(edges).epsilon = 0.0;
  // Equal levels are allowed, since the minimum must only not exceed the maximum.
  wavelet(edges).minRefinementLevel = wavelet(edges).maxRefinementLevel = 4;
  // 100 is the last accepted number of steps; the table above refuses 101 structure steps.
  u(edges).grids[0].adapt.maxAdaptSteps = 100;
  edges.stages[0].optimizer.structureDetection.maxStructureSteps = 100;
  Converted run;
  EXPECT_NO_THROW(run.convert(edges));
}

// Shows two limits of the bound checks: infinity passes through them, and the order of the bounds
// matters only where the parameter is a decision variable.
TEST(InputChecks, InfiniteBoundsMeanNoBoundAndBoundsOfFixedParametersBoundNothing)
{
  UserInput::Input input = plantInput();
  // One lower and one upper bound are opened, on a parameter and on a constraint, so both paths
  // through the conversion are covered.
  k(input).lowerBound = -inf;
  x(input).upperBound = inf;
  Converted run;
  const ProblemInput p = run.convert(input);
  // The infinite bound must arrive as infinity and not as some large number. Index 1 is k again,
  // because the controls keep the order of the user's parameters here; at() throws if the entry is
  // missing.
  EXPECT_EQ(p.optimizerInput.integratorInput.metaDataInput.stages.at(0).controls.at(1).lowerBound, -inf);
  EXPECT_EQ(p.optimizerInput.optimizerMetaDataInput.stages.at(0).constraints.at(0).upperBound, inf);

  // k without sensitivity: its bounds are not those of a decision variable.
  UserInput::Input fixed = plantInput();
  k(fixed).sensType = ParameterInput::NO;
  // A lower bound 5 above an upper bound 1 is the kind of pair refused in the table of single
  // faults. It passes here only because sensType is NO.
  k(fixed).lowerBound = 5.0;
  k(fixed).upperBound = 1.0;
  Converted other;
  EXPECT_NO_THROW(other.convert(fixed));
}

// A start value outside its bounds does not stop the conversion; it gives one warning in an
// optimization and none in a simulation or for a parameter that is not a decision variable.
TEST(InputChecks, StartValuesOutsideTheirBoundsAreWarnedAboutInOptimizations)
{
  struct Case
  {
    const char* what;
    UserInput::Input::RunningMode mode;
    // Edits a plant input that was made for the mode of the same row.
    Spoil spoil;
    std::string warning; // empty: none
  };
  const std::vector<Case> cases = {
      {"time-invariant", UserInput::Input::SINGLE_SHOOTING, [](auto& in) { k(in).value = 12.0; },
       "Warning: the start value 12 of stages[0].integrator.parameters[1] 'k' lies outside its bounds [0, 10]; the "
       "optimizer moves it inside.\n"},
      {"profile value", UserInput::Input::MULTIPLE_SHOOTING, [](auto& in) { u(in).grids[0].values = {1.0, -20.0}; },
       "Warning: the start value -20 of stages[0].integrator.parameters[0] 'u' (grids[0].values[1]) lies outside "
       "its bounds [-10, 10]; the optimizer moves it inside.\n"},
      {"profile value outside its grid's own bound", UserInput::Input::SINGLE_SHOOTING,
       [](auto& in) {
         // The plant values are 1 and 2. The first lies outside its interval's [1.5, 3] although
         // it is inside the parameter's [-10, 10], so the grid's own bounds decide. The second
         // lies inside [0, 3], which leaves exactly one warning.
         u(in).grids[0].lowerBounds = {1.5, 0.0};
         u(in).grids[0].upperBounds = {3.0, 3.0};
       },
       "Warning: the start value 1 of stages[0].integrator.parameters[0] 'u' (grids[0].values[0]) lies outside its "
       "bounds [1.5, 3]; the optimizer moves it inside.\n"},
      {"simulation", UserInput::Input::SIMULATION, [](auto& in) { k(in).value = 12.0; }, ""},
      {"no decision variable", UserInput::Input::SINGLE_SHOOTING,
       [](auto& in) {
         // The same 12 that is warned about in the first case stays silent once k has no
         // sensitivity.
         k(in).value = 12.0;
         k(in).sensType = ParameterInput::NO;
       },
       ""},
      {"inside", UserInput::Input::SINGLE_SHOOTING, [](auto&) {}, ""},
  };
  for (const Case& c : cases) {
    UserInput::Input input = plantInput(c.mode);
    c.spoil(input);
    Converted run;
    // Called without a guard: an exception here would fail the test, which confirms that such
    // start values are not refused.
    run.convert(input);
    int warnings = 0;
    for (const auto& m : run.log.general->messages) {
      // rfind with position 0 matches only at the very start of the text, so other messages in the
      // log are not counted.
      warnings += m.text.rfind("Warning: the start value", 0) == 0 ? 1 : 0;
    }
    if (c.warning.empty()) {
      EXPECT_EQ(warnings, 0) << c.what;
    } else {
      EXPECT_EQ(warnings, 1) << c.what;
      // The count above allows one start value warning in total; this line requires it to be the
      // expected text on the WARNING channel.
      EXPECT_EQ(run.log.general->count(c.warning, OutputChannel::WARNING), 1) << c.what;
    }
  }
}

// In the plant model x and y are states and w is a parameter. The cases pair each name with a kind
// of user parameter that does not fit it.
TEST(InputChecks, ParametersNamingTheWrongKindOfModelVariableAreRefused)
{
  struct Case
  {
    const char* what;
    // A complete parameter to append, since the fault lies in an extra entry and not in a changed
    // field.
    ParameterInput parameter;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"state as a profile", profile("x", {gridOf({0.0, 1.0}, {1.0})}),
       "The parameter 'x' is a state of the model: a profile parameter must name a parameter of the model."},
      {"state as a time-invariant parameter", invariant("y", 1.0),
       "The parameter 'y' is a state of the model: a time-invariant parameter must name a parameter of the model."},
      {"model parameter as an initial value", initial("w", 1.0),
       "The initial value parameter 'w' is a parameter of the model: an initial value parameter must name a state."},
  };
  for (const Case& c : cases) {
    // Both modes are run because the kind of variable matters whether or not anything is
    // optimized.
    for (auto mode : {UserInput::Input::SIMULATION, UserInput::Input::SINGLE_SHOOTING}) {
      UserInput::Input input = plantInput(mode);
      // Appending leaves u and k at indices 0 and 1, so the rest of the input stays valid and the
      // new entry is the only fault.
      input.stages[0].integrator.parameters.push_back(c.parameter);
      Converted run;
      EXPECT_EQ(messageOf<InputException>([&] { run.convert(input); }), c.message) << c.what << ", mode " << mode;
    }
  }
  // The right kinds convert.
  UserInput::Input input = plantInput();
  // The names x and w were refused above in other roles. Accepting x as an initial value and w as
  // a time-invariant parameter shows that the pairing of name and kind is what counts.
  input.stages[0].integrator.parameters.push_back(initial("x", 1.0));
  input.stages[0].integrator.parameters.push_back(invariant("w", 1.0));
  Converted run;
  EXPECT_NO_THROW(run.convert(input));
}

} // namespace input_checks_test
