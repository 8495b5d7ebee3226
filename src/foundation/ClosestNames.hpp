#pragma once

#include <string>
#include <vector>

// `names` ordered by their edit distance to `name` (insertions, deletions, substitutions and
// swaps of neighbouring characters count one each), the earlier of two equally close ones first.
std::vector<std::string> namesClosestFirst(const std::string& name, const std::vector<std::string>& names);
