/*
 * Moves values, sensitivities and index relations across the switch from one stage to the next.
 * Single shooting copies the mapped variables into the next model and then re-sorts the
 * sensitivity rows, whereas multiple shooting hands over nothing. The static functions chain the
 * single steps over several stages in either direction, where mappings[m] links stage m to stage m
 * + 1. Single shooting works from its two index maps, so setIndexMaps has to come first.
 */
#include "stage_metadata/Mapping.hpp"

#include <algorithm>

#include "model/EsoUtilities.hpp"
#include "model/GenericEso.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

bool Mapping::isDecoupled()
{
  return true;
}

// By default no state passes to the next stage, and a chain through such a mapping ends empty.
Mapping::IndexMap Mapping::getStatesVectorMap(StagePtr const&, StagePtr const&)
{
  return {};
}

namespace
{
// map followed by step: each key of map keeps the value step gives its value, or goes.
Mapping::IndexMap composed(Mapping::IndexMap const& map, Mapping::IndexMap const& step)
{
  Mapping::IndexMap result;
  for (auto const& [key, value] : map) {
    auto it = step.find(value);
    if (it != step.end()) {
      result[key] = it->second;
    }
  }
  return result;
}
} // namespace

Mapping::IndexMap Mapping::getStatesVectorMap(std::vector<std::shared_ptr<Mapping>> const& mappings,
                                              std::vector<StagePtr> const& stages, unsigned from, unsigned to)
{
  IndexMap result;
  const int n = stages[from]->getGenericEso()->getNumStates();
  for (unsigned i = 0; static_cast<int>(i) < n; ++i) {
    // The identity is also the result when both stages are the same.
    result[i] = i;
  }
  if (from < to) {
    for (unsigned m = from; m < to; ++m) {
      result = composed(result, mappings[m]->getStatesVectorMap(stages[m], stages[m + 1]));
    }
  } else if (to < from) {
    // The decrement happens in the test, so going from 3 to 1 uses mappings 2 and 1, the links
    // between stages 3 and 2 and between 2 and 1.
    for (unsigned m = from; m-- > to;) {
      IndexMap back;
      for (auto const& [earlier, later] : mappings[m]->getStatesVectorMap(stages[m], stages[m + 1])) {
        // Turning the pairs round relies on one key per value; if two earlier states shared a
        // later one, the larger key would stay.
        back[later] = earlier;
      }
      result = composed(result, back);
    }
  }
  return result;
}

Mapping::IndexMap Mapping::getEquationsVectorMap(std::vector<std::shared_ptr<Mapping>> mappings, unsigned n,
                                                 unsigned from, unsigned to)
{
  IndexMap result;
  for (unsigned i = 0; i < n; ++i) {
    result[i] = i;
  }
  if (from < to) {
    for (unsigned m = from; m < to; ++m) {
      // The forward step keeps the keys of its input, so no composition is needed here.
      result = mappings[m]->getEquationsVectorMap(result);
    }
  } else if (to < from) {
    for (unsigned m = from; m-- > to;) {
      // The per-mapping step keys its result by the input's values; compose through it so that
      // every entry keeps its key in stage `from`.
      result = composed(result, mappings[m]->getReverseEquationsVectorMap(result));
    }
  }
  return result;
}

void SingleShootingMapping::applyStageMapping(StagePtr const& previous, StagePtr const& next,
                                              std::vector<double>& carried)
{
  // The values go first because mapSensitivities can erase pairs from variableIndexMap, and an
  // erased pair is no longer copied.
  fullStateMapping(previous, next);
  mapSensitivities(previous, next, carried);
}

void SingleShootingMapping::setIndexMaps(IndexMap variables, IndexMap equations)
{
  variableIndexMap = std::move(variables);
  equationIndexMap = std::move(equations);
}

// Keeps each key and looks its value up in equationIndexMap: {4: 0} with the map {0: 2} gives {4:
// 2}. Entries without a match are dropped.
Mapping::IndexMap SingleShootingMapping::getEquationsVectorMap(IndexMap const& in)
{
  IndexMap result;
  if (equationIndexMap.empty()) {
    return result;
  }
  for (auto const& [k, v] : in) {
    auto it = equationIndexMap.find(v);
    if (it != equationIndexMap.end()) {
      result[k] = it->second;
    }
  }
  return result;
}

// Searches equationIndexMap by value, since it is keyed by the earlier stage. Input {4: 2} with
// the map {0: 2} gives {2: 0}, which the static function composes back to {4: 0}. If several keys
// share a value, the smallest is taken, as the map is walked in ascending order.
Mapping::IndexMap SingleShootingMapping::getReverseEquationsVectorMap(IndexMap const& in)
{
  IndexMap result;
  if (equationIndexMap.empty()) {
    return result;
  }
  for (auto const& entry : in) {
    const unsigned v = entry.second;
    for (auto const& [p, q] : equationIndexMap) {
      if (q == v) {
        result[v] = p;
        break;
      }
    }
  }
  return result;
}

bool SingleShootingMapping::isDecoupled()
{
  // Only the equation map decides; variable values may still pass when it is empty.
  return equationIndexMap.empty();
}

void SingleShootingMapping::fullStateMapping(StagePtr const& previous, StagePtr const& next)
{
  auto esoP = previous->getGenericEso();
  auto esoN = next->getGenericEso();
  const int n = static_cast<int>(variableIndexMap.size());
  std::vector<int> keys, values;
  keys.reserve(variableIndexMap.size());
  values.reserve(variableIndexMap.size());
  // Both lists are filled in one pass, so entry i of keys, values and mapped belongs to the same
  // pair.
  for (auto const& [k, v] : variableIndexMap) {
    keys.push_back(static_cast<int>(k));
    values.push_back(static_cast<int>(v));
  }
  utils::Array<double> mapped(static_cast<unsigned>(n), 0.0);
  if (n > 0) {
    esoP->getVariableValues(n, mapped.data, keys.data());
    esoN->setVariableValues(n, mapped.data, values.data());
  }
  next->setMappingValues(mapped, values);
}

namespace
{
// Whether the next stage's initial value of model variable `index` is one of the input's: the
// mapping does not reach it then.
bool takesInputValue(std::vector<InitialValueParameter::Ptr> const& initials, unsigned index)
{
  return std::any_of(initials.begin(), initials.end(), [index](InitialValueParameter::Ptr const& q) {
    return q->getEsoIndex() == static_cast<int>(index) && q->getIsFromInput();
  });
}
} // namespace

// Turns pairs of model variable indices into pairs of state rows. If variable 7 is state row 2 of
// the previous model and its target 9 is row 0 of the next, the pair 7 to 9 becomes {2: 0}.
// Targets that are not states of the next model, or that start from an input value, give no pair.
Mapping::IndexMap SingleShootingMapping::getStatesVectorMap(StagePtr const& previous, StagePtr const& next)
{
  auto esoP = previous->getGenericEso();
  auto esoN = next->getGenericEso();
  const int nStatesN = esoN->getNumStates();
  std::vector<InitialValueParameter::Ptr> initialsN;
  next->getInitialValueParameter(initialsN);
  IndexMap rows;
  for (int key : getStateIndices(*esoP)) {
    auto it = variableIndexMap.find(static_cast<unsigned>(key));
    if (it == variableIndexMap.end() || takesInputValue(initialsN, it->second)) {
      continue;
    }
    const int rowN = esoN->getStateIndexOfVariable(static_cast<int>(it->second));
    if (rowN >= 0 && rowN < nStatesN) {
      rows[static_cast<unsigned>(esoP->getStateIndexOfVariable(key))] = static_cast<unsigned>(rowN);
    }
  }
  return rows;
}

// Both blocks are stored column by column, with one row per equation and one column per parameter.
// The new block holds the columns carried so far, followed by the previous stage's own. With 3
// equations before, 2 after, 6 carried numbers and 1 own parameter, there are 2 + 1 columns of 2
// rows. Rows that no pair reaches stay 0.
void SingleShootingMapping::mapSensitivities(StagePtr const& previous, StagePtr const& next,
                                             std::vector<double>& carried)
{
  std::vector<double> S;
  previous->getCurrentSensitivities(S);
  if (S.empty()) {
    return;
  }
  // carried is both input and output, so the old block is copied before assign overwrites it.
  const std::vector<double> old = carried;
  const std::size_t count = old.size();
  auto esoP = previous->getGenericEso();
  auto esoN = next->getGenericEso();
  const std::size_t nEqP = static_cast<std::size_t>(esoP->getNumEquations());
  const std::size_t numCarried = count / nEqP;
  const std::size_t nEqN = static_cast<std::size_t>(esoN->getNumEquations());
  const std::size_t npP = previous->getNumSensitivityParameters();
  carried.assign((numCarried + npP) * nEqN, 0.0);

  // A state whose next initial value comes from the input is mapped no more; only a state of the
  // next model has a row (the conversion refuses other targets).
  const int nStatesN = std::min(esoN->getNumStates(), static_cast<int>(nEqN));
  std::vector<InitialValueParameter::Ptr> initialsN;
  next->getInitialValueParameter(initialsN);
  // Walks the model's state indices rather than the map, so erasing a pair does not disturb the
  // loop.
  for (int key : getStateIndices(*esoP)) {
    auto it = variableIndexMap.find(static_cast<unsigned>(key));
    if (it == variableIndexMap.end()) {
      continue;
    }
    const int rowN = esoN->getStateIndexOfVariable(static_cast<int>(it->second));
    if (rowN >= 0 && rowN < nStatesN && takesInputValue(initialsN, it->second)) {
      variableIndexMap.erase(it);
    }
  }
  for (auto const& [rowP, rowN] : getStatesVectorMap(previous, next)) {
    // A row beyond the equation count would land in the next column of the block.
    if (rowP >= nEqP || rowN >= nEqN) {
      continue;
    }
    if (count >= nEqP) {
      for (std::size_t j = 0; j < numCarried; ++j) {
        carried[rowN + j * nEqN] = old[rowP + j * nEqP];
      }
    }
    for (std::size_t j = 0; j < npP; ++j) {
      // The previous stage's own columns start after the numCarried older ones, which keeps the
      // parameters in stage order.
      carried[rowN + (numCarried + j) * nEqN] = S[rowP + j * nEqP];
    }
  }
}

void MultipleShootingMapping::applyStageMapping(StagePtr const&, StagePtr const&, std::vector<double>& carried)
{
  carried.clear();
}

// The maps are ignored because no value or equation is passed on.
void MultipleShootingMapping::setIndexMaps(IndexMap, IndexMap) {}

// An empty step empties the whole chain, so no equation can be followed across this mapping.
Mapping::IndexMap MultipleShootingMapping::getEquationsVectorMap(IndexMap const&)
{
  return {};
}

Mapping::IndexMap MultipleShootingMapping::getReverseEquationsVectorMap(IndexMap const&)
{
  return {};
}
