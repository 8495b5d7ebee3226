#pragma once

// The options of the SLSQP solver: keys compared after normalizeSlsqpOptionName, values read
// wholly, every one checked before NLopt sees any.

#include <map>
#include <string>
#include <vector>

// The key's ASCII letters (lower-cased) and digits.
std::string normalizeSlsqpOptionName(std::string const& key);
// A whole base-10 integer from 0 to 2147483647 (leading blanks allowed).
int parseSlsqpIntOption(std::string const& key, std::string const& value);
// A whole finite floating-point number (leading blanks allowed).
double parseSlsqpDoubleOption(std::string const& key, std::string const& value);
double requireNonNegativeSlsqpOption(std::string const& key, double value);
// One of NLopt's stop settings, in the order of the option keys.
struct SlsqpStopSetting
{
  enum Kind
  {
    MAXEVAL,
    STOPVAL,
    FTOL_REL,
    FTOL_ABS,
    XTOL_REL,
    XTOL_ABS,
    MAXTIME,
    INITIAL_STEP
  };
  Kind kind;
  // The option's key, as the user gave it.
  std::string key;
  // The value (maxeval's a whole number); stopval in the user's sense, whatever the direction.
  double value;
};

// The options read: printlevel 0..2 (1 by default), constrainttol (at least 0, 1e-8 by default)
// and the stop settings maxeval, stopval, ftolrel, ftolabs, xtolrel, xtolabs, maxtime (at least 0
// where they are tolerances or times) and initialstep (above 0). Throws std::invalid_argument
// naming the key for a value that is not wholly a number of its kind or out of its range and for
// an unknown key: first for printlevel, then constrainttol, then the others in key order.
struct SlsqpSettings
{
  int printLevel = 1;
  double constraintTolerance = 1e-8;
  std::vector<SlsqpStopSetting> stops;
};
SlsqpSettings readSlsqpOptions(std::map<std::string, std::string> const& options);
