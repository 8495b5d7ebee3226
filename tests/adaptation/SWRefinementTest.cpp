#include "adaptation/GridRefinementSWBased.hpp"
#include "records/FactoryInput.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Doubles = std::vector<double>;
using Samples = std::map<double, double>;

FactoryInput::SWAdaptationInput swOptions(int type, double lower, double upper, int maxLevel = 10,
                                          double includeTol = 0.001)
{
  FactoryInput::SWAdaptationInput o;
  o.approximationType = type;
  o.lowerBound = lower;
  o.upperBound = upper;
  o.maxRefinementLevel = maxLevel;
  o.includeTol = includeTol;
  return o;
}

// Sample value s at every interval midpoint of the grid.
Samples atMidpoints(const Doubles& grid, double s = 1.0)
{
  Samples m;
  for (size_t i = 0; i + 1 < grid.size(); ++i) {
    m[0.5 * (grid[i] + grid[i + 1])] = s;
  }
  return m;
}

struct Case
{
  std::string name;
  FactoryInput::SWAdaptationInput options;
  Doubles grid;
  Doubles values;
  Samples samples;
  Doubles refinedGrid;
  Doubles refinedValues;
};

} // namespace

TEST(SWRefinement, Examples)
{
  const Doubles quarters = {0, 0.25, 0.5, 0.75, 1};
  const std::vector<Case> cases = {
      {"pc single interval at a bound", swOptions(1, 0, 10), {0, 1}, {0}, {{0.5, 1}}, {0, 1}, {0}},
      {"pc single interval inside", swOptions(1, 0, 10), {0, 1}, {5}, {{0.5, 1}}, {0, 0.5, 1}, {5, 5}},
      {"pc equal intervals at a bound merge", swOptions(1, 0, 10), {0, 0.5, 1}, {0, 0}, {}, {0, 1}, {0}},
      {"pc arc border with merges", swOptions(1, 0, 10), quarters, {0, 0, 0, 1}, atMidpoints(quarters),
       {0, 0.625, 0.75, 0.875, 1}, {0, 0, 1, 1}},
      // Both intervals at the border between the two arcs are halved: the one before it merges
      // with its equal predecessor, the one after it passes its second half to its successor.
      {"pc two arcs at both bounds", swOptions(1, 0, 1), quarters, {0, 0, 1, 1}, atMidpoints(quarters),
       {0, 0.375, 0.5, 0.625, 1}, {0, 0, 1, 1}},
      {"pc last interval after an arc at the other bound", swOptions(1, 0, 10), {0, 0.5, 1}, {0, 10},
       atMidpoints({0, 0.5, 1}), {0, 0.25, 0.5, 0.75, 1}, {0, 0, 10, 10}},
      // A border from an interior value to a bound splits only the interior interval.
      {"pc interior then bound", swOptions(1, 0, 10), quarters, {3, 10, 10, 10}, atMidpoints(quarters),
       {0, 0.125, 0.25, 1}, {3, 6.5, 10}},
      // The interior interval splits into v and the mean of v and the next value; the last
      // interval, at the bound after an interior one, is not split.
      {"pc last interval at a bound", swOptions(1, 0, 10), {0, 0.5, 1}, {3, 10}, atMidpoints({0, 0.5, 1}),
       {0, 0.25, 0.5, 1}, {3, 6.5, 10}},
      {"pc last interval merges", swOptions(1, 0, 10), {0, 0.5, 1}, {10, 10}, atMidpoints({0, 0.5, 1}),
       {0, 1}, {10}},
      {"pc outside the bounds", swOptions(1, 0, 10), {0, 0.5, 1}, {12, -1}, atMidpoints({0, 0.5, 1}),
       {0, 0.5, 1}, {12, -1}},
      // Within 1e-9 of a bound counts as at the bound.
      {"pc near a bound", swOptions(1, 0, 10), {0, 0.5, 1}, {5e-10, 5e-10}, {}, {0, 1}, {5e-10}},
      {"pl interior", swOptions(2, 0, 10), {0, 0.5, 1}, {1, 3, 5}, {{0.25, 1}, {0.75, 1}},
       {0, 0.25, 0.5, 0.75, 1}, {1, 2, 3, 4, 5}},
      {"pl arc border", swOptions(2, 0, 10), {0, 0.5, 1}, {0, 0, 5}, atMidpoints({0, 0.5, 1}),
       {0, 0.5, 0.75, 1}, {0, 0, 0, 5}},
      {"pl merge then arc border", swOptions(2, 0, 10), {0, 0.25, 0.5, 1}, {0, 0, 0, 5},
       atMidpoints({0, 0.25, 0.5, 1}), {0, 0.5, 0.75, 1}, {0, 0, 0, 5}},
      {"pl single value", swOptions(2, 0, 10), {0}, {4}, {}, {0}, {4}},
      {"pc no values", swOptions(1, 0, 10), {0}, {}, {}, {0}, {}},
  };
  for (const Case& c : cases) {
    GridRefinementSWBased method(c.options);
    Samples samples = c.samples;
    method.addData(samples);
    method.obtainNewMesh(c.grid, c.values);
    EXPECT_EQ(method.getRefinedGrid(), c.refinedGrid) << c.name;
    EXPECT_EQ(method.getRefinedValues(), c.refinedValues) << c.name;
  }
}

// Bang-bang control of J = integral of (t - ts) u over [0, 1], u in [0, 1], on a piecewise-constant
// grid: the optimum takes u = 1 on the intervals whose midpoint lies before the switch ts and 0
// after it, and the switching function at a midpoint m is m - ts. Refining and re-solving in
// turn, the interval that holds the switch halves in every step, on whichever side of the arc
// border the switch lies, and the intervals away from it merge.
TEST(SWRefinement, RepeatedRefinementHalvesTheIntervalHoldingTheSwitch)
{
  auto optimum = [](const Doubles& grid, double ts) {
    Doubles u;
    for (size_t i = 0; i + 1 < grid.size(); ++i) {
      u.push_back(0.5 * (grid[i] + grid[i + 1]) < ts ? 1.0 : 0.0);
    }
    return u;
  };
  auto widthAround = [](const Doubles& grid, double ts) {
    for (size_t i = 0; i + 1 < grid.size(); ++i) {
      if (grid[i] <= ts && ts < grid[i + 1]) {
        return grid[i + 1] - grid[i];
      }
    }
    return 1.0;
  };
  // Switches in the first half of their interval (right of the border after the first solve)
  // and in the second half (left of it), and one a step later on each side.
  for (const double ts : {0.7071067811865476, 0.3183098861837907, 0.6, 0.41}) {
    GridRefinementSWBased method(swOptions(1, 0, 1, 20, 1e-9));
    Doubles grid = {0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 1};
    double width = widthAround(grid, ts);
    for (int step = 1; step <= 12; ++step) {
      Samples samples;
      for (size_t i = 0; i + 1 < grid.size(); ++i) {
        const double m = 0.5 * (grid[i] + grid[i + 1]);
        samples[m] = m - ts;
      }
      method.addData(samples);
      method.obtainNewMesh(grid, optimum(grid, ts));
      grid = method.getRefinedGrid();
      ASSERT_EQ(method.getRefinedValues().size() + 1, grid.size());
      const double next = widthAround(grid, ts);
      EXPECT_DOUBLE_EQ(next, width / 2) << "switch " << ts << ", step " << step;
      width = next;
      // Two arcs with at most two intervals at each side of the border.
      EXPECT_LE(grid.size(), 6u) << "switch " << ts << ", step " << step;
    }
  }
}

TEST(SWRefinement, StrictTolerances)
{
  struct Tol
  {
    std::string name;
    int maxLevel;
    double includeTol;
    Doubles grid;
    Samples samples;
    Doubles refinedGrid;
  };
  const std::vector<Tol> cases = {
      // Widths 1/4 equal the smallest splittable width 1/2^2; only the half interval splits.
      {"width", 2, 0.001, {0, 0.25, 0.5, 1}, atMidpoints({0, 0.25, 0.5, 1}), {0, 0.25, 0.5, 0.75, 1}},
      {"sample equal to includeTol", 10, 0.5, {0, 1}, {{0.5, 0.5}}, {0, 1}},
      {"negative sample beyond includeTol", 10, 0.5, {0, 1}, {{0.5, -0.6}}, {0, 0.5, 1}},
      {"key within 1e-9", 10, 0.001, {0, 1}, {{0.5 + 5e-10, 1}}, {0, 0.5, 1}},
      {"key beyond 1e-9", 10, 0.001, {0, 1}, {{0.5 + 2e-9, 1}}, {0, 1}},
      {"level 0", 0, 0.001, {0, 1}, {{0.5, 1}}, {0, 1}},
  };
  for (const Tol& c : cases) {
    GridRefinementSWBased method(swOptions(1, 0, 10, c.maxLevel, c.includeTol));
    Samples samples = c.samples;
    method.addData(samples);
    method.obtainNewMesh(c.grid, Doubles(c.grid.size() - 1, 5.0));
    EXPECT_EQ(method.getRefinedGrid(), c.refinedGrid) << c.name;
    EXPECT_EQ(method.getRefinedValues(), Doubles(c.refinedGrid.size() - 1, 5.0)) << c.name;
  }
}

TEST(SWRefinement, LifecycleAndReuse)
{
  GridRefinementSWBased method(swOptions(1, 0, 10));
  EXPECT_EQ(method.getType(), 1);
  EXPECT_TRUE(method.getRefinedGrid().empty());
  EXPECT_TRUE(method.getRefinedValues().empty());

  Samples samples = {{0.5, 1.0}};
  method.addData(samples);
  samples.clear(); // the method holds its own copy
  method.obtainNewMesh({0, 1}, {5});
  EXPECT_EQ(method.getRefinedGrid(), (Doubles{0, 0.5, 1}));

  // The next step starts from the grid it is given and the latest samples only.
  Samples next = {{0.75, 1.0}};
  method.addData(next);
  method.obtainNewMesh({0, 0.5, 1}, {5, 5});
  EXPECT_EQ(method.getRefinedGrid(), (Doubles{0, 0.5, 0.75, 1}));
  EXPECT_EQ(method.getRefinedValues(), (Doubles{5, 5, 5}));

  const std::filesystem::path file = testing::TempDir() + "sw_report_never_written.txt";
  std::filesystem::remove(file);
  method.writeOutput(file.string());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(SWRefinement, ManyIntervalsBeyondTheReservedList)
{
  // 1500 interior intervals all split: 3000 entries, more than the 1024 reserved.
  const int n = 1500;
  Doubles grid;
  Doubles values;
  for (int i = 0; i <= n; ++i) {
    grid.push_back(static_cast<double>(i) / n);
  }
  for (int i = 0; i < n; ++i) {
    values.push_back(1.0 + i % 7);
  }
  // Widths 1/1500 lie above the smallest splittable width 1/2^20.
  GridRefinementSWBased method(swOptions(1, 0, 10, 20));
  Samples samples = atMidpoints(grid);
  method.addData(samples);
  method.obtainNewMesh(grid, values);
  const Doubles g = method.getRefinedGrid();
  const Doubles v = method.getRefinedValues();
  ASSERT_EQ(g.size(), 2u * n + 1);
  ASSERT_EQ(v.size(), 2u * n);
  for (int i = 0; i < n; ++i) {
    EXPECT_DOUBLE_EQ(g[2 * i + 1], (grid[i] + grid[i + 1]) / 2) << i;
    EXPECT_EQ(v[2 * i], values[i]) << i;
    const double second = (i + 1 < n) ? 0.5 * (values[i] + values[i + 1]) : values[i];
    EXPECT_DOUBLE_EQ(v[2 * i + 1], second) << i;
  }
}

TEST(SWRefinement, InvalidInputIsRefused)
{
  for (int level : {-1, 21, 1000}) {
    try {
      GridRefinementSWBased method(swOptions(1, 0, 10, level));
      ADD_FAILURE() << "accepted level " << level;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("maxRefinementLevel is " + std::to_string(level)),
                std::string::npos);
      EXPECT_NE(std::string(e.what()).find("within 0 and 20"), std::string::npos);
    }
  }
  EXPECT_NO_THROW(GridRefinementSWBased(swOptions(1, 0, 10, 20)));

  struct Bad
  {
    int type;
    Doubles grid;
    Doubles values;
    std::string message;
  };
  const std::vector<Bad> cases = {
      {1, {0, 0.5, 1}, {1, 2, 3}, "3 values need a grid of 4 points (piecewise constant), got 3"},
      {1, {0, 1}, {1, 2, 3}, "got 2"},
      {2, {0, 0.5, 1}, {1, 2}, "2 values need a grid of 2 points (piecewise linear), got 3"},
  };
  for (const Bad& c : cases) {
    GridRefinementSWBased method(swOptions(c.type, 0, 10));
    try {
      method.obtainNewMesh(c.grid, c.values);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}
