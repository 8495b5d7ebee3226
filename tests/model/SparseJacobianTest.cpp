#include "model/SparseJacobian.hpp"

#include "modelbase/jsp.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Rows of local column sets over a column range starting at firstColumn; extra holds dependencies
// outside the range that must be ignored.
struct PatternCase {
  std::string name;
  int width;
  std::vector<std::set<int>> rows;
  int expectedColors;  // -1: only bounded by the largest row and the width
};

std::vector<jsp> residualsFor(const PatternCase& c, int firstColumn)
{
  std::vector<jsp> res(c.rows.size());
  for (std::size_t r = 0; r < c.rows.size(); ++r) {
    for (int col : c.rows[r]) {
      res[r].deps.insert(firstColumn + col);
    }
    // Columns left and right of the range.
    res[r].deps.insert(firstColumn - 1 - static_cast<int>(r));
    res[r].deps.insert(firstColumn + c.width + static_cast<int>(r));
  }
  return res;
}

std::vector<PatternCase> patternCases()
{
  std::vector<PatternCase> cases = {
      {"diagonal", 5, {{0}, {1}, {2}, {3}, {4}}, 1},
      {"dense", 4, {{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}}, 4},
      {"tridiagonal", 6, {{0, 1}, {0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 5}, {4, 5}}, 3},
      {"arrow", 5, {{0, 1, 2, 3, 4}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}, 5},
      {"emptyRowsAndColumns", 6, {{}, {1, 4}, {}, {4}, {1}}, 2},
      {"singleColumn", 1, {{0}, {}, {0}}, 1},
      {"rectangularWide", 8, {{0, 7}, {3}, {2, 5, 6}}, 3},
      {"noEntries", 3, {{}, {}}, -1},
  };
  // A random pattern of 12 rows and 10 columns.
  std::mt19937 gen(42);
  std::uniform_int_distribution<int> col(0, 9);
  PatternCase random{"random", 10, {}, -1};
  for (int r = 0; r < 12; ++r) {
    std::set<int> row;
    for (int k = 0; k < 3; ++k) {
      row.insert(col(gen));
    }
    random.rows.push_back(row);
  }
  cases.push_back(random);
  return cases;
}

}  // namespace

TEST(SparseJacobianTest, StructureColouringAndRecoveryOverPatterns)
{
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  for (const PatternCase& c : patternCases()) {
    SCOPED_TRACE(c.name);
    const int first = 20;
    std::vector<jsp> res = residualsFor(c, first);
    const int numRows = static_cast<int>(c.rows.size());
    SparseJacobian jac(first, first + c.width - 1, res.data(), numRows);

    // Entries by row, then ascending column, exactly the in-range dependencies.
    std::vector<int> expRows;
    std::vector<int> expCols;
    for (int r = 0; r < numRows; ++r) {
      for (int col : c.rows[r]) {
        expRows.push_back(r);
        expCols.push_back(col);
      }
    }
    EXPECT_EQ(jac.getNumEntries(), static_cast<int>(expRows.size()));
    EXPECT_EQ(jac.getRowIndices(), expRows);
    EXPECT_EQ(jac.getColIndices(), expCols);
    EXPECT_EQ(jac.getNumColumns(), c.width);

    // Every column lies in exactly one seed direction; columns sharing a row never share a colour.
    ASSERT_GE(jac.m_numColors, 1);
    std::vector<int> colour(c.width, -1);
    for (int k = 0; k < jac.m_numColors; ++k) {
      for (int j = 0; j < c.width; ++j) {
        const double s = jac.m_seedDirections[k][j];
        ASSERT_TRUE(s == 0.0 || s == 1.0);
        if (s == 1.0) {
          EXPECT_EQ(colour[j], -1) << "column " << j << " has two colours";
          colour[j] = k;
        }
      }
    }
    for (int j = 0; j < c.width; ++j) {
      EXPECT_GE(colour[j], 0) << "column " << j << " has no colour";
    }
    std::size_t longestRow = 0;
    for (const auto& row : c.rows) {
      longestRow = std::max(longestRow, row.size());
      std::set<int> seen;
      for (int col : row) {
        EXPECT_TRUE(seen.insert(colour[col]).second) << "colour clash in a row";
      }
    }
    EXPECT_GE(jac.m_numColors, static_cast<int>(longestRow));
    EXPECT_LE(jac.m_numColors, std::max(c.width, 1));
    if (c.expectedColors > 0) {
      EXPECT_EQ(jac.m_numColors, c.expectedColors);
    }

    // Dense matrix with this pattern; the compressed matrix is A times the seed matrix.
    std::vector<std::vector<double>> a(numRows, std::vector<double>(c.width, 0.0));
    for (int r = 0; r < numRows; ++r) {
      for (int col : c.rows[r]) {
        a[r][col] = value(gen);
      }
    }
    std::vector<std::vector<double>> compressedRows(numRows,
                                                    std::vector<double>(jac.m_numColors, 0.0));
    std::vector<double*> compressed(numRows);
    for (int r = 0; r < numRows; ++r) {
      for (int k = 0; k < jac.m_numColors; ++k) {
        for (int j = 0; j < c.width; ++j) {
          compressedRows[r][k] += a[r][j] * jac.m_seedDirections[k][j];
        }
      }
      compressed[r] = compressedRows[r].data();
    }
    const double sentinel = -12345.0;
    std::vector<double> values(expRows.size() + 2, sentinel);
    jac.getValuesFromBuffer(compressed.data(), values.data(), 0);
    for (std::size_t e = 0; e < expRows.size(); ++e) {
      EXPECT_DOUBLE_EQ(values[e], a[expRows[e]][expCols[e]]) << "entry " << e;
    }
    EXPECT_EQ(values[expRows.size()], sentinel);
  }
}

namespace {

// A tridiagonal pattern of `width` rows and columns, followed by `full` rows on every column.
PatternCase tridiagonalWithFullRows(int width, int full)
{
  PatternCase c{"tridiagonal " + std::to_string(width) + " + " + std::to_string(full) + " full", width, {}, -1};
  for (int r = 0; r < width; ++r) {
    std::set<int> row;
    for (int col = std::max(r - 1, 0); col <= std::min(r + 1, width - 1); ++col) row.insert(col);
    c.rows.push_back(row);
  }
  std::set<int> all;
  for (int col = 0; col < width; ++col) all.insert(col);
  for (int k = 0; k < full; ++k) c.rows.push_back(all);
  return c;
}

}  // namespace

TEST(SparseJacobianTest, RowsWithManyEntriesLeaveTheColouringWhenThatSavesDirections)
{
  struct SplitCase {
    PatternCase pattern;
    double reverseCost;
    std::vector<int> denseRows;  // empty: the colouring of all rows stays
    int colours;                 // of the rows left in the colouring
  };
  std::vector<SplitCase> cases = {
      {tridiagonalWithFullRows(10, 1), 3.0, {10}, 3},
      {tridiagonalWithFullRows(12, 2), 3.0, {12, 13}, 3},
      // 6 colours either way: 3 for the chain plus one reverse sweep costing 3.
      {tridiagonalWithFullRows(6, 1), 3.0, {}, 6},
      // Reverse sweeps dearer than the colours they save.
      {tridiagonalWithFullRows(10, 1), 8.0, {}, 10},
  };
  for (const PatternCase& p : patternCases()) {
    cases.push_back({p, 3.0, {}, -1});
  }
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.pattern.name + ", reverse cost " + std::to_string(c.reverseCost));
    const int numRows = static_cast<int>(c.pattern.rows.size());
    std::vector<jsp> res = residualsFor(c.pattern, 4);
    SparseJacobian plain(4, 4 + c.pattern.width - 1, res.data(), numRows);
    SparseJacobian jac(4, 4 + c.pattern.width - 1, res.data(), numRows);
    EXPECT_EQ(jac.separateDenseRows(c.reverseCost), !c.denseRows.empty());
    EXPECT_EQ(jac.getDenseRows(), c.denseRows);
    // The structure is that of all rows whatever the colouring.
    EXPECT_EQ(jac.getRowIndices(), plain.getRowIndices());
    EXPECT_EQ(jac.getColIndices(), plain.getColIndices());
    if (c.denseRows.empty()) {
      // Nothing changes: the same colours and seed directions.
      ASSERT_EQ(jac.m_numColors, plain.m_numColors);
      for (int k = 0; k < jac.m_numColors; ++k) {
        for (int j = 0; j < c.pattern.width; ++j) {
          EXPECT_EQ(jac.m_seedDirections[k][j], plain.m_seedDirections[k][j]);
        }
      }
    }
    if (c.colours > 0) {
      EXPECT_EQ(jac.m_numColors, c.colours);
    }

    // The rows left are recovered from their compressed derivatives, the split-off rows' values
    // are left alone.
    std::vector<std::vector<double>> a(numRows, std::vector<double>(c.pattern.width, 0.0));
    for (int r = 0; r < numRows; ++r) {
      for (int col : c.pattern.rows[r]) a[r][col] = value(gen);
    }
    std::vector<std::vector<double>> compressedRows(numRows, std::vector<double>(std::max(jac.m_numColors, 1), 0.0));
    std::vector<double*> compressed(numRows);
    for (int r = 0; r < numRows; ++r) {
      for (int k = 0; k < jac.m_numColors; ++k) {
        for (int j = 0; j < c.pattern.width; ++j) compressedRows[r][k] += a[r][j] * jac.m_seedDirections[k][j];
      }
      compressed[r] = compressedRows[r].data();
    }
    const double sentinel = -777.0;
    std::vector<double> values(jac.getNumEntries() + 1, sentinel);
    jac.getValuesFromBuffer(compressed.data(), values.data(), 0);
    for (int r = 0; r < numRows; ++r) {
      ASSERT_EQ(jac.getRowStart(r + 1) - jac.getRowStart(r), static_cast<int>(c.pattern.rows[r].size()));
      for (int e = jac.getRowStart(r); e < jac.getRowStart(r + 1); ++e) {
        ASSERT_EQ(jac.getRowIndices()[e], r);
        if (jac.isDenseRow(r)) {
          EXPECT_EQ(values[e], sentinel) << "entry " << e;
        } else {
          EXPECT_DOUBLE_EQ(values[e], a[r][jac.getColIndices()[e]]) << "entry " << e;
        }
      }
    }
    EXPECT_EQ(values[jac.getNumEntries()], sentinel);
  }
}

TEST(SparseJacobianTest, DependenciesAreSortedAndRenumbered)
{
  std::vector<jsp> res(2);
  res[0].deps = {3, 7, 5};
  res[1].deps = {12, 0, 9};
  SparseJacobian whole(0, 9, res.data(), 2);
  EXPECT_EQ(whole.getRowIndices(), (std::vector<int>{0, 0, 0, 1, 1}));
  EXPECT_EQ(whole.getColIndices(), (std::vector<int>{3, 5, 7, 0, 9}));

  SparseJacobian upper(5, 12, res.data(), 2);
  EXPECT_EQ(upper.getRowIndices(), (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(upper.getColIndices(), (std::vector<int>{0, 2, 4, 7}));
  EXPECT_EQ(upper.m_sparsityPattern[0][0], 2u);
  EXPECT_EQ(upper.m_sparsityPattern[1][0], 2u);
}

TEST(SparseJacobianTest, StructurallyOrthogonalColumnsShareAColour)
{
  // Columns 0 and 2 share no row, 1 meets both.
  std::vector<jsp> res(2);
  res[0].deps = {0, 1};
  res[1].deps = {1, 2};
  SparseJacobian jac(0, 2, res.data(), 2);
  ASSERT_EQ(jac.m_numColors, 2);
  int colourOf[3] = {-1, -1, -1};
  for (int k = 0; k < 2; ++k) {
    for (int j = 0; j < 3; ++j) {
      if (jac.m_seedDirections[k][j] == 1.0) {
        colourOf[j] = k;
      }
    }
  }
  EXPECT_EQ(colourOf[0], colourOf[2]);
  EXPECT_NE(colourOf[0], colourOf[1]);
}

TEST(SparseJacobianTest, BlockPatternQueries)
{
  std::vector<jsp> res(3);
  res[0].deps = {0, 2, 3};
  res[1].deps = {1};
  res[2].deps = {0, 3};
  SparseJacobian jac(0, 3, res.data(), 3);

  // Rows 2 and 0, columns listed as {3, -1, 0}: output numbered by list positions.
  const int rowList[] = {2, 0};
  const int colList[] = {3, -1, 0};
  int rows[8] = {};
  int cols[8] = {};
  int nnz = -7;
  jac.getSparsityPattern(rowList, 2, colList, 3, rows, cols, nnz);
  ASSERT_EQ(nnz, 4);
  EXPECT_EQ(std::vector<int>(rows, rows + 4), (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(std::vector<int>(cols, cols + 4), (std::vector<int>{2, 0, 2, 0}));

  // A row without any listed column gives nothing.
  const int row1[] = {1};
  jac.getSparsityPattern(row1, 1, colList, 3, rows, cols, nnz);
  EXPECT_EQ(nnz, 0);

  // A column listed twice is found at its first position; values beyond the range match nothing.
  const int row0[] = {0};
  const int repeated[] = {7, 0, 3, 0, 3};
  jac.getSparsityPattern(row0, 1, repeated, 5, rows, cols, nnz);
  ASSERT_EQ(nnz, 2);
  EXPECT_EQ(std::vector<int>(rows, rows + 2), (std::vector<int>{0, 0}));
  EXPECT_EQ(std::vector<int>(cols, cols + 2), (std::vector<int>{1, 2}));

  // Entry positions.
  const int entries[] = {4, 0, 3};
  jac.getSparsityPattern(entries, 3, rows, cols);
  EXPECT_EQ(std::vector<int>(rows, rows + 3), (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(std::vector<int>(cols, cols + 3), (std::vector<int>{0, 0, 1}));
}

TEST(SparseJacobianTest, RowsSplitByTheirEntriesAmongTheFirstColumns)
{
  // Columns 10 .. 15 of the range; the first four are asked about. Row 2 has entries only beyond
  // them, row 4 none at all.
  std::vector<jsp> res(5);
  res[0].deps = {2, 11, 14};
  res[1].deps = {13};
  res[2].deps = {15, 20};
  res[3].deps = {10, 11, 13};
  res[4].deps = {1};
  SparseJacobian jac(10, 15, res.data(), 5);
  std::vector<int> withEntries = {9}, without = {9};
  std::vector<char> used;
  jac.splitRowsByEntries(4, withEntries, without, used);
  EXPECT_EQ(withEntries, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(without, (std::vector<int>{2, 4}));
  EXPECT_EQ(used, (std::vector<char>{1, 1, 0, 1}));

  // Over all six columns row 2 has its entry.
  jac.splitRowsByEntries(6, withEntries, without, used);
  EXPECT_EQ(withEntries, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(without, (std::vector<int>{4}));
  EXPECT_EQ(used, (std::vector<char>{1, 1, 0, 1, 1, 1}));
}

TEST(SparseJacobianTest, EmptyColumnRange)
{
  // A model without states has a differential Jacobian of no columns.
  std::vector<jsp> res(2);
  res[0].deps = {0, 1};
  res[1].deps = {1};
  SparseJacobian jac(2, 1, res.data(), 2);
  EXPECT_EQ(jac.getNumEntries(), 0);
  EXPECT_EQ(jac.getNumColumns(), 0);
  std::vector<double> row0(std::max(jac.m_numColors, 1), 1.0);
  std::vector<double> row1(std::max(jac.m_numColors, 1), 1.0);
  double* compressed[] = {row0.data(), row1.data()};
  double value = 5.0;
  jac.getValuesFromBuffer(compressed, &value, 1);
  EXPECT_EQ(value, 5.0);
}

TEST(SparseJacobianTest, PlainJacobianHolder)
{
  Jacobian jac;
  EXPECT_EQ(jac.getNumEntries(), 0);
  jac.setRowIndices({0, 0, 2});
  jac.setColIndices({1, 4, 0});
  EXPECT_EQ(jac.getNumEntries(), 3);
  const int entries[] = {2, 1};
  int rows[2] = {};
  int cols[2] = {};
  jac.getSparsityPattern(entries, 2, rows, cols);
  EXPECT_EQ(rows[0], 2);
  EXPECT_EQ(cols[0], 0);
  EXPECT_EQ(rows[1], 0);
  EXPECT_EQ(cols[1], 4);
  // The base recovery and block query leave their outputs alone.
  double value = 3.5;
  jac.getValuesFromBuffer(nullptr, &value, 1);
  EXPECT_EQ(value, 3.5);
  int nnz = 9;
  jac.getSparsityPattern(entries, 1, entries, 1, rows, cols, nnz);
  EXPECT_EQ(nnz, 9);
  jac.setRowIndices({1});
  EXPECT_EQ(jac.getRowIndices(), std::vector<int>{1});
}

namespace {

// Colour of every local column, -1 for none; -2 when a column has two colours.
std::vector<int> coloursOf(const SparseJacobian& jac)
{
  std::vector<int> colour(jac.getNumColumns(), -1);
  for (int k = 0; k < jac.m_numColors; ++k) {
    for (int j = 0; j < jac.getNumColumns(); ++j) {
      if (jac.m_seedDirections[k][j] != 0.0) {
        colour[j] = colour[j] == -1 ? k : -2;
      }
    }
  }
  return colour;
}

}  // namespace

TEST(SparseJacobianTest, ColouringIsValidAndReproducibleOverManyPatterns)
{
  std::mt19937 gen(3);
  for (int it = 0; it < 200; ++it) {
    const int width = 5 + static_cast<int>(gen() % 30);
    const int numRows = 5 + static_cast<int>(gen() % 30);
    std::vector<jsp> res(numRows);
    for (jsp& r : res) {
      for (int k = 0; k < 4; ++k) {
        r.deps.insert(static_cast<int>(gen() % width));
      }
    }
    SparseJacobian first(0, width - 1, res.data(), numRows);
    SparseJacobian second(0, width - 1, res.data(), numRows);
    const std::vector<int> colour = coloursOf(first);
    ASSERT_EQ(colour, coloursOf(second)) << "pattern " << it;
    for (int j = 0; j < width; ++j) {
      ASSERT_GE(colour[j], 0) << "pattern " << it << " column " << j;
    }
    for (const jsp& r : res) {
      std::set<int> seen;
      for (int c : r.deps) {
        ASSERT_TRUE(seen.insert(colour[c]).second) << "pattern " << it;
      }
    }
  }
  // Smallest-last colours a tridiagonal pattern with three colours, every time.
  std::vector<jsp> tri(6);
  for (int r = 0; r < 6; ++r) {
    for (int c = std::max(r - 1, 0); c <= std::min(r + 1, 5); ++c) {
      tri[r].deps.insert(c);
    }
  }
  for (int it = 0; it < 50; ++it) {
    SparseJacobian jac(0, 5, tri.data(), 6);
    ASSERT_EQ(jac.m_numColors, 3) << "repetition " << it;
  }
}

TEST(SparseJacobianTest, PatternsWithARowOfHalfTheColumnsOrMoreAreColouredAroundItWithoutAColouringRun)
{
  // A colouring run costs the rows times the square of the longest row: cubic for the dense rows
  // of an FMU whose derivatives depend on everything. Around such a row the columns take as many
  // colours as it has entries (the fewest any colouring can have) whenever the other columns fit
  // between them, and every colouring stays valid.
  struct Case {
    std::string name;
    int width;
    std::vector<std::set<int>> rows;
    int expectedColors;
  };
  auto denseRowsAndAnOutput = [](int states) {
    // States and inputs in every derivative row; the output column y (after the states) in its own
    // row with the first state, as an FMU without derivative dependencies gives them.
    Case c{"dense rows of " + std::to_string(states) + " states, two inputs and an output", states + 3, {}, states + 2};
    std::set<int> all;
    for (int col = 0; col < states + 3; ++col) {
      if (col != states) all.insert(col);
    }
    for (int r = 0; r < states; ++r) c.rows.push_back(all);
    c.rows.push_back({0, states});
    return c;
  };
  const std::vector<Case> cases = {
      denseRowsAndAnOutput(4),
      denseRowsAndAnOutput(300),
      {"half a row and a cycle", 6, {{0, 1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}}, 3},
      {"a long row, rows that need a colour more", 6, {{0, 1, 2, 3}, {0, 4, 5}, {1, 4, 5}, {2, 4, 5}, {3, 4, 5}}, 6},
      {"a long row and an empty column", 5, {{0, 1, 3}, {3, 4}, {0}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<jsp> res(c.rows.size());
    for (std::size_t r = 0; r < c.rows.size(); ++r) {
      for (int col : c.rows[r]) res[r].deps.insert(col);
    }
    const int numRows = static_cast<int>(c.rows.size());
    SparseJacobian jac(0, c.width - 1, res.data(), numRows);
    EXPECT_EQ(jac.m_coloring, nullptr) << "the colouring was run";
    EXPECT_EQ(jac.m_numColors, c.expectedColors);
    // Each column in one seed direction, never two columns of a row in the same one.
    std::vector<int> colour(static_cast<std::size_t>(c.width), -1);
    for (int k = 0; k < jac.m_numColors; ++k) {
      for (int j = 0; j < c.width; ++j) {
        const double s = jac.m_seedDirections[k][j];
        ASSERT_TRUE(s == 0.0 || s == 1.0);
        if (s == 1.0) {
          ASSERT_EQ(colour[static_cast<std::size_t>(j)], -1) << "column " << j << " has two colours";
          colour[static_cast<std::size_t>(j)] = k;
        }
      }
    }
    for (int j = 0; j < c.width; ++j) {
      ASSERT_GE(colour[static_cast<std::size_t>(j)], 0) << "column " << j << " has no colour";
      EXPECT_EQ(jac.getColumnColour(j), colour[static_cast<std::size_t>(j)]) << "column " << j;
    }
    for (const std::set<int>& row : c.rows) {
      std::set<int> seen;
      for (int col : row) {
        EXPECT_TRUE(seen.insert(colour[static_cast<std::size_t>(col)]).second) << "colour clash in a row";
      }
    }
    // Recovery: the compressed products of a matrix of this pattern give back its entries.
    std::vector<std::vector<double>> compressedRows(static_cast<std::size_t>(numRows),
                                                    std::vector<double>(static_cast<std::size_t>(jac.m_numColors), 0.0));
    std::vector<double*> compressed;
    for (int r = 0; r < numRows; ++r) {
      for (int col : c.rows[static_cast<std::size_t>(r)]) {
        compressedRows[static_cast<std::size_t>(r)][static_cast<std::size_t>(colour[static_cast<std::size_t>(col)])] +=
            1.0 + r + 0.001 * col;
      }
      compressed.push_back(compressedRows[static_cast<std::size_t>(r)].data());
    }
    std::vector<double> values(static_cast<std::size_t>(jac.getNumEntries()));
    jac.getValuesFromBuffer(compressed.data(), values.data(), 0);
    const std::vector<int> rows = jac.getRowIndices(), cols = jac.getColIndices();
    for (std::size_t e = 0; e < values.size(); ++e) {
      ASSERT_EQ(values[e], 1.0 + rows[e] + 0.001 * cols[e]) << "entry " << rows[e] << "," << cols[e];
    }
  }
}
