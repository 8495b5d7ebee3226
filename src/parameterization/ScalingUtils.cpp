/*
 * Maps optimization quantities between the user's units and scaled ones. A Scaling is built from a
 * parameter's optional lower and upper values and its width factor; values and bounds go through
 * the full affine map, while gradients and Jacobian entries use quotients of ranges, since a
 * constant offset vanishes on differentiation. The arrays are rewritten in place, so a second call
 * scales them again. The interval width factors are computed separately from the grid points and
 * enter the ranges as multipliers.
 */
#include "parameterization/ScalingUtils.hpp"

#include <algorithm>

#include "foundation/CSparse.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "parameterization/Parameter.hpp"

namespace ScalingUtils
{
Scaling::Scaling(std::optional<double> lowerValue, std::optional<double> upperValue, double rangeFactor)
    : lower(lowerValue), upper(upperValue), factor(rangeFactor)
{
}

namespace
{
// l and u both present and different (NaN compares as different).
bool hasDistinctLower(Scaling const& s) { return s.lower.has_value() && !(*s.lower == *s.upper); }
} // namespace

// A factor of 1 leaves every result bit for bit as the user's scaling alone gives it.
double Scaling::range() const
{
  // This test comes first because hasDistinctLower dereferences upper. A lower value without an
  // upper one is therefore ignored.
  if (!upper.has_value()) {
    return factor;
  }
  // Lower 2, upper 10 and factor 1 give 8. With lower equal to upper the difference would be 0, so
  // upper alone becomes the divisor.
  return (hasDistinctLower(*this) ? *upper - *lower : *upper) * factor;
}

double Scaling::scale(double x) const
{
  if (!upper.has_value()) {
    return x / factor;
  }
  // With lower 2, upper 10 and factor 2 the range is 16, and x = 4 becomes (4 - 2) / 16 = 0.125.
  return hasDistinctLower(*this) ? (x - *lower) / range() : x / range();
}

// Inverse of scale up to rounding; both must choose the same branch for a round trip to work.
double Scaling::unscale(double y) const
{
  if (!upper.has_value()) {
    return factor * y;
  }
  return hasDistinctLower(*this) ? range() * y + *lower : range() * y;
}

bool Scaling::isIdentity() const { return !upper.has_value() && factor == 1.0; }

Scaling getScaling(Parameter const& parameter)
{
  return Scaling(parameter.getParameterLowerScaling(), parameter.getParameterUpperScaling(),
                 parameter.getWidthScalingFactor());
}

std::vector<Scaling> getScalings(std::vector<std::shared_ptr<Parameter>> const& parameters)
{
  std::vector<Scaling> result;
  result.reserve(parameters.size());
  for (auto const& p : parameters) {
    result.push_back(getScaling(*p));
  }
  return result;
}

std::vector<Scaling> selectScalings(std::vector<std::shared_ptr<Parameter>> const& parameters,
                                    std::vector<unsigned> const& indices)
{
  std::vector<Scaling> result;
  result.reserve(indices.size());
  for (unsigned i : indices) {
    if (i < parameters.size() && parameters[i]) {
      // The identity fills the gap so that result[k] still belongs to indices[k].
      result.push_back(getScaling(*parameters[i]));
    } else {
      result.emplace_back();
    }
  }
  return result;
}

// Needs at least values.size scalings, as the index is not checked.
void scaleValues(utils::Array<double>& values, std::vector<Scaling> const& scalings)
{
  for (unsigned i = 0; i < values.size; ++i) {
    values.data[i] = scalings[i].scale(values.data[i]);
  }
}

void scaleBounds(utils::Array<double>& lower, utils::Array<double>& upper, std::vector<Scaling> const& scalings)
{
  scaleValues(lower, scalings);
  scaleValues(upper, scalings);
}

void scaleGradient(utils::Array<double>& gradient, Scaling const& objective, std::vector<Scaling> const& variables)
{
  for (unsigned i = 0; i < gradient.size; ++i) {
    // Chain rule: with a variable range of 8 and an objective range of 2, a derivative of 3
    // becomes 12.
    gradient.data[i] = (variables[i].range() / objective.range()) * gradient.data[i];
  }
}

void scaleJacobian(std::shared_ptr<CsTripletMatrix> const& J, std::vector<Scaling> const& rows,
                   std::vector<Scaling> const& columns)
{
  auto identity = [](Scaling const& s) { return s.isIdentity(); };
  if (std::all_of(rows.begin(), rows.end(), identity) && std::all_of(columns.begin(), columns.end(), identity)) {
    return;
  }
  cs_sparse* A = J->get_matrix_ptr();
  if (A == nullptr || A->x == nullptr) {
    return;
  }
  const long nRows = static_cast<long>(rows.size());
  const long nCols = static_cast<long>(columns.size());
  // In CSparse's triplet form nz counts the entries and p holds one column index for each; a
  // compressed matrix has nz = -1, so the loop leaves it alone.
  for (int k = 0; k < A->nz; ++k) {
    const int r = A->i[k];
    const int c = A->p[k];
    if (r < 0 || c < 0 || r >= nRows || c >= nCols) {
      continue;
    }
    A->x[k] = (columns[static_cast<std::size_t>(c)].range() / rows[static_cast<std::size_t>(r)].range()) * A->x[k];
  }
}
} // namespace ScalingUtils

// Unlike scaleValues, this subtracts no lower value.
void ScalingUtils::divideByRanges(utils::Array<double> const& values, std::vector<Scaling> const& scalings,
                                  utils::Array<double>& out)
{
  for (unsigned i = 0; i < values.size && i < out.size; ++i) {
    out.data[i] = i < scalings.size() ? values.data[i] / scalings[i].range() : values.data[i];
  }
}

void ScalingUtils::ranges(std::vector<Scaling> const& scalings, utils::Array<double>& factors)
{
  for (unsigned i = 0; i < factors.size; ++i) {
    factors.data[i] = i < scalings.size() ? scalings[i].range() : 1.0;
  }
}

std::vector<double> ScalingUtils::intervalWidthFactors(std::vector<double> const& points, bool piecewiseLinear)
{
  const std::size_t intervals = points.size() < 2 ? 0 : points.size() - 1;
  std::vector<double> widths;
  if (piecewiseLinear) {
    // The test for intervals > 0 keeps a single point from yielding a width of 0.
    for (std::size_t k = 0; k <= intervals && intervals > 0; ++k) {
      const bool hasLeft = k > 0;
      const bool hasRight = k < intervals;
      const double left = hasLeft ? points[k] - points[k - 1] : 0.0;
      const double right = hasRight ? points[k + 1] - points[k] : 0.0;
      widths.push_back(hasLeft && hasRight ? 0.5 * (left + right) : (hasLeft ? left : right));
    }
  } else {
    for (std::size_t k = 0; k < intervals; ++k) {
      widths.push_back(points[k + 1] - points[k]);
    }
  }
  std::vector<double> factors(widths.size(), 1.0);
  if (widths.empty()) {
    return factors;
  }
  const auto [narrowest, widest] = std::minmax_element(widths.begin(), widths.end());
  // Equal widths, or a grid whose points do not ascend (refused by the input checks): no scaling.
  if (!(*narrowest > 0.0) || *widest - *narrowest <= 1e-9 * *widest) {
    return factors;
  }
  for (std::size_t k = 0; k < widths.size(); ++k) {
    // Points 0, 0.2, 1 give widths 0.2 and 0.8, hence factors 4 and 1; piecewise linear gives
    // widths 0.2, 0.5, 0.8 and factors 4, 1.6, 1.
    factors[k] = *widest / widths[k];
  }
  return factors;
}
