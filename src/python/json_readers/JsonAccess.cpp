/*
 * Looks up values in a parsed JSON document by dotted path and turns them into C++ numbers,
 * strings, lists and maps. A cursor remembers the node its prefix leads to, so a typed read walks
 * just the remaining suffix, then hands the value to a converter. Lookups pass around pointers
 * into the document, which must therefore outlive the cursors and stay unmodified while they are
 * used. A missing member is first recorded as a name and becomes an exception only when a required
 * value is asked for.
 */
#include "python/json_readers/JsonReaders.hpp"
#include "python/json_readers/JsonReadSupport.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace json_readers
{

// An empty path gives `start` itself, which must not be null. `missing` is written only on
// failure, so callers judge the result by the pointer.
const json* walk(const json* start, std::string_view path, std::string& missing)
{
  const json* current = start;
  std::size_t position = 0;
  while (position < path.size()) {
    const std::size_t dot = path.find('.', position);
    const std::string_view name = dot == std::string_view::npos
                                      ? path.substr(position)
                                      : path.substr(position, dot - position);
    // After a trailing dot the position equals the path's size and the loop ends, so "a." finds
    // the same value as "a", whereas "a..b" does look up an empty name between the dots.
    position = dot == std::string_view::npos ? path.size() : dot + 1;
    if (!current->is_object()) {
      missing = name;
      return nullptr;
    }
    const auto member = current->find(name);
    if (member == current->end()) {
      missing = name;
      return nullptr;
    }
    current = &*member;
  }
  return current;
}

void throwMissingKey(const std::string& name)
{
  throw std::out_of_range("Missing key: " + name);
}

// A prefix that is not found does not throw here: the node stays null and the missing name is kept
// for a later at().
Cursor::Cursor(const json& document, const std::string& prefix)
    : m_document(&document), m_node(walk(&document, prefix, m_missing)), m_prefix(prefix)
{
}

Cursor::Cursor(const json& document, const json* node, std::string missing, std::string prefix)
    : m_document(&document), m_missing(std::move(missing)), m_node(node),
      m_prefix(std::move(prefix))
{
}

const json* Cursor::locate(const std::string& suffix, std::string& missing) const
{
  // The dot that starts a suffix joins it to the prefix; where it would make an empty member
  // name of its own (after an empty prefix or one that ends in a dot), the whole path is walked.
  const bool joins = suffix.empty() ||
                     (suffix.front() == '.' && !m_prefix.empty() && m_prefix.back() != '.');
  // A suffix without a leading dot extends the last name of the prefix: "ab" followed by "c.d"
  // means "abc.d", which does not lie below the node of "ab".
  if (!joins) {
    return walk(m_document, m_prefix + suffix, missing);
  }
  // The walk of the prefix stopped at this name, so a walk of the whole path from the root would
  // report the same one.
  if (m_node == nullptr) {
    missing = m_missing;
    return nullptr;
  }
  // Drops the joining dot, so ".x.y" is walked as "x.y" from the node. The empty suffix needs
  // offset 0, since substr(1) on it would throw; it yields the node itself.
  return walk(m_node, std::string_view(suffix).substr(suffix.empty() ? 0 : 1), missing);
}

// Never throws for a missing member; the child carries the missing name, and its own at() reports
// it.
Cursor Cursor::child(const std::string& suffix) const
{
  std::string missing;
  const json* node = locate(suffix, missing);
  return Cursor(*m_document, node, std::move(missing), m_prefix + suffix);
}

const json& Cursor::at(const std::string& suffix) const
{
  std::string missing;
  const json* value = locate(suffix, missing);
  if (value == nullptr) {
    throwMissingKey(missing);
  }
  return *value;
}

const json* Cursor::find(const std::string& suffix) const
{
  std::string missing;
  return locate(suffix, missing);
}

double floatValue(const json& value)
{
  // Non-finite numbers are written as null.
  if (value.is_null()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return value.get<double>();
}

std::vector<double> floatList(const json& value)
{
  // Without this check a null would pass through the loop below as an empty list instead of
  // raising an error.
  if (!value.is_array()) {
    return value.get<std::vector<double>>(); // the library's "type must be array" error
  }
  std::vector<double> list;
  list.reserve(value.size());
  for (const json& element : value) {
    // Converted one by one because a direct conversion to a vector would fail on null: [1.5, null]
    // gives 1.5 and NaN.
    list.push_back(floatValue(element));
  }
  return list;
}

std::vector<std::vector<double>> floatRows(const json& value)
{
  if (!value.is_array()) {
    return value.get<std::vector<std::vector<double>>>();
  }
  std::vector<std::vector<double>> rows;
  rows.reserve(value.size());
  for (const json& row : value) {
    rows.push_back(floatList(row));
  }
  return rows;
}

namespace
{

// The integer a value holds, within [lowest, highest]; booleans count as 0 and 1. A fraction, a
// value outside the range or a value of another kind is refused.
template <typename Integer>
Integer integerValue(const json& value, const std::string& path, const char* kind)
{
  // Declared to return Integer, though it always throws, so that it can stand in a return or a
  // conditional expression.
  const auto refuse = [&]() -> Integer {
    throw std::invalid_argument("Value " + value.dump() + " at " + path + " is not " + kind);
  };
  constexpr auto lowest = static_cast<std::int64_t>(std::numeric_limits<Integer>::min());
  constexpr auto highest = static_cast<std::uint64_t>(std::numeric_limits<Integer>::max());
  switch (value.type()) {
  case json::value_t::number_integer: {
    const std::int64_t number = value.get<std::int64_t>();
    // The sign is tested before the cast: -1 cast to unsigned 64 bits would be huge and be refused
    // even where Integer is int.
    if (number < lowest || (number > 0 && static_cast<std::uint64_t>(number) > highest)) {
      return refuse();
    }
    return static_cast<Integer>(number);
  }
  case json::value_t::number_unsigned: {
    const std::uint64_t number = value.get<std::uint64_t>();
    return number > highest ? refuse() : static_cast<Integer>(number);
  }
  case json::value_t::number_float:
    // Refused even when the fraction is zero, so 3.0 is not accepted as 3.
    return refuse();
  case json::value_t::boolean:
    return value.get<bool>() ? 1 : 0;
  default:
    return value.get<Integer>(); // the library's "type must be number" error
  }
}

} // namespace

int int32Value(const json& value, const std::string& path)
{
  return integerValue<int>(value, path, "a 32-bit integer");
}

unsigned uint32Value(const json& value, const std::string& path)
{
  return integerValue<unsigned>(value, path, "a non-negative 32-bit integer");
}

// Unlike floatValue, a null value gives an empty result here, not NaN.
std::optional<double> optionalNumber(const json* value)
{
  if (value == nullptr || !value->is_number()) {
    return std::nullopt;
  }
  const double number = value->get<double>();
  return std::isnan(number) ? std::nullopt : std::optional<double>(number);
}

std::string readString(const Cursor& record, const std::string& key)
{
  return record.at(key).get<std::string>();
}

bool readBool(const Cursor& record, const std::string& key)
{
  return record.at(key).get<bool>();
}

double readFloat(const Cursor& record, const std::string& key)
{
  return floatValue(record.at(key));
}

int readInt(const Cursor& record, const std::string& key)
{
  return int32Value(record.at(key), record.path(key));
}

unsigned readUnsigned(const Cursor& record, const std::string& key)
{
  return uint32Value(record.at(key), record.path(key));
}

std::vector<double> readFloatList(const Cursor& record, const std::string& key)
{
  return floatList(record.at(key));
}

std::vector<std::vector<double>> readFloatRows(const Cursor& record, const std::string& key)
{
  return floatRows(record.at(key));
}

std::optional<double> readOptional(const Cursor& record, const std::string& key)
{
  return optionalNumber(record.find(key));
}

// The comparison is exact and the first match wins. readEnum casts the index straight to the
// enumeration, so `names` must follow the enumerators' values from 0 without gaps.
int enumIndex(const std::string& stored, std::span<const char* const> names,
              const std::string& enumeration)
{
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (stored == names[i]) {
      return static_cast<int>(i);
    }
  }
  throw EnumException(stored, enumeration);
}

void readRows(const Cursor& record, JsonKeys::List list, std::vector<std::vector<double>>& rows)
{
  // Each item is itself the value wanted, hence the empty key. Rows read before a failing one stay
  // in `rows`.
  forEachItem(record, list, [&rows](const Cursor& row) { rows.push_back(floatList(row.at(""))); });
}

void readMap(const Cursor& record, JsonKeys::List list, std::map<std::string, std::string>& map)
{
  forEachItem(record, list, [&map](const Cursor& entry) {
    map.insert(splitOptionEntry(entry.at("").get<std::string>()));
  });
}

void readMap(const Cursor& record, JsonKeys::List list, std::map<std::string, int>& map)
{
  forEachItem(record, list, [&map](const Cursor& entry) {
    map.insert(splitIndexEntry(entry.at("").get<std::string>()));
  });
}

void readMap(const Cursor& record, JsonKeys::List list, std::map<int, int>& map)
{
  forEachItem(record, list, [&map](const Cursor& entry) {
    // Both fields as splitIndexEntry cuts and converts its number.
    const std::string text = entry.at("").get<std::string>();
    const std::size_t bar = text.find('|');
    // "3|7" maps 3 to 7, and "5" without a bar maps 5 to 5. std::stoi throws when the text does
    // not start with a number or the number does not fit an int.
    const int parameter = std::stoi(bar == std::string::npos ? text : text.substr(0, bar));
    const int column = splitIndexEntry(text).second;
    map.emplace(parameter, column);
  });
}

} // namespace json_readers

using namespace json_readers;

json json_get(const json& document, const std::string& path)
{
  std::string missing;
  const json* value = walk(&document, path, missing);
  if (value == nullptr) {
    throwMissingKey(missing);
  }
  return *value;
}

std::optional<double> json_getOptional(const json& document, const std::string& path)
{
  std::string missing;
  return optionalNumber(walk(&document, path, missing));
}

// Only the first bar separates: "a|b|c" gives "a" and "b|c".
std::pair<std::string, std::string> splitOptionEntry(const std::string& entry)
{
  const std::size_t bar = entry.find('|');
  if (bar == std::string::npos) {
    return {entry, entry};
  }
  return {entry.substr(0, bar), entry.substr(bar + 1)};
}

std::pair<std::string, int> splitIndexEntry(const std::string& entry)
{
  const std::size_t bar = entry.find('|');
  if (bar == std::string::npos) {
    return {entry, std::stoi(entry)};
  }
  const std::size_t next = entry.find('|', bar + 1);
  // For "a|4|b" the bars are at 1 and 3, so one character, "4", is taken. For "a|" the text is
  // empty and std::stoi throws std::invalid_argument.
  const std::string number =
      entry.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1);
  return {entry.substr(0, bar), std::stoi(number)};
}
