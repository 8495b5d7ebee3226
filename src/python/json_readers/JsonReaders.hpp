#pragma once

// Readers of the input and output JSON documents that libRuvo writes ("debug.input",
// "debug.output"): they rebuild UserInput::Input and UserOutput::Output records.
//
// Every reader takes the parsed document and the dotted key path of the object that holds its
// record (the key prefix) and forms each key by appending a suffix that starts with a dot. A
// missing key raises std::out_of_range "Missing key: <name>" naming the first member not found;
// a value of the wrong JSON type raises the JSON library's type error; an enumeration name that
// matches no member raises EnumException; an integer or count that is negative where it may not
// be, fractional, or too large for its field raises std::invalid_argument naming the key. Input
// records are built through their validating constructors, which raise std::invalid_argument.
// A number field holding null (how a NaN or an infinite value is written) reads as NaN.

#include "records/UserInput.hpp"
#include "records/UserOutput.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>

// The entry points keep default visibility in every library that links this one.
#define RUVO_JSON_READERS_EXPORT __attribute__((visibility("default")))

// Access helpers.

// A copy of the value at the dotted `path`; std::out_of_range "Missing key: <name>" when a member
// on the way is missing or its parent is not an object. The empty path gives the whole document.
nlohmann::json json_get(const nlohmann::json& document, const std::string& path);
// The number at `path`, or empty when the path is missing or holds anything but a number.
std::optional<double> json_getOptional(const nlohmann::json& document, const std::string& path);
// A stored string-map entry: the text before the first '|' and all the text after it (an entry
// without '|' gives itself as both).
std::pair<std::string, std::string> splitOptionEntry(const std::string& entry);
// A stored entry of a map with integer values: the text before the first '|' and the number
// that std::stoi reads from the text between the first and a second '|'.
std::pair<std::string, int> splitIndexEntry(const std::string& entry);

// Input items.
UserInput::ParameterInput readParameterInputJson(const nlohmann::json& document,
                                                 const std::string& prefix);
UserInput::ConstraintInput readConstraintInputJson(const nlohmann::json& document,
                                                   const std::string& prefix);
UserInput::QuadraticPenaltyFunction readPenaltyFunctionJson(const nlohmann::json& document,
                                                            const std::string& prefix);
// Inserts the options not yet in `optimizer` and appends the global constraints.
void readOptimizerInputJson(const nlohmann::json& document, UserInput::OptimizerInput& optimizer,
                            const std::string& prefix);

// Input document.
RUVO_JSON_READERS_EXPORT UserInput::Input convertUserInputFromXmlJson(std::string path);
// Replaces `out` by the input read from `path`; on failure `out` is unchanged.
RUVO_JSON_READERS_EXPORT void convertUserInputFromXmlJson(std::string path, UserInput::Input& out);
UserInput::Input readInputJson(std::string path);
UserInput::StageInput readStageInputJson(const nlohmann::json& document, const std::string& prefix);

// Output items: each fills the record passed in (lists are appended to, the constraint's grids
// replaced).
void readStateOutputJson(const nlohmann::json& document, UserOutput::StateOutput& state,
                         const std::string& prefix);
void readConstraintOutputJson(const nlohmann::json& document,
                              UserOutput::ConstraintOutput& constraint, const std::string& prefix);
void readFirstSensitivityOutputJson(const nlohmann::json& document,
                                    UserOutput::FirstSensitivityOutput& sensitivity,
                                    const std::string& prefix);
void readParameterOutputJson(const nlohmann::json& document, UserOutput::ParameterOutput& parameter,
                             const std::string& prefix);

// Output document. Stages, history entries and the optimizer's constraint lists are appended to
// what `out` holds; the second-order block is replaced; other fields read are overwritten.
RUVO_JSON_READERS_EXPORT void convertUserOutputFromXmlJson(std::string path,
                                                           UserOutput::Output& out);
void readOutputFile(const std::string& path, UserOutput::Output& out);
void readOutputJson(const nlohmann::json& document, UserOutput::Output& out,
                    const std::string& prefix);
void readStageOutputJson(const nlohmann::json& document, UserOutput::StageOutput& stage,
                         const std::string& prefix);
void readOptimizerOutputJson(const nlohmann::json& document,
                             UserOutput::OptimizerOutput& optimizer, const std::string& prefix);
