/*
 * Starts each object with its own console logger; setLogger() keeps the current one when given an
 * empty pointer.
 */
#include "foundation/RuvoObject.hpp"

RuvoObject::RuvoObject() : m_logger(std::make_shared<StandardLogger>()) {}

RuvoObject::~RuvoObject() = default;

void RuvoObject::setLogger(const std::shared_ptr<Logger>& logger)
{
  if (logger) {
    m_logger = logger;
  }
}
