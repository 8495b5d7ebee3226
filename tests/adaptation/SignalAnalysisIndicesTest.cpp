/*
 * Pins down how SignalAnalysis numbers wavelet coefficients on a dyadic grid and which of them
 * count as neighbours, for the Haar and the hat type. A time in [0, 1] becomes a position on the
 * finest grid, and the position becomes a one-based index ordered from coarse to fine; the
 * neighbour functions then work on indices alone. Level three is compared with literal tables,
 * larger levels through the inverse map.
 */
#include "adaptation/SignalAnalysis.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kHaar = 1;
constexpr int kHat = 2;

// The maximum level comes before the minimum level, as in the constructor. Both are int, so a
// swapped pair would still compile.
SignalAnalysis makeAnalysis(int type, int maxLevel, int minLevel = 1, int horDepth = 1,
                            int verDepth = 1)
{
  return SignalAnalysis(type, 10.0, -10.0, {}, maxLevel, minLevel, horDepth, verDepth, 1e-8, 0.9);
}

using Ints = std::vector<int>;

} // namespace

TEST(SignalAnalysisDimensions, PerWaveletType)
{
  struct Case
  {
    int type;
    int maxLevel;
    int minLevel;
    int finestPoints;
    int finestIntervals;
    int minimumPoints;
  };
  // With maximum level L, Haar has 2^L points and the hat type one more, because it also keeps the
  // right end. The minimum count follows the same rule: hat with levels 4 and 1 gives 17 points,
  // 16 intervals and 2 + 1 = 3 minimum points.
  const std::vector<Case> cases = {
      {kHaar, 10, 3, 1024, 1024, 8}, {kHat, 10, 3, 1025, 1024, 9}, {kHaar, 0, 0, 1, 1, 1},
      {kHat, 4, 1, 17, 16, 3},      {kHat, 20, 20, (1 << 20) + 1, 1 << 20, (1 << 20) + 1},
  };
  for (const Case& c : cases) {
    const SignalAnalysis a = makeAnalysis(c.type, c.maxLevel, c.minLevel);
    EXPECT_EQ(a.getNumFinestPoints(), c.finestPoints);
    EXPECT_EQ(a.getNumFinestIntervals(), c.finestIntervals);
    EXPECT_EQ(a.getNumMinimumPoints(), c.minimumPoints);
    EXPECT_EQ(a.getFinestStep(), 1.0 / c.finestIntervals);
  }
}

TEST(SignalAnalysisDimensions, LevelsAndDepthsOutsideTheirRangeAreRefused)
{
  struct Case
  {
    int maxLevel, minLevel, horDepth, verDepth;
    std::string name;
  };
  // Each row breaks one limit and keeps the other three arguments within 0 and 20, so the message
  // must name the offending parameter.
  const std::vector<Case> cases = {
      {21, 3, 0, 1, "maxRefinementLevel is 21"}, {-1, 0, 0, 1, "maxRefinementLevel is -1"},
      {10, 21, 0, 1, "minRefinementLevel is 21"}, {10, -2, 0, 1, "minRefinementLevel is -2"},
      {10, 3, -1, 1, "horRefinementDepth is -1"}, {10, 3, 0, 1000000, "verRefinementDepth is 1000000"},
  };
  for (int type : {kHaar, kHat}) {
    for (const Case& c : cases) {
      try {
        SignalAnalysis(type, 1.0, 0.0, {}, c.maxLevel, c.minLevel, c.horDepth, c.verDepth, 1e-8, 0.9);
        ADD_FAILURE() << "accepted " << c.name;
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("within 0 and 20"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(SignalAnalysisIndexMaps, LevelThreeTables)
{
  const SignalAnalysis haar = makeAnalysis(kHaar, 3);
  const SignalAnalysis hat = makeAnalysis(kHat, 3);
  const Ints haarIndices = {1, 5, 3, 6, 2, 7, 4, 8};
  // The two ends and the midpoint form the coarsest hat group, with indices 1, 3 and 2 for
  // positions 0, 8 and 4. This shifts the finer indices up by one against Haar: position 2 has 4
  // instead of 3.
  const Ints hatIndices = {1, 6, 4, 7, 2, 8, 5, 9, 3};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(haar.gridPointsToIndicesHaar(k), haarIndices[k]) << "Haar position " << k;
    EXPECT_EQ(haar.indicesToGridPointsHaar({haarIndices[k]}), std::vector<double>{k / 8.0});
  }
  EXPECT_EQ(haar.gridPointsToIndicesHaar(8), 1); // the position 1.0
  for (int k = 0; k <= 8; ++k) {
    EXPECT_EQ(hat.gridPointsToIndicesHut(k), hatIndices[k]) << "hat position " << k;
    EXPECT_EQ(hat.indicesToGridPointsHut({hatIndices[k]}), std::vector<double>{k / 8.0});
  }
  // Results come back sorted with repeats kept: for Haar, 1.0 shares index 1 with 0.0, and 0.5 is
  // position 4 with index 2.
  EXPECT_EQ(haar.gridPointsToIndices({0.0, 0.5, 1.0}), (Ints{1, 1, 2}));
  EXPECT_EQ(hat.gridPointsToIndices({0.0, 0.5, 1.0}), (Ints{1, 2, 3}));
  EXPECT_EQ(hat.gridPointsToIndices({1.0, 0.25, 0.125}), (Ints{3, 4, 6}));
  // Indices 9, 1 and 6 stand for 0.875, 0.0 and 0.125; the points are returned in ascending order,
  // not in the order of the indices.
  EXPECT_EQ(hat.indicesToGridPoints({9, 1, 6}), (std::vector<double>{0.0, 0.125, 0.875}));
  EXPECT_THROW(haar.gridPointsToIndicesHaar(9), std::out_of_range);
  EXPECT_THROW(hat.gridPointsToIndicesHut(-1), std::out_of_range);
  EXPECT_THROW(haar.indicesToGridPoints({0}), std::out_of_range);
}

TEST(SignalAnalysisIndexMaps, MutualInversesAtSeveralLevels)
{
  // From level 14 on, the last index of a level sits just below a power of two.
  for (int level : {1, 2, 5, 9, 14, 20}) {
    for (int type : {kHaar, kHat}) {
      const SignalAnalysis a = makeAnalysis(type, level);
      const int N = 1 << level;
      const int lastPosition = (type == kHaar) ? N - 1 : N;
      std::set<int> seen;
      for (int k = 0; k <= lastPosition; ++k) {
        const int i = (type == kHaar) ? a.gridPointsToIndicesHaar(k) : a.gridPointsToIndicesHut(k);
        ASSERT_GE(i, 1);
        ASSERT_LE(i, a.getNumFinestPoints());
        // Distinct indices between 1 and the point count, together with the size check after the
        // loop, prove that the map reaches every index exactly once.
        ASSERT_TRUE(seen.insert(i).second) << "index " << i << " twice, level " << level;
        ASSERT_EQ(a.indicesToGridPoints({i}), std::vector<double>{static_cast<double>(k) / N})
            << "type " << type << ", level " << level << ", position " << k;
      }
      ASSERT_EQ(static_cast<int>(seen.size()), a.getNumFinestPoints());
    }
  }
}

TEST(SignalAnalysisIndexMaps, UnknownWaveletType)
{
  // The constructor accepts type 3; the error comes later, from the operations that depend on the
  // type. The two directions differ: times to indices throws, indices to times returns an empty
  // vector.
  const SignalAnalysis a(3, 1.0, 0.0, {}, 3, 1, 1, 1, 1e-8, 0.9);
  try {
    a.gridPointsToIndices({0.0});
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unknown wavelet type");
  }
  EXPECT_TRUE(a.indicesToGridPoints({1, 2}).empty());
  SignalAnalysis b(3, 1.0, 0.0, {}, 3, 1, 1, 1, 1e-8, 0.9);
  EXPECT_THROW(b.obtainNewMesh({0.0, 1.0}, {1.0}), std::logic_error);
}

TEST(SignalAnalysisNeighbors, LevelThreeTables)
{
  struct Row
  {
    int index;
    Ints vertical;
    Ints horizontal;
  };
  // From index 2 on, the Haar children of i are 2i - 1 and 2i, so 3 leads to 5 and 6, until the
  // finest level ends the tree. Horizontal neighbours stay within one level, so 4 and 5 are not
  // neighbours.
  const std::vector<Row> haarRows = {
      {1, {2}, {}},     {2, {3, 4}, {}},  {3, {5, 6}, {4}}, {4, {7, 8}, {3}},
      {5, {}, {6}},     {6, {}, {5, 7}},  {7, {}, {6, 8}},  {8, {}, {7}},
  };
  // From index 4 on, the hat children of i are 2i - 2 and 2i - 1. Unlike Haar, the finest indices
  // still report children, such as 16 and 17 for 9, although the grid has 9 points.
  const std::vector<Row> hatRows = {
      {1, {4}, {2}},        {2, {4, 5}, {1, 3}},  {3, {5}, {2}},        {4, {6, 7}, {5}},
      {5, {8, 9}, {4}},     {6, {10, 11}, {7}},   {7, {12, 13}, {6, 8}}, {8, {14, 15}, {7, 9}},
      {9, {16, 17}, {8}},
  };
  const SignalAnalysis haar = makeAnalysis(kHaar, 3);
  const SignalAnalysis hat = makeAnalysis(kHat, 3);
  for (const auto& [a, rows] : {std::pair{&haar, &haarRows}, std::pair{&hat, &hatRows}}) {
    for (const Row& r : *rows) {
      EXPECT_EQ(a->getVerticalNeighbors(r.index), r.vertical) << "index " << r.index;
      EXPECT_EQ(a->getHorizontalNeighbors(r.index), r.horizontal) << "index " << r.index;
      Ints direct = r.vertical;
      direct.insert(direct.end(), r.horizontal.begin(), r.horizontal.end());
      std::sort(direct.begin(), direct.end());
      EXPECT_EQ(a->getDirectNeighbors(r.index), direct) << "index " << r.index;
    }
  }
  // The type-specific operations agree with the dispatching ones.
  EXPECT_EQ(haar.getVerticalNeighborsHaar(3), (Ints{5, 6}));
  EXPECT_EQ(hat.getHorizontalNeighborsHut(7), (Ints{6, 8}));
  // A single level-1 Haar detail is its own level's only member: its horizontal neighbour is 1.
  EXPECT_EQ(makeAnalysis(kHaar, 1).getHorizontalNeighbors(2), (Ints{1}));
}

TEST(SignalAnalysisNeighbors, LayersAndUnions)
{
  const SignalAnalysis haar = makeAnalysis(kHaar, 3);
  const SignalAnalysis hat = makeAnalysis(kHat, 3);
  EXPECT_EQ(haar.getNextLayerIndices({1}, SignalAnalysis::DIRECT), (Ints{2}));
  EXPECT_EQ(hat.getNextLayerIndices({1}, SignalAnalysis::DIRECT), (Ints{2, 4}));
  EXPECT_EQ(hat.getNextLayerIndices({4, 5}, SignalAnalysis::VERTICAL), (Ints{6, 7, 8, 9}));
  EXPECT_EQ(hat.getNextLayerIndices({4, 5}, SignalAnalysis::HORIZONTAL), (Ints{4, 5}));

  struct Case
  {
    int type;
    int horDepth;
    int verDepth;
    Ints start;
    Ints expected;
  };
  // Each layer starts from the one before it: Haar from 6 goes horizontally to {5, 7}, then {6,
  // 8}, then {5, 7} again.
  const std::vector<Case> cases = {
      // Finest-level children of 9 (16, 17) lie beyond the grid and are dropped.
      {kHat, 1, 1, {9}, {8}},
      // One direct layer {4, 5, 6}, then one vertical layer: only 4 has children.
      {kHaar, 1, 2, {3}, {4, 5, 6, 7, 8}},
      // Horizontal layers only; layers are concatenated with their repeats.
      {kHaar, 3, 0, {6}, {5, 7, 6, 8, 5, 7}},
      {kHat, 2, 0, {7}, {6, 8, 7, 9}},
      {kHaar, 0, 0, {3, 4}, {}},
      // Vertical layers past the finest level are empty.
      {kHaar, 0, 20, {2}, {3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    const SignalAnalysis a = makeAnalysis(c.type, 3, 1, c.horDepth, c.verDepth);
    EXPECT_EQ(a.getNeighborsForSeveralLayers(c.start), c.expected)
        << "type " << c.type << ", depths " << c.horDepth << "/" << c.verDepth;
  }

  // Entries of the second list that are already in the first are dropped, here 3 and 2, but a
  // repeat within the second list survives, so 5 appears twice.
  EXPECT_EQ(haar.uniteNeighbors({1, 2, 3}, {3, 5, 5, 2, 7}), (Ints{1, 2, 3, 5, 5, 7}));
  EXPECT_EQ(haar.uniteNeighbors({}, {4, 4}), (Ints{4, 4}));
}

TEST(SignalAnalysisNeighbors, FillToMinimumGrid)
{
  // Minimum level 2: four Haar coefficients.
  const SignalAnalysis a = makeAnalysis(kHaar, 5, 2);
  // Level 2 requires indices 1 to 4, so 2 and 4 are added while the finer 9 stays.
  EXPECT_EQ(a.fillToMinimumGrid({1, 3, 9}), (Ints{1, 2, 3, 4, 9}));
  EXPECT_EQ(a.fillToMinimumGrid({9, 12}), (Ints{1, 2, 3, 4, 9, 12}));
  EXPECT_EQ(a.fillToMinimumGrid({1, 2, 3, 4, 9}), (Ints{1, 2, 3, 4, 9}));
  EXPECT_EQ(a.fillToMinimumGrid({}), (Ints{1, 2, 3, 4}));
}
