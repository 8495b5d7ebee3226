#pragma once

// Assembly of the sorted Jacobian structures of the optimizer metadata from blocks.

#include <memory>
#include <vector>

#include "foundation/CsTripletMatrix.hpp"

namespace SparseAssembly
{

// Entries in the order they are added.
struct Triplets
{
  std::vector<int> rows;
  std::vector<int> cols;
  std::vector<double> values;

  void add(int row, int col, double value = 0.0);
  // Every entry of the matrix, shifted, with its value (or 0 when withValues is false).
  void append(CsTripletMatrix const& matrix, int rowOffset, int colOffset, bool withValues);
  // Every position of a numRows x numCols block at (rowOffset, colOffset), row by row.
  void appendDense(int rowOffset, int numRows, int colOffset, int numCols);
  std::size_t size() const { return rows.size(); }
};

// A SortedCsTripletMatrix of the entries (sorted here, so that the matrix finds them in order).
std::shared_ptr<CsTripletMatrix> makeSorted(Triplets const& triplets, unsigned numRows, unsigned numCols);

// 0, 1, ..., n - 1.
std::vector<unsigned> iota(std::size_t n);

} // namespace SparseAssembly
