#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Table of the option names a solver knows and of the kinds of value each accepts, with the checks
// of file lines and user options against it. The checks warn on standard output; the wrappers
// refuse the user's mistakes first with refuseInvalidOptions. Derived classes fill the table in
// their constructors.
class OptimizerOptions
{
public:
  enum NumberType : int
  {
    NEGATIVE_INTEGER = 0,
    NEGATIVE_REAL = 1,
    NOT_A_NUMBER = 2,
    NON_NEGATIVE_INTEGER = 3,
    NON_NEGATIVE_REAL = 4,
    EMPTY = 5
  };

  // The kind of the text and its value (0 for NOT_A_NUMBER and EMPTY).
  std::pair<NumberType, double> number(std::string const& text) const;
  // File lines ("name value", lower case) to a map from option name to value text. Every line is
  // kept, with warnings for an unknown name or a value of the wrong kind.
  std::map<std::string, std::string> checkOptions(std::vector<std::string>& lines);
  // User options under their normalised names (single spaces, lower case); entries with an
  // unknown name or a value of the wrong kind are dropped with a warning.
  std::map<std::string, std::string> checkOptions(std::map<std::string, std::string> const& userOptions);
  // Refuses, before anything reaches the solver, the first user option (in key order) that
  // checkOptions would drop: std::invalid_argument "Unknown <solver> option '<key>'" or "Invalid
  // value '<value>' for <solver> option '<key>': expected <kinds>", key as the user wrote it.
  // Names in `ownKeys` belong to the wrapper and are not checked.
  void refuseInvalidOptions(std::string const& solver, std::map<std::string, std::string> const& userOptions,
                            std::set<std::string> const& ownKeys = {}) const;
  // A user key with single spaces between its words, in lower case.
  static std::string normalizedName(std::string const& key);

protected:
  // A value of kind k is accepted when k is listed, or when it is a non-negative integer (real)
  // and the negative integer (real) kind is listed.
  static bool accepts(std::vector<NumberType> const& kinds, NumberType kind);

  std::map<std::string, std::vector<NumberType>> m_optionTypes;
};
