#pragma once

#include <map>
#include <string>

// Checks of option texts before they reach a solver's option lines or files.
namespace optiontext
{
bool hasControlCharacter(std::string const& text);
// The text with control characters written as escapes (\n, \r, \t, \xNN), for messages.
std::string printable(std::string const& text);
// std::invalid_argument naming the first option (in key order) whose name or value holds a control
// character: "<solver> option '<name>' with value '<value>' holds a control character".
void refuseControlCharacters(std::string const& solver, std::map<std::string, std::string> const& options);
} // namespace optiontext
