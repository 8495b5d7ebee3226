#pragma once

#include "foundation/OutputFormatter.hpp"

#include <cstddef>
#include <vector>

template <typename T> class FieldFormatter;

// Writes a vector of doubles as "(" v1 "," v2 ... ")" in scientific format with 15 digits after
// the point. A view: the vector must outlive the formatter.
template <> class FieldFormatter<double> : public OutputFormatter
{
public:
  explicit FieldFormatter(const std::vector<double>& values)
      : m_values(values.empty() ? nullptr : values.data()), m_count(values.size())
  {
  }
  virtual ~FieldFormatter() = default;

  void putDataIntoStream() override;

private:
  const double* m_values;
  std::size_t m_count;
};
