#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Logger.hpp"
#include "optimizers/IpoptLoader.hpp"

// A value outside the range of its Ipopt option; reported before it is thrown and never leaves
// setOptions.
class WrongOptionValueException : public std::exception
{
};

// Hands every option to Ipopt with the call of its kind (text, integer, floating point) after the
// range checks of the built-in tables. Out-of-range values are reported and left out; names
// outside the tables and values that are no number are set as text, and a number that Ipopt
// refuses as text is offered as an integer, then as a floating-point number. Never throws:
// returns one entry per option that was not set ("'max_iter' with value '-5' (out of its
// bounds)"), in key order, for the caller to refuse the run.
std::vector<std::string> setOptions(IpoptLoader& loader, IpoptProblemInfo* problem,
                                    std::map<std::string, std::string> const& options,
                                    std::shared_ptr<Logger> const& logger);

bool checkForStringOptions(std::string const& name, std::shared_ptr<Logger> const& logger);
// False when the name is not in the integer table or no integer can be read from the value;
// otherwise stores the integer, checks its range and returns true.
bool checkForIntOptions(std::string const& name, std::string const& value, int& number,
                        std::shared_ptr<Logger> const& logger);
bool checkForDoubleOptions(std::string const& name, std::string const& value, double& number,
                           std::shared_ptr<Logger> const& logger);
// lower <= value <= upper, else wrongOptionError.
void checkIntOptionValue(std::string const& name, int value, std::shared_ptr<Logger> const& logger, int lower,
                         int upper);
// lower < value < upper, else wrongOptionError.
void checkDoubleOptionValue(std::string const& name, double value, std::shared_ptr<Logger> const& logger,
                            double lower, double upper);
// The two-line ERROR message on channel 2, then WrongOptionValueException.
[[noreturn]] void wrongOptionError(std::string const& name, std::string const& value,
                                   std::shared_ptr<Logger> const& logger, std::string const& lower,
                                   std::string const& upper);
// Four SNOPT-style names to their Ipopt counterparts; every other name is left as it is.
void rewriteSnoptOption(std::string& name);
