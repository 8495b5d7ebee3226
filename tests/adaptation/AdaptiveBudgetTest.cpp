// The adaptive loops stop refining when the next run, on the refined grids, would not fit the run
// budget beside the outputs they keep: the last run's result and the histories stay, the reason is
// logged on channel 0 at ERROR, and no optimizer is built for the refused run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AdaptationTestSupport.hpp"
#include "foundation/RunBudget.hpp"

namespace adaptive_budget_test
{
namespace
{
// Returns a fixed result without integrating.
class FixedOptimizer : public GenericOptimizer
{
public:
  RuvoOutput::OptimizerOutput solve() override
  {
    RuvoOutput::OptimizerOutput out;
    out.resultFlag = 0;
    out.objVal = 1.0;
    return out;
  }
  // A stage output with the duration record every output has.
  std::vector<RuvoOutput::StageOutput> getOutput() override
  {
    RuvoOutput::StageOutput stage;
    RuvoOutput::ParameterOutput duration;
    duration.value = 1.0;
    RuvoOutput::ParameterGridOutput grid;
    grid.values = {1.0};
    duration.grids = {grid};
    stage.integrator.durations = {duration};
    return {stage};
  }
};

// A loop whose optimizers, refinements and refined simulations are fakes; every refinement
// proposes `refinedIntervals` equal intervals.
class Loop : public atest::Probe
{
public:
  Loop(ProblemInput input, std::size_t refinedIntervals)
      : atest::Probe(std::move(input), std::make_shared<FixedOptimizer>())
  {
    refinement = [refinedIntervals](FactoryInput::AdaptationInput const&) {
      auto fake = std::make_shared<atest::FakeRefinement>(0);
      fake->refinedGrid.resize(refinedIntervals + 1);
      for (std::size_t k = 0; k <= refinedIntervals; ++k) {
        fake->refinedGrid[k] = static_cast<double>(k) / static_cast<double>(refinedIntervals);
      }
      fake->refinedValues.assign(refinedIntervals, 0.5);
      return fake;
    };
    simulation = [](FactoryInput::IntegratorInput const&) {
      IntegrationRun run;
      run.succeeded = true;
      return run;
    };
    resetRefinementInterface();
  }
  mutable int optimizersBuilt = 0;

protected:
  std::unique_ptr<GenericOptimizer> createOptimizer(FactoryInput::OptimizerInput const&) const override
  {
    ++optimizersBuilt;
    return std::make_unique<FixedOptimizer>();
  }
};

// One stage: a decision control on two intervals that may be refined twice, an endpoint
// constraint and the objective; every decision variable has sensitivities at both.
ProblemInput problem()
{
  auto grid = atest::grid(1, {0.0, 0.5, 1.0}, {0.2, 0.4}, 1.0);
  grid.adapt.maxAdaptSteps = 3;
  ProblemInput input = atest::problemWithStages({atest::stageWith({atest::control(0, {grid})})});
  input.problemType = 0;
  FactoryInput::ConstraintInput endpoint;
  endpoint.type = 2;
  input.optimizerInput.optimizerMetaDataInput.stages[0].constraints = {endpoint};
  input.optimizerInput.optimizerMetaDataInput.treatObjective = {true};
  return input;
}
} // namespace

TEST(AdaptiveBudget, RefinementStopsWhenTheNextRunWouldNotFitTheBudget)
{
  struct Case
  {
    const char* what;
    std::size_t refinedIntervals;
    std::size_t runs;
    int optimizersBuilt;
  };
  // A tenth of the budget in intervals, each of them some 14 stored values, beyond it: the state and
  // its adjoint with their time points (4), the grid's time point, value and multiplier (3), the 2
  // recorded constraint values' sensitivities to its decision variable with the label of its column
  // (3 numbers at 520 bytes, 6.2) and the state's sensitivity to it in the integration's 18
  // matrices (8 bytes a number, 0.6).
  const std::size_t beyond = runbudget::maxStoredValues / 10;
  for (const Case c : {Case{"grids that fit", 8, 3, 2}, Case{"grids beyond the budget", beyond, 1, 0}}) {
    for (bool structureLoop : {false, true}) {
      Loop loop(problem(), c.refinedIntervals);
      atest::Capture log;
      loop.setLogger(log.logger);
      loop.m_maxSteps = 3;
      RuvoOutput::Output output;
      if (structureLoop) {
        loop.structureDetectionLoop(output);
      } else {
        loop.controlGridAdaptationLoop(output);
      }
      const std::string what = std::string(c.what) + (structureLoop ? ", structure loop" : ", grid loop");
      EXPECT_EQ(output.solutionHistory.size(), c.runs) << what << "\n" << log.channel->joined();
      EXPECT_EQ(output.problemInputHistory.size(), c.runs) << what;
      EXPECT_EQ(output.optimizerOutput.resultFlag, 0) << what;
      EXPECT_EQ(loop.optimizersBuilt, c.optimizersBuilt) << what;
      const bool stopped = log.channel->has("The adaptation stops after step 1, whose result is kept: ",
                                            OutputChannel::ERROR);
      EXPECT_EQ(stopped, c.refinedIntervals > 8) << what << "\n" << log.channel->joined();
      if (stopped) {
        EXPECT_TRUE(log.channel->has(
            "more than the run budget of " + std::to_string(runbudget::maxStoredValues) + " stored values.",
            OutputChannel::ERROR))
            << what;
      }
    }
  }
}
} // namespace adaptive_budget_test
