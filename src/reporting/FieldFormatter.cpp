/*
 * Writes the comma before each value but the first, so an empty vector gives "()".
 */
#include "reporting/FieldFormatter.hpp"

#include <ios>

void FieldFormatter<double>::putDataIntoStream()
{
  m_stream << '(';
  m_stream.precision(15);
  for (std::size_t i = 0; i < m_count; ++i) {
    if (i > 0) {
      m_stream << ',';
    }
    m_stream << std::scientific << m_values[i];
  }
  m_stream << ')';
}
