#pragma once

#include "adaptation/GridRefinementInterface.hpp"
#include "adaptation/SignalAnalysis.hpp"
#include "records/FactoryInput.hpp"

#include <map>
#include <string>
#include <vector>

// Refinement by wavelet analysis of the control profile (Haar for piecewise-constant grids, hat
// functions for piecewise-linear grids).
class GridRefinementWaveletBased : public GridRefinementInterface
{
public:
  // Throws std::invalid_argument for options outside their range (see SignalAnalysis).
  explicit GridRefinementWaveletBased(FactoryInput::OptionsWaveletRefinemet options);
  ~GridRefinementWaveletBased() override;

  void obtainNewMesh(const std::vector<double>& grid, const std::vector<double>& values) override;
  int getType() const override;
  // The wavelet method uses no switching function.
  void addData(std::map<double, double>& data) override;
  std::vector<double> getRefinedGrid() const override;
  // One value per interval for a piecewise-constant grid, one per point otherwise.
  std::vector<double> getRefinedValues() const override;
  // Writes the grid indices and their coefficients of the last analysis; throws
  // std::runtime_error when the file cannot be written.
  void writeOutput(std::string fileName) const override;

private:
  SignalAnalysis m_analysis;
};
