#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/CsTripletMatrix.hpp"
#include "parameterization/Parameter.hpp"
#include "parameterization/ScalingUtils.hpp"

using ScalingUtils::Scaling;

namespace
{
struct ScalingCase
{
  std::optional<double> lower;
  std::optional<double> upper;
  double x;
  double scaled;
  double range;
  bool identity;
};

// A constraint-like type with the two scaling getters.
struct FakeConstraint
{
  std::optional<double> l;
  std::optional<double> u;
  std::optional<double> getLowerScaling() const { return l; }
  std::optional<double> getUpperScaling() const { return u; }
};
} // namespace

TEST(ScalingUtils, AffineMapsByWhichValuesArePresent)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ScalingCase> cases = {
      {0.0, 10.0, 5.0, 0.5, 10.0, false},         // (x - l) / (u - l)
      {std::nullopt, 4.0, 2.0, 0.5, 4.0, false},  // x / u
      {3.0, 3.0, 6.0, 2.0, 3.0, false},           // equal values divide by u
      {2.0, std::nullopt, 7.0, 7.0, 1.0, true},   // lower only: identity
      {std::nullopt, std::nullopt, -3.0, -3.0, 1.0, true},
      {-2.0, 6.0, 0.0, 0.25, 8.0, false},
  };
  for (auto const& c : cases) {
    Scaling s(c.lower, c.upper);
    EXPECT_DOUBLE_EQ(s.scale(c.x), c.scaled);
    EXPECT_DOUBLE_EQ(s.range(), c.range);
    EXPECT_EQ(s.isIdentity(), c.identity);
    EXPECT_NEAR(s.unscale(s.scale(c.x)), c.x, 1e-14);
  }
  // A NaN lower value counts as different from the upper one.
  EXPECT_TRUE(std::isnan(Scaling(nan, 2.0).range()));
}

TEST(ScalingUtils, ParameterScalingsSelectionAndUnscaledValue)
{
  auto a = std::make_shared<ControlParameter>();
  a->setParameterLowerScaling(1.0);
  a->setParameterUpperScaling(3.0);
  auto b = std::make_shared<DurationParameter>(2.0);
  std::vector<std::shared_ptr<Parameter>> parameters = {a, b, nullptr};

  auto all = ScalingUtils::getScalings(std::vector<std::shared_ptr<Parameter>>{a, b});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_DOUBLE_EQ(all[0].range(), 2.0);
  EXPECT_TRUE(all[1].isIdentity());

  auto selected = ScalingUtils::selectScalings(parameters, {0, 7, 2, 0});
  ASSERT_EQ(selected.size(), 4u);
  EXPECT_DOUBLE_EQ(selected[0].range(), 2.0);
  EXPECT_TRUE(selected[1].isIdentity()); // past the end
  EXPECT_TRUE(selected[2].isIdentity()); // empty reference
  EXPECT_DOUBLE_EQ(selected[3].scale(2.0), 0.5);

  // The solver's scaled value maps back to model units.
  a->setUnscaledParameterValue(0.25);
  EXPECT_DOUBLE_EQ(a->getParameterValue(), 1.5);

  std::vector<FakeConstraint> constraints = {{0.0, 5.0}, {std::nullopt, std::nullopt}};
  auto cs = ScalingUtils::getScalings(constraints);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_DOUBLE_EQ(cs[0].range(), 5.0);
  EXPECT_TRUE(cs[1].isIdentity());
  EXPECT_DOUBLE_EQ(ScalingUtils::getScaling(constraints[0]).scale(1.0), 0.2);
}

TEST(ScalingUtils, ValuesBoundsAndGradients)
{
  std::vector<Scaling> s = {Scaling(0.0, 10.0), Scaling(std::nullopt, 4.0), Scaling()};
  utils::Array<double> values(3, 2.0);
  ScalingUtils::scaleValues(values, s);
  EXPECT_DOUBLE_EQ(values.data[0], 0.2);
  EXPECT_DOUBLE_EQ(values.data[1], 0.5);
  EXPECT_DOUBLE_EQ(values.data[2], 2.0);

  utils::Array<double> lower(2, -10.0);
  utils::Array<double> upper(2, 10.0);
  ScalingUtils::scaleBounds(lower, upper, s);
  EXPECT_DOUBLE_EQ(lower.data[0], -1.0);
  EXPECT_DOUBLE_EQ(upper.data[0], 1.0);
  EXPECT_DOUBLE_EQ(lower.data[1], -2.5);
  EXPECT_DOUBLE_EQ(upper.data[1], 2.5);

  utils::Array<double> gradient(2, 1.0);
  ScalingUtils::scaleGradient(gradient, Scaling(std::nullopt, 2.0), {Scaling(std::nullopt, 1.0), Scaling(std::nullopt, 4.0)});
  EXPECT_DOUBLE_EQ(gradient.data[0], 0.5);
  EXPECT_DOUBLE_EQ(gradient.data[1], 2.0);
}

TEST(ScalingUtils, JacobianFollowsTheChainRuleOfTheAffineMaps)
{
  // g(x) = 3 x0 + 5 x1; g scaled by range 2, x0 by range 1 (offset 7), x1 by range 4.
  const int rows[] = {0, 0, 1};
  const int cols[] = {0, 1, 1};
  const double vals[] = {3.0, 5.0, 1.0};
  auto J = std::make_shared<CsTripletMatrix>(2, 2, 3, rows, cols, vals);

  ScalingUtils::scaleJacobian(J, {Scaling(), Scaling()}, {Scaling(), Scaling()});
  EXPECT_DOUBLE_EQ(J->getValue(0, 0), 3.0);
  EXPECT_DOUBLE_EQ(J->getValue(0, 1), 5.0);

  // Row 1 has no row scaling: left unchanged.
  std::vector<Scaling> rowScalings = {Scaling(1.0, 3.0)};
  std::vector<Scaling> colScalings = {Scaling(7.0, 8.0), Scaling(std::nullopt, 4.0)};
  ScalingUtils::scaleJacobian(J, rowScalings, colScalings);

  // Independent check: differentiate the scaled function gs(xs) = (g(unscale(xs)) - 1) / 2 by differences.
  auto gs = [&](double xs0, double xs1) {
    const double x0 = colScalings[0].unscale(xs0);
    const double x1 = colScalings[1].unscale(xs1);
    return rowScalings[0].scale(3.0 * x0 + 5.0 * x1);
  };
  const double eps = 1e-6;
  EXPECT_NEAR(J->getValue(0, 0), (gs(0.3 + eps, 0.2) - gs(0.3 - eps, 0.2)) / (2 * eps), 1e-8);
  EXPECT_NEAR(J->getValue(0, 1), (gs(0.3, 0.2 + eps) - gs(0.3, 0.2 - eps)) / (2 * eps), 1e-8);
  EXPECT_DOUBLE_EQ(J->getValue(1, 1), 1.0);
}

TEST(ScalingUtils, WidthFactorStretchesTheRangeOfEveryKindOfScaling)
{
  struct Case
  {
    std::optional<double> lower;
    std::optional<double> upper;
    double factor;
    double x;
    double scaled;
    double range;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 4.0, 2.0, 0.5, 4.0}, // x / f
      {std::nullopt, 2.0, 4.0, 2.0, 0.25, 8.0},         // x / (u f)
      {1.0, 3.0, 2.0, 2.0, 0.25, 4.0},                  // (x - l) / ((u - l) f)
      {3.0, 3.0, 0.5, 6.0, 4.0, 1.5},                   // equal values: x / (u f)
  };
  for (auto const& c : cases) {
    const Scaling s(c.lower, c.upper, c.factor);
    EXPECT_DOUBLE_EQ(s.scale(c.x), c.scaled);
    EXPECT_DOUBLE_EQ(s.range(), c.range);
    EXPECT_DOUBLE_EQ(s.unscale(c.scaled), c.x);
    EXPECT_FALSE(s.isIdentity());
  }
  // A factor of 1 is the user's scaling, bit for bit.
  for (auto const& c : cases) {
    const Scaling plain(c.lower, c.upper);
    const Scaling unit(c.lower, c.upper, 1.0);
    EXPECT_EQ(unit.isIdentity(), plain.isIdentity());
    EXPECT_EQ(unit.range(), plain.range());
    for (double x : {-3.7, 0.1, 2.0 / 3.0, 1e5}) {
      EXPECT_EQ(unit.scale(x), plain.scale(x));
      EXPECT_EQ(unit.unscale(x), plain.unscale(x));
    }
  }
}

TEST(ScalingUtils, IntervalWidthFactorsAreTheWidestWidthOverEachParametersWidth)
{
  struct Case
  {
    std::vector<double> points;
    bool linear;
    std::vector<double> factors;
  };
  const std::vector<Case> cases = {
      {{0.0, 0.5, 0.75, 1.0}, false, {1.0, 2.0, 2.0}},
      {{0.0, 0.125, 0.5, 1.0}, false, {4.0, 4.0 / 3.0, 1.0}},
      // A point's width is the mean of its neighbouring intervals: 1/2, 3/8, 1/4, 1/4.
      {{0.0, 0.5, 0.75, 1.0}, true, {1.0, 4.0 / 3.0, 2.0, 2.0}},
      {{0.0, 0.25, 0.5, 0.75, 1.0}, false, {1.0, 1.0, 1.0, 1.0}},
      {{0.0, 1.0 / 3.0, 2.0 / 3.0, 1.0}, true, {1.0, 1.0, 1.0, 1.0}},
      // Widths equal to a relative 1e-12 are equal.
      {{0.0, 0.5 - 1e-13, 1.0}, false, {1.0, 1.0}},
      {{0.0, 1.0}, false, {1.0}},
      {{0.0, 1.0}, true, {1.0, 1.0}},
  };
  for (auto const& c : cases) {
    const std::vector<double> factors = ScalingUtils::intervalWidthFactors(c.points, c.linear);
    ASSERT_EQ(factors.size(), c.factors.size());
    for (std::size_t k = 0; k < factors.size(); ++k) {
      EXPECT_DOUBLE_EQ(factors[k], c.factors[k]) << k;
    }
  }
  // The points of n equal intervals as the input conversion makes them (i / n, with the widths'
  // rounding) give exactly 1.
  for (unsigned n : {3u, 7u, 12u, 49u, 1000u}) {
    std::vector<double> points;
    for (unsigned i = 0; i < n; ++i) {
      points.push_back(static_cast<double>(i) / static_cast<double>(n));
    }
    points.push_back(1.0);
    for (bool linear : {false, true}) {
      for (double f : ScalingUtils::intervalWidthFactors(points, linear)) {
        ASSERT_EQ(f, 1.0) << n << " intervals";
      }
    }
  }
}
