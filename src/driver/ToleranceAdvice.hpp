#pragma once

#include <string>

#include "records/UserInput.hpp"

// Whether an optimization's tolerance can be met with the gradients its integrator's tolerances
// give. Gradients of an integration at tolerance e are good to about e, so Ipopt's stationarity
// tolerance "tol" is supported down to about 10 e (measured on small control problems, see the
// table of matching tolerances in docs/python.md); far below, Ipopt runs to its iteration limit.

// The warning logged before an Ipopt optimization whose "tol" lies far below what the
// integrator's tolerances support (a hundredfold or more): names both options and what to set.
// Empty for every other run, and for options that are no numbers (the run refuses those itself).
std::string toleranceWarning(const UserInput::Input& input);

// The message of a run that ended TOO_MANY_ITERATIONS: the optimizer's limit and the likely cause,
// a tolerance the integrator does not support or else the limit itself.
std::string tooManyIterationsMessage(const UserInput::Input& input);
