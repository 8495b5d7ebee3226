/*
 * Walks the matrix row by row, so an empty matrix writes no line.
 */
#include "reporting/DoubleVectorMatrixFormatter.hpp"

#include "reporting/FieldFormatter.hpp"

void DoubleVectorMatrixFormatter::putDataIntoStream()
{
  for (const std::vector<double>& row : m_matrix) {
    beginLine(m_level);
    writeChild(FieldFormatter<double>(row));
    endLine();
  }
}
