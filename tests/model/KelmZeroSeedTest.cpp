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

} // namespace

} // namespace kelm_zero_seed_test
