// Initial-value and duration parameters from their resolved inputs, and the sensitivity types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriverTestSupport.hpp"
#include "integrators/ParameterFactory.hpp"

using namespace dtest;

namespace
{
// Records the flag calls it receives, in order.
class RecordingParameter : public InitialValueParameter
{
public:
  // Kept in call order, so a test can tell apart two sequences that end in the same flags.
  std::vector<std::string> calls;
  // Both overrides note the call and then forward to the base class, so the getters still report
  // the state a plain parameter would have.
  void setWithSensitivity(bool v) override
  {
    calls.push_back(std::string("sensitivity ") + (v ? "on" : "off"));
    InitialValueParameter::setWithSensitivity(v);
  }
  void setIsDecisionVariable(bool v) override
  {
    calls.push_back(std::string("decision ") + (v ? "on" : "off"));
    InitialValueParameter::setIsDecisionVariable(v);
  }
};

// Joins the texts without separators, so a result of "" means that no text reached the channel.
std::string allTexts(stest::CapturingLogger const& log)
{
  std::string s;
  for (auto const& t : log.channel->texts) {
    s += t;
  }
  return s;
}
} // namespace

TEST(ParameterFactory, SensitivityTypesSetBothFlagsInTheirOrder)
{
  struct Case
  {
    int sensType;
    // Compared as a whole: a missing, extra or swapped call fails. The empty lists of 3 and -1
    // demand that neither setter is called, so the flags the parameter started with remain.
    std::vector<std::string> calls;
    bool withSensitivity;
    bool isDecisionVariable;
  };
  // Every parameter starts with sensitivities and without being a decision variable.
  const std::vector<Case> cases = {
      {0, {"sensitivity off", "decision off"}, false, false},
      {1, {"decision off", "sensitivity on"}, true, false},
      {2, {"decision on", "sensitivity on"}, true, true},
      {3, {}, true, false},
      {-1, {}, true, false},
  };
  for (auto const& k : cases) {
    auto p = std::make_shared<RecordingParameter>();
    // The qualified name bypasses the recording override, so this preparation does not show up in
    // calls, while the flag is surely false before the factory acts.
    p->InitialValueParameter::setIsDecisionVariable(false);
    ParameterFactory().setSensTypeInformation(p, k.sensType);
    EXPECT_EQ(p->calls, k.calls) << "sensType " << k.sensType;
    EXPECT_EQ(p->getWithSensitivity(), k.withSensitivity) << "sensType " << k.sensType;
    EXPECT_EQ(p->getIsDecisionVariable(), k.isDecisionVariable) << "sensType " << k.sensType;
  }
}

TEST(ParameterFactory, InitialValuesFindTheirEquationAndStateInTheModel)
{
  // dae: states A, Y, B; F1 is the differential equation of A, F2 that of B.
  auto eso = stest::kelm("dae");
  struct Case
  {
    unsigned esoIndex;
    int sensType;
    unsigned equationIndex;
    unsigned stateIndex;
  };
  // A has index 0 but equation 1, so a factory that took the equation index from the state index
  // would fail on the first row. B has 2 for both.
  for (auto const& k : std::vector<Case>{{0, 2, 1, 0}, {2, 0, 2, 2}}) {
    ParameterInput input = initialInput(k.esoIndex, k.sensType, 0.75);
    input.lowerBound = 0.5;
    input.upperBound = 1.5;
    // Only the lower scaling is given; the upper one has to come out as an empty optional, not as
    // a copy of the lower or a default number.
    input.lowerScaling = 2.0;
    stest::CapturingLogger log;
    ParameterFactory factory;
    factory.setLogger(log.logger);
    auto q = factory.createInitialValueParameterVector({input}, eso).at(0);
    EXPECT_EQ(q->getEsoIndex(), static_cast<int>(k.esoIndex));
    EXPECT_EQ(q->getEquationIndex(), k.equationIndex) << "eso index " << k.esoIndex;
    EXPECT_EQ(q->getStateIndex(), k.stateIndex) << "eso index " << k.esoIndex;
    EXPECT_EQ(q->getParameterValue(), 0.75);
    EXPECT_EQ(q->getParameterLowerBound(), 0.5);
    EXPECT_EQ(q->getParameterUpperBound(), 1.5);
    EXPECT_EQ(q->getParameterLowerScaling(), 2.0);
    EXPECT_FALSE(q->getParameterUpperScaling().has_value());
    // With the types 0 and 2 both flags are equal, off for 0 and on for 2, so one expression
    // serves both checks. Type 1, where they differ, would need its own.
    EXPECT_EQ(q->getIsDecisionVariable(), k.sensType == 2);
    EXPECT_EQ(q->getWithSensitivity(), k.sensType == 2);
  }
  EXPECT_TRUE(ParameterFactory().createInitialValueParameterVector({}, eso).empty());
}

TEST(ParameterFactory, DurationsThatAreNotFullyFreeAreFixedAtTheirValue)
{
  struct Case
  {
    int sensType;
    double lower;
    double upper;
  };
  // The value is 2.0 within [0.5, 4.0]. Types 0 and 1 shrink the bounds to [2.0, 2.0]; type 2
  // keeps them as given.
  for (auto const& k : std::vector<Case>{{0, 2.0, 2.0}, {1, 2.0, 2.0}, {2, 0.5, 4.0}}) {
    auto d = ParameterFactory().createDurationParameter(durationInput(2.0, k.sensType, 0.5, 4.0));
    EXPECT_EQ(d->getParameterValue(), 2.0);
    EXPECT_EQ(d->getParameterLowerBound(), k.lower) << "sensType " << k.sensType;
    EXPECT_EQ(d->getParameterUpperBound(), k.upper) << "sensType " << k.sensType;
    // This is what separates type 0 from type 1: both are fixed, but type 1 still asks for
    // sensitivities.
    EXPECT_EQ(d->getWithSensitivity(), k.sensType != 0) << "sensType " << k.sensType;
    EXPECT_EQ(d->getIsDecisionVariable(), k.sensType == 2) << "sensType " << k.sensType;
  }
}

TEST(ParameterFactory, TooSmallDurationBoundIsRaisedBeforeTheFactoryLoggerIsHandedOver)
{
  stest::CapturingLogger log;
  ParameterFactory factory;
  factory.setLogger(log.logger);
  // The lower bound of 0.0 is raised to 0.001, although the type is 2 and the bounds are otherwise
  // kept.
  auto d = factory.createDurationParameter(durationInput(2.0, 2, 0.0, 4.0));
  EXPECT_EQ(d->getParameterLowerBound(), 0.001);
  // Has to be checked before the next setter call, which writes to this same log.
  EXPECT_EQ(allTexts(log), "") << "the warning went to the parameter's own logger";
  // From now on the parameter reports through the factory's logger.
  d->setParameterLowerBound(-1.0);
  EXPECT_NE(allTexts(log).find("warning: set lower bound for duration too small"), std::string::npos);
}
