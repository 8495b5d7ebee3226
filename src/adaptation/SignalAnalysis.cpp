// The wavelet analysis of a control profile: transform, elimination, selection, refined grid.
#include "adaptation/SignalAnalysis.hpp"

#include "adaptation/WaveletTransforms.hpp"
#include "foundation/UtilityFunctions.hpp"
#include "reporting/JsonEncoding.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

// Refines a control profile by the size of its wavelet coefficients. obtainNewMesh drives the
// work: it rounds the grid onto the finest mesh, transforms the profile, drops small coefficients,
// picks the strongest ones at the boundary of the index set and adds their neighbours, then turns
// the indices back into times and clipped values. Wavelet indices count from 1, so index i belongs
// to coefficient i - 1. Type 1 is the Haar case with one value per interval, type 2 the hat case
// with one value per point. The getters and printWavelet return what the last obtainNewMesh call
// stored.
void sortUnique(std::vector<int>& v)
{
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Grid times ascending within [0, 1], at least two of them, with one value per interval (Haar)
// or per point (hat).
void checkGridAndValues(int waveletType, const std::vector<double>& grid,
                        const std::vector<double>& values)
{
  if (grid.size() < 2) {
    throw std::invalid_argument("wavelet refinement: the grid has " + std::to_string(grid.size()) +
                                " points, at least 2 are needed");
  }
  for (size_t i = 0; i < grid.size(); ++i) {
    const double t = grid[i];
    // The negated form also rejects NaN, for which both comparisons are false.
    if (!(t >= 0.0 && t <= 1.0)) {
      throw std::invalid_argument("wavelet refinement: grid point " + std::to_string(i) +
                                  " lies outside the normalized interval [0, 1]");
    }
    // Equal neighbours are rejected too, since an interval between them would have no width.
    if (i > 0 && !(grid[i - 1] < t)) {
      throw std::invalid_argument("wavelet refinement: grid point " + std::to_string(i) +
                                  " does not ascend from its predecessor");
    }
  }
  // Five grid points need four values in the Haar case and five in the hat case.
  const size_t expected = (waveletType == 1) ? grid.size() - 1 : grid.size();
  if (values.size() != expected) {
    throw std::invalid_argument("wavelet refinement: a grid of " + std::to_string(grid.size()) +
                                " points needs " + std::to_string(expected) + " values (" +
                                (waveletType == 1 ? "piecewise constant" : "piecewise linear") +
                                "), got " + std::to_string(values.size()));
  }
}

} // namespace

void SignalAnalysis::obtainNewMesh(std::vector<double> grid, std::vector<double> values)
{
  // This must come first, because the later steps only test for type 1 and would treat any other
  // number as the hat case.
  if (m_waveletType != 1 && m_waveletType != 2) {
    throw std::logic_error("unknown wavelet type");
  }
  checkGridAndValues(m_waveletType, grid, values);
  const std::vector<double> points = roundOntoWaveletGrid(grid);
  // A piecewise-constant table is read at every grid point: a point rounded onto 1.0 takes the
  // value of the last interval.
  if (m_waveletType == 1) {
    values.push_back(values.back());
  }
  // The original profile is read at the rounded times, so that points and values match in number
  // even when rounding has merged some of the grid points.
  const std::vector<double> fine =
      utils::interp(grid.data(), values.data(), static_cast<int>(grid.size()), points.data(),
                    static_cast<int>(points.size()), m_waveletType);
  const std::vector<int> gridIndices = gridPointsToIndices(points);
  std::vector<double> coefficients = transformTimeToWaveletScale(points, fine);

  // The coefficients are saved before the elimination sets some of them to zero, so printWavelet
  // shows the values as transformed.
  m_gridCoefficients.clear();
  m_gridCoefficients.reserve(gridIndices.size());
  for (int i : gridIndices) {
    m_gridCoefficients.push_back(coefficients.at(static_cast<size_t>(i - 1)));
  }
  m_gridIndices = gridIndices;

  // The order matters: this call zeroes small coefficients in place and extends
  // m_eliminatedIndices, and the boundary search and the count of nonzero entries below depend on
  // both.
  const std::vector<int> kept = eliminateWavelets(coefficients, gridIndices);
  const std::vector<int> boundary = getBoundaryIndices(gridIndices, m_eliminatedIndices);
  const int numNonZero = getNumNonZeroEntriesInBoundary(coefficients, boundary);
  std::vector<double> boundaryValues;
  boundaryValues.reserve(boundary.size());
  for (int i : boundary) {
    boundaryValues.push_back(coefficients.at(static_cast<size_t>(i - 1)));
  }
  std::vector<double> approxValues;
  std::vector<int> approxIndices;
  approximateSignal(boundaryValues, boundary, numNonZero, approxValues, approxIndices);
  const std::vector<int> significant = getSignificantWavelets(approxIndices, gridIndices, kept);
  setRefinedGridandValues(significant, points, fine);
}

std::vector<double> SignalAnalysis::roundOntoWaveletGrid(const std::vector<double>& grid) const
{
  // In the Haar case the last grid point only closes the last interval and has no coefficient of
  // its own, so it is left out.
  const size_t count = (m_waveletType == 1 && !grid.empty()) ? grid.size() - 1 : grid.size();
  std::vector<double> points;
  points.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const double scaled = grid[i] / m_finestStep;
    int c = static_cast<int>(scaled);
    // Halves round up. With a finest step of 1/8 and 8 intervals, 0.3 scales to 2.4 and becomes
    // 0.25, while 0.32 scales to 2.56 and becomes 0.375.
    if (scaled - c >= 0.5) {
      ++c;
    }
    points.push_back(static_cast<double>(c) / m_numFinestIntervals);
  }
  std::sort(points.begin(), points.end());
  // Close points can round to the same place, as 0.24 and 0.3 both become 0.25 with a step of 1/8.
  // They come from the same integer division, so they are exactly equal and the result can be
  // shorter than the grid.
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

std::vector<double> SignalAnalysis::createFinestMesh() const
{
  const int n = m_numFinestPoints;
  // Haar points mark the starts of intervals, hat points include both ends. Eight Haar points end
  // at 0.875, and nine hat points with the same step of 1/8 end at 1.0.
  const double h = (m_waveletType == 1) ? 1.0 / n : 1.0 / (n - 1);
  std::vector<double> mesh(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    mesh[static_cast<size_t>(i)] = i * h;
  }
  return mesh;
}

std::vector<double>
SignalAnalysis::transformTimeToWaveletScale(const std::vector<double>& points,
                                            const std::vector<double>& values) const
{
  const std::vector<double> mesh = createFinestMesh();
  const int n = m_numFinestPoints;
  // One leading slot: the hat transform addresses its data from index 1.
  std::vector<double> f(static_cast<size_t>(n) + 1, 0.0);
  const std::vector<double> sampled =
      utils::interp(points.data(), values.data(), static_cast<int>(values.size()), mesh.data(), n,
                    m_waveletType);
  // The level is halved as an integer: level 5 gives 2 and thus a divisor of 4.
  const double divisor = static_cast<double>(1 << (m_maxLevel / 2));
  for (int i = 0; i < n; ++i) {
    f[static_cast<size_t>(i) + 1] = sampled[static_cast<size_t>(i)] / divisor;
  }
  if (m_waveletType == 1) {
    // The Haar transform counts from 0 and gets the data behind the leading slot, whereas the hat
    // transform gets the whole vector. Both work in place and report a refused length by a nonzero
    // result.
    if (haar_fwt(f.data() + 1, n, 1) != 0) {
      throw std::runtime_error("haar_fwt refused a data vector of length " + std::to_string(n));
    }
  } else if (hat_fwt(f.data(), n, 1) != 0) {
    throw std::runtime_error(hatFwtLengthMessage(n, 1));
  }
  // Without the leading slot, the coefficient of index i sits at position i - 1, which is how the
  // callers read it.
  f.erase(f.begin());
  return f;
}

std::vector<int> SignalAnalysis::eliminateWavelets(std::vector<double>& coefficients,
                                                   const std::vector<int>& indices)
{
  std::vector<int> kept;
  kept.reserve(indices.size());
  for (int i : indices) {
    double& c = coefficients.at(static_cast<size_t>(i - 1));
    // The comparison is strict. With a threshold of 0.01, a coefficient of -0.009 is zeroed and
    // one of exactly 0.01 is kept.
    if (std::fabs(c) < m_etres) {
      c = 0.0;
      // The list is only appended to here, so indices from earlier calls remain known until
      // something else clears it. Sorting afterwards removes the repeats.
      m_eliminatedIndices.push_back(i);
    } else {
      kept.push_back(i);
    }
  }
  sortUnique(m_eliminatedIndices);
  return kept;
}

std::vector<int> SignalAnalysis::getBoundaryIndices(const std::vector<int>& gridIndices,
                                                    const std::vector<int>& eliminated) const
{
  // Eliminated indices count as known, so a missing neighbour that was dropped as insignificant
  // does not make its grid index a boundary one. The list must be sorted for the binary search
  // below.
  std::vector<int> known = gridIndices;
  known.insert(known.end(), eliminated.begin(), eliminated.end());
  sortUnique(known);
  std::vector<int> boundary;
  for (int g : gridIndices) {
    const std::vector<int> neighbours = getDirectNeighbors(g);
    const bool open = std::any_of(neighbours.begin(), neighbours.end(), [&](int n) {
      // A neighbour beyond the finest level can never be present, so indices at that level stay on
      // the boundary. An index without neighbours is not part of it.
      return n > m_numFinestPoints || !std::binary_search(known.begin(), known.end(), n);
    });
    if (open) {
      boundary.push_back(g);
    }
  }
  return boundary;
}

int SignalAnalysis::getNumNonZeroEntriesInBoundary(const std::vector<double>& coefficients,
                                                   const std::vector<int>& indices) const
{
  int count = 0;
  for (int i : indices) {
    // The exact comparison works because eliminateWavelets writes 0.0 itself.
    if (coefficients.at(static_cast<size_t>(i - 1)) != 0.0) {
      ++count;
    }
  }
  return count;
}

bool comparator(const std::pair<int, double>& a, const std::pair<int, double>& b)
{
  return a.second < b.second;
}

// Picks the largest values by magnitude and appends them with their indices, leaving whatever the
// output vectors already hold. An m_epsilon below 1 is a share of the summed magnitudes, from 1 on
// it is a number of entries. With magnitudes 5, 3 and 2, a share of 0.7 sets the threshold at 7
// and takes 5 and 3, while 2.9 takes two entries if at least two are nonzero.
void SignalAnalysis::approximateSignal(const std::vector<double>& values,
                                       const std::vector<int>& indices, int numNonZero,
                                       std::vector<double>& outValues,
                                       std::vector<int>& outIndices) const
{
  if (values.empty() || m_epsilon == 0.0) {
    return;
  }
  if (indices.size() < values.size()) {
    throw std::invalid_argument("approximateSignal: fewer indices than values");
  }
  double sum = 0.0;
  std::vector<std::pair<int, double>> order;
  order.reserve(values.size());
  for (size_t p = 0; p < values.size(); ++p) {
    const double magnitude = std::fabs(values[p]);
    sum += magnitude;
    order.emplace_back(static_cast<int>(p), magnitude);
  }
  if (sum == 0.0) {
    return;
  }
  std::stable_sort(order.begin(), order.end(), comparator);
  // Reversing the ascending order puts the largest first. Among equal magnitudes the later
  // position then comes first, so the choice stays reproducible.
  std::reverse(order.begin(), order.end());

  // If m_epsilon is NaN, neither branch below applies and nothing is taken.
  size_t taken = 0;
  if (m_epsilon < 1.0) {
    const double threshold = sum * m_epsilon;
    if (threshold < 0.0) {
      return;
    }
    double running = 0.0;
    while (taken < order.size()) {
      running += order[taken].second;
      ++taken;
      // The entry that lifts the sum over the threshold is still included.
      if (running > threshold) {
        break;
      }
    }
  } else if (m_epsilon >= 1.0) {
    // min(floor(epsilon), numNonZero), compared as doubles so a huge epsilon cannot overflow.
    const double limit =
        std::min(std::floor(m_epsilon), static_cast<double>(std::max(numNonZero, 0)));
    // Zeros sort last, so the cap at numNonZero keeps them out of the selection.
    taken = std::min(order.size(), static_cast<size_t>(limit));
  }
  for (size_t t = 0; t < taken; ++t) {
    // The pair holds the position and the magnitude, so the value with its sign is read from the
    // input again.
    const size_t p = static_cast<size_t>(order[t].first);
    outValues.push_back(values[p]);
    outIndices.push_back(indices[p]);
  }
}

std::vector<int> SignalAnalysis::getSignificantWavelets(const std::vector<int>& approxIndices,
                                                        const std::vector<int>& gridIndices,
                                                        const std::vector<int>& keptIndices) const
{
  const std::vector<int> neighbours = getNeighborsForSeveralLayers(approxIndices);
  const std::vector<int> united = uniteNeighbors(gridIndices, neighbours);
  std::vector<int> result = keptIndices;
  // The union is expected to begin with the grid indices, and only what follows them is added.
  // Copying the whole union would bring back the grid indices that were just eliminated.
  result.insert(result.end(), united.begin() + static_cast<std::ptrdiff_t>(gridIndices.size()),
                united.end());
  sortUnique(result);
  bool complete = result.size() >= static_cast<size_t>(m_numMinimumPoints);
  for (int i = 0; complete && i < m_numMinimumPoints; ++i) {
    // The sorted list must begin with 1, 2, 3 and so on up to the minimum. For a minimum of 4, the
    // list 1, 2, 4, 7 has a 4 at the third place and is filled up. The size test above keeps this
    // access in range.
    complete = (result[static_cast<size_t>(i)] == i + 1);
  }
  if (!complete) {
    result = fillToMinimumGrid(result);
  }
  return result;
}

void SignalAnalysis::setRefinedGridandValues(const std::vector<int>& indices,
                                             const std::vector<double>& points,
                                             const std::vector<double>& values)
{
  // The times must be set first, because the interpolation reads them as its sample points.
  m_refinedGrid = indicesToGridPoints(indices);
  m_refinedValues =
      utils::interp(points.data(), values.data(), static_cast<int>(points.size()),
                    m_refinedGrid.data(), static_cast<int>(m_refinedGrid.size()), m_waveletType);
  // Haar indices only yield interval starts, so the end of the grid is added by hand and repeats
  // the last value.
  if (m_waveletType == 1) {
    m_refinedGrid.push_back(1.0);
    m_refinedValues.push_back(m_refinedValues.empty() ? 0.0 : m_refinedValues.back());
  }
  // Clipping comes last so that the appended value is covered as well.
  for (double& v : m_refinedValues) {
    if (v < m_lowerBound) {
      v = m_lowerBound;
    } else if (v > m_upperBound) {
      v = m_upperBound;
    }
  }
}

std::vector<double> SignalAnalysis::getRefinedGrid() const
{
  return m_refinedGrid;
}

std::vector<double> SignalAnalysis::getRefinedValues() const
{
  return m_refinedValues;
}

int SignalAnalysis::getWaveletType() const
{
  return m_waveletType;
}

void SignalAnalysis::printWavelet(std::string fileName) const
{
  JsonEncoding::writeDocumentFile(fileName, [this](std::ostream& out) {
    // The first line holds the number of entries twice, and each further line an index and its
    // coefficient. Before the first analysis the document consists of a single line with two
    // zeros, provided that the members start out empty.
    out << m_gridIndices.size() << '\t' << m_gridIndices.size() << '\n' << std::flush;
    for (size_t i = 0; i < m_gridIndices.size(); ++i) {
      out << m_gridIndices[i] << '\t' << m_gridCoefficients[i] << '\n' << std::flush;
    }
  });
}
