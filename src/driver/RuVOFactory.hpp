#pragma once

#include <memory>

#include "foundation/RuvoObject.hpp"
#include "records/ProblemInput.hpp"

class RuVO;

// Builds the problem object of a problem input: a Simulation for problem kind 1, a
// DynamicOptimization for kind 0. Everything it builds gets the factory's logger.
class RuVOFactory : public RuvoObject
{
public:
  // RuvoException for a problem kind other than 0 and 1, for an adaptive strategy (those loops are
  // not part of this build) and for an integrator type that builds no integrator.
  std::shared_ptr<RuVO> createRuVOproblem(const ProblemInput& input);
};
