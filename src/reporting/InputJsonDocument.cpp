/*
 * Turns one run's input record into a nested JSON tree and prints it to a stream or a file. The
 * entry point hands a root path to the writer of the top record, which passes longer paths to the
 * writers of stages, parameters, constraints and penalty functions. A writer appends its own key
 * suffixes to the path it receives, so the same writer serves wherever its record occurs. The
 * writers share only the tree, and printing starts once the last of them has returned.
 */
#include "reporting/InputJsonDocument.hpp"

#include "reporting/EnumNames.hpp"
#include "reporting/JsonEncoding.hpp"
#include "reporting/JsonKeys.hpp"

#include <type_traits>
#include <utility>

using namespace JsonEncoding;
namespace K = JsonKeys;

namespace
{

// The integrator settings are flat on disk except for the step control and DAE initialization
// keys, whose inner dots open nested objects such as daeInit.linSolver.
void createPropertyTree_IntegratorInput(json& tree, const UserInput::IntegratorInput& integrator,
                                        const std::string& prefix)
{
  using namespace K::IntegratorIn;
  // A map entry "a" with value "5" becomes the string "a|5" at
  // integratorOptions.integratorOptions_0, next to integratorOptionsSize.
  putMap(tree, prefix, integratorOptions, integrator.integratorOptions);
  json_put(tree, prefix + integratorType,
           enumName(integrator.type, EnumNames::integratorType, "IntegratorType"));
  json_put(tree, prefix + integrationOrder,
           enumName(integrator.order, EnumNames::integrationOrder, "IntegrationOrder"));
  json_put(tree, prefix + zoltSensitivityStrategy,
           enumName(integrator.zoltSensitivityStrategy, EnumNames::zoltSensitivityStrategy,
                    "ZoltSensitivityStrategy"));
  const UserInput::ZoltStepControlInput& stepControl = integrator.zoltStepControl;
  // These four keys are written even when unset: null then marks a missing value and stays
  // distinct from a real 0.
  putOptional(tree, prefix + orderDependentDivisor, stepControl.orderDependentDivisor);
  putOptional(tree, prefix + orderIndependentDivisor, stepControl.orderIndependentDivisor);
  putOptional(tree, prefix + orderDependentSafety, stepControl.orderDependentSafety);
  putOptional(tree, prefix + orderIndependentSafety, stepControl.orderIndependentSafety);
  const UserInput::DaeInitializationInput& daeInit = integrator.daeInit;
  json_put(tree, prefix + daeInitializationType,
           enumName(daeInit.type, EnumNames::daeInitializationType, "DaeInitializationType"));
  // The linear and nonlinear solvers have separate name tables and separate objects in the
  // document, but a value out of range is reported under the same enumeration name, SolverType.
  json_put(tree, prefix + linearSolverType,
           enumName(daeInit.linSolver.type, EnumNames::linearSolverType, "SolverType"));
  json_put(tree, prefix + nonLinearSolverType,
           enumName(daeInit.nonLinSolver.type, EnumNames::nonLinearSolverType, "SolverType"));
  json_put(tree, prefix + nonLinearSolverTolerance, daeInit.nonLinSolver.tolerance);
  json_put(tree, prefix + maximumErrorTolerance, daeInit.maximumErrorTolerance);
}

void createPropertyTree_InputRecord(json& tree, const UserInput::Input& input,
                                    const std::string& prefix)
{
  using namespace K::Run;
  // With prefix "debug.input" the count goes to debug.input.stages.stagesSize and the first stage
  // to debug.input.stages.stages_0, which becomes the prefix of that stage's keys.
  putList(tree, prefix, stages, input.stages, createPropertyTree_StageInput);
  json_put(tree, prefix + totalEndTimeLowerBound, input.totalEndTimeLowerBound);
  json_put(tree, prefix + totalEndTimeUpperBound, input.totalEndTimeUpperBound);
  json_put(tree, prefix + runningMode,
           enumName(input.runningMode, EnumNames::runningMode, "RunningMode"));
  json_put(tree, prefix + finalIntegration, input.finalIntegration);
  // One object: a dot inside a solver key stays part of the member name.
  json paths = json::object();
  // Members are set on a separate object because json_put would read dots in a path as nesting.
  // Starting from an object also makes an empty map come out as {} and not as null.
  for (const auto& [solver, path] : input.solverLibraryPaths) {
    paths[solver] = path;
  }
  // This key has no leading dot, unlike its neighbours, so the separator is added here.
  json_put(tree, prefix + "." + solverLibraryPaths, std::move(paths));
  json_put(tree, prefix + callbackLogFullOutput, input.callback.logFullOutput);
  json_put(tree, prefix + callbackPath, input.callback.path);
  createPropertyTree_IntegratorInput(tree, input.integratorInput, prefix + integratorInput);
  createPropertyTree_OptimizerInput(tree, input.optimizerInput, prefix + optimizerInput);
}

// Writes both kinds of surrogate penalty, which differ in their time points alone. It is a
// template so that putList can take either instantiation as its item writer.
template <typename Function>
void putSurrogatePenalty(json& tree, const Function& function, const std::string& prefix)
{
  json_put(tree, prefix + K::SurrogatePenalty::name, function.name);
  // The test must be made at compile time: the branch is discarded for the other type, so that
  // type needs no timePoints member to compile.
  if constexpr (std::is_same_v<Function, UserInput::SurrogateStatePenaltyFunction>) {
    json_put(tree, prefix + K::SurrogatePenalty::timePoints, function.timePoints);
  }
  putList(tree, prefix, K::SurrogatePenalty::penaltyFunctionList, function.penaltyFunctionList,
          createPropertyTree_QuadraticPenaltyFunction);
}

// Has the signature putList expects of an item writer: tree, item, and the path of that item. The
// keys shared with output grids come from putParameterGridHead; those added here belong to the
// input alone.
void putParameterGrid(json& tree, const UserInput::ParameterGridInput& grid,
                      const std::string& prefix)
{
  using namespace K::ParameterGrid;
  putParameterGridHead(tree, grid, prefix);
  json_put(tree, prefix + pcresolution, grid.pcresolution);
  const UserInput::AdaptationInput& adapt = grid.adapt;
  // The wave and switching settings are both written whatever adaptation type is chosen, so the
  // set of keys does not depend on it.
  json_put(tree, prefix + adaptType,
           enumName(adapt.adaptType, EnumNames::adaptationType, "AdaptationType"));
  json_put(tree, prefix + maxAdaptSteps, adapt.maxAdaptSteps);
  json_put(tree, prefix + waveMaxRefinementLevel, adapt.adaptWave.maxRefinementLevel);
  json_put(tree, prefix + waveMinRefinementLevel, adapt.adaptWave.minRefinementLevel);
  json_put(tree, prefix + waveHorRefinementDepth, adapt.adaptWave.horRefinementDepth);
  json_put(tree, prefix + waveVerRefinementDepth, adapt.adaptWave.verRefinementDepth);
  json_put(tree, prefix + waveEtres, adapt.adaptWave.etres);
  json_put(tree, prefix + waveEpsilon, adapt.adaptWave.epsilon);
  json_put(tree, prefix + swMaxRefinementLevel, adapt.swAdapt.maxRefinementLevel);
  json_put(tree, prefix + swIncludeTol, adapt.swAdapt.includeTol);
}

} // namespace

void createPropertyTree_Input(std::ostream& stream, const UserInput::Input& input)
{
  // Held in a DocumentTree so that the tree is also emptied by releaseTree when a writer below
  // throws.
  DocumentTree document;
  createPropertyTree_InputRecord(document.tree, input, K::inputRoot);
  printDocument(stream, document.tree);
}

void convertUserInputToXmlJson(std::string fileName, UserInput::Input input)
{
  // Capturing by reference is sound because writeDocumentFile calls the function before it
  // returns, while input is still alive. Rendering comes before the target is touched, so a bad
  // enumeration value leaves an existing file unchanged.
  writeDocumentFile(fileName,
                    [&input](std::ostream& stream) { createPropertyTree_Input(stream, input); });
}

// The using directive stays inside the function because key namespaces reuse names: duration, for
// one, exists in both Stage and ParameterGrid with different paths.
void createPropertyTree_StageInput(json& tree, const UserInput::StageInput& stage,
                                   const std::string& prefix)
{
  using namespace K::Stage;
  json_put(tree, prefix + treatObjective, stage.treatObjective);
  json_put(tree, prefix + fullStateMapping, stage.mapping.fullStateMapping);
  putMap(tree, prefix, stateNameMapping, stage.mapping.stateNameMapping);
  json_put(tree, prefix + esoModel, stage.eso.model);
  json_put(tree, prefix + esoInitialModel, stage.eso.initialModel);
  // A model kind outside the table does not stop the document here, unlike the other enumerations,
  // which go through enumName and throw.
  json_put(tree, prefix + esoType, enumNameOrEmpty(stage.eso.type, EnumNames::esoType));
  // The tolerance key is absent for other model kinds, not null, so its presence depends on the
  // type written above.
  if (stage.eso.type == FMI) {
    json_put(tree, prefix + esoRelativeFmuTolerance, stage.eso.relativeFmuTolerance);
  }
  // The duration is a full parameter record with bounds and grids, but a single one: it sits
  // directly at integrator.duration, without a count or an index.
  createPropertyTree_ParameterInput(tree, stage.integrator.duration, prefix + duration);
  putList(tree, prefix, parameters, stage.integrator.parameters,
          createPropertyTree_ParameterInput);
  json_put(tree, prefix + explicitPlotGrid, stage.integrator.explicitPlotGrid);
  json_put(tree, prefix + plotGridResolution, stage.integrator.plotGridResolution);

  // The objective uses the constraint layout, so it also carries bounds, a constraint type and
  // multipliers.
  createPropertyTree_ConstraintInput(tree, stage.optimizer.objective, prefix + objective);
  putList(tree, prefix, constraints, stage.optimizer.constraints,
          createPropertyTree_ConstraintInput);
  const UserInput::CustomObjectiveInput& custom = stage.optimizer.customObjectiveInformation;
  json_put(tree, prefix + penaltyFactor, custom.penaltyFactor);
  json_put(tree, prefix + originalObjectiveFactor, custom.originalObjectiveFactor);
  json_put(tree, prefix + statePenaltyFactor, custom.statePenaltyFactor);
  // The template argument has to be spelled out, since putList deduces its writer's type and
  // cannot choose an instantiation from a bare template name.
  putList(tree, prefix, surrogatePenaltyFunctionList, custom.surrogatePenaltyFunctionList,
          putSurrogatePenalty<UserInput::SurrogatePenaltyFunction>);
  putList(tree, prefix, surrogateStatePenaltyFunctionList,
          custom.surrogateStatePenaltyFunctionList,
          putSurrogatePenalty<UserInput::SurrogateStatePenaltyFunction>);
  json_put(tree, prefix + maxStructureSteps, stage.optimizer.structureDetection.maxStructureSteps);
  json_put(tree, prefix + createContinuousGrids,
           stage.optimizer.structureDetection.createContinuousGrids);
}

void createPropertyTree_OptimizerInput(json& tree, const UserInput::OptimizerInput& optimizer,
                                       const std::string& prefix)
{
  using namespace K::OptimizerIn;
  putMap(tree, prefix, optimizerOptions, optimizer.optimizerOptions);
  json_put(tree, prefix + optimizationMode,
           enumName(optimizer.optimizationMode, EnumNames::optimizationMode, "OptimizationMode"));
  json_put(tree, prefix + optimizerType,
           enumName(optimizer.type, EnumNames::optimizerType, "OptimizerType"));
  const UserInput::AdaptationOptions& adaptation = optimizer.adaptationOptions;
  json_put(tree, prefix + adaptationThreshold, adaptation.adaptationThreshold);
  json_put(tree, prefix + intermConstraintViolationTolerance,
           adaptation.intermConstraintViolationTolerance);
  json_put(tree, prefix + numOfIntermPoints, adaptation.numOfIntermPoints);
  json_put(tree, prefix + adaptiveStrategy,
           enumName(adaptation.adaptStrategy, EnumNames::adaptiveStrategy, "AdaptiveStrategy"));
  // Constraints here belong to the optimizer as a whole; those of a single stage are written under
  // that stage with the same record writer.
  putList(tree, prefix, globalConstraints, optimizer.globalConstraints,
          createPropertyTree_ConstraintInput);
}

void createPropertyTree_ParameterInput(json& tree, const UserInput::ParameterInput& parameter,
                                       const std::string& prefix)
{
  putParameterHead(tree, parameter, prefix);
  // Grids nest one level further: under a stage's first parameter, the first grid lands at
  // integrator.parameters.parameters_0.grids.grids_0.
  putList(tree, prefix, K::Parameter::grids, parameter.grids, putParameterGrid);
}

void createPropertyTree_ConstraintInput(json& tree, const UserInput::ConstraintInput& constraint,
                                        const std::string& prefix)
{
  using namespace K::Constraint;
  // The head writes name, bounds, scalings and type, the part shared with output constraints; the
  // keys that follow occur in the input only.
  putConstraintHead(tree, constraint, prefix);
  json_put(tree, prefix + timePoint, constraint.timePoint);
  json_put(tree, prefix + lagrangeMultiplier, constraint.lagrangeMultiplier);
  json_put(tree, prefix + lagrangeMultiplierVector, constraint.lagrangeMultiplierVector);
  json_put(tree, prefix + excludeZero, constraint.excludeZero);
}

// Item writer for the penalty lists of both surrogate kinds. Its fields go to json_put directly,
// without counted lists, so no Size or index keys appear below this record.
void createPropertyTree_QuadraticPenaltyFunction(
    json& tree, const UserInput::QuadraticPenaltyFunction& penaltyFunction,
    const std::string& prefix)
{
  using namespace K::PenaltyFunction;
  json_put(tree, prefix + parameterName, penaltyFunction.parameterName);
  json_put(tree, prefix + n, penaltyFunction.n);
  json_put(tree, prefix + A, penaltyFunction.A);
  json_put(tree, prefix + b, penaltyFunction.b);
  json_put(tree, prefix + c, penaltyFunction.c);
  json_put(tree, prefix + xRef, penaltyFunction.xRef);
}
