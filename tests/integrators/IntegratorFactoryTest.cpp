// The integrator factory: option readers with their exact texts, the integrator chosen for each
// type, order and strategy, the refusals, and the DAE initialization and logger the integrators
// receive.
#include "integrators/IntegratorFactory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "IdasRecorder.hpp"
#include "IntegratorTestSupport.hpp"
#include "integrators/BlockDaeInitialization.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/FullDaeInitialization.hpp"
#include "integrators/IntegratorExceptions.hpp"
#include "stage_metadata/IntegratorSSMetaData2ndOrder.hpp"

using namespace itest;

namespace {

using Input = FactoryInput::IntegratorInput;
using Options = std::map<std::string, std::string>;

// The text of the exception f throws, checking that it is an E.
template <class E>
std::string thrownText(std::function<void()> const& f)
{
  // The handler for E comes first, so E and types derived from it give their text, while another
  // standard exception is reported with its type name. Both failure paths return an empty text,
  // which normally makes the caller's comparison fail as well. An exception outside std::exception
  // passes through to GoogleTest.
  try {
    f();
  } catch (E const& e) {
    return e.what();
  } catch (std::exception const& e) {
    ADD_FAILURE() << "other exception " << typeid(e).name() << ": " << e.what();
    return "";
  }
  ADD_FAILURE() << "nothing thrown";
  return "";
}

// Stage of duration 1 whose control is 2 on the first half and 1 on the second, with the state
// starting at 1. Each call builds a new stage, so recorded points of one solve do not mix with
// those of another.
std::shared_ptr<RecordingStage> decayStage()
{
  Control k = makeControl(1, {makeGrid({0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {2.0, 1.0}, 1.0)});
  return std::make_shared<RecordingStage>(kelm("decay"), std::vector<Control>{k},
                                          std::vector<InitialValueParameter::Ptr>{userInitial(0, 1.0, true)},
                                          std::make_shared<DurationParameter>(1.0), std::vector<double>{});
}

// Sets the fields that most tests vary and leaves the DAE initialization at its defaults; tests
// that need another one change input.daeInit afterwards.
Input integratorInput(int type, Input::IntegrationOrder order,
                      Input::ZoltSensitivityStrategy strategy = Input::FAST_SENSITIVITIES, Options options = {})
{
  Input input;
  input.type = type;
  input.order = order;
  input.zoltSensitivityStrategy = strategy;
  input.integratorOptions = std::move(options);
  return input;
}

// Whether the recorded sensitivities at the stage end are nonzero.
bool sensitivitiesIntegrated(RecordingStage const& stage)
{
  // Looks at the last recorded point alone. The stage must have been solved before, because back()
  // needs at least one entry; a point with no values or with zeros counts as not integrated.
  for (double v : stage.sensitivities.back().values) {
    if (v != 0.0) {
      return true;
    }
  }
  return false;
}

} // namespace

// Checks the Zolt reader by itself: defaults for an empty map, values taken from the map, and
// texts that are not wholly a number.
TEST(IntegratorFactory, ZoltOptionsComeFromTheMapOverTheDefaults)
{
  // Two of the four step control fields are set and two are left out, to show that an absent field
  // stays an empty optional instead of turning into a number such as 0.
  FactoryInput::ZoltStepControlInput control;
  control.orderDependentSafety = 0.7;
  control.orderIndependentDivisor = 4.0;
  const auto defaults = createZoltOptions({}, control, Input::ERROR_CONTROLLED_SENSITIVITIES);
  EXPECT_EQ(defaults.initialStepSize, 1e-3);
  EXPECT_EQ(defaults.absoluteTolerance, 1e-5);
  EXPECT_EQ(defaults.relativeTolerance, 1e-5);
  EXPECT_EQ(defaults.timeout, 0.0);
  EXPECT_EQ(defaults.daeInterfaceType, 0);
  // The strategy is passed on as a number: 2 for error-controlled sensitivities here, and 0 for
  // none in the second call below.
  EXPECT_EQ(defaults.sensitivityStrategy, 2);
  EXPECT_EQ(defaults.orderDependentSafety, std::optional<double>(0.7));
  EXPECT_EQ(defaults.orderIndependentDivisor, std::optional<double>(4.0));
  EXPECT_FALSE(defaults.orderDependentDivisor.has_value());
  EXPECT_FALSE(defaults.orderIndependentSafety.has_value());

  // Blanks around a number are fine; IDAS keys mean nothing here.
  const auto given = createZoltOptions({{"initial stepsize", "2.5e-4"},
                                        {"absolute tolerance", " 1e-7 "},
                                        {"relative tolerance", "\t3e-8\n"},
                                        {"timeout", "12"},
                                        {"forward sensitivity method", "bogus"}},
                                       {}, Input::NO_SENSITIVITIES);
  // Exact equality is intended: the parsed text and the literal have to give the same double, so a
  // detour through float or a rounded copy would show.
  EXPECT_EQ(given.initialStepSize, 2.5e-4);
  EXPECT_EQ(given.absoluteTolerance, 1e-7);
  EXPECT_EQ(given.relativeTolerance, 3e-8);
  EXPECT_EQ(given.timeout, 12.0);
  EXPECT_EQ(given.sensitivityStrategy, 0);

  struct Case
  {
    std::string key;
    std::string value;
  };
  // The Zolt reader wants the whole text to be one number: a trailing letter, an empty text, a
  // word, two numbers and a decimal comma all fail. The IDAS reader is more lenient and would take
  // 1e-7 from \"1e-7x\".
  for (Case const& c : {Case{"absolute tolerance", "1e-7x"}, Case{"timeout", ""}, Case{"initial stepsize", "small"},
                        Case{"relative tolerance", "1e-5 1e-6"}, Case{"timeout", "1,5"}}) {
    const std::string text = thrownText<InputException>([&] { createZoltOptions({{c.key, c.value}}, {}, Input::FAST_SENSITIVITIES); });
    // The value is echoed unchanged at the end, so for the empty text the message stops after the
    // colon and its blank.
    EXPECT_EQ(text, "Invalid numeric Zolt option '" + c.key + "': " + c.value);
  }
  // Not an integrator input error.
  EXPECT_THROW(
      {
        try {
          // IntegratorInputException derives from InputException, so EXPECT_THROW alone would
          // accept it. The inner handler catches the derived type first and reports it; other
          // InputExceptions pass on to the outer check.
          getZoltDoubleOption({{"timeout", "x"}}, "timeout", 0.0);
        } catch (IntegratorInputException const&) {
          ADD_FAILURE() << "an IntegratorInputException";
        }
      },
      InputException);
  // A missing key gives the fallback handed in, here 7.5 and not the 0 that createZoltOptions uses
  // for the timeout.
  EXPECT_EQ(getZoltDoubleOption({}, "timeout", 7.5), 7.5);
}

TEST(IntegratorFactory, IdasOptionsComeFromTheMapOverTheDefaults)
{
  // Both keys belong to Zolt and hold texts that are no numbers. Getting the defaults without an
  // exception shows that the IDAS reader accepts these keys but does not parse their values.
  const auto defaults = createIdasOptions({{"initial stepsize", "x"}, {"timeout", "y"}});
  EXPECT_EQ(defaults.relativeTolerance, 1e-6);
  EXPECT_EQ(defaults.absoluteTolerance, 1e-6);
  EXPECT_EQ(defaults.maxNumSteps, 100000);
  EXPECT_EQ(defaults.maxNumStepsIC, 100);
  EXPECT_EQ(defaults.sensMaxNonlinIters, 30);
  EXPECT_FALSE(defaults.sensErrorControl);
  // Method 2 is what \"staggered\" gives and 1 what \"simultaneous\" gives, as the calls below
  // show, so staggered is the default.
  EXPECT_EQ(defaults.sensitivityMethod, 2);

  // A number followed by other characters is read as the number.
  const auto given = createIdasOptions(
      {{"absolute tolerance", " 1e-8 "}, {"relative tolerance", "1e-9x"}, {"forward sensitivity method", "simultaneous"}});
  EXPECT_EQ(given.absoluteTolerance, 1e-8);
  EXPECT_EQ(given.relativeTolerance, 1e-9);
  EXPECT_EQ(given.sensitivityMethod, 1);
  EXPECT_EQ(createIdasOptions({{"forward sensitivity method", "staggered"}}).sensitivityMethod, 2);

  struct Case
  {
    std::string key;
    std::string value;
  };
  // A tolerance fails when its text does not begin with a number. The method names are compared
  // exactly: a capital letter or a trailing blank is refused, although blanks around a number are
  // accepted.
  for (Case const& c : {Case{"relative tolerance", ""}, Case{"absolute tolerance", "abc"},
                        Case{"forward sensitivity method", "Simultaneous"},
                        Case{"forward sensitivity method", "staggered "}}) {
    const std::string text =
        thrownText<FalseOptionInputException>([&] { createIdasOptions({{c.key, c.value}}); });
    EXPECT_EQ(text, c.value + " is no valid input for option " + c.key);
  }
  // A sign without digits is not a number. getDoubleEntry is called directly with a made-up key,
  // since it knows nothing of the keys that createIdasOptions allows.
  EXPECT_EQ(thrownText<FalseOptionInputException>([] { getDoubleEntry({{"k", "-"}}, "k"); }),
            "- is no valid input for option k");
}

TEST(IntegratorFactory, OptionValuesThatCannotWorkAndUnknownKeysAreRefusedNamingTheOption)
{
  struct Case
  {
    std::string key;
    std::string value;
    std::string rule;
  };
  // Both readers must state the same rule, so the rule texts are kept once and each message
  // differs only in its \"Zolt option\" or \"IDAS option\" start.
  const std::string relative = "a finite number above 0 and below 1";
  const std::string absolute = "a finite number above 0 and at most 1e100";
  // These texts all parse as numbers and fail on their range. For the relative tolerance both 0
  // and 1 are excluded; for the absolute one 1e100 is still allowed and 1.1e100 is not. \"-0\"
  // compares equal to 0, so it is not above 0, and the message shows it with its sign.
  const std::vector<Case> tolerances = {
      {"relative tolerance", "-1", relative},   {"relative tolerance", "0", relative},
      {"relative tolerance", "1", relative},    {"relative tolerance", "1e300", relative},
      {"relative tolerance", "-1e-8", relative}, {"absolute tolerance", "-1", absolute},
      {"absolute tolerance", "0", absolute},    {"absolute tolerance", "1e300", absolute},
      {"absolute tolerance", "1.1e100", absolute}, {"absolute tolerance", "-0", absolute}};
  for (Case const& c : tolerances) {
    SCOPED_TRACE(c.key + " = " + c.value);
    EXPECT_EQ(thrownText<IntegratorInputException>(
                  [&] { createZoltOptions({{c.key, c.value}}, {}, Input::FAST_SENSITIVITIES); }),
              "Zolt option '" + c.key + "' must be " + c.rule + ": " + c.value);
    EXPECT_EQ(thrownText<IntegratorInputException>([&] { createIdasOptions({{c.key, c.value}}); }),
              "IDAS option '" + c.key + "' must be " + c.rule + ": " + c.value);
  }
  // Zolt holds each step to the relative tolerance times the states' size: below 1e-14 double
  // precision cannot meet it. IDAS takes such tolerances (see the edges below).
  for (const char* tiny : {"1e-300", "9.9e-15", "1e-15"}) {
    // These values lie between 0 and 1 and so pass the general range; the separate lower bound of
    // Zolt refuses them with its own text. 9.9e-15 is just below that bound.
    EXPECT_EQ(thrownText<IntegratorInputException>(
                  [&] { createZoltOptions({{"relative tolerance", tiny}}, {}, Input::FAST_SENSITIVITIES); }),
              std::string("Zolt option 'relative tolerance' must be at least 1e-14: double precision holds no state "
                          "more closely: ") +
                  tiny);
  }
  // The lower bound is inclusive: 1e-14 itself is accepted.
  EXPECT_EQ(createZoltOptions({{"relative tolerance", "1e-14"}}, {}, Input::FAST_SENSITIVITIES).relativeTolerance,
            1e-14);
  // The IDAS reader takes the number a text starts with; the range is that number's.
  EXPECT_EQ(thrownText<IntegratorInputException>([] { createIdasOptions({{"relative tolerance", "2x"}}); }),
            "IDAS option 'relative tolerance' must be " + relative + ": 2x");
  // A step of 0 could not advance the integration and is refused, whereas a timeout of 0 is valid
  // and switches the limit off. For the timeout only negative numbers are out of range here.
  for (Case const& c : {Case{"initial stepsize", "0", "a finite number above 0"},
                        Case{"initial stepsize", "-1e-3", "a finite number above 0"},
                        Case{"timeout", "-1", "a finite number of seconds, 0 or more (0: no timeout)"}}) {
    EXPECT_EQ(thrownText<IntegratorInputException>(
                  [&] { createZoltOptions({{c.key, c.value}}, {}, Input::FAST_SENSITIVITIES); }),
              "Zolt option '" + c.key + "' must be " + c.rule + ": " + c.value);
  }

  // The edges that can work are kept as given.
  const auto edges = createZoltOptions({{"relative tolerance", "0.999"}, {"absolute tolerance", "1e100"},
                                        {"initial stepsize", "1e-300"}, {"timeout", "0"}},
                                       {}, Input::FAST_SENSITIVITIES);
  // 0.999 and 1e100 sit just inside or on the upper limits, and the tiny step size shows that no
  // lower limit above 1e-300 applies to it. Values must come back unclamped.
  EXPECT_EQ(edges.relativeTolerance, 0.999);
  EXPECT_EQ(edges.absoluteTolerance, 1e100);
  EXPECT_EQ(edges.initialStepSize, 1e-300);
  EXPECT_EQ(edges.timeout, 0.0);
  // The same 1e-300 that Zolt refuses above is accepted for IDAS, so the 1e-14 bound must not move
  // into a check shared by both readers.
  const auto idas = createIdasOptions({{"relative tolerance", "1e-300"}, {"absolute tolerance", "1e100"}});
  EXPECT_EQ(idas.relativeTolerance, 1e-300);
  EXPECT_EQ(idas.absoluteTolerance, 1e100);

  // A key that neither integrator reads (a misspelling) is refused; the other integrator's keys
  // have no effect.
  EXPECT_EQ(thrownText<IntegratorInputException>(
                [] { createZoltOptions({{"relative tolerence", "1e-8"}}, {}, Input::FAST_SENSITIVITIES); }),
            "Unknown Zolt option 'relative tolerence'; Zolt reads \"initial stepsize\", \"absolute tolerance\", "
            "\"relative tolerance\" and \"timeout\".");
  // Keys are matched with their case, so a capital letter alone makes a key unknown.
  EXPECT_EQ(thrownText<IntegratorInputException>([] { createIdasOptions({{"Absolute tolerance", "1e-8"}}); }),
            "Unknown IDAS option 'Absolute tolerance'; IDAS reads \"absolute tolerance\", \"relative tolerance\" "
            "and \"forward sensitivity method\".");

  // Through the factory: the run is refused before an integrator exists.
  const auto stage = decayStage();
  // Type 0 selects Zolt and type 2 IDAS; both have to pass the options through their reader while
  // the integrator is being created.
  for (int type : {0, 2}) {
    IntegratorFactory factory;
    EXPECT_THROW(factory.createGenericIntegrator(
                     integratorInput(type, Input::FIRST_FORWARD, Input::FAST_SENSITIVITIES,
                                     {{"relative tolerance", "1e300"}}),
                     stage),
                 IntegratorInputException)
        << type;
    // The order is ZEROTH here, so an unknown key is refused even when no sensitivities are asked
    // for.
    EXPECT_THROW(
        factory.createGenericIntegrator(
            integratorInput(type, Input::ZEROTH, Input::FAST_SENSITIVITIES, {{"tolerance", "1e-6"}}), stage),
        IntegratorInputException)
        << type;
  }
}

TEST(IntegratorFactory, TypeOrderAndStrategyChooseTheIntegrator)
{
  struct Case
  {
    int type;
    Input::IntegrationOrder order;
    Input::ZoltSensitivityStrategy strategy;
    const std::type_info* kind; // null: no integrator
    bool sensitivities;
  };
  // For Zolt, order ZEROTH gives no sensitivities whatever the strategy says. IDAS does not look
  // at the Zolt strategy, and it serves the reverse orders with its forward integrator and
  // sensitivities. Types 1 and 7 yield a null pointer instead of an exception, so callers of the
  // factory have to check for it.
  const std::vector<Case> cases = {
      {0, Input::ZEROTH, Input::NO_SENSITIVITIES, &typeid(ForwardIntegratorZolt), false},
      {0, Input::ZEROTH, Input::ERROR_CONTROLLED_SENSITIVITIES, &typeid(ForwardIntegratorZolt), false},
      {0, Input::FIRST_FORWARD, Input::FAST_SENSITIVITIES, &typeid(ForwardIntegratorZolt), true},
      {0, Input::FIRST_FORWARD, Input::ERROR_CONTROLLED_SENSITIVITIES, &typeid(ForwardIntegratorZolt), true},
      {2, Input::ZEROTH, Input::FAST_SENSITIVITIES, &typeid(ForwardIntegratorIdas), false},
      {2, Input::FIRST_FORWARD, Input::NO_SENSITIVITIES, &typeid(ForwardIntegratorIdas), true},
      {2, Input::FIRST_REVERSE, Input::NO_SENSITIVITIES, &typeid(ForwardIntegratorIdas), true},
      {2, Input::SECOND_REVERSE, Input::NO_SENSITIVITIES, &typeid(ForwardIntegratorIdas), true},
      {1, Input::ZEROTH, Input::FAST_SENSITIVITIES, nullptr, false},
      {1, Input::FIRST_REVERSE, Input::FAST_SENSITIVITIES, nullptr, false},
      {7, Input::FIRST_FORWARD, Input::FAST_SENSITIVITIES, nullptr, false},
  };
  for (Case const& c : cases) {
    // The stage and the log collect entries over a solve, so each case gets its own; otherwise the
    // log comparison below would see the text of earlier cases.
    auto stage = decayStage();
    CapturingLogger log;
    IntegratorFactory factory;
    factory.setLogger(log.logger);
    const auto integrator = factory.createGenericIntegrator(integratorInput(c.type, c.order, c.strategy), stage);
    if (c.kind == nullptr) {
      EXPECT_EQ(integrator, nullptr) << c.type;
      continue;
    }
    // Has to stop the test on null, because typeid of a dereferenced null pointer throws.
    ASSERT_NE(integrator, nullptr) << c.type << " " << c.order;
    // typeid of the object gives its dynamic type, so a class derived from the expected one would
    // fail too, which a dynamic_cast would not notice.
    EXPECT_EQ(typeid(*integrator), *c.kind) << c.type << " " << c.order;
    // It works, logs through the factory's logger and integrates sensitivities as asked.
    ASSERT_EQ(integrator->solve(), GenericIntegrator::SUCCESS) << log.all();
    // The whole log is compared, so an extra warning fails the case as surely as missing progress
    // output.
    EXPECT_EQ(log.all(), "..\n") << c.type << " " << c.order;
    // The control is 2 for half the time and 1 for the other half, so the exponent is -(2 * 0.5 +
    // 1 * 0.5) = -1.5 and the state ends near 0.2231. The margin of 2e-4 leaves room for the
    // default tolerances of both integrators, 1e-5 and 1e-6.
    EXPECT_NEAR(stage->states.back().values[0], std::exp(-1.5), 2e-4);
    EXPECT_EQ(sensitivitiesIntegrated(*stage), c.sensitivities) << c.type << " " << c.order;
  }
}

TEST(IntegratorFactory, WrongOrdersAndStrategiesAreRefusedWithTheirTexts)
{
  auto stage = decayStage();
  IntegratorFactory factory;
  // The order is held as an int so that the table can contain numbers that name no order, such as
  // 7 and -1; the loop casts it.
  struct Case
  {
    int type;
    int order;
    Input::ZoltSensitivityStrategy strategy;
    Options options;
    std::string text;
  };
  // The last row has two errors, a missing strategy and an unreadable timeout. The strategy text
  // is expected, so for FIRST_REVERSE the strategy is checked before the options are read.
  const std::vector<Case> cases = {
      {0, 3, Input::FAST_SENSITIVITIES, {}, "ZOLT received an unsupported integration order."},
      {0, 7, Input::FAST_SENSITIVITIES, {}, "ZOLT received an unsupported integration order."},
      {0, -1, Input::FAST_SENSITIVITIES, {}, "ZOLT received an unsupported integration order."},
      {0, 1, Input::NO_SENSITIVITIES, {}, "FIRST_FORWARD requires a Zolt sensitivity strategy."},
      {0, 2, Input::NO_SENSITIVITIES, {{"timeout", "soon"}}, "FIRST_REVERSE requires a Zolt sensitivity strategy."},
  };
  for (Case const& c : cases) {
    const Input input = integratorInput(c.type, static_cast<Input::IntegrationOrder>(c.order), c.strategy, c.options);
    EXPECT_EQ(thrownText<IntegratorInputException>([&] { factory.createGenericIntegrator(input, stage); }), c.text)
        << c.order;
  }
  // The options are read before the strategy is checked for a forward Zolt integrator.
  const Input malformed = integratorInput(0, Input::FIRST_FORWARD, Input::NO_SENSITIVITIES, {{"timeout", "soon"}});
  // Again both the timeout and the strategy are wrong, but for FIRST_FORWARD the timeout is
  // reported. Swapping the two checks in the factory would change which message a user sees.
  EXPECT_EQ(thrownText<InputException>([&] { factory.createGenericIntegrator(malformed, stage); }),
            "Invalid numeric Zolt option 'timeout': soon");
  const Input badIdas = integratorInput(2, Input::FIRST_FORWARD, Input::NO_SENSITIVITIES,
                                        {{"forward sensitivity method", "Staggered"}});
  EXPECT_EQ(thrownText<FalseOptionInputException>([&] { factory.createGenericIntegrator(badIdas, stage); }),
            "Staggered is no valid input for option forward sensitivity method");

  // The creation operations check the code they are handed.
  const auto init = std::make_shared<NoDaeInitialization>();
  // Called directly because createGenericIntegrator picks the operation from the order and so
  // would not pair the forward operation with a reverse code. Each operation must refuse the
  // other's code by itself.
  EXPECT_EQ(thrownText<IntegratorInputException>([&] {
              factory.createZoltForward(stage, TypeDaeInterface::FIRST_REVERSE, init, {}, {}, Input::FAST_SENSITIVITIES);
            }),
            "Forward Zolt requires ZEROTH or FIRST_FORWARD integration order.");
  EXPECT_EQ(thrownText<IntegratorInputException>([&] {
              factory.createZoltReverse(stage, TypeDaeInterface::FIRST_FORWARD, init, {}, {}, Input::FAST_SENSITIVITIES);
            }),
            "Reverse Zolt requires FIRST_REVERSE integration order.");
}

TEST(IntegratorFactory, SecondOrderRequestsOutsideZoltOrWithoutAStrategyAreRefused)
{
  // Second-order requests take a stage with second-order metadata. One control value on a single
  // interval is enough, since every request below is refused and nothing is solved.
  Control k = makeControl(1, {makeGrid({0.0, 1.0}, PIECEWISE_CONSTANT, {2.0}, 1.0)});
  auto stage = std::make_shared<IntegratorSSMetaData2ndOrder>(
      std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("decay")), std::vector<Control>{k},
      std::vector<InitialValueParameter::Ptr>{}, std::make_shared<DurationParameter>(1.0), std::vector<double>{});
  IntegratorFactory factory;
  struct Case
  {
    int type;
    Input::ZoltSensitivityStrategy strategy;
    std::string text;
  };
  // Type 1 is refused with an exception here, whereas createGenericIntegrator answers it with a
  // null pointer. The type is named first, and the missing strategy is reported once the type is
  // Zolt.
  const std::vector<Case> cases = {
      {2, Input::FAST_SENSITIVITIES, "SECOND_REVERSE requires ZOLT."},
      {1, Input::FAST_SENSITIVITIES, "SECOND_REVERSE requires ZOLT."},
      {0, Input::NO_SENSITIVITIES, "SECOND_REVERSE requires a Zolt sensitivity strategy."},
  };
  for (Case const& c : cases) {
    const Input input = integratorInput(c.type, Input::SECOND_REVERSE, c.strategy);
    EXPECT_EQ(thrownText<IntegratorInputException>([&] { factory.createGeneric2ndOrderIntegrator(input, stage); }),
              c.text);
  }
  // The creation operation is handed a first-order code directly, to show that it checks the order
  // itself and does not rely on createGeneric2ndOrderIntegrator.
  EXPECT_EQ(thrownText<IntegratorInputException>([&] {
              factory.createZolt2ndOrder(stage, TypeDaeInterface::FIRST_FORWARD, std::make_shared<NoDaeInitialization>(),
                                         {}, {}, Input::FAST_SENSITIVITIES);
            }),
            "Second-order Zolt requires SECOND_REVERSE integration order.");
}

TEST(IntegratorFactory, TheInputsDaeInitializationReachesTheIntegrator)
{
  struct Case
  {
    int type;
    const std::type_info* kind;
  };
  // Both integrators must map the four type codes to the same classes, so each code runs once per
  // integrator.
  for (int integratorType : {0, 2}) {
    for (Case const& c : {Case{0, &typeid(NoDaeInitialization)}, Case{1, &typeid(FullDaeInitialization)},
                          Case{2, &typeid(BlockDaeInitialization)}, Case{3, &typeid(FmiDaeInitialization)}}) {
      Input input = integratorInput(integratorType, Input::FIRST_FORWARD);
      input.daeInit.type = c.type;
      IntegratorFactory factory;
      const auto integrator =
          std::dynamic_pointer_cast<GenericIntegratorForward>(factory.createGenericIntegrator(input, decayStage()));
      // The cast gives null both when no integrator was made and when it is not a forward one, so
      // this assertion covers both before the pointer is used.
      ASSERT_NE(integrator, nullptr);
      const auto init = integrator->getDaeInitializationPtr();
      ASSERT_NE(init, nullptr);
      // Compares the exact class, so an initialization derived from the expected one would not
      // pass.
      EXPECT_EQ(typeid(*init), *c.kind) << integratorType << " " << c.type;
    }
  }
}

TEST(IntegratorFactory, UnknownInitializationAndSolverTypesAreRefused)
{
  struct Case
  {
    int initialization;
    int linear;
    int nonlinear;
    std::string text;
  };
  // Each row has one unknown code and leaves the others valid, so the message can be traced to
  // that code. The last row uses type 0, no initialization, and still expects a refusal: the
  // solver codes are checked even when no initialization would use them.
  const std::vector<Case> cases = {
      {7, 0, 0, "Unknown DAE initialization type 7 (0 none, 1 full, 2 block, 3 FMI)."},
      {-1, 0, 0, "Unknown DAE initialization type -1 (0 none, 1 full, 2 block, 3 FMI)."},
      {2, 1, 0, "Unknown linear solver type 1 of the DAE initialization (0 KLU)."},
      {1, 0, 3, "Unknown nonlinear solver type 3 of the DAE initialization (0 CMinPack)."},
      {0, 0, 2, "Unknown nonlinear solver type 2 of the DAE initialization (0 CMinPack)."},
  };
  IntegratorFactory factory;
  for (int integratorType : {0, 2}) {
    for (Case const& c : cases) {
      Input input = integratorInput(integratorType, Input::FIRST_FORWARD);
      input.daeInit.type = c.initialization;
      input.daeInit.linSolver.type = c.linear;
      input.daeInit.nonLinSolver.type = c.nonlinear;
      // The text does not depend on the integrator type, so the same row must give the same
      // message for Zolt and for IDAS.
      EXPECT_EQ(thrownText<IntegratorInputException>([&] { factory.createGenericIntegrator(input, decayStage()); }),
                c.text);
    }
  }
}

TEST(IntegratorFactory, IdasReceivesTheOptionsOfTheMap)
{
  auto stage = decayStage();
  IntegratorFactory factory;
  factory.setLogger(CapturingLogger().logger);
  const Input input = integratorInput(
      2, Input::FIRST_FORWARD, Input::NO_SENSITIVITIES,
      {{"absolute tolerance", "1e-9"}, {"relative tolerance", "2e-9"}, {"forward sensitivity method", "simultaneous"}});
  const auto integrator = factory.createGenericIntegrator(input, stage);
  // Built after the integrator but before solve(), so the calls it sees are those made during the
  // solve. Moving it below solve() would leave the lists empty.
  IdasRecorder recorder;
  ASSERT_EQ(integrator->solve(), GenericIntegrator::SUCCESS);
  // The expected vector is two entries of 1e-9, not the pair 2 and 1e-9. The stage has two control
  // intervals, and the settings have to reach IDAS twice in one solve.
  EXPECT_EQ(recorder.absoluteTolerances, std::vector<double>(2, 1e-9));
  EXPECT_EQ(recorder.relativeTolerances, std::vector<double>(2, 2e-9));
  EXPECT_EQ(recorder.maxNumSteps, std::vector<long>(2, 100000));
  EXPECT_EQ(recorder.maxNumStepsIC, std::vector<int>(2, 100));
  // Asserted rather than expected, because the following lines index the first entry.
  ASSERT_EQ(recorder.sensitivities.size(), 2u);
  EXPECT_EQ(recorder.sensitivities[0].method, 1);
  // 0 means that the setter was called with error control off; an entry whose setter was not
  // called would still hold -1.
  EXPECT_EQ(recorder.sensitivities[0].errorControl, 0);
  EXPECT_EQ(recorder.sensitivities[0].relativeTolerance, 2e-9);
  // The expected length comes from the recorded count, so the check is that every sensitivity gets
  // the absolute tolerance of the map, however many parameters the stage has.
  EXPECT_EQ(recorder.sensitivities[0].absoluteTolerances,
            std::vector<double>(static_cast<std::size_t>(recorder.sensitivities[0].count), 1e-9));
}

TEST(IntegratorExceptions, TextsAndKinds)
{
  // The offending value comes first and the option name second; both are strings, so the compiler
  // would not notice a swap, but the text below would.
  const FalseOptionInputException option("1e-x", "timeout");
  EXPECT_STREQ(option.what(), "1e-x is no valid input for option timeout");
  // Casting a pointer gives null for an unrelated type, so these two lines verify that handlers
  // for either base class also catch the option error.
  EXPECT_NE(dynamic_cast<IntegratorInputException const*>(&option), nullptr);
  EXPECT_NE(dynamic_cast<InputException const*>(&option), nullptr);
  const IntegratorException error("step failed");
  EXPECT_STREQ(error.what(), "step failed");
}
