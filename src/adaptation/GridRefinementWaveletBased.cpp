/*
 * Fits SignalAnalysis to the refinement interface: the constructor unpacks the options into it,
 * obtainNewMesh runs the analysis, and the getters and the report read its last result.
 */
#include "adaptation/GridRefinementWaveletBased.hpp"

GridRefinementWaveletBased::GridRefinementWaveletBased(
    FactoryInput::OptionsWaveletRefinemet options)
    : m_analysis(options.approximationType, options.upperBound, options.lowerBound,
                 std::move(options.boundaryIndices), options.maxRefinementLevel,
                 options.minRefinementLevel, options.horRefinementDepth,
                 options.verRefinementDepth, options.etres, options.epsilon)
{
}

GridRefinementWaveletBased::~GridRefinementWaveletBased() = default;

void GridRefinementWaveletBased::obtainNewMesh(const std::vector<double>& grid,
                                               const std::vector<double>& values)
{
  m_analysis.obtainNewMesh(grid, values);
}

int GridRefinementWaveletBased::getType() const
{
  return 0;
}

// Left empty so that callers can treat both refinement methods alike.
void GridRefinementWaveletBased::addData(std::map<double, double>& /*data*/) {}

std::vector<double> GridRefinementWaveletBased::getRefinedGrid() const
{
  return m_analysis.getRefinedGrid();
}

std::vector<double> GridRefinementWaveletBased::getRefinedValues() const
{
  std::vector<double> values = m_analysis.getRefinedValues();
  // For wavelet type 1, the piecewise-constant case, the analysis holds one value more than there
  // are intervals. The last is dropped here, so 9 values become 8; the empty check protects
  // pop_back.
  if (m_analysis.getWaveletType() == 1 && !values.empty()) {
    values.pop_back();
  }
  return values;
}

void GridRefinementWaveletBased::writeOutput(std::string fileName) const
{
  m_analysis.printWavelet(std::move(fileName));
}
