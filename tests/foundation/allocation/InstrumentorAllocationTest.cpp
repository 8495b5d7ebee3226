// A profiler timer on an evaluation path allocates nothing. This suite replaces the global
// allocation functions, so it is an executable of its own.
#include "foundation/Instrumentor.hpp"

#include <gtest/gtest.h>

#include "support/ReplacedAllocation.hpp"

#include <string>

TEST(InstrumentorAllocation, TimerWithALongNameAllocatesNothing)
{
  static const std::string name =
      "virtual void IntegratorSingleStageMetaData::calculateRhsStates(const utils::Array<double>&, "
      "utils::Array<double>&)";
  Instrumentor& instance = Instrumentor::Instance();
  const int before = instance.getProfileCount();
  const long allocationsBefore = alloctest::allocations;
  for (int i = 0; i < 100; ++i) {
    InstrumentationTimer timer(name);
  }
  EXPECT_EQ(alloctest::allocations - allocationsBefore, 0);
  EXPECT_EQ(instance.getProfileCount(), before + 100);
}
