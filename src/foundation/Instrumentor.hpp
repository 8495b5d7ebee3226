#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iosfwd>
#include <mutex>
#include <string>

// One complete trace event: times in whole microseconds since the system clock's epoch.
struct ProfileResult
{
  std::string name;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint64_t threadID = 0;
};

// The record of a scope measured by the calling thread from `start` to `end`: both times truncated
// to whole microseconds, the thread as the hash of its identifier.
ProfileResult makeProfileResult(std::string name, std::chrono::system_clock::time_point start,
                                std::chrono::system_clock::time_point end);

// Writes one trace-event record followed by a line feed, preceded by "," unless it is the first
// record of the stream. Double quotes in the name become single quotes.
void writeProfileRecord(std::ostream& out, const ProfileResult& result, bool first);

// The process-wide sink of the timers. Nothing opens its stream, so records are formatted into a
// stream that discards them.
class Instrumentor
{
public:
  static Instrumentor& Instance();

  Instrumentor(const Instrumentor&) = delete;
  Instrumentor& operator=(const Instrumentor&) = delete;

  void writeProfile(const ProfileResult& result);

  // Number of records written so far.
  int getProfileCount();

private:
  Instrumentor() = default;

  std::ofstream m_outputStream;
  int m_profileCount = 0;
  std::mutex m_lock;
};

// Measures the time from its construction to the end of its scope and hands the record to the
// instrumentor.
class InstrumentationTimer
{
public:
  explicit InstrumentationTimer(const std::string& name);
  ~InstrumentationTimer();

  InstrumentationTimer(const InstrumentationTimer&) = delete;
  InstrumentationTimer& operator=(const InstrumentationTimer&) = delete;

private:
  ProfileResult m_result;
  std::chrono::time_point<std::chrono::system_clock> m_startTimepoint;
};
