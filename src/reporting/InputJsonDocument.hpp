#pragma once

#include "records/UserInput.hpp"

#include <nlohmann/json_fwd.hpp>

#include <ostream>
#include <string>

// The input JSON document: {"debug": {"input": {...}}} with every field of a UserInput::Input at
// a dotted key path. Enumerations are written by name; a value outside its enumeration throws
// EnumException (a model kind outside it is written as the empty string).
// A map key that holds "|" (the separator of the stored entries) throws std::invalid_argument.

// Builds the whole document and prints it on `stream`; nothing is printed when building fails.
void createPropertyTree_Input(std::ostream& stream, const UserInput::Input& input);

// Writes the document into the file `fileName` (created or truncated). Throws std::runtime_error
// naming the file when it cannot be opened or written.
void convertUserInputToXmlJson(std::string fileName, UserInput::Input input);

// Writers of the nested records: each puts its record's keys under `prefix`.
void createPropertyTree_StageInput(nlohmann::json& tree, const UserInput::StageInput& stage,
                                   const std::string& prefix);
void createPropertyTree_OptimizerInput(nlohmann::json& tree,
                                       const UserInput::OptimizerInput& optimizer,
                                       const std::string& prefix);
void createPropertyTree_ParameterInput(nlohmann::json& tree,
                                       const UserInput::ParameterInput& parameter,
                                       const std::string& prefix);
void createPropertyTree_ConstraintInput(nlohmann::json& tree,
                                        const UserInput::ConstraintInput& constraint,
                                        const std::string& prefix);
void createPropertyTree_QuadraticPenaltyFunction(
    nlohmann::json& tree, const UserInput::QuadraticPenaltyFunction& penaltyFunction,
    const std::string& prefix);
