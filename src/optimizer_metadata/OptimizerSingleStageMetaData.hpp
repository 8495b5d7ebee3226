#pragma once

#include <map>
#include <memory>
#include <vector>

#include "optimizer_metadata/OptimizerMetaData.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"
#include "stage_metadata/SavedOptDataStruct.hpp"
#include "stage_metadata/StatePointConstraint.hpp"

// The NLP of one stage, read from the records the stage metadata keeps at its grid points.
//
// Set-up order: constructor, setConstraints, setObjective, calculateOptimizerProblemDimensions,
// setLogger. Constraint i has position i (its row everywhere); the objective is registered at the
// stage end under position = number of constraints.
//
// The objective is the model objective (the recorded value of the objective variable at the stage
// end); no custom penalty terms are combined with it.
class OptimizerSingleStageMetaData : public virtual OptimizerMetaData
{
public:
  typedef std::shared_ptr<OptimizerSingleStageMetaData> Ptr;
  using Records = std::map<unsigned, SavedOptDataStruct>;

  OptimizerSingleStageMetaData();
  explicit OptimizerSingleStageMetaData(std::shared_ptr<IntegratorSingleStageMetaData> const& integratorMetaData);

  // Structure builders; calculateOptimizerProblemDimensions calls them in this order.
  virtual void calculateNonLinJacDecVarStructure(Records const& records);
  virtual void calculateNonLinJacConstParStructure();
  // The total duration of the stage, when at least one interval duration is free.
  virtual void calculateLinJacStructure();

  ~OptimizerSingleStageMetaData() override;

  // Copies the constraints and registers each with the stage under its index as position.
  virtual void setConstraints(std::vector<StatePointConstraint> const& constraints);
  // Registers the objective at normalized time 1.0, whatever time it carries.
  virtual void setObjective(StatePointConstraint const& objective);

  virtual void calculateOptimizerProblemDimensions();

  void getDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override;
  void getScaledDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override;
  void getDecVarValues(utils::Array<double>& values) const override;
  void getScaledDecVarValues(utils::Array<double>& values) const override;
  void setDecVarValues(utils::Array<const double> const& values) override;
  void setUnscaledDecVarValues(utils::Array<const double> const& values) override;
  void getNonLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override;
  void getScaledNonLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override;
  // Positions without a recorded entry keep what the caller put there.
  void getNonLinConstraintValues(utils::Array<double>& values) const override;
  void getScaledNonLinConstraintValues(utils::Array<double>& values) const override;
  void getNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix>& jacobian) const override;
  void getScaledNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix>& jacobian) const override;
  void getNonLinConstraintDerivativesConstParam(std::shared_ptr<CsTripletMatrix>& jacobian) const override;
  double getNonLinObjValue() const override;
  double getScaledNonLinObjValue() const override;
  // With an array of at least the n parameters recorded at the objective's grid point, entry k is
  // the derivative with respect to the k-th of them; with a shorter array (a stage with constant
  // parameters, sized by numDecVars) entry i is the derivative with respect to decision variable i.
  void getNonLinObjDerivative(utils::Array<double>& gradient) const override;
  void getScaledNonLinObjDerivative(utils::Array<double>& gradient) const override;
  void setLagrangeMultipliers(utils::Array<double> const& nonLinear, utils::Array<double> const& linear) override;
  void getLagrangeMultipliers(utils::Array<double>& nonLinear, utils::Array<double>& linear) const override;
  void setDecVarLagrangeMultipliers(utils::Array<double> const& multipliers) override;
  void setObjectiveLagrangeMultiplier(double multiplier) override;
  void getLinConstraintValues(utils::Array<double>& values) const override;
  void getLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override;

  // Registers one constraint with the stage and stores the returned time index in it.
  virtual void addConstraint(StatePointConstraint& constraint, unsigned position);
  virtual StatePointConstraint getObjectiveData() const;
  // Parameter index of each decision variable, in decision-variable order.
  virtual void getDecisionVariableIndices(std::vector<unsigned>& indices) const;
  virtual void getDecisionVariablesEsoIndices(std::vector<int>& indices) const;
  // Parameter index of each sensitivity parameter that is not a decision variable.
  virtual void getConstantParameterIndices(std::vector<unsigned>& indices) const;

  std::vector<RuvoOutput::StageOutput> getOutput() override;

  // A copy of the stage's records (one map).
  IntegratorMetaData::IntOptData getIntegrationOptData() const;
  // The recorded value of the objective variable at the objective's grid point; 0.0 without one.
  double getModelNonLinObjValue() const;
  // Zeroes the values of jacobian, then writes every recorded gradient whose entry is not
  // skipEsoIndex, whose position is a row of the matrix and whose parameter stands in
  // parameterIndices (column = its first position there).
  static void retrieveNonLinConstGradients(std::shared_ptr<CsTripletMatrix> jacobian,
                                           std::vector<unsigned> const& parameterIndices, Records const& records,
                                           unsigned skipEsoIndex);
  void retrieveScaledNonLinConstGradients(std::shared_ptr<CsTripletMatrix> jacobian,
                                          std::vector<unsigned> const& parameterIndices,
                                          Records const& records) const;
  // A new sorted matrix with one zero entry (rows[k], cols[k]) per element.
  static void constructSparseCooMatrix(std::shared_ptr<CsTripletMatrix>& matrix, std::vector<int> rows,
                                       std::vector<int> cols, unsigned numRows, unsigned numCols);
  // A new sorted matrix holding every position; entry r * numCols + c is (r, c).
  static void constructFullCooMatrix(std::shared_ptr<CsTripletMatrix>& matrix, unsigned numRows, unsigned numCols);

  // Objective, and every constraint with its value at the grid point it was registered at.
  RuvoOutput::OptimizerStageOutput getStageOutput();

protected:
  // The record holding the objective's entry, or null.
  SavedOptDataStruct const* objectiveRecord(Records const& records) const;

  std::vector<StatePointConstraint> m_constraints;
  StatePointConstraint m_objective;
  std::vector<double> m_linConstraintMultipliers;
  std::shared_ptr<IntegratorSingleStageMetaData> m_integratorMetaData;
};
