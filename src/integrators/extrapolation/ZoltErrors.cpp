/*
 * Keeps the message in the exception, so what() stays valid while it lives.
 */
#include "integrators/extrapolation/ZoltErrors.hpp"

#include <utility>

namespace Zolt {

RuntimeError::RuntimeError(std::string message) : m_message(std::move(message)) {}

const char* RuntimeError::what() const noexcept
{
  return m_message.c_str();
}

}  // namespace Zolt
