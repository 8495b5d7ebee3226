/*
 * Checks the JSON document written for a UserInput::Input: where each field lands, how
 * enumerations are spelled, and which inputs are refused. Most tests take the complete input from
 * reptest::makeInput(), change a few fields, write it to a string, parse that text again and look
 * at the flattened leaves. A single table of enumeration fields drives both the test of the names
 * and the test of the refusals. The refusal tests call the writer directly, because no document
 * comes out that could be parsed.
 */
#include "reporting/EnumException.hpp"
#include "reporting/InputJsonDocument.hpp"
#include "reporting/JsonFormatter.hpp"

#include "ReportingTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using nlohmann::json;
using namespace UserInput;

// Goes through the printed text instead of an in-memory tree, so a test also fails with a parse
// error when the writer emits something that is not JSON.
json parseInput(const Input& input)
{
  std::ostringstream stream;
  createPropertyTree_Input(stream, input);
  return json::parse(stream.str());
}

// Flattens the document into dotted paths that start below debug.input, for example
// "stages.stagesSize". Arrays are kept whole as one leaf, and an empty object is a leaf of its
// own.
std::map<std::string, json> inputLeaves(const Input& input)
{
  return reptest::documentLeaves(parseInput(input), "input");
}

// Compares the full input with a complete table of paths, so a field that is added to the writer
// or renamed there needs its entry here as well.
TEST(InputJsonDocument, HoldsEveryFieldAtItsKey)
{
  // A default constructed json is null. It is expected where a member is present in the document
  // but carries no value, which differs from a member that is left out.
  const json null;
  // The prefixes build on one another and follow the layout of lists: a list called parameters
  // becomes an object with the member parametersSize and one member parameters_0, parameters_1 and
  // so on for each item. That is why the list name appears twice in a path, as in
  // "parameters.parameters_0.".
  const std::string S = "stages.stages_0.";
  const std::string D = S + "integrator.duration.";
  const std::string U = S + "integrator.parameters.parameters_0.";
  const std::string G = U + "grids.grids_0.";
  const std::string C = S + "optimizer.customObjectiveInformation.";
  const std::string P = C + "surrogatePenaltyFunctionList.surrogatePenaltyFunctionList_0.";
  const std::string Q = P + "penaltyFunctionList.penaltyFunctionList_0.";
  const std::string SP =
      C + "surrogateStatePenaltyFunctionList.surrogateStatePenaltyFunctionList_0.";
  const std::string SQ = SP + "penaltyFunctionList.penaltyFunctionList_0.";
  const std::string K = S + "optimizer.constraints.constraints_0.";
  const std::string J = S + "optimizer.objective.";
  const std::string I = "integratorInput.";
  const std::string O = "optimizerInput.";
  const std::string T = O + "globalConstraints.globalConstraints_0.";
  // Brace lists of numbers turn into JSON arrays, even with one element, so {0.25} is [0.25].
  // Empty arrays have to be spelled json::array(), because empty braces would give null. Sizes are
  // compared by value, so the signedness of the literal does not matter.
  const std::map<std::string, json> expected{
      {"stages.stagesSize", 1u},
      {S + "treatObjective", false},
      {S + "mapping.fullStateMapping", true},
      {S + "mapping.stateNameMapping.stateNameMappingSize", 2u},
      {S + "mapping.stateNameMapping.stateNameMapping_0", "a|1"},
      {S + "mapping.stateNameMapping.stateNameMapping_1", "b|2"},
      {S + "eso.model", "reactor"},
      {S + "eso.initialModel", "reactorInit"},
      {S + "eso.type", "KELM"},
      {D + "name", ""},
      {D + "lowerBound", 0.5},
      {D + "upperBound", 4.0},
      {D + "lowerScaling", null},
      {D + "upperScaling", null},
      {D + "value", 2.0},
      {D + "parameterType", "DURATION"},
      {D + "parameterSensitivityType", "FULL"},
      {D + "grids.gridsSize", 0u},
      {S + "integrator.parameters.parametersSize", 1u},
      {U + "name", "u"},
      {U + "lowerBound", 0.0},
      {U + "upperBound", 1.0},
      {U + "lowerScaling", 2.0},
      {U + "upperScaling", null},
      {U + "value", 0.5},
      {U + "parameterType", "PROFILE"},
      {U + "parameterSensitivityType", "FRACTIONAL"},
      {U + "grids.gridsSize", 1u},
      {G + "numIntervals", 4u},
      {G + "pcresolution", -2},
      {G + "duration", 2.0},
      {G + "hasFreeDuration", true},
      {G + "approximationType", "PIECEWISE_LINEAR"},
      {G + "timePoints", {0.0, 0.5, 1.0}},
      {G + "values", {0.1, 0.2, 0.3}},
      {G + "lowerBounds", {0.0}},
      {G + "upperBounds", {1.0}},
      {G + "adapt.adaptType", "SWITCHING_FUNCTION"},
      {G + "adapt.maxAdaptSteps", 3u},
      {G + "adapt.adaptWave.maxRefinementLevel", 9},
      {G + "adapt.adaptWave.minRefinementLevel", 2},
      {G + "adapt.adaptWave.horRefinementDepth", 0},
      {G + "adapt.adaptWave.verRefinementDepth", 1},
      {G + "adapt.adaptWave.etres", 1e-10},
      {G + "adapt.adaptWave.epsilon", 0.5},
      {G + "adapt.swAdapt.maxRefinementLevel", 7},
      {G + "adapt.swAdapt.includeTol", 0.01},
      {S + "integrator.explicitPlotGrid", {0.25}},
      {S + "integrator.plotGridResolution", 5u},
      {J + "name", "J"},
      {J + "lowerBound", -1e300},
      {J + "upperBound", 1e300},
      {J + "lowerScaling", null},
      {J + "upperScaling", null},
      {J + "timePoint", 1.0},
      {J + "lagrangeMultiplier", 0.0},
      {J + "lagrangeMultiplierVector", json::array()},
      {J + "constraintType", "ENDPOINT"},
      {J + "excludeZero", false},
      {S + "optimizer.constraints.constraintsSize", 1u},
      {K + "name", "x"},
      {K + "lowerBound", -1.0},
      {K + "upperBound", 1.0},
      {K + "lowerScaling", null},
      {K + "upperScaling", 3.0},
      {K + "timePoint", 0.0},
      {K + "lagrangeMultiplier", 0.5},
      {K + "lagrangeMultiplierVector", {1.0, 2.0}},
      {K + "constraintType", "PATH"},
      {K + "excludeZero", true},
      {C + "penaltyFactor", 2.0},
      {C + "originalObjectiveFactor", 0.5},
      {C + "statePenaltyFactor", 3.0},
      {C + "surrogatePenaltyFunctionList.surrogatePenaltyFunctionListSize", 1u},
      {P + "name", "sp"},
      {P + "penaltyFunctionList.penaltyFunctionListSize", 1u},
      {Q + "parameterName", "u"},
      {Q + "n", 2},
      {Q + "A", {{1.0, 2.0}, {3.0, 4.0}}},
      {Q + "b", {5.0, 6.0}},
      {Q + "c", 7.0},
      {Q + "xRef", {8.0, 9.0}},
      {C + "surrogateStatePenaltyFunctionList.surrogateStatePenaltyFunctionListSize", 1u},
      {SP + "name", "ssp"},
      {SP + "timePoints", {0.5}},
      {SP + "penaltyFunctionList.penaltyFunctionListSize", 1u},
      {SQ + "parameterName", "x"},
      {SQ + "n", 1},
      {SQ + "A", json::array()},
      {SQ + "b", json::array()},
      {SQ + "c", 0.0},
      {SQ + "xRef", json::array()},
      {S + "optimizer.structureDetection.maxStructureSteps", 2u},
      {S + "optimizer.structureDetection.createContinuousGrids", true},
      {"totalEndTimeLowerBound", 1.0},
      {"totalEndTimeUpperBound", 10.0},
      {"runningMode", "MULTIPLE_SHOOTING"},
      {"finalIntegration", false},
      {"solverLibraryPaths.ipopt", "/opt/libipopt.so"},
      {"solverLibraryPaths.a.b", "x"},
      {"callback.logFullOutput", true},
      {"callback.path", "/tmp/callback"},
      {I + "integratorOptions.integratorOptionsSize", 1u},
      {I + "integratorOptions.integratorOptions_0", "relative tolerance|1e-6"},
      {I + "integratorType", "IDAS"},
      {I + "integrationOrder", "FIRST_FORWARD"},
      {I + "zoltSensitivityStrategy", "ERROR_CONTROLLED_SENSITIVITIES"},
      {I + "zoltStepControl.orderDependentDivisor", 0.1},
      {I + "zoltStepControl.orderIndependentDivisor", null},
      {I + "zoltStepControl.orderDependentSafety", null},
      {I + "zoltStepControl.orderIndependentSafety", null},
      {I + "daeInit.daeInitializationType", "FULL"},
      {I + "daeInit.linSolver.solverType", "MA28"},
      {I + "daeInit.nonLinSolver.solverType", "NLEQ1S"},
      {I + "daeInit.nonLinSolver.tolerance", 1e-8},
      {I + "daeInit.maximumErrorTolerance", 1e-9},
      {O + "optimizerOptions.optimizerOptionsSize", 1u},
      {O + "optimizerOptions.optimizerOptions_0", "tol|1e-6"},
      {O + "optimizationMode", "Maximize"},
      {O + "optimizerType", "IPOPT"},
      {O + "adaptationOptions.adaptationThreshold", 0.02},
      {O + "adaptationOptions.intermConstraintViolationTolerance", 0.2},
      {O + "adaptationOptions.numOfIntermPoints", 6u},
      {O + "adaptationOptions.adaptiveStrategy", "ADAPT_STRUCTURE"},
      {O + "globalConstraints.globalConstraintsSize", 1u},
      {T + "name", "T"},
      {T + "lowerBound", -1e300},
      {T + "upperBound", 1e300},
      {T + "lowerScaling", null},
      {T + "upperScaling", null},
      {T + "timePoint", 0.0},
      {T + "lagrangeMultiplier", 0.0},
      {T + "lagrangeMultiplierVector", json::array()},
      {T + "constraintType", "POINT"},
      {T + "excludeZero", false},
  };
  // The dotted solver key is one member: flattening shows it as "a.b" below solverLibraryPaths.
  const json document = parseInput(reptest::makeInput());
  // Looks at the document before flattening, since a nested object {"a": {"b": "x"}} would give
  // the same leaf path as the single key "a.b".
  EXPECT_EQ(document["debug"]["input"]["solverLibraryPaths"],
            (json{{"a.b", "x"}, {"ipopt", "/opt/libipopt.so"}}));
  reptest::expectLeaves(inputLeaves(reptest::makeInput()), expected);
}

TEST(InputJsonDocument, VariantsOfStagesAndMaps)
{
  // Stage 0 becomes an FMI stage and stage 1 a copy of it with another type, which lets one
  // document show both forms side by side.
  Input input = reptest::makeInput();
  input.stages[0].eso.type = FMI;
  input.stages[0].eso.relativeFmuTolerance = 1e-6;
  // The copy is taken after the tolerance is set, so stage 1 holds the same 1e-6. Its absence from
  // the document below can then only come from the type.
  input.stages.push_back(input.stages[0]);
  // 5 has no name in this enumeration. Unlike the other enumerations, the type of an eso is then
  // written as an empty string and not refused.
  input.stages[1].eso.type = static_cast<EsoType>(5);
  // The separator is allowed in a value: "x" and "y|z" give "x|y|z", and since a key cannot hold
  // the separator, the first one still marks where the key ends.
  input.stages[1].mapping.stateNameMapping = {{"x", "y|z"}};
  input.solverLibraryPaths.clear();
  input.integratorInput.integratorOptions.clear();
  auto leaves = inputLeaves(input);
  EXPECT_EQ(leaves.at("stages.stagesSize"), 2u);
  EXPECT_EQ(leaves.at("stages.stages_0.eso.type"), "FMI");
  EXPECT_EQ(leaves.at("stages.stages_0.eso.relativeFmuTolerance"), 1e-6);
  EXPECT_EQ(leaves.at("stages.stages_1.eso.type"), "");
  // The tolerance is written for the FMI type alone, although the field of this stage is set.
  EXPECT_FALSE(leaves.count("stages.stages_1.eso.relativeFmuTolerance"));
  EXPECT_EQ(leaves.at("stages.stages_1.mapping.stateNameMapping.stateNameMapping_0"), "x|y|z");
  // A cleared map of library paths stays in the document as an empty object. The option map below
  // is written as a list instead, and shows that it is empty by its size of 0.
  EXPECT_EQ(leaves.at("solverLibraryPaths"), json::object());
  EXPECT_EQ(leaves.at("integratorInput.integratorOptions.integratorOptionsSize"), 0u);
  EXPECT_FALSE(leaves.count("integratorInput.integratorOptions.integratorOptions_0"));

  input.stages.clear();
  leaves = inputLeaves(input);
  EXPECT_EQ(leaves.at("stages.stagesSize"), 0u);
  // An empty list keeps its object with the size as the sole member. The signed 0 equals the
  // unsigned one in the document, as json compares numbers by value.
  EXPECT_EQ(parseInput(input)["debug"]["input"]["stages"], (json{{"stagesSize", 0}}));
}

using EnumField = reptest::EnumField<Input>;

// Fixes the record type to Input, so a table row names just the enumeration and the accessor. Enum
// has to be given explicitly, because it cannot be deduced from a generic accessor, while Field is
// deduced from the lambda.
template <typename Enum, typename Field> auto setter(Field field)
{
  return reptest::enumSetter<Enum, Input>(field);
}

// One row per enumeration field: its leaf path, a setter, the names of its values, and the
// enumeration name that a refusal quotes, as in "4 is no member of enum ParameterType". Two
// different enumerations are called SolverType, so that name alone does not identify a field. The
// type of an eso has no row because its unknown values are written as empty text, which the
// refusal test would reject.
std::vector<EnumField> enumFields()
{
  // The paths and accessors use item 0 of each list, so the test input must hold at least one
  // stage, parameter, grid, constraint and global constraint. Without them the accessors would
  // index past the end of a vector.
  const std::string S = "stages.stages_0.";
  const std::string U = S + "integrator.parameters.parameters_0.";
  // The names of the parameter types are shared by two rows, since a stage's duration is written
  // in the same form as its parameters. The constraint types serve three rows: the objective, the
  // constraints of a stage and the global constraints.
  const std::vector<std::string> parameterTypes{"INITIAL", "TIME_INVARIANT", "PROFILE",
                                                "DURATION"};
  const std::vector<std::string> sensitivityTypes{"FULL", "FRACTIONAL", "NO"};
  const std::vector<std::string> constraintTypes{"PATH", "POINT", "ENDPOINT",
                                                 "MULTIPLE_SHOOTING"};
  using IO = IntegratorInput;
  using OI = OptimizerInput;
  // The accessors return auto& so that the setter can assign the field inside the Input it is
  // given. With a plain auto return type they would hand out a copy, and the change would never
  // reach the document.
  return {
      {"runningMode", setter<Input::RunningMode>([](Input& i) -> auto& { return i.runningMode; }),
       {"SIMULATION", "SINGLE_SHOOTING", "MULTIPLE_SHOOTING", "SENSITIVITY_INTEGRATION"},
       "RunningMode"},
      {"integratorInput.integratorType",
       setter<IO::IntegratorType>([](Input& i) -> auto& { return i.integratorInput.type; }),
       {"ZOLT", "LIMEX", "IDAS"},
       "IntegratorType"},
      {"integratorInput.integrationOrder",
       setter<IO::IntegrationOrder>([](Input& i) -> auto& { return i.integratorInput.order; }),
       {"ZEROTH", "FIRST_FORWARD", "FIRST_REVERSE", "SECOND_REVERSE"},
       "IntegrationOrder"},
      {"integratorInput.zoltSensitivityStrategy",
       setter<IO::ZoltSensitivityStrategy>(
           [](Input& i) -> auto& { return i.integratorInput.zoltSensitivityStrategy; }),
       {"NO_SENSITIVITIES", "FAST_SENSITIVITIES", "ERROR_CONTROLLED_SENSITIVITIES"},
       "ZoltSensitivityStrategy"},
      {"integratorInput.daeInit.daeInitializationType",
       setter<DaeInitializationInput::DaeInitializationType>(
           [](Input& i) -> auto& { return i.integratorInput.daeInit.type; }),
       {"NO", "FULL", "BLOCK", "FMI"},
       "DaeInitializationType"},
      {"integratorInput.daeInit.linSolver.solverType",
       setter<LinearSolverInput::SolverType>(
           [](Input& i) -> auto& { return i.integratorInput.daeInit.linSolver.type; }),
       {"MA28", "KLU"},
       "SolverType"},
      {"integratorInput.daeInit.nonLinSolver.solverType",
       setter<NonLinearSolverInput::SolverType>(
           [](Input& i) -> auto& { return i.integratorInput.daeInit.nonLinSolver.type; }),
       {"NLEQ1S", "CMINPACK"},
       "SolverType"},
      {"optimizerInput.optimizerType",
       setter<OI::OptimizerType>([](Input& i) -> auto& { return i.optimizerInput.type; }),
       {"SNOPT", "IPOPT", "UNO_IPOPT", "UNO_FILTERSQP", "NPSOL", "FILTER_SQP",
        "SENSITIVITY_INTEGRATION", "KNITRO", "SLSQP"},
       "OptimizerType"},
      {"optimizerInput.optimizationMode",
       setter<OI::OptimizationMode>(
           [](Input& i) -> auto& { return i.optimizerInput.optimizationMode; }),
       {"Minimize", "Maximize"},
       "OptimizationMode"},
      {"optimizerInput.adaptationOptions.adaptiveStrategy",
       setter<AdaptationOptions::AdaptiveStrategy>(
           [](Input& i) -> auto& { return i.optimizerInput.adaptationOptions.adaptStrategy; }),
       {"NOADAPTATION", "ADAPTATION", "STRUCTURE_DETECTION", "ADAPT_STRUCTURE"},
       "AdaptiveStrategy"},
      {U + "parameterType",
       setter<ParameterInput::ParameterType>(
           [](Input& i) -> auto& { return i.stages[0].integrator.parameters[0].paramType; }),
       parameterTypes, "ParameterType"},
      {S + "integrator.duration.parameterType",
       setter<ParameterInput::ParameterType>(
           [](Input& i) -> auto& { return i.stages[0].integrator.duration.paramType; }),
       parameterTypes, "ParameterType"},
      {U + "parameterSensitivityType",
       setter<ParameterInput::ParameterSensitivityType>(
           [](Input& i) -> auto& { return i.stages[0].integrator.parameters[0].sensType; }),
       sensitivityTypes, "ParameterSensitivityType"},
      {U + "grids.grids_0.approximationType",
       setter<ParameterGridInput::ApproximationType>(
           [](Input& i) -> auto& { return i.stages[0].integrator.parameters[0].grids[0].type; }),
       {"PIECEWISE_CONSTANT", "PIECEWISE_LINEAR"},
       "ApproximationType"},
      {U + "grids.grids_0.adapt.adaptType",
       setter<AdaptationInput::AdaptationType>([](Input& i) -> auto& {
         // Both this field and the path above it go four lists and records deep, so they have to
         // be changed together when the nesting changes.
         return i.stages[0].integrator.parameters[0].grids[0].adapt.adaptType;
       }),
       {"WAVELET", "SWITCHING_FUNCTION"},
       "AdaptationType"},
      {S + "optimizer.objective.constraintType",
       setter<ConstraintInput::ConstraintType>(
           [](Input& i) -> auto& { return i.stages[0].optimizer.objective.type; }),
       constraintTypes, "ConstraintType"},
      {S + "optimizer.constraints.constraints_0.constraintType",
       setter<ConstraintInput::ConstraintType>(
           [](Input& i) -> auto& { return i.stages[0].optimizer.constraints[0].type; }),
       constraintTypes, "ConstraintType"},
      {"optimizerInput.globalConstraints.globalConstraints_0.constraintType",
       setter<ConstraintInput::ConstraintType>(
           [](Input& i) -> auto& { return i.optimizerInput.globalConstraints[0].type; }),
       constraintTypes, "ConstraintType"},
  };
}

// The table covers the enumerations that refuse unknown values. The loop below adds the type of an
// eso, which has its own rule for them.
TEST(InputJsonDocument, WritesEnumerationsByName)
{
  reptest::expectEnumerationNames(enumFields(), reptest::makeInput, inputLeaves);
  // Entries 0 to 2 are the named types. Entry 3 is the first value past them, and entry 4 stands
  // for the value -1, so both sides of the valid range are checked.
  const std::vector<std::string> esoNames{"KELM", "KELM2", "FMI", "", ""};
  for (int value = 0; value < 5; ++value) {
    Input input = reptest::makeInput();
    // Maps the loop value 4 to -1 and passes the others on unchanged, which keeps the loop value
    // usable as the index of the expected name.
    input.stages[0].eso.type = static_cast<EsoType>(value == 4 ? -1 : value);
    EXPECT_EQ(inputLeaves(input).at("stages.stages_0.eso.type"), esoNames[value]);
  }
}

// Uses the same table as the test of the names, so a new row is checked for refusal too. The
// lambda leaves out the parsing, because the writer has to throw before there is a document.
TEST(InputJsonDocument, RefusesValuesOutsideAnEnumeration)
{
  reptest::expectEnumerationRefusals<EnumException>(
      enumFields(), reptest::makeInput,
      [](std::ostream& stream, const Input& input) { createPropertyTree_Input(stream, input); });
}

// Map entries are written as "key|value", so a separator inside a key would make the text
// ambiguous: "a|b" with "c" would read the same as "a" with "b|c". Such keys are refused with an
// error that names the map.
TEST(InputJsonDocument, RefusesMapKeysHoldingTheSeparator)
{
  struct Case
  {
    // Adds one bad key to an otherwise valid input, so the refusal can have no other cause.
    std::function<void(Input&)> spoil;
    // The path as the error message gives it. It starts at the document root, with debug.input,
    // unlike the leaf paths in the other tests.
    std::string map;
  };
  const std::vector<Case> cases = {
      {[](Input& i) { i.integratorInput.integratorOptions["a|b"] = "c"; }, "debug.input.integratorInput.integratorOptions"},
      {[](Input& i) { i.optimizerInput.optimizerOptions["tol|x"] = "1"; }, "debug.input.optimizerInput.optimizerOptions"},
      {[](Input& i) { i.stages[0].mapping.stateNameMapping["|"] = "y"; },
       "debug.input.stages.stages_0.mapping.stateNameMapping"},
  };
  for (const Case& c : cases) {
    Input input = reptest::makeInput();
    c.spoil(input);
    // Declared outside the try block so that its content can still be examined after the
    // exception.
    std::ostringstream stream;
    try {
      createPropertyTree_Input(stream, input);
      // Reached only if the writer returned normally, which would otherwise let the case pass
      // without a check of the message.
      ADD_FAILURE() << c.map << ": not refused";
    } catch (const std::invalid_argument& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("of the map " + c.map + " holds"), std::string::npos) << message;
      // A reverse search limited to position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(message.rfind("The key \"", 0), 0u) << message;
    }
    // A refused input must not leave part of a document in the caller's stream.
    EXPECT_EQ(stream.str(), "") << c.map;
  }
}

// Plants two invalid values and uses the error to learn the order: the writer stops at the first
// one it meets. The 4 in stage 0 must be reported, not the 7 in runningMode, although runningMode
// is the outer field.
TEST(InputJsonDocument, StagesAreWrittenBeforeTheRestOfTheInput)
{
  Input input = reptest::makeInput();
  input.runningMode = static_cast<Input::RunningMode>(7);
  input.stages[0].integrator.parameters[0].paramType =
      static_cast<ParameterInput::ParameterType>(4);
  EXPECT_THROW(
      {
        try {
          JsonInputFormatter(input).toString();
        } catch (const EnumException& error) {
          EXPECT_STREQ(error.what(), "4 is no member of enum ParameterType");
          // Rethrown for the surrounding EXPECT_THROW, which would report a missing exception if
          // the handler swallowed it here.
          throw;
        }
      },
      EnumException);
}

// Calls the writers of single records directly, with prefixes that share the key "root". The
// second call must add its record beside the first and not replace the common parent.
TEST(InputJsonDocument, RecordWritersPutTheirKeysUnderThePrefix)
{
  json tree;
  ConstraintInput constraint("g", ConstraintInput::MULTIPLE_SHOOTING);
  createPropertyTree_ConstraintInput(tree, constraint, "root.k");
  createPropertyTree_QuadraticPenaltyFunction(tree, QuadraticPenaltyFunction("p", 3), "root.q");
  EXPECT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree["root"]["k"]["constraintType"], "MULTIPLE_SHOOTING");
  EXPECT_EQ(tree["root"]["q"]["n"], 3);
  // The ten members are those listed for a constraint in the table of all fields, and the six
  // below are those of a penalty function. A new member of either record changes these counts.
  EXPECT_EQ(tree["root"]["k"].size(), 10u);
  EXPECT_EQ(tree["root"]["q"].size(), 6u);
}

} // namespace
