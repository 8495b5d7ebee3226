#include "foundation/OutputFormatter.hpp"

std::string OutputFormatter::toString()
{
  m_stream.clear();
  putDataIntoStream();
  return m_stream.str();
}
