// The run budget over real runs: the estimate bounds the values the returned output holds, counted
// independently from the output itself; runs beyond the budget end FAILED before a model is
// loaded; file channels that cannot write keep the run's result and are warned about once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RunLogger.hpp"
#include "conversion/RunBudgetCheck.hpp"
#include "driver/RunRuvo.hpp"
#include "foundation/FileChannel.hpp"
#include "problems/ExampleProblems.hpp"

namespace run_budget_driver_test
{
namespace
{
using dtest::modelDir;
using dtest::RunLogger;
using Flag = UserOutput::OptimizerOutput::ResultFlag;
using Mode = UserInput::Input::RunningMode;
using Order = UserInput::IntegratorInput::IntegrationOrder;

std::uint64_t sensitivityValues(const std::vector<UserOutput::ParameterOutput>& parameters)
{
  std::uint64_t n = 0;
  for (const auto& parameter : parameters) {
    for (const auto& grid : parameter.grids) {
      for (const auto& sensitivity : grid.firstSensitivities) {
        for (const auto& row : sensitivity.values) {
          n += row.size();
        }
      }
    }
  }
  return n;
}

// The numbers of trajectories, adjoints and sensitivities in an output and its history.
std::uint64_t valuesIn(const UserOutput::Output& out)
{
  std::uint64_t n = 0;
  for (const auto& stage : out.stages) {
    for (const auto& state : stage.integrator.states) {
      n += state.grid.values.size();
    }
    for (const auto& adjoint : stage.integrator.adjoints) {
      n += adjoint.values.size();
    }
    n += sensitivityValues(stage.integrator.parameters) + sensitivityValues(stage.integrator.durations);
  }
  for (const auto& entry : out.solutionHistory) {
    n += valuesIn(entry);
  }
  return n;
}

std::vector<std::uint64_t> statesOf(const UserOutput::Output& out)
{
  std::vector<std::uint64_t> states;
  for (const auto& stage : out.stages) {
    states.push_back(stage.integrator.states.size());
  }
  return states;
}

UserInput::Input car(unsigned intervals, unsigned stages = 1)
{
  UserInput::Input input = examples::carLeastEnergy(modelDir(), intervals, stages);
  examples::useZoltAndIpopt(input, 1e-8, 1e-8);
  input.optimizerInput.optimizerOptions["print_level"] = "0";
  input.optimizerInput.optimizerOptions["sb"] = "yes";
  return input;
}
} // namespace

TEST(RunBudget, TheEstimateBoundsTheValuesARunStores)
{
  struct Case
  {
    const char* what;
    std::function<UserInput::Input()> input;
  };
  const std::vector<Case> cases = {
      {"simulation on a plot grid",
       [] {
         UserInput::Input in = car(8);
         in.runningMode = Mode::SIMULATION;
         in.integratorInput.order = Order::ZEROTH;
         in.stages[0].integrator.plotGridResolution = 200;
         return in;
       }},
      {"sensitivity integration",
       [] {
         UserInput::Input in = car(8);
         in.runningMode = Mode::SENSITIVITY_INTEGRATION;
         in.stages[0].integrator.plotGridResolution = 50;
         return in;
       }},
      {"single shooting with a final integration on a plot grid",
       [] {
         UserInput::Input in = car(12);
         in.stages[0].integrator.plotGridResolution = 100;
         return in;
       }},
      {"single shooting with a path constraint",
       [] {
         UserInput::Input in = car(12);
         UserInput::ConstraintInput speed("v", UserInput::ConstraintInput::PATH);
         speed.lowerBound = -1.0;
         speed.upperBound = 15.5;
         in.stages[0].optimizer.constraints.push_back(speed);
         return in;
       }},
      {"adjoints", [] {
         UserInput::Input in = car(12);
         in.integratorInput.order = Order::FIRST_REVERSE;
         return in;
       }},
      {"three stages", [] { return car(12, 3); }},
      {"multiple shooting", [] {
         UserInput::Input in = car(12, 3);
         in.runningMode = Mode::MULTIPLE_SHOOTING;
         return in;
       }},
  };
  for (const Case& c : cases) {
    const UserInput::Input input = c.input();
    RunLogger log({0});
    const UserOutput::Output out = runRuvo(input, log.logger);
    ASSERT_EQ(out.optimizerOutput.resultFlag, Flag::OK) << c.what << "\n" << log.text(0);
    const std::uint64_t stored = valuesIn(out);
    const std::uint64_t estimate = runbudget::estimateStoredValues(runbudget::shapeOf(input, statesOf(out)));
    EXPECT_GE(estimate, stored) << c.what;
    // An upper estimate, not a wild one.
    EXPECT_LE(estimate, 2 * stored) << c.what << ": estimate " << estimate << ", stored " << stored;
  }
}

TEST(RunBudget, RunsBeyondTheBudgetEndFailedBeforeTheirModelsAreLoaded)
{
  struct Case
  {
    const char* what;
    std::function<void(UserInput::Input&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ten plot grids of a million points",
       [](auto& in) {
         for (auto& stage : in.stages) {
           stage.integrator.plotGridResolution = 1000000;
         }
       },
       "stages[9].integrator.plotGridResolution is 1000000: the run would store about "},
      {"ten stages of 100000 intervals",
       [](auto& in) {
         for (auto& stage : in.stages) {
           stage.integrator.parameters[0] = examples::profile("a", -3.0, 3.0, 0.0, 100000, 3.0);
         }
       },
       "stages[9].optimizer.constraints: the run would store about "},
  };
  for (const Case& c : cases) {
    UserInput::Input input = car(10, 10);
    c.spoil(input);
    RunLogger log({0});
    const UserOutput::Output out = runRuvo(input, log.logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::FAILED) << c.what;
    EXPECT_TRUE(out.stages.empty()) << c.what;
    EXPECT_NE(log.text(0).find("exception thrown in input section\n" + c.message), std::string::npos)
        << c.what << "\n" << log.text(0);
    EXPECT_NE(log.text(0).find("more than the run budget of 4000000 stored values."), std::string::npos) << c.what;
    // No model was loaded, so none was run.
    EXPECT_EQ(log.count(0, "Rhs calls"), 0u) << c.what;
    EXPECT_EQ(input.stages[0].esoPtr, nullptr) << c.what;
  }
}

namespace
{
// Keeps each message with its level, whatever the level.
class LevelChannel : public OutputChannel
{
public:
  using OutputChannel::print;
  void print(const std::string& text) override { messages.push_back({text, SILENT}); }
  void print(const std::string& text, VerbosityLevel level) override { messages.push_back({text, level}); }
  void flush() override {}
  std::size_t count(const std::string& part, VerbosityLevel level) const
  {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
      return m.second == level && m.first.find(part) != std::string::npos;
    }));
  }
  std::vector<std::pair<std::string, VerbosityLevel>> messages;
};
} // namespace

TEST(RunBudget, FileChannelsThatCannotWriteKeepTheRunsResultAndAreWarnedAboutOnce)
{
  const std::filesystem::path missing = std::filesystem::temp_directory_path() / "ruvo_no_such_folder" / "out.json";
  struct Case
  {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {missing.string(), "cannot be opened: No such file or directory"},
      {std::filesystem::temp_directory_path().string(), "cannot be opened: Is a directory"},
      {"/dev/full", "cannot be written: No space left on device"},
  };
  const UserInput::Input input = car(8);
  RunLogger reference;
  const UserOutput::Output expected = runRuvo(input, reference.logger);
  ASSERT_EQ(expected.optimizerOutput.resultFlag, Flag::OK);
  for (const Case& c : cases) {
    for (int channel : {5, 7}) {
      auto log = std::make_shared<LevelChannel>();
      auto logger = std::make_shared<Logger>();
      logger->setLoggingChannel(0, log);
      logger->setLoggingChannel(channel, std::make_shared<FileChannel>(c.path));
      const UserOutput::Output out = runRuvo(input, logger);
      EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::OK) << c.path;
      EXPECT_EQ(out.stages.at(0).integrator.states, expected.stages.at(0).integrator.states) << c.path;
      const std::string warning = "Warning: the file \"" + c.path + "\" of channel " + std::to_string(channel) + " " +
                                  c.reason + "; what is sent to that channel is lost.\n";
      EXPECT_EQ(log->count(warning, OutputChannel::WARNING), 1u) << c.path << ", channel " << channel;
      EXPECT_EQ(log->count("Warning: the file", OutputChannel::WARNING), 1u) << c.path << ", channel " << channel;
    }
  }
}
} // namespace run_budget_driver_test
