/*
 * Checks dense LU factorisation, back substitution, inversion, multiplication and sparse-to-dense
 * conversion against hand-computed matrices and seeded random ones. Results that are exact in
 * floating point are compared with EXPECT_EQ, the rest within a tolerance. The local product
 * helper is a plain triple loop, so multiply and invertMatrix are judged by code independent of
 * them. Error cases expect either SingularMatrixException or MatricesNotCompatibleException.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "foundation/CsCscMatrix.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "foundation/DenseMatrix.hpp"
#include "foundation/MatrixException.hpp"
#include "MatrixTestSupport.hpp"

using matrix_test::Dense;

namespace {

// Entries are drawn row by row from a generator seeded here, so a given n and seed reproduce the
// same matrix on every run.
Dense randomDense(int n, unsigned seed)
{
  matrix_test::Lcg rng(seed);
  Dense d(n, std::vector<double>(n));
  for (auto& row : d) {
    for (auto& v : row) {
      v = rng.next();
    }
  }
  return d;
}

Dense product(const Dense& a, const Dense& b)
{
  // Reads b[0], so b must have at least one row.
  Dense c(a.size(), std::vector<double>(b[0].size(), 0.0));
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < b[0].size(); ++j) {
      for (size_t k = 0; k < b.size(); ++k) {
        c[i][j] += a[i][k] * b[k][j];
      }
    }
  }
  return c;
}

void expectIdentity(const Dense& d, double tol)
{
  for (size_t i = 0; i < d.size(); ++i) {
    for (size_t j = 0; j < d.size(); ++j) {
      EXPECT_NEAR(d[i][j], i == j ? 1.0 : 0.0, tol) << i << "," << j;
    }
  }
}

} // namespace

TEST(DenseMatrix, LuFactorsReproduceTheInterchangedMatrix)
{
  for (unsigned seed : {1u, 4u, 9u}) {
    SCOPED_TRACE(seed);
    const Dense A = randomDense(5, seed);
    Dense LU = A;
    std::vector<int> perm;
    luDecomposition(LU, perm);
    ASSERT_EQ(perm.size(), 5u);
    Dense P = A;
    // perm[j] names the row exchanged with row j at step j; it is not a finished permutation. The
    // swaps must therefore be replayed in ascending j, and an entry below j would undo an earlier
    // step.
    for (int j = 0; j < 5; ++j) {
      ASSERT_GE(perm[j], j);
      std::swap(P[j], P[perm[j]]);
    }
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 5; ++j) {
        double sum = 0.0;
        for (int k = 0; k <= std::min(i, j); ++k) {
          // L and U share one array: L's unit diagonal is not stored, so k == i supplies 1.0, and
          // beyond min(i, j) one of the factors is zero.
          sum += (k == i ? 1.0 : LU[i][k]) * LU[k][j];
        }
        EXPECT_NEAR(sum, P[i][j], 1e-13);
      }
    }
    // The substitution is checked by its residual.
    std::vector<double> b = {1, -2, 3, 0.5, 4};
    // The substitution overwrites b with the solution, so the right-hand side is kept for the
    // residual.
    const std::vector<double> rhs = b;
    luBackSubstitution(LU, perm, b);
    const auto r = matrix_test::denseTimes(A, b);
    for (int k = 0; k < 5; ++k) {
      EXPECT_NEAR(r[k], rhs[k], 1e-12);
    }
  }
}

TEST(DenseMatrix, LuEdgeCases)
{
  Dense A = {{0, 1}, {1, 0}};
  std::vector<int> perm;
  luDecomposition(A, perm);
  // Step 0 swaps rows 0 and 1, and step 1 leaves row 1 in place, hence {1, 1} rather than {1, 0}.
  EXPECT_EQ(perm, (std::vector<int>{1, 1}));
  std::vector<double> b = {2, 3};
  luBackSubstitution(A, perm, b);
  EXPECT_EQ(b, (std::vector<double>{3, 2}));

  // Equal scaled weights: the later row wins; the zero second pivot becomes 1e-20.
  Dense tied = {{1, 2}, {2, 4}};
  luDecomposition(tied, perm);
  EXPECT_EQ(perm[0], 1);
  EXPECT_EQ(tied[0], (std::vector<double>{2, 4}));
  // The multiplier is 1/2, and the second pivot would be 2 - 0.5 * 4 = 0 before its replacement.
  EXPECT_EQ(tied[1][0], 0.5);
  EXPECT_EQ(tied[1][1], 1e-20);

  // A pivot that is tiny but not zero is raised to the same magnitude and keeps its sign.
  Dense negativeTiny = {{1, 0}, {0, -1e-25}};
  luDecomposition(negativeTiny, perm);
  EXPECT_EQ(negativeTiny[1][1], -1e-20);

  Dense zeroRow = {{1, 2, 3}, {0, 0, 0}, {4, 5, 6}};
  const Dense copy = zeroRow;
  std::vector<int> p2;
  try {
    luDecomposition(zeroRow, p2);
    FAIL() << "nothing thrown";
  } catch (const SingularMatrixException& e) {
    EXPECT_EQ(std::string(e.what()), "MatrixException: Matrix is singular");
  }
  // The exception leaves the matrix unchanged, although the permutation has already been sized to
  // 3.
  EXPECT_EQ(zeroRow, copy);
  EXPECT_EQ(p2.size(), 3u);

  Dense empty;
  luDecomposition(empty, perm);
  // perm still held two entries from the previous call, so this also shows that it is reset.
  EXPECT_TRUE(perm.empty());

  Dense ragged = {{1, 2}, {3}};
  EXPECT_THROW(luDecomposition(ragged, perm), MatricesNotCompatibleException);
  Dense good = {{2, 1}, {1, 3}};
  luDecomposition(good, perm);
  std::vector<double> shortB = {1};
  EXPECT_THROW(luBackSubstitution(good, perm, shortB), MatricesNotCompatibleException);
  std::vector<double> b2 = {1, 2};
  // Index 5 lies outside the two rows and must be rejected before it is used for a swap.
  EXPECT_THROW(luBackSubstitution(good, {0, 5}, b2), MatricesNotCompatibleException);
}

TEST(DenseMatrix, InverseMatchesClosedFormsAndResiduals)
{
  const Dense A = {{4, 7}, {2, 6}};
  const Dense inv = invertMatrix(A);
  // The determinant is 4 * 6 - 7 * 2 = 10, giving {{6, -7}, {-2, 4}} / 10.
  const Dense expected = {{0.6, -0.7}, {-0.2, 0.4}};
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(inv[i][j], expected[i][j], 1e-15);
    }
  }
  EXPECT_EQ(A, (Dense{{4, 7}, {2, 6}}));

  // A non-symmetric matrix shows that the result is not transposed by mistake.
  const Dense U = {{1, 2, 3}, {0, 1, 4}, {0, 0, 1}};
  const Dense Uinv = invertMatrix(U);
  const Dense UinvExpected = {{1, -2, 5}, {0, 1, -4}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(Uinv[i][j], UinvExpected[i][j], 1e-14);
    }
  }

  for (unsigned seed : {2u, 8u}) {
    const Dense R = randomDense(6, seed);
    const Dense Rinv = invertMatrix(R);
    expectIdentity(product(R, Rinv), 1e-11);
    expectIdentity(product(Rinv, R), 1e-11);
  }

  // The dependent rows do not throw: the zero pivot becomes 1e-20, so the entries blow up, the
  // smallest to about 5e19. Only an all-zero row, as in the last check below, counts as singular.
  const Dense nearlySingular = invertMatrix({{1, 2}, {2, 4}});
  for (const auto& row : nearlySingular) {
    for (double v : row) {
      EXPECT_GT(std::fabs(v), 1e19);
    }
  }
  EXPECT_TRUE(invertMatrix({}).empty());
  EXPECT_THROW(invertMatrix({{1, 1}, {0, 0}}), SingularMatrixException);
}

TEST(DenseMatrix, MultiplyIsTheMatrixProduct)
{
  const Dense A = {{1, 2, 3}, {4, 5, 6}};
  const Dense B = {{7}, {8}, {9}};
  EXPECT_EQ(multiply(A, B), (Dense{{50}, {122}}));
  const Dense C = {{1, -1}, {2, 0}, {0, 3}};
  EXPECT_EQ(multiply(A, C), (Dense{{5, 8}, {14, 14}}));
  // Small integers make both products exact, so no tolerance is needed.
  EXPECT_EQ(multiply(C, A), product(C, A));
  EXPECT_TRUE(multiply({}, B).empty());
  EXPECT_EQ(A, (Dense{{1, 2, 3}, {4, 5, 6}}));
  // B has one column but A has two rows.
  EXPECT_THROW(multiply(B, A), MatricesNotCompatibleException);
  EXPECT_THROW(multiply(A, Dense{{1, 2}, {3}, {4, 5}}), MatricesNotCompatibleException);
}

TEST(DenseMatrix, ConvertSparseMatrixToFullWritesStoredEntriesOnly)
{
  // Position (0, 1) is stored twice, as 1.0 and then 4.0; a conversion that summed duplicates
  // would give 5.
  const int rows[] = {0, 2, 1, 0};
  const int cols[] = {1, 0, 2, 1};
  const double vals[] = {1.0, 2.0, 3.0, 4.0};
  auto T = std::make_shared<CsTripletMatrix>(3, 3, 4, rows, cols, vals);
  auto C = T->compress();

  Dense fresh;
  convertSparseMatrixToFull(T, fresh);
  EXPECT_EQ(fresh, (Dense{{0, 4, 0}, {0, 0, 3}, {2, 0, 0}}));  // last duplicate wins
  Dense freshC;
  convertSparseMatrixToFull(C, freshC);
  EXPECT_EQ(freshC, fresh);

  // The 9.0 filler reveals which cells are written: with a matching size, positions without a
  // stored entry keep their old value.
  Dense sized(3, std::vector<double>(3, 9.0));
  convertSparseMatrixToFull(T, sized);
  EXPECT_EQ(sized, (Dense{{9, 4, 9}, {9, 9, 3}, {2, 9, 9}}));
  // A 4x5 target is cut down to 3x3, while the 1x1 target below grows, keeping its 7 and filling
  // new cells with zero.
  Dense larger(4, std::vector<double>(5, 9.0));
  convertSparseMatrixToFull(C, larger);
  EXPECT_EQ(larger, (Dense{{9, 4, 9}, {9, 9, 3}, {2, 9, 9}}));
  Dense partly = {{7}};
  convertSparseMatrixToFull(T, partly);
  EXPECT_EQ(partly, (Dense{{7, 4, 0}, {0, 0, 3}, {2, 0, 0}}));

  // Held through the base class pointer, so the conversion has to work for the sorted variant as
  // well.
  std::shared_ptr<CsTripletMatrix> sorted =
      std::make_shared<SortedCsTripletMatrix>(3, 3, 4, rows, cols, vals);
  Dense fromSorted;
  convertSparseMatrixToFull(sorted, fromSorted);
  EXPECT_EQ(fromSorted, fresh);
}
