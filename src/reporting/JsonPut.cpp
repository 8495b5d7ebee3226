#include "reporting/JsonPut.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

void json_put(nlohmann::json& root, const std::string& path, nlohmann::json value)
{
  // The components are cut from the path without a stream: a stream would swallow an allocation
  // failure and end the path early.
  nlohmann::json* current = &root;
  std::size_t begin = 0;
  while (begin < path.size()) {
    const std::size_t end = std::min(path.find('.', begin), path.size());
    // Null becomes an object; anything else that is not an object throws type error 305. The
    // object is made whole before it replaces the null, so that a failed allocation leaves the
    // tree as it was.
    if (current->is_null()) {
      *current = nlohmann::json::object();
    }
    current = &(*current)[path.substr(begin, end - begin)];
    begin = end + 1;
  }
  *current = std::move(value);
}
