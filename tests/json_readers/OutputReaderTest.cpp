// The output readers over documents written by the output writer and then spoilt one way each:
// the errors with their exact texts, the keys that may be left out, what happens to the record
// read into, and histories nested deep.
#include "python/json_readers/JsonDocument.hpp"
#include "python/json_readers/JsonReaders.hpp"

#include "ReaderTestSupport.hpp"
#include "reporting/ReportingTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace output_reader_test {

namespace
{

using namespace rtest;
using nlohmann::json;

// Dotted paths into the document, each built on an earlier one, so V spells
// debug.output.stages.stages_0.integrator.parameters.parameters_0. Constants at namespace scope
// are initialised in the order they are written, so a path has to stay below the ones it uses. A
// list is an object holding its count and its items, as in stages.stagesSize and stages.stages_0.
const std::string R0 = "debug.output";
const std::string S = R0 + ".stages.stages_0";
const std::string V = S + ".integrator.parameters.parameters_0";
const std::string G = V + ".grids.grids_0";
const std::string F = G + ".firstSensitivities.firstSensitivities_0";
const std::string X = S + ".integrator.states.states_0";
const std::string J = S + ".optimizer.objective";
const std::string CO = S + ".optimizer.customObjectives";
const std::string N = S + ".optimizer.nonlinearConstraints.nonlinearConstraints_0";
const std::string O = R0 + ".optimizerOutput";
const std::string H = O + ".secondOrder";

// Parses with the library directly, not through parseJsonDocument, so the nesting limit has no
// part in tests that start here. Each call builds a new document, which the caller may damage
// freely.
json validDocument() { return json::parse(outputText(reptest::makeOutput())); }

// Starts from an empty record, so what the checks see comes from the document or from the record's
// own defaults. Exceptions pass through to the caller, which is what expectErrors relies on.
UserOutput::Output read(const json& document)
{
  UserOutput::Output out;
  readOutputJson(document, out, "debug.output");
  return out;
}

// A second custom objective, so that damage to an item after the first one shows.
json withTwoCustomObjectives()
{
  json document = validDocument();
  // The reader goes by the count, so without raising it to 2 the copied item would not be looked
  // at.
  json_put(document, CO + ".customObjectivesSize", 2);
  json_put(document, CO + ".customObjectives_1", json_get(document, CO + ".customObjectives_0"));
  return document;
}

// One damaged place per row, apart from the history row, which needs a count and an entry
// together. The texts are compared whole, so rewording an error in the reader means changing its
// row here.
TEST(OutputReader, ErrorsOfTheOutputDocument)
{
  using R = Raised;
  // The number rows are picked to show silent conversions: 2.9 would truncate to 2, and 4294967299
  // is 2^32 + 3 and would wrap to 3. The count 4000000000 fits an unsigned 32-bit integer, so it
  // is accepted and reading stops at states_1, the first item not there. In map entries the bar
  // parts key and number, so "1|x" fails in std::stoi on its second half and "x|99999999999" is
  // beyond int. The history entry raises because it belongs beside the solutionHistory object, not
  // inside it.
  expectErrors(validDocument(), {
      {"no stage count", drop(R0 + ".stages.stagesSize"), R::MissingKey, "Missing key: stagesSize"},
      {"running mode", put(R0 + ".runningMode", "Simulation"), R::Enum,
       "Simulation is no member of enum RunningMode"},
      {"integrator type", put(R0 + ".integratorOutput.integratorType", "Zolt"), R::Enum,
       "Zolt is no member of enum IntegratorType"},
      {"integration order", put(R0 + ".integratorOutput.integrationOrder", "first"), R::Enum,
       "first is no member of enum IntegrationOrder"},
      {"model kind in other case", put(S + ".eso.type", "Fmi"), R::Enum,
       "Fmi is no member of enum EsoType"},
      {"model kind the writer could not name", put(S + ".eso.type", ""), R::Enum,
       " is no member of enum EsoType"},
      {"FMI stage without tolerance", drop(S + ".eso.relativeFmuTolerance"), R::MissingKey,
       "Missing key: relativeFmuTolerance"},
      {"optimizer type", put(O + ".optimizerType", "slsqp"), R::Enum,
       "slsqp is no member of enum OptimizerType"},
      {"result flag", put(O + ".resultFlag", "Ok"), R::Enum, "Ok is no member of enum ResultFlag"},
      {"constraint type", put(J + ".constraintType", "Path"), R::Enum,
       "Path is no member of enum ConstraintType"},
      {"parameter type", put(V + ".parameterType", "profile"), R::Enum,
       "profile is no member of enum ParameterType"},
      {"sensitivity type", put(V + ".parameterSensitivityType", "Fractional"), R::Enum,
       "Fractional is no member of enum ParameterSensitivityType"},
      {"approximation type", put(G + ".approximationType", "LINEAR"), R::Enum,
       "LINEAR is no member of enum ApproximationType"},
      {"objective value of the wrong type", put(O + ".objVal", "3.5"), R::TypeError,
       typeError("type must be number, but is string")},
      {"no constraint violation", drop(O + ".intermConstrVio"), R::MissingKey,
       "Missing key: intermConstrVio"},
      {"stage grid null", put(S + ".stageGrid", nullptr), R::TypeError,
       typeError("type must be array, but is null")},
      {"state values null", put(X + ".grid.values", nullptr), R::TypeError,
       typeError("type must be array, but is null")},
      {"state value that is text", put(X + ".grid.values", {1.0, "2"}), R::TypeError,
       typeError("type must be number, but is string")},
      {"a boolean for a number", put(V + ".lagrangeMultiplier", true), R::TypeError,
       typeError("type must be number, but is boolean")},
      {"a number for a flag", put(G + ".isFixed", 1), R::TypeError,
       typeError("type must be boolean, but is number")},
      {"a number for a name", put(X + ".name", 1), R::TypeError,
       typeError("type must be string, but is number")},
      {"more grids counted than stored", put(V + ".grids.gridsSize", 2), R::MissingKey,
       "Missing key: grids_1"},
      {"a history entry inside the count's object",
       both(put(R0 + ".solutionHistory.solutionHistorySize", 1),
            put(R0 + ".solutionHistory.solutionHistory_0", json::object())),
       R::MissingKey, "Missing key: solutionHistory_0"},
      {"parameter column that is no number", put(F + ".mapParamsCols.mapParamsCols_0", "x|1"),
       R::InvalidArgument, "stoi"},
      {"column that is no number", put(F + ".mapParamsCols.mapParamsCols_0", "1|x"),
       R::InvalidArgument, "stoi"},
      {"constraint row out of range", put(F + ".mapConstrRows.mapConstrRows_0", "x|99999999999"),
       R::OutOfRange, "stoi"},
      {"Hessian index that is no number", put(H + ".indicesHessian.indicesHessian_0", "p|x"),
       R::InvalidArgument, "stoi"},
      {"no Hessian rows", drop(H + ".values.valuesSize"), R::MissingKey, "Missing key: valuesSize"},
      // Integers and counts of their type only.
      {"fractional state index", put(X + ".esoIndex", 2.9), R::InvalidArgument,
       "Value 2.9 at " + X + ".esoIndex is not a 32-bit integer"},
      {"state index beyond 32 bits", put(X + ".esoIndex", 4294967299LL), R::InvalidArgument,
       "Value 4294967299 at " + X + ".esoIndex is not a 32-bit integer"},
      {"negative interval count", put(G + ".numIntervals", -1), R::InvalidArgument,
       "Value -1 at " + G + ".numIntervals is not a non-negative 32-bit integer"},
      {"negative history count", put(R0 + ".solutionHistory.solutionHistorySize", -2),
       R::InvalidArgument,
       "Value -2 at debug.output.solutionHistory.solutionHistorySize is not a non-negative 32-bit "
       "integer"},
      {"huge count without items", put(S + ".integrator.states.statesSize", 4000000000u),
       R::MissingKey, "Missing key: states_1"},
  }, read);
}

// Lists that may be left out as a whole are read in full when they are there: a damaged item
// raises instead of dropping itself and every item after it.
TEST(OutputReader, OptionalListsThatAreThereAreReadInFull)
{
  using R = Raised;
  // The damage goes to item 1, after item 0 has been read without trouble. A reader that took any
  // failure for the end of an optional list would return one objective here and raise nothing.
  const std::string second = CO + ".customObjectives_1";
  // The valid document holds one constant-parameter Hessian row and two composite adjoint rows.
  // Counting 2 of the former therefore asks for constParamHessian_1, which is absent, while the 5
  // overwrites the second of the latter.
  expectErrors(withTwoCustomObjectives(), {
      {"custom objective without value", drop(second + ".value"), R::MissingKey,
       "Missing key: value"},
      {"custom objective without its sensitivities", drop(second + ".firstSensitivity"),
       R::MissingKey, "Missing key: firstSensitivity"},
      {"sensitivity row out of range",
       put(second + ".firstSensitivity.mapConstrRows.mapConstrRows_0", "p|99999999999"),
       R::OutOfRange, "stoi"},
      {"more custom objectives counted than stored", put(CO + ".customObjectivesSize", 3),
       R::MissingKey, "Missing key: customObjectives_2"},
      {"constant-parameter Hessian row missing",
       put(H + ".constParamHessian.constParamHessianSize", 2), R::MissingKey,
       "Missing key: constParamHessian_1"},
      {"composite adjoint row that is no array",
       put(H + ".compositeAdjoints.compositeAdjoints_1", 5), R::TypeError,
       typeError("type must be array, but is number")},
  }, read);

  // Left out as a whole: empty lists, and what follows is read.
  json document = withTwoCustomObjectives();
  // Only the count goes; customObjectives_0 and customObjectives_1 stay in the document. The
  // absent count alone makes the reader take the list as left out.
  erase(document, CO + ".customObjectivesSize");
  erase(document, H + ".constParamHessian.constParamHessianSize");
  const UserOutput::Output out = read(document);
  EXPECT_TRUE(out.stages.at(0).optimizer.customObjectives.empty());
  // The neighbouring lists still arrive, so a missing count ends its own list and not the rest of
  // the stage or of the second-order block.
  EXPECT_EQ(out.stages[0].optimizer.nonlinearConstraints.size(), 1u);
  EXPECT_TRUE(out.optimizerOutput.secondOrder.constParamHessian.empty());
  EXPECT_EQ(out.optimizerOutput.secondOrder.compositeAdjoints,
            (std::vector<std::vector<double>>{{4.0}, {5.0}}));
  // The counterpart with the count in place: both items are read, so the empty list above is due
  // to the erased count.
  EXPECT_EQ(read(withTwoCustomObjectives()).stages.at(0).optimizer.customObjectives.size(), 2u);
}

TEST(OutputReader, KeysThatMayBeLeftOutAndValuesReadInPlace)
{
  // Each row pairs a change that must still be readable with a check of the resulting record. The
  // checks index into lists without testing their size, which holds because the valid document has
  // one stage with one state, one parameter and its grid.
  const struct
  {
    // Shown by SCOPED_TRACE with a failure inside the row, since the checks themselves do not say
    // which row they belong to.
    const char* what;
    // Applied to a document of the row's own, so rows may be moved or removed without affecting
    // each other.
    std::function<void(json&)> change;
    // Runs only when the read returned; an exception from the read skips it and is reported by the
    // loop below.
    std::function<void(const UserOutput::Output&)> check;
  } cases[] = {
      {"a KELM stage without tolerance",
       both(put(S + ".eso.type", "KELM"), drop(S + ".eso.relativeFmuTolerance")),
       [](const UserOutput::Output& out) { EXPECT_EQ(out.stages[0].eso.relativeFmuTolerance, 0.0); }},
      {"KELM2", put(S + ".eso.type", "KELM2"),
       [](const UserOutput::Output& out) { EXPECT_EQ(out.stages[0].eso.type, KELM2); }},
      {"second-order adjoints: values without time points",
       drop(S + ".integrator.adjoints2ndOrder.timePoints"),
       [](const UserOutput::Output& out) {
         // The two keys are not equal partners. Without time points the values are dropped too,
         // although the document still has them; without values the time points are kept, as the
         // next row shows.
         EXPECT_TRUE(out.stages[0].integrator.adjoints2ndOrder.timePoints.empty());
         EXPECT_TRUE(out.stages[0].integrator.adjoints2ndOrder.values.empty());
       }},
      {"second-order adjoints: time points only", drop(S + ".integrator.adjoints2ndOrder.values"),
       [](const UserOutput::Output& out) {
         // The 1.0 comes from the valid document, so the time points were stored even though the
         // values that belong to them are absent.
         EXPECT_EQ(out.stages[0].integrator.adjoints2ndOrder.timePoints, std::vector<double>{1.0});
         EXPECT_TRUE(out.stages[0].integrator.adjoints2ndOrder.values.empty());
       }},
      {"no stage grid", drop(S + ".stageGrid"),
       [](const UserOutput::Output& out) { EXPECT_TRUE(out.stages[0].stageGrid.empty()); }},
      {"no objective value", drop(O + ".objVal"),
       [](const UserOutput::Output& out) { EXPECT_EQ(out.optimizerOutput.objVal, 0.0); }},
      {"no composite adjoints", drop(H + ".compositeAdjoints"),
       [](const UserOutput::Output& out) {
         // Here the whole object is gone, count and rows together, and the result is the same
         // empty list as for a missing count.
         EXPECT_TRUE(out.optimizerOutput.secondOrder.compositeAdjoints.empty());
       }},
      {"state index true", put(X + ".esoIndex", true),
       [](const UserOutput::Output& out) { EXPECT_EQ(out.stages[0].integrator.states[0].esoIndex, 1); }},
      {"an integral number in a float field", put(V + ".value", 1),
       [](const UserOutput::Output& out) { EXPECT_EQ(out.stages[0].integrator.parameters[0].value, 1.0); }},
      {"scalings: null, missing, zero",
       both(both(put(N + ".lowerScaling", nullptr), drop(N + ".upperScaling")),
            put(J + ".lowerScaling", 0)),
       [](const UserOutput::Output& out) {
         // Null and a missing key both leave the optional empty, while 0 is a value and is stored
         // as 0.0. Treating zero as not set would lose a scaling the document does contain.
         EXPECT_FALSE(out.stages[0].optimizer.nonlinearConstraints[0].lowerScaling.has_value());
         EXPECT_FALSE(out.stages[0].optimizer.nonlinearConstraints[0].upperScaling.has_value());
         EXPECT_EQ(out.stages[0].optimizer.objective.lowerScaling, 0.0);
       }},
      {"map entries: first of a repeated key, one number for both fields",
       both(both(put(F + ".mapParamsCols.mapParamsCols_0", "3|5|7"),
                 put(F + ".mapParamsCols.mapParamsCols_1", "7")),
            both(put(F + ".mapConstrRows.mapConstrRowsSize", 2),
                 put(F + ".mapConstrRows.mapConstrRows_1", "x|9"))),
       [](const UserOutput::Output& out) {
         const auto& s = out.stages[0].integrator.parameters[0].grids[0].firstSensitivities[0];
         // "3|5|7" gives 3 -> 5, so what follows the second bar is ignored. "7" has no bar and
         // serves as both key and value, 7 -> 7. The parameter count needs no change because the
         // valid document already counts two entries.
         EXPECT_EQ(s.mapParamsCols, (std::map<int, int>{{3, 5}, {7, 7}}));
         // The document's own entry maps x to -2 and the added "x|9" repeats the key. The first
         // entry wins, so the 9 is discarded without an error.
         EXPECT_EQ(s.mapConstrRows, (std::map<std::string, int>{{"x", -2}}));
         // Untouched by the changes: the second row is empty and must stay as a row, or the row
         // count would no longer be two.
         EXPECT_EQ(s.values, (std::vector<std::vector<double>>{{0.5, 1.5}, {}}));
       }},
      {"a sensitivity block of three empty lists",
       both(both(put(F + ".mapParamsCols", {{"mapParamsColsSize", 0}}),
                 put(F + ".mapConstrRows", {{"mapConstrRowsSize", 0}})),
            put(F + ".values", {{"valuesSize", 0}})),
       [](const UserOutput::Output& out) {
         // The block itself is still an item of its list and is read as one, with nothing in it.
         // Each list keeps its count of 0, so this differs from leaving the lists out.
         const auto& s = out.stages[0].integrator.parameters[0].grids[0].firstSensitivities[0];
         EXPECT_TRUE(s.mapParamsCols.empty());
         EXPECT_TRUE(s.mapConstrRows.empty());
         EXPECT_TRUE(s.values.empty());
       }},
      {"repeated state names keep the first",
       both(put(S + ".mapping.stateNameMapping.stateNameMappingSize", 2),
            put(S + ".mapping.stateNameMapping.stateNameMapping_1", "x|w")),
       [](const UserOutput::Output& out) {
         // The value "y|z" contains a bar of its own: state names are split at the first bar only
         // and the remainder is kept, unlike the integer maps above. The added "x|w" comes second
         // and loses.
         EXPECT_EQ(out.stages[0].mapping.stateNameMapping,
                   (std::map<std::string, std::string>{{"x", "y|z"}}));
       }},
      {"null numbers read as NaN",
       both(both(put(O + ".objVal", nullptr), put(X + ".grid.values", {nullptr, 2.0})),
            both(put(H + ".values.values_0", {1.0, nullptr}), put(V + ".lowerBound", nullptr))),
       [](const UserOutput::Output& out) {
         // JSON has no NaN, and the library writes one as null, so null in a number field has to
         // come back as NaN. That covers single fields and items of number arrays; null in place
         // of a whole array raises, as the error table shows.
         EXPECT_TRUE(std::isnan(out.optimizerOutput.objVal));
         const auto& values = out.stages[0].integrator.states[0].grid.values;
         // A fatal check, because the lines below index into the list. It leaves this check
         // function only, and the loop goes on with the next row.
         ASSERT_EQ(values.size(), 2u);
         EXPECT_TRUE(std::isnan(values[0]));
         EXPECT_EQ(values[1], 2.0);
         ASSERT_EQ(out.optimizerOutput.secondOrder.values.at(0).size(), 2u);
         EXPECT_TRUE(std::isnan(out.optimizerOutput.secondOrder.values[0][1]));
         EXPECT_TRUE(std::isnan(out.stages[0].integrator.parameters[0].lowerBound));
       }},
  };
  // The try block sits inside the loop, so a row that raises is reported under its own name and
  // the remaining rows still run.
  for (const auto& c : cases) {
    json document = validDocument();
    c.change(document);
    SCOPED_TRACE(c.what);
    try {
      c.check(read(document));
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

// Reading into a used record does three different things: lists of stages and constraints grow,
// the second-order data is replaced, and a value absent from the document stays as it was.
TEST(OutputReader, AppendsToTheRecordReadInto)
{
  UserOutput::Output out;
  // Two stages are there before the read, the first one marked by its model name, so that both
  // keeping and appending can be seen.
  out.stages.resize(2);
  out.stages[0].eso.model = "first";
  out.optimizerOutput.objVal = 9.0;
  out.optimizerOutput.globalConstraints.resize(1);
  out.optimizerOutput.secondOrder.values = {{8.0}};
  // Neither this key nor the 8.0 above occurs in the document; if either survived the read, old
  // and new second-order data would have been mixed.
  out.optimizerOutput.secondOrder.indicesHessian = {{"old", 1}};

  json document = validDocument();
  // With objVal gone from the document, the 9.0 set above must survive. In a new record the same
  // omission gives 0.0.
  erase(document, O + ".objVal");
  readOutputJson(document, out, "debug.output");
  // Two stages from before and one from the document make three. The new one is at index 2 and the
  // older ones keep their places.
  ASSERT_EQ(out.stages.size(), 3u);
  EXPECT_EQ(out.stages[0].eso.model, "first");
  EXPECT_EQ(out.stages[2].eso.model, "reactor");
  EXPECT_EQ(out.optimizerOutput.objVal, 9.0);
  EXPECT_EQ(out.optimizerOutput.globalConstraints.size(), 2u);
  // Replaced and not appended: the row {8.0} is gone, and so is the key "old" in the map below.
  EXPECT_EQ(out.optimizerOutput.secondOrder.values, (std::vector<std::vector<double>>{{1.0, 2.0}}));
  EXPECT_EQ(out.optimizerOutput.secondOrder.indicesHessian,
            (std::map<std::string, int>{{"p", 0}, {"q", -1}}));
  // The constraint reader replaces the grids of the record it is given.
  UserOutput::ConstraintOutput constraint;
  // The document has one grid for this constraint, so appending would give five and replacing
  // gives one.
  constraint.grids.resize(4);
  readConstraintOutputJson(document, constraint, N);
  EXPECT_EQ(constraint.grids.size(), 1u);
}

// The text of an output document with no stages whose history nests `depth` levels deep, each
// level holding one earlier solution.
std::string nestedHistory(std::size_t depth)
{
  // Ends in the middle of an object, right after the key solutionHistorySize. The loop completes
  // it with 1} and the innermost level with 0}, so the text must keep that key last. Every level
  // carries the full set of fields because the reader asks each earlier solution for the same keys
  // as the outermost one.
  const std::string fields =
      R"("stages": {"stagesSize": 0}, "totalEndTimeLowerBound": 0, "totalEndTimeUpperBound": 1,
      "runningMode": "SIMULATION", "finalIntegration": true, "solutionTime": 0.5,
      "integratorOutput": {"integratorType": "ZOLT", "integrationOrder": "ZEROTH"},
      "optimizerOutput": {"optimizerType": "SLSQP", "resultFlag": "OK", "objVal": 1,
        "intermConstrVio": 0, "globalConstraints": {"globalConstraintsSize": 0},
        "linearConstraints": {"linearConstraintsSize": 0},
        "secondOrder": {"indicesHessian": {"indicesHessianSize": 0}, "values": {"valuesSize": 0}}},
      "solutionHistory": {"solutionHistorySize": )";
  std::string text = "{\"debug\": {\"output\": ";
  for (std::size_t level = 0; level < depth; ++level) {
    // The earlier solution stands beside the solutionHistory object, which holds just the count.
    // The level stays open here; its closing brace comes after the loop.
    text += "{" + fields + "1}, \"solutionHistory_0\": ";
  }
  // The first brace after the 0 closes solutionHistory and the second the innermost solution. Then
  // follow `depth` braces for the levels opened in the loop and two for debug and the document
  // itself.
  text += "{" + fields + "0}}";
  text.append(depth, '}');
  return text + "}}";
}

// Follows the first earlier solution of each level by pointer, without copying records or
// recursing. An output with no history has depth 0.
std::size_t historyDepth(const UserOutput::Output& out)
{
  std::size_t depth = 0;
  for (const UserOutput::Output* level = &out; !level->solutionHistory.empty();
       level = &level->solutionHistory.front()) {
    ++depth;
  }
  return depth;
}

TEST(OutputReader, DeepHistoriesReadUpToTheNestingLimit)
{
  // Each earlier solution opens one more object; the history's count adds one below the last.
  std::istringstream deep(nestedHistory(kMaxJsonNesting - 6));
  UserOutput::Output out;
  readOutputJson(parseJsonDocument(deep), out, "debug.output");
  // Three objects enclose the outermost solution's content (the document, debug and output), and
  // three more lie below the innermost one: optimizerOutput, secondOrder and its lists. With the
  // limit of 1000 that gives 3 + 994 + 3 = 1000, the last depth allowed. Nesting any field of
  // nestedHistory deeper changes the 6.
  EXPECT_EQ(historyDepth(out), kMaxJsonNesting - 6);

  // The first depth is past the limit once the enclosing objects are added, the second far past
  // it. The explicit std::size_t gives both items of the braced list one type, which the loop
  // needs to deduce it.
  for (const std::size_t depth : {kMaxJsonNesting, std::size_t{5000}}) {
    std::istringstream tooDeep(nestedHistory(depth));
    try {
      parseJsonDocument(tooDeep);
      ADD_FAILURE() << depth;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "JSON document nested deeper than 1000 levels");
    }
  }
  // Arrays count as well: a value inside 100000 arrays is refused before anything copies it.
  std::istringstream arrays("{\"debug\": " + std::string(100000, '[') + std::string(100000, ']') +
                            "}");
  EXPECT_THROW(parseJsonDocument(arrays), std::invalid_argument);
  std::istringstream justInside(std::string(kMaxJsonNesting, '[') +
                                std::string(kMaxJsonNesting, ']'));
  // Exactly as many arrays as the limit allows, the outermost counting as level 1. Its size is 1
  // because it holds the next array.
  EXPECT_EQ(parseJsonDocument(justInside).size(), 1u);
}

TEST(OutputReader, RefusesAHistoryBuiltInMemoryDeeperThanTheLimit)
{
  // Documents read from files are bounded by the parser; one built in memory by the reader.
  const json valid = json::parse(nestedHistory(0)).at("debug").at("output");
  // The innermost solution, whose count is 0. The loop wraps it from the inside outwards, each
  // pass making the previous result the earlier solution of a new one.
  json history = valid;
  // 1001 passes give 1001 earlier solutions, one beyond the 1000 named in the error.
  for (std::size_t level = 0; level < kMaxJsonNesting + 1; ++level) {
    json outer = valid;
    // The copied count is 0, and with it the reader would not look for the entry added below.
    outer["solutionHistory"]["solutionHistorySize"] = 1;
    // Moved in and moved back out, since copying would duplicate the whole nested history on every
    // pass. The assignment below gives the moved-from value new content before it is used again.
    outer["solutionHistory_0"] = std::move(history);
    history = std::move(outer);
  }
  json document;
  document["debug"]["output"] = std::move(history);
  UserOutput::Output out;
  try {
    readOutputJson(document, out, "debug.output");
    ADD_FAILURE() << "read";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Solution history nested deeper than 1000 levels");
  }
}

using OutputFile = DocumentFiles;

TEST_F(OutputFile, TheEntryPointReadsTheFile)
{
  // The text after the document must not disturb the read: parsing stops at the end of the first
  // value.
  const std::string file =
      write("output.json", outputText(reptest::makeOutput()) + " text after the document");
  UserOutput::Output out;
  convertUserOutputFromXmlJson(file, out);
  // The file route and the in-memory route must give the same record, compared field by field with
  // NaN equal to NaN.
  EXPECT_EQ(differences(out, read(validDocument())), "");

  const std::string deep = write("deep.json", nestedHistory(5000));
  UserOutput::Output untouched;
  // The nesting limit holds on the file route too, raising the same exception class as
  // parseJsonDocument.
  EXPECT_THROW(convertUserOutputFromXmlJson(deep, untouched), std::invalid_argument);
  // Four inputs with no JSON value at their start. path() merely forms a name, so missing.json
  // does not exist when it is opened.
  for (const std::string& bad : {write("empty.json", ""), write("blank.json", "  \t\n"),
                                 path("missing.json"),
                                 write("comment.json", "// none\n{}")}) {
    try {
      readOutputFile(bad, untouched);
      ADD_FAILURE() << bad;
    } catch (const json::parse_error& error) {
      // 101 is the library's id for an unexpected token or end of input. A file that is not there
      // is reported just like an empty one, so callers cannot tell the two apart by the error.
      EXPECT_EQ(error.id, 101) << bad << ": " << error.what();
    }
  }
}

} // namespace

} // namespace output_reader_test
