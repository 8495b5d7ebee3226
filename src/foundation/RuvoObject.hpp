#pragma once

#include "foundation/Logger.hpp"

#include <memory>

// Base of every framework object that reports anything. Starts with a console logger of its own;
// copies log through the same logger.
class RuvoObject
{
public:
  RuvoObject();
  RuvoObject(const RuvoObject&) = default;
  RuvoObject& operator=(const RuvoObject&) = default;
  virtual ~RuvoObject();

  virtual void setLogger(const std::shared_ptr<Logger>& logger);
  const std::shared_ptr<Logger>& getLogger() const { return m_logger; }

protected:
  std::shared_ptr<Logger> m_logger;
};
