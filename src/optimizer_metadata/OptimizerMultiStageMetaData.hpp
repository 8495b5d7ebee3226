#pragma once

#include <memory>
#include <vector>

#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"
#include "stage_metadata/GlobalConstraint.hpp"
#include "stage_metadata/IntegratorMultiStageMetaData.hpp"

class WorkerPool;

// The NLP of a chain of stages: the single-stage NLPs side by side, plus what couples them.
//
// Every vector is the stages' vectors one after the other, followed by what this class adds: the
// rows of the global constraints (the multiple-shooting couplings) after the stages' nonlinear
// rows, the total-time row after the stages' linear rows. Sensitivity parameters are numbered
// across the stages (stage 0's first, each stage a block of its decision variables and constant
// parameters); the multi-stage records and the index lists use that numbering.
//
// A stage chained to the one before by a coupled (single-shooting) mapping depends on the earlier
// stages' parameters: its constraint rows get dense coupling blocks over the earlier stages'
// columns, and its objective derivatives with respect to them come from the multi-stage records.
//
// Unscaled operations work in model units throughout; scaled ones scale every entry: rows by the
// constraint's scaling, columns by the decision variable's, the objective of each stage by its own.
//
// The rows of the global constraints in a Jacobian are written side by side on as many threads as
// the run may use (configuredThreads, read at the first Jacobian, capped by the cores and the
// blocks of rows); each row by one thread, so the values do not depend on the thread count.
class OptimizerMultiStageMetaData : public virtual OptimizerMetaData
{
public:
  typedef std::shared_ptr<OptimizerMultiStageMetaData> Ptr;
  using Stages = std::vector<std::shared_ptr<OptimizerSingleStageMetaData>>;
  using GlobalConstraints = std::vector<std::shared_ptr<GlobalConstraint>>;

  // The stages' dimensions must be final. Throws std::invalid_argument when the stage list, the
  // integrator metadata's stages, its mappings and the objective flags do not fit together.
  OptimizerMultiStageMetaData(Stages stages, std::shared_ptr<IntegratorMultiStageMetaData> integratorMetaData,
                              std::vector<bool> treatObjective);
  OptimizerMultiStageMetaData();
  // Over the same stages, integrator metadata, global constraints and constant-parameter
  // structure; with a decision-variable structure (values zero) and a linear Jacobian of its own.
  OptimizerMultiStageMetaData(OptimizerMultiStageMetaData const& other);
  OptimizerMultiStageMetaData& operator=(OptimizerMultiStageMetaData const&) = delete;

  // The decision variables (constant parameters) of stages 0 .. stageCount-1 in the numbering
  // across stages, in decision-variable order; position i is NLP column i.
  virtual void getDecVarIndicesOfPreviousStages(std::vector<unsigned>& indices, unsigned stageCount) const;
  virtual void getConstParamIndicesOfPreviousStages(std::vector<unsigned>& indices, unsigned stageCount) const;
  // Coupling block of stage k from the multi-stage records: rows of stage k, column = position in
  // indices. Nothing for stage 0 or a decoupled mapping.
  virtual void collectMultiStageGradients(std::shared_ptr<CsTripletMatrix> jacobian, unsigned stageIndex,
                                          std::vector<unsigned>& indices) const;
  // Stage block of stage k (decision-variable columns) from the stage's own records.
  virtual void collectSingleStageGradients(std::shared_ptr<CsTripletMatrix> jacobian, unsigned stageIndex,
                                           std::vector<unsigned>& indices) const;

  ~OptimizerMultiStageMetaData() override;

  void getDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override;
  void getScaledDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override;
  void getDecVarValues(utils::Array<double>& values) const override;
  void getScaledDecVarValues(utils::Array<double>& values) const override;
  void setDecVarValues(utils::Array<const double> const& values) override;
  void setUnscaledDecVarValues(utils::Array<const double> const& values) override;
  void getNonLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override;
  void getScaledNonLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override;
  void getNonLinConstraintValues(utils::Array<double>& values) const override;
  void getScaledNonLinConstraintValues(utils::Array<double>& values) const override;
  void getNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix>& jacobian) const override;
  void getScaledNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix>& jacobian) const override;
  void getNonLinConstraintDerivativesConstParam(std::shared_ptr<CsTripletMatrix>& jacobian) const override;
  // The sum of the objectives of the stages that count.
  double getNonLinObjValue() const override;
  double getScaledNonLinObjValue() const override;
  void getNonLinObjDerivative(utils::Array<double>& gradient) const override;
  void getScaledNonLinObjDerivative(utils::Array<double>& gradient) const override;
  void setLagrangeMultipliers(utils::Array<double> const& nonLinear, utils::Array<double> const& linear) override;
  void getLagrangeMultipliers(utils::Array<double>& nonLinear, utils::Array<double>& linear) const override;
  void setDecVarLagrangeMultipliers(utils::Array<double> const& multipliers) override;
  // Each stage gets the multiplier when its objective counts, else 0.
  void setObjectiveLagrangeMultiplier(double multiplier) override;
  void setScaledLagrangeMultipliers(utils::Array<double> const& nonLinear, utils::Array<double> const& linear) override;
  void setScaledObjectiveLagrangeMultiplier(double multiplier) override;
  void getDecVarScaleFactors(utils::Array<double>& factors) const override;

  // The sum of all stage durations minus fixedDurationSum lies in [lower, upper] - fixedDurationSum.
  // Once per metadata (std::logic_error on a second call).
  virtual void setTotalTimeConstraint(double lowerBound, double upperBound, double fixedDurationSum);
  void getLinConstraintValues(utils::Array<double>& values) const override;
  void getLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override;
  // Replaces the pointer with a copy of the linear Jacobian.
  virtual void getLinConstraintDerivatives(std::shared_ptr<CsTripletMatrix>& jacobian);

  // One record per stage: the integrator metadata's, with each stage's optimizer part.
  std::vector<RuvoOutput::StageOutput> getOutput() override;

  // Hands each constraint the integrator metadata, registers it with its stage (positions after
  // every stage's constraints and objective) with the multiplier it holds, and adds the rows. Once
  // per metadata; an empty list changes nothing.
  void setGlobalConstraints(GlobalConstraints const& constraints);
  void assembleNonLinJacobian();
  void assembleLinJacobian();
  void updateNonLinJacobianDecVarForNewGlobalConstraints(GlobalConstraints const& constraints, int firstRow);
  void updateNonLinJacobianConstParamForNewGlobalConstraints(GlobalConstraints const& constraints, int firstRow);

  // Derivative of stage k's objective (model part times the original objective factor, plus the
  // state penalty's part) with respect to the decision variables of the earlier stages, one
  // entry per NLP column 0 .. C_k-1; zeros for a decoupled mapping.
  std::vector<double> assembleMSObjDer(int stageIndex, IntegratorMetaData::IntOptData const& records) const;
  // Appends stage k's own objective gradient (combined with its custom objective), one entry per
  // decision variable of the stage; the stage reads its own records.
  void assembleSSObjDer(int stageIndex, std::vector<double>& derivative) const;

protected:
  using Count = unsigned OptimizerProblemDimensions::*;

  // f(stage, offset, n) per stage, n the stage's count and offset the sum of the counts before
  // it; returns the offset past the last stage.
  template <typename F> unsigned forEachSlice(Count count, F&& f) const
  {
    unsigned offset = 0;
    for (auto const& stage : m_stages) {
      const unsigned n = stage->getOptProbDim().*count;
      f(*stage, offset, n);
      offset += n;
    }
    return offset;
  }
  // Sum of a dimension over the stages before stage k.
  unsigned offsetOf(Count count, unsigned k) const;
  bool isCoupled(unsigned k) const;
  // The position under which the first global constraint is registered with its stage.
  unsigned firstGlobalConstraintPosition() const;
  void assembleConstParamStructure();
  void appendGlobalRows(GlobalConstraints const& constraints, int firstRow, bool decisionVariables);
  // Every block and global row, in model units, for decision-variable or constant-parameter
  // columns.
  void fillJacobian(std::shared_ptr<CsTripletMatrix> const& jacobian, bool decisionVariables) const;
  // The stage block of stage k from its own records, at the given column offset.
  void collectStageBlock(CsTripletMatrix& jacobian, unsigned k, std::vector<unsigned> const& indices,
                         unsigned columnOffset) const;
  // The scalings of all nonlinear rows and of all decision variables.
  std::vector<ScalingUtils::Scaling> rowScalings() const;
  std::vector<ScalingUtils::Scaling> decisionVariableScalings() const;
  void objectiveDerivative(utils::Array<double>& gradient, bool scaled) const;
  // The global constraints' multipliers, negated, to the records they registered with their stages.
  void handGlobalMultipliersToStages();

  Stages m_stages;
  std::shared_ptr<IntegratorMultiStageMetaData> m_integratorMetaData;
  std::vector<bool> m_treatObjective;
  std::vector<double> m_linConstraintMultipliers;
  GlobalConstraints m_globalConstraints;
  double m_totalTimeLowerBound = 0.0;
  double m_totalTimeUpperBound = 0.0;
  double m_fixedDurationSum = 0.0;
  bool m_hasTotalTimeConstraint = false;

private:
  // Made at the first Jacobian with as many threads as the run may use, but no more than the
  // cores or the blocks of rows (the most a batch has).
  WorkerPool& rowPool(std::size_t blocks) const;
  // Made at the first Jacobian; not shared with copies.
  mutable std::unique_ptr<WorkerPool> m_rowPool;
};
