#pragma once

#include <map>
#include <vector>

#include "foundation/Array.hpp"

// Constraint values and gradients of one stage at one grid point. The per-constraint lists are
// parallel; gradients are constraint-major (entry i * numSensParams + k).
struct SavedOptDataStruct
{
  unsigned numSensParams = 0;
  double time = 0.0;
  std::vector<int> esoIndices;
  std::vector<unsigned> stateIndices;
  std::vector<unsigned> sensParamIndices;
  std::vector<int> decVarIndices;
  std::vector<unsigned> constraintPositions;
  std::vector<double> lagrangeMultipliers;
  utils::Array<double> values{0u};
  utils::Array<double> gradients{0u};
};

// Key of the first record (ascending time index) whose time lies within 1e-12 of t;
// 4294967295 when there is none.
unsigned findTimeIndex(const std::map<unsigned, SavedOptDataStruct>& records, double t);
