/*
 * Lets a test run code that needs a model object without loading any model. The constructor turns
 * two sizes and a list of differential states into index sets, with an empty Jacobian structure
 * until setJacobian and setDiffJacobian supply one. The setters replace whole index lists and
 * check nothing, so keeping rows, columns and values consistent is up to the test. Evaluations
 * report success without computing; only the differential Jacobian hands out numbers, copied from
 * diffValues.
 */
#pragma once
// Test helper: a model object whose structure the test sets directly.

#include "model/GenericEso.hpp"

#include <string>
#include <vector>

// Model object whose structure the test sets directly; the model operations are inert.
class StructureOnlyEso : public GenericEso2ndOrder
{
public:
  // States 0 .. nx-1 with the listed differential ones, parameters after them.
  StructureOnlyEso(int nx, int np, const std::vector<int>& differential,
                   const std::vector<std::string>& names)
  {
    m_numVariables = nx + np;
    // One equation per state; parameters add variables but no equations.
    m_numEquations = nx;
    m_numConditions = 2;
    std::vector<int> states;
    std::vector<int> algebraic;
    for (int i = 0; i < nx; ++i) {
      states.push_back(i);
      bool isDiff = false;
      for (int d : differential) {
        // A scan rather than a lookup, so the differential list may come in any order. The
        // algebraic states still end up ascending: nx = 4 with {2, 0} leaves {1, 3}.
        isDiff = isDiff || d == i;
      }
      if (!isDiff) {
        algebraic.push_back(i);
      }
    }
    std::vector<int> parameters;
    for (int j = 0; j < np; ++j) {
      // Parameters continue the numbering of the states: nx = 3 and np = 2 give 3 and 4.
      parameters.push_back(nx + j);
    }
    m_states.setEsoIndex(states);
    m_differentialVariables.setEsoIndex(differential);
    m_algebraicVariables.setEsoIndex(algebraic);
    m_parameters.setEsoIndex(parameters);
    // By default equation i belongs to state i, so the equation split mirrors the variable split
    // until setEquations changes it.
    m_diffEquations.setEquationIndex(differential);
    m_algEquations.setEquationIndex(algebraic);
    m_variableNames = names;
  }

  void setJacobian(const std::vector<int>& rows, const std::vector<int>& cols)
  {
    m_jacobian.setRowIndices(rows);
    m_jacobian.setColIndices(cols);
  }
  // Regroups the equations only; the differential and algebraic variables keep the split made in
  // the constructor.
  void setEquations(const std::vector<int>& differential, const std::vector<int>& algebraic)
  {
    m_diffEquations.setEquationIndex(differential);
    m_algEquations.setEquationIndex(algebraic);
  }
  void setDiffJacobian(const std::vector<int>& rows, const std::vector<int>& cols)
  {
    m_diffJacobian.setRowIndices(rows);
    m_diffJacobian.setColIndices(cols);
  }

  EsoType getType() const override { return KELM; }
  void setIndependentVariable(double) override {}
  std::string getModel() const override { return "structure"; }
  double getIndependentVariable() const override { return 0.0; }
  void getVariableNames(std::vector<std::string>& names) override { names = m_variableNames; }
  void setAllVariableValues(int, const double*) override {}
  void setParameterValues(int, const double*) override {}
  void setAlgebraicVariableValues(int, const double*) override {}
  void setDifferentialVariableValues(int, const double*) override {}
  void setStateValues(int, const double*) override {}
  void setVariableValues(int, const double*, const int*) override {}
  void getAllVariableValues(int, double*) const override {}
  void getParameterValues(int, double*) override {}
  void getAlgebraicVariableValues(int, double*) override {}
  void getDifferentialVariableValues(int, double*) override {}
  void getStateValues(int, double*) override {}
  void getInitialStateValues(int, double*) override {}
  void getVariableValues(int, double*, const int*) override {}
  void setDerivativeValues(int, const double*) override {}
  void getDerivativeValues(int, double*) override {}
  void getAllBounds(int, double*, double*) override {}
  // The residual and Jacobian calls below return 0 but leave the output buffer as the caller
  // filled it.
  int getAllResiduals(int, double*) override { return 0; }
  int getDifferentialResiduals(int, double*) override { return 0; }
  int getAlgebraicResiduals(int, double*) override { return 0; }
  int getResiduals(int, double*, const int*) override { return 0; }
  int getInitialJacobian(int, int*, int*, double*) override { return 0; }
  int setInitialValues(int, int*, double*, int, int*) override { return 0; }
  int getJacobianValues(int, double*) override { return 0; }
  int getJacobianValues(int, double*, const int*) override { return 0; }
  int getDiffJacobianValues(int n, double* values) override
  {
    // Copies the shorter of the two lengths: with n = 4 and two stored values, values[2] and
    // values[3] stay untouched and the result is still 0.
    for (int k = 0; k < n && k < static_cast<int>(diffValues.size()); ++k) values[k] = diffValues[k];
    return 0;
  }

  // Filled directly by the test, in the entry order given to setDiffJacobian; while empty, nothing
  // is copied.
  std::vector<double> diffValues;
  void evaluate2ndOrderDerivatives(unsigned, double*, unsigned, double*, unsigned, double*,
                                   unsigned, double*, unsigned, double*, unsigned, double*,
                                   unsigned, double*, unsigned, double*, unsigned, double*,
                                   unsigned, double*, unsigned, double*) override
  {
  }
  void evaluate1stOrdForwDerivatives(unsigned, double*, unsigned, double*, unsigned, double*,
                                     unsigned, double*) override
  {
  }
};

