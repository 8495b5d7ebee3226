#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/Array.hpp"

namespace utils {

// x = a·x (BLAS dscal).
void scal(Array<double>& x, double a);
// y = y + a·x over the elements of x (BLAS daxpy); y holds at least as many elements as x.
void daxpy(const Array<double>& x, double a, Array<double>& y);

// Copy n elements; the buffers may overlap. Nothing happens for n <= 0.
void copy(int n, const double* src, double* dst);
void copy(int n, const int* src, int* dst);

// |a - b| < tol; false when an operand is NaN.
bool compDbl(double a, double b, double tol);
// Mapped value of the first key (ascending) within 1e-9 of key; 0.0 when there is none.
double findMapKey(const std::map<double, double>& m, double key);
// Iterator of the first entry whose key lies within 1e-9 of key, or m.end().
std::map<double, double>::const_iterator findMapIter(const std::map<double, double>& m,
                                                     double key);
// Index of the first element within 1e-9 of value, or -1.
int findEntry(double value, const std::vector<double>& v);

// Value at xq of the polynomial through the n points (x[k], y[k]) by Neville's scheme.
double nevilleInterpolation(const double* x, const double* y, unsigned n, double xq);
// Piecewise polynomial interpolation of the ascending table (x, y) of n points at the m
// queries xq, each through a window of min(n, order) neighbouring points.
std::vector<double> interp(const double* x, const double* y, int n, const double* xq, int m,
                           int order);

// x snapped up to the next whole number when it lies less than 9.765625e-5 below it.
double mround(double x);
// Number of trailing zero bits of a (a != 0).
int numBinaryZeros(int a);

void toUpperCase(std::string& s);
void toLowerCase(std::string& s);
// Equal length and bytes; case-insensitive compares the upper-cased copies.
bool compareStrings(std::string a, std::string b, bool caseSensitive);
// Removes leading and trailing white space in place.
void trim(std::string& s);

} // namespace utils
