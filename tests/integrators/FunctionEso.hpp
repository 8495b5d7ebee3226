/*
 * Supplies a small equation system held in memory: the constructor sorts states and equations into
 * differential and algebraic index lists and hands them, with the Jacobian structure, to inherited
 * members. Values written through the setters land in the vector x, which the getters, the
 * residual routines and the Jacobian routines read back. The residual getters meet in select and
 * the two getJacobianValues overloads in the indexed one, so counting and scripted failures sit in
 * one place for each kind. A test scripts a failure by setting the public fields before it runs
 * the code that uses the model.
 */
#pragma once

// A model of states only whose residuals and Jacobian values are given by functions, for the
// algebraic initialization tests: it records its evaluations and can be told to fail.

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/GenericEso.hpp"

namespace itest {

// Parameters, derivatives, bounds and differential Jacobian values have no content here: their
// methods return without writing, so a caller's output buffer keeps what it held before the call.
class FunctionEso : public GenericEso
{
public:
  using Residuals = std::function<void(std::vector<double> const& x, std::vector<double>& res)>;
  // Values of the Jacobian entries in the order of the structure.
  using JacobianValues = std::function<void(std::vector<double> const& x, std::vector<double>& values)>;

  // States 0 .. nStates-1; those not listed as algebraic are differential, and so are the
  // equations not listed as algebraic.
  FunctionEso(int nStates, int nEquations, std::vector<int> algebraicVariables, std::vector<int> algebraicEquations,
              std::vector<std::pair<int, int>> entries, Residuals f, JacobianValues jac)
      : residuals(std::move(f)), jacobian(std::move(jac)), structure(std::move(entries))
  {
    // The two counts may differ: x is sized by the number of states, the residual vector by the
    // number of equations.
    m_numVariables = nStates;
    m_numEquations = nEquations;
    std::vector<int> states;
    std::vector<int> differential;
    for (int i = 0; i < nStates; ++i) {
      states.push_back(i);
      // Walking i upwards keeps the differential list ascending. With three states and algebraic
      // {1}, it becomes {0, 2}.
      if (std::find(algebraicVariables.begin(), algebraicVariables.end(), i) == algebraicVariables.end()) {
        differential.push_back(i);
      }
      m_variableNames.push_back("x" + std::to_string(i));
    }
    std::vector<int> differentialEquations;
    for (int e = 0; e < nEquations; ++e) {
      // Equations are sorted independently of the states, so the two algebraic lists need not have
      // the same length.
      if (std::find(algebraicEquations.begin(), algebraicEquations.end(), e) == algebraicEquations.end()) {
        differentialEquations.push_back(e);
      }
    }
    m_states.setEsoIndex(states);
    m_algebraicVariables.setEsoIndex(algebraicVariables);
    m_differentialVariables.setEsoIndex(differential);
    m_algEquations.setEquationIndex(algebraicEquations);
    m_diffEquations.setEquationIndex(differentialEquations);
    std::vector<int> rows;
    std::vector<int> cols;
    // Row k and column k describe the entry whose value the Jacobian callback puts at position k,
    // so the order of structure must be kept.
    for (auto const& [row, col] : structure) {
      rows.push_back(row);
      cols.push_back(col);
    }
    m_jacobian.setRowIndices(rows);
    m_jacobian.setColIndices(cols);
    // The setters copy into x without resizing it, so it needs its full length from here on, also
    // when a test assigns x directly.
    x.assign(static_cast<std::size_t>(nStates), 0.0);
  }

  Residuals residuals;
  JacobianValues jacobian;
  std::vector<std::pair<int, int>> structure;
  std::vector<double> x;
  // Stays negative until a time is set. The callbacks receive only x, so the time has no influence
  // on residuals or Jacobian values.
  double time = -1.0;

  // Both counters count attempts: a call that then fails or throws is included.
  int residualCalls = 0;
  int jacobianCalls = 0;
  // Residual (Jacobian) evaluations fail from this call on (1 is the first call); 0: never.
  int failResidualsFrom = 0;
  // With 2, the first Jacobian call delivers values and the second and later ones return 1.
  int failJacobianFrom = 0;
  // The residual evaluations throw instead of failing.
  bool throwing = false;
  // The states at every residual evaluation.
  std::vector<std::vector<double>> evaluatedPoints;

  // Evaluates at the current x without counting, recording or scripted failure when called
  // directly. The result starts as zeros, so an equation the callback leaves alone reads 0.
  std::vector<double> allResiduals()
  {
    std::vector<double> res(static_cast<std::size_t>(m_numEquations), 0.0);
    residuals(x, res);
    return res;
  }

  EsoType getType() const override { return KELM; }
  void setIndependentVariable(double t) override { time = t; }
  std::string getModel() const override { return "function"; }
  double getIndependentVariable() const override { return time; }
  void getVariableNames(std::vector<std::string>& names) override { names = m_variableNames; }
  // With states only, the full variable vector and the state vector coincide, so this and
  // setStateValues do the same.
  void setAllVariableValues(int n, const double* v) override { std::copy(v, v + n, x.begin()); }
  void setParameterValues(int, const double*) override {}
  // The input is packed: with algebraic states {1}, v[0] goes to x[1].
  void setAlgebraicVariableValues(int n, const double* v) override { scatter(m_algebraicVariables.m_esoIndex, n, v); }
  void setDifferentialVariableValues(int n, const double* v) override
  {
    scatter(m_differentialVariables.m_esoIndex, n, v);
  }
  void setStateValues(int n, const double* v) override { std::copy(v, v + n, x.begin()); }
  void setVariableValues(int n, const double* v, const int* indices) override
  {
    for (int k = 0; k < n; ++k) {
      x.at(static_cast<std::size_t>(indices[k])) = v[k];
    }
  }
  void getAllVariableValues(int n, double* v) const override { std::copy(x.begin(), x.begin() + n, v); }
  void getParameterValues(int, double*) override {}
  void getAlgebraicVariableValues(int n, double* v) override { gather(m_algebraicVariables.m_esoIndex, n, v); }
  void getDifferentialVariableValues(int n, double* v) override { gather(m_differentialVariables.m_esoIndex, n, v); }
  void getStateValues(int n, double* v) override { std::copy(x.begin(), x.begin() + n, v); }
  // No separate start values are kept; this returns the current x, whatever was set last.
  void getInitialStateValues(int n, double* v) override { std::copy(x.begin(), x.begin() + n, v); }
  void getVariableValues(int n, double* v, const int* indices) override
  {
    for (int k = 0; k < n; ++k) {
      v[k] = x.at(static_cast<std::size_t>(indices[k]));
    }
  }
  void setDerivativeValues(int, const double*) override {}
  void getDerivativeValues(int, double*) override {}
  void getAllBounds(int, double*, double*) override {}
  int getAllResiduals(int n, double* r) override { return select(n, r, nullptr); }
  int getDifferentialResiduals(int n, double* r) override
  {
    // An empty list may give a null pointer, which select takes as all equations; with n = 0
    // nothing is copied either way, but the call still counts.
    return select(n, r, m_diffEquations.getEquationIndex().data());
  }
  int getAlgebraicResiduals(int n, double* r) override
  {
    return select(n, r, m_algEquations.getEquationIndex().data());
  }
  int getResiduals(int n, double* r, const int* equations) override { return select(n, r, equations); }
  int getInitialJacobian(int, int*, int*, double*) override { return 0; }
  int setInitialValues(int, int*, double*, int, int*) override { return 0; }
  int getJacobianValues(int n, double* v) override
  {
    // An identity list 0 .. n-1 lets the indexed overload do the work, so this counts as one call.
    std::vector<int> all(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      all[static_cast<std::size_t>(k)] = k;
    }
    return getJacobianValues(n, v, all.data());
  }
  int getJacobianValues(int n, double* v, const int* entries) override
  {
    ++jacobianCalls;
    if (failJacobianFrom > 0 && jacobianCalls >= failJacobianFrom) {
      return 1;
    }
    // Sized beforehand, so a callback may write by index or assign a whole list. The requested
    // entries are picked afterwards; v stays untouched when the call fails.
    std::vector<double> values(structure.size(), 0.0);
    jacobian(x, values);
    for (int k = 0; k < n; ++k) {
      v[k] = values.at(static_cast<std::size_t>(entries[k]));
    }
    return 0;
  }
  int getDiffJacobianValues(int, double*) override { return 0; }

private:
  void scatter(std::vector<int> const& indices, int n, const double* v)
  {
    // n must not exceed the length of indices, which is read without a check; a state index
    // outside x makes at() throw.
    for (int k = 0; k < n; ++k) {
      x.at(static_cast<std::size_t>(indices[static_cast<std::size_t>(k)])) = v[k];
    }
  }
  void gather(std::vector<int> const& indices, int n, double* v) const
  {
    for (int k = 0; k < n; ++k) {
      v[k] = x.at(static_cast<std::size_t>(indices[static_cast<std::size_t>(k)]));
    }
  }
  // Residuals of the listed equations (all when equations is null), one counted evaluation.
  int select(int n, double* r, const int* equations)
  {
    // Counting and recording come first, so a failing or throwing evaluation also leaves its point
    // behind. Throwing takes precedence over failResidualsFrom.
    ++residualCalls;
    evaluatedPoints.push_back(x);
    if (throwing) {
      throw std::runtime_error("residual evaluation threw");
    }
    if (failResidualsFrom > 0 && residualCalls >= failResidualsFrom) {
      return 1;
    }
    const std::vector<double> all = allResiduals();
    for (int k = 0; k < n; ++k) {
      r[k] = all.at(static_cast<std::size_t>(equations ? equations[k] : k));
    }
    return 0;
  }
};

// Two algebraic states, no differential one: y0^3 + y0 = 10 (root 2) coupled with
// exp(y1) = y0 + 1 (y1 = ln 3); the Jacobian entry of y1 in the first equation is absent from the
// structure. Starts at (1, 0.5).
inline std::shared_ptr<FunctionEso> cubicExponentialModel()
{
  auto eso = std::make_shared<FunctionEso>(
      2, 2, std::vector<int>{0, 1}, std::vector<int>{0, 1}, std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {1, 1}},
      [](std::vector<double> const& x, std::vector<double>& r) {
        r[0] = x[0] * x[0] * x[0] + x[0] - 10.0;
        r[1] = std::exp(x[1]) - x[0] - 1.0;
      },
      [](std::vector<double> const& x, std::vector<double>& v) {
        // The order follows the structure: (0,0), (1,0), (1,1). At the start (1, 0.5) this gives
        // 4, -1 and about 1.649.
        v = {3.0 * x[0] * x[0] + 1.0, -1.0, std::exp(x[1])};
      });
  // The residuals here are 1 + 1 - 10 = -8 and exp(0.5) - 2, about -0.351, so neither equation
  // holds at the start.
  eso->x = {1.0, 0.5};
  return eso;
}

}  // namespace itest
