#pragma once

#include "adaptation/GridRefinementInterface.hpp"
#include "foundation/RuvoObject.hpp"
#include "records/FactoryInput.hpp"

#include <memory>

// Builds the refinement method of one control grid from its adaptation input.
class GridRefinementFactory : public RuvoObject
{
public:
  // adaptType 0: GridRefinementWaveletBased from adaptWave; 1: GridRefinementSWBased from
  // swAdapt; the new object receives this factory's logger. Any other adaptType gives an empty
  // pointer, which the caller must refuse. Throws std::invalid_argument for options outside
  // their range (a refinement level below 0 or above 20, a negative refinement depth).
  std::shared_ptr<GridRefinementInterface>
  createRefinementInterface(const FactoryInput::AdaptationInput& input) const;
};
