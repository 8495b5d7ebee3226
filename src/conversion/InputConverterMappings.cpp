/*
 * Converts the user's stage mappings into index maps and prepares the joining of stages for
 * multiple shooting. For each pair of neighbouring stages, variable and equation indices of the
 * earlier model are mapped to those of the next, either one to one for a full state mapping or by
 * names that are looked up and checked. The multiple shooting functions work instead from the
 * differential state names of the first stage's model: one checks that later stages agree with
 * them, one adds a constraint per name and one adds initial value parameters. They read names and
 * indices from the first model and apply those indices to every later one, so the models must
 * share the layout.
 */
#include "conversion/InputConverter.hpp"

#include "conversion/InputExceptions.hpp"
#include "model/EsoUtilities.hpp"
#include "model/GenericEso.hpp"

#include <algorithm>
#include <map>
#include <string>

// Yields one mapping per pair of neighbours, so three stages give two mappings and a single stage
// gives none. Writing the condition as k + 1 < size() avoids the unsigned wrap that size() - 1
// would suffer on an empty vector.
std::vector<FactoryInput::MappingInput>
InputConverter::createMappingInputVector(const RunningMode& mode, const std::vector<StageMetaData>& stageRecords,
                                         const std::vector<UserInput::StageInput>& stages)
{
  std::vector<FactoryInput::MappingInput> mappings;
  for (std::size_t k = 0; k + 1 < stages.size() && k + 1 < stageRecords.size(); ++k) {
    // Lives for one loop pass, so messages built from placePath() during the conversion refer to
    // the earlier stage of the pair.
    const Place place(*this, k);
    mappings.push_back(convertMappingInput(mode, stages[k].mapping, stageRecords[k], stageRecords[k + 1]));
  }
  return mappings;
}

// A full state mapping returns early and never looks at stateNameMapping; otherwise the name
// entries alone decide the result. The mapping's type follows from the running mode in both cases.
FactoryInput::MappingInput InputConverter::convertMappingInput(const RunningMode& mode, UserInput::StageMapping mapping,
                                                               const StageMetaData& earlier, const StageMetaData& next)
{
  FactoryInput::MappingInput result;
  result.type = static_cast<FactoryInput::MappingInput::MappingType>(convertMappingType(mode));
  const std::shared_ptr<GenericEso>& from = earlier.esoPtr;
  const std::shared_ptr<GenericEso>& to = next.esoPtr;
  if (mapping.fullStateMapping) {
    const int states = from->getNumStates();
    // The full mapping pairs equal indices, so both models must have the same number of states,
    // and further down the same number of equations.
    if (states != to->getNumStates()) {
      throw IncompatibleStagesForFullStateMappingException("Numbers of states", static_cast<unsigned>(states),
                                                           static_cast<unsigned>(to->getNumStates()));
    }
    // At least one element is allocated, so data() points to real storage even for a model without
    // states.
    std::vector<int> stateIndex(static_cast<std::size_t>(std::max(states, 1)), 0);
    from->getStateIndex(states, stateIndex.data());
    for (int k = 0; k < states; ++k) {
      const auto index = static_cast<unsigned>(stateIndex[static_cast<std::size_t>(k)]);
      // Each state keeps its index: a state at index 4 of the earlier model goes to index 4 of the
      // next.
      result.variableIndexMap[index] = index;
    }
    const int equations = from->getNumEquations();
    if (equations != to->getNumEquations()) {
      throw IncompatibleStagesForFullStateMappingException("Numbers of equations", static_cast<unsigned>(equations),
                                                           static_cast<unsigned>(to->getNumEquations()));
    }
    for (int e = 0; e < equations; ++e) {
      // Equations are numbered from 0 without gaps here, so three equations give 0 to 0, 1 to 1
      // and 2 to 2.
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
      // Each lookup has its own block so that its Place ends with it; a failure on the target side
      // can then say that the name belongs to the next stage's model.
      const Place place(*this, entry);
      i = lookUpEsoIndex(fromNames, fromName);
    }
    {
      const Place place(*this, entry + " (a name of the next stage's model)");
      j = lookUpEsoIndex(toNames, toName);
    }
    {
      const Place place(*this, entry);
      checkMappingEntry(mode, earlier, next, fromName, i, toName, j);
    }
    // Keyed by the target index. emplace leaves an existing entry alone, so after 'a' -> 'x' the
    // entry 'b' -> 'x' is not inserted, source->second is still 'a', and the message can name both
    // sources.
    const auto [source, inserted] = sources.emplace(j, fromName);
    if (!inserted) {
      const Place place(*this, "mapping.stateNameMapping");
      throw InputException(placePath() + " maps both '" + source->second + "' and '" + fromName + "' onto '" +
                           toName + "' of the next stage: a variable takes its start value from one variable only.");
    }
    result.variableIndexMap[static_cast<unsigned>(i)] = static_cast<unsigned>(j);
    // A parameter of the earlier model has no equation: it carries its value only.
    const int fromEquation = getEquationIndexOfVariable(i, from);
    const int toEquation = getEquationIndexOfVariable(j, to);
    // A negative equation index means that the variable has no equation. If either side lacks one,
    // the pair stays in variableIndexMap and only the equation entry is left out.
    if (fromEquation >= 0 && toEquation >= 0) {
      result.equationIndexMap[static_cast<unsigned>(fromEquation)] = static_cast<unsigned>(toEquation);
    }
  }
  return result;
}

// Rejects entries that cannot be carried out and warns about one that has little effect. A target
// must be a state, a source parameter must not have sensitivities, and an algebraic target is
// accepted with a warning.
void InputConverter::checkMappingEntry(const RunningMode& mode, const StageMetaData& earlier,
                                       const StageMetaData& next, const std::string& fromName, int from,
                                       const std::string& toName, int to)
{
  GenericEso& model = *next.esoPtr;
  // For the target this only selects the wording of the error; a control and any other non-state
  // are refused alike.
  const auto isControl = [](const StageMetaData& stage, int index) {
    return std::any_of(stage.controls.begin(), stage.controls.end(), [&](const FactoryInput::ParameterInput& p) {
      return static_cast<int>(p.esoIndex) == index;
    });
  };
  // States occupy the indices below getNumStates(): with five states, 0 to 4 are accepted and 5 is
  // the first one refused.
  if (to >= model.getNumStates()) {
    const std::string what = isControl(next, to) ? "a control of the next stage, not a state of its model '"
                                                    : "an input or a parameter of the next stage's model '";
    throw InputException(placePath() + ": '" + toName + "' is " + what + model.getModel() +
                         "'; a stage mapping maps onto a state.");
  }
  if (from >= earlier.esoPtr->getNumStates()) {
    // The carried sensitivities follow the earlier stage's states only.
    for (const FactoryInput::ParameterInput& parameter : earlier.controls) {
      // A source parameter passes if it is not among the earlier stage's controls, or if each
      // matching control has sensType NO; then there are no sensitivities to lose.
      if (static_cast<int>(parameter.esoIndex) == from && parameter.sensType != FactoryInput::ParameterInput::NO) {
        throw InputException(placePath() + ": '" + fromName +
                             "' is a parameter of this stage with sensitivities, and a stage mapping carries the "
                             "value of a parameter but not its sensitivities; map a state, or give the parameter "
                             "sensType NO.");
      }
    }
  }
  const std::vector<int> differential = getDifferentialIndices(model);
  // Multiple shooting is left out because it does not carry values through the mapping, so a
  // remark about the mapped start guess would not apply.
  if (mode != UserInput::Input::MULTIPLE_SHOOTING &&
      std::find(differential.begin(), differential.end(), to) == differential.end()) {
    m_logger->sendMessage(0, OutputChannel::WARNING,
                          "Warning: " + placePath() + ": '" + toName + "' is an algebraic state of the next stage's "
                          "model '" + model.getModel() + "': the mapped value is only the start guess of its "
                          "consistent initialization, which its equation decides.\n");
  }
}

// Reads the first stage's model only. The names come in the order of getDifferentialIndex, and an
// empty list results if the model has no differential states.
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

namespace
{
// Per model index: whether the variable is a differential state.
std::vector<char> differentialFlags(GenericEso& eso)
{
  // One flag per variable, not per state, so any valid model index can be used directly without a
  // search.
  std::vector<char> flags(static_cast<std::size_t>(std::max(eso.getNumVariables(), 0)), 0);
  for (int index : getDifferentialIndices(eso)) {
    flags[static_cast<std::size_t>(index)] = 1;
  }
  return flags;
}

std::string kindOfVariable(GenericEso& eso, const std::vector<char>& differential, int index)
{
  // Parameters lie behind the states, so this test comes first and the flags decide only between
  // the two kinds of state.
  if (index >= eso.getNumStates()) {
    return "a parameter";
  }
  return differential[static_cast<std::size_t>(index)] != 0 ? "a differential state" : "an algebraic state";
}

// Begins with a space because it is appended to messages that already end with a full stop.
const char* const kChainBySingleShooting =
    " Stages whose models differ in these states are chained by single shooting (runningMode SINGLE_SHOOTING) "
    "with a stage mapping.";
} // namespace

// Runs three checks that throw, on model layout, on user initial values and on mapping names,
// followed by one that only warns. The last relies on the third having passed. With fewer than two
// converted stages there is nothing to join.
void InputConverter::checkMultipleShootingStages(const std::vector<UserInput::StageInput>& stages,
                                                 const StageMetaData& metaData)
{
  if (metaData.stages.size() < 2) {
    return;
  }
  const std::shared_ptr<GenericEso>& first = metaData.stages.front().esoPtr;
  const Names names = getDifferentialVariableNames(metaData);
  std::vector<int> indices(names.size(), 0);
  for (std::size_t d = 0; d < names.size(); ++d) {
    // indices[d] belongs to names[d]; the position comes from the first model and is then tested
    // in each later one.
    indices[d] = first->getEsoIndexOfVariable(names[d]);
  }
  const std::string firstModel = "the differential states of the first stage's model '" + first->getModel() + "'";
  for (std::size_t s = 1; s < metaData.stages.size() && s < stages.size(); ++s) {
    const std::shared_ptr<GenericEso>& eso = metaData.stages[s].esoPtr;
    const std::vector<char> differential = differentialFlags(*eso);
    for (std::size_t d = 0; d < names.size(); ++d) {
      const int index = indices[d];
      const bool present = index < eso->getNumVariables();
      // The presence test must stay in front, since it guards the access to the flags and the name
      // query. A state 'x' at index 4 fits only if the later model also has a differential state
      // called 'x' at index 4.
      if (present && differential[static_cast<std::size_t>(index)] != 0 &&
          eso->getVariableNameOfIndex(index) == names[d]) {
        continue;
      }
      const std::string kind = present ? kindOfVariable(*eso, differential, index) : std::string();
      // Three outcomes for 'x' at index 4: a model with four variables has nothing there, a model
      // with an algebraic 'x' there is reported by kind, and one with 'y' there is reported by
      // name and kind.
      const std::string there =
          !present ? "has no variable at its index in this model"
          : eso->getVariableNameOfIndex(index) == names[d]
              ? "is " + kind + " in this model"
              : "is '" + eso->getVariableNameOfIndex(index) + "', " + kind + ", in this model";
      throw InputException("stages[" + std::to_string(s) + "] (model '" + eso->getModel() + "') cannot follow stages[" +
                           std::to_string(s - 1) + "] in multiple shooting: multiple shooting joins the stages by " +
                           firstModel + " at their indices there, and its state '" + names[d] + "' (index " +
                           std::to_string(index) + ") " + there + "." + kChainBySingleShooting);
    }
  }
  // A later stage's own initial value of a joined state replaces the node's start value, so it
  // must be a decision variable that the shooting constraint can move.
  for (std::size_t s = 1; s < stages.size(); ++s) {
    const auto& parameters = stages[s].integrator.parameters;
    for (std::size_t p = 0; p < parameters.size(); ++p) {
      const UserInput::ParameterInput& user = parameters[p];
      // Passes over parameters that are not initial values, those already FULL, and those for
      // variables that are not joined. The first stage is not visited, as no earlier stage leads
      // into it.
      if (user.paramType != UserInput::ParameterInput::INITIAL || user.sensType == UserInput::ParameterInput::FULL ||
          std::find(names.begin(), names.end(), user.name) == names.end()) {
        continue;
      }
      throw InputException("stages[" + std::to_string(s) + "].integrator.parameters[" + std::to_string(p) + "] '" +
                           user.name + "': multiple shooting joins stages[" + std::to_string(s) +
                           "] (model '" + metaData.stages[s].esoPtr->getModel() + "') to stages[" +
                           std::to_string(s - 1) + "] by the start value of '" + user.name +
                           "', so an initial value of it there must have sensType FULL (a decision variable).");
    }
  }
  // Multiple shooting carries nothing by the mappings: a name mapping may only repeat the
  // differential states it joins anyway.
  for (std::size_t k = 0; k + 1 < stages.size(); ++k) {
    for (const auto& [from, to] : stages[k].mapping.stateNameMapping) {
      // If 'T' is a differential state of the first model, 'T' -> 'T' passes and 'T' -> 'S'
      // throws. An algebraic 'c' -> 'c' throws too, because it is not among the joined names.
      if (from == to && std::find(names.begin(), names.end(), from) != names.end()) {
        continue;
      }
      throw InputException("stages[" + std::to_string(k) + "].mapping.stateNameMapping '" + from + "' -> '" + to +
                           "': multiple shooting joins the stages by " + firstModel +
                           ", each onto itself, and carries nothing else; it cannot map '" + from + "' onto '" + to +
                           "'." + kChainBySingleShooting);
    }
  }
  // A name map that leaves out some of them restricts nothing: they are joined all the same.
  for (std::size_t k = 0; k + 1 < stages.size(); ++k) {
    const UserInput::StageMapping& mapping = stages[k].mapping;
    // Neither a full mapping nor an empty name map selects particular states, so there is nothing
    // that could have been left out.
    if (mapping.fullStateMapping || mapping.stateNameMapping.empty()) {
      continue;
    }
    std::string joined;
    std::string left;
    for (const std::string& name : names) {
      joined += (joined.empty() ? "'" : ", '") + name + "'";
      // Looking for the key is enough, because the loop above has already refused every entry that
      // does not map a name onto itself. With states 'x' and 'y' and only 'x' mapped, left becomes
      // 'y' in quotes while joined lists both.
      if (mapping.stateNameMapping.count(name) == 0) {
        left += (left.empty() ? "'" : ", '") + name + "'";
      }
    }
    if (left.empty()) {
      continue;
    }
    m_logger->sendMessage(0, OutputChannel::WARNING,
                          "Warning: stages[" + std::to_string(k) + "].mapping.stateNameMapping leaves out " + left +
                              ": multiple shooting joins the stages by every differential state of the first "
                              "stage's model (" + joined + "), each onto itself, whatever the mapping names, so "
                              "these are joined too (single shooting would start them from their model's start "
                              "values).\n");
  }
}

// Appends to the user's global constraints and keeps those already there; a second call would add
// the same names again. createOptimizerMetaDataInput converts this list, so the constraints have
// to be added before it runs.
void InputConverter::addShootingConstraints(UserInput::Input& input, Names& names)
{
  for (const std::string& name : names) {
    input.optimizerInput.globalConstraints.emplace_back(name, UserInput::ConstraintInput::MULTIPLE_SHOOTING);
  }
}

// Gives each stage after the first a FULL initial value for every named state, unless the stage
// already has a parameter at that index.
void InputConverter::addInitialValueParameters(StageMetaData& metaData, Names& names)
{
  const std::shared_ptr<GenericEso>& first = metaData.stages.front().esoPtr;
  for (std::size_t s = 1; s < metaData.stages.size(); ++s) {
    // Each node starts from its own model's start values and bounds (the first stage's indices,
    // which multiple shooting requires every model to share), never from what an earlier run left
    // in the object.
    const std::shared_ptr<GenericEso>& eso = metaData.stages[s].esoPtr;
    const int n = eso->getNumVariables();
    std::vector<double> lower(static_cast<std::size_t>(std::max(n, 1)), 0.0);
    std::vector<double> upper(lower.size(), 0.0);
    std::vector<double> start(lower.size(), 0.0);
    eso->getAllBounds(n, lower.data(), upper.data());
    eso->getStartValues(n, start.data());
    std::vector<FactoryInput::ParameterInput>& initials = metaData.stages[s].initials;
    for (const std::string& name : names) {
      const int index = first->getEsoIndexOfVariable(name);
      // The index comes from the first model but is used in arrays sized for this one, so it is
      // checked against this model's count: with n = 10, index 10 throws.
      if (index < 0 || index >= n) {
        throw VariableNotFoundException(name);
      }
      // The user's own entry wins with its value and bounds. The search covers the growing vector,
      // so a name that occurs twice in names also adds just one parameter.
      const bool userSet = std::any_of(initials.begin(), initials.end(), [&](const FactoryInput::ParameterInput& p) {
        return p.esoIndex == static_cast<unsigned>(index);
      });
      if (userSet) {
        continue;
      }
      FactoryInput::ParameterInput parameter;
      parameter.type = FactoryInput::ParameterInput::INITIAL;
      parameter.sensType = FactoryInput::ParameterInput::FULL;
      parameter.esoIndex = static_cast<unsigned>(index);
      parameter.lowerBound = lower[static_cast<std::size_t>(index)];
      parameter.upperBound = upper[static_cast<std::size_t>(index)];
      parameter.value = start[static_cast<std::size_t>(index)];
      initials.push_back(parameter);
    }
  }
}
