#pragma once

// Reverse-mode scalar whose tape keeps second partial derivatives. Evaluating a function over Rev2
// records, per operation, the tape positions of its operands, the first partials with respect to
// them and the three second partials (d2/da2, d2/dadb, d2/db2). From one recording:
//
//  - a backward sweep gives the adjoint of a weighted sum of the results (as Rev<double>);
//  - a tangent sweep gives the tangents of every position along a direction of the inputs;
//  - a backward sweep of the adjoint tangents, after those two, gives the directional derivative
//    of the adjoint along that direction, with the weights moving as well (tangent over adjoint).
//
// A tangent over adjoint along a further direction at the same point and weights repeats only the
// last two sweeps: no new recording and no new first-order sweep, so many directions at one point
// cost one recording and about two tape passes each.
//
// A zero tangent, adjoint or adjoint tangent passes nothing on, also through a partial that is
// infinite or NaN (sqrt at 0, say): directions and weights that leave such an operation alone
// give finite results.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#define KELM_INLINE inline __attribute__((always_inline))

namespace kelm {

struct Tape2;

struct Rev2 {
  double v = 0.0;        // value
  int i = 0;             // position on the tape; 0 (the tape's sink) for a constant
  Tape2* t = nullptr;    // the tape of a recorded value, null for a constant

  Rev2() = default;
  Rev2(double value) : v(value) {}
  Rev2(double value, int index, Tape2* tape) : v(value), i(index), t(tape) {}

  KELM_INLINE Rev2& operator+=(const Rev2& o);
  KELM_INLINE Rev2& operator-=(const Rev2& o);
  KELM_INLINE Rev2& operator*=(const Rev2& o);
  KELM_INLINE Rev2& operator/=(const Rev2& o);
};

namespace detail2 {

// p * t, zero for t = 0 whatever the partial p: the product masked by t != 0 (every bit of it or
// none), so that the sweeps do not branch on the data.
KELM_INLINE double along(double p, double t)
{
#if defined(__SSE2__)
  const __m128d tt = _mm_set_sd(t);
  const __m128d keep = _mm_cmpneq_sd(tt, _mm_setzero_pd());
  return _mm_cvtsd_f64(_mm_and_pd(_mm_mul_sd(_mm_set_sd(p), tt), keep));
#else
  const std::uint64_t keep = -static_cast<std::uint64_t>(t != 0.0);
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(p * t) & keep);
#endif
}

#if defined(__SSE2__)
// along() in both lanes.
KELM_INLINE __m128d along2(__m128d p, __m128d t)
{
  return _mm_and_pd(_mm_mul_pd(p, t), _mm_cmpneq_pd(t, _mm_setzero_pd()));
}

// Lane 0 plus lane 1, in lane 0.
KELM_INLINE __m128d laneSum(__m128d v) { return _mm_add_sd(v, _mm_unpackhi_pd(v, v)); }
#endif

}  // namespace detail2

struct Tape2 {
  // One operation: its operands (position 0, the sink, for a constant one; the operation's own
  // position for a missing one), the first partials and the second partials of the result with
  // respect to them.
  struct Node {
    int a;
    int b;
    double da;
    double db;
    double haa;
    double hab;
    double hbb;
  };

  // Empties the tape but for its sink.
  void clear()
  {
    count = 0;
    adjointsFinite = false;
    tangentsFinite = false;
    push(0, 0, 0.0, 0.0, 0.0, 0.0, 0.0);
  }
  int size() const { return count; }

  Rev2 variable(double value) { return Rev2(value, push(0, 0, 0.0, 0.0, 0.0, 0.0, 0.0), this); }

  KELM_INLINE int push(int a, int b, double da, double db, double haa, double hab, double hbb)
  {
    if (count == static_cast<int>(nodes.size())) [[unlikely]] {
      grow();
    }
    nodes[static_cast<std::size_t>(count)] = Node{a, b, da, db, haa, hab, hbb};
    linear[static_cast<std::size_t>(count)] = haa == 0.0 && hab == 0.0 && hbb == 0.0;
    return count++;
  }

  // First order: zeroes the adjoints, seed the results, sweep down to (excluding) `stop` >= 1.
  // Positions with a zero adjoint pass nothing on.
  void startSweep() { adjoints.assign(static_cast<std::size_t>(count), 0.0); }
  void seed(const Rev2& result, double weight)
  {
    if (result.t == this) adjoints[static_cast<std::size_t>(result.i)] += weight;
  }
  void sweep(int stop)
  {
    double* adj = adjoints.data();
    const Node* node = nodes.data();
    for (int k = count - 1; k >= stop; --k) {
      const double w = adj[k];
      if (w == 0.0) continue;
      const Node& n = node[k];
      adj[n.a] += w * n.da;
      adj[n.b] += w * n.db;
    }
    // What the adjoint-tangent sweeps of these weights may leave out (see there).
    firstOrderOnly.resize(static_cast<std::size_t>(count));
    double zeros = 0.0;  // NaN unless every adjoint is finite (w * 0)
    for (int k = stop; k < count; ++k) {
      zeros += adj[k] * 0.0;
      firstOrderOnly[static_cast<std::size_t>(k)] = adj[k] == 0.0 || linear[static_cast<std::size_t>(k)] != 0;
    }
    adjointsFinite = zeros == 0.0;
  }
  double adjoint(int position) const { return adjoints[static_cast<std::size_t>(position)]; }

  // Tangents: zero them, set those of the inputs, then propagate to every position from `first`
  // on (the positions after the inputs). The sink keeps the tangent 0.
  void startTangents() { tangents.assign(static_cast<std::size_t>(count), 0.0); }
  void setTangent(int position, double value) { tangents[static_cast<std::size_t>(position)] = value; }
  void tangentSweep(int first)
  {
    double* dot = tangents.data();
    const Node* node = nodes.data();
    double zeros = 0.0;  // NaN unless every tangent is finite (t * 0)
    for (int k = 0; k < first; ++k) zeros += dot[k] * 0.0;
    for (int k = first; k < count; ++k) {
      const Node& n = node[k];
#if defined(__SSE2__)
      // The two products in one register: the same operations, lane by lane.
      const __m128d t = _mm_set_pd(dot[n.b], dot[n.a]);
      dot[k] = _mm_cvtsd_f64(detail2::laneSum(detail2::along2(_mm_loadu_pd(&n.da), t)));
#else
      dot[k] = detail2::along(n.da, dot[n.a]) + detail2::along(n.db, dot[n.b]);
#endif
      zeros += dot[k] * 0.0;
    }
    tangentsFinite = zeros == 0.0;
  }
  double tangent(int position) const { return tangents[static_cast<std::size_t>(position)]; }

  // Adjoint tangents, after sweep() and tangentSweep() of the same recording: zero them, seed the
  // results with the tangents of the weights, sweep down to (excluding) `stop` >= 1. A position
  // whose adjoint and adjoint tangent are both zero passes nothing on.
  void startAdjointTangents() { adjointTangents.assign(static_cast<std::size_t>(count), 0.0); }
  void seedAdjointTangent(const Rev2& result, double weight)
  {
    if (result.t == this) adjointTangents[static_cast<std::size_t>(result.i)] += weight;
  }
  // The second-partial terms of an operation are along(s, w) with s a sum of along(h, t): +0 for
  // a zero adjoint w, and +0 or -0 for an operation whose second partials are all zero when every
  // tangent and adjoint is finite. Such terms are then left out: an adjoint tangent starts at +0
  // and only sums, so it is never -0, and adding a zero of either sign to it changes no bit.
  void adjointTangentSweep(int stop)
  {
    if (tangentsFinite && adjointsFinite) {
      adjointTangentSweepOf<true>(stop);
    } else {
      adjointTangentSweepOf<false>(stop);
    }
  }
  double adjointTangent(int position) const { return adjointTangents[static_cast<std::size_t>(position)]; }

private:
  template <bool LeaveOut>
  void adjointTangentSweepOf(int stop)
  {
    const double* adj = adjoints.data();
    const double* dot = tangents.data();
    double* adjDot = adjointTangents.data();
    const Node* node = nodes.data();
    const unsigned char* firstOrder = firstOrderOnly.data();
    for (int k = count - 1; k >= stop; --k) {
      const double w = adj[k];
      const double wd = adjDot[k];
      if (w == 0.0 && wd == 0.0) continue;
      const Node& n = node[k];
      if constexpr (LeaveOut) {
        if (firstOrder[k] != 0) {
          adjDot[n.a] += detail2::along(n.da, wd);
          adjDot[n.b] += detail2::along(n.db, wd);
          continue;
        }
      }
#if defined(__SSE2__)
      // Operand a in lane 0, b in lane 1: the same operations as below, two at a time.
      const __m128d t = _mm_set_pd(dot[n.b], dot[n.a]);
      const __m128d second = _mm_unpacklo_pd(detail2::laneSum(detail2::along2(_mm_loadu_pd(&n.haa), t)),
                                             detail2::laneSum(detail2::along2(_mm_loadu_pd(&n.hab), t)));
      const __m128d sum = _mm_add_pd(detail2::along2(_mm_loadu_pd(&n.da), _mm_set1_pd(wd)),
                                     detail2::along2(second, _mm_set1_pd(w)));
      adjDot[n.a] += _mm_cvtsd_f64(sum);
      adjDot[n.b] += _mm_cvtsd_f64(_mm_unpackhi_pd(sum, sum));
#else
      const double ta = dot[n.a];
      const double tb = dot[n.b];
      adjDot[n.a] += detail2::along(n.da, wd) +
                     detail2::along(detail2::along(n.haa, ta) + detail2::along(n.hab, tb), w);
      adjDot[n.b] += detail2::along(n.db, wd) +
                     detail2::along(detail2::along(n.hab, ta) + detail2::along(n.hbb, tb), w);
#endif
    }
  }

  [[gnu::noinline]] void grow()
  {
    nodes.resize(std::max<std::size_t>(2 * nodes.size(), 1024));
    linear.resize(nodes.size());
  }

  std::vector<Node> nodes;
  std::vector<unsigned char> linear;          // 1 where the node's second partials are all zero
  std::vector<unsigned char> firstOrderOnly;  // linear or with a zero adjoint, after sweep()
  std::vector<double> adjoints;
  std::vector<double> tangents;
  std::vector<double> adjointTangents;
  bool adjointsFinite = false;
  bool tangentsFinite = false;
  int count = 0;
};

namespace detail2 {

// f(a) with f' = da and f'' = haa. The missing operand is the operation's own position, as for
// Rev<V>: the zero partials send nothing anywhere that is read later, and the sweeps do not
// add into one place at every other operation.
KELM_INLINE Rev2 unary(double value, const Rev2& a, double da, double haa)
{
  if (a.t == nullptr) return Rev2(value);
  const int self = a.t->size();
  return Rev2(value, a.t->push(a.i, self, da, 0.0, haa, 0.0, 0.0), a.t);
}

KELM_INLINE Rev2 binary(double value, const Rev2& a, const Rev2& b, double da, double db, double haa, double hab,
                        double hbb)
{
  Tape2* t = a.t != nullptr ? a.t : b.t;
  if (t == nullptr) return Rev2(value);
  return Rev2(value, t->push(a.i, b.i, da, db, haa, hab, hbb), t);
}

}  // namespace detail2

KELM_INLINE Rev2 operator+(const Rev2& a) { return a; }
KELM_INLINE Rev2 operator-(const Rev2& a) { return detail2::unary(-a.v, a, -1.0, 0.0); }

KELM_INLINE Rev2 operator+(const Rev2& a, const Rev2& b)
{
  return detail2::binary(a.v + b.v, a, b, 1.0, 1.0, 0.0, 0.0, 0.0);
}
KELM_INLINE Rev2 operator-(const Rev2& a, const Rev2& b)
{
  return detail2::binary(a.v - b.v, a, b, 1.0, -1.0, 0.0, 0.0, 0.0);
}
KELM_INLINE Rev2 operator*(const Rev2& a, const Rev2& b)
{
  return detail2::binary(a.v * b.v, a, b, b.v, a.v, 0.0, 1.0, 0.0);
}
KELM_INLINE Rev2 operator/(const Rev2& a, const Rev2& b)
{
  const double r = 1.0 / b.v;
  const double q = a.v / b.v;
  return detail2::binary(q, a, b, r, -q * r, 0.0, -r * r, 2.0 * q * r * r);
}

// A shift by a constant takes its operand's tape position, as for Rev<V>.
KELM_INLINE Rev2 operator+(const Rev2& a, double b) { return Rev2(a.v + b, a.i, a.t); }
KELM_INLINE Rev2 operator-(const Rev2& a, double b) { return Rev2(a.v - b, a.i, a.t); }
KELM_INLINE Rev2 operator*(const Rev2& a, double b) { return detail2::unary(a.v * b, a, b, 0.0); }
KELM_INLINE Rev2 operator/(const Rev2& a, double b) { return detail2::unary(a.v / b, a, 1.0 / b, 0.0); }
KELM_INLINE Rev2 operator+(double a, const Rev2& b) { return Rev2(a + b.v, b.i, b.t); }
KELM_INLINE Rev2 operator-(double a, const Rev2& b) { return detail2::unary(a - b.v, b, -1.0, 0.0); }
KELM_INLINE Rev2 operator*(double a, const Rev2& b) { return detail2::unary(a * b.v, b, a, 0.0); }
KELM_INLINE Rev2 operator/(double a, const Rev2& b)
{
  const double r = 1.0 / b.v;
  const double q = a / b.v;
  return detail2::unary(q, b, -q * r, 2.0 * q * r * r);
}

KELM_INLINE Rev2& Rev2::operator+=(const Rev2& o) { return *this = *this + o; }
KELM_INLINE Rev2& Rev2::operator-=(const Rev2& o) { return *this = *this - o; }
KELM_INLINE Rev2& Rev2::operator*=(const Rev2& o) { return *this = *this * o; }
KELM_INLINE Rev2& Rev2::operator/=(const Rev2& o) { return *this = *this / o; }

// Comparisons look at the values only.
inline bool operator<(const Rev2& a, const Rev2& b) { return a.v < b.v; }
inline bool operator>(const Rev2& a, const Rev2& b) { return a.v > b.v; }
inline bool operator<=(const Rev2& a, const Rev2& b) { return a.v <= b.v; }
inline bool operator>=(const Rev2& a, const Rev2& b) { return a.v >= b.v; }
inline bool operator<(const Rev2& a, double b) { return a.v < b; }
inline bool operator>(const Rev2& a, double b) { return a.v > b; }
inline bool operator<=(const Rev2& a, double b) { return a.v <= b; }
inline bool operator>=(const Rev2& a, double b) { return a.v >= b; }

KELM_INLINE Rev2 exp(const Rev2& a)
{
  const double e = std::exp(a.v);
  return detail2::unary(e, a, e, e);
}
KELM_INLINE Rev2 log(const Rev2& a)
{
  const double r = 1.0 / a.v;
  return detail2::unary(std::log(a.v), a, r, -r * r);
}
KELM_INLINE Rev2 sqrt(const Rev2& a)
{
  const double s = std::sqrt(a.v);
  const double d = 1.0 / (2.0 * s);
  return detail2::unary(s, a, d, -d / (2.0 * a.v));
}
KELM_INLINE Rev2 sin(const Rev2& a)
{
  const double s = std::sin(a.v);
  return detail2::unary(s, a, std::cos(a.v), -s);
}
KELM_INLINE Rev2 cos(const Rev2& a)
{
  const double c = std::cos(a.v);
  return detail2::unary(c, a, -std::sin(a.v), -c);
}
KELM_INLINE Rev2 tanh(const Rev2& a)
{
  const double t = std::tanh(a.v);
  const double d = 1.0 - t * t;
  return detail2::unary(t, a, d, -2.0 * t * d);
}
KELM_INLINE Rev2 atan(const Rev2& a)
{
  const double r = 1.0 / (1.0 + a.v * a.v);
  return detail2::unary(std::atan(a.v), a, r, -2.0 * a.v * r * r);
}
// a^b for a constant exponent; a^0 and a^1 have the derivatives of a constant and of a line, also
// at a = 0.
KELM_INLINE Rev2 pow(const Rev2& a, double b)
{
  const double da = b == 0.0 ? 0.0 : b * std::pow(a.v, b - 1.0);
  const double haa = b == 0.0 || b == 1.0 ? 0.0 : b * (b - 1.0) * std::pow(a.v, b - 2.0);
  return detail2::unary(std::pow(a.v, b), a, da, haa);
}

}  // namespace kelm
