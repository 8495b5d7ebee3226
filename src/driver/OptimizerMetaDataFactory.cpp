#include "driver/OptimizerMetaDataFactory.hpp"

#include <stdexcept>
#include <string>

#include "driver/ConstraintFactory.hpp"

namespace
{
[[noreturn]] void refuseSecondOrder(std::string const& className)
{
  throw std::runtime_error("Second-order optimizer metadata (" + className +
                           ") is not available in this build; SECOND_REVERSE optimization cannot be assembled.");
}

// Field-by-field copies of the component inputs, in order.
template <class Component, class ComponentInput>
std::vector<Component> components(std::vector<ComponentInput> const& inputs)
{
  std::vector<Component> out;
  out.reserve(inputs.size());
  for (auto const& input : inputs) {
    out.push_back({input.name, input.requests, input.penalty});
  }
  return out;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// First order

OptimizerSingleStageMetaData::Ptr
OptimizerMetaDataFactory::createOptimizerSingleStageMetaData(std::vector<StatePointConstraint> const& constraints,
                                                             StatePointConstraint const& objective,
                                                             IntegratorSingleStageMetaData::Ptr const& stage) const
{
  auto metaData = std::make_shared<OptimizerSingleStageMetaData>(stage);
  metaData->setConstraints(constraints);
  metaData->setObjective(objective);
  metaData->calculateOptimizerProblemDimensions();
  metaData->setLogger(m_logger);
  return metaData;
}

OptimizerSingleStageMetaData::Ptr OptimizerMetaDataFactory::createOptimizerSingleStageMetaData(
    Input const& input, ConstraintFactory const& constraintFactory, IntegratorSingleStageMetaData::Ptr const& stage,
    std::vector<double> const& problemGrid) const
{
  const std::vector<StatePointConstraint> constraints =
      constraintFactory.createConstraintVector(input.constraints, problemGrid);
  StatePointConstraint objective = constraintFactory.createConstraint(input.objective);
  if (input.objective.lagrangeMultiplier <= 0.0) {
    objective.setLagrangeMultiplier(1.0);
  }
  OptimizerSingleStageMetaData::Ptr metaData = createOptimizerSingleStageMetaData(constraints, objective, stage);

  FactoryInput::CustomObjectiveInput const& custom = input.customObjective;
  if (custom.parameterPenalty) {
    metaData->setAndEnableCustomObjective(custom.originalObjectiveFactor, custom.parameterPenaltyFactor,
                                          custom.parameterRequests, custom.parameterPenalty);
    metaData->setCustomObjectiveParameterComponents(
        components<CustomObjectiveUtils::ParameterPenaltyComponent>(custom.parameterPenaltyComponents));
  }
  if (custom.statePenalty) {
    metaData->setAndEnableCustomStateObjective(custom.originalObjectiveFactor, custom.statePenaltyFactor,
                                               custom.stateRequests, custom.statePenalty);
    metaData->setCustomObjectiveStateComponents(
        components<CustomObjectiveUtils::StatePenaltyComponent>(custom.statePenaltyComponents));
  }
  return metaData;
}

OptimizerSingleStageMetaData::Ptr
OptimizerMetaDataFactory::createOptimizerSingleStageMetaData(Input const& input,
                                                             IntegratorSingleStageMetaData::Ptr const& stage,
                                                             std::vector<double> const& problemGrid) const
{
  ConstraintFactory constraintFactory;
  constraintFactory.setLogger(m_logger);
  return createOptimizerSingleStageMetaData(input, constraintFactory, stage, problemGrid);
}

OptimizerMultiStageMetaData::Ptr
OptimizerMetaDataFactory::createOptimizerMultiStageMetaData(OptimizerStageVector const& stages,
                                                            IntegratorMultiStageMetaData::Ptr const& integratorMetaData,
                                                            std::vector<bool> const& treatObjective) const
{
  auto metaData = std::make_shared<OptimizerMultiStageMetaData>(stages, integratorMetaData, treatObjective);
  metaData->setLogger(m_logger);
  return metaData;
}

OptimizerMultiStageMetaData::Ptr OptimizerMetaDataFactory::createOptimizerMultiStageMetaData(
    Input const& input, OptimizerMetaDataFactory const& stageFactory, ConstraintFactory const& constraintFactory,
    StageVector const& stages, IntegratorMultiStageMetaData::Ptr const& integratorMetaData,
    ProblemGrid const& problemGrids) const
{
  const std::size_t n = input.stages.size();
  if (stages.size() < n || problemGrids.size() < n) {
    throw std::invalid_argument("The optimizer description has " + std::to_string(n) + " stages, but " +
                                std::to_string(stages.size()) + " stage metadata objects and " +
                                std::to_string(problemGrids.size()) + " problem grids were given.");
  }
  OptimizerStageVector optimizerStages(n);
  for (std::size_t i = 0; i < n; ++i) {
    optimizerStages[i] = stageFactory.createOptimizerSingleStageMetaData(input.stages[i], stages[i], problemGrids[i]);
  }
  OptimizerMultiStageMetaData::Ptr metaData =
      createOptimizerMultiStageMetaData(optimizerStages, integratorMetaData, input.treatObjective);
  metaData->setGlobalConstraints(constraintFactory.createGlobalConstraintVector(input.constraints, stages));
  if (input.hasTotalEndTimeConstraint) {
    metaData->setTotalTimeConstraint(input.totalEndTimeLowerBound, input.totalEndTimeUpperBound,
                                     input.fixedDurationSum);
  }
  return metaData;
}

OptimizerMultiStageMetaData::Ptr OptimizerMetaDataFactory::createOptimizerMultiStageMetaData(
    Input const& input, StageVector const& stages, IntegratorMultiStageMetaData::Ptr const& integratorMetaData,
    ProblemGrid const& problemGrids) const
{
  OptimizerMetaDataFactory stageFactory;
  stageFactory.setLogger(m_logger);
  ConstraintFactory constraintFactory;
  constraintFactory.setLogger(m_logger);
  return createOptimizerMultiStageMetaData(input, stageFactory, constraintFactory, stages, integratorMetaData,
                                           problemGrids);
}

// ---------------------------------------------------------------------------------------------
// Second order

std::shared_ptr<OptimizerSSMetaData2ndOrder>
OptimizerMetaDataFactory::createOptimizerSSMetaData2ndOrder(std::vector<StatePointConstraint> const&,
                                                            StatePointConstraint const&,
                                                            IntegratorSSMetaData2ndOrder::Ptr const&) const
{
  refuseSecondOrder("OptimizerSSMetaData2ndOrder");
}

std::shared_ptr<OptimizerSSMetaData2ndOrder>
OptimizerMetaDataFactory::createOptimizerSSMetaData2ndOrder(Input const&, ConstraintFactory const&,
                                                            IntegratorSSMetaData2ndOrder::Ptr const&,
                                                            std::vector<double> const&) const
{
  refuseSecondOrder("OptimizerSSMetaData2ndOrder");
}

std::shared_ptr<OptimizerSSMetaData2ndOrder>
OptimizerMetaDataFactory::createOptimizerSSMetaData2ndOrder(Input const&, IntegratorSSMetaData2ndOrder::Ptr const&,
                                                            std::vector<double> const&) const
{
  refuseSecondOrder("OptimizerSSMetaData2ndOrder");
}

std::shared_ptr<OptimizerMSMetaData2ndOrder>
OptimizerMetaDataFactory::createOptimizerMSMetaData2ndOrder(OptimizerStageVector const&,
                                                            IntegratorMSMetaData2ndOrder::Ptr const&,
                                                            std::vector<bool> const&) const
{
  refuseSecondOrder("OptimizerMSMetaData2ndOrder");
}

std::shared_ptr<OptimizerMSMetaData2ndOrder> OptimizerMetaDataFactory::createOptimizerMSMetaData2ndOrder(
    Input const&, OptimizerMetaDataFactory const&, ConstraintFactory const&, StageVector2ndOrder const&,
    IntegratorMSMetaData2ndOrder::Ptr const&, ProblemGrid const&) const
{
  refuseSecondOrder("OptimizerMSMetaData2ndOrder");
}

std::shared_ptr<OptimizerMSMetaData2ndOrder>
OptimizerMetaDataFactory::createOptimizerMSMetaData2ndOrder(Input const&, StageVector2ndOrder const&,
                                                            IntegratorMSMetaData2ndOrder::Ptr const&,
                                                            ProblemGrid const&) const
{
  refuseSecondOrder("OptimizerMSMetaData2ndOrder");
}
