/*
 * Copies sparse matrices into vectors of rows and does small dense linear algebra on them:
 * factorisation, solving, inversion and product. The factors of luDecomposition overwrite its
 * input, and luBackSubstitution needs them together with the interchange record from the same
 * call. invertMatrix chains the two, factorising once and solving once per unit vector. Sizes are
 * taken from the number of rows, and shapes that would make a loop read past a row raise
 * MatricesNotCompatibleException.
 */
#include "foundation/DenseMatrix.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include "foundation/CSparse.hpp"
#include "foundation/CsCscMatrix.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "foundation/MatrixException.hpp"

namespace {

typedef std::vector<std::vector<double>> DenseMatrix;

void resizeFull(const cs_sparse* A, DenseMatrix& full)
{
  if (!A) {
    throw MatrixNotInitializedException();
  }
  full.resize(static_cast<size_t>(A->m));
  for (auto& row : full) {
    row.resize(static_cast<size_t>(A->n), 0.0);
  }
}

// A pattern-only matrix has no value array, so its entries read as 0.0 and still overwrite the
// cell they name.
double valueOf(const cs_sparse* A, int k)
{
  return A->x ? A->x[k] : 0.0;
}

// The LU functions use the first n elements of each of the n rows.
void requireSquareRows(const DenseMatrix& A, const char* function)
{
  // Longer rows pass, and the LU functions ignore their extra columns.
  const size_t n = A.size();
  for (const auto& row : A) {
    if (row.size() < n) {
      std::ostringstream text;
      text << "Function " << function
           << " not possible on given matrix - a row has fewer elements than the matrix has rows"
           << std::endl;
      throw MatricesNotCompatibleException(text.str());
    }
  }
}

} // namespace

void convertSparseMatrixToFull(const std::shared_ptr<CsCscMatrix>& A, DenseMatrix& full)
{
  const cs_sparse* S = A->get_matrix_ptr();
  resizeFull(S, full);
  for (int j = 0; j < S->n; ++j) {
    for (int k = S->p[j]; k < S->p[j + 1]; ++k) {
      full[S->i[k]][j] = valueOf(S, k);
    }
  }
}

void convertSparseMatrixToFull(const std::shared_ptr<CsTripletMatrix>& A, DenseMatrix& full)
{
  const cs_sparse* S = A->get_matrix_ptr();
  resizeFull(S, full);
  for (int k = 0; k < S->nz; ++k) {
    // Assigns rather than adds: when a position occurs twice, the entry stored later wins. In
    // triplet form p holds one column index per entry, not column starts.
    full[S->i[k]][S->p[k]] = valueOf(S, k);
  }
}

// Works column by column, leaving U on and above the diagonal and the multipliers of L below it;
// the unit diagonal of L is not stored. Example: {{1,2},{3,4}} has scales 1/2 and 1/4, so the
// weights 0.5 and 0.75 choose row 1. After the swap the factors are {{3,4},{1/3,2/3}} and perm is
// {1,1}.
void luDecomposition(DenseMatrix& A, std::vector<int>& perm)
{
  const size_t n = A.size();
  perm.resize(n);
  if (n == 0) {
    return;
  }
  requireSquareRows(A, "luDecomposition");
  std::vector<double> scale(n);
  for (size_t i = 0; i < n; ++i) {
    double largest = 0.0;
    for (size_t j = 0; j < n; ++j) {
      largest = std::max(largest, std::fabs(A[i][j]));
    }
    // The reciprocal below needs a nonzero maximum. A throw here comes before any element of A has
    // changed.
    if (largest == 0.0) {
      throw SingularMatrixException();
    }
    scale[i] = 1.0 / largest;
  }
  for (size_t j = 0; j < n; ++j) {
    // Row 0 of U equals the matrix row itself, so the loop starts at 1. Each sum uses elements
    // above it in the same column that are already final.
    for (size_t i = 1; i < j; ++i) {
      double sum = A[i][j];
      for (size_t k = 0; k < i; ++k) {
        sum -= A[i][k] * A[k][j];
      }
      A[i][j] = sum;
    }
    double best = 0.0;
    size_t pivot = j;
    for (size_t i = j; i < n; ++i) {
      double sum = A[i][j];
      for (size_t k = 0; k < j; ++k) {
        sum -= A[i][k] * A[k][j];
      }
      A[i][j] = sum;
      const double weight = scale[i] * std::fabs(sum);
      // On a tie the later row wins. With a column of zeros the last row is taken, so pivot is a
      // valid index in every case.
      if (weight >= best) {
        best = weight;
        pivot = i;
      }
    }
    if (pivot != j) {
      std::swap(A[pivot], A[j]);
      // Only the scale of the displaced row is kept, because row j is not a pivot candidate again.
      scale[pivot] = scale[j];
    }
    perm[j] = static_cast<int>(pivot);
    double factor;
    // Dependent rows end here rather than in an exception: {{1,2},{2,4}} leaves 2 - 0.5 * 4 = 0 as
    // its second pivot, which becomes 1e-20. The factor stays finite, and so does the later
    // division by the diagonal.
    if (std::fabs(A[j][j]) < 1e-20) {
      A[j][j] = A[j][j] < 0.0 ? -1e-20 : 1e-20;
      factor = A[j][j] < 0.0 ? -1e20 : 1e20;
    } else {
      factor = 1.0 / A[j][j];
    }
    if (j + 1 < n) {
      for (size_t i = j + 1; i < n; ++i) {
        A[i][j] *= factor;
      }
    }
  }
}

void luBackSubstitution(DenseMatrix LU, const std::vector<int>& perm, std::vector<double>& b)
{
  const size_t n = LU.size();
  requireSquareRows(LU, "luBackSubstitution");
  if (perm.size() < n || b.size() < n) {
    std::ostringstream text;
    text << "Function luBackSubstitution not possible on given matrix - interchange record or "
            "right-hand side shorter than the matrix"
         << std::endl;
    throw MatricesNotCompatibleException(text.str());
  }
  // The whole record is checked before the first exchange, so b is unchanged when this throws.
  for (size_t i = 0; i < n; ++i) {
    if (perm[i] < 0 || static_cast<size_t>(perm[i]) >= n) {
      std::ostringstream text;
      text << "Function luBackSubstitution not possible on given matrix - interchange record "
              "names row "
           << perm[i] << std::endl;
      throw MatricesNotCompatibleException(text.str());
    }
  }
  // Replays the exchanges in the order they were made; perm is a list of swaps, not a permutation
  // to index with. With perm {1,1}, b = {5,11} becomes {11,5}.
  for (size_t i = 0; i < n; ++i) {
    std::swap(b[static_cast<size_t>(perm[i])], b[i]);
  }
  // Forward substitution with L; its diagonal is 1, so nothing is divided. The example gives b[1]
  // = 5 - 11/3 = 4/3.
  for (size_t i = 1; i < n; ++i) {
    double sum = b[i];
    for (size_t k = 0; k < i; ++k) {
      sum -= LU[i][k] * b[k];
    }
    b[i] = sum;
  }
  // Solves with U from the last row up; the test decrements i, so the unsigned index stops after
  // 0. The example ends with {1,2}.
  for (size_t i = n; i-- > 0;) {
    double sum = b[i];
    for (size_t k = i + 1; k < n; ++k) {
      sum -= LU[i][k] * b[k];
    }
    b[i] = sum / LU[i][i];
  }
}

DenseMatrix invertMatrix(const DenseMatrix& A)
{
  const size_t n = A.size();
  DenseMatrix result(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i) {
    result[i][i] = 1.0;
  }
  std::vector<int> perm(n, 0);
  DenseMatrix LU = A;
  luDecomposition(LU, perm);
  for (size_t i = 0; i < n; ++i) {
    // Row i enters as unit vector i and leaves as column i of the inverse, which is why the result
    // is transposed below.
    luBackSubstitution(LU, perm, result[i]);
  }
  for (size_t c = 0; c < n; ++c) {
    for (size_t k = c + 1; k < n; ++k) {
      std::swap(result[c][k], result[k][c]);
    }
  }
  return result;
}

DenseMatrix multiply(const DenseMatrix& A, const DenseMatrix& B)
{
  if (A.empty()) {
    return DenseMatrix();
  }
  // An empty B gives inner and cols of 0, so the result has one empty row per row of A.
  const size_t inner = B.size();
  const size_t cols = B.empty() ? 0 : B[0].size();
  bool compatible = true;
  for (const auto& row : A) {
    compatible = compatible && row.size() >= inner;
  }
  for (const auto& row : B) {
    compatible = compatible && row.size() >= cols;
  }
  if (!compatible) {
    std::ostringstream text;
    text << "Function multiply not possible on given matrices - dimensions do not match"
         << std::endl;
    throw MatricesNotCompatibleException(text.str());
  }
  DenseMatrix result(A.size(), std::vector<double>(cols, 0.0));
  for (size_t i = 0; i < A.size(); ++i) {
    for (size_t j = 0; j < cols; ++j) {
      double sum = 0.0;
      for (size_t k = 0; k < inner; ++k) {
        sum += A[i][k] * B[k][j];
      }
      result[i][j] = sum;
    }
  }
  return result;
}
