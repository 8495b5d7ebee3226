// The access helpers of the readers: dotted paths, optional numbers and the stored map entries.
#include "python/json_readers/JsonReaders.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace
{

using nlohmann::json;

// Runs four helpers over fixed tables: json_get follows a dotted path or throws, json_getOptional
// yields a number or nothing, and splitOptionEntry and splitIndexEntry cut a stored text at its
// first bar. The path tests share this constant document, whose values differ in type so that real
// numbers can be told from text, flags and null. Nothing else is shared, so the tests can run in
// any order.
const json document = json::parse(R"({
  "debug": {"input": {"totalEndTimeLowerBound": 2.5, "list": [1, 2], "": {"x": 7}}},
  "numbers": {"int": 3, "half": 0.5, "null": null, "text": "3", "flag": true, "array": [1]}
})");

TEST(JsonGet, FollowsDottedPathsAsGetlineCutsThem)
{
  // getline yields no piece for an empty text and none after a final dot, so "" stays at the root
  // and "debug.input." stops at input.
  EXPECT_EQ(json_get(document, ""), document);
  EXPECT_EQ(json_get(document, "debug.input."), json_get(document, "debug.input"));
  EXPECT_EQ(json_get(document, "debug.input.totalEndTimeLowerBound"), 2.5);
  // A dot at the start or two dots in a row name the empty member.
  EXPECT_EQ(json_get(document, "debug.input..x"), 7);
  // A copy: changing it leaves the document as it was.
  json copy = json_get(document, "debug.input");
  copy["totalEndTimeLowerBound"] = 0;
  EXPECT_EQ(document.at("debug").at("input").at("totalEndTimeLowerBound"), 2.5);
}

TEST(JsonGet, NamesTheFirstMemberNotFound)
{
  const struct
  {
    const char* path;
    const char* missing;
  } cases[] = {
      {"debug.input.totalEndTimeLowerBound.x", "x"}, // through a number
      {"debug.output.stages", "output"},
      {"nothing", "nothing"},
      {".debug", ""},
      {"debug.input.list.0", "0"}, // arrays have no members
  };
  for (const auto& c : cases) {
    try {
      json_get(document, c.path);
      ADD_FAILURE() << c.path;
    } catch (const std::out_of_range& error) {
      // The catch clause would also take a derived class; comparing the dynamic type narrows it to
      // std::out_of_range itself.
      EXPECT_EQ(typeid(error), typeid(std::out_of_range)) << c.path;
      EXPECT_EQ(std::string(error.what()), std::string("Missing key: ") + c.missing) << c.path;
    }
  }
}

TEST(JsonGetOptional, GivesNumbersAndNothingElse)
{
  const struct
  {
    const char* path;
    std::optional<double> expected;
  } cases[] = {
      {"numbers.int", 3.0},     {"numbers.half", 0.5},      {"numbers.null", std::nullopt},
      {"numbers.text", std::nullopt}, {"numbers.flag", std::nullopt}, {"numbers.array", std::nullopt},
      {"numbers.missing", std::nullopt}, {"numbers.int.deeper", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_getOptional(document, c.path), c.expected) << c.path;
  }
}

TEST(SplitOptionEntry, KeepsEverythingAfterTheFirstBar)
{
  const struct
  {
    const char* entry;
    const char* key;
    const char* value;
  } cases[] = {
      {"tol|1e-6", "tol", "1e-6"},
      {"a|b|c", "a", "b|c"}, // a value holding a bar survives
      {"abc", "abc", "abc"},
      {"abc|", "abc", ""},
      {"|x", "", "x"},
      {"", "", ""},
      {" k | v ", " k ", " v "},
  };
  for (const auto& c : cases) {
    const auto [key, value] = splitOptionEntry(c.entry);
    EXPECT_EQ(key, c.key) << c.entry;
    EXPECT_EQ(value, c.value) << c.entry;
  }
}

TEST(SplitIndexEntry, ReadsTheNumberAfterTheFirstBar)
{
  const struct
  {
    const char* entry;
    const char* name;
    int number;
  } cases[] = {
      {"x|12", "x", 12}, {"x| 7abc", "x", 7}, {"x|-3", "x", -3}, {"5", "5", 5}, {"p|3|9", "p", 3},
  };
  // The number is read as stoi does: leading blanks are skipped and reading stops at the first
  // character that is no digit, so " 7abc" gives 7 and "3|9" gives 3. Without a bar the whole
  // entry is both name and number, hence "5" works and "x" fails below.
  for (const auto& c : cases) {
    const auto [name, number] = splitIndexEntry(c.entry);
    EXPECT_EQ(name, c.name) << c.entry;
    EXPECT_EQ(number, c.number) << c.entry;
  }
  for (const char* entry : {"x|", "x|abc", "x"}) {
    try {
      splitIndexEntry(entry);
      ADD_FAILURE() << entry;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "stoi") << entry;
    }
  }
  try {
    // Above 2147483647, the largest 32-bit int, so the digits are found but overflow. The bare
    // text "stoi" is what libstdc++ reports; other standard libraries word it differently.
    splitIndexEntry("x|99999999999");
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "stoi");
  }
}

} // namespace
