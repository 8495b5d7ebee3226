#pragma once

// What one run may hold. Inputs and models are checked against it before anything large is
// allocated (conversion/RunBudgetCheck.hpp says what is counted).

#include <cstdint>

namespace runbudget
{
// What a stored value stands for: the bytes a trajectory number costs at the run's peak, in the run
// output, the user output, the JSON document's formatter and the document itself (its tree and
// its text). Every other kind of number is counted at its own cost against it.
inline constexpr std::uint64_t bytesPerStoredValue = 250;

// The most stored values a run may hold: every number of the user output (the values of every
// state and of its adjoint with their time points, the parameter and constraint grids, the
// sensitivities with their labels, the second-order output), over every run an adaptive strategy
// keeps, with what the run holds beside it, each kind at its cost: a run at the budget peaks at
// about maxStoredValues x bytesPerStoredValue bytes, 2 GB.
inline constexpr std::uint64_t maxStoredValues = 8000000;

// Every state and its adjoint are stored with their time points at two points at least (the
// start and the end of the stage).
inline constexpr std::uint64_t maxModelStates = maxStoredValues / 8;
} // namespace runbudget
