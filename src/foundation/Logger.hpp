#pragma once

#include "foundation/OutputChannel.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class OutputFormatter;

// Routes text to output channels by channel number and carries the model evaluation counters.
// A channel number without an entry swallows everything sent to it. Runs on several threads may
// share a logger: each message reaches its channel whole, one message at a time, and the counters
// count the evaluations of all of them.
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
  // True when a message of `level` sent to the channel would be printed: a channel is registered
  // under the number and its threshold lets the level through (for a MultiChannel, its own and a
  // member's). Solvers that print to the console themselves follow their channel's answer.
  bool prints(LoggingChannel channel, OutputChannel::VerbosityLevel level) const;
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
  std::atomic<int> m_rhsCalls{0};
  std::atomic<int> m_jacCalls{0};
  std::atomic<int> m_jacFupCalls{0};
  std::atomic<int> m_jacFupReducedCalls{0};
  // Guards the channel table and every call of a channel; a formatter that logs while it is
  // rendered may come back.
  mutable std::recursive_mutex m_lock;
  std::map<LoggingChannel, std::shared_ptr<OutputChannel>> m_channels;
};

// The console logger: StandardOut on channel 0, StandardErr on 1, StandardLog on 2.
class StandardLogger : public Logger
{
public:
  StandardLogger();
};
