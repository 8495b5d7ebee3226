#include "conversion/RunBudgetCheck.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "conversion/RunBudgetDetail.hpp"

namespace runbudget
{
namespace detail
{
std::string modelStates(const StageShape& stage, const std::string& path)
{
  return "the model '" + stage.model + "' of " + path + " has " + std::to_string(stage.states) + " states";
}
} // namespace detail

namespace
{
using namespace detail;

// Sensitivity parameters of a grid: its values (one more for a piecewise-linear grid) and its
// free duration.
U ownParameters(const GridShape& grid)
{
  return add(grid.linear ? add(grid.intervals, 1) : grid.intervals, grid.freeDuration ? 1 : 0);
}

U ownParameters(const ParameterShape& parameter)
{
  if (!parameter.sensitive) {
    return 0;
  }
  if (parameter.grids.empty()) {
    return 1;
  }
  U count = 0;
  for (const GridShape& grid : parameter.grids) {
    count = add(count, ownParameters(grid));
  }
  return count;
}

U resolutionOf(const GridShape& grid) { return std::max<U>(grid.pcresolution, 1); }

U gridPoints(const GridShape& grid) { return mul(grid.intervals, resolutionOf(grid)); }

U chainIntervals(const ParameterShape& parameter)
{
  U intervals = 0;
  for (const GridShape& grid : parameter.grids) {
    intervals = add(intervals, gridPoints(grid));
  }
  return intervals;
}

bool samePoints(const ParameterShape& a, const ParameterShape& b)
{
  if (a.grids.size() != b.grids.size()) {
    return false;
  }
  for (std::size_t g = 0; g < a.grids.size(); ++g) {
    const GridShape& x = a.grids[g];
    const GridShape& y = b.grids[g];
    if (x.pointsKey != y.pointsKey || x.intervals != y.intervals || x.pcresolution != y.pcresolution) {
      return false;
    }
  }
  return true;
}

// A model variable's parameters, its initial values apart: whether they are initial values, and
// the variable.
using VariableKey = std::pair<bool, std::string>;

VariableKey variableKey(const ParameterShape& parameter) { return {parameter.initial, parameter.variable}; }

// The columns of one grid of a parameter, `columns` parameters, summed over `points` points of
// which the 1 + `chain` points of the parameter's grids are `before` intervals into the chain at
// the grid's start: within the grid the parameters of the intervals begun by then, after it all,
// before it none; all at the other points.
U activeColumns(U columns, const GridShape& grid, U before, U chain, U points)
{
  const U width = gridPoints(grid);
  const U within = std::min(mul(columns, width), add(mul(width, width > 0 ? width - 1 : 0) / (2 * resolutionOf(grid)),
                                                     mul(3, width)));
  const U after = chain - before - width;
  const U others = points > chain ? points - chain : 1;
  return add(within, mul(columns, add(after, others)));
}

// The columns of a parameter's grid outputs summed over `points` points, each grid apart.
template <typename PerGrid>
void forEachGridColumns(const ParameterShape& parameter, U points, PerGrid&& perGrid)
{
  const U chain = chainIntervals(parameter);
  U before = 0;
  for (const GridShape& grid : parameter.grids) {
    const U columns = parameter.sensitive ? ownParameters(grid) : 0;
    perGrid(activeColumns(columns, grid, before, chain, points), columns);
    before = add(before, gridPoints(grid));
  }
}

// Where a stage records constraint values, and how many.
struct Records
{
  U points = 0; // constraint points: the parameter grids' and the point constraints'
  U path = 0; // rows at every constraint point
  U single = 0; // rows recorded at one point each: point and endpoint constraints, the objective, the
                // continuity constraints
  U records = 0;
  U rows() const { return add(mul(path, points), single); }
};

// The numbers of one grid output's sensitivity records: a row per recorded value with a column
// per parameter active at its record, a label per row and per column of a record. `active` sums
// the columns over the constraint points, `full` is the columns where all are active.
U recordNumbers(const Records& r, U active, U full)
{
  const U values = add(mul(r.path, active), mul(r.single, full));
  return add(add(values, r.rows()), r.path > 0 ? active : mul(r.records, full));
}

// Where a stage's grids put its points and records: the grid points, the records of constraint
// values, and the source of the most points (or the model's states).
struct StagePoints
{
  Records records;
  U gridCount = 0;
  U firstControlGrids = 0;
};

StagePoints stagePoints(const RunShape& run, const StageShape& stage, const std::string& path, StageEstimate& estimate)
{
  U largestPoints = 0;
  const auto consider = [&](U points, std::string text) {
    if (points > largestPoints) {
      largestPoints = points;
      estimate.largest = std::move(text);
    }
  };

  // Parameters on equal grids share their points.
  U controlIntervals = 0;
  U gridCount = 0;
  U firstControlGrids = 0;
  bool firstControlSeen = false;
  for (std::size_t p = 0; p < stage.parameters.size(); ++p) {
    const ParameterShape& parameter = stage.parameters[p];
    gridCount = add(gridCount, parameter.grids.size());
    if (!parameter.initial && !firstControlSeen) {
      firstControlSeen = true;
      firstControlGrids = std::max<U>(parameter.grids.size(), 1);
    }
    for (const GridShape& grid : parameter.grids) {
      consider(gridPoints(grid), grid.field + " has " + std::to_string(grid.intervals) + " intervals" +
                                     (grid.pcresolution > 1 ? " (pcresolution " + std::to_string(grid.pcresolution) + ")"
                                                            : ""));
    }
    bool shared = false;
    for (std::size_t q = 0; q < p && !shared; ++q) {
      shared = !stage.parameters[q].grids.empty() && samePoints(stage.parameters[q], parameter);
    }
    if (!shared) {
      controlIntervals = add(controlIntervals, chainIntervals(parameter));
    }
  }

  Records r;
  r.points = add(add(1, controlIntervals), stage.pointConstraints);
  r.path = stage.pathConstraints;
  r.single = add(add(add(1, stage.endpointConstraints), stage.pointConstraints), stage.shootingConstraints);
  r.records = r.path > 0 ? r.points : add(stage.pointConstraints, 1);
  estimate.recorded = r.rows();

  const U resolution = stage.plotGridResolution;
  const U plotPoints = add(2 + (resolution > 1 ? resolution - 1 : 0), stage.explicitPlotPoints);
  consider(resolution, path + ".integrator.plotGridResolution is " + std::to_string(resolution));
  consider(stage.explicitPlotPoints,
           path + ".integrator.explicitPlotGrid has " + std::to_string(stage.explicitPlotPoints) + " points");
  estimate.points = add(add(add(1, controlIntervals), plotPoints), stage.pointConstraints);
  if (run.intermediatePoints && stage.pathConstraints > 0) {
    const U intermediate = mul(r.points, std::max<U>(run.intermPoints, 1));
    estimate.points = add(estimate.points, intermediate);
    consider(intermediate, "optimizerInput.adaptationOptions.numOfIntermPoints is " + std::to_string(run.intermPoints));
  }
  if (stage.states > largestPoints) {
    estimate.largest = modelStates(stage, path);
  }
  return {r, gridCount, firstControlGrids};
}

// The trajectories and grids, the stage's parameters and the checkpoints' columns; returns the
// number of the stage's own parameters.
U stageTrajectories(const StageShape& stage, const Records& r, U gridCount, U earlierParameters,
                    StageEstimate& estimate)
{
  // Every state and its adjoint (zeros when no adjoints are computed), each with its time points;
  // the parameter grids (with those of the durations); the objective and the constraints on their
  // points.
  U grids = mul(2, add(1, gridCount));
  U ownDurations = stage.sensitiveDuration ? 1 : 0;
  U own = add(stage.shootingInitials, ownDurations);
  // Parameters active over the whole stage, summed over its grid steps by the checkpoints.
  U wholeStage = own;
  for (const ParameterShape& parameter : stage.parameters) {
    own = add(own, ownParameters(parameter));
    if (parameter.grids.empty()) {
      wholeStage = add(wholeStage, ownParameters(parameter));
    }
    for (const GridShape& grid : parameter.grids) {
      const U values = grid.linear ? add(grid.intervals, 1) : grid.intervals;
      grids = add(grids, add(add(grid.intervals, 1), mul(grid.individualBounds ? 4 : 2, values)));
      ownDurations += grid.freeDuration ? 1 : 0;
    }
  }
  const U constraints = mul(3, add(add(add(1, mul(stage.pathConstraints, r.points)), stage.pointConstraints),
                                   stage.endpointConstraints));
  estimate.trajectories = add(add(mul(mul(estimate.points, stage.states), 4), grids), constraints);
  estimate.parameters = add(earlierParameters, own);
  estimate.earlierParameters = earlierParameters;
  estimate.ownDurations = ownDurations;

  const U steps = estimate.points - 1;
  estimate.checkpointColumns = mul(steps, add(earlierParameters, wholeStage));
  for (const ParameterShape& parameter : stage.parameters) {
    forEachGridColumns(parameter, steps,
                       [&](U active, U) { estimate.checkpointColumns = add(estimate.checkpointColumns, active); });
  }
  return own;
}

// The sensitivity records of the stage's grid outputs.
U stageSensitivities(const StageShape& stage, const Records& r, U firstControlGrids, U ownDurations,
                     U earlierDurations, const std::map<VariableKey, U>& earlierOfVariable,
                     const std::vector<std::pair<VariableKey, U>>& earlierControls)
{
  U sensitivities = 0;
  // The stage's own parameters, an initial value with the columns of the same variable's in
  // earlier stages.
  for (const ParameterShape& parameter : stage.parameters) {
    const auto found = earlierOfVariable.find(variableKey(parameter));
    const U earlier = found == earlierOfVariable.end() || !parameter.initial ? 0 : found->second;
    if (parameter.grids.empty()) {
      const U columns = add(ownParameters(parameter), earlier);
      sensitivities = add(sensitivities, recordNumbers(r, mul(r.points, columns), columns));
    }
    forEachGridColumns(parameter, r.points, [&](U active, U columns) {
      sensitivities =
          add(sensitivities, recordNumbers(r, add(active, mul(earlier, r.points)), add(columns, earlier)));
    });
  }
  // A record of each earlier stage's control with sensitivities, with its own columns; a record
  // of the initial values of a variable that the stage has none of.
  for (const auto& [key, earlier] : earlierControls) {
    sensitivities = add(sensitivities, mul(firstControlGrids, recordNumbers(r, mul(r.points, earlier), earlier)));
  }
  for (const auto& [key, earlier] : earlierOfVariable) {
    const bool present = std::any_of(stage.parameters.begin(), stage.parameters.end(), [&key](const auto& parameter) {
      return parameter.initial == key.first && parameter.variable == key.second;
    });
    if (key.first && !present) {
      sensitivities = add(sensitivities, recordNumbers(r, mul(r.points, earlier), earlier));
    }
  }
  const U durations = add(ownDurations, earlierDurations);
  sensitivities = add(sensitivities, recordNumbers(r, mul(r.points, durations), durations));
  return sensitivities;

}

StageEstimate estimateStage(const RunShape& run, std::size_t s, U earlierParameters, U earlierDurations,
                            const std::map<VariableKey, U>& earlierOfVariable,
                            const std::vector<std::pair<VariableKey, U>>& earlierControls)
{
  const StageShape& stage = run.stages[s];
  StageEstimate estimate;
  const StagePoints points = stagePoints(run, stage, stagePath(s), estimate);
  const Records& r = points.records;
  const U n = stage.states;
  const U own = stageTrajectories(stage, r, points.gridCount, earlierParameters, estimate);
  estimate.modelStates = n;
  if (run.sensitivities) {
    estimate.sensitivities = stageSensitivities(stage, r, points.firstControlGrids, estimate.ownDurations,
                                                earlierDurations, earlierOfVariable, earlierControls);
    // The initial values multiple shooting adds, each with the columns of those of the earlier
    // shooting nodes, are in the run output alone.
    if (stage.shootingInitials > 0 && s > 0) {
      estimate.runOutput = mul(stage.shootingInitials, recordNumbers(r, mul(r.points, s), s));
    }
  }
  // The coupling records, at the stage start and at its constraint points (not at its plot
  // points), label the parameters of the earlier stages and hold the recorded values'
  // sensitivities to them (zeros without sensitivities).
  if (s > 0) {
    estimate.coupling = mul(add(add(r.rows(), r.records), 1), earlierParameters);
  }
  if (run.secondOrder) {
    estimate.secondOrder = add(1, mul(n, own));
  }
  return estimate;
}


U numbersOf(const std::vector<std::vector<double>>& matrix)
{
  U numbers = 0;
  for (const auto& row : matrix) {
    numbers = add(numbers, row.size());
  }
  return numbers;
}

// The numbers of a run output by their kind.
struct Held
{
  U trajectories = 0;
  U sensitivities = 0;
  U secondOrder = 0;
  U bytes() const
  {
    return add(add(mul(trajectories, bytesPerStoredValue), mul(sensitivities, bytesPerSensitivityNumber)),
               mul(secondOrder, bytesPerSecondOrderNumber));
  }
};

// A sensitivity record: its values and the labels of its columns and rows.
void count(Held& held, const RuvoOutput::FirstSensitivityOutput& sensitivity)
{
  const U labels = add(sensitivity.mapParamsCols.size(), sensitivity.mapConstrRows.size());
  held.sensitivities = add(held.sensitivities, add(numbersOf(sensitivity.values), labels));
}

U numbersOf(const RuvoOutput::StateGridOutput& grid) { return add(grid.timePoints.size(), grid.values.size()); }

void count(Held& held, const std::vector<RuvoOutput::ParameterOutput>& parameters)
{
  for (const auto& parameter : parameters) {
    for (const auto& grid : parameter.grids) {
      held.trajectories = add(held.trajectories, add(add(grid.timePoints.size(), grid.values.size()),
                                                     grid.lagrangeMultipliers.size()));
      for (const auto& sensitivity : grid.firstSensitivities) {
        count(held, sensitivity);
      }
    }
  }
}

// A constraint record: its value, time point and multiplier.
U numbersOf(const std::vector<RuvoOutput::ConstraintOutput>& constraints) { return mul(3, constraints.size()); }

void count(Held& held, const RuvoOutput::Output& output)
{
  for (const RuvoOutput::StageOutput& stage : output.stages) {
    const RuvoOutput::IntegratorStageOutput& integrator = stage.integrator;
    for (const auto& state : integrator.states) {
      held.trajectories = add(held.trajectories, numbersOf(state.grid));
    }
    for (const auto& adjoint : integrator.adjoints) {
      held.trajectories = add(held.trajectories, numbersOf(adjoint));
    }
    held.secondOrder = add(held.secondOrder, numbersOf(integrator.adjoints2ndOrder));
    count(held, integrator.controls);
    count(held, integrator.initials);
    count(held, integrator.durations);
    const RuvoOutput::OptimizerStageOutput& optimizer = stage.optimizer;
    held.trajectories = add(held.trajectories, add(add(3, numbersOf(optimizer.nonlinearConstraints)),
                                                   numbersOf(optimizer.linearConstraints)));
    for (const auto& objective : optimizer.customObjectives) {
      held.trajectories = add(held.trajectories, 1);
      count(held, objective.firstSensitivity);
    }
  }
  const RuvoOutput::OptimizerOutput& optimizer = output.optimizerOutput;
  const U multipliers = add(optimizer.lagrangeMultipliers.size(), optimizer.decVarMultipliers.size());
  held.trajectories = add(held.trajectories, add(multipliers, optimizer.decVarValues.size()));
  const RuvoOutput::SecondOrderOutput& secondOrder = optimizer.secondOrder;
  held.secondOrder = add(held.secondOrder, add(add(secondOrder.indicesHessian.size(), numbersOf(secondOrder.values)),
                                               add(numbersOf(secondOrder.constParamHessian),
                                                   numbersOf(secondOrder.compositeAdjoints))));
  for (const RuvoOutput::Output& entry : output.solutionHistory) {
    count(held, entry);
  }
}
} // namespace

namespace detail
{
RunEstimate estimateRun(const RunShape& run)
{
  RunEstimate result;
  U earlierParameters = 0;
  U earlierDurations = 0;
  U states = 0;
  U recorded = 0;
  std::map<VariableKey, U> earlierOfVariable;
  std::vector<std::pair<VariableKey, U>> earlierControls;
  U largestGrid = 0;
  for (std::size_t s = 0; s < run.stages.size(); ++s) {
    const StageShape& stage = run.stages[s];
    result.stages.push_back(
        estimateStage(run, s, earlierParameters, earlierDurations, earlierOfVariable, earlierControls));
    for (const ParameterShape& parameter : stage.parameters) {
      if (parameter.sensitive) {
        U& count = earlierOfVariable[variableKey(parameter)];
        count = add(count, ownParameters(parameter));
        if (!parameter.initial) {
          earlierControls.emplace_back(variableKey(parameter), ownParameters(parameter));
        }
      }
      for (const GridShape& grid : parameter.grids) {
        if (parameter.sensitive && grid.intervals > largestGrid) {
          largestGrid = grid.intervals;
          result.hessianField = grid.field + " has " + std::to_string(grid.intervals) + " intervals";
        }
      }
    }
    earlierDurations = add(earlierDurations, result.stages.back().ownDurations);
    earlierParameters = result.stages.back().parameters;
    recorded = add(recorded, result.stages.back().recorded);
    states = std::max(states, stage.states);
  }
  result.parameters = earlierParameters;
  if (result.hessianField.empty()) {
    result.hessianField = stagePath(0) + ".integrator.parameters";
  }

  // The reverse sweep gives a single stage's gradients when it records fewer values than it has
  // parameters (the objective at its end at least): then the forward sweep integrates the states
  // alone, and its checkpoints hold no sensitivities.
  const bool statesAlone = run.gradientsByAdjoints && run.stages.size() == 1 && recorded < result.parameters;
  const bool sensitiveCheckpoints = run.checkpointSensitivities && !statesAlone;
  EstimateParts& parts = result.parts;
  for (std::size_t s = 0; s < run.stages.size(); ++s) {
    StageEstimate& stage = result.stages[s];
    const U n = run.stages[s].states;
    if (run.checkpoints) {
      stage.checkpoints = mul(n, add(stage.points - 1, sensitiveCheckpoints ? stage.checkpointColumns : 0));
      parts.checkpoints = add(parts.checkpoints, stage.checkpoints);
    }
    if (run.sensitivities) {
      // An integration's sensitivity matrices, the states' to the parameters it carries: the
      // forward extrapolation's, or the backward one's that carries them; without them, the initial
      // sensitivities and the backward sweep's adjoints of each recorded value and one more, with
      // their derivatives to the parameters.
      const U carried = run.multipleShooting ? stage.parameters - stage.earlierParameters : stage.parameters;
      const U matrices =
          statesAlone ? add(add(mul(3, mul(n, carried)), mul(21, mul(add(recorded, 1), add(n, carried)))), mul(13, n))
                      : mul(run.backwardSensitivities ? 50 : 18, mul(n, carried));
      if (matrices > result.matrices) {
        result.matrices = matrices;
        result.matricesStage = s;
      }
    }
    parts.trajectories = add(parts.trajectories, stage.trajectories);
    parts.sensitivities = add(parts.sensitivities, stage.sensitivities);
    parts.secondOrder = add(parts.secondOrder, stage.secondOrder);
    parts.runOutput = add(parts.runOutput, stage.runOutput);
    parts.working = add(add(parts.working, stage.coupling), stage.checkpoints);
  }
  if (run.multipleShooting) {
    // As if every node were integrated at once: the estimate, and so the refusal, does not depend
    // on the cores of the machine.
    result.matrices = mul(result.matrices, run.stages.size());
  }
  if (run.secondOrder) {
    const U np = result.parameters;
    result.hessian = add(mul(np, np), mul(states, np));
    result.secondOrderWorking = mul(2, mul(add(np, states), add(np, 1)));
  }
  parts.secondOrder = add(parts.secondOrder, result.hessian);
  parts.working = add(add(parts.working, result.matrices), result.secondOrderWorking);
  return result;
}

U RunEstimate::bytes(U outputs) const
{
  U output = mul(hessian, bytesPerSecondOrderNumber);
  U working = mul(add(matrices, secondOrderWorking), bytesPerWorkingNumber);
  for (const StageEstimate& stage : stages) {
    output = add(output, stage.outputBytes());
    working = add(working, stage.workingBytes());
  }
  return add(mul(output, outputs), working);
}
} // namespace detail

std::uint64_t estimateStoredValues(const RunShape& run) { return estimateRun(run).total(outputsKept(run)); }

EstimateParts estimateParts(const RunShape& run) { return estimateRun(run).parts; }

std::uint64_t storedValues(const RuvoOutput::Output& output)
{
  Held held;
  count(held, output);
  return storedValuesOf(held.bytes());
}
} // namespace runbudget
