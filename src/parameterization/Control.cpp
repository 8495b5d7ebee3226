/*
 * Represents one control variable over time as a sequence of grids, each with its own duration,
 * interval points from 0 to 1 and parameters. setControlGrid installs the grids;
 * insertDurationParameter may then cut one in two, while the original grids keep track of which
 * parts belong together. Integration begins with initializeForFirstIntegration and moves on by
 * changeActiveParameter, or backwards by changeActiveParameterReverse after setReverseTimePoint.
 * Both directions share activeGridIndex, from which current values and derivatives are read. A
 * cached cursor and a constant-profile flag shorten those reads and must be kept in step with the
 * grids and the index.
 */
#include "parameterization/Control.hpp"

#include <cmath>
#include <set>
#include <stdexcept>

#include "model/GenericEso.hpp"

// With a as a duration and b as a start time, this maps local times 0 to 1 onto b to b + a: for a
// = 10 and b = 5, 0.5 becomes 10.
void transformScaledGrid(double a, double b, std::vector<double>& v)
{
  for (double& x : v) {
    x = a * x + b;
  }
}

namespace
{
// A constant profile has one active parameter per interval; otherwise two are active, the values
// at both ends of the interval. The positions returned are those of a grid's first interval.
std::vector<unsigned> firstActiveIndex(ControlType type)
{
  if (type == PIECEWISE_CONSTANT) {
    return {0};
  }
  return {0, 1};
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and accessors

Control::Control() = default;

Control::Control(const Control& other)
    : RuvoObject(other), esoIndex(other.getEsoIndex()), lowerBound(other.getLowerBound()),
      upperBound(other.getUpperBound()), lowerScaling(other.getLowerScaling()),
      upperScaling(other.getUpperScaling()), activeGridIndex(other.activeGridIndex),
      nextTimePoint(other.nextTimePoint), reverseTimePoint(other.reverseTimePoint),
      isInvariant(other.getIsInvariant())
{
  const std::size_t n = other.parameterizationGrids.size();
  parameterizationGrids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    parameterizationGrids.push_back(std::make_shared<ParameterizationGrid>(other.parameterizationGrids[i].get()));
    // controlGrids can be shorter than the list of grids, since splitGrid adds a grid without
    // adding an entry here.
    if (i < other.controlGrids.size()) {
      controlGrids.push_back(other.controlGrids[i]);
    }
  }
  // The last grid of the copy takes the very duration object of the source's last grid, so a
  // change of that duration shows in both controls.
  if (n > 0) {
    parameterizationGrids.back()->setDurationPointer(other.parameterizationGrids.back()->getDurationPointer());
  }
  originalGrids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto og = std::make_shared<OriginalParameterizationGrid>(other.parameterizationGrids[i].get());
    og->insertParameterizationGrid(static_cast<unsigned>(i), other.parameterizationGrids[i], nullptr);
    originalGrids.push_back(std::move(og));
  }
}

Control& Control::operator=(const Control& other)
{
  if (this != &other) {
    // Copying first means that an exception while copying leaves this control unchanged; after
    // that, the lists are only moved.
    Control copy(other);
    m_logger = copy.m_logger;
    esoIndex = copy.esoIndex;
    lowerBound = copy.lowerBound;
    upperBound = copy.upperBound;
    lowerScaling = copy.lowerScaling;
    upperScaling = copy.upperScaling;
    parameterizationGrids = std::move(copy.parameterizationGrids);
    originalGrids = std::move(copy.originalGrids);
    activeGridIndex = copy.activeGridIndex;
    nextTimePoint = copy.nextTimePoint;
    reverseTimePoint = copy.reverseTimePoint;
    isInvariant = copy.isInvariant;
    controlGrids = std::move(copy.controlGrids);
    // The cursor and the constant-profile flag describe the grids just replaced, so they are
    // dropped here and rebuilt by the next activeProfileChanged.
    gridsChanged();
  }
  return *this;
}

Control::~Control() = default;

unsigned Control::getEsoIndex() const { return esoIndex; }
void Control::setEsoIndex(unsigned value) { esoIndex = value; }
double Control::getLowerBound() const { return lowerBound; }
void Control::setLowerBound(double value) { lowerBound = value; }
double Control::getUpperBound() const { return upperBound; }
void Control::setUpperBound(double value) { upperBound = value; }
std::optional<double> Control::getLowerScaling() const { return lowerScaling; }
void Control::setLowerScaling(std::optional<double> value) { lowerScaling = value; }
std::optional<double> Control::getUpperScaling() const { return upperScaling; }
void Control::setUpperScaling(std::optional<double> value) { upperScaling = value; }
bool Control::getIsInvariant() const { return isInvariant; }
void Control::setIsInvariant(bool value) { isInvariant = value; }

// ---------------------------------------------------------------------------------------------
// Grid and parameter queries

ParameterizationGrid::Ptr Control::getParameterizationGrid(unsigned i) const
{
  // A control without grids yields null; otherwise i must be in range, as the access is unchecked.
  if (parameterizationGrids.empty()) {
    return {};
  }
  return parameterizationGrids[i];
}

unsigned Control::getNumParameterizationGrids() const { return static_cast<unsigned>(parameterizationGrids.size()); }
unsigned Control::getNumOriginalGrids() const { return static_cast<unsigned>(originalGrids.size()); }
OriginalParameterizationGrid::Ptr Control::getOriginalGrid(unsigned i) const { return originalGrids.at(i); }

std::vector<ControlParameter::Ptr> Control::getOriginalParametersForGrid(unsigned i) const
{
  return originalGrids[i]->getAllControlParameter();
}

std::vector<double> Control::getAllValuesOfOriginalParametersForGrid(unsigned i) const
{
  std::vector<double> values;
  for (auto const& p : originalGrids.at(i)->getAllControlParameter()) {
    values.push_back(p->getParameterValue());
  }
  return values;
}

std::vector<Parameter::Ptr> Control::getActiveParameter() const
{
  auto const& grid = parameterizationGrids[activeGridIndex];
  std::vector<Parameter::Ptr> result;
  for (unsigned position : grid->getActiveParameterIndex()) {
    result.push_back(grid->getControlParameter(position));
  }
  return result;
}

std::vector<Parameter::Ptr> Control::getActiveParameter(double t) const
{
  auto lists = getActiveControlParameterFromGivenAbsoluteTimes({t});
  return lists.empty() ? std::vector<Parameter::Ptr>() : lists.front();
}

DurationParameter::Ptr Control::getActiveDurationParameter() const
{
  return parameterizationGrids[activeGridIndex]->getDurationPointer();
}

// Translates positions within the grid into the parameters' own indices, the numbering in which
// the original grid is asked for its spline derivative.
std::vector<unsigned> Control::getActiveInd(ParameterizationGrid::Ptr grid) const
{
  std::vector<unsigned> indices;
  for (unsigned position : grid->getActiveParameterIndex()) {
    indices.push_back(static_cast<unsigned>(grid->getControlParameter(position)->getParameterIndex()));
  }
  return indices;
}

// Answers from the cursor when it still covers activeGridIndex, and otherwise searches from the
// start without storing the result, so a stale cursor costs time but gives no wrong index.
unsigned Control::getCurrentIndex() const
{
  if (m_originalCursorValid && m_originalCursor < originalGrids.size() && activeGridIndex >= m_originalCursorBegin &&
      activeGridIndex < m_originalCursorBegin + originalGrids[m_originalCursor]->getNumParameterizationGrids()) {
    return m_originalCursor;
  }
  return searchCurrentIndex();
}

// Adds up the parts of the original grids until the sum passes the active index. With 2 and 1
// parts, active index 2 fails 2 < 2, passes 2 < 3 and gives original grid 1. An index past the end
// gives the last original grid, and an empty list gives 0.
unsigned Control::searchCurrentIndex() const
{
  unsigned runningSum = 0;
  for (std::size_t i = 0; i < originalGrids.size(); ++i) {
    runningSum += originalGrids[i]->getNumParameterizationGrids();
    if (activeGridIndex < runningSum) {
      return static_cast<unsigned>(i);
    }
  }
  return originalGrids.empty() ? 0 : static_cast<unsigned>(originalGrids.size() - 1);
}

bool Control::isCurrentDuration(double duration) const
{
  return parameterizationGrids[activeGridIndex]->getDurationValue() == duration;
}

unsigned Control::getActiveGridIndex() const { return activeGridIndex; }
double Control::getNextTimePoint() const { return nextTimePoint; }
double Control::getReverseTimePoint() const { return reverseTimePoint; }

// ---------------------------------------------------------------------------------------------
// Durations and time

std::vector<double> Control::getStageLength() const
{
  std::vector<double> lengths;
  lengths.reserve(parameterizationGrids.size());
  for (auto const& grid : parameterizationGrids) {
    lengths.push_back(grid->getDurationValue());
  }
  return lengths;
}

// Gives the start time of grid n as the sum of the durations before it; an n beyond the last grid
// gives the total duration.
double Control::getElapsedDurations(unsigned n) const
{
  double sum = 0.0;
  for (unsigned i = 0; i < n && i < parameterizationGrids.size(); ++i) {
    sum += parameterizationGrids[i]->getDurationValue();
  }
  return sum;
}

double Control::getTotalDuration() const
{
  return getElapsedDurations(static_cast<unsigned>(parameterizationGrids.size()));
}

// For durations 2 and 4, time 3 in grid 1 becomes (3 - 2) / 4 = 0.25. The result lies outside 0 to
// 1 when t is not within grid i.
double Control::transformTotalTimeToLocalTime(double t, unsigned i) const
{
  return (t - getElapsedDurations(i)) / parameterizationGrids[i]->getDurationValue();
}

double Control::transformTotalTimeToLocalTime(double t) const { return transformTotalTimeToLocalTime(t, activeGridIndex); }

double Control::getOriginalLocalTime(double tau, ParameterizationGrid::Ptr const& grid,
                                     OriginalParameterizationGrid::Ptr const& og) const
{
  // With a single part, the local times of part and original coincide. Otherwise tau is converted
  // to time since the start of the original grid and divided by its whole duration: with 2 from
  // sumUpDurations, a part of 3 and an original of 5, tau 0.5 gives (2 + 1.5) / 5 = 0.7.
  if (og->getNumParameterizationGrids() == 1) {
    return tau;
  }
  return (og->sumUpDurations(activeGridIndex) + grid->getDurationValue() * tau) / og->getDurationValue();
}

// ---------------------------------------------------------------------------------------------
// Switching

void Control::initializeForFirstIntegration()
{
  // Needs at least one grid with two discretization points. It resets the forward state to the
  // first interval, so it must run before the first checkParameterChange or changeActiveParameter
  // of an integration.
  activeGridIndex = 0;
  auto const& grid = parameterizationGrids[0];
  // The active positions must be set before getActiveParameter is called below, because that reads
  // them to find the parameters whose sensitivities are switched on.
  grid->setActiveParameterIndex(firstActiveIndex(grid->getControlType()));
  nextTimePoint = grid->getDurationValue() * grid->getDiscretizationGrid()[1];
  setControlPointerForParameters();
  for (auto const& p : getActiveParameter()) {
    p->setParameterSensActivity(true);
  }
  grid->getDurationPointer()->setParameterSensActivity(true);
  for (auto const& g : parameterizationGrids) {
    g->getDurationPointer()->resetDurationMultiplier();
  }
  for (auto const& og : originalGrids) {
    og->update();
  }
  activeProfileChanged();
}

// Has to run after each change of activeGridIndex. It moves the cursor to the original grid that
// contains the active grid and works out anew whether the active profile is constant.
void Control::activeProfileChanged()
{
  if (!m_originalCursorValid || m_originalCursor >= originalGrids.size()) {
    m_originalCursor = 0;
    m_originalCursorBegin = 0;
    m_originalCursorValid = !originalGrids.empty();
  }
  if (m_originalCursorValid) {
    // The switches move one grid at a time: the cursor steps to the neighbouring original grid.
    while (m_originalCursor > 0 && activeGridIndex < m_originalCursorBegin) {
      // Going back, the cursor moves first and then subtracts the parts of the grid it has
      // reached; going forward, it adds the parts of the grid it leaves and then moves. With 2 and
      // 3 parts, reaching active index 2 sets the begin to 2 and the cursor to 1.
      --m_originalCursor;
      m_originalCursorBegin -= originalGrids[m_originalCursor]->getNumParameterizationGrids();
    }
    while (m_originalCursor + 1 < originalGrids.size() &&
           activeGridIndex >= m_originalCursorBegin + originalGrids[m_originalCursor]->getNumParameterizationGrids()) {
      m_originalCursorBegin += originalGrids[m_originalCursor]->getNumParameterizationGrids();
      ++m_originalCursor;
    }
  }
  // Both the part and its original grid must be piecewise constant. Without original grids, the
  // part's own type decides.
  m_activeProfileConstant =
      activeGridIndex < parameterizationGrids.size() &&
      parameterizationGrids[activeGridIndex]->getControlType() == PIECEWISE_CONSTANT &&
      (!m_originalCursorValid || originalGrids[getCurrentIndex()]->getControlType() == PIECEWISE_CONSTANT);
}

// Until activeProfileChanged runs again, getConstantValueParameter returns null and
// getCurrentIndex uses its search, so nothing is read through outdated cursor data.
void Control::gridsChanged()
{
  m_activeProfileConstant = false;
  m_originalCursorValid = false;
}

// True once t reaches or passes the end of the active interval, with a relative tolerance: for an
// end of 10, t = 9.9 gives 0.01 and false, t = 10 gives 0 and true. An end of 0 is answered first,
// as it would be a zero divisor.
bool Control::checkParameterChange(double t) const
{
  const double a = nextTimePoint;
  if (a == 0.0) {
    return true;
  }
  return (a - t) / a <= 1e-15;
}

// Steps to the next interval, entering the next grid after the last one. It must not be called in
// the last interval of the last grid, since the next grid is accessed unchecked.
void Control::changeActiveParameter()
{
  unsigned g = activeGridIndex;
  ParameterizationGrid::Ptr grid = parameterizationGrids[g];
  double elapsed = getElapsedDurations(g);
  std::vector<unsigned> idx = grid->getActiveParameterIndex();
  const std::size_t m = grid->getDiscretizationGrid().size();
  // A grid of m points has m - 1 intervals, so the last constant parameter is at m - 2 and the
  // last linear one at m - 1. For points 0, 0.5, 1, the linear pair {0, 1} can move to {1, 2},
  // after which the grid is finished.
  const std::size_t lastAdmissible = grid->getControlType() == PIECEWISE_CONSTANT ? m - 2 : m - 1;

  // Switching off must come before switching on: a linear step from {0, 1} to {1, 2} keeps
  // parameter 1, which would otherwise end up inactive.
  for (unsigned position : idx) {
    grid->getControlParameter(position)->setParameterSensActivity(false);
  }
  if (idx.back() < lastAdmissible) {
    for (unsigned& position : idx) {
      position += 1;
    }
  } else {
    // The grid being left keeps its last active positions, since only the new grid is written to
    // below. changeActiveParameterReverse depends on this when it comes back.
    g += 1;
    activeGridIndex = g;
    grid = parameterizationGrids[g];
    idx = firstActiveIndex(grid->getControlType());
    elapsed = getElapsedDurations(g);
    grid->getDurationPointer()->setParameterSensActivity(true);
  }
  grid->setActiveParameterIndex(idx);
  for (unsigned position : idx) {
    grid->getControlParameter(position)->setParameterSensActivity(true);
  }
  // idx[0] is the left end of the active interval for both control types, so the point after it is
  // the right end. With points 0, 0.5, 1, duration 4, elapsed 2 and idx[0] = 1, the next switch is
  // at 1 * 4 + 2 = 6.
  nextTimePoint = grid->getDiscretizationGrid()[idx[0] + 1] * grid->getDurationValue() + elapsed;
  activeProfileChanged();
}

// Prepares the backward pass with the start of the last interval of the last grid. For points 0,
// 0.5, 1, duration 4 and elapsed 2 this is 0.5 * 4 + 2 = 4. It leaves activeGridIndex alone, so
// the forward pass must have ended in that interval.
void Control::setReverseTimePoint()
{
  const unsigned last = static_cast<unsigned>(parameterizationGrids.size() - 1);
  auto const& grid = parameterizationGrids[last];
  std::vector<double> const& x = grid->getDiscretizationGrid();
  reverseTimePoint = grid->getDurationValue() * x[x.size() - 2] + getElapsedDurations(last);
}

// Unlike the forward check, this stays false at the switching point itself: for a = 4, t = 4 gives
// 0 and false, t = 3.9 gives 0.025 and true. The lower limit on the divisor covers a = 0, where no
// t from 0 upwards reports a change, so the first interval is not left.
bool Control::checkParameterChangeReverse(double t) const
{
  const double a = reverseTimePoint;
  const double q = a >= 1e-15 ? a : 1e-15;
  return (a - t) / q >= 1e-15;
}

// Must not be called in the first interval of the first grid, where the unsigned index would wrap
// around. Sensitivity activity is left as it is; only positions, index and switching time move.
void Control::changeActiveParameterReverse()
{
  unsigned g = activeGridIndex;
  ParameterizationGrid::Ptr grid = parameterizationGrids[g];
  std::vector<unsigned> idx = grid->getActiveParameterIndex();
  if (idx[0] == 0) {
    g -= 1;
    activeGridIndex = g;
    grid = parameterizationGrids[g];
    // These positions are still the ones the forward pass left behind, namely the last interval of
    // the previous grid, so they are used without a further step.
    idx = grid->getActiveParameterIndex();
  } else {
    for (unsigned& position : idx) {
      position -= 1;
    }
  }
  grid->setActiveParameterIndex(idx);
  reverseTimePoint = grid->getDiscretizationGrid()[idx[0]] * grid->getDurationValue() + getElapsedDurations(g);
  activeProfileChanged();
}

// ---------------------------------------------------------------------------------------------
// Values and derivatives

double Control::calculateCurrentControlValue(double tau)
{
  // tau is the local time in the active grid. It has no effect on a constant profile, whose value
  // comes straight from the active parameter.
  auto const& grid = parameterizationGrids[activeGridIndex];
  if (grid->getControlType() == PIECEWISE_CONSTANT) {
    return grid->getControlParameter(grid->getActiveParameterIndex()[0])->getParameterValue();
  }
  return grid->evalSpline(tau);
}

// Lets a caller read a constant value without evaluating a spline; null means that
// calculateCurrentControlValue is needed. The pointer does not own the parameter and stands for
// the active interval only, so it must be fetched again after a switch.
Parameter const* Control::getConstantValueParameter() const
{
  if (!m_activeProfileConstant) {
    return nullptr;
  }
  auto const& grid = parameterizationGrids[activeGridIndex];
  return grid->getControlParameter(grid->getActiveParameterIndex()[0]).get();
}

double Control::calculateControlValueForOriginalGridIndex(unsigned i, double tau)
{
  return originalGrids[i]->evalSpline(tau);
}

// Gives the derivative of the control value with respect to one parameter. parameterIndex is
// compared with getParameterIndex, not with a position in the grid, because the derivative is
// taken on the original grid, whose parts may have been split.
double Control::getCurrentDSplineValue(double tau, unsigned parameterIndex)
{
  auto const& og = originalGrids[getCurrentIndex()];
  auto const& grid = parameterizationGrids[activeGridIndex];
  if (og->getControlType() == PIECEWISE_CONSTANT) {
    // 1 for the active parameter, 0 for any other: no local time and no index list needed.
    auto const& active = grid->getActiveParameterIndex();
    return !active.empty() &&
                   static_cast<unsigned>(grid->getControlParameter(active[0])->getParameterIndex()) == parameterIndex
               ? 1.0
               : 0.0;
  }
  const double tauOriginal = getOriginalLocalTime(tau, grid, og);
  // The index list is a member reused between calls to save an allocation, so two threads must not
  // call this on the same control at once.
  m_activeIndexWork.clear();
  for (unsigned position : grid->getActiveParameterIndex()) {
    m_activeIndexWork.push_back(static_cast<unsigned>(grid->getControlParameter(position)->getParameterIndex()));
  }
  return og->evaldSpline(tauOriginal, parameterIndex, m_activeIndexWork);
}

double Control::getControlDerivative()
{
  auto const& og = originalGrids[getCurrentIndex()];
  return og->getSplineDerivative(getActiveInd(parameterizationGrids[activeGridIndex])) * getTotalDuration();
}

// The pointer names this very object, so it has to be set again once the parameters come from a
// copy or have been replaced; initializeForFirstIntegration and getOutput both do so.
void Control::setControlPointerForParameters()
{
  for (auto const& grid : parameterizationGrids) {
    for (auto const& p : grid->getAllControlParameter()) {
      p->setControl(this);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Setting, merging and splitting the grids

void Control::setControlGrid(std::vector<ParameterizationGrid::Ptr> grids)
{
  gridsChanged();
  parameterizationGrids = std::move(grids);
  std::vector<double> points;
  double offset = 0.0;
  for (auto const& grid : parameterizationGrids) {
    // Grids without bounds of their own receive the control's bounds as they are now.
    // setLowerBound and setUpperBound change only the control's fields, so they have to be called
    // before this.
    if (!grid->getHaveIndividualBoundsBeenSet()) {
      grid->setAllParameterBounds(lowerBound, upperBound);
    }
    for (double p : grid->getConstraintGrid()) {
      // Constraint points count from the start of their grid in unscaled time, hence only the
      // offset of the earlier grids is added.
      points.push_back(offset + p);
    }
    offset += grid->getDurationValue();
  }
  setGridPointsVector(points);
  originalGrids.clear();
  for (std::size_t i = 0; i < parameterizationGrids.size(); ++i) {
    auto og = std::make_shared<OriginalParameterizationGrid>(parameterizationGrids[i].get());
    og->insertParameterizationGrid(static_cast<unsigned>(i), parameterizationGrids[i], nullptr);
    originalGrids.push_back(std::move(og));
  }
}

// Builds for each grid the union of its discretization points and the extra points, given in
// absolute time, and scales it back to 0 to 1. For durations 2 and 3 with end points only and an
// extra point 3, the union 0, 2, 3, 5 yields {0, 1} and {0, 1/3, 1}.
void Control::setGridPointsVector(std::vector<double> points)
{
  controlGrids.clear();
  std::set<double> merged;
  std::vector<double> boundaries{0.0};
  for (auto const& grid : parameterizationGrids) {
    const double previous = boundaries.back();
    const double D = grid->getDurationValue();
    for (double x : grid->getDiscretizationGrid()) {
      merged.insert(D * x + previous);
    }
    boundaries.push_back(D + previous);
  }
  merged.insert(points.begin(), points.end());
  const std::set<double> extraPoints(points.begin(), points.end());

  for (std::size_t i = 0; i < parameterizationGrids.size(); ++i) {
    // Both bounds are inclusive, so a boundary shared by two grids appears in the list of each.
    auto begin = i == 0 ? merged.begin() : merged.lower_bound(boundaries[i]);
    auto end = merged.upper_bound(boundaries[i + 1]);
    std::vector<double> list(begin, end);

    if (!points.empty() && list.size() > 1) {
      // A grid point within 1e-10 of an extra point gives way to it.
      std::vector<double> copy = list;
      // j follows in the shrinking copy the point that list[e] stands for. For 0, 0.5, 0.5 +
      // 1e-12, 1 with the third as extra point, e = 0 moves j to 1, e = 1 erases the plain 0.5
      // there, and j then rests on the extra point. If copy[j] is itself an extra point, its
      // successor goes instead.
      std::size_t j = 0;
      for (std::size_t e = 0; e + 1 < list.size(); ++e) {
        if (std::fabs(list[e] - list[e + 1]) >= 1e-10) {
          ++j;
        } else if (j + 1 < copy.size()) {
          const bool keepAtJ = extraPoints.count(copy[j]) > 0;
          copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(keepAtJ ? j + 1 : j));
        }
      }
      list = std::move(copy);
    }

    const double start = boundaries[i];
    const double D = parameterizationGrids[i]->getDurationValue();
    for (double& t : list) {
      t = (t - start) / D;
    }
    if (!list.empty()) {
      // Rounding, or a boundary replaced by a close extra point, can leave the ends slightly off,
      // so they are set exactly.
      list.front() = 0.0;
      list.back() = 1.0;
    }
    controlGrids.push_back(std::move(list));
  }
}

std::vector<double> Control::getControlGrid(unsigned i) const { return controlGrids[i]; }

// Running sums of the durations: 2 and 3 give the end times 2 and 5.
std::vector<double> Control::getFinalTimeVectorAbsolute() const
{
  std::vector<double> ends = getStageLength();
  for (std::size_t i = 1; i < ends.size(); ++i) {
    ends[i] += ends[i - 1];
  }
  return ends;
}

std::vector<double> Control::getControlGridUnscaled() const
{
  std::vector<double> result;
  const std::vector<double> ends = getFinalTimeVectorAbsolute();
  const std::vector<double> lengths = getStageLength();
  double offset = 0.0;
  for (std::size_t i = 0; i < parameterizationGrids.size() && i < controlGrids.size(); ++i) {
    std::vector<double> grid = controlGrids[i];
    transformScaledGrid(lengths[i], offset, grid);
    if (!grid.empty()) {
      // Overwrites the rounded ends with the exact boundaries. A boundary between two grids stays
      // in the result twice: durations 2 and 3 with grids {0, 0.5, 1} and {0, 1} give 0, 1, 2, 2,
      // 5.
      grid.front() = offset;
      grid.back() = ends[i];
    }
    result.insert(result.end(), grid.begin(), grid.end());
    offset = ends[i];
  }
  return result;
}

std::vector<double> Control::getControlGridScaled() const
{
  std::vector<double> result = getControlGridUnscaled();
  const double factor = 1.0 / getTotalDuration();
  for (double& x : result) {
    x *= factor;
  }
  return result;
}

// The value of dp is the time of the cut counted from the start of grid i. With a duration of 5, a
// value of 2 splits the grid into 2 and 3, while a value of 5 only replaces the duration object.
void Control::insertDurationParameter(DurationParameter::Ptr dp, unsigned i)
{
  auto const& grid = parameterizationGrids[i];
  const double D = grid->getDurationValue();
  const double s = dp->getParameterValue();
  // A cut within 1e-10 (absolute) of the grid end, or so close relative to a long grid that no
  // grid point would remain for the second part, is not a cut: the duration is shared.
  if (std::fabs(D - s) < 1e-10 || std::fabs(D - s) <= 1e-10 * std::fabs(D)) {
    // dp takes the place of the old duration, so it also takes over its sensitivity and decision
    // flags; a flag set on either object stays set.
    auto const& old = grid->getDurationPointer();
    const bool oldWithSens = old && old->getWithSensitivity();
    const bool oldDecVar = old && old->getIsDecisionVariable();
    dp->setWithSensitivity(dp->getWithSensitivity() || oldWithSens);
    dp->setIsDecisionVariable(dp->getIsDecisionVariable() || oldDecVar);
    grid->setDurationPointer(dp);
    return;
  }
  splitGrid(dp, i);
}

// Grid i keeps the part before the cut and dp as its duration; a new grid after it receives the
// remaining D - s. The value of dp has to lie inside the grid, which insertDurationParameter
// checks only towards the end.
void Control::splitGrid(DurationParameter::Ptr dp, unsigned i)
{
  ParameterizationGrid::Ptr grid = parameterizationGrids[i];
  const double D = grid->getDurationValue();
  const double s = dp->getParameterValue();
  auto newGrid = std::make_shared<ParameterizationGrid>();

  std::vector<double> first;
  std::vector<double> second;
  double ratio = 0.0;
  // Both helpers read the points, duration and parameters of the undivided grid, so they must run
  // before the setters below. The same holds for the two flags, which are read before dp replaces
  // the old duration.
  getSplittedDiscretizationGrids(first, second, i, s, ratio);
  std::vector<ControlParameter::Ptr> firstP;
  std::vector<ControlParameter::Ptr> secondP;
  getSplittedControlParameters(firstP, secondP, i, static_cast<unsigned>(first.size()), ratio);

  const bool isDecisionVariable = grid->getDurationPointer()->getIsDecisionVariable();
  const bool withSensitivity = grid->getDurationPointer()->getWithSensitivity();

  grid->setDurationPointer(dp);
  grid->setDiscretizationGrid(first);
  grid->setAllControlParameter(firstP);

  newGrid->setLogger(m_logger);
  newGrid->setControlType(grid->getControlType());
  newGrid->setDiscretizationGrid(second);
  newGrid->setAllControlParameter(secondP);

  auto rest = std::make_shared<DurationParameter>(D - s);
  rest->setIsDecisionVariable(isDecisionVariable);
  rest->setWithSensitivity(withSensitivity);
  newGrid->setDurationPointer(rest);

  parameterizationGrids.insert(parameterizationGrids.begin() + static_cast<std::ptrdiff_t>(i + 1), newGrid);

  const double cut = s + getElapsedDurations(i);
  double runningEnd = 0.0;
  bool inserted = false;
  // The first original grid that ends after the cut takes in the new part. Those behind it are
  // told through changeIndices that one more grid now precedes them.
  for (auto const& og : originalGrids) {
    if (inserted) {
      og->changeIndices();
      continue;
    }
    runningEnd += og->getDurationValue();
    if (runningEnd > cut) {
      og->insertParameterizationGrid(i, grid, newGrid);
      inserted = true;
    }
  }
  for (auto const& og : originalGrids) {
    og->update();
  }
  gridsChanged();
}

// Appends to first and second, which must be empty on entry. For D = 10, points 0, 0.4, 1 and a
// cut at 6, it collects {0, 4} and {0, 10} in unscaled time and returns {0, 2/3, 1}, {0, 1} and
// ratio 1/3.
void Control::getSplittedDiscretizationGrids(std::vector<double>& first, std::vector<double>& second, unsigned i,
                                             double splitDuration, double& ratio) const
{
  auto const& grid = parameterizationGrids[i];
  const double D = grid->getDurationValue();
  const double s = splitDuration;
  const double sigma = s / D;
  const std::vector<double> x = grid->getDiscretizationGrid();

  first.push_back(0.0);
  second.push_back(0.0);
  for (std::size_t k = 1; k < x.size(); ++k) {
    if (x[k] <= sigma + 1e-10) {
      first.push_back(x[k] * D);
    } else {
      second.push_back(x[k] * D);
    }
  }
  const double f = first.back();
  // The ratio tells how far into its interval the cut falls: (6 - 4) / (10 - 4) = 1/3 in the
  // example, and 0 when the cut hits a grid point. It must be computed before both lists are
  // rescaled below.
  ratio = second.size() > 1 ? (s - f) / (second[1] - f) : 0.0;
  for (std::size_t k = 1; k < first.size(); ++k) {
    first[k] /= s;
  }
  for (std::size_t k = 1; k < second.size(); ++k) {
    second[k] = (second[k] - s) / (D - s);
  }
  // A cut on a grid point already ends the first list, which then only needs rounding to 1; a cut
  // inside an interval is added as a new last point.
  if (first.back() + 1e-10 > 1.0) {
    first.back() = 1.0;
  } else {
    first.push_back(1.0);
  }
  second.back() = 1.0;
}

// splitCount is the number of points in the first part, so splitCount - 1 is its number of
// intervals. Parameters up to the cut go to the first part and the others to the second;
// substitutes that refer to the existing parameters fill the places the cut adds.
void Control::getSplittedControlParameters(std::vector<ControlParameter::Ptr>& first,
                                           std::vector<ControlParameter::Ptr>& second, unsigned i,
                                           unsigned splitCount, double ratio) const
{
  const auto& grid = parameterizationGrids[i];
  const std::vector<ControlParameter::Ptr> p = grid->getAllControlParameter();
  const std::size_t n = std::min<std::size_t>(splitCount - 1, p.size());
  first.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
  second.assign(p.begin() + static_cast<std::ptrdiff_t>(n), p.end());

  if (grid->getControlType() == PIECEWISE_LINEAR) {
    first.push_back(p[n]);
    if (ratio <= 1e-10) {
      // The cut lies on a grid point whose parameter ends the first part. The second part begins
      // with a substitute for it at weight 1 - ratio, which is practically 1, so both sides share
      // one value.
      second[0] = std::make_shared<SubstituteParameter>(first.back(), second[1], 1.0 - ratio);
    } else {
      // For parameters a, b, c and a cut a third of the way from b to c, the first part becomes a,
      // b, cut and the second cut, c. Both cut entries are substitutes built from b and c, with
      // ratio 1/3 for c and 2/3 for b, so the profile stays continuous.
      second.insert(second.begin(), p[n - 1]);
      const ControlParameter::Ptr before = first[first.size() - 2];
      first.back() = std::make_shared<SubstituteParameter>(second[1], before, ratio);
      second[0] = std::make_shared<SubstituteParameter>(before, second[1], 1.0 - ratio);
    }
  } else if (ratio > 1e-10) {
    // A cut inside a constant interval leaves its parameter in the first part and starts the
    // second with a substitute for it, so both halves keep the same value. On a grid point, the
    // parameters divide evenly and no substitute is needed.
    second.insert(second.begin(), std::make_shared<SubstituteParameter>(first.back(), first.back(), 1.0));
  }
}

// Affects the control parameters only; the duration parameters keep their flags.
void Control::unsetIsDecisionVariable()
{
  for (auto const& grid : parameterizationGrids) {
    for (auto const& p : grid->getAllControlParameter()) {
      p->setIsDecisionVariable(false);
    }
  }
}

void Control::setControlWithoutSens()
{
  for (auto const& grid : parameterizationGrids) {
    grid->setAllParametersWithoutSens();
  }
  unsetIsDecisionVariable();
}

// ---------------------------------------------------------------------------------------------
// Output and time queries

RuvoOutput::ParameterOutput Control::getOutput(std::shared_ptr<GenericEso> const& eso,
                                               std::map<unsigned, SavedOptDataStruct> const& data)
{
  // A control of a stage never integrated has not pointed its parameters at itself yet.
  setControlPointerForParameters();
  RuvoOutput::ParameterOutput out;
  out.esoIndex = static_cast<int>(esoIndex);
  out.name = eso->getVariableNameOfIndex(static_cast<int>(esoIndex));
  out.lowerBound = lowerBound;
  out.upperBound = upperBound;
  out.lowerScaling = lowerScaling;
  out.upperScaling = upperScaling;
  out.isInvariant = isInvariant;
  for (auto const& grid : parameterizationGrids) {
    out.grids.push_back(grid->createParameterGridOutput(data, eso));
  }
  if (isInvariant && !parameterizationGrids.empty()) {
    out.value = parameterizationGrids[0]->evalSpline(0.0);
  }
  return out;
}

// Expects ascending times, because n never moves back. A time within 1e-10 of a grid's end counts
// for the next grid, and times past the end count for the last: with ends 2 and 5, the times 1, 2
// and 7 give 0, 1 and 1. Without grids the result is empty.
std::vector<unsigned> Control::activeGridIndices(std::vector<double> const& times) const
{
  std::vector<unsigned> indices;
  const std::vector<double> ends = getFinalTimeVectorAbsolute();
  if (ends.empty()) {
    return indices;
  }
  indices.reserve(times.size());
  std::size_t n = 0;
  for (double t : times) {
    while (n < ends.size() && !(t + 1e-10 <= ends[n])) {
      ++n;
    }
    if (n == ends.size()) {
      n = ends.size() - 1;
    }
    indices.push_back(static_cast<unsigned>(n));
  }
  return indices;
}

// Returns two lists parallel to times, which must ascend: the grid index and the parameters active
// at that time. Both are empty for a control without grids.
std::pair<std::vector<unsigned>, std::vector<std::vector<Parameter::Ptr>>>
Control::getActiveGridIndiciesAndControlParameterFromGivenAbsoluteTimes(std::vector<double> times) const
{
  std::pair<std::vector<unsigned>, std::vector<std::vector<Parameter::Ptr>>> result;
  result.first = activeGridIndices(times);
  if (result.first.size() != times.size()) {
    result.first.clear();
    return result;
  }
  const std::vector<double> lengths = getStageLength();
  result.second.reserve(times.size());
  unsigned currentGrid = 0;
  std::size_t j = 0;
  std::vector<double> g;
  for (std::size_t k = 0; k < times.size(); ++k) {
    const unsigned L = result.first[k];
    auto const& grid = parameterizationGrids[L];
    // The remembered interval j is valid within one grid only, so entering another grid starts
    // again from its first interval.
    if (k == 0 || L != currentGrid) {
      currentGrid = L;
      g = grid->getDiscretizationGrid();
      j = 0;
    }
    const std::size_t K = g.size() > 1 ? g.size() - 1 : 1;
    const double m = (times[k] - getElapsedDurations(L)) / lengths[L];
    // Ascending times: the interval only moves forward within one grid.
    while (j + 1 < K && g[j + 1] <= m) {
      ++j;
    }
    std::size_t interval = j;
    // A time just short of a grid point already belongs to the interval after it. Only the local
    // copy advances, so j stays exact for the next time. The limit K keeps the end of the grid in
    // its last interval: for points 0, 0.5, 1, local time 1 gives interval 1.
    if (interval + 1 < K && g[interval + 1] - m < 1e-10) {
      interval += 1;
    }
    std::vector<Parameter::Ptr> active;
    if (grid->getControlType() == PIECEWISE_CONSTANT) {
      active.push_back(grid->getControlParameter(static_cast<unsigned>(interval)));
    } else if (grid->getControlType() == PIECEWISE_LINEAR) {
      active.push_back(grid->getControlParameter(static_cast<unsigned>(interval)));
      active.push_back(grid->getControlParameter(static_cast<unsigned>(interval + 1)));
    }
    result.second.push_back(std::move(active));
  }
  return result;
}

std::vector<std::vector<Parameter::Ptr>>
Control::getActiveControlParameterFromGivenAbsoluteTimes(std::vector<double> times) const
{
  return getActiveGridIndiciesAndControlParameterFromGivenAbsoluteTimes(std::move(times)).second;
}

std::vector<double> Control::calculateControlValues(std::vector<double> times) const
{
  // Times must ascend here too, as activeGridIndices requires. A time beyond the last grid keeps a
  // local time above 1 in that grid, and a control without grids gives an empty result.
  const std::vector<unsigned> grids = activeGridIndices(times);
  std::vector<double> values;
  values.reserve(grids.size());
  for (std::size_t k = 0; k < grids.size(); ++k) {
    const double local = transformTotalTimeToLocalTime(times[k], grids[k]);
    values.push_back(parameterizationGrids[grids[k]]->evalSplineBetweenParameters(local, {}));
  }
  return values;
}
