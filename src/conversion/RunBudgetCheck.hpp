#pragma once

// The storage a run will need, estimated before anything large is allocated, and the refusal of
// inputs beyond runbudget::maxStoredValues.
//
// Counted per stage (an upper estimate; points that several sources share count once per source):
// - grid points: 1 + the intervals of every parameter grid (times its pcresolution); the plot grid
//   (plotGridResolution + 1 points, plus explicitPlotGrid); one point per point or endpoint
//   constraint; for an adaptive run with path constraints, the intermediate points of the
//   violation check (control grid points times numOfIntermPoints);
// - trajectory values: grid points x states x 2 (every state has its adjoint trajectory in the
//   output, zeros when no adjoints are computed);
// - sensitivities (every mode but a zeroth-order simulation): recorded constraint values (a path
//   constraint at every control grid point, the others and the objective once, the continuity
//   constraints of multiple shooting) x the parameters with sensitivities of this and every
//   earlier stage;
// - an adaptive run keeps the output of each of its runs: the values above times the most runs its
//   loops may make. Grids that refinement enlarges are counted when they are made: the adaptive
//   loops stop refining when the next run would not fit the budget beside the runs kept so far.
// The largest refinement the options allow (a wavelet grid reaches 2^maxRefinementLevel intervals;
// a switching-function grid at most doubles per refinement and gains fewer than
// 2^maxRefinementLevel intervals per refinement) is held to the limit of control grids.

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

// What the estimate reads of a run, from a user input or from the problem input of an adaptive
// run's next step.
struct GridShape
{
  std::string field; // "stages[0].integrator.parameters[1] 'u': grids[0]"
  std::uint64_t intervals = 0;
  std::uint64_t pcresolution = 1;
  bool linear = false;
  bool sensitive = false;
};

struct StageShape
{
  std::string model;
  std::uint64_t states = 1;
  bool statesKnown = false;
  std::vector<GridShape> grids;
  // Parameters with sensitivities that have no grid (time-invariant ones, initial values, the
  // duration).
  std::uint64_t scalarParameters = 0;
  std::uint64_t plotGridResolution = 1;
  std::uint64_t explicitPlotPoints = 0;
  std::uint64_t pathConstraints = 0;
  std::uint64_t otherConstraints = 0;
  bool treatObjective = false;
};

struct RunShape
{
  std::vector<StageShape> stages;
  bool sensitivities = false;
  // Multiple shooting adds initial values and continuity constraints of every state between
  // stages (a problem input lists them already).
  bool shootingNodes = false;
  bool intermediatePoints = false;
  std::uint64_t intermPoints = 1;
  std::uint64_t runs = 1;
};

// `statesPerStage[s]` is the number of states of stage s's model; stages without an entry count
// one state.
RunShape shapeOf(const UserInput::Input& input, const std::vector<std::uint64_t>& statesPerStage);
// One run of a problem input (of an adaptive run: the intermediate points count), with the
// states of its models.
RunShape shapeOf(const ProblemInput& input);

// The estimate in stored values, saturating at the largest std::uint64_t.
std::uint64_t estimateStoredValues(const RunShape& run);
// The message that refuses a run whose estimate, with `alreadyHeld` values kept before it, is
// above maxStoredValues; empty when it fits. It names the field that contributes most (a plot
// grid, a control grid, numOfIntermPoints, the model's states or the constraints with
// sensitivities), the estimate and the budget.
std::string budgetExcess(const RunShape& run, std::uint64_t alreadyHeld = 0);

// The values a run output holds: trajectories, adjoints and sensitivities, of its history too.
std::uint64_t storedValues(const RuvoOutput::Output& output);

// Refuses with an InputException naming the field, its value and the limit:
// - numOfIntermPoints above maxIntermPoints;
// - a control grid that refinement may take beyond inputchecks::maxGridIntervals intervals;
// - an estimate above maxStoredValues.
// Called once before the models are loaded (statesPerStage empty: the grids alone) and once after.
void checkRunBudget(const UserInput::Input& input, const std::vector<std::uint64_t>& statesPerStage);
} // namespace runbudget
