/*
 * Supplies a linear model whose structure and numbers a test chooses, a metadata object that hands
 * out this model together with step data, and helpers for building matrices and grids. A parameter
 * under test asks FakeMetaData for time, step length, control Jacobian and model, and then reads
 * structure, values or residuals from FakeEso. The fields are public, so a test sets them up
 * directly and may change them between calls. Call counters show whether an evaluation was
 * skipped, and CaptureChannel keeps logged texts for comparison.
 */
#pragma once

// Small stand-ins for the model and the stage metadata that parameters and controls call back into.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CsCscMatrix.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "foundation/OutputChannel.hpp"
#include "model/GenericEso.hpp"
#include "parameterization/ParameterizationGrid.hpp"
#include "stage_metadata/ThrowingMetaData.hpp"

namespace ptest
{
struct Triplet
{
  int row;
  int col;
  double value;
};

// A linear model F(x, p) = J [x; p] + r0 with a fixed structure, given entry by entry.
// States are eso indices 0 .. nStates-1, parameters follow.
class FakeEso : public GenericEso
{
public:
  // The body reads the members alg and algEq because the arguments have already been moved from.
  // Differential states and equations are the ascending complements of the algebraic lists: 5
  // states with alg {1, 2, 3, 4} and algEq {0, 1, 3, 4} give diff {0} and diffEq {2}.
  FakeEso(int nStates, int nParameters, std::vector<Triplet> jacobian, std::vector<int> algebraic,
          std::vector<int> algebraicEquations)
      : nX(nStates), nP(nParameters), J(std::move(jacobian)), alg(std::move(algebraic)),
        algEq(std::move(algebraicEquations))
  {
    m_numVariables = nX + nP;
    m_numEquations = nX;
    for (int i = 0; i < nX + nP; ++i) {
      m_variableNames.push_back("v" + std::to_string(i));
    }
    values.assign(static_cast<std::size_t>(nX + nP), 0.0);
    residualOffset.assign(static_cast<std::size_t>(nX), 0.0);
    for (int i = 0; i < nX; ++i) {
      if (std::find(alg.begin(), alg.end(), i) == alg.end()) {
        diff.push_back(i);
      }
    }
    for (int e = 0; e < nX; ++e) {
      if (std::find(algEq.begin(), algEq.end(), e) == algEq.end()) {
        diffEq.push_back(e);
      }
    }
  }

  int nX;
  int nP;
  std::vector<Triplet> J;
  std::vector<int> alg;
  std::vector<int> algEq;
  std::vector<int> diff;
  std::vector<int> diffEq;
  // Entries of the initial equations, kept apart from J and empty after construction. Columns are
  // model indices, so the first parameter is column nX. The entry count is taken from the current
  // size, so entries may be added between calls.
  std::vector<Triplet> initialJacobian;
  std::vector<double> values;
  // The constant part r0, one number per equation. A replacement list must still hold nX numbers,
  // as the residual loop reads it by equation.
  std::vector<double> residualOffset;
  // Counts full residual evaluations only. Resetting it to 0 before a call lets a test prove that
  // an inactive parameter never evaluated the model.
  int residualCalls = 0;

  // Counts and index lists.
  int getNumVariables() const override { return nX + nP; }
  int getNumDifferentialVariables() const override { return static_cast<int>(diff.size()); }
  int getNumParameters() const override { return nP; }
  int getNumAlgebraicVariables() const override { return static_cast<int>(alg.size()); }
  int getNumStates() const override { return nX; }
  int getNumEquations() const override { return nX; }
  int getNumDiffEquations() const override { return static_cast<int>(diffEq.size()); }
  int getNumAlgEquations() const override { return static_cast<int>(algEq.size()); }
  int getNumNonZeroes() const override { return static_cast<int>(J.size()); }
  int getNumInitialNonZeroes() const override { return static_cast<int>(initialJacobian.size()); }
  // One entry per differential state, matching the pairs written by getDiffJacobianStruct.
  int getNumDifferentialNonZeroes() const override { return static_cast<int>(diff.size()); }
  void getParameterIndex(int n, int* out) override
  {
    for (int i = 0; i < n; ++i) out[i] = nX + i;
  }
  void getDifferentialIndex(int n, int* out) override { std::copy(diff.begin(), diff.begin() + n, out); }
  void getAlgebraicIndex(int n, int* out) override { std::copy(alg.begin(), alg.begin() + n, out); }
  void getStateIndex(int n, int* out) override
  {
    for (int i = 0; i < n; ++i) out[i] = i;
  }
  void getDiffEquationIndex(int n, int* out) override { std::copy(diffEq.begin(), diffEq.begin() + n, out); }
  void getAlgEquationIndex(int n, int* out) override { std::copy(algEq.begin(), algEq.begin() + n, out); }
  void getJacobianStruct(int n, int* rows, int* cols) override
  {
    for (int k = 0; k < n; ++k) {
      rows[k] = J[static_cast<std::size_t>(k)].row;
      cols[k] = J[static_cast<std::size_t>(k)].col;
    }
  }
  // The derivative of differential state k appears in differential equation k (in list order).
  void getDiffJacobianStruct(int n, int* rows, int* cols) override
  {
    // Pairs the two lists by position, so diffEq needs at least n entries as well. With diff {0}
    // and diffEq {2} the only entry is row 2, column 0.
    for (int k = 0; k < n; ++k) {
      rows[k] = diffEq[static_cast<std::size_t>(k)];
      cols[k] = diff[static_cast<std::size_t>(k)];
    }
  }

  // Values and evaluations.
  EsoType getType() const override { return KELM; }
  void setIndependentVariable(double) override {}
  std::string getModel() const override { return "fake"; }
  double getIndependentVariable() const override { return 0.0; }
  void getVariableNames(std::vector<std::string>& names) override { names = m_variableNames; }
  void setAllVariableValues(int n, const double* v) override { std::copy(v, v + n, values.begin()); }
  void setParameterValues(int n, const double* v) override { std::copy(v, v + n, values.begin() + nX); }
  // The setters and getters restricted to algebraic or differential variables do nothing: values
  // keeps its content and output arrays stay as the caller left them.
  void setAlgebraicVariableValues(int, const double*) override {}
  void setDifferentialVariableValues(int, const double*) override {}
  void setStateValues(int n, const double* v) override { std::copy(v, v + n, values.begin()); }
  // idx holds model indices, so states and parameters can be mixed; with a repeated index the last
  // value wins.
  void setVariableValues(int n, const double* v, const int* idx) override
  {
    for (int i = 0; i < n; ++i) values[static_cast<std::size_t>(idx[i])] = v[i];
  }
  void getAllVariableValues(int n, double* v) const override { std::copy(values.begin(), values.begin() + n, v); }
  void getParameterValues(int n, double* v) override { std::copy(values.begin() + nX, values.begin() + nX + n, v); }
  void getAlgebraicVariableValues(int, double*) override {}
  void getDifferentialVariableValues(int, double*) override {}
  void getStateValues(int n, double* v) override { std::copy(values.begin(), values.begin() + n, v); }
  void getInitialStateValues(int n, double* v) override { getStateValues(n, v); }
  void getVariableValues(int n, double* v, const int* idx) override
  {
    for (int i = 0; i < n; ++i) v[i] = values[static_cast<std::size_t>(idx[i])];
  }
  void setDerivativeValues(int, const double*) override {}
  void getDerivativeValues(int, double*) override {}
  void getAllBounds(int, double*, double*) override {}
  int getAllResiduals(int n, double* r) override
  {
    ++residualCalls;
    // The offsets must be written first because the Jacobian terms are added on top. With offsets
    // {1, -2}, diagonal entries 3 and 4 and values {0.5, 0.25} the result is {2.5, -1}. n limits
    // only this loop, so r needs room for every row that occurs in J.
    for (int e = 0; e < n; ++e) r[e] = residualOffset[static_cast<std::size_t>(e)];
    for (auto const& t : J) r[t.row] += t.value * values[static_cast<std::size_t>(t.col)];
    return 0;
  }
  int getDifferentialResiduals(int, double*) override { return 0; }
  int getAlgebraicResiduals(int, double*) override { return 0; }
  int getResiduals(int, double*, const int*) override { return 0; }
  int getInitialJacobian(int n, int* rows, int* cols, double* v) override
  {
    for (int k = 0; k < n; ++k) {
      rows[k] = initialJacobian[static_cast<std::size_t>(k)].row;
      cols[k] = initialJacobian[static_cast<std::size_t>(k)].col;
      v[k] = initialJacobian[static_cast<std::size_t>(k)].value;
    }
    return 0;
  }
  int setInitialValues(int, int*, double*, int, int*) override { return 0; }
  int getJacobianValues(int n, double* v) override
  {
    for (int k = 0; k < n; ++k) v[k] = J[static_cast<std::size_t>(k)].value;
    return 0;
  }
  int getJacobianValues(int n, double* v, const int* entries) override
  {
    // entries holds positions in J's storage order, not rows or columns.
    for (int k = 0; k < n; ++k) v[k] = J[static_cast<std::size_t>(entries[k])].value;
    return 0;
  }
  int getDiffJacobianValues(int n, double* v) override
  {
    // Each state derivative has coefficient 1 in its equation.
    std::fill(v, v + n, 1.0);
    return 0;
  }
  int getJacobianMultVector(bool transpose, int, double* x, int, double* p, int, double* res) override
  {
    // A transposed product is refused with a nonzero return, and res is left untouched.
    if (transpose) {
      return 1;
    }
    // Cleared first since entries sharing a row accumulate. The offset r0 stays out, as this is
    // the product alone.
    std::fill(res, res + nX, 0.0);
    for (auto const& t : J) {
      // Columns below nX take their factor from x, later ones from p: with nX = 3, column 3 reads
      // p[0].
      res[t.row] += t.value * (t.col < nX ? x[t.col] : p[t.col - nX]);
    }
    return 0;
  }
};

// Compressed-column matrix from triplets.
inline std::shared_ptr<CsCscMatrix> makeCsc(int rows, int cols, std::vector<Triplet> const& entries)
{
  // The arrays keep the order of entries, which tests use to place rows out of order or store one
  // twice. They are declared before triplet and therefore outlive it.
  std::vector<int> r, c;
  std::vector<double> v;
  for (auto const& t : entries) {
    r.push_back(t.row);
    c.push_back(t.col);
    v.push_back(t.value);
  }
  CsTripletMatrix triplet(rows, cols, static_cast<int>(entries.size()), r.data(), c.data(), v.data());
  return triplet.compress();
}

// The stage metadata as parameters see it: current step time, interval duration, model and the
// Jacobian with respect to the controls.
class FakeMetaData : public stest::ThrowingMetaData
{
public:
  double tau = 0.0;
  // With 1.0 the step length drops out of products unless a test sets another.
  double h = 1.0;
  std::shared_ptr<GenericEso> eso;
  // Stays null until a test assigns a matrix.
  std::shared_ptr<CsCscMatrix> fup;
  int fupCalls = 0;

  double getStepCurrentTime() const override { return tau; }
  double getIntegrationGridDuration() const override { return h; }
  std::shared_ptr<GenericEso> getGenericEso() override { return eso; }
  std::shared_ptr<CsCscMatrix> getJacobianFup() override
  {
    // Counted on each request, so a test can show that a zero du/dp never asked for the matrix.
    ++fupCalls;
    return fup;
  }
};

// Collects every text printed at or above its threshold.
class CaptureChannel : public OutputChannel
{
public:
  using OutputChannel::print;
  // The using declaration keeps the base class overloads visible, which this override would
  // otherwise hide. Texts pile up until a test clears them.
  void print(const std::string& text) override { texts.push_back(text); }
  void flush() override {}
  std::vector<std::string> texts;
};
// A grid of points.size() - 1 intervals on `points` with the given values and duration.
inline std::shared_ptr<ParameterizationGrid> makeGrid(std::vector<double> points, ControlType type,
                                                      std::vector<double> values, double duration)
{
  // Three points make two intervals. points must not be empty, because the unsigned size minus one
  // would wrap around.
  auto grid = std::make_shared<ParameterizationGrid>(static_cast<unsigned>(points.size() - 1), type);
  grid->setDiscretizationGrid(points);
  grid->setAllParameterizationValues(values);
  grid->setDurationValue(duration);
  return grid;
}

} // namespace ptest
