/*
 * Refines a control grid in one pass over its old intervals, merging those inside an arc and
 * halving those where the switching function is large. The original grid and values are read by
 * old interval number, while the sorted set of points and the working list of values are edited.
 * Each edit adds or removes one point together with one value, which keeps the two in step. The
 * samples have to be supplied through addData before obtainNewMesh, and the getters return copies
 * of the last result.
 */
#include "adaptation/GridRefinementSWBased.hpp"

#include "foundation/UtilityFunctions.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>

namespace {

constexpr double kEqualTol = 1e-9;
// Also keeps the shift 1 << m_maxRefinementLevel within the range of int.
constexpr int kMaxLevelLimit = 20;

} // namespace

GridRefinementSWBased::GridRefinementSWBased(FactoryInput::SWAdaptationInput input)
    : m_includeTol(input.includeTol), m_maxRefinementLevel(input.maxRefinementLevel),
      m_upperBound(input.upperBound), m_lowerBound(input.lowerBound),
      m_isPiecewiseLinear(input.approximationType != 1 ? 1 : 0)
{
  if (m_maxRefinementLevel < 0 || m_maxRefinementLevel > kMaxLevelLimit) {
    throw std::invalid_argument("switching-function refinement: maxRefinementLevel is " +
                                std::to_string(m_maxRefinementLevel) +
                                ", it must lie within 0 and " + std::to_string(kMaxLevelLimit));
  }
}

GridRefinementSWBased::~GridRefinementSWBased() = default;

int GridRefinementSWBased::getType() const
{
  return 1;
}

void GridRefinementSWBased::addData(std::map<double, double>& data)
{
  if (&data != &m_switchingFunction) {
    // Replaces the earlier samples as a whole, so a reused object keeps none from the previous
    // step.
    m_switchingFunction = data;
  }
}

std::vector<double> GridRefinementSWBased::getRefinedGrid() const
{
  return m_grid;
}

std::vector<double> GridRefinementSWBased::getRefinedValues() const
{
  return m_values;
}

void GridRefinementSWBased::writeOutput(std::string /*fileName*/) const {}

void GridRefinementSWBased::obtainNewMesh(const std::vector<double>& grid,
                                          const std::vector<double>& values)
{
  const size_t K = values.size();
  const bool linear = (m_isPiecewiseLinear == 1);
  if (K > static_cast<size_t>(m_isPiecewiseLinear)) {
    const size_t expected = linear ? K : K + 1;
    if (grid.size() != expected) {
      throw std::invalid_argument(
          "switching-function refinement: " + std::to_string(K) + " values need a grid of " +
          std::to_string(expected) + " points (" +
          (linear ? "piecewise linear" : "piecewise constant") + "), got " +
          std::to_string(grid.size()));
    }
  }
  m_grid = grid;
  m_values = values;
  std::set<double> points(grid.begin(), grid.end());
  std::vector<double> work;
  work.reserve(std::max<size_t>(1024, K));
  work.assign(values.begin(), values.end());

  if (K != static_cast<size_t>(m_isPiecewiseLinear)) {
    // The test against this width is strict: at level 3 it is 0.125, so an interval of 0.25 may be
    // halved but one of 0.125 may not.
    const double minWidth = 1.0 / static_cast<double>(1 << m_maxRefinementLevel);
    // For a linear grid without values K - 1 wraps around, but the empty working list ends the
    // loop before its first pass.
    const size_t numIntervals = linear ? K - 1 : K;
    auto equal = [](double a, double b) { return utils::compDbl(a, b, kEqualTol); };
    // Positions in the working list; next == work.size() only for a single entry at the start.
    size_t prev = 0;
    // At the start of each pass work[cur] holds the value of old interval o. The two numbers drift
    // apart with every insertion and removal, so each branch must move cur to the entry of
    // interval o + 1. Being indices, they survive reallocation of the list.
    size_t cur = 0;
    size_t next = 1;
    auto nextOf = [&work](size_t c) { return (c + 1 < work.size()) ? c + 1 : c; };
    auto advance = [&]() {
      prev = cur;
      ++cur;
      next = nextOf(cur);
    };
    for (size_t o = 0; o < numIntervals && cur < work.size(); ++o) {
      const double left = grid[o];
      const double width = grid[o + 1] - left;
      const double mid = 0.5 * (left + grid[o + 1]);
      const double sample = utils::findMapKey(m_switchingFunction, mid);
      const double v = values[o];
      const bool splittable = std::fabs(sample) > m_includeTol && width > minWidth;

      if (equal(v, m_upperBound) || equal(v, m_lowerBound)) {
        // Reached by a constant grid with a single interval at a bound, which stays as it is.
        if (next >= work.size()) {
          break;
        }
        if (!equal(work[next], work[cur]) && splittable) {
          size_t insertAt = cur;
          // At the end of an arc, the interval first merges with its equal predecessor and a new
          // border is set at its middle. With points 0, 0.25, 0.5 and values 1, 1 before a
          // different value, 0.25 goes and 0.375 comes: the arc becomes 0 to 0.375 and 0.375 to
          // 0.5.
          if (!linear && cur != 0 && equal(work[cur], work[prev])) {
            work.erase(work.begin() + static_cast<std::ptrdiff_t>(cur));
            points.erase(left);
            insertAt = prev;
          }
          points.insert(left + 0.5 * width);
          work.insert(work.begin() + static_cast<std::ptrdiff_t>(insertAt), v);
          // Both halves are skipped, so one call halves an old interval at most once; finer grids
          // take further adaptation steps.
          prev = insertAt + 1;
          cur = insertAt + 2;
          next = nextOf(cur);
        } else if (!linear && o > 0 && splittable && !equal(work[cur], work[prev]) &&
                   (equal(work[prev], m_upperBound) || equal(work[prev], m_lowerBound))) {
          // The first interval of an arc that follows an arc at the other bound: the switch
          // may lie in it as well as in the last interval before the border, so it is halved
          // too; its second half merges with the equal intervals that follow.
          points.insert(left + 0.5 * width);
          work.insert(work.begin() + static_cast<std::ptrdiff_t>(cur), v);
          prev = cur + 1;
          cur = cur + 2;
          next = nextOf(cur);
        } else if (equal(work[next], work[cur]) && o > 0 && equal(work[cur], work[prev])) {
          // Equal neighbours on both sides make this entry redundant. Its successor slides into
          // position cur, so cur itself does not move.
          work.erase(work.begin() + static_cast<std::ptrdiff_t>(cur));
          points.erase(left);
          prev = (cur > 0) ? cur - 1 : 0;
          next = nextOf(cur);
        } else {
          advance();
        }
      } else if (m_lowerBound < v && v < m_upperBound) {
        if (splittable) {
          points.insert(left + 0.5 * width);
          work.insert(work.begin() + static_cast<std::ptrdiff_t>(cur), v);
          // The second half takes the value midway to the next one: v = 2 followed by 4 gives 2
          // and 3. On a linear grid this is the interpolated midpoint. The last interval of a
          // constant grid has no successor and keeps v in both halves.
          if (o + 1 < K) {
            work[cur + 1] += 0.5 * (values[o + 1] - v);
          }
          prev = cur + 1;
          cur = cur + 2;
          next = nextOf(cur);
        } else {
          advance();
        }
      } else {
        // Values outside the bounds are carried over unchanged.
        advance();
      }
    }
  }
  m_grid.assign(points.begin(), points.end());
  m_values = std::move(work);
}
