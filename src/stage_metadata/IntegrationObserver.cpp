/*
 * Records state and adjoint vectors under an index, in two separate maps that share the same
 * storing and lookup helpers.
 */
#include "stage_metadata/IntegrationObserver.hpp"

namespace
{
template <typename T>
void store(std::map<unsigned, std::vector<double>>& map, unsigned index, utils::Array<T> const& values)
{
  // Copies the values and replaces any earlier ones of this index, whatever their length.
  map[index].assign(values.data, values.data + values.size);
}

utils::Array<double> lookUp(std::map<unsigned, std::vector<double>> const& map, unsigned index)
{
  auto it = map.find(index);
  // An unknown index gives an array of length 0 and adds no entry to the map; a stored empty
  // vector looks the same to the caller.
  if (it == map.end()) {
    return utils::Array<double>(0u);
  }
  return utils::Array<double>(static_cast<unsigned>(it->second.size()), it->second.data());
}
} // namespace

void IntegrationObserver::setStates(unsigned index, utils::Array<double> const& values)
{
  store(states, index, values);
}

utils::Array<double> IntegrationObserver::getStates(unsigned index) { return lookUp(states, index); }

void IntegrationObserver::setAdjoints(unsigned index, utils::Array<const double> const& values)
{
  store(adjoints, index, values);
}

utils::Array<double> IntegrationObserver::getAdjoints(unsigned index) { return lookUp(adjoints, index); }
