/*
 * Finds the saved record that belongs to a time by scanning the map in key order.
 */
#include "stage_metadata/SavedOptDataStruct.hpp"

unsigned findTimeIndex(const std::map<unsigned, SavedOptDataStruct>& records, double t)
{
  for (auto const& [key, record] : records) {
    if (t <= record.time + 1e-12 && t >= record.time - 1e-12) {
      return key;
    }
  }
  return 4294967295u;
}
