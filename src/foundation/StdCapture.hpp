#pragma once

#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>

// Holds the process-wide lock of the standard output stream while it lives. A capture holds it
// from its beginning to its end, so that one thread captures at a time (a thread's nested
// captures count up the same lock), and every writer of std::cout in the library holds it too, so
// that no write meets a redirection half made by another thread: text written while another
// thread captures waits for that capture to end.
class StandardOutputGuard
{
public:
  StandardOutputGuard();

  StandardOutputGuard(const StandardOutputGuard&) = delete;
  StandardOutputGuard& operator=(const StandardOutputGuard&) = delete;

private:
  std::unique_lock<std::recursive_mutex> m_lock;
};

// Writes text to std::cout under the standard output lock.
void writeToStandardOutput(const std::string& text);

// std::cout under the standard output lock for one statement: lockedStandardOutput() << a << b;
class LockedStandardOutput
{
public:
  template <typename T> LockedStandardOutput& operator<<(const T& value)
  {
    std::cout << value;
    return *this;
  }
  LockedStandardOutput& operator<<(std::ostream& (*manipulator)(std::ostream&))
  {
    std::cout << manipulator;
    return *this;
  }

private:
  StandardOutputGuard m_guard;
};

inline LockedStandardOutput lockedStandardOutput() { return {}; }

// Redirects std::cout into a private buffer between beginCapture() and endCapture(). Captures of
// one thread must be strictly nested; a capture begun on another thread waits until the running
// ones have ended.
class StdCapture
{
public:
  StdCapture();
  ~StdCapture();

  StdCapture(const StdCapture&) = delete;
  StdCapture& operator=(const StdCapture&) = delete;

  // Ends a running capture first, takes the standard output lock, flushes std::cout, then
  // redirects it. Each cycle collects only the text written during that cycle.
  void beginCapture();
  // Appends the cycle's text to the captured text, restores std::cout and gives the lock back.
  // False when not capturing.
  bool endCapture();
  // The captured text without its trailing run of '\r' and '\n'; a text made of nothing but line
  // ends is returned unchanged.
  std::string getCapture() const;

private:
  bool m_capturing = false;
  std::string m_captured;
  std::stringstream m_buffer{std::ios::in | std::ios::out};
  std::streambuf* m_savedBuffer = nullptr;
  std::unique_lock<std::recursive_mutex> m_lock;
};
