/*
 * Appends the counted line ends to the formatter's stream; a zero count appends nothing.
 */
#include "foundation/Newline.hpp"

void Newline::putDataIntoStream()
{
  for (std::uint32_t i = 0; i < m_count; ++i) {
    m_stream << '\n' << std::flush;
  }
}
