#pragma once

// Forward-mode dual number: a value and one directional derivative. Nesting (Dual<Dual<double>>)
// gives second derivatives exactly.
//
// A zero tangent stays zero through every function whose value is finite, also where the
// derivative is not (sqrt and pow at 0): a residual that takes sqrt(p) at p = 0 has finite
// tangents along every direction that leaves p alone.

#include <cmath>

namespace kelm {

template <class T>
struct Dual;

namespace detail {

inline bool isZero(double a) { return a == 0.0; }
template <class T>
bool isZero(const Dual<T>& a)
{
  return isZero(a.v) && isZero(a.d);
}

inline bool isFinite(double a) { return std::isfinite(a); }
template <class T>
bool isFinite(const Dual<T>& a)
{
  return isFinite(a.v) && isFinite(a.d);
}

// The tangent of a function value along a zero seed: zero where the value is finite; a value that
// is not (a root of a negative number) keeps the tangent NaN, so the point shows as outside the
// function's domain in its derivatives as well.
template <class T>
bool zeroTangent(const T& seed, const T& value)
{
  return isZero(seed) && isFinite(value);
}

}  // namespace detail

template <class T>
struct Dual {
  T v{};  // value
  T d{};  // derivative along the seeded direction

  Dual() = default;
  Dual(double value) : v(value), d(0.0) {}
  Dual(const T& value, const T& derivative) : v(value), d(derivative) {}

  Dual& operator+=(const Dual& o) { d = d + o.d; v = v + o.v; return *this; }
  Dual& operator-=(const Dual& o) { d = d - o.d; v = v - o.v; return *this; }
  Dual& operator*=(const Dual& o) { *this = *this * o; return *this; }
  Dual& operator/=(const Dual& o) { *this = *this / o; return *this; }
};

template <class T> Dual<T> operator+(const Dual<T>& a) { return a; }
template <class T> Dual<T> operator-(const Dual<T>& a) { return {-a.v, -a.d}; }

template <class T> Dual<T> operator+(const Dual<T>& a, const Dual<T>& b) { return {a.v + b.v, a.d + b.d}; }
template <class T> Dual<T> operator-(const Dual<T>& a, const Dual<T>& b) { return {a.v - b.v, a.d - b.d}; }
template <class T> Dual<T> operator*(const Dual<T>& a, const Dual<T>& b)
{
  return {a.v * b.v, a.d * b.v + a.v * b.d};
}
template <class T> Dual<T> operator/(const Dual<T>& a, const Dual<T>& b)
{
  T q = a.v / b.v;
  return {q, (a.d - q * b.d) / b.v};
}

template <class T> Dual<T> operator+(const Dual<T>& a, double b) { return {a.v + b, a.d}; }
template <class T> Dual<T> operator-(const Dual<T>& a, double b) { return {a.v - b, a.d}; }
template <class T> Dual<T> operator*(const Dual<T>& a, double b) { return {a.v * b, a.d * b}; }
template <class T> Dual<T> operator/(const Dual<T>& a, double b) { return {a.v / b, a.d / b}; }
template <class T> Dual<T> operator+(double a, const Dual<T>& b) { return {a + b.v, b.d}; }
template <class T> Dual<T> operator-(double a, const Dual<T>& b) { return {a - b.v, -b.d}; }
template <class T> Dual<T> operator*(double a, const Dual<T>& b) { return {a * b.v, a * b.d}; }
template <class T> Dual<T> operator/(double a, const Dual<T>& b) { return Dual<T>(a) / b; }

// Comparisons look at the values only.
template <class T> bool operator<(const Dual<T>& a, const Dual<T>& b) { return a.v < b.v; }
template <class T> bool operator>(const Dual<T>& a, const Dual<T>& b) { return a.v > b.v; }
template <class T> bool operator<=(const Dual<T>& a, const Dual<T>& b) { return a.v <= b.v; }
template <class T> bool operator>=(const Dual<T>& a, const Dual<T>& b) { return a.v >= b.v; }
template <class T> bool operator<(const Dual<T>& a, double b) { return a.v < b; }
template <class T> bool operator>(const Dual<T>& a, double b) { return a.v > b; }
template <class T> bool operator<=(const Dual<T>& a, double b) { return a.v <= b; }
template <class T> bool operator>=(const Dual<T>& a, double b) { return a.v >= b; }

template <class T> Dual<T> exp(const Dual<T>& a)
{
  using std::exp;
  T e = exp(a.v);
  return {e, e * a.d};
}
template <class T> Dual<T> log(const Dual<T>& a)
{
  using std::log;
  return {log(a.v), a.d / a.v};
}
template <class T> Dual<T> sqrt(const Dual<T>& a)
{
  using std::sqrt;
  T s = sqrt(a.v);
  return {s, detail::zeroTangent(a.d, s) ? T(0.0) : a.d / (2.0 * s)};
}
template <class T> Dual<T> sin(const Dual<T>& a)
{
  using std::cos;
  using std::sin;
  return {sin(a.v), cos(a.v) * a.d};
}
template <class T> Dual<T> cos(const Dual<T>& a)
{
  using std::cos;
  using std::sin;
  return {cos(a.v), -(sin(a.v) * a.d)};
}
template <class T> Dual<T> tanh(const Dual<T>& a)
{
  using std::tanh;
  T t = tanh(a.v);
  return {t, (1.0 - t * t) * a.d};
}
template <class T> Dual<T> atan(const Dual<T>& a)
{
  using std::atan;
  return {atan(a.v), a.d / (1.0 + a.v * a.v)};
}
// a^b for a constant exponent; a^0 is the constant 1, also at a = 0.
template <class T> Dual<T> pow(const Dual<T>& a, double b)
{
  using std::pow;
  const T value = pow(a.v, b);
  if (b == 0.0 || detail::zeroTangent(a.d, value)) return {value, T(0.0)};
  return {value, b * pow(a.v, b - 1.0) * a.d};
}

}  // namespace kelm
