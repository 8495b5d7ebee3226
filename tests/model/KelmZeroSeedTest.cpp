// The model kit's number types where an elementary function has a finite value but no finite
// derivative (sqrt and pow at 0, log of a subnormal): a zero tangent, adjoint or adjoint tangent
// must pass nothing on, while directions and weights that touch the function still see it. Each
// case is checked over the forward dual (and the nested one), both reverse tapes and the tape of
// second partials against its closed form.
#include "kelm/Dual.hpp"
#include "kelm/Reverse.hpp"
#include "kelm/Reverse2.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace kelm_zero_seed_test {

namespace {

using D1 = kelm::Dual<double>;
using D2 = kelm::Dual<D1>;
using In = std::array<double, 3>;

enum class Function { ySqrtX, yPowHalf, yPowThreeHalves, yLogX, powZero, powOne };

// f(x, y, z); the cases with y = 0 weigh the singular function by y, so that it has no weight in
// the adjoints of x.
template <class T>
T f(Function which, const T& x, const T& y, const T& z)
{
  using std::log;
  using std::pow;
  using std::sqrt;
  switch (which) {
  case Function::ySqrtX: return y * sqrt(x) + z;
  case Function::yPowHalf: return y * pow(x, 0.5) + z;
  case Function::yPowThreeHalves: return y * pow(x, 1.5) + z;
  case Function::yLogX: return y * log(x) + z;
  case Function::powZero: return pow(x, 0.0) + 3.0 * z;
  case Function::powOne: return pow(x, 1.0) * y + z;
  }
  return T(0.0);
}

// The point, the direction of the tangents, the weight tangent, and the closed forms of the value,
// the tangent, the adjoint (weight 1) and the adjoint tangent.
struct Case {
  std::string name;
  Function which;
  In point, direction;
  double weightTangent;
  double value, tangent;
  In adjoint, adjointTangent;
};

const double tiny = std::numeric_limits<double>::denorm_min();

std::vector<Case> cases()
{
  return {
      {"y sqrt(x) at x = 0", Function::ySqrtX, {0.0, 0.0, 0.3}, {0.0, 0.0, 1.0}, 2.0, 0.3, 1.0, {0.0, 0.0, 1.0},
       {0.0, 0.0, 2.0}},
      {"y x^0.5 at x = 0", Function::yPowHalf, {0.0, 0.0, 0.3}, {0.0, 0.0, 1.0}, 2.0, 0.3, 1.0, {0.0, 0.0, 1.0},
       {0.0, 0.0, 2.0}},
      // Finite first partial, infinite second one.
      {"y x^1.5 at x = 0", Function::yPowThreeHalves, {0.0, 0.5, 0.3}, {0.0, 1.0, 1.0}, 2.0, 0.3, 1.0,
       {0.0, 0.0, 1.0}, {0.0, 0.0, 2.0}},
      {"y log(x) at a subnormal x", Function::yLogX, {tiny, 0.0, 0.3}, {0.0, 0.0, 1.0}, 2.0, 0.3, 1.0,
       {0.0, std::log(tiny), 1.0}, {0.0, 2.0 * std::log(tiny), 2.0}},
      // Seeds that touch x: x^0 is the constant 1, x^1 the line, also at 0.
      {"x^0 at x = 0", Function::powZero, {0.0, 0.0, 0.3}, {1.0, 0.0, 1.0}, 2.0, 1.9, 3.0, {0.0, 0.0, 3.0},
       {0.0, 0.0, 6.0}},
      {"x^1 y at x = 0", Function::powOne, {0.0, 0.5, 0.3}, {1.0, 1.0, 0.0}, 2.0, 0.3, 0.5, {0.5, 0.0, 1.0},
       {2.0 * 0.5 + 1.0, 2.0 * 0.0 + 1.0, 2.0}},
  };
}

TEST(KelmZeroSeedTest, ForwardDualsGiveTheClosedForms)
{
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const D1 r = f<D1>(c.which, D1(c.point[0], c.direction[0]), D1(c.point[1], c.direction[1]),
                       D1(c.point[2], c.direction[2]));
    EXPECT_DOUBLE_EQ(r.v, c.value);
    EXPECT_DOUBLE_EQ(r.d, c.tangent);

    // Nested duals along the direction twice: the second derivative along it. Every case is
    // linear along its direction but x^1 y, which is x y along (1, 1, 0): 2.
    auto nested = [&](int k) { return D2(D1(c.point[k], c.direction[k]), D1(c.direction[k], 0.0)); };
    const D2 r2 = f<D2>(c.which, nested(0), nested(1), nested(2));
    EXPECT_DOUBLE_EQ(r2.v.v, c.value);
    EXPECT_DOUBLE_EQ(r2.v.d, c.tangent);
    EXPECT_DOUBLE_EQ(r2.d.v, c.tangent);
    EXPECT_DOUBLE_EQ(r2.d.d, c.which == Function::powOne ? 2.0 : 0.0);
  }
}

TEST(KelmZeroSeedTest, AdjointsOfTheFirstOrderTapeGiveTheClosedForms)
{
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    kelm::Tape<double> tape;
    tape.clear();
    std::array<kelm::Rev<double>, 3> in;
    for (int k = 0; k < 3; ++k) in[k] = tape.variable(c.point[k]);
    const kelm::Rev<double> r = f(c.which, in[0], in[1], in[2]);
    EXPECT_DOUBLE_EQ(r.v, c.value);
    tape.startSweep();
    tape.seed(r, 1.0);
    tape.sweep(1);
    for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(tape.adjoint(in[k].i), c.adjoint[k]) << "input " << k;
  }
}

// Over dual values the sweep gives the adjoint with its tangent along the direction, the weight
// moving by the weight tangent.
TEST(KelmZeroSeedTest, AdjointsOverDualsGiveTheClosedFormsWithTheirTangents)
{
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    kelm::Tape<D1> tape;
    tape.clear();
    std::array<kelm::Rev<D1>, 3> in;
    for (int k = 0; k < 3; ++k) in[k] = tape.variable(D1(c.point[k], c.direction[k]));
    const kelm::Rev<D1> r = f(c.which, in[0], in[1], in[2]);
    EXPECT_DOUBLE_EQ(r.v.v, c.value);
    EXPECT_DOUBLE_EQ(r.v.d, c.tangent);
    tape.startSweep();
    tape.seed(r, D1(1.0, c.weightTangent));
    tape.sweep(1);
    for (int k = 0; k < 3; ++k) {
      EXPECT_DOUBLE_EQ(tape.adjoint(in[k].i).v, c.adjoint[k]) << "input " << k;
      EXPECT_DOUBLE_EQ(tape.adjoint(in[k].i).d, c.adjointTangent[k]) << "input " << k;
    }
  }
}

TEST(KelmZeroSeedTest, TheTapeOfSecondPartialsGivesTheClosedForms)
{
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    kelm::Tape2 tape;
    tape.clear();
    std::array<kelm::Rev2, 3> in;
    for (int k = 0; k < 3; ++k) in[k] = tape.variable(c.point[k]);
    const kelm::Rev2 r = f(c.which, in[0], in[1], in[2]);
    EXPECT_DOUBLE_EQ(r.v, c.value);
    tape.startSweep();
    tape.seed(r, 1.0);
    tape.sweep(4);
    tape.startTangents();
    for (int k = 0; k < 3; ++k) tape.setTangent(in[k].i, c.direction[k]);
    tape.tangentSweep(4);
    EXPECT_DOUBLE_EQ(tape.tangent(r.i), c.tangent);
    tape.startAdjointTangents();
    tape.seedAdjointTangent(r, c.weightTangent);
    tape.adjointTangentSweep(4);
    for (int k = 0; k < 3; ++k) {
      EXPECT_DOUBLE_EQ(tape.adjoint(in[k].i), c.adjoint[k]) << "input " << k;
      EXPECT_DOUBLE_EQ(tape.adjointTangent(in[k].i), c.adjointTangent[k]) << "input " << k;
    }
  }
}

// The second-partial terms the adjoint-tangent sweep leaves out (operations without second
// partials, operations with a zero adjoint, as long as every tangent and adjoint is finite) are
// zeros that change no bit. A fourth input that nothing reads, with an infinite tangent, makes
// the sweep take every term: both sweeps must agree bit for bit, signed zeros and subnormals
// included, over points, weights and directions drawn from special values.
template <class T>
std::array<T, 3> mixed(const T& x, const T& y, const T& z)
{
  using std::exp;
  using std::sin;
  using std::sqrt;
  return {(x - y) * z + 3.0 * x - y / 4.0, exp(y - z) + x * x - (z + x),
          sqrt(x * x + 1.0) - sin(y) * 2.0 + z * y};
}

TEST(KelmZeroSeedTest, TheAdjointTangentSweepLeavesOutOnlyZeros)
{
  const double special[] = {0.0,  -0.0, tiny, -tiny, 1e-300, -1e-300, 1e-160, -1e-170,
                            1.0,  -1.0, 2.5,  -0.75, 3e5,    -7e4,    1e150,  -1e150};
  const int n = static_cast<int>(std::size(special));
  unsigned seed = 12345u;
  auto draw = [&]() {
    seed = seed * 1664525u + 1013904223u;
    return special[(seed >> 8) % static_cast<unsigned>(n)];
  };
  auto sameBits = [](double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(double)) == 0;
  };
  int shortcuts = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    kelm::Tape2 tape;
    tape.clear();
    std::array<kelm::Rev2, 4> in;
    for (int k = 0; k < 4; ++k) in[k] = tape.variable(draw());
    const std::array<kelm::Rev2, 3> r = mixed(in[0], in[1], in[2]);
    tape.startSweep();
    for (const kelm::Rev2& out : r) tape.seed(out, draw());
    tape.sweep(5);
    const std::array<double, 3> direction{draw(), draw(), draw()};
    const std::array<double, 3> weightTangents{draw(), draw(), draw()};
    std::array<std::array<double, 3>, 2> adjointTangents{};
    std::array<std::array<double, 3>, 2> tangents{};
    bool finite = true;
    for (int pass = 0; pass < 2; ++pass) {
      tape.startTangents();
      for (int k = 0; k < 3; ++k) tape.setTangent(in[k].i, direction[k]);
      tape.setTangent(in[3].i, pass == 0 ? 1.0 : std::numeric_limits<double>::infinity());
      tape.tangentSweep(5);
      tape.startAdjointTangents();
      for (int k = 0; k < 3; ++k) {
        tangents[pass][k] = tape.tangent(r[k].i);
        tape.seedAdjointTangent(r[k], weightTangents[k]);
      }
      tape.adjointTangentSweep(5);
      for (int k = 0; k < 3; ++k) adjointTangents[pass][k] = tape.adjointTangent(in[k].i);
      if (pass == 0) {
        for (int position = 0; position < tape.size(); ++position) {
          finite = finite && std::isfinite(tape.tangent(position)) && std::isfinite(tape.adjoint(position));
        }
      }
    }
    shortcuts += finite ? 1 : 0;
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(sameBits(tangents[0][k], tangents[1][k])) << "trial " << trial << ", result " << k;
      EXPECT_TRUE(sameBits(adjointTangents[0][k], adjointTangents[1][k]))
          << "trial " << trial << ", input " << k << ": " << adjointTangents[0][k] << " against "
          << adjointTangents[1][k];
    }
  }
  // Most trials are finite, so that the terms are left out in the first pass.
  EXPECT_GT(shortcuts, 2000);

  // An infinite tangent or adjoint keeps every term, also those of a sum: x + y with weight w
  // along (tx, 0) gives the adjoint tangent of x as 1 * wd + (0 * tx + 0 * 0) * w, NaN when tx or
  // w is infinite (and the sum passes on an infinite tangent to whatever reads it).
  const double inf = std::numeric_limits<double>::infinity();
  const std::array<std::array<double, 3>, 3> nonFinite{{{inf, 1.0, 1.0}, {1.0, inf, 1.0}, {1.0, 1.0, 1.0}}};
  for (const auto& [tx, w, wd] : nonFinite) {
    kelm::Tape2 tape;
    tape.clear();
    const kelm::Rev2 x = tape.variable(2.0);
    const kelm::Rev2 y = tape.variable(3.0);
    const kelm::Rev2 sum = x + y;
    tape.startSweep();
    tape.seed(sum, w);
    tape.sweep(3);
    tape.startTangents();
    tape.setTangent(x.i, tx);
    tape.setTangent(y.i, 0.0);
    tape.tangentSweep(3);
    tape.startAdjointTangents();
    tape.seedAdjointTangent(sum, wd);
    tape.adjointTangentSweep(3);
    if (std::isfinite(tx) && std::isfinite(w)) {
      EXPECT_EQ(tape.adjointTangent(x.i), 1.0);
    } else {
      EXPECT_TRUE(std::isnan(tape.adjointTangent(x.i))) << "tangent " << tx << ", weight " << w;
    }
  }
}

} // namespace

} // namespace kelm_zero_seed_test
