#pragma once

#include "foundation/OutputChannel.hpp"

#include <map>
#include <memory>
#include <string>

class OutputFormatter;

// Routes text to output channels by channel number and carries the model evaluation counters.
// A channel number without an entry swallows everything sent to it.
//
// No virtual destructor by design: a logger is always owned through a std::shared_ptr created from
// its concrete class (std::make_shared<StandardLogger>() and the like).
class Logger
{
public:
  // Channel numbers: any integer is a valid key.
  using LoggingChannel = int;

  Logger() = default;

  virtual void sendMessage(LoggingChannel channel, OutputChannel::VerbosityLevel level,
                           const std::string& text);
  // Renders the formatter only when the channel is registered.
  virtual void sendMessage(LoggingChannel channel, OutputChannel::VerbosityLevel level,
                           OutputFormatter& formatter);
  virtual void newline(LoggingChannel channel, OutputChannel::VerbosityLevel level);
  // Flushes a registered channel even when its threshold suppressed the line end.
  virtual void newlineAndFlush(LoggingChannel channel, OutputChannel::VerbosityLevel level);
  virtual void flushAll();
  // Adds or replaces the channel under the number. An empty pointer is ignored.
  virtual void setLoggingChannel(LoggingChannel channel, const std::shared_ptr<OutputChannel>& output);
  // Sets the threshold of every channel registered at this moment.
  virtual void setVerbosity(OutputChannel::VerbosityLevel level);
  // A WARNING on channel 0 for each FileChannel registered here (directly or in a MultiChannel)
  // whose file could not be opened or written since it was last asked: the channel number, the
  // file and the reason. Each channel is reported once.
  void reportFailedFileChannels();

  virtual void incrementRhsCalls();
  virtual int getRhsCalls() const;
  virtual void incrementJacCalls();
  virtual int getJacCalls() const;
  virtual void incrementJacFupCalls();
  virtual int getJacFupCalls() const;
  virtual void incrementJacFupReducedCalls();
  virtual int getJacFupReducedCalls() const;

private:
  int m_rhsCalls = 0;
  int m_jacCalls = 0;
  int m_jacFupCalls = 0;
  int m_jacFupReducedCalls = 0;
  std::map<LoggingChannel, std::shared_ptr<OutputChannel>> m_channels;
};

// The console logger: StandardOut on channel 0, StandardErr on 1, StandardLog on 2.
class StandardLogger : public Logger
{
public:
  StandardLogger();
};
