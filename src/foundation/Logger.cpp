#include "foundation/Logger.hpp"

#include "foundation/Newline.hpp"

void Logger::sendMessage(LoggingChannel channel, OutputChannel::VerbosityLevel level,
                         const std::string& text)
{
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const auto it = m_channels.find(channel);
  if (it != m_channels.end()) {
    it->second->print(text, level);
  }
}

void Logger::sendMessage(LoggingChannel channel, OutputChannel::VerbosityLevel level,
                         OutputFormatter& formatter)
{
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const auto it = m_channels.find(channel);
  if (it != m_channels.end()) {
    it->second->print(formatter.toString(), level);
  }
}

void Logger::newline(LoggingChannel channel, OutputChannel::VerbosityLevel level)
{
  Newline lineEnd(1);
  sendMessage(channel, level, lineEnd);
}

void Logger::newlineAndFlush(LoggingChannel channel, OutputChannel::VerbosityLevel level)
{
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const auto it = m_channels.find(channel);
  if (it == m_channels.end()) {
    return;
  }
  // Hold the channel: an overriding newline() may replace the entry.
  const std::shared_ptr<OutputChannel> output = it->second;
  newline(channel, level);
  output->flush();
}

void Logger::flushAll()
{
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (const auto& entry : m_channels) {
    entry.second->flush();
  }
}

bool Logger::isSilent(LoggingChannel channel) const
{
  const auto it = m_channels.find(channel);
  return it != m_channels.end() && it->second->verbosity() >= OutputChannel::SILENT;
}

void Logger::setLoggingChannel(LoggingChannel channel, const std::shared_ptr<OutputChannel>& output)
{
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (output) {
    m_channels[channel] = output;
  }
}

void Logger::setVerbosity(OutputChannel::VerbosityLevel level)
{
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (const auto& entry : m_channels) {
    entry.second->setVerbosity(level);
  }
}

void Logger::incrementRhsCalls()
{
  m_rhsCalls.fetch_add(1, std::memory_order_relaxed);
}

int Logger::getRhsCalls() const
{
  return m_rhsCalls.load(std::memory_order_relaxed);
}

void Logger::incrementJacCalls()
{
  m_jacCalls.fetch_add(1, std::memory_order_relaxed);
}

int Logger::getJacCalls() const
{
  return m_jacCalls.load(std::memory_order_relaxed);
}

void Logger::incrementJacFupCalls()
{
  m_jacFupCalls.fetch_add(1, std::memory_order_relaxed);
}

int Logger::getJacFupCalls() const
{
  return m_jacFupCalls.load(std::memory_order_relaxed);
}

void Logger::incrementJacFupReducedCalls()
{
  m_jacFupReducedCalls.fetch_add(1, std::memory_order_relaxed);
}

int Logger::getJacFupReducedCalls() const
{
  return m_jacFupReducedCalls.load(std::memory_order_relaxed);
}

StandardLogger::StandardLogger()
{
  setLoggingChannel(0, std::make_shared<StandardOut>());
  setLoggingChannel(1, std::make_shared<StandardErr>());
  setLoggingChannel(2, std::make_shared<StandardLog>());
}
