/*
 * Builds the integrator metadata, stage by stage, from the user's stages. For each stage the model
 * is fetched, the duration converted and each parameter converted with its grids, bounds, start
 * values and adaptation settings. Parameters are then matched by name to model indices, checked
 * against the kind of variable they name, and sorted into controls or initial values. The duration
 * has to come first because the last grid of a control is sized from it. Faulty input ends the
 * conversion with an exception, while doubtful settings are only logged. The mappings between
 * stages are made last, from the finished stages.
 */
#include "conversion/InputConverter.hpp"

#include "conversion/InputExceptions.hpp"
#include "model/EsoUtilities.hpp"
#include "model/GenericEso.hpp"
#include "parameterization/ParameterizationGrid.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

namespace
{
constexpr unsigned plotGridResolutionWarningLimit = 10000;

// Name of the approximation type in messages; empty for a value outside the enumeration.
std::string approximationName(UserInput::ParameterGridInput::ApproximationType type)
{
  switch (type) {
  case UserInput::ParameterGridInput::PIECEWISE_CONSTANT:
    return "PIECEWISE_CONSTANT";
  case UserInput::ParameterGridInput::PIECEWISE_LINEAR:
    return "PIECEWISE_LINEAR";
  }
  return "";
}

// Parameters a grid of n time points carries.
std::size_t parameterCount(UserInput::ParameterGridInput::ApproximationType type, std::size_t points)
{
  // A constant grid has one value per interval and a linear one a value per point: {0, 0.5, 1}
  // carries 2 or 3. The subtraction needs at least one point, which checkedTimePoints guarantees.
  switch (type) {
  case UserInput::ParameterGridInput::PIECEWISE_CONSTANT:
    return points - 1;
  case UserInput::ParameterGridInput::PIECEWISE_LINEAR:
    return points;
  }
  return 0;
}

// Model indices of the model's parameters, the variables that controls and time-invariant
// parameters set.
std::vector<int> parameterIndices(GenericEso& eso)
{
  const int n = eso.getNumParameters();
  // Holds at least one element so that the model gets a valid pointer when there are no
  // parameters; the resize below then empties the list.
  std::vector<int> indices(static_cast<std::size_t>(std::max(n, 1)), -1);
  eso.getParameterIndex(n, indices.data());
  indices.resize(static_cast<std::size_t>(std::max(n, 0)));
  return indices;
}

// A control or time-invariant parameter sets a model parameter; an initial value belongs to a
// state. A name of the other kind would run as a problem without any effect of the parameter.
void refuseKindMismatch(const UserInput::ParameterInput& user, const FactoryInput::ParameterInput& parameter,
                        const std::vector<int>& modelParameters)
{
  // The comparison uses the model index and not the name, so esoIndex must have been looked up
  // before the call.
  const bool isModelParameter = std::find(modelParameters.begin(), modelParameters.end(),
                                          static_cast<int>(parameter.esoIndex)) != modelParameters.end();
  const bool setsModelParameter = parameter.type == FactoryInput::ParameterInput::CONTROL ||
                                  parameter.type == FactoryInput::ParameterInput::TIME_INVARIANT;
  if (setsModelParameter && !isModelParameter) {
    throw InputException("The parameter '" + user.name + "' is a state of the model: a " +
                         (parameter.type == FactoryInput::ParameterInput::CONTROL ? "profile" : "time-invariant") +
                         " parameter must name a parameter of the model.");
  }
  if (parameter.type == FactoryInput::ParameterInput::INITIAL && isModelParameter) {
    throw InputException("The initial value parameter '" + user.name +
                         "' is a parameter of the model: an initial value parameter must name a state.");
  }
}

// Returns a strictly increasing grid from exactly 0 to exactly 1. Without explicit points it
// divides the range evenly, so numIntervals = 4 gives {0, 0.25, 0.5, 0.75, 1}. When explicit
// points are given, numIntervals is ignored.
std::vector<double> checkedTimePoints(const UserInput::ParameterGridInput& grid)
{
  std::vector<double> points;
  if (grid.timePoints.empty()) {
    const unsigned n = grid.numIntervals;
    if (n == 0) {
      throw NoGridDefinedException();
    }
    for (unsigned i = 0; i < n; ++i) {
      points.push_back(static_cast<double>(i) / static_cast<double>(n));
    }
    points.push_back(1.0);
    return points;
  }
  const std::vector<double>& given = grid.timePoints;
  if (!(given.front() == 0.0)) {
    throw WrongGridStructureException("parameterGridInput.timePoints.front() != 0.0");
  }
  // A NaN fails the first and last tests; one in between would pass the order test.
  for (std::size_t i = 1; i + 1 < given.size(); ++i) {
    if (!std::isfinite(given[i])) {
      throw WrongGridStructureException("parameterGridInput.timePoints[" + std::to_string(i) +
                                        "] is not a finite number");
    }
  }
  for (std::size_t i = 0; i + 1 < given.size(); ++i) {
    // Equal neighbours are refused too, since they would enclose an interval of length zero: {0,
    // 0.5, 0.5, 1} fails at i = 1.
    if (given[i] >= given[i + 1]) {
      throw WrongGridStructureException("parameterGridInput.timePoints[" + std::to_string(i) +
                                        "] >= parameterGridInput.timePoints[" + std::to_string(i + 1) + "]");
    }
  }
  // A single point cannot be both 0 and 1, so a grid that passes this and the first test has at
  // least two points.
  if (!(given.back() == 1.0)) {
    throw WrongGridStructureException("parameterGridInput.timePoints.back() != 1.0");
  }
  return given;
}
} // namespace

FactoryInput::ParameterizationGridInput InputConverter::convertParamGridInput(const UserInput::ParameterGridInput& grid,
                                                                              double lowerBound, double upperBound)
{
  FactoryInput::ParameterizationGridInput result;
  result.hasFreeDuration = grid.hasFreeDuration;
  result.duration = grid.duration;
  result.approximationType = convertApproximationType(grid.type);
  result.timePoints = checkedTimePoints(grid);

  const std::size_t points = result.timePoints.size();
  const std::string typeName = approximationName(grid.type);
  const bool lowerGiven = !grid.lowerBounds.empty();
  const bool upperGiven = !grid.upperBounds.empty();
  if (lowerGiven || upperGiven) {
    // The message does not stop the conversion; the individual bounds are still filled in and
    // their number is still checked below.
    if (grid.adapt.maxAdaptSteps != 0) {
      m_logger->sendMessage(
          0, OutputChannel::ERROR,
          " Sincere warning: It has been detected that individual bounds have been set on grid level and "
          "adapt.maxAdaptSteps!=0. Individual bounds have not been implemented or tested for use with adaptation on "
          "the same parameter. The individual bounds will be ignored and the bounds on the whole parameter used!  If "
          "you have a need for this feature please contact a developer. ");
    }
    // A side that was not given is filled with the bound of the whole parameter, at the length of
    // the given side. With upperBounds {4, 5} and a lowerBound of 1, the lower bounds become {1,
    // 1}.
    result.lowerBounds = lowerGiven ? grid.lowerBounds : std::vector<double>(grid.upperBounds.size(), lowerBound);
    result.upperBounds = upperGiven ? grid.upperBounds : std::vector<double>(grid.lowerBounds.size(), upperBound);
    const auto lowerCount = static_cast<unsigned>(result.lowerBounds.size());
    const auto upperCount = static_cast<unsigned>(result.upperBounds.size());
    // Can fail only when the user gave both sides, as a filled side copies the length of the
    // other. Once the counts agree, testing the upper one against the needed number covers both.
    if (lowerCount != upperCount) {
      throw WrongNumberOfParameterBoundValuesDefinedException(typeName, "lowerBounds", lowerCount, "upperBounds",
                                                              upperCount);
    }
    const std::size_t needed = parameterCount(grid.type, points);
    if (upperCount != needed) {
      throw WrongNumberOfParameterBoundValuesDefinedException(typeName, "upperBounds", upperCount, "neededSize",
                                                              static_cast<unsigned>(needed));
    }
  }

  if (!grid.values.empty()) {
    const bool constantMismatch =
        grid.type == UserInput::ParameterGridInput::PIECEWISE_CONSTANT && grid.values.size() + 1 != points;
    const bool linearMismatch =
        grid.type == UserInput::ParameterGridInput::PIECEWISE_LINEAR && grid.values.size() != points;
    if (constantMismatch || linearMismatch) {
      throw WrongNumberOfParameterValuesDefinedException(typeName, static_cast<unsigned>(grid.values.size()),
                                                         placePath(), points, parameterCount(grid.type, points));
    }
    result.values = grid.values;
  } else if (lowerGiven) {
    // Each start value is the middle of its own interval, so bounds of 2 and 6 give 4. The count
    // check above ensures that one index fits both vectors.
    for (std::size_t k = 0; k < result.lowerBounds.size(); ++k) {
      result.values.push_back((result.upperBounds[k] + result.lowerBounds[k]) * 0.5);
    }
  } else {
    // Every value starts in the middle of the parameter's bounds: 1 and 5 give (5 - 1) * 0.5 + 1 =
    // 3.
    result.values.assign(parameterCount(grid.type, points), (upperBound - lowerBound) * 0.5 + lowerBound);
  }

  result.pcresolution = grid.pcresolution;
  // Needs the approximation type set above, the one member of the grid that the adaptation
  // conversion reads.
  result.adapt = convertAdaptationInput(grid.adapt, result, lowerBound, upperBound);
  return result;
}

// The numeric adaptType is 0 for wavelets and 1 for the switching function. A value matching
// neither also yields 0, with the settings of both methods left as constructed.
FactoryInput::AdaptationInput InputConverter::convertAdaptationInput(const UserInput::AdaptationInput& adaptation,
                                                                     FactoryInput::ParameterizationGridInput grid,
                                                                     double lowerBound, double upperBound) const
{
  FactoryInput::AdaptationInput result;
  result.maxAdaptSteps = static_cast<int>(adaptation.maxAdaptSteps);
  result.adaptType = 0;
  if (adaptation.adaptType == UserInput::AdaptationInput::WAVELET) {
    result.adaptWave = convertWaveletInput(adaptation.adaptWave, lowerBound, upperBound);
    // Must come after the assignment above, which replaces the whole structure and brings its own
    // approximation type along.
    result.adaptWave.approximationType = grid.approximationType;
  } else if (adaptation.adaptType == UserInput::AdaptationInput::SWITCHING_FUNCTION) {
    result.adaptType = 1;
    result.swAdapt.maxRefinementLevel = adaptation.swAdapt.maxRefinementLevel;
    result.swAdapt.includeTol = adaptation.swAdapt.includeTol;
    result.swAdapt.lowerBound = lowerBound;
    result.swAdapt.upperBound = upperBound;
    result.swAdapt.approximationType = grid.approximationType;
  }
  return result;
}

FactoryInput::OptionsWaveletRefinemet InputConverter::convertWaveletInput(UserInput::WaveletAdaptationInput wavelet,
                                                                          double lowerBound, double upperBound) const
{
  FactoryInput::OptionsWaveletRefinemet result;
  // Only a starting value: convertAdaptationInput replaces it with the type of the grid.
  result.approximationType = PIECEWISE_CONSTANT;
  result.upperBound = upperBound;
  result.lowerBound = lowerBound;
  result.boundaryIndices.clear();
  result.maxRefinementLevel = wavelet.maxRefinementLevel;
  result.minRefinementLevel = wavelet.minRefinementLevel;
  result.horRefinementDepth = wavelet.horRefinementDepth;
  result.verRefinementDepth = wavelet.verRefinementDepth;
  result.etres = wavelet.etres;
  result.epsilon = wavelet.epsilon;
  return result;
}

FactoryInput::ParameterInput InputConverter::convertParameterInput(const UserInput::ParameterInput& parameter)
{
  FactoryInput::ParameterInput result;
  // Equal bounds leave the optimizer no room to move the parameter, so full sensitivity is reduced
  // to FRACTIONAL and the change is logged. Bounds of 2 and 2 trigger this; 2 and 2.1 do not.
  // Other sensitivity types are converted as given, even with equal bounds.
  if (parameter.lowerBound == parameter.upperBound && parameter.sensType == UserInput::ParameterInput::FULL) {
    result.sensType =
        static_cast<FactoryInput::ParameterInput::ParameterSensitivityType>(convertParamSensType(UserInput::ParameterInput::FRACTIONAL));
    m_logger->sendMessage(0, OutputChannel::STANDARD,
                          "Warning: parameterInput.lowerBound == parameterInput.upperBound\nparamInput.sensType is set "
                          "to FRACTIONAL\n");
  } else {
    result.sensType =
        static_cast<FactoryInput::ParameterInput::ParameterSensitivityType>(convertParamSensType(parameter.sensType));
  }
  result.lowerBound = parameter.lowerBound;
  result.upperBound = parameter.upperBound;
  result.value = parameter.value;
  result.lowerScaling = parameter.lowerScaling;
  result.upperScaling = parameter.upperScaling;
  result.type = static_cast<FactoryInput::ParameterInput::ParameterType>(convertParamType(parameter.paramType));
  for (std::size_t g = 0; g < parameter.grids.size(); ++g) {
    try {
      // Grid messages name the grid by its path when the parameter's is known.
      std::optional<Place> place;
      // The optional lets the place be skipped when no parameter record is set, yet live until the
      // end of the try block when it is.
      if (!m_whereabouts.record.empty()) {
        place.emplace(*this, recordWith(": grids[" + std::to_string(g) + "]", ""));
      }
      result.grids.push_back(convertParamGridInput(parameter.grids[g], parameter.lowerBound, parameter.upperBound));
    } catch (const InputException& e) {
      // Rethrown as a plain InputException with the parameter's name in front. A caller can
      // therefore no longer catch a grid error by its specific type, only read it in the text.
      throw InputException("For parameter: " + parameter.name + "\n" + e.what());
    }
  }
  return result;
}

// The type is tested after the full conversion, so an error in the parameter's grids is reported
// before a wrong type.
FactoryInput::ParameterInput InputConverter::convertParameterInputForDuration(const UserInput::ParameterInput& parameter)
{
  FactoryInput::ParameterInput result = convertParameterInput(parameter);
  if (result.type != FactoryInput::ParameterInput::DURATION) {
    throw TypeOfDurationParameterNotSetToDURATIONExeption();
  }
  return result;
}

// The list is sized before the model fills it. The position of a name is used as the model index
// of that variable, so the list must not be sorted or filtered.
void InputConverter::getEsoNames(Names& names, const std::shared_ptr<GenericEso>& eso)
{
  names.resize(static_cast<std::size_t>(eso->getNumVariables()));
  eso->getVariableNames(names);
}

// Returns the first exact match, with upper and lower case kept apart. An empty name has its own
// exception, so it is not reported as an unknown variable.
int InputConverter::getEsoIndex(const Names& names, const std::string& name)
{
  if (name.empty()) {
    throw MissingVariableNameException();
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return static_cast<int>(i);
    }
  }
  throw VariableNotFoundException(name, "", names);
}

// Compares each pair once. Entries of every type take part, including durations that are dropped
// later, and two parameters without a name count as a duplicate.
void InputConverter::checkParameterNames(const std::vector<UserInput::ParameterInput>& parameters)
{
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    for (std::size_t k = i + 1; k < parameters.size(); ++k) {
      if (parameters[i].name == parameters[k].name) {
        throw DefinedParameterTwiceException(parameters[i].name);
      }
    }
  }
}

// An empty grid passes. The points must increase strictly within [0, 1], but unlike a parameter
// grid they need not begin at 0 or end at 1: {0.2, 0.7} is accepted.
void InputConverter::checkExplicitPlotGrid(const std::vector<double>& grid)
{
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (!(grid[i] >= 0.0 && grid[i] <= 1.0)) {
      throw ExplicitPlotGridNotInBoundsException();
    }
    if (i > 0 && !(grid[i] > grid[i - 1])) {
      throw ExplicitPlotGridNotOrderedException();
    }
  }
}

InputConverter::StageMetaData InputConverter::createIntegratorMetaDataInputStage(const UserInput::IntegratorStageInput& input,
                                                                                 std::shared_ptr<GenericEso> eso)
{
  StageMetaData stage;
  stage.esoPtr = eso;
  {
    // The enclosing block ends this place before the plot grid and the parameters are handled.
    const Place place(*this, "integrator.duration");
    stage.duration = convertParameterInputForDuration(input.duration);
  }
  stage.plotGridResolution = input.plotGridResolution;
  stage.explicitPlotGrid = input.explicitPlotGrid;
  checkExplicitPlotGrid(stage.explicitPlotGrid);
  if (stage.plotGridResolution == 0) {
    throw SetZeroForPlotGridResolutionException();
  }
  if (stage.plotGridResolution > plotGridResolutionWarningLimit) {
    m_logger->sendMessage(0, OutputChannel::WARNING,
                          "Warning: set " + std::to_string(stage.plotGridResolution) +
                              " as plot grid resolution. This might slow down the final state integration "
                              "significantly.");
  }

  checkParameterNames(input.parameters);
  Names names;
  getEsoNames(names, stage.esoPtr);
  const std::vector<int> modelParameters = parameterIndices(*stage.esoPtr);
  const std::vector<int> differentialStates = getDifferentialIndices(*stage.esoPtr);
  const double stageDuration = stage.duration.value;
  for (std::size_t p = 0; p < input.parameters.size(); ++p) {
    const UserInput::ParameterInput& user = input.parameters[p];
    const Place place(*this, "integrator.parameters[" + std::to_string(p) + "]" +
                                 (user.name.empty() ? "" : " '" + user.name + "'"));
    // The conversion runs before the type is looked at, so a faulty grid in a duration entry still
    // throws although the entry itself is dropped.
    FactoryInput::ParameterInput parameter = convertParameterInput(user);
    // A duration in the parameter list is dropped; its name is not looked up.
    if (parameter.type == FactoryInput::ParameterInput::DURATION) {
      continue;
    }
    parameter.esoIndex = static_cast<unsigned>(lookUpEsoIndex(names, user.name));
    refuseKindMismatch(user, parameter, modelParameters);
    // The kind check above has already refused model parameters, so an index not found here
    // belongs to a state that is not differential.
    if (parameter.type == FactoryInput::ParameterInput::INITIAL &&
        std::find(differentialStates.begin(), differentialStates.end(), static_cast<int>(parameter.esoIndex)) ==
            differentialStates.end()) {
      throw InputException(placePath() + ": the initial value parameter '" + user.name +
                           "' is an algebraic state of the model '" + stage.esoPtr->getModel() +
                           "': an initial value parameter must name a differential state (the algebraic states "
                           "follow from the equations).");
    }
    switch (parameter.type) {
    case FactoryInput::ParameterInput::CONTROL: {
      if (parameter.grids.empty()) {
        throw NoGridsDefinedOnControlException();
      }
      double earlier = 0.0;
      for (std::size_t g = 0; g + 1 < parameter.grids.size(); ++g) {
        earlier += parameter.grids[g].duration;
      }
      // The last grid takes whatever the earlier ones leave, and a duration given for it is
      // overwritten. For a stage of 10 with grids of 3 and 4 before it, it lasts 3; for a stage of
      // 5 it would last -2 and is refused. A single grid spans the whole stage. The negated test
      // below also catches a NaN.
      const double remaining = stageDuration - earlier;
      if (!(remaining > 0.0)) {
        std::ostringstream text;
        text << "For parameter: " << user.name << "\nIts last grid would last " << remaining
             << " (the stage duration " << stageDuration;
        if (m_whereabouts.stage) {
          text << " of stages[" << *m_whereabouts.stage << "]";
        }
        text << " minus " << earlier << " for the grids before it); a grid must last longer than 0.";
        throw InputException(text.str());
      }
      parameter.grids.back().duration = remaining;
      stage.controls.push_back(parameter);
      break;
    }
    case FactoryInput::ParameterInput::TIME_INVARIANT: {
      // A time-invariant parameter is passed on as a control with one constant value over the
      // whole stage. This grid replaces any grids the user gave, and the value comes from the
      // parameter itself.
      FactoryInput::ParameterizationGridInput grid;
      grid.approximationType = PIECEWISE_CONSTANT;
      grid.values = {parameter.value};
      grid.duration = stageDuration;
      grid.hasFreeDuration = false;
      parameter.grids = {grid};
      stage.controls.push_back(parameter);
      break;
    }
    case FactoryInput::ParameterInput::INITIAL:
      // An initial value applies at one time only, so grids given for it are discarded.
      parameter.grids.clear();
      stage.initials.push_back(parameter);
      break;
    default:
      break;
    }
  }
  return stage;
}

// The returned object is a container: only its stages and mappings are filled here, while
// durations, controls and initial values sit in the individual stages.
InputConverter::StageMetaData InputConverter::createIntegratorMetaDataInput(const RunningMode& mode,
                                                                            UserInput::IntegratorInput::IntegrationOrder order,
                                                                            const std::vector<UserInput::StageInput>& stages)
{
  StageMetaData result;
  if (stages.empty()) {
    throw InputException("Input requires at least one stage");
  }
  // The last stage has no successor to map its states to, so either kind of mapping on it is
  // refused. Reading back() relies on the test for an empty list above.
  const UserInput::StageMapping& last = stages.back().mapping;
  if (!last.stateNameMapping.empty() || last.fullStateMapping) {
    throw LastStageHasMappingDefinedException();
  }
  for (std::size_t s = 0; s < stages.size(); ++s) {
    const Place place(*this, s);
    std::shared_ptr<GenericEso> eso = stageModel(stages[s], order);
    // Stages are appended in input order, so index s means the same stage in the result and in the
    // user's list.
    result.stages.push_back(createIntegratorMetaDataInputStage(stages[s].integrator, eso));
  }
  result.mappings = createMappingInputVector(mode, result.stages, stages);
  return result;
}
