/*
 * Builds the integrator part of the user output in two ways. For a finished run,
 * i2oConvertIntegratorStage pairs the parameters of the stage input with run records of the same
 * name and merges them: bounds and types come from the input, values, multipliers and
 * sensitivities from the run. The create methods work instead from parameter and control objects,
 * the model and saved gradient records. They meet in createSensitivityOutputVector, which cuts the
 * columns of the wanted parameters out of the saved gradient matrices and names the rows through
 * the model.
 */
#include "conversion/IOConversions.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "model/GenericEso.hpp"
#include "parameterization/Control.hpp"
#include "parameterization/Parameter.hpp"
#include "parameterization/ParameterizationGrid.hpp"

// The first `own` entries of the input's parameters must have a run record, or the method throws.
// Entries from position `own` on may lack one and are then left out, so the output can hold fewer
// parameters than the input. Initial values are an exception: they need a record of their name at
// whatever position they stand.
UserOutput::IntegratorStageOutput
IOConversions::i2oConvertIntegratorStage(const UserInput::IntegratorStageInput& stageInput,
                                         const RuvoOutput::IntegratorStageOutput& runStage, std::size_t own) const
{
  // Each parameter takes the first record of its name not taken yet: a stage's own records come
  // before those of earlier stages' parameters of the same name, as the parameters do.
  struct Unmatched
  {
    // A reference, so the pointers handed out by take point into the run output itself. They stay
    // valid as long as that list is neither changed nor destroyed, which holds for the whole of
    // this method.
    const std::vector<RuvoOutput::ParameterOutput>& records;
    // The records by position: those not matched yet from `cursor` on (no copy of the records).
    std::vector<std::size_t> order;
    // Positions of `order` in front of the cursor belong to records already handed out; the search
    // starts at the cursor, so a record is not given to two parameters.
    std::size_t cursor = 0;
    explicit Unmatched(const std::vector<RuvoOutput::ParameterOutput>& list) : records(list), order(list.size())
    {
      for (std::size_t k = 0; k < order.size(); ++k) {
        order[k] = k;
      }
    }
    // Returns null when no record of that name is left. The caller decides what this means: a
    // fallback for initial values, a skipped entry or an error for the others.
    const RuvoOutput::ParameterOutput* take(const std::string& name)
    {
      const auto match = std::find_if(order.begin() + static_cast<std::ptrdiff_t>(cursor), order.end(),
                                      [&](std::size_t k) { return records[k].name == name; });
      if (match == order.end()) {
        return nullptr;
      }
      std::iter_swap(order.begin() + static_cast<std::ptrdiff_t>(cursor), match);
      return &records[order[cursor++]];
    }
  };
  // Controls and initial values are matched separately, so an initial value and a control of the
  // same name do not take each other's record.
  Unmatched controls(runStage.controls);
  Unmatched initials(runStage.initials);

  UserOutput::IntegratorStageOutput out;
  out.durations.reserve(runStage.durations.size());
  // The stage input has one duration, so its bounds and type are repeated for each duration record
  // of the run, while value and name come from the record.
  for (const auto& d : runStage.durations) {
    out.durations.push_back(i2oConvertParameter(stageInput.duration, d));
  }
  out.states.reserve(runStage.states.size());
  for (const auto& s : runStage.states) {
    out.states.push_back(i2oConvertState(s));
  }
  out.adjoints.reserve(runStage.adjoints.size());
  for (const auto& a : runStage.adjoints) {
    out.adjoints.push_back(i2oConvertStateGrid(a));
  }
  out.adjoints2ndOrder = i2oConvertStateGrid(runStage.adjoints2ndOrder);

  out.parameters.reserve(stageInput.parameters.size());
  for (std::size_t k = 0; k < stageInput.parameters.size(); ++k) {
    const UserInput::ParameterInput& p = stageInput.parameters[k];
    // A record belongs to the parameter of its name: stages of different models may number their
    // variables alike.
    if (p.paramType == UserInput::ParameterInput::INITIAL) {
      // When no unused record is left, findMatchingInitial searches the complete list again. Two
      // initial-value parameters named x with one record x therefore both get that record; with no
      // record x at all, the search throws.
      const RuvoOutput::ParameterOutput* record = initials.take(p.name);
      out.parameters.push_back(i2oConvertParameter(p, record != nullptr ? *record
                                                                         : findMatchingInitial(runStage.initials, p)));
      continue;
    }
    const RuvoOutput::ParameterOutput* record = controls.take(p.name);
    // Parameters behind the stage's own ones come from earlier stages, and the run need not have
    // recorded them here. The test has to precede the one below, which treats a missing record as
    // an error.
    if (record == nullptr && k >= own) {
      continue;
    }
    if (record == nullptr) {
      throw std::invalid_argument("The run output of the stage has no parameter record left for parameter '" +
                                  p.name + "' (" + std::to_string(runStage.controls.size()) + " records)");
    }
    out.parameters.push_back(i2oConvertParameter(p, *record));
  }
  return out;
}

// Merges one input parameter with its run record. The name is taken from the record: for
// parameters matched by name both agree, but durations are paired without comparing names.
UserOutput::ParameterOutput IOConversions::i2oConvertParameter(const UserInput::ParameterInput& p,
                                                               const RuvoOutput::ParameterOutput& r) const
{
  UserOutput::ParameterOutput out;
  const UserInput::ParameterGridInput g(1, UserInput::ParameterGridInput::PIECEWISE_CONSTANT);
  // If the input has grids, all run grids are converted. If the input has none but the run does,
  // only the first run grid is used, as a single interval taken from `g`. The second half of the
  // condition sends an empty run list into the loop, which then does nothing, and so keeps front()
  // below from being called on an empty vector.
  if (!p.grids.empty() || r.grids.empty()) {
    out.grids.reserve(r.grids.size());
    // The interval count follows from the recorded points: 5 points give 4 intervals. Zero points
    // need their own case, because subtracting 1 from an unsigned size of 0 would wrap to a huge
    // number.
    for (const auto& runGrid : r.grids) {
      out.grids.push_back(i2oConvertParameterGrid(g, runGrid));
      // A grid without points has no intervals.
      out.grids.back().numIntervals =
          runGrid.timePoints.empty() ? 0u : static_cast<unsigned>(runGrid.timePoints.size() - 1);
    }
  } else {
    out.grids.push_back(i2oConvertParameterGrid(g, r.grids.front()));
  }
  out.name = r.name;
  out.value = r.value;
  out.lowerBound = p.lowerBound;
  out.upperBound = p.upperBound;
  out.lagrangeMultiplier = r.lagrangeMultiplier;
  i2oConvertParameterType(p, out);
  i2oConvertParameterSensitivityType(p, out);
  return out;
}

// Returns a copy of the first record with the parameter's name and marks nothing as used, so
// repeated calls give the same record. It throws when there is none and does not return an empty
// record.
RuvoOutput::ParameterOutput IOConversions::findMatchingInitial(const std::vector<RuvoOutput::ParameterOutput>& initials,
                                                               UserInput::ParameterInput paramIn) const
{
  if (initials.empty()) {
    throw std::invalid_argument("The run output of the stage has no initial-value record for parameter '" +
                                paramIn.name + "'");
  }
  for (const auto& r : initials) {
    if (r.name == paramIn.name) {
      return r;
    }
  }
  throw std::invalid_argument("The run output of the stage has no initial-value record for parameter '" +
                              paramIn.name + "'");
}

// Fills the output from the input alone, including the value. createParameterOutput replaces that
// value afterwards, so this call has to come before its assignment; createControlOutput keeps it.
void IOConversions::i2oParameterInput(const UserInput::ParameterInput& p, UserOutput::ParameterOutput& out) const
{
  out.name = p.name;
  out.value = p.value;
  out.lowerBound = p.lowerBound;
  out.upperBound = p.upperBound;
  out.lowerScaling = p.lowerScaling;
  out.upperScaling = p.upperScaling;
  i2oConvertParameterSensitivityType(p, out);
  i2oConvertParameterType(p, out);
}

// The approximation type, points, values and sensitivities come from the run, the interval count
// and the bound lists from `in`. i2oConvertParameter overwrites the interval count when it
// converts the full list of run grids.
UserOutput::ParameterGridOutput IOConversions::i2oConvertParameterGrid(const UserInput::ParameterGridInput& in,
                                                                       const RuvoOutput::ParameterGridOutput& r) const
{
  UserOutput::ParameterGridOutput out;
  out.type = o2oConvertApproximationType(r);
  out.firstSensitivities.reserve(r.firstSensitivities.size());
  for (const auto& s : r.firstSensitivities) {
    out.firstSensitivities.push_back(i2oConvertFirstSensitivity(s));
  }
  out.duration = r.duration;
  out.timePoints = r.timePoints;
  out.lagrangeMultipliers = r.lagrangeMultipliers;
  out.hasFreeDuration = r.hasFreeDuration;
  out.numIntervals = in.numIntervals;
  out.isFixed = r.isFixed;
  out.values = r.values;
  out.lowerBounds = in.lowerBounds;
  out.upperBounds = in.upperBounds;
  return out;
}

UserOutput::FirstSensitivityOutput
IOConversions::i2oConvertFirstSensitivity(const RuvoOutput::FirstSensitivityOutput& s) const
{
  UserOutput::FirstSensitivityOutput out;
  out.mapParamsCols = s.mapParamsCols;
  out.mapConstrRows = s.mapConstrRows;
  out.values = s.values;
  return out;
}

UserOutput::SecondOrderOutput IOConversions::i2oConvert2ndOrderOuput(const RuvoOutput::SecondOrderOutput& s) const
{
  UserOutput::SecondOrderOutput out;
  out.indicesHessian = s.indicesHessian;
  out.values = s.values;
  out.constParamHessian = s.constParamHessian;
  out.compositeAdjoints = s.compositeAdjoints;
  return out;
}

UserOutput::StateOutput IOConversions::i2oConvertState(const RuvoOutput::StateOutput& state) const
{
  UserOutput::StateOutput out;
  out.name = state.name;
  out.esoIndex = state.esoIndex;
  out.grid = i2oConvertStateGrid(state.grid);
  return out;
}

UserOutput::StateGridOutput IOConversions::i2oConvertStateGrid(const RuvoOutput::StateGridOutput& grid) const
{
  UserOutput::StateGridOutput out;
  out.timePoints = grid.timePoints;
  out.values = grid.values;
  return out;
}

// Valid indices run from 0 to n - 1: with 3 variables, 2 is accepted while 3 and -1 throw. The
// complete name list is fetched from the model on each call, which adds up when many indices are
// looked up in a loop.
std::string IOConversions::getStateName(int index, const std::shared_ptr<GenericEso>& eso) const
{
  if (!eso) {
    throw std::invalid_argument("No model to name variable " + std::to_string(index));
  }
  const int n = eso->getNumVariables();
  if (index < 0 || index >= n) {
    throw std::invalid_argument("Variable index " + std::to_string(index) + " outside the model's " +
                                std::to_string(n) + " variables");
  }
  // The vector gets its full size before the model is asked for the names, and the range check
  // above makes the access below valid.
  std::vector<std::string> names(static_cast<std::size_t>(n));
  eso->getVariableNames(names);
  return names[static_cast<std::size_t>(index)];
}

// Lists the model's states with index and name; the grids are not filled here.
std::vector<UserOutput::StateOutput> IOConversions::createStateOutputVector(const std::shared_ptr<GenericEso>& eso) const
{
  if (!eso) {
    throw std::invalid_argument("No model to list the states of");
  }
  const int n = eso->getNumStates();
  // The buffer has at least one entry so that data() points to real storage even for a model
  // without states. The result uses the true count: with n = 0 the buffer has 1 entry and the
  // result none. The lower limit of 0 keeps a negative count from becoming a huge size.
  std::vector<int> indices(static_cast<std::size_t>(std::max(n, 1)), 0);
  eso->getStateIndex(n, indices.data());
  std::vector<UserOutput::StateOutput> out(static_cast<std::size_t>(std::max(n, 0)));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].esoIndex = indices[i];
    out[i].name = getStateName(indices[i], eso);
  }
  return out;
}

void IOConversions::i2oConvertParameterType(const UserInput::ParameterInput& in, UserOutput::ParameterOutput& out) const
{
  // There is no default branch, so a value outside the four enumerators leaves the type as the
  // output already had it. The sensitivity conversion below behaves the same way.
  switch (in.paramType) {
  case UserInput::ParameterInput::INITIAL:
    out.paramType = UserOutput::ParameterOutput::INITIAL;
    break;
  case UserInput::ParameterInput::TIME_INVARIANT:
    out.paramType = UserOutput::ParameterOutput::TIME_INVARIANT;
    break;
  case UserInput::ParameterInput::PROFILE:
    out.paramType = UserOutput::ParameterOutput::PROFILE;
    break;
  case UserInput::ParameterInput::DURATION:
    out.paramType = UserOutput::ParameterOutput::DURATION;
    break;
  }
}

void IOConversions::i2oConvertParameterSensitivityType(const UserInput::ParameterInput& in,
                                                       UserOutput::ParameterOutput& out) const
{
  switch (in.sensType) {
  case UserInput::ParameterInput::FULL:
    out.sensType = UserOutput::ParameterOutput::FULL;
    break;
  case UserInput::ParameterInput::FRACTIONAL:
    out.sensType = UserOutput::ParameterOutput::FRACTIONAL;
    break;
  case UserInput::ParameterInput::NO:
    out.sensType = UserOutput::ParameterOutput::NO;
    break;
  }
}

UserOutput::ParameterGridOutput::ApproximationType
IOConversions::i2oConvertApproximationType(const UserInput::ParameterGridInput& grid) const
{
  // Piecewise constant is the fallback for whatever is not linear. No exception is thrown, in
  // contrast to o2iConvertApproximationType in the opposite direction.
  return grid.type == UserInput::ParameterGridInput::PIECEWISE_LINEAR ? UserOutput::ParameterGridOutput::PIECEWISE_LINEAR
                                                                     : UserOutput::ParameterGridOutput::PIECEWISE_CONSTANT;
}

UserOutput::ParameterGridOutput::ApproximationType
IOConversions::o2oConvertApproximationType(const RuvoOutput::ParameterGridOutput& grid) const
{
  return grid.approximationType == PIECEWISE_LINEAR ? UserOutput::ParameterGridOutput::PIECEWISE_LINEAR
                                                    : UserOutput::ParameterGridOutput::PIECEWISE_CONSTANT;
}

UserOutput::ParameterOutput IOConversions::createParameterOutput(UserInput::ParameterInput parameter,
                                                                 std::shared_ptr<GenericEso> eso,
                                                                 std::map<unsigned, SavedOptDataStruct> records,
                                                                 std::shared_ptr<Parameter> parameterObject) const
{
  if (!parameterObject) {
    throw std::invalid_argument("No parameter object for parameter '" + parameter.name + "'");
  }
  UserOutput::ParameterOutput out;
  i2oParameterInput(parameter, out);
  // The current value of the parameter object replaces the one that i2oParameterInput copied from
  // the input.
  out.value = parameterObject->getParameterValue();
  // This grid exists to carry the sensitivities of the single parameter; no time points or values
  // are put into it.
  UserOutput::ParameterGridOutput grid;
  grid.firstSensitivities = createSensitivityOutputVector(
      std::move(records), eso, {static_cast<unsigned>(parameterObject->getParameterIndex())});
  out.grids.push_back(std::move(grid));
  return out;
}

UserOutput::ParameterOutput IOConversions::createControlOutput(Control control, UserInput::ParameterInput parameter,
                                                               std::shared_ptr<GenericEso>& eso,
                                                               std::map<unsigned, SavedOptDataStruct> records) const
{
  const unsigned n = control.getNumParameterizationGrids();
  // The loop below reads parameter.grids[i] for each grid of the control, so fewer input grids
  // would mean reading past the end. Surplus input grids are accepted and ignored.
  if (parameter.grids.size() < n) {
    throw std::invalid_argument("Parameter '" + parameter.name + "' has " + std::to_string(parameter.grids.size()) +
                                " grids but its control " + std::to_string(n));
  }
  UserOutput::ParameterOutput out;
  i2oParameterInput(parameter, out);
  out.grids.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    // The records are copied for each grid and not moved, because the next pass needs the complete
    // map again.
    out.grids.push_back(createParameterGridOutput(records, eso, *control.getParameterizationGrid(i), parameter.grids[i]));
  }
  return out;
}

// Points, values, bounds and duration come from the grid object, while approximation type,
// interval count and the free-duration flag come from the input grid. The caller must therefore
// pass the input grid that belongs to the same position.
UserOutput::ParameterGridOutput IOConversions::createParameterGridOutput(std::map<unsigned, SavedOptDataStruct> records,
                                                                         std::shared_ptr<GenericEso>& eso,
                                                                         ParameterizationGrid& grid,
                                                                         UserInput::ParameterGridInput& gridInput) const
{
  UserOutput::ParameterGridOutput out;
  out.duration = grid.getDurationValue();
  out.timePoints = grid.getDiscretizationGrid();
  std::vector<unsigned> indices;
  const bool individualBounds = grid.getHaveIndividualBoundsBeenSet();
  for (const auto& p : grid.getAllControlParameter()) {
    out.values.push_back(p->getParameterValue());
    // Without individual bounds both lists stay empty; with them they have one entry for each
    // value, in the same order.
    if (individualBounds) {
      out.lowerBounds.push_back(p->getParameterLowerBound());
      out.upperBounds.push_back(p->getParameterUpperBound());
    }
    // One control parameter that is not a decision variable is enough to mark the whole grid as
    // fixed.
    if (!p->getIsDecisionVariable()) {
      out.isFixed = true;
    }
    indices.push_back(static_cast<unsigned>(p->getParameterIndex()));
  }
  // The duration index goes in last, so its sensitivity column follows those of the control
  // parameters. A grid without a duration object simply adds no column.
  if (const auto duration = grid.getDurationPointer()) {
    indices.push_back(static_cast<unsigned>(duration->getParameterIndex()));
  }
  out.firstSensitivities = createSensitivityOutputVector(std::move(records), eso, std::move(indices));
  out.type = i2oConvertApproximationType(gridInput);
  out.numIntervals = gridInput.numIntervals;
  out.hasFreeDuration = gridInput.hasFreeDuration;
  return out;
}

// Gives one sensitivity block for each record that has constraint rows. The map is walked in
// ascending key order, which fixes the order of the blocks. The key itself is not stored and
// skipped records leave no gap, so a position in the result is not a time index.
std::vector<UserOutput::FirstSensitivityOutput>
IOConversions::createSensitivityOutputVector(std::map<unsigned, SavedOptDataStruct> records,
                                             std::shared_ptr<GenericEso>& eso,
                                             std::vector<unsigned> parameterIndices) const
{
  std::vector<UserOutput::FirstSensitivityOutput> result;
  for (const auto& [timeIndex, record] : records) {
    const std::size_t rows = record.esoIndices.size();
    const std::size_t cols = record.sensParamIndices.size();
    if (rows == 0) {
      continue;
    }
    // The gradients are one flat array, row by row, so 2 constraints and 3 parameters need 6
    // entries. The check protects the index computation below from running past the end; a larger
    // array is accepted.
    if (record.gradients.size < rows * cols) {
      throw std::invalid_argument("Grid-point record " + std::to_string(timeIndex) + " holds " +
                                  std::to_string(record.gradients.size) + " gradient entries for " +
                                  std::to_string(rows) + " constraints and " + std::to_string(cols) + " parameters");
    }
    UserOutput::FirstSensitivityOutput out;
    for (int e : record.esoIndices) {
      // emplace keeps the first entry if a name occurs again, so this map may have fewer entries
      // than `values` has rows. The rows themselves follow the order of esoIndices.
      out.mapConstrRows.emplace(getStateName(e, eso), e);
    }
    std::vector<std::size_t> selected;
    // Picks the wanted columns in the order asked for and skips parameters the record does not
    // have. With sensParamIndices 4, 7, 9 and wanted indices 9, 5, 4, `selected` becomes 2, 0 and
    // mapParamsCols maps 0 to 9 and 1 to 4.
    for (unsigned P : parameterIndices) {
      const auto it = std::find(record.sensParamIndices.begin(), record.sensParamIndices.end(), P);
      if (it != record.sensParamIndices.end()) {
        // The size is read before the push below, so it equals the number of the column about to
        // be added. Swapping the two lines would shift the numbering by one.
        out.mapParamsCols[static_cast<int>(selected.size())] = static_cast<int>(P);
        selected.push_back(static_cast<std::size_t>(it - record.sensParamIndices.begin()));
      }
    }
    out.values.assign(rows, {});
    for (std::size_t i = 0; i < rows; ++i) {
      out.values[i].reserve(selected.size());
      for (std::size_t c : selected) {
        // Row i starts at i * cols in the flat array. In the example above with 3 columns, row 1
        // reads entries 5 and 3.
        out.values[i].push_back(record.gradients.data[i * cols + c]);
      }
    }
    result.push_back(std::move(out));
  }
  return result;
}
