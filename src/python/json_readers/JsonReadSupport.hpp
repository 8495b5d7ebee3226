#pragma once

// What the input and output readers share: the object of a record in a document, typed reads of
// its keys, enumeration names, lists and maps. Include in .cpp files only.

#include "reporting/EnumException.hpp"
#include "reporting/JsonKeys.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace json_readers
{

using nlohmann::json;

// The value at a dotted path below `start`, cut into member names as std::getline with '.' cuts
// it. Null with `missing` set to the first name not found (or whose parent is not an object).
const json* walk(const json* start, std::string_view path, std::string& missing);

[[noreturn]] void throwMissingKey(const std::string& name);

// The object of one record: keys are looked up below it without walking the document from its
// root again, and messages name the whole dotted path.
class Cursor
{
public:
  Cursor(const json& document, const std::string& prefix);

  // The record whose key prefix is this one's followed by `suffix`.
  Cursor child(const std::string& suffix) const;

  // The value at the prefix followed by `suffix`: at() raises the missing-key error, find()
  // gives null instead.
  const json& at(const std::string& suffix) const;
  const json* find(const std::string& suffix) const;

  std::string path(const std::string& suffix) const { return m_prefix + suffix; }

private:
  Cursor(const json& document, const json* node, std::string missing, std::string prefix);
  const json* locate(const std::string& suffix, std::string& missing) const;

  const json* m_document;
  std::string m_missing; // before m_node: the constructor's walk fills it
  const json* m_node;    // null when the prefix itself is missing
  std::string m_prefix;
};

// Conversions of a value found at `path` (named in the messages).
double floatValue(const json& value);
std::vector<double> floatList(const json& value);
std::vector<std::vector<double>> floatRows(const json& value);
int int32Value(const json& value, const std::string& path);
unsigned uint32Value(const json& value, const std::string& path);
std::optional<double> optionalNumber(const json* value);

// Required values below a record.
std::string readString(const Cursor& record, const std::string& key);
bool readBool(const Cursor& record, const std::string& key);
double readFloat(const Cursor& record, const std::string& key);
int readInt(const Cursor& record, const std::string& key);
unsigned readUnsigned(const Cursor& record, const std::string& key);
std::vector<double> readFloatList(const Cursor& record, const std::string& key);
std::vector<std::vector<double>> readFloatRows(const Cursor& record, const std::string& key);
std::optional<double> readOptional(const Cursor& record, const std::string& key);

// The bounds and scalings of a parameter or constraint, input or output.
template <typename Record> void readBounds(const Cursor& record, Record& target)
{
  target.lowerBound = readFloat(record, JsonKeys::Bounds::lowerBound);
  target.upperBound = readFloat(record, JsonKeys::Bounds::upperBound);
  target.lowerScaling = readOptional(record, JsonKeys::Bounds::lowerScaling);
  target.upperScaling = readOptional(record, JsonKeys::Bounds::upperScaling);
}

// The member of `names` equal to the stored string, or EnumException(stored, enumeration).
int enumIndex(const std::string& stored, std::span<const char* const> names,
              const std::string& enumeration);

template <typename Enum>
Enum readEnum(const Cursor& record, const std::string& key, std::span<const char* const> names,
              const std::string& enumeration)
{
  return static_cast<Enum>(enumIndex(readString(record, key), names, enumeration));
}

// Calls `readItem(item)` for the items 0 .. count - 1 of a counted list, in order. Nothing is
// sized by the count: an item missing below it fails at its first key.
template <typename ReadItem>
void forEachItem(const Cursor& record, JsonKeys::List list, ReadItem&& readItem)
{
  const unsigned count = readUnsigned(record, JsonKeys::countKey(list));
  for (unsigned i = 0; i < count; ++i) {
    readItem(record.child(JsonKeys::itemKey(list, i)));
  }
}

// The same for a list that may be absent as a whole (its count key missing): then nothing is
// read. A list that is there is read like any other.
template <typename ReadItem>
void forEachItemIfPresent(const Cursor& record, JsonKeys::List list, ReadItem&& readItem)
{
  if (record.find(JsonKeys::countKey(list)) != nullptr) {
    forEachItem(record, list, readItem);
  }
}

// The rows of a counted list whose items are arrays of numbers, appended to `rows`.
void readRows(const Cursor& record, JsonKeys::List list, std::vector<std::vector<double>>& rows);

// Maps stored as counted lists of "key|value" strings; an entry whose key is already in the map
// leaves it unchanged.
void readMap(const Cursor& record, JsonKeys::List list, std::map<std::string, std::string>& map);
void readMap(const Cursor& record, JsonKeys::List list, std::map<std::string, int>& map);
void readMap(const Cursor& record, JsonKeys::List list, std::map<int, int>& map);

} // namespace json_readers
