#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "foundation/Array.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "foundation/RuvoObject.hpp"
#include "integrators/GenericIntegrator.hpp"
#include "optimizer_metadata/OptimizerMetaData.hpp"
#include "records/RuvoOutput.hpp"

// The NLP that every solver wrapper sees: decision variables with bounds, objective, nonlinear and
// linear constraints, their derivatives and, for second-order methods, Hessians and adjoints.
//
// Each trial point is handed over with setDecVarValues (model units) or setUnscaledDecVarValues
// (scaled values); the getters that depend on the point integrate first when needed and return
// the integration's result flag, which the caller checks before using the output. Output arrays
// are sized by the caller (getOptProbDim) and never resized; Jacobians have the structure of the
// dimensions' matrices and only their values are written.
class OptimizationProblem : public RuvoObject
{
public:
  using ResultFlag = GenericIntegrator::ResultFlag;

  ~OptimizationProblem() override;

  virtual int getOptimizationOrder() const = 0;
  virtual OptimizerProblemDimensions const& getOptProbDim() const = 0;
  virtual void getDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const = 0;
  virtual void getScaledDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const = 0;
  virtual void getDecVarValues(utils::Array<double>& values) const = 0;
  virtual void getScaledDecVarValues(utils::Array<double>& values) const = 0;
  virtual void setDecVarValues(utils::Array<const double> const& values) = 0;
  virtual void setUnscaledDecVarValues(utils::Array<const double> const& values) = 0;
  virtual void getNonLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const = 0;
  virtual void getScaledNonLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const = 0;
  virtual ResultFlag getNonLinConstraintValues(utils::Array<double>& values) = 0;
  virtual ResultFlag getScaledNonLinConstraintValues(utils::Array<double>& values) = 0;
  virtual ResultFlag getNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix> jacobian) = 0;
  virtual ResultFlag getScaledNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix> jacobian) = 0;
  virtual ResultFlag getNonLinConstraintDerivativesConstParam(std::shared_ptr<CsTripletMatrix> jacobian) = 0;
  virtual ResultFlag getNonLinObjValue(double& value) = 0;
  virtual ResultFlag getScaledNonLinObjValue(double& value) = 0;
  virtual ResultFlag getNonLinObjDerivative(utils::Array<double>& gradient) = 0;
  virtual ResultFlag getScaledNonLinObjDerivative(utils::Array<double>& gradient) = 0;
  virtual void setLagrangeMultipliers(utils::Array<double> const& nonLinear, utils::Array<double> const& linear) = 0;
  virtual void getLagrangeMultipliers(utils::Array<double>& nonLinear, utils::Array<double>& linear) const = 0;
  virtual void setDecVarLagrangeMultipliers(utils::Array<double> const& multipliers) = 0;
  virtual void setObjectiveLagrangeMultiplier(double multiplier) = 0;
  virtual ResultFlag getLinConstraintValues(utils::Array<double>& values) = 0;
  virtual void getLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const = 0;
  virtual std::vector<RuvoOutput::StageOutput> getOutput() = 0;
  virtual ResultFlag getNonLinConstraintHessianDecVar(std::vector<std::vector<double>>& hessian) = 0;
  // result[i] = sum_j H[i][j] d[j] with H from getNonLinConstraintHessianDecVar; result needs at
  // least as many entries as H has rows and is untouched unless the flag is SUCCESS.
  virtual ResultFlag getNonLinConstraintHessianDecVarDotD(utils::Array<double> const& d, utils::Array<double>& result);
  virtual ResultFlag getNonLinConstraintHessianConstParam(std::vector<std::vector<double>>& hessian) = 0;
  virtual ResultFlag getAdjointsDecVar(std::vector<double>& values, std::vector<std::vector<double>>& matrix) = 0;
  virtual ResultFlag getAdjointsConstParam(std::vector<double>& values, std::vector<std::vector<double>>& matrix) = 0;
  virtual ResultFlag doFinalIntegration() = 0;
  // For a solver that works on the scaled problem: the multipliers of its scaled rows and scaled
  // objective (sign rule as setObjectiveLagrangeMultiplier), and the Hessian of its Lagrangian in
  // its scaled decision variables, D H D with D = dx / dx_scaled. Without scaling these are the
  // plain operations.
  virtual void setScaledLagrangeMultipliers(utils::Array<double> const& nonLinear,
                                            utils::Array<double> const& linear) = 0;
  virtual void setScaledObjectiveLagrangeMultiplier(double multiplier) = 0;
  virtual ResultFlag getScaledNonLinConstraintHessianDecVar(std::vector<std::vector<double>>& hessian) = 0;
  // The Hessian for solvers that take it sparse. Structure: false when every entry of the lower
  // triangle may be nonzero (nothing filled), else true with the entries that may be (row >=
  // column, decision-variable numbering, by row and then column). Values: those entries of
  // getScaledNonLinConstraintHessianDecVar in that order, written only when the flag is SUCCESS.
  virtual bool getHessianDecVarStructure(std::vector<unsigned>& rows, std::vector<unsigned>& columns) const;
  virtual ResultFlag getScaledHessianDecVarValues(std::vector<unsigned> const& rows,
                                                  std::vector<unsigned> const& columns, double* values);
  // Whether the user's objective is minimized (true) or maximized (false). The solvers always
  // minimize; a value the user gives for the objective (a stop value) is in the user's sense.
  // Base: true.
  virtual bool minimizes() const;
};

// The problem over a first-order integrator: one integration per new decision vector, on the first
// request that needs it; a maximisation is turned into a minimisation by negating the objective,
// its gradient and the objective multiplier.
class FirstOrderOptimizationProblem : public OptimizationProblem
{
public:
  using IterationCallback = std::function<void(double, std::vector<RuvoOutput::StageOutput> const&)>;

  FirstOrderOptimizationProblem(std::shared_ptr<GenericIntegrator> integrator,
                                std::shared_ptr<OptimizerMetaData> metaData, bool minimize);
  // Without integrator and metadata; every operation that reaches them needs both.
  explicit FirstOrderOptimizationProblem(bool minimize);
  ~FirstOrderOptimizationProblem() override;

  int getOptimizationOrder() const override;
  OptimizerProblemDimensions const& getOptProbDim() const override;
  bool minimizes() const override;
  void getDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override;
  void getScaledDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override;
  void getDecVarValues(utils::Array<double>& values) const override;
  void getScaledDecVarValues(utils::Array<double>& values) const override;
  void setDecVarValues(utils::Array<const double> const& values) override;
  void setUnscaledDecVarValues(utils::Array<const double> const& values) override;
  void getNonLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override;
  void getScaledNonLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override;
  ResultFlag getNonLinConstraintValues(utils::Array<double>& values) override;
  ResultFlag getScaledNonLinConstraintValues(utils::Array<double>& values) override;
  ResultFlag getNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix> jacobian) override;
  ResultFlag getScaledNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix> jacobian) override;
  ResultFlag getNonLinConstraintDerivativesConstParam(std::shared_ptr<CsTripletMatrix> jacobian) override;
  // The objective and its gradient carry the sign rule; the value requests also run the
  // iteration callback, once per decision vector.
  ResultFlag getNonLinObjValue(double& value) override;
  ResultFlag getScaledNonLinObjValue(double& value) override;
  ResultFlag getNonLinObjDerivative(utils::Array<double>& gradient) override;
  ResultFlag getScaledNonLinObjDerivative(utils::Array<double>& gradient) override;
  void setLagrangeMultipliers(utils::Array<double> const& nonLinear, utils::Array<double> const& linear) override;
  void getLagrangeMultipliers(utils::Array<double>& nonLinear, utils::Array<double>& linear) const override;
  void setDecVarLagrangeMultipliers(utils::Array<double> const& multipliers) override;
  void setObjectiveLagrangeMultiplier(double multiplier) override;
  void setScaledLagrangeMultipliers(utils::Array<double> const& nonLinear, utils::Array<double> const& linear) override;
  void setScaledObjectiveLagrangeMultiplier(double multiplier) override;
  // Rows and columns below numDecVars scaled; the first-order problem returns the flag and touches nothing.
  ResultFlag getScaledNonLinConstraintHessianDecVar(std::vector<std::vector<double>>& hessian) override;
  ResultFlag getLinConstraintValues(utils::Array<double>& values) override;
  void getLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override;
  std::vector<RuvoOutput::StageOutput> getOutput() override;
  // A first-order problem has no second derivatives: these return the current flag and fill
  // nothing.
  ResultFlag getNonLinConstraintHessianDecVar(std::vector<std::vector<double>>& hessian) override;
  ResultFlag getNonLinConstraintHessianConstParam(std::vector<std::vector<double>>& hessian) override;
  ResultFlag getAdjointsDecVar(std::vector<double>& values, std::vector<std::vector<double>>& matrix) override;
  ResultFlag getAdjointsConstParam(std::vector<double>& values, std::vector<std::vector<double>>& matrix) override;
  // Integrates unless the current decision variables were integrated successfully already.
  ResultFlag doFinalIntegration() override;

  // Integrates once when new decision variables are pending. A failure leaves them pending.
  virtual void apply_new_x();

  void setIterationCallback(IterationCallback callback);

protected:
  // Brings the integration up to date; true when the last integration succeeded. An integration
  // records the values; derivativesReady() also completes their derivatives.
  bool integrationReady();
  bool derivativesReady();
  // Completes what only the output shows (the adjoints of a backward sweep) for the point
  // integrated last, unless a new point is pending; before the output is read. The sweep weights
  // with the multipliers set last: new multipliers after it make the integrator sweep again.
  void completeOutputOfThePoint();
  // Before new multipliers reach the metadata: they weight the Hessian and the output's adjoints.
  void takeNewMultipliers();
  // Failure: flag 0, the point stays pending. Success: flag 1, the point is done. Any other value
  // changes nothing.
  void takeIntegrationResult(ResultFlag result);
  void runCallbackIfPending();
  double withSign(double value) const;
  void applySign(utils::Array<double>& values) const;

  IterationCallback m_iterationCallback;
  bool m_newX = true;
  bool m_newLagrange = true;
  bool m_callbackPending = true;
  bool m_minimize;
  std::shared_ptr<GenericIntegrator> m_integrator;
  ResultFlag m_resultFlag = GenericIntegrator::FAILURE;
  std::shared_ptr<OptimizerMetaData> m_optimizerMetaData;
};

// Dense copy of a triplet matrix: dense gets the matrix's row and column counts (entries that
// existed keep their values, new ones are 0), then every stored triplet is assigned in order.
void convertSparseToVectorMatrix(std::shared_ptr<CsTripletMatrix> matrix, std::vector<std::vector<double>>& dense);
