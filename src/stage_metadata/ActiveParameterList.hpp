#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "parameterization/Parameter.hpp"

// The parameters whose sensitivities an integration carries, in ascending parameter index (the
// order of their sensitivity blocks), at most one per index. Inserting and erasing cost the same
// wherever the index falls: both are noted at once (found by index in constant time) and the
// ordered list is brought up to date when it is next read, in one pass. A sweep that switches
// parameters at every grid step, on several controls whose indices interleave, so stays linear in
// the grid unless it reads the whole list at every step, which costs as much itself.
//
// Indices are taken when a parameter is inserted: a parameter listed here keeps its index, or the
// list is assigned anew (from ordered() as it was before the change).
class ActiveParameterList
{
public:
  using Ptr = Parameter::Ptr;

  // Lists `parameter` under the index of `key` (a substitute's parameter has the substitute's
  // index); false, and nothing changes, when a parameter of that index is listed.
  bool insert(Ptr const& key, Ptr const& parameter);
  // Takes the parameter of `index` off the list and returns it; null when none is listed.
  Ptr erase(int index);
  // The listed parameter of `index`, or null.
  Ptr find(int index) const;
  std::size_t size() const { return m_size; }
  void clear();
  // The list becomes `parameters`, in their order (one per index).
  void assign(std::vector<Ptr> const& parameters);
  // Sorts the list by index unless it is in order, and holds the parameters under their present
  // indices (they may have been changed from outside); true when the list was not in order.
  bool sortByIndex();
  // The list, brought up to date.
  std::vector<Ptr> const& ordered() const;

private:
  Ptr& slot(int index) const;
  void update() const;
  // The place in m_ordered of the entry held under `key`, or its size.
  std::size_t placeOf(int key) const;

  // Ascending by the index each was listed under (m_keys, alongside); entries erased since the
  // last update are still in it.
  mutable std::vector<Ptr> m_ordered;
  mutable std::vector<int> m_keys;
  // Inserted since the last update, with their keys, in the order of insertion.
  mutable std::vector<std::pair<int, Ptr>> m_inserted;
  // By key: the listed parameter (negative keys are looked up in m_ordered).
  mutable std::vector<Ptr> m_byIndex;
  mutable std::vector<Ptr> m_mergedParameters;
  mutable std::vector<int> m_mergedKeys;
  mutable bool m_outdated = false;
  std::size_t m_size = 0;
};
