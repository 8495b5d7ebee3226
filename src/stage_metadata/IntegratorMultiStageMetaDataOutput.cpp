#include <algorithm>
#include <set>
#include <string>

#include "model/GenericEso.hpp"
#include "parameterization/Parameter.hpp"
#include "stage_metadata/IntegratorMultiStageMetaData.hpp"

namespace
{
using FirstSens = RuvoOutput::FirstSensitivityOutput;

// Columns of `own` appended to `base` after its columns; rows paired by position while both exist.
void appendColumns(FirstSens& base, FirstSens const& own)
{
  const int nBase = static_cast<int>(base.mapParamsCols.size());
  for (auto const& [c, p] : own.mapParamsCols) {
    base.mapParamsCols[nBase + c] = p;
  }
  for (std::size_t r = 0; r < base.values.size() && r < own.values.size(); ++r) {
    base.values[r].insert(base.values[r].end(), own.values[r].begin(), own.values[r].end());
  }
}

// The sensitivities of `output` (stage records) in global numbering: each column's parameter
// moved by `offset`, and unless `renumberOnly`, the columns of `prev` (the same stage's records
// for the parameters of earlier stages) in front, rows paired by constraint name.
void addEarlierColumns(RuvoOutput::ParameterOutput& output, std::vector<FirstSens> const& prev,
                       bool renumberOnly, int offset)
{
  for (auto& grid : output.grids) {
    for (std::size_t k = 0; k < grid.firstSensitivities.size(); ++k) {
      FirstSens& F = grid.firstSensitivities[k];
      if (renumberOnly || k >= prev.size()) {
        std::map<int, int> renumbered;
        for (auto const& [c, p] : F.mapParamsCols) {
          renumbered[c] = p + offset;
        }
        F.mapParamsCols = std::move(renumbered);
        continue;
      }
      FirstSens const& P = prev[k];
      const int nP = static_cast<int>(P.mapParamsCols.size());
      std::vector<std::vector<double>> rows = F.values;
      for (auto const& [name, r] : F.mapConstrRows) {
        std::vector<double> row;
        auto it = P.mapConstrRows.find(name);
        if (it != P.mapConstrRows.end() && static_cast<std::size_t>(it->second) < P.values.size()) {
          row = P.values[static_cast<std::size_t>(it->second)];
        } else {
          row.assign(static_cast<std::size_t>(nP), 0.0);
        }
        if (static_cast<std::size_t>(r) < F.values.size()) {
          row.insert(row.end(), F.values[static_cast<std::size_t>(r)].begin(),
                     F.values[static_cast<std::size_t>(r)].end());
          rows[static_cast<std::size_t>(r)] = std::move(row);
        }
      }
      std::map<int, int> columns = P.mapParamsCols;
      for (auto const& [c, p] : F.mapParamsCols) {
        columns[c + nP] = p + offset;
      }
      F.values = std::move(rows);
      F.mapParamsCols = std::move(columns);
    }
  }
}
} // namespace

unsigned IntegratorMultiStageMetaData::outputStageCount() const
{
  return stagesReached == 0 ? getNumStages() : std::min(stagesReached, getNumStages());
}

void IntegratorMultiStageMetaData::updateParameterOutput(RuvoOutput::ParameterOutput& output,
                                                         std::vector<unsigned> const& earlier, unsigned s)
{
  if (s == 0) {
    return;
  }
  const std::vector<FirstSens> prev =
      Parameter::createSensitivityOutputVector(intOptData[s], stages[s]->getGenericEso(), earlier);
  addEarlierColumns(output, prev, earlier.empty(), static_cast<int>(previousStageOffset(s)));
}

std::vector<unsigned> IntegratorMultiStageMetaData::stageParameterIndices(unsigned s, std::string const& name,
                                                                         bool initial)
{
  std::vector<unsigned> upTo = getParameterIndicesOfPreviousStages(name, initial, s + 1);
  const std::size_t before = getParameterIndicesOfPreviousStages(name, initial, s).size();
  upTo.erase(upTo.begin(), upTo.begin() + static_cast<std::ptrdiff_t>(std::min(before, upTo.size())));
  return upTo;
}

RuvoOutput::ParameterOutput
IntegratorMultiStageMetaData::placeholderFor(RuvoOutput::ParameterOutput const& record, unsigned s,
                                             std::vector<RuvoOutput::ParameterOutput> const& controls) const
{
  RuvoOutput::ParameterOutput placeholder = record;
  if (!placeholder.grids.empty() && !placeholder.grids.back().values.empty()) {
    placeholder.value = placeholder.grids.back().values.back();
  }
  // Its model index is stage s's own one of the variable, or -1 where that model has none.
  placeholder.esoIndex = stages[s]->getGenericEso()->getEsoIndexOfVariable(placeholder.name);
  placeholder.grids.clear();
  if (!controls.empty()) {
    for (auto const& g : controls.front().grids) {
      RuvoOutput::ParameterGridOutput grid = newParameterGridOutput();
      for (auto const& f : g.firstSensitivities) {
        FirstSens emptied;
        emptied.mapConstrRows = f.mapConstrRows;
        emptied.values.assign(f.values.size(), std::vector<double>());
        grid.firstSensitivities.push_back(std::move(emptied));
      }
      placeholder.grids.push_back(std::move(grid));
    }
  }
  return placeholder;
}

void IntegratorMultiStageMetaData::adjustMultistageParameterStructure(
    std::vector<RuvoOutput::ParameterOutput>& current, std::vector<RuvoOutput::ParameterOutput>& next, unsigned s,
    bool initials, std::vector<RuvoOutput::ParameterOutput> const* givenNextControls)
{
  std::vector<RuvoOutput::ParameterOutput> madeNextControls;
  std::vector<RuvoOutput::ParameterOutput> const* nextControls = givenNextControls;
  for (auto& E : current) {
    if (initials) {
      // The initial values of a variable share one record over the stages, the earlier stages'
      // columns first; it goes on while the next stage has none of the variable.
      updateParameterOutput(E, getParameterIndicesOfPreviousStages(E.name, true, s), s);
      if (s + 1 >= outputStageCount()) {
        continue;
      }
      const auto a = getParameterIndicesOfPreviousStages(E.name, true, s + 1);
      const auto b = getParameterIndicesOfPreviousStages(E.name, true, std::min<unsigned>(s + 2, getNumStages()));
      if (a.empty() || b.size() != a.size()) {
        continue;
      }
    } else {
      // A control's record holds its own columns; those of earlier stages are records apart.
      updateParameterOutput(E, {}, s);
      if (s + 1 >= outputStageCount() || stageParameterIndices(s, E.name, false).empty()) {
        continue;
      }
    }
    if (nextControls == nullptr) {
      auto own = stages[s + 1]->getOutput();
      if (!own.empty()) {
        madeNextControls = std::move(own[0].integrator.controls);
      }
      nextControls = &madeNextControls;
    }
    next.push_back(placeholderFor(E, s + 1, *nextControls));
  }
}

std::vector<RuvoOutput::StageOutput> IntegratorMultiStageMetaData::getOutput()
{
  const unsigned n = outputStageCount();
  // Each stage's own output, made once: the placeholders of a stage follow its own controls.
  std::vector<RuvoOutput::StageOutput> owns(n);
  for (unsigned i = 0; i < n; ++i) {
    auto ownList = stages[i]->getOutput();
    if (!ownList.empty()) {
      owns[i] = std::move(ownList.front());
    }
  }
  struct IndexScope
  {
    IntegratorMultiStageMetaData& md;
    ~IndexScope() { md.m_parametersByName.clear(); }
  } index{*this};
  indexParametersByName(n);
  // The records of earlier stages' controls with sensitivities, each shaped for the stage it
  // comes to next, with the global indices of the parameters it stands for. A stage lists them
  // after its own controls, apart from them also where the names agree.
  struct Earlier
  {
    RuvoOutput::ParameterOutput record;
    std::vector<unsigned> indices;
  };
  std::vector<Earlier> earlier;
  std::vector<RuvoOutput::StageOutput> result(n);
  for (unsigned i = 0; i < n; ++i) {
    RuvoOutput::StageOutput own = std::move(owns[i]);
    std::vector<RuvoOutput::ParameterOutput> const* nextControls =
        i + 1 < n ? &owns[i + 1].integrator.controls : nullptr;
    for (auto& carried : result[i].integrator.initials) {
      own.integrator.initials.push_back(std::move(carried));
    }
    RuvoOutput::StageOutput next = i + 1 < n ? std::move(result[i + 1]) : RuvoOutput::StageOutput{};
    std::vector<RuvoOutput::ParameterOutput> nextOwn;
    adjustMultistageParameterStructure(own.integrator.controls, nextOwn, i, false, nextControls);
    adjustMultistageParameterStructure(own.integrator.initials, next.integrator.initials, i, true, nextControls);
    if (i + 1 < n) {
      result[i + 1] = std::move(next);
    }
    // The columns of every earlier record from one pass over the stage's records (there are
    // earlier records from stage 1 on).
    std::vector<std::vector<FirstSens>> prevs;
    if (!earlier.empty()) {
      std::vector<std::vector<unsigned>> sets;
      sets.reserve(earlier.size());
      for (Earlier const& e : earlier) {
        sets.push_back(e.indices);
      }
      prevs = Parameter::createSensitivityOutputVectors(intOptData[i], stages[i]->getGenericEso(), sets);
    }
    const int offset = static_cast<int>(previousStageOffset(i));
    for (std::size_t k = 0; k < earlier.size(); ++k) {
      Earlier& e = earlier[k];
      RuvoOutput::ParameterOutput placeholder = e.record;
      addEarlierColumns(placeholder, prevs[k], e.indices.empty(), offset);
      own.integrator.controls.push_back(std::move(placeholder));
      if (nextControls != nullptr) {
        e.record = placeholderFor(e.record, i + 1, *nextControls);
      }
    }
    for (auto& placeholder : nextOwn) {
      std::vector<unsigned> indices = stageParameterIndices(i, placeholder.name, false);
      earlier.push_back({std::move(placeholder), std::move(indices)});
    }

    auto& durations = own.integrator.durations;
    for (auto& entry : durations) {
      updateParameterOutput(entry, {}, i);
    }
    const auto D = getParameterIndicesOfPreviousStages(-2, i);
    if (!D.empty() && !durations.empty() && !durations.front().grids.empty()) {
      std::vector<FirstSens> S =
          Parameter::createSensitivityOutputVector(intOptData[i], stages[i]->getGenericEso(), D);
      auto& O = durations.front().grids.front().firstSensitivities;
      // Records are paired by position while both lists have one; an unpaired record is kept as it is.
      for (std::size_t k = 0; k < S.size() && k < O.size(); ++k) {
        appendColumns(S[k], O[k]);
      }
      for (std::size_t k = S.size(); k < O.size(); ++k) {
        S.push_back(O[k]);
      }
      O = std::move(S);
    }
    result[i] = std::move(own);
  }
  return result;
}
