#pragma once

#include <sstream>
#include <string>

// Renders one record as text for a logger channel. The derived formatter writes its whole text
// into m_stream from putDataIntoStream(); toString() collects it.
//
// There is deliberately no virtual destructor: formatters are made as local objects of their
// concrete type and destroyed as that type, never through a base pointer.
class OutputFormatter
{
public:
  OutputFormatter();

  virtual void putDataIntoStream() = 0;

  // Clears the stream's error state, renders, and returns everything the stream holds. The stream
  // is not emptied: a second call returns the text twice over.
  virtual std::string toString();

protected:
  // Throws what makes a write fail (std::bad_alloc when the buffer cannot grow) instead of keeping
  // the text written so far, so that a rendering is either whole or an exception.
  std::stringstream m_stream{std::ios::in | std::ios::out};
};
