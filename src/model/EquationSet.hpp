/*
 * An equation set owns its index list, which the non-const getter lets callers edit in place; the
 * two derived classes add only a distinct type.
 */
#pragma once

#include <vector>

// Equation indices of one group of model equations.
class EquationSet
{
public:
  EquationSet() = default;

  void setEquationIndex(const std::vector<int>& indices);
  std::vector<int>& getEquationIndex();
  const std::vector<int>& getEquationIndex() const;
  int getNumEquations() const;

  std::vector<int> m_equationIndex;
};

class AlgebraicEquationSet : public EquationSet
{
public:
  AlgebraicEquationSet() = default;
};

class DifferentialEquationSet : public EquationSet
{
public:
  DifferentialEquationSet() = default;
};
