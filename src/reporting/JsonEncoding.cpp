#include "reporting/JsonEncoding.hpp"

#include "reporting/EnumException.hpp"

#include <fstream>
#include <stdexcept>
#include <type_traits>

namespace JsonEncoding
{

namespace
{

bool inRange(int value, std::span<const char* const> names)
{
  return value >= 0 && static_cast<std::size_t>(value) < names.size();
}

template <typename Map>
void putMapEntries(json& tree, const std::string& prefix, const std::string& key, const Map& map)
{
  const auto text = [](const auto& field) {
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
      return field;
    } else {
      return std::to_string(field);
    }
  };
  const std::string listPath = prefix + "." + key + "." + key;
  json_put(tree, listPath + "Size", map.size());
  std::size_t i = 0;
  for (const auto& [entryKey, entryValue] : map) {
    json_put(tree, listPath + "_" + std::to_string(i++), text(entryKey) + "|" + text(entryValue));
  }
}

} // namespace

std::string enumName(int value, std::span<const char* const> names, const std::string& enumeration)
{
  if (!inRange(value, names)) {
    throw EnumException(std::to_string(value), enumeration);
  }
  return names[static_cast<std::size_t>(value)];
}

std::string enumNameOrEmpty(int value, std::span<const char* const> names)
{
  return inRange(value, names) ? names[static_cast<std::size_t>(value)] : "";
}

void putOptional(json& tree, const std::string& path, const std::optional<double>& value)
{
  json_put(tree, path, value ? json(*value) : json(nullptr));
}

void putMatrix(json& tree, const std::string& prefix, const std::string& key,
               const std::vector<std::vector<double>>& rows)
{
  putList(tree, prefix, key, rows,
          [](json& target, const std::vector<double>& row, const std::string& path) {
            json_put(target, path, row);
          });
}

void putMap(json& tree, const std::string& prefix, const std::string& key,
            const std::map<std::string, std::string>& map)
{
  putMapEntries(tree, prefix, key, map);
}

void putMap(json& tree, const std::string& prefix, const std::string& key,
            const std::map<std::string, int>& map)
{
  putMapEntries(tree, prefix, key, map);
}

void putMap(json& tree, const std::string& prefix, const std::string& key,
            const std::map<int, int>& map)
{
  putMapEntries(tree, prefix, key, map);
}

void printDocument(std::ostream& stream, const json& tree)
{
  const std::string text = tree.dump(4, stream.fill(), false, json::error_handler_t::strict);
  stream.width(0);
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void writeDocumentFile(const std::string& fileName,
                       const std::function<void(std::ostream&)>& print)
{
  std::ofstream file(fileName, std::ios::out | std::ios::trunc);
  if (!file.is_open()) {
    throw std::runtime_error("Cannot open \"" + fileName + "\" for writing");
  }
  print(file);
  file.close();
  if (file.fail()) {
    throw std::runtime_error("Writing \"" + fileName + "\" failed");
  }
}

} // namespace JsonEncoding
