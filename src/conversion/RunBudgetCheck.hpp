#pragma once

// The storage a run will need, estimated before anything large is allocated, and the refusal of
// inputs beyond runbudget::maxStoredValues.
//
// The estimate is an upper bound on every number of the user output, counted per stage:
// - grid points: 1 + the intervals of every parameter grid (times its pcresolution; parameters on
//   equal grids share their points); the plot grid (plotGridResolution + 1 points, plus
//   explicitPlotGrid); one point per point constraint; for an adaptive run with path constraints,
//   the intermediate points of the violation check (constraint points times numOfIntermPoints);
// - trajectories: grid points x states x 4 (every state and its adjoint, zeros when no adjoints are
//   computed, each with its time points);
// - parameter grids (time points, values, multipliers, bounds) and constraint grids (time points,
//   values, multipliers);
// - sensitivities (every mode but a zeroth-order simulation): per grid of a parameter, one record
//   per constraint point, with a row per constraint value recorded there (a path constraint at
//   every constraint point, the others, the objective and the continuity constraints of multiple
//   shooting once) and a column, labelled, per parameter active there: the grid's parameters of
//   the intervals begun by then and those of the same variable in earlier stages;
// - the second-order output: the Hessian of all parameters with sensitivities, the composite and
//   the stages' second-order adjoints.
// Beside it the run holds what grows with the input but is not part of the user output, counted
// at a fraction of a stored value by what it costs against a number of the user output (which the
// run output holds too and the JSON document renders: some 170 bytes at the peak):
// - half a value: the numbers the run output holds beyond the user output (the sensitivities of the
//   initial values that multiple shooting adds, to those of every earlier shooting node);
// - a sixteenth: the integrators' and metadata's working arrays (the recorded values' sensitivities
//   to the parameters of earlier stages, the sensitivity matrices of an integration, the reverse
//   sweep's checkpoint of every grid step, the second-order blocks).
// An adaptive run keeps the output of each of its runs beside its result: the output and the run
// output times one more than the most runs its loops may make. Grids that refinement enlarges are
// counted when they are made: the adaptive loops stop refining when the next run would not fit
// the budget beside the runs kept so far. The largest refinement the options allow (a wavelet grid
// reaches 2^maxRefinementLevel intervals; a switching-function grid at most doubles per
// refinement and gains fewer than 2^maxRefinementLevel intervals per refinement) is held to the
// limit of control grids.

#include <cstdint>
#include <string>
#include <vector>

#include "records/ProblemInput.hpp"
#include "records/RuvoOutput.hpp"
#include "records/UserInput.hpp"

namespace runbudget
{
// numOfIntermPoints divides each gap between two constraint points; checked as the unsigned
// number it is.
inline constexpr std::uint64_t maxIntermPoints = 1000000;
// Numbers of the run output beyond the user output, and numbers of working arrays, per stored
// value.
inline constexpr std::uint64_t runOutputNumbersPerValue = 2;
inline constexpr std::uint64_t workingNumbersPerValue = 16;

// What the estimate reads of a run, from a user input or from the problem input of an adaptive
// run's next step.
struct GridShape
{
  std::string field; // "stages[0].integrator.parameters[1] 'u': grids[0]"
  std::uint64_t intervals = 0;
  std::uint64_t pcresolution = 1;
  bool linear = false;
  bool individualBounds = false;
  bool freeDuration = false;
  // Equal for grids with equal points (intervals, duration and time points).
  std::uint64_t pointsKey = 0;
};

struct ParameterShape
{
  // The model variable; parameters of one variable in several stages share it.
  std::string variable;
  bool initial = false;
  bool sensitive = false;
  // Empty for a time-invariant parameter and an initial value.
  std::vector<GridShape> grids;
};

struct StageShape
{
  std::string model;
  std::uint64_t states = 1;
  bool statesKnown = false;
  std::vector<ParameterShape> parameters;
  bool sensitiveDuration = false;
  std::uint64_t plotGridResolution = 1;
  std::uint64_t explicitPlotPoints = 0;
  std::uint64_t pathConstraints = 0;
  std::uint64_t pointConstraints = 0;
  std::uint64_t endpointConstraints = 0;
  // Recorded at the stage's end for the next shooting node (multiple shooting).
  std::uint64_t shootingConstraints = 0;
  // Initial values with sensitivities that multiple shooting adds: in the run output, not in the
  // user output.
  std::uint64_t shootingInitials = 0;
};

struct RunShape
{
  std::vector<StageShape> stages;
  bool sensitivities = false;
  // The stages are shooting nodes, integrated side by side.
  bool multipleShooting = false;
  bool secondOrder = false;
  // A reverse sweep keeps a checkpoint of every grid step, with the sensitivities unless the
  // integrator computes none or the gradients come from the reverse sweep: possible for first
  // order with fast sensitivities, taken for a single stage that records fewer values than it
  // has parameters.
  bool checkpoints = false;
  bool checkpointSensitivities = false;
  bool gradientsByAdjoints = false;
  bool intermediatePoints = false;
  std::uint64_t intermPoints = 1;
  std::uint64_t runs = 1;
  // An adaptive run keeps the output of each run beside its result.
  bool history = false;
};

// `statesPerStage[s]` is the number of states of stage s's model; stages without an entry count
// one state.
RunShape shapeOf(const UserInput::Input& input, const std::vector<std::uint64_t>& statesPerStage);
// One run of a problem input (of an adaptive run: the intermediate points count), with the
// states of its models.
RunShape shapeOf(const ProblemInput& input);

// The estimate in stored values, saturating at the largest std::uint64_t.
std::uint64_t estimateStoredValues(const RunShape& run);
// Its parts in numbers, for one output: the user output, the run output beyond it, the working
// arrays and of them the reverse sweep's checkpoints.
struct EstimateParts
{
  std::uint64_t output = 0;
  std::uint64_t runOutput = 0;
  std::uint64_t working = 0;
  std::uint64_t checkpoints = 0;
};
EstimateParts estimateParts(const RunShape& run);
// The message that refuses a run whose estimate, with `alreadyHeld` values kept before it, is
// above maxStoredValues; empty when it fits. It names the field that contributes most (a plot
// grid, a control grid, numOfIntermPoints, the model's states or the constraints with
// sensitivities), the estimate and the budget.
std::string budgetExcess(const RunShape& run, std::uint64_t alreadyHeld = 0);

// The numbers a run output holds (trajectories, adjoints, parameter and constraint grids,
// sensitivities with their labels, the second-order output), of its history too.
std::uint64_t storedValues(const RuvoOutput::Output& output);

// Refuses with an InputException naming the field, its value and the limit:
// - numOfIntermPoints above maxIntermPoints;
// - a control grid that refinement may take beyond inputchecks::maxGridIntervals intervals;
// - an estimate above maxStoredValues.
// Called once before the models are loaded (statesPerStage empty: the grids alone) and once after.
void checkRunBudget(const UserInput::Input& input, const std::vector<std::uint64_t>& statesPerStage);
} // namespace runbudget
