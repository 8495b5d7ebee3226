/*
 * Writes a map as one indented line per entry and compiles the template for the three type pairs
 * that the header declares extern.
 */
#include "reporting/MapFormatter.hpp"

template <typename Key, typename Value> void MapFormatter<Key, Value>::putDataIntoStream()
{
  for (const auto& [key, value] : m_map) {
    beginLine(m_level) << key << "->" << value;
    endLine();
  }
}

template class MapFormatter<int, int>;
template class MapFormatter<std::string, int>;
template class MapFormatter<std::string, std::string>;
