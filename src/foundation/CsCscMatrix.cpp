/*
 * Wraps a CSparse matrix in compressed-column form and runs lookups, solves, column appends and
 * rank counts on it. The constructor turns triplet input into compressed form, so the other
 * methods can read p as column starts. Values are optional: some methods read a pattern-only
 * matrix as 0.0, others refuse it.
 */
#include "foundation/CsCscMatrix.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <sstream>

#include "foundation/CSparse.hpp"
#include "foundation/MatrixException.hpp"

CsCscMatrix::CsCscMatrix(cs_sparse* A, bool owns) : m_matrix(A), m_owns(owns)
{
  if (CS_TRIPLET(A)) {
    m_matrix = cs_compress(A);
    m_owns = true;
    // The triplet is freed before the result is tested, because the destructor does not run when a
    // constructor throws.
    if (owns) {
      cs_spfree(A);
    }
    if (!m_matrix) {
      throw std::bad_alloc();
    }
  }
}

CsCscMatrix::~CsCscMatrix()
{
  if (m_owns) {
    cs_spfree(m_matrix);
  }
}

bool CsCscMatrix::getValue(int row, int col, double& value) const
{
  value = 0.0;
  // The whole column is scanned since its rows may be in any order. col must lie in 0 to n - 1; it
  // is not checked.
  for (int k = m_matrix->p[col]; k < m_matrix->p[col + 1]; ++k) {
    if (m_matrix->i[k] == row) {
      if (m_matrix->x) {
        value = m_matrix->x[k];
      }
      return true;
    }
  }
  return false;
}

bool CsCscMatrix::solve_lu(const double* b, double* x) const
{
  if (!CS_CSC(m_matrix)) {
    return false;
  }
  // cs_lusol replaces its right-hand side with the solution, so b is copied and stays unchanged.
  for (int k = 0; k < m_matrix->m; ++k) {
    x[k] = b[k];
  }
  // The LU factorization of CSparse works on square matrices only.
  if (m_matrix->m != m_matrix->n || !m_matrix->x) {
    return false;
  }
  return cs_lusol(2, m_matrix, x, 1e-10) == 1;
}

cs_di_dmperm_results* CsCscMatrix::get_dulmange_mendelsohn_permutation(int seed) const
{
  return cs_dmperm(m_matrix, seed);
}

namespace
{
// Value operations need a structure that carries values.
void requireValues(const cs_sparse* A)
{
  if (!A) {
    throw MatrixNotInitializedException();
  }
  if (!A->x) {
    throw MatrixNotInitializedException("Matrix holds no values (pattern-only structure)");
  }
}
} // namespace

void CsCscMatrix::get_values(int count, double* out) const
{
  if (count <= 0) {
    return;
  }
  requireValues(m_matrix);
  for (int k = 0; k < count; ++k) {
    out[k] = m_matrix->x[k];
  }
}

void CsCscMatrix::horzcat_in_place(const std::shared_ptr<CsCscMatrix>& other)
{
  cs_sparse* A = m_matrix;
  const cs_sparse* B = other->m_matrix;
  if (B->m > A->m) {
    std::ostringstream text;
    text << "Function horzcat_in_place not possible on given matrices - appended matrix has more "
            "rows: "
         << std::endl;
    text << "this matrix: " << A->m << " rows" << std::endl;
    text << "appended matrix: " << B->m << " rows" << std::endl;
    throw MatricesNotCompatibleException(text.str());
  }
  const int n = A->n;
  const int nnz = A->p[n];
  const int nB = B->n;
  const int nnzB = B->p[nB];
  // Added as long long, because two int sizes can exceed INT_MAX, the largest size CSparse can
  // take here.
  const long long capacity = static_cast<long long>(A->nzmax) + B->nzmax;
  const long long columnStarts = static_cast<long long>(n) + nB + 1;
  if (capacity > INT_MAX || columnStarts > INT_MAX) {
    throw std::bad_alloc();
  }
  // On failure cs_sprealloc keeps nzmax and arrays that still hold at least nzmax entries.
  if (!cs_sprealloc(A, static_cast<int>(capacity))) {
    throw std::bad_alloc();
  }
  // B's arrays are read only now: for other == this they have just been moved.
  for (int k = 0; k < nnzB; ++k) {
    A->i[nnz + k] = B->i[k];
    // This matrix decides whether values exist: a pattern-only B is filled in with 0.0, and B's
    // values are dropped when A has none.
    if (A->x) {
      A->x[nnz + k] = B->x ? B->x[k] : 0.0;
    }
  }
  // Entries behind p[n] are unused until the column starts change, so a failure here leaves
  // a consistent matrix.
  int ok = 0;
  // On failure cs_realloc returns the old block, still held by A->p.
  int* p = static_cast<int*>(cs_realloc(A->p, static_cast<int>(columnStarts), sizeof(int), &ok));
  if (!ok) {
    throw std::bad_alloc();
  }
  A->p = p;
  for (int j = 0; j < nB; ++j) {
    // Column starts {0, 2, 3} with {0, 1} appended become {0, 2, 3, 4}: p[2] is rewritten as 3 + 0
    // and p[3] is set to 3 + 1 below. nB and nnzB were read beforehand, so this also works when a
    // matrix is appended to itself.
    A->p[n + j] = nnz + B->p[j];
  }
  A->n = n + nB;
  A->p[n + nB] = nnz + nnzB;
}

void CsCscMatrix::extractColumn(int col, double* dense, int length) const
{
  // length must cover every row index in the column, since the writes below are unchecked. Of
  // duplicate rows the last one stays.
  for (int k = 0; k < length; ++k) {
    dense[k] = 0.0;
  }
  for (int k = m_matrix->p[col]; k < m_matrix->p[col + 1]; ++k) {
    dense[m_matrix->i[k]] = m_matrix->x ? m_matrix->x[k] : 0.0;
  }
}

int CsCscMatrix::getMatrixRank() const
{
  requireValues(m_matrix);
  css* S = cs_sqr(0, m_matrix, 1);
  csn* N = S ? cs_qr(m_matrix, S) : nullptr;
  if (!N) {
    cs_sfree(S);
    throw std::bad_alloc();
  }
  int rank = 0;
  {
    // cs_qr leaves R in N->U. The wrapper does not own it, so cs_nfree below is what releases it.
    const CsCscMatrix R(N->U, false);
    const int diag = std::min(N->U->m, N->U->n);
    for (int k = 0; k < diag; ++k) {
      double value = 0.0;
      // A diagonal of 3, 1e-12 and -2 gives rank 2.
      if (R.getValue(k, k, value) && std::fabs(value) > 1e-10) {
        ++rank;
      }
    }
  }
  cs_sfree(S);
  cs_nfree(N);
  return rank;
}
