/*
 * Screens option names and values for control characters before they reach a solver, and refuses
 * the first offender with a message that shows such characters as escapes.
 */
#include "optimizers/OptionText.hpp"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace optiontext
{
bool hasControlCharacter(std::string const& text)
{
  // The bytes are read as unsigned char because std::iscntrl is undefined for negative values.
  for (unsigned char c : text) {
    if (std::iscntrl(c)) {
      return true;
    }
  }
  return false;
}

std::string printable(std::string const& text)
{
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (std::iscntrl(c)) {
      // The longest result is four characters and a terminator, so eight bytes suffice; byte 1
      // becomes \x01.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void refuseControlCharacters(std::string const& solver, std::map<std::string, std::string> const& options)
{
  for (auto const& [name, value] : options) {
    if (hasControlCharacter(name) || hasControlCharacter(value)) {
      throw std::invalid_argument(solver + " option '" + printable(name) + "' with value '" + printable(value) +
                                  "' holds a control character");
    }
  }
}
} // namespace optiontext
