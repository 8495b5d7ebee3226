/*
 * Ranks candidate names by how few edits turn them into a given name. The distance comes from a
 * table computed row by row, and the sort works on distance and position pairs, so names are
 * copied only once the order is known.
 */
#include "foundation/ClosestNames.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace
{
// Edit distance with swaps of neighbouring characters (optimal string alignment).
std::size_t editDistance(const std::string& a, const std::string& b)
{
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // Three rows of the table: two back, one back, current.
  std::vector<std::size_t> before(m + 1), previous(m + 1), current(m + 1);
  // Row zero: an empty prefix of a needs j insertions to become the first j characters of b.
  std::iota(previous.begin(), previous.end(), std::size_t{0});
  for (std::size_t i = 1; i <= n; ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      // "ab" and "ba" cost 1 here, as before[0] + 1, instead of 2 by substitutions.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  // The last swap moved the finished row into previous.
  return previous[m];
}
} // namespace

std::vector<std::string> namesClosestFirst(const std::string& name, const std::vector<std::string>& names)
{
  std::vector<std::pair<std::size_t, std::size_t>> ranked; // distance, position
  ranked.reserve(names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    ranked.emplace_back(editDistance(name, names[k]), k);
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> result;
  result.reserve(names.size());
  for (const auto& entry : ranked) {
    result.push_back(names[entry.second]);
  }
  return result;
}
