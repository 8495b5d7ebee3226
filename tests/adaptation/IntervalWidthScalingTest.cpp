// Controls on grids of unequal intervals, as grid adaptation makes them: inside the NLP each control
// value is scaled by the width of its interval, and the output stays in the user's units. The
// tracking problem (tau' = 1, x' = u, cost' = (u - tau)^2 on [0, 1], minimise cost(1) with
// x(1) = X and bounds on u) has closed forms for values, bound multipliers, the multiplier of
// x(1) = X, the objective and the Hessian on any grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "driver/RunRuvo.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "foundation/Logger.hpp"
#include "problems/ExampleProblems.hpp"

namespace width_scaling
{
using Order = UserInput::IntegratorInput;
using Grid = UserInput::ParameterGridInput;

struct Optimum
{
  std::vector<double> values;
  std::vector<double> boundMultipliers; // lower minus upper, Ipopt's convention
  double constraintMultiplier = 0.0;
  double cost = 0.0;
};

// Piecewise constant: u_k = clamp(m_k + d) with d such that sum w_k u_k = X; the multiplier of
// x(1) = X is -2 d and the bound multiplier of u_k is 2 w_k (u_k - m_k - d).
Optimum piecewiseConstantOptimum(std::vector<double> const& t, double lower, double upper, double X)
{
  const std::size_t n = t.size() - 1;
  auto value = [&](std::size_t k, double d) { return std::clamp(0.5 * (t[k] + t[k + 1]) + d, lower, upper); };
  double low = -10.0, high = 10.0;
  for (int i = 0; i < 200; ++i) {
    const double d = 0.5 * (low + high);
    double x = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      x += (t[k + 1] - t[k]) * value(k, d);
    }
    (x < X ? low : high) = d;
  }
  const double d = 0.5 * (low + high);
  Optimum o;
  o.constraintMultiplier = -2.0 * d;
  for (std::size_t k = 0; k < n; ++k) {
    const double w = t[k + 1] - t[k];
    const double m = 0.5 * (t[k] + t[k + 1]);
    o.values.push_back(value(k, d));
    o.boundMultipliers.push_back(2.0 * w * (o.values.back() - m - d));
    o.cost += w * (o.values.back() - m) * (o.values.back() - m) + w * w * w / 12.0;
  }
  return o;
}

// Piecewise linear within the bounds: u = tau + d exactly, d = X - 1/2.
Optimum piecewiseLinearOptimum(std::vector<double> const& t, double X)
{
  const double d = X - 0.5;
  Optimum o;
  for (double p : t) {
    o.values.push_back(p + d);
    o.boundMultipliers.push_back(0.0);
  }
  o.constraintMultiplier = -2.0 * d;
  o.cost = d * d;
  return o;
}

// The Hessian of the Lagrangian in model units: the cost's alone (x(1) is linear in u).
// Piecewise constant: diagonal 2 w_k.
std::vector<std::vector<double>> piecewiseConstantHessian(std::vector<double> const& t)
{
  const std::size_t n = t.size() - 1;
  std::vector<std::vector<double>> h(n, std::vector<double>(n, 0.0));
  for (std::size_t k = 0; k < n; ++k) {
    h[k][k] = 2.0 * (t[k + 1] - t[k]);
  }
  return h;
}

struct TrackingCase
{
  std::string name;
  Grid::ApproximationType type;
  std::vector<double> points;
  double lower;
  double upper;
  double X;
  UserInput::IntegratorInput::IntegrationOrder order;
  bool boundsActive;
};

UserInput::Input trackingInput(TrackingCase const& c)
{
  UserInput::ParameterInput u = examples::profile("u", c.lower, c.upper, 0.3, 1, 1.0);
  Grid& grid = u.grids[0];
  grid.type = c.type;
  grid.numIntervals = static_cast<unsigned>(c.points.size() - 1);
  grid.timePoints = c.points;
  grid.values.assign(c.type == Grid::PIECEWISE_CONSTANT ? c.points.size() - 1 : c.points.size(), 0.3);
  UserInput::Input input({examples::stage(kelm_fixtures::modelPath("tracking"), examples::fixedDuration(1.0), {u},
                                          "cost", {examples::endpoint("x", c.X)})},
                         UserInput::Input::SINGLE_SHOOTING);
  examples::useZoltAndIpopt(input, 1e-11, 1e-11);
  input.integratorInput.order = c.order;
  input.optimizerInput.optimizerOptions["bound_relax_factor"] = "0";
  input.optimizerInput.optimizerOptions["honor_original_bounds"] = "yes";
  input.optimizerInput.optimizerOptions["print_level"] = "0";
  input.optimizerInput.optimizerOptions["sb"] = "yes";
  return input;
}

TEST(IntervalWidthScaling, UnequalIntervalsSolveToTheClosedFormInTheUsersUnits)
{
  // Widths 1/2, 1/4, 1/8, 1/8 (width ratio 4): u reaches its upper bound on the last two.
  const std::vector<double> uneven = {0.0, 0.5, 0.75, 0.875, 1.0};
  const std::vector<TrackingCase> cases = {
      {"constant, limited memory", Grid::PIECEWISE_CONSTANT, uneven, 0.0, 0.8, 0.5, Order::FIRST_FORWARD, true},
      {"constant, adjoints", Grid::PIECEWISE_CONSTANT, uneven, 0.0, 0.8, 0.5, Order::FIRST_REVERSE, true},
      {"constant, exact Hessian", Grid::PIECEWISE_CONSTANT, uneven, 0.0, 0.8, 0.5, Order::SECOND_REVERSE, true},
      // Widths 1/16, 1/16, 3/8, 1/2: u stays at its lower bound on the first two.
      {"constant, lower bounds", Grid::PIECEWISE_CONSTANT, {0.0, 0.0625, 0.125, 0.5, 1.0}, 0.2, 1.0, 0.55,
       Order::FIRST_FORWARD, true},
      {"linear, limited memory", Grid::PIECEWISE_LINEAR, {0.0, 0.5, 0.75, 1.0}, -1.0, 2.0, 0.6, Order::FIRST_FORWARD,
       false},
      {"linear, exact Hessian", Grid::PIECEWISE_LINEAR, {0.0, 0.5, 0.75, 1.0}, -1.0, 2.0, 0.6, Order::SECOND_REVERSE,
       false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    const bool constant = c.type == Grid::PIECEWISE_CONSTANT;
    const Optimum expected =
        constant ? piecewiseConstantOptimum(c.points, c.lower, c.upper, c.X) : piecewiseLinearOptimum(c.points, c.X);
    const UserOutput::Output out = runRuvo(trackingInput(c), std::make_shared<Logger>());
    ASSERT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);
    EXPECT_NEAR(out.optimizerOutput.objVal, expected.cost, 1e-9);

    auto const& parameter = out.stages.at(0).integrator.parameters.at(0);
    EXPECT_EQ(parameter.lowerBound, c.lower);
    EXPECT_EQ(parameter.upperBound, c.upper);
    EXPECT_FALSE(parameter.lowerScaling.has_value());
    EXPECT_FALSE(parameter.upperScaling.has_value());
    auto const& grid = parameter.grids.at(0);
    EXPECT_EQ(grid.timePoints, c.points);
    ASSERT_EQ(grid.values.size(), expected.values.size());
    ASSERT_EQ(grid.lagrangeMultipliers.size(), expected.values.size());
    for (std::size_t k = 0; k < expected.values.size(); ++k) {
      EXPECT_NEAR(grid.values[k], expected.values[k], 1e-7) << "value " << k;
      EXPECT_NEAR(grid.lagrangeMultipliers[k], expected.boundMultipliers[k], 1e-7) << "bound multiplier " << k;
    }
    // The case itself: bounds are active where it says so, with multipliers well away from 0.
    EXPECT_EQ(std::any_of(expected.boundMultipliers.begin(), expected.boundMultipliers.end(),
                          [](double z) { return std::fabs(z) > 1e-3; }),
              c.boundsActive);
    auto const& constraints = out.stages.at(0).optimizer.nonlinearConstraints;
    ASSERT_EQ(constraints.size(), 1u);
    ASSERT_EQ(constraints[0].grids.size(), 1u);
    ASSERT_EQ(constraints[0].grids[0].values.size(), 1u);
    ASSERT_EQ(constraints[0].grids[0].lagrangeMultiplier.size(), 1u);
    EXPECT_NEAR(constraints[0].grids[0].values[0], c.X, 1e-9);
    EXPECT_NEAR(constraints[0].grids[0].lagrangeMultiplier[0], expected.constraintMultiplier, 1e-7);

    if (c.order == Order::SECOND_REVERSE && constant) {
      const auto expectedHessian = piecewiseConstantHessian(c.points);
      auto const& hessian = out.optimizerOutput.secondOrder.values;
      ASSERT_EQ(hessian.size(), expectedHessian.size());
      for (std::size_t i = 0; i < hessian.size(); ++i) {
        ASSERT_EQ(hessian[i].size(), expectedHessian.size());
        for (std::size_t j = 0; j < hessian.size(); ++j) {
          EXPECT_NEAR(hessian[i][j], expectedHessian[i][j], 1e-7) << i << ", " << j;
        }
      }
    }
  }
}
} // namespace width_scaling
