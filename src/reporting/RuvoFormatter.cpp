/*
 * Supplies the line, child and bounds helpers of the indented formatters. They write to the
 * inherited stream, and a line opened by beginLine stays open until endLine.
 */
#include "reporting/RuvoFormatter.hpp"

#include <ostream>

namespace
{

// Beyond these the records hold no bound.
constexpr double kMinusInfinity = -1e300;
constexpr double kPlusInfinity = 1e300;

} // namespace

std::ostream& RuvoFormatter::beginLine(unsigned indent)
{
  m_stream << std::string(indent, ' ');
  return m_stream;
}

void RuvoFormatter::endLine()
{
  m_stream << '\n' << std::flush;
}

void RuvoFormatter::writeLine(unsigned indent, const std::string& text)
{
  beginLine(indent) << text;
  endLine();
}

void RuvoFormatter::writeChild(OutputFormatter&& child)
{
  m_stream << child.toString();
}

void RuvoFormatter::writeBounds(double lowerBound, double upperBound)
{
  m_stream << '[';
  // Both limits are inclusive: -1e300 itself prints as -inf and 1e300 as inf.
  if (lowerBound <= kMinusInfinity) {
    m_stream << "-inf";
  } else {
    m_stream << lowerBound;
  }
  m_stream << ',';
  if (upperBound >= kPlusInfinity) {
    m_stream << "inf";
  } else {
    m_stream << upperBound;
  }
  m_stream << ']';
}
