/*
 * Assembles the user-facing output by pairing the user input, which supplies names, types and
 * settings, with the run's records, which supply results. i2oConvertOutput is the main path: it
 * converts the global settings, widens the parameter lists through propagateParameters, converts
 * stage by stage, then calls itself for the solution history. A second path,
 * i2oConvertInputToOutput, fills a skeleton from the input alone, which the two create functions
 * complete with integrator and optimizer settings. The enum converters serve both paths and map
 * unlisted values to a fixed fallback. No state is kept between calls.
 */
#include "conversion/IOConversions.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

UserOutput::Output IOConversions::i2oConvertOutput(const UserInput::Input& input,
                                                   const RuvoOutput::Output& runOutput) const
{
  // The stage loop indexes the input's stages with the run's stage index, so a longer run output
  // would read past their end. Fewer run stages are accepted: with 2 run stages and 3 input stages
  // the output has 2.
  if (runOutput.stages.size() > input.stages.size()) {
    throw std::invalid_argument("The run output has " + std::to_string(runOutput.stages.size()) +
                                " stages but the input only " + std::to_string(input.stages.size()));
  }
  UserOutput::Output out;
  out.integratorOutput = i2oConvertIntegrator(input.integratorInput);
  out.optimizerOutput = i2oConvertOptimizer(input.optimizerInput, runOutput);
  out.runningMode = i2oConvertRunningMode(input);

  out.stages.reserve(runOutput.stages.size());
  // Propagation only appends, so a stage's own parameters keep their positions and the size of its
  // list in the unpropagated input marks where the earlier stages' parameters begin. That size is
  // passed on as `own`.
  const UserInput::Input propagated = propagateParameters(input);
  for (std::size_t j = 0; j < runOutput.stages.size(); ++j) {
    out.stages.push_back(
        i2oConvertStage(propagated.stages[j], runOutput.stages[j], input.stages[j].integrator.parameters.size()));
    out.stages.back().esoPtr = input.stages[j].esoPtr;
    // The parameters of earlier stages, listed for the sensitivities of this stage's constraints
    // to them, are no decision variables of this stage.
    auto& parameters = out.stages.back().integrator.parameters;
    // With 2 own parameters and 3 propagated ones, indices 2 to 4 lose the flag. The bound is the
    // converted list's size, since propagated parameters without a run record are left out of it.
    for (std::size_t k = input.stages[j].integrator.parameters.size(); k < parameters.size(); ++k) {
      parameters[k].isOptimizationParameter = false;
    }
  }

  out.solutionHistory.resize(runOutput.solutionHistory.size());
  for (std::size_t k = 0; k < runOutput.solutionHistory.size(); ++k) {
    // The recursion also applies the stage count check to each history entry, so one entry with
    // too many stages makes the whole conversion throw.
    out.solutionHistory[k] = i2oConvertOutput(input, runOutput.solutionHistory[k]);
    out.solutionHistory[k].solutionHistory.clear();
  }

  out.totalEndTimeLowerBound = input.totalEndTimeLowerBound;
  out.totalEndTimeUpperBound = input.totalEndTimeUpperBound;
  out.finalIntegration = input.finalIntegration;
  out.solutionTime = runOutput.solutionTime;
  return out;
}

// With `own` left at its default, the largest std::size_t, no index reaches it and every parameter
// counts as the stage's own.
UserOutput::StageOutput IOConversions::i2oConvertStage(const UserInput::StageInput& stageInput,
                                                       const RuvoOutput::StageOutput& runStage, std::size_t own) const
{
  UserOutput::StageOutput out;
  out.eso = i2oConvertEso(stageInput.eso);
  out.integrator = i2oConvertIntegratorStage(stageInput.integrator, runStage.integrator, own);
  out.mapping = i2oConvertMapping(stageInput.mapping);
  out.treatObjective = stageInput.treatObjective;
  out.optimizer = i2oConvertOptimizerStage(stageInput.optimizer, runStage.optimizer);
  // Calling front() relies on i2oConvertOptimizerStage returning an objective with at least one
  // grid, even when that grid has no values.
  if (out.optimizer.objective.grids.front().values.empty()) {
    // No objective evaluated for the stage (a simulation): the named state's value at its end.
    const std::string& name = stageInput.optimizer.objective.name;
    const auto& states = runStage.integrator.states;
    const auto state = std::find_if(states.begin(), states.end(),
                                    [&](const RuvoOutput::StateOutput& s) { return s.name == name; });
    // If the run has no state of that name, or the state has no values, the objective stays empty
    // as converted above.
    if (state != states.end() && !state->grid.values.empty()) {
      // i2oConvertConstraint sorts its records in place and so needs a modifiable vector, even for
      // this single record. Stage time is scaled to 0..1, which makes 1.0 the end of the stage.
      std::vector<RuvoOutput::ConstraintOutput> end(1);
      end[0].name = name;
      end[0].esoIndex = state->esoIndex;
      end[0].value = state->grid.values.back();
      end[0].timePoint = 1.0;
      out.optimizer.objective = i2oConvertConstraint(stageInput.optimizer.objective, end);
    }
  }
  return out;
}

UserInput::Input IOConversions::propagateParameters(const UserInput::Input& input) const
{
  // Every later stage lists each control with sensitivities of every earlier stage after its own,
  // in stage order, also where a control of its own has the same name: their records stay apart.
  // The initial values of one variable share a record: the first of them is listed.
  UserInput::Input copy = input;
  const auto isInitial = [](const UserInput::ParameterInput& p) {
    return p.paramType == UserInput::ParameterInput::INITIAL;
  };
  for (std::size_t i = 0; i < input.stages.size(); ++i) {
    for (std::size_t j = i + 1; j < input.stages.size(); ++j) {
      // Reads from `input`, not from `copy`: otherwise stage 2 would receive stage 0's parameters
      // twice, once directly and once through stage 1's widened list. With a control u in stages 0
      // and 1 and none in stage 2, stage 1 ends up with its own u, then stage 0's, and stage 2
      // with stage 0's u, then stage 1's.
      for (const auto& p : input.stages[i].integrator.parameters) {
        if (p.sensType == UserInput::ParameterInput::NO) {
          continue;
        }
        auto& target = copy.stages[j].integrator.parameters;
        // The search covers the stage's own parameters as well as those appended so far. An own
        // initial value therefore blocks the earlier ones whatever its sensitivity type, and among
        // earlier stages the lowest index wins.
        const bool present = isInitial(p) && std::any_of(target.begin(), target.end(), [&](const auto& q) {
                               return q.name == p.name && isInitial(q);
                             });
        if (!present) {
          target.push_back(p);
        }
      }
    }
  }
  return copy;
}

UserOutput::Output::RunningMode IOConversions::i2oConvertRunningMode(const UserInput::Input& input) const
{
  switch (input.runningMode) {
  case UserInput::Input::SIMULATION:
    return UserOutput::Output::SIMULATION;
  case UserInput::Input::MULTIPLE_SHOOTING:
    return UserOutput::Output::MULTIPLE_SHOOTING;
  case UserInput::Input::SENSITIVITY_INTEGRATION:
    return UserOutput::Output::SENSITIVITY_INTEGRATION;
  case UserInput::Input::SINGLE_SHOOTING:
  // Any value without a case of its own is reported as single shooting.
  default:
    return UserOutput::Output::SINGLE_SHOOTING;
  }
}

// Carries over only the integrator type and the sensitivity order. Types other than LIMEX and IDAS
// come out as ZOLT, and unlisted orders as ZEROTH.
UserOutput::IntegratorOutput IOConversions::i2oConvertIntegrator(const UserInput::IntegratorInput& in) const
{
  UserOutput::IntegratorOutput out;
  switch (in.type) {
  case UserInput::IntegratorInput::LIMEX:
    out.type = UserOutput::IntegratorOutput::LIMEX;
    break;
  case UserInput::IntegratorInput::IDAS:
    out.type = UserOutput::IntegratorOutput::IDAS;
    break;
  default:
    out.type = UserOutput::IntegratorOutput::ZOLT;
  }
  switch (in.order) {
  case UserInput::IntegratorInput::FIRST_FORWARD:
    out.order = UserOutput::IntegratorOutput::FIRST_FORWARD;
    break;
  case UserInput::IntegratorInput::FIRST_REVERSE:
    out.order = UserOutput::IntegratorOutput::FIRST_REVERSE;
    break;
  case UserInput::IntegratorInput::SECOND_REVERSE:
    out.order = UserOutput::IntegratorOutput::SECOND_REVERSE;
    break;
  default:
    out.order = UserOutput::IntegratorOutput::ZEROTH;
  }
  return out;
}

UserOutput::EsoOutput IOConversions::i2oConvertEso(const UserInput::EsoInput& in) const
{
  UserOutput::EsoOutput out;
  out.model = in.model;
  if (in.type == KELM2) {
    out.type = KELM2;
  } else if (in.type == FMI) {
    out.type = FMI;
    // The tolerance is taken from the input for FMI models only; the KELM fallback below sets it
    // to zero.
    out.relativeFmuTolerance = in.relativeFmuTolerance;
  } else {
    out.type = KELM;
    out.relativeFmuTolerance = 0.0;
  }
  return out;
}

UserOutput::MappingOutput IOConversions::i2oConvertMapping(const UserInput::StageMapping& in) const
{
  UserOutput::MappingOutput out;
  out.fullStateMapping = in.fullStateMapping;
  out.stateNameMapping = in.stateNameMapping;
  return out;
}

UserOutput::StageOutput IOConversions::i2oConvertStageVector(const UserInput::StageInput& stageInput) const
{
  UserOutput::StageOutput out;
  out.eso = i2oConvertEso(stageInput.eso);
  out.mapping = i2oConvertMapping(stageInput.mapping);
  out.treatObjective = stageInput.treatObjective;
  return out;
}

// No run results enter here: the duration grids hold the input's values and bounds, not optimized
// ones. Parameters, states and constraints are not filled in.
UserOutput::Output IOConversions::i2oConvertInputToOutput(const UserInput::Input& input) const
{
  UserOutput::Output out;
  out.runningMode = i2oConvertRunningMode(input);
  out.stages.resize(input.stages.size());
  for (std::size_t s = 0; s < input.stages.size(); ++s) {
    const UserInput::StageInput& stageIn = input.stages[s];
    UserOutput::StageOutput& stage = out.stages[s];
    stage.eso = i2oConvertEso(stageIn.eso);
    stage.treatObjective = stageIn.treatObjective;
    // A stage has one duration, yet the output stores durations as a list, so the list must get
    // its single element before front() is taken.
    stage.integrator.durations.resize(1);
    UserOutput::ParameterOutput& duration = stage.integrator.durations.front();
    const UserInput::ParameterInput& durationIn = stageIn.integrator.duration;
    duration.name = durationIn.name;
    duration.grids.resize(durationIn.grids.size());
    for (std::size_t k = 0; k < durationIn.grids.size(); ++k) {
      const UserInput::ParameterGridInput& g = durationIn.grids[k];
      UserOutput::ParameterGridOutput& grid = duration.grids[k];
      grid.hasFreeDuration = g.hasFreeDuration;
      grid.duration = g.duration;
      grid.numIntervals = g.numIntervals;
      grid.type = i2oConvertApproximationType(g);
      grid.values = g.values;
      grid.lowerBounds = g.lowerBounds;
      grid.upperBounds = g.upperBounds;
    }
  }
  return out;
}

UserOutput::Output IOConversions::createSimulationOutput(UserInput::Input input, IntegratorMetaData&) const
{
  UserOutput::Output out = i2oConvertInputToOutput(input);
  out.integratorOutput = i2oConvertIntegrator(input.integratorInput);
  return out;
}

// Only optimizerOutput draws on the run's results and the metadata; the stages remain the skeleton
// built from the input.
UserOutput::Output IOConversions::createOptimizationOutput(UserInput::Input input, OptimizerMetaData& metaData,
                                                           RuvoOutput::OptimizerOutput runOptimizerOutput) const
{
  UserOutput::Output out = i2oConvertInputToOutput(input);
  out.integratorOutput = i2oConvertIntegrator(input.integratorInput);
  out.optimizerOutput = createOptimizerOutput(input.optimizerInput, runOptimizerOutput, metaData);
  return out;
}
