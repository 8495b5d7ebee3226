/*
 * Checks by direct calls that the observer stores states and adjoints by integer index, apart from
 * each other.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stage_metadata/IntegrationObserver.hpp"

namespace
{
std::vector<double> asVector(utils::Array<double> const& a) { return std::vector<double>(a.data, a.data + a.size); }
} // namespace

TEST(IntegrationObserver, KeepsTheLastCopyPerIndexAndSeparatesStatesFromAdjoints)
{
  IntegrationObserver observer;
  EXPECT_EQ(observer.getStates(5).size, 0u);
  // An index with nothing stored gives size 0 but a non-null pointer, so callers must test the
  // size.
  EXPECT_NE(observer.getStates(5).data, nullptr);
  EXPECT_EQ(observer.getAdjoints(5).size, 0u);

  std::vector<double> a = {1.0, 2.0, 3.0};
  std::vector<double> b = {7.0};
  {
    // The inner scope ends arr before the read, so the stored values must outlive the caller's
    // array.
    utils::Array<double> arr(3u, a.data());
    observer.setStates(3, arr);
    arr.data[0] = 100.0; // the observer holds a copy
  }
  EXPECT_EQ(asVector(observer.getStates(3)), a);
  // Going from three entries to one shows that the size is replaced too.
  observer.setStates(3, utils::Array<double>(1u, b.data()));
  EXPECT_EQ(asVector(observer.getStates(3)), b);

  std::vector<double> adj = {-1.0, -2.0};
  utils::Array<double> adjArray(2u, adj.data());
  observer.setAdjoints(3, adjArray);
  EXPECT_EQ(asVector(observer.getAdjoints(3)), adj);
  EXPECT_EQ(asVector(observer.getStates(3)), b);

  observer.setStates(4, utils::Array<double>(0u));
  EXPECT_EQ(observer.getStates(4).size, 0u);
  EXPECT_EQ(observer.getAdjoints(4).size, 0u);
}
