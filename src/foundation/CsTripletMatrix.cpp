/*
 * Keeps sparse matrices as parallel arrays of row index i, column index p and optional value x, of
 * which the first nz entries are in use. Compressed input is expanded on construction, so the
 * methods can rely on this form. The base class finds an entry by scanning, while the sorted class
 * orders its entries in the constructor and searches by halving. Joining and slicing gather their
 * data in shared helpers and then construct whichever of the two classes was asked for. Setting a
 * value overwrites a stored entry and does not add one.
 */
#include "foundation/CsTripletMatrix.hpp"

#include <algorithm>
#include <new>
#include <sstream>
#include <stdexcept>

#include "foundation/CSparse.hpp"
#include "foundation/MatrixException.hpp"

namespace {

cs_sparse* allocTriplet(int rows, int cols, int nnz, bool values)
{
  // The last argument asks for triplet form, where p has one column index per entry. cs_spalloc
  // starts with nz at 0, so the caller must set nz after filling the arrays.
  cs_sparse* A = cs_spalloc(rows, cols, std::max(nnz, 1), values ? 1 : 0, 1);
  if (!A) {
    throw std::bad_alloc();
  }
  return A;
}

// Wraps a freshly allocated structure in a new owning matrix; frees it when that fails.
template <typename Result>
std::shared_ptr<CsTripletMatrix> wrapOwned(cs_sparse* A)
{
  try {
    // For a triplet A the failure to expect is the allocation in make_shared. It comes before any
    // Result owns A, so the handler frees A only once.
    return std::make_shared<Result>(A, true);
  } catch (...) {
    cs_spfree(A);
    throw;
  }
}

void requireStructure(const cs_sparse* A)
{
  if (!A) {
    throw MatrixNotInitializedException();
  }
}

void checkListLengths(int nRows, int nCols)
{
  // Zero is allowed and selects nothing. The check comes before the lengths are used as dimensions
  // of a new matrix.
  if (nRows < 0 || nCols < 0) {
    throw std::length_error("CsTripletMatrix: negative length of an index list");
  }
}

[[noreturn]] void throwIndexOutOfRange(const char* kind, const char* dimension, int index,
                                       int size)
{
  std::ostringstream text;
  text << "Function get_matrix_slices not possible on given matrix - " << kind
       << " index out of range: " << std::endl;
  text << kind << " index: " << index << std::endl;
  text << dimension << " of matrix: " << size << std::endl;
  throw MatricesNotCompatibleException(text.str());
}

} // namespace

// Returns a new triplet copy that the caller must free, or null when A is null or memory runs out.
// Triplet input is simply copied.
cs_sparse* decompress(const cs_sparse* A)
{
  if (!A) {
    return nullptr;
  }
  const bool compressed = CS_CSC(A);
  // A compressed matrix has nz at -1, and its entry count is the last column start, p[n].
  const int nnz = compressed ? A->p[A->n] : A->nz;
  cs_sparse* T = cs_spalloc(A->m, A->n, std::max(nnz, 1), A->x ? 1 : 0, 1);
  if (!T) {
    return nullptr;
  }
  if (compressed) {
    for (int j = 0; j < A->n; ++j) {
      // Column starts {0, 2, 3} give entries 0 and 1 column 0 and entry 2 column 1. Entries keep
      // their order.
      for (int k = A->p[j]; k < A->p[j + 1]; ++k) {
        T->i[k] = A->i[k];
        T->p[k] = j;
        if (A->x) {
          T->x[k] = A->x[k];
        }
      }
    }
  } else {
    std::copy_n(A->i, nnz, T->i);
    std::copy_n(A->p, nnz, T->p);
    if (A->x) {
      std::copy_n(A->x, nnz, T->x);
    }
  }
  // Without this the copy would count as empty, since cs_spalloc sets nz to 0.
  T->nz = nnz;
  return T;
}

CsTripletMatrix::CsTripletMatrix() : m_matrix(allocTriplet(0, 0, 0, true)), m_owns(true) {}

CsTripletMatrix::CsTripletMatrix(int rows, int cols, int nnz, const int* rowIdx,
                                 const int* colIdx, const double* values)
    : m_matrix(nullptr), m_owns(true)
{
  // Tested before allocTriplet, which would round a negative count up to one slot and so hide it.
  if (nnz < 0) {
    throw std::invalid_argument("CsTripletMatrix: negative number of entries");
  }
  // Null values make a pattern-only matrix: reading its entries gives 0.0 and writing them throws.
  m_matrix = allocTriplet(rows, cols, nnz, values != nullptr);
  std::copy_n(rowIdx, nnz, m_matrix->i);
  std::copy_n(colIdx, nnz, m_matrix->p);
  if (values) {
    std::copy_n(values, nnz, m_matrix->x);
  }
  m_matrix->nz = nnz;
}

CsTripletMatrix::CsTripletMatrix(cs_sparse* A, bool owns) : m_matrix(A), m_owns(owns)
{
  // CS_CSC is false for null and for triplet input, so both are kept as they are. Compressed input
  // is replaced by an owned triplet copy, whatever owns says about A.
  if (CS_CSC(A)) {
    m_matrix = decompress(A);
    m_owns = true;
    // A is released before the null test, because no destructor runs for a constructor that
    // throws.
    if (owns) {
      cs_spfree(A);
    }
    if (!m_matrix) {
      throw std::bad_alloc();
    }
  }
}

CsTripletMatrix::~CsTripletMatrix()
{
  if (m_owns) {
    cs_spfree(m_matrix);
  }
}

// Returns the position of the first matching entry, or -1 when there is none or no matrix. Each
// lookup may pass over all nz entries.
int CsTripletMatrix::findLinear(int row, int col) const
{
  if (!m_matrix) {
    return -1;
  }
  for (int k = 0; k < m_matrix->nz; ++k) {
    if (m_matrix->i[k] == row && m_matrix->p[k] == col) {
      return k;
    }
  }
  return -1;
}

namespace {

double readEntry(const cs_sparse* A, int k)
{
  // k is tested first: the find methods return -1 for a null matrix, so A is not dereferenced
  // then. A missing entry and a pattern-only matrix both read as 0.0.
  if (k < 0 || !A->x) {
    return 0.0;
  }
  return A->x[k];
}

void writeEntry(cs_sparse* A, int k, int row, int col, double value)
{
  // The same order matters here. A null matrix arrives with k at -1 and is reported as a missing
  // entry.
  if (k < 0) {
    throw EntryNotInSparseStructureException(row, col);
  }
  if (!A->x) {
    throw MatrixNotInitializedException("Matrix holds no values (pattern-only structure)");
  }
  A->x[k] = value;
}

} // namespace

double CsTripletMatrix::getValue(int row, int col) const
{
  return readEntry(m_matrix, findLinear(row, col));
}

void CsTripletMatrix::setValue(int row, int col, double value)
{
  writeEntry(m_matrix, findLinear(row, col), row, col, value);
}

void CsTripletMatrix::setSubMatrix(Ptr sub, unsigned rowOffset, unsigned colOffset)
{
  const cs_sparse* S = sub->m_matrix;
  if (!S) {
    return;
  }
  // With offsets 2 and 3, entry (0, 1) of sub is written to (2, 4). Positions sub does not store
  // are left alone, and a pattern-only sub writes 0.0. If this matrix lacks a target position,
  // setValue throws and the entries written before it stay changed.
  for (int k = 0; k < S->nz; ++k) {
    setValue(static_cast<int>(rowOffset + static_cast<unsigned>(S->i[k])),
             static_cast<int>(colOffset + static_cast<unsigned>(S->p[k])), readEntry(S, k));
  }
}

std::shared_ptr<CsCscMatrix> CsTripletMatrix::compress() const
{
  requireStructure(m_matrix);
  // cs_compress builds a separate matrix, so this one is unchanged. Duplicate entries are carried
  // over without being summed.
  cs_sparse* C = cs_compress(m_matrix);
  if (!C) {
    throw std::bad_alloc();
  }
  try {
    return std::make_shared<CsCscMatrix>(C, true);
  } catch (...) {
    cs_spfree(C);
    throw;
  }
}

void CsTripletMatrix::transpose_in_place()
{
  if (!m_matrix) {
    return;
  }
  // In triplet form i and p both hold one index per entry, so exchanging the dimensions and the
  // two pointers transposes the matrix without touching an entry.
  std::swap(m_matrix->m, m_matrix->n);
  std::swap(m_matrix->i, m_matrix->p);
}

void CsTripletMatrix::getMatrixSlicesData(int nRows, const int* rows, int nCols, const int* cols,
                                          cs_sparse** out) const
{
  checkListLengths(nRows, nCols);
  requireStructure(m_matrix);
  const cs_sparse* A = m_matrix;
  // Maps from an old index to its place in the list, -1 for those not listed. With rows {4, 1},
  // rowMap[4] is 0 and rowMap[1] is 1, so old row 4 becomes row 0. If an index is listed twice the
  // later place wins, and the earlier row or column of the result stays empty.
  std::vector<int> rowMap(static_cast<size_t>(std::max(A->m, 0)), -1);
  std::vector<int> colMap(static_cast<size_t>(std::max(A->n, 0)), -1);
  for (int k = 0; k < nRows; ++k) {
    if (rows[k] < 0 || rows[k] >= A->m) {
      throwIndexOutOfRange("row", "rows", rows[k], A->m);
    }
    rowMap[rows[k]] = k;
  }
  for (int k = 0; k < nCols; ++k) {
    if (cols[k] < 0 || cols[k] >= A->n) {
      throwIndexOutOfRange("column", "columns", cols[k], A->n);
    }
    colMap[cols[k]] = k;
  }
  // Stored indices are checked against the dimensions before they index the maps; entries outside
  // them are left out.
  auto selected = [&](int k) {
    const int r = A->i[k];
    const int c = A->p[k];
    return r >= 0 && r < A->m && c >= 0 && c < A->n && rowMap[r] >= 0 && colMap[c] >= 0;
  };
  // A first pass counts the matches so that the result can be allocated at its exact size.
  int count = 0;
  for (int k = 0; k < A->nz; ++k) {
    if (selected(k)) {
      ++count;
    }
  }
  // Allocated only after the lists have been checked, so an index error leaves nothing to free.
  // The result has a value array even when this matrix is pattern-only.
  cs_sparse* S = allocTriplet(nRows, nCols, count, true);
  int pos = 0;
  for (int k = 0; k < A->nz; ++k) {
    if (selected(k)) {
      S->i[pos] = rowMap[A->i[k]];
      S->p[pos] = colMap[A->p[k]];
      S->x[pos] = readEntry(A, k);
      ++pos;
    }
  }
  S->nz = count;
  *out = S;
}

// Selects like getMatrixSlicesData but leaves entries at their original rows and columns. List
// indices out of range are ignored here instead of raising an exception, and repeated ones make no
// difference.
void CsTripletMatrix::getMatrixSlicesKeepSizeData(int nRows, const int* rows, int nCols,
                                                  const int* cols, int& nnz,
                                                  std::vector<int>& rowIdx,
                                                  std::vector<int>& colIdx,
                                                  std::vector<double>& values) const
{
  checkListLengths(nRows, nCols);
  requireStructure(m_matrix);
  const cs_sparse* A = m_matrix;
  nnz = 0;
  // Membership of every row and column, so that the selection is one pass over the entries.
  std::vector<char> rowListed(static_cast<size_t>(std::max(A->m, 0)), 0);
  std::vector<char> colListed(static_cast<size_t>(std::max(A->n, 0)), 0);
  for (int k = 0; k < nRows; ++k) {
    if (rows[k] >= 0 && rows[k] < A->m) {
      rowListed[static_cast<size_t>(rows[k])] = 1;
    }
  }
  for (int k = 0; k < nCols; ++k) {
    if (cols[k] >= 0 && cols[k] < A->n) {
      colListed[static_cast<size_t>(cols[k])] = 1;
    }
  }
  auto listed = [](std::vector<char> const& flags, int index) {
    return index >= 0 && static_cast<size_t>(index) < flags.size() && flags[static_cast<size_t>(index)] != 0;
  };
  rowIdx.clear();
  colIdx.clear();
  values.clear();
  for (int k = 0; k < A->nz; ++k) {
    if (listed(rowListed, A->i[k]) && listed(colListed, A->p[k])) {
      rowIdx.push_back(A->i[k]);
      colIdx.push_back(A->p[k]);
      values.push_back(readEntry(A, k));
      ++nnz;
    }
  }
  // A placeholder keeps the arrays from being empty, so their data pointers are not null. nnz
  // stays 0, so slicesKeepSizeAs does not copy it, but the result is still built with a value
  // array.
  if (nnz == 0) {
    rowIdx.push_back(0);
    colIdx.push_back(0);
    values.push_back(0.0);
  }
}

void CsTripletMatrix::checkVertcatArguments(const Ptr& other) const
{
  if (!m_matrix) {
    throw MatrixNotInitializedException();
  }
  if (!other || !other->m_matrix) {
    throw MatrixNotInitializedException("Argument for function vertcat has not been initialized");
  }
}

// The output arrays must hold the entries of both matrices; values may be null to skip them.
// Neither matrix is tested for null here, which is why vertcatAs calls checkVertcatArguments
// first.
void CsTripletMatrix::getVertCatMatrixData(Ptr other, int* rowIdx, int* colIdx,
                                           double* values) const
{
  const cs_sparse* A = m_matrix;
  const cs_sparse* B = other->m_matrix;
  if (A->n != B->n) {
    std::ostringstream text;
    text << "Function vertcat not possible on given matrices - column dimensions do not match: "
         << std::endl;
    text << "this matrix: " << A->n << " columns" << std::endl;
    text << "appended matrix: " << B->n << " colums" << std::endl;
    throw MatricesNotCompatibleException(text.str());
  }
  for (int k = 0; k < A->nz; ++k) {
    rowIdx[k] = A->i[k];
    colIdx[k] = A->p[k];
    if (values) {
      values[k] = readEntry(A, k);
    }
  }
  for (int k = 0; k < B->nz; ++k) {
    // B goes below A: if A has 3 rows, row 1 of B becomes row 4. Columns stay as they are.
    rowIdx[A->nz + k] = B->i[k] + A->m;
    colIdx[A->nz + k] = B->p[k];
    if (values) {
      values[A->nz + k] = readEntry(B, k);
    }
  }
}

template <typename Result>
CsTripletMatrix::Ptr CsTripletMatrix::vertcatAs(const Ptr& other) const
{
  checkVertcatArguments(other);
  const cs_sparse* A = m_matrix;
  const cs_sparse* B = other->m_matrix;
  const int total = A->nz + B->nz;
  // One matrix with values is enough for the result to have them, the entries of the other
  // counting as 0.0. With no entries at all the result is built without a value array.
  const bool withValues = total > 0 && (A->x || B->x);
  std::vector<int> rowIdx(static_cast<size_t>(total));
  std::vector<int> colIdx(static_cast<size_t>(total));
  std::vector<double> values(withValues ? static_cast<size_t>(total) : 0);
  double* valuesPtr = withValues ? values.data() : nullptr;
  getVertCatMatrixData(other, rowIdx.data(), colIdx.data(), valuesPtr);
  // The constructor copies the arrays, so the local vectors may go when this returns.
  return std::make_shared<Result>(A->m + B->m, B->n, total, rowIdx.data(), colIdx.data(),
                                  valuesPtr);
}

template <typename Result>
CsTripletMatrix::Ptr CsTripletMatrix::slicesAs(int nRows, const int* rows, int nCols,
                                               const int* cols) const
{
  cs_sparse* S = nullptr;
  getMatrixSlicesData(nRows, rows, nCols, cols, &S);
  // S belongs to nobody until this call, which either passes it to the result or frees it.
  return wrapOwned<Result>(S);
}

template <typename Result>
CsTripletMatrix::Ptr CsTripletMatrix::slicesKeepSizeAs(int nRows, const int* rows, int nCols,
                                                       const int* cols) const
{
  int nnz = 0;
  std::vector<int> rowIdx;
  std::vector<int> colIdx;
  std::vector<double> values;
  getMatrixSlicesKeepSizeData(nRows, rows, nCols, cols, nnz, rowIdx, colIdx, values);
  // m_matrix can be read here because the call above throws when it is null.
  return std::make_shared<Result>(m_matrix->m, m_matrix->n, nnz, rowIdx.data(), colIdx.data(),
                                  values.data());
}

CsTripletMatrix::Ptr CsTripletMatrix::vertcat(Ptr other) const
{
  return vertcatAs<CsTripletMatrix>(other);
}

CsTripletMatrix::Ptr CsTripletMatrix::get_matrix_slices(int nRows, const int* rows, int nCols,
                                                        const int* cols) const
{
  return slicesAs<CsTripletMatrix>(nRows, rows, nCols, cols);
}

CsTripletMatrix::Ptr CsTripletMatrix::get_matrix_slices_keep_size(int nRows, const int* rows,
                                                                  int nCols,
                                                                  const int* cols) const
{
  return slicesKeepSizeAs<CsTripletMatrix>(nRows, rows, nCols, cols);
}

// ---------------------------------------------------------------------------------------------

SortedCsTripletMatrix::SortedCsTripletMatrix(cs_sparse* A, bool owns) : CsTripletMatrix(A, owns)
{
  // The base constructor has already produced triplet form, so p holds column indices. A triplet A
  // is reordered in its own arrays, even when owns is false.
  sort();
}

SortedCsTripletMatrix::SortedCsTripletMatrix(int rows, int cols, int nnz, const int* rowIdx,
                                             const int* colIdx, const double* values)
    : CsTripletMatrix(rows, cols, nnz, rowIdx, colIdx, values)
{
  sort();
}

SortedCsTripletMatrix::~SortedCsTripletMatrix() = default;

// Insertion sort by row, then column, moving the three arrays together. Entries already in order
// cost one comparison each, while reversed ones cost a number of moves that grows with the square
// of nz.
void SortedCsTripletMatrix::sort()
{
  if (!m_matrix || m_matrix->nz < 2) {
    return;
  }
  int* ri = m_matrix->i;
  int* ci = m_matrix->p;
  double* x = m_matrix->x;
  for (int k = 1; k < m_matrix->nz; ++k) {
    const int r = ri[k];
    const int c = ci[k];
    const double v = x ? x[k] : 0.0;
    int j = k - 1;
    // j is tested first so that index -1 is not read. Both comparisons are strict, so duplicates
    // keep their order. For (1, 0), (0, 2) the first entry shifts up one place and (0, 2) goes to
    // the front.
    while (j >= 0 && (ri[j] > r || (ri[j] == r && ci[j] > c))) {
      ri[j + 1] = ri[j];
      ci[j + 1] = ci[j];
      if (x) {
        x[j + 1] = x[j];
      }
      --j;
    }
    ri[j + 1] = r;
    ci[j + 1] = c;
    if (x) {
      x[j + 1] = v;
    }
  }
}

// Binary search that relies on the order made by sort. Among duplicates it returns whichever one
// it meets first, not necessarily the one stored first.
int SortedCsTripletMatrix::findSorted(int row, int col) const
{
  if (!m_matrix) {
    return -1;
  }
  const int* ri = m_matrix->i;
  const int* ci = m_matrix->p;
  int lo = 0;
  // With no entries hi is -1, so the loop is skipped and nothing is read.
  int hi = m_matrix->nz - 1;
  int mid = hi / 2;
  while (hi >= lo) {
    bool smaller = false;
    if (row == ri[mid]) {
      if (col == ci[mid]) {
        return mid;
      }
      // Within the same row the column decides which half to keep.
      smaller = col < ci[mid];
    } else {
      smaller = row < ri[mid];
    }
    if (smaller) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
    mid = lo + (hi - lo) / 2;
  }
  return -1;
}

double SortedCsTripletMatrix::getValue(int row, int col) const
{
  return readEntry(m_matrix, findSorted(row, col));
}

void SortedCsTripletMatrix::setValue(int row, int col, double value)
{
  writeEntry(m_matrix, findSorted(row, col), row, col, value);
}

void SortedCsTripletMatrix::setSubMatrix(Ptr sub, unsigned rowOffset, unsigned colOffset)
{
  CsTripletMatrix::setSubMatrix(std::move(sub), rowOffset, colOffset);
}

CsTripletMatrix::Ptr SortedCsTripletMatrix::vertcat(Ptr other) const
{
  // The constructor sorts the joined entries. The rows of other are shifted below this matrix, so
  // two parts already in order need just one pass.
  return vertcatAs<SortedCsTripletMatrix>(other);
}

CsTripletMatrix::Ptr SortedCsTripletMatrix::get_matrix_slices(int nRows, const int* rows,
                                                              int nCols, const int* cols) const
{
  // The index lists may reorder rows and columns, as {4, 1} does, so the slice is sorted again
  // when it is constructed.
  return slicesAs<SortedCsTripletMatrix>(nRows, rows, nCols, cols);
}

CsTripletMatrix::Ptr SortedCsTripletMatrix::get_matrix_slices_keep_size(int nRows,
                                                                        const int* rows,
                                                                        int nCols,
                                                                        const int* cols) const
{
  // Kept entries retain their indices and relative order, so sorting them again is a single pass
  // when this matrix is in order.
  return slicesKeepSizeAs<SortedCsTripletMatrix>(nRows, rows, nCols, cols);
}
