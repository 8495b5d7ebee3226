// Option value kinds and the checks of file lines and user options against an option table.
#include <gtest/gtest.h>

#include <iostream>
#include <stdexcept>

#include "foundation/FoundationTestHelpers.hpp"
#include "optimizers/OptimizerOptions.hpp"

namespace
{
using NT = OptimizerOptions::NumberType;

// A table as the solver option classes fill it.
class TestOptions : public OptimizerOptions
{
public:
  TestOptions()
  {
    // Keys are in normalised form, lower case with single blanks. In the tests below the negative
    // kinds also admit values of 0 or more, so "verify level" takes 5 and -5, but real and integer
    // kinds do not stand in for one another.
    m_optionTypes = {{"iterations limit", {NT::NON_NEGATIVE_INTEGER}},
                     {"major iterations limit", {NT::NON_NEGATIVE_INTEGER}},
                     {"major optimality tolerance", {NT::NON_NEGATIVE_REAL}},
                     {"infinite bound", {NT::NEGATIVE_REAL}},
                     {"verify level", {NT::NEGATIVE_INTEGER}},
                     {"print file", {NT::NOT_A_NUMBER}},
                     {"minimize", {NT::EMPTY}}};
  }
};
} // namespace

TEST(OptimizerOptions, NumberKindsFollowTheValueNotTheSpelling)
{
  // The parsed value decides: "1e3" is 1000 and "2.0" is 2, so both are integers. A leading blank
  // is accepted, a trailing one makes the text no number. NaN fails every ordered comparison and
  // is expected among the negative reals.
  const std::vector<std::pair<std::string, NT>> cases = {
      {"", NT::EMPTY},
      {"abc", NT::NOT_A_NUMBER},
      {"12 ", NT::NOT_A_NUMBER},
      {"1,5", NT::NOT_A_NUMBER},
      {"0", NT::NON_NEGATIVE_INTEGER},
      {"7", NT::NON_NEGATIVE_INTEGER},
      {"1e3", NT::NON_NEGATIVE_INTEGER},
      {"2.0", NT::NON_NEGATIVE_INTEGER},
      {" 4", NT::NON_NEGATIVE_INTEGER},
      {"-3", NT::NEGATIVE_INTEGER},
      {"0.25", NT::NON_NEGATIVE_REAL},
      {"infinity", NT::NON_NEGATIVE_REAL},
      {"-1.5", NT::NEGATIVE_REAL},
      {"-inf", NT::NEGATIVE_REAL},
      {"nan", NT::NEGATIVE_REAL}};
  TestOptions options;
  for (auto const& [text, kind] : cases) {
    SCOPED_TRACE("'" + text + "'");
    EXPECT_EQ(options.number(text).first, kind);
  }
  // Exact comparison is fine here, because -2.5 and 1000 have exact binary representations.
  EXPECT_EQ(options.number("-2.5").second, -2.5);
  EXPECT_EQ(options.number("1e3").second, 1000.0);
  // Text that is no number comes with the value 0, so a caller must look at the kind before using
  // the value.
  EXPECT_EQ(options.number("abc").second, 0.0);
}

TEST(OptimizerOptions, UserOptionsAreNormalisedAndDroppedWhenWrong)
{
  struct Case
  {
    std::string name, value;
    bool accepted;
    // The exact text expected on standard output, empty when the option passes without a warning.
    std::string warning;
  };
  // A tolerance of "1" is dropped because its value is whole, which makes it an integer where the
  // table asks for a real. "1e20" for "infinite bound" fails for the same reason, while "2.5"
  // passes although the table entry is the negative real kind.
  const std::vector<Case> cases = {
      {"Major   OPTIMALITY tolerance", "0.001", true, ""},
      {"verify level", "5", true, ""},
      {"verify level", "-5", true, ""},
      {"iterations limit", "-5", false, "warning: invalid option input '-5' for option 'iterations limit'\n"},
      {"major optimality tolerance", "1", false,
       "warning: invalid option input '1' for option 'major optimality tolerance'\n"},
      {"major optimality tolerance", "0", false,
       "warning: invalid option input '0' for option 'major optimality tolerance'\n"},
      {"infinite bound", "1e20", false, "warning: invalid option input '1e20' for option 'infinite bound'\n"},
      {"infinite bound", "2.5", true, ""},
      {"minimize", "", true, ""},
      {"minimize", "1", false, "warning: invalid option input '1' for option 'minimize'\n"},
      {"print file", "out.txt", true, ""},
      {"no such option", "1", false, "warning: invalid option no such option\n"}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value);
    TestOptions options;
    // Created anew for each case, so the text compared below comes from this one call.
    fndtest::StreamRecorder out(std::cout);
    const auto result = options.checkOptions(std::map<std::string, std::string>{{c.name, c.value}});
    EXPECT_EQ(out.text(), c.warning);
    // Each case passes a single option, so the result holds one entry or none.
    EXPECT_EQ(result.size(), c.accepted ? 1u : 0u);
  }

  // Two spellings of one option: the later in key order wins, under the table's name.
  TestOptions options;
  fndtest::StreamRecorder out(std::cout);
  // Upper case sorts first, so "Verify Level" with 1 is handled before "verify   level" with 2.
  // Both normalise to the same name, and the second value replaces the first.
  const auto result = options.checkOptions(
      std::map<std::string, std::string>{{"Verify Level", "1"}, {"verify   level", "2"}, {"iterations limit", "10"}});
  EXPECT_EQ(result, (std::map<std::string, std::string>{{"iterations limit", "10"}, {"verify level", "2"}}));
  EXPECT_TRUE(options.checkOptions(std::map<std::string, std::string>{}).empty());
  // Covers both calls above: neither the replaced duplicate nor the empty map gives a warning.
  EXPECT_EQ(out.text(), "");
}

TEST(OptimizerOptions, UserMistakesAreRefusedBeforeAnythingReachesTheSolver)
{
  // What checkOptions drops is refused; what it keeps passes. The key is quoted as written.
  struct Case
  {
    std::string name, value;
    std::string refusal; // empty: accepted
  };
  // The end of each message follows from the kind in the table, not from the value given. "Major
  // Optimality Tolerance" is looked up in normalised form, yet the message repeats the user's
  // capitals.
  const std::vector<Case> cases = {
      {"Major   OPTIMALITY tolerance", "0.001", ""},
      {"verify level", "-5", ""},
      {"minimize", "", ""},
      {"print file", "out.txt", ""},
      {"iterations limit", "-5",
       "Invalid value '-5' for TEST option 'iterations limit': expected a whole number of 0 or more"},
      {"Major Optimality Tolerance", "1",
       "Invalid value '1' for TEST option 'Major Optimality Tolerance': expected a positive number with a "
       "fractional part"},
      {"infinite bound", "1e20", "Invalid value '1e20' for TEST option 'infinite bound': expected a number with a "
                                 "fractional part"},
      {"minimize", "1", "Invalid value '1' for TEST option 'minimize': expected no value"},
      {"print file", "7", "Invalid value '7' for TEST option 'print file': expected a text that is not a number"},
      {"verify level", "abc", "Invalid value 'abc' for TEST option 'verify level': expected an integer"},
      {"no such option", "1", "Unknown TEST option 'no such option'"}};
  const TestOptions options;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value);
    const std::map<std::string, std::string> user{{c.name, c.value}};
    // Not compared with anything here; it takes up the warnings that checkOptions prints for
    // refused cases.
    fndtest::StreamRecorder out(std::cout);
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(options.refuseInvalidOptions("TEST", user));
    } else {
      // Caught by hand because the message is compared as well as the type.
      try {
        options.refuseInvalidOptions("TEST", user);
        // Reached when nothing was thrown. It records the failure and lets the remaining cases
        // run.
        ADD_FAILURE() << "accepted";
      } catch (std::invalid_argument const& e) {
        EXPECT_EQ(std::string(e.what()), c.refusal);
      }
      // The same option is what checkOptions drops.
      EXPECT_TRUE(TestOptions().checkOptions(user).empty());
    }
  }
  // The first mistake in key order is named; the wrapper's own keys are not checked.
  try {
    // The map sorts its keys, so "a wrong" is reported although "b wrong" is listed before it.
    options.refuseInvalidOptions("TEST", {{"timeout", "30"}, {"b wrong", "1"}, {"a wrong", "1"}}, {"timeout"});
    ADD_FAILURE() << "accepted";
  } catch (std::invalid_argument const& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown TEST option 'a wrong'");
  }
  // The table has no "timeout", so this passes only through the list of exempt keys in the last
  // argument.
  EXPECT_NO_THROW(options.refuseInvalidOptions("TEST", {{"timeout", "30"}}, {"timeout"}));
}

TEST(OptimizerOptions, FileLinesAreAlwaysKeptWithWarnings)
{
  TestOptions options;
  fndtest::StreamRecorder out(std::cout);
  // "major iterations limit 500" also contains the shorter name "iterations limit" and must still
  // be filed under the longer one.
  std::vector<std::string> lines = {"major iterations limit 500", "iterations limit 10",
                                    "major optimality tolerance 1",  "bogus line 3",
                                    "print verify level 3",    "iterations limit 20"};
  const auto result = options.checkOptions(lines);
  // Unlike user options, lines that fail the check stay in the result. The unknown line is kept
  // whole under the empty key, the tolerance keeps its refused "1", and the later "iterations
  // limit 20" replaces 10. In "print verify level 3" the name is recognised although it does not
  // start the line.
  EXPECT_EQ(result, (std::map<std::string, std::string>{{"", "bogus line 3"},
                                                        {"iterations limit", "20"},
                                                        {"major iterations limit", "500"},
                                                        {"major optimality tolerance", "1"},
                                                        {"verify level", "level 3"}}));
  // Warnings come in the order of the lines. The unknown line causes two, one for the name and one
  // for the value under the empty key, and the repeated "iterations limit" causes none.
  EXPECT_EQ(out.text(), "warning: invalid Option Input '1' for option major optimality tolerance\n"
                        "warning: invalid Option bogus line 3\n"
                        "warning: invalid Option Input 'bogus line 3' for option \n"
                        "warning: invalid Option Input 'level 3' for option verify level\n");
  std::vector<std::string> none;
  // No lines must give an empty map, without an entry under the empty key.
  EXPECT_TRUE(options.checkOptions(none).empty());
}
