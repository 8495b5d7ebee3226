/*
 * Checks the numeric and string helpers, mostly with small tables of inputs and expected results.
 * The cases concentrate on the edges: empty ranges, overlapping memory, tolerances just met or
 * just missed, NaN and infinity, and bytes outside ASCII. Expected values come from plain loops,
 * known polynomials or hand-worked numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "foundation/UtilityFunctions.hpp"

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
} // namespace

TEST(UtilityFunctions, BlasKernelsMatchPlainLoops)
{
  const unsigned n = 1000;
  utils::Array<double> x(n, 0.0);
  // The target is three elements longer than x, so that a kernel running over y's length instead
  // of x's would be noticed.
  utils::Array<double> y(n + 3, 0.0);
  for (unsigned k = 0; k < n; ++k) {
    x.data[k] = 0.5 * k - 7.0;
  }
  for (unsigned k = 0; k < n + 3; ++k) {
    y.data[k] = 1.0 / (1.0 + k);
  }
  // Both kernels work in place, so the original values are copied for the comparison.
  const utils::Array<double> x0(x);
  const utils::Array<double> y0(y);
  utils::daxpy(x, -2.5, y);
  for (unsigned k = 0; k < n; ++k) {
    ASSERT_DOUBLE_EQ(y.data[k], y0.data[k] - 2.5 * x0.data[k]);
  }
  for (unsigned k = n; k < n + 3; ++k) {
    EXPECT_EQ(y.data[k], y0.data[k]);  // only x's count is updated
  }
  utils::scal(x, 3.0);
  for (unsigned k = 0; k < n; ++k) {
    ASSERT_DOUBLE_EQ(x.data[k], 3.0 * x0.data[k]);
  }
  // Views: a scaled window leaves the rest of the buffer alone.
  std::vector<double> buffer = {1, 2, 3, 4, 5};
  utils::WrappingArray<double> window(2, buffer.data() + 1);
  utils::scal(window, -1.0);
  EXPECT_EQ(buffer, (std::vector<double>{1, -2, -3, 4, 5}));
  utils::WrappingArray<double> head(3, buffer.data());
  // The views overlap: window is buffer[1..2] and head is buffer[0..2]. The first element becomes
  // 1 + 10 * -2 = -19 and the second -2 + 10 * -3 = -32. The second update overwrites window's
  // first element, which has already been read by then.
  utils::daxpy(window, 10.0, head);
  EXPECT_EQ(buffer, (std::vector<double>{-19, -32, -3, 4, 5}));
  utils::Array<double> empty(0, 1.0);
  utils::scal(empty, 2.0);
  utils::daxpy(empty, 2.0, head);
  EXPECT_EQ(buffer[0], -19.0);
}

TEST(UtilityFunctions, CopyHandlesOverlapAndNonPositiveCounts)
{
  std::vector<double> d = {1, 2, 3, 4, 5};
  // Source and target overlap by three elements. A simple ascending copy would spread the first
  // value and give 1, 1, 1, 1, 1; the next call tests the opposite direction.
  utils::copy(4, d.data(), d.data() + 1);
  EXPECT_EQ(d, (std::vector<double>{1, 1, 2, 3, 4}));
  utils::copy(4, d.data() + 1, d.data());
  EXPECT_EQ(d, (std::vector<double>{1, 2, 3, 4, 4}));
  utils::copy(0, d.data(), d.data() + 2);
  utils::copy(-3, d.data(), d.data() + 2);
  EXPECT_EQ(d, (std::vector<double>{1, 2, 3, 4, 4}));
  std::vector<int> i = {1, 2, 3}, j = {0, 0, 0, 9};
  utils::copy(3, i.data(), j.data());
  EXPECT_EQ(j, (std::vector<int>{1, 2, 3, 9}));
  utils::copy(2, j.data() + 1, j.data() + 2);
  EXPECT_EQ(j, (std::vector<int>{1, 2, 2, 3}));
  utils::copy(-1, i.data(), j.data());
  EXPECT_EQ(j, (std::vector<int>{1, 2, 2, 3}));
}

TEST(UtilityFunctions, TolerantComparisonsAndLookups)
{
  // The difference must be strictly smaller than the tolerance, so equal values fail with
  // tolerance 0. Two equal infinities fail as well, because their difference is NaN and
  // comparisons with NaN are false.
  const struct {
    double a, b, tol;
    bool expected;
  } cases[] = {{1.0, 1.0 + 1e-10, 1e-9, true}, {1.0, 1.0, 0.0, false}, {1.0, 1.1, 0.1, false},
               {1.0, 1.05, 0.1, true},         {-2.0, -2.0, 1e-15, true}, {kNaN, kNaN, 1.0, false},
               {kNaN, 1.0, kInf, false},         {kInf, kInf, 1.0, false},  {1.0, 2.0, kInf, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(utils::compDbl(c.a, c.b, c.tol), c.expected) << c.a << " " << c.b << " " << c.tol;
  }

  // The last two keys are closer together than the lookup tolerance. A query of 1.0 + 2e-10
  // matches both and takes the first; 1.0 + 1.2e-9 is too far from 1.0 but only 7e-10 from the
  // last key, so it finds 8.0.
  const std::map<double, double> m = {{0.0, 5.0}, {0.5, 0.0}, {1.0, 7.0}, {1.0 + 5e-10, 8.0}};
  EXPECT_EQ(utils::findMapKey(m, 1.0 + 2e-10), 7.0);  // first close key in ascending order
  EXPECT_EQ(utils::findMapKey(m, 1.0 + 1.2e-9), 8.0);
  EXPECT_EQ(utils::findMapKey(m, 0.5), 0.0);
  // A missing key also yields 0.0, just like the value stored under 0.5. Only findMapIter can tell
  // the two apart, by returning end().
  EXPECT_EQ(utils::findMapKey(m, 0.25), 0.0);
  EXPECT_EQ(utils::findMapKey(m, -1e-10), 5.0);
  EXPECT_EQ(utils::findMapIter(m, 1.0 + 2e-10), m.find(1.0));
  EXPECT_EQ(utils::findMapIter(m, 1.0 + 1.2e-9)->second, 8.0);
  EXPECT_EQ(utils::findMapIter(m, 0.25), m.end());
  const std::map<double, double> none;
  EXPECT_EQ(utils::findMapIter(none, 0.0), none.end());

  // The result is the index of the first match, or -1 if there is none. NaN does not even match
  // itself.
  EXPECT_EQ(utils::findEntry(0.5, {0.1, 0.5, 0.5}), 1);
  EXPECT_EQ(utils::findEntry(0.5 + 5e-10, {0.1, 0.5, 0.5}), 1);
  EXPECT_EQ(utils::findEntry(0.5 + 2e-9, {0.1, 0.5, 0.5}), -1);
  EXPECT_EQ(utils::findEntry(0.5, {}), -1);
  EXPECT_EQ(utils::findEntry(kNaN, {kNaN}), -1);
}

TEST(UtilityFunctions, NevilleReproducesPolynomialsOfItsDegree)
{
  const double x[] = {-1.0, 0.5, 2.0, 3.5};
  // Four points determine a cubic, so interpolation has to reproduce it up to rounding, also at -2
  // and 5, outside the points.
  auto cubic = [](double t) { return 2.0 * t * t * t - t * t + 3.0 * t - 4.0; };
  double y[4];
  for (int k = 0; k < 4; ++k) {
    y[k] = cubic(x[k]);
  }
  for (double t : {-2.0, -1.0, 0.0, 0.7, 1.9, 3.5, 5.0}) {
    EXPECT_NEAR(utils::nevilleInterpolation(x, y, 4, t), cubic(t), 1e-11) << t;
  }
  // Two points: the straight line through them.
  EXPECT_NEAR(utils::nevilleInterpolation(x, y, 2, 2.0),
              y[0] + (y[1] - y[0]) * (2.0 - x[0]) / (x[1] - x[0]), 1e-12);
  EXPECT_EQ(utils::nevilleInterpolation(x, y, 1, 100.0), y[0]);
  EXPECT_TRUE(std::isnan(utils::nevilleInterpolation(x, y, 0, 1.0)));
}

TEST(UtilityFunctions, InterpUsesWindowsAndExtrapolatesFromTheEnds)
{
  const double x[] = {0, 1, 2};
  const double y[] = {0, 10, 20};
  const double q[] = {0.5, 2, -1, 3, 1, 1.5};
  // Order 2 means two points per window, a straight line. The table is y = 10x, so -1 and 3
  // continue the end segments to -10 and 30; the queries need not be sorted.
  EXPECT_EQ(utils::interp(x, y, 3, q, 6, 2), (std::vector<double>{5, 20, -10, 30, 10, 15}));

  const double xs[] = {0, 1, 2, 3};
  const double ys[] = {0, 1, 4, 9};
  std::vector<double> queries;
  // The step 0.125 is exact in binary, so the sum reaches 3.0 exactly and the last table point is
  // included.
  for (double t = 0.0; t <= 3.0; t += 0.125) {
    queries.push_back(t);
  }
  const auto squares =
      utils::interp(xs, ys, 4, queries.data(), static_cast<int>(queries.size()), 3);
  ASSERT_EQ(squares.size(), queries.size());
  for (size_t k = 0; k < queries.size(); ++k) {
    EXPECT_NEAR(squares[k], queries[k] * queries[k], 1e-12) << queries[k];
  }
  // Order 3 outside the table continues the parabola of the end window.
  const double outside[] = {-1.0, 4.0};
  const auto ext = utils::interp(xs, ys, 4, outside, 2, 3);
  EXPECT_NEAR(ext[0], 1.0, 1e-12);
  EXPECT_NEAR(ext[1], 16.0, 1e-12);
  // An order above the table size uses the whole table.
  const auto whole = utils::interp(x, y, 3, outside, 2, 10);
  EXPECT_NEAR(whole[0], -10.0, 1e-12);
  EXPECT_NEAR(whole[1], 40.0, 1e-12);

  // Order 1: the value of the last point at or below the query.
  const double steps[] = {-0.5, 0.0, 0.99, 1.0, 2.7, 9.0};
  EXPECT_EQ(utils::interp(x, y, 3, steps, 6, 1), (std::vector<double>{0, 0, 0, 10, 20, 20}));

  // Windows are chosen around each query: a table that is linear in pieces shows which.
  const double xp[] = {0, 1, 2, 3, 4};
  const double yp[] = {0, 1, 0, 1, 0};
  const double qp[] = {0.5, 1.5, 2.5, 3.5};
  // Each query lies midway between its neighbours and gives 0.5. With the window one place too
  // low, 2.5 would continue the line from (1, 1) to (2, 0) and give -0.5.
  EXPECT_EQ(utils::interp(xp, yp, 5, qp, 4, 2), (std::vector<double>{0.5, 0.5, 0.5, 0.5}));

  EXPECT_TRUE(utils::interp(x, y, 3, q, 0, 2).empty());
  // A negative count throws, whereas an empty table still returns one element per query, filled
  // with NaN as checked below.
  EXPECT_THROW(utils::interp(x, y, 3, q, -1, 2), std::length_error);
  const auto undefined = utils::interp(x, y, 0, q, 2, 2);
  ASSERT_EQ(undefined.size(), 2u);
  EXPECT_TRUE(std::isnan(undefined[0]));
}

TEST(UtilityFunctions, MroundSnapsOnlyJustBelowAWholeNumber)
{
  // Only values slightly below a whole number move up to it: 2.99995 becomes 3, but 3.00001 stays.
  // For negatives, below means larger in magnitude, so -2.00005 becomes -2 while -2.99995 stays.
  // The last two cases place the limit between 9.7e-5 and 9.8e-5.
  const struct {
    double x, expected;
  } cases[] = {{3.0, 3.0},       {2.99995, 3.0},   {2.9999, 2.9999}, {3.00001, 3.00001},
               {-2.00005, -2.0}, {-2.99995, -2.99995}, {-3.00005, -3.0}, {1e300, 1e300},
               {-1e300, -1e300}, {kInf, kInf},       {-kInf, -kInf},     {0.0, 0.0},
               {std::log(8.0) / std::log(2.0), 3.0}, {3.0 - 9.7e-5, 3.0}, {3.0 - 9.8e-5, 3.0 - 9.8e-5}};
  for (const auto& c : cases) {
    EXPECT_EQ(utils::mround(c.x), c.expected) << c.x;
  }
  const double negativeZero = utils::mround(-0.00001);
  EXPECT_EQ(negativeZero, 0.0);
  // Since -0.0 == 0.0, the equality above cannot see the sign, so it is checked separately.
  EXPECT_TRUE(std::signbit(negativeZero));
  EXPECT_TRUE(std::isnan(utils::mround(kNaN)));
}

TEST(UtilityFunctions, NumBinaryZerosCountsTrailingZeroBits)
{
  // Negative numbers count by their two's complement bits: -8 ends in 1000 and gives 3, and the
  // smallest int has only its top bit set, giving 31.
  const std::pair<int, int> cases[] = {{1, 0},  {8, 3},  {12, 2}, {-8, 3}, {7, 0},
                                       {1024, 10}, {-1, 0}, {1 << 30, 30},
                                       {std::numeric_limits<int>::min(), 31}};
  for (auto [a, expected] : cases) {
    EXPECT_EQ(utils::numBinaryZeros(a), expected) << a;
  }
}

TEST(UtilityFunctions, StringHelpersWorkBytewiseInPlace)
{
  std::string s = "Ab1-z\xe9\xff";
  utils::toUpperCase(s);
  EXPECT_EQ(s, "AB1-Z\xe9\xff");
  utils::toLowerCase(s);
  EXPECT_EQ(s, "ab1-z\xe9\xff");

  std::string a = "Print_Level", b = "print_LEVEL";
  EXPECT_TRUE(utils::compareStrings(a, b, false));
  EXPECT_FALSE(utils::compareStrings(a, b, true));
  // Ignoring case must not convert the caller's strings, so both are checked to be unchanged.
  EXPECT_EQ(a, "Print_Level");
  EXPECT_EQ(b, "print_LEVEL");
  EXPECT_TRUE(utils::compareStrings(a, a, true));
  EXPECT_FALSE(utils::compareStrings("abc", "abcd", false));
  EXPECT_FALSE(utils::compareStrings("abc", "ab", false));
  EXPECT_TRUE(utils::compareStrings("", "", true));
  // The explicit lengths keep the zero byte and what follows it. A comparison that stopped at the
  // zero byte would wrongly call these equal.
  EXPECT_FALSE(utils::compareStrings(std::string("a\0b", 3), std::string("a\0c", 3), false));

  // Whitespace is stripped at both ends only, including vertical tab and form feed. The byte 0xA0,
  // a no-break space in Latin-1, is not treated as whitespace.
  const struct {
    std::string in, out;
  } trims[] = {{"  a b \t\n", "a b"},      {" \t \t", ""},       {"", ""},
               {"x", "x"},                 {"\r\n\v\fkey = v\f", "key = v"},
               {"inner  \t space", "inner  \t space"}, {"\xa0x\xa0", "\xa0x\xa0"}};
  for (const auto& t : trims) {
    std::string v = t.in;
    utils::trim(v);
    EXPECT_EQ(v, t.out);
  }
}
