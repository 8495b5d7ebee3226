// Ipopt options: the typed call each option gets, range checks with their messages, text
// fallbacks, refusals by the library, and the SNOPT-style name rewrite.
#include <gtest/gtest.h>

#include <stdexcept>

#include "IpoptTestSupport.hpp"
#include "foundation/Logger.hpp"
#include "optimizers/IpoptOptions.hpp"

using namespace optest;

namespace
{
// Every message with its level.
class LevelChannel : public OutputChannel
{
public:
  // Text printed without a level is stored as SILENT, which no case here expects, so a message
  // that loses its level on the way fails the level checks.
  void print(std::string const& text) override { messages.emplace_back(text, SILENT); }
  void print(std::string const& text, VerbosityLevel level) override { messages.emplace_back(text, level); }
  void flush() override {}
  std::vector<std::pair<std::string, VerbosityLevel>> messages;
};

// What the option calls received: "str name=value", "int name=42", "num name=0.5".
std::vector<std::string> calls;

// The value decides the outcome: "explode" throws, "nonsense" is recorded and then refused, and
// other text is recorded and accepted. A refused string option therefore still shows up in calls.
bool recordStr(IpoptProblemInfo*, const char* name, const char* value)
{
  // Thrown before the push_back, so the cases with "explode" expect no recorded call.
  if (std::string(value) == "explode") {
    throw std::runtime_error("library fault");
  }
  calls.push_back(std::string("str ") + name + "=" + value);
  return std::string(value) != "nonsense";
}
bool recordInt(IpoptProblemInfo*, const char* name, int value)
{
  calls.push_back(std::string("int ") + name + "=" + std::to_string(value));
  return true;
}
bool recordNum(IpoptProblemInfo*, const char* name, double value)
{
  // Default stream formatting keeps six significant digits and picks the shorter notation, which
  // fixes the expected texts: 1e-8 becomes "1e-08" and 1e-4 becomes "0.0001".
  std::ostringstream text;
  text << "num " << name << "=" << value;
  calls.push_back(text.str());
  return true;
}

// A loader whose three option calls are replaced by the recording functions, with a fresh logger
// and channel. Members are built in declaration order, so the library path is in place before the
// loader is constructed, and it is withdrawn only after the loader is destroyed.
struct Recorder
{
  IpoptLibrary library{RUVO_TEST_IPOPT_STUB};
  IpoptLoader loader;
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  std::shared_ptr<LevelChannel> channel = std::make_shared<LevelChannel>();
  Recorder()
  {
    loader.addIpoptStrOption = recordStr;
    loader.addIpoptIntOption = recordInt;
    loader.addIpoptNumOption = recordNum;
    channel->setVerbosity(OutputChannel::DEBUG);
    logger->setLoggingChannel(2, channel);
    // calls is shared by the whole file, so a Recorder has to be created before the setOptions
    // call it observes, and a second one wipes what the first collected.
    calls.clear();
  }
};

// Announces the text fallback at STANDARD level. It is not a refusal by itself: Max_Iter = 5 gives
// this message and is still passed on as a string.
const std::string unrecognized = "\nunrecognized option or not convertible value, try to set it as string option\n";
// The brackets are printed square even where an end is excluded: tol = 0 is refused with "[0,inf]"
// and bound_frac = 0.5 with "[0,0.5]", while print_level = 12 is accepted within "[0,12]".
std::string outOfBounds(std::string const& name, std::string const& value, std::string const& bounds)
{
  return "Value out of bound for option " + name + "\nValue " + value + " did not fit bounds " + bounds + "\n";
}
// The kind is worded as in the entry setOptions returns, so "a whole number" has to match in both
// places.
std::string wrongKind(std::string const& name, std::string const& value, std::string const& kind)
{
  return "Value of the wrong kind for option " + name + "\nValue " + value + " is not " + kind + "\n";
}
} // namespace

TEST(IpoptOptions, EachOptionGetsTheCallOfItsKindOrAnErrorMessage)
{
  struct Case
  {
    std::string name, value;
    std::string call;    // empty: not set
    std::string message; // channel 2, empty: none
    OutputChannel::VerbosityLevel level;
  };
  const auto E = OutputChannel::ERROR;
  const auto S = OutputChannel::STANDARD;
  // Besides the range ends, the cases fix how text is read: surrounding spaces, a leading plus and
  // a missing leading zero are accepted (" +100 " gives 100, "+.25" gives 0.25). Names are matched
  // with their case, so Max_Iter is not taken for max_iter.
  const std::vector<Case> cases = {
      {"tol", "0", "", outOfBounds("tol", "0", "[0,inf]"), E},
      {"tol", " 1e-8 ", "num tol=1e-08", "", S},
      {"bound_frac", "+.25", "num bound_frac=0.25", "", S},
      {"bound_relax_factor", "0", "num bound_relax_factor=0", "", S},
      {"bound_frac", "0.5", "", outOfBounds("bound_frac", "0.5", "[0,0.5]"), E},
      {"bound_frac", "0.49", "num bound_frac=0.49", "", S},
      {"ma77_u", "0.5", "", outOfBounds("ma77_u", "0.5", "[-1e-20,0.5]"), E},
      {"mu_superlinear_decrease_power", "2", "", outOfBounds("mu_superlinear_decrease_power", "2", "[1,2]"), E},
      // A factor of 0 or below would change the problem (at -1 into a maximization).
      {"obj_scaling_factor", "-3", "", outOfBounds("obj_scaling_factor", "-3", "[0,inf]"), E},
      {"obj_scaling_factor", "0", "", outOfBounds("obj_scaling_factor", "0", "[0,inf]"), E},
      {"obj_scaling_factor", "2.5", "num obj_scaling_factor=2.5", "", S},
      {"print_level", "12", "int print_level=12", "", S},
      {"print_level", "13", "", outOfBounds("print_level", "13", "[0,12]"), E},
      {"print_frequency_time", "0", "", outOfBounds("print_frequency_time", "0", "[1,2147483647]"), E},
      {"derivative_test_first_index", "-2", "int derivative_test_first_index=-2", "", S},
      {"wsmp_ordering_option", "-3", "", outOfBounds("wsmp_ordering_option", "-3", "[-2,3]"), E},
      {"ma77_print_level", "-7", "int ma77_print_level=-7", "", S},
      {"max_iter", " +100 ", "int max_iter=100", "", S},
      {"Max_Iter", "5", "str Max_Iter=5", unrecognized, S},
      {"linear_solver", "ma27", "str linear_solver=ma27", "", S},
      {"limited_meory_init_val_min", "1", "num limited_meory_init_val_min=1", "", S},
      {"linear_solver", "nonsense", "str linear_solver=nonsense",
       "IPOPT rejected option 'linear_solver' with value 'nonsense'.\n", E},
      {"linear_solver", "explode", "", "unknown exception thrown while setting options for IPOPT\n", S}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value);
    Recorder r;
    // The recorders ignore the problem pointer, so null will do. The returned list of refusals is
    // checked by the tests further down.
    setOptions(r.loader, nullptr, {{c.name, c.value}}, r.logger);
    EXPECT_EQ(calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    if (c.message.empty()) {
      EXPECT_TRUE(r.channel->messages.empty());
    } else {
      // An ASSERT, because the next lines read messages[0]. When it fails it leaves the whole
      // test, so the remaining cases do not run.
      ASSERT_EQ(r.channel->messages.size(), 1u);
      EXPECT_EQ(r.channel->messages[0].first, c.message);
      EXPECT_EQ(r.channel->messages[0].second, c.level);
    }
  }
}

TEST(IpoptOptions, NumberOptionsRefuseValuesThatAreNotWhollyANumberOfTheirKind)
{
  struct Case
  {
    // The kind follows from the option and not from the value: 1e2 and 100.0 are whole in value,
    // yet max_iter refuses both for their notation. 2147483648 is one more than a 32-bit int
    // holds, and 1e999 is beyond a double.
    std::string kind;
    std::vector<std::pair<std::string, std::string>> options;
  };
  // Neither a prefix of the text nor nan, inf or a number beyond the type's range is taken.
  const std::vector<Case> cases = {
      {"a number",
       {{"tol", "1e-6x"}, {"tol", "1,5e-6"}, {"tol", "nan"}, {"tol", "inf"}, {"mu_init", "1e999"},
        {"obj_scaling_factor", "nan"}, {"nlp_upper_bound_inf", "inf"}}},
      {"a whole number",
       {{"print_frequency_time", "0.5"}, {"ma77_print_level", "2.5"}, {"max_iter", "100.5"}, {"max_iter", "1e2"},
        {"max_iter", "100.0"}, {"max_iter", "2147483648"}, {"max_iter", ""}, {"max_iter", "abc"}}}};
  for (auto const& c : cases) {
    for (auto const& [name, value] : c.options) {
      SCOPED_TRACE(name + " = " + value);
      Recorder r;
      EXPECT_EQ(setOptions(r.loader, nullptr, {{name, value}}, r.logger),
                std::vector<std::string>{"'" + name + "' with value '" + value + "' (not " + c.kind + ")"});
      // A known number option with unusable text is not offered as a string instead; that fallback
      // is for names that are not recognized.
      EXPECT_TRUE(calls.empty());
      ASSERT_EQ(r.channel->messages.size(), 1u);
      EXPECT_EQ(r.channel->messages[0].first, wrongKind(name, value, c.kind));
      EXPECT_EQ(r.channel->messages[0].second, OutputChannel::ERROR);
    }
  }
}

TEST(IpoptOptions, TheWalkGoesOnInKeyOrderAfterEveryError)
{
  Recorder r;
  // The options are listed out of order on purpose of the check: the walk visits acceptable_iter,
  // acceptable_tol, linear_solver, linear_solver_x, max_iter, tol.
  const std::vector<std::string> refused = setOptions(
      r.loader, nullptr,
      {{"tol", "-1"}, {"linear_solver", "explode"}, {"max_iter", "20"}, {"acceptable_tol", "1e-4"},
       {"linear_solver_x", "nonsense"}, {"acceptable_iter", "1e2"}},
      r.logger);
  // linear_solver_x appears although it was refused, because the call was made and returned false.
  // The other three refused options leave no call.
  EXPECT_EQ(calls, (std::vector<std::string>{"num acceptable_tol=0.0001", "str linear_solver_x=nonsense",
                                             "int max_iter=20"}));
  // Four refused options give five messages: linear_solver_x has two, the fallback notice and the
  // rejection, and the others have one each.
  EXPECT_EQ(r.channel->messages.size(), 5u);
  // Every option that was not set, in key order, for the wrapper to refuse the run.
  EXPECT_EQ(refused, (std::vector<std::string>{"'acceptable_iter' with value '1e2' (not a whole number)",
                                               "'linear_solver' with value 'explode' (its setting failed)",
                                               "'linear_solver_x' with value 'nonsense' (rejected by Ipopt; known "
                                               "options closest first: 'linear_solver', 'alpha_for_y', "
                                               "'linear_system_scaling')",
                                               "'tol' with value '-1' (out of its bounds)"}));
}

TEST(IpoptOptions, TheRealLibraryRefusesWhatItDoesNotKnow)
{
  const std::string real = realIpoptLibrary();
  ASSERT_FALSE(real.empty()) << missingIpopt();
  IpoptLibrary library(real);
  IpoptLoader& loader = cachedIpoptLoader();
  double lower = 0.0, upper = 1.0;
  // min x on [0, 1]; never solved here.
  IpoptC::EvalF f = [](int, double* x, bool, double* value, void*) { return *value = *x, true; };
  // The comma expression stores the derivative 1 and then yields true, which tells Ipopt that the
  // evaluation succeeded.
  IpoptC::EvalGradF gradient = [](int, double*, bool, double* g, void*) { return *g = 1.0, true; };
  // One variable and no constraints, so the constraint bounds and the constraint and Jacobian
  // callbacks may be null.
  IpoptProblemInfo* problem = loader.createIpoptProblem(1, &lower, &upper, 0, nullptr, nullptr, 0, 1, 0, f, nullptr,
                                                        gradient, nullptr, nullptr);
  ASSERT_NE(problem, nullptr);
  auto logger = std::make_shared<Logger>();
  auto channel = std::make_shared<LevelChannel>();
  logger->setLoggingChannel(2, channel);
  const std::vector<std::string> refused =
      setOptions(loader, problem, {{"print_level", "0"}, {"no_such_option", "1"}, {"tol", "abc"}, {"max_iter", "5"}},
                 logger);
  // Numeric options that the tables do not list are offered as numbers once the text is refused.
  const std::vector<std::string> numeric =
      setOptions(loader, problem, {{"max_resto_iter", "10"}, {"resto_penalty_parameter", "500"}}, logger);
  // Freed before the checks; the two result lists own their strings and do not depend on the
  // problem.
  loader.freeIpoptProblem(problem);
  EXPECT_EQ(refused, (std::vector<std::string>{"'no_such_option' with value '1' (rejected by Ipopt; known options "
                                               "closest first: 'print_user_options', 'info_pr_output', 'bound_push')",
                                               "'tol' with value 'abc' (not a number)"}));
  // front() is evaluated only when the expectation fails, so it is not called on an empty list.
  EXPECT_TRUE(numeric.empty()) << numeric.front();
  // The first setOptions call leaves three messages, two for no_such_option and one for tol; those
  // of the second call are cut off. With fewer than three, resize pads with empty texts and the
  // comparison below fails.
  channel->messages.resize(3);
  std::vector<std::string> texts;
  for (auto const& m : channel->messages) {
    texts.push_back(m.first);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{unrecognized, "IPOPT rejected option 'no_such_option' with value '1'.\n",
                                             wrongKind("tol", "abc", "a number")}));
}

// Only the exact spelling is rewritten: one capital more or less leaves the name as it was, as
// does a name that is already Ipopt's.
TEST(IpoptOptions, SnoptNamesRewrittenExactly)
{
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Major optimality tolerance", "tol"},
      {"Major iterations limit", "max_iter"},
      {"Major feasibility limit", "dual_inf_tol"},
      {"violation limit", "constr_viol_tol"},
      {"Major iterations Limit", "Major iterations Limit"},
      {"major iterations limit", "major iterations limit"},
      {"tol", "tol"}};
  for (auto const& [name, expected] : cases) {
    // The rewrite changes its argument in place, so it works on a copy of the constant table
    // entry.
    std::string rewritten = name;
    rewriteSnoptOption(rewritten);
    EXPECT_EQ(rewritten, expected);
  }
}
