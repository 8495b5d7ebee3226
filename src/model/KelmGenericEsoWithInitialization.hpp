#pragma once

#include "model/KelmGenericEso.hpp"

#include <map>
#include <string>
#include <vector>

// Compiled model that carries a second compiled model for its initial section. setInitialValues
// sets the given values in the initialization model, solves its equations one at a time by scalar
// Newton iterations and copies its values into this (main) model.
class KelmGenericEsoWithInitialization : public KelmGenericEso
{
public:
  KelmGenericEsoWithInitialization(const std::string& modelName,
                                   const std::string& initialModelName);
  // Both models over libraries that other loaders have open.
  KelmGenericEsoWithInitialization(const std::string& modelName, const KelmLoader& library,
                                   const std::string& initialModelName, const KelmLoader& initialLibrary);
  ~KelmGenericEsoWithInitialization() override;

  std::shared_ptr<GenericEso> newInstance() const override;

  void getInitialStateValues(int n, double* values) override;
  // Structure (columns as main indices) and values of the initialization model's Jacobian.
  int getInitialJacobian(int n, int* rows, int* cols, double* values) override;
  // 0 on success; 1 when the equations cannot be solved one at a time or an equation's solve
  // does not converge.
  int setInitialValues(int n, int* indices, double* values, int nControls,
                       int* controlIndices) override;

  // lists[0]: equations of the initialization model; lists[k]: the free variables (main
  // indices) of equation lists[0][k-1]. True when an equation with two or more entries has no
  // free variable.
  bool getFreeVariables(int n, int* indices, int nControls, int* controlIndices,
                        std::vector<std::vector<int>>& lists, int nEntries,
                        const utils::Array<int>& rows, const utils::Array<int>& cols);

protected:
  // Pairs the variables of both models by name.
  void matchInitialVariables();

  KelmGenericEso m_initialModel;
  std::map<int, int> m_mainToInitial;
  std::map<int, int> m_initialToMain;
};

// Solves equation of eso for variable (an eso index of eso) by scalar Newton iterations, using
// Jacobian entry entry for the derivative. Returns 0 when the residual reached 1e-12 in magnitude,
// 1 when it did not within the iteration bound, became non-finite, or the derivative was zero or
// non-finite; the variable keeps its last value.
int calculateAndSetFreeValue(int equation, int variable, int entry, GenericEso* eso);
