#pragma once

// Building blocks of the JSON document writers. Include in .cpp files only: it pulls in the
// whole JSON library.

#include "reporting/EnumNames.hpp"
#include "reporting/JsonKeys.hpp"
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

// A counted list of the record at `prefix`: the count at prefix + countKey(list) and item i
// written by `writeItem(tree, item, prefix + itemKey(list, i))`.
template <typename Item, typename Writer>
void putList(json& tree, const std::string& prefix, JsonKeys::List list,
             const std::vector<Item>& items, Writer&& writeItem)
{
  json_put(tree, prefix + JsonKeys::countKey(list), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    writeItem(tree, items[i], prefix + JsonKeys::itemKey(list, i));
  }
}

// The keys that parameters, grids and constraints of the input and of the output share.
template <typename Record>
void putBounds(json& tree, const Record& record, const std::string& prefix)
{
  json_put(tree, prefix + JsonKeys::Bounds::lowerBound, record.lowerBound);
  json_put(tree, prefix + JsonKeys::Bounds::upperBound, record.upperBound);
  putOptional(tree, prefix + JsonKeys::Bounds::lowerScaling, record.lowerScaling);
  putOptional(tree, prefix + JsonKeys::Bounds::upperScaling, record.upperScaling);
}

template <typename Parameter>
void putParameterHead(json& tree, const Parameter& parameter, const std::string& prefix)
{
  using namespace JsonKeys::Parameter;
  json_put(tree, prefix + name, parameter.name);
  putBounds(tree, parameter, prefix);
  json_put(tree, prefix + value, parameter.value);
  json_put(tree, prefix + parameterType,
           enumName(parameter.paramType, EnumNames::parameterType, "ParameterType"));
  json_put(tree, prefix + parameterSensitivityType,
           enumName(parameter.sensType, EnumNames::parameterSensitivityType,
                    "ParameterSensitivityType"));
}

template <typename Grid>
void putParameterGridHead(json& tree, const Grid& grid, const std::string& prefix)
{
  using namespace JsonKeys::ParameterGrid;
  json_put(tree, prefix + numIntervals, grid.numIntervals);
  json_put(tree, prefix + duration, grid.duration);
  json_put(tree, prefix + hasFreeDuration, grid.hasFreeDuration);
  json_put(tree, prefix + approximationType,
           enumName(grid.type, EnumNames::approximationType, "ApproximationType"));
  json_put(tree, prefix + timePoints, grid.timePoints);
  json_put(tree, prefix + values, grid.values);
  json_put(tree, prefix + lowerBounds, grid.lowerBounds);
  json_put(tree, prefix + upperBounds, grid.upperBounds);
}

template <typename Constraint>
void putConstraintHead(json& tree, const Constraint& constraint, const std::string& prefix)
{
  json_put(tree, prefix + JsonKeys::Constraint::name, constraint.name);
  putBounds(tree, constraint, prefix);
  json_put(tree, prefix + JsonKeys::Constraint::constraintType,
           enumName(constraint.type, EnumNames::constraintType, "ConstraintType"));
}

// Rows of a matrix as a counted list of arrays.
void putMatrix(json& tree, const std::string& prefix, JsonKeys::List list,
               const std::vector<std::vector<double>>& rows);

// A map as a counted list of strings "key|value" in key order. A string key that holds "|"
// cannot be read back: it throws std::invalid_argument naming the key and the map.
void putMap(json& tree, const std::string& prefix, JsonKeys::List list,
            const std::map<std::string, std::string>& map);
void putMap(json& tree, const std::string& prefix, JsonKeys::List list,
            const std::map<std::string, int>& map);
void putMap(json& tree, const std::string& prefix, JsonKeys::List list,
            const std::map<int, int>& map);

// Empties `tree` from its leaves up. The JSON library's destructor first moves the children of an
// array or object into a new list, which takes memory; a tree emptied this way is destroyed
// without allocating, also while an allocation failure unwinds.
void releaseTree(json& tree) noexcept;

// The tree of one document, emptied by releaseTree when it goes.
struct DocumentTree
{
  json tree;
  DocumentTree() = default;
  DocumentTree(const DocumentTree&) = delete;
  DocumentTree& operator=(const DocumentTree&) = delete;
  ~DocumentTree() { releaseTree(tree); }
};

// Prints the finished tree indented by four of the stream's fill characters per level, and
// resets the stream's width to 0. Bytes of a string that are not valid UTF-8 are printed as the
// replacement character U+FFFD.
void printDocument(std::ostream& stream, const json& tree);

// Renders the document with `print` first, then writes it into a new file beside `fileName` and
// renames that over `fileName`: a document that fails to render leaves an existing file as it
// was, and a reader never sees a half-written one. A target that is not a regular file (a device,
// a pipe) is written in place; a symbolic link is followed. Throws std::runtime_error naming the
// file when it cannot be written, an existing file that cannot be opened for writing included.
void writeDocumentFile(const std::string& fileName,
                       const std::function<void(std::ostream&)>& print);

} // namespace JsonEncoding
