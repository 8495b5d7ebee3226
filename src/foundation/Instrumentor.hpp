#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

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

// The process-wide sink of the timers. Nothing opens its stream: records are counted, and formatted
// only while the stream is open.
class Instrumentor
{
public:
  static Instrumentor& Instance();

  Instrumentor(const Instrumentor&) = delete;
  Instrumentor& operator=(const Instrumentor&) = delete;

  void writeProfile(const ProfileResult& result);
  // Counts one record of the calling thread's scope `name` from `start` to `end`; the record is
  // built and written only when the stream is open, so a timer costs no allocation otherwise.
  void writeProfile(std::string_view name, std::chrono::system_clock::time_point start,
                    std::chrono::system_clock::time_point end);
  // Counts one record that is not written (the stream is closed): no lock, no clock.
  static void countProfile() noexcept { s_profileCount.fetch_add(1, std::memory_order_relaxed); }
  // Whether records are written; the timers read the clock only then. Nothing opens the stream, so
  // this stays false: a timer is then one load and one counter increment, inline.
  static bool writesRecords() noexcept { return s_writing.load(std::memory_order_relaxed); }

  // Number of records written so far.
  int getProfileCount();

private:
  Instrumentor() = default;

  std::ofstream m_outputStream;
  std::mutex m_lock;
  // The one instrumentor's count and state, readable without its construction; s_writing follows
  // the stream's open state.
  static inline std::atomic<int> s_profileCount{0};
  static inline std::atomic<bool> s_writing{false};
};

// Measures the time from its construction to the end of its scope and hands the record to the
// instrumentor. The name is not copied: it must outlive the timer (the library names its timers
// by static texts).
class InstrumentationTimer
{
public:
  explicit InstrumentationTimer(std::string_view name) noexcept
      : m_name(name), m_writes(Instrumentor::writesRecords())
  {
    if (m_writes) {
      m_startTimepoint = std::chrono::system_clock::now();
    }
  }
  ~InstrumentationTimer()
  {
    if (!m_writes) {
      Instrumentor::countProfile();
      return;
    }
    write();
  }

  InstrumentationTimer(const InstrumentationTimer&) = delete;
  InstrumentationTimer& operator=(const InstrumentationTimer&) = delete;

private:
  void write() noexcept;

  std::string_view m_name;
  bool m_writes;
  std::chrono::time_point<std::chrono::system_clock> m_startTimepoint{};
};
