/*
 * Failure texts of a run, kept as an owned string that the base class hands out.
 */
#include "driver/RuvoException.hpp"

#include <utility>

RuvoException::RuvoException(std::string message) : m_message(std::move(message)) {}

RuvoException::~RuvoException() = default;

const char* RuvoException::what() const noexcept { return m_message.c_str(); }

NoOutputException::NoOutputException() : RuvoException("No ruvo output producable") {}

// The cause's text is copied, so the cause need not outlive this exception.
NoOutputException::NoOutputException(const std::exception& cause)
    : RuvoException(std::string("No ruvo output producable because of following error:\n") + cause.what())
{
}
