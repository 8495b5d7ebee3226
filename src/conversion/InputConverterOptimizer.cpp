/*
 * Builds the optimizer's input from the user's optimizer settings, the stages and the already
 * converted integrator input. Options and adaptation settings are copied first, then the
 * constraints and objectives are resolved against the converted stages, global ones against the
 * whole multi-stage record and stage ones against their own stage. This resolution also writes
 * each stage's grid back into the integrator input, which is therefore copied into the result
 * last.
 */
#include "conversion/InputConverter.hpp"

#include "conversion/InputExceptions.hpp"

#include <algorithm>

FactoryInput::OptimizerInput InputConverter::createOptimizerInput(const UserInput::OptimizerInput& input,
                                                                  FactoryInput::IntegratorInput& integratorInput,
                                                                  const std::vector<UserInput::StageInput>& stages)
{
  FactoryInput::OptimizerInput result;
  result.optimizerOptions = input.optimizerOptions;
  result.type = convertOptimizerType(input.type);
  // A custom objective with either kind of penalty list, in any stage, rules out second-order
  // integration; for other orders the lists are not examined here.
  if (integratorInput.order == FactoryInput::IntegratorInput::SECOND_REVERSE) {
    for (const UserInput::StageInput& stage : stages) {
      const UserInput::CustomObjectiveInput& custom = stage.optimizer.customObjectiveInformation;
      if (!custom.surrogatePenaltyFunctionList.empty() || !custom.surrogateStatePenaltyFunctionList.empty()) {
        throw InputException("Second order is not supported together with custom objective.");
      }
    }
  }
  // Every mode other than MINIMIZE yields false.
  result.minimize = input.optimizationMode == UserInput::OptimizerInput::MINIMIZE;
  result.adaptStrategy = convertAdaptiveStrategy(input.adaptationOptions.adaptStrategy);
  result.adaptationThreshold = input.adaptationOptions.adaptationThreshold;
  result.intermConstraintViolationTolerance = input.adaptationOptions.intermConstraintViolationTolerance;
  result.numOfIntermPoints = static_cast<int>(input.adaptationOptions.numOfIntermPoints);
  // Must come before the copy in the next statement: it receives integratorInput.metaDataInput by
  // reference and sets stageGrid in its stages. Copied earlier, result.integratorInput would lack
  // these grids.
  result.optimizerMetaDataInput = createOptimizerMetaDataInput(input, integratorInput.metaDataInput, stages);
  result.integratorInput = integratorInput;
  return result;
}

FactoryInput::OptimizerMetaDataInput InputConverter::createOptimizerMetaDataInput(
    const UserInput::OptimizerInput& input, StageMetaData& multiStage, const std::vector<UserInput::StageInput>& stages)
{
  FactoryInput::OptimizerMetaDataInput result;
  // Guards front() and the access by stage index below. More converted stages than input stages
  // are accepted, fewer are not.
  if (stages.empty() || multiStage.stages.size() < stages.size()) {
    throw InputException("The optimizer input needs one converted stage per stage of the input.");
  }
  {
    const Place place(*this, "optimizerInput.globalConstraints");
    // The first stage's model of this conversion (the run's), not the object its input stage holds.
    result.constraints =
        convertConstraintInputVector(input.globalConstraints, multiStage, multiStage.stages.front().esoPtr);
  }
  result.treatObjective.assign(stages.size(), false);
  result.stages.assign(stages.size(), FactoryInput::OptimizerMetaDataInput());
  // A pure sensitivity integration needs no objective, so all flags stay false for it. Any other
  // type needs at least one stage with treatObjective set.
  if (input.type != UserInput::OptimizerInput::SENSITIVITY_INTEGRATION) {
    bool anyObjective = false;
    for (std::size_t i = 0; i < stages.size(); ++i) {
      if (stages[i].treatObjective) {
        result.treatObjective[i] = true;
        anyObjective = true;
      }
    }
    if (!anyObjective) {
      throw NoObjectiveDefinedException();
    }
  }
  const bool anyStageConstraint = std::any_of(stages.begin(), stages.end(), [](const UserInput::StageInput& stage) {
    return !stage.optimizer.constraints.empty();
  });
  // One constraint anywhere is enough, global or in a single stage. Unlike the objective check,
  // this one also applies to sensitivity integration.
  if (!anyStageConstraint && input.globalConstraints.empty()) {
    throw NoConstraintDefinedException();
  }
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const Place place(*this, i);
    // Passes the user's own flag, not result.treatObjective[i], so under sensitivity integration a
    // flagged stage still gets its objective fully converted.
    result.stages[i] = createOptimizerMetaDataInputStage(stages[i].optimizer, multiStage.stages[i], stages[i].optimizer,
                                                         stages[i].treatObjective);
  }
  return result;
}

FactoryInput::OptimizerMetaDataInput
InputConverter::createOptimizerMetaDataInputStage(const UserInput::OptimizerStageInput& stageOptimizer,
                                                  StageMetaData& stage, const UserInput::OptimizerStageInput&,
                                                  bool treatObjective)
{
  FactoryInput::OptimizerMetaDataInput result;
  // Stored in the caller's stage record rather than in the result; this is how the constraints'
  // grid reaches the integrator input.
  stage.stageGrid = getUserGrid(stageOptimizer.constraints);
  const Place constraints(*this, "optimizer.constraints");
  checkConstraintNames(stageOptimizer.constraints, stage, stage.esoPtr);
  for (const UserInput::ConstraintInput& constraint : stageOptimizer.constraints) {
    checkConstraintForIndependency(constraint, stage);
  }
  // Works on a copy, so the objective is checked like an endpoint constraint while the user's
  // record keeps its own type for the conversion below.
  UserInput::ConstraintInput objectiveAtEnd = stageOptimizer.objective;
  objectiveAtEnd.type = UserInput::ConstraintInput::ENDPOINT;
  checkConstraintForIndependency(objectiveAtEnd, stage);
  result.constraints = convertConstraintInputVector(stageOptimizer.constraints, stage, stage.esoPtr);
  {
    const Place objective(*this, "optimizer.objective '" + stageOptimizer.objective.name + "'");
    if (treatObjective) {
      result.objective = convertConstraintInput(stageOptimizer.objective, stage, stage.esoPtr);
    } else {
      // Counted nowhere, but the output reports its value: only the variable is resolved, the
      // rest of the record stays fresh.
      Names names;
      getEsoNames(names, stage.esoPtr);
      // An unflagged objective must still name a variable of the model, because the lookup runs
      // for it as well.
      result.objective.esoIndex = static_cast<unsigned>(lookUpEsoIndex(names, stageOptimizer.objective.name));
    }
  }
  checkObjectiveName(stageOptimizer.constraints, stageOptimizer.objective);
  // Set after both branches, since the conversion assigns the whole objective record and would
  // overwrite an earlier value.
  result.objective.timePoint = 1.0;
  const Place custom(*this, "optimizer.customObjectiveInformation");
  result.customObjective =
      createCustomObjectiveInput(stageOptimizer.customObjectiveInformation, stageOptimizer.structureDetection, stage);
  result.maxStructureSteps = static_cast<int>(stageOptimizer.structureDetection.maxStructureSteps);
  result.createContinuousGrids = stageOptimizer.structureDetection.createContinuousGrids;
  return result;
}
