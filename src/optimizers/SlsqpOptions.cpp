/*
 * Turns the user's map of option strings into checked settings and throws at the first entry that
 * does not fit. Three passes over the map settle the print level, then the constraint tolerance,
 * then the stop settings, which are collected in map order for the solver to apply in that order.
 * Keys are matched in normalized form, while messages about a value and stored settings keep the
 * user's spelling.
 */
#include "optimizers/SlsqpOptions.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

std::string normalizeSlsqpOptionName(std::string const& key)
{
  // "ftol_rel", "Ftol-Rel" and "ftolrel" all become "ftolrel".
  std::string name;
  for (unsigned char c : key) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name += static_cast<char>(std::tolower(c));
    }
  }
  return name;
}

int parseSlsqpIntOption(std::string const& key, std::string const& value)
{
  const char* begin = value.c_str();
  char* end = nullptr;
  // strtol reports overflow through errno but never clears it, so an old ERANGE would reject a
  // good value.
  errno = 0;
  const long parsed = std::strtol(begin, &end, 10);
  // No digits leave `end` at `begin`, and trailing text as in "10x" or "1e3" leaves it before the
  // terminator.
  if (end == begin || *end != '\0' || errno == ERANGE || parsed < 0 || parsed > 2147483647L) {
    throw std::invalid_argument("Invalid integer value '" + value + "' for SLSQP option '" + key + "'");
  }
  return static_cast<int>(parsed);
}

double parseSlsqpDoubleOption(std::string const& key, std::string const& value)
{
  const char* begin = value.c_str();
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(begin, &end);
  // strtod also reads "inf" and "nan", which only the isfinite test turns away.
  if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(parsed)) {
    throw std::invalid_argument("Invalid floating-point value '" + value + "' for SLSQP option '" + key + "'");
  }
  return parsed;
}

double requireNonNegativeSlsqpOption(std::string const& key, double value)
{
  if (value < 0.0) {
    throw std::invalid_argument("SLSQP option '" + key + "' must not be negative");
  }
  return value;
}

SlsqpSettings readSlsqpOptions(std::map<std::string, std::string> const& options)
{
  SlsqpSettings settings;
  for (auto const& [key, value] : options) {
    // Two spellings of the same option are separate map entries: both are checked, and the later
    // one in map order wins.
    if (normalizeSlsqpOptionName(key) == "printlevel") {
      settings.printLevel = parseSlsqpIntOption(key, value);
    }
  }
  if (settings.printLevel > 2) {
    throw std::invalid_argument("SLSQP option 'print_level' must be 0, 1, or 2");
  }
  for (auto const& [key, value] : options) {
    if (normalizeSlsqpOptionName(key) == "constrainttol") {
      settings.constraintTolerance = requireNonNegativeSlsqpOption(key, parseSlsqpDoubleOption(key, value));
    }
  }
  // The stop settings by normalized name, and whether their value must be at least 0.
  static const struct
  {
    const char* name;
    SlsqpStopSetting::Kind kind;
    bool nonNegative;
  } stops[] = {{"stopval", SlsqpStopSetting::STOPVAL, false},     {"ftolrel", SlsqpStopSetting::FTOL_REL, true},
               {"ftolabs", SlsqpStopSetting::FTOL_ABS, true},     {"xtolrel", SlsqpStopSetting::XTOL_REL, true},
               {"xtolabs", SlsqpStopSetting::XTOL_ABS, true},     {"maxtime", SlsqpStopSetting::MAXTIME, true},
               {"initialstep", SlsqpStopSetting::INITIAL_STEP, false}};
  for (auto const& [key, value] : options) {
    const std::string name = normalizeSlsqpOptionName(key);
    if (name == "constrainttol" || name == "printlevel") {
      continue;
    }
    if (name == "maxeval") {
      // A double holds every int exactly, so the cast back to int loses nothing.
      settings.stops.push_back({SlsqpStopSetting::MAXEVAL, key, static_cast<double>(parseSlsqpIntOption(key, value))});
      continue;
    }
    const double number = parseSlsqpDoubleOption(key, value);
    const auto* stop = std::find_if(std::begin(stops), std::end(stops), [&](auto const& s) { return name == s.name; });
    if (stop == std::end(stops)) {
      throw std::invalid_argument("Unknown SLSQP option '" + key + "'");
    }
    // Zero is refused here too, which the table's `nonNegative` flag could not express.
    if (stop->kind == SlsqpStopSetting::INITIAL_STEP && !(number > 0.0)) {
      throw std::invalid_argument("SLSQP option '" + key + "' must be positive");
    }
    if (stop->nonNegative) {
      requireNonNegativeSlsqpOption(key, number);
    }
    settings.stops.push_back({stop->kind, key, number});
  }
  return settings;
}
