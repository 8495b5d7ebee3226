#include "stage_metadata/Mapping.hpp"

#include <algorithm>

#include "model/GenericEso.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

bool Mapping::isDecoupled()
{
  return true;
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
      result = mappings[m]->getEquationsVectorMap(result);
    }
  } else if (to < from) {
    for (unsigned m = from; m-- > to;) {
      // The per-mapping step keys its result by the input's values; compose through it so that
      // every entry keeps its key in stage `from`.
      const IndexMap step = mappings[m]->getReverseEquationsVectorMap(result);
      IndexMap composed;
      for (auto const& [key, value] : result) {
        auto it = step.find(value);
        if (it != step.end()) {
          composed[key] = it->second;
        }
      }
      result = std::move(composed);
    }
  }
  return result;
}

void SingleShootingMapping::applyStageMapping(StagePtr const& previous, StagePtr const& next,
                                              std::vector<double>& carried)
{
  fullStateMapping(previous, next);
  mapSensitivities(previous, next, carried);
}

void SingleShootingMapping::setIndexMaps(IndexMap variables, IndexMap equations)
{
  variableIndexMap = std::move(variables);
  equationIndexMap = std::move(equations);
}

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

void SingleShootingMapping::mapSensitivities(StagePtr const& previous, StagePtr const& next,
                                             std::vector<double>& carried)
{
  std::vector<double> S;
  previous->getCurrentSensitivities(S);
  if (S.empty()) {
    return;
  }
  const std::vector<double> old = carried;
  const std::size_t count = old.size();
  auto esoP = previous->getGenericEso();
  auto esoN = next->getGenericEso();
  const std::size_t nEqP = static_cast<std::size_t>(esoP->getNumEquations());
  const std::size_t numCarried = count / nEqP;
  const std::size_t nEqN = static_cast<std::size_t>(esoN->getNumEquations());
  const std::size_t npP = previous->getNumSensitivityParameters();
  carried.assign((numCarried + npP) * nEqN, 0.0);

  const int nStatesP = esoP->getNumStates();
  const std::size_t nStatesN = static_cast<std::size_t>(std::max(esoN->getNumStates(), 0));
  std::vector<int> stateIdx(static_cast<std::size_t>(nStatesP));
  if (nStatesP > 0) {
    esoP->getStateIndex(nStatesP, stateIdx.data());
  }
  std::vector<InitialValueParameter::Ptr> initialsN;
  next->getInitialValueParameter(initialsN);
  for (int k = 0; k < nStatesP; ++k) {
    const unsigned key = static_cast<unsigned>(stateIdx[static_cast<std::size_t>(k)]);
    const std::size_t rowP = static_cast<std::size_t>(esoP->getStateIndexOfVariable(static_cast<int>(key)));
    auto it = variableIndexMap.find(key);
    if (it == variableIndexMap.end()) {
      continue;
    }
    const unsigned keyN = it->second;
    const std::size_t rowN = static_cast<std::size_t>(esoN->getStateIndexOfVariable(static_cast<int>(keyN)));
    // Only a state of the next model has a row (the conversion refuses other targets).
    if (rowN >= nStatesN || rowN >= nEqN) {
      continue;
    }
    for (auto const& q : initialsN) {
      if (q->getEsoIndex() == static_cast<int>(keyN) && q->getIsFromInput()) {
        variableIndexMap.erase(key);
        break;
      }
    }
    if (variableIndexMap.find(key) == variableIndexMap.end()) {
      continue;
    }
    if (count >= nEqP) {
      for (std::size_t j = 0; j < numCarried; ++j) {
        carried[rowN + j * nEqN] = old[rowP + j * nEqP];
      }
    }
    for (std::size_t j = 0; j < npP; ++j) {
      carried[rowN + (numCarried + j) * nEqN] = S[rowP + j * nEqP];
    }
  }
}

void MultipleShootingMapping::applyStageMapping(StagePtr const&, StagePtr const&, std::vector<double>& carried)
{
  carried.clear();
}

void MultipleShootingMapping::setIndexMaps(IndexMap, IndexMap) {}

Mapping::IndexMap MultipleShootingMapping::getEquationsVectorMap(IndexMap const&)
{
  return {};
}

Mapping::IndexMap MultipleShootingMapping::getReverseEquationsVectorMap(IndexMap const&)
{
  return {};
}
