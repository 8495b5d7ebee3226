/*
 * Checks that setters of the equation and variable sets replace the stored list instead of
 * appending to it, and that a copied variable set keeps its own bounds.
 */
#include "model/EquationSet.hpp"
#include "model/ModelVariableSet.hpp"

#include <gtest/gtest.h>

#include <type_traits>

TEST(EquationSetTest, ReplacesItsList)
{
  DifferentialEquationSet set;
  EXPECT_EQ(set.getNumEquations(), 0);
  set.setEquationIndex({4, 1, 7});
  EXPECT_EQ(set.getNumEquations(), 3);
  set.setEquationIndex({2});
  EXPECT_EQ(set.getEquationIndex(), std::vector<int>{2});
  EXPECT_EQ(set.getNumEquations(), 1);
  // Fails to compile if one name becomes a mere alias of the other.
  static_assert(!std::is_same_v<AlgebraicEquationSet, DifferentialEquationSet>);
  static_assert(std::is_base_of_v<EquationSet, AlgebraicEquationSet>);
}

TEST(ModelVariableSetTest, SettersReplaceLists)
{
  ModelVariableSet set;
  set.setName({"a", "b", "c"});
  set.setName({"z"});
  EXPECT_EQ(set.m_names, std::vector<std::string>{"z"});
  set.setEsoIndex({3, 4});
  // An empty list counts as a replacement: it clears 3 and 4.
  set.setEsoIndex({});
  EXPECT_TRUE(set.m_esoIndex.empty());
  // Lists of different lengths are stored as given.
  set.setModelBounds({-1.0, -2.0}, {5.0});
  EXPECT_EQ(set.m_lowerModelBound, (std::vector<double>{-1.0, -2.0}));
  EXPECT_EQ(set.m_upperModelBound, std::vector<double>{5.0});
  ModelVariableSet copy = set;
  // Changed only after copying: shared storage would show three bounds in the copy instead of
  // {5.0}.
  set.setUpperModelBound({1.0, 2.0, 3.0});
  EXPECT_EQ(copy.m_upperModelBound, std::vector<double>{5.0});
}
