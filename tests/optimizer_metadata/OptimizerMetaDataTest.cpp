// The interface record of the NLP dimensions and the reference that getOptProbDim hands out.
#include <gtest/gtest.h>

#include <type_traits>

#include "OptimizerTestSupport.hpp"
#include "optimizer_metadata/OptimizerMetaData.hpp"
#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"

using namespace otest;

// Pins down at compile time that both metadata interfaces are abstract and how they derive, then
// checks at run time a default-constructed dimensions record and a one-stage decay problem. The
// reference to the record is taken through the base class before constraints and objective are
// set, so the later checks read the results of calculateOptimizerProblemDimensions without
// fetching the record again.
static_assert(std::is_abstract_v<OptimizerMetaData>);
static_assert(std::is_abstract_v<OptimizerMetaData2ndOrder>);
static_assert(std::is_base_of_v<OptimizerMetaData, OptimizerMetaData2ndOrder>);
static_assert(std::is_base_of_v<RuvoObject, OptimizerMetaData>);

TEST(OptimizerMetaData, DimensionsStartEmptyAndTheReferenceSeesLaterChanges)
{
  const OptimizerProblemDimensions fresh;
  EXPECT_EQ(fresh.numDecVars, 0u);
  EXPECT_EQ(fresh.numConstParams, 0u);
  EXPECT_EQ(fresh.numLinConstraints, 0u);
  EXPECT_EQ(fresh.numNonLinConstraints, 0u);
  EXPECT_FALSE(fresh.linJacStructure);
  EXPECT_FALSE(fresh.nonLinJacDecVarStructure);
  EXPECT_FALSE(fresh.nonLinJacConstParStructure);

  // Decay stage: x0 and the two values of k free, the duration fixed.
  auto grid = makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {2.0, 1.0}, 1.5);
  // The grid carries a duration object besides the stage's own, so both are fixed here; the 3
  // decision variables expected below are then x0 and the two values of k.
  grid->getDurationPointer()->setIsDecisionVariable(false);
  grid->getDurationPointer()->setWithSensitivity(false);
  auto duration = std::make_shared<DurationParameter>(1.5);
  duration->setIsDecisionVariable(false);
  duration->setWithSensitivity(false);
  auto stage = std::make_shared<SweepStage>(kelm("decay"), std::vector<Control>{makeControl(1, {grid})},
                                            std::vector<InitialValueParameter::Ptr>{userInitial(0, 1.0, true)},
                                            duration, std::vector<double>{});
  OptimizerSingleStageMetaData opt(stage);
  OptimizerMetaData const& base = opt;
  OptimizerProblemDimensions const& held = base.getOptProbDim();
  EXPECT_EQ(&held, &base.getOptProbDim());
  EXPECT_FALSE(held.nonLinJacDecVarStructure);

  opt.setConstraints({pointConstraint(0, 0.5, 0.0, 1.0)});
  opt.setObjective(pointConstraint(0, 1.0));
  opt.calculateOptimizerProblemDimensions();
  EXPECT_EQ(held.numDecVars, 3u);
  EXPECT_EQ(held.numNonLinConstraints, 1u);
  EXPECT_EQ(held.numLinConstraints, 0u);
  // The structures were null in the fresh record; after the calculation the linear one must exist
  // too, although there are no linear constraints.
  ASSERT_TRUE(held.nonLinJacDecVarStructure);
  ASSERT_TRUE(held.nonLinJacConstParStructure);
  ASSERT_TRUE(held.linJacStructure);
  EXPECT_EQ(rows(*held.nonLinJacDecVarStructure), 1);
  EXPECT_EQ(cols(*held.nonLinJacDecVarStructure), 3);
}
