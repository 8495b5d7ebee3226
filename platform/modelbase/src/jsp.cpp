/*
 * Arithmetic on a double that also carries a collection, deps, gathered from the operands that
 * went into it. Operators and math functions compute the plain number first, then hand it to unary
 * or combine, which build a fresh result with the deps of one or both operands. Compound
 * assignments do the same in place, and comparisons read the number alone. No operation here looks
 * at the number to decide which deps to keep, so a product with a zero factor still carries the
 * deps of both sides.
 */
#include "modelbase/jsp.hpp"

#include <cmath>
#include <utility>

namespace {

// Takes the number already computed, so the same merge serves every two-operand function. It
// copies a's deps and then inserts b's, leaving both operands untouched; the cost grows with the
// size of both collections.
jsp combine(double v, const jsp& a, const jsp& b)
{
  jsp r(v);
  r.deps = a.deps;
  r.deps.insert(b.deps.begin(), b.deps.end());
  return r;
}

// Also serves the mixed forms with a plain double, which has no deps to contribute.
jsp unary(double v, const jsp& a)
{
  jsp r(v);
  r.deps = a.deps;
  return r;
}

}  // namespace

jsp::jsp() : value(0.0) {}
jsp::jsp(double v) : value(v) {}
jsp::jsp(const jsp& other) = default;
// Being noexcept lets std::vector move elements when it grows instead of copying their deps.
jsp::jsp(jsp&& other) noexcept = default;
jsp::~jsp() = default;

// Replaces the number only: deps gathered earlier stay. Assigning a jsp instead replaces both
// members, so x = 3.0 and x = jsp(3.0) can leave different deps.
jsp& jsp::operator=(double const& v)
{
  value = v;
  return *this;
}

jsp& jsp::operator=(jsp const& other) = default;
jsp& jsp::operator=(jsp&& other) noexcept = default;

// Accumulates: after t += x and t += y, t holds its own deps plus those of x and y.
jsp& jsp::operator+=(const jsp& other)
{
  value += other.value;
  deps.insert(other.deps.begin(), other.deps.end());
  return *this;
}

jsp& jsp::operator-=(const jsp& other)
{
  // Deps are added even when the numbers cancel: 2 - 2 gives 0 but keeps both origins.
  value -= other.value;
  deps.insert(other.deps.begin(), other.deps.end());
  return *this;
}

jsp& jsp::operator*=(const jsp& other)
{
  value *= other.value;
  deps.insert(other.deps.begin(), other.deps.end());
  return *this;
}

jsp& jsp::operator/=(const jsp& other)
{
  value /= other.value;
  deps.insert(other.deps.begin(), other.deps.end());
  return *this;
}

// A plain double brings no deps, so the forms taking one change the number alone.
jsp& jsp::operator+=(double v)
{
  value += v;
  return *this;
}

jsp& jsp::operator-=(double v)
{
  value -= v;
  return *this;
}

jsp& jsp::operator*=(double v)
{
  value *= v;
  return *this;
}

jsp& jsp::operator/=(double v)
{
  value /= v;
  return *this;
}

jsp operator+(const jsp& a) { return a; }
jsp operator-(const jsp& a) { return unary(-a.value, a); }

jsp operator+(const jsp& a, const jsp& b) { return combine(a.value + b.value, a, b); }
jsp operator-(const jsp& a, const jsp& b) { return combine(a.value - b.value, a, b); }
jsp operator*(const jsp& a, const jsp& b) { return combine(a.value * b.value, a, b); }
// Nothing checks the divisor; with IEEE doubles 1 / 0 gives infinity and 0 / 0 gives NaN, and deps
// are merged as usual.
jsp operator/(const jsp& a, const jsp& b) { return combine(a.value / b.value, a, b); }
jsp operator+(const jsp& a, double b) { return unary(a.value + b, a); }
jsp operator-(const jsp& a, double b) { return unary(a.value - b, a); }
jsp operator*(const jsp& a, double b) { return unary(a.value * b, a); }
jsp operator/(const jsp& a, double b) { return unary(a.value / b, a); }
jsp operator+(double a, const jsp& b) { return unary(a + b.value, b); }
// Operand order matters here and in the division below, so the double stays on the left: 5 - b
// with b = 2 gives 3.
jsp operator-(double a, const jsp& b) { return unary(a - b.value, b); }
jsp operator*(double a, const jsp& b) { return unary(a * b.value, b); }
jsp operator/(double a, const jsp& b) { return unary(a / b.value, b); }

// Equality is exact and ignores deps, so two objects with equal numbers but different deps compare
// equal. A NaN is unequal even to itself.
bool operator==(const jsp& a, const jsp& b) { return a.value == b.value; }
bool operator!=(const jsp& a, const jsp& b) { return a.value != b.value; }
bool operator<(const jsp& a, const jsp& b) { return a.value < b.value; }
bool operator<=(const jsp& a, const jsp& b) { return a.value <= b.value; }
bool operator>(const jsp& a, const jsp& b) { return a.value > b.value; }
bool operator>=(const jsp& a, const jsp& b) { return a.value >= b.value; }
bool operator==(const jsp& a, double b) { return a.value == b; }
bool operator!=(const jsp& a, double b) { return a.value != b; }
bool operator<(const jsp& a, double b) { return a.value < b; }
bool operator<=(const jsp& a, double b) { return a.value <= b; }
bool operator>(const jsp& a, double b) { return a.value > b; }
bool operator>=(const jsp& a, double b) { return a.value >= b; }
bool operator==(double a, const jsp& b) { return a == b.value; }
bool operator!=(double a, const jsp& b) { return a != b.value; }
bool operator<(double a, const jsp& b) { return a < b.value; }
bool operator<=(double a, const jsp& b) { return a <= b.value; }
bool operator>(double a, const jsp& b) { return a > b.value; }
bool operator>=(double a, const jsp& b) { return a >= b.value; }

jsp exp(const jsp& a) { return unary(std::exp(a.value), a); }
// Arguments outside the domain are not rejected: the log of -1 yields NaN, which travels on with
// a's deps.
jsp log(const jsp& a) { return unary(std::log(a.value), a); }
jsp log10(const jsp& a) { return unary(std::log10(a.value), a); }
jsp sqrt(const jsp& a) { return unary(std::sqrt(a.value), a); }
jsp sin(const jsp& a) { return unary(std::sin(a.value), a); }
jsp cos(const jsp& a) { return unary(std::cos(a.value), a); }
jsp tan(const jsp& a) { return unary(std::tan(a.value), a); }
jsp asin(const jsp& a) { return unary(std::asin(a.value), a); }
jsp acos(const jsp& a) { return unary(std::acos(a.value), a); }
jsp atan(const jsp& a) { return unary(std::atan(a.value), a); }
jsp sinh(const jsp& a) { return unary(std::sinh(a.value), a); }
jsp cosh(const jsp& a) { return unary(std::cosh(a.value), a); }
jsp tanh(const jsp& a) { return unary(std::tanh(a.value), a); }
jsp abs(const jsp& a) { return unary(std::fabs(a.value), a); }
jsp fabs(const jsp& a) { return unary(std::fabs(a.value), a); }
jsp pow(const jsp& a, const jsp& b) { return combine(std::pow(a.value, b.value), a, b); }
jsp pow(const jsp& a, double b) { return unary(std::pow(a.value, b), a); }
jsp pow(double a, const jsp& b) { return unary(std::pow(a, b.value), b); }
jsp atan2(const jsp& a, const jsp& b) { return combine(std::atan2(a.value, b.value), a, b); }
// Deps come from both operands, not just the one selected: min(3, 5) is 3 but carries the deps of
// the 5 too, since the choice depended on it. A NaN makes the test false and selects b, so
// min(NaN, 2) is 2 while min(2, NaN) is NaN.
jsp min(const jsp& a, const jsp& b) { return combine(a.value < b.value ? a.value : b.value, a, b); }
// On a tie or a NaN the test is false and a is selected.
jsp max(const jsp& a, const jsp& b) { return combine(a.value < b.value ? b.value : a.value, a, b); }
// Unlike min, std::fmin returns the other number when just one is NaN, whichever side it is on.
jsp fmin(const jsp& a, const jsp& b) { return combine(std::fmin(a.value, b.value), a, b); }
jsp fmax(const jsp& a, const jsp& b) { return combine(std::fmax(a.value, b.value), a, b); }
