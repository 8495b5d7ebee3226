// Multi-stage problems whose stages are different models (the stage_* fixture models), run through
// runRuvo in every mode and derivative order and checked against the values CasADi finds for the
// same discretized problems: tests/fixtures/multistage holds the problems (problems.MsJson), the
// CasADi script (reference.py) and its values (reference.MsJson). FIRST_REVERSE outputs with and
// without a final integration are checked against each other, a closed form and finite differences.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversion/IOConversions.hpp"
#include "driver/RunRuvo.hpp"
#include "model/GenericEso.hpp"
#include "problems/ExampleProblems.hpp"
#include "optimizers/FortranSolverTestSupport.hpp"
#include "records/ProblemInput.hpp"
#include "KelmFixtures.hpp"
#include "RunComparison.hpp"
#include "RunLogger.hpp"

namespace
{
using dtest::RunLogger;
using MsJson = nlohmann::json;
using MsMode = UserInput::Input::RunningMode;
using MsOrder = UserInput::IntegratorInput::IntegrationOrder;
using MsParameter = UserInput::ParameterInput;
using MsFlag = UserOutput::OptimizerOutput::ResultFlag;

// Parses a data file on its first request and keeps the result in a function-local static map, so
// later calls for the same name read no file. std::map keeps its nodes in place when entries are
// added, so a reference handed out for problems.json stays valid after reference.json is loaded.
const MsJson& multiStageData(const char* file)
{
  static std::map<std::string, MsJson> read;
  auto [it, added] = read.try_emplace(file);
  // try_emplace inserts an empty value and reports added as true just for a new key, so the stream
  // is opened and parsed once per name. A name already in the map skips straight to the return.
  if (added) {
    std::ifstream in(std::string(RUVO_MULTISTAGE_DATA) + "/" + file);
    it->second = MsJson::parse(in);
  }
  return it->second;
}

// Searches the problems in file order and returns a reference into the cached document, so callers
// may keep it for the rest of the program. An unknown name throws instead of returning an empty
// value, which turns a misspelt problem name in a test into a clear failure.
const MsJson& multiStageProblem(const std::string& name)
{
  for (const MsJson& problem : multiStageData("problems.json").at("problems")) {
    if (problem.at("name") == name) {
      return problem;
    }
  }
  throw std::invalid_argument("no multi-stage problem " + name);
}

// The at call throws when the name has no entry, so a problem listed in problems.json without
// reference values fails its runs instead of passing unchecked.
const MsJson& referenceOf(const std::string& name) { return multiStageData("reference.json").at(name); }

std::string stageModelPath(const std::string& model) { return kelm_fixtures::modelPath(model); }

// The problem as an input: the last stage's objective is maximised, Zolt and Ipopt run at tight
// tolerances.
UserInput::Input multiStageInput(const std::string& name, MsMode mode, MsOrder order)
{
  // Stages are built in the order of the JSON list, because a stage's position decides which stage
  // its mapping leads to and which one carries the objective.
  std::vector<UserInput::StageInput> stages;
  const MsJson& list = multiStageProblem(name).at("stages");
  for (std::size_t k = 0; k < list.size(); ++k) {
    const MsJson& s = list[k];
    const MsJson& c = s.at("control");
    // The control type decides both the grid's approximation and the number of its values below,
    // so the two uses must agree on this one flag.
    const bool linear = c.at("type") == "linear";
    const unsigned intervals = c.at("intervals");
    MsParameter control(c.at("name"), MsParameter::PROFILE, MsParameter::FULL);
    control.lowerBound = c.at("lower");
    control.upperBound = c.at("upper");
    control.value = c.at("start");
    UserInput::ParameterGridInput grid(intervals, linear ? UserInput::ParameterGridInput::PIECEWISE_LINEAR
                                                         : UserInput::ParameterGridInput::PIECEWISE_CONSTANT);
    // A piecewise linear profile has a value at each grid node, a piecewise constant one a value
    // per interval. With 4 intervals that is 5 values against 4, all set to the control's start
    // value.
    grid.values.assign(intervals + (linear ? 1 : 0), control.value);
    control.grids = {grid};
    const MsJson& d = s.at("duration");
    // Equal bounds in the problem data mean a duration that is not optimised: it becomes a fixed
    // duration at the start value, and the bounds are not passed on. Only lower < upper gives the
    // optimizer a free duration.
    MsParameter duration = d.at("lower") < d.at("upper") ? examples::freeDuration(d.at("start"), d.at("lower"), d.at("upper"))
                                               : examples::fixedDuration(d.at("start"));
    std::vector<UserInput::ConstraintInput> constraints;
    for (const MsJson& k_c : s.at("constraints")) {
      UserInput::ConstraintInput constraint(k_c.at("variable"), k_c.at("type") == "path"
                                                                     ? UserInput::ConstraintInput::PATH
                                                                     : UserInput::ConstraintInput::ENDPOINT);
      // A constraint may leave out either bound in the JSON; the missing side becomes -1e300 or
      // 1e300, which leaves that side open in practice and makes the constraint one-sided.
      constraint.lowerBound = k_c.value("lower", -1e300);
      constraint.upperBound = k_c.value("upper", 1e300);
      constraints.push_back(constraint);
    }
    // The last argument is true for the final stage alone: with two stages, k = 0 gives 1 == 2,
    // false, and k = 1 gives 2 == 2, true. The objective variable is named for the other stages
    // too, but they do not contribute to what is optimised.
    stages.push_back(examples::stage(stageModelPath(s.at("model")), duration, {control}, s.at("objective"),
                                     constraints, k + 1 == list.size()));
    const MsJson& mapping = s.at("mapping");
    // The mapping key must be present but takes three forms: a string, whatever its text, selects
    // the full state mapping; an object lists pairs from a state of this stage to a state of the
    // next; anything else, such as null, leaves the mapping as the stage helper made it.
    if (mapping.is_string()) {
      stages.back().mapping.fullStateMapping = true;
    } else if (mapping.is_object()) {
      for (const auto& [from, to] : mapping.items()) {
        stages.back().mapping.stateNameMapping[from] = to.get<std::string>();
      }
    }
  }
  UserInput::Input input(std::move(stages), mode);
  examples::useZoltAndIpopt(input, 1e-10, 1e-10);
  // Order and optimization mode are written after the solver helper has run, so the values given
  // here hold whatever that helper sets.
  input.integratorInput.order = order;
  input.optimizerInput.optimizationMode = UserInput::OptimizerInput::MAXIMIZE;
  return input;
}

// Takes the last point of the state's trajectory in that stage, which is its value at the stage's
// end. A stage index out of range and an unknown state both throw, so a comparison can't silently
// run on a wrong entry.
double endValue(const UserOutput::Output& out, std::size_t stage, const std::string& variable)
{
  for (const auto& state : out.stages.at(stage).integrator.states) {
    if (state.name == variable) {
      return state.grid.values.back();
    }
  }
  throw std::invalid_argument("stage " + std::to_string(stage) + " has no state " + variable);
}

// Reads the last stage because multiStageInput gives the objective to that stage alone. The result
// has the sign of the objective variable itself, which is how the reference values are compared,
// and the at calls throw if the output holds no objective grid.
double stageObjective(const UserOutput::Output& out)
{
  return out.stages.back().optimizer.objective.grids.at(0).values.at(0);
}

// Every variable at the end of every stage against the reference's, relative to max(1, |value|).
void expectEnds(const UserOutput::Output& out, const MsJson& ends, double tolerance, const std::string& what)
{
  // ASSERT in a helper returns from the helper only, so the calling test goes on after a stage
  // count mismatch; the return here keeps the loop from indexing stages that don't exist.
  ASSERT_EQ(out.stages.size(), ends.size()) << what;
  for (std::size_t k = 0; k < ends.size(); ++k) {
    for (const auto& [variable, value] : ends[k].items()) {
      const double expected = value;
      // The max makes the tolerance relative for large values and absolute for small ones. With a
      // tolerance of 1e-4, an expected 335 may be off by 0.0335, while an expected 0.2 may be off
      // by 1e-4, so values near 0 don't demand an impossible accuracy.
      EXPECT_NEAR(endValue(out, k, variable), expected, tolerance * std::max(1.0, std::fabs(expected)))
          << what << ", stages[" << k << "] " << variable;
    }
  }
}

// One parameterised run of the suite. It also serves describeRun alone, with an empty problem
// name, where a test only needs mode and order as text.
struct MultiStageRun
{
  std::string problem;
  MsMode mode;
  MsOrder order;
};

// Builds the text used in failure messages and, after cleaning, in the test names, for example
// "reactor-cooler SIMULATION ZEROTH". The enum values index the two tables directly, so the
// strings must stand in the order of the enumerators, and a new enumerator needs its string here
// before it is used in a run.
std::string describeRun(const MultiStageRun& c)
{
  static const char* const modes[] = {"SIMULATION", "SINGLE_SHOOTING", "MULTIPLE_SHOOTING", "SENSITIVITY"};
  static const char* const orders[] = {"ZEROTH", "FIRST_FORWARD", "FIRST_REVERSE", "SECOND_REVERSE"};
  return c.problem + " " + modes[c.mode] + " " + orders[c.order];
}

// Holds no state of its own; the fixture exists to hand the MultiStageRun parameter to the test
// body.
class MultiStageModels : public ::testing::TestWithParam<MultiStageRun>
{
};

// Each run is held against the reference values and then against the first run of the same input.
// The first check finds a wrong result, the second finds one that depends on what ran before, even
// where the change would stay inside the reference tolerances.
TEST_P(MultiStageModels, ReachTheIndependentValuesRunAfterRun)
{
  const MultiStageRun& c = GetParam();
  const std::string what = describeRun(c);
  // One input object run three times: a run starts every state that nothing sets from its model's
  // start value, whatever the runs before left in the model objects.
  const UserInput::Input input = multiStageInput(c.problem, c.mode, c.order);
  std::vector<run_comparison::RunNumbers> runs;
  for (int k = 0; k < 3; ++k) {
    RunLogger log;
    const UserOutput::Output out = runRuvo(input, log.logger);
    // Stops the test at the first run that does not report OK, since the stage outputs read below
    // would have no meaning, and prints the text of log channel 0 as the reason.
    ASSERT_EQ(out.optimizerOutput.resultFlag, MsFlag::OK) << what << "\n" << log.text(0);
    if (c.mode == MsMode::SIMULATION) {
      expectEnds(out, referenceOf(c.problem).at("simulation").at("ends"), 1e-7, what);
    } else {
      // Objective, durations and end states get different tolerances. Near an optimum the
      // objective changes little when the free variables move slightly, so it can be held to 1e-7,
      // while durations and end states are held to 1e-4.
      const MsJson& optimum = referenceOf(c.problem).at("optimum");
      EXPECT_NEAR(stageObjective(out), optimum.at("objective").get<double>(), 1e-7) << what;
      for (std::size_t s = 0; s < out.stages.size(); ++s) {
        EXPECT_NEAR(out.stages[s].integrator.durations.at(0).value, optimum.at("durations").at(s).get<double>(), 1e-4)
            << what << ", stages[" << s << "]";
      }
      // The final integration's trajectories at the optimum.
      expectEnds(out, optimum.at("ends"), 1e-4, what);
    }
    runs.push_back(run_comparison::numbersOf(out));
    // Run 0 would be compared with itself, so the comparison starts at run 1. Later runs are
    // compared with the first one and not with their predecessor, so a small drift from run to run
    // adds up and shows. An empty string means no difference.
    if (k > 0) {
      EXPECT_EQ(run_comparison::difference(runs.front(), runs.back(), "the first run"), "") << what << ", run " << k;
    }
  }
}

// Lists the parameter sets from the problem file, so a problem added there is run without a change
// here. A problem gives 4 runs, one simulation and single shooting in 3 derivative orders;
// reactor-catalyst gives 7 with its 3 multiple shooting runs. Zeroth order is paired with
// simulation alone, as the optimizer needs derivatives.
std::vector<MultiStageRun> multiStageRuns()
{
  std::vector<MultiStageRun> runs;
  for (const MsJson& problem : multiStageData("problems.json").at("problems")) {
    const std::string name = problem.at("name");
    runs.push_back({name, MsMode::SIMULATION, MsOrder::ZEROTH});
    for (MsOrder order : {MsOrder::FIRST_FORWARD, MsOrder::FIRST_REVERSE, MsOrder::SECOND_REVERSE}) {
      runs.push_back({name, MsMode::SINGLE_SHOOTING, order});
      // The only problem whose later models keep the first stage's differential states at their
      // indices; multiple shooting refuses the others (below).
      if (name == "reactor-catalyst") {
        runs.push_back({name, MsMode::MULTIPLE_SHOOTING, order});
      }
    }
  }
  return runs;
}

// The list is built when GoogleTest registers the tests, before a test body runs, so the data
// files must be readable at that point.
INSTANTIATE_TEST_SUITE_P(DifferentModels, MultiStageModels, ::testing::ValuesIn(multiStageRuns()),
                         [](const ::testing::TestParamInfo<MultiStageRun>& info) {
                           std::string name = describeRun(info.param);
                           for (char& ch : name) {
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so "reactor-cooler SIMULATION ZEROTH" becomes
                             // "reactor_cooler_SIMULATION_ZEROTH". Names must also stay unique:
                             // two problems that differ just in punctuation would collide. The
                             // cast is needed because isalnum is undefined for negative char
                             // values.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) {
                               ch = '_';
                             }
                           }
                           return name;
                         });

// The refusal of runRuvo: a FAILED output without stages, the message on channel 0.
std::string refusalOf(const UserInput::Input& input)
{
  // The checks are EXPECT and not ASSERT because ASSERT needs a function returning void; the text
  // is returned even when the input was not refused, and the caller's search in it then fails as
  // well.
  RunLogger log;
  const UserOutput::Output out = runRuvo(input, log.logger);
  EXPECT_EQ(out.optimizerOutput.resultFlag, MsFlag::FAILED);
  EXPECT_TRUE(out.stages.empty());
  return log.text(0);
}

// Builds inputs that multiple shooting can't join and looks for the exact wording of the refusal,
// since the message is what tells a user which stage, model and state to change. A change of the
// message text has to be repeated here.
TEST(MultiStageModelRefusals, MultipleShootingRefusesStagesItCannotJoinNamingStageModelAndState)
{
  const std::string cooler = stageModelPath("stage_cooler");
  const std::string catalyst = stageModelPath("stage_catalyst");
  const std::string chain = " Stages whose models differ in these states are chained by single shooting (runningMode "
                            "SINGLE_SHOOTING) with a stage mapping.";
  // An input with the pieces of text its refusal must contain. All pieces have to be found, but
  // their order and what stands between them are not checked.
  struct Case
  {
    const char* what;
    UserInput::Input input;
    std::vector<std::string> expected;
  };
  UserInput::Input swapped = multiStageInput("reactor-catalyst", MsMode::MULTIPLE_SHOOTING, MsOrder::FIRST_FORWARD);
  // Both names are states of the first stage's model, so what gets refused is not an unknown name
  // but the exchange: multiple shooting joins a state to itself at the same index.
  swapped.stages[0].mapping.stateNameMapping = {{"cA", "cB"}, {"cB", "cA"}};
  UserInput::Input algebraic = multiStageInput("reactor-catalyst", MsMode::MULTIPLE_SHOOTING, MsOrder::FIRST_FORWARD);
  // This maps a name onto itself, yet it has to be refused, because r is not among the
  // differential states by which the stages are joined. It is set on stages[1], whose successor
  // uses the catalyst model too, so the model change of the first join plays no part.
  algebraic.stages[1].mapping.stateNameMapping["r"] = "r";
  UserInput::Input fixedStart = multiStageInput("reactor-catalyst", MsMode::MULTIPLE_SHOOTING, MsOrder::FIRST_FORWARD);
  // Sensitivity type NO makes the initial value a fixed number. Multiple shooting needs the start
  // of a joined state as a decision variable, so this input contradicts itself. The parameter goes
  // behind the stage's control, which is why the expected message says parameters[1].
  MsParameter cA("cA", MsParameter::INITIAL, MsParameter::NO);
  cA.value = 0.9;
  fixedStart.stages[1].integrator.parameters.push_back(cA);
  // The first case spells out the whole message, the others look for the parts that differ. The
  // path in front, such as stages[2], shows that the check reports the stage which fails and not
  // just the first one.
  const std::vector<Case> cases = {
      {"another model", multiStageInput("reactor-cooler", MsMode::MULTIPLE_SHOOTING, MsOrder::FIRST_FORWARD),
       {"stages[1] (model '" + cooler + "') cannot follow stages[0] in multiple shooting: multiple shooting joins the "
        "stages by the differential states of the first stage's model '" + stageModelPath("stage_reactor") +
        "' at their indices there, and its state 'cA' (index 0) is 'xB', a differential state, in this model." + chain}},
      {"a third stage of another model",
       multiStageInput("reactor-catalyst-cooler", MsMode::MULTIPLE_SHOOTING, MsOrder::FIRST_REVERSE),
       {"stages[2] (model '" + cooler + "') cannot follow stages[1] in multiple shooting", chain}},
      {"a mapping that is no identity", swapped,
       {"stages[0].mapping.stateNameMapping 'cA' -> 'cB': multiple shooting joins the stages by the differential "
        "states of the first stage's model", "it cannot map 'cA' onto 'cB'." + chain}},
      {"a mapping of another variable", algebraic, {"stages[1].mapping.stateNameMapping 'r' -> 'r'"}},
      {"a fixed start of a joined state", fixedStart,
       {"stages[1].integrator.parameters[1] 'cA': multiple shooting joins stages[1] (model '" + catalyst +
        "') to stages[0] by the start value of 'cA', so an initial value of it there must have sensType FULL (a "
        "decision variable)."}},
  };
  for (const Case& c : cases) {
    const std::string text = refusalOf(c.input);
    for (const std::string& part : c.expected) {
      EXPECT_NE(text.find(part), std::string::npos) << c.what << ":\n" << text;
    }
  }
}

// Single shooting is used so that the refusal comes from the parameter itself and not from the
// join rules of multiple shooting. J is given no value, since its name alone is enough to refuse
// it; it is the second parameter after the control, hence parameters[1].
TEST(MultiStageModelRefusals, AnInitialValueOfAnAlgebraicStateNamesStageAndModel)
{
  UserInput::Input input = multiStageInput("reactor-cooler", MsMode::SINGLE_SHOOTING, MsOrder::FIRST_FORWARD);
  MsParameter J("J", MsParameter::INITIAL, MsParameter::NO);
  input.stages[1].integrator.parameters.push_back(J);
  EXPECT_NE(refusalOf(input).find("stages[1].integrator.parameters[1] 'J': the initial value parameter 'J' is an "
                                  "algebraic state of the model '" +
                                  stageModelPath("stage_cooler") +
                                  "': an initial value parameter must name a differential state"),
            std::string::npos);
}

TEST(MultiStageModelRefusals, AMappingOntoNoStateIsRefusedByItsPathInEveryMode)
{
  // The cooler's u is its control, Tr a state; before the refusal the run wrote past the carried
  // block of the cooler.
  const std::string cooler = stageModelPath("stage_cooler");
  // Simulation, sensitivity integration and optimization are tried one after the other, as the
  // mapping has to be refused in all of them with the same text.
  for (const auto& [mode, order] : {std::pair{MsMode::SIMULATION, MsOrder::ZEROTH},
                                    std::pair{MsMode::SENSITIVITY_INTEGRATION, MsOrder::FIRST_FORWARD},
                                    std::pair{MsMode::SINGLE_SHOOTING, MsOrder::FIRST_REVERSE}}) {
    UserInput::Input input = multiStageInput("reactor-cooler", mode, order);
    // The first pair, cB to xB, names two states and is in order; just the second one leads onto a
    // control. The message must therefore pick out 'T' -> 'u' from a mapping that is partly right.
    input.stages[0].mapping.stateNameMapping = {{"cB", "xB"}, {"T", "u"}};
    EXPECT_NE(refusalOf(input).find("stages[0].mapping.stateNameMapping 'T' -> 'u': 'u' is a control of the next "
                                    "stage, not a state of its model '" + cooler +
                                    "'; a stage mapping maps onto a state."),
              std::string::npos)
        << mode;
  }
}

TEST(MultiStageModelRefusals, MultipleShootingWarnsOfANameMappingThatLeavesOutJoinedStates)
{
  // Every differential state is joined whatever the mapping names: an empty mapping and the full
  // identity say so, {cA: cA} does not, and gets the warning.
  const std::string warning =
      "Warning: stages[0].mapping.stateNameMapping leaves out 'cB', 'T', 'tc': multiple shooting joins the stages by "
      "every differential state of the first stage's model ('cA', 'cB', 'T', 'tc'), each onto itself, whatever the "
      "mapping names, so these are joined too (single shooting would start them from their model's start values).";
  // Pairs a mapping with the number of warnings it should cause: one for {cA: cA}, none for the
  // empty mapping and none for the full identity over all four joined states.
  const std::vector<std::pair<std::map<std::string, std::string>, std::size_t>> cases = {
      {{{"cA", "cA"}}, 1}, {{}, 0}, {{{"cA", "cA"}, {"cB", "cB"}, {"T", "T"}, {"tc", "tc"}}, 0}};
  for (const auto& [mapping, warnings] : cases) {
    UserInput::Input input = multiStageInput("reactor-catalyst", MsMode::MULTIPLE_SHOOTING, MsOrder::FIRST_FORWARD);
    input.stages[0].mapping.stateNameMapping = mapping;
    RunLogger log;
    // Channel 0 is set to the warning level explicitly, so the counts below don't depend on the
    // level a RunLogger starts with.
    log.channels.at(0)->setVerbosity(OutputChannel::WARNING);
    // Converting the input is enough to get the warning, so nothing is integrated or optimised
    // here and the result is dropped.
    createProblemInput(input, log.logger);
    EXPECT_EQ(log.count(0, warning), warnings) << mapping.size() << " entries:\n" << log.text(0);
    // The second count looks for a short fragment, so a warning that leaves out other states or is
    // worded differently is noticed too. For the empty mapping both counts must be 0, which the
    // first count alone would not prove.
    EXPECT_EQ(log.count(0, "leaves out"), warnings);
  }
}

// Starts are compared exactly, not within a tolerance, because a start value is taken over and not
// computed. The runs share one input object and change it in between, so a value kept from an
// earlier run shows up in the next one.
TEST(MultiStageModelStarts, AnUnmappedStateStartsFromItsModelOrTheInputInEveryRun)
{
  // Q of the cooler is mapped from nothing: 0, the model's start value, in every run of every
  // mode, or the input's value while the input sets one (also after it no longer does).
  for (MsOrder order : {MsOrder::ZEROTH, MsOrder::FIRST_FORWARD, MsOrder::FIRST_REVERSE, MsOrder::SECOND_REVERSE}) {
    UserInput::Input input =
        multiStageInput("reactor-cooler", order == MsOrder::ZEROTH ? MsMode::SIMULATION : MsMode::SINGLE_SHOOTING, order);
    // Captures the input by reference, so a call sees the parameters as they are at that moment,
    // including the push_back and pop_back below. It returns the first value of the state at index
    // 3 of the second stage, the position of Q, and at throws if the layout becomes shorter.
    const auto startOfQ = [&]() {
      RunLogger log;
      const UserOutput::Output out = runRuvo(input, log.logger);
      EXPECT_EQ(out.optimizerOutput.resultFlag, MsFlag::OK) << log.text(0);
      return out.stages.at(1).integrator.states.at(3).grid.values.front();
    };
    EXPECT_EQ(startOfQ(), 0.0) << order;
    // The repeated call is the point: by the end of the first run the state may have moved away
    // from 0, and a second run that took over that end value would not start at 0.
    EXPECT_EQ(startOfQ(), 0.0) << order;
    MsParameter Q("Q", MsParameter::INITIAL, MsParameter::NO);
    Q.value = 0.05;
    // The parameter list goes through three states: without Q the start is 0, with it 0.05, and
    // after pop_back 0 again. The last step fails if the input's value has been written into
    // something that outlives the run.
    input.stages[1].integrator.parameters.push_back(Q);
    EXPECT_EQ(startOfQ(), 0.05) << order;
    input.stages[1].integrator.parameters.pop_back();
    EXPECT_EQ(startOfQ(), 0.0) << order;
  }
}

// An adaptive run solves the problem several times within one call of runRuvo, so a state left
// over from one solve could leak into the next without a second call. The starts are therefore
// checked in each step of the solution history, and the whole call is repeated and compared.
TEST(MultiStageModelStarts, EveryRunOfAnAdaptiveLoopStartsAnUnmappedStateFromItsModel)
{
  UserInput::Input input = multiStageInput("reactor-cooler", MsMode::SINGLE_SHOOTING, MsOrder::FIRST_FORWARD);
  input.optimizerInput.adaptationOptions.adaptStrategy = UserInput::AdaptationOptions::ADAPTATION;
  for (auto& stage : input.stages) {
    // The step limit is set on the control grid of each stage, and with a limit of 2 the history
    // below is expected to hold exactly 2 solutions.
    stage.integrator.parameters.at(0).grids.at(0).adapt.maxAdaptSteps = 2;
  }
  std::vector<run_comparison::RunNumbers> runs;
  for (int k = 0; k < 2; ++k) {
    RunLogger log;
    const UserOutput::Output out = runRuvo(input, log.logger);
    ASSERT_EQ(out.optimizerOutput.resultFlag, MsFlag::OK) << log.text(0);
    ASSERT_EQ(out.solutionHistory.size(), 2u);
    for (const UserOutput::Output& step : out.solutionHistory) {
      EXPECT_EQ(step.stages.at(1).integrator.states.at(3).grid.values.front(), 0.0);
    }
    runs.push_back(run_comparison::numbersOf(out));
  }
  EXPECT_EQ(run_comparison::difference(runs.front(), runs.back(), "the first run"), "");
}

// Looks at the converted problem and not at trajectories, because in multiple shooting the
// optimizer moves the node starts, so the output no longer shows what they began with.
TEST(MultiStageModelStarts, ShootingNodesStartFromTheirOwnModelWhateverRanBefore)
{
  // The catalyst model starts at T = 335, the reactor at 330: each node's start parameters come
  // from the start values of its own model, and a second conversion after a run gives the same.
  const UserInput::Input input = multiStageInput("reactor-catalyst", MsMode::MULTIPLE_SHOOTING, MsOrder::FIRST_FORWARD);
  // Converts the input without running it and collects, per stage, the start values by state
  // index. Using a map makes the comparison independent of the order in which the conversion lists
  // them.
  const auto nodeStarts = [&]() {
    const ProblemInput problem = createProblemInput(input, RunLogger().logger);
    std::vector<std::map<unsigned, double>> starts;
    for (const auto& stage : problem.optimizerInput.integratorInput.metaDataInput.stages) {
      // An entry is added before the initials are read, so a stage without start parameters still
      // counts. That is why the expected list begins with an empty map for the first stage, whose
      // start is no decision variable.
      starts.emplace_back();
      for (const auto& initial : stage.initials) {
        starts.back()[initial.esoIndex] = initial.value;
      }
    }
    return starts;
  };
  const auto first = nodeStarts();
  // Index 2 is T, and 335 there is the catalyst's own value; 330 would mean that the node was
  // filled from the reactor model. The other entries don't tell the two models apart in this way,
  // so this one carries the test.
  const std::vector<std::map<unsigned, double>> expected = {
      {}, {{0, 1.0}, {1, 0.0}, {2, 335.0}, {3, 0.0}}, {{0, 1.0}, {1, 0.0}, {2, 335.0}, {3, 0.0}}};
  EXPECT_EQ(first, expected);
  RunLogger log;
  ASSERT_EQ(runRuvo(input, log.logger).optimizerOutput.resultFlag, MsFlag::OK) << log.text(0);
  // The run in between has used the models, and the conversion must still give exactly the numbers
  // it gave before.
  EXPECT_EQ(nodeStarts(), first);
}

// reactor-cooler with the cooler's control renamed (its model compiled with that name), and with
// a third stage: a second cooler after the first, free in duration, with the control renamed too.
UserInput::Input renamedChain(std::vector<std::string> const& controls, MsMode mode, MsOrder order)
{
  // The entry controls[s] names the control of stage s. The first entry is not applied, as the
  // loop below starts at 1, so it has to be the name the reactor's control already has, which is
  // Tj in the calls here.
  UserInput::Input input = multiStageInput("reactor-cooler", mode, order);
  // Chooses a compiled model by the name of its control. Any name other than u and Tj ends at
  // stage_cooler_w, so a further name would need its own model and its own branch.
  const auto coolerOf = [](std::string const& control) {
    return stageModelPath(control == "u" ? "stage_cooler" : control == "Tj" ? "stage_cooler_tj" : "stage_cooler_w");
  };
  if (controls.size() > 2) {
    // The copy must be taken before stages[1] is changed: the third stage keeps the objective,
    // constraints and duration of the original last stage, while the middle one loses its
    // objective and constraints in the next lines.
    UserInput::StageInput third = input.stages[1];
    // The second and third stages are the same model apart from the control's name, so all states
    // can be carried over by name.
    input.stages[1].mapping.fullStateMapping = true;
    input.stages[1].treatObjective = false;
    input.stages[1].optimizer.constraints.clear();
    UserInput::ParameterGridInput grid(3u, UserInput::ParameterGridInput::PIECEWISE_CONSTANT);
    grid.values.assign(3, 1.0);
    // Replaces the copied control grid, so the third stage has 3 constant intervals starting at
    // 1.0, independent of the grid of the stage it was copied from.
    third.integrator.parameters.at(0).grids = {grid};
    input.stages.push_back(third);
  }
  for (std::size_t s = 1; s < controls.size(); ++s) {
    // Model and parameter name have to change together: the parameter is looked up by name in the
    // model, so one without the other would name a control the model doesn't have.
    input.stages[s].eso.model = coolerOf(controls[s]);
    input.stages[s].integrator.parameters.at(0).name = controls[s];
  }
  return input;
}

// Every number of two parameter records: values, bounds, multipliers and sensitivities.
void expectSameRecord(UserOutput::ParameterOutput const& a, UserOutput::ParameterOutput const& b,
                      std::string const& what)
{
  // The second record is the yardstick: tolerances scale with its values and loops run over its
  // sizes. Plain values are held to 1e-9, profile values to 1e-7 and sensitivities to 1e-6, while
  // flags, interval counts and index maps must be identical.
  EXPECT_EQ(a.isOptimizationParameter, b.isOptimizationParameter) << what;
  EXPECT_NEAR(a.value, b.value, 1e-9 * std::max(1.0, std::fabs(b.value))) << what;
  ASSERT_EQ(a.grids.size(), b.grids.size()) << what;
  for (std::size_t g = 0; g < b.grids.size(); ++g) {
    auto const& x = a.grids[g];
    auto const& y = b.grids[g];
    const std::string grid = what + ", grids[" + std::to_string(g) + "]";
    EXPECT_EQ(x.numIntervals, y.numIntervals) << grid;
    ASSERT_EQ(x.values.size(), y.values.size()) << grid;
    for (std::size_t k = 0; k < y.values.size(); ++k) {
      EXPECT_NEAR(x.values[k], y.values[k], 1e-7 * std::max(1.0, std::fabs(y.values[k]))) << grid << " value " << k;
    }
    ASSERT_EQ(x.firstSensitivities.size(), y.firstSensitivities.size()) << grid;
    for (std::size_t k = 0; k < y.firstSensitivities.size(); ++k) {
      auto const& F = x.firstSensitivities[k];
      auto const& G = y.firstSensitivities[k];
      const std::string record = grid + ", firstSensitivities[" + std::to_string(k) + "]";
      // The maps tell which parameter a column and which constraint a row belongs to. They are
      // compared exactly and before the numbers, because equal matrices with different maps would
      // describe different derivatives.
      EXPECT_EQ(F.mapParamsCols, G.mapParamsCols) << record;
      EXPECT_EQ(F.mapConstrRows, G.mapConstrRows) << record;
      ASSERT_EQ(F.values.size(), G.values.size()) << record;
      for (std::size_t r = 0; r < G.values.size(); ++r) {
        ASSERT_EQ(F.values[r].size(), G.values[r].size()) << record;
        for (std::size_t c = 0; c < G.values[r].size(); ++c) {
          EXPECT_NEAR(F.values[r][c], G.values[r][c], 1e-6 * std::max(1.0, std::fabs(G.values[r][c])))
              << record << " row " << r << " column " << c;
        }
      }
    }
  }
}

// Equal names are the hard case for code that finds a control's record by name, as a later stage
// could then receive an earlier stage's record. Both chains describe the same mathematical
// problem, so whatever differs between the outputs comes from the names.
TEST(MultiStageEqualNames, EachStageKeepsItsOwnControlsRecordApartFromTheEarlierStagesOfTheSameName)
{
  // Chains whose stages all name their control Tj against the twin whose controls are named apart
  // (Tj, u, w): record for record the same numbers, the stage's own first, then the earlier stages'
  // (isOptimizationParameter false), in every mode and order; convertOutputToInput of an
  // optimization's output gives each stage its own control back.
  const std::vector<std::pair<MsMode, MsOrder>> runs = {
      {MsMode::SIMULATION, MsOrder::ZEROTH},
      {MsMode::SENSITIVITY_INTEGRATION, MsOrder::FIRST_FORWARD},
      {MsMode::SENSITIVITY_INTEGRATION, MsOrder::FIRST_REVERSE},
      {MsMode::SENSITIVITY_INTEGRATION, MsOrder::SECOND_REVERSE},
      {MsMode::SINGLE_SHOOTING, MsOrder::FIRST_FORWARD},
      {MsMode::SINGLE_SHOOTING, MsOrder::FIRST_REVERSE},
      {MsMode::SINGLE_SHOOTING, MsOrder::SECOND_REVERSE}};
  for (const std::size_t stages : {2u, 3u}) {
    // For two stages the lists are {Tj, Tj} against {Tj, u}, for three {Tj, Tj, Tj} against {Tj,
    // u, w}.
    const std::vector<std::string> equal(stages, "Tj");
    const std::vector<std::string> apart =
        stages == 2 ? std::vector<std::string>{"Tj", "u"} : std::vector<std::string>{"Tj", "u", "w"};
    for (const auto& [mode, order] : runs) {
      const std::string what = std::to_string(stages) + " stages, " + describeRun({"", mode, order});
      RunLogger equalLog;
      RunLogger apartLog;
      const UserOutput::Output same = runRuvo(renamedChain(equal, mode, order), equalLog.logger);
      const UserOutput::Output twin = runRuvo(renamedChain(apart, mode, order), apartLog.logger);
      ASSERT_EQ(same.optimizerOutput.resultFlag, MsFlag::OK) << what << "\n" << equalLog.text(0);
      ASSERT_EQ(twin.optimizerOutput.resultFlag, MsFlag::OK) << what << "\n" << apartLog.text(0);
      EXPECT_NEAR(same.optimizerOutput.objVal, twin.optimizerOutput.objVal, 1e-9) << what;
      // The reference values cover the problem with two stages as it stands in the data file. The
      // chain of three stages is put together in renamedChain and has no reference, so there the
      // twin is the only measure.
      if (stages == 2 && mode == MsMode::SINGLE_SHOOTING) {
        EXPECT_NEAR(stageObjective(same), referenceOf("reactor-cooler").at("optimum").at("objective").get<double>(),
                    1e-7)
            << what;
      }
      ASSERT_EQ(same.stages.size(), stages) << what;
      for (std::size_t s = 0; s < stages; ++s) {
        auto const& mine = same.stages[s].integrator.parameters;
        auto const& theirs = twin.stages[s].integrator.parameters;
        // A stage lists its own control and one record for each stage before it, since its states
        // depend on those controls too: 1 record in stages[0], 2 in stages[1] and 3 in stages[2].
        ASSERT_EQ(mine.size(), s + 1) << what << ", stages[" << s << "]";
        ASSERT_EQ(theirs.size(), s + 1) << what << ", stages[" << s << "]";
        for (std::size_t p = 0; p < theirs.size(); ++p) {
          const std::string record = what + ", stages[" + std::to_string(s) + "].parameters[" + std::to_string(p) + "]";
          EXPECT_EQ(mine[p].name, "Tj") << record;
          // In stages[2] of the chain named apart, p = 0 gives apart[2] = "w", p = 1 gives
          // apart[0] = "Tj" and p = 2 gives apart[1] = "u". The distinct names prove the order
          // here, and the equal numbers then carry it over to the chain where all names are Tj.
          EXPECT_EQ(theirs[p].name, p == 0 ? apart[s] : apart[p - 1]) << record;
          EXPECT_EQ(theirs[p].isOptimizationParameter, p == 0) << record;
          expectSameRecord(mine[p], theirs[p], record);
        }
      }
      // Converting the output back into an input is checked for optimizations alone, where the
      // result is a point worth restarting from.
      if (mode != MsMode::SINGLE_SHOOTING) {
        continue;
      }
      const UserInput::Input back = IOConversions().o2iConvertOutputToInput(same);
      ASSERT_EQ(back.stages.size(), stages) << what;
      for (std::size_t s = 0; s < stages; ++s) {
        // Just the stage's own control may come back. If the records of earlier stages were
        // converted too, stages[1] would end up with two parameters called Tj.
        ASSERT_EQ(back.stages[s].integrator.parameters.size(), 1u) << what << ", stages[" << s << "]";
        // The profile is compared exactly with parameters[0], the stage's own record, so a mix-up
        // with an earlier Tj shows as soon as the two profiles differ.
        EXPECT_EQ(back.stages[s].integrator.parameters[0].grids.at(0).values,
                  same.stages[s].integrator.parameters[0].grids.at(0).values)
            << what << ", stages[" << s << "]";
      }
    }
  }
}

} // namespace

namespace
{
// FIRST_REVERSE runs whose output comes from the optimizer's own last integration (finalIntegration
// false) against the same runs followed by a final integration: both outputs describe the returned
// point and its multipliers.
struct ReturnedPointCase
{
  // The label appears in each failure message; the input leaves finalIntegration to be set per run
  // by runWithFinalIntegration.
  std::string what;
  UserInput::Input input;
};

// Works on its own copy of the input, so one base problem can be given to several optimizers. For
// SLSQP the option list is replaced as a whole, not extended, so options meant for another solver
// don't reach it, and the tight relative tolerance of 1e-12 brings it close to the optimum.
UserInput::Input withOptimizer(UserInput::Input input, UserInput::OptimizerInput::OptimizerType type)
{
  input.integratorInput.order = MsOrder::FIRST_REVERSE;
  input.optimizerInput.type = type;
  if (type == UserInput::OptimizerInput::SLSQP) {
    input.optimizerInput.optimizerOptions = {{"ftol_rel", "1e-12"}, {"maxeval", "400"}};
  }
  return input;
}

// Gives the car examples the same solver tolerances that multiStageInput uses, so the comparison
// limits below fit all cases.
UserInput::Input carInput(UserInput::Input input, MsMode mode)
{
  examples::useZoltAndIpopt(input, 1e-10, 1e-10);
  input.runningMode = mode;
  return input;
}

// Gives 11 cases: three problems with both Ipopt and SLSQP, one problem with SNOPT and NPSOL, and
// three more with Ipopt alone. All use FIRST_REVERSE, because the adjoints that are compared come
// from the reverse integration.
std::vector<ReturnedPointCase> returnedPointCases()
{
  using Type = UserInput::OptimizerInput::OptimizerType;
  const std::string dir = dtest::modelDir();
  std::vector<ReturnedPointCase> cases;
  for (Type type : {UserInput::OptimizerInput::IPOPT, UserInput::OptimizerInput::SLSQP}) {
    const std::string name = type == UserInput::OptimizerInput::IPOPT ? " Ipopt" : " SLSQP";
    cases.push_back({"car, least energy over 3 stages" + name,
                     withOptimizer(carInput(examples::carLeastEnergy(dir, 6, 3), MsMode::SINGLE_SHOOTING), type)});
    cases.push_back({"car, accelerate and brake, multiple shooting" + name,
                     withOptimizer(carInput(examples::carAccelerateBrake(dir), MsMode::MULTIPLE_SHOOTING), type)});
    cases.push_back({"reactor-catalyst-cooler" + name,
                     withOptimizer(multiStageInput("reactor-catalyst-cooler", MsMode::SINGLE_SHOOTING,
                                                   MsOrder::FIRST_REVERSE),
                                   type)});
  }
  // The stand-ins of the Fortran solvers, from options of their own.
  for (Type type : {UserInput::OptimizerInput::SNOPT, UserInput::OptimizerInput::NPSOL}) {
    UserInput::Input input =
        withOptimizer(carInput(examples::carLeastEnergy(dir, 6, 3), MsMode::SINGLE_SHOOTING), type);
    // The options left by the solver helper were written for Ipopt, so they are removed before
    // another optimizer receives them.
    input.optimizerInput.optimizerOptions.clear();
    const char* name = type == UserInput::OptimizerInput::SNOPT ? "SNOPT" : "NPSOL";
    cases.push_back({std::string("car, least energy over 3 stages ") + name, input});
  }
  cases.push_back({"car, accelerate and brake Ipopt",
                   withOptimizer(carInput(examples::carAccelerateBrake(dir), MsMode::SINGLE_SHOOTING),
                                 UserInput::OptimizerInput::IPOPT)});
  // No withOptimizer is needed here, as multiStageInput already sets Ipopt and is given the order
  // directly.
  cases.push_back({"reactor-cooler Ipopt",
                   multiStageInput("reactor-cooler", MsMode::SINGLE_SHOOTING, MsOrder::FIRST_REVERSE)});
  cases.push_back({"reactor-catalyst, multiple shooting Ipopt",
                   multiStageInput("reactor-catalyst", MsMode::MULTIPLE_SHOOTING, MsOrder::FIRST_REVERSE)});
  return cases;
}

// Excludes FAILED but accepts flags other than OK, since an optimizer may stop with a weaker
// result and still return a point. What matters to the callers is that both ways of producing the
// output describe that same point.
UserOutput::Output runWithFinalIntegration(UserInput::Input input, bool finalIntegration)
{
  input.finalIntegration = finalIntegration;
  RunLogger log;
  UserOutput::Output out = runRuvo(input, log.logger);
  EXPECT_NE(out.optimizerOutput.resultFlag, MsFlag::FAILED) << log.text(0);
  return out;
}

void expectNearValues(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance,
                      const std::string& what)
{
  // Sizes are compared first and end the helper on a mismatch, because the loop indexes both
  // vectors with the same k.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(actual[k], expected[k], tolerance * std::max(1.0, std::fabs(expected[k])))
        << what << "[" << k << "]";
  }
}

// The multipliers of the output: the constraints' (objective included) and the parameters', stage
// after stage.
std::vector<double> multipliersOf(const UserOutput::Output& out)
{
  // Flattens the multipliers into one vector in a fixed order, objective, constraints, then
  // parameters for each stage, so two outputs can be compared with a single equality. The pointers
  // refer into the output passed in and are not kept beyond the loop.
  std::vector<double> all;
  for (const auto& stage : out.stages) {
    std::vector<const UserOutput::ConstraintOutput*> constraints = {&stage.optimizer.objective};
    for (const auto& c : stage.optimizer.nonlinearConstraints) {
      constraints.push_back(&c);
    }
    for (const auto* c : constraints) {
      for (const auto& grid : c->grids) {
        all.insert(all.end(), grid.lagrangeMultiplier.begin(), grid.lagrangeMultiplier.end());
      }
    }
    for (const auto& p : stage.integrator.parameters) {
      for (const auto& grid : p.grids) {
        all.insert(all.end(), grid.lagrangeMultipliers.begin(), grid.lagrangeMultipliers.end());
      }
    }
  }
  return all;
}

// Runs each case twice, and the two optimizations take the same path, so flags, multipliers and
// parameter values have to be equal to the last bit. States and adjoints come from different
// integrations and are compared within tolerances.
TEST(ReturnedPointOutput, AdjointsStatesAndObjectiveAgreeWithAndWithoutFinalIntegration)
{
  // The Fortran solvers' stand-ins write their files into the working directory.
  optest::Workplace here;
  for (const ReturnedPointCase& c : returnedPointCases()) {
    const UserOutput::Output own = runWithFinalIntegration(c.input, false);
    const UserOutput::Output final = runWithFinalIntegration(c.input, true);
    ASSERT_EQ(own.stages.size(), final.stages.size()) << c.what;
    ASSERT_FALSE(own.stages.empty()) << c.what;
    EXPECT_EQ(own.optimizerOutput.resultFlag, final.optimizerOutput.resultFlag) << c.what;
    const double objective = final.optimizerOutput.objVal;
    EXPECT_NEAR(own.optimizerOutput.objVal, objective, 1e-9 * std::max(1.0, std::fabs(objective))) << c.what;
    EXPECT_EQ(multipliersOf(own), multipliersOf(final)) << c.what;
    // Two outputs full of zeros would agree perfectly, so the test also demands at least one
    // adjoint value other than 0 per case.
    bool someAdjoint = false;
    for (std::size_t s = 0; s < own.stages.size(); ++s) {
      const auto& mine = own.stages[s].integrator;
      const auto& theirs = final.stages[s].integrator;
      const std::string stage = c.what + ", stages[" + std::to_string(s) + "]";
      for (std::size_t p = 0; p < theirs.parameters.size(); ++p) {
        ASSERT_EQ(mine.parameters.at(p).grids.size(), theirs.parameters[p].grids.size()) << stage;
        for (std::size_t g = 0; g < theirs.parameters[p].grids.size(); ++g) {
          EXPECT_EQ(mine.parameters[p].grids[g].values, theirs.parameters[p].grids[g].values) << stage;
        }
      }
      ASSERT_EQ(mine.states.size(), theirs.states.size()) << stage;
      for (std::size_t i = 0; i < theirs.states.size(); ++i) {
        const std::string state = stage + " state " + theirs.states[i].name;
        // The time points are checked along with the values, since comparing values entry by entry
        // means nothing if the two outputs use different grids.
        expectNearValues(mine.states[i].grid.timePoints, theirs.states[i].grid.timePoints, 1e-12, state + " time");
        expectNearValues(mine.states[i].grid.values, theirs.states[i].grid.values, 1e-8, state);
      }
      // Every stage, in multiple shooting too: the final integration weights its adjoints with the
      // continuity constraints' multipliers as well.
      ASSERT_EQ(mine.adjoints.size(), theirs.adjoints.size()) << stage;
      for (std::size_t i = 0; i < theirs.adjoints.size(); ++i) {
        expectNearValues(mine.adjoints[i].values, theirs.adjoints[i].values, 1e-6,
                         stage + " adjoint " + std::to_string(i));
        for (double v : theirs.adjoints[i].values) {
          someAdjoint = someAdjoint || v != 0.0;
        }
      }
    }
    EXPECT_TRUE(someAdjoint) << c.what << ": the final integration's adjoints are all 0";
  }
}

// Returns the first multiplier of the first constraint with this name, which is the right one for
// an endpoint constraint with a single value. A missing constraint throws, so it can't be mistaken
// for a multiplier of 0.
double endpointMultiplier(const UserOutput::StageOutput& stage, const std::string& name)
{
  for (const auto& c : stage.optimizer.nonlinearConstraints) {
    if (c.name == name) {
      return c.grids.at(0).lagrangeMultiplier.at(0);
    }
  }
  throw std::invalid_argument("no constraint " + name);
}

TEST(ReturnedPointOutput, CarAdjointsSolveTheAdjointEquations)
{
  // Car s' = v, v' = a, energy' = a^2 with the Lagrangian energy(T) + ys s(T) + yv v(T): the
  // adjoints are ys, yv + ys (T - t) and 1 on every stage, with ys and yv the multipliers the
  // output reports; multiple shooting reaches them through its continuity multipliers, with and
  // without a final integration.
  for (const auto& [mode, finalIntegration] : {std::pair{MsMode::SINGLE_SHOOTING, false},
                                               std::pair{MsMode::MULTIPLE_SHOOTING, false},
                                               std::pair{MsMode::MULTIPLE_SHOOTING, true}}) {
    const UserInput::Input input = withOptimizer(
        carInput(examples::carLeastEnergy(dtest::modelDir(), 6, 3), mode), UserInput::OptimizerInput::IPOPT);
    const UserOutput::Output out = runWithFinalIntegration(input, finalIntegration);
    ASSERT_EQ(out.stages.size(), 3u) << mode;
    const double ys = endpointMultiplier(out.stages.back(), "s");
    const double yv = endpointMultiplier(out.stages.back(), "v");
    // With ys = 0 the formula for v would shrink to the constant yv, and the check of its slope
    // over time would prove nothing.
    EXPECT_GT(std::fabs(ys), 1e-3) << mode;
    // Each stage counts its time from 0, while the closed form needs the time since the start of
    // the first stage. The offset sums the durations of the stages already passed: after a stage
    // of 10, local time 4 is t = 14.
    double offset = 0.0;
    for (std::size_t s = 0; s < 3; ++s) {
      const auto& adjoints = out.stages[s].integrator.adjoints;
      ASSERT_EQ(adjoints.size(), 3u) << mode;
      ASSERT_FALSE(adjoints[1].values.empty()) << mode;
      for (std::size_t k = 0; k < adjoints[1].values.size(); ++k) {
        const double t = offset + adjoints[1].timePoints.at(k);
        const std::string at = "mode " + std::to_string(mode) + (finalIntegration ? " with" : " without") +
                               " final integration, stages[" + std::to_string(s) + "] t " + std::to_string(t);
        // The adjoints stand in the order s, v, energy. The first is constant because no
        // right-hand side depends on s, and the third is 1 because energy enters the Lagrangian
        // with weight 1 and feeds back into nothing.
        EXPECT_NEAR(adjoints[0].values.at(k), ys, 1e-6) << at;
        // The 30.0 is the end time T of the whole chain and must equal the sum of the stage
        // durations. At t = 30 the value is yv, at t = 0 it is yv + 30 ys, and it runs through the
        // stage boundaries without a jump.
        EXPECT_NEAR(adjoints[1].values[k], yv + ys * (30.0 - t), 1e-6) << at;
        EXPECT_NEAR(adjoints[2].values.at(k), 1.0, 1e-6) << at;
      }
      offset += out.stages[s].integrator.durations.at(0).value;
    }
  }
}

// Checks the adjoints against a source that uses no adjoint code at all, plain simulations, so an
// error shared by both output paths of the previous test would still show here.
TEST(ReturnedPointOutput, AdjointsWithoutFinalIntegrationAreDerivativesOfTheLagrangian)
{
  // reactor-quench, maximising J at the end of the quench stage under Tr <= 320 there: the
  // adjoints at the start of the reactor stage are the derivatives of -J(T) + y Tr(T) by its start
  // values, here by central differences of simulations at the returned controls.
  const UserInput::Input input = multiStageInput("reactor-quench", MsMode::SINGLE_SHOOTING, MsOrder::FIRST_REVERSE);
  const UserOutput::Output out = runWithFinalIntegration(input, false);
  ASSERT_EQ(out.stages.size(), 2u);
  const double y = endpointMultiplier(out.stages[1], "Tr");
  UserInput::Input simulation = input;
  simulation.runningMode = MsMode::SIMULATION;
  simulation.integratorInput.order = MsOrder::ZEROTH;
  // Fixes controls and durations at the optimizer's result, so the simulations vary the start
  // values alone. Without this they would run at the start guesses, where the derivatives are
  // different ones.
  for (std::size_t s = 0; s < 2; ++s) {
    simulation.stages[s].integrator.parameters.at(0).grids.at(0).values =
        out.stages[s].integrator.parameters.at(0).grids.at(0).values;
    simulation.stages[s].integrator.duration.value = out.stages[s].integrator.durations.at(0).value;
  }
  // Simulates from one changed start value and returns the Lagrangian at the end of the second
  // stage. It works on a copy, so the added initial value doesn't reach the next call. J enters
  // with a minus because maximising J is minimising -J, and the constant 320 y is left out since
  // it cancels in the difference.
  const auto lagrangian = [&](const std::string& state, double start) {
    UserInput::Input run = simulation;
    MsParameter initial(state, MsParameter::INITIAL, MsParameter::NO);
    initial.value = start;
    run.stages[0].integrator.parameters.push_back(initial);
    RunLogger log;
    const UserOutput::Output simulated = runRuvo(run, log.logger);
    EXPECT_EQ(simulated.optimizerOutput.resultFlag, MsFlag::OK) << log.text(0);
    return -endValue(simulated, 1, "J") + y * endValue(simulated, 1, "Tr");
  };
  const auto& states = out.stages[0].integrator.states;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& name = states.at(i).name;
    const double start = states[i].grid.values.front();
    // The step scales with the start value but never falls below 1e-4: a start of 330 gives h =
    // 0.033, a start of 0 gives 1e-4 and not a division by 0. The error of a central difference
    // shrinks with the square of h, while a much smaller step would let the integrator's own error
    // dominate.
    const double h = 1e-4 * std::max(1.0, std::fabs(start));
    const double difference = (lagrangian(name, start + h) - lagrangian(name, start - h)) / (2.0 * h);
    // The first adjoint value belongs to the start of the first stage, and adjoint i is taken to
    // belong to state i, so both lists must keep the same order.
    EXPECT_NEAR(out.stages[0].integrator.adjoints.at(i).values.front(), difference,
                1e-5 * std::max(1.0, std::fabs(difference)))
        << name;
  }
}
} // namespace
