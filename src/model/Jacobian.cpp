/*
 * Keeps a Jacobian's structure as two parallel index lists, which callers must set to equal
 * length; the entry count comes from the rows.
 */
#include "model/Jacobian.hpp"

Jacobian::~Jacobian() = default;

int Jacobian::getNumEntries() const
{
  return static_cast<int>(m_rowIndices.size());
}

void Jacobian::getValuesFromBuffer(double**, double*, int) const {}

void Jacobian::getSparsityPattern(const int*, int, const int*, int, int*, int*, int&) const {}

void Jacobian::getSparsityPattern(const int* entries, int n, int* rows, int* cols) const
{
  // With rows {0, 2}, columns {3, 1} and entries {1}, this yields rows[0] = 2, cols[0] = 1.
  for (int i = 0; i < n; ++i) {
    rows[i] = m_rowIndices[entries[i]];
    cols[i] = m_colIndices[entries[i]];
  }
}

std::vector<int>& Jacobian::getRowIndices()
{
  return m_rowIndices;
}

void Jacobian::setRowIndices(const std::vector<int>& rows)
{
  m_rowIndices = rows;
}

std::vector<int>& Jacobian::getColIndices()
{
  return m_colIndices;
}

void Jacobian::setColIndices(const std::vector<int>& cols)
{
  m_colIndices = cols;
}
