#pragma once

#include <cstddef>
#include <vector>

namespace Zolt {

// What one forward call of the step routine computed, kept for the backward step of the same
// grid step: the time, the states (and sensitivities, entry (i, p) at p * n + i) at the start of
// every accepted step, and each step's signed size and last extrapolation row. The backward step
// transposes these steps instead of integrating the grid step forward again: the same steps,
// bit for bit, when the backward core follows the same policy strategy and solves without KLU,
// whose refactorizations depend on the factorizations before them.
struct ForwardPass
{
  // Set by the owner before the call: the policy strategy the backward step will follow (-1:
  // record nothing), whether it carries sensitivities, and how many values the record may hold.
  int strategy = -1;
  bool withSensitivities = false;
  std::size_t limit = 0;
  // Set by the call: recording while every step so far is held; complete when the call reached
  // its end with every accepted step held.
  bool recording = false;
  bool complete = false;
  std::size_t numStates = 0;
  std::size_t numSensitivityValues = 0;
  std::vector<double> times;
  std::vector<double> stepSizes;
  std::vector<int> rows;
  std::vector<double> states;
  std::vector<double> sensitivities;

  std::size_t steps() const { return stepSizes.size(); }
  // Values held (times, states and sensitivities).
  std::size_t size() const { return times.size() + states.size() + sensitivities.size(); }
  // Empties the record for a call with n states and the given number of sensitivity values, the
  // storage kept.
  void begin(std::size_t n, std::size_t sensitivityValues)
  {
    recording = strategy >= 0;
    complete = false;
    numStates = n;
    numSensitivityValues = withSensitivities ? sensitivityValues : 0;
    times.clear();
    stepSizes.clear();
    rows.clear();
    states.clear();
    sensitivities.clear();
  }
  // Gives up recording the call (what is held stays unused).
  void abandon() { recording = false; }
  // Whether the start of one more step fits the limit.
  bool fitsAnotherStep() const { return size() + 1 + numStates + numSensitivityValues <= limit; }
};

}  // namespace Zolt
