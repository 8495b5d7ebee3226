/*
 * Turns an output record into a JSON tree and prints the tree to a stream or a file. Each kind of
 * record has a function that puts its fields below a dotted prefix and hands longer prefixes to
 * the functions of the records nested in it: from the run to stages and optimizer, from there to
 * parameters and constraints, and on to their grids. Prefix and key are joined as plain strings,
 * so the dots at which json_put splits must already be in them. Printing starts after the whole
 * tree is built.
 */
#include "reporting/OutputJsonDocument.hpp"

#include "reporting/EnumNames.hpp"
#include "reporting/JsonEncoding.hpp"
#include "reporting/JsonKeys.hpp"

using namespace JsonEncoding;
namespace K = JsonKeys;

namespace
{

// Serves both as the item function for the sensitivities of a parameter grid and as a direct call
// for the single sensitivity record of a custom objective.
void createPropertyTree_FirstSensitivityOutput(json& tree,
                                               const UserOutput::FirstSensitivityOutput& sensitivity,
                                               const std::string& prefix)
{
  using namespace K::FirstSensitivity;
  putMap(tree, prefix, mapParamsCols, sensitivity.mapParamsCols);
  putMap(tree, prefix, mapConstrRows, sensitivity.mapConstrRows);
  putMatrix(tree, prefix, values, sensitivity.values);
}

// Functions handed to putList take the tree, the record and the prefix in this order, so that one
// helper can walk lists of different records.
void putConstraintGrid(json& tree, const UserOutput::ConstraintGridOutput& grid,
                       const std::string& prefix)
{
  using namespace K::ConstraintGrid;
  // The prefix has to end where a new member may start: "a.b." joined with "c" reaches member c of
  // b, while "a.b" joined with "c" would reach a member bc of a.
  json_put(tree, prefix + timePoints, grid.timePoints);
  json_put(tree, prefix + values, grid.values);
  json_put(tree, prefix + lagrangeMultiplier, grid.lagrangeMultiplier);
}

// Writes the stage objective as well as the nonlinear, linear and global constraints, since they
// share one record type. A key added here therefore appears in all four places.
void createPropertyTree_ConstraintOutput(json& tree, const UserOutput::ConstraintOutput& constraint,
                                         const std::string& prefix)
{
  putConstraintHead(tree, constraint, prefix);
  putList(tree, prefix, K::Constraint::grids, constraint.grids, putConstraintGrid);
}

void putParameterGridOutput(json& tree, const UserOutput::ParameterGridOutput& grid,
                      const std::string& prefix)
{
  using namespace K::ParameterGrid;
  putParameterGridHead(tree, grid, prefix);
  json_put(tree, prefix + isFixed, grid.isFixed);
  json_put(tree, prefix + lagrangeMultipliers, grid.lagrangeMultipliers);
  putList(tree, prefix, firstSensitivities, grid.firstSensitivities,
          createPropertyTree_FirstSensitivityOutput);
}

// The parameter's own multiplier is put here and those of its grids in putParameterGridOutput.
// Both are written whatever isOptimizationParameter says, so a reader has to look at that flag
// itself.
void createPropertyTree_ParameterOutput(json& tree, const UserOutput::ParameterOutput& parameter,
                                        const std::string& prefix)
{
  using namespace K::Parameter;
  putParameterHead(tree, parameter, prefix);
  json_put(tree, prefix + isOptimizationParameter, parameter.isOptimizationParameter);
  json_put(tree, prefix + lagrangeMultiplier, parameter.lagrangeMultiplier);
  putList(tree, prefix, grids, parameter.grids, putParameterGridOutput);
}

// The grid of a state goes through the keys of K::State and not through putStateGrid, whose keys
// belong to K::StateGrid. A change to one layout does not carry over to the other.
void putState(json& tree, const UserOutput::StateOutput& state, const std::string& prefix)
{
  using namespace K::State;
  json_put(tree, prefix + name, state.name);
  json_put(tree, prefix + esoIndex, state.esoIndex);
  json_put(tree, prefix + gridTimePoints, state.grid.timePoints);
  json_put(tree, prefix + gridValues, state.grid.values);
}

void putStateGrid(json& tree, const UserOutput::StateGridOutput& grid, const std::string& prefix)
{
  json_put(tree, prefix + K::StateGrid::timePoints, grid.timePoints);
  json_put(tree, prefix + K::StateGrid::values, grid.values);
}

void putCustomObjective(json& tree, const UserOutput::CustomObjectiveOutput& custom,
                        const std::string& prefix)
{
  using namespace K::CustomObjective;
  json_put(tree, prefix + name, custom.name);
  json_put(tree, prefix + value, custom.value);
  // The sensitivity function appends its own keys straight to this longer prefix, so the dot
  // between the two must come from the fragment or from those keys.
  createPropertyTree_FirstSensitivityOutput(tree, custom.firstSensitivity,
                                            prefix + firstSensitivity);
}

void createPropertyTree_StageOutput(json& tree, const UserOutput::StageOutput& stage,
                                    const std::string& prefix)
{
  using namespace K::Stage;
  json_put(tree, prefix + treatObjective, stage.treatObjective);
  json_put(tree, prefix + fullStateMapping, stage.mapping.fullStateMapping);
  putMap(tree, prefix, stateNameMapping, stage.mapping.stateNameMapping);
  json_put(tree, prefix + esoModel, stage.eso.model);
  // The tolerance is put for FMI models only, so a reader cannot count on the key being there.
  if (stage.eso.type == FMI) {
    json_put(tree, prefix + esoRelativeFmuTolerance, stage.eso.relativeFmuTolerance);
  }
  json_put(tree, prefix + esoType, enumNameOrEmpty(stage.eso.type, EnumNames::esoType));

  // Durations and parameters share a record type and differ only in the key of their list.
  putList(tree, prefix, durations, stage.integrator.durations, createPropertyTree_ParameterOutput);
  putList(tree, prefix, parameters, stage.integrator.parameters,
          createPropertyTree_ParameterOutput);
  putList(tree, prefix, states, stage.integrator.states, putState);
  putList(tree, prefix, adjoints, stage.integrator.adjoints, putStateGrid);
  // The second-order adjoints are one grid and not a list like the adjoints above, so their two
  // vectors are put directly, without a count or items.
  json_put(tree, prefix + adjoints2ndOrderTimePoints, stage.integrator.adjoints2ndOrder.timePoints);
  json_put(tree, prefix + adjoints2ndOrderValues, stage.integrator.adjoints2ndOrder.values);
  json_put(tree, prefix + stageGrid, stage.stageGrid);

  // The objective is a single constraint record, so it gets a prefix of its own instead of a place
  // in a list.
  createPropertyTree_ConstraintOutput(tree, stage.optimizer.objective, prefix + objective);
  putList(tree, prefix, customObjectives, stage.optimizer.customObjectives, putCustomObjective);
  putList(tree, prefix, nonlinearConstraints, stage.optimizer.nonlinearConstraints,
          createPropertyTree_ConstraintOutput);
  putList(tree, prefix, linearConstraints, stage.optimizer.linearConstraints,
          createPropertyTree_ConstraintOutput);
}

void createPropertyTree_OptimizerOutput(json& tree, const UserOutput::OptimizerOutput& optimizer,
                                        const std::string& prefix)
{
  using namespace K::OptimizerOut;
  // An unknown optimizer type throws before any key of this record is put. An unknown result flag
  // throws later, when the type, both constraint lists and the objective value are already in the
  // tree.
  json_put(tree, prefix + optimizerType,
           enumName(optimizer.type, EnumNames::optimizerType,
                    "OptimizerType in convert user output to xml json"));
  putList(tree, prefix, globalConstraints, optimizer.globalConstraints,
          createPropertyTree_ConstraintOutput);
  putList(tree, prefix, linearConstraints, optimizer.linearConstraints,
          createPropertyTree_ConstraintOutput);
  json_put(tree, prefix + objVal, optimizer.objVal);
  json_put(tree, prefix + resultFlag,
           enumName(optimizer.resultFlag, EnumNames::resultFlag, "ResultFlag"));
  json_put(tree, prefix + intermConstrVio, optimizer.intermConstrVio);
  putMap(tree, prefix, indicesHessian, optimizer.secondOrder.indicesHessian);
  putMatrix(tree, prefix, secondOrderValues, optimizer.secondOrder.values);
  putMatrix(tree, prefix, constParamHessian, optimizer.secondOrder.constParamHessian);
  putMatrix(tree, prefix, compositeAdjoints, optimizer.secondOrder.compositeAdjoints);
}

} // namespace

// Calls itself for the solution history, whose entries are complete outputs with stages, optimizer
// data and a history of their own. The recursion ends at entries with an empty history. The order
// of the calls decides which keys are already in the tree when an enumeration throws.
void createPropertyTree_Output(json& tree, const UserOutput::Output& output, std::string path)
{
  using namespace K::Run;
  putList(tree, path, stages, output.stages, createPropertyTree_StageOutput);
  json_put(tree, path + totalEndTimeLowerBound, output.totalEndTimeLowerBound);
  json_put(tree, path + totalEndTimeUpperBound, output.totalEndTimeUpperBound);
  json_put(tree, path + runningMode,
           enumName(output.runningMode, EnumNames::runningMode, "RunningMode"));
  json_put(tree, path + finalIntegration, output.finalIntegration);
  json_put(tree, path + integratorType,
           enumName(output.integratorOutput.type, EnumNames::integratorType, "IntegratorType"));
  json_put(tree, path + integrationOrder,
           enumName(output.integratorOutput.order, EnumNames::integrationOrder,
                    "IntegrationOrder"));
  json_put(tree, path + solutionTime, output.solutionTime);
  createPropertyTree_OptimizerOutput(tree, output.optimizerOutput, path + optimizerOutput);
  // The history entries lie beside the object that holds their count, not inside it.
  json_put(tree, path + countKey(solutionHistory), output.solutionHistory.size());
  // An empty history still leaves its count of 0 in the tree; two entries give a count of 2 and
  // the item indices 0 and 1.
  for (std::size_t i = 0; i < output.solutionHistory.size(); ++i) {
    createPropertyTree_Output(tree, output.solutionHistory[i],
                              path + itemBesideKey(solutionHistory, i));
  }
}

void createPropertyTree_Output(std::ostream& stream, const UserOutput::Output& output)
{
  // The tree is local, so each call starts from a fresh document and a throw while building
  // discards the partial one.
  DocumentTree document;
  createPropertyTree_Output(document.tree, output, K::outputRoot);
  printDocument(stream, document.tree);
}

void convertUserOutputToXmlJson(std::string fileName, UserOutput::Output output)
{
  // The lambda refers to the by-value parameter, so it has to run before this function returns.
  writeDocumentFile(fileName,
                    [&output](std::ostream& stream) { createPropertyTree_Output(stream, output); });
}
