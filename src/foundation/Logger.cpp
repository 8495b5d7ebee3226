#include "foundation/Logger.hpp"

#include "foundation/Newline.hpp"

void Logger::sendMessage(LoggingChannel channel, OutputChannel::VerbosityLevel level,
                         const std::string& text)
{
  const auto it = m_channels.find(channel);
  if (it != m_channels.end()) {
    it->second->print(text, level);
  }
}

void Logger::sendMessage(LoggingChannel channel, OutputChannel::VerbosityLevel level,
                         OutputFormatter& formatter)
{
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
  if (output) {
    m_channels[channel] = output;
  }
}

void Logger::setVerbosity(OutputChannel::VerbosityLevel level)
{
  for (const auto& entry : m_channels) {
    entry.second->setVerbosity(level);
  }
}

void Logger::incrementRhsCalls()
{
  ++m_rhsCalls;
}

int Logger::getRhsCalls() const
{
  return m_rhsCalls;
}

void Logger::incrementJacCalls()
{
  ++m_jacCalls;
}

int Logger::getJacCalls() const
{
  return m_jacCalls;
}

void Logger::incrementJacFupCalls()
{
  ++m_jacFupCalls;
}

int Logger::getJacFupCalls() const
{
  return m_jacFupCalls;
}

void Logger::incrementJacFupReducedCalls()
{
  ++m_jacFupReducedCalls;
}

int Logger::getJacFupReducedCalls() const
{
  return m_jacFupReducedCalls;
}

StandardLogger::StandardLogger()
{
  setLoggingChannel(0, std::make_shared<StandardOut>());
  setLoggingChannel(1, std::make_shared<StandardErr>());
  setLoggingChannel(2, std::make_shared<StandardLog>());
}
