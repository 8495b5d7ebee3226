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
// The affine map given by an optional lower and upper scaling value; the identity without upper.
struct Scaling
{
  Scaling() = default;
  Scaling(std::optional<double> lowerValue, std::optional<double> upperValue);

  double range() const;
  double scale(double x) const;
  double unscale(double y) const;
  bool isIdentity() const;

  std::optional<double> lower;
  std::optional<double> upper;
};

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
} // namespace ScalingUtils
