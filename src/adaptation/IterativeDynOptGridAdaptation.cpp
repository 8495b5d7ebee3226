// Refinement of the control grids between two runs, one refinement object per grid.

#include <string>

#include "adaptation/GridRefinementInterface.hpp"
#include "adaptation/IterativeDynOpt.hpp"

namespace
{
// Refines the control grids of the problem input between two runs. resetRefinementInterface builds
// a table of refinement objects addressed by stage, control and grid, and adaptControlGrid uses it
// to replace times and values grid by grid. The table must match the current layout, so it has to
// be rebuilt whenever the number of stages, controls or grids changes.
constexpr int kSwitchingFunction = 1;
}

void IterativeDynOpt::resetRefinementInterface()
{
  m_refinementInterfaces.clear();
  const std::vector<FactoryInput::IntegratorMetaDataInput> stages = stageList(m_problemInput);
  m_refinementInterfaces.resize(stages.size());
  for (std::size_t s = 0; s < stages.size(); ++s) {
    auto& stageSlots = m_refinementInterfaces[s];
    stageSlots.resize(stages[s].controls.size());
    for (std::size_t i = 0; i < stages[s].controls.size(); ++i) {
      const auto& grids = stages[s].controls[i].grids;
      stageSlots[i].resize(grids.size());
      for (std::size_t j = 0; j < grids.size(); ++j) {
        stageSlots[i][j] = createRefinementInterface(grids[j].adapt);
        // One grid with this method is enough to raise the flag. It is not lowered here, so it
        // stays set when the table is rebuilt.
        if (!m_useSwitchingFunctions && grids[j].adapt.adaptType == kSwitchingFunction) {
          m_useSwitchingFunctions = true;
        }
      }
    }
  }
}

void IterativeDynOpt::adaptControlGrid()
{
  // All changes are made on a copy that is moved back at the end. If a refinement throws,
  // m_problemInput keeps its old grids.
  ProblemInput copy = m_problemInput;
  if (m_useSwitchingFunctions) {
    // The switching functions must be fetched before the stages are adapted, because
    // adaptControlGridStage reads them from the member.
    m_switchingFunctions = getDfDu();
  }
  auto& stages = stageList(copy);
  for (std::size_t s = 0; s < stages.size(); ++s) {
    adaptControlGridStage(stages[s], static_cast<unsigned>(s));
  }
  resetLagrangeMultipliers(copy);
  m_problemInput = std::move(copy);
}

void IterativeDynOpt::adaptControlGridStage(FactoryInput::IntegratorMetaDataInput& stage, unsigned stageIndex)
{
  for (std::size_t i = 0; i < stage.controls.size(); ++i) {
    auto& control = stage.controls[i];
    if (control.type != FactoryInput::ParameterInput::CONTROL || control.sensType != FactoryInput::ParameterInput::FULL) {
      continue;
    }
    for (std::size_t j = 0; j < control.grids.size(); ++j) {
      auto& grid = control.grids[j];
      // With maxAdaptSteps 3, a grid is refined in steps 0 to 2 and left alone from step 3 on.
      // Bound arcs made by setToBounds are excluded by both conditions.
      if (grid.isFixed || m_step >= static_cast<std::uint32_t>(grid.adapt.maxAdaptSteps)) {
        continue;
      }
      m_logger->sendMessage(0, OutputChannel::DEBUG,
                            "Adaptive Refinement of Grid " + std::to_string(j) + " of Control " + std::to_string(i) +
                                "on stage " + std::to_string(stageIndex));
      FactoryInput::ParameterizationGridInput refined = grid;
      // The checked access throws if the table no longer fits the layout of the controls.
      const std::shared_ptr<GridRefinementInterface>& method = m_refinementInterfaces.at(stageIndex).at(i).at(j);
      if (method->getType() == kSwitchingFunction) {
        // The samples are looked up by stage, model index and grid position. If a level is missing
        // the map stays empty, and it is still handed over before the new mesh is requested.
        std::map<double, double> samples;
        if (stageIndex < m_switchingFunctions.size()) {
          const auto entry = m_switchingFunctions[stageIndex].find(control.esoIndex);
          if (entry != m_switchingFunctions[stageIndex].end() && j < entry->second.size()) {
            samples = entry->second[j];
          }
        }
        method->addData(samples);
      }
      method->obtainNewMesh(refined.timePoints, refined.values);
      refined.timePoints = method->getRefinedGrid();
      refined.values = method->getRefinedValues();
      grid = std::move(refined);
    }
  }
}

void IterativeDynOpt::resetLagrangeMultipliers(ProblemInput& input) const
{
  auto& optimizerStages = input.optimizerInput.optimizerMetaDataInput.stages;
  const std::size_t n = stageList(input).size();
  // Multipliers belong to the discretization they were computed on, so they are cleared after a
  // change of grids. The loop stops at the shorter of the two stage lists.
  for (std::size_t k = 0; k < n && k < optimizerStages.size(); ++k) {
    for (auto& constraint : optimizerStages[k].constraints) {
      constraint.lagrangeMultiplier = 0.0;
      constraint.lagrangeMultiplierVector.clear();
    }
  }
}
