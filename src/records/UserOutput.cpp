/*
 * Compares result records field by field, from Output down through its stages to the grids and
 * sensitivities. Each operator chains its fields with &&, so the first difference ends the
 * comparison, and nested records and containers use the operators of their elements. Numbers must
 * match exactly, without a tolerance. The lists of fields are written by hand: a field added to a
 * record is ignored until it is added here as well.
 */
#include "records/UserOutput.hpp"

// Doubles compare with ==, so a NaN makes a record unequal even to itself.

namespace UserOutput
{

bool MappingOutput::operator==(const MappingOutput &other) const
{
  return fullStateMapping == other.fullStateMapping && stateNameMapping == other.stateNameMapping;
}

// relativeFmuTolerance takes no part.
bool EsoOutput::operator==(const EsoOutput &other) const
{
  return model == other.model && type == other.type;
}

bool FirstSensitivityOutput::operator==(const FirstSensitivityOutput &other) const
{
  // The maps must agree in keys and in values, and the nested vectors in row count, row lengths
  // and every entry.
  return mapParamsCols == other.mapParamsCols && mapConstrRows == other.mapConstrRows &&
         values == other.values;
}

// lagrangeMultipliers take no part.
bool ParameterGridOutput::operator==(const ParameterGridOutput &other) const
{
  return numIntervals == other.numIntervals && timePoints == other.timePoints &&
         values == other.values && lowerBounds == other.lowerBounds &&
         upperBounds == other.upperBounds && isFixed == other.isFixed &&
         duration == other.duration && hasFreeDuration == other.hasFreeDuration &&
         type == other.type && firstSensitivities == other.firstSensitivities;
}

// The scalings and lagrangeMultiplier take no part.
bool ParameterOutput::operator==(const ParameterOutput &other) const
{
  // Comparing grids calls ParameterGridOutput's operator for each pair, so the multipliers left
  // out there are left out here too.
  return name == other.name && isOptimizationParameter == other.isOptimizationParameter &&
         lowerBound == other.lowerBound && upperBound == other.upperBound &&
         value == other.value && grids == other.grids && paramType == other.paramType &&
         sensType == other.sensType;
}

bool StateGridOutput::operator==(const StateGridOutput &other) const
{
  // Exact comparison: a time point computed as 0.1 + 0.2 does not equal one stored as 0.3.
  return timePoints == other.timePoints && values == other.values;
}

bool StateOutput::operator==(const StateOutput &other) const
{
  return name == other.name && esoIndex == other.esoIndex && grid == other.grid;
}

bool IntegratorStageOutput::operator==(const IntegratorStageOutput &other) const
{
  // Vectors compare by position, so the same parameters or states in a different order make the
  // stages unequal.
  return durations == other.durations && parameters == other.parameters &&
         states == other.states && adjoints == other.adjoints &&
         adjoints2ndOrder == other.adjoints2ndOrder;
}

bool ConstraintGridOutput::operator==(const ConstraintGridOutput &other) const
{
  // Here the multipliers do count, unlike in ParameterGridOutput.
  return timePoints == other.timePoints && values == other.values &&
         lagrangeMultiplier == other.lagrangeMultiplier;
}

// The scalings take no part.
bool ConstraintOutput::operator==(const ConstraintOutput &other) const
{
  return name == other.name && lowerBound == other.lowerBound &&
         upperBound == other.upperBound && grids == other.grids && type == other.type;
}

bool CustomObjectiveOutput::operator==(const CustomObjectiveOutput &other) const
{
  return name == other.name && value == other.value &&
         firstSensitivity == other.firstSensitivity;
}

bool OptimizerStageOutput::operator==(const OptimizerStageOutput &other) const
{
  // The objective is a ConstraintOutput, so a difference in its scalings alone goes unnoticed.
  return objective == other.objective && customObjectives == other.customObjectives &&
         nonlinearConstraints == other.nonlinearConstraints &&
         linearConstraints == other.linearConstraints;
}

// The model-object handle and stageGrid take no part.
bool StageOutput::operator==(const StageOutput &other) const
{
  // What the nested operators leave out stays out: two stages that differ only in
  // eso.relativeFmuTolerance are equal.
  return treatObjective == other.treatObjective && mapping == other.mapping &&
         eso == other.eso && integrator == other.integrator && optimizer == other.optimizer;
}

bool IntegratorOutput::operator==(const IntegratorOutput &other) const
{
  return type == other.type && order == other.order;
}

// constParamHessian takes no part.
bool SecondOrderOutput::operator==(const SecondOrderOutput &other) const
{
  return indicesHessian == other.indicesHessian && values == other.values &&
         compositeAdjoints == other.compositeAdjoints;
}

// objVal and intermConstrVio take no part.
bool OptimizerOutput::operator==(const OptimizerOutput &other) const
{
  return type == other.type && resultFlag == other.resultFlag &&
         globalConstraints == other.globalConstraints &&
         linearConstraints == other.linearConstraints && secondOrder == other.secondOrder;
}

// solutionTime and finalIntegration take no part.
bool Output::operator==(const Output &other) const
{
  // The solutionHistory entries are Outputs themselves, so this operator calls itself for each
  // pair and ends at outputs whose history is empty.
  return stages == other.stages && totalEndTimeLowerBound == other.totalEndTimeLowerBound &&
         totalEndTimeUpperBound == other.totalEndTimeUpperBound &&
         runningMode == other.runningMode && integratorOutput == other.integratorOutput &&
         optimizerOutput == other.optimizerOutput && solutionHistory == other.solutionHistory;
}

} // namespace UserOutput
