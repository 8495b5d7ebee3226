#pragma once

#include "foundation/Array.hpp"
#include "model/FMILoader.hpp"
#include "model/GenericEso.hpp"

#include <memory>
#include <string>
#include <vector>

class SparseJacobian;

// An FMI 2.0 model-exchange FMU as an equation set object. Model variables x are the continuous
// states (eso indices 0 .. n_s-1) followed by the outputs (n_s .. n_x-1), parameters p are the
// inputs; F_i = der_x_i - f_i(s, u) for the states and F_(n_s+j) = x_(n_s+j) - y_j(s, u) for the
// outputs. First derivatives come from the FMU's directional derivatives, compressed by the column
// colouring of the full Jacobian; the all-entries Jacobian values are cached per point.
// Adjoints and second-order derivatives are not available for an FMU. The FMU evaluates at the
// stored independent variable t, an absolute time (its stage's start plus the time in the stage). A failed FMU call makes the residual operations return 1 with the
// message on standard error; the other evaluations throw the FMU layer's error, which names the
// FMU function. A condition switch that fails leaves conditions and structure as they were.
class FMIGenericEso : public GenericEso2ndOrder
{
public:
  FMIGenericEso(const std::string& modelPath, double relativeFmuTolerance);
  // The FMU of modelPath, loaded from fmuPath: the folder it was unpacked into, or its archive. With
  // the marker of a model made before, the FMU must be that model's (FMILoader).
  FMIGenericEso(const std::string& modelPath, const std::string& fmuPath, double relativeFmuTolerance,
                const std::string& extractionMarker = std::string());
  ~FMIGenericEso() override;
  FMIGenericEso(const FMIGenericEso&) = delete;
  FMIGenericEso& operator=(const FMIGenericEso&) = delete;

  // Last full Jacobian values and the point at which they were computed.
  struct JacobianValueCache
  {
    std::vector<double> values;
    std::vector<double> variableValues;
    std::vector<double> derivativeValues;
    std::vector<double> parameterValues;
    std::vector<int> conditions;
    std::vector<int> locks;
    double time = 0.0;
    bool valid = false;
  };

  EsoType getType() const override;
  // A fresh instance of the FMU from the folder this object's FMU was unpacked into while that
  // still holds it (nothing is hashed or unpacked), else from its unchanged archive; none for an FMU
  // that can be instantiated only once per process, whose one instance this object uses.
  std::shared_ptr<GenericEso> newInstance() const override;
  // The FMU instance: the loader's.
  const void* modelInstance() const override;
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
  int setInitialValues(int n, int* indices, double* values, int nControls, int* controlIndices) override;

  int getJacobianValues(int n, double* values) override;
  int getJacobianValues(int n, double* values, const int* entries) override;
  int getDiffJacobianValues(int n, double* values) override;
  // transpose true is refused: the message goes to standard error and a std::runtime_error is thrown.
  int getJacobianMultVector(bool transpose, int nX, double* xVector, int nP, double* pVector, int nRes,
                            double* resVector) override;

  int getConditionResiduals(int n, double* residuals) override;
  void setConditions(int n, const int* conditions) override;
  void getCurrentConditions(int n, int* conditions) override;
  void setLocks(int n, const int* locks) override;
  void getLocks(int n, int* locks) override;
  void evalConditions(int n, int* conditions) override;

  int solveAlgebraicEquations() override;
  int solveDifferentialEquations() override;
  // Resets the FMU and sets up its experiment from startTime, where t then stands.
  int resetForNewIntegration(double startTime = 0.0) override;
  // Whether the FMU needs fmi2CompletedIntegratorStep (completedIntegratorStepNotNeeded false).
  bool needsCompletedIntegratorStep() const override;
  // fmi2CompletedIntegratorStep at t, x and p; a request for Event Mode or for the end of the
  // simulation is a std::runtime_error.
  void completedIntegratorStep() override;
  // The time event that the FMU announced when it last completed its event iteration (after
  // initialization), or +infinity.
  double getNextTimeEvent() const override;
  std::string lastFailure() const override;

  void evaluate2ndOrderDerivatives(unsigned nT2X, double* t2_x, unsigned nT2DerX, double* t2_der_x, unsigned nT2P,
                                   double* t2_p, unsigned nA1X, double* a1_x, unsigned nA1DerX, double* a1_der_x,
                                   unsigned nA1P, double* a1_p, unsigned nT2A1X, double* t2_a1_x,
                                   unsigned nT2A1DerX, double* t2_a1_der_x, unsigned nT2A1P, double* t2_a1_p,
                                   unsigned nA1Res, double* a1_res, unsigned nT2A1Res, double* t2_a1_res) override;
  void evaluate1stOrdForwDerivatives(unsigned nT1X, double* t1_x, unsigned nT1DerX, double* t1_der_x, unsigned nT1P,
                                     double* t1_p, unsigned nT1Res, double* t1_res) override;

  // Residuals (res) and directional derivatives (dres) of the n listed equations; each residual is
  // also stored in the residual buffer at its equation's position.
  void eval_t1_block_residuals(int n, int* equations, double* dx, double* dxdot, double* dp, double* res,
                               double* dres);
  bool jacobianCacheMatchesCurrentPoint() const;
  void updateJacobianCache(const double* values, int n);
  void updateAfterSwitch();
  void calculateJacobianStructure();

private:
  // The loader, told the current time: every evaluation happens at t.
  FMILoader& loader();
  // A failing FMU call becomes result 1, its message on standard error, named as namingFailure
  // names it; a result of 1 (a residual that is not a number) the message that lists the FMU's
  // values that are not finite. Either message is lastFailure's.
  template <class Evaluation>
  int reportingFailure(const char* call, Evaluation&& evaluate);
  // A failing FMU call leaves as an ESOException that names the model, the call and the model
  // time, with the FMU layer's text; an ESOException (the model's own) and a failed allocation
  // pass unchanged.
  template <class Evaluation>
  auto namingFailure(const char* call, Evaluation&& evaluate) -> decltype(evaluate());
  int* zeroedConditionWork();

  std::string m_modelPath;
  std::string m_lastFailure;
  // The loader is the object's own, except for an FMU that can be instantiated only once per
  // process: all objects of that FMU share the loader that holds its instance.
  std::shared_ptr<FMILoader> m_sharedLoader;
  FMILoader& m_loader;
  int m_nx = 0;
  int m_ne = 0;
  int m_nc = 0;
  int m_np = 0;
  int m_stateColumnEntries = 0;
  int m_parameterColumnEntries = 0;
  double m_time = 0.0;
  int m_ns = 0;
  int m_na = 0;
  utils::Array<double> m_x;
  utils::Array<double> m_x0;
  utils::Array<double> m_der;
  utils::Array<double> m_p;
  utils::Array<double> m_residuals;
  utils::Array<double> m_xDirection;
  utils::Array<double> m_derDirection;
  utils::Array<double> m_pDirection;
  utils::Array<double> m_tangentResidual;
  utils::Array<double> m_secondOrderTangentResidual;
  std::unique_ptr<SparseJacobian> m_fullJacobian;
  std::unique_ptr<SparseJacobian> m_diffJacobianColoring;
  std::vector<std::vector<double>> m_compressed;
  std::vector<double*> m_compressedRows;
  JacobianValueCache m_cache;
  // Work arrays of the evaluations, sized at construction: all Jacobian entries, the state
  // derivatives and the outputs.
  std::vector<double> m_allJacobianValues;
  std::vector<double> m_stateDerivatives;
  std::vector<double> m_outputValues;
  utils::Array<int> m_conditions;
  utils::Array<int> m_locks;
  utils::Array<int> m_conditionWork;
};
