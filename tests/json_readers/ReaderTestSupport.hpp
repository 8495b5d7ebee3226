/*
 * Compares two input or output records field by field and supplies the documents and checks for
 * reader tests. A comparison starts in differences(), goes down through the overloads of compare()
 * for records, vectors, maps and optionals, and ends at single values, which add a line to one
 * shared Diff when they disagree. The path grows on the way down, so a line reads like
 * ".stages[0].eso.model: ...". For error tests, put, drop and both build changes that expectErrors
 * applies to a copy of a valid document before checking the class and text of what the read
 * raises. Test code brings its own read function, and DocumentFiles serves the tests that need
 * real files.
 */
#pragma once

// Helpers of the JSON reader tests: a field-by-field comparison of input and output records that
// takes NaN as equal to NaN (the records' own operator== leaves fields out), and documents
// written by the writers into text or files.

#include "foundation/FoundationTestHelpers.hpp"
#include "records/UserInput.hpp"
#include "records/UserOutput.hpp"
#include "reporting/EnumException.hpp"
#include "reporting/InputJsonDocument.hpp"
#include "reporting/JsonPut.hpp"
#include "reporting/OutputJsonDocument.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace rtest
{

using nlohmann::json;

// The differences found, each as "path: a vs b".
struct Diff
{
  // In the order the fields are compared, depth first. Empty means that no difference was found.
  std::vector<std::string> lines;

  // Both values share one type T, so callers convert beforehand: enums to long long, the state of
  // an optional to a word.
  template <typename T> void add(const std::string& path, const T& a, const T& b)
  {
    std::ostringstream text;
    // 17 significant digits tell any two different doubles apart. With the default of six, 0.1 +
    // 0.2 and 0.3 would both print as 0.3 and the line would show no difference.
    text.precision(17);
    text << path << ": " << a << " vs " << b;
    lines.push_back(text.str());
  }

  // Joins the first 30 lines at most, so that records that differ throughout do not flood the test
  // log. The cap cannot turn a difference into an empty text, which differences() depends on.
  std::string text() const
  {
    std::string all;
    for (std::size_t i = 0; i < lines.size() && i < 30; ++i) {
      all += lines[i] + "\n";
    }
    return all;
  }
};

// Every field of every record, declared first so that the container templates find them.
#define RTEST_RECORD(type) void compare(Diff&, const std::string&, const type&, const type&);
// A new record type needs a line here and a body below. Without the declaration a field of that
// type finds no matching compare and does not compile; with a declaration but no body the program
// does not link.
RTEST_RECORD(UserInput::EsoInput)
RTEST_RECORD(UserInput::WaveletAdaptationInput)
RTEST_RECORD(UserInput::SWAdaptationInput)
RTEST_RECORD(UserInput::AdaptationInput)
RTEST_RECORD(UserInput::StructureDetectionInput)
RTEST_RECORD(UserInput::ParameterGridInput)
RTEST_RECORD(UserInput::ParameterInput)
RTEST_RECORD(UserInput::IntegratorStageInput)
RTEST_RECORD(UserInput::ConstraintInput)
RTEST_RECORD(UserInput::QuadraticPenaltyFunction)
RTEST_RECORD(UserInput::SurrogatePenaltyFunction)
RTEST_RECORD(UserInput::SurrogateStatePenaltyFunction)
RTEST_RECORD(UserInput::CustomObjectiveInput)
RTEST_RECORD(UserInput::OptimizerStageInput)
RTEST_RECORD(UserInput::StageMapping)
RTEST_RECORD(UserInput::StageInput)
RTEST_RECORD(UserInput::DaeInitializationInput)
RTEST_RECORD(UserInput::ZoltStepControlInput)
RTEST_RECORD(UserInput::IntegratorInput)
RTEST_RECORD(UserInput::AdaptationOptions)
RTEST_RECORD(UserInput::OptimizerInput)
RTEST_RECORD(UserInput::CallbackInput)
RTEST_RECORD(UserInput::Input)
RTEST_RECORD(UserOutput::EsoOutput)
RTEST_RECORD(UserOutput::MappingOutput)
RTEST_RECORD(UserOutput::StateGridOutput)
RTEST_RECORD(UserOutput::StateOutput)
RTEST_RECORD(UserOutput::FirstSensitivityOutput)
RTEST_RECORD(UserOutput::CustomObjectiveOutput)
RTEST_RECORD(UserOutput::ParameterGridOutput)
RTEST_RECORD(UserOutput::ParameterOutput)
RTEST_RECORD(UserOutput::IntegratorStageOutput)
RTEST_RECORD(UserOutput::ConstraintGridOutput)
RTEST_RECORD(UserOutput::ConstraintOutput)
RTEST_RECORD(UserOutput::OptimizerStageOutput)
RTEST_RECORD(UserOutput::StageOutput)
RTEST_RECORD(UserOutput::IntegratorOutput)
RTEST_RECORD(UserOutput::SecondOrderOutput)
RTEST_RECORD(UserOutput::OptimizerOutput)
RTEST_RECORD(UserOutput::Output)
#undef RTEST_RECORD

// Doubles are equal when both are NaN or when they are the same number (a written double reads
// back exactly).
inline void compare(Diff& diff, const std::string& path, double a, double b)
{
  // a == b is false for two NaNs, hence the second half; one NaN against a number still counts as
  // a difference. 0.0 and -0.0 compare equal, so a lost sign of zero is not reported.
  if (!(a == b || (std::isnan(a) && std::isnan(b)))) {
    diff.add(path, a, b);
  }
}

inline void compare(Diff& diff, const std::string& path, const std::string& a,
                    const std::string& b)
{
  if (a != b) {
    // The quotes make empty strings and blanks at the ends visible in the message.
    diff.add(path, "\"" + a + "\"", "\"" + b + "\"");
  }
}

// Takes bool, the integer types and enums, as an exact match, so an int does not convert to the
// double overload above. The constraint leaves records and containers to their own overloads.
template <typename T>
  requires std::is_integral_v<T> || std::is_enum_v<T>
void compare(Diff& diff, const std::string& path, T a, T b)
{
  if (a != b) {
    // Widened for printing: an enum shows as its number and a bool as 0 or 1, and scoped enums,
    // which have no stream output, compile as well.
    diff.add(path, static_cast<long long>(a), static_cast<long long>(b));
  }
}

inline void compare(Diff& diff, const std::string& path, const std::optional<double>& a,
                    const std::optional<double>& b)
{
  // Whether a value is present is compared first, so an empty optional differs from one holding
  // 0.0. Two empty ones are equal.
  if (a.has_value() != b.has_value()) {
    diff.add(path, a ? "set" : "empty", b ? "set" : "empty");
  } else if (a) {
    // Both are set here. Going through the double overload keeps the rule for NaN and reports
    // under the same path.
    compare(diff, path, *a, *b);
  }
}

template <typename T>
void compare(Diff& diff, const std::string& path, const std::vector<T>& a,
             const std::vector<T>& b)
{
  // Lists of different length give one line with the two sizes and no comparison of items. The
  // early return also keeps b[i] below within range.
  if (a.size() != b.size()) {
    diff.add(path + ".size()", a.size(), b.size());
    return;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The index becomes part of the path. For a list of lists the call comes back to this
    // template, giving paths such as ".values[0][1]".
    compare(diff, path + "[" + std::to_string(i) + "]", a[i], b[i]);
  }
}

template <typename Key, typename Value>
void compare(Diff& diff, const std::string& path, const std::map<Key, Value>& a,
             const std::map<Key, Value>& b)
{
  // The loop below tests only the left iterator for its end, so equal sizes are what stops the
  // right one from running past its own.
  if (a.size() != b.size()) {
    diff.add(path + ".size()", a.size(), b.size());
    return;
  }
  // Both maps are sorted by key and are walked side by side, not looked up by key. One differing
  // key can therefore shift the pairs that follow: {1, 2, 3} against {2, 3, 4} reports three keys,
  // although two of them occur on both sides.
  auto left = a.begin();
  auto right = b.begin();
  for (; left != a.end(); ++left, ++right) {
    // A stream turns integer and string keys alike into text for the path.
    std::ostringstream key;
    key << left->first;
    // The path names the left key. For {1, 2} against {1, 3} the line is "[2].key: 2 vs 3", and
    // the two values are then compared even though their keys differ.
    compare(diff, path + "[" + key.str() + "].key", left->first, right->first);
    compare(diff, path + "[" + key.str() + "]", left->second, right->second);
  }
}

// Needs diff, path, a and b under exactly these names in the function around it. The field's name
// is used twice, as text for the path and as the member of both records, so RTEST_FIELD(model)
// called with path ".eso" reports ".eso.model". A field with no line in its record's function is
// not compared, and nothing warns of it, so a new field has to be added by hand.
#define RTEST_FIELD(name) compare(diff, path + "." #name, a.name, b.name)

// The type is an enum and goes to the integral template, so a difference shows as two numbers and
// not as names.
inline void compare(Diff& diff, const std::string& path, const UserInput::EsoInput& a,
                    const UserInput::EsoInput& b)
{
  RTEST_FIELD(model);
  RTEST_FIELD(initialModel);
  RTEST_FIELD(type);
  RTEST_FIELD(relativeFmuTolerance);
}

inline void compare(Diff& diff, const std::string& path, const UserInput::WaveletAdaptationInput& a,
                    const UserInput::WaveletAdaptationInput& b)
{
  RTEST_FIELD(maxRefinementLevel);
  RTEST_FIELD(minRefinementLevel);
  RTEST_FIELD(horRefinementDepth);
  RTEST_FIELD(verRefinementDepth);
  RTEST_FIELD(etres);
  RTEST_FIELD(epsilon);
}

inline void compare(Diff& diff, const std::string& path, const UserInput::SWAdaptationInput& a,
                    const UserInput::SWAdaptationInput& b)
{
  RTEST_FIELD(maxRefinementLevel);
  RTEST_FIELD(includeTol);
}

// adaptWave and swAdapt are records of their own and go to the two functions above, which extends
// the path, as in ".adaptWave.etres".
inline void compare(Diff& diff, const std::string& path, const UserInput::AdaptationInput& a,
                    const UserInput::AdaptationInput& b)
{
  RTEST_FIELD(adaptType);
  RTEST_FIELD(adaptWave);
  RTEST_FIELD(swAdapt);
  RTEST_FIELD(maxAdaptSteps);
}

inline void compare(Diff& diff, const std::string& path, const UserInput::StructureDetectionInput& a,
                    const UserInput::StructureDetectionInput& b)
{
  RTEST_FIELD(maxStructureSteps);
  RTEST_FIELD(createContinuousGrids);
}

// Each grid carries its own adaptation settings in adapt, so a difference there is reported below
// the path of the grid it belongs to.
inline void compare(Diff& diff, const std::string& path, const UserInput::ParameterGridInput& a,
                    const UserInput::ParameterGridInput& b)
{
  RTEST_FIELD(numIntervals);
  RTEST_FIELD(pcresolution);
  RTEST_FIELD(timePoints);
  RTEST_FIELD(values);
  RTEST_FIELD(lowerBounds);
  RTEST_FIELD(upperBounds);
  RTEST_FIELD(duration);
  RTEST_FIELD(hasFreeDuration);
  RTEST_FIELD(type);
  RTEST_FIELD(adapt);
}

// A difference in a grid is reported with its position, for instance ".grids[0].duration", if both
// parameters have the same number of grids. Otherwise the sizes alone are reported.
inline void compare(Diff& diff, const std::string& path, const UserInput::ParameterInput& a,
                    const UserInput::ParameterInput& b)
{
  RTEST_FIELD(name);
  RTEST_FIELD(lowerBound);
  RTEST_FIELD(upperBound);
  RTEST_FIELD(value);
  RTEST_FIELD(lowerScaling);
  RTEST_FIELD(upperScaling);
  RTEST_FIELD(grids);
  RTEST_FIELD(paramType);
  RTEST_FIELD(sensType);
}

inline void compare(Diff& diff, const std::string& path, const UserInput::IntegratorStageInput& a,
                    const UserInput::IntegratorStageInput& b)
{
  RTEST_FIELD(duration);
  RTEST_FIELD(parameters);
  RTEST_FIELD(plotGridResolution);
  RTEST_FIELD(explicitPlotGrid);
}

// Both forms of the multiplier, the single one and the vector, are compared, whichever of the two
// a constraint makes use of.
inline void compare(Diff& diff, const std::string& path, const UserInput::ConstraintInput& a,
                    const UserInput::ConstraintInput& b)
{
  RTEST_FIELD(name);
  RTEST_FIELD(lowerBound);
  RTEST_FIELD(upperBound);
  RTEST_FIELD(lowerScaling);
  RTEST_FIELD(upperScaling);
  RTEST_FIELD(timePoint);
  RTEST_FIELD(lagrangeMultiplier);
  RTEST_FIELD(lagrangeMultiplierVector);
  RTEST_FIELD(type);
  RTEST_FIELD(excludeZero);
}

inline void compare(Diff& diff, const std::string& path,
                    const UserInput::QuadraticPenaltyFunction& a,
                    const UserInput::QuadraticPenaltyFunction& b)
{
  RTEST_FIELD(parameterName);
  RTEST_FIELD(n);
  RTEST_FIELD(A);
  // Expands to a.b against b.b. The macro's argument replaces the member name and not the record
  // called b, so this name does not clash.
  RTEST_FIELD(b);
  RTEST_FIELD(c);
  RTEST_FIELD(xRef);
}

inline void compare(Diff& diff, const std::string& path,
                    const UserInput::SurrogatePenaltyFunction& a,
                    const UserInput::SurrogatePenaltyFunction& b)
{
  RTEST_FIELD(name);
  RTEST_FIELD(penaltyFunctionList);
}

inline void compare(Diff& diff, const std::string& path,
                    const UserInput::SurrogateStatePenaltyFunction& a,
                    const UserInput::SurrogateStatePenaltyFunction& b)
{
  RTEST_FIELD(name);
  RTEST_FIELD(timePoints);
  RTEST_FIELD(penaltyFunctionList);
}

// The two lists hold surrogate penalty functions, which hold penalty function lists in turn, so
// paths here can run through two levels of indices.
inline void compare(Diff& diff, const std::string& path, const UserInput::CustomObjectiveInput& a,
                    const UserInput::CustomObjectiveInput& b)
{
  RTEST_FIELD(originalObjectiveFactor);
  RTEST_FIELD(penaltyFactor);
  RTEST_FIELD(statePenaltyFactor);
  RTEST_FIELD(surrogatePenaltyFunctionList);
  RTEST_FIELD(surrogateStatePenaltyFunctionList);
}

inline void compare(Diff& diff, const std::string& path, const UserInput::OptimizerStageInput& a,
                    const UserInput::OptimizerStageInput& b)
{
  RTEST_FIELD(objective);
  RTEST_FIELD(constraints);
  RTEST_FIELD(structureDetection);
  RTEST_FIELD(customObjectiveInformation);
}

// The name mapping is compared by the map overload, in key order, so the order in which entries
// stood in a document makes no difference.
inline void compare(Diff& diff, const std::string& path, const UserInput::StageMapping& a,
                    const UserInput::StageMapping& b)
{
  RTEST_FIELD(fullStateMapping);
  RTEST_FIELD(stateNameMapping);
}

inline void compare(Diff& diff, const std::string& path, const UserInput::StageInput& a,
                    const UserInput::StageInput& b)
{
  RTEST_FIELD(treatObjective);
  RTEST_FIELD(mapping);
  RTEST_FIELD(eso);
  RTEST_FIELD(integrator);
  RTEST_FIELD(optimizer);
}

inline void compare(Diff& diff, const std::string& path, const UserInput::DaeInitializationInput& a,
                    const UserInput::DaeInitializationInput& b)
{
  RTEST_FIELD(type);
  // The two solvers have no compare of their own and are reached through their members; the macro
  // accepts a dotted name and prints it as such in the path. A new solver field needs a line here.
  RTEST_FIELD(linSolver.type);
  RTEST_FIELD(nonLinSolver.type);
  RTEST_FIELD(nonLinSolver.tolerance);
  RTEST_FIELD(maximumErrorTolerance);
}

inline void compare(Diff& diff, const std::string& path, const UserInput::ZoltStepControlInput& a,
                    const UserInput::ZoltStepControlInput& b)
{
  RTEST_FIELD(orderDependentDivisor);
  RTEST_FIELD(orderIndependentDivisor);
  RTEST_FIELD(orderDependentSafety);
  RTEST_FIELD(orderIndependentSafety);
}

// Step control and initialisation are compared whatever the integrator type is, so settings lost
// for a type that does not use them still show up.
inline void compare(Diff& diff, const std::string& path, const UserInput::IntegratorInput& a,
                    const UserInput::IntegratorInput& b)
{
  RTEST_FIELD(integratorOptions);
  RTEST_FIELD(zoltStepControl);
  RTEST_FIELD(zoltSensitivityStrategy);
  RTEST_FIELD(type);
  RTEST_FIELD(order);
  RTEST_FIELD(daeInit);
}

inline void compare(Diff& diff, const std::string& path, const UserInput::AdaptationOptions& a,
                    const UserInput::AdaptationOptions& b)
{
  RTEST_FIELD(adaptationThreshold);
  RTEST_FIELD(intermConstraintViolationTolerance);
  RTEST_FIELD(numOfIntermPoints);
  RTEST_FIELD(adaptStrategy);
}

inline void compare(Diff& diff, const std::string& path, const UserInput::OptimizerInput& a,
                    const UserInput::OptimizerInput& b)
{
  RTEST_FIELD(optimizerOptions);
  RTEST_FIELD(type);
  RTEST_FIELD(globalConstraints);
  RTEST_FIELD(adaptationOptions);
  RTEST_FIELD(optimizationMode);
}

inline void compare(Diff& diff, const std::string& path, const UserInput::CallbackInput& a,
                    const UserInput::CallbackInput& b)
{
  RTEST_FIELD(logFullOutput);
  // The member path, next to the function's parameter of the same name. The macro reads it as
  // a.path and b.path, and the text before it still comes from the parameter.
  RTEST_FIELD(path);
}

// The entry for whole inputs, called by differences() with an empty path. Differences in the
// stages come first and may use up the 30 lines that text() prints, hiding later ones until the
// stages agree.
inline void compare(Diff& diff, const std::string& path, const UserInput::Input& a,
                    const UserInput::Input& b)
{
  RTEST_FIELD(stages);
  RTEST_FIELD(totalEndTimeLowerBound);
  RTEST_FIELD(totalEndTimeUpperBound);
  RTEST_FIELD(runningMode);
  RTEST_FIELD(finalIntegration);
  RTEST_FIELD(solverLibraryPaths);
  RTEST_FIELD(integratorInput);
  RTEST_FIELD(optimizerInput);
  RTEST_FIELD(callback);
}

// The tolerance is compared for every model kind, including those for which the reader lets the
// key be left out and keeps 0.0.
inline void compare(Diff& diff, const std::string& path, const UserOutput::EsoOutput& a,
                    const UserOutput::EsoOutput& b)
{
  RTEST_FIELD(model);
  RTEST_FIELD(type);
  RTEST_FIELD(relativeFmuTolerance);
}

inline void compare(Diff& diff, const std::string& path, const UserOutput::MappingOutput& a,
                    const UserOutput::MappingOutput& b)
{
  RTEST_FIELD(fullStateMapping);
  RTEST_FIELD(stateNameMapping);
}

inline void compare(Diff& diff, const std::string& path, const UserOutput::StateGridOutput& a,
                    const UserOutput::StateGridOutput& b)
{
  RTEST_FIELD(timePoints);
  RTEST_FIELD(values);
}

// The index goes to the integral template and the grid to the function above, so a wrong sample
// reads like ".states[0].grid.values[1]: 2 vs 3".
inline void compare(Diff& diff, const std::string& path, const UserOutput::StateOutput& a,
                    const UserOutput::StateOutput& b)
{
  RTEST_FIELD(name);
  RTEST_FIELD(esoIndex);
  RTEST_FIELD(grid);
}

// Two maps and a list of rows. An empty row counts: {{0.5, 1.5}, {}} against {{0.5, 1.5}} is a
// difference of size, 2 vs 1.
inline void compare(Diff& diff, const std::string& path, const UserOutput::FirstSensitivityOutput& a,
                    const UserOutput::FirstSensitivityOutput& b)
{
  RTEST_FIELD(mapParamsCols);
  RTEST_FIELD(mapConstrRows);
  RTEST_FIELD(values);
}

inline void compare(Diff& diff, const std::string& path, const UserOutput::CustomObjectiveOutput& a,
                    const UserOutput::CustomObjectiveOutput& b)
{
  RTEST_FIELD(name);
  RTEST_FIELD(value);
  RTEST_FIELD(firstSensitivity);
}

// firstSensitivities is compared last and brings in the three lists of each block, so its paths
// are among the longest, as in ".grids[0].firstSensitivities[0].mapParamsCols[3]".
inline void compare(Diff& diff, const std::string& path, const UserOutput::ParameterGridOutput& a,
                    const UserOutput::ParameterGridOutput& b)
{
  RTEST_FIELD(numIntervals);
  RTEST_FIELD(timePoints);
  RTEST_FIELD(values);
  RTEST_FIELD(lowerBounds);
  RTEST_FIELD(upperBounds);
  RTEST_FIELD(lagrangeMultipliers);
  RTEST_FIELD(isFixed);
  RTEST_FIELD(duration);
  RTEST_FIELD(hasFreeDuration);
  RTEST_FIELD(type);
  RTEST_FIELD(firstSensitivities);
}

// A bound that is NaN on both sides counts as equal, which matters because null in a document is
// read as NaN.
inline void compare(Diff& diff, const std::string& path, const UserOutput::ParameterOutput& a,
                    const UserOutput::ParameterOutput& b)
{
  RTEST_FIELD(name);
  RTEST_FIELD(isOptimizationParameter);
  RTEST_FIELD(lowerBound);
  RTEST_FIELD(upperBound);
  RTEST_FIELD(lowerScaling);
  RTEST_FIELD(upperScaling);
  RTEST_FIELD(value);
  RTEST_FIELD(grids);
  RTEST_FIELD(paramType);
  RTEST_FIELD(sensType);
  RTEST_FIELD(lagrangeMultiplier);
}

inline void compare(Diff& diff, const std::string& path, const UserOutput::IntegratorStageOutput& a,
                    const UserOutput::IntegratorStageOutput& b)
{
  RTEST_FIELD(durations);
  RTEST_FIELD(parameters);
  RTEST_FIELD(states);
  RTEST_FIELD(adjoints);
  RTEST_FIELD(adjoints2ndOrder);
}

inline void compare(Diff& diff, const std::string& path, const UserOutput::ConstraintGridOutput& a,
                    const UserOutput::ConstraintGridOutput& b)
{
  RTEST_FIELD(timePoints);
  RTEST_FIELD(values);
  RTEST_FIELD(lagrangeMultiplier);
}

// The scalings are optional, so a scaling left out on one side and 0.0 on the other is reported as
// "empty vs set".
inline void compare(Diff& diff, const std::string& path, const UserOutput::ConstraintOutput& a,
                    const UserOutput::ConstraintOutput& b)
{
  RTEST_FIELD(name);
  RTEST_FIELD(lowerBound);
  RTEST_FIELD(upperBound);
  RTEST_FIELD(lowerScaling);
  RTEST_FIELD(upperScaling);
  RTEST_FIELD(grids);
  RTEST_FIELD(type);
}

inline void compare(Diff& diff, const std::string& path, const UserOutput::OptimizerStageOutput& a,
                    const UserOutput::OptimizerStageOutput& b)
{
  RTEST_FIELD(objective);
  RTEST_FIELD(customObjectives);
  RTEST_FIELD(nonlinearConstraints);
  RTEST_FIELD(linearConstraints);
}

// Everything a stage holds is reached from here. treatObjective and stageGrid are the parts
// without a record function of their own.
inline void compare(Diff& diff, const std::string& path, const UserOutput::StageOutput& a,
                    const UserOutput::StageOutput& b)
{
  RTEST_FIELD(treatObjective);
  RTEST_FIELD(mapping);
  RTEST_FIELD(eso);
  RTEST_FIELD(integrator);
  RTEST_FIELD(optimizer);
  RTEST_FIELD(stageGrid);
}

inline void compare(Diff& diff, const std::string& path, const UserOutput::IntegratorOutput& a,
                    const UserOutput::IntegratorOutput& b)
{
  RTEST_FIELD(type);
  RTEST_FIELD(order);
}

// Three of the four are nested number lists, for which rows and columns appear as indices;
// indicesHessian is a map from name to position and shows the name instead.
inline void compare(Diff& diff, const std::string& path, const UserOutput::SecondOrderOutput& a,
                    const UserOutput::SecondOrderOutput& b)
{
  RTEST_FIELD(indicesHessian);
  RTEST_FIELD(values);
  RTEST_FIELD(constParamHessian);
  RTEST_FIELD(compositeAdjoints);
}

inline void compare(Diff& diff, const std::string& path, const UserOutput::OptimizerOutput& a,
                    const UserOutput::OptimizerOutput& b)
{
  RTEST_FIELD(type);
  RTEST_FIELD(resultFlag);
  RTEST_FIELD(globalConstraints);
  RTEST_FIELD(linearConstraints);
  RTEST_FIELD(objVal);
  RTEST_FIELD(intermConstrVio);
  RTEST_FIELD(secondOrder);
}

// Calls itself through the vector template, because the history is a list of outputs. It ends at
// outputs without history, and the depth of the recursion is the depth of the history. Paths then
// read like ".solutionHistory[0].stages.size()", and since the history is compared first, its
// differences are printed before those of the output itself.
inline void compare(Diff& diff, const std::string& path, const UserOutput::Output& a,
                    const UserOutput::Output& b)
{
  RTEST_FIELD(solutionHistory);
  RTEST_FIELD(stages);
  RTEST_FIELD(totalEndTimeLowerBound);
  RTEST_FIELD(totalEndTimeUpperBound);
  RTEST_FIELD(solutionTime);
  RTEST_FIELD(finalIntegration);
  RTEST_FIELD(runningMode);
  RTEST_FIELD(integratorOutput);
  RTEST_FIELD(optimizerOutput);
}

#undef RTEST_FIELD

// Empty when the two records agree in every field.
template <typename Record> std::string differences(const Record& a, const Record& b)
{
  Diff diff;
  // The path starts empty, so every line begins with the dot the field macro adds.
  compare(diff, "", a, b);
  return diff.text();
}

// Collects what the input writer streams out, so that a test can parse, alter or store the text
// without a file.
inline std::string inputText(const UserInput::Input& input)
{
  std::ostringstream stream;
  createPropertyTree_Input(stream, input);
  return stream.str();
}

// The same for output records. Changes to the writer's keys reach the reader tests through this
// text, so a reader that falls out of step with the writer fails there.
inline std::string outputText(const UserOutput::Output& output)
{
  std::ostringstream stream;
  createPropertyTree_Output(stream, output);
  return stream.str();
}

// Removes the member at the dotted `path` (which must exist).
inline void erase(json& document, const std::string& path)
{
  // Cuts off the last name: for "debug.output.stages.stagesSize" the walk goes to
  // debug.output.stages, and stagesSize is what gets removed. The path therefore has to hold at
  // least one dot.
  const std::size_t dot = path.rfind('.');
  json* parent = &document;
  std::istringstream names(path.substr(0, dot));
  for (std::string name; std::getline(names, name, '.');) {
    // at() raises for a name that is not there, where operator[] would quietly create it. List
    // items are ordinary keys such as stages_0, so no name needs treating as an index.
    parent = &parent->at(name);
  }
  // A mistyped last name fails the test here instead of leaving the document whole and the row
  // without effect. ASSERT_EQ returns from the function it is in, which is why this one has to
  // return void.
  ASSERT_EQ(parent->erase(path.substr(dot + 1)), 1u) << path;
}

// Changes of a document for the tables of the tests: a value put at a dotted path, a member
// removed, two changes in turn.
inline std::function<void(json&)> put(const std::string& path, json value)
{
  // Path and value are held by copy, because the table rows outlive the temporaries they are built
  // from. A braced value follows the library's rule for lists: {1.0, "2"} becomes an array, while
  // a list of pairs that start with a string, such as {{"valuesSize", 0}}, becomes an object.
  return [path, value](json& document) { json_put(document, path, value); };
}

inline std::function<void(json&)> drop(const std::string& path)
{
  // Removes the key itself, which for the readers is not the same as putting null there.
  return [path](json& document) { erase(document, path); };
}

inline std::function<void(json&)> both(std::function<void(json&)> a, std::function<void(json&)> b)
{
  // a runs before b and both see the same document, so b may build on what a has put there. Calls
  // can be nested for three or more changes.
  return [a, b](json& document) {
    a(document);
    b(document);
  };
}

// The text of the JSON library's type error for a value of the wrong type.
inline std::string typeError(const std::string& text)
{
  // 302 is the library's id for a value of the wrong type. The rows give just the part after the
  // prefix, so a change in the prefix is made here once.
  return "[json.exception.type_error.302] " + text;
}

// What a failed read raised: the exception's exact class (or family) and its text.
enum class Raised
{
  MissingKey,      // std::out_of_range "Missing key: ..."
  OutOfRange,      // std::out_of_range of std::stoi
  InvalidArgument, // std::invalid_argument: constructor checks, refused numbers, std::stoi
  Enum,            // EnumException
  TypeError,       // the JSON library's type_error
  ParseError,      // the JSON library's parse_error
};

inline std::string raisedName(Raised kind)
{
  // Used for failure messages only; the decision itself is made in raisedAs, and a new kind needs
  // a case in both.
  switch (kind) {
  case Raised::MissingKey:
  case Raised::OutOfRange:
    return "std::out_of_range";
  case Raised::InvalidArgument:
    return "std::invalid_argument";
  case Raised::Enum:
    return "EnumException";
  case Raised::TypeError:
    return "type_error";
  case Raised::ParseError:
    return "parse_error";
  }
  // Reached only by a value that is none of the enumerators; it gives the function a result on
  // that path.
  return "?";
}

inline bool raisedAs(const std::exception& error, Raised kind)
{
  switch (kind) {
  case Raised::MissingKey:
  case Raised::OutOfRange:
    // typeid of a reference to a polymorphic class gives the class of the object thrown, so
    // derived classes do not pass. The library's own out_of_range is not derived from the standard
    // one either, so an error escaping from its at() fails a MissingKey row. Missing keys and
    // std::stoi share this class, and the message tells them apart.
    return typeid(error) == typeid(std::out_of_range);
  case Raised::InvalidArgument:
    return typeid(error) == typeid(std::invalid_argument);
  case Raised::Enum:
    return typeid(error) == typeid(EnumException);
  case Raised::TypeError:
    // A cast and not typeid, so classes derived from the library's error are accepted as well.
    return dynamic_cast<const json::type_error*>(&error) != nullptr;
  case Raised::ParseError:
    return dynamic_cast<const json::parse_error*>(&error) != nullptr;
  }
  return false;
}

// One row of an error table: how a valid document is spoilt, and what reading it raises.
struct ErrorCase
{
  // Put in front of each failure message, as the loop over the table gives no other hint of the
  // row.
  std::string what;
  // Gets a copy of the valid document and may change it in any way.
  std::function<void(json&)> spoil;
  Raised kind;
  // The whole text of what(), not a part of it.
  std::string message;
};

// Every row: `read` of the spoilt document raises exactly the row's exception and text.
template <typename Read>
void expectErrors(const json& valid, const std::vector<ErrorCase>& cases, Read read)
{
  for (const ErrorCase& c : cases) {
    // A new copy for each row, so the damage of one row cannot reach the next.
    json document = valid;
    // Outside the try block on purpose: if a path in the table does not exist, the exception ends
    // the test and is not mistaken for the error expected from the reader.
    c.spoil(document);
    try {
      read(document);
      // Reached when the read returned normally. The failure is recorded and the loop goes on to
      // the next row.
      ADD_FAILURE() << c.what << ": read without error";
    } catch (const std::exception& error) {
      // Class and text are checked separately and neither check stops the test, so one run shows
      // both for every row that is off.
      EXPECT_TRUE(raisedAs(error, c.kind))
          << c.what << ": expected " << raisedName(c.kind) << ", got " << typeid(error).name()
          << " " << error.what();
      // Made a std::string so that the characters are compared and not two pointers.
      EXPECT_EQ(std::string(error.what()), c.message) << c.what;
    }
  }
}

// Tests that read and write document files in a folder of their own.
class DocumentFiles : public ::testing::Test
{
protected:
  // Joins the name to the test's folder and creates nothing, so it also serves for a file that is
  // meant to be missing.
  std::string path(const std::string& name) const { return (m_dir.path() / name).string(); }

  std::string write(const std::string& name, const std::string& text) const
  {
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the path is handed out. Binary mode keeps line ends as given on every platform. A
    // file of the same name is overwritten.
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

  // GoogleTest builds a new fixture object for each test, and with it a new TempDir, so tests may
  // use the same file names.
  fndtest::TempDir m_dir;
};

} // namespace rtest
