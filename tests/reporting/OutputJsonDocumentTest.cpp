/*
 * Checks how a UserOutput record is turned into a JSON document and which records are refused. The
 * shared makeOutput fixture is changed in a few fields, written through createPropertyTree_Output,
 * and compared as a map from dotted path to leaf value. One table of enumeration fields drives
 * both the accepted names and the refused values. The stream form of the writer leaves its stream
 * empty on failure, while the form that fills a json tree keeps what it wrote before the
 * exception. The closing tests send formatters through a Logger to recording channels.
 */
#include "foundation/Logger.hpp"
#include "reporting/EnumException.hpp"
#include "reporting/InputJsonDocument.hpp"
#include "reporting/JsonFormatter.hpp"
#include "reporting/OutputJsonDocument.hpp"

#include "ReportingTestSupport.hpp"
#include "foundation/FoundationTestHelpers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using nlohmann::json;
using namespace UserOutput;

// Goes through text rather than the json overload, so number formatting is covered as well: a
// double 2.0 must be printed in a form that parses back as a floating-point number. json::parse
// throws on malformed text, which fails the calling test.
json parseOutput(const Output& output)
{
  std::ostringstream stream;
  createPropertyTree_Output(stream, output);
  return json::parse(stream.str());
}

// The returned paths start below debug.output, so a test looks up "runningMode" and not
// "debug.output.runningMode". documentLeaves also checks that nothing else lies beside these two
// levels.
std::map<std::string, json> outputLeaves(const Output& output)
{
  return reptest::documentLeaves(parseOutput(output), "output");
}

TEST(OutputJsonDocument, HoldsEveryFieldAtItsKey)
{
  // A scaling that the fixture leaves unset is expected as JSON null, not as a missing key.
  const json null;
  // Arrays are compared whole as one leaf, so a list of numbers without elements must appear as []
  // and not as null or an empty object.
  const json empty = json::array();
  // The prefixes build on one another and follow the layout of lists of records: an object holding
  // a count "<name>Size" beside members "<name>_0", "<name>_1" and so on.
  const std::string S = "stages.stages_0.";
  const std::string D = S + "integrator.durations.durations_0.";
  const std::string U = S + "integrator.parameters.parameters_0.";
  const std::string G = U + "grids.grids_0.";
  const std::string F = G + "firstSensitivities.firstSensitivities_0.";
  const std::string X = S + "integrator.states.states_0.";
  const std::string J = S + "optimizer.objective.";
  const std::string CO = S + "optimizer.customObjectives.customObjectives_0.";
  const std::string N = S + "optimizer.nonlinearConstraints.nonlinearConstraints_0.";
  const std::string O = "optimizerOutput.";
  const std::string T = O + "globalConstraints.globalConstraints_0.";
  const std::string H = O + "secondOrder.";
  // Map entries are strings of key, separator and value, numbered in key order: {-1, 3} and {2,
  // -4} become "-1|3" and "2|-4". The separator may occur in a value, so x mapped to "y|z" reads
  // "x|y|z". Fields that makeOutput leaves alone appear with their defaults, such as 1e300 for the
  // upper bound of the duration.
  const std::map<std::string, json> expected{
      {"stages.stagesSize", 1u},
      {S + "treatObjective", false},
      {S + "mapping.fullStateMapping", false},
      {S + "mapping.stateNameMapping.stateNameMappingSize", 1u},
      {S + "mapping.stateNameMapping.stateNameMapping_0", "x|y|z"},
      {S + "eso.model", "reactor"},
      {S + "eso.relativeFmuTolerance", 1e-6},
      {S + "eso.type", "FMI"},
      {S + "integrator.durations.durationsSize", 1u},
      {D + "name", ""},
      {D + "isOptimizationParameter", true},
      {D + "lowerBound", 1.0},
      {D + "upperBound", 1e300},
      {D + "lowerScaling", null},
      {D + "upperScaling", null},
      {D + "value", 2.0},
      {D + "parameterType", "DURATION"},
      {D + "parameterSensitivityType", "FULL"},
      {D + "lagrangeMultiplier", -0.25},
      {D + "grids.gridsSize", 0u},
      {S + "integrator.parameters.parametersSize", 1u},
      {U + "name", "u"},
      {U + "isOptimizationParameter", false},
      {U + "lowerBound", 0.0},
      {U + "upperBound", 1.0},
      {U + "lowerScaling", null},
      {U + "upperScaling", 4.0},
      {U + "value", 0.5},
      {U + "parameterType", "PROFILE"},
      {U + "parameterSensitivityType", "FRACTIONAL"},
      {U + "lagrangeMultiplier", 0.0},
      {U + "grids.gridsSize", 1u},
      {G + "numIntervals", 2u},
      {G + "duration", 2.0},
      {G + "hasFreeDuration", true},
      {G + "isFixed", true},
      {G + "approximationType", "PIECEWISE_LINEAR"},
      {G + "timePoints", {0.0, 0.5, 1.0}},
      {G + "values", {1.0, 2.0}},
      {G + "lowerBounds", {0.0, 0.0}},
      {G + "upperBounds", {1.0, 1.0}},
      {G + "lagrangeMultiplier", {0.125}},
      {G + "firstSensitivities.firstSensitivitiesSize", 1u},
      {F + "mapParamsCols.mapParamsColsSize", 2u},
      {F + "mapParamsCols.mapParamsCols_0", "-1|3"},
      {F + "mapParamsCols.mapParamsCols_1", "2|-4"},
      {F + "mapConstrRows.mapConstrRowsSize", 1u},
      {F + "mapConstrRows.mapConstrRows_0", "x|-2"},
      {F + "values.valuesSize", 2u},
      {F + "values.values_0", {0.5, 1.5}},
      {F + "values.values_1", empty},
      {S + "integrator.states.statesSize", 1u},
      {X + "name", "x"},
      {X + "esoIndex", 3},
      {X + "grid.timePoints", {0.0, 1.0}},
      {X + "grid.values", {1.0, 2.0}},
      {S + "integrator.adjoints.adjointsSize", 1u},
      {S + "integrator.adjoints.adjoints_0.timePoints", {0.0}},
      {S + "integrator.adjoints.adjoints_0.values", {7.0}},
      {S + "integrator.adjoints2ndOrder.timePoints", {1.0}},
      {S + "integrator.adjoints2ndOrder.values", {8.0}},
      {S + "stageGrid", {0.0, 1.0}},
      {J + "name", "J"},
      {J + "lowerBound", -1e300},
      {J + "upperBound", 1e300},
      {J + "lowerScaling", null},
      {J + "upperScaling", null},
      {J + "constraintType", "ENDPOINT"},
      {J + "grids.gridsSize", 1u},
      {J + "grids.grids_0.timePoints", {1.0}},
      {J + "grids.grids_0.values", {2.0}},
      {J + "grids.grids_0.lagrangeMultiplier", empty},
      {S + "optimizer.customObjectives.customObjectivesSize", 1u},
      {CO + "name", "penalty"},
      {CO + "value", 0.75},
      {CO + "firstSensitivity.mapParamsCols.mapParamsColsSize", 0u},
      {CO + "firstSensitivity.mapConstrRows.mapConstrRowsSize", 1u},
      {CO + "firstSensitivity.mapConstrRows.mapConstrRows_0", "p|1"},
      {CO + "firstSensitivity.values.valuesSize", 0u},
      {S + "optimizer.nonlinearConstraints.nonlinearConstraintsSize", 1u},
      {N + "name", "c"},
      {N + "lowerBound", 0.0},
      {N + "upperBound", 1e300},
      {N + "lowerScaling", 2.0},
      {N + "upperScaling", null},
      {N + "constraintType", "PATH"},
      {N + "grids.gridsSize", 1u},
      {N + "grids.grids_0.timePoints", {0.5}},
      {N + "grids.grids_0.values", {0.25}},
      {N + "grids.grids_0.lagrangeMultiplier", {0.0625}},
      {S + "optimizer.linearConstraints.linearConstraintsSize", 0u},
      {"totalEndTimeLowerBound", -1e300},
      {"totalEndTimeUpperBound", 5.0},
      {"runningMode", "SIMULATION"},
      {"finalIntegration", false},
      {"integratorOutput.integratorType", "IDAS"},
      {"integratorOutput.integrationOrder", "FIRST_REVERSE"},
      {"solutionTime", 1.5},
      {O + "optimizerType", "SLSQP"},
      {O + "globalConstraints.globalConstraintsSize", 1u},
      {T + "name", "T"},
      {T + "lowerBound", -1e300},
      {T + "upperBound", 1e300},
      {T + "lowerScaling", null},
      {T + "upperScaling", null},
      {T + "constraintType", "POINT"},
      {T + "grids.gridsSize", 0u},
      {O + "linearConstraints.linearConstraintsSize", 0u},
      {O + "objVal", 3.5},
      {O + "resultFlag", "OK"},
      {O + "intermConstrVio", 1e-7},
      {H + "indicesHessian.indicesHessianSize", 2u},
      {H + "indicesHessian.indicesHessian_0", "p|0"},
      {H + "indicesHessian.indicesHessian_1", "q|-1"},
      {H + "values.valuesSize", 1u},
      {H + "values.values_0", {1.0, 2.0}},
      {H + "constParamHessian.constParamHessianSize", 1u},
      {H + "constParamHessian.constParamHessian_0", {3.0}},
      {H + "compositeAdjoints.compositeAdjointsSize", 2u},
      {H + "compositeAdjoints.compositeAdjoints_0", {4.0}},
      {H + "compositeAdjoints.compositeAdjoints_1", {5.0}},
      {"solutionHistory.solutionHistorySize", 0u},
  };
  // The comparison runs in both directions, so a field added to the writer fails here until the
  // table lists it. The kind of number counts too: sizes are integers, bounds are floating-point.
  reptest::expectLeaves(outputLeaves(reptest::makeOutput()), expected);
}

TEST(OutputJsonDocument, HistoryEntriesLieBesideTheirCount)
{
  Output output = reptest::makeOutput();
  Output first = reptest::makeOutput();
  first.stages[0].integrator.states[0].name = "first";
  // Gives the entry a history of its own, which shows that nesting is written recursively and not
  // just one level deep.
  first.solutionHistory = {Output()};
  output.solutionHistory = {first, Output()};
  const json document = parseOutput(output);
  const json& root = document["debug"]["output"];
  // The object under "solutionHistory" holds the count and nothing else; the entries are its
  // siblings. The extra parentheses are needed because the preprocessor would split the macro
  // argument at the comma inside the braces.
  EXPECT_EQ(root["solutionHistory"], (json{{"solutionHistorySize", 2}}));
  EXPECT_EQ(root["solutionHistory_0"]["stages"]["stages_0"]["integrator"]["states"]["states_0"]
                ["name"],
            "first");
  EXPECT_EQ(root["solutionHistory_0"]["solutionHistory"]["solutionHistorySize"], 1);
  EXPECT_TRUE(root["solutionHistory_0"].contains("solutionHistory_0"));
  // A default Output still writes its stage count, as 0, so a reader finds the key even when there
  // are no stages.
  EXPECT_EQ(root["solutionHistory_1"]["stages"]["stagesSize"], 0);
  EXPECT_FALSE(root.contains("solutionHistory_2"));

  // Each entry holds exactly the document of its own output.
  json entry;
  // Writes the same record into a json value under another root key. The parsed text and the tree
  // built in memory must then be equal, although one of them went through printing and parsing.
  createPropertyTree_Output(entry, first, "e");
  EXPECT_EQ(root["solutionHistory_0"], entry["e"]);
}

TEST(OutputJsonDocument, KeepsWhatTheTreeHeldAndThePartWrittenBeforeAnError)
{
  // The tree already has a member, so the test can tell adding to a tree from replacing it.
  json tree{{"other", 1}};
  Output output = reptest::makeOutput();
  output.runningMode = static_cast<Output::RunningMode>(-1);
  // The dotted path "a.b" becomes two nested objects, created on the way. The exception comes
  // after the first fields have been stored, and the tree is not rolled back.
  EXPECT_THROW(createPropertyTree_Output(tree, output, "a.b"), EnumException);
  EXPECT_EQ(tree["other"], 1);
  // Stages come first and are complete; the running mode and everything after it are missing.
  EXPECT_EQ(tree["a"]["b"]["stages"]["stagesSize"], 1);
  // On this non-const tree, operator[] would insert null for a missing key. The comparison with
  // 5.0 would then fail, so the check still holds.
  EXPECT_EQ(tree["a"]["b"]["totalEndTimeUpperBound"], 5.0);
  // contains is used for the absent keys because it does not create them, as operator[] would.
  EXPECT_FALSE(tree["a"]["b"].contains("runningMode"));
  EXPECT_FALSE(tree["a"]["b"].contains("optimizerOutput"));
}

TEST(OutputJsonDocument, CompiledModelsHaveNoFmuTolerance)
{
  Output output = reptest::makeOutput();
  // The argument refers into the vector that grows. std::vector::push_back has to cope with this
  // even when it reallocates, so no temporary copy is needed.
  output.stages.push_back(output.stages[0]);
  output.stages.push_back(output.stages[0]);
  // The fixture's tolerance of 1e-6 stays set in all three stages. Its absence from the document
  // therefore depends on the type alone, not on the value.
  output.stages[0].eso.type = KELM;
  output.stages[1].eso.type = KELM2;
  // Value 3 is written with an empty name instead of raising EnumException. The field therefore
  // does not fit into outputEnumFields, whose fields must refuse values outside their names.
  output.stages[2].eso.type = static_cast<EsoType>(3);
  const auto leaves = outputLeaves(output);
  const char* names[] = {"KELM", "KELM2", ""};
  for (int i = 0; i < 3; ++i) {
    const std::string prefix = "stages.stages_" + std::to_string(i) + ".eso.";
    EXPECT_EQ(leaves.at(prefix + "type"), names[i]);
    EXPECT_FALSE(leaves.count(prefix + "relativeFmuTolerance"));
  }
}

using OutputEnumField = reptest::EnumField<Output>;

// Fixes the record type to Output, so the table below names the enumeration and lets the lambda
// type be deduced. The lambdas return auto& because a plain return type would yield a copy, and
// the setter assigns through the result.
template <typename Enum, typename Field> auto outputSetter(Field field)
{
  return reptest::enumSetter<Enum, Output>(field);
}

// The position of a name in its list is the numeric value it belongs to, and the list length is
// the first value to be refused: runningMode has four names, so 0 to 3 are written and 4 is
// refused. The order must follow the enumeration. The last string is the text that ends the
// exception message and has to match it exactly.
std::vector<OutputEnumField> outputEnumFields()
{
  const std::string S = "stages.stages_0.";
  const std::vector<std::string> parameterTypes{"INITIAL", "TIME_INVARIANT", "PROFILE",
                                                "DURATION"};
  const std::vector<std::string> constraintTypes{"PATH", "POINT", "ENDPOINT",
                                                 "MULTIPLE_SHOOTING"};
  // Setters and paths use element 0 of durations, parameters, grids and constraints, so makeOutput
  // must keep at least one of each. Indexing an empty vector would be undefined.
  return {
      {"runningMode", outputSetter<Output::RunningMode>([](Output& o) -> auto& { return o.runningMode; }),
       {"SIMULATION", "SINGLE_SHOOTING", "MULTIPLE_SHOOTING", "SENSITIVITY_INTEGRATION"},
       "RunningMode"},
      {"integratorOutput.integratorType",
       outputSetter<IntegratorOutput::IntegratorType>(
           [](Output& o) -> auto& { return o.integratorOutput.type; }),
       {"ZOLT", "LIMEX", "IDAS"},
       "IntegratorType"},
      {"integratorOutput.integrationOrder",
       outputSetter<IntegratorOutput::IntegrationOrder>(
           [](Output& o) -> auto& { return o.integratorOutput.order; }),
       {"ZEROTH", "FIRST_FORWARD", "FIRST_REVERSE", "SECOND_REVERSE"},
       "IntegrationOrder"},
      {"optimizerOutput.optimizerType",
       outputSetter<OptimizerOutput::OptimizerType>(
           [](Output& o) -> auto& { return o.optimizerOutput.type; }),
       {"SNOPT", "IPOPT", "UNO_IPOPT", "UNO_FILTERSQP", "NPSOL", "FILTER_SQP",
        "SENSITIVITY_INTEGRATION", "KNITRO", "SLSQP"},
       "OptimizerType in convert user output to xml json"},
      {"optimizerOutput.resultFlag",
       outputSetter<OptimizerOutput::ResultFlag>(
           [](Output& o) -> auto& { return o.optimizerOutput.resultFlag; }),
       {"OK", "TOO_MANY_ITERATIONS", "INFEASIBLE", "WRONG_GRADIENTS", "NOT_OPTIMAL", "FAILED"},
       "ResultFlag"},
      {S + "integrator.durations.durations_0.parameterType",
       outputSetter<ParameterOutput::ParameterType>(
           [](Output& o) -> auto& { return o.stages[0].integrator.durations[0].paramType; }),
       parameterTypes, "ParameterType"},
      {S + "integrator.parameters.parameters_0.parameterSensitivityType",
       outputSetter<ParameterOutput::ParameterSensitivityType>(
           [](Output& o) -> auto& { return o.stages[0].integrator.parameters[0].sensType; }),
       {"FULL", "FRACTIONAL", "NO"},
       "ParameterSensitivityType"},
      {S + "integrator.parameters.parameters_0.grids.grids_0.approximationType",
       outputSetter<ParameterGridOutput::ApproximationType>(
           [](Output& o) -> auto& { return o.stages[0].integrator.parameters[0].grids[0].type; }),
       {"PIECEWISE_CONSTANT", "PIECEWISE_LINEAR"},
       "ApproximationType"},
      {S + "optimizer.objective.constraintType",
       outputSetter<ConstraintOutput::ConstraintType>(
           [](Output& o) -> auto& { return o.stages[0].optimizer.objective.type; }),
       constraintTypes, "ConstraintType"},
      {S + "optimizer.nonlinearConstraints.nonlinearConstraints_0.constraintType",
       outputSetter<ConstraintOutput::ConstraintType>(
           [](Output& o) -> auto& { return o.stages[0].optimizer.nonlinearConstraints[0].type; }),
       constraintTypes, "ConstraintType"},
      {"optimizerOutput.globalConstraints.globalConstraints_0.constraintType",
       outputSetter<ConstraintOutput::ConstraintType>(
           [](Output& o) -> auto& { return o.optimizerOutput.globalConstraints[0].type; }),
       constraintTypes, "ConstraintType"},
  };
}

TEST(OutputJsonDocument, WritesEnumerationsByName)
{
  reptest::expectEnumerationNames(outputEnumFields(), reptest::makeOutput, outputLeaves);
}

TEST(OutputJsonDocument, RefusesValuesOutsideAnEnumeration)
{
  // createPropertyTree_Output is overloaded, so its name alone cannot be passed where a template
  // parameter is deduced. The lambda picks the stream overload.
  const auto print = [](std::ostream& stream, const Output& output) {
    createPropertyTree_Output(stream, output);
  };
  reptest::expectEnumerationRefusals<EnumException>(outputEnumFields(), reptest::makeOutput, print);
  // Also when the value sits in a history entry.
  reptest::expectEnumerationRefusals<EnumException>(
      outputEnumFields(), reptest::makeOutput, [&print](std::ostream& stream, const Output& output) {
        // The bad record is the second history entry, behind a valid one. The stream must still
        // stay empty, so the writer may not print entries as it goes.
        Output withHistory;
        withHistory.solutionHistory = {Output(), output};
        print(stream, withHistory);
      });
}

TEST(OutputJsonDocument, RefusesMapKeysHoldingTheSeparator)
{
  // A change that puts the separator into a map key, and that key as the error message must quote
  // it.
  struct Case
  {
    std::function<void(Output&)> spoil;
    std::string key;
  };
  // A separator in a key would make the entry ambiguous: key "x|1" with value "y" would give
  // "x|1|y", which reads equally as key "x" with value "1|y". The cases cover different maps, with
  // the separator in the middle or at the end of the key.
  const std::vector<Case> cases = {
      {[](Output& o) { o.stages[0].mapping.stateNameMapping["x|1"] = "y"; }, "x|1"},
      {[](Output& o) { o.optimizerOutput.secondOrder.indicesHessian["p|0"] = 1; }, "p|0"},
      {[](Output& o) {
         CustomObjectiveOutput custom;
         custom.firstSensitivity.mapConstrRows["c|2"] = 5;
         o.stages[0].optimizer.customObjectives.push_back(custom);
       },
       "c|2"},
      // Also in an entry of the history.
      {[](Output& o) {
         // The copy is taken before the history is assigned, so the entry is a full record with an
         // empty history and the bad key sits one level down.
         Output entry = o;
         entry.optimizerOutput.secondOrder.indicesHessian["h|"] = 0;
         o.solutionHistory = {entry};
       },
       "h|"},
  };
  for (const Case& c : cases) {
    Output output = reptest::makeOutput();
    c.spoil(output);
    std::ostringstream stream;
    // The inner handler checks the message and rethrows, because EXPECT_THROW sees just the type
    // and needs the exception to leave the block.
    EXPECT_THROW(
        {
          try {
            createPropertyTree_Output(stream, output);
          } catch (const std::invalid_argument& error) {
            // rfind with start position 0 can match at the very beginning only, which makes this a
            // prefix test. The rest of the path differs per case and is left open.
            EXPECT_EQ(std::string(error.what()).rfind("The key \"" + c.key + "\" of the map debug.output.", 0), 0u)
                << error.what();
            throw;
          }
        },
        std::invalid_argument)
        << c.key;
    // The refusal must come before the first character is written.
    EXPECT_EQ(stream.str(), "") << c.key;
  }
}

TEST(JsonFormatters, ChannelTextEqualsTheDocumentFile)
{
  fndtest::TempDir dir;
  Logger logger;
  // The channels are shared with the logger, and the test keeps its own pointers to read what
  // arrived.
  auto inputChannel = std::make_shared<reptest::RecordingChannel>();
  auto outputChannel = std::make_shared<reptest::RecordingChannel>();
  logger.setLoggingChannel(5, inputChannel);
  logger.setLoggingChannel(7, outputChannel);

  const UserInput::Input input = reptest::makeInput();
  JsonInputFormatter inputFormatter(input);
  logger.sendMessage(5, OutputChannel::STANDARD, inputFormatter);
  const std::string inputPath = (dir.path() / "input.json").string();
  convertUserInputToXmlJson(inputPath, input);
  // Byte for byte, so the formatter and the file writer must agree on indentation and line ends as
  // well as on content.
  EXPECT_EQ(inputChannel->received, reptest::readFile(inputPath));

  const Output output = reptest::makeOutput();
  JsonFormatter outputFormatter(output);
  logger.sendMessage(7, OutputChannel::STANDARD, outputFormatter);
  const std::string outputPath = (dir.path() / "output.json").string();
  convertUserOutputToXmlJson(outputPath, output);
  EXPECT_EQ(outputChannel->received, reptest::readFile(outputPath));
  // The text ends with the closing brace, without a newline after it.
  EXPECT_EQ(outputChannel->received.back(), '}');

  // A formatter built without a record renders like a default Output. The lambda is called on the
  // spot to give the expected text.
  EXPECT_EQ(JsonFormatter().toString(), [] {
    std::ostringstream stream;
    createPropertyTree_Output(stream, Output());
    return stream.str();
  }());
}

TEST(JsonFormatters, AnUnwritableDocumentReachesTheCallerAndNoChannel)
{
  Logger logger;
  auto channel = std::make_shared<reptest::RecordingChannel>();
  logger.setLoggingChannel(7, channel);
  Output output;
  // The enumeration has nine names for the values 0 to 8, so 9 is the first value that cannot be
  // written.
  output.optimizerOutput.type = static_cast<OptimizerOutput::OptimizerType>(9);
  JsonFormatter unsent(output);
  // Not rendered for an unregistered channel, so nothing throws.
  EXPECT_NO_THROW(logger.sendMessage(6, OutputChannel::STANDARD, unsent));
  // The same record now goes to a registered channel, so it is rendered and the exception passes
  // through sendMessage to the caller.
  JsonFormatter sent(output);
  EXPECT_THROW(logger.sendMessage(7, OutputChannel::STANDARD, sent), EnumException);
  // Rendering has to finish before the channel is given text, otherwise part of a document would
  // be left here.
  EXPECT_EQ(channel->received, "");
}

} // namespace
