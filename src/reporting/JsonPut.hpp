#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

// Puts `value` at the dotted `path` below `root` (moved there, so that no copy of a large array is
// made), turning null values on the way into objects and creating missing members. Whatever the
// path reached before is replaced; an empty path replaces the root. A value on the way that is
// neither null nor an object raises the JSON library's type error 305. When it throws (memory
// included), the tree is as it was.
void json_put(nlohmann::json& root, const std::string& path, nlohmann::json value);
