#pragma once

#include <map>
#include <vector>

#include "foundation/RuvoObject.hpp"
#include "records/ProblemInput.hpp"
#include "records/RuvoOutput.hpp"

// Builds the problem input of a further run from the problem input of a finished run and that
// run's output: durations, initial values, control profiles with their grids, the stage grid and
// the multipliers of objective and constraints (those of multiple shooting too) are taken from the
// output. Never logs and keeps no state; every operation returns a new record. Records that do not
// fit together (an output with another number of stages or too few multipliers, a stage output
// without a duration record, control pieces that do not follow the stage's grid boundaries) are
// refused with std::invalid_argument.
class InputUpdater : public RuvoObject
{
public:
  // Grid end times of a stage's controls (from the stage start, keys within 1e-6 merged) to the
  // model indices of the controls with a grid ending there.
  using BoundaryMap = std::map<double, std::vector<unsigned>>;

  ProblemInput updateProblemInput(const ProblemInput& input, const RuvoOutput::Output& output) const;
  // Initial values of every stage after the first from the simulated states at the stage start.
  ProblemInput updateMultipleShootingInitials(const ProblemInput& input, const RuvoOutput::Output& output) const;

  FactoryInput::IntegratorMetaDataInput updateIntegratorMetaDataInput(
      const FactoryInput::IntegratorMetaDataInput& input, const std::vector<RuvoOutput::StageOutput>& stages) const;
  FactoryInput::IntegratorMetaDataInput updateIntegratorMetaDataInputStage(
      const FactoryInput::IntegratorMetaDataInput& input, const RuvoOutput::IntegratorStageOutput& output) const;
  FactoryInput::OptimizerMetaDataInput updateOptimizerMetaDataInput(
      const FactoryInput::OptimizerMetaDataInput& input, const std::vector<RuvoOutput::StageOutput>& stages) const;
  FactoryInput::OptimizerMetaDataInput updateOptimizerMetaDataInputStage(
      const FactoryInput::OptimizerMetaDataInput& input, const RuvoOutput::OptimizerStageOutput& output) const;
  // The multipliers of the multiple-shooting constraints of a multi-stage input from the run's
  // nonlinear multipliers (the stages' constraints, then one row per constraint and stage junction,
  // junction after junction). An output without multipliers leaves them as they are.
  FactoryInput::OptimizerMetaDataInput updateShootingMultipliers(const FactoryInput::OptimizerMetaDataInput& input,
                                                                 const RuvoOutput::Output& output) const;
  FactoryInput::ParameterInput updateParameterInput(const FactoryInput::ParameterInput& input,
                                                    const RuvoOutput::ParameterOutput& output,
                                                    BoundaryMap boundaries) const;
  // The control's grids rebuilt from its output pieces (cut at the boundary map's keys).
  std::vector<FactoryInput::ParameterizationGridInput>
  updateParameterizationGridInput(const std::vector<FactoryInput::ParameterizationGridInput>& grids,
                                  const std::vector<RuvoOutput::ParameterGridOutput>& pieces, BoundaryMap boundaries,
                                  unsigned esoIndex, bool continuous) const;
  BoundaryMap getDurationToIndex(const FactoryInput::IntegratorMetaDataInput& stage) const;
  // Running sums of the grids' durations.
  std::vector<double> getAbsoluteDurations(const std::vector<RuvoOutput::ParameterGridOutput>& grids) const;
  // The time points and values a piece contributes to its merged grid: its last point (and, for
  // piecewise-linear pieces, its last value) dropped, and unless it starts a grid also its first.
  void removePossibleRetardedParameters(const RuvoOutput::ParameterGridOutput& piece, bool& firstPiece,
                                        std::vector<double>& timePoints, std::vector<double>& values) const;
};
