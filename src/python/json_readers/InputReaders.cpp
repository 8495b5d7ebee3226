/*
 * Turns a JSON input document into a UserInput::Input record. A read starts with the file at a
 * path, goes through parseJsonDocument, and reaches readInputDocument, which sets a Cursor at the
 * input's root and descends from there: stages with their parameters, grids and constraints first,
 * then the integrator and the optimizer. The readers in the unnamed namespace each take a Cursor
 * on one record and share no state. The functions after it wrap a document and a prefix in such a
 * Cursor, so a single record and a full input go through the same code.
 */
#include "python/json_readers/JsonDocument.hpp"
#include "python/json_readers/JsonReadSupport.hpp"
#include "python/json_readers/JsonReaders.hpp"

#include "reporting/EnumNames.hpp"

#include <fstream>
#include <utility>

using namespace json_readers;
namespace K = JsonKeys;

namespace
{

using UserInput::ParameterGridInput;
using UserInput::ParameterInput;

ParameterGridInput readParameterGridInput(const Cursor& record)
{
  using namespace K::ParameterGrid;
  // The unqualified names passed to the read functions are keys from K::ParameterGrid, while the
  // same names after a dot are fields of the grid. A local variable named like a key would hide
  // that key for the rest of the function.
  const unsigned intervals = readUnsigned(record, numIntervals);
  const auto type = readEnum<ParameterGridInput::ApproximationType>(
      record, approximationType, EnumNames::approximationType, "ApproximationType");
  std::vector<double> points = readFloatList(record, timePoints);
  // Time points win over the interval count. With numIntervals 4 and an empty timePoints list the
  // grid is built from the count 4; with timePoints 0, 0.5, 1 it is built from those three points,
  // and the 4 is read but not passed on.
  ParameterGridInput grid = points.empty() ? ParameterGridInput(intervals, type)
                                           : ParameterGridInput(std::move(points), type);
  grid.pcresolution = readInt(record, pcresolution);
  grid.duration = readFloat(record, duration);
  grid.hasFreeDuration = readBool(record, hasFreeDuration);
  grid.values = readFloatList(record, values);
  grid.lowerBounds = readFloatList(record, lowerBounds);
  grid.upperBounds = readFloatList(record, upperBounds);
  // A reference into the grid, so the settings below land in the record that is returned. Both the
  // adaptWave and the swAdapt groups are read whatever adaptType says.
  UserInput::AdaptationInput& adapt = grid.adapt;
  adapt.adaptType = readEnum<UserInput::AdaptationInput::AdaptationType>(
      record, adaptType, EnumNames::adaptationType, "AdaptationType");
  adapt.maxAdaptSteps = readUnsigned(record, maxAdaptSteps);
  adapt.adaptWave.maxRefinementLevel = readInt(record, waveMaxRefinementLevel);
  adapt.adaptWave.minRefinementLevel = readInt(record, waveMinRefinementLevel);
  adapt.adaptWave.horRefinementDepth = readInt(record, waveHorRefinementDepth);
  adapt.adaptWave.verRefinementDepth = readInt(record, waveVerRefinementDepth);
  adapt.adaptWave.etres = readFloat(record, waveEtres);
  adapt.adaptWave.epsilon = readFloat(record, waveEpsilon);
  adapt.swAdapt.maxRefinementLevel = readInt(record, swMaxRefinementLevel);
  adapt.swAdapt.includeTol = readFloat(record, swIncludeTol);
  return grid;
}

ParameterInput readParameterInput(const Cursor& record)
{
  using namespace K::Parameter;
  // The local can't be called name: it would be in scope in its own initializer and hide the key
  // that readString needs.
  std::string parameterName = readString(record, name);
  const auto type = readEnum<ParameterInput::ParameterType>(record, parameterType,
                                                            EnumNames::parameterType,
                                                            "ParameterType");
  const auto sensitivity = readEnum<ParameterInput::ParameterSensitivityType>(
      record, parameterSensitivityType, EnumNames::parameterSensitivityType,
      "ParameterSensitivityType");
  // The constructor takes name, type and sensitivity, which is why these three are read before the
  // record exists; everything else is filled in afterwards.
  ParameterInput parameter(std::move(parameterName), type, sensitivity);
  readBounds(record, parameter);
  parameter.value = readFloat(record, value);
  forEachItem(record, grids, [&parameter](const Cursor& grid) {
    parameter.grids.push_back(readParameterGridInput(grid));
  });
  return parameter;
}

// Serves a stage's constraints, the optimizer's global constraints and also the stage's objective,
// which is stored as a constraint. A key added here is therefore asked of all three.
UserInput::ConstraintInput readConstraintInput(const Cursor& record)
{
  using namespace K::Constraint;
  std::string constraintName = readString(record, name);
  const auto type = readEnum<UserInput::ConstraintInput::ConstraintType>(
      record, constraintType, EnumNames::constraintType, "ConstraintType");
  UserInput::ConstraintInput constraint(std::move(constraintName), type);
  readBounds(record, constraint);
  constraint.timePoint = readFloat(record, timePoint);
  constraint.lagrangeMultiplier = readFloat(record, lagrangeMultiplier);
  constraint.lagrangeMultiplierVector = readFloatList(record, lagrangeMultiplierVector);
  constraint.excludeZero = readBool(record, excludeZero);
  return constraint;
}

UserInput::QuadraticPenaltyFunction readPenaltyFunction(const Cursor& record)
{
  using namespace K::PenaltyFunction;
  std::string name = readString(record, parameterName);
  const int dimension = readInt(record, n);
  // Name and dimension go to the constructor; A, b and xRef are assigned afterwards and replace
  // whatever it set for them.
  UserInput::QuadraticPenaltyFunction function(std::move(name), dimension);
  function.A = readFloatRows(record, A);
  function.b = readFloatList(record, b);
  function.xRef = readFloatList(record, xRef);
  // The constant may be left out; it then keeps 0.
  if (const json* constant = record.find(c)) {
    function.c = floatValue(*constant);
  }
  return function;
}

// The record is one entry of a surrogate penalty list, with or without time points; both kinds
// keep their functions under the same key.
std::vector<UserInput::QuadraticPenaltyFunction> readPenaltyFunctions(const Cursor& record)
{
  std::vector<UserInput::QuadraticPenaltyFunction> functions;
  forEachItem(record, K::SurrogatePenalty::penaltyFunctionList,
              [&functions](const Cursor& item) { functions.push_back(readPenaltyFunction(item)); });
  return functions;
}

// A string that may be left out, empty then.
std::string optionalString(const Cursor& record, const std::string& key)
{
  const json* value = record.find(key);
  // A caller can't tell a missing key from an empty string. A value that is found but is no string
  // is not taken as missing: get throws a type error.
  return value != nullptr ? value->get<std::string>() : std::string();
}

// Fills a record the caller owns, field by field, so a read that throws midway leaves the earlier
// fields already changed.
void readOptimizerInput(const Cursor& record, UserInput::OptimizerInput& optimizer)
{
  using namespace K::OptimizerIn;
  readMap(record, optimizerOptions, optimizer.optimizerOptions);
  optimizer.optimizationMode = readEnum<UserInput::OptimizerInput::OptimizationMode>(
      record, optimizationMode, EnumNames::optimizationMode, "OptimizationMode");
  optimizer.type = readEnum<UserInput::OptimizerInput::OptimizerType>(
      record, optimizerType, EnumNames::optimizerType, "OptimizerType");
  UserInput::AdaptationOptions& adaptation = optimizer.adaptationOptions;
  adaptation.adaptationThreshold = readFloat(record, adaptationThreshold);
  adaptation.numOfIntermPoints = readUnsigned(record, numOfIntermPoints);
  adaptation.adaptStrategy = readEnum<UserInput::AdaptationOptions::AdaptiveStrategy>(
      record, adaptiveStrategy, EnumNames::adaptiveStrategy, "AdaptiveStrategy");
  adaptation.intermConstraintViolationTolerance =
      readFloat(record, intermConstraintViolationTolerance);
  // Global constraints are appended, not replaced: a record that already holds two and is read
  // from a document with three ends up with five. Pass a fresh record to get just the document's
  // constraints.
  forEachItem(record, globalConstraints, [&optimizer](const Cursor& item) {
    optimizer.globalConstraints.push_back(readConstraintInput(item));
  });
}

void readIntegratorInput(const Cursor& record, UserInput::IntegratorInput& integrator)
{
  using namespace K::IntegratorIn;
  using Integrator = UserInput::IntegratorInput;
  readMap(record, integratorOptions, integrator.integratorOptions);
  integrator.type = readEnum<Integrator::IntegratorType>(record, integratorType,
                                                         EnumNames::integratorType,
                                                         "IntegratorType");
  integrator.order = readEnum<Integrator::IntegrationOrder>(record, integrationOrder,
                                                            EnumNames::integrationOrder,
                                                            "IntegrationOrder");
  // The strategy opens an optional group: without it the step control stays empty too.
  if (record.find(zoltSensitivityStrategy) != nullptr) {
    integrator.zoltSensitivityStrategy = readEnum<Integrator::ZoltSensitivityStrategy>(
        record, zoltSensitivityStrategy, EnumNames::zoltSensitivityStrategy,
        "ZoltSensitivityStrategy");
    // Step control values given without the strategy are not looked at, since this block is the
    // one place that reads them.
    UserInput::ZoltStepControlInput& stepControl = integrator.zoltStepControl;
    stepControl.orderDependentDivisor = readOptional(record, orderDependentDivisor);
    stepControl.orderIndependentDivisor = readOptional(record, orderIndependentDivisor);
    stepControl.orderDependentSafety = readOptional(record, orderDependentSafety);
    stepControl.orderIndependentSafety = readOptional(record, orderIndependentSafety);
  }
  UserInput::DaeInitializationInput& daeInit = integrator.daeInit;
  daeInit.type = readEnum<UserInput::DaeInitializationInput::DaeInitializationType>(
      record, daeInitializationType, EnumNames::daeInitializationType, "DaeInitializationType");
  // The linear and the nonlinear solver have separate enums and separate name tables, though both
  // reads pass the label "SolverType". Keep the template argument and the table in step when
  // changing either.
  daeInit.linSolver.type = readEnum<UserInput::LinearSolverInput::SolverType>(
      record, linearSolverType, EnumNames::linearSolverType, "SolverType");
  daeInit.nonLinSolver.type = readEnum<UserInput::NonLinearSolverInput::SolverType>(
      record, nonLinearSolverType, EnumNames::nonLinearSolverType, "SolverType");
  daeInit.nonLinSolver.tolerance = readFloat(record, nonLinearSolverTolerance);
  daeInit.maximumErrorTolerance = readFloat(record, maximumErrorTolerance);
}

UserInput::StageInput readStageInput(const Cursor& record)
{
  using namespace K::Stage;
  const bool treat = readBool(record, treatObjective);
  UserInput::StageMapping mapping;
  mapping.fullStateMapping = readBool(record, fullStateMapping);
  readMap(record, stateNameMapping, mapping.stateNameMapping);

  const EsoType type = readEnum<EsoType>(record, esoType, EnumNames::esoType, "EsoType");
  UserInput::EsoInput eso(readString(record, esoModel), type);
  eso.initialModel = readString(record, esoInitialModel);
  // The tolerance is asked for with the FMI type alone; for another type the key is not read and
  // the field keeps what EsoInput gave it.
  if (type == FMI) {
    eso.relativeFmuTolerance = readFloat(record, esoRelativeFmuTolerance);
  }

  // The duration is a full parameter record, read with the same keys as the entries of the
  // parameter list. That list starts empty here and is filled by the loop below.
  UserInput::IntegratorStageInput integrator(readParameterInput(record.child(duration)), {});
  forEachItem(record, parameters, [&integrator](const Cursor& item) {
    integrator.parameters.push_back(readParameterInput(item));
  });
  integrator.explicitPlotGrid = readFloatList(record, explicitPlotGrid);
  integrator.plotGridResolution = readUnsigned(record, plotGridResolution);

  UserInput::OptimizerStageInput optimizer(readConstraintInput(record.child(objective)), {});
  // The three parts are moved into the stage, so from here on the optimizer's remaining fields
  // must be written through stage.optimizer. Values written to the local optimizer after this line
  // would not reach the result.
  UserInput::StageInput stage(std::move(eso), std::move(integrator), std::move(optimizer), treat);
  stage.mapping = std::move(mapping);

  UserInput::StructureDetectionInput& structure = stage.optimizer.structureDetection;
  structure.maxStructureSteps = readUnsigned(record, maxStructureSteps);
  structure.createContinuousGrids = readBool(record, createContinuousGrids);

  UserInput::CustomObjectiveInput& custom = stage.optimizer.customObjectiveInformation;
  custom.penaltyFactor = readFloat(record, penaltyFactor);
  custom.originalObjectiveFactor = readFloat(record, originalObjectiveFactor);
  // Unlike the two factors above, this one may be missing, and the field then keeps its initial
  // value.
  if (const json* factor = record.find(statePenaltyFactor)) {
    custom.statePenaltyFactor = floatValue(*factor);
  }
  forEachItem(record, surrogatePenaltyFunctionList, [&custom](const Cursor& item) {
    // The key is written with its namespace because K::Stage is the one opened here, and because
    // the local of the same name would hide an unqualified key.
    std::string name = optionalString(item, K::SurrogatePenalty::name);
    custom.surrogatePenaltyFunctionList.emplace_back(std::move(name), readPenaltyFunctions(item));
  });
  // The state penalties may be left out as a whole; a list that is there is read in full.
  forEachItemIfPresent(record, surrogateStatePenaltyFunctionList, [&custom](const Cursor& item) {
    std::string name = optionalString(item, K::SurrogatePenalty::name);
    std::vector<double> times;
    // Time points are optional for each entry: without the key the entry is built with an empty
    // list of times.
    if (const json* points = item.find(K::SurrogatePenalty::timePoints)) {
      times = floatList(*points);
    }
    custom.surrogateStatePenaltyFunctionList.emplace_back(std::move(name), std::move(times),
                                                          readPenaltyFunctions(item));
  });

  forEachItem(record, constraints, [&stage](const Cursor& item) {
    stage.optimizer.constraints.push_back(readConstraintInput(item));
  });
  return stage;
}

} // namespace

// Runs the reader that also handles a stage's parameters and duration, so a parameter read alone
// is held to the same keys as one inside a full input.
UserInput::ParameterInput readParameterInputJson(const json& document, const std::string& prefix)
{
  return readParameterInput(Cursor(document, prefix));
}

UserInput::ConstraintInput readConstraintInputJson(const json& document, const std::string& prefix)
{
  return readConstraintInput(Cursor(document, prefix));
}

UserInput::QuadraticPenaltyFunction readPenaltyFunctionJson(const json& document,
                                                            const std::string& prefix)
{
  return readPenaltyFunction(Cursor(document, prefix));
}

// Adds to the caller's record under the same terms as readOptimizerInput: fields are overwritten,
// while global constraints are appended.
void readOptimizerInputJson(const json& document, UserInput::OptimizerInput& optimizer,
                            const std::string& prefix)
{
  readOptimizerInput(Cursor(document, prefix), optimizer);
}

UserInput::StageInput readStageInputJson(const json& document, const std::string& prefix)
{
  return readStageInput(Cursor(document, prefix));
}

UserInput::Input readInputDocument(const json& document)
{
  using namespace K::Run;
  const Cursor record(document, K::inputRoot);
  std::vector<UserInput::StageInput> stageList;
  forEachItem(record, stages, [&stageList](const Cursor& item) {
    stageList.push_back(readStageInput(item));
  });
  const auto mode = readEnum<UserInput::Input::RunningMode>(record, runningMode,
                                                            EnumNames::runningMode, "RunningMode");
  // Stages and running mode are constructor arguments, so they are read ahead of the other
  // members.
  UserInput::Input input(std::move(stageList), mode);
  input.totalEndTimeLowerBound = readFloat(record, totalEndTimeLowerBound);
  input.totalEndTimeUpperBound = readFloat(record, totalEndTimeUpperBound);
  input.finalIntegration = readBool(record, finalIntegration);
  // A member of the input's own object: solver keys may hold dots.
  const json& self = record.at("");
  // The lookup is a plain find on the JSON object and the whole map is converted at once, so a
  // solver key such as "a.b" stays one key and is not split into a path. Without the member the
  // map is left as constructed.
  if (const auto paths = self.find(solverLibraryPaths); paths != self.end()) {
    input.solverLibraryPaths = paths->get<std::map<std::string, std::string>>();
  }
  if (const json* logFullOutput = record.find(callbackLogFullOutput)) {
    input.callback.logFullOutput = logFullOutput->get<bool>();
  }
  // This field is assigned in either case: a missing key makes the path empty, whereas a missing
  // logFullOutput above leaves the flag untouched.
  input.callback.path = optionalString(record, callbackPath);
  readIntegratorInput(record.child(integratorInput), input.integratorInput);
  readOptimizerInput(record.child(optimizerInput), input.optimizerInput);
  return input;
}

// The parsed document has to live until readInputDocument returns, because the cursors and the
// pointers from find refer into it.
UserInput::Input readInputJson(std::string path)
{
  std::ifstream file(path);
  const json document = parseJsonDocument(file);
  return readInputDocument(document);
}

// Parses no XML, whatever the name suggests: the path must lead to a JSON document, and the result
// is that of readInputJson.
UserInput::Input convertUserInputFromXmlJson(std::string path)
{
  return readInputJson(std::move(path));
}

// The target is assigned once the whole document has been read, so a read that throws leaves it as
// it was. A successful read replaces it entirely, with nothing appended to earlier content.
void convertUserInputFromXmlJson(std::string path, UserInput::Input& out)
{
  out = convertUserInputFromXmlJson(std::move(path));
}
