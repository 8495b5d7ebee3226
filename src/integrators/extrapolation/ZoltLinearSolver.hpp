#pragma once

// LU factorizations of the iteration matrices c M - J of the Zolt core. All matrices of one
// step-routine call share one sparsity pattern, analysed once; each row factorizes numerically
// on it. Three ways:
//   Dense     the pattern scattered into a dense matrix, LU with partial pivoting: the fixed
//             costs of a sparse solver dominate small systems.
//   Klu       KLU: one symbolic analysis; after the first numeric factorization every further one
//             keeps its pivot order (klu_refactor) as long as each pivot passes the threshold test
//             of partial pivoting (no multiplier above 1 / tol, tol = 0.001 as KLU picks pivots);
//             otherwise, and after a zero pivot, the matrix is factorized afresh with pivoting.
//   SparseLU  Eigen's SparseLU with COLAMD ordering: analysis once, a full numeric
//             factorization per matrix; the reference the other two are tested against.
// The choice is automatic by the order (Dense up to denseSizeLimit, Klu above) unless a
// LinearAlgebraScope on the calling thread forces one. Solves work in place; after analyzePattern
// neither factorizations (except fresh KLU ones) nor solves allocate.

#include <memory>

#include "foundation/ForcedChoice.hpp"

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace Zolt {

enum class LinearAlgebra { Automatic, Dense, Klu, SparseLU };

// Largest order of the systems that the automatic choice solves densely.
inline constexpr int denseSizeLimit = 40;

// Forces the linear algebra of the solvers analysed on this thread while it lives; Automatic
// restores the choice by size.
using LinearAlgebraScope = utils::ForcedChoiceScope<LinearAlgebra>;

class IterationMatrixSolver
{
public:
  using SparseMatrix = Eigen::SparseMatrix<double, 0, int>;

  IterationMatrixSolver();
  ~IterationMatrixSolver();
  IterationMatrixSolver(IterationMatrixSolver const&) = delete;
  IterationMatrixSolver& operator=(IterationMatrixSolver const&) = delete;

  // Chooses the way for the order of the square, compressed pattern and prepares its storage;
  // drops any factorization of an earlier pattern.
  void analyzePattern(SparseMatrix const& pattern);
  // For the matrices of a new call with the analysed pattern and order: true when the analysis
  // holds (the way chosen for the order is unchanged; not SparseLU, which is analysed anew), and
  // then the next factorization pivots afresh, as after analyzePattern; false when
  // analyzePattern must run again.
  bool restart(int order);
  // Factorizes a matrix with the analysed pattern (the same compressed structure); false when it
  // is singular (a zero pivot). After a failure the solves must not be used.
  bool factorize(SparseMatrix const& matrix);

  // B (n x columns, column-major, leading dimension n) = A^-1 B, resp. A^-T B.
  void solveInPlace(double* b, int columns);
  void solveTransposedInPlace(double* b, int columns);
  void solveInPlace(Eigen::VectorXd& b) { solveInPlace(b.data(), 1); }
  void solveInPlace(Eigen::MatrixXd& b) { solveInPlace(b.data(), static_cast<int>(b.cols())); }
  void solveTransposedInPlace(Eigen::MatrixXd& b) { solveTransposedInPlace(b.data(), static_cast<int>(b.cols())); }

  // The way chosen by the last analyzePattern.
  LinearAlgebra kind() const { return m_kind; }
  // Factorizations with pivoting and, of KLU, refactorizations on a kept pivot order.
  long fullFactorizations() const { return m_fullFactorizations; }
  long refactorizations() const { return m_refactorizations; }

private:
  struct Dense;
  struct Klu;
  struct Sparse;
  LinearAlgebra m_kind = LinearAlgebra::Automatic;
  int m_order = 0;
  long m_fullFactorizations = 0;
  long m_refactorizations = 0;
  std::unique_ptr<Dense> m_dense;
  std::unique_ptr<Klu> m_klu;
  std::unique_ptr<Sparse> m_sparse;
};

} // namespace Zolt

template <>
Zolt::LinearAlgebra& utils::ForcedChoiceScope<Zolt::LinearAlgebra>::slot();
