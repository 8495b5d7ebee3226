// Runs and reports that run out of memory. This suite replaces the global allocation functions, so
// it is an executable of its own: an armed countdown makes the n-th allocation from then on throw
// std::bad_alloc, once.
//
// - A formatter whose text cannot grow throws; it never hands out a part of its text.
// - An output JSON document that cannot be rendered is logged on channel 0 and the run keeps its
//   result and flag.
// - An allocation that fails after the main run (in the output conversion of an adaptive run with
//   its history, among others) never leaves runRuvo: the run ends FAILED with a message.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "support/ReplacedAllocation.hpp"

#include "RunLogger.hpp"
#include "driver/RunRuvo.hpp"
#include "problems/ExampleProblems.hpp"
#include "reporting/JsonFormatter.hpp"
#include "reporting/OutputJsonDocument.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace
{
using dtest::modelDir;
using Flag = UserOutput::OptimizerOutput::ResultFlag;

// A logger that calls `onSend` before it routes a message (text: the message; null for a
// formatter).
class WatchingLogger : public Logger
{
public:
  std::function<void(int channel, const std::string* text)> onSend;
  std::function<void(int channel)> afterFormatter;

  void sendMessage(LoggingChannel channel, OutputChannel::VerbosityLevel level, const std::string& text) override
  {
    if (onSend) {
      onSend(channel, &text);
    }
    Logger::sendMessage(channel, level, text);
  }
  void sendMessage(LoggingChannel channel, OutputChannel::VerbosityLevel level, OutputFormatter& formatter) override
  {
    if (onSend) {
      onSend(channel, nullptr);
    }
    Logger::sendMessage(channel, level, formatter);
    if (afterFormatter) {
      afterFormatter(channel);
    }
  }
};

struct Watched
{
  std::shared_ptr<WatchingLogger> logger = std::make_shared<WatchingLogger>();
  std::map<int, std::shared_ptr<ptest::CaptureChannel>> channels;
  Watched()
  {
    for (int c : {0, 7}) {
      channels[c] = std::make_shared<ptest::CaptureChannel>();
      logger->setLoggingChannel(c, channels[c]);
    }
  }
  std::string text(int c) const { return dtest::joined(*channels.at(c)); }
};

UserInput::Input carSimulation()
{
  UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
  examples::useZoltAndIpopt(input, 1e-8, 1e-8);
  input.runningMode = UserInput::Input::SIMULATION;
  input.integratorInput.order = UserInput::IntegratorInput::ZEROTH;
  input.stages[0].integrator.plotGridResolution = 400;
  return input;
}

// Two runs of grid adaptation, without a final integration: the output carries their history.
UserInput::Input carAdaptation()
{
  UserInput::Input input = examples::carLeastEnergy(modelDir(), 4);
  examples::useZoltAndIpopt(input, 1e-8, 1e-8);
  input.optimizerInput.optimizerOptions["print_level"] = "0";
  input.optimizerInput.optimizerOptions["sb"] = "yes";
  input.optimizerInput.adaptationOptions.adaptStrategy = UserInput::AdaptationOptions::ADAPTATION;
  input.stages[0].integrator.parameters[0].grids[0].adapt.maxAdaptSteps = 2;
  input.stages[0].integrator.parameters[0].grids[0].adapt.adaptWave.maxRefinementLevel = 4;
  input.stages[0].integrator.parameters[0].grids[0].adapt.adaptWave.minRefinementLevel = 2;
  input.finalIntegration = false;
  return input;
}

// One state on `points` points: its document is some 90 characters a point.
UserOutput::Output bigOutput(int points)
{
  UserOutput::Output out;
  UserOutput::StageOutput stage;
  UserOutput::StateOutput state;
  state.name = "x";
  for (int k = 0; k < points; ++k) {
    state.grid.timePoints.push_back(k * 1e-4);
    state.grid.values.push_back(1.0 / (k + 1.0));
  }
  stage.integrator.states = {state};
  out.stages = {stage};
  return out;
}
} // namespace

TEST(OutOfMemory, AFormatterWhoseTextCannotGrowThrowsAndNeverGivesAPartOfIt)
{
  const UserOutput::Output out = bigOutput(2000);
  const long before = alloctest::allocations;
  const std::string whole = JsonFormatter(out).toString();
  const long needed = alloctest::allocations - before;
  ASSERT_GT(whole.size(), 100000u);
  int failed = 0;
  for (long n = 0; n < needed; ++n) {
    JsonFormatter formatter(out);
    alloctest::allocationsUntilFailure = n;
    try {
      const std::string text = formatter.toString();
      EXPECT_EQ(text.size(), whole.size()) << "allocation " << n;
      EXPECT_TRUE(text == whole) << "allocation " << n;
    } catch (const std::bad_alloc&) {
      ++failed;
    }
    alloctest::allocationsUntilFailure = -1;
  }
  // The countdown met every allocation of the rendering but the ones it made before the copy.
  EXPECT_GT(failed, 0);
}

TEST(OutOfMemory, AJsonFileIsWrittenWholeOrLeftAsItWas)
{
  const UserOutput::Output out = bigOutput(500);
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("ruvo_out_of_memory_" + std::to_string(::getpid()) + ".json");
  const auto read = [&file] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto writeOld = [&file] { std::ofstream(file) << "the previous document"; };
  convertUserOutputToXmlJson(file.string(), out);
  const std::string whole = read();
  ASSERT_GT(whole.size(), 40000u);
  writeOld();
  const long before = alloctest::allocations;
  convertUserOutputToXmlJson(file.string(), out);
  const long needed = alloctest::allocations - before;
  for (long n = 0; n < needed; ++n) {
    writeOld();
    alloctest::allocationsUntilFailure = n;
    try {
      convertUserOutputToXmlJson(file.string(), out);
      alloctest::allocationsUntilFailure = -1;
      EXPECT_TRUE(read() == whole) << "allocation " << n << ": " << read().size() << " characters";
    } catch (const std::exception&) {
      alloctest::allocationsUntilFailure = -1;
      EXPECT_EQ(read(), "the previous document") << "allocation " << n;
    }
  }
  std::filesystem::remove(file);
}

TEST(OutOfMemory, AnOutputDocumentThatCannotBeRenderedIsLoggedAndTheRunKeepsItsResult)
{
  const UserInput::Input input = carSimulation();
  // The allocations of the rendering of channel 7's document.
  long needed = 0;
  {
    Watched run;
    long start = 0;
    run.logger->onSend = [&](int channel, const std::string* text) {
      if (channel == 7 && text == nullptr) {
        start = alloctest::allocations;
      }
    };
    run.logger->afterFormatter = [&](int channel) {
      if (channel == 7) {
        needed = alloctest::allocations - start;
      }
    };
    const UserOutput::Output out = runRuvo(input, run.logger);
    ASSERT_EQ(out.optimizerOutput.resultFlag, Flag::OK);
    ASSERT_FALSE(run.text(7).empty());
  }
  ASSERT_GT(needed, 12);
  // The last allocations are the growth of the text and its copies.
  for (long n = needed - 12; n < needed; ++n) {
    Watched run;
    run.logger->onSend = [n](int channel, const std::string* text) {
      if (channel == 7 && text == nullptr) {
        alloctest::allocationsUntilFailure = n;
      }
    };
    const UserOutput::Output out = runRuvo(input, run.logger);
    alloctest::allocationsUntilFailure = -1;
    EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::OK) << n;
    EXPECT_TRUE(run.text(7).empty()) << "allocation " << n << ": " << run.text(7).size() << " characters";
    EXPECT_NE(run.text(0).find("The output JSON document could not be written on channel 7: not enough memory "
                               "(std::bad_alloc)"),
              std::string::npos)
        << "allocation " << n;
  }
}

TEST(OutOfMemory, AnAllocationThatFailsAfterTheMainRunNeverLeavesRunRuvo)
{
  const UserInput::Input input = carAdaptation();
  const auto mainRunEnds = [](const std::string* text) {
    return text != nullptr && text->rfind("Rhs calls (cumulative): ", 0) == 0;
  };
  // The allocations from the end of the main run to the solution time, which follows the
  // conversion of the output.
  long window = 0;
  {
    Watched run;
    long start = 0;
    run.logger->onSend = [&](int channel, const std::string* text) {
      if (channel == 0 && mainRunEnds(text)) {
        start = alloctest::allocations;
      }
      if (channel == 0 && text != nullptr && text->rfind(" Solution time", 0) == 0) {
        window = alloctest::allocations - start;
      }
    };
    const UserOutput::Output out = runRuvo(input, run.logger);
    ASSERT_EQ(out.optimizerOutput.resultFlag, Flag::OK) << run.text(0);
    ASSERT_EQ(out.solutionHistory.size(), 2u);
  }
  ASSERT_GT(window, 100);
  int conversions = 0;
  for (int step = 0; step < 10; ++step) {
    const long n = window * step / 10;
    Watched run;
    run.logger->onSend = [&](int channel, const std::string* text) {
      if (channel == 0 && mainRunEnds(text)) {
        alloctest::allocationsUntilFailure = n;
      }
    };
    UserOutput::Output out;
    EXPECT_NO_THROW(out = runRuvo(input, run.logger)) << "allocation " << n;
    alloctest::allocationsUntilFailure = -1;
    EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::FAILED) << "allocation " << n << "\n" << run.text(0);
    EXPECT_NE(run.text(0).find("not enough memory (std::bad_alloc)"), std::string::npos)
        << "allocation " << n << "\n" << run.text(0);
    if (run.text(0).find("The output could not be converted") != std::string::npos) {
      ++conversions;
      // What could be kept: the stages of the last run, without the history.
      EXPECT_EQ(out.stages.size(), 1u) << "allocation " << n;
      EXPECT_TRUE(out.solutionHistory.empty()) << "allocation " << n;
    }
  }
  EXPECT_GT(conversions, 0);
}
