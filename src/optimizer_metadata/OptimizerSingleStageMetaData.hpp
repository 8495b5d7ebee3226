#pragma once

#include <map>
#include <memory>
#include <vector>

#include "optimizer_metadata/CustomObjective.hpp"
#include "optimizer_metadata/OptimizerMetaData.hpp"
#include "parameterization/ScalingUtils.hpp"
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
// end), combined with the penalty terms of the custom objective once one is enabled. Objective
// gradients have one entry per decision variable, in decision-variable order.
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

  // Custom objective. The state penalty's samples must be grid points at which the stage has a
  // point constraint on the sampled state (std::invalid_argument otherwise), since only those carry
  // the sensitivities its gradient is built from; so constraints come first.
  virtual void setAndEnableCustomObjective(double originalObjectiveFactor, double parameterPenaltyFactor,
                                           std::vector<CustomObjectiveUtils::ParameterizationRequest> const& requests,
                                           CustomObjectiveUtils::ParameterPenaltyFunction const& penalty);
  virtual void setAndEnableCustomStateObjective(double originalObjectiveFactor, double statePenaltyFactor,
                                                std::vector<CustomObjectiveUtils::StateSamplingRequest> const& requests,
                                                CustomObjectiveUtils::StatePenaltyFunction const& penalty);
  // Multipliers, by position, of the entries that constraints spanning stages registered with
  // this stage: the factors of the recorded values in the Lagrangian. Handed to the stage with
  // its own multipliers (now and whenever those are set), so that its adjoint sweep sees them.
  // The stages of a run share one list.
  void setSpanningConstraintMultipliers(std::shared_ptr<const std::map<unsigned, double>> multipliers);
  virtual void setCustomObjectivePenaltyFactor(double factor);
  virtual void setCustomObjectiveOriginalFactor(double factor);
  virtual void setCustomObjectiveRequestedListOfParameterization(
      std::vector<CustomObjectiveUtils::ParameterizationRequest> const& requests);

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
  // Entry i (i < numDecVars) is the derivative with respect to decision variable i; nothing is
  // written past the decision variables. An objective without its recorded entry and gradient is
  // an internal error (std::logic_error).
  void getNonLinObjDerivative(utils::Array<double>& gradient) const override;
  void getScaledNonLinObjDerivative(utils::Array<double>& gradient) const override;
  void setLagrangeMultipliers(utils::Array<double> const& nonLinear, utils::Array<double> const& linear) override;
  void getLagrangeMultipliers(utils::Array<double>& nonLinear, utils::Array<double>& linear) const override;
  void setDecVarLagrangeMultipliers(utils::Array<double> const& multipliers) override;
  void setObjectiveLagrangeMultiplier(double multiplier) override;
  void setScaledLagrangeMultipliers(utils::Array<double> const& nonLinear, utils::Array<double> const& linear) override;
  void setScaledObjectiveLagrangeMultiplier(double multiplier) override;
  void getDecVarScaleFactors(utils::Array<double>& factors) const override;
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
  // The stage's records in place, without a copy.
  IntegratorMetaData::IntOptData const& getIntegrationOptDataView() const;
  // The recorded value of the objective variable at the objective's grid point; 0.0 without one.
  // getNonLinObjValue combines it with the custom objective.
  double getModelNonLinObjValue() const;
  // Zeroes the values of jacobian, then writes every recorded gradient whose position is a row of
  // the matrix (the objective's entry lies past the constraints' rows) and whose parameter stands
  // in parameterIndices (column = its first position there).
  static void retrieveNonLinConstGradients(std::shared_ptr<CsTripletMatrix> jacobian,
                                           std::vector<unsigned> const& parameterIndices, Records const& records);
  // The writing part of the retrieval, into the block of numRows rows at (rowOffset, colOffset);
  // nothing is zeroed.
  static void writeNonLinConstGradients(CsTripletMatrix& jacobian, std::vector<unsigned> const& parameterIndices,
                                        Records const& records, unsigned numRows, unsigned rowOffset,
                                        unsigned colOffset);
  void retrieveScaledNonLinConstGradients(std::shared_ptr<CsTripletMatrix> jacobian,
                                          std::vector<unsigned> const& parameterIndices,
                                          Records const& records) const;
  // A new sorted matrix with one zero entry (rows[k], cols[k]) per element.
  static void constructSparseCooMatrix(std::shared_ptr<CsTripletMatrix>& matrix, std::vector<int> rows,
                                       std::vector<int> cols, unsigned numRows, unsigned numCols);
  // A new sorted matrix holding every position; entry r * numCols + c is (r, c).
  static void constructFullCooMatrix(std::shared_ptr<CsTripletMatrix>& matrix, unsigned numRows, unsigned numCols);

  // Objective, custom-objective components, and every constraint with its value at the grid point
  // it was registered at. A constraint whose grid point or record is missing is an internal error
  // (std::logic_error).
  RuvoOutput::OptimizerStageOutput getStageOutput();

  void setCustomObjectiveParameterComponents(std::vector<CustomObjectiveUtils::ParameterPenaltyComponent> const& c);
  // Samples are checked as for setAndEnableCustomStateObjective.
  void setCustomObjectiveStateComponents(std::vector<CustomObjectiveUtils::StatePenaltyComponent> const& c);
  bool getHasCustomObj() const;
  bool getHasCustomStatePenalty() const;
  double getCustomObjectiveOriginalFactor() const;
  CustomObjectiveUtils::ParameterPenaltyInputs
  extractValuesOfParameterization(std::vector<CustomObjectiveUtils::ParameterizationRequest> const& requests) const;
  CustomObjectiveUtils::ParameterMap
  extractParameterization(std::vector<CustomObjectiveUtils::ParameterizationRequest> const& requests) const;
  CustomObjectiveUtils::StatePenaltyInputs
  sampleValues(std::vector<CustomObjectiveUtils::StateSamplingRequest> const& requests) const;
  CustomObjectiveUtils::ConstraintRowMap getNonLinConstraintIndexMap(Records const& records,
                                                                     std::shared_ptr<GenericEso> const& eso,
                                                                     int numberOfRows) const;

  // For the multi-stage assembly: the scalings of the constraint rows and of the decision-variable
  // columns, and the state penalty's derivative through a Jacobian of this stage's constraint rows
  // whose column c adds to gradient[c] (fill writes its values; nothing without a state penalty).
  std::vector<ScalingUtils::Scaling> getConstraintScalings() const;
  std::vector<ScalingUtils::Scaling> getDecisionVariableScalings() const;
  void addStatePenaltyDerivative(utils::Array<double>& gradient, std::shared_ptr<CsTripletMatrix> const& structure,
                                 CustomObjectiveUtils::CustomObjective::FillJacobian const& fill) const;

protected:
  // The record at the objective's time index, and the position of the objective's entry in it
  // (its model index at its registered position); null and -1 when there is none.
  SavedOptDataStruct const* objectiveRecord(Records const& records, int& entry) const;
  // The constraints' multipliers and the objective's, by position, to the stage.
  void handMultipliersToStage();
  // Throws std::invalid_argument for a sample that is no constraint row of the stage.
  void checkStateSamples(std::vector<CustomObjectiveUtils::StateSamplingRequest> const& requests) const;

  std::vector<StatePointConstraint> m_constraints;
  StatePointConstraint m_objective;
  CustomObjectiveUtils::CustomObjective m_customObjective;
  std::vector<double> m_linConstraintMultipliers;
  // Positions and multipliers of entries that constraints spanning stages registered here.
  std::shared_ptr<const std::map<unsigned, double>> m_spanningConstraintMultipliers;
  std::shared_ptr<IntegratorSingleStageMetaData> m_integratorMetaData;
};
