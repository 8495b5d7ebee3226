#pragma once

#include <string>
#include <vector>

// Eso indices, names and model bounds of one group of model variables. The lists are parallel
// when filled; the class does not enforce equal lengths.
class ModelVariableSet
{
public:
  ModelVariableSet() = default;

  void setName(const std::vector<std::string>& names);
  void setEsoIndex(const std::vector<int>& indices);
  void setLowerModelBound(const std::vector<double>& bounds);
  void setUpperModelBound(const std::vector<double>& bounds);
  void setModelBounds(const std::vector<double>& lower, const std::vector<double>& upper);

  std::vector<std::string> m_names;
  std::vector<int> m_esoIndex;
  std::vector<double> m_lowerModelBound;
  std::vector<double> m_upperModelBound;
};
