/*
 * Stores the index list of an equation set, hands it out, and takes the number of equations from
 * its length.
 */
#include "model/EquationSet.hpp"

void EquationSet::setEquationIndex(const std::vector<int>& indices)
{
  m_equationIndex = indices;
}

std::vector<int>& EquationSet::getEquationIndex()
{
  return m_equationIndex;
}

const std::vector<int>& EquationSet::getEquationIndex() const
{
  return m_equationIndex;
}

int EquationSet::getNumEquations() const
{
  return static_cast<int>(m_equationIndex.size());
}
