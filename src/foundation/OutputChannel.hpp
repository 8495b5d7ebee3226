#pragma once

#include <memory>
#include <string>
#include <vector>

// A text sink with a verbosity threshold. print(text, level) writes the text when the level is at
// least the threshold; print(text) writes unconditionally.
//
// No virtual destructor by design: channels are owned through std::shared_ptr created from the
// concrete class, which destroys them as that class.
class OutputChannel
{
public:
  enum VerbosityLevel : unsigned int
  {
    DEBUG = 0,
    WARNING = 1,
    STANDARD = 2,
    ERROR = 3,
    SILENT = 4
  };

  OutputChannel() = default;

  virtual void print(const std::string& text) = 0;
  virtual void print(const std::string& text, VerbosityLevel level);
  virtual void setVerbosity(VerbosityLevel level);
  VerbosityLevel verbosity() const { return m_verbosity; }
  virtual void flush() = 0;

protected:
  VerbosityLevel m_verbosity = STANDARD;
};

// Writes to std::cout.
class StandardOut : public OutputChannel
{
public:
  using OutputChannel::print;
  void print(const std::string& text) override;
  void flush() override;
};

// Writes to std::cerr; starts at threshold ERROR.
class StandardErr : public OutputChannel
{
public:
  StandardErr();
  using OutputChannel::print;
  void print(const std::string& text) override;
  void flush() override;
};

// Writes to std::clog.
class StandardLog : public OutputChannel
{
public:
  using OutputChannel::print;
  void print(const std::string& text) override;
  void flush() override;
};

// Fans a message out to its members. Its own threshold gates the message first; each member then
// applies its own threshold. It prints nothing itself.
class MultiChannel : public OutputChannel
{
public:
  MultiChannel() = default;

  void print(const std::string& text) override;
  void print(const std::string& text, VerbosityLevel level) override;
  void flush() override;

  // A channel added several times is served once per addition. An empty pointer is ignored.
  virtual void addChannel(const std::shared_ptr<OutputChannel>& channel);
  const std::vector<std::shared_ptr<OutputChannel>>& channels() const { return m_channels; }

private:
  std::vector<std::shared_ptr<OutputChannel>> m_channels;
};
