#include "conversion/RunBudgetCheck.hpp"

#include <algorithm>
#include <limits>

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

std::string stagePath(std::size_t s) { return "stages[" + std::to_string(s) + "]"; }

std::string named(const std::string& path, const std::string& name)
{
  return name.empty() ? path : path + " '" + name + "'";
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
  U trajectories = 0;
  U records = 0;
  U parameters = 0;
  U sensitivities = 0;
  std::string largest; // the source of the most grid points, with its value
  U total() const { return add(trajectories, sensitivities); }
};

std::vector<StageEstimate> estimateStages(const RunShape& run)
{
  std::vector<StageEstimate> result;
  U earlierParameters = 0;
  for (std::size_t s = 0; s < run.stages.size(); ++s) {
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

    U controlPoints = 1;
    U parameters = stage.scalarParameters;
    for (const GridShape& grid : stage.grids) {
      const U points = mul(grid.intervals, std::max<U>(grid.pcresolution, 1));
      controlPoints = add(controlPoints, points);
      if (grid.sensitive) {
        parameters = add(parameters, grid.linear ? add(grid.intervals, 1) : grid.intervals);
      }
      consider(points, grid.field + " has " + std::to_string(grid.intervals) + " intervals" +
                           (grid.pcresolution > 1 ? " (pcresolution " + std::to_string(grid.pcresolution) + ")" : ""));
    }
    const U resolution = stage.plotGridResolution;
    const U plotPoints = add(2 + (resolution > 1 ? resolution - 1 : 0), stage.explicitPlotPoints);
    consider(resolution, path + ".integrator.plotGridResolution is " + std::to_string(resolution));
    consider(stage.explicitPlotPoints,
             path + ".integrator.explicitPlotGrid has " + std::to_string(stage.explicitPlotPoints) + " points");
    estimate.points = add(add(controlPoints, plotPoints), stage.otherConstraints);
    if (run.intermediatePoints && stage.pathConstraints > 0) {
      const U intermediate = mul(controlPoints, std::max<U>(run.intermPoints, 1));
      estimate.points = add(estimate.points, intermediate);
      consider(intermediate, "optimizerInput.adaptationOptions.numOfIntermPoints is " + std::to_string(run.intermPoints));
    }
    if (stage.states > largestPoints) {
      estimate.largest = "the model '" + stage.model + "' of " + path + " has " + std::to_string(stage.states) + " states";
    }
    // Every state comes with its adjoint trajectory (zeros when no adjoints are computed).
    estimate.trajectories = mul(mul(estimate.points, stage.states), 2);

    if (run.sensitivities) {
      if (run.shootingNodes && s > 0) {
        parameters = add(parameters, stage.states);
      }
      earlierParameters = add(earlierParameters, parameters);
      estimate.parameters = earlierParameters;
      estimate.records =
          add(add(mul(stage.pathConstraints, controlPoints), stage.otherConstraints), stage.treatObjective ? 1 : 0);
      if (run.shootingNodes && s + 1 < run.stages.size()) {
        estimate.records = add(estimate.records, stage.states);
      }
      estimate.sensitivities = mul(estimate.records, estimate.parameters);
    }
    result.push_back(std::move(estimate));
  }
  return result;
}

U totalOf(const std::vector<StageEstimate>& stages, U runs)
{
  U total = 0;
  for (const StageEstimate& stage : stages) {
    total = add(total, stage.total());
  }
  return mul(total, runs);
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
        throw InputException(named(stagePath(s) + ".integrator.parameters[" + std::to_string(p) + "]",
                                   parameters[p].name) +
                             ": grids[" + std::to_string(g) + "] may be refined to " + std::to_string(intervals) +
                             " intervals (" + options + "): a control grid may have at most " +
                             std::to_string(inputchecks::maxGridIntervals) + " intervals.");
      }
    }
  }
}

U gridValueCount(const std::vector<RuvoOutput::ParameterOutput>& parameters)
{
  U values = 0;
  for (const auto& parameter : parameters) {
    for (const auto& grid : parameter.grids) {
      for (const auto& sensitivity : grid.firstSensitivities) {
        for (const auto& row : sensitivity.values) {
          values = add(values, row.size());
        }
      }
    }
  }
  return values;
}
} // namespace

RunShape shapeOf(const UserInput::Input& input, const std::vector<std::uint64_t>& statesPerStage)
{
  RunShape run;
  const auto order = input.integratorInput.order;
  const bool adaptive = adaptiveRun(input);
  run.sensitivities = input.runningMode != UserInput::Input::SIMULATION || order != UserInput::IntegratorInput::ZEROTH;
  run.shootingNodes = input.runningMode == UserInput::Input::MULTIPLE_SHOOTING;
  run.intermediatePoints = adaptive;
  run.intermPoints = input.optimizerInput.adaptationOptions.numOfIntermPoints;
  run.runs = runsKept(input);
  for (std::size_t s = 0; s < input.stages.size(); ++s) {
    const UserInput::StageInput& stage = input.stages[s];
    StageShape shape;
    shape.model = stage.eso.model;
    shape.statesKnown = s < statesPerStage.size();
    shape.states = shape.statesKnown ? statesPerStage[s] : 1;
    shape.scalarParameters = stage.integrator.duration.sensType != ParameterInput::NO ? 1 : 0;
    const auto& parameters = stage.integrator.parameters;
    for (std::size_t p = 0; p < parameters.size(); ++p) {
      const bool sensitive = parameters[p].sensType != ParameterInput::NO;
      if (parameters[p].grids.empty() && sensitive) {
        ++shape.scalarParameters;
      }
      for (std::size_t g = 0; g < parameters[p].grids.size(); ++g) {
        const ParameterGridInput& grid = parameters[p].grids[g];
        shape.grids.push_back({named(stagePath(s) + ".integrator.parameters[" + std::to_string(p) + "]",
                                     parameters[p].name) +
                                   ": grids[" + std::to_string(g) + "]",
                               gridIntervals(grid), static_cast<U>(std::max(grid.pcresolution, 1)),
                               grid.type == ParameterGridInput::PIECEWISE_LINEAR, sensitive});
      }
    }
    shape.plotGridResolution = stage.integrator.plotGridResolution;
    shape.explicitPlotPoints = stage.integrator.explicitPlotGrid.size();
    for (const ConstraintInput& constraint : stage.optimizer.constraints) {
      ++(constraint.type == ConstraintInput::PATH ? shape.pathConstraints : shape.otherConstraints);
    }
    shape.treatObjective = stage.treatObjective;
    run.stages.push_back(std::move(shape));
  }
  return run;
}

RunShape shapeOf(const ProblemInput& input)
{
  using FactoryParameter = FactoryInput::ParameterInput;
  RunShape run;
  const FactoryInput::OptimizerInput& optimizer = input.optimizerInput;
  run.sensitivities = true;
  run.intermediatePoints = true;
  run.intermPoints = static_cast<U>(std::max(optimizer.numOfIntermPoints, 1));
  const auto& stages = optimizer.integratorInput.metaDataInput.stages;
  const auto& optimizerStages = optimizer.optimizerMetaDataInput.stages;
  for (std::size_t s = 0; s < stages.size(); ++s) {
    const FactoryInput::IntegratorMetaDataInput& stage = stages[s];
    StageShape shape;
    if (stage.esoPtr) {
      shape.model = stage.esoPtr->getModel();
      shape.states = static_cast<U>(std::max(stage.esoPtr->getNumStates(), 0));
      shape.statesKnown = true;
    }
    shape.scalarParameters = stage.duration.sensType != FactoryParameter::NO ? 1 : 0;
    for (const FactoryParameter& initial : stage.initials) {
      shape.scalarParameters += initial.sensType != FactoryParameter::NO ? 1 : 0;
    }
    for (std::size_t c = 0; c < stage.controls.size(); ++c) {
      const FactoryParameter& control = stage.controls[c];
      const bool sensitive = control.sensType != FactoryParameter::NO;
      if (control.grids.empty() && sensitive) {
        ++shape.scalarParameters;
      }
      const std::string name =
          stage.esoPtr ? stage.esoPtr->getVariableNameOfIndex(static_cast<int>(control.esoIndex)) : std::string();
      for (std::size_t g = 0; g < control.grids.size(); ++g) {
        const FactoryInput::ParameterizationGridInput& grid = control.grids[g];
        const U intervals = grid.timePoints.empty() ? 0 : grid.timePoints.size() - 1;
        shape.grids.push_back({named(stagePath(s) + " control", name) + ": grid " + std::to_string(g), intervals,
                               static_cast<U>(std::max(grid.pcresolution, 1)), grid.approximationType == 2,
                               sensitive});
      }
    }
    shape.plotGridResolution = stage.plotGridResolution;
    shape.explicitPlotPoints = add(stage.explicitPlotGrid.size(), stage.stageGrid.size());
    if (s < optimizerStages.size()) {
      for (const FactoryInput::ConstraintInput& constraint : optimizerStages[s].constraints) {
        ++(constraint.type == 0 ? shape.pathConstraints : shape.otherConstraints);
      }
    }
    shape.treatObjective = s < optimizer.optimizerMetaDataInput.treatObjective.size() &&
                           optimizer.optimizerMetaDataInput.treatObjective[s];
    run.stages.push_back(std::move(shape));
  }
  return run;
}

std::uint64_t estimateStoredValues(const RunShape& run) { return totalOf(estimateStages(run), run.runs); }

std::string budgetExcess(const RunShape& run, std::uint64_t alreadyHeld)
{
  const std::vector<StageEstimate> stages = estimateStages(run);
  const U total = add(totalOf(stages, run.runs), alreadyHeld);
  if (total <= maxStoredValues || stages.empty()) {
    return {};
  }
  std::size_t s = 0;
  for (std::size_t k = 1; k < stages.size(); ++k) {
    if (stages[k].total() > stages[s].total()) {
      s = k;
    }
  }
  const StageEstimate& stage = stages[s];
  const bool bySensitivities = stage.sensitivities > stage.trajectories;
  std::string detail;
  if (bySensitivities) {
    detail = stagePath(s) + ": " + std::to_string(stage.records) + " constraint values with sensitivities to " +
             std::to_string(stage.parameters) + " parameters";
  } else {
    detail = stagePath(s) + ": " + std::to_string(stage.points) + " grid points x " + statesText(run.stages[s]) +
             " and their adjoints";
  }
  if (run.runs > 1) {
    detail += ", for each of up to " + std::to_string(run.runs) + " runs of the adaptive strategy";
  }
  if (alreadyHeld > 0) {
    detail += ", beside " + std::to_string(alreadyHeld) + " values kept from the runs before";
  }
  return (bySensitivities ? stagePath(s) + ".optimizer.constraints" : stage.largest) + ": the run would store about " +
         (total == kMax ? std::string("more than 2^64") : std::to_string(total)) + " values (" + detail +
         "), more than the run budget of " + std::to_string(maxStoredValues) + " stored values.";
}

std::uint64_t storedValues(const RuvoOutput::Output& output)
{
  U values = 0;
  for (const RuvoOutput::StageOutput& stage : output.stages) {
    const RuvoOutput::IntegratorStageOutput& integrator = stage.integrator;
    for (const auto& state : integrator.states) {
      values = add(values, state.grid.values.size());
    }
    for (const auto& adjoint : integrator.adjoints) {
      values = add(values, adjoint.values.size());
    }
    values = add(values, gridValueCount(integrator.controls));
    values = add(values, gridValueCount(integrator.initials));
    values = add(values, gridValueCount(integrator.durations));
  }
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
