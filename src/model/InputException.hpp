#pragma once

#include <stdexcept>
#include <string>

// Error of the input checks.
class InputException : public std::runtime_error
{
public:
  explicit InputException(const std::string &message) : std::runtime_error(message) {}
};
