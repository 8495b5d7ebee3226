/*
 * Checks the starting state of the output records and how an output with filled histories behaves
 * when copied and moved. An output can hold further outputs in solutionHistory, and problem inputs
 * whose stages share model objects. Numeric data must be independent in each copy, while model
 * handles gain shares on a copy and keep their count on a move.
 */
#include "records/RuvoOutput.hpp"
#include "records/UserOutput.hpp"

#include "records/ModelHandleToken.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(RuvoOutputRecords, DefaultsAreEmptyAndUnfilledResultIsNotOk)
{
  const RuvoOutput::Output output;
  EXPECT_TRUE(output.solutionHistory.empty() && output.problemInputHistory.empty() &&
              output.stages.empty());
  EXPECT_EQ(output.solutionTime, 0.0);
  // OK is the enumerator with value 0, so a flag that was merely zeroed would report success for a
  // result that was not filled in.
  EXPECT_EQ(output.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::NOT_OPTIMAL);
  EXPECT_NE(output.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::OK);
  EXPECT_EQ(output.optimizerOutput.objVal, 0.0);
  EXPECT_EQ(output.optimizerOutput.intermConstrVio, 0.0);
  EXPECT_TRUE(output.optimizerOutput.lagrangeMultipliers.empty() &&
              output.optimizerOutput.decVarValues.empty() &&
              output.optimizerOutput.decVarMultipliers.empty());

  const RuvoOutput::ConstraintOutput constraint;
  EXPECT_TRUE(constraint.name.empty());
  EXPECT_EQ(constraint.esoIndex, 0);
  EXPECT_EQ(constraint.value, 0.0);
  EXPECT_EQ(constraint.timePoint, 0.0);
  EXPECT_EQ(constraint.lagrangeMultiplier, 0.0);
  EXPECT_EQ(constraint.lowerBound, 0.0); // not the public +-1e300
  EXPECT_EQ(constraint.upperBound, 0.0);
  EXPECT_FALSE(constraint.lowerScaling.has_value() || constraint.upperScaling.has_value());

  const RuvoOutput::ParameterOutput param;
  EXPECT_TRUE(param.name.empty() && param.grids.empty());
  EXPECT_EQ(param.value, 0.0);
  EXPECT_EQ(param.esoIndex, 0);
  EXPECT_EQ(param.lowerBound, 0.0);
  EXPECT_EQ(param.upperBound, 0.0);
  EXPECT_FALSE(param.isInvariant);
  EXPECT_EQ(param.lagrangeMultiplier, 0.0);

  const RuvoOutput::ParameterGridOutput grid;
  EXPECT_EQ(grid.duration, 0.0);
  EXPECT_FALSE(grid.isFixed || grid.hasFreeDuration);
  EXPECT_EQ(grid.approximationType, 0);

  const RuvoOutput::StageOutput stage;
  EXPECT_TRUE(stage.stageGrid.empty() && stage.integrator.controls.empty() &&
              stage.integrator.initials.empty() && stage.optimizer.nonlinearConstraints.empty());
  EXPECT_EQ(stage.optimizer.objective.upperBound, 0.0);
}

TEST(RuvoOutputRecords, HistoriesCopyDeeplyAndMoveWithoutTouchingModels)
{
  ModelHandleToken model = makeModelHandleToken();
  RuvoOutput::Output iteration;
  iteration.stages.resize(1);
  RuvoOutput::ParameterOutput control;
  control.name = "u";
  control.grids.resize(1);
  control.grids[0].values = {1.0, 2.0};
  // 2 lies outside the two user-side approximation enumerators, 0 and 1; the field must carry it
  // through copies unchanged.
  control.grids[0].approximationType = 2;
  iteration.stages[0].integrator.controls.push_back(control);
  iteration.optimizerOutput.resultFlag = UserOutput::OptimizerOutput::OK;
  iteration.solutionTime = 0.5;

  ProblemInput problem;
  problem.problemType = 1;
  problem.integratorInput.metaDataInput.stages.resize(1);
  problem.integratorInput.metaDataInput.stages[0].esoPtr = model.handle;
  // Leaves problem as the only holder, with a count of 1, before the histories are filled.
  model.handle.reset();

  RuvoOutput::Output run;
  run.solutionHistory = {iteration, iteration};
  // The braces build a temporary list with copies of its own, gone by the end of the statement, so
  // only the two stored entries add shares.
  run.problemInputHistory = {problem, problem};
  run.solutionHistory[1].solutionHistory.push_back(iteration);
  // Returns a reference, since a handle returned by value would itself add a share while use_count
  // is read.
  const auto &handleOf = [](const RuvoOutput::Output &o, std::size_t k) -> const std::shared_ptr<GenericEso> & {
    return o.problemInputHistory[k].integratorInput.metaDataInput.stages[0].esoPtr;
  };
  EXPECT_EQ(handleOf(run, 0).use_count(), 3); // problem and two history entries

  {
    RuvoOutput::Output copy = run;
    // 3 + 2 = 5: the copied history has two entries with a share each.
    EXPECT_EQ(handleOf(run, 0).use_count(), 5);
    EXPECT_TRUE(sameOwner(handleOf(copy, 1), handleOf(run, 0)));
    // Changes a value two history levels down, where a shallow copy would let the change show
    // through in run.
    copy.solutionHistory[1].solutionHistory[0].stages[0].integrator.controls[0].grids[0].values[1] = 9.0;
    copy.problemInputHistory[0].problemType = 0;
    EXPECT_EQ(run.solutionHistory[1].solutionHistory[0].stages[0].integrator.controls[0].grids[0].values[1],
              2.0);
    EXPECT_EQ(run.problemInputHistory[0].problemType, 1);
    EXPECT_EQ(copy.solutionHistory[0].stages[0].integrator.controls[0].grids[0].approximationType, 2);
  }
  EXPECT_EQ(handleOf(run, 0).use_count(), 3);

  // The driver moves a finished output into the caller's record.
  RuvoOutput::Output callers;
  callers = std::move(run);
  EXPECT_TRUE(run.solutionHistory.empty() && run.problemInputHistory.empty());
  ASSERT_EQ(callers.problemInputHistory.size(), 2u);
  // Moving hands over the two shares, and with the one in problem the count stays 3; copying
  // instead would give 5.
  EXPECT_EQ(handleOf(callers, 0).use_count(), 3);
  EXPECT_EQ(callers.solutionHistory[1].solutionHistory.size(), 1u);
  EXPECT_FALSE(*model.released);
}
