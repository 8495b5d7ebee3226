/*
 * Small helpers for BLAS vector operations, tolerant look-ups of doubles, polynomial interpolation
 * and ASCII-style string handling. The look-ups share compDbl() with a fixed tolerance of 1e-9,
 * and both interpolation entry points share neville(). The functions keep no state between calls.
 */
#include "foundation/UtilityFunctions.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

extern "C" {
void dscal_(const int* n, const double* a, double* x, const int* incx);
void daxpy_(const int* n, const double* a, const double* x, const int* incx, double* y,
            const int* incy);
}

namespace utils {

void scal(Array<double>& x, double a)
{
  // The Fortran interface takes an int length and receives scalars by address, hence the named
  // locals.
  const int n = static_cast<int>(x.size);
  const int inc = 1;
  dscal_(&n, &a, x.data, &inc);
}

void daxpy(const Array<double>& x, double a, Array<double>& y)
{
  const int n = static_cast<int>(x.size);
  const int inc = 1;
  daxpy_(&n, &a, x.data, &inc, y.data, &inc);
}

void copy(int n, const double* src, double* dst)
{
  // Without this test a negative n would turn into a huge size_t.
  if (n > 0) {
    std::memmove(dst, src, sizeof(double) * static_cast<size_t>(n));
  }
}

void copy(int n, const int* src, int* dst)
{
  if (n > 0) {
    std::memmove(dst, src, sizeof(int) * static_cast<size_t>(n));
  }
}

bool compDbl(double a, double b, double tol)
{
  return std::fabs(a - b) < tol;
}

std::map<double, double>::const_iterator findMapIter(const std::map<double, double>& m,
                                                     double key)
{
  // A scan rather than map::find, which would need an exactly equal key.
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (compDbl(it->first, key, 1e-9)) {
      return it;
    }
  }
  return m.end();
}

double findMapKey(const std::map<double, double>& m, double key)
{
  const auto it = findMapIter(m, key);
  // A stored 0.0 and a missing key look the same here; findMapIter() tells them apart.
  return it == m.end() ? 0.0 : it->second;
}

int findEntry(double value, const std::vector<double>& v)
{
  for (size_t k = 0; k < v.size(); ++k) {
    if (compDbl(value, v[k], 1e-9)) {
      return static_cast<int>(k);
    }
  }
  return -1;
}

namespace {

// Neville's scheme in the work buffer P (n elements).
double neville(const double* x, const double* y, unsigned n, double xq, double* P)
{
  // Returns before n - 1 could wrap around.
  if (n == 0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  std::copy_n(y, n, P);
  for (unsigned i = 1; i < n; ++i) {
    // k runs downwards so that P[k - 1] still holds the previous round's value. With points (0, 1)
    // and (1, 3) and xq = 2, the one step gives ((2 - 0) * 3 - (2 - 1) * 1) / (1 - 0) = 5. The x
    // values must differ, or the divisor is zero.
    for (unsigned k = n - 1; k >= i; --k) {
      P[k] = ((xq - x[k - i]) * P[k] - (xq - x[k]) * P[k - 1]) / (x[k] - x[k - i]);
    }
  }
  return P[n - 1];
}

} // namespace

double nevilleInterpolation(const double* x, const double* y, unsigned n, double xq)
{
  std::vector<double> P(n);
  return neville(x, y, n, xq, P.data());
}

std::vector<double> interp(const double* x, const double* y, int n, const double* xq, int m,
                           int order)
{
  if (m < 0) {
    throw std::length_error("utils::interp: negative number of queries");
  }
  std::vector<double> result(static_cast<size_t>(m), 0.0);
  if (n < 1 || order < 1) {
    std::fill(result.begin(), result.end(), std::numeric_limits<double>::quiet_NaN());
    return result;
  }
  const int w = std::min(n, order);
  // Working storage of the Neville evaluations, shared by all queries.
  std::vector<double> work;
  try {
    work.resize(static_cast<size_t>(w));
  } catch (const std::bad_alloc&) {
    // An empty result, not an exception, reports that the work buffer could not be allocated.
    result.clear();
    return result;
  }
  for (int q = 0; q < m; ++q) {
    const double v = xq[q];
    // c is the number of table points not greater than v.
    const int c = static_cast<int>(std::upper_bound(x, x + n, v) - x);
    // An exact hit takes the table value without evaluating a polynomial; among equal x values the
    // last one counts.
    if (c >= 1 && x[c - 1] == v) {
      result[static_cast<size_t>(q)] = y[c - 1];
      continue;
    }
    // Centres the window on v and shifts it inwards at the ends. For n = 10 and w = 4, c = 5 gives
    // s = 3 (points 3 to 6), c = 0 gives s = 0 and c = 10 gives s = 6. Queries outside the table
    // are therefore extrapolated from the end window.
    const int s = std::min(std::max(c - (w - 1) / 2, 1), n - w + 1) - 1;
    result[static_cast<size_t>(q)] =
        neville(x + s, y + s, static_cast<unsigned>(w), v, work.data());
  }
  return result;
}

double mround(double x)
{
  const double c = std::ceil(x);
  // 2.99995 lies 5e-5 below 3 and becomes 3; 3.00005 lies far below 4 and stays as it is.
  return (c - x < 9.765625e-5) ? c : x;
}

int numBinaryZeros(int a)
{
  // For example 12 (binary 1100) gives 2.
  return std::countr_zero(static_cast<unsigned>(a));
}

void toUpperCase(std::string& s)
{
  for (char& ch : s) {
    // The cast matters: std::toupper is undefined for negative char values other than EOF.
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
}

void toLowerCase(std::string& s)
{
  for (char& ch : s) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
}

bool compareStrings(std::string a, std::string b, bool caseSensitive)
{
  if (!caseSensitive) {
    toUpperCase(a);
    toUpperCase(b);
  }
  return a == b;
}

void trim(std::string& s)
{
  auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  size_t end = s.size();
  while (end > 0 && space(s[end - 1])) {
    --end;
  }
  size_t begin = 0;
  while (begin < end && space(s[begin])) {
    ++begin;
  }
  // The tail goes first, because erasing the front would shift the position held in end.
  s.erase(end);
  s.erase(0, begin);
}

} // namespace utils
