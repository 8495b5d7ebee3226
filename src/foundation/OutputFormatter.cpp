/*
 * Sets the stream to throw on failed writes and renders by calling the derived formatter.
 */
#include "foundation/OutputFormatter.hpp"

OutputFormatter::OutputFormatter() { m_stream.exceptions(std::ios::badbit); }

std::string OutputFormatter::toString()
{
  m_stream.clear();
  putDataIntoStream();
  return m_stream.str();
}
