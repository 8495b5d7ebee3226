#include "adaptation/GridRefinementWaveletBased.hpp"
#include "adaptation/SignalAnalysis.hpp"
#include "records/FactoryInput.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Doubles = std::vector<double>;
using Ints = std::vector<int>;

FactoryInput::OptionsWaveletRefinemet options(int type, int maxLevel, int minLevel, int hor,
                                              int ver, double epsilon = 0.9, double lower = -10.0,
                                              double upper = 10.0)
{
  FactoryInput::OptionsWaveletRefinemet o;
  o.approximationType = type;
  o.lowerBound = lower;
  o.upperBound = upper;
  o.maxRefinementLevel = maxLevel;
  o.minRefinementLevel = minLevel;
  o.horRefinementDepth = hor;
  o.verRefinementDepth = ver;
  o.epsilon = epsilon;
  return o;
}

SignalAnalysis analysisOf(const FactoryInput::OptionsWaveletRefinemet& o)
{
  return SignalAnalysis(o.approximationType, o.upperBound, o.lowerBound, o.boundaryIndices,
                        o.maxRefinementLevel, o.minRefinementLevel, o.horRefinementDepth,
                        o.verRefinementDepth, o.etres, o.epsilon);
}

void expectVectorsNear(const Doubles& got, const Doubles& expected, double tol, const std::string& what)
{
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], expected[i], tol) << what << " entry " << i;
  }
}

Doubles uniformGrid(int intervals)
{
  Doubles g;
  for (int i = 0; i <= intervals; ++i) {
    g.push_back(static_cast<double>(i) / intervals);
  }
  return g;
}

} // namespace

TEST(WaveletRefinement, WorkedExamples)
{
  struct Case
  {
    std::string name;
    FactoryInput::OptionsWaveletRefinemet options;
    Doubles grid;
    Doubles values;
    Doubles refinedGrid;
    Doubles refinedValues;
  };
  const std::vector<Case> cases = {
      {"hat", options(2, 4, 1, 1, 1), {0, 0.5, 1}, {0, 0, 1}, {0, 0.5, 0.75, 1}, {0, 0, 0.5, 1}},
      {"Haar",
       options(1, 4, 1, 1, 1),
       {0, 0.5, 0.75, 1},
       {0, 1, 0},
       {0, 0.25, 0.5, 0.625, 0.75, 0.875, 1},
       {0, 0, 1, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    GridRefinementWaveletBased method(c.options);
    EXPECT_EQ(method.getType(), 0);
    method.obtainNewMesh(c.grid, c.values);
    expectVectorsNear(method.getRefinedGrid(), c.refinedGrid, 1e-15, c.name + " grid");
    expectVectorsNear(method.getRefinedValues(), c.refinedValues, 1e-14, c.name + " values");
  }
}

TEST(WaveletRefinement, HatExampleCoefficientsAndEliminations)
{
  SignalAnalysis a = analysisOf(options(2, 4, 1, 1, 1));
  a.obtainNewMesh({0, 0.5, 1}, {0, 0, 1});
  EXPECT_EQ(a.getGridIndices(), (Ints{1, 2, 3}));
  ASSERT_EQ(a.getGridCoefficients().size(), 3u);
  EXPECT_NEAR(a.getGridCoefficients()[0], 0.0, 1e-15);
  EXPECT_NEAR(a.getGridCoefficients()[1], 0.0, 1e-15);
  EXPECT_NEAR(a.getGridCoefficients()[2], 0.70710678, 1e-8);
  EXPECT_EQ(a.getEliminatedIndices(), (Ints{1, 2}));
  // The raw analysis keeps the closing copy of the last value only for Haar.
  EXPECT_EQ(a.getRefinedValues().size(), a.getRefinedGrid().size());
}

TEST(WaveletRefinement, HaarExampleSteps)
{
  SignalAnalysis a = analysisOf(options(1, 4, 1, 1, 1));
  const Doubles points = a.roundOntoWaveletGrid({0, 0.5, 0.75, 1});
  EXPECT_EQ(points, (Doubles{0, 0.5, 0.75}));
  const Ints gridIndices = a.gridPointsToIndices(points);
  EXPECT_EQ(gridIndices, (Ints{1, 2, 4}));
  // Step profile 0 | 1 on [0.5, 0.75) | 0 on 16 cells, divided by 2^2: a unit box of 4 cells
  // scaled by 1/4. Orthonormal Haar inner products: scaling and level 1 (support 16 cells,
  // amplitude 1/4) give +-4/16 = 1/4, the second level-2 detail (support 8 cells, amplitude
  // 1/sqrt(8)) gives 4/4/sqrt(8) = 1/(2 sqrt 2), the first level-2 detail sees no box.
  const Doubles c = a.transformTimeToWaveletScale(points, {0, 1, 0});
  ASSERT_EQ(c.size(), 16u);
  expectVectorsNear({c[0], c[1], c[2], c[3]}, {0.25, -0.25, 0, 0.5 / std::sqrt(2.0)}, 1e-15, "coefficients");
  for (size_t i = 4; i < c.size(); ++i) {
    EXPECT_EQ(c[i], 0.0) << i;
  }
  EXPECT_EQ(a.getBoundaryIndices(gridIndices, {}), (Ints{2, 4}));
  EXPECT_EQ(a.getSignificantWavelets({4, 2}, gridIndices, gridIndices), (Ints{1, 2, 3, 4, 7, 8}));
}

TEST(WaveletRefinement, ConstantProfileGivesTheMinimumGrid)
{
  for (int type : {1, 2}) {
    const FactoryInput::OptionsWaveletRefinemet o = options(type, 10, 3, 0, 1, 0.9, 0.0, 5.0);
    SignalAnalysis a = analysisOf(o);
    const Doubles grid = uniformGrid(32);
    const Doubles values(type == 1 ? 32 : 33, 2.5);
    a.obtainNewMesh(grid, values);
    // Every detail coefficient of the grid is exactly 0 and eliminated; only the scaling
    // coefficients stay.
    const int numScaling = (type == 1) ? 1 : 3;
    Ints eliminated;
    for (size_t i = 0; i < a.getGridIndices().size(); ++i) {
      const int index = a.getGridIndices()[i];
      if (index > numScaling) {
        EXPECT_EQ(a.getGridCoefficients()[i], 0.0) << "type " << type << ", index " << index;
        eliminated.push_back(index);
      }
    }
    EXPECT_EQ(a.getEliminatedIndices(), eliminated);

    GridRefinementWaveletBased method(o);
    method.obtainNewMesh(grid, values);
    EXPECT_EQ(method.getRefinedGrid(), uniformGrid(8)) << "type " << type;
    EXPECT_EQ(method.getRefinedValues(), Doubles(type == 1 ? 8 : 9, 2.5)) << "type " << type;
  }
}

TEST(WaveletRefinement, EpsilonSelectsBoundaryCoefficients)
{
  const Doubles values = {3, -1, 0.5, 0.5};
  const Ints indices = {10, 11, 12, 13};
  struct Case
  {
    double epsilon;
    int numNonZero;
    std::set<int> selected;
  };
  const std::vector<Case> cases = {
      {0.5, 4, {10}},        // 3 > 2.5 at once
      {0.7, 4, {10, 11}},    // 3 + 1 > 3.5
      {0.99, 4, {10, 11, 12, 13}},
      {0.0, 4, {}},
      {-0.5, 4, {}},
      {2.7, 4, {10, 11}},
      {3.0, 2, {10, 11}},    // never more than the nonzero count
      {1e300, 4, {10, 11, 12, 13}},
  };
  for (const Case& c : cases) {
    SignalAnalysis s = analysisOf(options(1, 6, 2, 0, 1, c.epsilon));
    Doubles outValues;
    Ints outIndices;
    s.approximateSignal(values, indices, c.numNonZero, outValues, outIndices);
    EXPECT_EQ(std::set<int>(outIndices.begin(), outIndices.end()), c.selected)
        << "epsilon " << c.epsilon;
    ASSERT_EQ(outValues.size(), outIndices.size());
    for (size_t i = 0; i < outIndices.size(); ++i) {
      EXPECT_EQ(outValues[i], values[static_cast<size_t>(outIndices[i] - 10)]);
    }
    // Taken in order of decreasing magnitude.
    if (!outIndices.empty()) {
      EXPECT_EQ(outIndices[0], 10);
    }
  }
  SignalAnalysis a = analysisOf(options(1, 6, 2, 0, 1));
  Doubles v;
  Ints i;
  a.approximateSignal({0.0, 0.0}, {2, 3}, 0, v, i);
  EXPECT_TRUE(i.empty());
  EXPECT_TRUE(comparator({5, 1.0}, {1, 2.0}));
  EXPECT_FALSE(comparator({5, 2.0}, {1, 2.0}));
}

TEST(WaveletRefinement, EpsilonZeroKeepsGridPointsAndMinimumLevel)
{
  // Jump inside the first half: the kept grid points are those whose coefficient is nonzero.
  const FactoryInput::OptionsWaveletRefinemet o = options(1, 6, 1, 1, 1, 0.0);
  GridRefinementWaveletBased zero(o);
  zero.obtainNewMesh({0, 0.25, 0.375, 0.5, 1}, {0, 1, 1, 1});
  const Doubles grid = zero.getRefinedGrid();
  // Point 0.375 carries a zero detail (its halves are equal) and leaves; no neighbours join.
  EXPECT_EQ(grid, (Doubles{0, 0.25, 0.5, 1}));
  EXPECT_EQ(zero.getRefinedValues(), (Doubles{0, 1, 1}));

  GridRefinementWaveletBased some(options(1, 6, 1, 1, 1, 0.9));
  some.obtainNewMesh({0, 0.25, 0.375, 0.5, 1}, {0, 1, 1, 1});
  EXPECT_GT(some.getRefinedGrid().size(), grid.size());
}

TEST(WaveletRefinement, RoundingEliminationAndBounds)
{
  SignalAnalysis a = analysisOf(options(2, 3, 1, 0, 1));
  // 1/8 = 0.125: 0.18 rounds down, 0.1875 (a half) rounds up, 0.19 rounds up onto the same point.
  EXPECT_EQ(a.roundOntoWaveletGrid({0, 0.18, 0.1875, 0.19, 1}), (Doubles{0, 0.125, 0.25, 1}));
  SignalAnalysis haar = analysisOf(options(1, 3, 1, 0, 1));
  EXPECT_EQ(haar.roundOntoWaveletGrid({0, 0.5, 0.999, 1}), (Doubles{0, 0.5, 1}));

  // Strict threshold; eliminated indices accumulate sorted and without duplicates.
  Doubles c = {1e-8, 5e-9, -2e-9, 1.0};
  EXPECT_EQ(a.eliminateWavelets(c, {4, 2, 3, 1}), (Ints{4, 1}));
  EXPECT_EQ(c, (Doubles{1e-8, 0, 0, 1.0}));
  EXPECT_EQ(a.getEliminatedIndices(), (Ints{2, 3}));
  Doubles d = {0, 0, 0.5, 0};
  EXPECT_EQ(a.eliminateWavelets(d, {3, 2, 1}), (Ints{3}));
  EXPECT_EQ(a.getEliminatedIndices(), (Ints{1, 2, 3}));
  // Known eliminated indices close the boundary test: with 1 and 3 known, 2's neighbours
  // (1, 3, 4, 5) leave 4 and 5 open.
  EXPECT_EQ(a.getBoundaryIndices({2}, {1, 3, 4, 5}), (Ints{}));
  EXPECT_EQ(a.getBoundaryIndices({2}, {1, 3}), (Ints{2}));
  EXPECT_EQ(a.getNumNonZeroEntriesInBoundary({0.0, NAN, 2.0}, {1, 2, 3}), 2);

  // Values outside the bounds are clipped onto them.
  GridRefinementWaveletBased clipped(options(2, 4, 1, 0, 1, 0.9, -1.0, 1.0));
  clipped.obtainNewMesh({0, 0.5, 1}, {-3, 0.5, 3});
  for (double v : clipped.getRefinedValues()) {
    EXPECT_GE(v, -1.0);
    EXPECT_LE(v, 1.0);
  }
  EXPECT_EQ(clipped.getRefinedValues().front(), -1.0);
  EXPECT_EQ(clipped.getRefinedValues().back(), 1.0);
}

TEST(WaveletRefinement, HatTransformLengthErrorBecomesARunFailure)
{
  // maxRefinementLevel 0 on a piecewise-linear grid: a finest grid of 2 points.
  GridRefinementWaveletBased method(options(2, 0, 0, 0, 1));
  testing::internal::CaptureStderr();
  try {
    method.obtainNewMesh({0, 0.5, 1}, {0, 1, 2});
    testing::internal::GetCapturedStderr();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string text =
        "\n Error in routine hat_fwt: wrong length of data vector\n scale = 1, n = 2, isign = 1";
    EXPECT_EQ(std::string(e.what()), text);
    EXPECT_EQ(err, text);
  }
  EXPECT_TRUE(method.getRefinedGrid().empty());
}

TEST(WaveletRefinement, InvalidGridsAreRefused)
{
  struct Case
  {
    int type;
    Doubles grid;
    Doubles values;
    std::string message;
  };
  const std::vector<Case> cases = {
      {1, {0, 0.5, 1}, {1, 2, 3}, "a grid of 3 points needs 2 values (piecewise constant), got 3"},
      {2, {0, 0.5, 1}, {1, 2}, "a grid of 3 points needs 3 values (piecewise linear), got 2"},
      {2, {0}, {1}, "the grid has 1 points, at least 2 are needed"},
      {2, {0, 0.7, 0.5, 1}, {1, 2, 3, 4}, "grid point 2 does not ascend"},
      {1, {0, 0.5, 0.5, 1}, {1, 2, 3}, "grid point 2 does not ascend"},
      {1, {-0.5, 0.5, 1}, {1, 2}, "grid point 0 lies outside the normalized interval [0, 1]"},
      {2, {0, 0.5, 2e9}, {1, 2, 3}, "grid point 2 lies outside the normalized interval [0, 1]"},
      {2, {0, NAN, 1}, {1, 2, 3}, "grid point 1 lies outside"},
  };
  for (const Case& c : cases) {
    GridRefinementWaveletBased method(options(c.type, 5, 2, 0, 1));
    try {
      method.obtainNewMesh(c.grid, c.values);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(WaveletRefinement, WriteOutputReportsTheGridCoefficients)
{
  GridRefinementWaveletBased method(options(1, 4, 1, 1, 1));
  method.obtainNewMesh({0, 0.5, 0.75, 1}, {0, 1, 0});
  const std::string file = testing::TempDir() + "wavelet_report.txt";
  method.writeOutput(file);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "3\t3\n1\t0.25\n2\t-0.25\n4\t0.353553\n");
  std::remove(file.c_str());

  try {
    method.writeOutput(testing::TempDir() + "no_such_directory/wavelet_report.txt");
    ADD_FAILURE() << "no error for an unwritable file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_directory/wavelet_report.txt"), std::string::npos);
  }
}

TEST(WaveletRefinement, ReusedObjectKeepsItsEliminations)
{
  SignalAnalysis a = analysisOf(options(2, 4, 1, 1, 1));
  a.obtainNewMesh({0, 0.5, 1}, {0, 0, 1});
  EXPECT_EQ(a.getEliminatedIndices(), (Ints{1, 2}));
  // In the second profile the coefficients at 1 and 2 are not negligible, yet both stay
  // eliminated; 5 (time 0.75, on the line from 0.5 to 1) joins them.
  a.obtainNewMesh({0, 0.5, 0.75, 1}, {1, 0, 0.5, 1});
  EXPECT_GT(std::fabs(a.getGridCoefficients()[0]), 0.1);
  EXPECT_EQ(a.getEliminatedIndices(), (Ints{1, 2, 5}));
  const Doubles g = a.getRefinedGrid();
  EXPECT_EQ(g.front(), 0.0);
  EXPECT_EQ(g.back(), 1.0);
  EXPECT_EQ(a.getRefinedValues().size(), g.size());
}

namespace {

// Dyadic level of a time on the grid of 2^maxLevel intervals: the least L with t * 2^L whole.
int dyadicLevel(double t, int maxLevel)
{
  for (int L = 0; L <= maxLevel; ++L) {
    const double k = std::ldexp(t, L);
    if (k == std::floor(k)) {
      return L;
    }
  }
  return maxLevel + 1;
}

} // namespace

// A step at an irrational time, given on the finest grid itself. A detail coefficient can only
// be nonzero where its support holds the jump: a level-L Haar wavelet at p spans p +- 2^-L, a
// level-L hat detail depends on the samples within p +- 3*2^-L (the predict stencil +-2^-L and
// the coarse values of level L, each built from finer samples within +-2*2^-L). So every point
// the refinement keeps beyond the minimum level lies within one (Haar) or three (hat) cells of
// its own level from the jump, the finest-level points within two finest cells, and the grid point
// where the sampled step changes is kept.
// Bang-bang profiles on 8 uniform intervals with the default settings of a user grid (levels 10
// and 3, both depths 1). The analysis sees the profile only: a jump at 0.75, a point of level 2,
// is exactly represented with no detail on the grid's finest level 3, and the nonzero detail
// (index 4) has all its neighbours in the grid, so nothing is refined and the minimum level keeps
// the 8 intervals. A jump at the level-3 point 0.625, or an interior value on one interval, gives a
// detail on level 3 whose children 9/16 and 11/16 join the grid.
TEST(WaveletRefinement, BangBangProfileIsRefinedWhereItHasDetailOnTheFinestLevelOfItsGrid)
{
  struct Case
  {
    std::string name;
    Doubles values;
    Doubles refinedGrid;
    Doubles refinedValues;
  };
  const Doubles eighths = uniformGrid(8);
  const Doubles refined = {0, 0.125, 0.25, 0.375, 0.5, 0.5625, 0.625, 0.6875, 0.75, 0.875, 1};
  const std::vector<Case> cases = {
      {"jump at 0.75", {1, 1, 1, 1, 1, 1, 0, 0}, eighths, {1, 1, 1, 1, 1, 1, 0, 0}},
      {"jump at 0.625", {1, 1, 1, 1, 1, 0, 0, 0}, refined, {1, 1, 1, 1, 1, 1, 0, 0, 0, 0}},
      {"interior value on [0.625, 0.75]", {1, 1, 1, 1, 1, 0.3, 0, 0}, refined, {1, 1, 1, 1, 1, 1, 0.3, 0.3, 0, 0}},
  };
  for (const Case& c : cases) {
    FactoryInput::OptionsWaveletRefinemet o = options(1, 10, 3, 1, 1, 0.9, 0.0, 1.0);
    GridRefinementWaveletBased method(o);
    method.obtainNewMesh(eighths, c.values);
    EXPECT_EQ(method.getRefinedGrid(), c.refinedGrid) << c.name;
    EXPECT_EQ(method.getRefinedValues(), c.refinedValues) << c.name;
  }
}

TEST(WaveletRefinement, StepAtAnIrrationalTimeRefinesOnlyNearTheJump)
{
  const int maxLevel = 10;
  const int minLevel = 3;
  const int N = 1 << maxLevel;
  for (const double jump : {1.0 / std::sqrt(2.0), 1.0 / M_PI}) {
    for (int type : {1, 2}) {
      const double low = 0.2;
      const double high = 0.9;
      const Doubles grid = uniformGrid(N);
      Doubles values;
      const size_t count = (type == 1) ? grid.size() - 1 : grid.size();
      for (size_t i = 0; i < count; ++i) {
        values.push_back(grid[i] < jump ? low : high);
      }
      FactoryInput::OptionsWaveletRefinemet o = options(type, maxLevel, minLevel, 0, 1, 0.9, 0.0, 1.0);
      GridRefinementWaveletBased method(o);
      method.obtainNewMesh(grid, values);
      const Doubles g = method.getRefinedGrid();
      const Doubles v = method.getRefinedValues();
      const std::string what = "type " + std::to_string(type) + ", jump " + std::to_string(jump);

      const double cellsOfOwnLevel = (type == 1) ? 1.0 : 3.0;
      // The grid point where the sampled step changes, within one finest cell of the jump.
      const double jumpPoint = std::ceil(jump * N) / N;
      EXPECT_NE(std::find(g.begin(), g.end(), jumpPoint), g.end()) << what;
      std::vector<int> perLevel(static_cast<size_t>(maxLevel) + 2, 0);
      for (double t : g) {
        const int L = dyadicLevel(t, maxLevel);
        ASSERT_LE(L, maxLevel) << what << ": " << t << " is not on the finest grid";
        ++perLevel[static_cast<size_t>(L)];
        if (L <= minLevel) {
          continue;
        }
        EXPECT_LT(std::fabs(t - jump), cellsOfOwnLevel * std::ldexp(1.0, -L))
            << what << ": point " << t << " of level " << L;
        if (L == maxLevel) {
          EXPECT_LT(std::fabs(t - jump), 2.0 / N) << what << ": finest point " << t;
        }
      }
      // Odd multiples of 2^-L within the bound: at most one (Haar) or three (hat) per level.
      for (int L = minLevel + 1; L <= maxLevel; ++L) {
        EXPECT_LE(perLevel[static_cast<size_t>(L)], type == 1 ? 1 : 3) << what << ", level " << L;
      }
      // The minimum level is complete.
      for (int k = 0; k <= (1 << minLevel); ++k) {
        EXPECT_NE(std::find(g.begin(), g.end(), k / 8.0), g.end()) << what << ": " << k / 8.0;
      }

      ASSERT_EQ(v.size(), type == 1 ? g.size() - 1 : g.size()) << what;
      for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_GE(v[i], o.lowerBound) << what;
        EXPECT_LE(v[i], o.upperBound) << what;
        // Values come from the step on the finest grid: exact on each side of the jump cell.
        const double t = g[i];
        if (std::fabs(t - jump) > 1.0 / N) {
          EXPECT_DOUBLE_EQ(v[i], t < jump ? low : high) << what << " at " << t;
        }
      }
    }
  }
}

TEST(WaveletRefinement, HaarGridPointRoundedOntoTheEnd)
{
  // 0.99 rounds onto 1.0 (index 1 again); the profile is read there from the last interval,
  // inside the value table (the sanitizer build checks the reads).
  GridRefinementWaveletBased method(options(1, 3, 1, 0, 1));
  method.obtainNewMesh({0, 0.5, 0.99, 1}, {1, 2, 3});
  EXPECT_EQ(method.getRefinedGrid(), (Doubles{0, 0.25, 0.5, 0.75, 1}));
  EXPECT_EQ(method.getRefinedValues(), (Doubles{1, 1, 2, 2}));
}
