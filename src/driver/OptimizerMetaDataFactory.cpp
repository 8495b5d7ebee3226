/*
 * Builds the optimizer's view of one stage or of several stages from an input record, in a
 * first-order and a second-order variant. For one stage, the constraint factory turns the records
 * into constraints and an objective, and stageMetaData puts them on a new metadata object. For
 * several stages, each stage is built that way first, then the multi-stage object is made over
 * them, and the constraints that span stages are added last. The overloads form layers: the short
 * ones create helper factories with this factory's logger and call the longer ones, which end in
 * the plain assembling ones.
 */
#include "driver/OptimizerMetaDataFactory.hpp"

#include <stdexcept>
#include <string>

#include "driver/ConstraintFactory.hpp"
#include "optimizer_metadata/OptimizerMSMetaData2ndOrder.hpp"
#include "optimizer_metadata/OptimizerSSMetaData2ndOrder.hpp"

namespace
{
// The number of stages in the input governs the loops of the callers, which index both other lists
// without a bounds check. Surplus entries are accepted and shortages are refused: 3 described
// stages with 3 metadata objects and 2 grids throw, while 2 described stages with 3 of each pass.
void checkStageCounts(FactoryInput::OptimizerMetaDataInput const& input, std::size_t stages, std::size_t grids)
{
  const std::size_t n = input.stages.size();
  if (stages < n || grids < n) {
    throw std::invalid_argument("The optimizer description has " + std::to_string(n) + " stages, but " +
                                std::to_string(stages) + " stage metadata objects and " + std::to_string(grids) +
                                " problem grids were given.");
  }
}

// A stage's metadata with its constraints, objective and dimensions, of either order.
template <class MetaData, class Stage>
std::shared_ptr<MetaData> stageMetaData(std::vector<StatePointConstraint> const& constraints,
                                        StatePointConstraint const& objective, std::shared_ptr<Stage> const& stage,
                                        std::shared_ptr<Logger> const& logger)
{
  // MetaData is named by the caller, while Stage is deduced from the pointer, so one body serves
  // both orders.
  auto metaData = std::make_shared<MetaData>(stage);
  metaData->setConstraints(constraints);
  metaData->setObjective(objective);
  // Runs after the constraints and the objective are in place, so that the dimensions are
  // calculated from a complete stage. The logger is set only afterwards, so messages from this
  // step cannot go to it.
  metaData->calculateOptimizerProblemDimensions();
  metaData->setLogger(logger);
  return metaData;
}

// The multiple-shooting constraints over the stages and, when asked for, the total-time constraint.
void addGlobalConstraints(OptimizerMultiStageMetaData& metaData, FactoryInput::OptimizerMetaDataInput const& input,
                          ConstraintFactory const& constraintFactory,
                          std::vector<IntegratorSingleStageMetaData::Ptr> const& stages)
{
  // Reads the constraints of the whole problem, not those of a stage. Only multiple-shooting
  // records have an effect here, because createGlobalConstraintVector skips the other types. The
  // setter is called even when the resulting list is empty.
  metaData.setGlobalConstraints(constraintFactory.createGlobalConstraintVector(input.constraints, stages));
  if (input.hasTotalEndTimeConstraint) {
    metaData.setTotalTimeConstraint(input.totalEndTimeLowerBound, input.totalEndTimeUpperBound,
                                    input.fixedDurationSum);
  }
}

// Field-by-field copies of the component inputs, in order.
template <class Component, class ComponentInput>
std::vector<Component> components(std::vector<ComponentInput> const& inputs)
{
  std::vector<Component> out;
  out.reserve(inputs.size());
  for (auto const& input : inputs) {
    // The braces fill the component by position, so name, requests and penalty must stay in the
    // order that the component type expects.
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
  // The final step of the first-order single-stage overloads; it can also be called directly with
  // constraints that are already made.
  return stageMetaData<OptimizerSingleStageMetaData>(constraints, objective, stage, m_logger);
}

OptimizerSingleStageMetaData::Ptr OptimizerMetaDataFactory::createOptimizerSingleStageMetaData(
    Input const& input, ConstraintFactory const& constraintFactory, IntegratorSingleStageMetaData::Ptr const& stage,
    std::vector<double> const& problemGrid) const
{
  const std::vector<StatePointConstraint> constraints =
      constraintFactory.createConstraintVector(input.constraints, problemGrid);
  // The objective is made like a constraint, so an objective of the endpoint type is also placed
  // at time 1. It does not pass through createConstraintVector and is therefore never merged with
  // a constraint on the same variable.
  StatePointConstraint objective = constraintFactory.createConstraint(input.objective);
  // A multiplier that is zero or negative is replaced by 1: an input of 0 or -2 gives 1, while 2.5
  // is kept. The second-order variant leaves out this step.
  if (input.objective.lagrangeMultiplier <= 0.0) {
    objective.setLagrangeMultiplier(1.0);
  }
  OptimizerSingleStageMetaData::Ptr metaData = createOptimizerSingleStageMetaData(constraints, objective, stage);

  FactoryInput::CustomObjectiveInput const& custom = input.customObjective;
  // The two penalties are independent, and an input may switch on either, both or neither.
  // Components are passed on only together with their main penalty; if that is empty, the listed
  // components are ignored.
  if (custom.parameterPenalty) {
    metaData->setAndEnableCustomObjective(custom.originalObjectiveFactor, custom.parameterPenaltyFactor,
                                          custom.parameterRequests, custom.parameterPenalty);
    metaData->setCustomObjectiveParameterComponents(
        components<CustomObjectiveUtils::ParameterPenaltyComponent>(custom.parameterPenaltyComponents));
  }
  // Uses the same originalObjectiveFactor as the parameter penalty above, so with both penalties
  // on, the metadata receives that factor twice with the same value.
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
  // The constraint factory is needed only during this call; the logger has to be set first,
  // because the constraints take it over when they are created.
  ConstraintFactory constraintFactory;
  constraintFactory.setLogger(m_logger);
  return createOptimizerSingleStageMetaData(input, constraintFactory, stage, problemGrid);
}

OptimizerMultiStageMetaData::Ptr
OptimizerMetaDataFactory::createOptimizerMultiStageMetaData(OptimizerStageVector const& stages,
                                                            IntegratorMultiStageMetaData::Ptr const& integratorMetaData,
                                                            std::vector<bool> const& treatObjective) const
{
  // The stages must already be complete here, since the callers in this factory build all of them
  // before making the multi-stage object.
  auto metaData = std::make_shared<OptimizerMultiStageMetaData>(stages, integratorMetaData, treatObjective);
  metaData->setLogger(m_logger);
  return metaData;
}

OptimizerMultiStageMetaData::Ptr OptimizerMetaDataFactory::createOptimizerMultiStageMetaData(
    Input const& input, OptimizerMetaDataFactory const& stageFactory, ConstraintFactory const& constraintFactory,
    StageVector const& stages, IntegratorMultiStageMetaData::Ptr const& integratorMetaData,
    ProblemGrid const& problemGrids) const
{
  // Checked before any stage is built, so a mismatch costs no work and leaves no partial result.
  checkStageCounts(input, stages.size(), problemGrids.size());
  const std::size_t n = input.stages.size();
  OptimizerStageVector optimizerStages(n);
  for (std::size_t i = 0; i < n; ++i) {
    // This overload creates its own ConstraintFactory for each stage. The constraintFactory
    // parameter of this method therefore affects only the global constraints below, and a caller
    // who wants different stage constraints has to supply a different stageFactory.
    optimizerStages[i] = stageFactory.createOptimizerSingleStageMetaData(input.stages[i], stages[i], problemGrids[i]);
  }
  OptimizerMultiStageMetaData::Ptr metaData =
      createOptimizerMultiStageMetaData(optimizerStages, integratorMetaData, input.treatObjective);
  addGlobalConstraints(*metaData, input, constraintFactory, stages);
  return metaData;
}

OptimizerMultiStageMetaData::Ptr OptimizerMetaDataFactory::createOptimizerMultiStageMetaData(
    Input const& input, StageVector const& stages, IntegratorMultiStageMetaData::Ptr const& integratorMetaData,
    ProblemGrid const& problemGrids) const
{
  // A separate factory object is used for the stages, although it has the same type as this one.
  // It starts without this factory's logger, so the logger is copied over before the call.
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
OptimizerMetaDataFactory::createOptimizerSSMetaData2ndOrder(std::vector<StatePointConstraint> const& constraints,
                                                            StatePointConstraint const& objective,
                                                            IntegratorSSMetaData2ndOrder::Ptr const& stage) const
{
  // Differs from the first-order version only in the metadata class; the order of the setup steps
  // is shared through stageMetaData.
  return stageMetaData<OptimizerSSMetaData2ndOrder>(constraints, objective, stage, m_logger);
}

std::shared_ptr<OptimizerSSMetaData2ndOrder> OptimizerMetaDataFactory::createOptimizerSSMetaData2ndOrder(
    Input const& input, ConstraintFactory const& constraintFactory, IntegratorSSMetaData2ndOrder::Ptr const& stage,
    std::vector<double> const& problemGrid) const
{
  FactoryInput::CustomObjectiveInput const& custom = input.customObjective;
  // The second-order sweep knows no penalty terms: a state penalty would be left out of the
  // Hessian, and leaving it out of the objective too would optimize another problem.
  if (custom.statePenalty) {
    throw std::logic_error("A state penalty of the custom objective cannot be used with second order methods.");
  }
  const std::vector<StatePointConstraint> constraints =
      constraintFactory.createConstraintVector(input.constraints, problemGrid);
  // The objective keeps its multiplier: the solvers set it before every Hessian.
  const StatePointConstraint objective = constraintFactory.createConstraint(input.objective);
  std::shared_ptr<OptimizerSSMetaData2ndOrder> metaData = createOptimizerSSMetaData2ndOrder(constraints, objective, stage);
  // Placed after the metadata is built, because the refusal comes from the object itself. The
  // penalty components are not passed on in this variant.
  if (custom.parameterPenalty) {
    // Refused by the second-order class.
    metaData->setAndEnableCustomObjective(custom.originalObjectiveFactor, custom.parameterPenaltyFactor,
                                          custom.parameterRequests, custom.parameterPenalty);
  }
  return metaData;
}

std::shared_ptr<OptimizerSSMetaData2ndOrder>
OptimizerMetaDataFactory::createOptimizerSSMetaData2ndOrder(Input const& input,
                                                            IntegratorSSMetaData2ndOrder::Ptr const& stage,
                                                            std::vector<double> const& problemGrid) const
{
  ConstraintFactory constraintFactory;
  constraintFactory.setLogger(m_logger);
  // The extra ConstraintFactory argument selects the longer overload, which does the actual work.
  return createOptimizerSSMetaData2ndOrder(input, constraintFactory, stage, problemGrid);
}

std::shared_ptr<OptimizerMSMetaData2ndOrder>
OptimizerMetaDataFactory::createOptimizerMSMetaData2ndOrder(OptimizerStageVector const& stages,
                                                            IntegratorMSMetaData2ndOrder::Ptr const& integratorMetaData,
                                                            std::vector<bool> const& treatObjective) const
{
  // The stages are passed as an OptimizerStageVector, the same container type that the first-order
  // path uses, although they hold second-order objects here.
  auto metaData = std::make_shared<OptimizerMSMetaData2ndOrder>(stages, integratorMetaData, treatObjective);
  metaData->setLogger(m_logger);
  return metaData;
}

std::shared_ptr<OptimizerMSMetaData2ndOrder> OptimizerMetaDataFactory::createOptimizerMSMetaData2ndOrder(
    Input const& input, OptimizerMetaDataFactory const& stageFactory, ConstraintFactory const& constraintFactory,
    StageVector2ndOrder const& stages, IntegratorMSMetaData2ndOrder::Ptr const& integratorMetaData,
    ProblemGrid const& problemGrids) const
{
  checkStageCounts(input, stages.size(), problemGrids.size());
  const std::size_t n = input.stages.size();
  OptimizerStageVector optimizerStages(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The second-order pointer is stored through the element type of OptimizerStageVector. A stage
    // with a state penalty makes this call throw, which ends the whole multi-stage construction.
    optimizerStages[i] = stageFactory.createOptimizerSSMetaData2ndOrder(input.stages[i], stages[i], problemGrids[i]);
  }
  std::shared_ptr<OptimizerMSMetaData2ndOrder> metaData =
      createOptimizerMSMetaData2ndOrder(optimizerStages, integratorMetaData, input.treatObjective);
  // A vector of second-order stage pointers does not convert to a StageVector, so a new one is
  // filled pointer by pointer. The stages themselves are not copied, and the constraints are built
  // from the same objects that the integrator metadata was given by OptimizerFactory.
  addGlobalConstraints(*metaData, input, constraintFactory, StageVector(stages.begin(), stages.end()));
  return metaData;
}

std::shared_ptr<OptimizerMSMetaData2ndOrder>
OptimizerMetaDataFactory::createOptimizerMSMetaData2ndOrder(Input const& input, StageVector2ndOrder const& stages,
                                                            IntegratorMSMetaData2ndOrder::Ptr const& integratorMetaData,
                                                            ProblemGrid const& problemGrids) const
{
  // Same pattern as in the first-order method: both helpers get the logger first, then the longer
  // overload checks the counts and builds the stages.
  OptimizerMetaDataFactory stageFactory;
  stageFactory.setLogger(m_logger);
  ConstraintFactory constraintFactory;
  constraintFactory.setLogger(m_logger);
  return createOptimizerMSMetaData2ndOrder(input, stageFactory, constraintFactory, stages, integratorMetaData,
                                           problemGrids);
}
