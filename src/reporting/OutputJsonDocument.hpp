#pragma once

#include "records/UserOutput.hpp"

#include <nlohmann/json_fwd.hpp>

#include <ostream>
#include <string>

// The output JSON document: {"debug": {"output": {...}}} with every field of a UserOutput::Output
// at a dotted key path. Enumerations are written by name; a value outside its enumeration throws
// EnumException (a model kind outside it is written as the empty string).
// A map key that holds "|" (the separator of the stored entries) throws std::invalid_argument.

// Puts every key of `output` into `tree` under the dotted prefix `path`. The tree may be null or
// hold other keys already; on an EnumException the keys put before stay.
void createPropertyTree_Output(nlohmann::json& tree, const UserOutput::Output& output,
                               std::string path);

// Builds the whole document and prints it on `stream`; nothing is printed when building fails.
void createPropertyTree_Output(std::ostream& stream, const UserOutput::Output& output);

// Writes the document into the file `fileName` (created or truncated). Throws std::runtime_error
// naming the file when it cannot be opened or written.
void convertUserOutputToXmlJson(std::string fileName, UserOutput::Output output);
