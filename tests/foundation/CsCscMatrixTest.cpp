/*
 * Exercises the compressed-column wrapper against small matrices whose answers are known or
 * recomputed by a dense reference method. Inputs mostly start as Dense tables, which fromDense
 * turns into a CSparse triplet that the wrapper compresses and takes over; results come back
 * through cscToDense or the raw cs_sparse arrays. The boolean given to the constructor decides
 * ownership, so tests passing false go on using their structure afterwards, while those passing
 * true give it up. Error cases check both the message and the exception type, then that the matrix
 * or output buffer is unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "foundation/CSparse.hpp"
#include "foundation/CsCscMatrix.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "foundation/MatrixException.hpp"
#include "MatrixTestSupport.hpp"

using matrix_test::cscToDense;
using matrix_test::Dense;

namespace {

// Compressed matrix of the non-zero cells of a dense one, column by column.
std::shared_ptr<CsCscMatrix> fromDense(const Dense& d)
{
  // The column count is taken from the first row, so the rows must be equally long; a table
  // without rows gives 0 x 0.
  const int m = static_cast<int>(d.size());
  const int n = m ? static_cast<int>(d[0].size()) : 0;
  // Room for one entry is enough to start with, because cs_entry enlarges a full triplet by
  // itself.
  cs_sparse* T = cs_spalloc(m, n, 1, 1, 1);
  // Walking column by column makes the row indices ascend within each compressed column.
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      if (d[i][j] != 0.0) {
        cs_entry(T, i, j, d[i][j]);
      }
    }
  }
  // The true flag hands T to the matrix, so it must not be freed here.
  return std::make_shared<CsCscMatrix>(T, true);
}

// Random test matrix, reproducible from its seed. A non-zero diagonal value overwrites the
// diagonal after the row is drawn; 0.0 leaves it as drawn.
Dense randomSparse(int m, int n, double fill, unsigned seed, double diagonal = 0.0)
{
  matrix_test::Lcg rng(seed);
  Dense d(m, std::vector<double>(n, 0.0));
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      // A draw x keeps the cell when (x + 1) / 2 < fill, so a fill of 0.3 keeps draws below -0.4.
      // A kept cell draws again for its value, hence changing fill shifts the whole later
      // sequence.
      if ((rng.next() + 1.0) * 0.5 < fill) {
        d[i][j] = rng.next();
      }
    }
    if (i < n && diagonal != 0.0) {
      d[i][i] = diagonal;
    }
  }
  return d;
}

} // namespace

using matrix_test::messageOf;

TEST(CsCscMatrix, ConstructionCompressesTripletsAndWrapsCompressedStructures)
{
  // The capacity of 3 is used up by the entries below, so the fourth one added after the scope
  // also needs the triplet to grow.
  cs_sparse* T = cs_spalloc(3, 3, 3, 1, 1);
  cs_entry(T, 2, 0, 1.0);
  cs_entry(T, 0, 2, 2.0);
  cs_entry(T, 1, 0, 3.0);
  {
    CsCscMatrix C(T, false);
    EXPECT_NE(C.get_matrix_ptr(), T);
    // CSparse marks compressed-column form with nz == -1; a triplet has its entry count there.
    EXPECT_EQ(C.get_matrix_ptr()->nz, -1);
    EXPECT_EQ(cscToDense(C.get_matrix_ptr()), matrix_test::tripletToDense(T));
  }
  // The triplet stays usable after the copy is gone.
  EXPECT_EQ(cs_entry(T, 1, 1, 4.0), 1);
  cs_sparse* K = cs_compress(T);
  {
    // An already compressed structure is wrapped as it is, without a copy.
    CsCscMatrix view(K, false);
    EXPECT_EQ(view.get_matrix_ptr(), K);
  }
  // The last column pointer is the entry count, here the three first entries plus the later one.
  // Reading it after the view has gone shows that the view did not free K.
  EXPECT_EQ(K->p[3], 4);
  { CsCscMatrix owner(K, true); }
  { CsCscMatrix owner(T, true); }
  CsCscMatrix nothing(nullptr, true);
  EXPECT_EQ(nothing.get_matrix_ptr(), nullptr);
}

TEST(CsCscMatrix, EntryAccessColumnsAndValues)
{
  // Compressed, column 0 holds row 1 twice (1.0, then 5.0), column 2 holds 2.0, 3.0 and 4.0, and
  // columns 1 and 3 are empty.
  const int rows[] = {1, 0, 1, 2, 1};
  const int cols[] = {0, 2, 2, 2, 0};
  const double vals[] = {1.0, 2.0, 3.0, 4.0, 5.0};
  auto C = CsTripletMatrix(3, 4, 5, rows, cols, vals).compress();
  double v = -1.0;
  EXPECT_TRUE(C->getValue(1, 0, v));
  EXPECT_EQ(v, 1.0);  // first of the duplicates
  EXPECT_TRUE(C->getValue(2, 2, v));
  EXPECT_EQ(v, 4.0);
  // Resetting v to -1.0 makes it visible that a failed lookup writes 0.0 instead of leaving the
  // argument alone.
  v = -1.0;
  EXPECT_FALSE(C->getValue(0, 1, v));  // empty column
  EXPECT_EQ(v, 0.0);
  v = -1.0;
  EXPECT_FALSE(C->getValue(0, 0, v));
  EXPECT_EQ(v, 0.0);

  // The length of 4 exceeds the three rows, and the surplus cell is cleared from 9.0 to 0.0 too.
  std::vector<double> column(4, 9.0);
  C->extractColumn(2, column.data(), 4);
  EXPECT_EQ(column, (std::vector<double>{2.0, 3.0, 4.0, 0.0}));
  C->extractColumn(0, column.data(), 3);
  EXPECT_EQ(column, (std::vector<double>{0.0, 5.0, 0.0, 0.0}));  // last duplicate wins
  std::vector<double> untouched(3, 9.0);
  // The length governs the clearing, not the writing: with 0, the three entries of column 2 still
  // arrive. The buffer therefore needs room for the stored row indices whatever length is passed.
  C->extractColumn(2, untouched.data(), 0);
  EXPECT_EQ(untouched, (std::vector<double>{2.0, 3.0, 4.0}));
  C->extractColumn(1, untouched.data(), 0);
  EXPECT_EQ(untouched, (std::vector<double>{2.0, 3.0, 4.0}));

  // The sixth cell is a guard that shows a write beyond the five values asked for.
  std::vector<double> values(6, -1.0);
  C->get_values(5, values.data());
  EXPECT_EQ(values, (std::vector<double>{1.0, 5.0, 2.0, 3.0, 4.0, -1.0}));
  C->get_values(0, values.data() + 5);
  EXPECT_EQ(values[5], -1.0);
}

TEST(CsCscMatrix, ValueOperationsRefuseMatricesWithoutValues)
{
  // A compressed pattern (2 x 2, entries (0,0) and (1,1)) without a value array, and no matrix.
  cs_sparse* P = cs_spalloc(2, 2, 2, 0, 0);
  // Column pointers {0, 1, 2} give each column one entry, and the row indices below place them on
  // the diagonal.
  P->p[0] = 0;
  P->p[1] = 1;
  P->p[2] = 2;
  P->i[0] = 0;
  P->i[1] = 1;
  const CsCscMatrix pattern(P, true);
  const CsCscMatrix none(nullptr, false);
  std::vector<double> out(2, -1.0);
  // A call is kept as a function because it runs twice, once for its message and once for its
  // exception type.
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  const std::string noValues = "MatrixException: Matrix holds no values (pattern-only structure)";
  const std::string noMatrix =
      "MatrixException: Matrix has not been properly initialized (cs struct is Null pointer";
  const std::vector<Case> cases = {
      {"values of a pattern", [&] { pattern.get_values(2, out.data()); }, noValues},
      {"rank of a pattern", [&] { (void)pattern.getMatrixRank(); }, noValues},
      {"values of no matrix", [&] { none.get_values(1, out.data()); }, noMatrix},
      {"rank of no matrix", [&] { (void)none.getMatrixRank(); }, noMatrix},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messageOf(c.call), c.message) << c.what;
    EXPECT_THROW(c.call(), MatrixNotInitializedException) << c.what;
  }
  // The refusal has to come before the first write to the buffer.
  EXPECT_EQ(out, (std::vector<double>{-1.0, -1.0}));
  // Asking for no values needs none; the structure itself stays readable.
  EXPECT_EQ(messageOf([&] { pattern.get_values(0, out.data()); }), "<nothing thrown>");
  double v = -1.0;
  // The position exists, so the lookup succeeds; without a value array it reports 0.0.
  EXPECT_TRUE(pattern.getValue(1, 1, v));
  EXPECT_EQ(v, 0.0);
}

TEST(CsCscMatrix, SolveLuSolvesOrReportsFailureWithTheRightHandSideKept)
{
  for (unsigned seed : {2u, 5u, 13u}) {
    SCOPED_TRACE(seed);
    const Dense d = randomSparse(8, 8, 0.3, seed, 3.0);
    auto C = fromDense(d);
    std::vector<double> b(8), x(8, 0.0);
    for (int k = 0; k < 8; ++k) {
      b[k] = 1.0 + k;
    }
    ASSERT_TRUE(C->solve_lu(b.data(), x.data()));
    // Multiplying back avoids needing a known solution: the product must reproduce b.
    const auto r = matrix_test::denseTimes(d, x);
    for (int k = 0; k < 8; ++k) {
      EXPECT_NEAR(r[k], b[k], 1e-12);
    }
  }
  // A matrix without a diagonal entry, so that pivoting has to exchange rows.
  const Dense p = {{0, 2, 0}, {1, 0, 0}, {0, 1, 4}};
  std::vector<double> x(3);
  // Row 0 gives 2 * x1 = 4, row 1 gives x0 = 3 and row 2 gives x1 + 4 * x2 = 10, so x is (3, 2,
  // 2).
  const double rhs[] = {4.0, 3.0, 10.0};
  ASSERT_TRUE(fromDense(p)->solve_lu(rhs, x.data()));
  EXPECT_NEAR(x[0], 3.0, 1e-14);
  EXPECT_NEAR(x[1], 2.0, 1e-14);
  EXPECT_NEAR(x[2], 2.0, 1e-14);

  const Dense identity = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const double b[] = {1.5, -2.0, 7.0};
  ASSERT_TRUE(fromDense(identity)->solve_lu(b, x.data()));
  EXPECT_EQ(x, (std::vector<double>{1.5, -2.0, 7.0}));

  // Column 1 is empty and offers no pivot. On failure x holds a copy of b, which zeroing x
  // beforehand makes visible.
  const Dense singular = {{1, 0, 2}, {3, 0, 1}, {0, 0, 5}};
  x.assign(3, 0.0);
  EXPECT_FALSE(fromDense(singular)->solve_lu(b, x.data()));
  EXPECT_EQ(x, (std::vector<double>{1.5, -2.0, 7.0}));

  // Rectangular matrices cannot be factorized.
  const Dense tall = {{1, 0}, {0, 1}, {1, 1}};
  x.assign(3, 0.0);
  EXPECT_FALSE(fromDense(tall)->solve_lu(b, x.data()));
  EXPECT_EQ(x, (std::vector<double>{1.5, -2.0, 7.0}));
  const Dense wide = {{1, 0, 1}, {0, 1, 1}};
  x.assign(3, 0.0);
  EXPECT_FALSE(fromDense(wide)->solve_lu(b, x.data()));
  // With two rows only the first two values of b belong to the system, so x[2] is not checked.
  EXPECT_EQ(x[0], 1.5);
  EXPECT_EQ(x[1], -2.0);
}

TEST(CsCscMatrix, RankMatchesADenseEliminationWithCompletePivoting)
{
  const Dense zero(3, std::vector<double>(3, 0.0));
  const Dense identity4 = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  // Beside a pivot of 1, the 1e-11 counts as zero for both rank methods, so the expected rank is
  // 1.
  const Dense tiny = {{1, 0}, {0, 1e-11}};
  const Dense dependentColumns = {{1, 2}, {2, 4}, {3, 6}};
  const Dense wide = {{1, 0, 2}, {0, 3, 1}};
  const Dense emptyColumn = {{0, 1}, {0, 1}};
  // Rank 3: product of a 5 x 3 and a 3 x 5 integer matrix.
  const Dense B = {{1, 0, 2}, {0, 1, 1}, {1, 1, 0}, {2, 0, 1}, {0, 3, 1}};
  const Dense Ct = {{1, 0, 1, 2, 0}, {0, 1, 1, 0, 1}, {1, 1, 0, 1, 2}};
  // The leading 3 x 3 blocks of B and Ct have determinants -3 and -2, so the product has rank
  // exactly 3.
  Dense rank3(5, std::vector<double>(5, 0.0));
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      for (int k = 0; k < 3; ++k) {
        rank3[i][j] += B[i][k] * Ct[k][j];
      }
    }
  }
  const struct {
    const char* name;
    Dense d;
    int expected;
  } cases[] = {{"zero", zero, 0},         {"identity", identity4, 4},
               {"tiny", tiny, 1},         {"dependent columns", dependentColumns, 1},
               {"wide", wide, 2},         {"empty column", emptyColumn, 1},
               {"rank 3", rank3, 3},      {"random", randomSparse(6, 6, 0.5, 3, 2.0), 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checking the dense reference first tells a wrong expectation apart from a wrong sparse rank.
    EXPECT_EQ(matrix_test::denseRank(c.d), c.expected);
    EXPECT_EQ(fromDense(c.d)->getMatrixRank(), c.expected);
  }
}

TEST(CsCscMatrix, DulmageMendelsohnBlocksAreTheStronglyConnectedComponents)
{
  // B has a zero-free diagonal, so its fine blocks are the strongly connected components of
  // the graph i -> j for B(i, j) != 0. A is B with its rows scrambled by pi.
  const int n = 7;
  Dense Bd(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i) {
    Bd[i][i] = 1.0 + i;
  }
  // 0 and 3 point at each other and 1 -> 2 -> 5 -> 1 is a cycle. The edges 3 -> 4, 2 -> 6 and 6 ->
  // 0 have no way back, which leaves 4 and 6 alone.
  const std::pair<int, int> offDiagonal[] = {{0, 3}, {3, 0}, {1, 2}, {2, 5},
                                             {5, 1}, {3, 4}, {6, 0}, {2, 6}};
  for (auto [i, j] : offDiagonal) {
    Bd[i][j] = 0.5;
  }
  // Row i of B becomes row pi[i] of A, so the diagonal entry B(0, 0) lands at A(4, 0) and has to
  // be found by matching.
  const int pi[n] = {4, 0, 6, 2, 1, 5, 3};
  Dense Ad(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i) {
    Ad[pi[i]] = Bd[i];
  }
  // Reachability by Warshall's algorithm; classes of mutual reachability.
  std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      reach[i][j] = i == j || Bd[i][j] != 0.0;
    }
  }
  // The intermediate node k must be the outermost loop; otherwise paths through several nodes
  // could be missed.
  for (int k = 0; k < n; ++k) {
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        reach[i][j] = reach[i][j] || (reach[i][k] && reach[k][j]);
      }
    }
  }
  // Members of one component produce the same set, so seven insertions leave four distinct sets.
  std::set<std::set<int>> components;
  for (int i = 0; i < n; ++i) {
    std::set<int> c;
    for (int j = 0; j < n; ++j) {
      if (reach[i][j] && reach[j][i]) {
        c.insert(j);
      }
    }
    components.insert(c);
  }
  ASSERT_EQ(components.size(), 4u);  // {0,3}, {1,2,5}, {4}, {6}

  auto A = fromDense(Ad);
  csd* D = A->get_dulmange_mendelsohn_permutation(0);
  ASSERT_NE(D, nullptr);
  EXPECT_EQ(D->nb, static_cast<int>(components.size()));
  std::vector<int> p(D->p, D->p + n), q(D->q, D->q + n);
  // Sorted, a permutation must read 0 to n - 1, which rules out repeated and missing indices.
  std::vector<int> sorted = p;
  std::sort(sorted.begin(), sorted.end());
  for (int k = 0; k < n; ++k) {
    EXPECT_EQ(sorted[k], k);
  }
  sorted = q;
  std::sort(sorted.begin(), sorted.end());
  for (int k = 0; k < n; ++k) {
    EXPECT_EQ(sorted[k], k);
  }
  std::set<std::set<int>> columnBlocks, rowBlocks, expectedRows;
  std::vector<int> blockOfRow(n), blockOfCol(n);
  // Block b covers positions r[b] to r[b + 1] - 1 of p for its rows, and s[b] to s[b + 1] - 1 of q
  // for its columns.
  for (int b = 0; b < D->nb; ++b) {
    std::set<int> rowsOfBlock, colsOfBlock;
    for (int k = D->r[b]; k < D->r[b + 1]; ++k) {
      rowsOfBlock.insert(D->p[k]);
      blockOfRow[D->p[k]] = b;
    }
    for (int k = D->s[b]; k < D->s[b + 1]; ++k) {
      colsOfBlock.insert(D->q[k]);
      blockOfCol[D->q[k]] = b;
    }
    columnBlocks.insert(colsOfBlock);
    rowBlocks.insert(rowsOfBlock);
  }
  for (const auto& c : components) {
    std::set<int> rowsOfComponent;
    for (int j : c) {
      // Components are numbered as in B, so rows need pi: component {0, 3} owns rows 4 and 2 of A.
      rowsOfComponent.insert(pi[j]);
    }
    expectedRows.insert(rowsOfComponent);
  }
  // Comparing sets leaves the block order open; the triangular check below constrains it.
  EXPECT_EQ(columnBlocks, components);
  EXPECT_EQ(rowBlocks, expectedRows);
  // A(p, q) is block upper triangular.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (Ad[i][j] != 0.0) {
        EXPECT_LE(blockOfRow[i], blockOfCol[j]);
      }
    }
  }
  // The decomposition belongs to the caller and is released with CSparse's own function.
  cs_dfree(D);
}

TEST(CsCscMatrix, HorzcatAppendsColumns)
{
  const Dense left = {{1, 0}, {0, 2}, {3, 0}};
  const Dense right = {{0, 4, 0}, {5, 0, 6}, {0, 0, 7}};
  auto A = fromDense(left);
  // The appended matrix is a temporary that dies with this statement, so the reads below need its
  // entries to have been copied.
  A->horzcat_in_place(fromDense(right));
  const cs_sparse* S = A->get_matrix_ptr();
  EXPECT_EQ(S->m, 3);
  EXPECT_EQ(S->n, 5);
  const Dense d = cscToDense(S);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 5; ++j) {
      EXPECT_EQ(d[i][j], j < 2 ? left[i][j] : right[i][j - 2]);
    }
  }
  std::vector<double> col(3);
  A->extractColumn(4, col.data(), 3);
  EXPECT_EQ(col, (std::vector<double>{0.0, 6.0, 7.0}));

  // Fewer rows fit; appending a matrix to itself doubles it.
  auto B = fromDense({{1, 2}, {0, 3}});
  B->horzcat_in_place(fromDense({{4}}));
  EXPECT_EQ(cscToDense(B->get_matrix_ptr()), (Dense{{1, 2, 4}, {0, 3, 0}}));
  // Source and target are the same object here, so the copy must go by the three columns present
  // before the append.
  B->horzcat_in_place(B);
  EXPECT_EQ(cscToDense(B->get_matrix_ptr()), (Dense{{1, 2, 4, 1, 2, 4}, {0, 3, 0, 0, 3, 0}}));
  EXPECT_EQ(B->getMatrixRank(), 2);
}

TEST(CsCscMatrix, HorzcatRejectsTallerMatricesAndFailedGrowth)
{
  auto A = fromDense({{1, 0}, {0, 2}});
  const Dense before = cscToDense(A->get_matrix_ptr());
  EXPECT_EQ(messageOf([&] { A->horzcat_in_place(fromDense({{1}, {2}, {3}})); }),
            "MatrixException: Function horzcat_in_place not possible on given matrices - "
            "appended matrix has more rows: \nthis matrix: 2 rows\nappended matrix: 3 rows\n");
  EXPECT_THROW(A->horzcat_in_place(fromDense({{1}, {2}, {3}})), MatricesNotCompatibleException);
  EXPECT_EQ(A->get_matrix_ptr()->n, 2);
  // The row check must come before the first change, since a rejected append leaves size and
  // contents as they were.
  EXPECT_EQ(cscToDense(A->get_matrix_ptr()), before);

  // A capacity that cannot be represented is reported, and the matrix stays as it was.
  cs_sparse* S = A->get_matrix_ptr();
  const int capacity = S->nzmax;
  // Raising nzmax only falsifies the recorded capacity and allocates nothing. The real value is
  // put back below, before the matrix grows again.
  S->nzmax = INT_MAX;
  EXPECT_THROW(A->horzcat_in_place(fromDense({{1}, {1}})), std::bad_alloc);
  S->nzmax = capacity;
  EXPECT_EQ(S->n, 2);
  EXPECT_EQ(S->p[2], 2);
  EXPECT_EQ(cscToDense(S), before);
  // A normal append after the failure shows that the matrix is still usable.
  A->horzcat_in_place(fromDense({{0}, {5}}));
  EXPECT_EQ(cscToDense(A->get_matrix_ptr()), (Dense{{1, 0, 0}, {0, 2, 5}}));
}
