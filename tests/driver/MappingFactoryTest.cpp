// Stage-to-stage mappings from their resolved inputs.
#include <gtest/gtest.h>

#include <vector>

#include "integrators/MappingFactory.hpp"

TEST(MappingFactory, TypesGiveSingleShootingMultipleShootingOrNothing)
{
  FactoryInput::MappingInput single;
  // The index pairs are neither the identity nor symmetric, so a mapping that swapped or rebuilt
  // them would not compare equal.
  single.variableIndexMap = {{0u, 2u}, {3u, 1u}};
  single.equationIndexMap = {{1u, 0u}};
  auto mapping = std::dynamic_pointer_cast<SingleShootingMapping>(MappingFactory().createMapping(single));
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->getVariableIndexMap(), single.variableIndexMap);
  EXPECT_EQ(mapping->getEquationIndexMap(), single.equationIndexMap);

  // A default record is valid input: it gives a single shooting mapping with empty index maps, not
  // a null pointer.
  auto empty = std::dynamic_pointer_cast<SingleShootingMapping>(MappingFactory().createMapping({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->getVariableIndexMap().empty());
  EXPECT_TRUE(empty->getEquationIndexMap().empty());

  // Only the type differs from the record above, so the type alone selects the class.
  FactoryInput::MappingInput multiple = single;
  multiple.type = FactoryInput::MappingInput::MULTIPLE_SHOOTING;
  EXPECT_TRUE(std::dynamic_pointer_cast<MultipleShootingMapping>(MappingFactory().createMapping(multiple)));

  FactoryInput::MappingInput unknown;
  // The value 2 matches neither known type. The factory answers with a null pointer and does not
  // throw, so callers have to check for it.
  unknown.type = static_cast<FactoryInput::MappingInput::MappingType>(2);
  EXPECT_EQ(MappingFactory().createMapping(unknown), nullptr);
}

TEST(MappingFactory, VectorHasOneMappingPerRecordInOrder)
{
  EXPECT_TRUE(MappingFactory().createMappingVector({}).empty());
  FactoryInput::MappingInput multiple;
  multiple.type = FactoryInput::MappingInput::MULTIPLE_SHOOTING;
  // The differing type sits in the middle, so a dropped or shifted entry would show.
  const auto mappings = MappingFactory().createMappingVector({{}, multiple, {}});
  ASSERT_EQ(mappings.size(), 3u);
  EXPECT_TRUE(std::dynamic_pointer_cast<SingleShootingMapping>(mappings[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<MultipleShootingMapping>(mappings[1]));
  EXPECT_TRUE(std::dynamic_pointer_cast<SingleShootingMapping>(mappings[2]));
}
