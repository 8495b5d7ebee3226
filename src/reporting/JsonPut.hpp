#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

// Puts a copy of `value` at the dotted `path` below `root`, turning null values on the way into
// objects and creating missing members. Whatever the path reached before is replaced; an empty
// path replaces the root. A value on the way that is neither null nor an object raises the JSON
// library's type error 305.
void json_put(nlohmann::json& root, const std::string& path, const nlohmann::json& value);
