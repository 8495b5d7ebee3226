/*
 * Walks a whole user input and throws InputException at the first value that breaks a rule; a
 * separate pass only logs start values that lie outside their bounds. checkInputValues goes from
 * the top-level fields down through global constraints, stages, parameters and grids, and each
 * level hands a longer field path to the next so that a message can say where the value stands.
 * The helpers at the end of that descent throw through refuse and share no state. Within a record,
 * NaN checks come before comparisons of bounds, because a comparison with NaN is false and would
 * let the value through.
 */
#include "conversion/InputChecks.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model/InputException.hpp"

namespace inputchecks
{
namespace
{
using UserInput::ConstraintInput;
using UserInput::ParameterGridInput;
using UserInput::ParameterInput;

// Seventeen significant digits tell any two different doubles apart. With the stream's default of
// six, a lower bound of 1.0000001 and an upper bound of 1 would both print as 1 and the message
// would make no sense. The price is a text such as 0.10000000000000001 for 0.1.
std::string number(double value)
{
  std::ostringstream text;
  text.precision(17);
  text << value;
  return text.str();
}

// For the path stages[0].integrator, the member parameters and the index 1 this gives
// stages[0].integrator.parameters[1].
std::string indexed(const std::string& path, const char* member, std::size_t index)
{
  return path + "." + member + "[" + std::to_string(index) + "]";
}

// A field path with the variable's name, as messages show it.
std::string named(const std::string& path, const std::string& name)
{
  return name.empty() ? path : path + " '" + name + "'";
}

// Nothing after a call runs, so an input with several errors reports just the first one.
[[noreturn]] void refuse(const std::string& what) { throw InputException(what); }

// An enumeration variable can hold a number that is no enumerator, so the test is made on the
// plain integer. The members have to be listed in the order of their values, from 0 and without
// gaps: their count alone decides what passes, and the names serve the message. With four members,
// 0 to 3 pass and 4 is refused. A new enumerator has to be added to the caller's list, or its
// value is refused.
void checkEnum(int value, const std::string& field, std::initializer_list<const char*> members)
{
  if (value >= 0 && static_cast<std::size_t>(value) < members.size()) {
    return;
  }
  std::string list;
  for (const char* member : members) {
    list += list.empty() ? member : std::string(", ") + member;
  }
  refuse(field + " has the value " + std::to_string(value) + ", which is none of " + list + ".");
}

void checkBound(double bound, const std::string& field)
{
  // Infinity passes here, unlike in checkFinite. NaN has to be caught because checkOrder would
  // accept it.
  if (std::isnan(bound)) {
    refuse(field + " is not a number: a bound is a number, or infinite for no bound.");
  }
}

void checkFinite(double value, const std::string& field)
{
  if (!std::isfinite(value)) {
    refuse(field + " is " + number(value) + ": it must be a finite number.");
  }
}

// An absent scaling is accepted; a given one has to be finite.
void checkScaling(const std::optional<double>& scaling, const std::string& field)
{
  if (scaling) {
    checkFinite(*scaling, field);
  }
}

// Equal bounds pass, which allows a variable to be fixed to one value. Callers run checkBound on
// both bounds first, since NaN on either side makes the comparison false.
void checkOrder(double lower, double upper, const std::string& what)
{
  if (lower > upper) {
    refuse(what + ": the lower bound " + number(lower) + " exceeds the upper bound " + number(upper) + ".");
  }
}

// `owner` names the parameter ("stages[0].integrator.parameters[1] 'u'"), `path` the grid's
// field relative to it ("grids[0]"), `fullPath` the grid's whole field path.
void checkGrid(const ParameterGridInput& grid, const std::string& owner, const std::string& path,
               const std::string& fullPath, bool decision)
{
  checkEnum(grid.type, fullPath + ".type", {"PIECEWISE_CONSTANT", "PIECEWISE_LINEAR"});
  checkEnum(grid.adapt.adaptType, fullPath + ".adapt.adaptType", {"WAVELET", "SWITCHING_FUNCTION"});
  const std::string field = owner + ": " + path;
  // Given time points take precedence over numIntervals: 5 points make 4 intervals. The empty case
  // is split off because subtracting 1 from an unsigned size of 0 would wrap to a huge count.
  const std::size_t intervals = grid.timePoints.empty() ? grid.numIntervals : grid.timePoints.size() - 1;
  if (intervals > maxGridIntervals) {
    refuse(field + " has " + std::to_string(intervals) + " intervals: a control grid may have at most " +
           std::to_string(maxGridIntervals) + ".");
  }
  for (std::size_t k = 0; k < grid.timePoints.size(); ++k) {
    checkFinite(grid.timePoints[k], indexed(field, "timePoints", k));
  }
  for (std::size_t k = 0; k < grid.values.size(); ++k) {
    checkFinite(grid.values[k], indexed(field, "values", k));
  }
  // Bounds may be infinite, so these two lists get checkBound, while time points and values have
  // to be finite.
  for (std::size_t k = 0; k < grid.lowerBounds.size(); ++k) {
    checkBound(grid.lowerBounds[k], indexed(field, "lowerBounds", k));
  }
  for (std::size_t k = 0; k < grid.upperBounds.size(); ++k) {
    checkBound(grid.upperBounds[k], indexed(field, "upperBounds", k));
  }
  // Bounds are compared position by position up to the end of the shorter list, so that neither
  // index runs past its end. For anything but a decision variable the loop does not start.
  for (std::size_t k = 0; decision && k < grid.lowerBounds.size() && k < grid.upperBounds.size(); ++k) {
    checkOrder(grid.lowerBounds[k], grid.upperBounds[k], field + " interval " + std::to_string(k));
  }
}

// Serves the stage duration as well as the entries of the parameter list. The NaN checks apply to
// all of them, even where the bounds are not compared afterwards.
void checkParameter(const ParameterInput& parameter, const std::string& path)
{
  const std::string owner = named(path, parameter.name);
  checkEnum(parameter.paramType, path + ".paramType", {"INITIAL", "TIME_INVARIANT", "PROFILE", "DURATION"});
  // sensType has to be a known value before it decides below whether the bounds are compared.
  checkEnum(parameter.sensType, path + ".sensType", {"FULL", "FRACTIONAL", "NO"});
  checkBound(parameter.lowerBound, owner + ": lowerBound");
  checkBound(parameter.upperBound, owner + ": upperBound");
  checkFinite(parameter.value, owner + ": value");
  checkScaling(parameter.lowerScaling, owner + ": lowerScaling");
  checkScaling(parameter.upperScaling, owner + ": upperScaling");
  // The bounds of a decision variable; those of other parameters bound nothing.
  const bool decision = parameter.sensType == ParameterInput::FULL;
  if (decision) {
    checkOrder(parameter.lowerBound, parameter.upperBound, owner);
  }
  for (std::size_t g = 0; g < parameter.grids.size(); ++g) {
    // The grid is named in two ways. Grid 0 of a parameter 'u' reads
    // "stages[0].integrator.parameters[1] 'u': grids[0]" in messages about values, and
    // "stages[0].integrator.parameters[1].grids[0]" in those about enumerations.
    const std::string grid = "grids[" + std::to_string(g) + "]";
    checkGrid(parameter.grids[g], owner, grid, path + "." + grid, decision);
  }
}

// Serves global constraints, stage constraints and the stage objective alike, so an objective also
// needs a finite time point and ordered bounds.
void checkConstraint(const ConstraintInput& constraint, const std::string& path)
{
  const std::string owner = named(path, constraint.name);
  checkEnum(constraint.type, path + ".type", {"PATH", "POINT", "ENDPOINT", "MULTIPLE_SHOOTING"});
  checkBound(constraint.lowerBound, owner + ": lowerBound");
  checkBound(constraint.upperBound, owner + ": upperBound");
  checkScaling(constraint.lowerScaling, owner + ": lowerScaling");
  checkScaling(constraint.upperScaling, owner + ": upperScaling");
  checkFinite(constraint.timePoint, owner + ": timePoint");
  // A constraint's bounds are compared whatever its type, where a parameter's are compared only
  // for sensType FULL.
  checkOrder(constraint.lowerBound, constraint.upperBound, owner);
}

void checkStage(const UserInput::StageInput& stage, const std::string& path)
{
  checkEnum(stage.eso.type, path + ".eso.type", {"KELM", "KELM2", "FMI"});
  const UserInput::IntegratorStageInput& integrator = stage.integrator;
  checkParameter(integrator.duration, path + ".integrator.duration");
  for (std::size_t p = 0; p < integrator.parameters.size(); ++p) {
    checkParameter(integrator.parameters[p], indexed(path + ".integrator", "parameters", p));
  }
  // Both ways of asking for a plot grid share one limit, and it is tested before the loop below
  // visits the points.
  if (integrator.plotGridResolution > maxPlotGridPoints ||
      integrator.explicitPlotGrid.size() > maxPlotGridPoints) {
    // The message reports the larger request: a resolution of 0 with 10000001 explicit points
    // gives 10000001. The type of max is spelled out because its two arguments need not have the
    // same type, and deduction would then fail.
    refuse(path + ".integrator asks for a plot grid of " +
           std::to_string(std::max<std::size_t>(integrator.plotGridResolution, integrator.explicitPlotGrid.size())) +
           " points: a plot grid may have at most " + std::to_string(maxPlotGridPoints) + ".");
  }
  for (std::size_t k = 0; k < integrator.explicitPlotGrid.size(); ++k) {
    checkFinite(integrator.explicitPlotGrid[k], indexed(path + ".integrator", "explicitPlotGrid", k));
  }
  checkConstraint(stage.optimizer.objective, path + ".optimizer.objective");
  for (std::size_t c = 0; c < stage.optimizer.constraints.size(); ++c) {
    checkConstraint(stage.optimizer.constraints[c], indexed(path + ".optimizer", "constraints", c));
  }
}

// Options of the adaptive loops; they are read only when a strategy other than NOADAPTATION runs.
void checkNonNegative(double value, const std::string& field)
{
  // The comparison alone would let infinity through, hence the test with isfinite. Zero is
  // accepted.
  if (!(std::isfinite(value) && value >= 0.0)) {
    refuse(field + " is " + number(value) + ": it must be a finite number of at least 0.");
  }
}

void checkSteps(unsigned steps, const std::string& field)
{
  // The limit itself is allowed: 100 passes and 101 is refused.
  if (steps > maxAdaptiveSteps) {
    refuse(field + " is " + std::to_string(steps) + ": an adaptive loop makes at most " +
           std::to_string(maxAdaptiveSteps) + " runs.");
  }
}

// The step limit holds for either adaptation type. Beyond it only the options of the chosen type
// are examined, so unused values of the other type do not refuse the input.
void checkGridAdaptation(const UserInput::AdaptationInput& adapt, const std::string& field)
{
  checkSteps(adapt.maxAdaptSteps, field + ".maxAdaptSteps");
  if (adapt.adaptType == UserInput::AdaptationInput::WAVELET) {
    const UserInput::WaveletAdaptationInput& wave = adapt.adaptWave;
    const std::string path = field + ".adaptWave.";
    checkNonNegative(wave.etres, path + "etres");
    checkNonNegative(wave.epsilon, path + "epsilon");
    // Each level is paired with its field name, so one loop tests both and the message names the
    // right field.
    for (const auto& [level, name] : {std::pair{wave.minRefinementLevel, "minRefinementLevel"},
                                      std::pair{wave.maxRefinementLevel, "maxRefinementLevel"}}) {
      if (level < 0) {
        refuse(path + name + " is " + std::to_string(level) + ": a refinement level is at least 0.");
      }
    }
    // Equal levels pass: a minimum of 3 with a maximum of 3 is accepted, a minimum of 4 with a
    // maximum of 3 is not.
    if (wave.minRefinementLevel > wave.maxRefinementLevel) {
      refuse(path + "minRefinementLevel is " + std::to_string(wave.minRefinementLevel) + ", above " + path +
             "maxRefinementLevel " + std::to_string(wave.maxRefinementLevel) +
             ": the minimum refinement level must not exceed the maximum.");
    }
  } else {
    // This branch stands for SWITCHING_FUNCTION, because checkGrid has already refused values
    // outside the enumeration.
    checkNonNegative(adapt.swAdapt.includeTol, field + ".swAdapt.includeTol");
  }
}

void checkAdaptation(const UserInput::Input& input)
{
  const UserInput::AdaptationOptions& options = input.optimizerInput.adaptationOptions;
  if (options.adaptStrategy == UserInput::AdaptationOptions::NOADAPTATION) {
    return;
  }
  const std::string path = "optimizerInput.adaptationOptions.";
  checkNonNegative(options.adaptationThreshold, path + "adaptationThreshold");
  checkNonNegative(options.intermConstraintViolationTolerance, path + "intermConstraintViolationTolerance");
  for (std::size_t s = 0; s < input.stages.size(); ++s) {
    const std::string stage = "stages[" + std::to_string(s) + "]";
    // The strategy is not looked at again here, so a stage has to keep this limit even under plain
    // ADAPTATION.
    checkSteps(input.stages[s].optimizer.structureDetection.maxStructureSteps,
               stage + ".optimizer.structureDetection.maxStructureSteps");
    const std::vector<ParameterInput>& parameters = input.stages[s].integrator.parameters;
    for (std::size_t p = 0; p < parameters.size(); ++p) {
      const std::string owner = named(indexed(stage + ".integrator", "parameters", p), parameters[p].name);
      for (std::size_t g = 0; g < parameters[p].grids.size(); ++g) {
        checkGridAdaptation(parameters[p].grids[g].adapt, owner + ": grids[" + std::to_string(g) + "].adapt");
      }
    }
  }
}

// The bounds a start value of the grid at position k has to lie in.
std::pair<double, double> gridBounds(const ParameterGridInput& grid, std::size_t k, const ParameterInput& parameter)
{
  // Each side falls back to the parameter's own bound by itself. With two lowerBounds and no
  // upperBounds, position 1 uses lowerBounds[1] and the parameter's upperBound, and position 2
  // uses the parameter's bounds on both sides.
  const double lower = k < grid.lowerBounds.size() ? grid.lowerBounds[k] : parameter.lowerBound;
  const double upper = k < grid.upperBounds.size() ? grid.upperBounds[k] : parameter.upperBound;
  return {lower, upper};
}

void warnOutside(Logger& logger, const std::string& what, double value, double lower, double upper)
{
  logger.sendMessage(0, OutputChannel::WARNING,
                     "Warning: the start value " + number(value) + " of " + what + " lies outside its bounds [" +
                         number(lower) + ", " + number(upper) + "]; the optimizer moves it inside.\n");
}

void warnParameter(const ParameterInput& parameter, const std::string& path, Logger& logger)
{
  // The same rule as in checkParameter: only sensType FULL makes the bounds count.
  if (parameter.sensType != ParameterInput::FULL) {
    return;
  }
  const std::string what = named(path, parameter.name);
  // For a PROFILE the values of its grids are compared and the single value is ignored; for the
  // other types it is the other way round. A value equal to a bound counts as inside.
  if (parameter.paramType != ParameterInput::PROFILE) {
    if (parameter.value < parameter.lowerBound || parameter.value > parameter.upperBound) {
      warnOutside(logger, what, parameter.value, parameter.lowerBound, parameter.upperBound);
    }
    return;
  }
  for (std::size_t g = 0; g < parameter.grids.size(); ++g) {
    const ParameterGridInput& grid = parameter.grids[g];
    for (std::size_t k = 0; k < grid.values.size(); ++k) {
      const auto [lower, upper] = gridBounds(grid, k, parameter);
      if (grid.values[k] < lower || grid.values[k] > upper) {
        warnOutside(logger, what + " (grids[" + std::to_string(g) + "].values[" + std::to_string(k) + "])",
                    grid.values[k], lower, upper);
        // One warning per parameter.
        return;
      }
    }
  }
}
} // namespace

// Returns normally only when every check has passed. Two steps depend on earlier ones: the
// strategy is confirmed as a known value before checkAdaptation branches on it, and the stages are
// walked before checkAdaptation relies on their adaptation types.
void checkInputValues(const UserInput::Input& input)
{
  checkEnum(input.runningMode, "runningMode",
            {"SIMULATION", "SINGLE_SHOOTING", "MULTIPLE_SHOOTING", "SENSITIVITY_INTEGRATION"});
  const UserInput::IntegratorInput& integrator = input.integratorInput;
  checkEnum(integrator.type, "integratorInput.type", {"ZOLT", "LIMEX", "IDAS"});
  checkEnum(integrator.order, "integratorInput.order", {"ZEROTH", "FIRST_FORWARD", "FIRST_REVERSE", "SECOND_REVERSE"});
  checkEnum(integrator.zoltSensitivityStrategy, "integratorInput.zoltSensitivityStrategy",
            {"NO_SENSITIVITIES", "FAST_SENSITIVITIES", "ERROR_CONTROLLED_SENSITIVITIES"});
  checkEnum(integrator.daeInit.type, "integratorInput.daeInit.type", {"NO", "FULL", "BLOCK", "FMI"});
  checkEnum(integrator.daeInit.linSolver.type, "integratorInput.daeInit.linSolver.type", {"MA28", "KLU"});
  checkEnum(integrator.daeInit.nonLinSolver.type, "integratorInput.daeInit.nonLinSolver.type", {"NLEQ1S", "CMINPACK"});
  const UserInput::OptimizerInput& optimizer = input.optimizerInput;
  checkEnum(optimizer.type, "optimizerInput.type",
            {"SNOPT", "IPOPT", "UNO_IPOPT", "UNO_FILTERSQP", "NPSOL", "FILTER_SQP", "SENSITIVITY_INTEGRATION", "KNITRO",
             "SLSQP"});
  checkEnum(optimizer.optimizationMode, "optimizerInput.optimizationMode", {"MINIMIZE", "MAXIMIZE"});
  checkEnum(optimizer.adaptationOptions.adaptStrategy, "optimizerInput.adaptationOptions.adaptStrategy",
            {"NOADAPTATION", "ADAPTATION", "STRUCTURE_DETECTION", "ADAPT_STRUCTURE"});
  for (std::size_t c = 0; c < optimizer.globalConstraints.size(); ++c) {
    checkConstraint(optimizer.globalConstraints[c], indexed("optimizerInput", "globalConstraints", c));
  }
  // Either bound may be infinite: 0 and infinity leave the total end time open above.
  checkBound(input.totalEndTimeLowerBound, "totalEndTimeLowerBound");
  checkBound(input.totalEndTimeUpperBound, "totalEndTimeUpperBound");
  checkOrder(input.totalEndTimeLowerBound, input.totalEndTimeUpperBound, "The total end time");
  for (std::size_t s = 0; s < input.stages.size(); ++s) {
    checkStage(input.stages[s], "stages[" + std::to_string(s) + "]");
  }
  checkAdaptation(input);
  refuseSecondOrderOfFmus(input);
}

// Depends on no other check and can be called by itself. The search ends at the first stage with
// an FMU.
void refuseSecondOrderOfFmus(const UserInput::Input& input)
{
  if (input.integratorInput.order != UserInput::IntegratorInput::SECOND_REVERSE) {
    return;
  }
  for (std::size_t s = 0; s < input.stages.size(); ++s) {
    if (input.stages[s].eso.type == FMI) {
      refuse("stages[" + std::to_string(s) + "].eso: the FMU '" + input.stages[s].eso.model +
             "' gives first derivatives only, and integratorInput.order SECOND_REVERSE needs second derivatives; "
             "choose FIRST_FORWARD or FIRST_REVERSE for a run over an FMU.");
    }
  }
}

// A NaN among a start value and its bounds makes the comparisons false and yields no warning;
// checkInputValues is what refuses such an input.
void warnStartValuesOutsideBounds(const UserInput::Input& input, Logger& logger)
{
  // These two modes are no optimization, so no optimizer would move a start value and the warning
  // would be untrue.
  if (input.runningMode == UserInput::Input::SIMULATION ||
      input.runningMode == UserInput::Input::SENSITIVITY_INTEGRATION) {
    return;
  }
  for (std::size_t s = 0; s < input.stages.size(); ++s) {
    const std::string path = "stages[" + std::to_string(s) + "].integrator";
    const UserInput::IntegratorStageInput& integrator = input.stages[s].integrator;
    warnParameter(integrator.duration, path + ".duration", logger);
    for (std::size_t p = 0; p < integrator.parameters.size(); ++p) {
      warnParameter(integrator.parameters[p], indexed(path, "parameters", p), logger);
    }
  }
}
} // namespace inputchecks
