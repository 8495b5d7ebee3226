#pragma once

#include <memory>

#include "foundation/RuvoObject.hpp"
#include "records/ProblemInput.hpp"

class RuVO;

// Builds the problem object of a problem input: a Simulation for problem kind 1; for kind 0 a
// DynamicOptimization, or for the adaptive strategies ADAPTATION (1), STRUCTURE_DETECTION (2) and
// ADAPT_STRUCTURE (3) the loops RuvoGridAdaptation, RuvoStructureDetection and
// RuvoAdaptStructure. Everything it builds gets the factory's logger.
class RuVOFactory : public RuvoObject
{
public:
  // RuvoException for a problem kind other than 0 and 1, for an adaptive strategy outside 0 to 3
  // and for an integrator type that builds no integrator.
  std::shared_ptr<RuVO> createRuVOproblem(const ProblemInput& input);
};
