/*
 * Solves linear systems with one sparsity pattern and many sets of values, overwriting the
 * right-hand sides with the solutions. analyzePattern stores the chosen way and the order in the
 * object, and factorize and both solves branch on that stored choice, so it must run before them.
 * A solve reads the factors left by the latest factorize and is valid only if that returned true.
 * For a later series of matrices, restart tells whether the analysis can be kept. The dense solver
 * is written out here, while the other two ways wrap KLU and Eigen's SparseLU.
 */
#include "integrators/extrapolation/ZoltLinearSolver.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseLU>

#include <klu.h>

template <>
Zolt::LinearAlgebra& utils::ForcedChoiceScope<Zolt::LinearAlgebra>::slot()
{
  // One value per thread, so a choice forced on one thread leaves the solvers of other threads
  // alone. It starts at Automatic, which lets chosenFor decide by the order.
  thread_local Zolt::LinearAlgebra kind = Zolt::LinearAlgebra::Automatic;
  return kind;
}

// The loops of the solves run fully unrolled for the fixed orders (bounds known at compile time).
#define RUVO_UNROLL _Pragma("GCC unroll 16")

namespace Zolt {

// LU with partial pivoting of a column-major n x n matrix: L (unit diagonal) below, U on and
// above the diagonal, the row interchanges as in LAPACK (row k swapped with pivots[k]), and the
// reciprocals of U's diagonal. Solves take up to four right-hand sides at a time, so that their
// updates run side by side.
struct IterationMatrixSolver::Dense
{
  int n = 0;
  std::vector<double> lu;
  std::vector<double> inverseDiagonal;
  std::vector<int> pivots;

  explicit Dense(int order)
      : n(order), lu(static_cast<std::size_t>(order) * order), inverseDiagonal(order), pivots(order)
  {
  }

  double& at(int row, int column) { return lu[static_cast<std::size_t>(column) * n + row]; }
  double const* column(int k) const { return lu.data() + static_cast<std::size_t>(k) * n; }

  bool factorize(SparseMatrix const& A)
  {
    // The array still holds the previous factors, and the loop below writes only the stored
    // entries of A. Without the reset, old values would survive wherever A has no entry.
    std::fill(lu.begin(), lu.end(), 0.0);
    const int* outer = A.outerIndexPtr();
    const int* inner = A.innerIndexPtr();
    const double* values = A.valuePtr();
    for (int c = 0; c < n; ++c) {
      for (int e = outer[c]; e < outer[c + 1]; ++e) {
        at(inner[e], c) = values[e];
      }
    }
    // Column k is finished, then eliminated from all columns to its right. For rows (2, 1) and (4,
    // 3) the pivot is 4, so the rows are swapped, the multiplier is 0.5 and the last diagonal
    // entry becomes 1 - 0.5 * 3 = -0.5. That leaves pivots[0] = 1 and reciprocals 0.25 and -2.
    for (int k = 0; k < n; ++k) {
      double* pivotColumn = &at(0, k);
      int p = k;
      for (int i = k + 1; i < n; ++i) {
        if (std::abs(pivotColumn[i]) > std::abs(pivotColumn[p])) {
          p = i;
        }
      }
      pivots[k] = p;
      // The largest candidate is zero, so the whole rest of the column is zero and the matrix is
      // singular. The factors are then only partly written.
      if (pivotColumn[p] == 0.0) {
        return false;
      }
      if (p != k) {
        // Whole rows are swapped, including the multipliers already stored left of column k. The
        // solves depend on this, as they apply all interchanges first and only then L.
        for (int j = 0; j < n; ++j) {
          std::swap(at(k, j), at(p, j));
        }
      }
      const double inverse = 1.0 / pivotColumn[k];
      inverseDiagonal[k] = inverse;
      for (int i = k + 1; i < n; ++i) {
        pivotColumn[i] *= inverse;
      }
      for (int j = k + 1; j < n; ++j) {
        double* target = &at(0, j);
        // After the swap this entry is final and belongs to U. If it is zero, the column needs no
        // update.
        const double factor = target[k];
        if (factor != 0.0) {
          for (int i = k + 1; i < n; ++i) {
            target[i] -= pivotColumn[i] * factor;
          }
        }
      }
    }
    return true;
  }

  // W columns of B (leading dimension n) starting at b. N > 0 is the order known at compile time
  // (the loops then unroll), 0 the order n of the object; either way the same operations in the
  // same order.
  template <int N, int W> void solveColumns(double* b) const
  {
    // This hides the member n, so that for N > 0 the loop bounds below are constants.
    const int n = N > 0 ? N : this->n;
    // A fixed order works on a local copy of the columns, which nothing else can alias.
    double local[N > 0 ? N * W : 1];
    // For N = 0 the work is done directly in b, and local has one unused element because an array
    // cannot have length zero.
    double* const columns = N > 0 ? local : b;
    if constexpr (N > 0) {
      std::copy(b, b + N * W, local);
    }
    double* x[W];
    RUVO_UNROLL
    for (int w = 0; w < W; ++w) {
      x[w] = columns + static_cast<std::size_t>(w) * n;
    }
    RUVO_UNROLL
    for (int k = 0; k < n; ++k) {
      const int p = pivots[k];
      if (p != k) {
        RUVO_UNROLL
        for (int w = 0; w < W; ++w) {
          std::swap(x[w][k], x[w][p]);
        }
      }
    }
    // Forward substitution with L, whose unit diagonal needs no division. A column is skipped only
    // if its value is zero in all W right-hand sides. With the factors of the example in
    // factorize, b = (5, 13) is swapped to (13, 5) and becomes (13, -1.5).
    RUVO_UNROLL
    for (int k = 0; k < n; ++k) {
      const double* l = column(k);
      double v[W];
      bool zero = true;
      RUVO_UNROLL
      for (int w = 0; w < W; ++w) {
        v[w] = x[w][k];
        zero = zero && v[w] == 0.0;
      }
      if (zero) {
        continue;
      }
      RUVO_UNROLL
      for (int i = k + 1; i < n; ++i) {
        RUVO_UNROLL
        for (int w = 0; w < W; ++w) {
          x[w][i] -= l[i] * v[w];
        }
      }
    }
    // Back substitution with U, multiplying by the stored reciprocals. The example continues with
    // -1.5 * -2 = 3, then (13 - 3 * 3) * 0.25 = 1, giving x = (1, 3).
    RUVO_UNROLL
    for (int k = n - 1; k >= 0; --k) {
      const double* u = column(k);
      double v[W];
      RUVO_UNROLL
      for (int w = 0; w < W; ++w) {
        x[w][k] *= inverseDiagonal[k];
        v[w] = x[w][k];
      }
      RUVO_UNROLL
      for (int i = 0; i < k; ++i) {
        RUVO_UNROLL
        for (int w = 0; w < W; ++w) {
          x[w][i] -= u[i] * v[w];
        }
      }
    }
    if constexpr (N > 0) {
      std::copy(local, local + N * W, b);
    }
  }

  // A = P^T L U, so A^T x = b is U^T L^T P x = b.
  template <int N, int W> void solveTransposedColumns(double* b) const
  {
    const int n = N > 0 ? N : this->n;
    // A fixed order works on a local copy of the columns, which nothing else can alias.
    double local[N > 0 ? N * W : 1];
    double* const columns = N > 0 ? local : b;
    if constexpr (N > 0) {
      std::copy(b, b + N * W, local);
    }
    double* x[W];
    RUVO_UNROLL
    for (int w = 0; w < W; ++w) {
      x[w] = columns + static_cast<std::size_t>(w) * n;
    }
    // Row k of U^T is column k of U, so each unknown comes from a dot product over contiguous
    // memory. It uses the unknowns 0 to k - 1, which are already final.
    RUVO_UNROLL
    for (int k = 0; k < n; ++k) {
      const double* u = column(k);
      double s[W];
      RUVO_UNROLL
      for (int w = 0; w < W; ++w) {
        s[w] = x[w][k];
      }
      RUVO_UNROLL
      for (int i = 0; i < k; ++i) {
        RUVO_UNROLL
        for (int w = 0; w < W; ++w) {
          s[w] -= u[i] * x[w][i];
        }
      }
      RUVO_UNROLL
      for (int w = 0; w < W; ++w) {
        x[w][k] = s[w] * inverseDiagonal[k];
      }
    }
    // L^T is solved from the last unknown upwards, again by dot products with stored columns and
    // without a division.
    RUVO_UNROLL
    for (int k = n - 1; k >= 0; --k) {
      const double* l = column(k);
      double s[W];
      RUVO_UNROLL
      for (int w = 0; w < W; ++w) {
        s[w] = x[w][k];
      }
      RUVO_UNROLL
      for (int i = k + 1; i < n; ++i) {
        RUVO_UNROLL
        for (int w = 0; w < W; ++w) {
          s[w] -= l[i] * x[w][i];
        }
      }
      RUVO_UNROLL
      for (int w = 0; w < W; ++w) {
        x[w][k] = s[w];
      }
    }
    // The interchanges are undone last and in reverse order. Swaps that share a row do not
    // commute, so the forward order could give a wrong permutation.
    RUVO_UNROLL
    for (int k = n - 1; k >= 0; --k) {
      const int p = pivots[k];
      if (p != k) {
        RUVO_UNROLL
        for (int w = 0; w < W; ++w) {
          std::swap(x[w][k], x[w][p]);
        }
      }
    }
    if constexpr (N > 0) {
      std::copy(local, local + N * W, b);
    }
  }

  // Takes the columns in blocks of four and the remaining one to three in one narrower block: 7
  // columns are solved as 4 and 3. A nonzero N must equal n, because the column offsets use n and
  // the solves use N.
  template <int N, bool Transposed> void solveBlocks(double* b, int columns) const
  {
    int c = 0;
    for (; c + 4 <= columns; c += 4) {
      Transposed ? solveTransposedColumns<N, 4>(b + static_cast<std::size_t>(c) * n)
                 : solveColumns<N, 4>(b + static_cast<std::size_t>(c) * n);
    }
    double* rest = b + static_cast<std::size_t>(c) * n;
    switch (columns - c) {
    case 3:
      Transposed ? solveTransposedColumns<N, 3>(rest) : solveColumns<N, 3>(rest);
      break;
    case 2:
      Transposed ? solveTransposedColumns<N, 2>(rest) : solveColumns<N, 2>(rest);
      break;
    case 1:
      Transposed ? solveTransposedColumns<N, 1>(rest) : solveColumns<N, 1>(rest);
      break;
    default:
      break;
    }
  }

  // The small orders of the examples' and tests' models with the order fixed at compile time.
  template <bool Transposed> void solve(double* b, int columns) const
  {
    // Order 1 and orders above 6 take the default, where the bounds are read from n at run time.
    switch (n) {
    case 2:
      return solveBlocks<2, Transposed>(b, columns);
    case 3:
      return solveBlocks<3, Transposed>(b, columns);
    case 4:
      return solveBlocks<4, Transposed>(b, columns);
    case 5:
      return solveBlocks<5, Transposed>(b, columns);
    case 6:
      return solveBlocks<6, Transposed>(b, columns);
    default:
      return solveBlocks<0, Transposed>(b, columns);
    }
  }
};

// Owns the two KLU handles, so copying is deleted: two copies would free the same objects. common
// holds the settings and status that each KLU call here needs.
struct IterationMatrixSolver::Klu
{
  klu_common common;
  klu_symbolic* symbolic = nullptr;
  klu_numeric* numeric = nullptr;
  // The factor L of the current numeric factorization, for the pivot test of a refactorization.
  std::vector<int> lp;
  std::vector<int> li;
  std::vector<double> lx;

  Klu() { klu_defaults(&common); }
  ~Klu() { release(); }
  Klu(Klu const&) = delete;
  Klu& operator=(Klu const&) = delete;

  // May be called repeatedly, since the KLU free functions set the handles to null.
  void release()
  {
    if (numeric != nullptr) {
      klu_free_numeric(&numeric, &common);
    }
    if (symbolic != nullptr) {
      klu_free_symbolic(&symbolic, &common);
    }
  }

  void analyze(SparseMatrix const& pattern)
  {
    release();
    const int n = static_cast<int>(pattern.rows());
    // KLU takes non-const pointers but does not modify the pattern. If the analysis fails,
    // symbolic is null, which makes restart and factorize return false.
    symbolic = klu_analyze(n, const_cast<int*>(pattern.outerIndexPtr()), const_cast<int*>(pattern.innerIndexPtr()),
                           &common);
    lp.resize(static_cast<std::size_t>(n) + 1);
  }

  // Every multiplier of L within 1 / tol: each kept pivot is one that partial pivoting with
  // KLU's threshold would accept.
  bool pivotsPass()
  {
    // Only L is wanted, so the other outputs are null. li and lx must already have the size of L,
    // which factorize sets after each full factorization.
    if (!klu_extract(numeric, symbolic, lp.data(), li.data(), lx.data(), nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &common)) {
      return false;
    }
    // With tol = 0.001 the limit is 1000: a multiplier of 800 passes, while 1500 means that the
    // pivot is smaller than a thousandth of an entry it eliminates.
    const double limit = 1.0 / common.tol;
    for (double v : lx) {
      if (std::abs(v) > limit) {
        return false;
      }
    }
    return true;
  }
};

struct IterationMatrixSolver::Sparse
{
  Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>> lu;
};

// Defined here, where Dense, Klu and Sparse are complete types, as the unique_ptr members need for
// deletion.
IterationMatrixSolver::IterationMatrixSolver() = default;
IterationMatrixSolver::~IterationMatrixSolver() = default;

namespace {

LinearAlgebra chosenFor(int order)
{
  // A forced choice wins at any order. Otherwise order 40 is still Dense and 41 goes to Klu.
  // Automatic is never returned, so the default branches below stand for SparseLU.
  const LinearAlgebra forced = LinearAlgebraScope::forced();
  return forced != LinearAlgebra::Automatic ? forced
                                            : (order <= denseSizeLimit ? LinearAlgebra::Dense : LinearAlgebra::Klu);
}

} // namespace

void IterationMatrixSolver::analyzePattern(SparseMatrix const& pattern)
{
  m_order = static_cast<int>(pattern.rows());
  m_kind = chosenFor(m_order);
  switch (m_kind) {
  case LinearAlgebra::Dense:
    // Storage of the right order is reused, since its contents are overwritten by the next
    // factorize.
    if (!m_dense || m_dense->n != m_order) {
      m_dense = std::make_unique<Dense>(m_order);
    }
    break;
  case LinearAlgebra::Klu:
    if (!m_klu) {
      m_klu = std::make_unique<Klu>();
    }
    m_klu->analyze(pattern);
    break;
  default:
    m_sparse = std::make_unique<Sparse>();
    m_sparse->lu.analyzePattern(pattern);
    break;
  }
}

bool IterationMatrixSolver::restart(int order)
{
  // The forced choice can differ from the one at analysis: a system of order 10 analysed as Dense
  // must be analysed again once Klu is forced.
  if (order != m_order || m_kind != chosenFor(order)) {
    return false;
  }
  switch (m_kind) {
  case LinearAlgebra::Dense:
    // Every factorization writes all of the dense factors.
    return m_dense != nullptr;
  case LinearAlgebra::Klu:
    if (!m_klu || m_klu->symbolic == nullptr) {
      return false;
    }
    // With numeric gone, the next factorize cannot take the refactorization branch, so its pivots
    // do not depend on the matrices of the previous call.
    if (m_klu->numeric != nullptr) {
      klu_free_numeric(&m_klu->numeric, &m_klu->common);
    }
    return true;
  default:
    return false;
  }
}

bool IterationMatrixSolver::factorize(SparseMatrix const& matrix)
{
  switch (m_kind) {
  case LinearAlgebra::Dense:
    // Counted before the outcome is known, so failed attempts count too, as in the other branches.
    ++m_fullFactorizations;
    return m_dense->factorize(matrix);
  case LinearAlgebra::Klu: {
    Klu& k = *m_klu;
    if (k.symbolic == nullptr) {
      return false;
    }
    int* p = const_cast<int*>(matrix.outerIndexPtr());
    int* i = const_cast<int*>(matrix.innerIndexPtr());
    double* x = const_cast<double*>(matrix.valuePtr());
    if (k.numeric != nullptr) {
      // Tries the cheap way first, with new values on the old pivot order. pivotsPass then checks
      // whether that order still suits these values.
      if (klu_refactor(p, i, x, k.symbolic, k.numeric, &k.common) && k.pivotsPass()) {
        ++m_refactorizations;
        return true;
      }
      // The old factors must be freed before klu_factor's result overwrites the handle, or they
      // would leak.
      klu_free_numeric(&k.numeric, &k.common);
    }
    ++m_fullFactorizations;
    k.numeric = klu_factor(p, i, x, k.symbolic, &k.common);
    if (k.numeric == nullptr) {
      return false;
    }
    // A refactorization keeps the pattern of L, so these sizes hold until the next full
    // factorization.
    k.li.resize(static_cast<std::size_t>(k.numeric->lnz));
    k.lx.resize(static_cast<std::size_t>(k.numeric->lnz));
    return true;
  }
  default:
    ++m_fullFactorizations;
    m_sparse->lu.factorize(matrix);
    return m_sparse->lu.info() == Eigen::Success;
  }
}

void IterationMatrixSolver::solveInPlace(double* b, int columns)
{
  // Also covers an object that was never analysed, whose order is still 0.
  if (columns <= 0 || m_order == 0) {
    return;
  }
  switch (m_kind) {
  case LinearAlgebra::Dense:
    m_dense->solve<false>(b, columns);
    break;
  case LinearAlgebra::Klu:
    // The columns lie m_order apart, and KLU writes the solution over b.
    klu_solve(m_klu->symbolic, m_klu->numeric, m_order, columns, b, &m_klu->common);
    break;
  default: {
    Eigen::Map<Eigen::MatrixXd> B(b, m_order, columns);
    // The solution is evaluated into its own matrix before being copied back, so that the solve
    // does not overwrite the right-hand sides it is reading.
    const Eigen::MatrixXd X = m_sparse->lu.solve(B);
    B = X;
    break;
  }
  }
}

void IterationMatrixSolver::solveTransposedInPlace(double* b, int columns)
{
  if (columns <= 0 || m_order == 0) {
    return;
  }
  switch (m_kind) {
  case LinearAlgebra::Dense:
    m_dense->solve<true>(b, columns);
    break;
  case LinearAlgebra::Klu:
    klu_tsolve(m_klu->symbolic, m_klu->numeric, m_order, columns, b, &m_klu->common);
    break;
  default: {
    Eigen::Map<Eigen::MatrixXd> B(b, m_order, columns);
    // The transposed view solves with the factors already computed for A, so no second
    // factorization is needed.
    const Eigen::MatrixXd X = m_sparse->lu.transpose().solve(B);
    B = X;
    break;
  }
  }
}

} // namespace Zolt
