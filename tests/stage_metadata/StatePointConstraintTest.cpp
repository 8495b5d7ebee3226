/*
 * Checks a point constraint's defaults, that copy construction and assignment carry the set values
 * over, and the output record built from it with a model.
 */
#include <gtest/gtest.h>

#include <memory>

#include "KelmFixtures.hpp"
#include "model/KelmGenericEso.hpp"
#include "stage_metadata/StatePointConstraint.hpp"

TEST(StatePointConstraint, DefaultsCopiesAndOutputRecord)
{
  StatePointConstraint c;
  EXPECT_EQ(c.getEsoIndex(), 0u);
  EXPECT_EQ(c.getTime(), -1.0);
  EXPECT_EQ(c.getLowerBound(), 0.0);
  EXPECT_EQ(c.getUpperBound(), 0.0);
  EXPECT_FALSE(c.getLowerScaling().has_value());
  EXPECT_FALSE(c.getUpperScaling().has_value());
  EXPECT_EQ(c.getLagrangeMultiplier(), 0.0);

  c.setEsoIndex(2);
  c.setTime(0.25);
  c.setLowerBound(-1.0);
  c.setUpperBound(3.0);
  c.setLowerScaling(0.5);
  c.setLagrangeMultiplier(0.75);
  c.setTimeIndex(6);
  // Copied only after every setter has run, so the non-default time index 6 must survive too.
  StatePointConstraint copy(c);
  EXPECT_EQ(copy.getTimeIndex(), 6u);
  EXPECT_EQ(copy.getEsoIndex(), 2u);
  EXPECT_EQ(copy.getLowerScaling(), std::optional<double>(0.5));
  StatePointConstraint assigned;
  assigned = c;
  EXPECT_EQ(assigned.getTimeIndex(), 6u);
  EXPECT_EQ(assigned.getUpperBound(), 3.0);

  auto eso = std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("dae"));
  RuvoOutput::ConstraintOutput out = c.getOutput(eso);
  // The constraint was given no name; index 2 in the dae model must yield this one.
  EXPECT_EQ(out.name, "B");
  EXPECT_EQ(out.esoIndex, 2);
  EXPECT_EQ(out.value, 0.0);
  EXPECT_EQ(out.timePoint, 0.25);
  EXPECT_EQ(out.lagrangeMultiplier, 0.75);
  EXPECT_EQ(out.lowerBound, -1.0);
  EXPECT_EQ(out.upperBound, 3.0);
  // Empty although c holds 0.5, so this record does not carry the scaling over.
  EXPECT_FALSE(out.lowerScaling.has_value());
  EXPECT_FALSE(out.upperScaling.has_value());
}
