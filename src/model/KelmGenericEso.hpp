#pragma once

#include "foundation/Array.hpp"
#include "model/GenericEso.hpp"
#include "model/KelmLoader.hpp"
#include "model/SparseJacobian.hpp"

#include <memory>
#include <string>
#include <vector>

// Equation set object over a compiled model library. The structure (index sets, names, both
// Jacobian structures and their colourings) comes from one evaluation of the residuals over jsp
// and is rebuilt when the condition states change. Jacobian values come from one tangent
// evaluation per colour of the column colouring; rows with so many entries that they would
// force about as many colours as columns (a cost integrand over every state, say) are left out
// of the colouring and evaluated by one adjoint evaluation each.
class KelmGenericEso : public GenericEso2ndOrder
{
public:
  explicit KelmGenericEso(const std::string& modelName);
  // The model over the library that `library` has open (bound again, not searched or loaded).
  KelmGenericEso(const std::string& modelName, const KelmLoader& library);
  ~KelmGenericEso() override;
  KelmGenericEso(const KelmGenericEso&) = delete;
  KelmGenericEso& operator=(const KelmGenericEso&) = delete;

  EsoType getType() const override;
  std::shared_ptr<GenericEso> newInstance() const override;
  // The loader of the model's library.
  const KelmLoader& library() const { return m_loader; }
  void setIndependentVariable(double t) override;
  std::string getModel() const override;
  double getIndependentVariable() const override;
  void getVariableNames(std::vector<std::string>& names) override;
  void setAllVariableValues(int n, const double* values) override;
  void setParameterValues(int n, const double* values) override;
  void setAlgebraicVariableValues(int n, const double* values) override;
  void setDifferentialVariableValues(int n, const double* values) override;
  void setStateValues(int n, const double* values) override;
  void setVariableValues(int n, const double* values, const int* indices) override;
  void getAllVariableValues(int n, double* values) const override;
  void getParameterValues(int n, double* values) override;
  void getAlgebraicVariableValues(int n, double* values) override;
  void getDifferentialVariableValues(int n, double* values) override;
  void getStateValues(int n, double* values) override;
  void getInitialStateValues(int n, double* values) override;
  void getVariableValues(int n, double* values, const int* indices) override;
  void setDerivativeValues(int n, const double* values) override;
  void getDerivativeValues(int n, double* values) override;
  void getAllBounds(int n, double* lower, double* upper) override;
  int getAllResiduals(int n, double* residuals) override;
  int getDifferentialResiduals(int n, double* residuals) override;
  int getAlgebraicResiduals(int n, double* residuals) override;
  int getResiduals(int n, double* residuals, const int* equations) override;
  int getInitialJacobian(int n, int* rows, int* cols, double* values) override;
  int setInitialValues(int n, int* indices, double* values, int nControls,
                       int* controlIndices) override;

  int getJacobianValues(int n, double* values) override;
  int getJacobianValues(int n, double* values, const int* entries) override;
  int getDiffJacobianValues(int n, double* values) override;
  int getJacobianMultVector(bool transpose, int nX, double* xVector, int nP, double* pVector,
                            int nRes, double* resVector) override;

  int getConditionResiduals(int n, double* residuals) override;
  void setConditions(int n, const int* conditions) override;
  void getCurrentConditions(int n, int* conditions) override;
  void setLocks(int n, const int* locks) override;
  void getLocks(int n, int* locks) override;
  void evalConditions(int n, int* conditions) override;

  void evaluate2ndOrderDerivatives(unsigned nT2X, double* t2_x, unsigned nT2DerX, double* t2_der_x,
                                   unsigned nT2P, double* t2_p, unsigned nA1X, double* a1_x,
                                   unsigned nA1DerX, double* a1_der_x, unsigned nA1P, double* a1_p,
                                   unsigned nT2A1X, double* t2_a1_x, unsigned nT2A1DerX,
                                   double* t2_a1_der_x, unsigned nT2A1P, double* t2_a1_p,
                                   unsigned nA1Res, double* a1_res, unsigned nT2A1Res,
                                   double* t2_a1_res) override;
  void evaluate1stOrdForwDerivatives(unsigned nT1X, double* t1_x, unsigned nT1DerX,
                                     double* t1_der_x, unsigned nT1P, double* t1_p,
                                     unsigned nT1Res, double* t1_res) override;

  // Residuals (res) and tangents (t1_res) of the n listed equations, in list order; also stores
  // each residual in the residual buffer at its equation's position.
  virtual void eval_t1_block_residuals(int n, int* equations, double* t1_x, double* t1_der_x, double* t1_p,
                                       double* res, double* t1_res);
  // a1_x, a1_der_x, a1_p = a1_res^T dF/dx, dF/d der_x, dF/dp (outputs zeroed first).
  void eval_a1_residuals(double* a1_res, double* a1_x, double* a1_der_x, double* a1_p);

protected:
  // Builds the structure of the current mode. Either everything is replaced or, when it throws,
  // nothing is.
  void calculateJacobianStructure();
  void updateAfterSwitch();

  std::string m_modelName;
  KelmLoader m_loader;
  int m_numStates = 0;
  int m_numEqns = 0;
  int m_numCond = 0;
  int m_numPars = 0;
  int m_numVariableColumnEntries = 0;
  int m_numParameterColumnEntries = 0;
  double m_time = 0.0;
  utils::Array<double> m_x;
  utils::Array<double> m_x0;
  utils::Array<double> m_derX;
  utils::Array<double> m_p;
  utils::Array<double> m_residuals;
  utils::Array<double> m_t1X;
  utils::Array<double> m_t1DerX;
  utils::Array<double> m_t1P;
  utils::Array<double> m_t1Res;
  utils::Array<double> m_a1DerXScratch;
  utils::Array<double> m_t2Res;
  std::unique_ptr<SparseJacobian> m_fullSparseJacobian;
  std::unique_ptr<SparseJacobian> m_diffSparseJacobian;
  // Compressed buffers: one row per equation, one column per colour.
  std::vector<double> m_fullCompressedValues;
  std::vector<double*> m_fullCompressed;
  std::vector<double> m_diffCompressedValues;
  std::vector<double*> m_diffCompressed;
  utils::Array<int> m_conditions;
  utils::Array<int> m_locks;

private:
  // With a library: over that library's loaded file; else the library of the model name.
  KelmGenericEso(const std::string& modelName, const KelmLoader* library);
  // What one adjoint evaluation of a compiled model costs, in tangent evaluations (7 to 11 on the
  // kit's models, small and large): the price at which a row of the Jacobian leaves the colouring
  // for an adjoint evaluation of its own.
  static constexpr double kAdjointCost = 8.0;

  // Zeroed condition work array for one library call (the buffer is reused, never reallocated);
  // inline for the one element of a model without conditions.
  int* conditionWork() const
  {
    if (m_conditionWork.size() == 1 && m_numCond <= 1) {
      m_conditionWork[0] = 0;
      return m_conditionWork.data();
    }
    return resizedConditionWork();
  }
  int* resizedConditionWork() const;
  mutable std::vector<int> m_conditionWork;
  int* locks();
  int* conditions();

  // Equation list handed to block evaluations (the library takes a mutable list).
  std::vector<int> m_blockEquations;
  // Per-entry scratch of the selected-entries Jacobian evaluation.
  std::vector<int> m_entryRows;
  std::vector<int> m_entryCols;
  std::vector<char> m_coloursNeeded;
  // The tangents of a selected-entries request along its colours, into the compressed rows.
  void evaluateListedColours(int n);
  // A list shorter than the model: its rows outside the dense ones, each once, and their values
  // and tangents along one colour.
  std::vector<char> m_rowListed;
  std::vector<int> m_listedRows;
  std::vector<double> m_listedValues;
  std::vector<double> m_listedTangents;
  std::vector<double> m_wholeJacobian;
  // The inputs (x, p, der_x, then conditions and locks) of the last whole Jacobian evaluation that
  // succeeded, whose compressed values and dense rows are kept until an evaluation of listed
  // entries or a new structure overwrites them. The model is a function of those inputs alone:
  // at the same inputs, bit for bit, the values are taken from there. Second-order sweeps ask for
  // the whole Jacobian twice at each of their points (for the first- and the second-order
  // adjoint terms), other runs seldom: the inputs are kept once the model has made a
  // second-order evaluation.
  bool m_keepsJacobianInputs = false;
  struct LastJacobian
  {
    std::vector<double> inputs;
    std::vector<int> flags;
    bool valid = false;
  } m_lastJacobian;
  bool atLastJacobianInputs() const;
  void keepLastJacobianInputs();

  // Rows of the full Jacobian left out of its colouring: the values of their entries, row after
  // row (row k from m_denseRowOffsets[k]), and per equation its position among them (or -1).
  // Evaluates dense row k into its part of m_denseValues; 1 at a NaN.
  int evaluateDenseRow(int k);
  std::vector<double> m_denseValues;
  std::vector<int> m_denseRowOffsets;
  std::vector<int> m_denseRowOfEquation;
  std::vector<char> m_denseRowsNeeded;
  // Per column of the full Jacobian: listed in the current selected-entries request.
  std::vector<char> m_columnListed;
  // Unit adjoint seed (zero but while a dense row is evaluated) and the adjoints it yields.
  std::vector<double> m_unitSeed;
  std::vector<double> m_a1X;
  std::vector<double> m_a1P;
};
