#include "model/SparseJacobian.hpp"

#include "modelbase/jsp.hpp"

#include <ColPack/ColPackHeaders.h>

#include <cstddef>
#include <set>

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

    m_coloring = new ColPack::BipartiteGraphPartialColoringInterface(-1);
    m_coloring->BuildBPGraphFromRowCompressedFormat(m_sparsityPattern, numRows, m_numColumns);
    // Smallest-last ordering and column partial distance-two colouring, run serially: the
    // library's OpenMP variants (which its generic entry point picks) race and can return more
    // colours than needed or even an invalid colouring.
    m_coloring->ColumnSmallestLastOrdering_serial();
    m_coloring->PartialDistanceTwoColumnColoring_serial();

    int seedRows = 0;
    int seedColumns = 0;
    double** seed = m_coloring->GetSeedMatrix(&seedRows, &seedColumns);
    m_numColors = seedColumns;

    m_seedDirections = new double*[m_numColors > 0 ? m_numColors : 1]();
    for (int k = 0; k < m_numColors; ++k) {
      m_seedDirections[k] = new double[m_numColumns > 0 ? m_numColumns : 1]();
    }
    // A column without entries may have no colour; its entries never need recovering.
    m_columnColours.assign(static_cast<std::size_t>(m_numColumns), 0);
    if (m_numColumns != 0 && seed != nullptr) {
      for (int j = 0; j < m_numColumns; ++j) {
        for (int k = 0; k < m_numColors; ++k) {
          m_seedDirections[k][j] = seed[j][k];
          if (seed[j][k] != 0.0) {
            m_columnColours[static_cast<std::size_t>(j)] = k;
          }
        }
      }
    }

    m_rowIndices.reserve(total);
    m_colIndices.reserve(total);
    for (int r = 0; r < numRows; ++r) {
      const unsigned int* row = m_sparsityPattern[r];
      for (unsigned int k = 1; k <= row[0]; ++k) {
        m_rowIndices.push_back(r);
        m_colIndices.push_back(static_cast<int>(row[k]));
      }
    }
  } catch (...) {
    release();
    throw;
  }
}

SparseJacobian::~SparseJacobian()
{
  release();
}

void SparseJacobian::release()
{
  delete m_coloring;
  m_coloring = nullptr;
  if (m_sparsityPattern != nullptr) {
    for (int r = 0; r < m_numRows; ++r) {
      delete[] m_sparsityPattern[r];
    }
    delete[] m_sparsityPattern;
    m_sparsityPattern = nullptr;
  }
  if (m_seedDirections != nullptr) {
    for (int k = 0; k < m_numColors; ++k) {
      delete[] m_seedDirections[k];
    }
    delete[] m_seedDirections;
    m_seedDirections = nullptr;
  }
}

void SparseJacobian::getValuesFromBuffer(double** compressed, double* values, int) const
{
  // Structurally orthogonal columns share a colour, so the derivative along a colour's seed holds,
  // in each row, the value of the one column of that colour the row has: the recovery of a
  // distance-two column colouring, without the allocations of ColPack's recovery per call.
  const std::size_t numEntries = m_rowIndices.size();
  for (std::size_t e = 0; e < numEntries; ++e) {
    values[e] = compressed[m_rowIndices[e]][m_columnColours[static_cast<std::size_t>(m_colIndices[e])]];
  }
}

void SparseJacobian::getSparsityPattern(const int* rowList, int nRows, const int* colList, int nCols,
                                        int* rows, int* cols, int& nnz) const
{
  nnz = 0;
  for (int i = 0; i < nRows; ++i) {
    const unsigned int* row = m_sparsityPattern[rowList[i]];
    for (unsigned int k = 1; k <= row[0]; ++k) {
      const int c = static_cast<int>(row[k]);
      for (int j = 0; j < nCols; ++j) {
        if (colList[j] >= 0 && colList[j] == c) {
          rows[nnz] = i;
          cols[nnz] = j;
          ++nnz;
          break;
        }
      }
    }
  }
}

void SparseJacobian::getSparsityPattern(const int* entries, int n, int* rows, int* cols) const
{
  Jacobian::getSparsityPattern(entries, n, rows, cols);
}
