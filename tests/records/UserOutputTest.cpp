/*
 * Checks the value semantics of the nested output records: their defaults, which fields equality
 * looks at, that copies are deep, and that a stage's model handle is shared between copies. The
 * equality, copy and handle tests start from makeOutput, which returns a freshly built and filled
 * record, so a test can alter its own without touching another's. The equality test is driven by a
 * table in which a row changes one field and states whether the record should still equal an
 * untouched reference. The handle test instead counts owners and watches a release flag while
 * copies and moves come and go.
 */
#include "records/UserOutput.hpp"

#include "records/ModelHandleToken.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

namespace user_output_test {

using namespace UserOutput;

namespace
{

// NaN compares unequal to itself, so it reveals whether a field takes part in equality: harmless
// in an ignored field, but in a compared one it makes even an exact copy unequal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The caller picks only the name and type. The upper bound and upper scaling are not set here and
// keep their defaults, which is what lets the table cases that set an upper bound to 1.0 count as
// real changes.
ConstraintOutput makeConstraint(const char *name, ConstraintOutput::ConstraintType type)
{
  ConstraintOutput c;
  c.name = name;
  c.type = type;
  c.lowerBound = 0.0;
  // Must hold a value, because the "constraint scaling" case resets it and would otherwise change
  // nothing.
  c.lowerScaling = 1.0;
  ConstraintGridOutput grid;
  // The three lists run in parallel, one entry per time point: at 0.5 the value is 2.0 and the
  // multiplier 0.2.
  grid.timePoints = {0.0, 0.5, 1.0};
  grid.values = {1.0, 2.0, 3.0};
  grid.lagrangeMultiplier = {0.1, 0.2, 0.3};
  c.grids.push_back(grid);
  return c;
}

// An output of one stage with every kind of nested record filled and one history entry.
Output makeOutput()
{
  StageOutput stage;
  stage.mapping.stateNameMapping = {{"x", "x"}};
  stage.eso.model = "modelA";
  // Differs from the default of 0.0, so the "fmu tolerance" case, which sets it to 0.0, really
  // alters the record.
  stage.eso.relativeFmuTolerance = 1e-6;
  stage.stageGrid = {0.0, 0.5, 1.0};

  ParameterOutput duration;
  duration.paramType = ParameterOutput::DURATION;
  duration.value = 2.0;
  stage.integrator.durations.push_back(duration);

  ParameterOutput control;
  control.name = "u";
  control.lowerScaling = -1.0;
  control.lagrangeMultiplier = 0.5;
  ParameterGridOutput grid;
  // Three time points bound two intervals, 0.0 to 0.5 and 0.5 to 1.0. The type stays at the
  // piecewise constant default, and values, bounds and multipliers therefore have two entries
  // each, one per interval.
  grid.numIntervals = 2;
  grid.timePoints = {0.0, 0.5, 1.0};
  grid.values = {1.0, 2.0};
  grid.lowerBounds = {-1.0, -1.0};
  grid.upperBounds = {1.0, 1.0};
  grid.lagrangeMultipliers = {0.0, 0.3};
  grid.duration = 2.0;
  FirstSensitivityOutput sens;
  sens.mapParamsCols = {{0, 0}, {1, 1}};
  sens.mapConstrRows = {{"x", 0}};
  // One row for constraint "x" (row 0) and two columns (0 and 1), matching the two maps above.
  // Thus values[0][1] is 0.25, the entry that the "sensitivity values" case sets to zero.
  sens.values = {{0.5, 0.25}};
  // Stores a copy, so the same sens can be used again below for the custom objective, and a change
  // to one leaves the other alone.
  grid.firstSensitivities.push_back(sens);
  control.grids.push_back(grid);
  stage.integrator.parameters.push_back(control);

  StateOutput state;
  state.name = "x";
  state.esoIndex = 1;
  state.grid.timePoints = {0.0, 1.0};
  state.grid.values = {3.0, 4.0};
  stage.integrator.states.push_back(state);
  // The state's grid doubles as the adjoint grid. It has to be filled before both push_back calls,
  // since they copy what is there at that moment.
  stage.integrator.adjoints.push_back(state.grid);
  stage.integrator.adjoints2ndOrder.values = {7.0};

  stage.optimizer.objective = makeConstraint("cost", ConstraintOutput::ENDPOINT);
  CustomObjectiveOutput custom;
  custom.name = "penalty";
  custom.value = 1.5;
  custom.firstSensitivity = sens;
  stage.optimizer.customObjectives.push_back(custom);
  stage.optimizer.nonlinearConstraints.push_back(makeConstraint("x", ConstraintOutput::PATH));
  stage.optimizer.linearConstraints.push_back(makeConstraint("d", ConstraintOutput::POINT));

  Output output;
  output.stages.push_back(stage);
  // Not left at the default of -1e300, because the "lower total time" case writes that very value
  // and expects the records to differ.
  output.totalEndTimeLowerBound = 0.0;
  output.solutionTime = 1.25;
  output.runningMode = Output::MULTIPLE_SHOOTING;
  output.integratorOutput.order = IntegratorOutput::FIRST_FORWARD;
  output.optimizerOutput.type = OptimizerOutput::IPOPT;
  output.optimizerOutput.resultFlag = OptimizerOutput::OK;
  output.optimizerOutput.globalConstraints.push_back(makeConstraint("g", ConstraintOutput::ENDPOINT));
  output.optimizerOutput.linearConstraints.push_back(makeConstraint("t", ConstraintOutput::ENDPOINT));
  output.optimizerOutput.objVal = 3.0;
  output.optimizerOutput.intermConstrVio = 0.01;
  output.optimizerOutput.secondOrder.indicesHessian = {{"u", 0}};
  output.optimizerOutput.secondOrder.values = {{1.0}};
  output.optimizerOutput.secondOrder.constParamHessian = {{2.0}};
  output.optimizerOutput.secondOrder.compositeAdjoints = {{3.0}};

  // Copied before anything is pushed into the history, so the earlier entry has an empty history
  // of its own and the record is exactly one level deep.
  Output earlier = output;
  // Sets the entry apart from the outer record, whose flag is OK. The "history entry" case writes
  // OK here, which would be no change if the flag had simply been carried over.
  earlier.optimizerOutput.resultFlag = OptimizerOutput::NOT_OPTIMAL;
  output.solutionHistory.push_back(earlier);
  return output;
}

} // namespace

// Exact comparison of doubles is fine here because the defaults are plain literals, not computed
// results. The bounds default to the finite values -1e300 and 1e300 rather than to infinities.
TEST(UserOutputRecords, DefaultsAreThoseOfAnUnfilledOutput)
{
  const Output output;
  EXPECT_TRUE(output.stages.empty());
  EXPECT_TRUE(output.solutionHistory.empty());
  EXPECT_EQ(output.totalEndTimeLowerBound, -1e300);
  EXPECT_EQ(output.totalEndTimeUpperBound, 1e300);
  EXPECT_EQ(output.solutionTime, 0.0);
  EXPECT_TRUE(output.finalIntegration);
  EXPECT_EQ(output.runningMode, Output::SINGLE_SHOOTING);
  EXPECT_EQ(output.integratorOutput.type, IntegratorOutput::ZOLT);
  EXPECT_EQ(output.integratorOutput.order, IntegratorOutput::ZEROTH);
  EXPECT_EQ(output.optimizerOutput.type, OptimizerOutput::SNOPT);
  // An output that nobody filled in reads as a failure, not as a success.
  EXPECT_EQ(output.optimizerOutput.resultFlag, OptimizerOutput::FAILED);
  EXPECT_TRUE(output.optimizerOutput.globalConstraints.empty());
  EXPECT_EQ(output.optimizerOutput.objVal, 0.0);
  EXPECT_EQ(output.optimizerOutput.intermConstrVio, 0.0);

  // A default output has no stages, parameters or constraints to look into, so the nested records
  // are constructed on their own from here on.
  const StageOutput stage;
  EXPECT_TRUE(stage.treatObjective);
  EXPECT_FALSE(stage.mapping.fullStateMapping);
  EXPECT_TRUE(stage.eso.model.empty());
  EXPECT_EQ(stage.eso.type, KELM);
  EXPECT_EQ(stage.eso.relativeFmuTolerance, 0.0);
  // A use count of zero means that a default stage owns no model at all.
  EXPECT_EQ(stage.esoPtr.use_count(), 0);
  EXPECT_TRUE(stage.stageGrid.empty());

  const ParameterOutput param;
  EXPECT_TRUE(param.name.empty());
  EXPECT_TRUE(param.isOptimizationParameter);
  EXPECT_EQ(param.lowerBound, -1e300);
  EXPECT_EQ(param.upperBound, 1e300);
  // The scalings are optional, and unset is distinct from a scaling of 0.0 or 1.0. The combined
  // condition passes only if both are unset.
  EXPECT_FALSE(param.lowerScaling.has_value() || param.upperScaling.has_value());
  EXPECT_EQ(param.value, 0.0);
  EXPECT_EQ(param.paramType, ParameterOutput::PROFILE);
  EXPECT_EQ(param.sensType, ParameterOutput::FULL);
  EXPECT_EQ(param.lagrangeMultiplier, 0.0);

  const ParameterGridOutput grid;
  EXPECT_EQ(grid.numIntervals, 0u);
  EXPECT_FALSE(grid.isFixed || grid.hasFreeDuration);
  EXPECT_EQ(grid.duration, 0.0);
  EXPECT_EQ(grid.type, ParameterGridOutput::PIECEWISE_CONSTANT);

  const ConstraintOutput constraint;
  EXPECT_EQ(constraint.lowerBound, -1e300);
  EXPECT_EQ(constraint.upperBound, 1e300);
  EXPECT_FALSE(constraint.lowerScaling.has_value() || constraint.upperScaling.has_value());
  EXPECT_EQ(constraint.type, ConstraintOutput::PATH);

  EXPECT_EQ(StateOutput().esoIndex, 0);
  EXPECT_EQ(CustomObjectiveOutput().value, 0.0);
}

// Pins down the equality contract field by field. Whoever adds a field to a record, or moves it in
// or out of the comparison, needs to add or flip a row here.
TEST(UserOutputRecords, EqualityComparesOnlyTheListedFields)
{
  struct Case
  {
    const char *name;
    // Has to alter the value that makeOutput set. A change without effect makes a row expecting
    // inequality fail, but lets a row expecting equality pass without proving anything.
    std::function<void(Output &)> change;
    // True for fields that equality ignores, false for fields that it compares.
    bool staysEqual;
  };
  // The explicit reference return type is essential in these accessors. With a deduced type the
  // lambda would return a copy, and the change would be lost with the temporary instead of
  // reaching the output.
  auto stage = [](Output &o) -> StageOutput & { return o.stages[0]; };
  auto control = [](Output &o) -> ParameterOutput & { return o.stages[0].integrator.parameters[0]; };
  auto grid = [](Output &o) -> ParameterGridOutput & {
    return o.stages[0].integrator.parameters[0].grids[0];
  };
  auto path = [](Output &o) -> ConstraintOutput & { return o.stages[0].optimizer.nonlinearConstraints[0]; };
  // Rows that use an accessor capture it by reference, so the accessors have to be declared before
  // the table and outlive it.
  const std::vector<Case> cases = {
      // Ignored fields.
      {"solution time", [](Output &o) { o.solutionTime = 99.0; }, true},
      {"final integration", [](Output &o) { o.finalIntegration = false; }, true},
      {"objective value", [](Output &o) { o.optimizerOutput.objVal = -1.0; }, true},
      {"intermediate violation", [](Output &o) { o.optimizerOutput.intermConstrVio = 5.0; }, true},
      {"const parameter hessian", [](Output &o) { o.optimizerOutput.secondOrder.constParamHessian.clear(); },
       true},
      {"stage grid", [&](Output &o) { stage(o).stageGrid.push_back(0.75); }, true},
      {"model handle", [&](Output &o) { stage(o).esoPtr = makeModelHandleToken().handle; }, true},
      {"fmu tolerance", [&](Output &o) { stage(o).eso.relativeFmuTolerance = 0.0; }, true},
      {"parameter scaling", [&](Output &o) { control(o).upperScaling = 4.0; }, true},
      {"parameter multiplier", [&](Output &o) { control(o).lagrangeMultiplier = 9.0; }, true},
      {"grid multipliers", [&](Output &o) { grid(o).lagrangeMultipliers.push_back(1.0); }, true},
      {"constraint scaling", [&](Output &o) { path(o).lowerScaling.reset(); }, true},
      {"history solution time", [](Output &o) { o.solutionHistory[0].solutionTime = 7.0; }, true},
      {"NaN objective value", [](Output &o) { o.optimizerOutput.objVal = kNaN; }, true},
      // Compared fields.
      {"stage count", [](Output &o) { o.stages.clear(); }, false},
      {"lower total time", [](Output &o) { o.totalEndTimeLowerBound = -1e300; }, false},
      {"upper total time", [](Output &o) { o.totalEndTimeUpperBound = 5.0; }, false},
      {"running mode", [](Output &o) { o.runningMode = Output::SIMULATION; }, false},
      {"integrator type", [](Output &o) { o.integratorOutput.type = IntegratorOutput::IDAS; }, false},
      {"integration order", [](Output &o) { o.integratorOutput.order = IntegratorOutput::ZEROTH; }, false},
      {"optimizer type", [](Output &o) { o.optimizerOutput.type = OptimizerOutput::SLSQP; }, false},
      {"result flag", [](Output &o) { o.optimizerOutput.resultFlag = OptimizerOutput::FAILED; }, false},
      {"global constraint", [](Output &o) { o.optimizerOutput.globalConstraints[0].upperBound = 1.0; },
       false},
      {"optimizer linear constraint", [](Output &o) { o.optimizerOutput.linearConstraints.clear(); }, false},
      {"hessian indices", [](Output &o) { o.optimizerOutput.secondOrder.indicesHessian["v"] = 1; }, false},
      {"hessian values", [](Output &o) { o.optimizerOutput.secondOrder.values[0][0] = 0.0; }, false},
      {"composite adjoints", [](Output &o) { o.optimizerOutput.secondOrder.compositeAdjoints.clear(); },
       false},
      {"history entry", [](Output &o) { o.solutionHistory[0].optimizerOutput.resultFlag = OptimizerOutput::OK; },
       false},
      {"history length", [](Output &o) { o.solutionHistory.push_back(Output()); }, false},
      {"treat objective", [&](Output &o) { stage(o).treatObjective = false; }, false},
      {"full state mapping", [&](Output &o) { stage(o).mapping.fullStateMapping = true; }, false},
      {"state name mapping", [&](Output &o) { stage(o).mapping.stateNameMapping["x"] = "y"; }, false},
      {"model name", [&](Output &o) { stage(o).eso.model = "other"; }, false},
      {"model type", [&](Output &o) { stage(o).eso.type = FMI; }, false},
      {"duration value", [&](Output &o) { stage(o).integrator.durations[0].value = 1.0; }, false},
      {"parameter name", [&](Output &o) { control(o).name = "v"; }, false},
      {"decision variable flag", [&](Output &o) { control(o).isOptimizationParameter = false; }, false},
      {"parameter lower", [&](Output &o) { control(o).lowerBound = 0.0; }, false},
      {"parameter upper", [&](Output &o) { control(o).upperBound = 0.0; }, false},
      {"parameter value", [&](Output &o) { control(o).value = 1.0; }, false},
      {"parameter type", [&](Output &o) { control(o).paramType = ParameterOutput::TIME_INVARIANT; }, false},
      {"parameter sensitivity", [&](Output &o) { control(o).sensType = ParameterOutput::NO; }, false},
      {"grid intervals", [&](Output &o) { grid(o).numIntervals = 3; }, false},
      {"grid time points", [&](Output &o) { grid(o).timePoints[1] = 0.4; }, false},
      {"grid values", [&](Output &o) { grid(o).values.pop_back(); }, false},
      {"grid lower bounds", [&](Output &o) { grid(o).lowerBounds[0] = 0.0; }, false},
      {"grid upper bounds", [&](Output &o) { grid(o).upperBounds.clear(); }, false},
      {"grid fixed", [&](Output &o) { grid(o).isFixed = true; }, false},
      {"grid duration", [&](Output &o) { grid(o).duration = 1.0; }, false},
      {"grid free duration", [&](Output &o) { grid(o).hasFreeDuration = true; }, false},
      {"grid type", [&](Output &o) { grid(o).type = ParameterGridOutput::PIECEWISE_LINEAR; }, false},
      {"sensitivity columns", [&](Output &o) { grid(o).firstSensitivities[0].mapParamsCols[1] = 0; }, false},
      {"sensitivity rows", [&](Output &o) { grid(o).firstSensitivities[0].mapConstrRows["y"] = 1; }, false},
      {"sensitivity values", [&](Output &o) { grid(o).firstSensitivities[0].values[0][1] = 0.0; }, false},
      {"state name", [&](Output &o) { stage(o).integrator.states[0].name = "y"; }, false},
      {"state index", [&](Output &o) { stage(o).integrator.states[0].esoIndex = 2; }, false},
      {"state values", [&](Output &o) { stage(o).integrator.states[0].grid.values[1] = 0.0; }, false},
      {"state times", [&](Output &o) { stage(o).integrator.states[0].grid.timePoints[1] = 0.9; }, false},
      {"adjoints", [&](Output &o) { stage(o).integrator.adjoints.clear(); }, false},
      {"second-order adjoints", [&](Output &o) { stage(o).integrator.adjoints2ndOrder.values.clear(); },
       false},
      {"objective", [&](Output &o) { stage(o).optimizer.objective.name = "other"; }, false},
      {"custom objective name", [&](Output &o) { stage(o).optimizer.customObjectives[0].name = "q"; }, false},
      {"custom objective value", [&](Output &o) { stage(o).optimizer.customObjectives[0].value = 0.0; },
       false},
      {"custom objective sensitivity",
       [&](Output &o) { stage(o).optimizer.customObjectives[0].firstSensitivity.values.clear(); }, false},
      {"linear constraints", [&](Output &o) { stage(o).optimizer.linearConstraints.clear(); }, false},
      {"constraint name", [&](Output &o) { path(o).name = "z"; }, false},
      {"constraint lower", [&](Output &o) { path(o).lowerBound = 1.0; }, false},
      {"constraint upper", [&](Output &o) { path(o).upperBound = 1.0; }, false},
      {"constraint type", [&](Output &o) { path(o).type = ConstraintOutput::POINT; }, false},
      {"constraint grid times", [&](Output &o) { path(o).grids[0].timePoints[0] = 0.1; }, false},
      {"constraint grid values", [&](Output &o) { path(o).grids[0].values[2] = 0.0; }, false},
      {"constraint grid multipliers", [&](Output &o) { path(o).grids[0].lagrangeMultiplier[1] = 0.0; }, false},
  };
  const Output reference = makeOutput();
  // Two separately built outputs must be equal first. Otherwise the rows expecting inequality
  // would pass for the wrong reason, so the test stops here on failure.
  ASSERT_TRUE(reference == makeOutput());
  for (const Case &c : cases) {
    // Built anew for each row, so changes don't pile up and a mismatch can only come from the
    // row's own field.
    Output changed = makeOutput();
    c.change(changed);
    EXPECT_EQ(changed == reference, c.staysEqual) << c.name;
    // Checks both operand orders, since a comparison that walks only one side's elements could
    // miss an extra entry in the other. The row name in the message tells which case failed, as
    // the loop carries on.
    EXPECT_EQ(reference == changed, c.staysEqual) << c.name << " (swapped)";
  }
}

// Covers copying, assigning and moving, with changes made deep inside the nested history to show
// that both copying and comparing reach that far.
TEST(UserOutputRecords, CopyIsDeepAndEqualUnlessACompareFieldIsNaN)
{
  Output source = makeOutput();
  // The added output brings its own history entry along, so source now nests three levels of
  // history below the top.
  source.solutionHistory[0].solutionHistory.push_back(makeOutput()); // nested history
  const Output copy = source;
  EXPECT_TRUE(copy == source);
  // These sizes are asserted because the lines below index into both levels, which would be
  // undefined if either were empty.
  ASSERT_EQ(copy.solutionHistory.size(), 1u);
  ASSERT_EQ(copy.solutionHistory[0].solutionHistory.size(), 1u);

  // Changes the first state value from 3.0 to -1.0 two history levels down. The copy must still
  // read 3.0, and equality must descend as far to notice the difference.
  source.solutionHistory[0].solutionHistory[0].stages[0].integrator.states[0].grid.values[0] = -1.0;
  EXPECT_EQ(copy.solutionHistory[0].solutionHistory[0].stages[0].integrator.states[0].grid.values[0], 3.0);
  EXPECT_FALSE(copy == source);

  Output withNaN = makeOutput();
  // The custom objective value is a compared field, so a NaN there, even inside a history entry,
  // makes the whole record unequal to its copy.
  withNaN.solutionHistory[0].stages[0].optimizer.customObjectives[0].value = kNaN;
  const Output nanCopy = withNaN;
  EXPECT_FALSE(nanCopy == withNaN);
  // Comparing an object with itself also has to give false, which rules out a shortcut that
  // returns true when both operands have the same address.
  EXPECT_FALSE(withNaN == withNaN);

  Output assigned;
  assigned = source;
  EXPECT_TRUE(assigned == source);
  Output moved = std::move(assigned);
  EXPECT_TRUE(moved == source);
  // Shows that the lists were really moved. Had the construction fallen back to copying, assigned
  // would still hold its one stage and one history entry.
  EXPECT_TRUE(assigned.stages.empty());
  EXPECT_TRUE(assigned.solutionHistory.empty());
}

// The model handle is the exception to deep copying: copies of a stage co-own one model, which is
// released when the last owner lets go.
TEST(UserOutputRecords, StageCopiesShareTheModelHandle)
{
  ModelHandleToken token = makeModelHandleToken();
  Output output = makeOutput();
  output.stages[0].esoPtr = token.handle;
  // Drops the token's own reference, so the counts below cover only the records. The released flag
  // stays readable through the token.
  token.handle.reset();
  {
    const Output copy = output;
    EXPECT_TRUE(sameOwner(copy.stages[0].esoPtr, output.stages[0].esoPtr));
    // Two owners: the stage in output and the one in copy. The inner block ends the copy's life,
    // and its reference with it.
    EXPECT_EQ(output.stages[0].esoPtr.use_count(), 2);
  }
  // One owner is left in output, so losing the copy must not have released the model.
  EXPECT_FALSE(*token.released);
  // A move hands the reference over without adding one: the source stage drops from 1 to 0 and the
  // new stage holds 1.
  StageOutput moved = std::move(output.stages[0]);
  EXPECT_EQ(output.stages[0].esoPtr.use_count(), 0);
  EXPECT_EQ(moved.esoPtr.use_count(), 1);
  // Assigning an empty stage gives up the last reference, and the flag must now show the release.
  moved = StageOutput();
  EXPECT_TRUE(*token.released);
}

} // namespace user_output_test
