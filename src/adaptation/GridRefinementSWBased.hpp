#pragma once

#include "adaptation/GridRefinementInterface.hpp"
#include "records/FactoryInput.hpp"

#include <map>
#include <string>
#include <vector>

// Bisection of a control grid driven by the switching function sampled at the interval midpoints:
// intervals at a bound merge with equal neighbours and split at arc borders (on a piecewise-
// constant grid both intervals beside a border between the two bounds, since the switch may lie
// in either), interior intervals split wherever the switching function is not negligible.
class GridRefinementSWBased : public GridRefinementInterface
{
public:
  // Throws std::invalid_argument when maxRefinementLevel lies outside 0 ... 20.
  explicit GridRefinementSWBased(FactoryInput::SWAdaptationInput input);
  ~GridRefinementSWBased() override;

  // Throws std::invalid_argument when the number of values does not fit the grid.
  void obtainNewMesh(const std::vector<double>& grid, const std::vector<double>& values) override;
  int getType() const override;
  void addData(std::map<double, double>& data) override;
  std::vector<double> getRefinedGrid() const override;
  std::vector<double> getRefinedValues() const override;
  void writeOutput(std::string fileName) const override;

private:
  double m_includeTol;
  int m_maxRefinementLevel;
  double m_upperBound;
  double m_lowerBound;
  int m_isPiecewiseLinear;
  std::vector<double> m_grid;
  std::vector<double> m_values;
  std::map<double, double> m_switchingFunction;
};
