#pragma once

// Parsing of the documents that the readers read, and the input reader over a parsed document.

#include "records/UserInput.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <istream>

// Objects and arrays may nest this deep; a document nested deeper is refused while it is parsed,
// before anything walks it recursively.
inline constexpr std::size_t kMaxJsonNesting = 1000;

// Parses one JSON value from `stream` (no comments; text after the value is not read). Syntax
// errors raise the JSON library's parse_error (id 101 for an empty stream); nesting deeper than
// kMaxJsonNesting raises std::invalid_argument.
nlohmann::json parseJsonDocument(std::istream& stream);

// The input at "debug.input" of a parsed document.
UserInput::Input readInputDocument(const nlohmann::json& document);
