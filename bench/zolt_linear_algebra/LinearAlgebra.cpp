// One extrapolation row's linear algebra over the order n of the system: a numeric
// factorization of c M - J on the pattern analysed once, then five solves of one right-hand side
// and one solve of a block of 10 (the states and ten sensitivity columns of a sub-step). Dense LU,
// KLU (refactorization on a kept pivot order after the first) and Eigen's SparseLU, each on the
// same sequence of matrices, in thread CPU time per row, best of several rounds; the ratios are
// against dense LU. Patterns: a DAE band (half-width 2, a third of the rows algebraic, one entry
// far off the band per row) and a dense one (every entry stored).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "BenchSupport.hpp"
#include "integrators/extrapolation/ZoltLinearSolver.hpp"

namespace {

using Zolt::IterationMatrixSolver;
using Zolt::LinearAlgebra;
using SparseMatrix = IterationMatrixSolver::SparseMatrix;

// c M - J on one pattern, for the factors c of the rows 0 .. 7 of a step of size 0.01, assembled
// in place as the core does.
struct Problem {
  SparseMatrix M;
  SparseMatrix J;
  SparseMatrix A;
  std::vector<int> massPositions;
  std::vector<int> jacobianPositions;

  static std::vector<int> positions(SparseMatrix const& source, SparseMatrix const& target)
  {
    std::vector<int> result;
    for (int c = 0; c < source.outerSize(); ++c) {
      for (int e = source.outerIndexPtr()[c]; e < source.outerIndexPtr()[c + 1]; ++e) {
        int t = target.outerIndexPtr()[c];
        while (target.innerIndexPtr()[t] != source.innerIndexPtr()[e]) {
          ++t;
        }
        result.push_back(t);
      }
    }
    return result;
  }
  void assemble(double c)
  {
    double* values = A.valuePtr();
    std::fill(values, values + A.nonZeros(), 0.0);
    for (std::size_t e = 0; e < massPositions.size(); ++e) {
      values[massPositions[e]] += c * M.valuePtr()[e];
    }
    for (std::size_t e = 0; e < jacobianPositions.size(); ++e) {
      values[jacobianPositions[e]] -= J.valuePtr()[e];
    }
  }
};

Problem makeProblem(int n, bool dense)
{
  std::vector<Eigen::Triplet<double, int>> j;
  std::vector<Eigen::Triplet<double, int>> m;
  unsigned state = 12345u + static_cast<unsigned>(n);
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<double>((state >> 8) % 10000) / 10000.0 - 0.5;
  };
  const int differential = dense ? n : n - n / 3;
  for (int c = 0; c < n; ++c) {
    for (int r = 0; r < n; ++r) {
      const bool stored = dense || std::abs(r - c) <= 2 || r == (c * 7 + 3) % n;
      if (stored) {
        j.emplace_back(r, c, r == c ? -4.0 + next() : next());
      }
    }
    if (c < differential) {
      m.emplace_back(c, c, 1.0);
    }
  }
  Problem p;
  p.J.resize(n, n);
  p.J.setFromTriplets(j.begin(), j.end());
  p.M.resize(n, n);
  p.M.setFromTriplets(m.begin(), m.end());
  p.M.makeCompressed();
  p.J.makeCompressed();
  p.A = p.M - p.J;
  p.A.makeCompressed();
  p.massPositions = Problem::positions(p.M, p.A);
  p.jacobianPositions = Problem::positions(p.J, p.A);
  return p;
}

// Thread CPU seconds per row.
double timeRows(Problem& p, LinearAlgebra kind, int rows)
{
  const Zolt::LinearAlgebraScope scope(kind);
  IterationMatrixSolver solver;
  solver.analyzePattern(p.A);
  const int n = static_cast<int>(p.A.rows());
  Eigen::VectorXd b(n);
  Eigen::MatrixXd block(n, 10);
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const double start = bench::cpuSeconds();
    for (int row = 0; row < rows; ++row) {
      const double c = (row % 8 + 2) / 0.01;
      p.assemble(c);
      if (!solver.factorize(p.A)) {
        std::printf("factorization failed\n");
        return 0.0;
      }
      for (int s = 0; s < 5; ++s) {
        b.setConstant(1.0 + s);
        solver.solveInPlace(b);
      }
      block.setConstant(0.5);
      solver.solveInPlace(block);
    }
    best = std::min(best, (bench::cpuSeconds() - start) / rows);
  }
  return best;
}

} // namespace

int main()
{
  std::printf("One row: factorization of c M - J, 5 solves, 1 solve of 10 columns; thread CPU time per row\n");
  for (bool dense : {false, true}) {
    std::printf("\n%s pattern\n", dense ? "dense" : "DAE band");
    std::printf("  %5s %12s %12s %12s %8s %8s\n", "n", "dense us", "KLU us", "SparseLU us", "KLU/d", "SpLU/d");
    for (int n : {2, 3, 5, 8, 12, 16, 20, 25, 30, 40, 50, 60, 80, 100, 150, 200}) {
      Problem p = makeProblem(n, dense);
      const int rows = std::max(20, 200000 / (n * n));
      const double d = timeRows(p, LinearAlgebra::Dense, rows);
      const double k = timeRows(p, LinearAlgebra::Klu, rows);
      const double s = timeRows(p, LinearAlgebra::SparseLU, rows);
      std::printf("  %5d %12.3f %12.3f %12.3f %8.2f %8.2f\n", n, 1e6 * d, 1e6 * k, 1e6 * s, k / d, s / d);
    }
  }
  return 0;
}
