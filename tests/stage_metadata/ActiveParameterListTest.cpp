// The active list against a plain ordered map of the same operations: two controls' interleaved
// switching, erasing and inserting again before the list is read, negative indices, reads at any
// point.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "parameterization/Parameter.hpp"
#include "stage_metadata/ActiveParameterList.hpp"

namespace
{
using Ptr = Parameter::Ptr;

std::vector<Ptr> parametersWithIndices(int count, int first = 0)
{
  std::vector<Ptr> parameters;
  for (int k = 0; k < count; ++k) {
    auto p = std::make_shared<InitialValueParameter>();
    p->setParameterIndex(first + k);
    parameters.push_back(p);
  }
  return parameters;
}

std::vector<Ptr> valuesOf(std::map<int, Ptr> const& reference)
{
  std::vector<Ptr> values;
  for (auto const& [index, p] : reference) {
    values.push_back(p);
  }
  return values;
}

// Applies one operation to the list and to the reference, and compares what the list tells.
struct Twin
{
  ActiveParameterList list;
  std::map<int, Ptr> reference;

  void insert(Ptr const& p)
  {
    const bool expected = reference.emplace(p->getParameterIndex(), p).second;
    ASSERT_EQ(list.insert(p, p), expected) << p->getParameterIndex();
    ASSERT_EQ(list.size(), reference.size());
  }
  void erase(int index)
  {
    const auto it = reference.find(index);
    const Ptr expected = it == reference.end() ? Ptr() : it->second;
    if (it != reference.end()) {
      reference.erase(it);
    }
    ASSERT_EQ(list.erase(index), expected) << index;
    ASSERT_EQ(list.size(), reference.size());
  }
  void compare(int index) const
  {
    const auto it = reference.find(index);
    EXPECT_EQ(list.find(index), it == reference.end() ? Ptr() : it->second) << index;
  }
  void compare() const { ASSERT_EQ(list.ordered(), valuesOf(reference)); }
};
} // namespace

TEST(ActiveParameterList, TwoControlsSwitchingOnOneGridKeepTheIndexOrder)
{
  // Control a holds indices 0 .. n-1, control b n .. 2n-1; both switch at every grid point, the
  // forward sweep inserting and the reverse sweep erasing from the end.
  const int n = 50;
  const std::vector<Ptr> a = parametersWithIndices(n);
  const std::vector<Ptr> b = parametersWithIndices(n, n);
  Twin twin;
  for (int k = 0; k < n; ++k) {
    twin.insert(a[static_cast<std::size_t>(k)]);
    twin.insert(b[static_cast<std::size_t>(k)]);
    twin.insert(a[static_cast<std::size_t>(k)]); // already listed
    if (k % 7 == 3) {
      twin.compare();
    }
    twin.compare(k);
    twin.compare(n + k);
    twin.compare(n + k + 1);
  }
  twin.compare();
  for (int k = n; k-- > 0;) {
    twin.erase(k);
    twin.erase(n + k);
    twin.erase(n + k); // gone already
    twin.compare(k);
    if (k % 5 == 1) {
      twin.compare();
    }
  }
  twin.compare();
  EXPECT_EQ(twin.list.size(), 0u);
}

TEST(ActiveParameterList, AnyMixOfOperationsReadsAsTheOrderedMapOfThem)
{
  const std::vector<Ptr> parameters = parametersWithIndices(40);
  // Two parameters under one index: the second is refused while the first is listed.
  auto twinOfFive = std::make_shared<InitialValueParameter>();
  twinOfFive->setParameterIndex(5);
  const std::vector<Ptr> negative = parametersWithIndices(3, -3);
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Twin twin;
    if (round % 2 == 1) {
      // Starting from a whole list, as the reverse sweep does.
      twin.list.assign(std::vector<Ptr>(parameters.begin(), parameters.begin() + 20));
      for (int k = 0; k < 20; ++k) {
        twin.reference.emplace(k, parameters[static_cast<std::size_t>(k)]);
      }
    }
    // Negative indices are looked up in the ordered list, which brings it up to date: only in some
    // rounds, so that the others keep insertions and erasures pending over many steps.
    const bool negatives = round % 4 == 3;
    for (int step = 0; step < 400; ++step) {
      const unsigned what = random() % 20;
      const int index = static_cast<int>(random() % 40);
      if (what < 8) {
        twin.insert(parameters[static_cast<std::size_t>(index)]);
      } else if (what < 14) {
        twin.erase(index);
      } else if (what == 14) {
        twin.insert(twinOfFive);
      } else if (what == 15 && negatives) {
        twin.insert(negative[static_cast<std::size_t>(index % 3)]);
      } else if (what == 16 && negatives) {
        twin.erase(index % 3 - 3);
      } else if (what == 17) {
        twin.compare();
      }
      twin.compare(index);
      if (negatives) {
        twin.compare(index % 3 - 3);
      }
      if (::testing::Test::HasFatalFailure()) {
        return;
      }
    }
    twin.compare();
    twin.list.clear();
    twin.reference.clear();
    twin.compare();
    twin.compare(3);
  }
}

TEST(ActiveParameterList, SortingHoldsTheParametersUnderIndicesChangedFromOutside)
{
  const std::vector<Ptr> p = parametersWithIndices(5);
  ActiveParameterList list;
  for (std::size_t k : {0u, 2u, 4u}) {
    list.insert(p[k], p[k]);
  }
  EXPECT_FALSE(list.sortByIndex());
  p[0]->setParameterIndex(3); // the list reads 3, 2, 4
  EXPECT_TRUE(list.sortByIndex());
  EXPECT_EQ(list.ordered(), (std::vector<Ptr>{p[2], p[0], p[4]}));
  EXPECT_EQ(list.find(3), p[0]);
  EXPECT_EQ(list.find(0), Ptr());
  EXPECT_TRUE(list.insert(p[1], p[1]));
  EXPECT_FALSE(list.insert(p[3], p[3])) << "index 3 is held by the renumbered parameter";
  EXPECT_EQ(list.erase(3), p[0]);
  EXPECT_EQ(list.ordered(), (std::vector<Ptr>{p[1], p[2], p[4]}));
}
