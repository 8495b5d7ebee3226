// Point, end-point and path constraints of a stage on its problem grid, merged doubles, and the
// multiple-shooting constraints between stages.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DriverTestSupport.hpp"
#include "driver/ConstraintFactory.hpp"
#include "integrators/IntegratorMetaDataFactory.hpp"
#include "parameterization/MetaDataException.hpp"
#include "stage_metadata/MultipleShootingConstraint.hpp"

using namespace dtest;

namespace
{
// Keeps the order of the constraints, so comparing the result with a list checks the order as well
// as the values.
std::vector<double> times(std::vector<StatePointConstraint> const& constraints)
{
  std::vector<double> out;
  for (auto const& c : constraints) {
    out.push_back(c.getTime());
  }
  return out;
}

std::vector<double> multipliers(std::vector<StatePointConstraint> const& constraints)
{
  std::vector<double> out;
  for (auto const& c : constraints) {
    out.push_back(c.getLagrangeMultiplier());
  }
  return out;
}

// Decay stages (x' = -k x, k time invariant) built from records; the initial value of x is given
// with the sensitivity types listed (none for a negative entry).
ConstraintFactory::Stages decayStages(std::vector<int> initialSensTypes)
{
  StageInput top;
  // One stage is made per entry: {-1, 2, 2} gives three stages, of which the first has no initial
  // value record. The tests below use 2 for an initial value that multiple shooting accepts and 0
  // for one it refuses.
  for (int sensType : initialSensTypes) {
    std::vector<ParameterInput> initials;
    if (sensType >= 0) {
      initials.push_back(initialInput(0, sensType, 1.0));
    }
    top.stages.push_back(stageInput(stest::kelm("decay"), {invariantInput(1, 0, 2.0, 1.0)}, initials,
                                    durationInput(1.0, 0)));
  }
  return IntegratorMetaDataFactory().createIntegratorSingleStageMetaDataVector(top.stages);
}
} // namespace

// Fills every field checked here with a distinct value, so that a swapped or dropped field would
// show.
TEST(ConstraintFactory, OneConstraintCarriesItsInputAndEndPointsLieAtOne)
{
  ConstraintInput input = constraintInput(POINT, 3, 0.4, -1.0, 2.0, 0.7);
  input.lowerScaling = 0.5;
  input.upperScaling = 4.0;
  const StatePointConstraint point = ConstraintFactory().createConstraint(input);
  EXPECT_EQ(point.getEsoIndex(), 3u);
  EXPECT_EQ(point.getTime(), 0.4);
  EXPECT_EQ(point.getLowerBound(), -1.0);
  EXPECT_EQ(point.getUpperBound(), 2.0);
  EXPECT_EQ(point.getLowerScaling(), 0.5);
  EXPECT_EQ(point.getUpperScaling(), 4.0);
  EXPECT_EQ(point.getLagrangeMultiplier(), 0.7);

  // Only the type changes; the input still says 0.4. The expected time 1.0 therefore shows that
  // the time point given for an end point is not used.
  input.type = ENDPOINT;
  EXPECT_EQ(ConstraintFactory().createConstraint(input).getTime(), 1.0);
}

// Covers the two sources of multipliers: an empty vector repeats the scalar 0.3 at each point, a
// filled one is dealt out by point. With the start excluded, the five grid points give four
// constraints. A vector of four is then used as it is, while one of five loses its first entry, so
// both lengths yield 2, 3, 4, 5.
TEST(ConstraintFactory, PathConstraintsBecomeOnePointConstraintPerGridPoint)
{
  const std::vector<double> grid = {0.0, 0.25, 0.5, 0.75, 1.0};
  struct Case
  {
    std::string name;
    bool excludeZero;
    std::vector<double> multiplierVector;
    std::vector<double> times;
    std::vector<double> multipliers;
  };
  const std::vector<Case> cases = {
      {"all points", false, {}, grid, {0.3, 0.3, 0.3, 0.3, 0.3}},
      {"all points with multipliers", false, {1, 2, 3, 4, 5}, grid, {1, 2, 3, 4, 5}},
      {"without the start", true, {}, {0.25, 0.5, 0.75, 1.0}, {0.3, 0.3, 0.3, 0.3}},
      {"without the start, multipliers from the second point", true, {2, 3, 4, 5}, {0.25, 0.5, 0.75, 1.0},
       {2, 3, 4, 5}},
      {"without the start, a multiplier per point", true, {1, 2, 3, 4, 5}, {0.25, 0.5, 0.75, 1.0}, {2, 3, 4, 5}},
  };
  for (auto const& k : cases) {
    // The time 0.6 is not on the grid and appears in no expected result: a path constraint takes
    // its times from the grid alone.
    ConstraintInput path = constraintInput(PATH, 2, 0.6, -1.0, 1.0, 0.3);
    path.excludeZero = k.excludeZero;
    path.lagrangeMultiplierVector = k.multiplierVector;
    const auto constraints = ConstraintFactory().createConstraintVector({path}, grid);
    EXPECT_EQ(times(constraints), k.times) << k.name;
    EXPECT_EQ(multipliers(constraints), k.multipliers) << k.name;
    for (auto const& c : constraints) {
      EXPECT_EQ(c.getEsoIndex(), 2u) << k.name;
      EXPECT_EQ(c.getLowerBound(), -1.0) << k.name;
      EXPECT_EQ(c.getUpperBound(), 1.0) << k.name;
    }
  }
}

// Merging keeps the larger lower bound, the smaller upper bound and the multiplier of larger
// magnitude. In the first case the end point [1, 5] with multiplier -2 meets the path's [0, 4]
// with 0.5 at time 1, which gives [1, 4] and -2; the path copies at 0 and 0.5 stay as they were.
// In the last case the end point on variable 1 lies at 1, so it does not merge with the point on
// that variable at 0.5.
TEST(ConstraintFactory, ConstraintsOnOneVariableAndTimeMergeAndTheResultIsOrderedByTime)
{
  const std::vector<double> grid = {0.0, 0.5, 1.0};
  struct Expected
  {
    unsigned esoIndex;
    double time;
    double lower;
    double upper;
    double multiplier;
  };
  struct Case
  {
    std::string name;
    std::vector<ConstraintInput> inputs;
    std::vector<Expected> expected;
  };
  const std::vector<Case> cases = {
      {"end point and path on x: the path copy survives with the tighter bounds",
       {constraintInput(ENDPOINT, 0, 0.3, 1.0, 5.0, -2.0), constraintInput(PATH, 0, 0.0, 0.0, 4.0, 0.5)},
       {{0, 0.0, 0.0, 4.0, 0.5}, {0, 0.5, 0.0, 4.0, 0.5}, {0, 1.0, 1.0, 4.0, -2.0}}},
      {"points closer than 1e-12 merge into the first",
       {constraintInput(POINT, 0, 0.5 + 1e-13, 0.0, 3.0, 0.1), constraintInput(POINT, 0, 0.5, -1.0, 2.0, 0.1)},
       {{0, 0.5 + 1e-13, 0.0, 2.0, 0.1}}},
      {"points 1e-11 apart both stay",
       {constraintInput(POINT, 0, 0.5 + 1e-11, 0.0, 3.0), constraintInput(POINT, 0, 0.5, -1.0, 2.0)},
       {{0, 0.5, -1.0, 2.0, 0.0}, {0, 0.5 + 1e-11, 0.0, 3.0, 0.0}}},
      {"different variables at one time all stay",
       {constraintInput(POINT, 0, 0.5), constraintInput(POINT, 1, 0.5), constraintInput(ENDPOINT, 1, 0.0),
        constraintInput(POINT, 2, 0.2)},
       {{2, 0.2, -1e10, 1e10, 0.0}, {0, 0.5, -1e10, 1e10, 0.0}, {1, 0.5, -1e10, 1e10, 0.0}, {1, 1.0, -1e10, 1e10, 0.0}}},
  };
  for (auto const& k : cases) {
    auto constraints = ConstraintFactory().createConstraintVector(k.inputs, grid);
    ASSERT_EQ(constraints.size(), k.expected.size()) << k.name;
    // Equal times come in no defined order.
    std::stable_sort(constraints.begin(), constraints.end(), [](StatePointConstraint const& a, StatePointConstraint const& b) {
      // Ties in time are broken by the variable index, which gives variables 0 and 1 at time 0.5
      // in the last case a fixed place to compare against.
      return a.getTime() < b.getTime() || (a.getTime() == b.getTime() && a.getEsoIndex() < b.getEsoIndex());
    });
    for (std::size_t i = 0; i < k.expected.size(); ++i) {
      auto const& want = k.expected[i];
      auto const& got = constraints[i];
      const std::string where = k.name + ", constraint " + std::to_string(i);
      EXPECT_EQ(got.getEsoIndex(), want.esoIndex) << where;
      // Exact equality is intended: it tells a survivor at 0.5 + 1e-13 from one at 0.5, and so
      // shows which of two doubles was kept.
      EXPECT_EQ(got.getTime(), want.time) << where;
      EXPECT_EQ(got.getLowerBound(), want.lower) << where;
      EXPECT_EQ(got.getUpperBound(), want.upper) << where;
      EXPECT_EQ(got.getLagrangeMultiplier(), want.multiplier) << where;
    }
  }
}

// Calls the removal directly on the inputs, before a path is expanded. Three entries on variable 4
// collapse into one: the lower bound is the largest of -3, -1 and -2, the upper bound the smallest
// of 1, 3 and 0.5.
TEST(ConstraintFactory, SurvivorOfDoublesKeepsItsOwnFieldsAndTheLargerMultiplier)
{
  ConstraintInput point = constraintInput(POINT, 4, 0.5, -3.0, 1.0, -0.5);
  // Set on the point only. The survivor is the path constraint, whose own lowerScaling is unset,
  // so this value must not turn up in the merged entry.
  point.lowerScaling = 7.0;
  // The offset 5e-13 is below the merging distance of 1e-12, yet large enough to recognise the
  // path's own time in the survivor.
  ConstraintInput path = constraintInput(PATH, 4, 0.5 + 5e-13, -1.0, 3.0, 0.5);
  path.upperScaling = 9.0;
  path.excludeZero = true;
  path.lagrangeMultiplierVector = {1.0};
  // Same time but another variable, so it stays separate, and its multiplier 8 must not reach the
  // entry on variable 4.
  ConstraintInput other = constraintInput(POINT, 5, 0.5, 0.0, 0.0, 8.0);
  // In this direct call the end point is matched by its timePoint 0.5, not placed at 1 as
  // createConstraintVector does.
  ConstraintInput third = constraintInput(ENDPOINT, 4, 0.5, -2.0, 0.5, 0.25);

  std::vector<ConstraintInput> list = {point, other, path, third};
  ConstraintFactory().removeDoubleConstraints(list);
  ASSERT_EQ(list.size(), 2u);
  // The path constraint moved to the front; equal magnitudes keep the survivor's multiplier.
  EXPECT_EQ(list[0].type, PATH);
  EXPECT_EQ(list[0].timePoint, 0.5 + 5e-13);
  EXPECT_EQ(list[0].lowerBound, -1.0);
  EXPECT_EQ(list[0].upperBound, 0.5);
  EXPECT_EQ(list[0].lagrangeMultiplier, 0.5);
  EXPECT_EQ(list[0].upperScaling, 9.0);
  EXPECT_FALSE(list[0].lowerScaling.has_value());
  EXPECT_TRUE(list[0].excludeZero);
  EXPECT_EQ(list[0].lagrangeMultiplierVector, (std::vector<double>{1.0}));
  EXPECT_EQ(list[1].esoIndex, 5u);

  // Without a path constraint the first entry survives. It takes over 0.75, which is larger in
  // magnitude than its own -0.5, but keeps its own scaling.
  std::vector<ConstraintInput> larger = {point, constraintInput(POINT, 4, 0.5, -9.0, 9.0, 0.75)};
  ConstraintFactory().removeDoubleConstraints(larger);
  ASSERT_EQ(larger.size(), 1u);
  EXPECT_EQ(larger[0].lagrangeMultiplier, 0.75);
  EXPECT_EQ(larger[0].lowerScaling, 7.0);
}

// Replaces the removal by one that does nothing, so doubles reach the result if
// createConstraintVector goes through the virtual call.
TEST(ConstraintFactory, DoublesAreRemovedThroughTheOverridableOperation)
{
  struct KeepingDoubles : ConstraintFactory
  {
    // Mutable because the overridden operation is const and still has to count its calls.
    mutable int calls = 0;
    void removeDoubleConstraints(std::vector<FactoryInput::ConstraintInput>& inputs) const override
    {
      ++calls;
      EXPECT_EQ(inputs.size(), 4u) << "path expanded before";
    }
  } factory;
  // The path gives three points and the end point a fourth, which doubles the path's point at 1.0.
  // The base class would merge these two and return three constraints.
  const auto constraints = factory.createConstraintVector(
      {constraintInput(PATH, 0, 0.0), constraintInput(ENDPOINT, 0, 0.0)}, {0.0, 0.5, 1.0});
  EXPECT_EQ(factory.calls, 1);
  EXPECT_EQ(constraints.size(), 4u);
}

// Each boundary joins the end of one stage, at time 1.0, to the initial value of the next, with
// both bounds zero so that the two must agree. The POINT input in the list adds nothing to the
// result.
TEST(ConstraintFactory, MultipleShootingGivesOneConstraintPerStageBoundary)
{
  ConstraintInput shooting = constraintInput(MULTIPLE_SHOOTING, 0, 0.0);
  const std::vector<ConstraintInput> inputs = {constraintInput(POINT, 0, 0.5), shooting};
  const ConstraintFactory factory;

  EXPECT_TRUE(factory.createGlobalConstraintVector(inputs, decayStages({2})).empty()) << "a single stage";

  // Held in a variable so that the stages can be asked below for the very parameter object the
  // constraint refers to.
  auto two = decayStages({2, 2});
  auto constraints = factory.createGlobalConstraintVector(inputs, two);
  ASSERT_EQ(constraints.size(), 1u);
  auto ms = std::dynamic_pointer_cast<MultipleShootingConstraint>(constraints[0]);
  ASSERT_TRUE(ms);
  EXPECT_EQ(ms->getStageIndex(), 0u);
  EXPECT_EQ(ms->getEsoIndex(), 0u);
  EXPECT_EQ(ms->getLowerBound(), 0.0);
  EXPECT_EQ(ms->getUpperBound(), 0.0);
  EXPECT_EQ(ms->getTime(), 1.0);
  std::vector<InitialValueParameter::Ptr> initials;
  two[1]->getInitialValueParameter(initials);
  // Compares pointers, not values: the constraint must refer to the next stage's own parameter,
  // not to an equal copy.
  EXPECT_EQ(ms->getInitialValueParameterNextStage(), initials.at(0));

  shooting.lagrangeMultiplierVector = {0.25, -0.5};
  // Two inputs over three stages give 2 x 2 = 4 constraints. The first stage may lack an initial
  // value, since a boundary needs only that of the stage after it.
  constraints = factory.createGlobalConstraintVector({shooting, shooting}, decayStages({-1, 2, 2}));
  ASSERT_EQ(constraints.size(), 4u);
  // All boundaries of the first input come before those of the second, so the stage indices run 0,
  // 1, 0, 1 and the multipliers 0.25, -0.5, 0.25, -0.5.
  for (unsigned i = 0; i < 4; ++i) {
    auto c = std::dynamic_pointer_cast<MultipleShootingConstraint>(constraints[i]);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->getStageIndex(), i % 2);
    EXPECT_EQ(c->getLagrangeMultiplier(), shooting.lagrangeMultiplierVector[i % 2]);
  }
}

// Checks both refusals by their messages, as users have to correct their input from that text.
TEST(ConstraintFactory, MultipleShootingRefusesANextStageInitialValueThatIsNoDecisionVariable)
{
  const ConstraintInput shooting = constraintInput(MULTIPLE_SHOOTING, 0, 0.0);
  try {
    ConstraintFactory().createMultipleShootingConstraintVector(shooting, decayStages({2, 0}));
    // FAIL returns from the test, so a missing exception ends it here and the second part does not
    // run.
    FAIL() << "no refusal";
  } catch (MetaDataException const& e) {
    const std::string what = e.what();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The message is checked in two pieces because the model's name stands between them.
    EXPECT_EQ(what.rfind("MetaDataException: The initial value of 'x' of stages[1] (model '", 0), 0u) << what;
    EXPECT_NE(what.find("') is not a decision variable, but the multiple-shooting constraint on it joins the stage to "
                        "the one before: an initial value set on a later stage of multiple shooting must have sensType "
                        "FULL."),
              std::string::npos)
        << what;
  }

  // The parameter k has no initial value in the next stage.
  try {
    // Index 1 is k. Both stages have an initial value of x of the accepted kind, so the refusal
    // can only come from k lacking one.
    ConstraintFactory().createMultipleShootingConstraintVector(constraintInput(MULTIPLE_SHOOTING, 1, 0.0),
                                                               decayStages({2, 2}));
    FAIL() << "no refusal";
  } catch (MetaDataException const& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("MetaDataException: The multiple-shooting constraint on 'k' joins stages[1] (model '", 0), 0u)
        << what;
    EXPECT_NE(what.find("has no initial value of 'k': it must be a differential state there."), std::string::npos)
        << what;
  }
}
