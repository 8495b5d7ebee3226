#include "conversion/RunBudgetCheck.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include "conversion/InputChecks.hpp"
#include "foundation/RunBudget.hpp"
#include "model/GenericEso.hpp"
#include "model/InputException.hpp"

namespace runbudget
{
namespace
{
using U = std::uint64_t;
using UserInput::AdaptationInput;
using UserInput::AdaptationOptions;
using UserInput::ConstraintInput;
using UserInput::ParameterGridInput;
using UserInput::ParameterInput;

constexpr U kMax = std::numeric_limits<U>::max();

U add(U a, U b) { return a > kMax - b ? kMax : a + b; }
U mul(U a, U b) { return a != 0 && b > kMax / a ? kMax : a * b; }
U power2(int exponent) { return U{1} << std::clamp(exponent, 0, 62); }
U ceilDiv(U a, U b) { return a / b + (a % b != 0 ? 1 : 0); }

std::string stagePath(std::size_t s) { return "stages[" + std::to_string(s) + "]"; }

std::string named(const std::string& path, const std::string& name)
{
  return name.empty() ? path : path + " '" + name + "'";
}

// The field of grid g of a user input's parameter p of stage s.
std::string gridField(std::size_t s, std::size_t p, const ParameterInput& parameter, std::size_t g)
{
  return named(stagePath(s) + ".integrator.parameters[" + std::to_string(p) + "]", parameter.name) + ": grids[" +
         std::to_string(g) + "]";
}

// The model's states, as the field that a share they make is named by.
std::string modelStates(const StageShape& stage, const std::string& path)
{
  return "the model '" + stage.model + "' of " + path + " has " + std::to_string(stage.states) + " states";
}

bool adaptiveRun(const UserInput::Input& input)
{
  return input.runningMode != UserInput::Input::SIMULATION &&
         input.optimizerInput.adaptationOptions.adaptStrategy != AdaptationOptions::NOADAPTATION;
}

// The most runs the adaptive loops may make (the grid loop up to the largest maxAdaptSteps, the
// structure loop up to the largest maxStructureSteps, adapt-structure both in turn); 1 for every
// other run.
U runsKept(const UserInput::Input& input)
{
  if (!adaptiveRun(input)) {
    return 1;
  }
  U adaptSteps = 1;
  U structureSteps = 0;
  for (const UserInput::StageInput& stage : input.stages) {
    structureSteps = std::max<U>(structureSteps, stage.optimizer.structureDetection.maxStructureSteps);
    for (const ParameterInput& parameter : stage.integrator.parameters) {
      for (const ParameterGridInput& grid : parameter.grids) {
        adaptSteps = std::max<U>(adaptSteps, grid.adapt.maxAdaptSteps);
      }
    }
  }
  switch (input.optimizerInput.adaptationOptions.adaptStrategy) {
  case AdaptationOptions::ADAPTATION:
    return adaptSteps;
  case AdaptationOptions::STRUCTURE_DETECTION:
    return std::max<U>(structureSteps, 1);
  default:
    return add(adaptSteps, structureSteps);
  }
}

U gridIntervals(const ParameterGridInput& grid)
{
  return grid.timePoints.empty() ? grid.numIntervals : grid.timePoints.size() - 1;
}

// The intervals of a grid after the most refinement the options allow in `runs` runs.
U refinedIntervals(const ParameterGridInput& grid, const ParameterInput& parameter, U runs)
{
  const U initial = gridIntervals(grid);
  const U refinements = runs > 1 ? std::min<U>(grid.adapt.maxAdaptSteps, runs - 1) : 0;
  if (refinements == 0 || parameter.paramType != ParameterInput::PROFILE || parameter.sensType != ParameterInput::FULL) {
    return initial;
  }
  if (grid.adapt.adaptType == AdaptationInput::WAVELET) {
    return std::max(initial, power2(grid.adapt.adaptWave.maxRefinementLevel));
  }
  const U doubled = refinements >= 62 ? kMax : mul(initial, U{1} << refinements);
  return std::min(doubled, add(initial, mul(refinements, power2(grid.adapt.swAdapt.maxRefinementLevel))));
}

// One stage's share of the estimate, and what it is made of.
struct StageEstimate
{
  U points = 0;
  U recorded = 0;
  U parameters = 0; // with sensitivities, of this stage and the earlier ones
  U earlierParameters = 0;
  U ownDurations = 0;
  U trajectories = 0; // with the parameter and constraint grids
  U sensitivities = 0;
  U secondOrder = 0;
  U runOutput = 0;
  U coupling = 0;
  // The columns of the checkpoints summed over the grid steps; the checkpoints.
  U checkpointColumns = 0;
  U checkpoints = 0;
  std::string largest; // the source of the most grid points (or the states), with its value
  U output() const { return add(add(trajectories, sensitivities), secondOrder); }
  U working() const { return add(coupling, checkpoints); }
};

struct RunEstimate
{
  std::vector<StageEstimate> stages;
  U parameters = 0;
  U hessian = 0;
  U secondOrderWorking = 0;
  U matrices = 0;
  std::size_t matricesStage = 0;
  std::string hessianField;
  EstimateParts parts;
  U total(U outputs) const
  {
    return add(mul(add(parts.output, ceilDiv(parts.runOutput, runOutputNumbersPerValue)), outputs),
               ceilDiv(parts.working, workingNumbersPerValue));
  }
};

// The outputs a run keeps: an adaptive run's of each run beside its result.
U outputsKept(const RunShape& run) { return run.history ? add(run.runs, 1) : run.runs; }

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

StageEstimate estimateStage(const RunShape& run, std::size_t s, U earlierParameters, U earlierDurations,
                            const std::map<VariableKey, U>& earlierOfVariable,
                            const std::vector<std::pair<VariableKey, U>>& earlierControls)
{
  const StageShape& stage = run.stages[s];
  const std::string path = stagePath(s);
  StageEstimate estimate;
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
  const U n = stage.states;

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
  estimate.trajectories = add(add(mul(mul(estimate.points, n), 4), grids), constraints);
  estimate.parameters = add(earlierParameters, own);
  estimate.earlierParameters = earlierParameters;
  estimate.ownDurations = ownDurations;

  const U steps = estimate.points - 1;
  estimate.checkpointColumns = mul(steps, add(earlierParameters, wholeStage));
  for (const ParameterShape& parameter : stage.parameters) {
    forEachGridColumns(parameter, steps,
                       [&](U active, U) { estimate.checkpointColumns = add(estimate.checkpointColumns, active); });
  }

  if (run.sensitivities) {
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
    // A record of each earlier stage's control with sensitivities, with its own columns; a
    // record of the initial values of a variable that the stage has none of.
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
    estimate.sensitivities = sensitivities;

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
  // parameters (the objective at its end at least).
  const bool sensitiveCheckpoints = run.checkpointSensitivities && !(run.gradientsByAdjoints && run.stages.size() == 1 &&
                                                                     recorded < result.parameters);
  EstimateParts& parts = result.parts;
  for (std::size_t s = 0; s < run.stages.size(); ++s) {
    StageEstimate& stage = result.stages[s];
    const U n = run.stages[s].states;
    if (run.checkpoints) {
      stage.checkpoints = mul(n, add(stage.points - 1, sensitiveCheckpoints ? stage.checkpointColumns : 0));
      parts.checkpoints = add(parts.checkpoints, stage.checkpoints);
    }
    if (run.sensitivities) {
      // An integration's sensitivity matrices, the states' to the parameters it carries, in the
      // copies of the extrapolation.
      const U carried = run.multipleShooting ? stage.parameters - stage.earlierParameters : stage.parameters;
      const U matrices = mul(18, mul(n, carried));
      if (matrices > result.matrices) {
        result.matrices = matrices;
        result.matricesStage = s;
      }
    }
    parts.output = add(parts.output, stage.output());
    parts.runOutput = add(parts.runOutput, stage.runOutput);
    parts.working = add(parts.working, stage.working());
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
  parts.output = add(parts.output, result.hessian);
  parts.working = add(add(parts.working, result.matrices), result.secondOrderWorking);
  return result;
}

std::string statesText(const StageShape& stage)
{
  const std::string count = std::to_string(stage.states) + (stage.states == 1 ? " state" : " states");
  return stage.statesKnown ? count : "at least " + count;
}

void checkIntermediatePoints(const UserInput::Input& input)
{
  const unsigned m = input.optimizerInput.adaptationOptions.numOfIntermPoints;
  if (m > maxIntermPoints) {
    throw InputException("optimizerInput.adaptationOptions.numOfIntermPoints is " + std::to_string(m) +
                         ": it may be at most " + std::to_string(maxIntermPoints) + ".");
  }
}

void checkRefinedGrids(const UserInput::Input& input)
{
  const U runs = runsKept(input);
  for (std::size_t s = 0; s < input.stages.size(); ++s) {
    const auto& parameters = input.stages[s].integrator.parameters;
    for (std::size_t p = 0; p < parameters.size(); ++p) {
      for (std::size_t g = 0; g < parameters[p].grids.size(); ++g) {
        const ParameterGridInput& grid = parameters[p].grids[g];
        const U intervals = refinedIntervals(grid, parameters[p], runs);
        if (intervals <= inputchecks::maxGridIntervals) {
          continue;
        }
        const AdaptationInput& adapt = grid.adapt;
        const std::string options =
            adapt.adaptType == AdaptationInput::WAVELET
                ? "adapt.adaptWave.maxRefinementLevel " + std::to_string(adapt.adaptWave.maxRefinementLevel)
                : "adapt.swAdapt.maxRefinementLevel " + std::to_string(adapt.swAdapt.maxRefinementLevel) +
                      ", adapt.maxAdaptSteps " + std::to_string(adapt.maxAdaptSteps);
        throw InputException(gridField(s, p, parameters[p], g) + " may be refined to " + std::to_string(intervals) +
                             " intervals (" + options + "): a control grid may have at most " +
                             std::to_string(inputchecks::maxGridIntervals) + " intervals.");
      }
    }
  }
}

// Grids with equal points share a key.
U pointsKey(U intervals, double duration, const std::vector<double>& timePoints)
{
  U key = 1469598103934665603ULL;
  const auto mix = [&key](U value) {
    for (int b = 0; b < 8; ++b) {
      key = (key ^ ((value >> (8 * b)) & 0xFF)) * 1099511628211ULL;
    }
  };
  mix(intervals);
  mix(std::bit_cast<U>(duration));
  for (double t : timePoints) {
    mix(std::bit_cast<U>(t));
  }
  return key;
}

U numbersOf(const std::vector<std::vector<double>>& matrix)
{
  U numbers = 0;
  for (const auto& row : matrix) {
    numbers = add(numbers, row.size());
  }
  return numbers;
}

// A sensitivity record: its values and the labels of its columns and rows.
U numbersOf(const RuvoOutput::FirstSensitivityOutput& sensitivity)
{
  return add(numbersOf(sensitivity.values), add(sensitivity.mapParamsCols.size(), sensitivity.mapConstrRows.size()));
}

U numbersOf(const RuvoOutput::StateGridOutput& grid) { return add(grid.timePoints.size(), grid.values.size()); }

U numbersOf(const std::vector<RuvoOutput::ParameterOutput>& parameters)
{
  U numbers = 0;
  for (const auto& parameter : parameters) {
    for (const auto& grid : parameter.grids) {
      numbers = add(numbers, add(add(grid.timePoints.size(), grid.values.size()), grid.lagrangeMultipliers.size()));
      for (const auto& sensitivity : grid.firstSensitivities) {
        numbers = add(numbers, numbersOf(sensitivity));
      }
    }
  }
  return numbers;
}

// A constraint record: its value, time point and multiplier.
U numbersOf(const std::vector<RuvoOutput::ConstraintOutput>& constraints) { return mul(3, constraints.size()); }

GridShape gridShape(std::string field, U intervals, int pcresolution, bool linear, bool individualBounds,
                    bool freeDuration, U key)
{
  GridShape grid;
  grid.field = std::move(field);
  grid.intervals = intervals;
  grid.pcresolution = static_cast<U>(std::max(pcresolution, 1));
  grid.linear = linear;
  grid.individualBounds = individualBounds;
  grid.freeDuration = freeDuration;
  grid.pointsKey = key;
  return grid;
}

// What the integrator options make of a run, read alike from a user input and a problem input.
template <typename Integrator> void readIntegration(RunShape& run, const Integrator& integrator, bool zolt)
{
  const bool reverse = integrator.order == Integrator::FIRST_REVERSE || integrator.order == Integrator::SECOND_REVERSE;
  run.secondOrder = integrator.order == Integrator::SECOND_REVERSE;
  run.checkpoints = zolt && reverse;
  run.checkpointSensitivities = run.checkpoints && integrator.zoltSensitivityStrategy != Integrator::NO_SENSITIVITIES;
  run.gradientsByAdjoints =
      integrator.order == Integrator::FIRST_REVERSE && integrator.zoltSensitivityStrategy == Integrator::FAST_SENSITIVITIES;
}
} // namespace

RunShape shapeOf(const UserInput::Input& input, const std::vector<std::uint64_t>& statesPerStage)
{
  using Integrator = UserInput::IntegratorInput;
  RunShape run;
  const Integrator& integrator = input.integratorInput;
  const bool adaptive = adaptiveRun(input);
  run.sensitivities = input.runningMode != UserInput::Input::SIMULATION || integrator.order != Integrator::ZEROTH;
  run.multipleShooting = input.runningMode == UserInput::Input::MULTIPLE_SHOOTING;
  readIntegration(run, integrator, integrator.type == Integrator::ZOLT);
  run.intermediatePoints = adaptive;
  run.intermPoints = input.optimizerInput.adaptationOptions.numOfIntermPoints;
  run.runs = runsKept(input);
  run.history = adaptive;
  for (std::size_t s = 0; s < input.stages.size(); ++s) {
    const UserInput::StageInput& stage = input.stages[s];
    StageShape shape;
    shape.model = stage.eso.model;
    shape.statesKnown = s < statesPerStage.size();
    shape.states = shape.statesKnown ? statesPerStage[s] : 1;
    shape.sensitiveDuration = stage.integrator.duration.sensType != ParameterInput::NO;
    const auto& parameters = stage.integrator.parameters;
    for (std::size_t p = 0; p < parameters.size(); ++p) {
      ParameterShape parameter;
      parameter.variable = parameters[p].name;
      parameter.initial = parameters[p].paramType == ParameterInput::INITIAL;
      parameter.sensitive = parameters[p].sensType != ParameterInput::NO;
      for (std::size_t g = 0; g < parameters[p].grids.size(); ++g) {
        const ParameterGridInput& grid = parameters[p].grids[g];
        parameter.grids.push_back(gridShape(gridField(s, p, parameters[p], g), gridIntervals(grid), grid.pcresolution,
                                            grid.type == ParameterGridInput::PIECEWISE_LINEAR,
                                            !grid.lowerBounds.empty() || !grid.upperBounds.empty(),
                                            grid.hasFreeDuration,
                                            pointsKey(grid.numIntervals, grid.duration, grid.timePoints)));
      }
      shape.parameters.push_back(std::move(parameter));
    }
    shape.plotGridResolution = stage.integrator.plotGridResolution;
    shape.explicitPlotPoints = stage.integrator.explicitPlotGrid.size();
    for (const ConstraintInput& constraint : stage.optimizer.constraints) {
      switch (constraint.type) {
      case ConstraintInput::PATH:
        ++shape.pathConstraints;
        break;
      case ConstraintInput::POINT:
        ++shape.pointConstraints;
        break;
      default:
        ++shape.endpointConstraints;
      }
    }
    if (run.multipleShooting) {
      shape.shootingConstraints = s + 1 < input.stages.size() ? shape.states : 0;
      shape.shootingInitials = s > 0 ? shape.states : 0;
    }
    run.stages.push_back(std::move(shape));
  }
  return run;
}

RunShape shapeOf(const ProblemInput& input)
{
  using FactoryParameter = FactoryInput::ParameterInput;
  using Integrator = FactoryInput::IntegratorInput;
  RunShape run;
  const FactoryInput::OptimizerInput& optimizer = input.optimizerInput;
  const Integrator& integrator = optimizer.integratorInput;
  run.sensitivities = true;
  // Type 0 is ZOLT.
  readIntegration(run, integrator, integrator.type == 0);
  run.intermediatePoints = true;
  run.intermPoints = static_cast<U>(std::max(optimizer.numOfIntermPoints, 1));
  // The continuity constraints of multiple shooting, one per state a node hands on; the initial
  // values it adds are listed among the stages' initial values.
  U shooting = 0;
  for (const FactoryInput::ConstraintInput& constraint : optimizer.optimizerMetaDataInput.constraints) {
    shooting += constraint.type == 3 ? 1 : 0;
  }
  run.multipleShooting = shooting > 0;
  const auto& stages = integrator.metaDataInput.stages;
  const auto& optimizerStages = optimizer.optimizerMetaDataInput.stages;
  for (std::size_t s = 0; s < stages.size(); ++s) {
    const FactoryInput::IntegratorMetaDataInput& stage = stages[s];
    StageShape shape;
    if (stage.esoPtr) {
      shape.model = stage.esoPtr->getModel();
      shape.states = static_cast<U>(std::max(stage.esoPtr->getNumStates(), 0));
      shape.statesKnown = true;
    }
    shape.sensitiveDuration = stage.duration.sensType != FactoryParameter::NO;
    for (const FactoryParameter& initial : stage.initials) {
      ParameterShape parameter;
      parameter.variable = "#" + std::to_string(initial.esoIndex);
      parameter.initial = true;
      parameter.sensitive = initial.sensType != FactoryParameter::NO;
      shape.parameters.push_back(std::move(parameter));
    }
    for (std::size_t c = 0; c < stage.controls.size(); ++c) {
      const FactoryParameter& control = stage.controls[c];
      ParameterShape parameter;
      parameter.variable = "#" + std::to_string(control.esoIndex);
      parameter.sensitive = control.sensType != FactoryParameter::NO;
      const std::string name =
          stage.esoPtr ? stage.esoPtr->getVariableNameOfIndex(static_cast<int>(control.esoIndex)) : std::string();
      for (std::size_t g = 0; g < control.grids.size(); ++g) {
        const FactoryInput::ParameterizationGridInput& grid = control.grids[g];
        const U intervals = grid.timePoints.empty() ? 0 : grid.timePoints.size() - 1;
        parameter.grids.push_back(gridShape(named(stagePath(s) + " control", name) + ": grid " + std::to_string(g),
                                            intervals, grid.pcresolution, grid.approximationType == 2,
                                            !grid.lowerBounds.empty() || !grid.upperBounds.empty(),
                                            grid.hasFreeDuration, pointsKey(intervals, grid.duration, grid.timePoints)));
      }
      shape.parameters.push_back(std::move(parameter));
    }
    shape.plotGridResolution = stage.plotGridResolution;
    shape.explicitPlotPoints = add(stage.explicitPlotGrid.size(), stage.stageGrid.size());
    if (s < optimizerStages.size()) {
      for (const FactoryInput::ConstraintInput& constraint : optimizerStages[s].constraints) {
        ++(constraint.type == 0   ? shape.pathConstraints
           : constraint.type == 1 ? shape.pointConstraints
                                  : shape.endpointConstraints);
      }
    }
    shape.shootingConstraints = s + 1 < stages.size() ? shooting : 0;
    run.stages.push_back(std::move(shape));
  }
  return run;
}

std::uint64_t estimateStoredValues(const RunShape& run) { return estimateRun(run).total(outputsKept(run)); }

EstimateParts estimateParts(const RunShape& run) { return estimateRun(run).parts; }

std::string budgetExcess(const RunShape& run, std::uint64_t alreadyHeld)
{
  const RunEstimate estimate = estimateRun(run);
  const U outputs = outputsKept(run);
  const U total = add(estimate.total(outputs), alreadyHeld);
  if (total <= maxStoredValues || run.stages.empty()) {
    return {};
  }
  // The stage that contributes most, and its largest share (its trajectories and grids, its
  // sensitivities, its run output or its working arrays), unless the second-order output is larger.
  struct Share
  {
    U size = 0;
    std::string field;
    std::string detail;
  };
  Share chosen;
  U chosenStage = 0;
  for (std::size_t s = 0; s < estimate.stages.size(); ++s) {
    const StageEstimate& stage = estimate.stages[s];
    const StageShape& shape = run.stages[s];
    const std::string path = stagePath(s);
    const std::string constraints = path + ".optimizer.constraints";
    const std::string sensitivities =
        path + ": " + std::to_string(stage.recorded) + " constraint values with sensitivities to ";
    const U matrices = s == estimate.matricesStage ? estimate.matrices : 0;
    std::string working;
    std::string workingField = stage.largest;
    if (stage.checkpoints >= std::max(stage.coupling, matrices)) {
      working = path + ": the reverse sweep's checkpoints at " + std::to_string(stage.points) + " grid points x " +
                statesText(shape);
    } else if (stage.coupling >= matrices) {
      working = sensitivities + "the " + std::to_string(stage.earlierParameters) + " parameters of the stages before";
      workingField = constraints;
    } else {
      working = path + ": the sensitivities of " + statesText(shape) + " to " + std::to_string(stage.parameters) +
                (run.multipleShooting ? " parameters at each of " + std::to_string(run.stages.size()) +
                                            " shooting nodes integrated side by side"
                                      : " parameters while it is integrated");
    }
    const Share shares[] = {
        {mul(stage.trajectories, outputs), stage.largest,
         path + ": " + std::to_string(stage.points) + " grid points x " + statesText(shape) + " and their adjoints"},
        {mul(stage.sensitivities, outputs), constraints, sensitivities + std::to_string(stage.parameters) + " parameters"},
        {mul(ceilDiv(stage.runOutput, runOutputNumbersPerValue), outputs), modelStates(shape, path),
         sensitivities + "the initial values of " + statesText(shape) + " at each of " + std::to_string(s) +
             " shooting nodes, in the run output"},
        {ceilDiv(add(stage.working(), matrices), workingNumbersPerValue), workingField, working},
    };
    U stageTotal = 0;
    const Share* largest = &shares[0];
    for (const Share& share : shares) {
      stageTotal = add(stageTotal, share.size);
      largest = share.size > largest->size ? &share : largest;
    }
    if (s == 0 || stageTotal > chosenStage) {
      chosenStage = stageTotal;
      chosen = *largest;
    }
  }
  U secondOrder = estimate.hessian;
  for (const StageEstimate& stage : estimate.stages) {
    secondOrder = add(secondOrder, stage.secondOrder);
  }
  secondOrder = add(mul(secondOrder, outputs), ceilDiv(estimate.secondOrderWorking, workingNumbersPerValue));
  if (secondOrder > chosen.size) {
    chosen = {secondOrder, estimate.hessianField,
              "the second-order output of " + std::to_string(estimate.parameters) + " parameters"};
  }
  std::string field = chosen.field;
  std::string detail = chosen.detail;
  if (run.runs > 1) {
    detail += ", for each of up to " + std::to_string(run.runs) + " runs of the adaptive strategy";
  }
  if (alreadyHeld > 0) {
    detail += ", beside " + std::to_string(alreadyHeld) + " values kept from the runs before";
  }
  return field + ": the run would store about " + (total == kMax ? std::string("more than 2^64") : std::to_string(total)) +
         " values (" + detail + "), more than the run budget of " + std::to_string(maxStoredValues) +
         " stored values.";
}

std::uint64_t storedValues(const RuvoOutput::Output& output)
{
  U values = 0;
  for (const RuvoOutput::StageOutput& stage : output.stages) {
    const RuvoOutput::IntegratorStageOutput& integrator = stage.integrator;
    for (const auto& state : integrator.states) {
      values = add(values, numbersOf(state.grid));
    }
    for (const auto& adjoint : integrator.adjoints) {
      values = add(values, numbersOf(adjoint));
    }
    values = add(values, numbersOf(integrator.adjoints2ndOrder));
    values = add(values, numbersOf(integrator.controls));
    values = add(values, numbersOf(integrator.initials));
    values = add(values, numbersOf(integrator.durations));
    const RuvoOutput::OptimizerStageOutput& optimizer = stage.optimizer;
    values = add(values, add(3, numbersOf(optimizer.nonlinearConstraints)));
    values = add(values, numbersOf(optimizer.linearConstraints));
    for (const auto& objective : optimizer.customObjectives) {
      values = add(values, add(1, numbersOf(objective.firstSensitivity)));
    }
  }
  const RuvoOutput::OptimizerOutput& optimizer = output.optimizerOutput;
  values = add(values, add(add(optimizer.lagrangeMultipliers.size(), optimizer.decVarValues.size()),
                           optimizer.decVarMultipliers.size()));
  const RuvoOutput::SecondOrderOutput& secondOrder = optimizer.secondOrder;
  values = add(values, add(add(secondOrder.indicesHessian.size(), numbersOf(secondOrder.values)),
                           add(numbersOf(secondOrder.constParamHessian), numbersOf(secondOrder.compositeAdjoints))));
  for (const RuvoOutput::Output& entry : output.solutionHistory) {
    values = add(values, storedValues(entry));
  }
  return values;
}

void checkRunBudget(const UserInput::Input& input, const std::vector<std::uint64_t>& statesPerStage)
{
  checkIntermediatePoints(input);
  checkRefinedGrids(input);
  const std::string excess = budgetExcess(shapeOf(input, statesPerStage));
  if (!excess.empty()) {
    throw InputException(excess);
  }
}
} // namespace runbudget
