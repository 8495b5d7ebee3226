#pragma once

#include <vector>

// Structure of a model Jacobian: row and column index of every structurally nonzero entry,
// ordered by row and, within a row, by ascending column.
class Jacobian
{
public:
  Jacobian() = default;
  virtual ~Jacobian();

  virtual int getNumEntries() const;
  // Recovers the entry values from a compressed matrix of directional derivatives. Base: nothing.
  virtual void getValuesFromBuffer(double** compressed, double* values, int n) const;
  // Block pattern of the rows and columns listed, numbered by list position. Base: nothing.
  virtual void getSparsityPattern(const int* rowList, int nRows, const int* colList, int nCols,
                                  int* rows, int* cols, int& nnz) const;
  // rows[i], cols[i]: position of entry entries[i].
  virtual void getSparsityPattern(const int* entries, int n, int* rows, int* cols) const;
  virtual std::vector<int>& getRowIndices();
  virtual void setRowIndices(const std::vector<int>& rows);
  virtual std::vector<int>& getColIndices();
  virtual void setColIndices(const std::vector<int>& cols);

protected:
  std::vector<int> m_rowIndices;
  std::vector<int> m_colIndices;
};
