#pragma once

// The key layout of the input and output JSON documents. The writers of this folder and the JSON
// readers of the Python face both take every key from here, so that writing and reading cannot
// drift apart. A key is the suffix that follows the dotted path of the record's object; each dot
// in it opens one nested object.

#include <cstddef>
#include <string>
#include <string_view>

namespace JsonKeys
{

// A counted list, or a map stored as one: the object `name` below the record's object (or below
// the nested object `parent`, a key such as ".integrator") holds the count `name` + "Size" and
// the items `name` + "_" + index.
struct List
{
  std::string_view parent;
  std::string_view name;
};

inline std::string listKey(List list)
{
  return std::string(list.parent) + "." + std::string(list.name);
}

inline std::string countKey(List list)
{
  return listKey(list) + "." + std::string(list.name) + "Size";
}

inline std::string itemKey(List list, std::size_t index)
{
  return listKey(list) + "." + std::string(list.name) + "_" + std::to_string(index);
}

// The one list whose items lie beside the object that holds its count (the solution history).
inline std::string itemBesideKey(List list, std::size_t index)
{
  return std::string(list.parent) + "." + std::string(list.name) + "_" + std::to_string(index);
}

inline constexpr char inputRoot[] = "debug.input";
inline constexpr char outputRoot[] = "debug.output";

// UserInput::Input and UserOutput::Output.
namespace Run
{
inline constexpr List stages{"", "stages"};
inline constexpr char totalEndTimeLowerBound[] = ".totalEndTimeLowerBound";
inline constexpr char totalEndTimeUpperBound[] = ".totalEndTimeUpperBound";
inline constexpr char runningMode[] = ".runningMode";
inline constexpr char finalIntegration[] = ".finalIntegration";
// A member of the input's own object (no path: a solver key may hold dots).
inline constexpr char solverLibraryPaths[] = "solverLibraryPaths";
inline constexpr char callbackLogFullOutput[] = ".callback.logFullOutput";
inline constexpr char callbackPath[] = ".callback.path";
inline constexpr char integratorInput[] = ".integratorInput";
inline constexpr char optimizerInput[] = ".optimizerInput";
inline constexpr char integratorType[] = ".integratorOutput.integratorType";
inline constexpr char integrationOrder[] = ".integratorOutput.integrationOrder";
inline constexpr char solutionTime[] = ".solutionTime";
inline constexpr char optimizerOutput[] = ".optimizerOutput";
// Items beside the count's object: itemBesideKey.
inline constexpr List solutionHistory{"", "solutionHistory"};
} // namespace Run

// UserInput::IntegratorInput.
namespace IntegratorIn
{
inline constexpr List integratorOptions{"", "integratorOptions"};
inline constexpr char integratorType[] = ".integratorType";
inline constexpr char integrationOrder[] = ".integrationOrder";
inline constexpr char zoltSensitivityStrategy[] = ".zoltSensitivityStrategy";
inline constexpr char orderDependentDivisor[] = ".zoltStepControl.orderDependentDivisor";
inline constexpr char orderIndependentDivisor[] = ".zoltStepControl.orderIndependentDivisor";
inline constexpr char orderDependentSafety[] = ".zoltStepControl.orderDependentSafety";
inline constexpr char orderIndependentSafety[] = ".zoltStepControl.orderIndependentSafety";
inline constexpr char daeInitializationType[] = ".daeInit.daeInitializationType";
inline constexpr char linearSolverType[] = ".daeInit.linSolver.solverType";
inline constexpr char nonLinearSolverType[] = ".daeInit.nonLinSolver.solverType";
inline constexpr char nonLinearSolverTolerance[] = ".daeInit.nonLinSolver.tolerance";
inline constexpr char maximumErrorTolerance[] = ".daeInit.maximumErrorTolerance";
} // namespace IntegratorIn

// UserInput::OptimizerInput.
namespace OptimizerIn
{
inline constexpr List optimizerOptions{"", "optimizerOptions"};
inline constexpr char optimizationMode[] = ".optimizationMode";
inline constexpr char optimizerType[] = ".optimizerType";
inline constexpr char adaptationThreshold[] = ".adaptationOptions.adaptationThreshold";
inline constexpr char intermConstraintViolationTolerance[] =
    ".adaptationOptions.intermConstraintViolationTolerance";
inline constexpr char numOfIntermPoints[] = ".adaptationOptions.numOfIntermPoints";
inline constexpr char adaptiveStrategy[] = ".adaptationOptions.adaptiveStrategy";
inline constexpr List globalConstraints{"", "globalConstraints"};
} // namespace OptimizerIn

// UserOutput::OptimizerOutput.
namespace OptimizerOut
{
inline constexpr char optimizerType[] = ".optimizerType";
inline constexpr char resultFlag[] = ".resultFlag";
inline constexpr char objVal[] = ".objVal";
inline constexpr char intermConstrVio[] = ".intermConstrVio";
inline constexpr List globalConstraints{"", "globalConstraints"};
inline constexpr List linearConstraints{"", "linearConstraints"};
inline constexpr List indicesHessian{".secondOrder", "indicesHessian"};
inline constexpr List secondOrderValues{".secondOrder", "values"};
inline constexpr List constParamHessian{".secondOrder", "constParamHessian"};
inline constexpr List compositeAdjoints{".secondOrder", "compositeAdjoints"};
} // namespace OptimizerOut

// UserInput::StageInput and UserOutput::StageOutput.
namespace Stage
{
inline constexpr char treatObjective[] = ".treatObjective";
inline constexpr char fullStateMapping[] = ".mapping.fullStateMapping";
inline constexpr List stateNameMapping{".mapping", "stateNameMapping"};
inline constexpr char esoModel[] = ".eso.model";
inline constexpr char esoInitialModel[] = ".eso.initialModel";
inline constexpr char esoType[] = ".eso.type";
inline constexpr char esoRelativeFmuTolerance[] = ".eso.relativeFmuTolerance";
inline constexpr List parameters{".integrator", "parameters"};
// Input only.
inline constexpr char duration[] = ".integrator.duration";
inline constexpr char explicitPlotGrid[] = ".integrator.explicitPlotGrid";
inline constexpr char plotGridResolution[] = ".integrator.plotGridResolution";
inline constexpr List constraints{".optimizer", "constraints"};
inline constexpr char penaltyFactor[] = ".optimizer.customObjectiveInformation.penaltyFactor";
inline constexpr char originalObjectiveFactor[] =
    ".optimizer.customObjectiveInformation.originalObjectiveFactor";
inline constexpr char statePenaltyFactor[] =
    ".optimizer.customObjectiveInformation.statePenaltyFactor";
inline constexpr List surrogatePenaltyFunctionList{".optimizer.customObjectiveInformation",
                                                   "surrogatePenaltyFunctionList"};
inline constexpr List surrogateStatePenaltyFunctionList{".optimizer.customObjectiveInformation",
                                                        "surrogateStatePenaltyFunctionList"};
inline constexpr char maxStructureSteps[] = ".optimizer.structureDetection.maxStructureSteps";
inline constexpr char createContinuousGrids[] =
    ".optimizer.structureDetection.createContinuousGrids";
// Output only.
inline constexpr List durations{".integrator", "durations"};
inline constexpr List states{".integrator", "states"};
inline constexpr List adjoints{".integrator", "adjoints"};
inline constexpr char adjoints2ndOrderTimePoints[] = ".integrator.adjoints2ndOrder.timePoints";
inline constexpr char adjoints2ndOrderValues[] = ".integrator.adjoints2ndOrder.values";
inline constexpr char stageGrid[] = ".stageGrid";
inline constexpr List customObjectives{".optimizer", "customObjectives"};
inline constexpr List nonlinearConstraints{".optimizer", "nonlinearConstraints"};
inline constexpr List linearConstraints{".optimizer", "linearConstraints"};
// Both.
inline constexpr char objective[] = ".optimizer.objective";
} // namespace Stage

// UserInput::SurrogatePenaltyFunction and UserInput::SurrogateStatePenaltyFunction.
namespace SurrogatePenalty
{
inline constexpr char name[] = ".name";
inline constexpr char timePoints[] = ".timePoints"; // the state kind only
inline constexpr List penaltyFunctionList{"", "penaltyFunctionList"};
} // namespace SurrogatePenalty

// UserInput::QuadraticPenaltyFunction.
namespace PenaltyFunction
{
inline constexpr char parameterName[] = ".parameterName";
inline constexpr char n[] = ".n";
inline constexpr char A[] = ".A";
inline constexpr char b[] = ".b";
inline constexpr char c[] = ".c";
inline constexpr char xRef[] = ".xRef";
} // namespace PenaltyFunction

// The bounds and scalings of parameters and constraints, input and output alike.
namespace Bounds
{
inline constexpr char lowerBound[] = ".lowerBound";
inline constexpr char upperBound[] = ".upperBound";
inline constexpr char lowerScaling[] = ".lowerScaling";
inline constexpr char upperScaling[] = ".upperScaling";
} // namespace Bounds

// UserInput::ParameterInput and UserOutput::ParameterOutput.
namespace Parameter
{
inline constexpr char name[] = ".name";
inline constexpr char value[] = ".value";
inline constexpr char parameterType[] = ".parameterType";
inline constexpr char parameterSensitivityType[] = ".parameterSensitivityType";
inline constexpr List grids{"", "grids"};
// Output only.
inline constexpr char isOptimizationParameter[] = ".isOptimizationParameter";
inline constexpr char lagrangeMultiplier[] = ".lagrangeMultiplier";
} // namespace Parameter

// UserInput::ParameterGridInput and UserOutput::ParameterGridOutput.
namespace ParameterGrid
{
inline constexpr char numIntervals[] = ".numIntervals";
inline constexpr char duration[] = ".duration";
inline constexpr char hasFreeDuration[] = ".hasFreeDuration";
inline constexpr char approximationType[] = ".approximationType";
inline constexpr char timePoints[] = ".timePoints";
inline constexpr char values[] = ".values";
inline constexpr char lowerBounds[] = ".lowerBounds";
inline constexpr char upperBounds[] = ".upperBounds";
// Input only.
inline constexpr char pcresolution[] = ".pcresolution";
inline constexpr char adaptType[] = ".adapt.adaptType";
inline constexpr char maxAdaptSteps[] = ".adapt.maxAdaptSteps";
inline constexpr char waveMaxRefinementLevel[] = ".adapt.adaptWave.maxRefinementLevel";
inline constexpr char waveMinRefinementLevel[] = ".adapt.adaptWave.minRefinementLevel";
inline constexpr char waveHorRefinementDepth[] = ".adapt.adaptWave.horRefinementDepth";
inline constexpr char waveVerRefinementDepth[] = ".adapt.adaptWave.verRefinementDepth";
inline constexpr char waveEtres[] = ".adapt.adaptWave.etres";
inline constexpr char waveEpsilon[] = ".adapt.adaptWave.epsilon";
inline constexpr char swMaxRefinementLevel[] = ".adapt.swAdapt.maxRefinementLevel";
inline constexpr char swIncludeTol[] = ".adapt.swAdapt.includeTol";
// Output only.
inline constexpr char isFixed[] = ".isFixed";
inline constexpr char lagrangeMultipliers[] = ".lagrangeMultiplier"; // singular in the document
inline constexpr List firstSensitivities{"", "firstSensitivities"};
} // namespace ParameterGrid

// UserInput::ConstraintInput and UserOutput::ConstraintOutput.
namespace Constraint
{
inline constexpr char name[] = ".name";
inline constexpr char constraintType[] = ".constraintType";
// Input only.
inline constexpr char timePoint[] = ".timePoint";
inline constexpr char lagrangeMultiplier[] = ".lagrangeMultiplier";
inline constexpr char lagrangeMultiplierVector[] = ".lagrangeMultiplierVector";
inline constexpr char excludeZero[] = ".excludeZero";
// Output only.
inline constexpr List grids{"", "grids"};
} // namespace Constraint

// UserOutput::ConstraintGridOutput.
namespace ConstraintGrid
{
inline constexpr char timePoints[] = ".timePoints";
inline constexpr char values[] = ".values";
inline constexpr char lagrangeMultiplier[] = ".lagrangeMultiplier";
} // namespace ConstraintGrid

// UserOutput::StateOutput.
namespace State
{
inline constexpr char name[] = ".name";
inline constexpr char esoIndex[] = ".esoIndex";
inline constexpr char gridTimePoints[] = ".grid.timePoints";
inline constexpr char gridValues[] = ".grid.values";
} // namespace State

// UserOutput::StateGridOutput (the adjoint entries of a stage).
namespace StateGrid
{
inline constexpr char timePoints[] = ".timePoints";
inline constexpr char values[] = ".values";
} // namespace StateGrid

// UserOutput::CustomObjectiveOutput.
namespace CustomObjective
{
inline constexpr char name[] = ".name";
inline constexpr char value[] = ".value";
inline constexpr char firstSensitivity[] = ".firstSensitivity";
} // namespace CustomObjective

// UserOutput::FirstSensitivityOutput.
namespace FirstSensitivity
{
inline constexpr List mapParamsCols{"", "mapParamsCols"};
inline constexpr List mapConstrRows{"", "mapConstrRows"};
inline constexpr List values{"", "values"};
} // namespace FirstSensitivity

} // namespace JsonKeys
