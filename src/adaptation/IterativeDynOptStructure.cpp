// Control structure of a run and the multi-grid reformulation: one grid per arc, arcs on a bound
// fixed to it, interior arcs on a small piecewise-linear grid, all durations free.

#include <algorithm>
#include <set>

#include "adaptation/IterativeDynOpt.hpp"
#include "foundation/UtilityFunctions.hpp"

namespace
{
// Derives the arc structure of the controls from a run and rewrites the problem so that each arc
// gets its own grid. identifiyControlStructure turns the control outputs into activity intervals,
// reports them as arcs and, while structure steps remain, lets formulateMultiGridProblem rebuild
// the grids. For that, the old grids of a control are merged into one profile over the whole
// stage, resampled finely, and read again at the start, middle and end of each interior arc.
// addAdditionalConstraintGrid is a separate step that adds the times found by the intermediate
// constraint check to the stage grids.
constexpr int kResampledIntervals = 1024;
constexpr int kPiecewiseConstant = 1;
constexpr int kPiecewiseLinear = 2;
constexpr int kArcResolution = 2;
constexpr int kArcMinRefinementLevel = 1;
constexpr double kInteriorIncludeTolerance = 0.01;
} // namespace

ControlStructure IterativeDynOpt::firstControlStructure() const
{
  const auto& stages = stageList(m_problemInput);
  ControlStructure structure(stages.size());
  for (std::size_t s = 0; s < stages.size(); ++s) {
    for (auto const& control : stages[s].controls) {
      if (control.type != FactoryInput::ParameterInput::CONTROL) {
        continue;
      }
      auto& arcs = structure[s][control.esoIndex];
      // Without a run to analyse, each grid counts as one interior arc: a control with three grids
      // starts with three arcs. Inserting at the end keeps the arcs of an earlier control with the
      // same index.
      arcs.insert(arcs.end(), control.grids.size(), SENSITIVITY_SEEKING);
    }
  }
  return structure;
}

ControlStructure IterativeDynOpt::identifiyControlStructure(RuvoOutput::Output const& output, ProblemInput& input) const
{
  const auto& stages = stageList(m_problemInput);
  const auto& ownStages = input.integratorInput.metaDataInput.stages;
  auto& inputStages = stageList(input);
  const auto& optimizerStages = input.optimizerInput.optimizerMetaDataInput.stages;
  ControlStructure structure;
  structure.reserve(stages.size());
  for (std::size_t s = 0; s < stages.size(); ++s) {
    // The controls that select the outputs come from the integrator input if it has this stage,
    // then from the stage list of the input, and last from the current problem.
    const ParameterInputs& controls = !ownStages.empty() && s < ownStages.size()
                                          ? ownStages[s].controls
                                          : (s < inputStages.size() ? inputStages[s].controls : stages[s].controls);
    std::vector<RuvoOutput::ParameterOutput> parameterOutputs;
    if (s < output.stages.size()) {
      const auto& available = output.stages[s].integrator.controls;
      // The outer loop runs over the controls, so the outputs are gathered in the order of the
      // inputs, whatever their order in the output.
      for (auto const& control : controls) {
        for (auto const& parameter : available) {
          if (parameter.esoIndex >= 0 && static_cast<unsigned>(parameter.esoIndex) == control.esoIndex) {
            parameterOutputs.push_back(parameter);
          }
        }
      }
    }
    const StageIntervalActivity activity = getControlActivity(parameterOutputs);
    structure.push_back(getArcStructure(activity, stages[s].controls));
    // The structure is reported in every step, but the grids are rewritten only while m_step is
    // below maxStructureSteps. With a limit of 0 the input keeps its grids.
    if (s < optimizerStages.size() && s < inputStages.size() &&
        m_step < static_cast<std::uint32_t>(optimizerStages[s].maxStructureSteps)) {
      inputStages[s].controls = formulateMultiGridProblem(activity, inputStages[s].controls);
    }
  }
  // This happens even when no stage was reformulated.
  resetLagrangeMultipliers(input);
  return structure;
}

IterativeDynOpt::ParameterInputs IterativeDynOpt::formulateMultiGridProblem(StageIntervalActivity const& activity,
                                                                            ParameterInputs const& controls) const
{
  ParameterInputs result = controls;
  // The profiles are taken from the unchanged controls before any grid is resized, since the
  // rebuild below overwrites the values they come from.
  std::map<unsigned, std::pair<std::vector<double>, std::vector<double>>> profiles;
  for (auto const& control : controls) {
    if (control.type != FactoryInput::ParameterInput::CONTROL &&
        control.type != FactoryInput::ParameterInput::CONTINUOUS_CONTROL) {
      continue;
    }
    std::vector<double> times;
    std::vector<double> values;
    mergeGrids(control.grids, times, values);
    auto& fine = profiles[control.esoIndex];
    fine.first.clear();
    fine.second.clear();
    interpGrid(kResampledIntervals, times, values, fine.first, fine.second);
  }
  for (auto const& [index, intervals] : activity) {
    const unsigned position = findControlIndex(result, index);
    // A control that is not found or has no intervals keeps its grids.
    if (position >= result.size() || intervals.empty()) {
      continue;
    }
    FactoryInput::ParameterInput& control = result[position];
    control.grids.resize(intervals.size());
    for (std::size_t i = 1; i < control.grids.size(); ++i) {
      // Every arc starts as a copy of the first grid and inherits the settings that setToBounds
      // and setSensSeeking do not write.
      control.grids[i] = control.grids[0];
    }
    const auto profile = profiles.find(index);
    // The offset is the start of the current arc in stage time. Intervals 0 to 2 and 2 to 5 give
    // the durations 2 and 3, and the second arc is read from offset 2.
    double offset = 0.0;
    for (std::size_t i = 0; i < intervals.size(); ++i) {
      FactoryInput::ParameterizationGridInput& grid = control.grids[i];
      grid.duration = intervals[i].end - intervals[i].start;
      // Bound arcs get a free duration too: their value is fixed, but the switching times on both
      // sides can still move.
      grid.hasFreeDuration = true;
      if (intervals[i].activity == SENSITIVITY_SEEKING && profile != profiles.end()) {
        setSensSeeking(profile->second.first, profile->second.second, offset, grid);
      } else if (intervals[i].activity == SENSITIVITY_SEEKING) {
        // A control without a profile to start from (not a control in the inputs) keeps the
        // interior arc at its present value.
        const std::vector<double> flatTimes{0.0, offset + grid.duration};
        const std::vector<double> flatValues{control.value, control.value};
        setSensSeeking(flatTimes, flatValues, offset, grid);
      } else {
        setToBounds(intervals[i].activity, control.upperBound, control.lowerBound, grid);
      }
      offset += grid.duration;
    }
  }
  return result;
}

void IterativeDynOpt::mergeGrids(GridInputs const& grids, std::vector<double>& times, std::vector<double>& values) const
{
  double sum = 0.0;
  for (auto const& grid : grids) {
    const std::size_t n = std::min(grid.values.size(), grid.timePoints.size());
    for (std::size_t j = 0; j < n; ++j) {
      // Grid times are relative to their own grid and are shifted behind the earlier ones. With
      // durations 2 and 3, the point 0.5 of the second grid lands at 0.5 * 3 + 2 = 3.5. Where two
      // grids meet, the same time can appear twice, once with the value of each side.
      times.push_back(grid.timePoints[j] * grid.duration + sum);
      values.push_back(grid.values[j]);
    }
    // A piecewise-constant grid has one time more than values. Its last value is repeated at the
    // end time, so that the profile reaches the end of the grid.
    if (grid.timePoints.size() > grid.values.size() && !grid.values.empty()) {
      times.push_back(grid.timePoints.back() * grid.duration + sum);
      values.push_back(grid.values.back());
    }
    sum += grid.duration;
  }
}

void IterativeDynOpt::interpGrid(int n, std::vector<double> const& times, std::vector<double> const& values,
                                 std::vector<double>& fineTimes, std::vector<double>& fineValues) const
{
  fineTimes.resize(static_cast<std::size_t>(n) + 1);
  for (int j = 0; j < n; ++j) {
    fineTimes[static_cast<std::size_t>(j)] = static_cast<double>(j) / n;
  }
  // The end point is set directly so that it is exactly 1.0.
  fineTimes[static_cast<std::size_t>(n)] = 1.0;
  const std::size_t count = std::min(times.size(), values.size());
  // Without data the result is a zero profile whose times stay on the interval from 0 to 1.
  if (count == 0) {
    fineValues.assign(fineTimes.size(), 0.0);
    return;
  }
  const double T = times[count - 1];
  std::vector<double> normalized(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(count));
  // The table is scaled to end at 1, like the fine grid. For an end time of zero the division is
  // left out, and the scaling after the interpolation then sets all fine times to 0.
  if (T != 0.0) {
    for (double& t : normalized) {
      t /= T;
    }
  }
  fineValues = utils::interp(normalized.data(), values.data(), static_cast<int>(count), fineTimes.data(),
                             static_cast<int>(fineTimes.size()), 2);
  // The times go back to stage time, because setSensSeeking looks them up with the arc offset in
  // the same unit.
  for (double& t : fineTimes) {
    t *= T;
  }
}

void IterativeDynOpt::setToBounds(ConstraintActivity const& activity, double upper, double lower,
                                  FactoryInput::ParameterizationGridInput& grid) const
{
  grid.approximationType = kPiecewiseConstant;
  grid.isFixed = true;
  // One value covers the whole arc. Any activity other than UPPER_BOUND_ACTIVE takes the lower
  // bound, so interior arcs must not be passed here.
  grid.values = {activity == UPPER_BOUND_ACTIVE ? upper : lower};
  grid.timePoints = {0.0, 1.0};
  grid.pcresolution = kArcResolution;
  // Together with isFixed this keeps adaptControlGridStage from refining the arc.
  grid.adapt.maxAdaptSteps = 0;
  grid.adapt.adaptWave.approximationType = kPiecewiseConstant;
  grid.adapt.adaptWave.minRefinementLevel = kArcMinRefinementLevel;
  grid.adapt.swAdapt.approximationType = kPiecewiseConstant;
}

void IterativeDynOpt::setSensSeeking(std::vector<double> const& fineTimes, std::vector<double> const& fineValues,
                                     double offset, FactoryInput::ParameterizationGridInput& grid) const
{
  grid.approximationType = kPiecewiseLinear;
  grid.timePoints = {0.0, 0.5, 1.0};
  grid.values.clear();
  for (double point : grid.timePoints) {
    const double p = offset + point * grid.duration;
    // The value is taken from the first fine time that is not below the point, without
    // interpolation. For a stage of length 5 with 1024 intervals, an arc from 2 to 5 has its
    // middle at 3.5, which falls at 716.8 intervals and is read from entry 717.
    const auto it = std::lower_bound(fineTimes.begin(), fineTimes.end(), p);
    // Rounding in the sum of durations can push the last point just past the profile. It then
    // takes the final value.
    const std::size_t k = it == fineTimes.end() ? fineValues.size() - 1 : static_cast<std::size_t>(it - fineTimes.begin());
    grid.values.push_back(fineValues.empty() ? 0.0 : fineValues[std::min(k, fineValues.size() - 1)]);
  }
  grid.isFixed = false;
  grid.pcresolution = kArcResolution;
  grid.adapt.adaptWave.minRefinementLevel = kArcMinRefinementLevel;
  grid.adapt.adaptWave.approximationType = kPiecewiseLinear;
  grid.adapt.swAdapt.approximationType = kPiecewiseLinear;
  grid.adapt.swAdapt.includeTol = kInteriorIncludeTolerance;
}

void IterativeDynOpt::addAdditionalConstraintGrid()
{
  auto& stages = stageList(m_problemInput);
  for (std::size_t s = 0; s < stages.size() && s < m_additionalConstraintTimePoints.size(); ++s) {
    // The set merges the new times into the present grid, sorted and without exact duplicates, so
    // adding the same points again changes nothing.
    std::set<double> points(stages[s].stageGrid.begin(), stages[s].stageGrid.end());
    points.insert(m_additionalConstraintTimePoints[s].begin(), m_additionalConstraintTimePoints[s].end());
    stages[s].stageGrid.assign(points.begin(), points.end());
  }
}
