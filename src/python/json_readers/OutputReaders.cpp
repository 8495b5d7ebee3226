/*
 * Fills UserOutput records from a parsed JSON document. A reader takes a Cursor, which marks one
 * record in the document, and copies that record's keys into the matching struct; nested records
 * get their own cursor from child() or from the list helpers. Control runs from readOutput through
 * the stages and the optimizer down to constraints, parameters, grids and sensitivities, and comes
 * back to readOutput for each earlier solution. The functions after the unnamed namespace wrap a
 * document and a key prefix in a Cursor and pass it to the reader of the same record type.
 */
#include "python/json_readers/JsonDocument.hpp"
#include "python/json_readers/JsonReadSupport.hpp"
#include "python/json_readers/JsonReaders.hpp"

#include "reporting/EnumNames.hpp"

#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

using namespace json_readers;
namespace K = JsonKeys;

namespace
{

// The bare names are key constants brought in by the using directive, while the member accesses
// are fields of the record, so both can share a spelling. The readers below work the same way. A
// local variable named like a key would hide that key in its scope.
void readState(const Cursor& record, UserOutput::StateOutput& state)
{
  using namespace K::State;
  state.name = readString(record, name);
  state.esoIndex = readInt(record, esoIndex);
  // Both lists are keys of the state record itself, so the nested grid struct is filled without a
  // child cursor.
  state.grid.timePoints = readFloatList(record, gridTimePoints);
  state.grid.values = readFloatList(record, gridValues);
}

void readConstraint(const Cursor& record, UserOutput::ConstraintOutput& constraint)
{
  using namespace K::Constraint;
  constraint.name = readString(record, name);
  readBounds(record, constraint);
  constraint.type = readEnum<UserOutput::ConstraintOutput::ConstraintType>(
      record, constraintType, EnumNames::constraintType, "ConstraintType");
  // The record may come from a caller and already hold grids, so the old ones go before the loop
  // appends. Without this, reading twice into one record would keep both sets.
  constraint.grids.clear();
  forEachItem(record, grids, [&constraint](const Cursor& item) {
    UserOutput::ConstraintGridOutput grid;
    grid.timePoints = readFloatList(item, K::ConstraintGrid::timePoints);
    grid.values = readFloatList(item, K::ConstraintGrid::values);
    grid.lagrangeMultiplier = readFloatList(item, K::ConstraintGrid::lagrangeMultiplier);
    constraint.grids.push_back(std::move(grid));
  });
}

// Fills a record in place so that it can serve a sensitivity in a list as well as the one embedded
// in a custom objective.
void readFirstSensitivity(const Cursor& record, UserOutput::FirstSensitivityOutput& sensitivity)
{
  using namespace K::FirstSensitivity;
  readMap(record, mapParamsCols, sensitivity.mapParamsCols);
  readMap(record, mapConstrRows, sensitivity.mapConstrRows);
  readRows(record, values, sensitivity.values);
}

// Returns a new grid by value, so nothing from an earlier read can remain in it. This shape does
// not fit appendRecords, which expects a reader that fills a record it is given; readParameter
// therefore pushes the result itself.
UserOutput::ParameterGridOutput readParameterGrid(const Cursor& record)
{
  using namespace K::ParameterGrid;
  UserOutput::ParameterGridOutput grid;
  grid.numIntervals = readUnsigned(record, numIntervals);
  grid.duration = readFloat(record, duration);
  grid.hasFreeDuration = readBool(record, hasFreeDuration);
  grid.isFixed = readBool(record, isFixed);
  grid.type = readEnum<UserOutput::ParameterGridOutput::ApproximationType>(
      record, approximationType, EnumNames::approximationType, "ApproximationType");
  grid.timePoints = readFloatList(record, timePoints);
  grid.values = readFloatList(record, values);
  grid.upperBounds = readFloatList(record, upperBounds);
  grid.lowerBounds = readFloatList(record, lowerBounds);
  grid.lagrangeMultipliers = readFloatList(record, lagrangeMultipliers);
  // The lambda captures the local grid by reference, which holds because the loop ends before the
  // grid is returned.
  forEachItem(record, firstSensitivities, [&grid](const Cursor& item) {
    UserOutput::FirstSensitivityOutput sensitivity;
    readFirstSensitivity(item, sensitivity);
    grid.firstSensitivities.push_back(std::move(sensitivity));
  });
  return grid;
}

// The value and the multiplier here are single numbers of the parameter; the lists over time
// belong to its grids and are read by readParameterGrid.
void readParameter(const Cursor& record, UserOutput::ParameterOutput& parameter)
{
  using namespace K::Parameter;
  using Parameter = UserOutput::ParameterOutput;
  parameter.name = readString(record, name);
  readBounds(record, parameter);
  parameter.value = readFloat(record, value);
  parameter.isOptimizationParameter = readBool(record, isOptimizationParameter);
  parameter.paramType = readEnum<Parameter::ParameterType>(record, parameterType,
                                                           EnumNames::parameterType,
                                                           "ParameterType");
  parameter.sensType = readEnum<Parameter::ParameterSensitivityType>(
      record, parameterSensitivityType, EnumNames::parameterSensitivityType,
      "ParameterSensitivityType");
  parameter.lagrangeMultiplier = readFloat(record, lagrangeMultiplier);
  forEachItem(record, grids,
              [&parameter](const Cursor& item) { parameter.grids.push_back(readParameterGrid(item)); });
}

// Appends the records of a counted list, each read into a fresh record by `read`.
template <typename Record, typename Read>
void appendRecords(const Cursor& record, JsonKeys::List list, std::vector<Record>& records,
                   Read read)
{
  // Record must be default constructible, and `read` must accept a Cursor and a Record reference.
  // Entries already in the vector stay in front of the new ones, and an entry is appended only
  // after its read has returned, so a throw midway adds no half-read entry.
  forEachItem(record, list, [&records, &read](const Cursor& item) {
    Record entry;
    read(item, entry);
    records.push_back(std::move(entry));
  });
}

// The mapping, model, integrator and optimizer parts are separate structs in the record, but their
// keys lie side by side in the stage's record. Only the objective and the list items are reached
// through cursors of their own.
void readStage(const Cursor& record, UserOutput::StageOutput& stage)
{
  using namespace K::Stage;
  stage.treatObjective = readBool(record, treatObjective);
  stage.mapping.fullStateMapping = readBool(record, fullStateMapping);
  readMap(record, stateNameMapping, stage.mapping.stateNameMapping);
  stage.eso.model = readString(record, esoModel);
  stage.eso.type = readEnum<EsoType>(record, esoType, EnumNames::esoType, "EsoType");
  // The type has to be read before this test. For the other model kinds the tolerance key is not
  // looked up and the field keeps the value it had.
  if (stage.eso.type == FMI) {
    stage.eso.relativeFmuTolerance = readFloat(record, esoRelativeFmuTolerance);
  }

  UserOutput::IntegratorStageOutput& integrator = stage.integrator;
  appendRecords(record, durations, integrator.durations, readParameter);
  appendRecords(record, parameters, integrator.parameters, readParameter);
  appendRecords(record, states, integrator.states, readState);
  // An adjoint is a bare grid with neither name nor index, so a lambda does the work that
  // readState does for states.
  appendRecords(record, adjoints, integrator.adjoints,
                [](const Cursor& item, UserOutput::StateGridOutput& grid) {
                  grid.timePoints = readFloatList(item, K::StateGrid::timePoints);
                  grid.values = readFloatList(item, K::StateGrid::values);
                });
  // Optional: without time points the values are not looked at.
  if (const json* times = record.find(adjoints2ndOrderTimePoints)) {
    // Time points without values fill just the first list. With neither key present, both lists
    // stay as they were.
    integrator.adjoints2ndOrder.timePoints = floatList(*times);
    if (const json* values = record.find(adjoints2ndOrderValues)) {
      integrator.adjoints2ndOrder.values = floatList(*values);
    }
  }
  // An absent key leaves stageGrid unchanged, which is an empty list when the stage was newly
  // created by appendRecords.
  if (const json* grid = record.find(stageGrid)) {
    stage.stageGrid = floatList(*grid);
  }

  UserOutput::OptimizerStageOutput& optimizer = stage.optimizer;
  // The objective has the layout of a constraint, so the same reader serves both. It is read
  // straight into the stage's record and not into a new one, which is a case where clearing the
  // grids in readConstraint matters.
  readConstraint(record.child(objective), optimizer.objective);
  // The custom objectives may be left out as a whole; a list that is there is read in full.
  forEachItemIfPresent(record, customObjectives, [&optimizer](const Cursor& item) {
    UserOutput::CustomObjectiveOutput custom;
    custom.name = readString(item, K::CustomObjective::name);
    custom.value = readFloat(item, K::CustomObjective::value);
    readFirstSensitivity(item.child(K::CustomObjective::firstSensitivity), custom.firstSensitivity);
    optimizer.customObjectives.push_back(std::move(custom));
  });
  appendRecords(record, nonlinearConstraints, optimizer.nonlinearConstraints, readConstraint);
  appendRecords(record, linearConstraints, optimizer.linearConstraints, readConstraint);
}

// Constraints found here apply to the whole run; those of a single stage are read by readStage
// with the same readConstraint.
void readOptimizer(const Cursor& record, UserOutput::OptimizerOutput& optimizer)
{
  using namespace K::OptimizerOut;
  using Optimizer = UserOutput::OptimizerOutput;
  optimizer.type = readEnum<Optimizer::OptimizerType>(record, optimizerType,
                                                      EnumNames::optimizerType, "OptimizerType");
  optimizer.resultFlag = readEnum<Optimizer::ResultFlag>(record, resultFlag, EnumNames::resultFlag,
                                                         "ResultFlag");
  // objVal may be missing, in which case the field keeps its earlier value.
  if (const json* objective = record.find(objVal)) {
    optimizer.objVal = floatValue(*objective);
  }
  optimizer.intermConstrVio = readFloat(record, intermConstrVio);
  appendRecords(record, globalConstraints, optimizer.globalConstraints, readConstraint);
  appendRecords(record, linearConstraints, optimizer.linearConstraints, readConstraint);

  UserOutput::SecondOrderOutput& secondOrder = optimizer.secondOrder;
  // The two row lists at the end may be skipped, so the record is reset first. Otherwise rows from
  // an earlier read could stay beside the new Hessian values.
  secondOrder = UserOutput::SecondOrderOutput();
  readMap(record, indicesHessian, secondOrder.indicesHessian);
  readRows(record, secondOrderValues, secondOrder.values);
  // These two row lists may be left out as a whole.
  if (record.find(JsonKeys::countKey(constParamHessian)) != nullptr) {
    readRows(record, constParamHessian, secondOrder.constParamHessian);
  }
  if (record.find(JsonKeys::countKey(compositeAdjoints)) != nullptr) {
    readRows(record, compositeAdjoints, secondOrder.compositeAdjoints);
  }
}

// `depth`: how many outputs hold this one in their histories.
void readOutput(const Cursor& record, UserOutput::Output& out, std::size_t depth)
{
  // The parser bounds the nesting of a document read from a file; a document built in memory
  // is held to the same bound here.
  if (depth > kMaxJsonNesting) {
    throw std::invalid_argument("Solution history nested deeper than " +
                                std::to_string(kMaxJsonNesting) + " levels");
  }
  using namespace K::Run;
  appendRecords(record, stages, out.stages, readStage);
  out.totalEndTimeLowerBound = readFloat(record, totalEndTimeLowerBound);
  out.totalEndTimeUpperBound = readFloat(record, totalEndTimeUpperBound);
  out.runningMode = readEnum<UserOutput::Output::RunningMode>(record, runningMode,
                                                              EnumNames::runningMode,
                                                              "RunningMode");
  out.finalIntegration = readBool(record, finalIntegration);
  readOptimizer(record.child(optimizerOutput), out.optimizerOutput);
  // Integrator type and order are keys of the output record itself, unlike the optimizer's values,
  // which have a child record.
  out.integratorOutput.type = readEnum<UserOutput::IntegratorOutput::IntegratorType>(
      record, integratorType, EnumNames::integratorType, "IntegratorType");
  out.integratorOutput.order = readEnum<UserOutput::IntegratorOutput::IntegrationOrder>(
      record, integrationOrder, EnumNames::integrationOrder, "IntegrationOrder");
  out.solutionTime = readFloat(record, solutionTime);
  // Earlier solutions last, each complete with its own history (depth first).
  const unsigned count = readUnsigned(record, JsonKeys::countKey(solutionHistory));
  // With a count of 2, items 0 and 1 are read at depth + 1 and kept in document order. Each goes
  // into a local first, so a throw while reading one leaves `out` with its own fields and the
  // solutions completed before it.
  for (unsigned i = 0; i < count; ++i) {
    UserOutput::Output earlier;
    readOutput(record.child(JsonKeys::itemBesideKey(solutionHistory, i)), earlier, depth + 1);
    out.solutionHistory.push_back(std::move(earlier));
  }
}

} // namespace

void readStateOutputJson(const json& document, UserOutput::StateOutput& state,
                         const std::string& prefix)
{
  readState(Cursor(document, prefix), state);
}

void readConstraintOutputJson(const json& document, UserOutput::ConstraintOutput& constraint,
                              const std::string& prefix)
{
  readConstraint(Cursor(document, prefix), constraint);
}

void readFirstSensitivityOutputJson(const json& document,
                                    UserOutput::FirstSensitivityOutput& sensitivity,
                                    const std::string& prefix)
{
  readFirstSensitivity(Cursor(document, prefix), sensitivity);
}

void readParameterOutputJson(const json& document, UserOutput::ParameterOutput& parameter,
                             const std::string& prefix)
{
  readParameter(Cursor(document, prefix), parameter);
}

void readStageOutputJson(const json& document, UserOutput::StageOutput& stage,
                         const std::string& prefix)
{
  readStage(Cursor(document, prefix), stage);
}

void readOptimizerOutputJson(const json& document, UserOutput::OptimizerOutput& optimizer,
                             const std::string& prefix)
{
  readOptimizer(Cursor(document, prefix), optimizer);
}

// Starts the depth count at 0, so the nesting limit is measured from the record at `prefix`,
// wherever that lies in the document.
void readOutputJson(const json& document, UserOutput::Output& out, const std::string& prefix)
{
  readOutput(Cursor(document, prefix), out, 0);
}

// Parses the whole file before `out` is touched, then reads from the fixed root key K::outputRoot.
// A failed parse that throws therefore leaves `out` unchanged.
void readOutputFile(const std::string& path, UserOutput::Output& out)
{
  std::ifstream file(path);
  const json document = parseJsonDocument(file);
  readOutputJson(document, out, K::outputRoot);
}

// Forwards to readOutputFile, so the file is read as JSON whatever its extension.
void convertUserOutputFromXmlJson(std::string path, UserOutput::Output& out)
{
  readOutputFile(path, out);
}
