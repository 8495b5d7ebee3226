#include "conversion/InputConverter.hpp"

#include "conversion/InputExceptions.hpp"
#include "model/EsoUtilities.hpp"
#include "model/GenericEso.hpp"

#include <algorithm>
#include <map>
#include <string>

std::vector<FactoryInput::MappingInput>
InputConverter::createMappingInputVector(const RunningMode& mode, const std::vector<StageMetaData>& stageRecords,
                                         const std::vector<UserInput::StageInput>& stages)
{
  std::vector<FactoryInput::MappingInput> mappings;
  for (std::size_t k = 0; k + 1 < stages.size() && k + 1 < stageRecords.size(); ++k) {
    const Place place(*this, k);
    mappings.push_back(convertMappingInput(mode, stages[k].mapping, stageRecords[k], stageRecords[k + 1]));
  }
  return mappings;
}

FactoryInput::MappingInput InputConverter::convertMappingInput(const RunningMode& mode, UserInput::StageMapping mapping,
                                                               const StageMetaData& earlier, const StageMetaData& next)
{
  FactoryInput::MappingInput result;
  result.type = static_cast<FactoryInput::MappingInput::MappingType>(convertMappingType(mode));
  const std::shared_ptr<GenericEso>& from = earlier.esoPtr;
  const std::shared_ptr<GenericEso>& to = next.esoPtr;
  if (mapping.fullStateMapping) {
    const int states = from->getNumStates();
    if (states != to->getNumStates()) {
      throw IncompatibleStagesForFullStateMappingException("Numbers of states", static_cast<unsigned>(states),
                                                           static_cast<unsigned>(to->getNumStates()));
    }
    std::vector<int> stateIndex(static_cast<std::size_t>(std::max(states, 1)), 0);
    from->getStateIndex(states, stateIndex.data());
    for (int k = 0; k < states; ++k) {
      const auto index = static_cast<unsigned>(stateIndex[static_cast<std::size_t>(k)]);
      result.variableIndexMap[index] = index;
    }
    const int equations = from->getNumEquations();
    if (equations != to->getNumEquations()) {
      throw IncompatibleStagesForFullStateMappingException("Numbers of equations", static_cast<unsigned>(equations),
                                                           static_cast<unsigned>(to->getNumEquations()));
    }
    for (int e = 0; e < equations; ++e) {
      result.equationIndexMap[static_cast<unsigned>(e)] = static_cast<unsigned>(e);
    }
    return result;
  }

  Names fromNames;
  Names toNames;
  getEsoNames(fromNames, from);
  getEsoNames(toNames, to);
  // The source of each target so far: a variable of the next stage starts from one value.
  std::map<int, std::string> sources;
  for (const auto& [fromName, toName] : mapping.stateNameMapping) {
    const std::string entry = "mapping.stateNameMapping '" + fromName + "' -> '" + toName + "'";
    int i = 0;
    int j = 0;
    {
      const Place place(*this, entry);
      i = lookUpEsoIndex(fromNames, fromName);
    }
    {
      const Place place(*this, entry + " (a name of the next stage's model)");
      j = lookUpEsoIndex(toNames, toName);
    }
    const auto [source, inserted] = sources.emplace(j, fromName);
    if (!inserted) {
      const Place place(*this, "mapping.stateNameMapping");
      throw InputException(placePath() + " maps both '" + source->second + "' and '" + fromName + "' onto '" +
                           toName + "' of the next stage: a variable takes its start value from one variable only.");
    }
    result.variableIndexMap[static_cast<unsigned>(i)] = static_cast<unsigned>(j);
    // A variable without an equation of its own (a parameter, say) carries its value only.
    const int fromEquation = getEquationIndexOfVariable(i, from);
    const int toEquation = getEquationIndexOfVariable(j, to);
    if (fromEquation >= 0 && toEquation >= 0) {
      result.equationIndexMap[static_cast<unsigned>(fromEquation)] = static_cast<unsigned>(toEquation);
    }
  }
  return result;
}

InputConverter::Names InputConverter::getDifferentialVariableNames(const StageMetaData& metaData)
{
  const std::shared_ptr<GenericEso>& eso = metaData.stages.front().esoPtr;
  const int n = eso->getNumDifferentialVariables();
  std::vector<int> indices(static_cast<std::size_t>(std::max(n, 1)), 0);
  eso->getDifferentialIndex(n, indices.data());
  Names names;
  for (int k = 0; k < n; ++k) {
    names.push_back(eso->getVariableNameOfIndex(indices[static_cast<std::size_t>(k)]));
  }
  return names;
}

void InputConverter::addShootingConstraints(UserInput::Input& input, Names& names)
{
  for (const std::string& name : names) {
    input.optimizerInput.globalConstraints.emplace_back(name, UserInput::ConstraintInput::MULTIPLE_SHOOTING);
  }
}

void InputConverter::addInitialValueParameters(StageMetaData& metaData, Names& names)
{
  const std::shared_ptr<GenericEso>& eso = metaData.stages.front().esoPtr;
  const int n = eso->getNumVariables();
  std::vector<double> lower(static_cast<std::size_t>(std::max(n, 1)), 0.0);
  std::vector<double> upper(lower.size(), 0.0);
  eso->getAllBounds(n, lower.data(), upper.data());
  for (const std::string& name : names) {
    const int index = eso->getEsoIndexOfVariable(name);
    if (index < 0 || index >= n) {
      throw VariableNotFoundException(name);
    }
    double value = 0.0;
    eso->getVariableValues(1, &value, &index);
    FactoryInput::ParameterInput parameter;
    parameter.type = FactoryInput::ParameterInput::INITIAL;
    parameter.sensType = FactoryInput::ParameterInput::FULL;
    parameter.esoIndex = static_cast<unsigned>(index);
    parameter.lowerBound = lower[static_cast<std::size_t>(index)];
    parameter.upperBound = upper[static_cast<std::size_t>(index)];
    parameter.value = value;
    for (std::size_t s = 1; s < metaData.stages.size(); ++s) {
      std::vector<FactoryInput::ParameterInput>& initials = metaData.stages[s].initials;
      const bool userSet = std::any_of(initials.begin(), initials.end(), [&](const FactoryInput::ParameterInput& p) {
        return p.esoIndex == parameter.esoIndex;
      });
      if (!userSet) {
        initials.push_back(parameter);
      }
    }
  }
}
