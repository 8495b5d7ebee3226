#include "reporting/JsonPut.hpp"

#include <nlohmann/json.hpp>

#include <sstream>

void json_put(nlohmann::json& root, const std::string& path, const nlohmann::json& value)
{
  nlohmann::json* current = &root;
  std::istringstream components(path);
  std::string component;
  while (std::getline(components, component, '.')) {
    // Null becomes an object; anything else that is not an object throws type error 305.
    current = &(*current)[component];
  }
  *current = value;
}
