/*
 * Drives the conversion of a whole user input into the problem handed to the factories. The values
 * and the run budget are checked first, then the integrator input is built, which brings in the
 * models, and the budget is checked again with their state counts. A simulation returns early with
 * the integrator input, plus an optimizer input for second order. The other modes adjust a copy of
 * the input and the local integrator input, and only then build the optimizer input from both.
 */
#include "conversion/InputConverter.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "conversion/InputChecks.hpp"
#include "conversion/RunBudgetCheck.hpp"
#include "model/GenericEso.hpp"

namespace
{
// Both bounds strictly inside the default range (so a NaN fails).
bool hasTotalEndTimeBounds(const UserInput::Input& input)
{
  // One bound left at its default is enough to switch the constraint off: a lower bound of 0 with
  // an upper bound of 1e300 gives false.
  return input.totalEndTimeLowerBound > -1e300 && input.totalEndTimeUpperBound < 1e300;
}

std::vector<std::uint64_t> statesPerStage(const UserInput::Input& input)
{
  std::vector<std::uint64_t> states;
  for (const UserInput::StageInput& stage : input.stages) {
    // Keeps one entry per stage, in stage order. A stage without a model counts as 1 state, and a
    // negative count as 0.
    states.push_back(stage.esoPtr ? static_cast<std::uint64_t>(std::max(stage.esoPtr->getNumStates(), 0)) : 1);
  }
  return states;
}
} // namespace

FactoryInput::IntegratorInput InputConverter::createIntegratorInput(const RunningMode& mode,
                                                                    const UserInput::IntegratorInput& input,
                                                                    const std::vector<UserInput::StageInput>& stages)
{
  FactoryInput::IntegratorInput result;
  result.integratorOptions = input.integratorOptions;
  result.zoltStepControl.orderDependentDivisor = input.zoltStepControl.orderDependentDivisor;
  result.zoltStepControl.orderIndependentDivisor = input.zoltStepControl.orderIndependentDivisor;
  result.zoltStepControl.orderDependentSafety = input.zoltStepControl.orderDependentSafety;
  result.zoltStepControl.orderIndependentSafety = input.zoltStepControl.orderIndependentSafety;
  result.zoltSensitivityStrategy = static_cast<FactoryInput::IntegratorInput::ZoltSensitivityStrategy>(
      convertZoltSensitivityStrategy(input.zoltSensitivityStrategy));
  result.order = static_cast<FactoryInput::IntegratorInput::IntegrationOrder>(convertIntegrationOrder(input.order));
  result.type = convertIntegratorType(input.type);
  result.daeInit = convertDaeInitializationInput(input.daeInit);
  result.metaDataInput = createIntegratorMetaDataInput(mode, input.order, stages);
  return result;
}

ProblemInput InputConverter::convertInput(const UserInput::Input& input)
{
  inputchecks::checkInputValues(input);
  // The grids alone, before a model is loaded; then again with the models' states.
  runbudget::checkRunBudget(input, {});
  inputchecks::warnStartValuesOutsideBounds(input, *m_logger);
  ProblemInput result;
  FactoryInput::IntegratorInput local = createIntegratorInput(input.runningMode, input.integratorInput, input.stages);
  runbudget::checkRunBudget(input, statesPerStage(input));
  // Taken after the models exist, so that the copy's stages share them.
  UserInput::Input copy = input;
  // Outside simulation this is the only part of local assigned to the result's integrator input;
  // the rest reaches the optimizer input through createOptimizerInput.
  result.integratorInput.metaDataInput = local.metaDataInput;

  if (input.runningMode == UserInput::Input::SIMULATION) {
    result.integratorInput = local;
    result.problemType = 1;
    if (local.order == FactoryInput::IntegratorInput::SECOND_REVERSE) {
      result.problemType = 0;
      result.optimizerInput = createOptimizerInput(input.optimizerInput, local, input.stages);
      result.optimizerInput.iterationCallback = createOutputLogger(input.callback, input, m_iterationOutput, m_logger);
      // Must follow createOptimizerInput, whose result replaces the whole structure and would
      // overwrite a type set earlier.
      result.optimizerInput.type = UserInput::OptimizerInput::SENSITIVITY_INTEGRATION;
    }
    return result;
  }

  const bool zerothOrder = input.integratorInput.order == UserInput::IntegratorInput::ZEROTH;
  // Comes after the simulation branch, which keeps the zeroth order, and before
  // createOptimizerInput, which reads the order from local.
  if (zerothOrder) {
    local.order = FactoryInput::IntegratorInput::FIRST_FORWARD;
  }
  if (input.runningMode == UserInput::Input::SENSITIVITY_INTEGRATION) {
    copy.optimizerInput.type = UserInput::OptimizerInput::SENSITIVITY_INTEGRATION;
    for (UserInput::StageInput& stage : copy.stages) {
      stage.treatObjective = false;
    }
  } else if (input.runningMode == UserInput::Input::MULTIPLE_SHOOTING) {
    checkMultipleShootingStages(input.stages, local.metaDataInput);
    // The names come from the metadata before any initial values are added to it. The constraints
    // go into the copy and the parameters into local, and both must be complete before
    // createOptimizerInput reads them below.
    Names names = getDifferentialVariableNames(local.metaDataInput);
    addShootingConstraints(copy, names);
    addInitialValueParameters(local.metaDataInput, names);
  }
  result.optimizerInput = createOptimizerInput(copy.optimizerInput, local, copy.stages);
  result.optimizerInput.iterationCallback = createOutputLogger(copy.callback, copy, m_iterationOutput, m_logger);

  FactoryInput::OptimizerMetaDataInput& metaData = result.optimizerInput.optimizerMetaDataInput;
  if (hasTotalEndTimeBounds(input)) {
    metaData.hasTotalEndTimeConstraint = true;
    metaData.totalEndTimeLowerBound = input.totalEndTimeLowerBound;
    metaData.totalEndTimeUpperBound = input.totalEndTimeUpperBound;
    for (const UserInput::StageInput& stage : input.stages) {
      // Only durations without sensitivity enter the sum. Stages lasting 3 (NO), 5 (FULL) and 2
      // (NO) add 3 + 2 = 5.
      if (stage.integrator.duration.sensType == UserInput::ParameterInput::NO) {
        metaData.fixedDurationSum += stage.integrator.duration.value;
      }
    }
  } else {
    metaData.hasTotalEndTimeConstraint = false;
  }
  result.problemType = 0;
  if (zerothOrder) {
    result.integratorInput.order = FactoryInput::IntegratorInput::FIRST_FORWARD;
  }
  return result;
}
