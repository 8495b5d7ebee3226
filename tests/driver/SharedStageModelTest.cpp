// Stages that hold one model object: an input whose stages all hold the same object (as a user
// gets by copying a stage that has run) gives the result of the same input with one object per
// stage, bit for bit: flag, decision variables, objective and every trajectory value, on its first
// run and on a second run over the objects the first one used.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RunComparison.hpp"
#include "RunLogger.hpp"
#include "driver/RunRuvo.hpp"
#include "model/GenericEso.hpp"
#include "model/GenericEsoFactory.hpp"
#include "problems/ExampleProblems.hpp"

namespace shared_stage_model_test
{
namespace
{
using Mode = UserInput::Input::RunningMode;
using Order = UserInput::IntegratorInput::IntegrationOrder;
using Integrator = UserInput::IntegratorInput::IntegratorType;

// Van der Pol on [0, 3] split into `stages` stages of equal length, each with one constant u in
// [-1, 1]; the cost at the end is minimised. Multiple shooting makes every stage a node.
UserInput::Input vanDerPolStages(unsigned stages, Mode mode)
{
  const double length = 3.0 / stages;
  std::vector<UserInput::StageInput> list;
  for (unsigned s = 0; s < stages; ++s) {
    const bool last = s + 1 == stages;
    list.push_back(examples::stage(dtest::modelDir() + "/libvan_der_pol.so", examples::fixedDuration(length),
                                   {examples::profile("u", -1.0, 1.0, 0.2 * s, 1, length)}, "cost",
                                   last ? std::vector<examples::C>{examples::unbounded("x1")}
                                        : std::vector<examples::C>{},
                                   last));
    list.back().mapping.fullStateMapping = !last;
  }
  UserInput::Input input(std::move(list), mode);
  input.finalIntegration = false;
  return input;
}

UserInput::Input solved(UserInput::Input input, Integrator integrator = Integrator::ZOLT,
                        Order order = Order::FIRST_FORWARD)
{
  examples::useZoltAndIpopt(input, 1e-8, 1e-8);
  input.integratorInput.type = integrator;
  input.integratorInput.order = order;
  input.optimizerInput.optimizerOptions["print_level"] = "0";
  input.optimizerInput.optimizerOptions["sb"] = "yes";
  return input;
}

UserInput::Input simulated(UserInput::Input input, Integrator integrator)
{
  input.runningMode = Mode::SIMULATION;
  input.integratorInput.type = integrator;
  input.integratorInput.order = Order::ZEROTH;
  input.integratorInput.integratorOptions = {{"absolute tolerance", "1e-8"}, {"relative tolerance", "1e-8"}};
  return input;
}

struct Case
{
  std::string name;
  std::function<UserInput::Input()> input;
};

std::vector<Case> cases()
{
  return {
      {"multiple shooting, Zolt", [] { return solved(vanDerPolStages(4, Mode::MULTIPLE_SHOOTING)); }},
      {"multiple shooting, IDAS",
       [] { return solved(vanDerPolStages(4, Mode::MULTIPLE_SHOOTING), Integrator::IDAS); }},
      {"multiple shooting, Zolt adjoints",
       [] { return solved(vanDerPolStages(4, Mode::MULTIPLE_SHOOTING), Integrator::ZOLT, Order::FIRST_REVERSE); }},
      {"single shooting over stages, Zolt", [] { return solved(vanDerPolStages(4, Mode::SINGLE_SHOOTING)); }},
      {"single shooting over stages, IDAS",
       [] { return solved(vanDerPolStages(4, Mode::SINGLE_SHOOTING), Integrator::IDAS); }},
      // Two stages with free durations: accelerate, then brake.
      {"two stages, free durations, Zolt", [] { return solved(examples::carAccelerateBrake(dtest::modelDir())); }},
      {"simulation over stages, Zolt",
       [] { return simulated(vanDerPolStages(4, Mode::SIMULATION), Integrator::ZOLT); }},
      {"simulation over stages, IDAS",
       [] { return simulated(vanDerPolStages(4, Mode::SIMULATION), Integrator::IDAS); }},
  };
}

using Result = run_comparison::RunNumbers;

Result run(const UserInput::Input& input)
{
  return run_comparison::numbersOf(runRuvo(input, std::make_shared<Logger>()));
}

std::string difference(const Result& expected, const Result& actual)
{
  return run_comparison::difference(expected, actual, "expected");
}

// The input with one new object of its first stage's model in every stage.
UserInput::Input withOneModelObject(UserInput::Input input)
{
  FactoryInput::EsoInput eso;
  eso.model = input.stages.front().eso.model;
  eso.type = input.stages.front().eso.type;
  const std::shared_ptr<GenericEso> model = GenericEsoFactory().create(eso);
  for (UserInput::StageInput& stage : input.stages) {
    stage.esoPtr = model;
  }
  return input;
}

class SharedStageModel : public testing::TestWithParam<Case>
{
};

TEST_P(SharedStageModel, GivesTheResultOfOneObjectPerStage)
{
  const Case& c = GetParam();
  const UserInput::Input separate = c.input();
  const Result expected = run(separate);
  ASSERT_EQ(expected.flag, UserOutput::OptimizerOutput::OK) << c.name;
  ASSERT_GT(expected.values.size(), 10u) << c.name;

  const UserInput::Input shared = withOneModelObject(c.input());
  ASSERT_EQ(shared.stages.front().esoPtr.get(), shared.stages.back().esoPtr.get());
  EXPECT_EQ(difference(expected, run(shared)), "") << c.name << ", one object for all stages";
  EXPECT_EQ(difference(expected, run(shared)), "") << c.name << ", the same object again, after a run";
  EXPECT_EQ(shared.stages.front().esoPtr.get(), shared.stages.back().esoPtr.get())
      << c.name << ": the run changed the model objects of its input";
}

INSTANTIATE_TEST_SUITE_P(ModesAndIntegrators, SharedStageModel, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) {
                               name += ch;
                             }
                           }
                           return name;
                         });
} // namespace
} // namespace shared_stage_model_test
