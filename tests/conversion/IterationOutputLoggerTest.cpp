// Per-iteration output files: set-up checks, numbering, contents, and failures that never stop
// the optimization.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ConversionTestSupport.hpp"
#include "conversion/IterationOutputLogger.hpp"
#include "foundation/FoundationTestHelpers.hpp"

using namespace ctest;
namespace fs = std::filesystem;

namespace
{
// Records what it converts; the user output carries the objective value as solution time and the
// number of stages of the run output as total end time upper bound.
struct RecordingConversion
{
  // Held by shared pointer so that each closure made by function() and the test append to one
  // vector, even after the closure has been copied into the callback under test.
  std::shared_ptr<std::vector<UserInput::Input>> inputs = std::make_shared<std::vector<UserInput::Input>>();
  IterationOutputConversion function()
  {
    // The lambda captures this local pointer by value rather than the struct, so it stays valid
    // wherever the callback is kept.
    auto seen = inputs;
    return [seen](UserInput::Input const& input, RuvoOutput::Output const& output) {
      seen->push_back(input);
      UserOutput::Output user;
      user.solutionTime = output.optimizerOutput.objVal;
      // The stage count marks the call: stages(2) passed to the callback must come back as 2.0 in
      // the file, which shows that the stages reach the conversion too.
      user.totalEndTimeUpperBound = static_cast<double>(output.stages.size());
      return user;
    };
  }
};

UserInput::CallbackInput logTo(fs::path const& path)
{
  UserInput::CallbackInput callback;
  callback.logFullOutput = true;
  callback.path = path.string();
  return callback;
}

nlohmann::json readJson(fs::path const& file)
{
  // A missing, empty or truncated file makes parse throw, so a half-written document fails the
  // test instead of yielding default values.
  std::ifstream in(file);
  return nlohmann::json::parse(in);
}

// The elements are default-constructed, since these tests read nothing but their number.
std::vector<RuvoOutput::StageOutput> stages(std::size_t n) { return std::vector<RuvoOutput::StageOutput>(n); }
} // namespace

TEST(IterationOutputLogger, FileNamesCountFromZeroWithAtLeastFourDigits)
{
  EXPECT_EQ(IterationOutputLogger::fileName(0), "user_output_iteration_0000.json");
  EXPECT_EQ(IterationOutputLogger::fileName(37), "user_output_iteration_0037.json");
  // Four is a minimum width, not a limit: 37 is padded to 0037, 9999 just fits, and 10000 takes a
  // fifth digit instead of wrapping or being cut.
  EXPECT_EQ(IterationOutputLogger::fileName(9999), "user_output_iteration_9999.json");
  EXPECT_EQ(IterationOutputLogger::fileName(10000), "user_output_iteration_10000.json");
}

TEST(IterationOutputLogger, SetUpChecksTheSettingsBeforeTouchingTheFileSystem)
{
  RecordingConversion conversion;
  const UserInput::Input input = plantInput();
  const auto logger = std::make_shared<Logger>();
  UserInput::CallbackInput off;
  EXPECT_FALSE(createOutputLogger(off, input, conversion.function(), logger)) << "off, with an empty path";
  // With logging off not even a missing conversion is an error: the caller gets an empty function,
  // which it can test before calling.
  EXPECT_FALSE(createOutputLogger(off, input, IterationOutputConversion(), logger));

  UserInput::CallbackInput noPath;
  noPath.logFullOutput = true;
  EXPECT_EQ(messageOf<InputException>([&] { createOutputLogger(noPath, input, conversion.function(), logger); }),
            "A path must be provided when callback logging is enabled.");

  fndtest::TempDir dir;
  const fs::path file = dir.path() / "occupied";
  // A regular file occupies the path, so no directory can be made there and set-up itself fails,
  // before an iteration has run.
  std::ofstream(file) << "x";
  EXPECT_EQ(messageOf<InputException>([&] { createOutputLogger(logTo(file), input, conversion.function(), logger); }),
            "Could not create callback output directory '" + file.string() + "'.");

  // Without a conversion of run output the files cannot be made: refused at set-up.
  const fs::path waiting = dir.path() / "waiting";
  // A missing conversion is a mistake of the calling program, not of the user's input, hence
  // logic_error instead of InputException. The directory must still be absent afterwards, so this
  // check has to come before the directory is created.
  EXPECT_THROW(createOutputLogger(logTo(waiting), input, IterationOutputConversion(), logger), std::logic_error);
  EXPECT_FALSE(fs::exists(waiting));
}

TEST(IterationOutputLogger, EveryCallWritesTheNextNumberedFile)
{
  fndtest::TempDir dir;
  const fs::path out = dir.path() / "a" / "b";
  fs::create_directories(out);
  // Left by an earlier run, this file must not shift the numbering: the first call still takes
  // number 0 and overwrites it. If "stale" survived, readJson would throw on it below.
  std::ofstream(out / "user_output_iteration_0000.json") << "stale";
  RecordingConversion conversion;
  UserInput::Input input = plantInput();
  auto callback = createOutputLogger(logTo(out), input, conversion.function(), std::make_shared<Logger>());
  ASSERT_TRUE(callback);
  // Changed after the callback was made; the recorded input must still show true, so the callback
  // has to own a copy rather than refer to this variable.
  input.stages[0].treatObjective = false; // the callback keeps the input it was made for

  callback(1.5, stages(1));
  callback(2.5, stages(2));
  auto copy = callback; // copies share the numbering: neither replaces the other's files
  callback(3.5, stages(3));
  copy(4.5, stages(4));

  ASSERT_EQ(conversion.inputs->size(), 4u);
  EXPECT_TRUE(conversion.inputs->front().stages[0].treatObjective);
  const struct
  {
    const char* file;
    double objective;
  } expected[] = {{"user_output_iteration_0000.json", 1.5},
                  {"user_output_iteration_0001.json", 2.5},
                  {"user_output_iteration_0002.json", 3.5},
                  {"user_output_iteration_0003.json", 4.5}};
  for (auto const& e : expected) {
    ASSERT_TRUE(fs::exists(out / e.file)) << e.file;
    const auto document = readJson(out / e.file);
    EXPECT_EQ(document["debug"]["output"]["solutionTime"].get<double>(), e.objective) << e.file;
  }
  // The second call passed two stages, so file 0001 carries 2.0 here beside its objective of 2.5.
  EXPECT_EQ(readJson(out / "user_output_iteration_0001.json")["debug"]["output"]["totalEndTimeUpperBound"].get<double>(),
            2.0);
  EXPECT_FALSE(fs::exists(out / "user_output_iteration_0004.json"));
}

TEST(IterationOutputLogger, AFileThatCannotBeWrittenIsReportedOnceAndTheRunGoesOn)
{
  fndtest::TempDir dir;
  const fs::path out = dir.path() / "iterations";
  RecordingConversion conversion;
  RecordingLogger log;
  auto callback = createOutputLogger(logTo(out), plantInput(), conversion.function(), log.logger);
  ASSERT_TRUE(fs::is_directory(out));
  // Set-up has succeeded and made the directory; removing it now moves the failure into the
  // writing of a single iteration.
  fs::remove_all(out);
  EXPECT_NO_THROW(callback(1.0, stages(1)));
  EXPECT_NO_THROW(callback(2.0, stages(1)));
  // The callback does not make the directory again, so the parent stays empty after both calls.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // Two calls failed but one message is expected: the first failure warns, naming file 0000, and
  // later ones stay silent so that a long run does not flood the log.
  ASSERT_EQ(log.general->messages.size(), 1u);
  const auto& warning = log.general->messages[0];
  EXPECT_EQ(warning.level, OutputChannel::WARNING);
  EXPECT_NE(warning.text.find((out / "user_output_iteration_0000.json").string()), std::string::npos) << warning.text;

  // A failing conversion uses its number up as well.
  fs::create_directories(out);
  IterationOutputConversion failing = [](UserInput::Input const&, RuvoOutput::Output const& output) {
    if (output.optimizerOutput.objVal < 0.0) {
      throw std::runtime_error("no output for negative objectives");
    }
    return UserOutput::Output();
  };
  RecordingLogger log2;
  auto second = createOutputLogger(logTo(out), plantInput(), failing, log2.logger);
  // The objective -1.0 makes the conversion throw after number 0 has been taken, so the next good
  // call writes 0001 and the gap shows which iteration is missing.
  second(-1.0, stages(1));
  second(1.0, stages(1));
  EXPECT_FALSE(fs::exists(out / "user_output_iteration_0000.json"));
  EXPECT_TRUE(fs::exists(out / "user_output_iteration_0001.json"));
  ASSERT_EQ(log2.general->messages.size(), 1u);
  EXPECT_NE(log2.general->messages[0].text.find("no output for negative objectives"), std::string::npos);
}

TEST(IterationOutputLogger, AFileThatDoesNotFitLeavesNothingBehind)
{
  // A file size limit fails the writes as a full disk does, after the first bytes.
  fndtest::TempDir dir;
  const fs::path out = dir.path() / "iterations";
  RecordingConversion conversion;
  RecordingLogger log;
  auto callback = createOutputLogger(logTo(out), plantInput(), conversion.function(), log.logger);
  {
    // The inner block bounds the life of the limit: 16 bytes are less than one document needs, and
    // the second call below must run without it.
    const fndtest::FileSizeLimit limit(16);
    callback(1.0, stages(1));
  }
  EXPECT_TRUE(fs::is_empty(out)) << "a partial file or a temporary one was left";
  ASSERT_EQ(log.general->messages.size(), 1u);
  const std::string& warning = log.general->messages[0].text;
  // The part in brackets ends with the system's text for EFBIG, the error a write gets when it
  // would pass the file size limit.
  EXPECT_NE(warning.find("'" + (out / "user_output_iteration_0000.json").string() + "' could not be written (writing "
                         "it failed: File too large)"),
            std::string::npos)
      << warning;

  // With room again the next file is written whole, and only it is there.
  callback(2.0, stages(1));
  // Directory order is unspecified, but the comparison needs no sorting because exactly one entry
  // is expected.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(out)) {
    files.push_back(entry.path().filename());
  }
  // The failed write used up number 0, so the first file that fits is 0001.
  EXPECT_EQ(files, std::vector<fs::path>{"user_output_iteration_0001.json"});
  EXPECT_EQ(readJson(out / "user_output_iteration_0001.json")["debug"]["output"]["solutionTime"].get<double>(), 2.0);
}
