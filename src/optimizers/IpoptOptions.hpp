#pragma once

#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Logger.hpp"
#include "optimizers/IpoptLoader.hpp"

// A value outside the range of its Ipopt option; reported before it is thrown and never leaves
// setOptions.
class WrongOptionValueException : public std::exception
{
};

// A value of an integer or floating-point option of the tables that is not wholly a number of that
// kind ("1e2" or "100.5" for an integer, "1e-6x", "nan"); what() says what it should be ("not a
// whole number"). Reported before it is thrown and never leaves setOptions.
class WrongOptionKindException : public std::invalid_argument
{
public:
  using std::invalid_argument::invalid_argument;
};

// Hands every option to Ipopt with the call of its kind (text, integer, floating point) after the
// kind and range checks of the built-in tables. Values of the wrong kind or out of range are
// reported and left out; names outside the tables are set as text, and a number that Ipopt
// refuses as text is offered as an integer, then as a floating-point number. Never throws:
// returns one entry per option that was not set ("'max_iter' with value '-5' (out of its
// bounds)", "'max_iter' with value '1e2' (not a whole number)"), in key order, for the caller to
// refuse the run. A name outside the tables that Ipopt refuses is given with the three names of
// the tables closest to it ("'max_itr' with value '3' (rejected by Ipopt; known options closest
// first: 'max_iter', ...)").
std::vector<std::string> setOptions(IpoptLoader& loader, IpoptProblemInfo* problem,
                                    std::map<std::string, std::string> const& options,
                                    std::shared_ptr<Logger> const& logger);

bool checkForStringOptions(std::string const& name, std::shared_ptr<Logger> const& logger);
// False when the name is not in the integer table; wrongOptionKindError when the value is not
// wholly an integer (blanks around it allowed); otherwise stores the integer, checks its range and
// returns true.
bool checkForIntOptions(std::string const& name, std::string const& value, int& number,
                        std::shared_ptr<Logger> const& logger);
// The same for the floating-point table; nan and inf are no numbers here.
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
// The two-line ERROR message on channel 2 ("Value 1e2 is not a whole number" for the kind "a whole
// number"), then WrongOptionKindException.
[[noreturn]] void wrongOptionKindError(std::string const& name, std::string const& value,
                                       std::shared_ptr<Logger> const& logger, std::string const& kind);
// Four SNOPT-style names to their Ipopt counterparts; every other name is left as it is.
void rewriteSnoptOption(std::string& name);
