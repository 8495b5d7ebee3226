// The block solves of the consistent start values: the dense LU of small blocks and the sparse LU
// of larger ones solve A X = B to rounding (against a dense LU with full pivoting) and agree with
// each other; singular and mis-shaped blocks fail and leave B as it was.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include <string>
#include <vector>

#include "integrators/ConsistentDerivatives.hpp"

using ConsistentDerivatives::Outcome;
using ConsistentDerivatives::solveBlock;
using SparseMatrix = Eigen::SparseMatrix<double, 0, int>;

namespace {

// The nonzero entries of dense as a compressed sparse matrix.
SparseMatrix sparseOf(Eigen::MatrixXd const& dense)
{
  SparseMatrix result = dense.sparseView();
  result.makeCompressed();
  return result;
}

// A tridiagonal block of order n with a zero first diagonal entry (a row swap is needed) and
// couplings of both signs.
Eigen::MatrixXd tridiagonal(int n)
{
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
  for (int i = 0; i < n; ++i) {
    A(i, i) = i == 0 ? 0.0 : 2.0 + 0.1 * i;
    if (i + 1 < n) {
      A(i, i + 1) = -1.0 - 0.01 * i;
      A(i + 1, i) = 0.5 + 0.02 * i;
    }
  }
  return A;
}

struct Case
{
  std::string name;
  Eigen::MatrixXd A;
  int columns;
};

std::vector<Case> cases()
{
  Eigen::MatrixXd scalar(1, 1);
  scalar << -4.0e3;
  Eigen::MatrixXd swap(2, 2);
  swap << 0.0, 3.0, -2.0, 1.0;
  // Badly scaled rows, as T dr_a/dy_a of a stiff reaction.
  Eigen::MatrixXd scaled(3, 3);
  scaled << 1.0e6, 2.0, 0.0, 3.0e-4, 1.0, -5.0e-3, 0.0, 7.0, 1.0e-2;
  return {{"scalar", scalar, 3}, {"pivoting", swap, 2}, {"scaled", scaled, 4},
          {"tridiagonal 12", tridiagonal(12), 5}, {"tridiagonal 60 (above the dense limit)", tridiagonal(60), 3}};
}

Eigen::MatrixXd rightHandSides(Eigen::Index rows, int columns)
{
  Eigen::MatrixXd B(rows, columns);
  for (Eigen::Index i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) {
      B(i, j) = std::sin(1.0 + i + 3.0 * j) + 0.25 * j;
    }
  }
  return B;
}

} // namespace

TEST(ConsistentDerivativesSolve, DenseAndSparseSolveTheBlockToRounding)
{
  for (Case const& c : cases()) {
    SCOPED_TRACE(c.name);
    const SparseMatrix A = sparseOf(c.A);
    const Eigen::MatrixXd B = rightHandSides(c.A.rows(), c.columns);
    const Eigen::MatrixXd reference = c.A.fullPivLu().solve(B);
    const double size = reference.cwiseAbs().maxCoeff();

    Eigen::MatrixXd automatic = B;
    Eigen::MatrixXd dense = B;
    Eigen::MatrixXd sparse = B;
    ASSERT_EQ(solveBlock(A, automatic), Outcome::Done);
    ASSERT_EQ(solveBlock(A, dense, 1000), Outcome::Done);
    ASSERT_EQ(solveBlock(A, sparse, 0), Outcome::Done);
    EXPECT_LE((dense - reference).cwiseAbs().maxCoeff(), 1e-12 * size);
    EXPECT_LE((sparse - reference).cwiseAbs().maxCoeff(), 1e-12 * size);
    EXPECT_LE((c.A * dense - B).cwiseAbs().maxCoeff(), 1e-12 * (c.A.cwiseAbs().maxCoeff() * size + 1.0));
    // The automatic choice is the dense path up to the limit and the sparse one above it.
    EXPECT_EQ(automatic, c.A.rows() <= ConsistentDerivatives::denseBlockLimit ? dense : sparse);
  }
}

TEST(ConsistentDerivativesSolve, SingularAndMisShapedBlocksFailAndKeepTheRightHandSide)
{
  Eigen::MatrixXd dependent(2, 2);
  dependent << 1.0, 2.0, 2.0, 4.0;
  Eigen::MatrixXd zeroColumn = tridiagonal(5);
  zeroColumn.col(2).setZero();
  Eigen::MatrixXd bigZeroColumn = tridiagonal(60);
  bigZeroColumn.col(7).setZero();
  const struct
  {
    std::string name;
    Eigen::MatrixXd A;
    Eigen::Index rhsRows;
    Outcome expected;
  } failures[] = {
      {"dependent rows", dependent, 2, Outcome::NotFactorized},
      {"zero column", zeroColumn, 5, Outcome::NotFactorized},
      {"zero column above the dense limit", bigZeroColumn, 60, Outcome::NotFactorized},
      {"rectangular", Eigen::MatrixXd::Ones(2, 3), 2, Outcome::NotSquare},
      {"right-hand side of another size", tridiagonal(4), 3, Outcome::NotSquare},
  };
  for (auto const& f : failures) {
    SCOPED_TRACE(f.name);
    const Eigen::MatrixXd B = rightHandSides(f.rhsRows, 2);
    for (int limit : {0, 1000}) {
      Eigen::MatrixXd X = B;
      EXPECT_EQ(solveBlock(sparseOf(f.A), X, limit), f.expected) << "dense limit " << limit;
      EXPECT_EQ(X, B) << "dense limit " << limit;
    }
  }
}
