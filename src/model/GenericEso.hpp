#pragma once

#include "model/EquationSet.hpp"
#include "model/Jacobian.hpp"
#include "model/ModelVariableSet.hpp"
#include "records/EsoType.hpp"

#include <exception>
#include <memory>
#include <string>
#include <vector>

// Error of the model layer: inconsistent names, counts or structure of a model.
class ESOException : public std::exception
{
public:
  explicit ESOException(std::string message);
  const char* what() const noexcept override;

private:
  std::string m_message;
};

// Equation set object: the view the rest of the system has of a DAE model 0 = F(der_x, x, p, t).
// Eso indices 0 .. n_x-1 are the states, n_x .. n_x+n_p-1 the parameters. Jacobian entries are
// ordered by row, then by ascending column; every array of Jacobian values follows that order.
// Evaluations return 0 on success and 1 on failure (in particular a NaN).
class GenericEso
{
public:
  class Error : public std::exception
  {
  public:
    explicit Error(std::string message);
    const char* what() const noexcept override;

  private:
    std::string m_message;
  };

  virtual ~GenericEso();

  // Counts
  virtual int getNumVariables() const;
  virtual int getNumDifferentialVariables() const;
  virtual int getNumParameters() const;
  virtual int getNumAlgebraicVariables() const;
  virtual int getNumStates() const;
  virtual int getNumEquations() const;
  virtual int getNumDiffEquations() const;
  virtual int getNumAlgEquations() const;
  virtual int getNumNonZeroes() const;
  virtual int getNumInitialNonZeroes() const;
  virtual int getNumDifferentialNonZeroes() const;
  virtual int getNumConditions() const;

  // Model identity and values
  virtual EsoType getType() const = 0;
  virtual void setIndependentVariable(double t) = 0;
  virtual std::string getModel() const = 0;
  virtual double getIndependentVariable() const = 0;
  virtual void getVariableNames(std::vector<std::string>& names) = 0;
  virtual void setAllVariableValues(int n, const double* values) = 0;
  virtual void setParameterValues(int n, const double* values) = 0;
  virtual void setAlgebraicVariableValues(int n, const double* values) = 0;
  virtual void setDifferentialVariableValues(int n, const double* values) = 0;
  virtual void setStateValues(int n, const double* values) = 0;
  virtual void setVariableValues(int n, const double* values, const int* indices) = 0;
  virtual void getAllVariableValues(int n, double* values) const = 0;
  virtual void getParameterValues(int n, double* values) = 0;
  virtual void getAlgebraicVariableValues(int n, double* values) = 0;
  virtual void getDifferentialVariableValues(int n, double* values) = 0;
  virtual void getStateValues(int n, double* values) = 0;
  virtual void getInitialStateValues(int n, double* values) = 0;
  virtual void getVariableValues(int n, double* values, const int* indices) = 0;
  virtual void setDerivativeValues(int n, const double* values) = 0;
  virtual void getDerivativeValues(int n, double* values) = 0;
  virtual void getAllBounds(int n, double* lower, double* upper) = 0;
  virtual int getAllResiduals(int n, double* residuals) = 0;
  virtual int getDifferentialResiduals(int n, double* residuals) = 0;
  virtual int getAlgebraicResiduals(int n, double* residuals) = 0;
  virtual int getResiduals(int n, double* residuals, const int* equations) = 0;
  virtual int getInitialJacobian(int n, int* rows, int* cols, double* values) = 0;
  virtual int setInitialValues(int n, int* indices, double* values, int nControls,
                               int* controlIndices) = 0;

  // Jacobians
  virtual void getJacobianStruct(int n, int* rows, int* cols);
  virtual int getJacobianValues(int n, double* values) = 0;
  virtual int getJacobianValues(int n, double* values, const int* entries) = 0;
  virtual void getDiffJacobianStruct(int n, int* rows, int* cols);
  virtual int getDiffJacobianValues(int n, double* values) = 0;
  // transpose false: resVector = dF/dx xVector + dF/dp pVector; transpose true: xVector and
  // pVector receive resVector^T dF/dx and resVector^T dF/dp. Base: throws std::exception.
  virtual int getJacobianMultVector(bool transpose, int nX, double* xVector, int nP, double* pVector,
                                    int nRes, double* resVector);

  // Switching conditions
  virtual int getConditionResiduals(int n, double* residuals);
  virtual void setConditions(int n, const int* conditions);
  virtual void getCurrentConditions(int n, int* conditions);
  virtual void setLocks(int n, const int* locks);
  virtual void getLocks(int n, int* locks);
  virtual void evalConditions(int n, int* conditions);

  // Index lookups
  virtual void getParameterIndex(int n, int* indices);
  virtual void getDifferentialIndex(int n, int* indices);
  virtual void getAlgebraicIndex(int n, int* indices);
  virtual void getStateIndex(int n, int* indices);
  virtual void getDiffEquationIndex(int n, int* indices);
  virtual void getAlgEquationIndex(int n, int* indices);
  virtual int getEsoIndexOfVariable(const std::string& name);
  virtual std::string getVariableNameOfIndex(int index);
  virtual int getStateIndexOfVariable(int esoIndex);

  // Hooks
  virtual int solveAlgebraicEquations();
  virtual int solveDifferentialEquations();
  // Restarts the model for an integration from startTime on (the absolute time of its stage's
  // start: the durations of the earlier stages).
  virtual int resetForNewIntegration(double startTime = 0.0);
  // Whether the integrators must tell the model of every accepted step. Base: false.
  virtual bool needsCompletedIntegratorStep() const;
  // Called after an accepted integrator step with the model at the step's end (independent
  // variable, states and parameters set); throws when the model asks the integration to stop.
  // Base: nothing.
  virtual void completedIntegratorStep();
  // What made the last residual evaluation or restart that returned a failure fail, naming the
  // model, the call, the model time and, for values that are not finite, the variables; empty
  // when the model tells no more than its result. Base: empty.
  virtual std::string lastFailure() const;
  // The absolute time of the next event that the model announces (an FMU's time event), or
  // +infinity when it announces none. Events are not handled: an integration must not pass one.
  // Base: +infinity.
  virtual double getNextTimeEvent() const;

  // The values of every variable (states, then parameters) that the model gave when it was created.
  // Each integration of a stage starts from them wherever neither a mapping, an initial value nor a
  // control sets a value, so that a run does not depend on the runs this object served before.
  void getStartValues(int n, double* values);
  // Puts the model back to its start values: variables, the values an initial-value reset starts
  // from, and derivatives. Allocates nothing: every integration of a stage calls it.
  void restoreStartValues();

  // A new, independent object of the same model (same class, library or FMU, initialization model
  // and loader options) in the state in which a newly created object of the model starts. It reads
  // only what this object fixed at its construction, so another thread may evaluate this object
  // meanwhile. Base: empty, the model makes no further instance.
  virtual std::shared_ptr<GenericEso> newInstance() const;
  // What evaluations of this object work on besides the object: objects that name the same
  // instance (those of an FMU that can be instantiated only once per process) evaluate on one
  // state, so they serve one run at a time and are never evaluated at the same time. Base: the
  // object itself.
  virtual const void* modelInstance() const;

protected:
  // Keeps the current values as the start values; called at the end of each model's construction.
  // A model that never calls it has them recorded at the first request.
  void recordStartValues();

  int m_numVariables = 0;
  int m_numEquations = 0;
  int m_numConditions = 0;
  int m_numInitialNonZeroes = 0;
  DifferentialEquationSet m_diffEquations;
  AlgebraicEquationSet m_algEquations;
  ModelVariableSet m_algebraicVariables;
  ModelVariableSet m_differentialVariables;
  ModelVariableSet m_parameters;
  ModelVariableSet m_states;
  Jacobian m_jacobian;
  Jacobian m_diffJacobian;
  std::vector<std::string> m_variableNames;

private:
  bool m_startValuesRecorded = false;
  std::vector<double> m_startValues;
  std::vector<double> m_startDifferentialValues;
  std::vector<double> m_startDerivatives;
};

// Adds forward and second-order (tangent over adjoint) derivative evaluation.
class GenericEso2ndOrder : public GenericEso
{
public:
  // Outputs a1_x, a1_der_x, a1_p (a1_res times dF/dx, dF/d der_x, dF/dp from the left) and their
  // directional derivatives t2_a1_* along (t2_x, t2_der_x, t2_p) with a1_res moving along t2_a1_res.
  // Every output is overwritten, whatever it held.
  virtual void evaluate2ndOrderDerivatives(unsigned nT2X, double* t2_x, unsigned nT2DerX,
                                           double* t2_der_x, unsigned nT2P, double* t2_p,
                                           unsigned nA1X, double* a1_x, unsigned nA1DerX,
                                           double* a1_der_x, unsigned nA1P, double* a1_p,
                                           unsigned nT2A1X, double* t2_a1_x, unsigned nT2A1DerX,
                                           double* t2_a1_der_x, unsigned nT2A1P, double* t2_a1_p,
                                           unsigned nA1Res, double* a1_res, unsigned nT2A1Res,
                                           double* t2_a1_res) = 0;
  // t1_res = dF/dx t1_x + dF/d der_x t1_der_x + dF/dp t1_p.
  virtual void evaluate1stOrdForwDerivatives(unsigned nT1X, double* t1_x, unsigned nT1DerX,
                                             double* t1_der_x, unsigned nT1P, double* t1_p,
                                             unsigned nT1Res, double* t1_res) = 0;
};
