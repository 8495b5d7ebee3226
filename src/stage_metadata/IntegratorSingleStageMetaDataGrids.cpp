/*
 * Builds a stage's time grids from the control lengths, the control grids and the plot points.
 * createGridDurationVector settles the intervals, createIntegrationGrids gives each interval a
 * grid on the scale 0 to 1, and createGlobalGrid joins these end to end in stage time. Those steps
 * work on shared members, so the durations must exist before the grids, and plot points count only
 * if they are set and activated before the grids are built. Point constraints are then attached to
 * an index of the global grid.
 */
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <sstream>

#include "model/GenericEso.hpp"

// Cuts the stage wherever some control ends an interval, so that controls with different lengths
// share one list of durations. Lengths {1, 3} and {2, 2} become end times {1, 4} and {2, 4}, their
// union {1, 2, 4}, and finally durations 1, 1 and 2.
void IntegratorSingleStageMetaData::createGridDurationVector()
{
  if (controls.empty()) {
    // The single interval gets its own parameter object here, not the global one.
    auto copy = std::make_shared<DurationParameter>(*globalDurationParameter);
    durationParameters.push_back(copy);
    finalTimes.push_back(copy->getParameterValue());
    return;
  }

  std::vector<double> merged;
  for (std::size_t c = 0; c < controls.size(); ++c) {
    std::vector<double> ends = controls[c].getStageLength();
    for (std::size_t k = 1; k < ends.size(); ++k) {
      ends[k] += ends[k - 1];
    }
    if (c == 0) {
      merged = ends;
    } else {
      std::vector<double> united;
      // set_union needs both inputs ascending, which holds while no length is negative. It joins
      // only exactly equal times, so 0.3 and 0.1 + 0.2 both stay until the pass below collapses
      // them.
      std::set_union(merged.begin(), merged.end(), ends.begin(), ends.end(), std::back_inserter(united));
      merged.swap(united);
    }
  }

  // Of a run of neighbours closer than 1e-10 only the last survives.
  std::vector<double> collapsed;
  for (std::size_t k = 0; k < merged.size(); ++k) {
    if (k + 1 < merged.size() && std::fabs(merged[k] - merged[k + 1]) < 1e-10) {
      continue;
    }
    collapsed.push_back(merged[k]);
  }
  // Goes from the back because collapsed[k - 1] must still be an end time when it is subtracted.
  // The first entry needs no change, as the stage starts at 0.
  for (std::size_t k = collapsed.size(); k-- > 1;) {
    collapsed[k] -= collapsed[k - 1];
  }

  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    DurationParameter::Ptr d;
    if (collapsed.size() == 1) {
      // A lone interval is the whole stage, so the global parameter itself is shared and
      // setGlobalDuration acts on this entry too. Several intervals get separate parameters that
      // are neither decision variables nor carry sensitivities.
      d = globalDurationParameter;
    } else {
      d = std::make_shared<DurationParameter>(collapsed[i]);
      d->setWithSensitivity(false);
      d->setIsDecisionVariable(false);
    }
    durationParameters.push_back(d);
    for (auto& c : controls) {
      c.insertDurationParameter(d, static_cast<unsigned>(i));
    }
  }
}

void IntegratorSingleStageMetaData::createIntegrationGrids()
{
  integrationGrids.clear();
  const double S = getStageDuration();
  double start = 0.0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < durationParameters.size(); ++i) {
    std::set<double> points{0.0, 1.0};
    for (auto const& c : controls) {
      // A control with fewer grids than there are durations adds no points to the later intervals.
      if (i < c.getNumParameterizationGrids()) {
        for (double x : c.getControlGrid(static_cast<unsigned>(i))) {
          points.insert(x);
        }
      }
    }
    const double d = durationParameters[i]->getParameterValue();
    if (plotGridActive) {
      // j is kept from one interval to the next, so each plot point is passed once; this needs
      // plotGrid in ascending order.
      while (j < plotGrid.size() && start >= plotGrid[j] * S) {
        ++j;
      }
      const double end = start + d;
      // Plot points are fractions of the stage and are rescaled to the interval: with S = 8, start
      // = 2 and d = 4, the point 0.5 lies at time 4 and enters as 0.5. A point within 1e-10 of the
      // end is held back, since 1.0 already stands for it.
      while (j < plotGrid.size() && end > S * plotGrid[j] + 1e-10) {
        points.insert((S * plotGrid[j] - start) / d);
        ++j;
      }
      start += d;
      // Walking down from the largest element, the larger of two near-equal neighbours goes.
      if (points.size() > 1) {
        auto it = std::prev(points.end());
        while (it != points.begin()) {
          auto before = std::prev(it);
          if (*it - *before < 1e-10) {
            points.erase(it);
          }
          it = before;
        }
      }
    }
    std::vector<double> grid(points.begin(), points.end());
    // The thinning above can remove 1.0 in favour of a slightly smaller neighbour, so the ends are
    // set back to exact values.
    grid.front() = 0.0;
    grid.back() = 1.0;
    integrationGrids.push_back(std::move(grid));
  }
}

// Grids {0, 0.5, 1} with durations 2 and 4 give 0, 1, 2, 4, 6. The first point of each interval
// grid is skipped because it is already there as the end of the interval before.
void IntegratorSingleStageMetaData::createGlobalGrid()
{
  createIntegrationGrids();
  globalGrid.assign(1, 0.0);
  double sum = 0.0;
  for (std::size_t i = 0; i < integrationGrids.size(); ++i) {
    const double a = durationParameters[i]->getParameterValue();
    auto const& grid = integrationGrids[i];
    for (std::size_t k = 1; k < grid.size(); ++k) {
      globalGrid.push_back(sum + a * grid[k]);
    }
    sum += a;
    globalGrid.back() = sum;
  }
}

void IntegratorSingleStageMetaData::createFinalTimeVector()
{
  for (std::size_t i = 0; i < durationParameters.size(); ++i) {
    const double d = durationParameters[i]->getParameterValue();
    // Running sum: durations 1, 1, 2 append 1, 2, 4.
    finalTimes.push_back(i == 0 ? d : finalTimes.back() + d);
  }
}

std::vector<double> IntegratorSingleStageMetaData::getStageGridScaled() const
{
  std::vector<double> scaled = globalGrid;
  const double S = getStageDuration();
  for (auto& t : scaled) {
    t /= S;
  }
  // Dividing by the stage duration may miss 1 by rounding, so both ends are set exactly. An empty
  // global grid stays empty.
  if (!scaled.empty()) {
    scaled.front() = 0.0;
    scaled.back() = 1.0;
  }
  return scaled;
}

void IntegratorSingleStageMetaData::getDurationParameters(std::vector<DurationParameter::Ptr>& out) const
{
  out = durationParameters;
}

void IntegratorSingleStageMetaData::resetGolbalDurationParameter()
{
  globalDurationParameter->setParameterValue(getStageDuration());
}

void IntegratorSingleStageMetaData::setGlobalDuration(double const& value)
{
  globalDurationParameter->setParameterValue(value);
}

// Merges the inner points of an even grid with the explicit points; the result ascends only if
// explicitPoints does. Resolution 4 with {0.3} gives 0.25, 0.3, 0.5, 0.75, 1. A resolution below 2
// leaves the explicit points and the closing 1. A point given both ways is stored twice, which the
// set in createIntegrationGrids absorbs.
void IntegratorSingleStageMetaData::setPlotGrid(unsigned resolution, std::vector<double> const& explicitPoints)
{
  plotGrid.clear();
  std::size_t taken = 0;
  if (resolution >= 2) {
    const double step = 1.0 / resolution;
    for (unsigned k = 1; k < resolution; ++k) {
      const double c = k * step;
      while (taken < explicitPoints.size() && explicitPoints[taken] < c) {
        plotGrid.push_back(explicitPoints[taken++]);
      }
      plotGrid.push_back(c);
    }
  }
  for (; taken < explicitPoints.size(); ++taken) {
    plotGrid.push_back(explicitPoints[taken]);
  }
  plotGrid.push_back(1.0);
}

void IntegratorSingleStageMetaData::activatePlotGrid() { plotGridActive = true; }

// Returns the global grid index that the constraint belongs to, which is also its key in the first
// map of intOptData. Without a matching grid point the index is globalGrid.size(), one past the
// last point, and the record is kept under that key.
unsigned IntegratorSingleStageMetaData::addNonlinearConstraint(unsigned esoIndex, unsigned position, double time,
                                                               double lagrangeMultiplier)
{
  const unsigned stateIndex = static_cast<unsigned>(genericEso->getStateIndexOfVariable(static_cast<int>(esoIndex)));
  if (globalGrid.empty()) {
    createGlobalGrid();
  }
  const double S = getStageDuration();
  unsigned k = static_cast<unsigned>(globalGrid.size());
  for (std::size_t i = 0; i < globalGrid.size(); ++i) {
    // time is a fraction of the stage and the tolerance grows with the duration: for S = 10, time
    // 0.3 matches a grid point within 1e-9 of 3.
    if (S * 1e-10 > std::fabs(time * S - globalGrid[i])) {
      k = static_cast<unsigned>(i);
      break;
    }
  }
  if (k == globalGrid.size()) {
    std::ostringstream text;
    text << "WARNING: the point constraint on variable '" << genericEso->getVariableNameOfIndex(static_cast<int>(esoIndex))
         << "' at time " << time << " lies on no integration grid point of the stage; it will not be evaluated.\n";
    m_logger->sendMessage(0, OutputChannel::WARNING, text.str());
  }

  auto& records = intOptData.at(0);
  auto it = records.find(k);
  if (it != records.end()) {
    SavedOptDataStruct& r = it->second;
    // A constraint position already in this record counts as a repeat and changes nothing.
    if (std::find(r.constraintPositions.begin(), r.constraintPositions.end(), position) != r.constraintPositions.end()) {
      return k;
    }
    r.esoIndices.push_back(static_cast<int>(esoIndex));
    r.stateIndices.push_back(stateIndex);
    // values must keep one slot per constraint position, so it is rebuilt one longer, with the old
    // numbers in front and 0 in the new slot.
    utils::Array<double> values(r.values.size + 1, 0.0);
    std::copy(r.values.data, r.values.data + r.values.size, values.data);
    r.values = std::move(values);
    r.constraintPositions.push_back(position);
    r.lagrangeMultipliers.push_back(lagrangeMultiplier);
    r.numSensParams = 0;
  } else {
    SavedOptDataStruct r;
    r.numSensParams = 0;
    r.time = time;
    r.esoIndices = {static_cast<int>(esoIndex)};
    r.stateIndices = {stateIndex};
    r.constraintPositions = {position};
    r.lagrangeMultipliers = {lagrangeMultiplier};
    r.values = utils::Array<double>(1u, 0.0);
    r.gradients = utils::Array<double>(0u);
    records.emplace(k, std::move(r));
  }
  return k;
}
