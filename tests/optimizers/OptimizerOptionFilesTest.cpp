// Solver options files: reading normalised option lines, merging user options, writing
// the file, and refusing what must not reach or stay in it.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "NlpTestSupport.hpp"
#include "foundation/FoundationTestHelpers.hpp"
#include "optimizers/GenericOptimizer.hpp"

namespace optimizer_option_files_test {

using namespace optest;

namespace
{
// Gives the tests an object on which the option file methods can be called directly. The circle
// problem fills the base class constructor's argument and plays no part in what is read or
// written.
class Files : public GenericOptimizerWithOptimizationProblem
{
public:
  Files() : GenericOptimizerWithOptimizationProblem(FakeProblem(circle()).problem) {}
  // Throws so that a test which reached the solver would fail instead of passing on a made-up
  // result.
  RuvoOutput::OptimizerOutput solve() override { throw std::logic_error("not solved here"); }
};

// Returns the whole file byte for byte. A file that cannot be opened gives an empty string, so a
// comparison with the expected text fails without an exception.
std::string readFile(std::filesystem::path const& path)
{
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Opening truncates an older file, and the temporary stream is closed at the end of the statement,
// so the text can be read back straight afterwards.
void writeFile(std::filesystem::path const& path, std::string const& text) { std::ofstream(path) << text; }

// Compared exactly with what the writer produces. Begin takes the place of the first line, which
// the reader drops, and the asterisk lines are skipped as comments.
const std::string header = "Begin\n"
                           "* This file includes the optimizer options set in the '.config'-file\n"
                           "* and options that might have been added in UserInput.\n"
                           "* If there was no '.config'-file, standard options were added.\n";
} // namespace

TEST(OptimizerOptionFiles, ReadingGivesNormalisedLinesBetweenTheFirstAndTheLast)
{
  struct Case
  {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  // The reader drops the first and last non-blank line by position, whatever they say. In the case
  // without Begin, "Major iterations limit 5" stands in its place and is lost, End is dropped as
  // the last line, and "verify level 3" is left.
  const std::vector<Case> cases = {
      {"nothing between Begin and End", "Begin\nEnd\n", {}},
      {"one line only", "  Major iterations limit 5\n", {}},
      {"two lines only", "Begin\nMajor iterations limit 5\n", {}},
      {"without Begin the first option is lost", "Major iterations limit 5\nVerify level 3\nEnd\n", {"verify level 3"}},
      {"without End the last option is lost", "Begin\nA 1\nB 2\n", {"a 1"}},
      {"blanks, case and a trailing comment", "Begin\n   Major   Optimality\tTolerance   1E-6  *  stop  here\nEnd\n",
       {"major optimality tolerance 1e-6"}},
      {"a number with an asterisk attached loses the whole word", "Begin\nIterations limit 500*\nEnd\n",
       {"iterations limit"}},
      {"lines of asterisks and comment lines are skipped", "Begin\n*****\n* Verify level 9\nVerify level 3\nEnd\n",
       {"verify level 3"}},
      {"blank lines anywhere change nothing", "\n \nBegin\n\nA 1\n\t\n\nB 2\nEnd\n\n", {"a 1", "b 2"}},
      {"carriage returns are white space", "Begin\r\nA 1\r\nEnd\r\n", {"a 1"}},
      {"duplicates are kept in order", "Begin\nA 1\nA 2\nEnd", {"a 1", "a 2"}}};
  fndtest::TempDir dir;
  Files files;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is the same for all cases, which works because writeFile replaces the text of the
    // case before.
    const auto path = dir.path() / "options.config";
    writeFile(path, c.text);
    EXPECT_EQ(files.getOptimizerOptions(path.c_str()), c.lines);
  }
  // A directory must raise an error and not pass for a file without options.
  EXPECT_THROW(files.getOptimizerOptions(dir.path().c_str()), std::runtime_error);
}

TEST(OptimizerOptionFiles, MergingLetsUserEntriesWinAndMaximizeBeatMinimize)
{
  Files files;
  std::map<std::string, std::string> fileOptions = {{"major iterations limit", "100"}, {"minimize", ""}};
  // Keys are compared exactly, so "500" replaces the file's "100" while the capitalised spelling
  // becomes an entry of its own. Merging does not normalise names.
  files.matchOptimizerOptions(fileOptions, {{"major iterations limit", "500"}, {"Major Iterations Limit", "7"}});
  EXPECT_EQ(fileOptions, (std::map<std::string, std::string>{
                             {"Major Iterations Limit", "7"}, {"major iterations limit", "500"}, {"minimize", ""}}));
  // Goes on with the merged map from above, which still holds minimize. The user's maximize has to
  // remove it, not just stand beside it.
  files.matchOptimizerOptions(fileOptions, {{"maximize", ""}});
  EXPECT_EQ(fileOptions.count("minimize"), 0u);
  EXPECT_EQ(fileOptions.count("maximize"), 1u);

  // The opposite direction is the exception to user entries winning: a maximize from the file
  // stays and the user's minimize is discarded.
  std::map<std::string, std::string> both = {{"maximize", ""}};
  files.matchOptimizerOptions(both, {{"minimize", ""}});
  EXPECT_EQ(both, (std::map<std::string, std::string>{{"maximize", ""}}));
}

TEST(OptimizerOptionFiles, WritingGivesTheOptionsFileFormatThatReadsBack)
{
  fndtest::TempDir dir;
  Files files;
  const auto path = dir.path() / "npsol2.config";
  // No options still gives a complete file, with header and End.
  files.writeOptimizerOptions(path.c_str(), {});
  EXPECT_EQ(readFile(path), header + "End\n");

  // An existing file is replaced.
  const std::map<std::string, std::string> options = {{"Major Iterations Limit", "500"}, {"Verify level", "-1"},
                                                      {"feasibility   tolerance", "1e-8"}};
  files.writeOptimizerOptions(path.c_str(), options);
  // Names and values are written as given, in key order. Upper case sorts before lower case, so
  // "Verify level" precedes "feasibility".
  EXPECT_EQ(readFile(path), header +
                                "  Major Iterations Limit\t500\n"
                                "  Verify level\t-1\n"
                                "  feasibility   tolerance\t1e-8\n"
                                "End\n");
  // Normalising happens on reading: case is folded, and the tab and repeated blanks shrink to one
  // blank.
  EXPECT_EQ(files.getOptimizerOptions(path.c_str()),
            (std::vector<std::string>{"major iterations limit 500", "verify level -1", "feasibility tolerance 1e-8"}));
}

TEST(OptimizerOptionFiles, OptionsWithControlCharactersAreNeverWritten)
{
  fndtest::TempDir dir;
  Files files;
  CapturingLogger log;
  files.setLogger(log.logger);
  const auto path = dir.path() / "npsol2.config";
  // Written as it stands, the first value would add a line that reads back as a separate option,
  // "verify level 3". The nul value is given with its length 3, since a plain literal would end at
  // the zero byte, and is split in two because "\02" would be one octal escape.
  files.writeOptimizerOptions(path.c_str(), {{"Major Iterations Limit", "500\nVerify level 3"},
                                             {"derivative\rlevel", "3"},
                                             {"tab\tname", "1"},
                                             {"nul", std::string("1\0" "2", 3)},
                                             {"print level", "10"}});
  EXPECT_EQ(readFile(path), header + "  print level\t10\nEnd\n");
  const std::string warnings = log.channel0();
  // The line break appears escaped in the message, so the warning itself stays on one line.
  EXPECT_NE(warnings.find("warning: option 'Major Iterations Limit' with value '500\\nVerify level 3' holds a "
                          "control character and is not written to " +
                          path.string() + "\n"),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("'derivative\\rlevel'"), std::string::npos);
  EXPECT_NE(warnings.find("'tab\\tname'"), std::string::npos);
  EXPECT_NE(warnings.find("'1\\x002'"), std::string::npos);
  // One warning for each of the four refused options and none for "print level".
  EXPECT_EQ(log.general->texts.size(), 4u);
}

TEST(OptimizerOptionFiles, AFileThatCannotBeWrittenIsAnErrorAndLeavesNoStaleFile)
{
  fndtest::TempDir dir;
  Files files;
  const std::map<std::string, std::string> options = {{"major iterations limit", "500"}};

  // The parent directory does not exist, so the file cannot be opened, and the writer must not
  // create the directory.
  const auto missing = dir.path() / "no such directory" / "npsol2.config";
  EXPECT_THROW(files.writeOptimizerOptions(missing.c_str(), options), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(missing));

  // A write that fails after the old file was truncated: the partial file is removed, so no old or
  // half-written options are read later.
  const auto stale = dir.path() / "npsol2.config";
  files.writeOptimizerOptions(stale.c_str(), {{"old option", "1"}});
  ASSERT_TRUE(std::filesystem::exists(stale));
  rlimit saved{};
  // The limit applies to the whole process, so the old value is kept and put back below. Lowering
  // just the soft limit leaves the hard one in place, which allows raising it again without
  // privileges.
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // 16 bytes is less than the header, so the write fails after the old content is gone.
  small.rlim_cur = 16;
  // Passing the limit raises SIGXFSZ, which ends the process by default. Ignored, it turns into a
  // failed write that the stream can report.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  try {
    files.writeOptimizerOptions(stale.c_str(), options);
    ADD_FAILURE() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(std::string(e.what()), "Could not write the optimizer options file '" + stale.string() + "'");
  }
  // The limit goes back before the signal handler, so no write can meet the small limit with the
  // default action restored.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(std::filesystem::exists(stale));

  // A device that fails every write is reported and, being no file of ours, left alone.
  if (std::filesystem::exists("/dev/full")) {
    // This device opens normally and fails on writing with "no space left", so the error comes
    // from the write and not from the open.
    EXPECT_THROW(files.writeOptimizerOptions("/dev/full", options), std::runtime_error);
    // With enough rights the cleanup after a failed write could really delete the device node,
    // hence this check.
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
  }
}

} // namespace optimizer_option_files_test
