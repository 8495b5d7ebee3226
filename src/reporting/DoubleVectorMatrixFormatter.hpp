#pragma once

#include "reporting/RuvoFormatter.hpp"

#include <vector>

// One indented line per row, each row written as by FieldFormatter<double>.
class DoubleVectorMatrixFormatter : public RuvoFormatter
{
public:
  DoubleVectorMatrixFormatter() = default;
  DoubleVectorMatrixFormatter(const std::vector<std::vector<double>>& matrix, unsigned level)
      : RuvoFormatter(level), m_matrix(matrix)
  {
  }

  void putDataIntoStream() override;

private:
  std::vector<std::vector<double>> m_matrix;
};
