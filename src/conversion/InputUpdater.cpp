/*
 * Carries the results of a finished run back into a copy of the input that produced it. The
 * problem type selects the integrator or optimizer part, which is then updated stage by stage,
 * with input and output records paired by position for stages and by model index for parameters
 * and constraints. The grid ends of the old input form a boundary map that drives two steps:
 * joining the output pieces of a control into its original grids, and moving the stage grid along
 * with the boundaries. Values without a counterpart in the output mostly keep their old setting.
 */
#include "conversion/InputUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace
{
using GridInput = FactoryInput::ParameterizationGridInput;
using ParameterInput = FactoryInput::ParameterInput;
using StageInput = FactoryInput::IntegratorMetaDataInput;

// Grid ends of different controls are sums of different durations and can differ by rounding; ends
// closer than this count as one boundary.
constexpr double kBoundaryTolerance = 1e-6;
constexpr double kTimeTolerance = 1e-10;
// Must stay equal to the multiple shooting case in the switch of
// updateOptimizerMetaDataInputStage.
constexpr int kMultipleShootingConstraint = 3;

// Number of stage outputs a metadata input reads: one per stage, one for a single-stage input.
std::size_t stageCount(std::size_t inputStages) { return inputStages == 0 ? 1 : inputStages; }

// Guards the indexing by stage in the callers. As stageCount yields at least 1, a passed check on
// its result also means that the output's stages are not empty and front() may be called.
void requireStageCount(std::size_t expected, std::size_t given)
{
  if (expected != given) {
    throw std::invalid_argument("The run output has " + std::to_string(given) + " stages, the problem input " +
                                std::to_string(expected));
  }
}

// The stage grid points (relative to the old stage duration) placed in the boundary interval
// they fall into, as relative positions inside that interval; one bucket per key.
std::vector<std::vector<double>> bucketStageGrid(const StageInput& input, const InputUpdater::BoundaryMap& boundaries)
{
  // Works on a copy scaled to absolute times, since the boundary keys are absolute too.
  std::vector<double> points = input.stageGrid;
  for (double& p : points) {
    p *= input.duration.value;
  }
  std::vector<std::vector<double>> buckets;
  buckets.reserve(boundaries.size());
  // This index only moves forward while the map yields its keys in ascending order, so the stage
  // grid must be ascending as well. With duration 10, grid 0, 0.25, 0.5, 1 and boundaries 4 and
  // 10, the times 0, 2.5, 5, 10 give the buckets {0, 0.625} and {1/6, 1}.
  std::size_t next = 0;
  double prev = 0.0;
  for (const auto& entry : boundaries) {
    const double key = entry.first;
    std::vector<double>& bucket = buckets.emplace_back();
    // A point exactly on a boundary belongs to the interval that ends there, at relative position
    // 1.
    while (next < points.size() && points[next] <= key) {
      bucket.push_back((points[next] - prev) / (key - prev));
      ++next;
    }
    prev = key;
  }
  return buckets;
}
} // namespace

ProblemInput InputUpdater::updateProblemInput(const ProblemInput& input, const RuvoOutput::Output& output) const
{
  // A problem type other than 0 and 1 gets this copy back unchanged.
  ProblemInput result = input;
  if (input.problemType == 0) {
    const FactoryInput::OptimizerMetaDataInput& optimizerMeta = input.optimizerInput.optimizerMetaDataInput;
    // A copy, because the control types are changed below before the update reads them.
    StageInput metaData = input.optimizerInput.integratorInput.metaDataInput;
    for (std::size_t i = 0; i < metaData.stages.size(); ++i) {
      // The switch to continuous controls has to come before the update: updateParameterInput
      // derives from the type whether the joints between pieces stay in the grid. The index check
      // covers an optimizer input with fewer stages than the integrator input.
      if (i < optimizerMeta.stages.size() && optimizerMeta.stages[i].createContinuousGrids) {
        for (ParameterInput& p : metaData.stages[i].controls) {
          if (p.type == ParameterInput::CONTROL) {
            p.type = ParameterInput::CONTINUOUS_CONTROL;
          }
        }
      }
    }
    result.optimizerInput.integratorInput.metaDataInput = updateIntegratorMetaDataInput(metaData, output.stages);
    // For a multi-stage input the inner call renews the constraints held by the stages, the outer
    // one the multiple shooting constraints in the top-level list.
    result.optimizerInput.optimizerMetaDataInput =
        updateShootingMultipliers(updateOptimizerMetaDataInput(optimizerMeta, output.stages), output);
  } else if (input.problemType == 1) {
    result.integratorInput.metaDataInput = updateIntegratorMetaDataInput(input.integratorInput.metaDataInput,
                                                                         output.stages);
  }
  return result;
}

ProblemInput InputUpdater::updateMultipleShootingInitials(const ProblemInput& input,
                                                          const RuvoOutput::Output& output) const
{
  ProblemInput result = input;
  // With one stage or none there is no later stage whose start could be taken from the simulation.
  if (output.stages.size() <= 1) {
    return result;
  }
  const StageInput& metaData = input.optimizerInput.integratorInput.metaDataInput;
  // Fewer simulated stages are accepted, and the input stages beyond them keep their initials.
  // More would index past the end of the input's stages.
  if (output.stages.size() > metaData.stages.size()) {
    throw std::invalid_argument("The simulation output has " + std::to_string(output.stages.size()) +
                                " stages, the problem input " + std::to_string(stageCount(metaData.stages.size())));
  }
  for (std::size_t e = 1; e < output.stages.size(); ++e) {
    std::vector<ParameterInput> initials = metaData.stages[e].initials;
    const auto& states = output.stages[e].integrator.states;
    for (ParameterInput& p : initials) {
      const auto state = std::find_if(states.begin(), states.end(), [&](const RuvoOutput::StateOutput& s) {
        return s.esoIndex == static_cast<int>(p.esoIndex);
      });
      // An initial without a simulated state of the same model index keeps its value.
      if (state == states.end()) {
        continue;
      }
      if (state->grid.values.empty()) {
        throw std::invalid_argument("The simulated state '" + state->name + "' of stage " + std::to_string(e) +
                                    " has no values");
      }
      // The first value of the trajectory is the state at the start of the stage.
      p.value = state->grid.values.front();
    }
    result.optimizerInput.integratorInput.metaDataInput.stages[e].initials = std::move(initials);
  }
  return result;
}

StageInput InputUpdater::updateIntegratorMetaDataInput(const StageInput& input,
                                                       const std::vector<RuvoOutput::StageOutput>& stages) const
{
  requireStageCount(stageCount(input.stages.size()), stages.size());
  // A single-stage input holds its data at the top level, so the one output stage is applied to
  // the input itself.
  if (input.stages.empty()) {
    return updateIntegratorMetaDataInputStage(input, stages.front().integrator);
  }
  StageInput result = input;
  for (std::size_t b = 0; b < input.stages.size(); ++b) {
    result.stages[b] = updateIntegratorMetaDataInputStage(input.stages[b], stages[b].integrator);
  }
  return result;
}

StageInput InputUpdater::updateIntegratorMetaDataInputStage(const StageInput& input,
                                                            const RuvoOutput::IntegratorStageOutput& output) const
{
  // Protects both uses of durations.front() in this method.
  if (output.durations.empty()) {
    throw std::invalid_argument("The stage output has no duration record");
  }
  StageInput result = input;
  // The empty boundary map will do for parameters without grids, as updateParameterInput passes
  // the map on only when the input has grids.
  result.duration = updateParameterInput(input.duration, output.durations.front(), {});

  for (std::size_t i = 0; i < input.initials.size(); ++i) {
    const ParameterInput& p = input.initials[i];
    const auto match = std::find_if(output.initials.begin(), output.initials.end(),
                                    [&](const RuvoOutput::ParameterOutput& o) {
                                      return o.esoIndex == static_cast<int>(p.esoIndex);
                                    });
    if (match != output.initials.end()) {
      result.initials[i] = updateParameterInput(p, *match, {});
    }
  }

  // Computed from the old input, not the output: it tells which control has a grid end at which
  // cut. The new lengths come from the output pieces, where piece k belongs to the k-th key.
  const BoundaryMap boundaries = getDurationToIndex(input);
  for (std::size_t i = 0; i < input.controls.size(); ++i) {
    const ParameterInput& q = input.controls[i];
    // The stage's own record: those of earlier stages' parameters of the variable follow it.
    const auto match = std::find_if(output.controls.begin(), output.controls.end(),
                                    [&](const RuvoOutput::ParameterOutput& o) {
                                      return o.esoIndex == static_cast<int>(q.esoIndex);
                                    });
    // A control without an output record keeps its old value and grids.
    if (match != output.controls.end()) {
      result.controls[i] = updateParameterInput(q, *match, boundaries);
    }
  }

  // The stage grid follows the moved boundaries. Without boundaries or new cut points there is
  // nothing to move it by, and the relative grid stays as it was.
  if (boundaries.empty() || output.controls.empty()) {
    return result;
  }
  const std::vector<std::vector<double>> buckets = bucketStageGrid(input, boundaries);
  // One control is enough to find the new ends, because piece k of each control is paired with the
  // same k-th boundary.
  const std::vector<double> ends = getAbsoluteDurations(output.controls.front().grids);
  const double newDuration = output.durations.front().value;
  result.stageGrid.clear();
  for (std::size_t t = 0; t < buckets.size(); ++t) {
    // Skipped before the range check, so a missing grid in the output matters only where stage
    // points need it.
    if (buckets[t].empty()) {
      continue;
    }
    if (t >= ends.size()) {
      throw std::invalid_argument("The stage grid has points in boundary interval " + std::to_string(t) +
                                  " but the first control of the stage output only " + std::to_string(ends.size()) +
                                  " grids");
    }
    const double start = t == 0 ? 0.0 : ends[t - 1];
    for (double r : buckets[t]) {
      // Stretches the point to the new interval and makes it relative to the new duration. If
      // boundaries 4 and 10 moved to 6 and 12, position 0.625 of the first interval becomes 3.75 /
      // 12 = 0.3125, and position 1/6 of the second becomes 7 / 12.
      result.stageGrid.push_back(((ends[t] - start) * r + start) / newDuration);
    }
  }
  return result;
}

FactoryInput::OptimizerMetaDataInput
InputUpdater::updateOptimizerMetaDataInput(const FactoryInput::OptimizerMetaDataInput& input,
                                           const std::vector<RuvoOutput::StageOutput>& stages) const
{
  requireStageCount(stageCount(input.stages.size()), stages.size());
  if (input.stages.empty()) {
    return updateOptimizerMetaDataInputStage(input, stages.front().optimizer);
  }
  // Only the stages are replaced below; the top-level constraints pass through for
  // updateShootingMultipliers to fill.
  FactoryInput::OptimizerMetaDataInput result = input;
  for (std::size_t b = 0; b < input.stages.size(); ++b) {
    result.stages[b] = updateOptimizerMetaDataInputStage(input.stages[b], stages[b].optimizer);
  }
  return result;
}

FactoryInput::OptimizerMetaDataInput
InputUpdater::updateOptimizerMetaDataInputStage(const FactoryInput::OptimizerMetaDataInput& input,
                                                const RuvoOutput::OptimizerStageOutput& output) const
{
  FactoryInput::OptimizerMetaDataInput result = input;
  result.objective.lagrangeMultiplier = output.objective.lagrangeMultiplier;
  for (FactoryInput::ConstraintInput& k : result.constraints) {
    // Cleared for each constraint, whatever its type, so that a path constraint collects the rows
    // of this run only, in output order.
    k.lagrangeMultiplierVector.clear();
    for (const auto& r : output.nonlinearConstraints) {
      if (r.esoIndex != static_cast<int>(k.esoIndex)) {
        continue;
      }
      switch (k.type) {
      case 0: // path
        k.lagrangeMultiplierVector.push_back(r.lagrangeMultiplier);
        break;
      case 1: // point
        // Several point constraints can share one model index, so the time decides which row
        // belongs to which. Without a matching row the old multiplier stays.
        if (std::fabs(k.timePoint - r.timePoint) < kTimeTolerance) {
          k.lagrangeMultiplier = r.lagrangeMultiplier;
        }
        break;
      case 2: // end point
        // An exact comparison, unlike the point case: only a row at the scaled end time counts.
        if (r.timePoint == 1.0) {
          k.lagrangeMultiplier = r.lagrangeMultiplier;
        }
        break;
      case 3: // multiple shooting
        if (r.timePoint == 0.0) {
          k.lagrangeMultiplier = r.lagrangeMultiplier;
        }
        break;
      default:
        throw std::invalid_argument("unknown constraint type given.");
      }
    }
  }
  return result;
}

FactoryInput::OptimizerMetaDataInput
InputUpdater::updateShootingMultipliers(const FactoryInput::OptimizerMetaDataInput& input,
                                        const RuvoOutput::Output& output) const
{
  FactoryInput::OptimizerMetaDataInput result = input;
  const std::vector<double>& multipliers = output.optimizerOutput.lagrangeMultipliers;
  // Neighbouring stages meet at one junction, so three stages have two. The test for fewer than 2
  // keeps the unsigned subtraction from wrapping around for an input without stages.
  const std::size_t junctions = input.stages.size() < 2 ? 0 : input.stages.size() - 1;
  if (multipliers.empty() || junctions == 0) {
    return result;
  }
  requireStageCount(input.stages.size(), output.stages.size());
  // The rows of the multiple-shooting constraints follow those of every stage's constraints.
  std::size_t row = 0;
  // Adds up the rows to skip. With 4, 5 and 6 stage rows the first multiple shooting constraint
  // starts at row 15 and takes rows 15 and 16 for its two junctions, the second takes 17 and 18,
  // and 19 multipliers are needed.
  for (const auto& stage : output.stages) {
    row += stage.optimizer.nonlinearConstraints.size();
  }
  // The order of the constraints in the input decides which rows each one gets, so it must be the
  // order in which the run laid them out.
  for (FactoryInput::ConstraintInput& k : result.constraints) {
    if (k.type != kMultipleShootingConstraint) {
      continue;
    }
    // Checked before the iterators are formed, as a range past the end would be undefined
    // behaviour.
    if (row + junctions > multipliers.size()) {
      throw std::invalid_argument("The run output has " + std::to_string(multipliers.size()) +
                                  " multipliers, too few for the constraints of its " +
                                  std::to_string(output.stages.size()) + " stages and the multiple-shooting " +
                                  "constraints of the problem input");
    }
    const auto first = multipliers.begin() + static_cast<std::ptrdiff_t>(row);
    k.lagrangeMultiplierVector.assign(first, first + static_cast<std::ptrdiff_t>(junctions));
    row += junctions;
  }
  return result;
}

ParameterInput InputUpdater::updateParameterInput(const ParameterInput& input, const RuvoOutput::ParameterOutput& output,
                                                  BoundaryMap boundaries) const
{
  ParameterInput result = input;
  result.value = output.value;
  // A parameter without grids takes over the value only; grids in its output record are ignored.
  if (!input.grids.empty()) {
    result.grids = updateParameterizationGridInput(input.grids, output.grids, std::move(boundaries), input.esoIndex,
                                                   input.type == ParameterInput::CONTINUOUS_CONTROL);
  }
  return result;
}

// Appends piece after piece to the current grid and closes it at the boundary that lists this
// control. Take one grid of length 10 that another control's boundary cuts at 4, with both pieces
// at relative points 0, 0.5, 1: the first piece gives times 0 and 2, the second 7, and closing
// yields 0, 0.2, 0.7, 1. For a continuous control the joint stays, giving 0, 0.2, 0.4, 0.7, 1.
std::vector<GridInput> InputUpdater::updateParameterizationGridInput(const std::vector<GridInput>& grids,
                                                                     const std::vector<RuvoOutput::ParameterGridOutput>& pieces,
                                                                     BoundaryMap boundaries, unsigned esoIndex,
                                                                     bool continuous) const
{
  const auto refuse = [&](const std::string& what) {
    return std::invalid_argument("The output grids of the control of model index " + std::to_string(esoIndex) +
                                 " do not fit its input grids: " + what);
  };
  std::vector<GridInput> result = grids;
  // Only points and values are emptied here, and the duration is set below; the other settings of
  // the input grid carry over.
  for (GridInput& g : result) {
    g.timePoints.clear();
    g.values.clear();
  }
  std::size_t g = 0;
  double length = 0.0;
  bool firstPiece = true;
  auto cursor = boundaries.begin();
  std::vector<double> timePoints;
  std::vector<double> values;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const RuvoOutput::ParameterGridOutput& piece = pieces[k];
    // Two points are the least that describe a start and an end, and closing a grid may read the
    // last value.
    if (piece.timePoints.size() < 2 || piece.values.empty()) {
      throw refuse("piece " + std::to_string(k) + " has fewer than two time points or no value");
    }
    if (cursor == boundaries.end()) {
      throw refuse("piece " + std::to_string(k) + " lies beyond the stage's last grid boundary");
    }
    if (g >= result.size()) {
      throw refuse("piece " + std::to_string(k) + " follows the end of its last input grid");
    }
    // Treating each piece as the first keeps its starting point and value, so the joints remain
    // grid points.
    if (continuous) {
      firstPiece = true;
    }
    removePossibleRetardedParameters(piece, firstPiece, timePoints, values);
    GridInput& grid = result[g];
    grid.values.insert(grid.values.end(), values.begin(), values.end());
    // The piece's points are relative to its own duration; `length` shifts them behind the pieces
    // already joined. They stay absolute until the grid is closed.
    for (double t : timePoints) {
      grid.timePoints.push_back(piece.duration * t + length);
    }
    length += piece.duration;
    grid.duration = length;
    // The control is listed at this boundary, so its grid ends with this piece. Otherwise the cut
    // comes from another control and the grid goes on.
    if (std::find(cursor->second.begin(), cursor->second.end(), esoIndex) != cursor->second.end()) {
      for (double& t : grid.timePoints) {
        t /= length;
      }
      // Puts back the end point that was dropped from the piece, as exactly 1.0 and free of
      // rounding.
      grid.timePoints.push_back(1.0);
      // As many values as points means that the last value sits on the end point; it was dropped
      // along with it and has to return too. With one value per interval nothing is missing.
      if (piece.values.size() == piece.timePoints.size()) {
        grid.values.push_back(piece.values.back());
      }
      ++g;
      firstPiece = true;
      length = 0.0;
    }
    ++cursor;
  }
  // Catches an output that stops early and leaves the last grid open or later ones empty.
  if (g != result.size()) {
    throw refuse(std::to_string(pieces.size()) + " pieces complete " + std::to_string(g) + " of " +
                 std::to_string(result.size()) + " grids");
  }
  return result;
}

// For a control of index 7 with durations 4 and 6 and one of index 9 with duration 10, the map is
// {4: [7], 10: [7, 9]}.
InputUpdater::BoundaryMap InputUpdater::getDurationToIndex(const StageInput& stage) const
{
  BoundaryMap boundaries;
  for (const ParameterInput& p : stage.controls) {
    double start = 0.0;
    for (const GridInput& grid : p.grids) {
      const double end = start + grid.duration;
      // A search with tolerance in place of the map's own lookup, which would compare keys
      // exactly. The first end found stays the key for later ones close to it.
      auto key = std::find_if(boundaries.begin(), boundaries.end(),
                              [&](const auto& entry) { return std::fabs(entry.first - end) < kBoundaryTolerance; });
      if (key != boundaries.end()) {
        key->second.push_back(p.esoIndex);
      } else {
        boundaries.emplace(end, std::vector<unsigned>{p.esoIndex});
      }
      // Continues from the control's own end, not from the merged key, so the tolerance does not
      // add up over its grids.
      start = end;
    }
  }
  return boundaries;
}

std::vector<double> InputUpdater::getAbsoluteDurations(const std::vector<RuvoOutput::ParameterGridOutput>& grids) const
{
  std::vector<double> ends;
  ends.reserve(grids.size());
  double sum = 0.0;
  for (const auto& g : grids) {
    sum += g.duration;
    ends.push_back(sum);
  }
  return ends;
}

// Overwrites both vectors, so the caller can reuse them for each piece, and clears firstPiece once
// a starting piece was handled. A later piece with only two time points contributes no point or
// value, just its duration.
void InputUpdater::removePossibleRetardedParameters(const RuvoOutput::ParameterGridOutput& piece, bool& firstPiece,
                                                    std::vector<double>& timePoints, std::vector<double>& values) const
{
  timePoints = piece.timePoints;
  values = piece.values;
  // Has to run before the last time point is removed, because the equal sizes are what marks a
  // value on the end point.
  if (!values.empty() && values.size() == timePoints.size()) {
    values.pop_back();
  }
  if (!timePoints.empty()) {
    timePoints.pop_back();
  }
  if (firstPiece) {
    firstPiece = false;
    return;
  }
  // The first value of a continuing piece belongs to the joint, which is no grid point of this
  // control, so it goes together with the first time point.
  if (!values.empty()) {
    values.erase(values.begin());
  }
  if (!timePoints.empty()) {
    timePoints.erase(timePoints.begin());
  }
}
