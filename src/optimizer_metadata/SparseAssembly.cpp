/*
 * Collects matrix entries in three parallel vectors and turns them into a row-sorted triplet
 * matrix, so a Jacobian can be put together block by block. Blocks, sparse or dense, may be added
 * in any order, each shifted by its offsets. Sorting waits until makeSorted, which leaves the
 * collection itself unchanged.
 */
#include "optimizer_metadata/SparseAssembly.hpp"

#include <algorithm>
#include <numeric>

#include "foundation/CSparse.hpp"

namespace SparseAssembly
{

void Triplets::add(int row, int col, double value)
{
  rows.push_back(row);
  cols.push_back(col);
  values.push_back(value);
}

void Triplets::append(CsTripletMatrix const& matrix, int rowOffset, int colOffset, bool withValues)
{
  const cs_sparse* A = matrix.get_matrix_ptr();
  if (A == nullptr) {
    return;
  }
  // In CSparse's triplet form p holds column indices and nz the entry count. A compressed matrix
  // has nz = -1 and so adds nothing.
  for (int k = 0; k < A->nz; ++k) {
    add(rowOffset + A->i[k], colOffset + A->p[k], withValues && A->x != nullptr ? A->x[k] : 0.0);
  }
}

void Triplets::appendDense(int rowOffset, int numRows, int colOffset, int numCols)
{
  for (int r = 0; r < numRows; ++r) {
    for (int c = 0; c < numCols; ++c) {
      add(rowOffset + r, colOffset + c);
    }
  }
}

// Sorts an index list by row, then column: (1,0), (0,2), (0,1) become (0,1), (0,2), (1,0).
// Duplicate positions are kept in the order they were added, not summed.
std::shared_ptr<CsTripletMatrix> makeSorted(Triplets const& triplets, unsigned numRows, unsigned numCols)
{
  const std::size_t n = triplets.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return triplets.rows[a] != triplets.rows[b] ? triplets.rows[a] < triplets.rows[b]
                                                : triplets.cols[a] < triplets.cols[b];
  });
  // At least one element, so that data() is a usable pointer even when n is 0.
  std::vector<int> rows(std::max<std::size_t>(n, 1), 0);
  std::vector<int> cols(rows.size(), 0);
  std::vector<double> values(rows.size(), 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    rows[k] = triplets.rows[order[k]];
    cols[k] = triplets.cols[order[k]];
    values[k] = triplets.values[order[k]];
  }
  return std::make_shared<SortedCsTripletMatrix>(static_cast<int>(numRows), static_cast<int>(numCols),
                                                 static_cast<int>(n), rows.data(), cols.data(), values.data());
}

std::vector<unsigned> iota(std::size_t n)
{
  std::vector<unsigned> out(n);
  std::iota(out.begin(), out.end(), 0u);
  return out;
}

} // namespace SparseAssembly
