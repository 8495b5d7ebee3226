#pragma once

#include "foundation/RuvoObject.hpp"

#include <map>
#include <string>
#include <vector>

// A control-grid refinement method. Grids are in normalized time (first point 0, last point 1,
// strictly ascending); a piecewise-constant grid carries one value per interval, a
// piecewise-linear grid one value per point.
//
// Calling order for one refinement: addData (switching-function method only), obtainNewMesh,
// getRefinedGrid, getRefinedValues. An object may be reused for the next adaptation step.
class GridRefinementInterface : public RuvoObject
{
public:
  ~GridRefinementInterface() override;

  // Computes the refined grid and values from the present grid and its values.
  virtual void obtainNewMesh(const std::vector<double>& grid, const std::vector<double>& values) = 0;
  // 0 wavelet method, 1 switching-function method.
  virtual int getType() const = 0;
  // Switching-function samples: normalized interval midpoint -> value.
  virtual void addData(std::map<double, double>& data) = 0;
  virtual std::vector<double> getRefinedGrid() const = 0;
  virtual std::vector<double> getRefinedValues() const = 0;
  // Writes a report of the last analysis to the named file.
  virtual void writeOutput(std::string fileName) const = 0;
};
