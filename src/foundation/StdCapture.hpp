#pragma once

#include <sstream>
#include <streambuf>
#include <string>

// Redirects std::cout into a private buffer between beginCapture() and endCapture().
// Captures change process-wide state and must be strictly nested.
class StdCapture
{
public:
  StdCapture();
  ~StdCapture();

  StdCapture(const StdCapture&) = delete;
  StdCapture& operator=(const StdCapture&) = delete;

  // Ends a running capture first, flushes std::cout, then redirects it. Each cycle collects only
  // the text written during that cycle.
  void beginCapture();
  // Appends the cycle's text to the captured text and restores std::cout. False when not capturing.
  bool endCapture();
  // The captured text without its trailing run of '\r' and '\n'; a text made of nothing but line
  // ends is returned unchanged.
  std::string getCapture() const;

private:
  bool m_capturing = false;
  std::string m_captured;
  std::stringstream m_buffer{std::ios::in | std::ios::out};
  std::streambuf* m_savedBuffer = nullptr;
};
