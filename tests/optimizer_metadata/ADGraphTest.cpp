// The reverse-mode tape: node records of the operations, first and second derivatives of
// expressions against closed forms and finite differences, the per-node search trees, clearing
// and the thread-local active tape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "optimizer_metadata/ADGraph.hpp"

using had::AReal;

namespace
{
// A tape made active for the lifetime of the object.
struct ActiveTape
{
  had::ADGraph tape;
  // NewAReal and PropagateAdjoint are called without a tape argument, so this pointer is what ties
  // them to the tape. It must be set before the first input is created.
  ActiveTape() { had::g_ADGraph = &tape; }
  // Resets to null and not to the tape that was active before, so only one ActiveTape may live on
  // a thread at a time. differentiate makes its own and is therefore called only where no other is
  // in scope.
  ~ActiveTape() { had::g_ADGraph = nullptr; }
};

using Expression = std::function<AReal(std::vector<AReal> const&)>;

// Value, gradient and Hessian of f at x from one sweep with the given seed.
struct Derivatives
{
  double value;
  std::vector<double> gradient;
  std::vector<std::vector<double>> hessian;
};

// The inputs become the first nodes of a fresh tape, f records its operations behind them, and one
// backward sweep from the result fills the first and second derivatives. Everything is copied into
// plain doubles before the tape goes out of scope.
Derivatives differentiate(Expression const& f, std::vector<double> const& x, double seed = 1.0)
{
  ActiveTape t;
  std::vector<AReal> inputs;
  for (double v : x) {
    inputs.push_back(had::NewAReal(v));
  }
  const AReal y = f(inputs);
  // The seed has to be in place before the sweep. Gradient and Hessian both come out multiplied by
  // it, while the value does not.
  t.tape.nodes[y.index].adjoint = seed;
  had::PropagateAdjoint();
  Derivatives d{y.value, {}, {}};
  for (AReal const& in : inputs) {
    d.gradient.push_back(t.tape.nodes[in.index].adjoint);
  }
  for (AReal const& a : inputs) {
    std::vector<double> row;
    for (AReal const& b : inputs) {
      // Both (a, b) and (b, a) are looked up, so the callers' comparisons also cover the symmetry
      // of the stored second derivatives.
      row.push_back(t.tape.secondOrder(a.index, b.index));
    }
    d.hessian.push_back(row);
  }
  return d;
}

// A quadratic penalty as the input conversion builds them: sum_i b_i d_i + sum_ij d_j d_i A_ij + c
// per row, d = x - xRef.
AReal quadratic(std::vector<AReal> const& x, std::vector<std::vector<double>> const& A, std::vector<double> const& b,
                std::vector<double> const& xRef, double c)
{
  // The running sum starts as a leaf of its own. It is not among the inputs, so its adjoint is
  // never read.
  AReal total = had::NewAReal(0.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    total = total + (x[i] - xRef[i]) * b[i];
    for (std::size_t j = 0; j < x.size(); ++j) {
      // For i == j the two differences are separate nodes over the same input, so the square's
      // curvature arises from a product of distinct nodes. With d = 1 and A = 2 the term is 1 * (1
      // * 2) = 2.
      total = total + (x[j] - xRef[j]) * ((x[i] - xRef[i]) * A[i][j]);
    }
    // Added inside the row loop, so three inputs contribute 3c in total.
    total = total + c;
  }
  return total;
}
} // namespace

TEST(ADGraph, NodesRecordOperandsAndPartials)
{
  ActiveTape t;
  // The declarators are evaluated in order, which makes x node 0 and y node 1; the expected
  // operand numbers below rely on it.
  const AReal x = had::NewAReal(3.0), y = had::NewAReal(-2.0);
  struct Case
  {
    std::string name;
    AReal result;
    double value;
    unsigned first, second;
    // Partials with respect to the first and second operand, then the mixed second partial. For x
    // * y at (3, -2) these are y = -2, x = 3 and 1.
    double w1, w2, c;
  };
  // Each operation appends exactly one node; a one-operand node refers to itself second.
  const std::vector<Case> cases = {
      {"x + y", x + y, 1.0, 0, 1, 1.0, 1.0, 0.0},       {"x * y", x * y, -6.0, 0, 1, -2.0, 3.0, 1.0},
      {"x + 4", x + 4.0, 7.0, 0, 4, 1.0, 0.0, 0.0},     {"x - 4", x - 4.0, -1.0, 0, 5, 1.0, 0.0, 0.0},
      {"y * 2.5", y * 2.5, -5.0, 1, 6, 2.5, 0.0, 0.0},
  };
  // Two leaves plus five operations. Braced initializers are evaluated left to right, so case k
  // owns node k + 2; reordering the cases changes the self-references 4, 5 and 6 expected above.
  ASSERT_EQ(t.tape.nodes.size(), 7u);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    Case const& c = cases[k];
    EXPECT_EQ(c.result.index, k + 2) << c.name;
    EXPECT_EQ(c.result.value, c.value) << c.name;
    had::ADNode const& node = t.tape.nodes[c.result.index];
    EXPECT_EQ(node.firstOperand, c.first) << c.name;
    EXPECT_EQ(node.secondOperand, c.second) << c.name;
    EXPECT_EQ(node.firstPartial, c.w1) << c.name;
    EXPECT_EQ(node.secondPartial, c.w2) << c.name;
    EXPECT_EQ(node.secondOrderPartial, c.c) << c.name;
    EXPECT_EQ(node.adjoint, 0.0) << c.name;
  }
  // Leaves refer to themselves.
  EXPECT_EQ(t.tape.nodes[1].firstOperand, 1u);
  EXPECT_EQ(t.tape.nodes[1].secondOperand, 1u);
}

TEST(ADGraph, DerivativesOfSmallExpressionsMatchClosedForms)
{
  struct Case
  {
    std::string name;
    Expression f;
    std::vector<double> x;
    double value;
    std::vector<double> gradient;
    std::vector<std::vector<double>> hessian;
  };
  // The expected numbers are written as the closed form at x. For example (x * x) * (x * y) is x^3
  // y, with gradient (3x^2 y, x^3) and Hessian {{6xy, 3x^2}, {3x^2, 0}}.
  const std::vector<Case> cases = {
      {"x * x", [](auto const& v) { return v[0] * v[0]; }, {3.0}, 9.0, {6.0}, {{2.0}}},
      {"x * y", [](auto const& v) { return v[0] * v[1]; }, {3.0, -2.0}, -6.0, {-2.0, 3.0}, {{0, 1}, {1, 0}}},
      {"(x - 2) * 5 + 1", [](auto const& v) { return (v[0] - 2.0) * 5.0 + 1.0; }, {4.0}, 11.0, {5.0}, {{0.0}}},
      {"x * y * z + x", [](auto const& v) { return v[0] * v[1] * v[2] + v[0]; }, {2.0, 3.0, 5.0}, 32.0,
       {16.0, 10.0, 6.0}, {{0, 5, 3}, {5, 0, 2}, {3, 2, 0}}},
      {"(x * x) * (x * y)", [](auto const& v) { return (v[0] * v[0]) * (v[0] * v[1]); }, {1.5, -2.0}, -6.75,
       {3 * 1.5 * 1.5 * -2.0, 1.5 * 1.5 * 1.5}, {{6 * 1.5 * -2.0, 3 * 1.5 * 1.5}, {3 * 1.5 * 1.5, 0.0}}},
      {"(x * x) * (x * x)", [](auto const& v) { return (v[0] * v[0]) * (v[0] * v[0]); }, {1.5}, 5.0625,
       {4 * 1.5 * 1.5 * 1.5}, {{12 * 1.5 * 1.5}}},
      // One node used as both operands, its own curvature pushed on.
      {"n * n, n = x * x", [](auto const& v) { const AReal n = v[0] * v[0]; return n * n; }, {1.5}, 5.0625,
       {4 * 1.5 * 1.5 * 1.5}, {{12 * 1.5 * 1.5}}},
      {"m * m, m = x * y", [](auto const& v) { const AReal m = v[0] * v[1]; return m * m; }, {1.5, -2.0}, 9.0,
       {2 * 1.5 * 4.0, 2 * 2.25 * -2.0}, {{2 * 4.0, 4 * 1.5 * -2.0}, {4 * 1.5 * -2.0, 2 * 2.25}}},
      {"(x + x) * (x - 1)", [](auto const& v) { return (v[0] + v[0]) * (v[0] - 1.0); }, {0.75}, -0.375,
       {4 * 0.75 - 2}, {{4.0}}},
  };
  for (Case const& c : cases) {
    // The second seed shows that both orders scale linearly with it, including its sign.
    for (double seed : {1.0, -2.5}) {
      const Derivatives d = differentiate(c.f, c.x, seed);
      EXPECT_DOUBLE_EQ(d.value, c.value) << c.name;
      for (std::size_t i = 0; i < c.x.size(); ++i) {
        EXPECT_DOUBLE_EQ(d.gradient[i], seed * c.gradient[i]) << c.name << " seed " << seed << " d/dx" << i;
        for (std::size_t j = 0; j < c.x.size(); ++j) {
          // The tolerance is absolute because several closed-form entries are 0, where a relative
          // one would allow no rounding at all.
          EXPECT_NEAR(d.hessian[i][j], seed * c.hessian[i][j], 1e-14) << c.name << " seed " << seed << " " << i << j;
        }
      }
    }
  }
}

TEST(ADGraph, QuadraticPenaltyAgainstClosedFormAndDifferences)
{
  // One-dimensional case: A = [[2]], b = [3], c = 0, xRef = [1], x = [2]: value 5, derivative 7.
  {
    const Derivatives d = differentiate(
        [](auto const& v) { return quadratic(v, {{2.0}}, {3.0}, {1.0}, 0.0); }, {2.0});
    EXPECT_DOUBLE_EQ(d.value, 5.0);
    EXPECT_DOUBLE_EQ(d.gradient[0], 7.0);
    // The Hessian is A + A^T, here 2 + 2 = 4.
    EXPECT_DOUBLE_EQ(d.hessian[0][0], 4.0);
  }
  // A is deliberately unsymmetric, so using A or 2A in place of A + A^T would give wrong numbers.
  const std::vector<std::vector<double>> A = {{2.0, -0.5, 0.3}, {0.7, 1.5, 0.0}, {-0.2, 0.4, 3.0}};
  const std::vector<double> b = {0.3, -1.0, 2.0}, xRef = {0.5, -0.25, 1.0};
  const double c = 0.125;
  auto f = [&](std::vector<AReal> const& v) { return quadratic(v, A, b, xRef, c); };
  // The same formula in plain doubles, independent of the tape; c is again added once per row.
  auto plain = [&](std::vector<double> const& x) {
    double total = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
      total += b[i] * (x[i] - xRef[i]) + c;
      for (std::size_t j = 0; j < 3; ++j) {
        total += (x[j] - xRef[j]) * (x[i] - xRef[i]) * A[i][j];
      }
    }
    return total;
  };
  const std::vector<double> x = {1.2, 0.4, -0.7};
  const Derivatives d = differentiate(f, x);
  EXPECT_NEAR(d.value, plain(x), 1e-14);
  for (std::size_t i = 0; i < 3; ++i) {
    // Closed forms: gradient b + (A + A^T) d, Hessian A + A^T.
    double g = b[i];
    for (std::size_t j = 0; j < 3; ++j) {
      // For i = 0, d = (0.7, 0.65, -1.7) gives 0.3 + 4 * 0.7 + 0.2 * 0.65 + 0.1 * (-1.7) = 3.06.
      g += (A[i][j] + A[j][i]) * (x[j] - xRef[j]);
      EXPECT_NEAR(d.hessian[i][j], A[i][j] + A[j][i], 1e-14) << i << j;
    }
    EXPECT_NEAR(d.gradient[i], g, 1e-14) << i;
    // Central differences of the values and of the tape's own gradients.
    const double h = 1e-5;
    std::vector<double> xp = x, xm = x;
    xp[i] += h;
    xm[i] -= h;
    // Central differences of a quadratic have no truncation error, so the tolerance only has to
    // cover rounding, which the division by 2h magnifies.
    EXPECT_NEAR(d.gradient[i], (plain(xp) - plain(xm)) / (2 * h), 1e-9) << i;
    const Derivatives dp = differentiate(f, xp), dm = differentiate(f, xm);
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_NEAR(d.hessian[i][j], (dp.gradient[j] - dm.gradient[j]) / (2 * h), 1e-8) << i << j;
    }
  }
}

TEST(ADGraph, SweepEdgeCases)
{
  // A result that is an input leaf keeps its seed; nothing else changes.
  {
    ActiveTape t;
    const AReal x = had::NewAReal(2.0);
    const AReal y = had::NewAReal(3.0);
    // z depends on y, not the other way round. Its own adjoint stays 0, so the product must pass
    // nothing to x or to the mixed second derivative.
    AReal z = x * y;
    (void)z;
    t.tape.nodes[y.index].adjoint = 4.0;
    had::PropagateAdjoint();
    EXPECT_EQ(t.tape.nodes[y.index].adjoint, 4.0);
    EXPECT_EQ(t.tape.nodes[x.index].adjoint, 0.0);
    EXPECT_EQ(t.tape.secondOrder(x.index, y.index), 0.0);
  }
  // A tape of one node is not swept.
  {
    ActiveTape t;
    const AReal x = had::NewAReal(2.0);
    t.tape.nodes[x.index].adjoint = 1.5;
    had::PropagateAdjoint();
    EXPECT_EQ(t.tape.nodes[x.index].adjoint, 1.5);
  }
  // After a sweep every non-leaf adjoint is 0.
  {
    ActiveTape t;
    const AReal x = had::NewAReal(2.0), y = had::NewAReal(-1.0);
    const AReal r = (x * y + 1.0) * (x - 0.5) * 3.0;
    t.tape.nodes[r.index].adjoint = 1.0;
    had::PropagateAdjoint();
    for (std::size_t k = 0; k < t.tape.nodes.size(); ++k) {
      // A leaf is recognised by naming itself as first operand.
      if (t.tape.nodes[k].firstOperand != k) {
        EXPECT_EQ(t.tape.nodes[k].adjoint, 0.0) << k;
      }
    }
    // Rules out a sweep that merely zeroes everything: the derivative by x is 3 * (-1 * 1.5 +
    // (-1)) = -7.5.
    EXPECT_NE(t.tape.nodes[x.index].adjoint, 0.0);
  }
  // A NaN seed is propagated, not skipped.
  {
    const Derivatives d = differentiate([](auto const& v) { return v[0] * v[0]; }, {3.0},
                                        std::numeric_limits<double>::quiet_NaN());
    // NaN compares unequal even to itself, so an equality check could not detect it.
    EXPECT_TRUE(std::isnan(d.gradient[0]));
    EXPECT_TRUE(std::isnan(d.hessian[0][0]));
  }
}

TEST(ADGraph, TreesFindEveryKeyWhateverTheInsertionOrder)
{
  // Ascending, descending and mixed keys build the tree from different sides. The keys within one
  // order must be distinct, because the entry count is compared with the order's length.
  const std::vector<std::vector<unsigned>> orders = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
       30, 31, 32, 33, 34, 35, 36, 37, 38, 39},
      {39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
       12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
      {17, 3, 29, 11, 0, 38, 22, 7, 31, 14, 26, 5, 35, 19, 1, 9, 33, 24, 12, 39}};
  for (auto const& order : orders) {
    had::BTree tree;
    for (unsigned k : order) {
      tree.add(k, 1.0 + k);
      // A second add to an existing key accumulates without a new entry: key 3 holds 4.0 + 0.5 =
      // 4.5. These sums are exact in binary, hence the exact comparison below.
      tree.add(k, 0.5);
    }
    EXPECT_EQ(tree.entries.size(), order.size());
    EXPECT_GE(tree.entries.capacity(), 32u);
    for (unsigned k : order) {
      EXPECT_EQ(tree.value(k), 1.5 + k) << k;
    }
    // A key that was never added reads as 0.
    EXPECT_EQ(tree.value(1000), 0.0);
    // The links form a search tree: an in-order walk from the root visits every key ascending.
    std::vector<unsigned> walk;
    // A std::function, so that the lambda can call itself by name; a negative link ends a branch.
    std::function<void(int)> visit = [&](int e) {
      if (e < 0) {
        return;
      }
      visit(tree.entries[static_cast<std::size_t>(e)].left);
      walk.push_back(tree.entries[static_cast<std::size_t>(e)].key);
      visit(tree.entries[static_cast<std::size_t>(e)].right);
    };
    visit(tree.root);
    std::vector<unsigned> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    // Equality with the sorted keys also shows that no entry is lost, doubled or unreachable from
    // the root.
    EXPECT_EQ(walk, sorted);
  }
  // Rebalancing at the root: three ascending keys make the middle one the root, one level up.
  had::BTree tree;
  // Without rebalancing, key 1 would stay the root with 2 and 3 chained to its right.
  for (unsigned k : {1u, 2u, 3u}) {
    tree.add(k, 1.0);
  }
  EXPECT_EQ(tree.entries[static_cast<std::size_t>(tree.root)].key, 2u);
  EXPECT_EQ(tree.entries[static_cast<std::size_t>(tree.root)].level, 2);
}

TEST(ADGraph, ClearingRestartsTheTapeAndKeepsTheNodeCapacity)
{
  ActiveTape t;
  AReal x = had::NewAReal(1.0);
  for (int i = 0; i < 100; ++i) {
    // Three nodes per round, 301 in all, while the values stay bounded: 1, 0.6, 0.28 and so on.
    x = (x * x) * 0.5 + 0.1;
  }
  t.tape.nodes[x.index].adjoint = 1.0;
  // Sweeping before the clear gives the second-order storage a chance to fill, so the emptiness
  // checks mean something.
  had::PropagateAdjoint();
  const std::size_t capacity = t.tape.nodes.capacity();
  t.tape.clear();
  EXPECT_TRUE(t.tape.nodes.empty());
  EXPECT_TRUE(t.tape.trees.empty());
  EXPECT_TRUE(t.tape.diagonal.empty());
  EXPECT_EQ(t.tape.nodes.capacity(), capacity);
  const AReal y = had::NewAReal(2.0);
  // Numbering restarts at 0, so an AReal from before the clear, such as x, no longer refers to its
  // own node.
  EXPECT_EQ(y.index, 0u);
  const AReal z = y * y;
  t.tape.nodes[z.index].adjoint = 1.0;
  had::PropagateAdjoint();
  // Exact values of y * y at 2; anything left over from the earlier sweep would show up in the
  // sums.
  EXPECT_EQ(t.tape.nodes[y.index].adjoint, 4.0);
  EXPECT_EQ(t.tape.secondOrder(y.index, y.index), 2.0);
}

TEST(ADGraph, EachThreadHasItsOwnActiveTape)
{
  ActiveTape t;
  const AReal x = had::NewAReal(3.0);
  // Starts non-null, so the null found later must have been read by the other thread.
  had::ADGraph* seenByOther = &t.tape;
  double otherDerivative = 0.0;
  std::thread other([&] {
    // Must be read before own is constructed, which sets this thread's pointer.
    seenByOther = had::g_ADGraph;
    ActiveTape own;
    const AReal y = had::NewAReal(5.0);
    const AReal r = y * y * y;
    own.tape.nodes[r.index].adjoint = 1.0;
    had::PropagateAdjoint();
    // The derivative of y^3 at 5 is 3 * 25 = 75.
    otherDerivative = own.tape.nodes[y.index].adjoint;
  });
  // The lambda writes to locals captured by reference, so they may only be read after the join.
  other.join();
  EXPECT_EQ(seenByOther, nullptr);
  EXPECT_EQ(otherDerivative, 75.0);
  // The other thread has set its pointer and reset it to null by now; with a shared pointer this
  // one would be null too, and y's nodes could have landed on this tape.
  EXPECT_EQ(had::g_ADGraph, &t.tape);
  EXPECT_EQ(t.tape.nodes.size(), 1u);
  EXPECT_EQ(x.index, 0u);
}
