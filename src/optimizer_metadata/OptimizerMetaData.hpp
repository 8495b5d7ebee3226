#pragma once

#include <memory>
#include <vector>

#include "foundation/Array.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "foundation/RuvoObject.hpp"
#include "records/RuvoOutput.hpp"

// Sizes of the NLP and the sparsity of its constraint Jacobians. The matrices are shared, not
// deep-copied, and sorted by row, then column; an empty pointer means "not built yet".
struct OptimizerProblemDimensions
{
  unsigned numDecVars = 0;
  // Sensitivity parameters that are not decision variables.
  unsigned numConstParams = 0;
  unsigned numLinConstraints = 0;
  // The objective is not counted.
  unsigned numNonLinConstraints = 0;
  // Model index of the objective variable; entries recorded for it are never constraints.
  int objectiveEsoIndex = 0;
  // numLinConstraints x numDecVars, holding the constant coefficients.
  std::shared_ptr<CsTripletMatrix> linJacStructure;
  // numNonLinConstraints x numDecVars; values are placeholders until a derivative fills them.
  std::shared_ptr<CsTripletMatrix> nonLinJacDecVarStructure;
  // numNonLinConstraints x numConstParams.
  std::shared_ptr<CsTripletMatrix> nonLinJacConstParStructure;
};

// The NLP view of a dynamic optimization problem: decision variables, nonlinear and linear
// constraints, objective, first derivatives, multipliers and output records.
//
// Output arrays are allocated by the caller with the sizes of getOptProbDim(); operations write
// positions 0 .. n-1 and never resize. "Scaled" operations work in scaled coordinates, all others
// in model units. Jacobians passed in have the structure of the matching matrix of the dimensions
// (or are that matrix); only their values are written.
class OptimizerMetaData : public RuvoObject
{
public:
  OptimizerMetaData();
  ~OptimizerMetaData() override;

  // The same record on every call, so later changes of the dimensions reach every holder.
  virtual OptimizerProblemDimensions const& getOptProbDim() const;

  virtual void getDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const = 0;
  virtual void getScaledDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const = 0;
  virtual void getDecVarValues(utils::Array<double>& values) const = 0;
  virtual void getScaledDecVarValues(utils::Array<double>& values) const = 0;
  virtual void setDecVarValues(utils::Array<const double> const& values) = 0;
  // Takes scaled values and stores them unscaled.
  virtual void setUnscaledDecVarValues(utils::Array<const double> const& values) = 0;

  virtual void getNonLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const = 0;
  virtual void getScaledNonLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const = 0;
  virtual void getNonLinConstraintValues(utils::Array<double>& values) const = 0;
  virtual void getScaledNonLinConstraintValues(utils::Array<double>& values) const = 0;

  virtual void getNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix>& jacobian) const = 0;
  virtual void getScaledNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix>& jacobian) const = 0;
  virtual void getNonLinConstraintDerivativesConstParam(std::shared_ptr<CsTripletMatrix>& jacobian) const = 0;

  virtual double getNonLinObjValue() const = 0;
  virtual double getScaledNonLinObjValue() const = 0;
  virtual void getNonLinObjDerivative(utils::Array<double>& gradient) const = 0;
  virtual void getScaledNonLinObjDerivative(utils::Array<double>& gradient) const = 0;

  // Multipliers as the NLP solver returns them; passed on to the stages for the adjoint sweep.
  virtual void setLagrangeMultipliers(utils::Array<double> const& nonLinear, utils::Array<double> const& linear) = 0;
  virtual void getLagrangeMultipliers(utils::Array<double>& nonLinear, utils::Array<double>& linear) const = 0;
  // Bound multipliers of the solver's decision variables: the interval-width factor of each
  // variable's scaling is taken out, so they read as without it.
  virtual void setDecVarLagrangeMultipliers(utils::Array<double> const& multipliers) = 0;
  virtual void setObjectiveLagrangeMultiplier(double multiplier) = 0;
  // The weights of a solver that works on the scaled problem: multipliers of the scaled rows and
  // of the scaled objective, stored as those of the rows and the objective in model units (each
  // divided by its range), so that a reverse sweep yields the Hessian of the scaled Lagrangian
  // in model-unit decision variables. Linear rows are not scaled: their multipliers pass as given.
  virtual void setScaledLagrangeMultipliers(utils::Array<double> const& nonLinear,
                                            utils::Array<double> const& linear) = 0;
  virtual void setScaledObjectiveLagrangeMultiplier(double multiplier) = 0;
  // dx / dx_scaled of every decision variable (its scaling range, 1 when it is not scaled).
  virtual void getDecVarScaleFactors(utils::Array<double>& factors) const = 0;

  virtual void getLinConstraintValues(utils::Array<double>& values) const = 0;
  virtual void getLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const = 0;

  // One record per stage, integrator and optimizer parts filled, all values unscaled.
  virtual std::vector<RuvoOutput::StageOutput> getOutput() = 0;

protected:
  OptimizerProblemDimensions m_optProbDim;
};

// Second derivatives of the Lagrangian and second-order adjoints. The matrices handed back are
// new objects owned by the receiver.
class OptimizerMetaData2ndOrder : public virtual OptimizerMetaData
{
public:
  // Columns: the decision variables.
  virtual void getNonLinConstraintHessianDecVar(std::shared_ptr<CsTripletMatrix>& hessian) const = 0;
  // Columns: the constant parameters.
  virtual void getNonLinConstraintHessianConstParam(std::shared_ptr<CsTripletMatrix>& hessian) const = 0;
  virtual void getAdjointsDecVar(std::vector<double>& adjoints,
                                 std::shared_ptr<CsTripletMatrix>& adjointSensitivities) const = 0;
  virtual void getAdjointsConstParam(std::vector<double>& adjoints,
                                     std::shared_ptr<CsTripletMatrix>& adjointSensitivities) const = 0;
  ~OptimizerMetaData2ndOrder() override;

  // The decision-variable Hessian for solvers that take it sparse. Structure: false when every
  // entry of the lower triangle may be nonzero (rows and columns untouched); true with the entries
  // that may be, row >= column in the decision-variable numbering, by row and then column.
  virtual bool getHessianDecVarStructure(std::vector<unsigned>& rows, std::vector<unsigned>& columns) const;
  // values[k] = entry (rows[k], columns[k]) of getNonLinConstraintHessianDecVar, after a
  // second-order sweep.
  virtual void getHessianDecVarValues(std::vector<unsigned> const& rows, std::vector<unsigned> const& columns,
                                      double* values) const;
};
