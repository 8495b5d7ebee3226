#pragma once

// The run budget's internals shared by its units (RunBudgetShape.cpp reads the inputs,
// RunBudgetEstimate.cpp counts, RunBudgetCheck.cpp refuses): saturating arithmetic, the names of
// fields, and the parts of an estimate.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "conversion/RunBudgetCheck.hpp"
#include "foundation/RunBudget.hpp"

namespace runbudget::detail
{
using U = std::uint64_t;

inline constexpr U kMax = std::numeric_limits<U>::max();

inline U add(U a, U b) { return a > kMax - b ? kMax : a + b; }
inline U mul(U a, U b) { return a != 0 && b > kMax / a ? kMax : a * b; }
inline U power2(int exponent) { return U{1} << std::clamp(exponent, 0, 62); }
inline U ceilDiv(U a, U b) { return a / b + (a % b != 0 ? 1 : 0); }

inline std::string stagePath(std::size_t s) { return "stages[" + std::to_string(s) + "]"; }

inline std::string named(const std::string& path, const std::string& name)
{
  return name.empty() ? path : path + " '" + name + "'";
}

// The field of grid g of a user input's parameter p of stage s.
std::string gridField(std::size_t s, std::size_t p, const UserInput::ParameterInput& parameter, std::size_t g);

// The model's states, as the field that a share they make is named by.
std::string modelStates(const StageShape& stage, const std::string& path);

bool adaptiveRun(const UserInput::Input& input);

// The most runs the adaptive loops may make (the grid loop up to the largest maxAdaptSteps, the
// structure loop up to the largest maxStructureSteps, adapt-structure both in turn); 1 for every
// other run.
U runsKept(const UserInput::Input& input);

U gridIntervals(const UserInput::ParameterGridInput& grid);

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
  U modelStates = 0;
  // The columns of the checkpoints summed over the grid steps; the checkpoints.
  U checkpointColumns = 0;
  U checkpoints = 0;
  std::string largest; // the source of the most grid points (or the states), with its value
  // The bytes of one output of the stage (with its run output), and of its working arrays.
  U outputBytes() const
  {
    return add(add(mul(trajectories, bytesPerStoredValue), mul(sensitivities, bytesPerSensitivityNumber)),
               add(mul(secondOrder, bytesPerSecondOrderNumber), mul(runOutput, bytesPerRunOutputNumber)));
  }
  U workingBytes() const
  {
    return add(add(mul(coupling, bytesPerWorkingNumber), mul(checkpoints, bytesPerCheckpointNumber)),
               mul(modelStates, bytesPerModelState));
  }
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
  // In bytes, with `outputs` outputs kept.
  U bytes(U outputs) const;
  U total(U outputs) const { return ceilDiv(bytes(outputs), bytesPerStoredValue); }
};

// Bytes in stored values, rounded up.
inline U storedValuesOf(U bytes) { return ceilDiv(bytes, bytesPerStoredValue); }

// The outputs a run keeps: an adaptive run's of each run beside its result.
inline U outputsKept(const RunShape& run) { return run.history ? add(run.runs, 1) : run.runs; }

RunEstimate estimateRun(const RunShape& run);
} // namespace runbudget::detail
