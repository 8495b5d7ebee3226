#pragma once

#include <exception>
#include <string>

#include "model/InputException.hpp"

// Wrong integrator input: an integration order or integrator type that does not fit, an
// initialization or solver type that does not exist.
class IntegratorInputException : public InputException
{
public:
  explicit IntegratorInputException(std::string const& message);
};

// An option value the integrator cannot read: "<value> is no valid input for option <key>".
class FalseOptionInputException : public IntegratorInputException
{
public:
  FalseOptionInputException(std::string const& value, std::string const& key);
};

// Error of an integrator, carrying its message.
class IntegratorException : public std::exception
{
public:
  explicit IntegratorException(std::string message);
  const char* what() const noexcept override;

private:
  std::string m_message;
};
