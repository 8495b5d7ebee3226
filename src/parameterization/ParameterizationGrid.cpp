/*
 * Describes a control over one stretch of time through break points on a normalized scale and a
 * set of shared parameters, while a separate duration object turns that scale into time.
 * Evaluation first settles which one or two parameters govern a point, then returns the held value
 * or blends the two linearly. The derivative functions return the weight that a parameter has in
 * that blend. A second class keeps an ordered list of member grids, replaces one by two when it is
 * split, and recomputes its own duration and break points from them on request.
 */
#include "parameterization/ParameterizationGrid.hpp"

#include <algorithm>

#include "model/GenericEso.hpp"
#include "parameterization/ScalingUtils.hpp"

// ---------------------------------------------------------------------------------------------
// ParameterizationGrid

ParameterizationGrid::ParameterizationGrid() = default;

// With n = 4 the points are 0, 0.25, 0.5, 0.75 and 1. A linear control gets 5 parameters, one per
// point, a constant one 4, one per interval. No duration exists yet, so one has to be set before
// getDurationValue is called.
ParameterizationGrid::ParameterizationGrid(unsigned n, ControlType type) : controlType(type)
{
  discretizationGrid.reserve(n + 1);
  for (unsigned k = 0; k < n; ++k) {
    discretizationGrid.push_back(static_cast<double>(k) / static_cast<double>(n));
  }
  discretizationGrid.push_back(1.0);
  const unsigned count = type == PIECEWISE_LINEAR ? n + 1 : n;
  controlParameters.reserve(count);
  for (unsigned k = 0; k < count; ++k) {
    controlParameters.push_back(std::make_shared<ControlParameter>());
  }
}

// The control parameters are shared with the source grid, so a value or bound set through either
// grid shows in both. The duration is a new object, so that changing it here leaves the source's
// duration alone.
ParameterizationGrid::ParameterizationGrid(ParameterizationGrid const* other)
    : discretizationGrid(other->discretizationGrid), pcResolution(other->pcResolution),
      controlType(other->controlType), controlParameters(other->controlParameters),
      activeParameterIndex(other->activeParameterIndex)
{
  if (other->durationParameter) {
    auto const& source = other->durationParameter;
    durationParameter = std::make_shared<DurationParameter>();
    durationParameter->setParameterValue(other->getDurationValue());
    durationParameter->setWithSensitivity(source->getWithSensitivity());
    durationParameter->setIsDecisionVariable(source->getIsDecisionVariable());
    durationParameter->setParameterSensActivity(source->getParameterSensActivity());
    durationParameter->setParameterLowerBound(source->getParameterLowerBound());
    durationParameter->setParameterUpperBound(source->getParameterUpperBound());
  }
}

ParameterizationGrid::~ParameterizationGrid() = default;

// An existing duration object is updated in place, so other holders of the same pointer see the
// new value.
void ParameterizationGrid::setDurationValue(double duration)
{
  if (!durationParameter) {
    durationParameter = std::make_shared<DurationParameter>();
  }
  durationParameter->setParameterValue(duration);
}

// Shares the caller's object instead of copying its value: grids given the same pointer change
// their duration together.
void ParameterizationGrid::setDurationPointer(DurationParameter::Ptr const& duration) { durationParameter = duration; }

// The parameters are not resized to match. The caller keeps one parameter per point for a linear
// control and one fewer than the points for a constant one.
void ParameterizationGrid::setDiscretizationGrid(std::vector<double> grid) { discretizationGrid = std::move(grid); }
void ParameterizationGrid::setControlType(ControlType type) { controlType = type; }
int ParameterizationGrid::getPCresolution() const { return pcResolution; }
void ParameterizationGrid::setPCResolution(int resolution) { pcResolution = resolution; }
void ParameterizationGrid::setActiveParameterIndex(std::vector<unsigned> index) { activeParameterIndex = std::move(index); }
bool ParameterizationGrid::getHaveIndividualBoundsBeenSet() const { return haveIndividualBoundsBeenSet; }
std::vector<ControlParameter::Ptr> ParameterizationGrid::getAllControlParameter() const { return controlParameters; }

void ParameterizationGrid::setAllControlParameter(std::vector<ControlParameter::Ptr> const& parameters)
{
  controlParameters = parameters;
}

DurationParameter::Ptr ParameterizationGrid::getDurationPointer() const { return durationParameter; }
double ParameterizationGrid::getDurationValue() const { return durationParameter->getParameterValue(); }

// Both vectors need at least one entry per control parameter, in grid order, since they are
// indexed without a length check.
void ParameterizationGrid::setAllParameterBoundsIndividually(std::vector<double> const& lower,
                                                             std::vector<double> const& upper)
{
  for (std::size_t i = 0; i < controlParameters.size(); ++i) {
    controlParameters[i]->setParameterLowerBound(lower[i]);
    controlParameters[i]->setParameterUpperBound(upper[i]);
  }
  haveIndividualBoundsBeenSet = true;
}

void ParameterizationGrid::setAllParameterBounds(double lower, double upper)
{
  for (auto const& p : controlParameters) {
    p->setParameterLowerBound(lower);
    p->setParameterUpperBound(upper);
  }
  haveIndividualBoundsBeenSet = false;
}

void ParameterizationGrid::setAllParameterScalingbounds(std::optional<double> lower, std::optional<double> upper)
{
  for (auto const& p : controlParameters) {
    p->setParameterLowerScaling(lower);
    p->setParameterUpperScaling(upper);
  }
}

// Surplus values are ignored, and parameters beyond the end of a short vector keep their present
// value.
void ParameterizationGrid::setAllParameterizationValues(std::vector<double> values)
{
  const std::size_t n = std::min(values.size(), controlParameters.size());
  for (std::size_t i = 0; i < n; ++i) {
    controlParameters[i]->setParameterValue(values[i]);
  }
}

// createParameterGridOutput then reports the grid as fixed, with zero multipliers and no
// sensitivity indices.
void ParameterizationGrid::setAllParametersWithoutSens()
{
  for (auto const& p : controlParameters) {
    p->setWithSensitivity(false);
  }
}

void ParameterizationGrid::setAllParametersNotDecisionVars()
{
  for (auto const& p : controlParameters) {
    p->setIsDecisionVariable(false);
  }
}

// The factors are computed from the present points and stored in the parameters, so a later change
// of the points needs another call.
void ParameterizationGrid::scaleParametersByIntervalWidths()
{
  const std::vector<double> factors =
      ScalingUtils::intervalWidthFactors(discretizationGrid, controlType == PIECEWISE_LINEAR);
  for (std::size_t i = 0; i < controlParameters.size(); ++i) {
    // A parameter without a computed factor gets 1, which means no width scaling.
    controlParameters[i]->setWidthScalingFactor(i < factors.size() ? factors[i] : 1.0);
  }
}

// Returns positions in controlParameters, not overall parameter indices. On points 0, 0.25, 0.5,
// 0.75, 1 a tau of 0.6 gives k = 2, hence {2} for a constant control and {2, 3} for a linear one.
// A tau on an inner break point belongs to the interval on its right, and tau = 1 stays in the
// last interval. The points must ascend, because the search stops at the first one above tau.
std::vector<unsigned> ParameterizationGrid::findParametersResponsibleForTimePoint(double tau) const
{
  const std::size_t m = discretizationGrid.size();
  unsigned k = 0;
  if (m >= 2) {
    for (std::size_t j = 0; j + 1 < m; ++j) {
      if (discretizationGrid[j] <= tau) {
        k = static_cast<unsigned>(j);
      } else {
        break;
      }
    }
  }
  if (controlType == PIECEWISE_CONSTANT) {
    return {k};
  }
  return {k, k + 1};
}

double ParameterizationGrid::evalSplineBetweenParameters(double tau, std::vector<unsigned> const& given) const
{
  // The lookup returns at least one position, so this recursion goes one level deep.
  if (given.empty()) {
    return evalSplineBetweenParameters(tau, findParametersResponsibleForTimePoint(tau));
  }
  std::vector<unsigned> const& positions = given;
  if (controlType == PIECEWISE_CONSTANT) {
    return controlParameters[positions[0]]->getParameterValue();
  }
  const unsigned a = positions[0];
  const unsigned b = positions[1];
  const double xa = discretizationGrid[a];
  const double xb = discretizationGrid[b];
  // A tau left of the interval is held at the left value, while one right of it extrapolates. With
  // xa = 0.25, xb = 0.5 and tau = 0.3, c is 0.2, so values 10 and 20 give 12.
  const double c = (std::max(xa, tau) - xa) / (xb - xa);
  return (1.0 - c) * controlParameters[a]->getParameterValue() + c * controlParameters[b]->getParameterValue();
}

// A set active index pins the interval, which matters at a break point of a constant control: on
// points 0, 0.25, 0.5 and so on, tau = 0.5 with {1} active gives parameter 1, the value from the
// left. With no active index the interval is looked up from tau.
double ParameterizationGrid::evalSpline(double tau) { return evalSplineBetweenParameters(tau, activeParameterIndex); }

// Derivative of the control value with respect to one parameter. Unlike evalSpline it has no
// lookup to fall back on, so the active index must be set first, with two entries for a linear
// control. That index holds positions in this grid, whereas parameterIndex is compared with
// getParameterIndex.
double ParameterizationGrid::evaldSpline(double tau, unsigned parameterIndex)
{
  const int p = static_cast<int>(parameterIndex);
  const unsigned a = activeParameterIndex[0];
  if (controlType == PIECEWISE_CONSTANT) {
    return controlParameters[a]->getParameterIndex() == p ? 1.0 : 0.0;
  }
  const unsigned b = activeParameterIndex[1];
  const double r = (tau - discretizationGrid[a]) / (discretizationGrid[b] - discretizationGrid[a]);
  if (controlParameters[a]->getParameterIndex() == p) {
    return 1.0 - r;
  }
  if (controlParameters[b]->getParameterIndex() == p) {
    return r;
  }
  return 0.0;
}

// Returns only the points strictly inside each interval, as times from the grid's start. Points 0,
// 0.5, 1 with resolution 2 and duration 10 give 2.5 and 7.5.
std::vector<double> ParameterizationGrid::getConstraintGrid() const
{
  std::vector<double> points;
  const std::size_t m = discretizationGrid.size();
  if (m <= 1 || pcResolution <= 1) {
    return points;
  }
  const double D = getDurationValue();
  for (std::size_t i = 0; i + 1 < m; ++i) {
    const double s = (discretizationGrid[i + 1] - discretizationGrid[i]) / pcResolution;
    for (int j = 1; j < pcResolution; ++j) {
      points.push_back(D * (discretizationGrid[i] + j * s));
    }
  }
  return points;
}

RuvoOutput::ParameterGridOutput ParameterizationGrid::createParameterGridOutput(
    std::map<unsigned, SavedOptDataStruct> const& data, std::shared_ptr<GenericEso> const& eso)
{
  RuvoOutput::ParameterGridOutput out;
  out.approximationType = controlType == PIECEWISE_LINEAR ? 2 : 1;
  out.isFixed = false;
  out.hasFreeDuration = true;
  out.duration = getDurationValue();
  out.hasFreeDuration = durationParameter->getWithSensitivity();
  out.timePoints = discretizationGrid;
  const std::size_t n = controlParameters.size();
  out.values.assign(n, 0.0);
  out.lagrangeMultipliers.assign(n, 0.0);
  std::vector<unsigned> indices;
  for (std::size_t k = 0; k < n; ++k) {
    auto const& p = controlParameters[k];
    // One parameter without sensitivity is enough to mark the whole grid as fixed. Its index is
    // not collected, as it may still be the initial -1, which the cast would turn into a huge
    // number.
    if (p->getWithSensitivity()) {
      indices.push_back(static_cast<unsigned>(p->getParameterIndex()));
      out.lagrangeMultipliers[k] = p->getLagrangeMultiplier();
    } else {
      out.isFixed = true;
    }
    out.values[k] = p->getParameterValue();
  }
  out.firstSensitivities = Parameter::createSensitivityOutputVector(data, eso, indices);
  return out;
}

// ---------------------------------------------------------------------------------------------
// OriginalParameterizationGrid

OriginalParameterizationGrid::OriginalParameterizationGrid(ParameterizationGrid const* other)
    : ParameterizationGrid(other)
{
}

OriginalParameterizationGrid::~OriginalParameterizationGrid() = default;

// The first call stores only the first grid, under index i. Later calls split the member with
// index i: the first grid takes its place, the second follows as i + 1. Splitting 1 among 0, 1, 2
// gives 0, 1, 2, 3. An unknown index changes nothing.
void OriginalParameterizationGrid::insertParameterizationGrid(unsigned i, ParameterizationGrid::Ptr first,
                                                              ParameterizationGrid::Ptr second)
{
  if (members.empty()) {
    members.push_back({i, std::move(first)});
    return;
  }
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (members[k].index != i) {
      continue;
    }
    members[k].grid = std::move(first);
    members.insert(members.begin() + static_cast<std::ptrdiff_t>(k + 1), Member{i + 1, std::move(second)});
    // Starts behind the newly inserted member, which already has its final index.
    for (std::size_t later = k + 2; later < members.size(); ++later) {
      members[later].index += 1;
    }
    return;
  }
}

// Call after member durations change. Two constant members with points 0, 0.5, 1 and durations 2
// and 6, all parameters original, give a total of 8 and the points 0, 0.125, 0.25 and 0.625; the
// closing 1 is left as it was.
void OriginalParameterizationGrid::update()
{
  double total = 0.0;
  for (auto const& m : members) {
    total += m.grid->getDurationValue();
  }
  setDurationValue(total);
  double elapsed = 0.0;
  std::size_t w = 0;
  for (auto const& m : members) {
    const std::vector<double> y = m.grid->getDiscretizationGrid();
    const std::vector<ControlParameter::Ptr> q = m.grid->getAllControlParameter();
    const double D = m.grid->getDurationValue();
    for (std::size_t j = 0; j < q.size() && j < y.size(); ++j) {
      // Parameters that are not original take no slot, so w advances only for points this grid has
      // itself.
      if (q[j]->isOriginal() && w < discretizationGrid.size()) {
        discretizationGrid[w] = (elapsed + y[j] * D) / total;
        ++w;
      }
    }
    elapsed += D;
  }
}

void OriginalParameterizationGrid::changeIndices()
{
  for (auto& m : members) {
    m.index += 1;
  }
}

unsigned OriginalParameterizationGrid::getNumParameters() const
{
  return static_cast<unsigned>(controlParameters.size());
}

// Start time of member i relative to the first member. Durations 2, 6, 3 give 8 for the third; an
// index not in the list gives the full sum.
double OriginalParameterizationGrid::sumUpDurations(unsigned i) const
{
  double sum = 0.0;
  for (auto const& m : members) {
    if (m.index == i) {
      break;
    }
    sum += m.grid->getDurationValue();
  }
  return sum;
}

// Looks the parameters up by overall index. Outputs for an index that is not found stay 0 for the
// points and untouched for the values.
void OriginalParameterizationGrid::findPoints(std::vector<unsigned> const& parameterIndices, double& x0,
                                              double& x1, double* v0, double* v1) const
{
  x0 = 0.0;
  x1 = 0.0;
  const int i0 = parameterIndices.empty() ? -1 : static_cast<int>(parameterIndices[0]);
  const int i1 = parameterIndices.size() < 2 ? -1 : static_cast<int>(parameterIndices[1]);
  for (std::size_t k = 0; k < controlParameters.size() && k < discretizationGrid.size(); ++k) {
    const int index = controlParameters[k]->getParameterIndex();
    if (index == i0) {
      x0 = discretizationGrid[k];
      if (v0 != nullptr) {
        *v0 = controlParameters[k]->getParameterValue();
      }
    } else if (index == i1) {
      x1 = discretizationGrid[k];
      if (v1 != nullptr) {
        *v1 = controlParameters[k]->getParameterValue();
      }
    }
  }
}

double OriginalParameterizationGrid::getSplineDerivative(std::vector<unsigned> const& parameterIndices) const
{
  if (controlType == PIECEWISE_CONSTANT) {
    return 0.0;
  }
  double x0 = 0.0, x1 = 0.0, v0 = 0.0, v1 = 0.0;
  findPoints(parameterIndices, x0, x1, &v0, &v1);
  return (v1 - v0) / (x1 - x0);
}

// The caller names the governing parameters by overall index, so the active index plays no part
// here. For a linear control tau must be on this grid's own scale, not a member's.
double OriginalParameterizationGrid::evaldSpline(double tau, unsigned parameterIndex,
                                                 std::vector<unsigned> const& parameterIndices) const
{
  if (controlType == PIECEWISE_CONSTANT) {
    return !parameterIndices.empty() && parameterIndex == parameterIndices[0] ? 1.0 : 0.0;
  }
  double x0 = 0.0, x1 = 0.0;
  findPoints(parameterIndices, x0, x1, nullptr, nullptr);
  const double r = (tau - x0) / (x1 - x0);
  if (!parameterIndices.empty() && parameterIndex == parameterIndices[0]) {
    return 1.0 - r;
  }
  if (parameterIndices.size() > 1 && parameterIndex == parameterIndices[1]) {
    return r;
  }
  return 0.0;
}

std::vector<OriginalParameterizationGrid::Member> const& OriginalParameterizationGrid::getMembers() const
{
  return members;
}
