#pragma once

// Reverse-mode scalar on an operation tape. Evaluating a function over Rev<V> records, per
// operation, the tape positions of its operands and the partial derivatives with respect to them;
// one backward sweep over the tape then yields the gradient of any weighted sum of the results.
// With V = double that is a first-order adjoint. With V = Dual<double> the values and partials
// carry a tangent as well, and the sweep, run in dual arithmetic with dual seeds, gives the
// adjoint together with its directional derivative (tangent over adjoint).
//
// A Rev points to the tape it was recorded on; a constant (made from a double) has no tape and
// records nothing. The tape keeps its capacity between evaluations, so an evaluation of a fixed
// function allocates nothing once the tape has grown to its size.

#include "kelm/Dual.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <vector>

// The operations are small and called once per arithmetic operation of a residual: inlined into
// it, their results stay in registers.
#define KELM_INLINE inline __attribute__((always_inline))

namespace kelm {

template <class V>
struct Tape;

template <class V>
struct Rev {
  V v{};                  // value
  int i = 0;              // position on the tape; 0 (the tape's sink) for a constant
  Tape<V>* t = nullptr;   // the tape of a recorded value, null for a constant

  Rev() = default;
  Rev(double value) : v(value) {}
  Rev(const V& value, int index, Tape<V>* tape) : v(value), i(index), t(tape) {}

  KELM_INLINE Rev& operator+=(const Rev& o) { return *this = *this + o; }
  KELM_INLINE Rev& operator-=(const Rev& o) { return *this = *this - o; }
  KELM_INLINE Rev& operator*=(const Rev& o) { return *this = *this * o; }
  KELM_INLINE Rev& operator/=(const Rev& o) { return *this = *this / o; }
};

namespace detail {

// w * p, where a zero part of the weight w passes nothing on, also against an infinite or NaN
// partial p (the partial of sqrt at 0, say).
inline double weighted(double w, double p) { return w == 0.0 ? 0.0 : w * p; }
template <class T>
Dual<T> weighted(const Dual<T>& w, const Dual<T>& p)
{
  return {weighted(w.v, p.v), weighted(w.d, p.v) + weighted(w.v, p.d)};
}

}  // namespace detail

template <class V>
struct Tape {
  // One operation: its two operands (tape positions) and the partial derivatives of the result
  // with respect to them. Position 0 is a sink: an operation with a constant operand names it in
  // its place, so that the sweep needs no tests; an operation with one operand names itself.
  struct Node {
    int a;
    int b;
    V da;
    V db;
  };

  // Empties the tape but for its sink.
  void clear()
  {
    count = 0;
    push(0, V(0.0), 0, V(0.0));
  }
  int size() const { return count; }

  // An independent variable: a tape position without operands.
  Rev<V> variable(const V& value) { return Rev<V>(value, push(0, V(0.0), 0, V(0.0)), this); }

  KELM_INLINE int push(int a, const V& da, int b, const V& db)
  {
    if (count == static_cast<int>(nodes.size())) [[unlikely]] {
      grow();
    }
    nodes[static_cast<std::size_t>(count)] = Node{a, b, da, db};
    return count++;
  }

  // Zeroes the adjoint of every recorded position; seed the results afterwards with seed().
  void startSweep() { adjoints.assign(static_cast<std::size_t>(count), V(0.0)); }

  void seed(const Rev<V>& result, const V& weight)
  {
    if (result.t == this) {
      adjoints[static_cast<std::size_t>(result.i)] += weight;
    }
  }

  // Backward sweep down to (excluding) position `stop` (at least 1): every position passes its
  // adjoint on to its operands. Positions with a zero adjoint pass nothing, so a partial that is
  // infinite or NaN reaches only the adjoints of results that were seeded; over dual numbers the
  // same holds for the value and the tangent of an adjoint each.
  void sweep(int stop)
  {
    V* adj = adjoints.data();
    const Node* node = nodes.data();
    for (int k = count - 1; k >= stop; --k) {
      const V w = adj[k];
      if (detail::isZero(w)) continue;
      const Node& n = node[k];
      if constexpr (std::is_same_v<V, double>) {
        adj[n.a] += w * n.da;
        adj[n.b] += w * n.db;
      } else {
        adj[n.a] += detail::weighted(w, n.da);
        adj[n.b] += detail::weighted(w, n.db);
      }
    }
  }

  const V& adjoint(int position) const { return adjoints[static_cast<std::size_t>(position)]; }

private:
  [[gnu::noinline]] void grow() { nodes.resize(std::max<std::size_t>(2 * nodes.size(), 1024)); }

  std::vector<Node> nodes;
  std::vector<V> adjoints;
  int count = 0;
};

namespace detail {

// The missing operand of a one-operand operation is the operation's own position: its adjoint is
// spent by the time the sweep passes the operation on, so the zero it receives there is never
// read, and consecutive operations do not all add into one place (the sink) in turn.
template <class V>
KELM_INLINE Rev<V> unary(const V& value, const Rev<V>& a, const V& da)
{
  if (a.t == nullptr) return Rev<V>(value, 0, nullptr);
  const int self = a.t->size();
  return Rev<V>(value, a.t->push(a.i, da, self, V(0.0)), a.t);
}

template <class V>
KELM_INLINE Rev<V> binary(const V& value, const Rev<V>& a, const V& da, const Rev<V>& b, const V& db)
{
  Tape<V>* t = a.t != nullptr ? a.t : b.t;
  if (t == nullptr) return Rev<V>(value, 0, nullptr);
  return Rev<V>(value, t->push(a.i, da, b.i, db), t);
}

}  // namespace detail

template <class V> KELM_INLINE Rev<V> operator+(const Rev<V>& a) { return a; }
template <class V> KELM_INLINE Rev<V> operator-(const Rev<V>& a) { return detail::unary(V(-a.v), a, V(-1.0)); }

template <class V> KELM_INLINE Rev<V> operator+(const Rev<V>& a, const Rev<V>& b)
{
  return detail::binary(V(a.v + b.v), a, V(1.0), b, V(1.0));
}
template <class V> KELM_INLINE Rev<V> operator-(const Rev<V>& a, const Rev<V>& b)
{
  return detail::binary(V(a.v - b.v), a, V(1.0), b, V(-1.0));
}
template <class V> KELM_INLINE Rev<V> operator*(const Rev<V>& a, const Rev<V>& b)
{
  return detail::binary(V(a.v * b.v), a, b.v, b, a.v);
}
template <class V> KELM_INLINE Rev<V> operator/(const Rev<V>& a, const Rev<V>& b)
{
  const V q = a.v / b.v;
  return detail::binary(q, a, V(1.0 / b.v), b, V(-q / b.v));
}

// A shift by a constant has the derivative 1: the result takes its operand's tape position, so
// that what reaches the result's adjoint reaches the operand's, with no operation recorded.
template <class V> KELM_INLINE Rev<V> operator+(const Rev<V>& a, double b) { return Rev<V>(V(a.v + b), a.i, a.t); }
template <class V> KELM_INLINE Rev<V> operator-(const Rev<V>& a, double b) { return Rev<V>(V(a.v - b), a.i, a.t); }
template <class V> KELM_INLINE Rev<V> operator*(const Rev<V>& a, double b) { return detail::unary(V(a.v * b), a, V(b)); }
template <class V> KELM_INLINE Rev<V> operator/(const Rev<V>& a, double b) { return detail::unary(V(a.v / b), a, V(1.0 / b)); }
template <class V> KELM_INLINE Rev<V> operator+(double a, const Rev<V>& b) { return Rev<V>(V(a + b.v), b.i, b.t); }
template <class V> KELM_INLINE Rev<V> operator-(double a, const Rev<V>& b) { return detail::unary(V(a - b.v), b, V(-1.0)); }
template <class V> KELM_INLINE Rev<V> operator*(double a, const Rev<V>& b) { return detail::unary(V(a * b.v), b, V(a)); }
template <class V> KELM_INLINE Rev<V> operator/(double a, const Rev<V>& b)
{
  const V q = a / b.v;
  return detail::unary(q, b, V(-q / b.v));
}

// Comparisons look at the values only.
template <class V> bool operator<(const Rev<V>& a, const Rev<V>& b) { return a.v < b.v; }
template <class V> bool operator>(const Rev<V>& a, const Rev<V>& b) { return a.v > b.v; }
template <class V> bool operator<=(const Rev<V>& a, const Rev<V>& b) { return a.v <= b.v; }
template <class V> bool operator>=(const Rev<V>& a, const Rev<V>& b) { return a.v >= b.v; }
template <class V> bool operator<(const Rev<V>& a, double b) { return a.v < b; }
template <class V> bool operator>(const Rev<V>& a, double b) { return a.v > b; }
template <class V> bool operator<=(const Rev<V>& a, double b) { return a.v <= b; }
template <class V> bool operator>=(const Rev<V>& a, double b) { return a.v >= b; }

template <class V> KELM_INLINE Rev<V> exp(const Rev<V>& a)
{
  using std::exp;
  const V e = exp(a.v);
  return detail::unary(e, a, e);
}
template <class V> KELM_INLINE Rev<V> log(const Rev<V>& a)
{
  using std::log;
  return detail::unary(V(log(a.v)), a, V(1.0 / a.v));
}
template <class V> KELM_INLINE Rev<V> sqrt(const Rev<V>& a)
{
  using std::sqrt;
  const V s = sqrt(a.v);
  return detail::unary(s, a, V(1.0 / (2.0 * s)));
}
template <class V> KELM_INLINE Rev<V> sin(const Rev<V>& a)
{
  using std::cos;
  using std::sin;
  return detail::unary(V(sin(a.v)), a, V(cos(a.v)));
}
template <class V> KELM_INLINE Rev<V> cos(const Rev<V>& a)
{
  using std::cos;
  using std::sin;
  return detail::unary(V(cos(a.v)), a, V(-sin(a.v)));
}
template <class V> KELM_INLINE Rev<V> tanh(const Rev<V>& a)
{
  using std::tanh;
  const V t = tanh(a.v);
  return detail::unary(t, a, V(1.0 - t * t));
}
template <class V> KELM_INLINE Rev<V> atan(const Rev<V>& a)
{
  using std::atan;
  return detail::unary(V(atan(a.v)), a, V(1.0 / (1.0 + a.v * a.v)));
}
// a^b for a constant exponent; a^0 is the constant 1, also at a = 0.
template <class V> KELM_INLINE Rev<V> pow(const Rev<V>& a, double b)
{
  using std::pow;
  return detail::unary(V(pow(a.v, b)), a, b == 0.0 ? V(0.0) : V(b * pow(a.v, b - 1.0)));
}

}  // namespace kelm
