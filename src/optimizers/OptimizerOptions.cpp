/*
 * Checks solver options against m_optionTypes, which maps an option name to the kinds of value it
 * takes. number() sorts a text into one kind and accepts() compares that with the listed kinds;
 * each check rests on this pair. The overload of checkOptions() for file lines warns and still
 * stores the entry, the one for user options warns and drops it, and refuseInvalidOptions() throws
 * at the first bad entry.
 */
#include "optimizers/OptimizerOptions.hpp"

#include "foundation/StdCapture.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>

std::pair<OptimizerOptions::NumberType, double> OptimizerOptions::number(std::string const& text) const
{
  if (text.empty()) {
    return {EMPTY, 0.0};
  }
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  // The whole text must be consumed: "12abc" is not a number, and neither is "12 " with its
  // trailing blank.
  if (end == begin || end != begin + text.size()) {
    return {NOT_A_NUMBER, 0.0};
  }
  // The value decides, not the spelling: "1e3" and "3.0" count as integers, "-2.5" leaves -0.5 and
  // is a negative real.
  const double fraction = std::fmod(value, 1.0);
  const bool nonNegative = value >= 0.0;
  if (fraction == 0.0) {
    return {nonNegative ? NON_NEGATIVE_INTEGER : NEGATIVE_INTEGER, value};
  }
  return {nonNegative ? NON_NEGATIVE_REAL : NEGATIVE_REAL, value};
}

// A listed negative kind stands for both signs, so NEGATIVE_INTEGER also admits "5". An integer
// does not pass for a real: an option that takes both needs both kinds in the table.
bool OptimizerOptions::accepts(std::vector<NumberType> const& kinds, NumberType kind)
{
  const auto listed = [&](NumberType k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
  if (listed(kind)) {
    return true;
  }
  return (kind == NON_NEGATIVE_INTEGER && listed(NEGATIVE_INTEGER)) || (kind == NON_NEGATIVE_REAL && listed(NEGATIVE_REAL));
}

std::map<std::string, std::string> OptimizerOptions::checkOptions(std::vector<std::string>& lines)
{
  std::map<std::string, std::string> result;
  static const std::vector<NumberType> noKinds;
  for (std::string const& line : lines) {
    // The longest table name occurring in the line; the first in table order among equals.
    std::string name;
    bool found = false;
    for (auto const& entry : m_optionTypes) {
      // With "step" and "step limit" in the table, the line "step limit 2" goes to "step limit"
      // and leaves the value "2".
      if (line.find(entry.first) != std::string::npos && (!found || entry.first.size() > name.size())) {
        name = entry.first;
        found = true;
      }
    }
    if (!found) {
      lockedStandardOutput() << "warning: invalid Option " << line << "\n" << std::flush;
    }
    std::string value = line.size() > name.size() ? line.substr(name.size()) : std::string();
    const auto first = value.find_first_not_of(" \t\r\n\v\f");
    // Trimming comes before number(), which would reject a trailing blank.
    value = first == std::string::npos ? std::string() : value.substr(first, value.find_last_not_of(" \t\r\n\v\f") - first + 1);
    // An unknown option gets the empty list, which accepts nothing, so it also draws the second
    // warning.
    auto const& kinds = found ? m_optionTypes.at(name) : noKinds;
    if (!accepts(kinds, number(value).first)) {
      lockedStandardOutput() << "warning: invalid Option Input '" << value << "' for option " << name << "\n";
    }
    result[name] = value;
  }
  return result;
}

std::map<std::string, std::string> OptimizerOptions::checkOptions(std::map<std::string, std::string> const& userOptions)
{
  std::map<std::string, std::string> result;
  for (auto const& [key, value] : userOptions) {
    // Keys that differ only in case or spacing become one name; the accepted one that comes last
    // in map order sets the value.
    const std::string name = normalizedName(key);
    auto entry = m_optionTypes.find(name);
    if (entry == m_optionTypes.end()) {
      lockedStandardOutput() << "warning: invalid option " << name << "\n" << std::flush;
      continue;
    }
    if (!accepts(entry->second, number(value).first)) {
      lockedStandardOutput() << "warning: invalid option input '" << value << "' for option '" << name << "'\n" << std::flush;
      continue;
    }
    result[name] = value;
  }
  return result;
}

// Joins the words with single spaces and lowers them, so "  Print   Level" becomes "print level".
// Table names must be in this form to be found.
std::string OptimizerOptions::normalizedName(std::string const& key)
{
  std::istringstream words(key);
  std::string word;
  std::string name;
  while (words >> word) {
    name += name.empty() ? word : " " + word;
  }
  for (char& c : name) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

namespace
{
// The negative kinds are worded without a sign because accepts() lets them cover both signs.
// Several kinds are joined, as in "an integer or no value".
std::string describeKinds(std::vector<OptimizerOptions::NumberType> const& kinds)
{
  std::string text;
  for (OptimizerOptions::NumberType kind : kinds) {
    const char* description = "";
    switch (kind) {
    case OptimizerOptions::NEGATIVE_INTEGER:
      description = "an integer";
      break;
    case OptimizerOptions::NEGATIVE_REAL:
      description = "a number with a fractional part";
      break;
    case OptimizerOptions::NOT_A_NUMBER:
      description = "a text that is not a number";
      break;
    case OptimizerOptions::NON_NEGATIVE_INTEGER:
      description = "a whole number of 0 or more";
      break;
    case OptimizerOptions::NON_NEGATIVE_REAL:
      description = "a positive number with a fractional part";
      break;
    case OptimizerOptions::EMPTY:
      description = "no value";
      break;
    }
    text += (text.empty() ? "" : " or ") + std::string(description);
  }
  return text;
}
} // namespace

void OptimizerOptions::refuseInvalidOptions(std::string const& solver,
                                            std::map<std::string, std::string> const& userOptions,
                                            std::set<std::string> const& ownKeys) const
{
  for (auto const& [key, value] : userOptions) {
    // Own keys are compared as spelled, before normalisation, and skip the table altogether.
    if (ownKeys.count(key) != 0) {
      continue;
    }
    const auto entry = m_optionTypes.find(normalizedName(key));
    if (entry == m_optionTypes.end()) {
      throw std::invalid_argument("Unknown " + solver + " option '" + key + "'");
    }
    if (!accepts(entry->second, number(value).first)) {
      throw std::invalid_argument("Invalid value '" + value + "' for " + solver + " option '" + key +
                                  "': expected " + describeKinds(entry->second));
    }
  }
}
