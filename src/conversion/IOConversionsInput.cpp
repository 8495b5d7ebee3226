/*
 * Rebuilds a problem input from the output of an earlier run. o2iConvertOutputToInput drives the
 * work: it converts the stages first, hands them with the running mode to the constructor of the
 * input, then adds the integrator, optimizer and end-time settings. A stage is assembled from its
 * model, its duration and own parameters, its objective and constraints, and its mapping. The
 * helpers report missing records and unknown types by throwing, and the driver puts an explanation
 * in front of the message when the output is that of a failed run.
 */
#include "conversion/IOConversions.hpp"

#include <stdexcept>
#include <string>

namespace
{
// Both texts end in a colon and a blank because the message of the caught exception is appended
// directly to them.
const std::string failedRunText =
    "The output is that of a failed run (result flag FAILED) and cannot be turned back into an input: ";

const std::string refusedRunText =
    "The output holds no stage and the result flag FAILED, as the output of a refused run does, and cannot be "
    "turned back into an input: ";

// The text that tells what kind of output could not be turned back: that of a failed run (with
// stages), of a refused one (without), or none for any other output.
std::string failureText(const UserOutput::Output& output)
{
  if (output.optimizerOutput.resultFlag != UserOutput::OptimizerOutput::FAILED) {
    return "";
  }
  return output.stages.empty() ? refusedRunText : failedRunText;
}

// The first time point and multiplier of the first grid of an objective or a point constraint.
const UserOutput::ConstraintGridOutput& firstPointGrid(const UserOutput::ConstraintOutput& c)
{
  // The tests go from the outside in, since front() on an empty vector is undefined. Times and
  // multipliers are tested separately because the callers read the first entry of both lists.
  // Throwing std::invalid_argument lets o2iConvertOutputToInput add its text about failed runs.
  if (c.grids.empty() || c.grids.front().timePoints.empty() || c.grids.front().lagrangeMultiplier.empty()) {
    throw std::invalid_argument("Constraint '" + c.name + "' has no grid point to take its time and multiplier from");
  }
  return c.grids.front();
}
} // namespace

// No partly converted input is returned: either the conversion runs to its end or an exception
// leaves. Missing records arrive as std::invalid_argument and unknown enumerators as
// std::logic_error, and the type stays the same when the message is extended.
UserInput::Input IOConversions::o2iConvertOutputToInput(const UserOutput::Output& output) const
{
  try {
    // The stages have to exist before the input does, because its constructor takes them over by
    // move.
    std::vector<UserInput::StageInput> stages;
    stages.reserve(output.stages.size());
    for (const auto& s : output.stages) {
      stages.push_back(o2iConvertStage(s));
    }
    // The constructor refuses an output without stages.
    UserInput::Input input(std::move(stages), o2iConvertRunningMode(output));
    input.integratorInput = o2iConvertIntegratorInput(output);
    input.optimizerInput = o2iConvertOptimizerInput(output);
    input.totalEndTimeLowerBound = output.totalEndTimeLowerBound;
    input.totalEndTimeUpperBound = output.totalEndTimeUpperBound;
    input.finalIntegration = output.finalIntegration;
    return input;
  } catch (const std::invalid_argument& e) {
    // A failed run's output may lack the stages or records the run never reached, or be that of
    // the simulation before it; a refused run's has no stage at all.
    if (const std::string text = failureText(output); !text.empty()) {
      // The original message is kept behind the text, so the caller learns both that the run
      // failed and which record was missing.
      throw std::invalid_argument(text + e.what());
    }
    // A bare throw passes on the exception object that was caught, with its type and message
    // unchanged.
    throw;
  } catch (const std::logic_error& e) {
    // std::invalid_argument is derived from std::logic_error, so this handler must stay behind the
    // other one. In front of it, it would also catch the missing-record errors and rethrow them as
    // the base type. What arrives here includes the unknown constraint and approximation types.
    if (const std::string text = failureText(output); !text.empty()) {
      throw std::logic_error(text + e.what());
    }
    throw;
  }
}

// Needs at least one duration record, because the integrator input cannot be built without a
// duration. An absent objective grid point makes the conversion fail as well, through
// o2iConvertOptimizer.
UserInput::StageInput IOConversions::o2iConvertStage(const UserOutput::StageOutput& stage) const
{
  if (stage.integrator.durations.empty()) {
    throw std::invalid_argument("The stage output of model '" + stage.eso.model + "' has no duration record");
  }
  // The first duration record becomes the duration of the stage; further ones are not read. The
  // parameter list starts empty and is filled below, where the reserved size is an upper limit
  // because some parameters may be skipped.
  UserInput::IntegratorStageInput integrator(o2iConvertParameter(stage.integrator.durations.front()), {});
  integrator.parameters.reserve(stage.integrator.parameters.size());
  for (const auto& p : stage.integrator.parameters) {
    // An earlier stage's parameter, listed here for its sensitivities, is that stage's.
    if (p.isOptimizationParameter) {
      integrator.parameters.push_back(o2iConvertParameter(p));
    }
  }
  UserInput::OptimizerStageInput optimizer = o2iConvertOptimizer(stage.optimizer);
  UserInput::StageInput out(o2iConvertEso(stage.eso), std::move(integrator), std::move(optimizer),
                            stage.treatObjective);
  out.mapping = o2iConvertStageMapping(stage);
  return out;
}

UserInput::StageMapping IOConversions::o2iConvertStageMapping(const UserOutput::StageOutput& stage) const
{
  UserInput::StageMapping out;
  out.fullStateMapping = stage.mapping.fullStateMapping;
  // The names matter when the states are mapped one by one. With a full mapping the list of names
  // is left as constructed, even if the output holds one.
  if (!out.fullStateMapping) {
    out.stateNameMapping = stage.mapping.stateNameMapping;
  }
  return out;
}

UserInput::EsoInput IOConversions::o2iConvertEso(const UserOutput::EsoOutput& eso) const
{
  return UserInput::EsoInput(eso.model, eso.type);
}

UserInput::ParameterInput IOConversions::o2iConvertParameter(const UserOutput::ParameterOutput& p) const
{
  const auto type = o2iConvertParameterType(p.paramType);
  const auto sens = o2iConvertParameterSensType(p.sensType);
  // The type is converted first because it decides two things: whether the name is carried over,
  // which a duration does without, and whether the grids are.
  UserInput::ParameterInput out(type == UserInput::ParameterInput::DURATION ? std::string() : p.name, type, sens);
  // Initial values and durations are described by value and bounds alone. Their output may still
  // hold grids, since i2oConvertParameter copies those of the run record, and these are dropped
  // here.
  if (type == UserInput::ParameterInput::TIME_INVARIANT || type == UserInput::ParameterInput::PROFILE) {
    out.grids = o2iConvertParameterGridInput(p.grids);
  }
  out.lowerBound = p.lowerBound;
  out.upperBound = p.upperBound;
  out.value = p.value;
  return out;
}

std::vector<UserInput::ParameterGridInput>
IOConversions::o2iConvertParameterGridInput(const std::vector<UserOutput::ParameterGridOutput>& grids) const
{
  std::vector<UserInput::ParameterGridInput> out;
  out.reserve(grids.size());
  for (const auto& g : grids) {
    const auto type = o2iConvertApproximationType(g);
    // Recorded time points take precedence, as they keep an uneven grid such as 0, 0.1, 1 intact.
    // Without points, the interval count alone describes the grid.
    UserInput::ParameterGridInput in = g.timePoints.empty() ? UserInput::ParameterGridInput(g.numIntervals, type)
                                                            : UserInput::ParameterGridInput(g.timePoints, type);
    // The resolution is reset to 1 and not read from the output grid, while values, bounds and
    // duration are carried over as recorded.
    in.pcresolution = 1;
    in.values = g.values;
    in.lowerBounds = g.lowerBounds;
    in.upperBounds = g.upperBounds;
    in.duration = g.duration;
    in.hasFreeDuration = g.hasFreeDuration;
    out.push_back(std::move(in));
  }
  return out;
}

UserInput::OptimizerStageInput IOConversions::o2iConvertOptimizer(const UserOutput::OptimizerStageOutput& optimizer) const
{
  // The objective is entered as a point constraint whatever type the output gives it, so it needs
  // a time point and a multiplier, both taken from the first entry of its first grid.
  UserInput::ConstraintInput objective(optimizer.objective.name, UserInput::ConstraintInput::POINT);
  objective.lowerBound = optimizer.objective.lowerBound;
  objective.upperBound = optimizer.objective.upperBound;
  const UserOutput::ConstraintGridOutput& grid = firstPointGrid(optimizer.objective);
  objective.timePoint = grid.timePoints.front();
  objective.lagrangeMultiplier = grid.lagrangeMultiplier.front();

  std::vector<UserInput::ConstraintInput> constraints;
  constraints.reserve(optimizer.nonlinearConstraints.size());
  for (const auto& c : optimizer.nonlinearConstraints) {
    constraints.push_back(o2iConvertConstraint(c));
  }
  return UserInput::OptimizerStageInput(std::move(objective), std::move(constraints));
}

UserInput::ConstraintInput IOConversions::o2iConvertConstraint(const UserOutput::ConstraintOutput& c) const
{
  const auto type = o2iConvertConstraintType(c.type);
  UserInput::ConstraintInput out(c.name, type);
  out.lowerBound = c.lowerBound;
  out.upperBound = c.upperBound;
  // Point and endpoint constraints sit at a single time, so the first grid entry describes them. A
  // path constraint spans many points; it keeps name, type and bounds, and its grid may be empty
  // without causing an error.
  if (type == UserInput::ConstraintInput::POINT || type == UserInput::ConstraintInput::ENDPOINT) {
    const UserOutput::ConstraintGridOutput& grid = firstPointGrid(c);
    out.timePoint = grid.timePoints.front();
    out.lagrangeMultiplier = grid.lagrangeMultiplier.front();
  }
  return out;
}

// Type and order are the two settings carried over; other integrator settings keep the values the
// input is constructed with. An unlisted type gives ZOLT and an unlisted order ZEROTH, so nothing
// is thrown here.
UserInput::IntegratorInput IOConversions::o2iConvertIntegratorInput(const UserOutput::Output& output) const
{
  UserInput::IntegratorInput out;
  switch (output.integratorOutput.type) {
  case UserOutput::IntegratorOutput::LIMEX:
    out.type = UserInput::IntegratorInput::LIMEX;
    break;
  case UserOutput::IntegratorOutput::IDAS:
    out.type = UserInput::IntegratorInput::IDAS;
    break;
  default:
    out.type = UserInput::IntegratorInput::ZOLT;
  }
  switch (output.integratorOutput.order) {
  case UserOutput::IntegratorOutput::FIRST_FORWARD:
    out.order = UserInput::IntegratorInput::FIRST_FORWARD;
    break;
  case UserOutput::IntegratorOutput::FIRST_REVERSE:
    out.order = UserInput::IntegratorInput::FIRST_REVERSE;
    break;
  case UserOutput::IntegratorOutput::SECOND_REVERSE:
    out.order = UserInput::IntegratorInput::SECOND_REVERSE;
    break;
  default:
    out.order = UserInput::IntegratorInput::ZEROTH;
  }
  return out;
}

UserInput::OptimizerInput IOConversions::o2iConvertOptimizerInput(const UserOutput::Output& output) const
{
  UserInput::OptimizerInput out;
  // The range test and the cast work on the plain number, so the output and input enumerations
  // must number the optimizers alike, without gaps between SNOPT and SLSQP.
  const int t = static_cast<int>(output.optimizerOutput.type);
  // Every known type is carried over, the final integration included; unknown values give SNOPT.
  out.type = t >= UserInput::OptimizerInput::SNOPT && t <= UserInput::OptimizerInput::SLSQP
                 ? static_cast<UserInput::OptimizerInput::OptimizerType>(t)
                 : UserInput::OptimizerInput::SNOPT;
  return out;
}

UserInput::Input::RunningMode IOConversions::o2iConvertRunningMode(const UserOutput::Output& output) const
{
  // The mode is carried over by its number. A mode inserted into one of the two enumerations alone
  // would silently turn into a different mode here.
  return static_cast<UserInput::Input::RunningMode>(static_cast<int>(output.runningMode));
}

UserInput::ConstraintInput::ConstraintType
IOConversions::o2iConvertConstraintType(UserOutput::ConstraintOutput::ConstraintType t) const
{
  // The types are matched by name, so the two enumerations may be numbered differently. Values
  // outside these three, MULTIPLE_SHOOTING among them, end in the exception.
  switch (t) {
  case UserOutput::ConstraintOutput::PATH:
    return UserInput::ConstraintInput::PATH;
  case UserOutput::ConstraintOutput::POINT:
    return UserInput::ConstraintInput::POINT;
  case UserOutput::ConstraintOutput::ENDPOINT:
    return UserInput::ConstraintInput::ENDPOINT;
  default:
    throw std::logic_error("unknown constraint");
  }
}

UserInput::ParameterGridInput::ApproximationType
IOConversions::o2iConvertApproximationType(const UserOutput::ParameterGridOutput& grid) const
{
  switch (grid.type) {
  case UserOutput::ParameterGridOutput::PIECEWISE_CONSTANT:
    return UserInput::ParameterGridInput::PIECEWISE_CONSTANT;
  case UserOutput::ParameterGridOutput::PIECEWISE_LINEAR:
    return UserInput::ParameterGridInput::PIECEWISE_LINEAR;
  }
  // Reached when the type is neither of the two enumerators. The switch has no default, which lets
  // a compiler warn when an enumerator is added but not handled.
  throw std::logic_error("unknown approximation type");
}

UserInput::ParameterInput::ParameterSensitivityType
IOConversions::o2iConvertParameterSensType(UserOutput::ParameterOutput::ParameterSensitivityType t) const
{
  // This cast and the one in o2iConvertParameterType depend on equal numbering in both
  // enumerations, unlike the opposite direction, where i2oConvertParameterSensitivityType and
  // i2oConvertParameterType match by name.
  return static_cast<UserInput::ParameterInput::ParameterSensitivityType>(static_cast<int>(t));
}

UserInput::ParameterInput::ParameterType
IOConversions::o2iConvertParameterType(UserOutput::ParameterOutput::ParameterType t) const
{
  return static_cast<UserInput::ParameterInput::ParameterType>(static_cast<int>(t));
}
