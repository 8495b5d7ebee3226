/*
 * Checks that the factory turns the adaptType of its input into the matching refinement method, 0
 * for wavelets and 1 for switching functions. The first test follows one factory through both
 * types, using the logger's reference count to see who holds it and a small refinement to see that
 * options arrive. Unknown types give a null pointer, whereas options out of range for a known type
 * throw.
 */
#include "adaptation/GridRefinementFactory.hpp"
#include "adaptation/GridRefinementSWBased.hpp"
#include "adaptation/GridRefinementWaveletBased.hpp"
#include "foundation/Logger.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

TEST(GridRefinementFactory, BuildsTheMethodOfTheAdaptationType)
{
  GridRefinementFactory factory;
  auto logger = std::make_shared<StandardLogger>();
  factory.setLogger(logger);
  // Taken after setLogger, so the factory's own hold on the logger is already counted and later
  // growth comes from the methods it builds.
  const long baseCount = logger.use_count();

  FactoryInput::AdaptationInput input;
  input.adaptType = 0;
  input.adaptWave.approximationType = 2;
  input.adaptWave.lowerBound = 0;
  input.adaptWave.upperBound = 1;
  std::shared_ptr<GridRefinementInterface> wavelet = factory.createRefinementInterface(input);
  ASSERT_NE(wavelet, nullptr);
  EXPECT_EQ(wavelet->getType(), 0);
  EXPECT_NE(std::dynamic_pointer_cast<GridRefinementWaveletBased>(wavelet), nullptr);
  EXPECT_EQ(logger.use_count(), baseCount + 1) << "the method shares the factory's logger";
  // The wavelet options reach the analysis: a linear profile is reproduced exactly.
  wavelet->obtainNewMesh({0, 1}, {0.25, 0.75});
  EXPECT_EQ(wavelet->getRefinedGrid().size(), 9u);
  // Index 4 is the middle of the nine points; on the line from 0.25 to 0.75 the value there is
  // 0.5.
  EXPECT_DOUBLE_EQ(wavelet->getRefinedValues()[4], 0.5);

  input.adaptType = 1;
  input.swAdapt.approximationType = 1;
  input.swAdapt.lowerBound = 0;
  input.swAdapt.upperBound = 10;
  std::shared_ptr<GridRefinementInterface> sw = factory.createRefinementInterface(input);
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->getType(), 1);
  EXPECT_NE(std::dynamic_pointer_cast<GridRefinementSWBased>(sw), nullptr);
  // Two more than the base because the wavelet method is still alive and holds its own reference.
  EXPECT_EQ(logger.use_count(), baseCount + 2);

  for (int type : {2, -1}) {
    input.adaptType = type;
    EXPECT_EQ(factory.createRefinementInterface(input), nullptr) << "adaptType " << type;
  }
  EXPECT_EQ(logger.use_count(), baseCount + 2);
}

TEST(GridRefinementFactory, OptionsOutOfRangeAreRefused)
{
  GridRefinementFactory factory;
  FactoryInput::AdaptationInput input;
  input.adaptType = 0;
  input.adaptWave.maxRefinementLevel = 21;
  EXPECT_THROW(factory.createRefinementInterface(input), std::invalid_argument);
  // Back to an accepted level, so that the negative depth alone causes the next throw.
  input.adaptWave.maxRefinementLevel = 10;
  input.adaptWave.horRefinementDepth = -1;
  EXPECT_THROW(factory.createRefinementInterface(input), std::invalid_argument);
  input.adaptType = 1;
  input.swAdapt.maxRefinementLevel = 40;
  EXPECT_THROW(factory.createRefinementInterface(input), std::invalid_argument);
}
