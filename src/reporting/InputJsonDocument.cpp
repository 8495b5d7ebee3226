#include "reporting/InputJsonDocument.hpp"

#include "reporting/EnumNames.hpp"
#include "reporting/JsonEncoding.hpp"

using namespace JsonEncoding;

namespace
{

void createPropertyTree_IntegratorInput(json& tree, const UserInput::IntegratorInput& integrator,
                                        const std::string& prefix)
{
  putMap(tree, prefix, "integratorOptions", integrator.integratorOptions);
  json_put(tree, prefix + ".integratorType",
           enumName(integrator.type, EnumNames::integratorType, "IntegratorType"));
  json_put(tree, prefix + ".integrationOrder",
           enumName(integrator.order, EnumNames::integrationOrder, "IntegrationOrder"));
  json_put(tree, prefix + ".zoltSensitivityStrategy",
           enumName(integrator.zoltSensitivityStrategy, EnumNames::zoltSensitivityStrategy,
                    "ZoltSensitivityStrategy"));
  const UserInput::ZoltStepControlInput& stepControl = integrator.zoltStepControl;
  putOptional(tree, prefix + ".zoltStepControl.orderDependentDivisor",
              stepControl.orderDependentDivisor);
  putOptional(tree, prefix + ".zoltStepControl.orderIndependentDivisor",
              stepControl.orderIndependentDivisor);
  putOptional(tree, prefix + ".zoltStepControl.orderDependentSafety",
              stepControl.orderDependentSafety);
  putOptional(tree, prefix + ".zoltStepControl.orderIndependentSafety",
              stepControl.orderIndependentSafety);
  const UserInput::DaeInitializationInput& daeInit = integrator.daeInit;
  json_put(tree, prefix + ".daeInit.daeInitializationType",
           enumName(daeInit.type, EnumNames::daeInitializationType, "DaeInitializationType"));
  json_put(tree, prefix + ".daeInit.linSolver.solverType",
           enumName(daeInit.linSolver.type, EnumNames::linearSolverType, "SolverType"));
  json_put(tree, prefix + ".daeInit.nonLinSolver.solverType",
           enumName(daeInit.nonLinSolver.type, EnumNames::nonLinearSolverType, "SolverType"));
  json_put(tree, prefix + ".daeInit.nonLinSolver.tolerance", daeInit.nonLinSolver.tolerance);
  json_put(tree, prefix + ".daeInit.maximumErrorTolerance", daeInit.maximumErrorTolerance);
}

void createPropertyTree_InputRecord(json& tree, const UserInput::Input& input,
                                    const std::string& prefix)
{
  putList(tree, prefix, "stages", input.stages, createPropertyTree_StageInput);
  json_put(tree, prefix + ".totalEndTimeLowerBound", input.totalEndTimeLowerBound);
  json_put(tree, prefix + ".totalEndTimeUpperBound", input.totalEndTimeUpperBound);
  json_put(tree, prefix + ".runningMode",
           enumName(input.runningMode, EnumNames::runningMode, "RunningMode"));
  json_put(tree, prefix + ".finalIntegration", input.finalIntegration);
  // One object: a dot inside a solver key stays part of the member name.
  json solverLibraryPaths = json::object();
  for (const auto& [solver, path] : input.solverLibraryPaths) {
    solverLibraryPaths[solver] = path;
  }
  json_put(tree, prefix + ".solverLibraryPaths", solverLibraryPaths);
  json_put(tree, prefix + ".callback.logFullOutput", input.callback.logFullOutput);
  json_put(tree, prefix + ".callback.path", input.callback.path);
  createPropertyTree_IntegratorInput(tree, input.integratorInput, prefix + ".integratorInput");
  createPropertyTree_OptimizerInput(tree, input.optimizerInput, prefix + ".optimizerInput");
}

} // namespace

void createPropertyTree_Input(std::ostream& stream, const UserInput::Input& input)
{
  json tree;
  createPropertyTree_InputRecord(tree, input, "debug.input");
  printDocument(stream, tree);
}

void convertUserInputToXmlJson(std::string fileName, UserInput::Input input)
{
  writeDocumentFile(fileName,
                    [&input](std::ostream& stream) { createPropertyTree_Input(stream, input); });
}

void createPropertyTree_StageInput(json& tree, const UserInput::StageInput& stage,
                                   const std::string& prefix)
{
  json_put(tree, prefix + ".treatObjective", stage.treatObjective);
  json_put(tree, prefix + ".mapping.fullStateMapping", stage.mapping.fullStateMapping);
  putMap(tree, prefix + ".mapping", "stateNameMapping", stage.mapping.stateNameMapping);
  json_put(tree, prefix + ".eso.model", stage.eso.model);
  json_put(tree, prefix + ".eso.initialModel", stage.eso.initialModel);
  json_put(tree, prefix + ".eso.type", enumNameOrEmpty(stage.eso.type, EnumNames::esoType));
  if (stage.eso.type == FMI) {
    json_put(tree, prefix + ".eso.relativeFmuTolerance", stage.eso.relativeFmuTolerance);
  }
  const std::string integrator = prefix + ".integrator";
  createPropertyTree_ParameterInput(tree, stage.integrator.duration, integrator + ".duration");
  putList(tree, integrator, "parameters", stage.integrator.parameters,
          createPropertyTree_ParameterInput);
  json_put(tree, integrator + ".explicitPlotGrid", stage.integrator.explicitPlotGrid);
  json_put(tree, integrator + ".plotGridResolution", stage.integrator.plotGridResolution);

  const std::string optimizer = prefix + ".optimizer";
  createPropertyTree_ConstraintInput(tree, stage.optimizer.objective, optimizer + ".objective");
  putList(tree, optimizer, "constraints", stage.optimizer.constraints,
          createPropertyTree_ConstraintInput);
  const UserInput::CustomObjectiveInput& custom = stage.optimizer.customObjectiveInformation;
  const std::string customPrefix = optimizer + ".customObjectiveInformation";
  json_put(tree, customPrefix + ".penaltyFactor", custom.penaltyFactor);
  json_put(tree, customPrefix + ".originalObjectiveFactor", custom.originalObjectiveFactor);
  json_put(tree, customPrefix + ".statePenaltyFactor", custom.statePenaltyFactor);
  putList(tree, customPrefix, "surrogatePenaltyFunctionList", custom.surrogatePenaltyFunctionList,
          [](json& target, const UserInput::SurrogatePenaltyFunction& function,
             const std::string& path) {
            json_put(target, path + ".name", function.name);
            putList(target, path, "penaltyFunctionList", function.penaltyFunctionList,
                    createPropertyTree_QuadraticPenaltyFunction);
          });
  putList(tree, customPrefix, "surrogateStatePenaltyFunctionList",
          custom.surrogateStatePenaltyFunctionList,
          [](json& target, const UserInput::SurrogateStatePenaltyFunction& function,
             const std::string& path) {
            json_put(target, path + ".name", function.name);
            json_put(target, path + ".timePoints", function.timePoints);
            putList(target, path, "penaltyFunctionList", function.penaltyFunctionList,
                    createPropertyTree_QuadraticPenaltyFunction);
          });
  json_put(tree, optimizer + ".structureDetection.maxStructureSteps",
           stage.optimizer.structureDetection.maxStructureSteps);
  json_put(tree, optimizer + ".structureDetection.createContinuousGrids",
           stage.optimizer.structureDetection.createContinuousGrids);
}

void createPropertyTree_OptimizerInput(json& tree, const UserInput::OptimizerInput& optimizer,
                                       const std::string& prefix)
{
  putMap(tree, prefix, "optimizerOptions", optimizer.optimizerOptions);
  json_put(tree, prefix + ".optimizationMode",
           enumName(optimizer.optimizationMode, EnumNames::optimizationMode, "OptimizationMode"));
  json_put(tree, prefix + ".optimizerType",
           enumName(optimizer.type, EnumNames::optimizerType, "OptimizerType"));
  const UserInput::AdaptationOptions& adaptation = optimizer.adaptationOptions;
  json_put(tree, prefix + ".adaptationOptions.adaptationThreshold",
           adaptation.adaptationThreshold);
  json_put(tree, prefix + ".adaptationOptions.intermConstraintViolationTolerance",
           adaptation.intermConstraintViolationTolerance);
  json_put(tree, prefix + ".adaptationOptions.numOfIntermPoints", adaptation.numOfIntermPoints);
  json_put(tree, prefix + ".adaptationOptions.adaptiveStrategy",
           enumName(adaptation.adaptStrategy, EnumNames::adaptiveStrategy, "AdaptiveStrategy"));
  putList(tree, prefix, "globalConstraints", optimizer.globalConstraints,
          createPropertyTree_ConstraintInput);
}

void createPropertyTree_ParameterInput(json& tree, const UserInput::ParameterInput& parameter,
                                       const std::string& prefix)
{
  json_put(tree, prefix + ".name", parameter.name);
  json_put(tree, prefix + ".lowerBound", parameter.lowerBound);
  json_put(tree, prefix + ".upperBound", parameter.upperBound);
  putOptional(tree, prefix + ".lowerScaling", parameter.lowerScaling);
  putOptional(tree, prefix + ".upperScaling", parameter.upperScaling);
  json_put(tree, prefix + ".value", parameter.value);
  json_put(tree, prefix + ".parameterType",
           enumName(parameter.paramType, EnumNames::parameterType, "ParameterType"));
  json_put(tree, prefix + ".parameterSensitivityType",
           enumName(parameter.sensType, EnumNames::parameterSensitivityType,
                    "ParameterSensitivityType"));
  putList(tree, prefix, "grids", parameter.grids,
          [](json& target, const UserInput::ParameterGridInput& grid, const std::string& path) {
            json_put(target, path + ".numIntervals", grid.numIntervals);
            json_put(target, path + ".pcresolution", grid.pcresolution);
            json_put(target, path + ".duration", grid.duration);
            json_put(target, path + ".hasFreeDuration", grid.hasFreeDuration);
            json_put(target, path + ".approximationType",
                     enumName(grid.type, EnumNames::approximationType, "ApproximationType"));
            json_put(target, path + ".timePoints", grid.timePoints);
            json_put(target, path + ".values", grid.values);
            json_put(target, path + ".lowerBounds", grid.lowerBounds);
            json_put(target, path + ".upperBounds", grid.upperBounds);
            const UserInput::AdaptationInput& adapt = grid.adapt;
            json_put(target, path + ".adapt.adaptType",
                     enumName(adapt.adaptType, EnumNames::adaptationType, "AdaptationType"));
            json_put(target, path + ".adapt.maxAdaptSteps", adapt.maxAdaptSteps);
            const std::string wave = path + ".adapt.adaptWave";
            json_put(target, wave + ".maxRefinementLevel", adapt.adaptWave.maxRefinementLevel);
            json_put(target, wave + ".minRefinementLevel", adapt.adaptWave.minRefinementLevel);
            json_put(target, wave + ".horRefinementDepth", adapt.adaptWave.horRefinementDepth);
            json_put(target, wave + ".verRefinementDepth", adapt.adaptWave.verRefinementDepth);
            json_put(target, wave + ".etres", adapt.adaptWave.etres);
            json_put(target, wave + ".epsilon", adapt.adaptWave.epsilon);
            json_put(target, path + ".adapt.swAdapt.maxRefinementLevel",
                     adapt.swAdapt.maxRefinementLevel);
            json_put(target, path + ".adapt.swAdapt.includeTol", adapt.swAdapt.includeTol);
          });
}

void createPropertyTree_ConstraintInput(json& tree, const UserInput::ConstraintInput& constraint,
                                        const std::string& prefix)
{
  json_put(tree, prefix + ".name", constraint.name);
  json_put(tree, prefix + ".lowerBound", constraint.lowerBound);
  json_put(tree, prefix + ".upperBound", constraint.upperBound);
  putOptional(tree, prefix + ".lowerScaling", constraint.lowerScaling);
  putOptional(tree, prefix + ".upperScaling", constraint.upperScaling);
  json_put(tree, prefix + ".timePoint", constraint.timePoint);
  json_put(tree, prefix + ".lagrangeMultiplier", constraint.lagrangeMultiplier);
  json_put(tree, prefix + ".lagrangeMultiplierVector", constraint.lagrangeMultiplierVector);
  json_put(tree, prefix + ".constraintType",
           enumName(constraint.type, EnumNames::constraintType, "ConstraintType"));
  json_put(tree, prefix + ".excludeZero", constraint.excludeZero);
}

void createPropertyTree_QuadraticPenaltyFunction(
    json& tree, const UserInput::QuadraticPenaltyFunction& penaltyFunction,
    const std::string& prefix)
{
  json_put(tree, prefix + ".parameterName", penaltyFunction.parameterName);
  json_put(tree, prefix + ".n", penaltyFunction.n);
  json_put(tree, prefix + ".A", penaltyFunction.A);
  json_put(tree, prefix + ".b", penaltyFunction.b);
  json_put(tree, prefix + ".c", penaltyFunction.c);
  json_put(tree, prefix + ".xRef", penaltyFunction.xRef);
}
