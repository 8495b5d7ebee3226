/*
 * Keeps the listed parameters in two forms: a table by index, which insert and erase change at
 * once, and an ascending list with its keys, which update() repairs when it is needed. An erased
 * entry stays in the list until update() finds that the table no longer holds the same pointer
 * under its key; a new one waits in m_inserted to be merged. Negative indices have no place in the
 * table and live only in the ordered list, so work on them calls update() first.
 */
#include "stage_metadata/ActiveParameterList.hpp"

#include <algorithm>

namespace
{
bool byIndex(Parameter::Ptr const& a, Parameter::Ptr const& b)
{
  return Parameter::compareParameter(a, b);
}
} // namespace

// Grows the table to at least twice its size, so that rising indices rarely cause a resize: from
// size 4, index 4 gives 8 slots and index 20 gives 21. The index must not be negative, and the
// reference holds only until the next growth.
Parameter::Ptr& ActiveParameterList::slot(int index) const
{
  const auto at = static_cast<std::size_t>(index);
  if (at >= m_byIndex.size()) {
    m_byIndex.resize(std::max(at + 1, 2 * m_byIndex.size()));
  }
  return m_byIndex[at];
}

// Bisects m_keys, which must be ascending. For keys {2, 5, 9}, key 5 gives 1 and key 6 gives 3,
// the size. Entries erased since the last update are still found.
std::size_t ActiveParameterList::placeOf(int key) const
{
  const auto it = std::lower_bound(m_keys.begin(), m_keys.end(), key);
  return it != m_keys.end() && *it == key ? static_cast<std::size_t>(it - m_keys.begin()) : m_keys.size();
}

bool ActiveParameterList::insert(Ptr const& key, Ptr const& parameter)
{
  // Only the key's index counts; the parameter's own index is not looked at.
  const int index = key->getParameterIndex();
  if (index < 0) {
    // Not held by index: inserted in place, as rare as it is.
    update();
    const auto at = std::lower_bound(m_keys.begin(), m_keys.end(), index) - m_keys.begin();
    if (static_cast<std::size_t>(at) < m_keys.size() && m_keys[static_cast<std::size_t>(at)] == index) {
      return false;
    }
    m_ordered.insert(m_ordered.begin() + at, parameter);
    m_keys.insert(m_keys.begin() + at, index);
    ++m_size;
    return true;
  }
  Ptr& listed = slot(index);
  if (listed) {
    return false;
  }
  listed = parameter;
  ++m_size;
  // An entry of this index erased since the last update is revived in its place.
  if (const std::size_t at = placeOf(index); at < m_keys.size()) {
    // The erase has already set m_outdated; the next update keeps this entry, since list and table
    // hold the same pointer again.
    m_ordered[at] = parameter;
  } else {
    m_inserted.emplace_back(index, parameter);
    m_outdated = true;
  }
  return true;
}

Parameter::Ptr ActiveParameterList::erase(int index)
{
  if (index < 0) {
    update();
    const std::size_t at = placeOf(index);
    if (at == m_keys.size()) {
      return {};
    }
    Ptr erased = m_ordered[at];
    m_ordered.erase(m_ordered.begin() + static_cast<std::ptrdiff_t>(at));
    m_keys.erase(m_keys.begin() + static_cast<std::ptrdiff_t>(at));
    --m_size;
    return erased;
  }
  // Checked by hand instead of through slot(), which would enlarge the table for an index that was
  // never listed.
  if (static_cast<std::size_t>(index) >= m_byIndex.size() || !m_byIndex[static_cast<std::size_t>(index)]) {
    return {};
  }
  Ptr erased = std::move(m_byIndex[static_cast<std::size_t>(index)]);
  m_byIndex[static_cast<std::size_t>(index)].reset();
  --m_size;
  // The entry remains in m_ordered for now, so until the next update m_size, not the length of
  // that list, is the true count.
  m_outdated = true;
  return erased;
}

Parameter::Ptr ActiveParameterList::find(int index) const
{
  if (index < 0) {
    update();
    const std::size_t at = placeOf(index);
    return at == m_keys.size() ? Ptr() : m_ordered[at];
  }
  return static_cast<std::size_t>(index) < m_byIndex.size() ? m_byIndex[static_cast<std::size_t>(index)] : Ptr();
}

void ActiveParameterList::clear()
{
  // Empties the slots but keeps the table's length, so that indices used before need no new
  // growth.
  std::fill(m_byIndex.begin(), m_byIndex.end(), Ptr());
  m_ordered.clear();
  m_keys.clear();
  m_inserted.clear();
  m_outdated = false;
  m_size = 0;
}

// Keeps the given order without sorting, while placeOf and the merge in update() need ascending
// keys. The argument must not be the reference returned by ordered(), because clear() empties that
// list before it is copied.
void ActiveParameterList::assign(std::vector<Ptr> const& parameters)
{
  clear();
  m_ordered = parameters;
  m_size = m_ordered.size();
  for (Ptr const& p : m_ordered) {
    const int index = p->getParameterIndex();
    m_keys.push_back(index);
    if (index >= 0) {
      slot(index) = p;
    }
  }
}

bool ActiveParameterList::sortByIndex()
{
  // Must come first: it removes erased entries by their old keys, which would otherwise be listed
  // again by assign.
  update();
  const bool unordered = !std::is_sorted(m_ordered.begin(), m_ordered.end(), byIndex);
  if (unordered) {
    std::sort(m_ordered.begin(), m_ordered.end(), byIndex);
  }
  // Indices changed from outside: the parameters are held under their present ones.
  const std::vector<Ptr> listed = std::move(m_ordered);
  // Works from a local list because assign clears m_ordered; it reads every index afresh, even
  // when the order was already right.
  assign(listed);
  return unordered;
}

std::vector<Parameter::Ptr> const& ActiveParameterList::ordered() const
{
  update();
  return m_ordered;
}

void ActiveParameterList::update() const
{
  if (!m_outdated) {
    return;
  }
  m_outdated = false;
  // Still listed: held by its key (negative keys are not held by index).
  const auto listed = [this](int key, Ptr const& p) {
    // The slot exists for every key from 0 up, as insert and assign went through slot() and the
    // table never shrinks. Comparing pointers also drops an entry whose index now belongs to
    // another parameter.
    return key < 0 || m_byIndex[static_cast<std::size_t>(key)].get() == p.get();
  };
  std::size_t kept = 0;
  for (std::size_t k = 0; k < m_ordered.size(); ++k) {
    if (listed(m_keys[k], m_ordered[k])) {
      // Closes the gaps in place: with keys {1, 3, 7} and 3 erased, 7 moves to position 1 and kept
      // ends at 2.
      if (kept != k) {
        m_ordered[kept] = std::move(m_ordered[k]);
        m_keys[kept] = m_keys[k];
      }
      ++kept;
    }
  }
  m_ordered.resize(kept);
  m_keys.resize(kept);
  m_inserted.erase(std::remove_if(m_inserted.begin(), m_inserted.end(),
                                  [&](std::pair<int, Ptr> const& e) { return !listed(e.first, e.second); }),
                   m_inserted.end());
  if (m_inserted.empty()) {
    return;
  }
  const auto byKey = [](std::pair<int, Ptr> const& a, std::pair<int, Ptr> const& b) { return a.first < b.first; };
  // One control's parameters come in ascending order: mostly sorted already.
  if (!std::is_sorted(m_inserted.begin(), m_inserted.end(), byKey)) {
    std::sort(m_inserted.begin(), m_inserted.end(), byKey);
  }
  // Erased and inserted again before this update: there twice.
  m_inserted.erase(std::unique(m_inserted.begin(), m_inserted.end(),
                               [](std::pair<int, Ptr> const& a, std::pair<int, Ptr> const& b) {
                                 // Both entries passed the check against the table, so they hold
                                 // the same pointer and either may go.
                                 return a.first == b.first;
                               }),
                   m_inserted.end());
  // Everything new lies behind the list, as when 6 and 8 join {1, 4}: appending is enough.
  if (m_keys.empty() || m_keys.back() < m_inserted.front().first) {
    for (auto& [key, p] : m_inserted) {
      m_ordered.push_back(std::move(p));
      m_keys.push_back(key);
    }
  } else {
    m_mergedParameters.clear();
    m_mergedKeys.clear();
    m_mergedParameters.reserve(m_ordered.size() + m_inserted.size());
    m_mergedKeys.reserve(m_ordered.size() + m_inserted.size());
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < m_ordered.size() || b < m_inserted.size()) {
      // Takes the smaller key from either side: {1, 5} and {3, 8} give 1, 3, 5, 8. Equal keys do
      // not meet here, since insert revives an entry still in the list.
      if (b == m_inserted.size() || (a < m_ordered.size() && m_keys[a] < m_inserted[b].first)) {
        m_mergedParameters.push_back(std::move(m_ordered[a]));
        m_mergedKeys.push_back(m_keys[a++]);
      } else {
        m_mergedParameters.push_back(std::move(m_inserted[b].second));
        m_mergedKeys.push_back(m_inserted[b++].first);
      }
    }
    // Swapping leaves the old storage in the merge buffers for the next merge.
    m_ordered.swap(m_mergedParameters);
    m_keys.swap(m_mergedKeys);
    m_mergedParameters.clear();
  }
  m_inserted.clear();
}
