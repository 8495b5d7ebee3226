/*
 * Defines equality for the user input records, field by field. The comparison starts at Input and
 * descends through stages, integrator and optimizer settings to the grids and solver options, each
 * level calling the operator of the records it holds. Some fields are left out on purpose of the
 * comparison, and such an omission carries up: records that compare equal may still differ in
 * those fields. A field newly added to a record has no effect on equality until it is added here.
 */
#include "records/UserInput.hpp"

// Doubles compare with ==, so a NaN makes a record unequal even to itself.

namespace UserInput
{

bool StageMapping::operator==(const StageMapping &other) const
{
  return fullStateMapping == other.fullStateMapping && stateNameMapping == other.stateNameMapping;
}

// initialModel and relativeFmuTolerance take no part.
bool EsoInput::operator==(const EsoInput &other) const
{
  return model == other.model && type == other.type;
}

// The tolerances are compared exactly: an etres of 1e-8 and one of 1.1e-8 make the records
// unequal.
bool WaveletAdaptationInput::operator==(const WaveletAdaptationInput &other) const
{
  return maxRefinementLevel == other.maxRefinementLevel &&
         minRefinementLevel == other.minRefinementLevel &&
         horRefinementDepth == other.horRefinementDepth &&
         verRefinementDepth == other.verRefinementDepth && etres == other.etres &&
         epsilon == other.epsilon;
}

bool SWAdaptationInput::operator==(const SWAdaptationInput &other) const
{
  return maxRefinementLevel == other.maxRefinementLevel && includeTol == other.includeTol;
}

// Both option records count whatever adaptType says, so a difference in the settings of the kind
// not selected still makes the records unequal.
bool AdaptationInput::operator==(const AdaptationInput &other) const
{
  return adaptType == other.adaptType && adaptWave == other.adaptWave &&
         swAdapt == other.swAdapt && maxAdaptSteps == other.maxAdaptSteps;
}

// numIntervals and the lists are compared separately; grids that describe the same curve with
// different time points are unequal.
bool ParameterGridInput::operator==(const ParameterGridInput &other) const
{
  return numIntervals == other.numIntervals && pcresolution == other.pcresolution &&
         timePoints == other.timePoints && values == other.values &&
         lowerBounds == other.lowerBounds && upperBounds == other.upperBounds &&
         duration == other.duration && hasFreeDuration == other.hasFreeDuration &&
         type == other.type && adapt == other.adapt;
}

// The scalings take no part.
bool ParameterInput::operator==(const ParameterInput &other) const
{
  return name == other.name && lowerBound == other.lowerBound &&
         upperBound == other.upperBound && value == other.value && grids == other.grids &&
         paramType == other.paramType && sensType == other.sensType;
}

// The plot grid takes no part.
bool IntegratorStageInput::operator==(const IntegratorStageInput &other) const
{
  // The duration is itself a ParameterInput, so its scalings are ignored just like those of the
  // parameters.
  return duration == other.duration && parameters == other.parameters;
}

// createContinuousGrids takes no part.
bool StructureDetectionInput::operator==(const StructureDetectionInput &other) const
{
  return maxStructureSteps == other.maxStructureSteps;
}

// Scalings, the multiplier vector and excludeZero take no part.
bool ConstraintInput::operator==(const ConstraintInput &other) const
{
  return name == other.name && lowerBound == other.lowerBound &&
         upperBound == other.upperBound && timePoint == other.timePoint &&
         type == other.type && lagrangeMultiplier == other.lagrangeMultiplier;
}

// The custom objective takes no part.
bool OptimizerStageInput::operator==(const OptimizerStageInput &other) const
{
  // The structure detection part comes down to maxStructureSteps, the one field its own operator
  // compares.
  return objective == other.objective && constraints == other.constraints &&
         structureDetection == other.structureDetection;
}

// The model-object handle takes no part.
bool StageInput::operator==(const StageInput &other) const
{
  // Takes over the omissions of its parts: two stages that differ only in plot grid, constraint
  // scalings or initialModel compare equal.
  return treatObjective == other.treatObjective && mapping == other.mapping &&
         eso == other.eso && integrator == other.integrator && optimizer == other.optimizer;
}

bool LinearSolverInput::operator==(const LinearSolverInput &other) const
{
  return type == other.type;
}

bool NonLinearSolverInput::operator==(const NonLinearSolverInput &other) const
{
  return type == other.type && tolerance == other.tolerance;
}

bool DaeInitializationInput::operator==(const DaeInitializationInput &other) const
{
  // Two tolerances count here, the solver's own inside nonLinSolver and maximumErrorTolerance.
  return type == other.type && linSolver == other.linSolver &&
         nonLinSolver == other.nonLinSolver &&
         maximumErrorTolerance == other.maximumErrorTolerance;
}

// integratorOptions take no part.
bool IntegratorInput::operator==(const IntegratorInput &other) const
{
  // The step control fields are compared one by one through these short aliases, so a field added
  // to ZoltStepControlInput must also be added to this list.
  const ZoltStepControlInput &a = zoltStepControl;
  const ZoltStepControlInput &b = other.zoltStepControl;
  return type == other.type && order == other.order && daeInit == other.daeInit &&
         a.orderDependentDivisor == b.orderDependentDivisor &&
         a.orderIndependentDivisor == b.orderIndependentDivisor &&
         a.orderDependentSafety == b.orderDependentSafety &&
         a.orderIndependentSafety == b.orderIndependentSafety &&
         zoltSensitivityStrategy == other.zoltSensitivityStrategy;
}

bool AdaptationOptions::operator==(const AdaptationOptions &other) const
{
  return adaptationThreshold == other.adaptationThreshold &&
         intermConstraintViolationTolerance == other.intermConstraintViolationTolerance &&
         numOfIntermPoints == other.numOfIntermPoints && adaptStrategy == other.adaptStrategy;
}

// adaptationOptions take no part.
bool OptimizerInput::operator==(const OptimizerInput &other) const
{
  // optimizerOptions do count here, unlike integratorOptions in the integrator's operator. Global
  // constraints follow ConstraintInput's rules, so a changed scaling goes unnoticed.
  return optimizerOptions == other.optimizerOptions && type == other.type &&
         globalConstraints == other.globalConstraints &&
         optimizationMode == other.optimizationMode;
}

bool CallbackInput::operator==(const CallbackInput &other) const
{
  return logFullOutput == other.logFullOutput && path == other.path;
}

// finalIntegration takes no part.
bool Input::operator==(const Input &other) const
{
  // Equality does not mean the two inputs are interchangeable: a pair differing only in
  // integratorOptions or adaptationOptions gives true, while a different solver library path gives
  // false.
  return stages == other.stages && totalEndTimeLowerBound == other.totalEndTimeLowerBound &&
         totalEndTimeUpperBound == other.totalEndTimeUpperBound &&
         runningMode == other.runningMode && solverLibraryPaths == other.solverLibraryPaths &&
         integratorInput == other.integratorInput && optimizerInput == other.optimizerInput &&
         callback == other.callback;
}

} // namespace UserInput
