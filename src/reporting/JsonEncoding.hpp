#pragma once

// Building blocks of the JSON document writers. Include in .cpp files only: it pulls in the
// whole JSON library.

#include "reporting/JsonPut.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace JsonEncoding
{

using nlohmann::json;

// The name of `value` in `names`; throws EnumException(value, enumeration) for a value outside.
std::string enumName(int value, std::span<const char* const> names, const std::string& enumeration);
// The name of `value` in `names`, or the empty string for a value outside.
std::string enumNameOrEmpty(int value, std::span<const char* const> names);

// A set optional as its number, an unset one as null.
void putOptional(json& tree, const std::string& path, const std::optional<double>& value);

// A counted list `key` of the record at `prefix`: the count at prefix.key.keySize and item i
// written by `writeItem(tree, item, prefix.key.key_i)`.
template <typename Item, typename Writer>
void putList(json& tree, const std::string& prefix, const std::string& key,
             const std::vector<Item>& items, Writer&& writeItem)
{
  const std::string listPath = prefix + "." + key + "." + key;
  json_put(tree, listPath + "Size", items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    writeItem(tree, items[i], listPath + "_" + std::to_string(i));
  }
}

// Rows of a matrix as a counted list of arrays.
void putMatrix(json& tree, const std::string& prefix, const std::string& key,
               const std::vector<std::vector<double>>& rows);

// A map as a counted list of strings "key|value" in key order.
void putMap(json& tree, const std::string& prefix, const std::string& key,
            const std::map<std::string, std::string>& map);
void putMap(json& tree, const std::string& prefix, const std::string& key,
            const std::map<std::string, int>& map);
void putMap(json& tree, const std::string& prefix, const std::string& key,
            const std::map<int, int>& map);

// Prints the finished tree indented by four of the stream's fill characters per level, and
// resets the stream's width to 0. The text is rendered in full before any of it reaches the
// stream, so a string that cannot be encoded leaves the stream untouched.
void printDocument(std::ostream& stream, const json& tree);

// Opens `fileName` for writing (created or truncated) and hands the stream to `print`. Throws
// std::runtime_error naming the file when it cannot be opened or when writing it fails.
void writeDocumentFile(const std::string& fileName,
                       const std::function<void(std::ostream&)>& print);

} // namespace JsonEncoding
