/*
 * Turns timed scopes into JSON trace events on one stream shared by the process. A timer that
 * writes hands its name and two time points to the single Instrumentor, which counts the record
 * and formats it under a lock, so records from several threads do not mix. The counter's value
 * before the increment decides whether a separating comma is written.
 */
#include "foundation/Instrumentor.hpp"

#include <algorithm>
#include <functional>
#include <ostream>
#include <thread>
#include <utility>

namespace {

std::int64_t microsecondsSinceEpoch(std::chrono::system_clock::time_point t)
{
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

} // namespace

ProfileResult makeProfileResult(std::string name, std::chrono::system_clock::time_point start,
                                std::chrono::system_clock::time_point end)
{
  ProfileResult result;
  result.name = std::move(name);
  result.start = microsecondsSinceEpoch(start);
  result.end = microsecondsSinceEpoch(end);
  // Must run on the thread that was measured, as the identifier is that of the caller.
  result.threadID = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return result;
}

void writeProfileRecord(std::ostream& out, const ProfileResult& result, bool first)
{
  if (!first) {
    out << ',';
  }
  // Works on a copy because the result is const; a double quote left in the name would end the
  // JSON string early.
  std::string name = result.name;
  std::replace(name.begin(), name.end(), '"', '\'');
  // The duration is the difference of truncated times: 10.9 to 12.1 microseconds is stored as 10
  // and 12 and gives 2.
  out << "{\"cat\":\"function\",\"dur\":" << (result.end - result.start) << ",\"name\":\"" << name
      << "\",\"ph\":\"X\",\"pid\":0,\"tid\":" << result.threadID << ",\"ts\":" << result.start << "}\n";
}

Instrumentor& Instrumentor::Instance()
{
  // Built on the first call; the language makes this initialisation safe when threads arrive
  // together.
  static Instrumentor instance;
  return instance;
}

void Instrumentor::writeProfile(const ProfileResult& result)
{
  std::lock_guard<std::mutex> lock(m_lock);
  const int written = s_profileCount.fetch_add(1, std::memory_order_relaxed);
  writeProfileRecord(m_outputStream, result, written == 0);
}

void Instrumentor::writeProfile(std::string_view name, std::chrono::system_clock::time_point start,
                                std::chrono::system_clock::time_point end)
{
  std::lock_guard<std::mutex> lock(m_lock);
  const int written = s_profileCount.fetch_add(1, std::memory_order_relaxed);
  if (m_outputStream.is_open()) {
    writeProfileRecord(m_outputStream, makeProfileResult(std::string(name), start, end), written == 0);
  }
}

int Instrumentor::getProfileCount() { return s_profileCount.load(); }

void InstrumentationTimer::write() noexcept
{
  // Read before the lock is requested, so waiting for other threads does not count towards the
  // measured time.
  const auto endTimepoint = std::chrono::system_clock::now();
  try {
    Instrumentor::Instance().writeProfile(m_name, m_startTimepoint, endTimepoint);
  } catch (...) {
    // A destructor cannot pass the failure on; the record is dropped.
  }
}
