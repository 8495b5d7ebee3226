#include "reporting/OutputJsonDocument.hpp"

#include "reporting/EnumNames.hpp"
#include "reporting/JsonEncoding.hpp"

using namespace JsonEncoding;

namespace
{

void createPropertyTree_FirstSensitivityOutput(json& tree,
                                               const UserOutput::FirstSensitivityOutput& sensitivity,
                                               const std::string& prefix)
{
  putMap(tree, prefix, "mapParamsCols", sensitivity.mapParamsCols);
  putMap(tree, prefix, "mapConstrRows", sensitivity.mapConstrRows);
  putMatrix(tree, prefix, "values", sensitivity.values);
}

void createPropertyTree_ConstraintOutput(json& tree, const UserOutput::ConstraintOutput& constraint,
                                         const std::string& prefix)
{
  json_put(tree, prefix + ".name", constraint.name);
  json_put(tree, prefix + ".lowerBound", constraint.lowerBound);
  json_put(tree, prefix + ".upperBound", constraint.upperBound);
  putOptional(tree, prefix + ".lowerScaling", constraint.lowerScaling);
  putOptional(tree, prefix + ".upperScaling", constraint.upperScaling);
  json_put(tree, prefix + ".constraintType",
           enumName(constraint.type, EnumNames::constraintType, "ConstraintType"));
  putList(tree, prefix, "grids", constraint.grids,
          [](json& target, const UserOutput::ConstraintGridOutput& grid, const std::string& path) {
            json_put(target, path + ".timePoints", grid.timePoints);
            json_put(target, path + ".values", grid.values);
            json_put(target, path + ".lagrangeMultiplier", grid.lagrangeMultiplier);
          });
}

void createPropertyTree_ParameterOutput(json& tree, const UserOutput::ParameterOutput& parameter,
                                        const std::string& prefix)
{
  json_put(tree, prefix + ".name", parameter.name);
  json_put(tree, prefix + ".isOptimizationParameter", parameter.isOptimizationParameter);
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
  json_put(tree, prefix + ".lagrangeMultiplier", parameter.lagrangeMultiplier);
  putList(tree, prefix, "grids", parameter.grids,
          [](json& target, const UserOutput::ParameterGridOutput& grid, const std::string& path) {
            json_put(target, path + ".numIntervals", grid.numIntervals);
            json_put(target, path + ".duration", grid.duration);
            json_put(target, path + ".hasFreeDuration", grid.hasFreeDuration);
            json_put(target, path + ".isFixed", grid.isFixed);
            json_put(target, path + ".approximationType",
                     enumName(grid.type, EnumNames::approximationType, "ApproximationType"));
            json_put(target, path + ".timePoints", grid.timePoints);
            json_put(target, path + ".values", grid.values);
            json_put(target, path + ".lowerBounds", grid.lowerBounds);
            json_put(target, path + ".upperBounds", grid.upperBounds);
            json_put(target, path + ".lagrangeMultiplier", grid.lagrangeMultipliers);
            putList(target, path, "firstSensitivities", grid.firstSensitivities,
                    createPropertyTree_FirstSensitivityOutput);
          });
}

void createPropertyTree_StageOutput(json& tree, const UserOutput::StageOutput& stage,
                                    const std::string& prefix)
{
  json_put(tree, prefix + ".treatObjective", stage.treatObjective);
  json_put(tree, prefix + ".mapping.fullStateMapping", stage.mapping.fullStateMapping);
  putMap(tree, prefix + ".mapping", "stateNameMapping", stage.mapping.stateNameMapping);
  json_put(tree, prefix + ".eso.model", stage.eso.model);
  if (stage.eso.type == FMI) {
    json_put(tree, prefix + ".eso.relativeFmuTolerance", stage.eso.relativeFmuTolerance);
  }
  json_put(tree, prefix + ".eso.type", enumNameOrEmpty(stage.eso.type, EnumNames::esoType));

  const std::string integrator = prefix + ".integrator";
  putList(tree, integrator, "durations", stage.integrator.durations,
          createPropertyTree_ParameterOutput);
  putList(tree, integrator, "parameters", stage.integrator.parameters,
          createPropertyTree_ParameterOutput);
  putList(tree, integrator, "states", stage.integrator.states,
          [](json& target, const UserOutput::StateOutput& state, const std::string& path) {
            json_put(target, path + ".name", state.name);
            json_put(target, path + ".esoIndex", state.esoIndex);
            json_put(target, path + ".grid.timePoints", state.grid.timePoints);
            json_put(target, path + ".grid.values", state.grid.values);
          });
  putList(tree, integrator, "adjoints", stage.integrator.adjoints,
          [](json& target, const UserOutput::StateGridOutput& grid, const std::string& path) {
            json_put(target, path + ".timePoints", grid.timePoints);
            json_put(target, path + ".values", grid.values);
          });
  json_put(tree, integrator + ".adjoints2ndOrder.timePoints",
           stage.integrator.adjoints2ndOrder.timePoints);
  json_put(tree, integrator + ".adjoints2ndOrder.values", stage.integrator.adjoints2ndOrder.values);
  json_put(tree, prefix + ".stageGrid", stage.stageGrid);

  const std::string optimizer = prefix + ".optimizer";
  createPropertyTree_ConstraintOutput(tree, stage.optimizer.objective, optimizer + ".objective");
  putList(tree, optimizer, "customObjectives", stage.optimizer.customObjectives,
          [](json& target, const UserOutput::CustomObjectiveOutput& custom,
             const std::string& path) {
            json_put(target, path + ".name", custom.name);
            json_put(target, path + ".value", custom.value);
            createPropertyTree_FirstSensitivityOutput(target, custom.firstSensitivity,
                                                      path + ".firstSensitivity");
          });
  putList(tree, optimizer, "nonlinearConstraints", stage.optimizer.nonlinearConstraints,
          createPropertyTree_ConstraintOutput);
  putList(tree, optimizer, "linearConstraints", stage.optimizer.linearConstraints,
          createPropertyTree_ConstraintOutput);
}

void createPropertyTree_OptimizerOutput(json& tree, const UserOutput::OptimizerOutput& optimizer,
                                        const std::string& prefix)
{
  json_put(tree, prefix + ".optimizerType",
           enumName(optimizer.type, EnumNames::optimizerType,
                    "OptimizerType in convert user output to xml json"));
  putList(tree, prefix, "globalConstraints", optimizer.globalConstraints,
          createPropertyTree_ConstraintOutput);
  putList(tree, prefix, "linearConstraints", optimizer.linearConstraints,
          createPropertyTree_ConstraintOutput);
  json_put(tree, prefix + ".objVal", optimizer.objVal);
  json_put(tree, prefix + ".resultFlag",
           enumName(optimizer.resultFlag, EnumNames::resultFlag, "ResultFlag"));
  json_put(tree, prefix + ".intermConstrVio", optimizer.intermConstrVio);
  const std::string secondOrder = prefix + ".secondOrder";
  putMap(tree, secondOrder, "indicesHessian", optimizer.secondOrder.indicesHessian);
  putMatrix(tree, secondOrder, "values", optimizer.secondOrder.values);
  putMatrix(tree, secondOrder, "constParamHessian", optimizer.secondOrder.constParamHessian);
  putMatrix(tree, secondOrder, "compositeAdjoints", optimizer.secondOrder.compositeAdjoints);
}

} // namespace

void createPropertyTree_Output(json& tree, const UserOutput::Output& output, std::string path)
{
  putList(tree, path, "stages", output.stages, createPropertyTree_StageOutput);
  json_put(tree, path + ".totalEndTimeLowerBound", output.totalEndTimeLowerBound);
  json_put(tree, path + ".totalEndTimeUpperBound", output.totalEndTimeUpperBound);
  json_put(tree, path + ".runningMode",
           enumName(output.runningMode, EnumNames::runningMode, "RunningMode"));
  json_put(tree, path + ".finalIntegration", output.finalIntegration);
  json_put(tree, path + ".integratorOutput.integratorType",
           enumName(output.integratorOutput.type, EnumNames::integratorType, "IntegratorType"));
  json_put(tree, path + ".integratorOutput.integrationOrder",
           enumName(output.integratorOutput.order, EnumNames::integrationOrder,
                    "IntegrationOrder"));
  json_put(tree, path + ".solutionTime", output.solutionTime);
  createPropertyTree_OptimizerOutput(tree, output.optimizerOutput, path + ".optimizerOutput");
  // The history entries lie beside the object that holds their count, not inside it.
  json_put(tree, path + ".solutionHistory.solutionHistorySize", output.solutionHistory.size());
  for (std::size_t i = 0; i < output.solutionHistory.size(); ++i) {
    createPropertyTree_Output(tree, output.solutionHistory[i],
                              path + ".solutionHistory_" + std::to_string(i));
  }
}

void createPropertyTree_Output(std::ostream& stream, const UserOutput::Output& output)
{
  json tree;
  createPropertyTree_Output(tree, output, "debug.output");
  printDocument(stream, tree);
}

void convertUserOutputToXmlJson(std::string fileName, UserOutput::Output output)
{
  writeDocumentFile(fileName,
                    [&output](std::ostream& stream) { createPropertyTree_Output(stream, output); });
}
