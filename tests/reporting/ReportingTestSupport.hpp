/*
 * Gives the reporting tests their sample records and the checks they share. makeInput and
 * makeOutput build records on top of makeStageInput and makeStageOutput, with values chosen to be
 * told apart in a document. The flattening helpers turn a nested document into a map from dotted
 * path to leaf, which expectLeaves compares in both directions. An EnumField table feeds the two
 * enumeration checks, which build a new record for each value they try. Expected texts in the
 * tests repeat the fixture values, so a change here has to be made there as well.
 */
#pragma once

// Fixtures and helpers shared by the reporting tests.

#include "foundation/OutputChannel.hpp"
#include "records/UserInput.hpp"
#include "records/UserOutput.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace reptest
{

using nlohmann::json;

// Everything printed to it, whatever the level.
class RecordingChannel : public OutputChannel
{
public:
  using OutputChannel::print;
  // Overriding one print would hide the other overloads of the base class, which the
  // using-declaration keeps visible. Texts are appended without a mark between them, so several
  // messages read as one string.
  void print(const std::string& text) override { received += text; }
  // Nothing is buffered: the text is already in received when print returns.
  void flush() override {}

  std::string received;
};

// Every leaf of a parsed document by its dotted path; an empty object counts as a leaf.
inline void flatten(const json& value, const std::string& path, std::map<std::string, json>& leaves)
{
  // Arrays are not entered and become one leaf with all their elements. An empty object must be
  // stored here as well, because the loop would visit nothing and it would vanish from the result.
  if (value.is_object() && !value.empty()) {
    for (const auto& [key, member] : value.items()) {
      // The top level has an empty path, and the test for it avoids a leading dot: "a" and then
      // "b" give "a.b", not ".a.b".
      flatten(member, path.empty() ? key : path + "." + key, leaves);
    }
  } else {
    leaves[path] = value;
  }
}

// A document that is itself a scalar, an array or an empty object gives a single leaf under the
// empty path.
inline std::map<std::string, json> flatten(const json& document)
{
  std::map<std::string, json> leaves;
  flatten(document, "", leaves);
  return leaves;
}

// Equal values of the same kind at the same paths, and no others: 1 and 1.0 differ.
inline void expectLeaves(const std::map<std::string, json>& actual,
                         const std::map<std::string, json>& expected)
{
  // The first pass finds missing and differing leaves, the second those that nobody expected. All
  // differences are reported in one run, since no check here stops the test.
  for (const auto& [path, value] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end()) {
      ADD_FAILURE() << "missing " << path;
      // found is the end iterator here and must not be dereferenced by the checks below.
      continue;
    }
    EXPECT_EQ(found->second, value) << path;
    // The == of nlohmann::json compares numbers by value across kinds, so 1 == 1.0 holds. This
    // extra check separates them; signed and unsigned integers still count as equal.
    EXPECT_EQ(found->second.is_number_float(), value.is_number_float()) << path;
  }
  for (const auto& [path, value] : actual) {
    EXPECT_TRUE(expected.count(path)) << "unexpected " << path << " = " << value;
  }
}

// The leaves below debug.<root> of a document that holds nothing else.
inline std::map<std::string, json> documentLeaves(const json& document, const std::string& root)
{
  // EXPECT is used because ASSERT needs a function that returns void. If "debug" or the root key
  // is missing, at throws and ends the test.
  EXPECT_EQ(document.size(), 1u);
  EXPECT_EQ(document.at("debug").size(), 1u);
  return flatten(document.at("debug").at(root));
}

// One enumeration field of a record: its document path, how to set it to a value, the names of
// its values in order and the enumeration named when a value is refused.
template <typename Record> struct EnumField
{
  std::string path;
  // Takes an int rather than the enumeration, so one type fits all fields and values outside the
  // enumeration can be set.
  std::function<void(Record&, int)> set;
  std::vector<std::string> names;
  // The text after "is no member of enum " in the exception message, which need not be the plain
  // type name.
  std::string enumeration;
};

// Setter of the enumeration field that `field` selects.
template <typename Enum, typename Record, typename Field>
std::function<void(Record&, int)> enumSetter(Field field)
{
  // The selector is captured by value because the returned function outlives this call. It has to
  // return a reference into the record for the assignment to take effect.
  return [field](Record& record, int value) { field(record) = static_cast<Enum>(value); };
}

// Every value of every field is written by its name at the field's path.
template <typename Record, typename Make, typename Leaves>
void expectEnumerationNames(const std::vector<EnumField<Record>>& fields, Make make, Leaves leaves)
{
  for (const EnumField<Record>& field : fields) {
    for (std::size_t value = 0; value < field.names.size(); ++value) {
      // A new record for each value keeps one setting from influencing the next.
      Record record = make();
      field.set(record, static_cast<int>(value));
      // A path that is not in the document makes at throw, which ends the test instead of
      // reporting a mismatch.
      EXPECT_EQ(leaves(record).at(field.path), field.names[value]) << field.path;
    }
  }
}

// The values just above and below every field's enumeration make `print` throw EnumException
// with the refusal text, before anything reaches the stream.
template <typename Exception, typename Record, typename Make, typename Print>
void expectEnumerationRefusals(const std::vector<EnumField<Record>>& fields, Make make, Print print)
{
  for (const EnumField<Record>& field : fields) {
    // With four names the tried values are 4 and -1, the nearest neighbours on both sides of the
    // valid range 0 to 3.
    for (const int value : {static_cast<int>(field.names.size()), -1}) {
      Record record = make();
      field.set(record, value);
      std::ostringstream stream;
      try {
        print(stream, record);
        // Reached when print returns normally, which means the bad value was written.
        ADD_FAILURE() << field.path << " accepted " << value;
      } catch (const Exception& error) {
        // For runningMode and the value 4 the text is "4 is no member of enum RunningMode". An
        // exception of another type is not caught here and fails the test.
        EXPECT_EQ(error.what(),
                  std::to_string(value) + " is no member of enum " + field.enumeration);
      }
      // Also runs after a refusal, so a document that was partly printed before the exception is
      // noticed.
      EXPECT_EQ(stream.str(), "") << field.path;
    }
  }
}

inline std::string readFile(const std::string& path)
{
  // Binary mode keeps line ends as they are in the file, which the byte comparison needs on
  // Windows. A file that cannot be opened yields an empty string.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A stage of kind KELM with one profile control, one constraint and one penalty function of each
// kind.
inline UserInput::StageInput makeStageInput()
{
  using namespace UserInput;
  ParameterInput duration("", ParameterInput::DURATION, ParameterInput::FULL);
  duration.lowerBound = 0.5;
  duration.upperBound = 4.0;
  duration.value = 2.0;

  ParameterInput control("u", ParameterInput::PROFILE, ParameterInput::FRACTIONAL);
  control.lowerBound = 0.0;
  control.upperBound = 1.0;
  control.lowerScaling = 2.0;
  control.value = 0.5;
  ParameterGridInput grid(4, ParameterGridInput::PIECEWISE_LINEAR);
  grid.pcresolution = -2;
  grid.timePoints = {0.0, 0.5, 1.0};
  grid.values = {0.1, 0.2, 0.3};
  grid.lowerBounds = {0.0};
  grid.upperBounds = {1.0};
  grid.duration = 2.0;
  grid.hasFreeDuration = true;
  grid.adapt.adaptType = AdaptationInput::SWITCHING_FUNCTION;
  grid.adapt.maxAdaptSteps = 3;
  grid.adapt.adaptWave = {9, 2, 0, 1, 1e-10, 0.5};
  grid.adapt.swAdapt = {7, 0.01};
  // push_back stores a copy, so the grid must be complete by now; later changes to the local would
  // not reach the control.
  control.grids.push_back(grid);

  IntegratorStageInput integrator(duration, {control});
  integrator.plotGridResolution = 5;
  integrator.explicitPlotGrid = {0.25};

  ConstraintInput objective("J", ConstraintInput::ENDPOINT);
  objective.timePoint = 1.0;
  ConstraintInput constraint("x", ConstraintInput::PATH);
  constraint.lowerBound = -1.0;
  constraint.upperBound = 1.0;
  constraint.upperScaling = 3.0;
  constraint.lagrangeMultiplier = 0.5;
  constraint.lagrangeMultiplierVector = {1.0, 2.0};
  constraint.excludeZero = true;
  OptimizerStageInput optimizer(objective, {constraint});
  optimizer.structureDetection = {2, true};
  // A reference, so the assignments below change the optimizer itself and have to come before it
  // is passed to the stage.
  CustomObjectiveInput& custom = optimizer.customObjectiveInformation;
  custom.originalObjectiveFactor = 0.5;
  custom.penaltyFactor = 2.0;
  custom.statePenaltyFactor = 3.0;
  QuadraticPenaltyFunction quadratic("u", 2);
  // The numbers from 1.0 to 9.0 are all different, so swapped fields or elements would show in a
  // document.
  quadratic.A = {{1.0, 2.0}, {3.0, 4.0}};
  quadratic.b = {5.0, 6.0};
  quadratic.c = 7.0;
  quadratic.xRef = {8.0, 9.0};
  // emplace_back cannot deduce a type from a bare braced list, so the vector is spelled out and
  // its element type follows from the argument.
  custom.surrogatePenaltyFunctionList.emplace_back("sp", std::vector{quadratic});
  QuadraticPenaltyFunction statePenalty("x", 1);
  custom.surrogateStatePenaltyFunctionList.emplace_back("ssp", std::vector{0.5},
                                                        std::vector{statePenalty});

  EsoInput eso("reactor", KELM);
  eso.initialModel = "reactorInit";
  StageInput stage(eso, integrator, optimizer, false);
  // The mapping is set on the finished stage because the constructor call above does not include
  // it.
  stage.mapping.fullStateMapping = true;
  stage.mapping.stateNameMapping = {{"b", "2"}, {"a", "1"}};
  return stage;
}

inline UserInput::Input makeInput()
{
  using namespace UserInput;
  Input input({makeStageInput()}, Input::MULTIPLE_SHOOTING);
  input.totalEndTimeLowerBound = 1.0;
  input.totalEndTimeUpperBound = 10.0;
  input.finalIntegration = false;
  // The key "a.b" contains the character that joins the steps of a document path, and so exercises
  // keys that must not be split.
  input.solverLibraryPaths = {{"ipopt", "/opt/libipopt.so"}, {"a.b", "x"}};
  input.callback = {true, "/tmp/callback"};
  IntegratorInput& integrator = input.integratorInput;
  integrator.integratorOptions = {{"relative tolerance", "1e-6"}};
  integrator.zoltStepControl.orderDependentDivisor = 0.1;
  integrator.zoltSensitivityStrategy = IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES;
  integrator.type = IntegratorInput::IDAS;
  integrator.order = IntegratorInput::FIRST_FORWARD;
  integrator.daeInit.type = DaeInitializationInput::FULL;
  integrator.daeInit.linSolver.type = LinearSolverInput::MA28;
  integrator.daeInit.nonLinSolver = {NonLinearSolverInput::NLEQ1S, 1e-8};
  integrator.daeInit.maximumErrorTolerance = 1e-9;
  OptimizerInput& optimizer = input.optimizerInput;
  optimizer.optimizerOptions = {{"tol", "1e-6"}};
  optimizer.type = OptimizerInput::IPOPT;
  optimizer.globalConstraints.emplace_back("T", ConstraintInput::POINT);
  optimizer.adaptationOptions = {0.02, 0.2, 6, AdaptationOptions::ADAPT_STRUCTURE};
  optimizer.optimizationMode = OptimizerInput::MAXIMIZE;
  return input;
}

// A stage with one duration, one control with a sensitivity block, one state, one adjoint, an
// objective, a custom objective and one nonlinear constraint.
inline UserOutput::StageOutput makeStageOutput()
{
  using namespace UserOutput;
  // Fields not assigned below keep their defaults, and the expected document relies on them: the
  // duration stays an optimization parameter with an upper bound of 1e300 and unset scalings.
  StageOutput stage;
  stage.treatObjective = false;
  // The separator is allowed in the value. Putting it into the key would make the whole document
  // unwritable.
  stage.mapping.stateNameMapping = {{"x", "y|z"}};
  stage.eso = {"reactor", FMI, 1e-6};

  ParameterOutput duration;
  duration.paramType = ParameterOutput::DURATION;
  duration.value = 2.0;
  duration.lowerBound = 1.0;
  duration.lagrangeMultiplier = -0.25;
  stage.integrator.durations.push_back(duration);

  ParameterOutput control;
  control.name = "u";
  control.isOptimizationParameter = false;
  control.lowerBound = 0.0;
  control.upperBound = 1.0;
  control.upperScaling = 4.0;
  control.value = 0.5;
  control.sensType = ParameterOutput::FRACTIONAL;
  ParameterGridOutput grid;
  grid.numIntervals = 2;
  grid.timePoints = {0.0, 0.5, 1.0};
  grid.values = {1.0, 2.0};
  grid.lowerBounds = {0.0, 0.0};
  grid.upperBounds = {1.0, 1.0};
  grid.lagrangeMultipliers = {0.125};
  grid.isFixed = true;
  grid.duration = 2.0;
  grid.hasFreeDuration = true;
  grid.type = ParameterGridOutput::PIECEWISE_LINEAR;
  FirstSensitivityOutput sensitivity;
  // Negative keys and values show that signs survive, and that -1 is placed before 2.
  sensitivity.mapParamsCols = {{-1, 3}, {2, -4}};
  sensitivity.mapConstrRows = {{"x", -2}};
  // The second row is empty and must still be written, as an empty array under its own index.
  sensitivity.values = {{0.5, 1.5}, {}};
  // The nested record is built from the inside out, because each push_back copies what is complete
  // at that moment: sensitivity into grid, grid into control, control into stage.
  grid.firstSensitivities.push_back(sensitivity);
  control.grids.push_back(grid);
  stage.integrator.parameters.push_back(control);

  stage.integrator.states.push_back({"x", 3, {{0.0, 1.0}, {1.0, 2.0}}});
  stage.integrator.adjoints.push_back({{0.0}, {7.0}});
  stage.integrator.adjoints2ndOrder = {{1.0}, {8.0}};
  stage.stageGrid = {0.0, 1.0};

  stage.optimizer.objective.name = "J";
  stage.optimizer.objective.type = ConstraintOutput::ENDPOINT;
  // The braces fill time points, values and multipliers by position. The empty multipliers are
  // written as [] and not left out.
  stage.optimizer.objective.grids.push_back({{1.0}, {2.0}, {}});
  CustomObjectiveOutput custom;
  custom.name = "penalty";
  custom.value = 0.75;
  // The other two containers stay empty, so the document shows their sizes as 0.
  custom.firstSensitivity.mapConstrRows = {{"p", 1}};
  stage.optimizer.customObjectives.push_back(custom);
  ConstraintOutput constraint;
  constraint.name = "c";
  constraint.lowerBound = 0.0;
  constraint.lowerScaling = 2.0;
  constraint.grids.push_back({{0.5}, {0.25}, {0.0625}});
  stage.optimizer.nonlinearConstraints.push_back(constraint);
  return stage;
}

inline UserOutput::Output makeOutput()
{
  using namespace UserOutput;
  // The history stays empty, and tests that need one add their own entries.
  Output output;
  output.stages.push_back(makeStageOutput());
  output.totalEndTimeUpperBound = 5.0;
  output.solutionTime = 1.5;
  output.finalIntegration = false;
  output.runningMode = Output::SIMULATION;
  output.integratorOutput = {IntegratorOutput::IDAS, IntegratorOutput::FIRST_REVERSE};
  OptimizerOutput& optimizer = output.optimizerOutput;
  optimizer.type = OptimizerOutput::SLSQP;
  optimizer.resultFlag = OptimizerOutput::OK;
  // No grid is added, so this constraint covers a grid count of 0 beside the stage constraint with
  // one grid.
  ConstraintOutput global;
  global.name = "T";
  global.type = ConstraintOutput::POINT;
  optimizer.globalConstraints.push_back(global);
  optimizer.objVal = 3.5;
  optimizer.intermConstrVio = 1e-7;
  optimizer.secondOrder.indicesHessian = {{"p", 0}, {"q", -1}};
  // The three matrices have one, one and two rows, so the counts and row indices are covered for
  // both lengths.
  optimizer.secondOrder.values = {{1.0, 2.0}};
  optimizer.secondOrder.constParamHessian = {{3.0}};
  optimizer.secondOrder.compositeAdjoints = {{4.0}, {5.0}};
  return output;
}

} // namespace reptest
