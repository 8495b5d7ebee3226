// Multi-stage problems whose stages are different models (the stage_* fixture models), run through
// runRuvo in every mode and derivative order and checked against the values CasADi finds for the
// same discretized problems: tests/fixtures/multistage holds the problems (problems.MsJson), the
// CasADi script (reference.py) and its values (reference.MsJson).
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/RunRuvo.hpp"
#include "model/GenericEso.hpp"
#include "problems/ExampleProblems.hpp"
#include "records/ProblemInput.hpp"
#include "KelmFixtures.hpp"
#include "RunComparison.hpp"
#include "RunLogger.hpp"

namespace
{
using MsJson = nlohmann::json;
using MsMode = UserInput::Input::RunningMode;
using MsOrder = UserInput::IntegratorInput::IntegrationOrder;
using MsParameter = UserInput::ParameterInput;
using MsFlag = UserOutput::OptimizerOutput::ResultFlag;

const MsJson& multiStageData(const char* file)
{
  static std::map<std::string, MsJson> read;
  auto [it, added] = read.try_emplace(file);
  if (added) {
    std::ifstream in(std::string(RUVO_MULTISTAGE_DATA) + "/" + file);
    it->second = MsJson::parse(in);
  }
  return it->second;
}

const MsJson& multiStageProblem(const std::string& name)
{
  for (const MsJson& problem : multiStageData("problems.json").at("problems")) {
    if (problem.at("name") == name) {
      return problem;
    }
  }
  throw std::invalid_argument("no multi-stage problem " + name);
}

const MsJson& referenceOf(const std::string& name) { return multiStageData("reference.json").at(name); }

std::string stageModelPath(const std::string& model) { return kelm_fixtures::modelPath(model); }

// The problem as an input: the last stage's objective is maximised, Zolt and Ipopt run at tight
// tolerances.
UserInput::Input multiStageInput(const std::string& name, MsMode mode, MsOrder order)
{
  std::vector<UserInput::StageInput> stages;
  const MsJson& list = multiStageProblem(name).at("stages");
  for (std::size_t k = 0; k < list.size(); ++k) {
    const MsJson& s = list[k];
    const MsJson& c = s.at("control");
    const bool linear = c.at("type") == "linear";
    const unsigned intervals = c.at("intervals");
    MsParameter control(c.at("name"), MsParameter::PROFILE, MsParameter::FULL);
    control.lowerBound = c.at("lower");
    control.upperBound = c.at("upper");
    control.value = c.at("start");
    UserInput::ParameterGridInput grid(intervals, linear ? UserInput::ParameterGridInput::PIECEWISE_LINEAR
                                                         : UserInput::ParameterGridInput::PIECEWISE_CONSTANT);
    grid.values.assign(intervals + (linear ? 1 : 0), control.value);
    control.grids = {grid};
    const MsJson& d = s.at("duration");
    MsParameter duration = d.at("lower") < d.at("upper") ? examples::freeDuration(d.at("start"), d.at("lower"), d.at("upper"))
                                               : examples::fixedDuration(d.at("start"));
    std::vector<UserInput::ConstraintInput> constraints;
    for (const MsJson& k_c : s.at("constraints")) {
      UserInput::ConstraintInput constraint(k_c.at("variable"), k_c.at("type") == "path"
                                                                     ? UserInput::ConstraintInput::PATH
                                                                     : UserInput::ConstraintInput::ENDPOINT);
      constraint.lowerBound = k_c.value("lower", -1e300);
      constraint.upperBound = k_c.value("upper", 1e300);
      constraints.push_back(constraint);
    }
    stages.push_back(examples::stage(stageModelPath(s.at("model")), duration, {control}, s.at("objective"),
                                     constraints, k + 1 == list.size()));
    const MsJson& mapping = s.at("mapping");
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
  input.integratorInput.order = order;
  input.optimizerInput.optimizationMode = UserInput::OptimizerInput::MAXIMIZE;
  return input;
}

double endValue(const UserOutput::Output& out, std::size_t stage, const std::string& variable)
{
  for (const auto& state : out.stages.at(stage).integrator.states) {
    if (state.name == variable) {
      return state.grid.values.back();
    }
  }
  throw std::invalid_argument("stage " + std::to_string(stage) + " has no state " + variable);
}

double stageObjective(const UserOutput::Output& out)
{
  return out.stages.back().optimizer.objective.grids.at(0).values.at(0);
}

// Every variable at the end of every stage against the reference's, relative to max(1, |value|).
void expectEnds(const UserOutput::Output& out, const MsJson& ends, double tolerance, const std::string& what)
{
  ASSERT_EQ(out.stages.size(), ends.size()) << what;
  for (std::size_t k = 0; k < ends.size(); ++k) {
    for (const auto& [variable, value] : ends[k].items()) {
      const double expected = value;
      EXPECT_NEAR(endValue(out, k, variable), expected, tolerance * std::max(1.0, std::fabs(expected)))
          << what << ", stages[" << k << "] " << variable;
    }
  }
}

struct MultiStageRun
{
  std::string problem;
  MsMode mode;
  MsOrder order;
};

std::string describeRun(const MultiStageRun& c)
{
  static const char* const modes[] = {"SIMULATION", "SINGLE_SHOOTING", "MULTIPLE_SHOOTING", "SENSITIVITY"};
  static const char* const orders[] = {"ZEROTH", "FIRST_FORWARD", "FIRST_REVERSE", "SECOND_REVERSE"};
  return c.problem + " " + modes[c.mode] + " " + orders[c.order];
}

class MultiStageModels : public ::testing::TestWithParam<MultiStageRun>
{
};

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
    ASSERT_EQ(out.optimizerOutput.resultFlag, MsFlag::OK) << what << "\n" << log.text(0);
    if (c.mode == MsMode::SIMULATION) {
      expectEnds(out, referenceOf(c.problem).at("simulation").at("ends"), 1e-7, what);
    } else {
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
    if (k > 0) {
      EXPECT_EQ(run_comparison::difference(runs.front(), runs.back(), "the first run"), "") << what << ", run " << k;
    }
  }
}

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

INSTANTIATE_TEST_SUITE_P(DifferentModels, MultiStageModels, ::testing::ValuesIn(multiStageRuns()),
                         [](const ::testing::TestParamInfo<MultiStageRun>& info) {
                           std::string name = describeRun(info.param);
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) {
                               ch = '_';
                             }
                           }
                           return name;
                         });

// The refusal of runRuvo: a FAILED output without stages, the message on channel 0.
std::string refusalOf(const UserInput::Input& input)
{
  RunLogger log;
  const UserOutput::Output out = runRuvo(input, log.logger);
  EXPECT_EQ(out.optimizerOutput.resultFlag, MsFlag::FAILED);
  EXPECT_TRUE(out.stages.empty());
  return log.text(0);
}

TEST(MultiStageModelRefusals, MultipleShootingRefusesStagesItCannotJoinNamingStageModelAndState)
{
  const std::string cooler = stageModelPath("stage_cooler");
  const std::string catalyst = stageModelPath("stage_catalyst");
  const std::string chain = " Stages whose models differ in these states are chained by single shooting (runningMode "
                            "SINGLE_SHOOTING) with a stage mapping.";
  struct Case
  {
    const char* what;
    UserInput::Input input;
    std::vector<std::string> expected;
  };
  UserInput::Input swapped = multiStageInput("reactor-catalyst", MsMode::MULTIPLE_SHOOTING, MsOrder::FIRST_FORWARD);
  swapped.stages[0].mapping.stateNameMapping = {{"cA", "cB"}, {"cB", "cA"}};
  UserInput::Input algebraic = multiStageInput("reactor-catalyst", MsMode::MULTIPLE_SHOOTING, MsOrder::FIRST_FORWARD);
  algebraic.stages[1].mapping.stateNameMapping["r"] = "r";
  UserInput::Input fixedStart = multiStageInput("reactor-catalyst", MsMode::MULTIPLE_SHOOTING, MsOrder::FIRST_FORWARD);
  MsParameter cA("cA", MsParameter::INITIAL, MsParameter::NO);
  cA.value = 0.9;
  fixedStart.stages[1].integrator.parameters.push_back(cA);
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

TEST(MultiStageModelStarts, AnUnmappedStateStartsFromItsModelOrTheInputInEveryRun)
{
  // Q of the cooler is mapped from nothing: 0, the model's start value, in every run of every
  // mode, or the input's value while the input sets one (also after it no longer does).
  for (MsOrder order : {MsOrder::ZEROTH, MsOrder::FIRST_FORWARD, MsOrder::FIRST_REVERSE, MsOrder::SECOND_REVERSE}) {
    UserInput::Input input =
        multiStageInput("reactor-cooler", order == MsOrder::ZEROTH ? MsMode::SIMULATION : MsMode::SINGLE_SHOOTING, order);
    const auto startOfQ = [&]() {
      RunLogger log;
      const UserOutput::Output out = runRuvo(input, log.logger);
      EXPECT_EQ(out.optimizerOutput.resultFlag, MsFlag::OK) << log.text(0);
      return out.stages.at(1).integrator.states.at(3).grid.values.front();
    };
    EXPECT_EQ(startOfQ(), 0.0) << order;
    EXPECT_EQ(startOfQ(), 0.0) << order;
    MsParameter Q("Q", MsParameter::INITIAL, MsParameter::NO);
    Q.value = 0.05;
    input.stages[1].integrator.parameters.push_back(Q);
    EXPECT_EQ(startOfQ(), 0.05) << order;
    input.stages[1].integrator.parameters.pop_back();
    EXPECT_EQ(startOfQ(), 0.0) << order;
  }
}

TEST(MultiStageModelStarts, EveryRunOfAnAdaptiveLoopStartsAnUnmappedStateFromItsModel)
{
  UserInput::Input input = multiStageInput("reactor-cooler", MsMode::SINGLE_SHOOTING, MsOrder::FIRST_FORWARD);
  input.optimizerInput.adaptationOptions.adaptStrategy = UserInput::AdaptationOptions::ADAPTATION;
  for (auto& stage : input.stages) {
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

TEST(MultiStageModelStarts, ShootingNodesStartFromTheirOwnModelWhateverRanBefore)
{
  // The catalyst model starts at T = 335, the reactor at 330: each node's start parameters come
  // from the start values of its own model, and a second conversion after a run gives the same.
  const UserInput::Input input = multiStageInput("reactor-catalyst", MsMode::MULTIPLE_SHOOTING, MsOrder::FIRST_FORWARD);
  const auto nodeStarts = [&]() {
    const ProblemInput problem = createProblemInput(input, RunLogger().logger);
    std::vector<std::map<unsigned, double>> starts;
    for (const auto& stage : problem.optimizerInput.integratorInput.metaDataInput.stages) {
      starts.emplace_back();
      for (const auto& initial : stage.initials) {
        starts.back()[initial.esoIndex] = initial.value;
      }
    }
    return starts;
  };
  const auto first = nodeStarts();
  const std::vector<std::map<unsigned, double>> expected = {
      {}, {{0, 1.0}, {1, 0.0}, {2, 335.0}, {3, 0.0}}, {{0, 1.0}, {1, 0.0}, {2, 335.0}, {3, 0.0}}};
  EXPECT_EQ(first, expected);
  RunLogger log;
  ASSERT_EQ(runRuvo(input, log.logger).optimizerOutput.resultFlag, MsFlag::OK) << log.text(0);
  EXPECT_EQ(nodeStarts(), first);
}

} // namespace
