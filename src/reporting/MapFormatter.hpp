#pragma once

#include "reporting/RuvoFormatter.hpp"

#include <map>
#include <string>
#include <utility>

// One indented line "key->value" per entry, in the map's key order. Instantiated for int to int,
// string to int and string to string.
template <typename Key, typename Value> class MapFormatter : public RuvoFormatter
{
public:
  MapFormatter(unsigned level, std::map<Key, Value> map)
      : RuvoFormatter(level), m_map(std::move(map))
  {
  }

  void putDataIntoStream() override;

private:
  std::map<Key, Value> m_map;
};

extern template class MapFormatter<int, int>;
extern template class MapFormatter<std::string, int>;
extern template class MapFormatter<std::string, std::string>;
