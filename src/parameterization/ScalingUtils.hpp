#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/Array.hpp"

class CsTripletMatrix;
class Parameter;

// Optional scaling ranges of decision variables, constraints and the objective, and their
// application to values, bounds, gradients and sparse Jacobians.
namespace ScalingUtils
{
// The affine map given by an optional lower and upper scaling value (the identity without upper),
// with its range stretched by `factor`: scale(x) is the user's scaled value divided by factor.
struct Scaling
{
  Scaling() = default;
  Scaling(std::optional<double> lowerValue, std::optional<double> upperValue, double rangeFactor = 1.0);

  double range() const;
  double scale(double x) const;
  double unscale(double y) const;
  // No upper value and a factor of exactly 1.
  bool isIdentity() const;

  std::optional<double> lower;
  std::optional<double> upper;
  double factor = 1.0;
};

// The parameter's own scaling values with its interval-width factor.
Scaling getScaling(Parameter const& parameter);
std::vector<Scaling> getScalings(std::vector<std::shared_ptr<Parameter>> const& parameters);

// Point constraints (and anything else offering getLowerScaling/getUpperScaling).
template <typename Constraint>
  requires requires(Constraint const& c) {
    { c.getLowerScaling() } -> std::convertible_to<std::optional<double>>;
    { c.getUpperScaling() } -> std::convertible_to<std::optional<double>>;
  }
Scaling getScaling(Constraint const& constraint)
{
  return Scaling(constraint.getLowerScaling(), constraint.getUpperScaling());
}

template <typename Constraint>
  requires requires(Constraint const& c) {
    { c.getLowerScaling() } -> std::convertible_to<std::optional<double>>;
    { c.getUpperScaling() } -> std::convertible_to<std::optional<double>>;
  }
std::vector<Scaling> getScalings(std::vector<Constraint> const& constraints)
{
  std::vector<Scaling> result;
  result.reserve(constraints.size());
  for (auto const& c : constraints) {
    result.push_back(getScaling(c));
  }
  return result;
}

// One scaling per index: that of parameters[index] when it exists, else the identity.
std::vector<Scaling> selectScalings(std::vector<std::shared_ptr<Parameter>> const& parameters,
                                    std::vector<unsigned> const& indices);
void scaleValues(utils::Array<double>& values, std::vector<Scaling> const& scalings);
// out[i] = values[i] / scalings[i].range() (the identity past the end of the scalings).
void divideByRanges(utils::Array<double> const& values, std::vector<Scaling> const& scalings, utils::Array<double>& out);
// factors[i] = scalings[i].range(), 1 past the end of the scalings.
void ranges(std::vector<Scaling> const& scalings, utils::Array<double>& factors);
void scaleBounds(utils::Array<double>& lower, utils::Array<double>& upper, std::vector<Scaling> const& scalings);
void scaleGradient(utils::Array<double>& gradient, Scaling const& objective, std::vector<Scaling> const& variables);
// Entry (r, c) becomes columns[c].range() / rows[r].range() times itself; untouched when all
// scalings are the identity.
void scaleJacobian(std::shared_ptr<CsTripletMatrix> const& J, std::vector<Scaling> const& rows,
                   std::vector<Scaling> const& columns);

// Range factors that scale the parameters of a grid by the widths of their intervals: w_ref / w_k,
// w_k the width of interval k (piecewise constant, one per interval) or the mean width of the
// intervals next to point k (piecewise linear, one per point), w_ref the widest of them. A grid of
// equal intervals (to a relative 1e-9) gets exactly 1 everywhere, as does a grid of fewer than two
// points.
std::vector<double> intervalWidthFactors(std::vector<double> const& points, bool piecewiseLinear);
} // namespace ScalingUtils
