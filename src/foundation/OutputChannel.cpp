/*
 * Filters text by level and writes it to a standard stream or to a group of channels. The base
 * compares the level and then calls the one-argument print() of the concrete channel; MultiChannel
 * overrides the levelled form because its members need the level for their own thresholds.
 */
#include "foundation/OutputChannel.hpp"

#include <iostream>

#include "foundation/StdCapture.hpp"

void OutputChannel::print(const std::string& text, VerbosityLevel level)
{
  // At the default STANDARD (2), WARNING (1) is dropped and ERROR (3) is printed.
  if (level >= m_verbosity) {
    print(text);
  }
}

void OutputChannel::setVerbosity(VerbosityLevel level)
{
  m_verbosity = level;
}

void StandardOut::print(const std::string& text)
{
  StandardOutputGuard guard;
  // Writing by length also passes on null bytes within the text.
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void StandardOut::flush()
{
  StandardOutputGuard guard;
  std::cout.flush();
}

StandardErr::StandardErr()
{
  m_verbosity = ERROR;
}

void StandardErr::print(const std::string& text)
{
  std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void StandardErr::flush()
{
  std::cerr.flush();
}

void StandardLog::print(const std::string& text)
{
  std::clog.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void StandardLog::flush()
{
  std::clog.flush();
}

void MultiChannel::print(const std::string&) {}

void MultiChannel::print(const std::string& text, VerbosityLevel level)
{
  if (level < m_verbosity) {
    return;
  }
  for (const auto& channel : m_channels) {
    channel->print(text, level);
  }
}

void MultiChannel::flush()
{
  for (const auto& channel : m_channels) {
    channel->flush();
  }
}

void MultiChannel::addChannel(const std::shared_ptr<OutputChannel>& channel)
{
  if (channel) {
    m_channels.push_back(channel);
  }
}
