#pragma once

#include <memory>

#include "foundation/CsSparseFwd.hpp"

// One CSparse matrix in compressed-column form. Within a column the entries keep the order in
// which the structure was built; duplicate rows are not summed.
class CsCscMatrix
{
public:
  typedef std::shared_ptr<CsCscMatrix> Ptr;

  // A triplet A is compressed into an owned copy (A itself is freed when owns is true); a
  // compressed (or null) A is wrapped and freed on destruction only when owns is true.
  CsCscMatrix(cs_sparse* A, bool owns);
  ~CsCscMatrix();
  CsCscMatrix(const CsCscMatrix&) = delete;
  CsCscMatrix& operator=(const CsCscMatrix&) = delete;

  // value becomes the first stored entry (row, col); false and 0.0 when there is none.
  bool getValue(int row, int col, double& value) const;
  // Sparse LU solve (AMD ordering of AᵀA, pivot tolerance 1e-10) of A·x = b; x receives the
  // solution, or still holds the copy of b when the result is false.
  bool solve_lu(const double* b, double* x) const;
  // CSparse's Dulmage-Mendelsohn decomposition; the caller releases it with cs_dfree.
  cs_di_dmperm_results* get_dulmange_mendelsohn_permutation(int seed) const;
  // Copies the first count stored values; MatrixNotInitializedException for a matrix without
  // values (null or pattern-only) unless count is 0 or less.
  void get_values(int count, double* out) const;
  // Appends the columns of other; throws MatricesNotCompatibleException when other has more
  // rows and std::bad_alloc when the arrays cannot grow (the matrix then stays unchanged).
  void horzcat_in_place(const std::shared_ptr<CsCscMatrix>& other);
  void extractColumn(int col, double* dense, int length) const;
  // Number of diagonal entries of R (QR, natural ordering) with magnitude above 1e-10;
  // MatrixNotInitializedException for a matrix without values (null or pattern-only).
  int getMatrixRank() const;

  cs_sparse* get_matrix_ptr() { return m_matrix; }
  const cs_sparse* get_matrix_ptr() const { return m_matrix; }

private:
  cs_sparse* m_matrix;
  bool m_owns;
};
