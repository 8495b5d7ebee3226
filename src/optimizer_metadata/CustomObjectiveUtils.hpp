#pragma once

// Penalty functions of the custom objective.

#include "optimizer_metadata/ADGraph.hpp"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace CustomObjectiveUtils
{

// (variable name, grid index) -> parameterization values of that grid; an empty function means
// the stage has no parameter penalty.
using ParameterPenaltyFunction = std::function<had::AReal(
    std::map<std::pair<std::string, unsigned>, std::vector<had::AReal>>, had::ADGraph *)>;

// state name -> sampled values of that state; an empty function means the stage has no state
// penalty.
using StatePenaltyFunction =
    std::function<had::AReal(std::map<std::string, std::vector<had::AReal>>, had::ADGraph *)>;

} // namespace CustomObjectiveUtils
