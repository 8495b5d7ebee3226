#pragma once

// What one run may hold. Inputs and models are checked against it before anything large is
// allocated (conversion/RunBudgetCheck.hpp says what is counted).

#include <cstdint>

namespace runbudget
{
// The most numbers a run may store for its output: every number of the user output (the values of
// every state and of its adjoint with their time points, the parameter and constraint grids, the
// sensitivities with their labels, the second-order output), over every run an adaptive strategy
// keeps, with what the run holds beside it at its cost against such a number. A run at the budget
// peaks at about 1.3 GB when trajectories fill it, at about 3 GB when sensitivities do (the
// output is copied into the user output and rendered as its JSON document).
inline constexpr std::uint64_t maxStoredValues = 8000000;

// Every state and its adjoint are stored with their time points at two points at least (the
// start and the end of the stage).
inline constexpr std::uint64_t maxModelStates = maxStoredValues / 8;
} // namespace runbudget
