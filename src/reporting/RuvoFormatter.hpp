#pragma once

#include "foundation/OutputFormatter.hpp"

#include <cstddef>
#include <string>
#include <vector>

// Base of the indented record formatters: every line it writes starts with as many blanks as its
// level, and children are built a fixed number of blanks deeper.
class RuvoFormatter : public OutputFormatter
{
public:
  RuvoFormatter() = default;
  explicit RuvoFormatter(unsigned level) : m_level(level) {}

protected:
  // Writes `indent` blanks and returns the stream for the rest of the line.
  std::ostream& beginLine(unsigned indent);
  // Writes a line end and flushes.
  void endLine();
  // A whole line: the blanks, the text and a line end.
  void writeLine(unsigned indent, const std::string& text);
  // Writes another formatter's whole text unchanged.
  void writeChild(OutputFormatter&& child);
  // Writes "[" lower "," upper "]" with -inf and inf for missing bounds.
  void writeBounds(double lowerBound, double upperBound);
  // Per item: the heading and the item's number (from 1) as a line at `headingIndent`, then an
  // Item formatter at `itemIndent`, then a line end when `lineEndAfterItem` is set.
  template <typename Item, typename Record>
  void writeNumberedItems(const std::vector<Record>& items, const char* heading,
                          unsigned headingIndent, unsigned itemIndent, bool lineEndAfterItem)
  {
    for (std::size_t i = 0; i < items.size(); ++i) {
      beginLine(headingIndent) << heading << i + 1;
      endLine();
      writeChild(Item(items[i], itemIndent));
      if (lineEndAfterItem) {
        endLine();
      }
    }
  }

  unsigned m_level = 0;
};

// A RuvoFormatter over its own copy of one record.
template <typename Record> class RecordFormatter : public RuvoFormatter
{
public:
  RecordFormatter() = default;
  RecordFormatter(const Record& record, unsigned level) : RuvoFormatter(level), m_record(record) {}

protected:
  Record m_record;
};
