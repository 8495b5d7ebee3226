// Where controls and path constraints lie on their bounds: classification, arcs in time and the
// arc structure.

#include <cmath>
#include <limits>
#include <set>

#include "adaptation/IterativeDynOpt.hpp"
#include "foundation/UtilityFunctions.hpp"

namespace
{
// The test is strict and absolute, for controls and path constraints alike. With a bound of 5.0, a
// value of 4.99999995 is 5e-8 away and counts as on the bound, while 4.9999 does not.
constexpr double kBoundTolerance = 1e-7;
// A fraction of a control's total duration, not a time. For grids lasting 200 in total, a run of
// equal classes inside one grid has to be longer than 2 to be marked as an arc.
constexpr double kArcThreshold = 0.01;
// Switching times of different controls closer than this are one time.
constexpr double kSameTime = 1e-9;
// Grids with any other approximation type are handled as piecewise linear, so their values belong
// to points instead of intervals.
constexpr int kPiecewiseConstant = 1;

bool sameTime(double a, double b) { return utils::compDbl(a, b, kSameTime); }
} // namespace

// Gives one class per control value by its distance to the bounds. The lower bound is tested
// first, so a control whose bounds coincide is classed as LOWER_BOUND_ACTIVE.
std::vector<std::vector<ConstraintActivity>>
IterativeDynOpt::checkControlAcitivity(std::vector<RuvoOutput::ParameterGridOutput> const& grids,
                                       double const& lowerBound, double const& upperBound) const
{
  std::vector<std::vector<ConstraintActivity>> result;
  result.reserve(grids.size());
  for (auto const& grid : grids) {
    std::vector<ConstraintActivity> activities;
    // The multipliers limit how many values are classified, but their sign plays no part here,
    // unlike in checkConstraintAcitivity.
    const std::size_t m = std::min(grid.lagrangeMultipliers.size(), grid.values.size());
    activities.reserve(m);
    for (std::size_t j = 0; j < m; ++j) {
      const double v = grid.values[j];
      if (std::fabs(v - lowerBound) < kBoundTolerance) {
        activities.push_back(LOWER_BOUND_ACTIVE);
      } else if (std::fabs(v - upperBound) < kBoundTolerance) {
        activities.push_back(UPPER_BOUND_ACTIVE);
      } else {
        activities.push_back(SENSITIVITY_SEEKING);
      }
    }
    result.push_back(std::move(activities));
  }
  return result;
}

IntervalActivity IterativeDynOpt::createTimeActivity(double start, double end, ConstraintActivity activity,
                                                     bool isArc) const
{
  return IntervalActivity{start, end, activity, isArc};
}

// Applies x -> a * x + b to its own copy, so the caller's grid stays normalized. With duration 10
// and offset 5, the point 0.5 becomes 10.
std::vector<double> IterativeDynOpt::rescaleGrid(std::vector<double> grid, double a, double b) const
{
  for (double& x : grid) {
    x = a * x + b;
  }
  return grid;
}

// Turns the per-value classes of one control into intervals on stage time. Runs of equal classes
// are joined inside each grid first; mergeIntervals then joins across grid borders and drops short
// sensitivity-seeking pieces. The class lists must be in the order of the control's grids, because
// they are paired by position.
IterativeDynOpt::Intervals
IterativeDynOpt::activeControlIntervals(RuvoOutput::ParameterOutput const& control,
                                        std::vector<std::vector<ConstraintActivity>> const& activities) const
{
  double total = 0.0;
  for (auto const& grid : control.grids) {
    total += grid.duration;
  }
  Intervals intervals;
  double offset = 0.0;
  for (std::size_t g = 0; g < control.grids.size() && g < activities.size(); ++g) {
    auto const& grid = control.grids[g];
    auto const& activity = activities[g];
    const std::vector<double> tp = rescaleGrid(grid.timePoints, grid.duration, offset);
    const bool constant = grid.approximationType == kPiecewiseConstant;
    // Interval i of a piecewise-constant grid spans [tp[i], tp[i+1]]; a piecewise-linear point
    // starts as [tp[i], tp[i]].
    auto endOf = [&](std::size_t i) { return constant ? tp[std::min(i + 1, tp.size() - 1)] : tp[i]; };
    // A piecewise-constant grid can have one value fewer than time points, so the shorter length
    // bounds the loop.
    const std::size_t count = std::min(activity.size(), tp.size());
    if (count > 0) {
      intervals.push_back(createTimeActivity(tp[0], endOf(0), activity[0], false));
      for (std::size_t i = 1; i < count; ++i) {
        if (activity[i] == activity[i - 1]) {
          IntervalActivity& last = intervals.back();
          last.end = endOf(i);
          // Recomputed whenever the run grows, so a single value leaves the flag false here
          // however long its interval is. With a total of 10, a run of length 0.05 is no arc, and
          // one grown to 0.15 is.
          last.isArc = last.end - last.start > kArcThreshold * total;
        } else {
          intervals.push_back(createTimeActivity(tp[i], endOf(i), activity[i], false));
        }
      }
    }
    offset += grid.duration;
    // Point-like intervals need their gaps closed before merging. The call also covers intervals
    // of earlier grids, which is harmless: where neighbours already touch, the midpoint is the
    // shared time itself.
    if (!constant) {
      intervals = rearrangeIntervals(std::move(intervals));
    }
  }
  if (intervals.empty()) {
    return intervals;
  }
  return mergeIntervals(intervals);
}

// Closes the gap between neighbours by moving both edges to the middle: an end at 2 and a next
// start at 4 both become 3. A lone point at 4 between neighbours at 2 and 6 thus grows to [3, 5].
// The first start and the last end stay as they are.
IterativeDynOpt::Intervals IterativeDynOpt::rearrangeIntervals(Intervals intervals) const
{
  for (std::size_t k = 0; k + 1 < intervals.size(); ++k) {
    const double e = intervals[k].end;
    const double s = intervals[k + 1].start;
    const double m = s - (s - e) * 0.5;
    intervals[k].end = m;
    intervals[k + 1].start = m;
  }
  return intervals;
}

// Works in two passes. The first joins neighbours of equal activity and marks the joint interval
// as an arc whatever its length. The second lets the preceding interval swallow an inner
// sensitivity-seeking piece that is no arc: lower [0, 4], seeking [4, 4.05], upper [4.05, 10]
// becomes lower [0, 4.05], upper [4.05, 10].
IterativeDynOpt::Intervals IterativeDynOpt::mergeIntervals(Intervals const& intervals) const
{
  if (intervals.empty()) {
    return {};
  }
  Intervals merged{intervals.front()};
  for (std::size_t k = 1; k < intervals.size(); ++k) {
    if (intervals[k].activity == intervals[k - 1].activity) {
      merged.back().end = intervals[k].end;
      merged.back().isArc = true;
    } else {
      merged.push_back(intervals[k]);
    }
  }
  Intervals result{merged.front()};
  // The first and last intervals are kept even when they are short, so the result still covers the
  // whole time span.
  for (std::size_t k = 1; k + 1 < merged.size(); ++k) {
    if (!merged[k].isArc && merged[k].activity == SENSITIVITY_SEEKING) {
      result.back().end = merged[k].end;
    } else {
      result.push_back(merged[k]);
    }
  }
  // With a single merged interval, front and back are the same element, and adding it again would
  // duplicate it.
  if (merged.size() >= 2) {
    result.push_back(merged.back());
  }
  return result;
}

// Invariant parameters have no arcs in time, and a negative model index could not serve as the
// unsigned map key, so both are skipped. The result is already split at the switching times of all
// controls in the list.
StageIntervalActivity IterativeDynOpt::getControlActivity(std::vector<RuvoOutput::ParameterOutput> const& controls) const
{
  StageIntervalActivity activity;
  for (auto const& control : controls) {
    if (control.isInvariant || control.esoIndex < 0) {
      continue;
    }
    const auto classes = checkControlAcitivity(control.grids, control.lowerBound, control.upperBound);
    activity[static_cast<unsigned>(control.esoIndex)] = activeControlIntervals(control, classes);
  }
  return splitControlActivity(std::move(activity));
}

// Cuts every control at the switching times of the others, so that their intervals line up. If A
// switches at 3 and B at 5 on [0, 10], both end up with [0, 3], [3, 5] and [5, 10]. A cut does not
// change the activity on either side.
StageIntervalActivity IterativeDynOpt::splitControlActivity(StageIntervalActivity activity) const
{
  std::vector<double> times;
  for (auto const& [index, intervals] : activity) {
    (void)index;
    for (std::size_t k = 1; k < intervals.size(); ++k) {
      times.push_back(intervals[k].start);
    }
  }
  // Sorting puts nearly equal times next to each other, which lets the loop below compare with the
  // last kept time alone.
  std::sort(times.begin(), times.end());
  std::vector<double> switching;
  for (double t : times) {
    if (switching.empty() || !sameTime(switching.back(), t)) {
      switching.push_back(t);
    }
  }
  for (auto& [index, intervals] : activity) {
    (void)index;
    for (double t : switching) {
      if (!findEntryOrExit(intervals, t)) {
        continue;
      }
      const unsigned p = findEntryPosition(intervals, t);
      // Position 0 comes back only for an empty interval list, which has nothing to cut.
      if (p == 0) {
        continue;
      }
      IntervalActivity& cut = intervals[p - 1];
      // Only a time strictly inside the interval cuts it.
      if (!(cut.start < t && t < cut.end)) {
        continue;
      }
      // The second half is a copy and so keeps activity and arc flag. Both halves must be final
      // before the insert, which invalidates the reference cut.
      IntervalActivity rest = cut;
      rest.start = t;
      cut.end = t;
      intervals.insert(intervals.begin() + p, rest);
    }
  }
  return activity;
}

// Returns true when t is not yet a boundary, meaning that a cut is still needed. The first
// interval is not compared itself; where neighbours touch, its end is covered by the start of the
// second.
bool IterativeDynOpt::findEntryOrExit(Intervals const& intervals, double t) const
{
  if (intervals.size() < 2) {
    return true;
  }
  for (std::size_t k = 1; k < intervals.size(); ++k) {
    if (sameTime(intervals[k].start, t) || sameTime(intervals[k].end, t)) {
      return false;
    }
  }
  return true;
}

// Gives the index of the first interval that starts after t, or the size if there is none. The
// interval before that position is the candidate to cut, and the position is also where its second
// half is inserted.
unsigned IterativeDynOpt::findEntryPosition(Intervals const& intervals, double t) const
{
  const unsigned n = static_cast<unsigned>(intervals.size());
  if (n < 2) {
    return n;
  }
  for (unsigned k = 1; k < n; ++k) {
    if (intervals[k].start > t) {
      return k;
    }
  }
  return n;
}

// Reduces intervals to the bare sequence of activities. Equal neighbours collapse, so the cuts
// made by splitControlActivity leave no trace: lower, lower, seeking gives lower, seeking.
StageControlStructure IterativeDynOpt::getArcStructure(StageIntervalActivity const& activity,
                                                       ParameterInputs const& controls) const
{
  StageControlStructure structure;
  for (auto const& [index, intervals] : activity) {
    std::vector<ConstraintActivity> arcs;
    for (auto const& interval : intervals) {
      if (arcs.empty() || arcs.back() != interval.activity) {
        arcs.push_back(interval.activity);
      }
    }
    const unsigned position = findControlIndex(controls, index);
    const unsigned key = position < controls.size() ? controls[position].esoIndex : index;
    structure[key] = std::move(arcs);
  }
  return structure;
}

// The last match wins if several controls carry the index. Without a match the result is the
// largest 32-bit value, so callers must compare it with the list size before indexing.
unsigned IterativeDynOpt::findControlIndex(ParameterInputs const& controls, unsigned esoIndex) const
{
  unsigned position = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t k = 0; k < controls.size(); ++k) {
    if (controls[k].esoIndex == esoIndex) {
      position = static_cast<unsigned>(k);
    }
  }
  return position;
}

// Compares the arc sequences stage by stage, pairing entries by their order within the stage. An
// empty new structure counts as equal, while a new stage or entry without a counterpart in the
// current structure makes the result false.
bool IterativeDynOpt::isArcStructureEqual() const
{
  if (m_newControlStructure.empty()) {
    return true;
  }
  for (std::size_t s = 0; s < m_newControlStructure.size(); ++s) {
    if (s >= m_controlStructure.size()) {
      return false;
    }
    auto current = m_controlStructure[s].begin();
    for (auto const& [index, arcs] : m_newControlStructure[s]) {
      (void)index;
      if (current == m_controlStructure[s].end() || current->second != arcs) {
        return false;
      }
      ++current;
    }
  }
  return true;
}

// The multiplier's sign decides first, even if the value lies away from the bound: -0.2 means
// lower, 0.2 means upper. Only when neither sign applies does the distance to the bounds count,
// and here the upper bound is tested before the lower.
std::vector<ConstraintActivity> IterativeDynOpt::checkConstraintAcitivity(ConstraintOutputs const& outputs) const
{
  std::vector<ConstraintActivity> activities;
  activities.reserve(outputs.size());
  for (auto const& output : outputs) {
    const double multiplier = output.lagrangeMultiplier;
    if (multiplier < 0.0) {
      activities.push_back(LOWER_BOUND_ACTIVE);
    } else if (multiplier > 0.0) {
      activities.push_back(UPPER_BOUND_ACTIVE);
    } else if (std::fabs(output.value - output.upperBound) < kBoundTolerance) {
      activities.push_back(UPPER_BOUND_ACTIVE);
    } else if (std::fabs(output.value - output.lowerBound) < kBoundTolerance) {
      activities.push_back(LOWER_BOUND_ACTIVE);
    } else {
      activities.push_back(SENSITIVITY_SEEKING);
    }
  }
  return activities;
}

// Joins consecutive points of equal class, from the first to the last point of the run. Points 0,
// 1, 2, 3 classed seeking, upper, upper, seeking give [0, 0], [1, 2] and [3, 3]. Gaps between runs
// stay open, and two points are enough for an arc, with no length threshold.
IterativeDynOpt::Intervals IterativeDynOpt::activePathIntervals(std::vector<ConstraintActivity> const& activities,
                                                                ConstraintOutputs const& outputs) const
{
  Intervals intervals;
  const std::size_t n = std::min(activities.size(), outputs.size());
  if (n == 0) {
    return intervals;
  }
  IntervalActivity current = createTimeActivity(outputs[0].timePoint, outputs[0].timePoint, activities[0], false);
  for (std::size_t k = 1; k < n; ++k) {
    if (activities[k] == activities[k - 1]) {
      current.end = outputs[k].timePoint;
      current.isArc = true;
    } else {
      intervals.push_back(current);
      current = createTimeActivity(outputs[k].timePoint, outputs[k].timePoint, activities[k], false);
    }
  }
  // The loop stores a run when the class changes, so the last run is still open here.
  intervals.push_back(current);
  return intervals;
}

// Groups the outputs by model index and keeps their order, on which activePathIntervals depends
// when it joins neighbouring points. A path constraint without outputs gets no entry.
IterativeDynOpt::PathConstraintOutputs IterativeDynOpt::getPathConstraintStage(ConstraintOutputs const& outputs,
                                                                               ConstraintInputs const& constraints) const
{
  const std::vector<unsigned> path = getPathConstraintIndices(constraints);
  const std::set<unsigned> indices(path.begin(), path.end());
  PathConstraintOutputs result;
  for (auto const& output : outputs) {
    if (output.esoIndex >= 0 && indices.count(static_cast<unsigned>(output.esoIndex)) != 0) {
      result[static_cast<unsigned>(output.esoIndex)].push_back(output);
    }
  }
  return result;
}

StageIntervalActivity IterativeDynOpt::getPathConstraintActivity(PathConstraintOutputs const& outputs) const
{
  StageIntervalActivity activity;
  for (auto const& [index, constraintOutputs] : outputs) {
    activity[index] = activePathIntervals(checkConstraintAcitivity(constraintOutputs), constraintOutputs);
  }
  return activity;
}

// Collects the times at which at least one path constraint is active. The set returns them in
// ascending order and lists a time shared by several constraints once; times that differ by
// rounding remain separate.
std::vector<double> IterativeDynOpt::getActiveConstraintTimePoints(PathConstraintOutputs const& outputs) const
{
  std::set<double> times;
  for (auto const& [index, constraintOutputs] : outputs) {
    (void)index;
    const std::vector<ConstraintActivity> activities = checkConstraintAcitivity(constraintOutputs);
    for (std::size_t k = 0; k < activities.size(); ++k) {
      if (activities[k] != SENSITIVITY_SEEKING) {
        times.insert(constraintOutputs[k].timePoint);
      }
    }
  }
  return std::vector<double>(times.begin(), times.end());
}
