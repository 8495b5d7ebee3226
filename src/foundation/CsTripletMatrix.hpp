#pragma once

#include <memory>
#include <vector>

#include "foundation/CsCscMatrix.hpp"
#include "foundation/CsSparseFwd.hpp"

// Sparse matrix in triplet (coordinate) form over one CSparse structure. Entries have no
// required order and a position may occur more than once. The entry order fixed at
// construction is what code that later writes values through get_matrix_ptr relies on.
class CsTripletMatrix
{
public:
  typedef std::shared_ptr<CsTripletMatrix> Ptr;

  // Empty 0 x 0 matrix with a value array.
  CsTripletMatrix();
  // Copies nnz triplets in the given order; values null gives a pattern-only matrix.
  CsTripletMatrix(int rows, int cols, int nnz, const int* rowIdx, const int* colIdx,
                  const double* values);
  // A triplet (or null) A is wrapped, and freed on destruction when owns is true. A compressed
  // A is decompressed into an owned copy; A itself is freed when owns is true.
  CsTripletMatrix(cs_sparse* A, bool owns);
  virtual ~CsTripletMatrix();
  CsTripletMatrix(const CsTripletMatrix&) = delete;
  CsTripletMatrix& operator=(const CsTripletMatrix&) = delete;

  // This matrix stacked on top of other.
  virtual Ptr vertcat(Ptr other) const;
  // The listed rows and columns, renumbered to their positions in the lists.
  virtual Ptr get_matrix_slices(int nRows, const int* rows, int nCols, const int* cols) const;
  // The same selection with the size and the indices of this matrix.
  virtual Ptr get_matrix_slices_keep_size(int nRows, const int* rows, int nCols,
                                          const int* cols) const;
  // Writes the first entry at (row, col); EntryNotInSparseStructureException when none exists.
  virtual void setValue(int row, int col, double value);
  // Value of the first entry at (row, col); 0.0 when none exists.
  virtual double getValue(int row, int col) const;
  // setValue(rowOffset + r, colOffset + c, v) for every entry of sub in its storage order.
  virtual void setSubMatrix(Ptr sub, unsigned rowOffset, unsigned colOffset);

  std::shared_ptr<CsCscMatrix> compress() const;
  // Exchanges the dimensions and the two index arrays; nothing is reordered.
  void transpose_in_place();

  cs_sparse* get_matrix_ptr() { return m_matrix; }
  const cs_sparse* get_matrix_ptr() const { return m_matrix; }

protected:
  void getMatrixSlicesData(int nRows, const int* rows, int nCols, const int* cols,
                           cs_sparse** out) const;
  void getMatrixSlicesKeepSizeData(int nRows, const int* rows, int nCols, const int* cols,
                                   int& nnz, std::vector<int>& rowIdx, std::vector<int>& colIdx,
                                   std::vector<double>& values) const;
  void getVertCatMatrixData(Ptr other, int* rowIdx, int* colIdx, double* values) const;
  // Throws MatrixNotInitializedException when this matrix or other holds no structure.
  void checkVertcatArguments(const Ptr& other) const;
  // Index of the first entry at (row, col) by a linear scan, or -1.
  int findLinear(int row, int col) const;
  // The three matrix-returning operations, with the result built as a Result.
  template <typename Result> Ptr vertcatAs(const Ptr& other) const;
  template <typename Result>
  Ptr slicesAs(int nRows, const int* rows, int nCols, const int* cols) const;
  template <typename Result>
  Ptr slicesKeepSizeAs(int nRows, const int* rows, int nCols, const int* cols) const;

  cs_sparse* m_matrix;
  bool m_owns;
};

// Triplet matrix whose entries are kept in ascending (row, column) order; lookups bisect.
class SortedCsTripletMatrix : public CsTripletMatrix
{
public:
  SortedCsTripletMatrix(cs_sparse* A, bool owns);
  SortedCsTripletMatrix(int rows, int cols, int nnz, const int* rowIdx, const int* colIdx,
                        const double* values);
  ~SortedCsTripletMatrix() override;

  Ptr vertcat(Ptr other) const override;
  Ptr get_matrix_slices(int nRows, const int* rows, int nCols, const int* cols) const override;
  Ptr get_matrix_slices_keep_size(int nRows, const int* rows, int nCols,
                                  const int* cols) const override;
  void setValue(int row, int col, double value) override;
  double getValue(int row, int col) const override;
  void setSubMatrix(Ptr sub, unsigned rowOffset, unsigned colOffset) override;

  // Stable insertion sort by (row, column), in place on the wrapped arrays.
  void sort();

protected:
  // Index of the entry at (row, col) found by bisection, or -1.
  int findSorted(int row, int col) const;
};

// New triplet structure (owned by the caller) with the entries of the compressed A, column by
// column; a triplet A is copied as it is stored; null gives null.
cs_sparse* decompress(const cs_sparse* A);
