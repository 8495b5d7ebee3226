#pragma once

#include <string>
#include <utility>
#include <vector>

// Wavelet analysis of a control profile on the dyadic grid of 2^maxLevel intervals of [0, 1].
//
// Coefficient indices count from 1 and follow the storage order of the transforms: Haar (type 1)
// has index 1 for the scaling coefficient and indices 2^(L-1)+1 ... 2^L for level L; hat (type 2)
// has indices 1, 2, 3 for the times 0, 0.5, 1 and 2^(L-1)+2 ... 2^L+1 for level L >= 2. Within a
// level the indices ascend with time.
class SignalAnalysis
{
public:
  enum LayerDirection : int
  {
    HORIZONTAL = 0,
    VERTICAL = 1,
    DIRECT = 2
  };

  // Largest accepted refinement level (2^20 finest intervals) and refinement depth.
  static constexpr int kMaxLevelLimit = 20;
  static constexpr int kMaxDepthLimit = 20;

  // Throws std::invalid_argument for a wavelet type other than 1 and 2, a level outside
  // 0 ... 20 or a depth outside 0 ... 20.
  SignalAnalysis(int waveletType, double upperBound, double lowerBound,
                 std::vector<int> eliminatedIndices, int maxLevel, int minLevel, int horDepth,
                 int verDepth, double etres, double epsilon);

  void setDimensions();

  // The whole analysis: refined grid and values from the grid and its values (one per interval
  // for Haar, one per point for hat). Throws std::invalid_argument for a grid that is not
  // ascending within [0, 1] or values that do not fit it, std::runtime_error when a transform
  // refuses the data.
  void obtainNewMesh(std::vector<double> grid, std::vector<double> values);

  std::vector<double> roundOntoWaveletGrid(const std::vector<double>& grid) const;
  std::vector<double> createFinestMesh() const;
  std::vector<double> transformTimeToWaveletScale(const std::vector<double>& points,
                                                  const std::vector<double>& values) const;
  std::vector<int> eliminateWavelets(std::vector<double>& coefficients,
                                     const std::vector<int>& indices);
  std::vector<int> getBoundaryIndices(const std::vector<int>& gridIndices,
                                      const std::vector<int>& eliminated) const;
  int getNumNonZeroEntriesInBoundary(const std::vector<double>& coefficients,
                                     const std::vector<int>& indices) const;
  void approximateSignal(const std::vector<double>& values, const std::vector<int>& indices,
                         int numNonZero, std::vector<double>& outValues,
                         std::vector<int>& outIndices) const;
  std::vector<int> getSignificantWavelets(const std::vector<int>& approxIndices,
                                          const std::vector<int>& gridIndices,
                                          const std::vector<int>& keptIndices) const;
  void setRefinedGridandValues(const std::vector<int>& indices, const std::vector<double>& points,
                               const std::vector<double>& values);
  std::vector<double> getRefinedGrid() const;
  std::vector<double> getRefinedValues() const;
  int getWaveletType() const;
  // Grid indices and their coefficients (before elimination) of the last analysis. Throws
  // std::runtime_error when the file cannot be written.
  void printWavelet(std::string fileName) const;

  // Index calculus: finest-grid position k (time k / 2^maxLevel) <-> coefficient index.
  int gridPointsToIndicesHaar(int position) const;
  int gridPointsToIndicesHut(int position) const;
  // Ascending indices of the grid times (duplicates stay).
  std::vector<int> gridPointsToIndices(const std::vector<double>& times) const;
  std::vector<double> indicesToGridPointsHaar(const std::vector<int>& indices) const;
  std::vector<double> indicesToGridPointsHut(const std::vector<int>& indices) const;
  std::vector<double> indicesToGridPoints(const std::vector<int>& indices) const;

  // Neighbours: vertical are the children on the next finer level, horizontal the adjacent
  // indices on the same level.
  std::vector<int> getVerticalNeighborsHaar(int index) const;
  std::vector<int> getVerticalNeighborsHut(int index) const;
  std::vector<int> getVerticalNeighbors(int index) const;
  std::vector<int> getHorizontalNeighborsHaar(int index) const;
  std::vector<int> getHorizontalNeighborsHut(int index) const;
  std::vector<int> getHorizontalNeighbors(int index) const;
  std::vector<int> getDirectNeighbors(int index) const;
  std::vector<int> getNextLayerIndices(const std::vector<int>& indices,
                                       LayerDirection direction) const;
  // Concatenation of the neighbour layers grown from indices, without indices beyond the finest
  // grid.
  std::vector<int> getNeighborsForSeveralLayers(const std::vector<int>& indices) const;
  // a, followed by the entries of b that a does not hold.
  std::vector<int> uniteNeighbors(const std::vector<int>& a, const std::vector<int>& b) const;
  // 1 ... numMinimumPoints followed by the entries of the ascending list beyond its leading run of
  // entries <= numMinimumPoints.
  std::vector<int> fillToMinimumGrid(const std::vector<int>& indices) const;

  int getNumFinestPoints() const { return m_numFinestPoints; }
  int getNumFinestIntervals() const { return m_numFinestIntervals; }
  int getNumMinimumPoints() const { return m_numMinimumPoints; }
  double getFinestStep() const { return m_finestStep; }
  const std::vector<int>& getEliminatedIndices() const { return m_eliminatedIndices; }
  const std::vector<int>& getGridIndices() const { return m_gridIndices; }
  const std::vector<double>& getGridCoefficients() const { return m_gridCoefficients; }

private:
  std::vector<double> m_refinedGrid;
  std::vector<double> m_refinedValues;
  int m_waveletType;
  int m_maxLevel;
  int m_minLevel;
  std::vector<int> m_eliminatedIndices;
  double m_finestStep = 0.0;
  int m_numFinestPoints = 0;
  int m_numMinimumPoints = 0;
  int m_numFinestIntervals = 0;
  int m_verDepth;
  int m_horDepth;
  double m_epsilon;
  double m_etres;
  double m_upperBound;
  double m_lowerBound;
  std::vector<double> m_gridCoefficients;
  std::vector<int> m_gridIndices;
};

// True when the first pair's magnitude (second member) is the smaller one.
bool comparator(const std::pair<int, double>& a, const std::pair<int, double>& b);
