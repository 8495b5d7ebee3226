#pragma once

// Checks of a whole user input before anything is converted: values that no conversion step can
// turn into a sound problem. Each refusal is an InputException whose message names the field by
// its path in the input (for example "stages[0].integrator.parameters[1]"), the variable's name
// where it has one, and the offending values.

#include "foundation/Logger.hpp"
#include "records/UserInput.hpp"

namespace inputchecks
{
// The largest control grid and plot grid an input may ask for: far above the sizes in use, far
// below what exhausts a machine.
constexpr unsigned long maxGridIntervals = 1000000;
constexpr unsigned long maxPlotGridPoints = 10000000;
// The most runs an adaptive loop may be asked for (maxAdaptSteps of a grid, maxStructureSteps of
// a stage): every run is a whole optimization, and the loops keep the history of all of them.
constexpr unsigned maxAdaptiveSteps = 100;

// Refuses, at the first offending field:
// - an enumeration value outside its enumeration;
// - a NaN bound (an infinite bound means no bound), a start value or scaling that is not a finite
//   number, a time of a constraint or plot grid that is not finite;
// - a lower bound above its upper bound, of a constraint or of a decision variable;
// - a control grid of more than maxGridIntervals intervals, a plot grid of more than
//   maxPlotGridPoints points;
// - in an adaptive run (a strategy other than NOADAPTATION): an adaptation threshold, an
//   intermediate constraint violation tolerance, a wavelet etres or epsilon or a
//   switching-function includeTol that is not a finite number of at least 0, a negative wavelet
//   refinement level or a minimum level above the maximum, and maxAdaptSteps or
//   maxStructureSteps above maxAdaptiveSteps;
// - a stage whose model is an FMU in a run of order SECOND_REVERSE (refuseSecondOrderOfFmus).
void checkInputValues(const UserInput::Input& input);

// Refuses a run of order SECOND_REVERSE over a stage whose model is an FMU, which gives first
// derivatives only, naming the stage and the FMU.
void refuseSecondOrderOfFmus(const UserInput::Input& input);

// For an optimization run (single or multiple shooting), a WARNING on channel 0 for every decision variable whose start value
// lies outside its bounds (the optimizer moves it inside), naming the parameter.
void warnStartValuesOutsideBounds(const UserInput::Input& input, Logger& logger);
} // namespace inputchecks
