#pragma once

// What one run may hold. Inputs and models are checked against it before anything large is
// allocated (conversion/RunBudgetCheck.hpp says what is counted).

#include <cstdint>

namespace runbudget
{
// The most numbers a run may store for its output: the values of every state and of its adjoint at
// every grid point, and the sensitivities of the recorded constraint values, over every run an
// adaptive strategy keeps. A run at the budget peaks at about 1.3 GB (the output is copied into the
// user output and rendered as its JSON document, some 90 bytes a number).
inline constexpr std::uint64_t maxStoredValues = 4000000;

// Every state and its adjoint are stored at two points at least (the start and the end of the
// stage).
inline constexpr std::uint64_t maxModelStates = maxStoredValues / 4;
} // namespace runbudget
