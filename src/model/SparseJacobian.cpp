#include "model/SparseJacobian.hpp"

#include "modelbase/jsp.hpp"

#include <ColPack/ColPackHeaders.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <set>
#include <vector>

SparseJacobian::SparseJacobian(int firstColumn, int lastColumn, jsp* residuals, int numRows)
{
  m_numRows = numRows;
  const int width = lastColumn - firstColumn + 1;
  m_numColumns = width > 0 ? width : 0;
  try {
    std::size_t total = 0;
    m_sparsityPattern = new unsigned int*[numRows > 0 ? numRows : 1]();
    for (int r = 0; r < numRows; ++r) {
      const std::set<int>& deps = residuals[r].deps;
      unsigned int* row = new unsigned int[deps.size() + 1];
      m_sparsityPattern[r] = row;
      unsigned int count = 0;
      for (int c : deps) {
        if (c >= firstColumn && c <= lastColumn) {
          row[++count] = static_cast<unsigned int>(c - firstColumn);
        }
      }
      row[0] = count;
      total += count;
    }

    colour(m_sparsityPattern, std::numeric_limits<double>::infinity());

    m_rowIndices.reserve(total);
    m_colIndices.reserve(total);
    m_rowStart.assign(static_cast<std::size_t>(std::max(numRows, 0)) + 1, 0);
    for (int r = 0; r < numRows; ++r) {
      const unsigned int* row = m_sparsityPattern[r];
      for (unsigned int k = 1; k <= row[0]; ++k) {
        m_rowIndices.push_back(r);
        m_colIndices.push_back(static_cast<int>(row[k]));
      }
      m_rowStart[static_cast<std::size_t>(r) + 1] = static_cast<int>(m_rowIndices.size());
    }
    m_rowIsDense.assign(static_cast<std::size_t>(std::max(numRows, 0)), 0);
  } catch (...) {
    release();
    throw;
  }
}

bool SparseJacobian::colour(unsigned int** pattern, double fewerThan)
{
  // A row with entries in half of the columns or more: a colouring around it (see
  // colourAroundLongestRow) instead of a colouring run, whose cost grows with the rows times the
  // square of the longest row.
  int longest = -1;
  unsigned int most = 0;
  for (int r = 0; r < m_numRows; ++r) {
    if (pattern[r][0] > most) {
      most = pattern[r][0];
      longest = r;
    }
  }
  if (longest >= 0 && 2 * static_cast<std::size_t>(most) >= static_cast<std::size_t>(m_numColumns)) {
    return colourAroundLongestRow(pattern, longest, fewerThan);
  }
  auto coloring = std::make_unique<ColPack::BipartiteGraphPartialColoringInterface>(-1);
  coloring->BuildBPGraphFromRowCompressedFormat(pattern, m_numRows, m_numColumns);
  // Smallest-last ordering and column partial distance-two colouring, run serially: the
  // library's OpenMP variants (which its generic entry point picks) race and can return more
  // colours than needed or even an invalid colouring.
  coloring->ColumnSmallestLastOrdering_serial();
  coloring->PartialDistanceTwoColumnColoring_serial();

  int seedRows = 0;
  int seedColumns = 0;
  double** seed = coloring->GetSeedMatrix(&seedRows, &seedColumns);
  const int numColors = seedColumns;
  if (!(numColors < fewerThan)) {
    return false;
  }

  std::vector<std::unique_ptr<double[]>> directions(static_cast<std::size_t>(std::max(numColors, 0)));
  for (auto& d : directions) {
    d = std::make_unique<double[]>(static_cast<std::size_t>(m_numColumns > 0 ? m_numColumns : 1));
  }
  // A column without entries may have no colour; its entries never need recovering.
  std::vector<int> columnColours(static_cast<std::size_t>(m_numColumns), 0);
  if (m_numColumns != 0 && seed != nullptr) {
    for (int j = 0; j < m_numColumns; ++j) {
      for (int k = 0; k < numColors; ++k) {
        directions[static_cast<std::size_t>(k)][j] = seed[j][k];
        if (seed[j][k] != 0.0) {
          columnColours[static_cast<std::size_t>(j)] = k;
        }
      }
    }
  }
  adopt(directions, columnColours, std::move(coloring));
  return true;
}

void SparseJacobian::adopt(std::vector<std::unique_ptr<double[]>>& directions, std::vector<int>& columnColours,
                           std::unique_ptr<ColPack::BipartiteGraphPartialColoringInterface> coloring)
{
  auto seedDirections = std::make_unique<double*[]>(std::max<std::size_t>(directions.size(), 1));
  // Commit: nothing below throws.
  releaseColouring();
  for (std::size_t k = 0; k < directions.size(); ++k) {
    seedDirections[k] = directions[k].release();
  }
  m_seedDirections = seedDirections.release();
  m_numColors = static_cast<int>(directions.size());
  m_coloring = coloring.release();
  m_columnColours.swap(columnColours);
}

bool SparseJacobian::colourAroundLongestRow(unsigned int** pattern, int longest, double fewerThan)
{
  // The columns of the longest row take the colours 0, 1, ... in their order: as many colours as
  // any colouring needs. Every other column then takes the least colour that no column sharing a
  // row with it has (a column without entries colour 0). The cost is that of the pattern plus the
  // entries of the rows that hold the other columns.
  const std::size_t n = static_cast<std::size_t>(m_numColumns);
  std::vector<int> colours(n, -1);
  const unsigned int* row = pattern[longest];
  for (unsigned int k = 1; k <= row[0]; ++k) {
    colours[row[k]] = static_cast<int>(k - 1);
  }
  int numColors = static_cast<int>(row[0]);
  // The rows of each column.
  std::vector<int> start(n + 1, 0);
  for (int r = 0; r < m_numRows; ++r) {
    for (unsigned int k = 1; k <= pattern[r][0]; ++k) {
      ++start[pattern[r][k] + 1];
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    start[j + 1] += start[j];
  }
  std::vector<int> rowsOf(static_cast<std::size_t>(start[n]));
  std::vector<int> filled(start.begin(), start.end() - 1);
  for (int r = 0; r < m_numRows; ++r) {
    for (unsigned int k = 1; k <= pattern[r][0]; ++k) {
      rowsOf[static_cast<std::size_t>(filled[pattern[r][k]]++)] = r;
    }
  }
  // taken[c] == j + 1: colour c is held by a column that shares a row with column j.
  std::vector<std::size_t> taken(n + 1, 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (colours[j] >= 0) {
      continue;
    }
    for (int e = start[j]; e < start[j + 1]; ++e) {
      const unsigned int* other = pattern[rowsOf[static_cast<std::size_t>(e)]];
      for (unsigned int k = 1; k <= other[0]; ++k) {
        if (colours[other[k]] >= 0) {
          taken[static_cast<std::size_t>(colours[other[k]])] = j + 1;
        }
      }
    }
    int c = 0;
    while (taken[static_cast<std::size_t>(c)] == j + 1) {
      ++c;
    }
    colours[j] = c;
    numColors = std::max(numColors, c + 1);
  }
  if (!(numColors < fewerThan)) {
    return false;
  }
  std::vector<std::unique_ptr<double[]>> directions(static_cast<std::size_t>(numColors));
  for (auto& d : directions) {
    d = std::make_unique<double[]>(n);
  }
  std::vector<int> columnColours(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (colours[j] >= 0) {
      directions[static_cast<std::size_t>(colours[j])][j] = 1.0;
      columnColours[j] = colours[j];
    }
  }
  adopt(directions, columnColours, nullptr);
  return true;
}

bool SparseJacobian::separateDenseRows(double reverseCost)
{
  // A split costs at least reverseCost: nothing to gain below that.
  if (m_numRows <= 1 || !m_denseRows.empty() || static_cast<double>(m_numColors) <= reverseCost) {
    return false;
  }
  std::vector<int> order(static_cast<std::size_t>(m_numRows));
  for (int r = 0; r < m_numRows; ++r) {
    order[static_cast<std::size_t>(r)] = r;
  }
  auto count = [this](int r) { return static_cast<int>(m_sparsityPattern[r][0]); };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return count(a) > count(b); });

  // The colours of the rows left are at least the entries of their largest row: split off the d
  // largest rows for the d with the least bound, d reverse sweeps plus that row's entries.
  const double full = static_cast<double>(m_numColors);
  double bestEstimate = full;
  int best = 0;
  for (int d = 1; d < m_numRows && reverseCost * d < full; ++d) {
    const double estimate = reverseCost * d + count(order[static_cast<std::size_t>(d)]);
    if (estimate < bestEstimate) {
      bestEstimate = estimate;
      best = d;
    }
  }
  if (best == 0) {
    return false;
  }

  // Colour the pattern without those rows; keep it only when it is cheaper indeed.
  std::vector<char> dense(static_cast<std::size_t>(m_numRows), 0);
  for (int k = 0; k < best; ++k) {
    dense[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])] = 1;
  }
  unsigned int emptyRow[1] = {0};
  std::vector<unsigned int*> reduced(static_cast<std::size_t>(m_numRows));
  for (int r = 0; r < m_numRows; ++r) {
    reduced[static_cast<std::size_t>(r)] = dense[static_cast<std::size_t>(r)] ? emptyRow : m_sparsityPattern[r];
  }
  std::vector<int> denseRows;
  for (int r = 0; r < m_numRows; ++r) {
    if (dense[static_cast<std::size_t>(r)]) {
      denseRows.push_back(r);
    }
  }
  if (!colour(reduced.data(), full - reverseCost * best)) {
    return false;
  }
  m_denseRows.swap(denseRows);
  m_rowIsDense.swap(dense);
  return true;
}

SparseJacobian::~SparseJacobian()
{
  release();
}

void SparseJacobian::releaseColouring()
{
  delete m_coloring;
  m_coloring = nullptr;
  if (m_seedDirections != nullptr) {
    for (int k = 0; k < m_numColors; ++k) {
      delete[] m_seedDirections[k];
    }
    delete[] m_seedDirections;
    m_seedDirections = nullptr;
  }
  m_numColors = 0;
}

void SparseJacobian::release()
{
  releaseColouring();
  if (m_sparsityPattern != nullptr) {
    for (int r = 0; r < m_numRows; ++r) {
      delete[] m_sparsityPattern[r];
    }
    delete[] m_sparsityPattern;
    m_sparsityPattern = nullptr;
  }
}

void SparseJacobian::getValuesFromBuffer(double** compressed, double* values, int) const
{
  // Structurally orthogonal columns share a colour, so the derivative along a colour's seed holds,
  // in each row, the value of the one column of that colour the row has: the recovery of a
  // distance-two column colouring, without the allocations of ColPack's recovery per call. Rows
  // split off from the colouring are left as they are.
  for (int r = 0; r < m_numRows; ++r) {
    if (m_rowIsDense[static_cast<std::size_t>(r)] != 0) {
      continue;
    }
    const double* row = compressed[r];
    const int end = m_rowStart[static_cast<std::size_t>(r) + 1];
    for (int e = m_rowStart[static_cast<std::size_t>(r)]; e < end; ++e) {
      values[e] = row[m_columnColours[static_cast<std::size_t>(m_colIndices[static_cast<std::size_t>(e)])]];
    }
  }
}

void SparseJacobian::getSparsityPattern(const int* rowList, int nRows, const int* colList, int nCols,
                                        int* rows, int* cols, int& nnz) const
{
  // Position of each local column's first occurrence in colList (-1: none), so that the query
  // costs time linear in the lengths of the lists and in the entries of the rows.
  std::vector<int> position(static_cast<std::size_t>(m_numColumns), -1);
  for (int j = nCols - 1; j >= 0; --j) {
    if (colList[j] >= 0 && colList[j] < m_numColumns) {
      position[static_cast<std::size_t>(colList[j])] = j;
    }
  }
  nnz = 0;
  for (int i = 0; i < nRows; ++i) {
    const unsigned int* row = m_sparsityPattern[rowList[i]];
    for (unsigned int k = 1; k <= row[0]; ++k) {
      const int j = position[row[k]];
      if (j >= 0) {
        rows[nnz] = i;
        cols[nnz] = j;
        ++nnz;
      }
    }
  }
}

void SparseJacobian::splitRowsByEntries(int numColumns, std::vector<int>& withEntries, std::vector<int>& without,
                                        std::vector<char>& columnUsed) const
{
  // Every stored column is below m_numColumns.
  const unsigned int width = static_cast<unsigned int>(std::max(std::min(numColumns, m_numColumns), 0));
  withEntries.clear();
  without.clear();
  columnUsed.assign(static_cast<std::size_t>(std::max(numColumns, 0)), 0);
  for (int r = 0; r < m_numRows; ++r) {
    const unsigned int* row = m_sparsityPattern[r];
    bool hasEntry = false;
    for (unsigned int k = 1; k <= row[0]; ++k) {
      if (row[k] < width) {
        columnUsed[row[k]] = 1;
        hasEntry = true;
      }
    }
    (hasEntry ? withEntries : without).push_back(r);
  }
}

void SparseJacobian::getSparsityPattern(const int* entries, int n, int* rows, int* cols) const
{
  Jacobian::getSparsityPattern(entries, n, rows, cols);
}
