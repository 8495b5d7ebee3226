// The factorizations of the Zolt iteration matrices: dense LU, KLU with refactorization on a kept
// pivot order, and Eigen's SparseLU give the same solutions and transposed solutions to rounding
// (against a dense LU with full pivoting); KLU keeps its pivot order only while the threshold
// test of partial pivoting passes; singular matrices fail in every way; the choice by size; and
// the Zolt core over a stiff DAE reaches the same states and sensitivities in every way.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "IntegratorTestSupport.hpp"
#include "integrators/extrapolation/ZoltDaeInterface.hpp"
#include "integrators/extrapolation/ZoltLinearSolver.hpp"
#include "integrators/extrapolation/ZoltStepDriver.hpp"

using namespace itest;
using Zolt::IterationMatrixSolver;
using Zolt::LinearAlgebra;
using SparseMatrix = IterationMatrixSolver::SparseMatrix;

namespace {

const std::vector<std::pair<LinearAlgebra, std::string>> kinds = {
    {LinearAlgebra::Dense, "dense"}, {LinearAlgebra::Klu, "KLU"}, {LinearAlgebra::SparseLU, "SparseLU"}};

SparseMatrix sparseOf(Eigen::MatrixXd const& dense, Eigen::MatrixXi const& pattern)
{
  std::vector<Eigen::Triplet<double, int>> entries;
  for (int c = 0; c < dense.cols(); ++c) {
    for (int r = 0; r < dense.rows(); ++r) {
      if (pattern(r, c) != 0) {
        entries.emplace_back(r, c, dense(r, c));
      }
    }
  }
  SparseMatrix m(dense.rows(), dense.cols());
  m.setFromTriplets(entries.begin(), entries.end());
  m.makeCompressed();
  return m;
}

// Iteration matrices c M - J of a DAE shape: M the identity on the first nd states and zero on
// the others (algebraic equations, whose rows hold J only), J with a band of width 2 and a few
// entries far off the band, plus -4 on the algebraic diagonal so that J's algebraic block is
// regular only after pivoting across rows where the pattern allows it.
struct Family {
  std::string name;
  int n;
  int nd;
  Eigen::MatrixXi pattern;
  Eigen::MatrixXd J;
  Eigen::MatrixXd M;

  Family(std::string label, int order, int differential, unsigned seed) : name(std::move(label)), n(order), nd(differential)
  {
    pattern = Eigen::MatrixXi::Zero(n, n);
    J = Eigen::MatrixXd::Zero(n, n);
    M = Eigen::MatrixXd::Zero(n, n);
    unsigned state = seed;
    auto next = [&state] {
      state = state * 1103515245u + 12345u;
      return static_cast<double>((state >> 8) % 10000) / 10000.0 - 0.5;
    };
    for (int i = 0; i < n; ++i) {
      for (int j = std::max(0, i - 2); j <= std::min(n - 1, i + 2); ++j) {
        pattern(i, j) = 1;
        J(i, j) = 3.0 * next();
      }
      const int far = (i * 7 + 3) % n;
      pattern(i, far) = 1;
      J(i, far) += next();
      if (i < nd) {
        M(i, i) = 1.0;
      } else {
        J(i, i) = i % 3 == 0 ? 0.0 : -4.0 + next();
      }
    }
  }
  Eigen::MatrixXd at(double c) const { return c * M - J; }
};

} // namespace

TEST(IterationMatrixSolver, EveryWaySolvesAndTransposeSolvesToRounding)
{
  const std::vector<Family> families = {Family("band of 12, 4 algebraic", 12, 8, 1u),
                                        Family("band of 90, 30 algebraic", 90, 60, 7u),
                                        Family("ODE of 50", 50, 50, 3u)};
  const std::vector<double> factors = {20.0, 30.0, 40.0, 50.0, 60.0, 35.0};
  for (Family const& f : families) {
    for (auto const& [kind, label] : kinds) {
      const Zolt::LinearAlgebraScope scope(kind);
      IterationMatrixSolver solver;
      solver.analyzePattern(sparseOf(f.at(1.0), f.pattern));
      ASSERT_EQ(solver.kind(), kind);
      for (double c : factors) {
        const Eigen::MatrixXd A = f.at(c);
        ASSERT_TRUE(solver.factorize(sparseOf(A, f.pattern))) << f.name << ", " << label << ", c = " << c;
        Eigen::MatrixXd B(f.n, 3);
        for (int j = 0; j < 3; ++j) {
          for (int i = 0; i < f.n; ++i) {
            B(i, j) = std::sin(1.0 + i + 7.0 * j);
          }
        }
        const Eigen::FullPivLU<Eigen::MatrixXd> reference(A);
        const Eigen::MatrixXd X = reference.solve(B);
        const Eigen::MatrixXd Y = A.transpose().fullPivLu().solve(B);
        Eigen::MatrixXd x = B;
        solver.solveInPlace(x);
        Eigen::VectorXd x0 = B.col(0);
        solver.solveInPlace(x0);
        Eigen::MatrixXd y = B;
        solver.solveTransposedInPlace(y);
        const double scale = 1e-12 * std::max(1.0, X.norm());
        EXPECT_LT((x - X).norm(), scale) << f.name << ", " << label << ", c = " << c;
        EXPECT_LT((x0 - X.col(0)).norm(), scale) << f.name << ", " << label;
        EXPECT_LT((y - Y).norm(), 1e-12 * std::max(1.0, Y.norm())) << f.name << ", " << label << ", c = " << c;
      }
      // KLU pivots once and keeps the order for the other matrices of the family.
      if (kind == LinearAlgebra::Klu) {
        EXPECT_EQ(solver.fullFactorizations(), 1) << f.name;
        EXPECT_EQ(solver.refactorizations(), static_cast<long>(factors.size()) - 1) << f.name;
      } else {
        EXPECT_EQ(solver.fullFactorizations(), static_cast<long>(factors.size())) << f.name;
        EXPECT_EQ(solver.refactorizations(), 0) << f.name;
      }
    }
  }
}

TEST(IterationMatrixSolver, KluPivotsAfreshWhenAKeptPivotFailsThePartialPivotingTest)
{
  // [[4, 1], [1, 4]] is factorized on its diagonal. On that order [[e, 1], [1, e]] would need the
  // multiplier 1/e; partial pivoting accepts none above 1000, so the matrix is factorized anew.
  const Eigen::MatrixXi full = Eigen::MatrixXi::Ones(2, 2);
  Eigen::MatrixXd first(2, 2);
  first << 4.0, 1.0, 1.0, 4.0;
  const Zolt::LinearAlgebraScope scope(LinearAlgebra::Klu);
  for (double e : {1e-2, 1e-6, 1e-12}) {
    IterationMatrixSolver solver;
    solver.analyzePattern(sparseOf(first, full));
    ASSERT_TRUE(solver.factorize(sparseOf(first, full)));
    Eigen::MatrixXd second(2, 2);
    second << e, 1.0, 1.0, e;
    ASSERT_TRUE(solver.factorize(sparseOf(second, full)));
    // e = 0.01 keeps the order (multiplier 100), the smaller ones do not.
    EXPECT_EQ(solver.fullFactorizations(), e < 1e-3 ? 2 : 1) << e;
    EXPECT_EQ(solver.refactorizations(), e < 1e-3 ? 0 : 1) << e;
    // x = A^-1 (1, 2) in closed form: (2 - e, 1 - 2 e) / (1 - e^2); a kept pivot of 1e-12 would
    // lose 12 digits.
    Eigen::VectorXd b(2);
    b << 1.0, 2.0;
    solver.solveInPlace(b);
    EXPECT_NEAR(b[0], (2.0 - e) / (1.0 - e * e), 1e-13) << e;
    EXPECT_NEAR(b[1], (1.0 - 2.0 * e) / (1.0 - e * e), 1e-13) << e;
  }
}

TEST(IterationMatrixSolver, SingularMatricesFailInEveryWayAndTheNextRegularOneFactorizes)
{
  // Column 1 zero: no pivot. A regular matrix of the same pattern factorizes afterwards.
  Eigen::MatrixXi pattern(3, 3);
  pattern << 1, 1, 0, 1, 1, 1, 0, 1, 1;
  Eigen::MatrixXd regular(3, 3);
  regular << 2.0, 1.0, 0.0, 1.0, 3.0, 1.0, 0.0, 1.0, 2.0;
  Eigen::MatrixXd singular = regular;
  singular.col(1).setZero();
  for (auto const& [kind, label] : kinds) {
    const Zolt::LinearAlgebraScope scope(kind);
    IterationMatrixSolver solver;
    solver.analyzePattern(sparseOf(regular, pattern));
    ASSERT_TRUE(solver.factorize(sparseOf(regular, pattern))) << label;
    EXPECT_FALSE(solver.factorize(sparseOf(singular, pattern))) << label;
    EXPECT_FALSE(solver.factorize(sparseOf(singular, pattern))) << label;
    ASSERT_TRUE(solver.factorize(sparseOf(regular, pattern))) << label;
    Eigen::VectorXd b = Eigen::VectorXd::Ones(3);
    solver.solveInPlace(b);
    EXPECT_LT((regular * b - Eigen::VectorXd::Ones(3)).norm(), 1e-15) << label;
  }
}

TEST(IterationMatrixSolver, DenseUpToTheSizeLimitKluAboveUnlessAScopeForcesAWay)
{
  auto kindFor = [](int n) {
    IterationMatrixSolver solver;
    SparseMatrix identity(n, n);
    identity.setIdentity();
    identity.makeCompressed();
    solver.analyzePattern(identity);
    return solver.kind();
  };
  EXPECT_EQ(kindFor(1), LinearAlgebra::Dense);
  EXPECT_EQ(kindFor(Zolt::denseSizeLimit), LinearAlgebra::Dense);
  EXPECT_EQ(kindFor(Zolt::denseSizeLimit + 1), LinearAlgebra::Klu);
  {
    const Zolt::LinearAlgebraScope outer(LinearAlgebra::SparseLU);
    EXPECT_EQ(kindFor(3), LinearAlgebra::SparseLU);
    {
      const Zolt::LinearAlgebraScope inner(LinearAlgebra::Klu);
      EXPECT_EQ(kindFor(3), LinearAlgebra::Klu);
      EXPECT_EQ(Zolt::LinearAlgebraScope::forced(), LinearAlgebra::Klu);
    }
    EXPECT_EQ(kindFor(Zolt::denseSizeLimit + 1), LinearAlgebra::SparseLU);
  }
  EXPECT_EQ(Zolt::LinearAlgebraScope::forced(), LinearAlgebra::Automatic);
  EXPECT_EQ(kindFor(2), LinearAlgebra::Dense);
}

// The dense solves of small orders run on kernels with the order fixed at compile time. They must
// give bit for bit what the general kernel gives: the order-n system is solved alone and as the
// leading block of a block-diagonal system of order n + 8 (general kernel), whose extra block (a
// positive diagonal, positive right-hand sides) adds only exact zeros to the leading rows. Column
// counts 1 to 9 cover every remainder of the kernels' groups of four; all-zero columns (skipped
// updates) and rows that need pivoting are among them.
TEST(IterationMatrixSolver, DenseSolvesOfSmallOrdersEqualTheGeneralKernelBitForBit)
{
  const Zolt::LinearAlgebraScope dense(LinearAlgebra::Dense);
  unsigned state = 11u;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<double>((state >> 8) % 10000) / 10000.0 - 0.5;
  };
  auto same = [](double a, double b) { return a == b && std::signbit(a) == std::signbit(b); };
  for (int n = 2; n <= 8; ++n) {
    const int big = n + 8;
    Eigen::MatrixXd A(n, n);
    for (int c = 0; c < n; ++c) {
      for (int r = 0; r < n; ++r) {
        A(r, c) = next() + (r == (c + 1) % n ? 2.0 : 0.0); // the largest entries off the diagonal
      }
    }
    Eigen::MatrixXd E = Eigen::MatrixXd::Zero(big, big);
    E.topLeftCorner(n, n) = A;
    Eigen::MatrixXi pattern = Eigen::MatrixXi::Zero(big, big);
    pattern.topLeftCorner(n, n).setOnes();
    for (int i = n; i < big; ++i) {
      E(i, i) = 1.5 + next();
      pattern(i, i) = 1;
    }
    IterationMatrixSolver small;
    IterationMatrixSolver general;
    small.analyzePattern(sparseOf(A, Eigen::MatrixXi::Ones(n, n)));
    general.analyzePattern(sparseOf(E, pattern));
    ASSERT_TRUE(small.factorize(sparseOf(A, Eigen::MatrixXi::Ones(n, n))));
    ASSERT_TRUE(general.factorize(sparseOf(E, pattern)));
    for (int columns = 1; columns <= 9; ++columns) {
      for (bool transposed : {false, true}) {
        Eigen::MatrixXd B(big, columns);
        for (int j = 0; j < columns; ++j) {
          // Columns 4 .. 7 are zero in the leading block (not in the transposed solve, where the
          // sign of a zero could come from the extra block's factors).
          const bool zero = !transposed && j >= 4 && j < 8;
          for (int i = 0; i < big; ++i) {
            B(i, j) = i >= n ? 1.0 + next() * next() : zero ? 0.0 : next();
          }
        }
        Eigen::MatrixXd x = B.topRows(n);
        Eigen::MatrixXd y = B;
        if (transposed) {
          small.solveTransposedInPlace(x);
          general.solveTransposedInPlace(y);
        } else {
          small.solveInPlace(x);
          general.solveInPlace(y);
        }
        for (int j = 0; j < columns; ++j) {
          for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(same(x(i, j), y(i, j))) << "order " << n << ", " << columns << " columns"
                                                << (transposed ? ", transposed" : "") << ": entry (" << i << ", "
                                                << j << ") " << x(i, j) << " against " << y(i, j);
          }
        }
      }
    }
  }
}

TEST(ZoltLinearAlgebra, TheCoreReachesTheSameStatesAndSensitivitiesInEveryWay)
{
  // The stiff Brusselator DAE (32 states, 16 of them algebraic) over 10 time units with
  // sensitivities to A, B, alpha, u_0(0) and the duration, both sensitivity policies, at two
  // tolerances. The three ways take the same steps; KLU keeps one pivot order for almost all of
  // its factorizations.
  const double u0 = 1.0 + std::sin(2.0 * 3.14159265358979323846 / 9.0);
  struct Result {
    Eigen::VectorXd states;
    Eigen::MatrixXd sensitivities;
    int steps = 0;
    long full = 0;
    long refactorizations = 0;
  };
  auto run = [&](LinearAlgebra kind, double tolerance, auto policy) {
    using Policy = decltype(policy);
    std::vector<Control> controls;
    const std::vector<double> parameters = {1.0, 3.0, 5.0};
    for (unsigned k = 0; k < 3; ++k) {
      controls.push_back(makeControl(32 + k, {makeGrid({0.0, 1.0}, PIECEWISE_CONSTANT, {parameters[k]}, 10.0)}));
    }
    auto stage = std::make_shared<IntegratorSingleStageMetaData>(
        kelm("stiff_brusselator"), controls, std::vector<InitialValueParameter::Ptr>{userInitial(0, u0, true)},
        std::make_shared<DurationParameter>(10.0), std::vector<double>{});
    stage->setLogger(CapturingLogger().logger);
    stage->initializeForFirstIntegration();
    stage->initializeForNewIntegrationStep();
    ZoltDaeInterface dae(stage, false);
    Zolt::ForwardOptions options;
    options.absoluteTolerance = tolerance;
    options.relativeTolerance = tolerance;
    const Zolt::LinearAlgebraScope scope(kind);
    Zolt::StepDriver<Policy, ZoltDaeInterface> driver(dae, options, 0.0, 1.0);
    utils::Array<double> states(32u);
    utils::Array<double> sensitivities(32u * 5u);
    double t = 0.0;
    EXPECT_EQ(driver.run(t, states, sensitivities), 0);
    EXPECT_EQ(t, 1.0);
    Result r;
    r.states = Eigen::Map<Eigen::VectorXd>(states.data, 32);
    r.sensitivities = Eigen::Map<Eigen::MatrixXd>(sensitivities.data, 32, 5);
    r.steps = driver.core.numAcceptedSteps;
    r.full = driver.core.luSolver.fullFactorizations();
    r.refactorizations = driver.core.luSolver.refactorizations();
    return r;
  };
  auto compare = [&](auto policy, char const* name) {
    for (double tolerance : {1e-6, 1e-9}) {
      const Result reference = run(LinearAlgebra::SparseLU, tolerance, policy);
      ASSERT_GT(reference.sensitivities.cwiseAbs().maxCoeff(), 0.1);
      for (LinearAlgebra kind : {LinearAlgebra::Dense, LinearAlgebra::Klu}) {
        const Result r = run(kind, tolerance, policy);
        EXPECT_EQ(r.steps, reference.steps) << name << " " << tolerance;
        const double states =
            ((r.states - reference.states).array() / (1.0 + reference.states.array().abs())).abs().maxCoeff();
        const double sensitivities = ((r.sensitivities - reference.sensitivities).array() /
                                      (1.0 + reference.sensitivities.array().abs()))
                                         .abs()
                                         .maxCoeff();
        EXPECT_LT(states, 1e-12) << name << ", tolerance " << tolerance;
        EXPECT_LT(sensitivities, 1e-11) << name << ", tolerance " << tolerance;
        if (kind == LinearAlgebra::Klu) {
          EXPECT_GT(r.refactorizations, 10 * r.full) << name << ", tolerance " << tolerance;
        }
      }
    }
  };
  compare(Zolt::ForwardSensitivityPolicy{}, "fast sensitivities");
  compare(Zolt::ForwardErrorControlledSensitivityPolicy{}, "error-controlled sensitivities");
}
