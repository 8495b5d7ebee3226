// Dimensions, index maps and neighbourhoods of the wavelet analysis.
#include "adaptation/SignalAnalysis.hpp"

#include "foundation/UtilityFunctions.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Natural logarithm of 2, the divisor that turns std::log into a base-2 logarithm.
constexpr double kLn2 = 0.6931471805599453;

// log2 truncated towards zero (neighbour rules).
int truncLog2(double x)
{
  // The cast cuts off the fraction: 5 gives 2.32 and so 2. Callers pass a positive x, since
  // converting an infinite or NaN logarithm to int is undefined.
  return static_cast<int>(std::log(x) / kLn2);
}

// Level of an index offset x >= 1: floor(log2 x), exact in integers. (A logarithm snapped onto
// the next whole number would misplace x = 2^L - 1 from L = 14 on, where log2 x lies within the
// snapping distance below L.)
int floorLog2(int x)
{
  // Six is 110 in binary, width 3, so the level is 2.
  return std::bit_width(static_cast<unsigned>(x)) - 1;
}

void sortUnique(std::vector<int>& v)
{
  std::sort(v.begin(), v.end());
  // std::unique drops equal neighbours, so the sort has to come first.
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

void requireIndex(int index)
{
  if (index < 1) {
    throw std::out_of_range("wavelet coefficient index " + std::to_string(index) +
                            " is below 1");
  }
}

void requirePosition(int position, int numIntervals)
{
  // Both ends are valid: position numIntervals stands for time 1.
  if (position < 0 || position > numIntervals) {
    throw std::out_of_range("finest-grid position " + std::to_string(position) +
                            " lies outside 0 ... " + std::to_string(numIntervals));
  }
}

void checkRange(const char* name, int value, int limit)
{
  if (value < 0 || value > limit) {
    throw std::invalid_argument(std::string("wavelet refinement: ") + name + " is " +
                                std::to_string(value) + ", it must lie within 0 and " +
                                std::to_string(limit));
  }
}

// The result of the Haar or the hat form of an operation by wavelet type; empty for other types.
template <class Result, class Arg>
Result byWaveletType(const SignalAnalysis& a, Result (SignalAnalysis::*haar)(Arg) const,
                     Result (SignalAnalysis::*hat)(Arg) const, Arg arg)
{
  switch (a.getWaveletType()) {
  case 1:
    return (a.*haar)(arg);
  case 2:
    return (a.*hat)(arg);
  default:
    return Result{};
  }
}

} // namespace

SignalAnalysis::SignalAnalysis(int waveletType, double upperBound, double lowerBound,
                               std::vector<int> eliminatedIndices, int maxLevel, int minLevel,
                               int horDepth, int verDepth, double etres, double epsilon)
    : m_waveletType(waveletType), m_maxLevel(maxLevel), m_minLevel(minLevel),
      m_eliminatedIndices(std::move(eliminatedIndices)), m_verDepth(verDepth),
      m_horDepth(horDepth), m_epsilon(epsilon), m_etres(etres), m_upperBound(upperBound),
      m_lowerBound(lowerBound)
{
  // The range checks come before setDimensions, which shifts 1 by the levels; a negative or too
  // large shift would be undefined. The parameters take the upper bound before the lower and the
  // horizontal depth before the vertical, and swapped arguments of equal type compile silently.
  checkRange("maxRefinementLevel", maxLevel, kMaxLevelLimit);
  checkRange("minRefinementLevel", minLevel, kMaxLevelLimit);
  checkRange("horRefinementDepth", horDepth, kMaxDepthLimit);
  checkRange("verRefinementDepth", verDepth, kMaxDepthLimit);
  setDimensions();
}

void SignalAnalysis::setDimensions()
{
  if (m_waveletType == 1) {
    m_numFinestIntervals = 1 << m_maxLevel;
    m_numFinestPoints = m_numFinestIntervals;
    m_numMinimumPoints = 1 << m_minLevel;
  } else if (m_waveletType == 2) {
    m_numFinestIntervals = 1 << m_maxLevel;
    // The hat basis needs the closing point at time 1 as well: level 3 gives 8 intervals and 9
    // points, where Haar has 8 of both.
    m_numFinestPoints = m_numFinestIntervals + 1;
    m_numMinimumPoints = (1 << m_minLevel) + 1;
  } else {
    return;
  }
  // A power of two, hence exact in binary, so that gridPointsToIndices can divide by it without
  // rounding.
  m_finestStep = 1.0 / static_cast<double>(1 << m_maxLevel);
}

// Splits the position into a power of two b and an odd factor: b tells the level, the odd factor
// the place within it. For N = 8 and position 6, b = 2, N / b = 4 gives c = 2, d = (3 + 1) / 2 =
// 2, and the index is 2 + 2 = 4, which haarIndexToTime maps back to 0.75.
int SignalAnalysis::gridPointsToIndicesHaar(int position) const
{
  const int N = m_numFinestIntervals;
  requirePosition(position, N);
  if (position == 0) {
    return 1;
  }
  const int b = 1 << utils::numBinaryZeros(position);
  const int c = utils::numBinaryZeros(N / b);
  const int d = (position / b + 1) / 2;
  // At position N, N / b is 1 and c is 0; the result is then index 1, the same as for position 0.
  return (c > 0) ? (1 << (c - 1)) + d : d;
}

int SignalAnalysis::gridPointsToIndicesHut(int position) const
{
  const int N = m_numFinestIntervals;
  requirePosition(position, N);
  if (position == 0) {
    return 1;
  }
  // Times 0, 0.5 and 1 have fixed indices outside the level formula. Position 0 is tested first,
  // so with N = 1, where N / 2 is 0 too, it still gives 1.
  if (position == N / 2) {
    return 2;
  }
  if (position == N) {
    return 3;
  }
  const int c = 1 << utils::numBinaryZeros(position);
  const int d = utils::numBinaryZeros(N / c);
  const int e = (position / c + 1) / 2;
  // Levels start one index later than for Haar: with N = 8, position 6 has c = 2, d = 2 and e = 2,
  // so the index is 2 + 2 + 1 = 5.
  return (d == 1) ? e : (1 << (d - 1)) + e + 1;
}

std::vector<int> SignalAnalysis::gridPointsToIndices(const std::vector<double>& times) const
{
  if (m_waveletType != 1 && m_waveletType != 2) {
    throw std::logic_error("unknown wavelet type");
  }
  std::vector<int> indices;
  indices.reserve(times.size());
  for (double t : times) {
    // The cast moves a time between grid points down to the point before it: at maxLevel 3, 0.8 /
    // 0.125 = 6.4 becomes position 6, as for 0.75. Times a full step or more outside [0, 1] make
    // the index functions throw.
    const int k = static_cast<int>(t / m_finestStep);
    indices.push_back(m_waveletType == 1 ? gridPointsToIndicesHaar(k) : gridPointsToIndicesHut(k));
  }
  std::sort(indices.begin(), indices.end());
  return indices;
}

namespace {

double haarIndexToTime(int i)
{
  if (i == 1) {
    return 0.0;
  }
  // Within one level i - 1 runs from 2^L to 2^(L+1) - 1, and the times are the odd multiples of 1
  // / 2^(L+1). Index 4 has L = 1 and (2 * 2 - 1) / 4 = 0.75.
  const int L = floorLog2(i - 1);
  return ((i - std::ldexp(1.0, L)) * 2.0 - 1.0) / std::ldexp(1.0, L + 1);
}

double hatIndexToTime(int i)
{
  if (i <= 3) {
    return 0.5 * (i - 1);
  }
  // The same formula shifted by one index: index 6 has L = 2 and time 1 / 8.
  const int L = floorLog2(i - 2);
  return ((i - std::ldexp(1.0, L) - 1.0) * 2.0 - 1.0) / std::ldexp(1.0, L + 1);
}

// The ascending times of the indices.
std::vector<double> indicesToTimes(const std::vector<int>& indices, double (*toTime)(int))
{
  std::vector<double> times;
  times.reserve(indices.size());
  for (int i : indices) {
    // Checked before toTime: index 0 would reach the bit width in haarIndexToTime as -1 turned
    // unsigned, and hatIndexToTime would return a negative time.
    requireIndex(i);
    times.push_back(toTime(i));
  }
  std::sort(times.begin(), times.end());
  return times;
}

} // namespace

std::vector<double> SignalAnalysis::indicesToGridPointsHaar(const std::vector<int>& indices) const
{
  return indicesToTimes(indices, haarIndexToTime);
}

std::vector<double> SignalAnalysis::indicesToGridPointsHut(const std::vector<int>& indices) const
{
  return indicesToTimes(indices, hatIndexToTime);
}

std::vector<double> SignalAnalysis::indicesToGridPoints(const std::vector<int>& indices) const
{
  // The template arguments are spelled out because Arg would be deduced as a reference from the
  // member pointers but as a plain vector from indices, and the two conflict.
  return byWaveletType<std::vector<double>, const std::vector<int>&>(
      *this, &SignalAnalysis::indicesToGridPointsHaar, &SignalAnalysis::indicesToGridPointsHut,
      indices);
}

std::vector<int> SignalAnalysis::getVerticalNeighborsHaar(int index) const
{
  if (index < 1) {
    return {};
  }
  if (index == 1) {
    return {2};
  }
  const int L = truncLog2(index - 1) + 1;
  if (L == 1) {
    return {3, 4};
  }
  // Index 3 at time 0.25 has the children 5 and 6 at 0.125 and 0.375.
  if (L < m_maxLevel) {
    return {2 * index - 1, 2 * index};
  }
  return {};
}

std::vector<int> SignalAnalysis::getVerticalNeighborsHut(int index) const
{
  switch (index) {
  case 1:
    return {4};
  case 2:
    return {4, 5};
  case 3:
    return {5};
  default:
    break;
  }
  if (index < 1) {
    return {};
  }
  // The index is at least 4 here, so the logarithm's argument is 1 or more, and b is 0 for indices
  // 4 and 5. Index 4 at time 0.25 has the children 6 and 7 at 0.125 and 0.375.
  const int b = truncLog2((index - 2) * 0.5);
  if (b < 0 || b + 1 >= m_maxLevel) {
    return {};
  }
  return {2 * index - 2, 2 * index - 1};
}

std::vector<int> SignalAnalysis::getVerticalNeighbors(int index) const
{
  return byWaveletType<std::vector<int>, int>(*this, &SignalAnalysis::getVerticalNeighborsHaar,
                                              &SignalAnalysis::getVerticalNeighborsHut, index);
}

namespace {

// Neighbours of index within the level first ... last.
std::vector<int> sameLevelNeighbors(int index, int first, int last)
{
  // This test comes first and decides for a level of one index: Haar index 2 with maxLevel 1 gets
  // {1}.
  if (index == last) {
    return {index - 1};
  }
  if (index == first) {
    return {index + 1};
  }
  return {index - 1, index + 1};
}

} // namespace

std::vector<int> SignalAnalysis::getHorizontalNeighborsHaar(int index) const
{
  if (index <= 1) {
    return {};
  }
  const int L = truncLog2(index - 1) + 1;
  // Level 1 holds index 2 alone, which has a horizontal neighbour just when the maximum level is
  // 1.
  const bool onGrid = (L > 1 && L <= m_maxLevel) || (L == 1 && m_maxLevel == 1);
  if (!onGrid) {
    return {};
  }
  // Index 6 has L = 3, a level of 5 ... 8 and the neighbours 5 and 7.
  const int first = (L == 1) ? 2 : (1 << (L - 1)) + 1;
  const int last = 1 << L;
  return sameLevelNeighbors(index, first, last);
}

std::vector<int> SignalAnalysis::getHorizontalNeighborsHut(int index) const
{
  // The three coarse indices form one row in time order, with 2 between 1 and 3.
  switch (index) {
  case 1:
  case 3:
    return {2};
  case 2:
    return {1, 3};
  default:
    break;
  }
  if (index < 1) {
    return {};
  }
  const int b = truncLog2((index - 2) * 0.5);
  if (b < 0 || b + 1 > m_maxLevel) {
    return {};
  }
  // Index 7 has b = 1, a level of 6 ... 9 and the neighbours 6 and 8.
  const int first = (1 << (b + 1)) + 2;
  const int last = (1 << (b + 2)) + 1;
  return sameLevelNeighbors(index, first, last);
}

std::vector<int> SignalAnalysis::getHorizontalNeighbors(int index) const
{
  return byWaveletType<std::vector<int>, int>(*this, &SignalAnalysis::getHorizontalNeighborsHaar,
                                              &SignalAnalysis::getHorizontalNeighborsHut, index);
}

std::vector<int> SignalAnalysis::getDirectNeighbors(int index) const
{
  std::vector<int> result = getHorizontalNeighbors(index);
  const std::vector<int> vertical = getVerticalNeighbors(index);
  result.insert(result.end(), vertical.begin(), vertical.end());
  sortUnique(result);
  return result;
}

std::vector<int> SignalAnalysis::getNextLayerIndices(const std::vector<int>& indices,
                                                     LayerDirection direction) const
{
  // The starting indices are not carried over; one appears in the result if it is a neighbour of
  // another.
  std::vector<int> result;
  for (int i : indices) {
    std::vector<int> n;
    switch (direction) {
    case HORIZONTAL:
      n = getHorizontalNeighbors(i);
      break;
    case VERTICAL:
      n = getVerticalNeighbors(i);
      break;
    case DIRECT:
      n = getDirectNeighbors(i);
      break;
    }
    result.insert(result.end(), n.begin(), n.end());
  }
  sortUnique(result);
  return result;
}

// The first min(verDepth, horDepth) layers grow in both directions, and the deeper direction goes
// on alone from the last of them: depths 3 and 1 give one direct and two vertical layers. Layers
// are sorted in themselves but not across, and an index may come up again: from Haar index 6, two
// horizontal layers give 5, 7, 6, 8.
std::vector<int> SignalAnalysis::getNeighborsForSeveralLayers(const std::vector<int>& indices) const
{
  std::vector<int> result;
  std::vector<int> current = indices;
  // An empty layer has only empty successors, so the walk may stop there.
  auto grow = [&](int layers, LayerDirection direction) {
    for (int layer = 0; layer < layers && !current.empty(); ++layer) {
      current = getNextLayerIndices(current, direction);
      result.insert(result.end(), current.begin(), current.end());
    }
  };
  const int common = std::min(m_verDepth, m_horDepth);
  grow(common, DIRECT);
  if (m_verDepth > m_horDepth) {
    grow(m_verDepth - common, VERTICAL);
  } else if (m_horDepth > m_verDepth) {
    grow(m_horDepth - common, HORIZONTAL);
  }
  // The neighbour functions can run past the finest level: with maxLevel 2 the hat index 4 yields
  // 6 and 7, while there are 5 points.
  result.erase(std::remove_if(result.begin(), result.end(),
                              [this](int i) { return i > m_numFinestPoints; }),
               result.end());
  return result;
}

std::vector<int> SignalAnalysis::uniteNeighbors(const std::vector<int>& a,
                                                const std::vector<int>& b) const
{
  // The lookup uses a sorted copy so that result keeps a in its own order. The copy does not grow,
  // so an entry that is twice in b and missing in a is appended twice.
  std::vector<int> sortedA = a;
  std::sort(sortedA.begin(), sortedA.end());
  std::vector<int> result = a;
  for (int i : b) {
    if (!std::binary_search(sortedA.begin(), sortedA.end(), i)) {
      result.push_back(i);
    }
  }
  return result;
}

std::vector<int> SignalAnalysis::fillToMinimumGrid(const std::vector<int>& indices) const
{
  const int numMinimum = m_numMinimumPoints;
  size_t lead = 0;
  // The count alone decides below whether the minimum grid is complete, so the leading entries
  // must be distinct and at least 1. With a minimum of 4, {1, 3, 6} has lead = 2 and becomes {1,
  // 2, 3, 4, 6}.
  while (lead < indices.size() && indices[lead] <= numMinimum) {
    ++lead;
  }
  if (lead == static_cast<size_t>(numMinimum)) {
    return indices;
  }
  std::vector<int> result;
  result.reserve(static_cast<size_t>(numMinimum) + indices.size() - lead);
  for (int i = 1; i <= numMinimum; ++i) {
    result.push_back(i);
  }
  result.insert(result.end(), indices.begin() + static_cast<std::ptrdiff_t>(lead), indices.end());
  return result;
}
