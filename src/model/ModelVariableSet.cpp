/*
 * Each setter replaces a whole list with a copy of its argument, so the caller's vector may change
 * or go afterwards, and a shorter list leaves no old entries behind.
 */
#include "model/ModelVariableSet.hpp"

void ModelVariableSet::setName(const std::vector<std::string>& names)
{
  m_names = names;
}

void ModelVariableSet::setEsoIndex(const std::vector<int>& indices)
{
  m_esoIndex = indices;
}

void ModelVariableSet::setLowerModelBound(const std::vector<double>& bounds)
{
  m_lowerModelBound = bounds;
}

void ModelVariableSet::setUpperModelBound(const std::vector<double>& bounds)
{
  m_upperModelBound = bounds;
}

void ModelVariableSet::setModelBounds(const std::vector<double>& lower,
                                      const std::vector<double>& upper)
{
  setLowerModelBound(lower);
  setUpperModelBound(upper);
}
