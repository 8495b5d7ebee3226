// Every integration of a stage starts what nothing sets from its model's start values, whatever
// an earlier run or integration left in the model object: reruns of one input after a parameter,
// an initial value or a mapping is removed, the steps of an adaptive loop, shooting nodes and an
// FMU stage, each against its closed form. The stage_branch model shows a start guess that was
// not restored: its algebraic state then takes the other root.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "RunLogger.hpp"
#include "driver/RunRuvo.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "problems/ExampleProblems.hpp"

namespace start_value_restore_test
{
namespace
{
using Mode = UserInput::Input::RunningMode;
using Order = UserInput::IntegratorInput::IntegrationOrder;
using Param = UserInput::ParameterInput;
using Flag = UserOutput::OptimizerOutput::ResultFlag;

double endOf(const UserOutput::Output& out, std::size_t stage, const std::string& name)
{
  if (stage >= out.stages.size()) {
    return std::nan("");
  }
  for (const auto& state : out.stages[stage].integrator.states) {
    if (state.name == name && !state.grid.values.empty()) {
      return state.grid.values.back();
    }
  }
  return std::nan("");
}

UserOutput::Output runOk(const UserInput::Input& input, const std::string& what)
{
  dtest::RunLogger log;
  UserOutput::Output out = runRuvo(input, log.logger);
  EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::OK) << what << "\n" << log.text(0);
  return out;
}

Param fixedParameter(const std::string& name, Param::ParameterType type, double value)
{
  Param p(name, type, Param::NO);
  p.value = p.lowerBound = p.upperBound = value;
  return p;
}

// A simulation of stages of the decay model x' = -k x (start values x = 1, k = 2), one time unit
// each, every stage but the last passing x on.
UserInput::Input decayChain(std::size_t stages)
{
  std::vector<UserInput::StageInput> list;
  for (std::size_t s = 0; s < stages; ++s) {
    list.push_back(
        examples::stage(kelm_fixtures::modelPath("decay"), examples::fixedDuration(1.0), {}, "x", {}, s + 1 == stages));
    list.back().mapping.fullStateMapping = s + 1 < stages;
  }
  UserInput::Input input(std::move(list), Mode::SIMULATION);
  examples::useZoltAndIpopt(input, 1e-10, 1e-10);
  input.integratorInput.order = Order::ZEROTH;
  return input;
}

// stage_branch with u on `intervals` intervals in [0.5, 2] from 1, minimising y at the end:
// from its start values z = x - 1, so the optimum u = 0.5 gives y(T) = T^2 / 4 - T.
UserInput::StageInput branchStage(double duration, bool last, unsigned intervals = 3)
{
  UserInput::StageInput stage =
      examples::stage(kelm_fixtures::modelPath("stage_branch"), examples::fixedDuration(duration),
                      {examples::profile("u", 0.5, 2.0, 1.0, intervals, duration)}, "y", {examples::unbounded("x")},
                      last);
  stage.mapping.fullStateMapping = !last;
  return stage;
}
} // namespace

TEST(StartValueRestore, ARerunAfterAParameterOrAnInitialValueIsRemovedStartsFromTheModel)
{
  // x(end of stage s) = x0 e^{-sum of k}: the removed value must not stay in the model object.
  struct Case
  {
    const char* what;
    std::size_t stage;
    Param given;
    std::vector<double> withIt;
  };
  const std::vector<Case> cases = {
      {"k of the first stage", 0, fixedParameter("k", Param::TIME_INVARIANT, 3.0),
       {std::exp(-3.0), std::exp(-5.0)}},
      {"x of the first stage", 0, fixedParameter("x", Param::INITIAL, 5.0), {5.0 * std::exp(-2.0),
                                                                             5.0 * std::exp(-4.0)}},
      {"k of the second stage", 1, fixedParameter("k", Param::TIME_INVARIANT, 0.5),
       {std::exp(-2.0), std::exp(-2.5)}},
  };
  const std::vector<double> without = {std::exp(-2.0), std::exp(-4.0)};
  for (const Case& c : cases) {
    UserInput::Input input = decayChain(2);
    const std::vector<std::vector<double>> expected = {c.withIt, without, c.withIt, without};
    for (std::size_t run = 0; run < expected.size(); ++run) {
      input.stages[c.stage].integrator.parameters.clear();
      if (run % 2 == 0) {
        input.stages[c.stage].integrator.parameters.push_back(c.given);
      }
      const UserOutput::Output out = runOk(input, c.what);
      for (std::size_t s = 0; s < 2; ++s) {
        EXPECT_NEAR(endOf(out, s, "x"), expected[run][s], 1e-8) << c.what << ", run " << run << ", stage " << s;
      }
    }
  }
}

TEST(StartValueRestore, ARerunAfterAMappingOntoAnAlgebraicStateIsRemovedStartsFromTheModelsGuess)
{
  // Decay x (about 0.82 after 0.1) onto z of stage_branch: a start guess above x = 0 gives the root
  // z = x + 1 and y(2) = 4; without the mapping the model's guess -1 gives z = x - 1 and y(2) = 0.
  std::vector<UserInput::StageInput> stages = {
      examples::stage(kelm_fixtures::modelPath("decay"), examples::fixedDuration(0.1), {}, "x", {}, false),
      examples::stage(kelm_fixtures::modelPath("stage_branch"), examples::fixedDuration(2.0), {}, "y", {}, true)};
  UserInput::Input input(std::move(stages), Mode::SIMULATION);
  examples::useZoltAndIpopt(input, 1e-10, 1e-10);
  input.integratorInput.order = Order::ZEROTH;
  for (int run = 0; run < 4; ++run) {
    const bool mapped = run % 2 == 0;
    input.stages[0].mapping.stateNameMapping.clear();
    if (mapped) {
      input.stages[0].mapping.stateNameMapping = {{"x", "z"}};
    }
    const UserOutput::Output out = runOk(input, "run " + std::to_string(run));
    EXPECT_NEAR(endOf(out, 1, "y"), mapped ? 4.0 : 0.0, 1e-7) << "run " << run;
  }
}

// Each integration of stage_branch ends with z = x(T) - 1 above the start x: a next integration
// that started from it would take the other root. The optimum u = 0.5 gives y(3) = -0.75.
void expectBranchOptimum(const UserInput::Input& input, const std::string& what)
{
  for (Order order : {Order::FIRST_FORWARD, Order::FIRST_REVERSE}) {
    UserInput::Input run = input;
    run.integratorInput.order = order;
    const std::string at = what + ", order " + std::to_string(order);
    const UserOutput::Output out = runOk(run, at);
    EXPECT_NEAR(out.optimizerOutput.objVal, -0.75, 1e-7) << at;
    EXPECT_NEAR(endOf(out, out.stages.size() - 1, "y"), -0.75, 1e-7) << at;
    for (std::size_t step = 0; step < out.solutionHistory.size(); ++step) {
      EXPECT_NEAR(out.solutionHistory[step].optimizerOutput.objVal, -0.75, 1e-7) << at << ", step " << step;
    }
    if (input.optimizerInput.adaptationOptions.adaptStrategy == UserInput::AdaptationOptions::ADAPTATION) {
      EXPECT_EQ(out.solutionHistory.size(), 2u) << at;
    }
  }
}

TEST(StartValueRestore, EveryIntegrationOfAnAdaptiveLoopStartsFromTheModelsGuess)
{
  UserInput::Input input({branchStage(3.0, true, 4)}, Mode::SINGLE_SHOOTING);
  examples::useZoltAndIpopt(input, 1e-10, 1e-10);
  input.optimizerInput.adaptationOptions.adaptStrategy = UserInput::AdaptationOptions::ADAPTATION;
  input.stages[0].integrator.parameters.at(0).grids.at(0).adapt.maxAdaptSteps = 2;
  expectBranchOptimum(input, "adaptive loop");
}

TEST(StartValueRestore, EveryIntegrationOfAShootingNodeStartsFromTheModelsGuess)
{
  UserInput::Input input({branchStage(1.5, false), branchStage(1.5, true)}, Mode::MULTIPLE_SHOOTING);
  examples::useZoltAndIpopt(input, 1e-10, 1e-10);
  expectBranchOptimum(input, "multiple shooting");
}

TEST(StartValueRestore, ARerunOfAnFmuStageAfterItsInputIsRemovedStartsFromTheUnitsStartValue)
{
  // The fixture unit (der(s1) = -2 s1 + u s2, der(s2) = 1 + cos t) from u's start value 0.5:
  // s1(2) = 0.725 e^{-4} + 0.875 + 0.2 sin 2 - 0.1 cos 2; with u = 0.9 another value.
  const std::string unit = (kelm_fixtures::buildDirectory() / "tests" / "fixtures" / "fmus" / "timeonly_run").string();
  UserInput::Input input({examples::stage(unit, examples::fixedDuration(2.0), {}, "s1", {}, true)}, Mode::SIMULATION);
  input.stages[0].eso.type = FMI;
  examples::useZoltAndIpopt(input, 1e-10, 1e-10);
  input.integratorInput.order = Order::ZEROTH;
  const double expected = 0.725 * std::exp(-4.0) + 0.875 + 0.2 * std::sin(2.0) - 0.1 * std::cos(2.0);
  double withInput = 0.0;
  for (int run = 0; run < 4; ++run) {
    input.stages[0].integrator.parameters.clear();
    if (run % 2 == 0) {
      input.stages[0].integrator.parameters.push_back(examples::profile("u", 0.0, 1.0, 0.9, 1, 2.0));
    }
    const double s1 = endOf(runOk(input, "run " + std::to_string(run)), 0, "s1");
    if (run % 2 == 0) {
      EXPECT_GT(std::fabs(s1 - expected), 0.1);
      if (run == 0) {
        withInput = s1;
      }
      EXPECT_EQ(s1, withInput) << "run " << run;
    } else {
      EXPECT_NEAR(s1, expected, 1e-7) << "run " << run;
    }
  }
}
} // namespace start_value_restore_test
