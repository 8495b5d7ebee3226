/*
 * Covers the encoding beneath the input and output documents, from placing one value in a tree to
 * replacing a file on disk. The first tests use json_put, which builds nested objects from dotted
 * paths. The next ones fix the printed text, including indentation, key order, numbers and
 * escapes. The file tests run in a temporary directory and compare each file with what the stream
 * writer prints for the same data, then check that errors are reported and that a failed
 * enumeration leaves existing content alone.
 */
#include "reporting/EnumException.hpp"
#include "reporting/InputJsonDocument.hpp"
#include "reporting/JsonPut.hpp"
#include "reporting/OutputJsonDocument.hpp"

#include "ReportingTestSupport.hpp"
#include "foundation/FoundationTestHelpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using nlohmann::json;
using reptest::readFile;

// A leading or doubled dot produces an empty key, but a trailing dot adds none: "a.b." reaches the
// same place as "a.b". An empty path has no key at all and sets the tree itself.
TEST(JsonPut, SplitsThePathAtEveryDot)
{
  const struct
  {
    std::string path;
    json expected;
  } cases[] = {
      {"a.b.c", {{"a", {{"b", {{"c", 1}}}}}}},
      {"a.b.", {{"a", {{"b", 1}}}}},
      {".a", {{"", {{"a", 1}}}}},
      {"a..b", {{"a", {{"", {{"b", 1}}}}}}},
      {"", 1},
  };
  for (const auto& c : cases) {
    // The tree starts as null, and the objects along the path are created on the way down.
    json tree;
    json_put(tree, c.path, 1);
    EXPECT_EQ(tree, c.expected) << c.path;
  }
}

TEST(JsonPut, AddsBesideExistingMembersAndReplacesWhatThePathReaches)
{
  json tree;
  json_put(tree, "a.x", 1);
  json_put(tree, "a.y", "s");
  EXPECT_EQ(tree, (json{{"a", {{"x", 1}, {"y", "s"}}}}));
  // A path that ends at an existing object replaces it whole, so x and y are gone afterwards.
  json_put(tree, "a", json::array({1, 2}));
  EXPECT_EQ(tree, (json{{"a", {1, 2}}}));
  json_put(tree, "", json::object());
  EXPECT_EQ(tree, json::object());
}

// Descending through a number, string, boolean or array would lose that value, so it is an error.
// Null is not among the cases, because a null turns into an object, as the tests above rely on.
TEST(JsonPut, RefusesToDescendIntoAValueThatIsNoObject)
{
  const struct
  {
    json member;
    std::string typeName;
  } cases[] = {{1, "number"}, {2.5, "number"}, {"text", "string"}, {true, "boolean"},
               {json::array(), "array"}};
  for (const auto& c : cases) {
    json tree{{"a", c.member}};
    try {
      json_put(tree, "a.b", 2);
      ADD_FAILURE() << c.typeName;
    } catch (const json::type_error& error) {
      // 305 is the library's error for using a string key on a value that is not an object.
      EXPECT_EQ(error.id, 305);
      EXPECT_NE(std::string(error.what()).find(c.typeName), std::string::npos) << error.what();
    }
    // The refused call must leave the value that was in the way unchanged.
    EXPECT_EQ(tree, (json{{"a", c.member}}));
  }
}

TEST(EnumException, IsAnInputExceptionWithTheValueAndTheEnumerationName)
{
  const EnumException error("7", "RunningMode");
  EXPECT_STREQ(error.what(), "7 is no member of enum RunningMode");
  // Handlers that catch InputException therefore receive enumeration errors too.
  EXPECT_NE(dynamic_cast<const InputException*>(&error), nullptr);
}

// The document of a default output without stages, byte for byte.
TEST(JsonDocumentText, IsIndentedByFourWithKeysInByteOrderAndNoFinalNewline)
{
  std::ostringstream stream;
  createPropertyTree_Output(stream, UserOutput::Output());
  // The comparison covers the whole text, so a newline after the last brace would fail it. Empty
  // lists appear as objects that hold only their size.
  EXPECT_EQ(stream.str(), R"({
    "debug": {
        "output": {
            "finalIntegration": true,
            "integratorOutput": {
                "integrationOrder": "ZEROTH",
                "integratorType": "ZOLT"
            },
            "optimizerOutput": {
                "globalConstraints": {
                    "globalConstraintsSize": 0
                },
                "intermConstrVio": 0.0,
                "linearConstraints": {
                    "linearConstraintsSize": 0
                },
                "objVal": 0.0,
                "optimizerType": "SNOPT",
                "resultFlag": "FAILED",
                "secondOrder": {
                    "compositeAdjoints": {
                        "compositeAdjointsSize": 0
                    },
                    "constParamHessian": {
                        "constParamHessianSize": 0
                    },
                    "indicesHessian": {
                        "indicesHessianSize": 0
                    },
                    "values": {
                        "valuesSize": 0
                    }
                }
            },
            "runningMode": "SINGLE_SHOOTING",
            "solutionHistory": {
                "solutionHistorySize": 0
            },
            "solutionTime": 0.0,
            "stages": {
                "stagesSize": 0
            },
            "totalEndTimeLowerBound": -1e+300,
            "totalEndTimeUpperBound": 1e+300
        }
    }
})");
}

// JSON has no form for NaN or infinity, so both are printed as null. Whole numbers keep their
// ".0", and 0.9 is printed in its short form and not with all its binary digits.
TEST(JsonDocumentText, NumbersAndStringsFollowTheJsonForms)
{
  UserOutput::Output output;
  output.solutionTime = std::numeric_limits<double>::quiet_NaN();
  output.optimizerOutput.objVal = std::numeric_limits<double>::infinity();
  output.optimizerOutput.intermConstrVio = 1e-10;
  output.totalEndTimeUpperBound = 0.9;
  output.totalEndTimeLowerBound = 1.0;
  UserOutput::StageOutput stage;
  // The literal is split after \xa9 because a hex escape takes in every hex digit that follows,
  // and the "a" of "actor" is one.
  stage.eso.model = "r\xc3\xa9" "actor \"A\"\\\t";
  output.stages.push_back(stage);
  std::ostringstream stream;
  createPropertyTree_Output(stream, output);
  const std::string text = stream.str();
  EXPECT_NE(text.find("\"solutionTime\": null"), std::string::npos);
  EXPECT_NE(text.find("\"objVal\": null"), std::string::npos);
  EXPECT_NE(text.find("\"intermConstrVio\": 1e-10"), std::string::npos);
  // This key sorts last in its object, so a newline follows the value. The lower bound below is
  // followed by another member and thus by a comma.
  EXPECT_NE(text.find("\"totalEndTimeUpperBound\": 0.9\n"), std::string::npos);
  EXPECT_NE(text.find("\"totalEndTimeLowerBound\": 1.0,"), std::string::npos);
  EXPECT_NE(text.find("\"model\": \"r\xc3\xa9" "actor \\\"A\\\"\\\\\\t\""), std::string::npos);
}

// The width of 17 must not become the indentation, which stays at four fill characters per level.
// The width ends up at 0, as after other formatted output.
TEST(JsonDocumentText, UsesTheStreamsFillCharacterAndResetsItsWidth)
{
  std::ostringstream stream;
  stream.fill('.');
  stream.width(17);
  createPropertyTree_Output(stream, UserOutput::Output());
  EXPECT_EQ(stream.width(), 0);
  EXPECT_EQ(stream.str().substr(0, 32), "{\n....\"debug\": {\n........\"output");
}

TEST(JsonDocumentText, ListItemsArePrintedInByteOrderOfTheirKeys)
{
  UserOutput::Output output;
  // Eleven items are the fewest that give a two-digit index, which is where byte order and numeric
  // order part: stages_10 comes before stages_2.
  output.stages.resize(11);
  std::ostringstream stream;
  createPropertyTree_Output(stream, output);
  const std::string text = stream.str();
  std::vector<std::size_t> positions;
  for (const char* key : {"\"stagesSize\"", "\"stages_0\"", "\"stages_1\"", "\"stages_10\"",
                          "\"stages_2\"", "\"stages_9\""}) {
    // The quotes belong to the search text, so "stages_1" cannot match inside "stages_10".
    positions.push_back(text.find(key));
    // Stops the test here, because npos is the largest position and a missing last key would still
    // look sorted.
    ASSERT_NE(positions.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
}

// Each test gets a new fixture object and with it its own directory, so the tests that list the
// directory see only files of their own.
class JsonDocumentFile : public ::testing::Test
{
protected:
  std::string pathOf(const std::string& name) const { return (m_dir.path() / name).string(); }

  fndtest::TempDir m_dir;
};

TEST_F(JsonDocumentFile, HoldsExactlyWhatTheStreamPrinterWrites)
{
  const UserOutput::Output output = reptest::makeOutput();
  const std::string outputPath = pathOf("output.json");
  convertUserOutputToXmlJson(outputPath, output);
  std::ostringstream outputText;
  createPropertyTree_Output(outputText, output);
  EXPECT_EQ(readFile(outputPath), outputText.str());

  const UserInput::Input input = reptest::makeInput();
  const std::string inputPath = pathOf("input.json");
  // The temporary stream closes at the end of the statement, so the old text is on disk before the
  // call. Any of it left behind the new document would break the comparison.
  std::ofstream(inputPath) << "older and longer content that must disappear";
  convertUserInputToXmlJson(inputPath, input);
  std::ostringstream inputText;
  createPropertyTree_Input(inputText, input);
  EXPECT_EQ(readFile(inputPath), inputText.str());
}

TEST_F(JsonDocumentFile, AFileThatCannotBeOpenedIsAnErrorNamingIt)
{
  // The parent directory does not exist, and the writer must report that and not create it.
  const std::string missingDirectory = pathOf("missing/output.json");
  try {
    convertUserOutputToXmlJson(missingDirectory, UserOutput::Output());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(missingDirectory), std::string::npos) << error.what();
  }
  EXPECT_FALSE(std::filesystem::exists(missingDirectory));

  // A directory cannot be opened as a file either.
  EXPECT_THROW(convertUserInputToXmlJson(m_dir.path().string(), reptest::makeInput()),
               std::runtime_error);
}

// On Linux, /dev/full opens normally and fails each write as if the disk were full. Since file
// streams buffer, such an error may show up only on flushing or closing, so checking the opening
// alone would miss it.
TEST_F(JsonDocumentFile, AFailedWriteIsAnErrorNamingTheFile)
{
  if (!std::filesystem::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  try {
    convertUserOutputToXmlJson("/dev/full", reptest::makeOutput());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("/dev/full"), std::string::npos) << error.what();
  }
  EXPECT_THROW(convertUserInputToXmlJson("/dev/full", reptest::makeInput()), std::runtime_error);
}

TEST_F(JsonDocumentFile, BytesThatAreNotUtf8BecomeReplacementCharacters)
{
  // A model path or variable name with bytes that are not UTF-8 must not make a finished run's
  // documents fail: each such byte is printed as U+FFFD.
  const std::string replacement = "\xEF\xBF\xBD";
  UserOutput::Output output = reptest::makeOutput();
  output.stages[0].integrator.states[0].name = "x\xff";
  // 0xC3 announces a two-byte character, but "(" cannot continue it. Only the first byte is
  // replaced, and the parenthesis survives.
  output.stages[0].eso.model = "/models/\xc3(reactor.so";
  const std::string path = pathOf("output.json");
  std::ofstream(path) << "old";
  convertUserOutputToXmlJson(path, output);
  const json written = json::parse(readFile(path));
  const json& stage = written.at("debug").at("output").at("stages").at("stages_0");
  EXPECT_EQ(stage.at("integrator").at("states").at("states_0").at("name"), "x" + replacement);
  EXPECT_EQ(stage.at("eso").at("model"), "/models/" + replacement + "(reactor.so");

  std::ostringstream stream;
  createPropertyTree_Output(stream, output);
  EXPECT_EQ(stream.str(), readFile(path));

  UserInput::Input input = reptest::makeInput();
  // Here the two-byte character is cut off by the end of the string. The name below holds a
  // continuation byte with no start byte before it.
  input.callback.path = "\xc3";
  input.stages[0].integrator.parameters[0].name = "u\x80v";
  std::ostringstream inputStream;
  createPropertyTree_Input(inputStream, input);
  const json inputDocument = json::parse(inputStream.str());
  const json& in = inputDocument.at("debug").at("input");
  EXPECT_EQ(in.at("callback").at("path"), replacement);
  EXPECT_EQ(in.at("stages").at("stages_0").at("integrator").at("parameters").at("parameters_0").at(
                "name"),
            "u" + replacement + "v");
}

// Names of the files in `directory`.
std::vector<std::string> filesIn(const std::filesystem::path& directory)
{
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order, so the names are sorted to be comparable with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(JsonDocumentFile, AnEnumerationErrorLeavesAnExistingFileAsItWas)
{
  UserOutput::Output output;
  // 6 is not a member of ResultFlag, so the conversion fails while the old file is already in
  // place.
  output.optimizerOutput.resultFlag = static_cast<UserOutput::OptimizerOutput::ResultFlag>(6);
  const std::string path = pathOf("output.json");
  std::ofstream(path) << "the previous run's document";
  try {
    convertUserOutputToXmlJson(path, output);
    ADD_FAILURE() << "no error";
  } catch (const EnumException& error) {
    EXPECT_STREQ(error.what(), "6 is no member of enum ResultFlag");
  }
  EXPECT_EQ(readFile(path), "the previous run's document");

  UserInput::Input input = reptest::makeInput();
  input.runningMode = static_cast<UserInput::Input::RunningMode>(9);
  // No file exists at this path yet, so the listing at the end would reveal one created before the
  // error.
  const std::string inputPath = pathOf("input.json");
  EXPECT_THROW(convertUserInputToXmlJson(inputPath, input), EnumException);
  // Nothing was created, and no temporary file is left behind.
  EXPECT_EQ(filesIn(m_dir.path()), std::vector<std::string>{"output.json"});
}

// Writes through a symbolic link. Putting a new file in the link's place would turn the link into
// a regular file and leave the target with its old text, so the document has to reach the target
// itself.
TEST_F(JsonDocumentFile, ReplacingAFileKeepsItsLinkAndPermissions)
{
  namespace fs = std::filesystem;
  const fs::path target = m_dir.path() / "target.json";
  const fs::path link = m_dir.path() / "link.json";
  std::ofstream(target) << "old";
  // Limits access to the owner, so that a replacement created with ordinary default permissions
  // would normally be noticed below.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(target, link);

  const UserOutput::Output output = reptest::makeOutput();
  convertUserOutputToXmlJson(link.string(), output);
  std::ostringstream expected;
  createPropertyTree_Output(expected, output);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFile(target.string()), expected.str());
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Just the link and its target may remain, with no temporary file beside them.
  EXPECT_EQ(filesIn(m_dir.path()), (std::vector<std::string>{"link.json", "target.json"}));
}

} // namespace
