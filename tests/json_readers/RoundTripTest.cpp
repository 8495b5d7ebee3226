// Records written by the JSON writers and read back by the readers equal the originals field by
// field (NaN equal to NaN): the inputs that the examples and the end-to-end tests build, the
// outputs of real runs (simulation, single and multiple shooting, second order, a failed run),
// and a hand-built output with a history two levels deep. Read-back outputs turned into inputs
// by the output-to-input conversion give what the originals give, and its errors where a record
// lacks what the conversion needs.
#include "python/json_readers/JsonDocument.hpp"
#include "python/json_readers/JsonReaders.hpp"

#include "ReaderTestSupport.hpp"
#include "conversion/ConversionTestSupport.hpp"
#include "conversion/IOConversions.hpp"
#include "driver/RunRuvo.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "problems/ExampleProblems.hpp"
#include "reporting/ReportingTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace rtest;
using nlohmann::json;
using Mode = UserInput::Input::RunningMode;
using Solver = UserInput::OptimizerInput::OptimizerType;

// NaN compares unequal even to itself, so EXPECT_EQ on a field holding it would fail. The tests
// check such fields with std::isnan or leave them to differences(), which takes two NaNs as equal.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

std::string modelDir() { return kelm_fixtures::modelDirectory().string(); }

// Zolt with error-controlled sensitivities; Ipopt or SLSQP at tight tolerances.
void useSolver(UserInput::Input& input, Solver solver)
{
  // Runs first, so that the assignments below have the last word over whatever this helper sets.
  examples::useZoltAndIpopt(input, 1e-9, 1e-8);
  input.integratorInput.zoltSensitivityStrategy =
      UserInput::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES;
  input.optimizerInput.type = solver;
  // The assignment replaces the whole option map, so nothing set earlier reaches an SLSQP run. For
  // Ipopt the map stays as the helper left it.
  if (solver == UserInput::OptimizerInput::SLSQP) {
    input.optimizerInput.optimizerOptions = {{"ftol_rel", "1e-12"}, {"maxeval", "500"}};
  }
}

// Takes the input by value, so an example can be passed as a temporary and a caller's own record
// stays unchanged. Fields that must differ from these settings are set on the returned copy.
UserInput::Input withSolver(UserInput::Input input, Solver solver, Mode mode)
{
  useSolver(input, solver);
  input.runningMode = mode;
  return input;
}

// The input of the end-to-end conversion test: two stages over the dae fixture, a free first
// duration, a profile on a time-point grid, invariant and initial-value parameters, path, point
// and end-point constraints.
UserInput::Input twoStageDaeInput()
{
  using namespace ctest;
  const std::string dae = kelm_fixtures::modelPath("dae");
  // Three time points bound two intervals, and the profile has one value for each: 0.3 up to 0.5
  // and 0.6 from there to 1.0.
  ParameterInput k1 = profile("k1", {gridOf({0.0, 0.5, 1.0}, {0.3, 0.6})});
  k1.lowerBound = -100.0;
  k1.upperBound = 100.0;
  UserInput::StageInput first =
      stage(dae, {k1, invariant("k2", 2.0), initial("A", 1.0)},
            {constraint("B", ConstraintInput::PATH, 0.0, -10.0, 10.0),
             constraint("A", ConstraintInput::POINT, 0.25, 0.0, 5.0)},
            constraint("Y", ConstraintInput::ENDPOINT));
  // The duration built with the stage is replaced by one with full sensitivities. Its bounds 0.5
  // and 4.0 enclose the start value 2.0.
  first.integrator.duration = duration(2.0, ParameterInput::FULL);
  first.integrator.duration.lowerBound = 0.5;
  first.integrator.duration.upperBound = 4.0;
  first.mapping.fullStateMapping = true;
  UserInput::StageInput second =
      stage(dae, {invariant("k1", 0.4), invariant("k2", 1.0, ParameterInput::NO)},
            {constraint("B", ConstraintInput::ENDPOINT)}, constraint("Y", ConstraintInput::ENDPOINT),
            nullptr, 1.5);
  // The braces copy both stages, so every change to first and second has to be made before this
  // line; a later one would not reach the input.
  UserInput::Input input({first, second}, Mode::SINGLE_SHOOTING);
  input.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
  input.optimizerInput.type = UserInput::OptimizerInput::SLSQP;
  return input;
}

// The writers' own stage, whose grid has both intervals and time points: stored so, it comes
// back with 0 intervals, as the time-point constructor makes it.
UserInput::StageInput writersStage()
{
  UserInput::StageInput stage = reptest::makeStageInput();
  stage.integrator.parameters[0].grids[0].numIntervals = 0;
  return stage;
}

// The writers' own fixture with what the round trip must keep: an FMI stage's tolerance, a
// grid on time points, option values and state names holding bars, maximisation, a solver key
// with a dot, and NaN where numbers are. (A map key cannot hold a bar: the stored entry is
// split at its first one.)
UserInput::Input everyKindOfField()
{
  UserInput::Input input = reptest::makeInput();
  // The stage that makeInput supplies is swapped for the one with 0 intervals, because a nonzero
  // count beside time points would come back as 0 and show up as a difference.
  input.stages[0] = writersStage();
  UserInput::StageInput fmu = writersStage();
  fmu.eso = UserInput::EsoInput("/fmus/tank.fmu", FMI);
  fmu.eso.relativeFmuTolerance = 1e-7;
  fmu.eso.initialModel = "";
  UserInput::ParameterInput profile("v", UserInput::ParameterInput::PROFILE,
                                    UserInput::ParameterInput::NO);
  // A piecewise linear grid has one value per time point, here three for three points, whereas the
  // piecewise constant profile of twoStageDaeInput has one per interval.
  profile.grids.emplace_back(std::vector<double>{0.0, 0.3, 1.0},
                             UserInput::ParameterGridInput::PIECEWISE_LINEAR);
  // The NaN stands between two numbers, so the comparison also shows that it keeps its place and
  // does not shorten the list.
  profile.grids.back().values = {1.0, nan, 3.0};
  // Copies the profile into the stage, so its grid and values must be complete by now.
  fmu.integrator.parameters.push_back(profile);
  fmu.integrator.duration.lowerBound = nan;
  // With the split at the first bar, x|y|z gives the key x and the value y|z, and a||b| gives a
  // and |b|. A split at the last bar, or at every bar, would break both names.
  fmu.mapping.stateNameMapping = {{"x", "y|z"}, {"a", "|b|"}};
  // The rows differ in length, two numbers and none, so the matrix must be stored row by row and
  // the empty row must not be lost.
  fmu.optimizer.customObjectiveInformation.surrogatePenaltyFunctionList[0].penaltyFunctionList[0].A =
      {{nan, 1.0}, {}};
  input.stages.push_back(fmu);
  input.optimizerInput.optimizerOptions = {{"a", "1"}, {"x", "a|1"}, {"linear_solver", "mumps"}};
  input.integratorInput.integratorOptions = {{"relative tolerance", "1e-6|approx"}};
  input.optimizerInput.optimizationMode = UserInput::OptimizerInput::MAXIMIZE;
  // The second key contains dots, the same character that separates the levels in paths such as
  // debug.output.stages. It has to come back as one key and not as nested levels, and must stay
  // apart from the plain ipopt entry.
  input.solverLibraryPaths = {{"ipopt", "/opt/libipopt.so"}, {"ipopt.3.14", "/opt/x.so"}};
  // Set and unset entries alternate, so a reader that closed the gaps or turned an unset entry
  // into a number would be noticed.
  input.integratorInput.zoltStepControl = {1.0, std::nullopt, 0.25, std::nullopt};
  // 1e300 is large but still a finite double, so both bounds must come back exactly, unlike an
  // infinity, which comes back as NaN.
  input.totalEndTimeUpperBound = 1e300;
  input.totalEndTimeLowerBound = -1e300;
  return input;
}

// Each throughFile overload writes a record to a file and returns what the reader makes of it. The
// two overloads use different file names, while a further call of the same overload writes to the
// same name again; that does no harm, because the record is returned by value.
class JsonRoundTrip : public DocumentFiles
{
protected:
  UserInput::Input throughFile(const UserInput::Input& input) const
  {
    convertUserInputToXmlJson(path("input.json"), input);
    return convertUserInputFromXmlJson(path("input.json"));
  }

  UserOutput::Output throughFile(const UserOutput::Output& output) const
  {
    convertUserOutputToXmlJson(path("output.json"), output);
    // Starts from a default record, so a field that the reader fails to fill keeps its default and
    // shows up wherever the original differs from it.
    UserOutput::Output back;
    convertUserOutputFromXmlJson(path("output.json"), back);
    return back;
  }
};

TEST_F(JsonRoundTrip, InputsOfTheExamplesAndTheEndToEndTests)
{
  const std::string dir = modelDir();
  UserInput::Input pathConstrained = withSolver(examples::carLeastEnergy(dir, 30), Solver::IPOPT,
                                                Mode::SINGLE_SHOOTING);
  // Only the upper bound is set; the lower one keeps the constructor's default, which has to
  // survive the round trip too.
  UserInput::ConstraintInput speed("v", UserInput::ConstraintInput::PATH);
  speed.upperBound = 12.0;
  pathConstrained.stages[0].optimizer.constraints.push_back(speed);
  // Added after withSolver, so the entry joins the options already chosen and is not overwritten
  // by them.
  pathConstrained.optimizerInput.optimizerOptions["bound_relax_factor"] = "0";
  // Used without withSolver, so this input also covers the integrator and optimizer settings that
  // the example itself comes with.
  UserInput::Input callback = examples::carLeastEnergy(dir, 4);
  callback.callback = {true, "/tmp/run/iterations"};
  UserInput::Input exactHessian =
      withSolver(examples::carLeastEnergy(dir, 20, 2), Solver::IPOPT, Mode::MULTIPLE_SHOOTING);
  // Set after withSolver, so that nothing in the solver setup can change the order again.
  exactHessian.integratorInput.order = UserInput::IntegratorInput::SECOND_REVERSE;

  const std::map<std::string, UserInput::Input> inputs = {
      {"batch reactor", withSolver(examples::batchReactor(dir, 20), Solver::IPOPT,
                                   Mode::SINGLE_SHOOTING)},
      {"least-energy car", withSolver(examples::carLeastEnergy(dir, 20), Solver::SLSQP,
                                      Mode::SINGLE_SHOOTING)},
      {"least-energy car over two stages", exactHessian},
      {"minimum-time car", withSolver(examples::carMinimumTime(dir), Solver::SLSQP,
                                      Mode::SINGLE_SHOOTING)},
      {"accelerate and brake", withSolver(examples::carAccelerateBrake(dir), Solver::IPOPT,
                                          Mode::MULTIPLE_SHOOTING)},
      {"van der Pol", withSolver(examples::vanDerPol(dir, 10), Solver::IPOPT, Mode::SIMULATION)},
      {"path constraint", pathConstrained},
      {"iteration files", callback},
      {"two stages over the dae fixture", twoStageDaeInput()},
      {"every kind of field", everyKindOfField()},
  };
  for (const auto& [name, input] : inputs) {
    // An empty string means that no field differs; otherwise the text lists the differences, and
    // the name tells which input they belong to.
    EXPECT_EQ(differences(throughFile(input), input), "") << name;
  }
}

TEST_F(JsonRoundTrip, NonFiniteNumbersOfAnInputComeBackAsNaN)
{
  // Uses makeInput unchanged, although its grid does not come back with the same number of
  // intervals, because this test looks at single fields and never compares the whole record.
  UserInput::Input input = reptest::makeInput();
  input.totalEndTimeUpperBound = inf;
  input.stages[0].integrator.parameters[0].lowerBound = -inf;
  input.stages[0].optimizer.objective.upperBound = nan;
  // The sign of an infinity is lost as well: -inf as a lower bound comes back as NaN, just like
  // +inf as an upper bound. That is why the fields are checked one by one and not against the
  // original.
  const UserInput::Input back = throughFile(input);
  EXPECT_TRUE(std::isnan(back.totalEndTimeUpperBound));
  EXPECT_TRUE(std::isnan(back.stages[0].integrator.parameters[0].lowerBound));
  EXPECT_TRUE(std::isnan(back.stages[0].optimizer.objective.upperBound));
  // The records' defaults state "no bound" and come back exactly.
  EXPECT_EQ(back.totalEndTimeLowerBound, 1.0);
  EXPECT_EQ(back.stages[0].optimizer.constraints[0].upperBound, 1.0);
  EXPECT_EQ(back.stages[0].optimizer.objective.lowerBound, -1e300);
}

// makeOutput with NaN wherever a run can leave one, and state names mapped to names with bars.
UserOutput::Output withNaNs(UserOutput::Output output)
{
  // The output was passed by value, so these changes go to the copy that is returned. Stage 0 and
  // the first entry of each list indexed below must exist, as they do in makeOutput.
  UserOutput::StageOutput& stage = output.stages[0];
  stage.mapping.stateNameMapping = {{"x", "y|z"}, {"w", "|"}};
  stage.eso.relativeFmuTolerance = nan;
  stage.integrator.states[0].grid.values = {1.0, nan};
  stage.integrator.parameters[0].value = nan;
  // One row with a NaN and a number, then an empty row: both the position of the NaN and the row
  // count must be kept.
  stage.integrator.parameters[0].grids[0].firstSensitivities[0].values = {{nan, 1.5}, {}};
  stage.integrator.durations[0].lagrangeMultiplier = nan;
  stage.optimizer.objective.grids[0].values = {nan};
  stage.optimizer.customObjectives[0].value = nan;
  stage.optimizer.nonlinearConstraints[0].upperBound = nan;
  stage.stageGrid = {0.0, nan};
  output.optimizerOutput.objVal = nan;
  output.optimizerOutput.intermConstrVio = nan;
  output.optimizerOutput.secondOrder.compositeAdjoints = {{nan}, {5.0}};
  output.solutionTime = nan;
  return output;
}

TEST_F(JsonRoundTrip, AHandBuiltOutputWithAHistoryTwoLevelsDeep)
{
  UserOutput::Output innermost = withNaNs(reptest::makeOutput());
  innermost.runningMode = UserOutput::Output::SINGLE_SHOOTING;
  // Only an FMI stage stores its tolerance.
  innermost.stages[0].eso = {"model", KELM2, 0.0};
  UserOutput::Output earlier = withNaNs(reptest::makeOutput());
  earlier.optimizerOutput.resultFlag = UserOutput::OptimizerOutput::TOO_MANY_ITERATIONS;
  // Copies innermost, so it must be finished before it enters the history; the same holds for
  // earlier and second below.
  earlier.solutionHistory = {innermost};
  UserOutput::Output second = reptest::makeOutput();
  // An output without stages checks that an empty list inside a history comes back empty.
  second.stages.clear();
  UserOutput::Output output = withNaNs(reptest::makeOutput());
  output.solutionHistory = {earlier, second};

  const json document = json::parse(outputText(output));
  // Looks at the written text itself, so the nesting is proved without the reader: output holds
  // earlier as solutionHistory_0, which in turn holds innermost as its own solutionHistory_0.
  EXPECT_EQ(json_get(document, "debug.output.solutionHistory_0.solutionHistory_0.stages.stages_0.eso.type"),
            "KELM2");
  const UserOutput::Output back = throughFile(output);
  // An ASSERT, because the next line indexes the history and must not run on an empty one.
  ASSERT_EQ(back.solutionHistory.size(), 2u);
  EXPECT_EQ(back.solutionHistory[0].solutionHistory.size(), 1u);
  EXPECT_EQ(differences(back, output), "");
}

// Runs of the example problems, made once for the suite, with the run's channel-7 document.
struct FinishedRun
{
  UserOutput::Output output;
  std::string channel7;
};

// The solver runs are made once, before the first test of the suite, and kept in a static map that
// the tests only read. A test that changed an entry would affect the tests after it.
class RunOutputs : public JsonRoundTrip
{
protected:
  static void SetUpTestSuite()
  {
    const std::string dir = modelDir();
    // Each run gets its own logger and recording channel, so channel7 holds the text of that run
    // alone. The channel is attached before the run starts and read after it has returned.
    const auto run = [](const UserInput::Input& input, bool secondOrderEntry = false) {
      auto logger = std::make_shared<Logger>();
      auto channel = std::make_shared<reptest::RecordingChannel>();
      logger->setLoggingChannel(7, channel);
      FinishedRun result;
      result.output = secondOrderEntry ? optimizeFirstForwardWithSecondOrderOutput(input, logger)
                                       : runRuvo(input, logger);
      result.channel7 = channel->received;
      return result;
    };
    runs = new std::map<std::string, FinishedRun>();
    (*runs)["simulation"] =
        run(withSolver(examples::carLeastEnergy(dir, 4), Solver::IPOPT, Mode::SIMULATION));
    (*runs)["sensitivity integration"] = run(withSolver(examples::carLeastEnergy(dir, 4),
                                                        Solver::IPOPT,
                                                        Mode::SENSITIVITY_INTEGRATION));
    (*runs)["single shooting"] =
        run(withSolver(examples::carLeastEnergy(dir, 4), Solver::SLSQP, Mode::SINGLE_SHOOTING));
    (*runs)["maximisation"] =
        run(withSolver(examples::batchReactor(dir, 4), Solver::IPOPT, Mode::SINGLE_SHOOTING));
    (*runs)["multiple shooting"] = run(
        withSolver(examples::carLeastEnergy(dir, 4, 2), Solver::IPOPT, Mode::MULTIPLE_SHOOTING));
    // This input is run twice, once through runRuvo and once through the entry that returns
    // second-order output, so the two results differ by the entry point and not by the problem.
    UserInput::Input exact =
        withSolver(examples::carLeastEnergy(dir, 4), Solver::IPOPT, Mode::SINGLE_SHOOTING);
    exact.integratorInput.order = UserInput::IntegratorInput::SECOND_REVERSE;
    (*runs)["exact Hessian"] = run(exact);
    (*runs)["second-order output"] = run(exact, true);
    // A model whose residual is NaN: the integration fails.
    UserInput::Input failing = examples::carLeastEnergy(dir, 4);
    // With the model swapped, the parameters, objective and constraints built for the car are
    // removed as well. What remains is an end-point objective on x0 and an empty constraint list.
    failing.stages[0].eso.model = kelm_fixtures::modelPath("nan_residual");
    failing.stages[0].integrator.parameters.clear();
    failing.stages[0].optimizer = UserInput::OptimizerStageInput(
        UserInput::ConstraintInput("x0", UserInput::ConstraintInput::ENDPOINT), {});
    failing.runningMode = Mode::SIMULATION;
    (*runs)["failed integration"] = run(failing);
  }

  static void TearDownTestSuite()
  {
    delete runs;
    // Reset so that no dangling pointer remains; if the suite is repeated in the same process,
    // SetUpTestSuite allocates a new map.
    runs = nullptr;
  }

  // Uses at(), which throws for an unknown name, where operator[] would insert an empty run and
  // let a misspelt name pass unnoticed.
  static const FinishedRun& runOf(const std::string& name) { return runs->at(name); }

  static std::map<std::string, FinishedRun>* runs;
};

std::map<std::string, FinishedRun>* RunOutputs::runs = nullptr;

TEST_F(RunOutputs, ComeBackFieldByField)
{
  // The runs produced what their round trips are meant to cover.
  for (const char* name : {"single shooting", "maximisation", "multiple shooting", "exact Hessian"}) {
    // Without this check a run that stopped early could still round-trip perfectly, and the test
    // would no longer cover solved problems.
    EXPECT_EQ(runOf(name).output.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK)
        << name;
  }
  EXPECT_EQ(runOf("multiple shooting").output.stages.size(), 2u);
  EXPECT_FALSE(runOf("second-order output").output.optimizerOutput.secondOrder.values.empty());
  EXPECT_EQ(runOf("failed integration").output.optimizerOutput.resultFlag,
            UserOutput::OptimizerOutput::FAILED);
  // Goes over the whole map, so a run added in SetUpTestSuite is covered here without further
  // changes, the failed integration included.
  for (const auto& [name, run] : *runs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(differences(throughFile(run.output), run.output), "");
    // The run's own document on channel 7 (the runner's output file) reads back the same.
    ASSERT_FALSE(run.channel7.empty());
    std::istringstream text(run.channel7);
    UserOutput::Output fromChannel;
    // The last argument is the path at which the record sits in the document, the same prefix that
    // the paths in the other tests start with.
    readOutputJson(parseJsonDocument(text), fromChannel, "debug.output");
    EXPECT_EQ(differences(fromChannel, run.output), "");
  }
}

TEST_F(RunOutputs, TurnIntoTheInputsTheOriginalsGive)
{
  const IOConversions conversions;
  for (const char* name : {"single shooting", "multiple shooting", "maximisation", "exact Hessian"}) {
    SCOPED_TRACE(name);
    const UserOutput::Output& output = runOf(name).output;
    // The expected input comes from the output still in memory, so only the effect of the file is
    // tested here, not whether the conversion itself is right.
    const UserInput::Input expected = conversions.o2iConvertOutputToInput(output);
    const UserInput::Input fromFile = conversions.o2iConvertOutputToInput(throughFile(output));
    EXPECT_EQ(differences(fromFile, expected), "");
    // Takes the converted input through a file once more, which covers the whole chain from output
    // to file, input, file and input again.
    EXPECT_EQ(differences(throughFile(fromFile), expected), "");
  }
}

// The index of the item of a list in `document` at `list` whose "name" is `name`.
std::string itemNamed(const json& document, const std::string& list, const std::string& stem,
                      const std::string& name)
{
  const json& items = json_get(document, list);
  // The size of the object is only an upper limit for the index, since a list holds its count
  // beside its items, as stagesSize stands beside stages_0. With two items and the count, i runs
  // to 2, and the contains check below skips the index that has no item.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string item = stem + "_" + std::to_string(i);
    if (items.contains(item) && items.at(item).at("name") == name) {
      return list + "." + item;
    }
  }
  // Marks the test as failed without ending it, so a path still has to be returned to the caller.
  ADD_FAILURE() << "no item " << name << " in " << list;
  return list;
}

TEST_F(RunOutputs, ReadBackOutputsLackingWhatTheConversionNeedsRaiseItsErrors)
{
  const UserOutput::Output& output = runOf("single shooting").output;
  const json valid = json::parse(outputText(output));
  const std::string S = "debug.output.stages.stages_0";
  // The model name is part of one expected message, so it is taken from the run and not written
  // out.
  const std::string model = output.stages.at(0).eso.model;
  // The constraint is looked up by name, so the test does not depend on the order in which the run
  // lists its constraints.
  const std::string s = itemNamed(valid, S + ".optimizer.nonlinearConstraints",
                                  "nonlinearConstraints", "s");
  const std::string u = S + ".integrator.parameters.parameters_0";
  // Each case pairs one change to a valid document with the exact message expected for it. Setting
  // a Size entry to 0 is enough to empty a list: the items stay in the document, but the reader
  // goes by the count. The lambdas capture the paths by reference, which is sound because they are
  // called only within this test.
  const struct
  {
    const char* what;
    std::function<void(json&)> spoil;
    std::string message;
  } cases[] = {
      {"no stage", [](json& d) { json_put(d, "debug.output.stages.stagesSize", 0); },
       "Input requires at least one stage"},
      {"no duration record",
       [&](json& d) { json_put(d, S + ".integrator.durations.durationsSize", 0); },
       "The stage output of model '" + model + "' has no duration record"},
      {"an objective without grid points",
       [&](json& d) { json_put(d, S + ".optimizer.objective.grids.gridsSize", 0); },
       "Constraint 'energy' has no grid point to take its time and multiplier from"},
      {"an end-point constraint without multipliers",
       [&](json& d) { json_put(d, s + ".grids.grids_0.lagrangeMultiplier", json::array()); },
       "Constraint 's' has no grid point to take its time and multiplier from"},
      {"a stage without model name", [&](json& d) { json_put(d, S + ".eso.model", ""); },
       "EsoInput requires a model name"},
      {"a parameter without name", [&](json& d) { json_put(d, u + ".name", ""); },
       "ParameterInput requires a variable name"},
      {"a constraint without name", [&](json& d) { json_put(d, s + ".name", ""); },
       "ConstraintInput requires a variable name"},
  };
  const IOConversions conversions;
  for (const auto& c : cases) {
    // A fresh copy for each case, so that the changes do not add up and every message comes from a
    // single defect.
    json document = valid;
    c.spoil(document);
    UserOutput::Output back;
    // Stands outside the try block on purpose: the reader has to accept the spoiled document, and
    // the error must come from the conversion. An exception thrown here fails the test.
    readOutputJson(document, back, "debug.output");
    try {
      conversions.o2iConvertOutputToInput(back);
      // Reached only if nothing was thrown. The failure is not fatal, so the remaining cases still
      // run; an exception of a type other than std::invalid_argument would leave the loop and end
      // the test.
      ADD_FAILURE() << c.what << ": converted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.what;
    }
  }
}

} // namespace
