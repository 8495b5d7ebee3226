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
// Each kind of number is counted at what it costs at the run's peak (its copies in the run output, the
// user output and the JSON document's formatter, the document's tree and its text), against a
// trajectory number (runbudget::bytesPerStoredValue): a sensitivity value or label, a number of the
// second-order output, a number of the run output beyond the user output (the sensitivities of the
// initial values that multiple shooting adds, to those of every earlier shooting node), and the
// working arrays, each counted as the run allocates it:
// - the sensitivity matrices of an integration, the states' to the parameters it carries: 18 in the
//   forward extrapolation (its table of 12, 4 work arrays, the initial and the returned ones), 50
//   when the backward steps carry sensitivities (the extrapolation's 17, 13 sub-step copies, 20
//   checkpoints); when the reverse sweep gives the gradients, the forward sweep integrates the
//   states alone: 3 initial sensitivity matrices and 21 copies of the adjoints, a column per
//   recorded value and one more, with their derivatives to the parameters (the backward
//   extrapolation's table of 12, its 4 work arrays, the adjoints it integrates and returns, the
//   sweep's adjoints of the grid point and of the step, the stage's), and its 13 sub-step states;
//   every shooting node's, as if all ran at once, so that the estimate is the same on every machine;
// - the reverse sweep's checkpoint of every grid step with its sensitivities, at what it costs
//   resident (freed checkpoints leave their pages to the allocator);
// - the recorded values' sensitivities to the parameters of earlier stages, the second-order blocks;
// - each stage's model object, by its states.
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
// What a number costs at the run's peak, in bytes, by its kind (a trajectory number costs
// runbudget::bytesPerStoredValue): a sensitivity value or the label of a row or column of its
// record, a number of the second-order output, a number of the run output beyond the user output,
// a checkpoint's number and a number of the other working arrays.
inline constexpr std::uint64_t bytesPerSensitivityNumber = 520;
inline constexpr std::uint64_t bytesPerSecondOrderNumber = 120;
inline constexpr std::uint64_t bytesPerRunOutputNumber = 80;
inline constexpr std::uint64_t bytesPerCheckpointNumber = 16;
inline constexpr std::uint64_t bytesPerWorkingNumber = 8;
// What a model object holds per state (names, the Jacobian's structure and colouring), per stage.
inline constexpr std::uint64_t bytesPerModelState = 1536;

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
  // The backward steps of a reverse sweep carry the sensitivities (error-controlled ones, and fast
  // ones at second order).
  bool backwardSensitivities = false;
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

// The estimate in stored values (its bytes over runbudget::bytesPerStoredValue, rounded up),
// saturating at the largest std::uint64_t.
std::uint64_t estimateStoredValues(const RunShape& run);
// Its parts in numbers of each kind, for one output: of the user output the trajectories with the
// parameter and constraint grids, the sensitivities with their labels and the second-order output;
// the run output beyond it; the working arrays and of them the reverse sweep's checkpoints.
struct EstimateParts
{
  std::uint64_t trajectories = 0;
  std::uint64_t sensitivities = 0;
  std::uint64_t secondOrder = 0;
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

// What a run output holds (trajectories, adjoints, parameter and constraint grids, sensitivities
// with their labels, the second-order output, of its history too) in stored values, each kind at
// its cost.
std::uint64_t storedValues(const RuvoOutput::Output& output);

// Refuses with an InputException naming the field, its value and the limit:
// - numOfIntermPoints above maxIntermPoints;
// - a control grid that refinement may take beyond inputchecks::maxGridIntervals intervals;
// - an estimate above maxStoredValues.
// Called once before the models are loaded (statesPerStage empty: the grids alone) and once after.
void checkRunBudget(const UserInput::Input& input, const std::vector<std::uint64_t>& statesPerStage);
} // namespace runbudget
