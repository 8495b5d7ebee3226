#pragma once

// Penalty functions of the custom objective as the problem input records hold them. A penalty
// makes the given tape active, builds its result from the inputs with the tape's operations and
// leaves the tape otherwise as it is. An empty function means "no penalty". The records only
// store and copy these functions; the tape and its active scalar are declared here and defined
// by the custom objective.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace had
{
struct AReal;
struct ADGraph;
} // namespace had

namespace CustomObjectiveUtils
{

// (control name, grid index) -> one scalar per user parameter of that grid, in grid order.
using ParameterPenaltyInputs = std::map<std::pair<std::string, unsigned>, std::vector<had::AReal>>;
// state name -> one scalar per sample index, in request order.
using StatePenaltyInputs = std::map<std::string, std::vector<had::AReal>>;

using ParameterPenaltyFunction = std::function<had::AReal(ParameterPenaltyInputs, had::ADGraph*)>;
using StatePenaltyFunction = std::function<had::AReal(StatePenaltyInputs, had::ADGraph*)>;

} // namespace CustomObjectiveUtils
