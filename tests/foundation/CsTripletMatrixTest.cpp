/*
 * Exercises the triplet wrapper and its row-sorted variant: construction, lookup, slicing,
 * stacking, transposing and conversion to and from compressed form. Tests build matrices from
 * Entry lists with make and read them back with entriesOf, which exposes storage order and
 * duplicates, or as dense tables, which show only the mathematical content. Many cases run on both
 * kinds through the same base pointer, where the sorted kind must also hand back sorted results.
 * Ownership follows the constructor's boolean, and tests that keep a structure free it themselves
 * or pass it to a later owner.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/CSparse.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "foundation/MatrixException.hpp"
#include "MatrixTestSupport.hpp"

using matrix_test::Dense;
using matrix_test::tripletToDense;

namespace {

// One stored triplet. The defaulted comparison is exact on the value too, so comparing entry lists
// also checks bit-for-bit copying order by order, without a tolerance.
struct Entry {
  int row;
  int col;
  double value;
  bool operator==(const Entry&) const = default;
};

// Lists the entries in storage order, duplicates included. It expects triplet form, where p holds
// column indices and nz the count; in a compressed structure nz is -1 and the list would be empty.
// A pattern without values reads as 0.0.
std::vector<Entry> entriesOf(const cs_sparse* A)
{
  std::vector<Entry> out;
  for (int k = 0; k < A->nz; ++k) {
    out.push_back({A->i[k], A->p[k], A->x ? A->x[k] : 0.0});
  }
  return out;
}

// M selects the class to construct, while the result is a base pointer for both kinds, so a test
// can run the same calls on either.
template <typename M = CsTripletMatrix>
std::shared_ptr<CsTripletMatrix> make(int m, int n, const std::vector<Entry>& e)
{
  std::vector<int> r, c;
  std::vector<double> v;
  for (const auto& x : e) {
    r.push_back(x.row);
    c.push_back(x.col);
    v.push_back(x.value);
  }
  return std::make_shared<M>(m, n, static_cast<int>(e.size()), r.data(), c.data(), v.data());
}

// Random matrix with distinct positions in random storage order.
std::vector<Entry> randomEntries(int m, int n, int count, unsigned seed)
{
  // The count must not exceed m * n, or the loop below would never find enough free positions.
  // Positions are distinct so that a lookup has only one possible answer.
  matrix_test::Lcg rng(seed);
  std::set<std::pair<int, int>> used;
  std::vector<Entry> e;
  while (static_cast<int>(e.size()) < count) {
    // Row and column are drawn in separate statements to fix their order; as arguments of one call
    // they could be drawn either way round.
    const int r = rng.below(m);
    const int c = rng.below(n);
    if (used.insert({r, c}).second) {
      e.push_back({r, c, rng.next()});
    }
  }
  return e;
}

} // namespace

using matrix_test::messageOf;

TEST(CsTripletMatrix, ConstructionCopiesTripletsInOrder)
{
  const int rows[] = {2, 0, 1};
  const int cols[] = {1, 3, 0};
  const double vals[] = {1.5, -2.0, 4.0};
  CsTripletMatrix A(3, 4, 3, rows, cols, vals);
  const cs_sparse* S = A.get_matrix_ptr();
  EXPECT_EQ(S->m, 3);
  EXPECT_EQ(S->n, 4);
  EXPECT_EQ(S->nz, 3);
  EXPECT_GE(S->nzmax, 3);
  // Different addresses show that the matrix has arrays of its own.
  EXPECT_NE(S->i, rows);
  EXPECT_EQ(entriesOf(S), (std::vector<Entry>{{2, 1, 1.5}, {0, 3, -2.0}, {1, 0, 4.0}}));

  CsTripletMatrix empty;
  EXPECT_EQ(empty.get_matrix_ptr()->m, 0);
  EXPECT_EQ(empty.get_matrix_ptr()->n, 0);
  EXPECT_EQ(empty.get_matrix_ptr()->nz, 0);
  // Even without entries the capacity is 1, and the value array exists.
  EXPECT_EQ(empty.get_matrix_ptr()->nzmax, 1);
  EXPECT_NE(empty.get_matrix_ptr()->x, nullptr);

  // With a count of 0 the index arrays may be null.
  CsTripletMatrix none(2, 2, 0, nullptr, nullptr, vals);
  EXPECT_EQ(none.get_matrix_ptr()->nz, 0);
  EXPECT_EQ(none.get_matrix_ptr()->nzmax, 1);

  // A null value array produces a pattern-only matrix.
  CsTripletMatrix pattern(3, 4, 3, rows, cols, nullptr);
  EXPECT_EQ(pattern.get_matrix_ptr()->x, nullptr);
  EXPECT_EQ(pattern.getValue(2, 1), 0.0);
  // The position is looked up before the value array is checked: (2, 1) is stored and fails for
  // lack of values, whereas (2, 2) is reported as missing from the structure.
  EXPECT_THROW(pattern.setValue(2, 1, 1.0), MatrixNotInitializedException);
  EXPECT_THROW(pattern.setValue(2, 2, 1.0), EntryNotInSparseStructureException);

  EXPECT_THROW(CsTripletMatrix(2, 2, -1, rows, cols, vals), std::invalid_argument);
}

TEST(CsTripletMatrix, LookupTakesTheFirstMatchingEntry)
{
  // Position (0, 0) is stored twice, as 1.0 and 3.0. Both reading and writing stop at the first
  // one, so the 3.0 survives the write of 5.0.
  auto A = make(2, 3, {{0, 0, 1.0}, {1, 2, 2.0}, {0, 0, 3.0}});
  EXPECT_EQ(A->getValue(0, 0), 1.0);
  EXPECT_EQ(A->getValue(1, 2), 2.0);
  A->setValue(0, 0, 5.0);
  EXPECT_EQ(entriesOf(A->get_matrix_ptr()),
            (std::vector<Entry>{{0, 0, 5.0}, {1, 2, 2.0}, {0, 0, 3.0}}));
  // Absent positions, inside or outside the dimensions, read as 0.0 and cannot be written.
  for (auto [r, c] : {std::pair{1, 1}, {5, 5}, {-1, 0}, {0, -3}}) {
    SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c));
    EXPECT_EQ(A->getValue(r, c), 0.0);
    EXPECT_EQ(messageOf([&] { A->setValue(r, c, 9.0); }),
              "MatrixException: The given point could not be found in the sparsity structure:(" +
                  std::to_string(r) + "," + std::to_string(c) + ")");
  }
  EXPECT_THROW(A->setValue(1, 1, 9.0), EntryNotInSparseStructureException);
  // Refused writes must neither add an entry nor alter an existing one.
  EXPECT_EQ(entriesOf(A->get_matrix_ptr()),
            (std::vector<Entry>{{0, 0, 5.0}, {1, 2, 2.0}, {0, 0, 3.0}}));
}

TEST(SortedCsTripletMatrix, SortsStablyAndFindsEveryEntryByBisection)
{
  // Equal keys (1,1) keep their input order.
  auto S = make<SortedCsTripletMatrix>(
      3, 3, {{2, 0, 1.0}, {1, 1, 2.0}, {0, 2, 3.0}, {1, 1, 4.0}, {0, 0, 5.0}, {1, 0, 6.0}});
  // Entries are ordered by row, then by column. The pair at (1, 1) stays as 2.0 before 4.0, which
  // an unstable sort would not guarantee.
  EXPECT_EQ(entriesOf(S->get_matrix_ptr()),
            (std::vector<Entry>{
                {0, 0, 5.0}, {0, 2, 3.0}, {1, 0, 6.0}, {1, 1, 2.0}, {1, 1, 4.0}, {2, 0, 1.0}}));

  // A larger matrix against a stable sort and a map of the stored values.
  for (unsigned seed : {1u, 7u, 42u}) {
    SCOPED_TRACE(seed);
    // 30 of the 63 positions are filled, so the probes below meet both stored and absent ones.
    const auto entries = randomEntries(7, 9, 30, seed);
    auto M = make<SortedCsTripletMatrix>(7, 9, entries);
    auto expected = entries;
    std::stable_sort(expected.begin(), expected.end(), [](const Entry& a, const Entry& b) {
      // Comparing tied pairs orders by row first and consults the column only for equal rows.
      return std::tie(a.row, a.col) < std::tie(b.row, b.col);
    });
    EXPECT_EQ(entriesOf(M->get_matrix_ptr()), expected);
    std::map<std::pair<int, int>, double> stored;
    for (const auto& e : entries) {
      stored[{e.row, e.col}] = e.value;
    }
    // The ranges reach one step beyond the matrix on each side, so the bisection is also asked for
    // keys before its first and after its last entry.
    for (int r = -1; r <= 7; ++r) {
      for (int c = -1; c <= 9; ++c) {
        const auto it = stored.find({r, c});
        if (it != stored.end()) {
          EXPECT_EQ(M->getValue(r, c), it->second);
          // The new values differ between positions, such as 123.0 for (2, 3). A write landing on
          // the wrong entry would show when that entry is read.
          M->setValue(r, c, 100.0 + r * 10 + c);
          EXPECT_EQ(M->getValue(r, c), 100.0 + r * 10 + c);
        } else {
          EXPECT_EQ(M->getValue(r, c), 0.0);
          EXPECT_THROW(M->setValue(r, c, 1.0), EntryNotInSparseStructureException);
        }
      }
    }
  }

  // One entry and none are the smallest ranges a bisection can start from.
  auto single = make<SortedCsTripletMatrix>(2, 2, {{1, 1, 3.0}});
  EXPECT_EQ(single->getValue(1, 1), 3.0);
  EXPECT_EQ(single->getValue(0, 0), 0.0);
  auto none = make<SortedCsTripletMatrix>(2, 2, {});
  EXPECT_EQ(none->getValue(0, 0), 0.0);
  EXPECT_THROW(none->setValue(0, 0, 1.0), EntryNotInSparseStructureException);
}

TEST(SortedCsTripletMatrix, SortingAWrappedStructureReordersTheCallersArrays)
{
  cs_sparse* T = cs_spalloc(2, 2, 3, 1, 1);
  cs_entry(T, 1, 1, 1.0);
  cs_entry(T, 0, 1, 2.0);
  cs_entry(T, 1, 0, 3.0);
  {
    // Wrapping without ownership makes no copy, so the sort works on T's own arrays and its effect
    // outlasts the wrapper.
    SortedCsTripletMatrix S(T, false);
    EXPECT_EQ(S.get_matrix_ptr(), T);
  }
  EXPECT_EQ(entriesOf(T), (std::vector<Entry>{{0, 1, 2.0}, {1, 0, 3.0}, {1, 1, 1.0}}));
  // S did not own T, which leaves the release to this test.
  cs_spfree(T);
}

TEST(CsTripletMatrix, SlicesRenumberRowsAndColumnsAsADenseSelection)
{
  auto A = make(3, 3,
                {{0, 1, 1.0}, {2, 1, 2.0}, {1, 1, 3.0}, {2, 0, 4.0}, {0, 0, 5.0}, {2, 2, 6.0}});
  // A list gives the new order: old row 2 becomes row 0 and old row 0 becomes row 1. So (0, 1,
  // 1.0) turns into (1, 0, 1.0), and (2, 1, 2.0) into (0, 0, 2.0).
  const int rows[] = {2, 0};
  const int cols[] = {1};
  auto S = A->get_matrix_slices(2, rows, 1, cols);
  EXPECT_EQ(S->get_matrix_ptr()->m, 2);
  EXPECT_EQ(S->get_matrix_ptr()->n, 1);
  // The plain kind keeps the storage order of the source, not the order of the row list.
  EXPECT_EQ(entriesOf(S->get_matrix_ptr()), (std::vector<Entry>{{1, 0, 1.0}, {0, 0, 2.0}}));

  // Random matrices and lists against the dense selection, for both kinds.
  for (unsigned seed : {3u, 11u}) {
    const auto entries = randomEntries(6, 8, 25, seed);
    // Neither list ascends, so renumbering breaks the row order and the sorted kind has to restore
    // it.
    const int rowList[] = {5, 1, 3, 0};
    const int colList[] = {7, 2, 0, 4, 6};
    for (bool sorted : {false, true}) {
      SCOPED_TRACE(std::to_string(seed) + (sorted ? " sorted" : " unsorted"));
      auto M = sorted ? make<SortedCsTripletMatrix>(6, 8, entries) : make(6, 8, entries);
      auto X = M->get_matrix_slices(4, rowList, 5, colList);
      // A slice has the same kind as its source.
      EXPECT_EQ(dynamic_cast<SortedCsTripletMatrix*>(X.get()) != nullptr, sorted);
      const Dense full = tripletToDense(M->get_matrix_ptr());
      const Dense part = tripletToDense(X->get_matrix_ptr());
      ASSERT_EQ(part.size(), 4u);
      ASSERT_EQ(part[0].size(), 5u);
      for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 5; ++b) {
          EXPECT_EQ(part[a][b], full[rowList[a]][colList[b]]);
        }
      }
      int expectedCount = 0;
      for (const auto& e : entries) {
        // Both counts must be positive for an entry to be selected; the boolean then adds 0 or 1.
        expectedCount += std::count(rowList, rowList + 4, e.row) > 0 &&
                         std::count(colList, colList + 5, e.col) > 0;
      }
      // The dense comparison cannot see surplus entries that hold 0.0, so the stored count is
      // checked as well.
      EXPECT_EQ(X->get_matrix_ptr()->nz, expectedCount);
      if (sorted) {
        const auto got = entriesOf(X->get_matrix_ptr());
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const Entry& a, const Entry& b) {
          return std::tie(a.row, a.col) < std::tie(b.row, b.col);
        }));
      }
    }
  }

  // A row listed twice maps to its last position; an empty selection has a value array.
  const int twice[] = {0, 2, 0};
  const int all[] = {0, 1, 2};
  auto D = A->get_matrix_slices(3, twice, 3, all);
  EXPECT_EQ(D->getValue(2, 1), 1.0);
  EXPECT_EQ(D->getValue(0, 1), 0.0);
  EXPECT_EQ(D->getValue(1, 2), 6.0);
  // Counts of 0 select nothing, although the lists themselves are not empty.
  auto E = A->get_matrix_slices(0, rows, 0, cols);
  EXPECT_EQ(E->get_matrix_ptr()->nz, 0);
  EXPECT_NE(E->get_matrix_ptr()->x, nullptr);
}

TEST(CsTripletMatrix, SlicesRejectIndicesOutsideTheMatrix)
{
  auto A = make(3, 4, {{0, 0, 1.0}, {2, 3, 2.0}});
  auto S = make<SortedCsTripletMatrix>(3, 4, {{0, 0, 1.0}, {2, 3, 2.0}});
  const int goodRows[] = {0, 2};
  const int goodCols[] = {3};
  // The first index is valid and the second equals the row count, the smallest one out of range.
  // The message must name 3, the offending index.
  const int badRow[] = {0, 3};
  const int negRow[] = {-1};
  const int badCol[] = {4};
  for (const auto& M : {A, S}) {
    EXPECT_EQ(messageOf([&] { M->get_matrix_slices(2, badRow, 1, goodCols); }),
              "MatrixException: Function get_matrix_slices not possible on given matrix - row "
              "index out of range: \nrow index: 3\nrows of matrix: 3\n");
    EXPECT_EQ(messageOf([&] { M->get_matrix_slices(1, negRow, 1, goodCols); }),
              "MatrixException: Function get_matrix_slices not possible on given matrix - row "
              "index out of range: \nrow index: -1\nrows of matrix: 3\n");
    EXPECT_EQ(messageOf([&] { M->get_matrix_slices(2, goodRows, 1, badCol); }),
              "MatrixException: Function get_matrix_slices not possible on given matrix - column "
              "index out of range: \ncolumn index: 4\ncolumns of matrix: 4\n");
    EXPECT_THROW(M->get_matrix_slices(2, badRow, 1, goodCols), MatricesNotCompatibleException);
    // Negative counts are reported as a length error, not as an index out of range.
    EXPECT_THROW(M->get_matrix_slices(-1, goodRows, 1, goodCols), std::length_error);
    EXPECT_THROW(M->get_matrix_slices_keep_size(2, goodRows, -2, goodCols), std::length_error);
    // The size-keeping selection compares indices only: outside ones select nothing.
    auto K = M->get_matrix_slices_keep_size(2, badRow, 1, badCol);
    // Row 0 of the list does occur in the matrix, but no entry has column 4, so nothing passes
    // both conditions.
    EXPECT_EQ(K->get_matrix_ptr()->nz, 0);
  }
}

TEST(CsTripletMatrix, SlicesKeepingTheSizeKeepPositionsAndOrder)
{
  const auto entries = randomEntries(5, 6, 18, 5);
  const int rows[] = {4, 1, 2};
  const int cols[] = {0, 5, 3, 2};
  for (bool sorted : {false, true}) {
    SCOPED_TRACE(sorted);
    auto M = sorted ? make<SortedCsTripletMatrix>(5, 6, entries) : make(5, 6, entries);
    auto K = M->get_matrix_slices_keep_size(3, rows, 4, cols);
    EXPECT_EQ(dynamic_cast<SortedCsTripletMatrix*>(K.get()) != nullptr, sorted);
    EXPECT_EQ(K->get_matrix_ptr()->m, 5);
    EXPECT_EQ(K->get_matrix_ptr()->n, 6);
    std::vector<Entry> expected;
    // The expectation filters M's stored entries instead of the input list, so it follows the
    // sorted order when M is sorted.
    for (const auto& e : entriesOf(M->get_matrix_ptr())) {
      if (std::count(rows, rows + 3, e.row) && std::count(cols, cols + 4, e.col)) {
        expected.push_back(e);
      }
    }
    // An empty selection would make the comparison below pass without testing anything.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(entriesOf(K->get_matrix_ptr()), expected);
  }
  auto A = make(3, 3, {{0, 0, 1.0}});
  // Index 1 is used as row and column, which misses the only entry at (0, 0). The result keeps the
  // 3 x 3 size and has a value array.
  const int r[] = {1};
  auto none = A->get_matrix_slices_keep_size(1, r, 1, r);
  EXPECT_EQ(none->get_matrix_ptr()->m, 3);
  EXPECT_EQ(none->get_matrix_ptr()->n, 3);
  EXPECT_EQ(none->get_matrix_ptr()->nz, 0);
  EXPECT_NE(none->get_matrix_ptr()->x, nullptr);
}

TEST(CsTripletMatrix, VertcatStacksAndChecksColumns)
{
  auto top = make(2, 3, {{0, 1, 1.0}, {1, 0, 2.0}});
  auto bottom = make(4, 3, {{3, 2, 3.0}, {0, 0, 4.0}, {2, 1, 5.0}});
  // Rows of the lower matrix move down by the two rows of the upper one, so (3, 2) becomes (5, 2).
  // Its entries follow those of the upper matrix in their own order.
  auto V = top->vertcat(bottom);
  EXPECT_EQ(V->get_matrix_ptr()->m, 6);
  EXPECT_EQ(V->get_matrix_ptr()->n, 3);
  EXPECT_EQ(entriesOf(V->get_matrix_ptr()),
            (std::vector<Entry>{{0, 1, 1.0}, {1, 0, 2.0}, {5, 2, 3.0}, {2, 0, 4.0}, {4, 1, 5.0}}));
  const Dense d = tripletToDense(V->get_matrix_ptr());
  const Dense dt = tripletToDense(top->get_matrix_ptr());
  const Dense db = tripletToDense(bottom->get_matrix_ptr());
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(d[r][c], r < 2 ? dt[r][c] : db[r - 2][c]);
    }
  }

  auto wide = make(2, 4, {{0, 0, 1.0}});
  const std::string incompatible =
      "MatrixException: Function vertcat not possible on given matrices - column dimensions do "
      "not match: \nthis matrix: 3 columns\nappended matrix: 4 colums\n";
  EXPECT_EQ(messageOf([&] { top->vertcat(wide); }), incompatible);
  EXPECT_THROW(top->vertcat(wide), MatricesNotCompatibleException);

  auto sortedTop = make<SortedCsTripletMatrix>(2, 3, {{1, 2, 1.0}, {0, 1, 2.0}});
  // The appended matrix is of the plain kind and out of order. The result follows the kind of the
  // upper matrix and is sorted again, which puts (2, 0) before (2, 2).
  auto SV = sortedTop->vertcat(make(1, 3, {{0, 2, 7.0}, {0, 0, 8.0}}));
  ASSERT_NE(dynamic_cast<SortedCsTripletMatrix*>(SV.get()), nullptr);
  EXPECT_EQ(entriesOf(SV->get_matrix_ptr()),
            (std::vector<Entry>{{0, 1, 2.0}, {1, 2, 1.0}, {2, 0, 8.0}, {2, 2, 7.0}}));
  EXPECT_EQ(messageOf([&] { sortedTop->vertcat(wide); }), incompatible);

  auto nullMatrix = std::make_shared<CsTripletMatrix>(nullptr, true);
  // A matrix without a structure is reported with a different message depending on whether it is
  // the one called or the argument.
  EXPECT_EQ(messageOf([&] { nullMatrix->vertcat(top); }),
            "MatrixException: Matrix has not been properly initialized (cs struct is Null "
            "pointer");
  for (const auto& M : {top, sortedTop}) {
    EXPECT_EQ(messageOf([&] { M->vertcat(nullMatrix); }),
              "MatrixException: Argument for function vertcat has not been initialized");
    EXPECT_THROW(M->vertcat(nullMatrix), MatrixNotInitializedException);
  }

  auto e1 = make(1, 2, {});
  auto e2 = make(2, 2, {});
  auto E = e1->vertcat(e2);
  EXPECT_EQ(E->get_matrix_ptr()->m, 3);
  EXPECT_EQ(E->get_matrix_ptr()->nz, 0);
  // Stacking two matrices without entries leaves no value array, unlike the empty slices above,
  // which have one.
  EXPECT_EQ(E->get_matrix_ptr()->x, nullptr);
}

TEST(CsTripletMatrix, SetSubMatrixWritesAtOffsetsAndStopsAtTheFirstMissingEntry)
{
  for (bool sorted : {false, true}) {
    SCOPED_TRACE(sorted);
    // Submatrix writes cannot create entries, so the target positions are stored in advance with
    // 0.0.
    const std::vector<Entry> big = {{1, 2, 0.0}, {2, 3, 0.0}, {1, 3, 0.0}, {0, 0, 0.0}};
    auto M = sorted ? make<SortedCsTripletMatrix>(3, 4, big) : make(3, 4, big);
    // The offsets 1 and 2 are added to row and column: (0, 0) goes to (1, 2), (1, 1) to (2, 3) and
    // (0, 1) to (1, 3).
    M->setSubMatrix(make(2, 2, {{0, 0, 1.0}, {1, 1, 2.0}, {0, 1, 3.0}}), 1, 2);
    EXPECT_EQ(M->getValue(1, 2), 1.0);
    EXPECT_EQ(M->getValue(2, 3), 2.0);
    EXPECT_EQ(M->getValue(1, 3), 3.0);
    EXPECT_EQ(M->getValue(0, 0), 0.0);

    EXPECT_EQ(messageOf([&] {
                // Entries are written in storage order. The first reaches (1, 2), the second needs
                // (2, 2), which is not stored, and the third is never tried.
                M->setSubMatrix(make(2, 2, {{0, 0, 7.0}, {1, 0, 8.0}, {1, 1, 9.0}}), 1, 2);
              }),
              "MatrixException: The given point could not be found in the sparsity structure:(2,2)");
    // There is no rollback: the 7.0 written before the exception stays, while (2, 3) still has its
    // earlier 2.0.
    EXPECT_EQ(M->getValue(1, 2), 7.0);
    EXPECT_EQ(M->getValue(2, 3), 2.0);
  }
}

TEST(CsTripletMatrix, TransposeInPlaceExchangesIndicesWithoutReordering)
{
  const auto entries = randomEntries(4, 6, 12, 9);
  auto A = make(4, 6, entries);
  const Dense before = tripletToDense(A->get_matrix_ptr());
  A->transpose_in_place();
  EXPECT_EQ(A->get_matrix_ptr()->m, 6);
  EXPECT_EQ(A->get_matrix_ptr()->n, 4);
  const Dense t = tripletToDense(A->get_matrix_ptr());
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 6; ++c) {
      // The dense comparison checks the mathematics; entry order is checked after the second
      // transposition.
      EXPECT_EQ(t[c][r], before[r][c]);
    }
  }
  // Transposing twice must restore the exact entry list, which holds only because entries are not
  // moved.
  A->transpose_in_place();
  EXPECT_EQ(entriesOf(A->get_matrix_ptr()), entries);
  EXPECT_EQ(A->get_matrix_ptr()->m, 4);

  // This also goes for the sorted kind: after the exchange the first entry is (1, 0) and the
  // second (0, 1), so row order no longer holds.
  auto S = make<SortedCsTripletMatrix>(2, 2, {{0, 1, 1.0}, {1, 0, 2.0}, {1, 1, 3.0}});
  S->transpose_in_place();
  EXPECT_EQ(entriesOf(S->get_matrix_ptr()),
            (std::vector<Entry>{{1, 0, 1.0}, {0, 1, 2.0}, {1, 1, 3.0}}));
}

TEST(CsTripletMatrix, CompressKeepsDuplicatesAndTripletOrderWithinColumns)
{
  auto A = make(3, 3, {{2, 1, 1.0}, {0, 1, 2.0}, {1, 0, 3.0}, {2, 1, 4.0}, {0, 2, 5.0}});
  auto C = A->compress();
  const cs_sparse* S = C->get_matrix_ptr();
  EXPECT_EQ(S->nz, -1);
  EXPECT_EQ(S->m, 3);
  EXPECT_EQ(S->n, 3);
  // Columns 0, 1 and 2 hold 1, 3 and 1 entries, whose running sums give the pointers 0, 1, 4 and
  // 5.
  EXPECT_EQ(std::vector<int>(S->p, S->p + 4), (std::vector<int>{0, 1, 4, 5}));
  // Column 1 lists rows 2, 0, 2 as they came. Rows are not sorted, and the repeated (2, 1) is not
  // summed: 1.0 and 4.0 stay separate.
  EXPECT_EQ(std::vector<int>(S->i, S->i + 5), (std::vector<int>{1, 2, 0, 2, 0}));
  EXPECT_EQ(std::vector<double>(S->x, S->x + 5), (std::vector<double>{3.0, 1.0, 2.0, 4.0, 5.0}));
  EXPECT_EQ(matrix_test::cscToDense(S), tripletToDense(A->get_matrix_ptr()));
  // The source is unchanged and independent of the copy.
  S->x[0] = 100.0;
  EXPECT_EQ(A->getValue(1, 0), 3.0);

  auto nullMatrix = std::make_shared<CsTripletMatrix>(nullptr, false);
  EXPECT_THROW(nullMatrix->compress(), MatrixNotInitializedException);
}

TEST(CsTripletMatrix, WrapsTripletsAndDecompressesCompressedStructures)
{
  cs_sparse* T = cs_spalloc(3, 2, 4, 1, 1);
  cs_entry(T, 2, 1, 1.0);
  cs_entry(T, 0, 0, 2.0);
  cs_entry(T, 1, 1, 3.0);
  {
    CsTripletMatrix view(T, false);
    EXPECT_EQ(view.get_matrix_ptr(), T);
    // The view shares T's arrays, so this write reaches the third entry of T itself, as the check
    // after the scope shows.
    view.setValue(1, 1, 30.0);
  }
  EXPECT_EQ(T->x[2], 30.0);
  cs_sparse* C = cs_compress(T);
  {
    // A compressed structure cannot be wrapped directly in triplet form. It is expanded into a new
    // one even when ownership is refused, and C stays with the caller.
    CsTripletMatrix copy(C, false);
    EXPECT_NE(copy.get_matrix_ptr(), C);
    EXPECT_EQ(copy.get_matrix_ptr()->nz, 3);
    // Expansion goes column by column, so (0, 0) comes first, followed by column 1 in its stored
    // order.
    EXPECT_EQ(entriesOf(copy.get_matrix_ptr()),
              (std::vector<Entry>{{0, 0, 2.0}, {2, 1, 1.0}, {1, 1, 30.0}}));
    // Unlike the view above, the copy is separate, and C still has 2.0 after this write.
    copy.setValue(0, 0, -1.0);
    EXPECT_EQ(C->x[0], 2.0);
  }
  // C is still intact and owned by this test; an owning wrap takes over T.
  EXPECT_EQ(matrix_test::cscToDense(C), tripletToDense(T));
  {
    // With ownership C passes to the wrapper, although the wrapper works on an expanded triplet,
    // so C must not be used or freed here again.
    CsTripletMatrix owner(C, true);
    EXPECT_EQ(tripletToDense(owner.get_matrix_ptr()), tripletToDense(T));
  }
  { CsTripletMatrix owner(T, true); }

  cs_sparse* P = cs_spalloc(2, 2, 2, 0, 0);  // compressed, pattern only, no entries
  // cs_spalloc does not initialise the column pointers; setting them to 0 makes both columns
  // empty.
  P->p[0] = P->p[1] = P->p[2] = 0;
  // The expanded structure belongs to the caller. It has no value array, as its source has none,
  // and a capacity of 1 despite having no entries.
  cs_sparse* D = decompress(P);
  EXPECT_EQ(D->nz, 0);
  EXPECT_EQ(D->x, nullptr);
  EXPECT_EQ(D->nzmax, 1);
  cs_spfree(D);
  cs_spfree(P);
  EXPECT_EQ(decompress(nullptr), nullptr);

  CsTripletMatrix nullMatrix(nullptr, true);
  EXPECT_EQ(nullMatrix.get_matrix_ptr(), nullptr);
  // Without a structure, lookups behave as in an empty matrix: reading gives 0.0 and writing
  // reports a missing entry, whereas compress and vertcat report an uninitialised matrix.
  EXPECT_EQ(nullMatrix.getValue(0, 0), 0.0);
  EXPECT_THROW(nullMatrix.setValue(0, 0, 1.0), EntryNotInSparseStructureException);
}
