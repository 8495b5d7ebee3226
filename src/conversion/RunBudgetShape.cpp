/*
 * Reduces a run's input, before anything is integrated, to a RunShape: counts and flags per stage
 * and per grid, from which estimateRun computes its numbers. One shapeOf overload reads a user
 * input, the other a problem input. Both walk the stages in order, build a StageShape for each and
 * move it into the run, so the position in run.stages is the stage index the estimate uses. They
 * share readIntegration for the integrator options, and gridShape with pointsKey for the grids, so
 * that both inputs are counted by the same rules.
 */
#include "conversion/RunBudgetCheck.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "conversion/RunBudgetDetail.hpp"
#include "model/GenericEso.hpp"

namespace runbudget
{
namespace detail
{
using UserInput::AdaptationOptions;
using UserInput::ParameterGridInput;
using UserInput::ParameterInput;

std::string gridField(std::size_t s, std::size_t p, const ParameterInput& parameter, std::size_t g)
{
  return named(stagePath(s) + ".integrator.parameters[" + std::to_string(p) + "]", parameter.name) + ": grids[" +
         std::to_string(g) + "]";
}

// A simulation is not adaptive even when an adaptation strategy is set.
bool adaptiveRun(const UserInput::Input& input)
{
  return input.runningMode != UserInput::Input::SIMULATION &&
         input.optimizerInput.adaptationOptions.adaptStrategy != AdaptationOptions::NOADAPTATION;
}

// The largest step limits over all stages and grids count, not their sum. With maxAdaptSteps of 3
// and 5 and a maxStructureSteps of 2, ADAPTATION gives 5, STRUCTURE_DETECTION 2 and any other
// adaptive strategy 5 + 2 = 7.
U runsKept(const UserInput::Input& input)
{
  if (!adaptiveRun(input)) {
    return 1;
  }
  // Starts at 1 so that a run without grids still counts one output; structureSteps starts at 0 so
  // that it adds nothing to the sum below, and is raised to 1 where it stands alone.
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
  // Explicit time points take precedence over numIntervals: 5 points make 4 intervals. The test
  // for empty also keeps size() - 1 from wrapping around to a huge count.
  return grid.timePoints.empty() ? grid.numIntervals : grid.timePoints.size() - 1;
}
} // namespace detail

namespace
{
using namespace detail;
using UserInput::ConstraintInput;
using UserInput::ParameterGridInput;
using UserInput::ParameterInput;

// Grids with equal points share a key.
U pointsKey(U intervals, double duration, const std::vector<double>& timePoints)
{
  U key = 1469598103934665603ULL;
  // Mixes in one byte at a time, lowest first, by xor and multiplication; the unsigned product
  // wraps modulo 2^64 by design. The result depends on the order of the values.
  const auto mix = [&key](U value) {
    for (int b = 0; b < 8; ++b) {
      key = (key ^ ((value >> (8 * b)) & 0xFF)) * 1099511628211ULL;
    }
  };
  mix(intervals);
  // The bit patterns are mixed, so times that differ by a rounding error give different keys.
  // samePoints then treats the grids as distinct, and their points are counted twice rather than
  // once.
  mix(std::bit_cast<U>(duration));
  for (double t : timePoints) {
    mix(std::bit_cast<U>(t));
  }
  return key;
}

GridShape gridShape(std::string field, U intervals, int pcresolution, bool linear, bool individualBounds,
                    bool freeDuration, U key)
{
  GridShape grid;
  grid.field = std::move(field);
  grid.intervals = intervals;
  // Clamped before the cast: a negative value would otherwise become a huge unsigned resolution
  // and multiply the grid's points.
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
  // A precondition only: estimateRun also requires a single stage that records fewer values than
  // it has parameters before it leaves the sensitivities out of the checkpoints.
  run.gradientsByAdjoints =
      integrator.order == Integrator::FIRST_REVERSE && integrator.zoltSensitivityStrategy == Integrator::FAST_SENSITIVITIES;
  // Error-controlled sensitivities count at either reverse order, fast ones only at second order.
  // The flag raises the factor for the sensitivity matrices in estimateRun from 18 to 50.
  run.backwardSensitivities =
      run.checkpoints && (integrator.zoltSensitivityStrategy == Integrator::ERROR_CONTROLLED_SENSITIVITIES ||
                          (run.secondOrder && integrator.zoltSensitivityStrategy == Integrator::FAST_SENSITIVITIES));
}
} // namespace

RunShape shapeOf(const UserInput::Input& input, const std::vector<std::uint64_t>& statesPerStage)
{
  using Integrator = UserInput::IntegratorInput;
  RunShape run;
  const Integrator& integrator = input.integratorInput;
  const bool adaptive = adaptiveRun(input);
  // Only a simulation of order ZEROTH goes without sensitivities; the other modes have them at any
  // order.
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
    // statesPerStage may be shorter than the list of stages. One state stands in for an unknown
    // count, so that products with it do not vanish, and statesKnown tells the two cases apart.
    shape.states = shape.statesKnown ? statesPerStage[s] : 1;
    shape.sensitiveDuration = stage.integrator.duration.sensType != ParameterInput::NO;
    const auto& parameters = stage.integrator.parameters;
    for (std::size_t p = 0; p < parameters.size(); ++p) {
      ParameterShape parameter;
      // The name identifies the variable across stages: estimateRun sums the columns of earlier
      // stages under it, with initial values kept apart.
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
      // Each stage but the last hands its states on, and each but the first takes them as initial
      // values. Three stages of 4 states get 4, 4, 0 constraints and 0, 4, 4 initial values.
      shape.shootingConstraints = s + 1 < input.stages.size() ? shape.states : 0;
      shape.shootingInitials = s > 0 ? shape.states : 0;
    }
    run.stages.push_back(std::move(shape));
  }
  return run;
}

// Unlike the overload for a user input, this one takes sensitivities and intermediate points as
// given, and leaves runs and history at their defaults.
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
  // No mode is read here: a single continuity constraint marks the run as multiple shooting.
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
      // Variables are known by index here; the same index must mean the same variable in each
      // stage for the columns of earlier stages to be matched.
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
      // Used only in the grid's description; empty when the stage has no model object.
      const std::string name =
          stage.esoPtr ? stage.esoPtr->getVariableNameOfIndex(static_cast<int>(control.esoIndex)) : std::string();
      for (std::size_t g = 0; g < control.grids.size(); ++g) {
        const FactoryInput::ParameterizationGridInput& grid = control.grids[g];
        // No points means no intervals, as there is no separate interval count to fall back on
        // here.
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
    // The optimizer may list fewer stages than the integrator; the remaining ones get no path,
    // point or endpoint constraints.
    if (s < optimizerStages.size()) {
      for (const FactoryInput::ConstraintInput& constraint : optimizerStages[s].constraints) {
        // The conditional yields the counter itself, not a copy, so the increment lands in the
        // shape; the parentheses are needed for that.
        ++(constraint.type == 0   ? shape.pathConstraints
           : constraint.type == 1 ? shape.pointConstraints
                                  : shape.endpointConstraints);
      }
    }
    // The last stage hands no states on. shootingInitials is not set, because the added initial
    // values are already among the stage's parameters and would be counted twice.
    shape.shootingConstraints = s + 1 < stages.size() ? shooting : 0;
    run.stages.push_back(std::move(shape));
  }
  return run;
}
} // namespace runbudget
