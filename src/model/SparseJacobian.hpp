#pragma once

#include "model/Jacobian.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace ColPack {
class BipartiteGraphPartialColoringInterface;
}
class jsp;

// Jacobian of a column range whose structure comes from residuals evaluated over jsp, with a
// column colouring (partial distance-two, smallest-last; for a pattern with a row of half of the
// columns or more, one colour per column of that row and the least free colour for each other
// column), one seed direction per colour and the
// recovery of the entries from the compressed directional derivatives. Rows with many entries
// may be left out of the colouring (separateDenseRows); their entries are then the caller's to
// compute, row by row.
class SparseJacobian : public Jacobian
{
public:
  // residuals: numRows jsp whose dependency sets hold global column indices; the Jacobian covers
  // the columns firstColumn .. lastColumn and numbers them from 0.
  SparseJacobian(int firstColumn, int lastColumn, jsp* residuals, int numRows);
  ~SparseJacobian() override;
  SparseJacobian(const SparseJacobian&) = delete;
  SparseJacobian& operator=(const SparseJacobian&) = delete;

  // compressed: numRows arrays of m_numColors directional derivatives; values receives
  // getNumEntries() values in entry order (n is not used).
  void getValuesFromBuffer(double** compressed, double* values, int n) const override;
  void getSparsityPattern(const int* rowList, int nRows, const int* colList, int nCols, int* rows,
                          int* cols, int& nnz) const override;
  void getSparsityPattern(const int* entries, int n, int* rows, int* cols) const override;

  // The rows with an entry among the local columns 0 .. numColumns-1 (withEntries) and the rows
  // without (without), both ascending, and for each of those columns whether it holds an entry
  // (columnUsed, numColumns flags), in time linear in the size.
  void splitRowsByEntries(int numColumns, std::vector<int>& withEntries, std::vector<int>& without,
                          std::vector<char>& columnUsed) const;

  // Number of columns of the range (length of every seed direction).
  int getNumColumns() const { return m_numColumns; }
  // Colour of a local column: the seed direction whose derivative holds that column's entries.
  int getColumnColour(int localColumn) const { return m_columnColours[static_cast<std::size_t>(localColumn)]; }

  // Takes rows with many entries out of the colouring when that saves directional derivatives:
  // such rows (a row depending on nearly every column forces nearly as many colours) are then
  // evaluated one by one as gradients, each by one reverse sweep that costs as much as
  // `reverseCost` directional derivatives. The rows are split off only when the colours of the
  // remaining rows plus reverseCost per row split off are fewer than the colours of all rows;
  // otherwise nothing changes. Returns whether rows were split off. Call it at most once, right
  // after construction.
  bool separateDenseRows(double reverseCost);
  // Rows split off by separateDenseRows, ascending; empty when the colouring covers every row.
  const std::vector<int>& getDenseRows() const { return m_denseRows; }
  bool isDenseRow(int row) const { return m_rowIsDense[static_cast<std::size_t>(row)] != 0; }
  // Entries of row r are the positions getRowStart(r) .. getRowStart(r + 1) - 1.
  int getRowStart(int row) const { return m_rowStart[static_cast<std::size_t>(row)]; }

  ColPack::BipartiteGraphPartialColoringInterface* m_coloring = nullptr;
  // Row r: element 0 is the count c, elements 1 .. c the local columns, ascending.
  unsigned int** m_sparsityPattern = nullptr;
  // m_numColors directions of m_numColumns entries: 1 where the local column has that colour.
  double** m_seedDirections = nullptr;
  int m_numColors = 0;
  int m_numRows = 0;

private:
  void release();
  void releaseColouring();
  // Colours the columns of the given row-compressed pattern (m_numRows rows); when that takes
  // fewer colours than `fewerThan`, the colouring, its seed directions and the column colours
  // become this object's. Returns whether they did.
  bool colour(unsigned int** pattern, double fewerThan);
  // As colour, by the columns of the pattern's longest row (the given one), which holds half of
  // the columns or more: their colours first, one each, then greedily those of the others.
  bool colourAroundLongestRow(unsigned int** pattern, int longest, double fewerThan);
  // Makes the seed directions (one per colour), the column colours and the colouring this
  // object's, in place of those it had.
  void adopt(std::vector<std::unique_ptr<double[]>>& directions, std::vector<int>& columnColours,
             std::unique_ptr<ColPack::BipartiteGraphPartialColoringInterface> coloring);

  int m_numColumns = 0;
  std::vector<int> m_columnColours;
  std::vector<int> m_rowStart;
  std::vector<int> m_denseRows;
  std::vector<char> m_rowIsDense;
};
