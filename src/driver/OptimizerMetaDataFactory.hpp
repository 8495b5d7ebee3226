#pragma once

#include <memory>
#include <vector>

#include "foundation/RuvoObject.hpp"
#include "optimizer_metadata/OptimizerMultiStageMetaData.hpp"
#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"
#include "records/ProblemInput.hpp"
#include "stage_metadata/IntegratorMSMetaData2ndOrder.hpp"
#include "stage_metadata/IntegratorMultiStageMetaData.hpp"
#include "stage_metadata/IntegratorSSMetaData2ndOrder.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"
#include "stage_metadata/StatePointConstraint.hpp"

class ConstraintFactory;
class OptimizerMSMetaData2ndOrder;
class OptimizerSSMetaData2ndOrder;

// Builds the NLP metadata of a problem over stage metadata already built: one single-stage object
// per stage (constraints expanded on the stage's problem grid, objective, custom objective), and
// for several stages the multi-stage object with the multiple-shooting constraints and the
// optional total-time constraint. Every object it makes gets the factory's logger; operations that
// take no sub-factory make the ones they need with it.
//
// The second-order twins build the same over second-order stage metadata; their objective keeps
// its multiplier (the solver sets it before every Hessian), and a penalty is refused with
// std::logic_error (the second-order sweep knows none).
class OptimizerMetaDataFactory : public RuvoObject
{
public:
  using Input = FactoryInput::OptimizerMetaDataInput;
  using StageVector = std::vector<IntegratorSingleStageMetaData::Ptr>;
  using StageVector2ndOrder = std::vector<IntegratorSSMetaData2ndOrder::Ptr>;
  using OptimizerStageVector = std::vector<OptimizerSingleStageMetaData::Ptr>;
  using ProblemGrid = std::vector<std::vector<double>>;

  // setConstraints, setObjective, calculateOptimizerProblemDimensions, setLogger, in this order.
  OptimizerSingleStageMetaData::Ptr
  createOptimizerSingleStageMetaData(std::vector<StatePointConstraint> const& constraints,
                                     StatePointConstraint const& objective,
                                     IntegratorSingleStageMetaData::Ptr const& stage) const;
  // The stage record's constraints on the problem grid, its objective (a multiplier of 0 or less
  // becomes 1), then the parameter penalty (when it has a function: the function, then one
  // component per component input) and the state penalty alike.
  OptimizerSingleStageMetaData::Ptr createOptimizerSingleStageMetaData(Input const& input,
                                                                       ConstraintFactory const& constraintFactory,
                                                                       IntegratorSingleStageMetaData::Ptr const& stage,
                                                                       std::vector<double> const& problemGrid) const;
  OptimizerSingleStageMetaData::Ptr createOptimizerSingleStageMetaData(Input const& input,
                                                                       IntegratorSingleStageMetaData::Ptr const& stage,
                                                                       std::vector<double> const& problemGrid) const;

  OptimizerMultiStageMetaData::Ptr
  createOptimizerMultiStageMetaData(OptimizerStageVector const& stages,
                                    IntegratorMultiStageMetaData::Ptr const& integratorMetaData,
                                    std::vector<bool> const& treatObjective) const;
  // Stage i from stage record i over stages[i] and problemGrids[i] (built by stageFactory), then
  // the multi-stage object, its multiple-shooting constraints and, when asked for, the total-time
  // constraint. std::invalid_argument when there are fewer stages or grids than stage records.
  OptimizerMultiStageMetaData::Ptr
  createOptimizerMultiStageMetaData(Input const& input, OptimizerMetaDataFactory const& stageFactory,
                                    ConstraintFactory const& constraintFactory, StageVector const& stages,
                                    IntegratorMultiStageMetaData::Ptr const& integratorMetaData,
                                    ProblemGrid const& problemGrids) const;
  OptimizerMultiStageMetaData::Ptr
  createOptimizerMultiStageMetaData(Input const& input, StageVector const& stages,
                                    IntegratorMultiStageMetaData::Ptr const& integratorMetaData,
                                    ProblemGrid const& problemGrids) const;

  std::shared_ptr<OptimizerSSMetaData2ndOrder>
  createOptimizerSSMetaData2ndOrder(std::vector<StatePointConstraint> const& constraints,
                                    StatePointConstraint const& objective,
                                    IntegratorSSMetaData2ndOrder::Ptr const& stage) const;
  std::shared_ptr<OptimizerSSMetaData2ndOrder>
  createOptimizerSSMetaData2ndOrder(Input const& input, ConstraintFactory const& constraintFactory,
                                    IntegratorSSMetaData2ndOrder::Ptr const& stage,
                                    std::vector<double> const& problemGrid) const;
  std::shared_ptr<OptimizerSSMetaData2ndOrder>
  createOptimizerSSMetaData2ndOrder(Input const& input, IntegratorSSMetaData2ndOrder::Ptr const& stage,
                                    std::vector<double> const& problemGrid) const;

  std::shared_ptr<OptimizerMSMetaData2ndOrder>
  createOptimizerMSMetaData2ndOrder(OptimizerStageVector const& stages,
                                    IntegratorMSMetaData2ndOrder::Ptr const& integratorMetaData,
                                    std::vector<bool> const& treatObjective) const;
  std::shared_ptr<OptimizerMSMetaData2ndOrder>
  createOptimizerMSMetaData2ndOrder(Input const& input, OptimizerMetaDataFactory const& stageFactory,
                                    ConstraintFactory const& constraintFactory, StageVector2ndOrder const& stages,
                                    IntegratorMSMetaData2ndOrder::Ptr const& integratorMetaData,
                                    ProblemGrid const& problemGrids) const;
  std::shared_ptr<OptimizerMSMetaData2ndOrder>
  createOptimizerMSMetaData2ndOrder(Input const& input, StageVector2ndOrder const& stages,
                                    IntegratorMSMetaData2ndOrder::Ptr const& integratorMetaData,
                                    ProblemGrid const& problemGrids) const;
};
