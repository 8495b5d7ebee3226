#pragma once

// Sparsity-propagation scalar of libModelBase: a value together with the sorted set of column
// indices it depends on. Every arithmetic operation and every math function yields the union of
// its operands' sets; the value is computed as for double.

#include <set>

class jsp {
public:
  double value;        // the value, as a double evaluation would give it
  std::set<int> deps;  // column indices this value depends on, ascending

  jsp();                               // value 0, no dependency
  jsp(double v);                       // a constant: no dependency
  jsp(const jsp& other);
  jsp(jsp&& other) noexcept;
  ~jsp();

  // Sets the value only; the dependency set is left as it is (no index is added).
  jsp& operator=(double const& v);
  jsp& operator=(jsp const& other);
  jsp& operator=(jsp&& other) noexcept;

  jsp& operator+=(const jsp& other);
  jsp& operator-=(const jsp& other);
  jsp& operator*=(const jsp& other);
  jsp& operator/=(const jsp& other);
  jsp& operator+=(double v);
  jsp& operator-=(double v);
  jsp& operator*=(double v);
  jsp& operator/=(double v);
};

jsp operator+(const jsp& a);
jsp operator-(const jsp& a);

jsp operator+(const jsp& a, const jsp& b);
jsp operator-(const jsp& a, const jsp& b);
jsp operator*(const jsp& a, const jsp& b);
jsp operator/(const jsp& a, const jsp& b);
jsp operator+(const jsp& a, double b);
jsp operator-(const jsp& a, double b);
jsp operator*(const jsp& a, double b);
jsp operator/(const jsp& a, double b);
jsp operator+(double a, const jsp& b);
jsp operator-(double a, const jsp& b);
jsp operator*(double a, const jsp& b);
jsp operator/(double a, const jsp& b);

// Comparisons look at the values only.
bool operator==(const jsp& a, const jsp& b);
bool operator!=(const jsp& a, const jsp& b);
bool operator<(const jsp& a, const jsp& b);
bool operator<=(const jsp& a, const jsp& b);
bool operator>(const jsp& a, const jsp& b);
bool operator>=(const jsp& a, const jsp& b);
bool operator==(const jsp& a, double b);
bool operator!=(const jsp& a, double b);
bool operator<(const jsp& a, double b);
bool operator<=(const jsp& a, double b);
bool operator>(const jsp& a, double b);
bool operator>=(const jsp& a, double b);
bool operator==(double a, const jsp& b);
bool operator!=(double a, const jsp& b);
bool operator<(double a, const jsp& b);
bool operator<=(double a, const jsp& b);
bool operator>(double a, const jsp& b);
bool operator>=(double a, const jsp& b);

jsp exp(const jsp& a);
jsp log(const jsp& a);
jsp log10(const jsp& a);
jsp sqrt(const jsp& a);
jsp sin(const jsp& a);
jsp cos(const jsp& a);
jsp tan(const jsp& a);
jsp asin(const jsp& a);
jsp acos(const jsp& a);
jsp atan(const jsp& a);
jsp sinh(const jsp& a);
jsp cosh(const jsp& a);
jsp tanh(const jsp& a);
jsp abs(const jsp& a);
jsp fabs(const jsp& a);
jsp pow(const jsp& a, const jsp& b);
jsp pow(const jsp& a, double b);
jsp pow(double a, const jsp& b);
jsp atan2(const jsp& a, const jsp& b);
// The result depends on both operands whichever is chosen: the choice may change with the point.
jsp min(const jsp& a, const jsp& b);
jsp max(const jsp& a, const jsp& b);
jsp fmin(const jsp& a, const jsp& b);
jsp fmax(const jsp& a, const jsp& b);
