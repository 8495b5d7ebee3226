// The input readers over documents written by the input writer and then spoilt one way each:
// the errors with their exact texts, the keys that may be left out, and the entry points.
#include "python/json_readers/JsonDocument.hpp"
#include "python/json_readers/JsonReaders.hpp"

#include "ReaderTestSupport.hpp"
#include "reporting/ReportingTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace
{

using namespace rtest;
using nlohmann::json;

// Takes a document that reads without error, edits it at one or more dotted paths and checks what
// the reader makes of it: an exception of a given kind and text, or a record with given fields.
// The first tests work on documents in memory through readInputDocument; the last three write
// files and go through convertUserInputFromXmlJson and readInputJson. The path constants here are
// shared by the edits and by the expected messages, so both follow the layout of the stored
// document. Lists are stored as numbered members beside a member ending in Size, which is why many
// edits change a count and an item separately.
const std::string S = "debug.input.stages.stages_0";
// The constants are built from one another at run time, in the order they are written. S has to
// stand before the paths that extend it, and likewise U before G, C before P, P before Q and SPL
// before SP.
const std::string D = S + ".integrator.duration";
const std::string U = S + ".integrator.parameters.parameters_0";
const std::string G = U + ".grids.grids_0";
const std::string J = S + ".optimizer.objective";
const std::string K = S + ".optimizer.constraints.constraints_0";
const std::string C = S + ".optimizer.customObjectiveInformation";
const std::string P = C + ".surrogatePenaltyFunctionList.surrogatePenaltyFunctionList_0";
const std::string Q = P + ".penaltyFunctionList.penaltyFunctionList_0";
const std::string SPL = C + ".surrogateStatePenaltyFunctionList";
const std::string SP = SPL + ".surrogateStatePenaltyFunctionList_0";
const std::string I = "debug.input.integratorInput";
const std::string O = "debug.input.optimizerInput";

// Parses the writer's text anew on each call, so a caller can damage its document without touching
// the one of another test. The cases rely on its content: one stage with one constraint, and a
// first grid with the time points 0, 0.5 and 1.
json validDocument() { return json::parse(inputText(reptest::makeInput())); }

// Drops the record, since the error tables are concerned with what is thrown and not with what is
// returned.
void read(const json& document) { readInputDocument(document); }

// Cases with two defects fix the order of the checks, because the first one reached decides the
// error. With no stages and no runningMode the missing key is reported, so the mode is read before
// the stage count is judged. With n = 0 and no A the dimension is reported, so n is judged before
// the matrix is read. Moving a check in the reader can therefore break a case although the same
// conditions are still tested.
TEST(InputReader, ErrorsOfTheInputDocument)
{
  using R = Raised;
  // Enum texts are matched exactly, so a change of case is enough to be refused. For the duration,
  // PROFILE alone fails on the empty name; once the name is "T" that check passes and the wrong
  // type is reported. With gridsSize 2 and one stored grid, the reader goes by the count and
  // misses grids_1.
  expectErrors(validDocument(), {
      {"no stages", put("debug.input.stages.stagesSize", 0), R::InvalidArgument,
       "Input requires at least one stage"},
      {"no stages and no running mode",
       both(put("debug.input.stages.stagesSize", 0), drop("debug.input.runningMode")),
       R::MissingKey, "Missing key: runningMode"},
      {"running mode in lower case", put("debug.input.runningMode", "single_shooting"), R::Enum,
       "single_shooting is no member of enum RunningMode"},
      {"running mode as a number", put("debug.input.runningMode", 1), R::TypeError,
       typeError("type must be string, but is number")},
      {"no debug", [](json& d) { d = json::object({{"other", 1}}); }, R::MissingKey,
       "Missing key: debug"},
      {"no input", drop("debug.input"), R::MissingKey, "Missing key: input"},
      {"callback path a number", put("debug.input.callback.path", 3), R::TypeError,
       typeError("type must be string, but is number")},
      {"solver library paths an array", put("debug.input.solverLibraryPaths", json::array()),
       R::TypeError, typeError("type must be object, but is array")},
      {"solver library path a number", put("debug.input.solverLibraryPaths", {{"ipopt", 1}}),
       R::TypeError, typeError("type must be string, but is number")},
      {"FMI stage without tolerance", put(S + ".eso.type", "FMI"), R::MissingKey,
       "Missing key: relativeFmuTolerance"},
      {"model kind in other case", put(S + ".eso.type", "Fmi"), R::Enum,
       "Fmi is no member of enum EsoType"},
      {"empty model before a missing initial model",
       both(put(S + ".eso.model", ""), drop(S + ".eso.initialModel")), R::InvalidArgument,
       "EsoInput requires a model name"},
      {"duration without a name of another type", put(D + ".parameterType", "PROFILE"),
       R::InvalidArgument, "ParameterInput requires a variable name"},
      {"duration of another type", both(put(D + ".parameterType", "PROFILE"), put(D + ".name", "T")),
       R::InvalidArgument, "IntegratorStageInput requires a duration parameter"},
      {"duration checked before the parameters",
       both(both(put(D + ".parameterType", "TIME_INVARIANT"), put(D + ".name", "T")),
            drop(S + ".integrator.parameters")),
       R::InvalidArgument, "IntegratorStageInput requires a duration parameter"},
      {"parameter without name", put(U + ".name", ""), R::InvalidArgument,
       "ParameterInput requires a variable name"},
      {"parameter type in lower case", put(U + ".parameterType", "initial"), R::Enum,
       "initial is no member of enum ParameterType"},
      {"sensitivity type", put(U + ".parameterSensitivityType", "Full"), R::Enum,
       "Full is no member of enum ParameterSensitivityType"},
      {"grid without intervals or points, before its resolution",
       both(both(put(G + ".numIntervals", 0), put(G + ".timePoints", json::array())),
            drop(G + ".pcresolution")),
       R::InvalidArgument, "ParameterGridInput requires at least one interval"},
      {"approximation type", put(G + ".approximationType", "LINEAR"), R::Enum,
       "LINEAR is no member of enum ApproximationType"},
      {"adaptation type", put(G + ".adapt.adaptType", "wavelet"), R::Enum,
       "wavelet is no member of enum AdaptationType"},
      {"more grids counted than stored", put(U + ".grids.gridsSize", 2), R::MissingKey,
       "Missing key: grids_1"},
      {"constraint without name", put(K + ".name", ""), R::InvalidArgument,
       "ConstraintInput requires a variable name"},
      {"constraint type", put(J + ".constraintType", "Path"), R::Enum,
       "Path is no member of enum ConstraintType"},
      {"penalty function without parameter name", both(put(Q + ".parameterName", ""),
                                                       put(Q + ".n", 0)),
       R::InvalidArgument, "Penalty function requires a parameter name"},
      {"penalty function of dimension 0 before its matrix",
       both(put(Q + ".n", 0), drop(Q + ".A")), R::InvalidArgument,
       "Penalty function dimension must be positive"},
      {"penalty constant a string", put(Q + ".c", "7"), R::TypeError,
       typeError("type must be number, but is string")},
      {"surrogate penalty without penalty functions",
       put(P + ".penaltyFunctionList.penaltyFunctionListSize", 0), R::InvalidArgument,
       "SurrogatePenaltyFunction requires at least one penalty function"},
      {"no surrogate penalty count",
       drop(C + ".surrogatePenaltyFunctionList.surrogatePenaltyFunctionListSize"), R::MissingKey,
       "Missing key: surrogatePenaltyFunctionListSize"},
      {"state penalty without sample times", drop(SP + ".timePoints"), R::InvalidArgument,
       "SurrogateStatePenaltyFunction requires sample times"},
      {"state penalty without penalty functions",
       put(SP + ".penaltyFunctionList.penaltyFunctionListSize", 0), R::InvalidArgument,
       "SurrogateStatePenaltyFunction requires at least one penalty function"},
      {"optimization mode by member name", put(O + ".optimizationMode", "MAXIMIZE"), R::Enum,
       "MAXIMIZE is no member of enum OptimizationMode"},
      {"optimizer type", put(O + ".optimizerType", "Ipopt"), R::Enum,
       "Ipopt is no member of enum OptimizerType"},
      {"adaptive strategy", put(O + ".adaptationOptions.adaptiveStrategy", "NONE"), R::Enum,
       "NONE is no member of enum AdaptiveStrategy"},
      {"integrator type", put(I + ".integratorType", "CVODE"), R::Enum,
       "CVODE is no member of enum IntegratorType"},
      {"integration order", put(I + ".integrationOrder", "FIRST"), R::Enum,
       "FIRST is no member of enum IntegrationOrder"},
      {"sensitivity strategy", put(I + ".zoltSensitivityStrategy", "FAST"), R::Enum,
       "FAST is no member of enum ZoltSensitivityStrategy"},
      {"initialization type", put(I + ".daeInit.daeInitializationType", "PARTIAL"), R::Enum,
       "PARTIAL is no member of enum DaeInitializationType"},
      {"linear solver", put(I + ".daeInit.linSolver.solverType", "UMFPACK"), R::Enum,
       "UMFPACK is no member of enum SolverType"},
      {"nonlinear solver", put(I + ".daeInit.nonLinSolver.solverType", "KLU"), R::Enum,
       "KLU is no member of enum SolverType"},
      {"a boolean for a number", put(D + ".lowerBound", true), R::TypeError,
       typeError("type must be number, but is boolean")},
      {"null for a whole list", put(K + ".lagrangeMultiplierVector", nullptr), R::TypeError,
       typeError("type must be array, but is null")},
      {"a map entry that is no string", put(I + ".integratorOptions.integratorOptions_0", 5),
       R::TypeError, typeError("type must be string, but is number")},
      {"a flag that is a number", put(S + ".treatObjective", 0), R::TypeError,
       typeError("type must be boolean, but is number")},
  }, read);
}

// Counts and integer fields take integers of their range only.
TEST(InputReader, RefusesCountsAndIntegersOutsideTheirType)
{
  using R = Raised;
  // Unsigned fields and counts take 0 to 4294967295, signed fields -2147483648 to 2147483647; the
  // cases beyond 32 bits lie exactly one outside. The stored kind matters as well as the value:
  // 2.0 is refused because it is a floating-point number in the document. A text fails earlier, as
  // a type error. The count 4294967295 is in range and passes, so the error comes from item 1, the
  // first one not stored.
  expectErrors(validDocument(), {
      {"negative count", put("debug.input.stages.stagesSize", -1), R::InvalidArgument,
       "Value -1 at debug.input.stages.stagesSize is not a non-negative 32-bit integer"},
      {"fractional count", put(U + ".grids.gridsSize", 1.5), R::InvalidArgument,
       "Value 1.5 at " + U + ".grids.gridsSize is not a non-negative 32-bit integer"},
      {"count beyond 32 bits", put(S + ".optimizer.constraints.constraintsSize", 4294967296u),
       R::InvalidArgument,
       "Value 4294967296 at " + S +
           ".optimizer.constraints.constraintsSize is not a non-negative 32-bit integer"},
      {"negative unsigned field", put(G + ".numIntervals", -4), R::InvalidArgument,
       "Value -4 at " + G + ".numIntervals is not a non-negative 32-bit integer"},
      {"fractional signed field", put(Q + ".n", 2.5), R::InvalidArgument,
       "Value 2.5 at " + Q + ".n is not a 32-bit integer"},
      {"integral float in an integer field", put(G + ".pcresolution", 2.0), R::InvalidArgument,
       "Value 2.0 at " + G + ".pcresolution is not a 32-bit integer"},
      {"signed field beyond 32 bits", put(G + ".adapt.adaptWave.maxRefinementLevel", 2147483648u),
       R::InvalidArgument,
       "Value 2147483648 at " + G + ".adapt.adaptWave.maxRefinementLevel is not a 32-bit integer"},
      {"signed field below 32 bits", put(G + ".adapt.swAdapt.maxRefinementLevel", -2147483649LL),
       R::InvalidArgument,
       "Value -2147483649 at " + G + ".adapt.swAdapt.maxRefinementLevel is not a 32-bit integer"},
      {"a string for a count", put(S + ".integrator.plotGridResolution", "5"), R::TypeError,
       typeError("type must be number, but is string")},
      {"huge count without items", put(P + ".penaltyFunctionList.penaltyFunctionListSize",
                                       4294967295u),
       R::MissingKey, "Missing key: penaltyFunctionList_1"},
  }, read);
  // The limits themselves are taken; booleans count as 0 and 1.
  json document = validDocument();
  // The four edits touch different fields, so one reading can check them together. Each limit is
  // the neighbour of a value refused above or the end of its range.
  json_put(document, G + ".adapt.adaptWave.maxRefinementLevel", 2147483647);
  json_put(document, G + ".adapt.adaptWave.minRefinementLevel", -2147483648LL);
  json_put(document, G + ".adapt.maxAdaptSteps", 4294967295u);
  json_put(document, S + ".integrator.plotGridResolution", true);
  const UserInput::Input input = readInputDocument(document);
  const auto& grid = input.stages[0].integrator.parameters[0].grids[0];
  EXPECT_EQ(grid.adapt.adaptWave.maxRefinementLevel, 2147483647);
  // Written as a difference because 2147483648 does not fit an int, so a plain -2147483648 would
  // have a wider type than the field.
  EXPECT_EQ(grid.adapt.adaptWave.minRefinementLevel, -2147483647 - 1);
  EXPECT_EQ(grid.adapt.maxAdaptSteps, 4294967295u);
  // The stored value is true, which arrives as 1, whereas a text at the same path raises a type
  // error.
  EXPECT_EQ(input.stages[0].integrator.plotGridResolution, 1u);
}

// A present list is read in full: a damaged item raises instead of dropping itself and the
// items after it. Only a list left out as a whole is tolerated.
TEST(InputReader, AStatePenaltyListThatIsThereIsReadInFull)
{
  json document = validDocument();
  // A copy of the one stored item, so that items 1 and 2 added below are complete and differ from
  // item 0 in nothing but their names.
  const json item = json_get(document, SP);
  // The reader goes by the count, so adding the items without raising it would leave them unread.
  json_put(document, SPL + ".surrogateStatePenaltyFunctionListSize", 3);
  json_put(document, SPL + ".surrogateStatePenaltyFunctionList_1", item);
  json_put(document, SPL + ".surrogateStatePenaltyFunctionList_2", item);
  // Shows that the enlarged document reads without error, so the failures below come from the
  // damage done to it and not from the added items.
  EXPECT_EQ(readInputDocument(document)
                .stages[0]
                .optimizer.customObjectiveInformation.surrogateStatePenaltyFunctionList.size(),
            3u);

  using R = Raised;
  // The middle item is damaged while a complete one follows it. A reader that stopped quietly at
  // the damage would return a shorter list, and a test on the last item alone could not show that
  // the items after it were lost too.
  const std::string second = SPL + ".surrogateStatePenaltyFunctionList_1";
  expectErrors(document, {
      {"item without its penalty count",
       drop(second + ".penaltyFunctionList.penaltyFunctionListSize"), R::MissingKey,
       "Missing key: penaltyFunctionListSize"},
      {"penalty function without its matrix",
       drop(second + ".penaltyFunctionList.penaltyFunctionList_0.A"), R::MissingKey,
       "Missing key: A"},
      {"an item missing below the count", drop(SPL + ".surrogateStatePenaltyFunctionList_2"),
       R::MissingKey, "Missing key: surrogateStatePenaltyFunctionList_2"},
  }, read);

  // Left out as a whole: an empty list, and the constraints after it are read.
  erase(document, SPL + ".surrogateStatePenaltyFunctionListSize");
  // Just the count was erased; the three items are still stored. An empty result therefore means
  // that the presence of the count decides whether the list is there.
  const UserInput::Input input = readInputDocument(document);
  EXPECT_TRUE(input.stages[0]
                  .optimizer.customObjectiveInformation.surrogateStatePenaltyFunctionList.empty());
  // The constraints are checked as well, because leaving the list out must not end the reading of
  // the optimizer part early.
  EXPECT_EQ(input.stages[0].optimizer.constraints.size(), 1u);
}

// Keys that may be left out, and values read in place of what was stored.
TEST(InputReader, KeysThatMayBeLeftOut)
{
  // Each row pairs an edit with a check of the record read afterwards. The edit works on the
  // document in place, and the check gets a constant reference that is valid during its call.
  const struct
  {
    const char* what;
    std::function<void(json&)> change;
    std::function<void(const UserInput::Input&)> check;
  } cases[] = {
      {"no callback", drop("debug.input.callback"),
       [](const UserInput::Input& in) {
         EXPECT_FALSE(in.callback.logFullOutput);
         // A missing callback gives the same empty path as the next row, where callback is the
         // number 5. This leniency ends once callback is an object: a path that is a number raises
         // a type error in the table of errors above.
         EXPECT_EQ(in.callback.path, "");
       }},
      {"a callback that is no object", put("debug.input.callback", 5),
       [](const UserInput::Input& in) { EXPECT_EQ(in.callback.path, ""); }},
      {"no solver library paths", drop("debug.input.solverLibraryPaths"),
       [](const UserInput::Input& in) { EXPECT_TRUE(in.solverLibraryPaths.empty()); }},
      {"repeated option keys keep the first",
       both(put(I + ".integratorOptions.integratorOptionsSize", 2),
            put(I + ".integratorOptions.integratorOptions_1", "relative tolerance|9")),
       [](const UserInput::Input& in) {
         // The count has to become 2 for the second entry to be read at all. Both entries split to
         // the key "relative tolerance", and the later value 9 does not replace 1e-6.
         EXPECT_EQ(in.integratorInput.integratorOptions.at("relative tolerance"), "1e-6");
       }},
      {"repeated state names keep the first",
       put(S + ".mapping.stateNameMapping.stateNameMapping_1", "a|3"),
       [](const UserInput::Input& in) {
         // Comparing the whole map also catches a stray second entry: "a|3" must neither overwrite
         // the value 1 nor add anything.
         EXPECT_EQ(in.stages[0].mapping.stateNameMapping,
                   (std::map<std::string, std::string>{{"a", "1"}}));
       }},
      {"no sensitivity strategy: step control ignored",
       both(drop(I + ".zoltSensitivityStrategy"),
            put(I + ".zoltStepControl.orderDependentSafety", 2.0)),
       [](const UserInput::Input& in) {
         // Without its key the strategy falls back to this value, and the step control is skipped
         // as a whole: the stored safety of 2.0 is a proper number and would otherwise show up
         // below.
         EXPECT_EQ(in.integratorInput.zoltSensitivityStrategy,
                   UserInput::IntegratorInput::FAST_SENSITIVITIES);
         EXPECT_FALSE(in.integratorInput.zoltStepControl.orderDependentDivisor.has_value());
         EXPECT_FALSE(in.integratorInput.zoltStepControl.orderDependentSafety.has_value());
       }},
      {"step control of null or text",
       both(put(I + ".zoltStepControl.orderDependentDivisor", nullptr),
            put(I + ".zoltStepControl.orderIndependentSafety", "0.5")),
       [](const UserInput::Input& in) {
         // Here the strategy is present, so the step control is read. Null and the text "0.5"
         // still give no value, the same outcome as with json_getOptional, and neither raises an
         // error.
         EXPECT_FALSE(in.integratorInput.zoltStepControl.orderDependentDivisor.has_value());
         EXPECT_FALSE(in.integratorInput.zoltStepControl.orderIndependentSafety.has_value());
       }},
      {"a KELM stage ignores a stored tolerance", put(S + ".eso.relativeFmuTolerance", 0.5),
       [](const UserInput::Input& in) { EXPECT_EQ(in.stages[0].eso.relativeFmuTolerance, 0.0); }},
      {"an FMI stage takes it",
       both(put(S + ".eso.type", "FMI"), put(S + ".eso.relativeFmuTolerance", 0.5)),
       [](const UserInput::Input& in) { EXPECT_EQ(in.stages[0].eso.relativeFmuTolerance, 0.5); }},
      {"surrogate penalty without name", drop(P + ".name"),
       [](const UserInput::Input& in) {
         // A name left out reads as empty text. This differs from the parameterName of a penalty
         // function, where empty text is an error.
         EXPECT_EQ(in.stages[0].optimizer.customObjectiveInformation.surrogatePenaltyFunctionList[0]
                       .name,
                   "");
       }},
      {"penalty function without constant", drop(Q + ".c"),
       [](const UserInput::Input& in) {
         // Three inputs for this constant have three outcomes: left out it is 0, null makes it
         // NaN, and a text raises a type error.
         EXPECT_EQ(in.stages[0]
                       .optimizer.customObjectiveInformation.surrogatePenaltyFunctionList[0]
                       .penaltyFunctionList[0]
                       .c,
                   0.0);
       }},
      {"no state penalty factor", drop(C + ".statePenaltyFactor"),
       [](const UserInput::Input& in) {
         EXPECT_EQ(in.stages[0].optimizer.customObjectiveInformation.statePenaltyFactor, 0.0);
       }},
      {"intervals and time points: the points win", put(G + ".numIntervals", 8),
       [](const UserInput::Input& in) {
         const auto& grid = in.stages[0].integrator.parameters[0].grids[0];
         // The count becomes 0 and not 2, the number of intervals between the three points. A grid
         // thus carries either a count or points, and code using it has to look at both fields.
         EXPECT_EQ(grid.numIntervals, 0u);
         EXPECT_EQ(grid.timePoints, (std::vector<double>{0.0, 0.5, 1.0}));
       }},
      {"intervals without time points",
       both(put(G + ".numIntervals", 8), put(G + ".timePoints", json::array())),
       [](const UserInput::Input& in) {
         const auto& grid = in.stages[0].integrator.parameters[0].grids[0];
         // An empty list of points lets the stored count of 8 through. If the count were 0 as
         // well, the grid would be refused, as the table of errors shows.
         EXPECT_EQ(grid.numIntervals, 8u);
         EXPECT_TRUE(grid.timePoints.empty());
       }},
      {"scalings: null, missing, text, integer",
       both(both(put(U + ".lowerScaling", nullptr), drop(U + ".upperScaling")),
            both(put(K + ".lowerScaling", "2"), put(K + ".upperScaling", 2))),
       [](const UserInput::Input& in) {
         // The four scalings cover the ways to get no value, namely null, a missing key and the
         // text "2", and one way to get one: the integer 2, which becomes 2.0.
         EXPECT_FALSE(in.stages[0].integrator.parameters[0].lowerScaling.has_value());
         EXPECT_FALSE(in.stages[0].integrator.parameters[0].upperScaling.has_value());
         EXPECT_FALSE(in.stages[0].optimizer.constraints[0].lowerScaling.has_value());
         EXPECT_EQ(in.stages[0].optimizer.constraints[0].upperScaling, 2.0);
       }},
      {"a duration parameter with an empty name", put(D + ".name", ""),
       [](const UserInput::Input& in) { EXPECT_EQ(in.stages[0].integrator.duration.name, ""); }},
      {"null numbers read as NaN",
       both(both(put(D + ".upperBound", nullptr), put(G + ".values", {1.0, nullptr})),
            both(put(Q + ".A", {{nullptr, 2.0}}), put(Q + ".c", nullptr))),
       [](const UserInput::Input& in) {
         // JSON has no NaN, and nlohmann::json writes it as null, so reading null as NaN brings
         // such a number back. The check needs isnan because NaN compares unequal to itself.
         EXPECT_TRUE(std::isnan(in.stages[0].integrator.duration.upperBound));
         const auto& values = in.stages[0].integrator.parameters[0].grids[0].values;
         // Guards the element accesses below. A failed ASSERT returns from this lambda alone, so
         // the loop still goes on to the next case.
         ASSERT_EQ(values.size(), 2u);
         EXPECT_EQ(values[0], 1.0);
         EXPECT_TRUE(std::isnan(values[1]));
         const auto& q = in.stages[0]
                             .optimizer.customObjectiveInformation.surrogatePenaltyFunctionList[0]
                             .penaltyFunctionList[0];
         ASSERT_EQ(q.A.size(), 1u);
         EXPECT_TRUE(std::isnan(q.A[0][0]));
         EXPECT_TRUE(std::isnan(q.c));
       }},
  };
  for (const auto& c : cases) {
    // A fresh document for each case, since the edit changes it in place and would otherwise carry
    // over into the following cases.
    json document = validDocument();
    c.change(document);
    // Adds the label to failures reported inside the check, whose own lines do not tell which row
    // was running.
    SCOPED_TRACE(c.what);
    // An exception from the reader is turned into a failure of this row; left uncaught it would
    // end the test and hide the remaining rows.
    try {
      c.check(readInputDocument(document));
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

using InputFile = DocumentFiles;

// Covers both forms of convertUserInputFromXmlJson: one returns the record, the other fills a
// record given by the caller.
TEST_F(InputFile, EntryPointsReadTheFileAndLeaveTheRecordAloneOnFailure)
{
  const UserInput::Input original = reptest::makeInput();
  // Text after the closing brace would be an error to a strict parse of the whole file; here
  // reading ends with the first complete value.
  const std::string good = write("input.json", inputText(original) + "\ntrailing text is not read");
  UserInput::Input read = convertUserInputFromXmlJson(good);
  EXPECT_EQ(read.stages.size(), 1u);
  EXPECT_EQ(read.runningMode, UserInput::Input::MULTIPLE_SHOOTING);

  // The record form replaces every field on success and changes nothing on failure.
  UserInput::Input out({reptest::makeStageInput(), reptest::makeStageInput()},
                       UserInput::Input::SIMULATION);
  // The target starts with two stages and SIMULATION, while the good file has one stage and
  // MULTIPLE_SHOOTING. A partial write by a failed call would therefore show as a difference from
  // this copy.
  const UserInput::Input before = out;
  // The files fail at different depths. A comment, a cut after 200 characters, an empty file and a
  // missing one stop the parser, while the stageless file parses and fails later, on its missing
  // content.
  for (const std::string& bad :
       {write("comment.json", "{ /* no comments */ \"debug\": {} }"),
        write("broken.json", inputText(original).substr(0, 200)), write("empty.json", ""),
        path("missing.json"), write("stageless.json", "{\"debug\": {}}")}) {
    // Any exception will do, because parser errors and reader errors are of different types. What
    // counts is the comparison after it.
    EXPECT_ANY_THROW(convertUserInputFromXmlJson(bad, out)) << bad;
    EXPECT_EQ(differences(out, before), "") << bad;
  }
  // The same target is used after the five failures, and comparing it with the returned record
  // proves that the two old stages are replaced and not added to.
  convertUserInputFromXmlJson(good, out);
  EXPECT_EQ(differences(out, read), "");
}

TEST_F(InputFile, FilesThatHoldNoDocumentRaiseTheParseError)
{
  const struct
  {
    std::string path;
    int id;
  } cases[] = {
      {path("missing.json"), 101},
      {write("empty.json", ""), 101},
      {write("blank.json", "  \n "), 101},
      {write("comment.json", "{\"debug\": // comment\n {}}"), 101},
      {write("truncated.json", "{\"debug\": {\"input\": "), 101},
  };
  // A missing file is not told apart from an empty one: both, like a file of blanks, give the
  // parser nothing to read and end in its syntax error 101. The truncated file gets the same id,
  // as it ends where a value is expected.
  for (const auto& c : cases) {
    try {
      readInputJson(c.path);
      ADD_FAILURE() << c.path;
    } catch (const json::parse_error& error) {
      EXPECT_EQ(error.id, c.id) << c.path << ": " << error.what();
    }
  }
#if NLOHMANN_JSON_VERSION_MAJOR > 3 || NLOHMANN_JSON_VERSION_MINOR >= 12
  // Newer versions of the library name an input without any character as such.
  try {
    // The loop above already demands an exception for this path, so this block looks at the
    // wording alone. The wording is checked apart because it depends on the version of the
    // library.
    readInputJson(cases[0].path);
  } catch (const json::parse_error& error) {
    EXPECT_NE(std::string(error.what()).find("attempting to parse an empty input"),
              std::string::npos)
        << error.what();
  }
#endif
}

TEST_F(InputFile, BytesThatAreNoUtf8AreEscapedInTheParseError)
{
  // The message quotes the last token read; its invalid bytes come out as \xHH, the rest (id,
  // line, column, valid characters) as the parser wrote it.
  const struct
  {
    // Columns count bytes, not characters. In the first text the byte FF is the 14th. In the
    // second the file ends after C3, and the error falls on column 15, where the continuation byte
    // should follow. In the third, é takes columns 8 and 9, E2 and 82 take 10 and 11, and the
    // closing quote at 12 stands where a third byte is needed, so the quote is part of the last
    // token.
    std::string text;
    std::string expected;
  } cases[] = {
      {"{\"debug\": \"ab\xff\"}",
       "[json.exception.parse_error.101] parse error at line 1, column 14: syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte; last read: '\"ab\\xFF'"},
      {"{\n\"debug\": \"caf\xc3",
       "[json.exception.parse_error.101] parse error at line 2, column 15: syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte; last read: '\"caf\\xC3'"},
      {"{\"x\": \"\u00e9\xe2\x82\"}",
       "[json.exception.parse_error.101] parse error at line 1, column 12: syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte; last read: '\"\u00e9\\xE2\\x82\"'"},
  };
  for (const auto& c : cases) {
    try {
      readInputJson(write("bad.json", c.text));
      ADD_FAILURE() << c.text;
    } catch (const json::parse_error& error) {
      EXPECT_EQ(error.id, 101);
      // The whole text is compared, so the valid é must come through unescaped while the broken
      // bytes beside it appear as a backslash, an x and two capital hex digits.
      EXPECT_EQ(std::string(error.what()), c.expected);
    }
  }
}

} // namespace
