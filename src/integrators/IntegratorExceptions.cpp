/*
 * Builds the messages of the integrator exceptions; the pointer that what() returns is valid only
 * while the exception object lives and its message stays unchanged.
 */
#include "integrators/IntegratorExceptions.hpp"

#include <utility>

IntegratorInputException::IntegratorInputException(std::string const& message) : InputException(message) {}

FalseOptionInputException::FalseOptionInputException(std::string const& value, std::string const& key)
    : IntegratorInputException(value + " is no valid input for option " + key)
{
}

IntegratorException::IntegratorException(std::string message) : m_message(std::move(message)) {}

const char* IntegratorException::what() const noexcept { return m_message.c_str(); }
