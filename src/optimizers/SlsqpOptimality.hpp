#pragma once

// The first-order optimality of a point at which SLSQP stopped: its infeasibility and the
// shortest gradient of its Lagrangian, and the check of a run that SLSQP reports as converged.

#include <vector>

// A point of the problem in NLopt's form: the box (infinite where there is no bound), the
// objective and its gradient, and every row (equality rows equal 0, inequality rows at most 0)
// with its residual, its dense gradient (rows x n, row by row) and the size of the bound it
// stems from.
struct SlsqpPoint
{
  std::vector<double> x;
  std::vector<double> lower;
  std::vector<double> upper;
  double objective = 0.0;
  std::vector<double> gradient;
  std::vector<double> residuals;
  std::vector<double> rowGradients;
  std::vector<bool> isEquality;
  std::vector<double> boundSizes;
};

// First-order optimality of a point.
// - infeasibility: the largest violation of a row or a bound, each relative to max(1, |bound|).
// - stationarity: the KKT residual max_i |df/dx_i + sum_k lambda_k dc_k/dx_i| * max(1, |x_i|)
//   / max(1, |f|) (the relative gradient of the Lagrangian), with the multipliers of the active
//   rows and bounds that make it shortest (least squares in the coordinates x_i / max(1, |x_i|)):
//   free for equality rows and fixed variables, at least 0 for inequality rows and bounds, so
//   that a bound takes its variable's component only when it has the sign of a multiplier.
//   Equality rows are active; an inequality row or a bound is active when it is within
//   `activityTolerance` of its bound (relative to max(1, |bound|)); a variable within it of both
//   bounds counts as fixed.
// Both are infinite when a value or derivative at the point is not finite.
struct SlsqpOptimality
{
  double stationarity = 0.0;
  double infeasibility = 0.0;
};
SlsqpOptimality slsqpOptimality(SlsqpPoint const& point, double activityTolerance);

// The check that follows a run that SLSQP reports as converged: with the activity threshold
// kSlsqpActivityTolerance, the point is optimal when its stationarity is at most
// kSlsqpStationarityTolerance and its infeasibility at most the feasibility tolerance, the larger
// of kSlsqpFeasibilityTolerance and the option constraint_tol; otherwise the result is
// NOT_OPTIMAL.
constexpr double kSlsqpStationarityTolerance = 1e-3;
constexpr double kSlsqpActivityTolerance = 1e-6;
constexpr double kSlsqpFeasibilityTolerance = 1e-6;
struct SlsqpOptimalityCheck
{
  SlsqpOptimality optimality;
  double feasibilityTolerance = 0.0;
  bool optimal = false;
};
SlsqpOptimalityCheck checkSlsqpOptimality(SlsqpPoint const& point, double constraintTolerance);
