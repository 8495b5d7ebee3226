// The stage, interval and step loops of the forward framework, driven by a scripted step routine
// and a scripted DAE initialization over a real single-stage metadata (decay fixture).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "IntegratorTestSupport.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/GenericIntegrator.hpp"
#include "stage_metadata/IntegratorMultiStageMetaData.hpp"
#include "stage_metadata/MultiStageTestSupport.hpp"

using namespace itest;

namespace {

using Result = std::pair<int, double>;

// Replays prepared results, one per call and front first. The overridden methods are const, which
// is why the queues and counters are mutable.
class ScriptedDaeInitialization : public DaeInitialization
{
public:
  // In the cases below, the first number is the outcome: 0 fine, 1 nothing done, 2 failed, 3 too
  // imprecise. The second is the precision that a warning prints.
  mutable std::deque<Result> algebraic;
  mutable std::deque<Result> derivatives;
  mutable int algebraicCalls = 0;
  mutable int derivativeCalls = 0;

  Result initializeAlgebraicVariables(std::shared_ptr<GenericEso> const&) const override
  {
    ++algebraicCalls;
    return next(algebraic);
  }
  Result initializeDaeDerivatives(std::shared_ptr<GenericEso> const&) const override
  {
    ++derivativeCalls;
    return next(derivatives);
  }

private:
  static Result next(std::deque<Result>& q)
  {
    // An exhausted or unfilled queue reports success, so a test scripts only the calls it cares
    // about.
    if (q.empty()) {
      return {0, 0.0};
    }
    // Copied before the pop, because pop_front ends the life of the element that front refers to.
    Result r = q.front();
    q.pop_front();
    return r;
  }
};

using StepFunction = std::function<GenericIntegratorForward::SolveStepResult(
    double&, double, utils::Array<double>&, utils::Array<double>&)>;

// Default step: jumps to endTime and reports the end time as every state value.
class ScriptedIntegrator : public GenericIntegratorForward
{
public:
  // Both objects are shared with the test, which reads their records after the solve.
  ScriptedIntegrator(std::shared_ptr<IntegratorMetaData> stage, std::shared_ptr<ScriptedDaeInitialization> dae)
      : md(std::move(stage)), daeInit(std::move(dae))
  {
  }
  std::shared_ptr<IntegratorMetaData> md;
  std::shared_ptr<ScriptedDaeInitialization> daeInit;
  StepFunction step;
  int intervalCount = 0;
  int stepCalls = 0;

  std::shared_ptr<IntegratorMetaData> getIntegratorMDPtr() const override { return md; }
  std::shared_ptr<DaeInitialization> getDaeInitializationPtr() const override { return daeInit; }
  ResultFlag solveInterval() override
  {
    // Counted before delegating, so a step script sees the number of the running interval,
    // starting at 1. The count runs on across stages and repeated solves.
    ++intervalCount;
    return GenericIntegratorForward::solveInterval();
  }
  SolveStepResult solveStep(double& t, double endTime, utils::Array<double>& x,
                            utils::Array<double>& s) override
  {
    // Counts scripted and default steps alike, including those that fail or throw.
    ++stepCalls;
    // A script replaces the default step entirely, so it has to advance t itself.
    if (step) {
      return step(t, endTime, x, s);
    }
    // The default leaves s as it was handed in and writes only the time and the states.
    t = endTime;
    for (unsigned i = 0; i < x.size; ++i) {
      x.data[i] = endTime;
    }
    return STEP_SUCCESS;
  }
};

// Decay stage of duration 1.5 whose control k has two grids of 0.75 each: two integration
// intervals. The first grid has the given points (normalized), the second 0, 1/3, 1.
struct Bench
{
  CapturingLogger log;
  std::shared_ptr<ScriptedDaeInitialization> dae = std::make_shared<ScriptedDaeInitialization>();
  std::shared_ptr<RecordingStage> stage;
  std::shared_ptr<ScriptedIntegrator> integrator;

  // Needs at least two points, since a grid of m points carries m - 1 piecewise constant values.
  // The two grid durations of 0.75 add up to the stage duration of 1.5.
  explicit Bench(std::vector<double> firstGrid = {0.0, 1.0 / 3.0, 1.0})
  {
    // The default three points give two values of 2.0.
    const std::vector<double> values(firstGrid.size() - 1, 2.0);
    Control k = makeControl(1, {makeGrid(firstGrid, PIECEWISE_CONSTANT, values, 0.75),
                                makeGrid({0.0, 1.0 / 3.0, 1.0}, PIECEWISE_CONSTANT, {1.0, 1.5}, 0.75)});
    stage = std::make_shared<RecordingStage>(kelm("decay"), std::vector<Control>{k},
                                             std::vector<InitialValueParameter::Ptr>{userInitial(0, 1.2, true)},
                                             std::make_shared<DurationParameter>(1.5), std::vector<double>{});
    integrator = std::make_shared<ScriptedIntegrator>(stage, dae);
    integrator->setLogger(log.logger);
  }
  // Texts sent before the first progress dot.
  std::vector<std::string> beforeFirstDot() const
  {
    // A dot marks a step, so what comes before it stems from the initialization. Without a dot the
    // whole log is returned.
    std::vector<std::string> out;
    for (auto const& t : log.channel->texts) {
      if (t == ".") {
        break;
      }
      out.push_back(t);
    }
    return out;
  }
  std::vector<std::string> withoutDots() const
  {
    // Drops the step dots and the stage end marks and keeps the order of the remaining texts.
    std::vector<std::string> out;
    for (auto const& t : log.channel->texts) {
      if (t != "." && t != "|") {
        out.push_back(t);
      }
    }
    return out;
  }
};

// What a failed interval of the bench's stage (stages[0]) logs: its control grid has the points 0,
// 0.25 and 0.75 of the first grid and 1 and 1.5 of the second, four intervals.
std::string failedIn0(int interval)
{
  // Stage times are normalized points times 0.75, shifted by 0.75 for the second grid: 1/3 becomes
  // 0.25 in the first and 1 in the second. The interval number starts at 1 and must not exceed 4,
  // hence the index interval - 1.
  const char* const ranges[] = {"0 to 0.25", "0.25 to 0.75", "0.75 to 1", "1 to 1.5"};
  return "The integration of stages[0] failed in its control interval " + std::to_string(interval) + " of 4 (stage time " +
         ranges[interval - 1] + ").\n";
}

// The line after a scripted failure of the derivative initialization of the bench's model.
std::string soundModelLine()
{
  // The path is taken from the fixture helper, so the expected text follows wherever the models
  // are located.
  return "The model '" + kelm_fixtures::modelPath("decay") +
         "' gives finite mass matrix (differential Jacobian) entries and residuals at model time t = 0: the mass "
         "matrix is singular there, or the linear solver failed.\n";
}

} // namespace

TEST(GenericIntegratorForward, ZeroStagesSucceedWithoutTouchingAModel)
{
  // No stage, hence no model to reset: the run sends only the final line end.
  CapturingLogger log;
  auto dae = std::make_shared<ScriptedDaeInitialization>();
  // Without stages there is no pair of neighbours to join, so the mapping list is empty too.
  auto md = std::make_shared<IntegratorMultiStageMetaData>(std::vector<std::shared_ptr<Mapping>>{},
                                                           std::vector<IntegratorMultiStageMetaData::StagePtr>{});
  ScriptedIntegrator integrator(md, dae);
  integrator.setLogger(log.logger);
  EXPECT_EQ(integrator.solve(), GenericIntegrator::SUCCESS);
  EXPECT_EQ(log.channel->texts, std::vector<std::string>{"\n"});
  // The counters only grow from 0, so a zero sum means that both are zero.
  EXPECT_EQ(dae->algebraicCalls + dae->derivativeCalls, 0);
  EXPECT_EQ(integrator.intervalCount + integrator.stepCalls, 0);
  EXPECT_TRUE(integrator.getOutput().empty());
}

TEST(GenericIntegratorForward, DaeInitializationOutcomesGiveTheExactTextsAndResults)
{
  // expectedResult is compared with the value of solve: 1 when the run goes through, 0 when the
  // initialization stops it.
  struct Case {
    const char* name;
    std::deque<Result> algebraic;
    std::deque<Result> derivatives;
    int expectedResult;
    // For a failing case this is the complete log, without a final line end.
    std::vector<std::string> expectedTexts; // before the first step
    // 0 shows that a failed algebraic part stops the run before the derivatives are tried; 2 shows
    // that an imprecise first derivative result causes one retry.
    int expectedDerivativeCalls;
  };
  // In the retry cases the first precision of 1.0 never reaches the log; only the second result
  // decides. Its 1.234567891e-7 is printed with six significant digits as 1.23457e-07.
  const std::vector<Case> cases = {
      {"all fine", {}, {}, 1, {}, 1},
      {"algebraic failed",
       {{2, 0.5}},
       {},
       0,
       {"Generic Integrator: DaeInialization failed. Initialize Algebraic Variables. \n"},
       0},
      {"algebraic imprecise",
       {{3, 0.25}},
       {},
       1,
       {"Warning: precision of DaeInitialization of algebraic variables too low (0.25)\n"},
       1},
      {"algebraic nothing done", {{1, 0.0}}, {}, 1, {}, 1},
      {"derivatives failed",
       {},
       {{2, 0.0}},
       0,
       // The failure is scripted: the model itself is sound, and the line after the fixed text says so.
       {"Generic Integrator: DaeInialization failed. Initialize derivatives. \n", soundModelLine()},
       1},
      {"derivative retry failed",
       {},
       {{3, 1.0}, {2, 0.0}},
       0,
       {"Generic Integrator: DaeInialization failed. \n", soundModelLine()},
       2},
      {"derivative retry imprecise",
       {},
       {{3, 1.0}, {3, 1.234567891e-7}},
       1,
       {"Warning: precision of DaeInitialization of derivative variables too low (1.23457e-07)\n"},
       2},
      {"derivative retry fine", {}, {{3, 1.0}, {0, 0.0}}, 1, {}, 2},
  };
  for (auto const& c : cases) {
    // A fresh bench for each case starts with counters at zero and an empty log.
    Bench b;
    b.dae->algebraic = c.algebraic;
    b.dae->derivatives = c.derivatives;
    EXPECT_EQ(b.integrator->solve(), c.expectedResult) << c.name;
    EXPECT_EQ(b.dae->derivativeCalls, c.expectedDerivativeCalls) << c.name;
    // A failed initialization must leave the step routine uncalled. Otherwise only the texts up to
    // the first dot belong to the initialization, and the log must end with the line end of a
    // finished run.
    if (c.expectedResult == 0) {
      EXPECT_EQ(b.log.channel->texts, c.expectedTexts) << c.name;
      EXPECT_EQ(b.integrator->stepCalls, 0) << c.name;
    } else {
      EXPECT_EQ(b.beforeFirstDot(), c.expectedTexts) << c.name;
      EXPECT_GT(b.integrator->stepCalls, 0) << c.name;
      EXPECT_EQ(b.log.channel->texts.back(), "\n") << c.name;
    }
  }
}

TEST(GenericIntegratorForward, StepFailuresGiveTheExactTextsAndFailTheSolve)
{
  using R = GenericIntegratorForward::SolveStepResult;
  struct Case {
    const char* name;
    int failInInterval; // 1 first, 2 second
    StepFunction step;
    std::vector<std::string> expectedTexts; // without the progress dots of earlier steps
  };
  // Leaves t where it is: the return value alone has to make the solve fail.
  const StepFunction returnsFailure = [](double&, double, utils::Array<double>&, utils::Array<double>&) {
    return GenericIntegratorForward::STEP_FAILURE;
  };
  // The return type must be written out: a lambda that only throws would be deduced as void and
  // would not convert to StepFunction.
  const StepFunction throwsStandard = [](double&, double, utils::Array<double>&, utils::Array<double>&) -> R {
    throw std::runtime_error("residual evaluation failed");
  };
  // An int is not derived from std::exception and has no message, so the case expects just the
  // interval line.
  const StepFunction throwsOther = [](double&, double, utils::Array<double>&, utils::Array<double>&) -> R {
    throw 42;
  };
  // The root lies at the end of the grid step, not inside it. The case expects this to count as a
  // failed step, after the root message.
  const StepFunction rootAtEnd = [](double& t, double endTime, utils::Array<double>&, utils::Array<double>&) {
    t = endTime;
    return GenericIntegratorForward::STEP_ROOT_FOUND;
  };
  // For a standard exception the message and the line end arrive as two separate log entries, and
  // the text about a failed solution step is absent.
  const std::vector<Case> cases = {
      {"failure, first interval", 1, returnsFailure, {"Solution step failed!!!\n", failedIn0(1)}},
      // The second integration interval starts with the third control interval.
      {"failure, second interval", 2, returnsFailure, {"Solution step failed!!!\n", failedIn0(3)}},
      {"standard exception", 1, throwsStandard, {"residual evaluation failed", "\n", failedIn0(1)}},
      {"standard exception, second interval",
       2,
       throwsStandard,
       {"residual evaluation failed", "\n", failedIn0(3)}},
      {"other exception", 1, throwsOther, {failedIn0(1)}},
      {"root at the step end",
       1,
       rootAtEnd,
       {"A ROOT WAS FOUND!!!\n", "Solution step failed!!!\n", failedIn0(1)}},
  };
  for (auto const& c : cases) {
    Bench b;
    // A raw pointer, because the script is stored in the integrator: capturing the shared pointer
    // would make the integrator own itself and never be released.
    ScriptedIntegrator* integrator = b.integrator.get();
    const int failIn = c.failInInterval;
    const StepFunction failing = c.step;
    integrator->step = [integrator, failIn, failing](double& t, double endTime, utils::Array<double>& x,
                                                     utils::Array<double>& s) {
      // Intervals before the chosen one succeed, so the failure meets a run already under way when
      // failIn is 2.
      if (integrator->intervalCount == failIn) {
        return failing(t, endTime, x, s);
      }
      t = endTime;
      return GenericIntegratorForward::STEP_SUCCESS;
    };
    EXPECT_EQ(b.integrator->solve(), GenericIntegrator::FAILURE) << c.name;
    // Equality also shows that no further interval is started after the failing one.
    EXPECT_EQ(b.integrator->intervalCount, c.failInInterval) << c.name;
    EXPECT_EQ(b.withoutDots(), c.expectedTexts) << c.name;
  }
  // A step routine that returns 1 is reported after its progress dot.
  Bench b;
  b.integrator->step = returnsFailure;
  EXPECT_EQ(b.integrator->solve(), GenericIntegrator::FAILURE);
  // Compares the unfiltered log, since withoutDots in the loop above hides where the dot stands.
  EXPECT_EQ(b.log.channel->texts, (std::vector<std::string>{".", "Solution step failed!!!\n", failedIn0(1)}));
}

TEST(GenericIntegratorForward, AFailureInALaterStageNamesThatStageAndItsInterval)
{
  // Two bench stages joined by an identity mapping; the step fails in one interval of the
  // second stage (intervals 3 and 4 of the run).
  struct Case {
    int failInInterval;
    const char* logged;
  };
  // Interval numbers and stage times restart in the second stage. Run interval 3 is its first
  // integration interval; run interval 4 is its second, which begins at control interval 3, stage
  // time 0.75.
  for (Case const& c :
       {Case{3, "The integration of stages[1] failed in its control interval 1 of 4 (stage time 0 to 0.25).\n"},
        Case{4, "The integration of stages[1] failed in its control interval 3 of 4 (stage time 0.75 to 1).\n"}}) {
    // The benches only lend their stages; their own integrators and logs stay idle, and the joined
    // run gets a separate log.
    Bench first, second;
    CapturingLogger log;
    auto md = std::make_shared<IntegratorMultiStageMetaData>(
        std::vector<std::shared_ptr<Mapping>>{mstest::identityMapping()},
        std::vector<IntegratorMultiStageMetaData::StagePtr>{first.stage, second.stage});
    ScriptedIntegrator integrator(md, std::make_shared<ScriptedDaeInitialization>());
    integrator.setLogger(log.logger);
    ScriptedIntegrator* self = &integrator;
    const int failIn = c.failInInterval;
    integrator.step = [self, failIn](double& t, double endTime, utils::Array<double>& x, utils::Array<double>&) {
      // The count includes the two intervals of the first stage, so 3 and 4 fall into the second.
      if (self->intervalCount == failIn) {
        return GenericIntegratorForward::STEP_FAILURE;
      }
      t = endTime;
      for (unsigned i = 0; i < x.size; ++i) {
        x.data[i] = 1.0;
      }
      return GenericIntegratorForward::STEP_SUCCESS;
    };
    EXPECT_EQ(integrator.solve(), GenericIntegrator::FAILURE) << c.failInInterval;
    EXPECT_EQ(integrator.intervalCount, c.failInInterval);
    ASSERT_FALSE(log.channel->texts.empty());
    // The interval line has to come last, after any text about the step itself.
    EXPECT_EQ(log.channel->texts.back(), c.logged);
    // The first stage finished: its end mark is in the log before the failure.
    EXPECT_NE(std::find(log.channel->texts.begin(), log.channel->texts.end(), "|"), log.channel->texts.end());
  }
}

TEST(GenericIntegratorForward, ARootInsideAGridStepIsStoredAndSteppingResumes)
{
  Bench b;
  // Lets the script report a root on its first call only.
  int roots = 0;
  b.integrator->step = [&roots](double& t, double endTime, utils::Array<double>& x, utils::Array<double>&) {
    const bool root = roots == 0;
    // The first call stops halfway: for the grid step from 0 to 1/3 that is 1/6. Later calls go to
    // endTime.
    t = root ? 0.5 * (t + endTime) : endTime;
    roots += root ? 1 : 0;
    for (unsigned i = 0; i < x.size; ++i) {
      x.data[i] = t;
    }
    return root ? GenericIntegratorForward::STEP_ROOT_FOUND : GenericIntegratorForward::STEP_SUCCESS;
  };
  EXPECT_EQ(b.integrator->solve(), GenericIntegrator::SUCCESS);
  EXPECT_EQ(b.withoutDots(), (std::vector<std::string>{"A ROOT WAS FOUND!!!\n", "\n"}));
  // An assertion rather than an expectation, because the lines below index the first two records.
  ASSERT_GE(b.stage->states.size(), 2u);
  // The root point and then the end of the same grid step, both of the first grid step.
  const double firstEnd = b.stage->states[1].stepTime;
  EXPECT_DOUBLE_EQ(b.stage->states[0].stepTime, 0.5 * firstEnd);
  EXPECT_DOUBLE_EQ(b.stage->states[0].values[0], 0.5 * firstEnd);
  // The root point belongs to the grid step it interrupts and does not advance the time index.
  EXPECT_EQ(b.stage->states[0].timeIndex, b.stage->states[1].timeIndex);
  EXPECT_EQ(b.stage->roots, (std::vector<double>{0.5 * firstEnd}));
  // The root adds one step call and one stored point, so the two counts stay equal.
  EXPECT_EQ(b.integrator->stepCalls, static_cast<int>(b.stage->states.size()));
}

TEST(GenericIntegratorForward, LoopsVisitEveryGridPointOfBothIntervals)
{
  Bench b;
  ASSERT_EQ(b.integrator->solve(), GenericIntegrator::SUCCESS);
  EXPECT_EQ(b.integrator->intervalCount, 2);
  // One step per grid step: normalized times 1/3, 1 in each interval.
  ASSERT_EQ(b.stage->states.size(), 4u);
  // The step time is normalized per integration interval and starts over in the second one, while
  // the time index runs on from 1 to 4.
  const std::vector<double> expected = {1.0 / 3.0, 1.0, 1.0 / 3.0, 1.0};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(b.stage->states[k].stepTime, expected[k], 1e-12) << k;
    EXPECT_EQ(b.stage->states[k].timeIndex, k + 1) << k;
  }
  // One dot per step and the final line end; a run with a single stage logs no stage end mark.
  EXPECT_EQ(b.log.channel->texts, (std::vector<std::string>{".", ".", ".", ".", "\n"}));
  // A second solve starts from scratch.
  ASSERT_EQ(b.integrator->solve(), GenericIntegrator::SUCCESS);
  // Four again, not eight: the records of the first solve are gone. The interval count of the
  // integrator has no such reset.
  EXPECT_EQ(b.stage->states.size(), 4u);
}

TEST(GenericIntegratorForward, StepBuffersStartZeroFilled)
{
  // The routine writes sentinels into both buffers on every call; every fresh buffer it is
  // handed must nevertheless start as zeros, so an untouched sensitivity buffer records zeros.
  Bench b({0.0, 0.1, 0.2, 0.3, 0.4, 0.6, 0.7, 0.8, 0.9, 1.0});
  // Collected over the whole run, because a buffer reused without clearing would show the
  // sentinels only from the second call on.
  bool dirtyOnEntry = false;
  unsigned largestSensitivityBuffer = 0;
  b.integrator->step = [&](double& t, double endTime, utils::Array<double>& x, utils::Array<double>& s) {
    for (unsigned i = 0; i < x.size; ++i) {
      // Read before the sentinel is written; the other order would find 7.0 every time.
      dirtyOnEntry = dirtyOnEntry || x.data[i] != 0.0;
      x.data[i] = 7.0;
    }
    for (unsigned i = 0; i < s.size; ++i) {
      dirtyOnEntry = dirtyOnEntry || s.data[i] != 0.0;
      s.data[i] = 7.0;
    }
    largestSensitivityBuffer = std::max(largestSensitivityBuffer, s.size);
    t = endTime;
    return GenericIntegratorForward::STEP_SUCCESS;
  };
  ASSERT_EQ(b.integrator->solve(), GenericIntegrator::SUCCESS);
  // Without sensitivities the check of s would have nothing to look at and would pass by itself.
  EXPECT_GE(largestSensitivityBuffer, 2u);
  EXPECT_FALSE(dirtyOnEntry);

  // A states-only routine: the sensitivities handed on are exactly zero.
  b.integrator->step = [](double& t, double endTime, utils::Array<double>& x, utils::Array<double>&) {
    for (unsigned i = 0; i < x.size; ++i) {
      x.data[i] = 7.0;
    }
    t = endTime;
    return GenericIntegratorForward::STEP_SUCCESS;
  };
  ASSERT_EQ(b.integrator->solve(), GenericIntegrator::SUCCESS);
  ASSERT_FALSE(b.stage->sensitivities.empty());
  for (auto const& p : b.stage->sensitivities) {
    // An empty record would slip through the loop over its values unnoticed.
    EXPECT_GE(p.values.size(), 1u);
    for (double v : p.values) {
      EXPECT_EQ(v, 0.0) << "time index " << p.timeIndex;
    }
  }
}

TEST(GenericIntegratorForward, ATooShortGridStepReceivesThePreviousPointsValues)
{
  // Grid points 0.5 and 0.5 + 5e-11 of the first interval: the grid step between them is
  // skipped, yet its grid point gets values.
  Bench b({0.0, 0.2, 0.5, 0.5 + 5e-11, 1.0});
  // States and sensitivities depend on endTime, so neighbouring executed steps give different
  // values. The term 0.1 * (i + 1) also separates the slots: for endTime 0.5 they hold 0.6, 0.7
  // and so on, which exposes a copy from the wrong slot.
  b.integrator->step = [](double& t, double endTime, utils::Array<double>& x, utils::Array<double>& s) {
    for (unsigned i = 0; i < x.size; ++i) {
      x.data[i] = endTime;
    }
    for (unsigned i = 0; i < s.size; ++i) {
      s.data[i] = endTime + 0.1 * (i + 1);
    }
    t = endTime;
    return GenericIntegratorForward::STEP_SUCCESS;
  };
  ASSERT_EQ(b.integrator->solve(), GenericIntegrator::SUCCESS);
  const auto& grid = b.stage->getGlobalGrid();
  bool hasShortStep = false;
  for (std::size_t k = 1; k < grid.size(); ++k) {
    // Dividing by the grid duration of 0.75 gives the normalized length. In the second grid, steps
    // are far longer than the limit, so only the pair around 0.5 can match.
    const double step = (grid[k] - grid[k - 1]) / 0.75;
    // A length of zero is excluded, so a repeated point does not count as the short step.
    hasShortStep = hasShortStep || (step > 0.0 && step <= 1e-10);
  }
  ASSERT_TRUE(hasShortStep) << "fixture must contain a grid step of at most 1e-10";
  const auto& states = b.stage->states;
  const auto& sens = b.stage->sensitivities;
  // The start point is not recorded, hence one record fewer than grid points.
  ASSERT_EQ(states.size(), grid.size() - 1);
  ASSERT_EQ(sens.size(), states.size());
  int skipped = 0;
  for (std::size_t k = 0; k < states.size(); ++k) {
    EXPECT_EQ(states[k].timeIndex, k + 1) << "every grid point after the start receives values";
    // Equal values in neighbouring records reveal the skipped step, since an executed step writes
    // its own endTime. The test of k also keeps k - 1 in range.
    if (k > 0 && states[k].values == states[k - 1].values) {
      ++skipped;
      // Parameters active at both points carry their sensitivities on; one joining here
      // starts from its own initial sensitivities (zero for a control value).
      const std::size_t n = states[k].values.size();
      // Sensitivities lie in blocks of n state values per parameter. With n = 2, the parameter at
      // position 1 has its state 0 at index 2.
      ASSERT_EQ(sens[k].values.size(), n * sens[k].parameters.size());
      for (std::size_t p = 0; p < sens[k].parameters.size(); ++p) {
        const auto& before = sens[k - 1].parameters;
        // The position of a parameter may differ between the two records, so its block is looked
        // up instead of assumed.
        auto it = std::find(before.begin(), before.end(), sens[k].parameters[p]);
        for (std::size_t i = 0; i < n; ++i) {
          const double expected =
              it == before.end() ? 0.0 : sens[k - 1].values[static_cast<std::size_t>(it - before.begin()) * n + i];
          EXPECT_EQ(sens[k].values[p * n + i], expected) << "parameter " << p;
        }
      }
      // The skipped step made no call, yet its grid point has a record: one call fewer than
      // records.
      EXPECT_EQ(b.integrator->stepCalls, static_cast<int>(states.size()) - 1);
    }
  }
  // Exactly one, so neither a missed skip nor an additional copied point passes.
  EXPECT_EQ(skipped, 1);
}

namespace {

// Switching fixture that logs the condition and lock calls of the framework.
class LoggingSwitchingEso : public KelmGenericEso
{
public:
  // Runs the real fixture model; the overrides add records and still forward to the base class.
  LoggingSwitchingEso() : KelmGenericEso(kelm_fixtures::modelPath("switching")) {}
  // One inner vector per call, in call order. Nothing here clears them, so they add up over
  // several solves.
  std::vector<std::vector<int>> evaluated, conditionsSet, locksSet;
  void evalConditions(int n, int* c) override
  {
    // The base class has to run first, because c is an output and holds the conditions only
    // afterwards.
    KelmGenericEso::evalConditions(n, c);
    evaluated.emplace_back(c, c + n);
  }
  void setConditions(int n, const int* c) override
  {
    // Here c is an input, so it can be recorded before it is passed on.
    conditionsSet.emplace_back(c, c + n);
    KelmGenericEso::setConditions(n, c);
  }
  void setLocks(int n, const int* l) override
  {
    locksSet.emplace_back(l, l + n);
    KelmGenericEso::setLocks(n, l);
  }
};

} // namespace

TEST(GenericIntegratorForward, ConditionsAreEvaluatedSetAndLockedAtEveryStageStart)
{
  // threshold = -0.5 (a control) puts the start u = 0 above the threshold: condition 1.
  auto eso = std::make_shared<LoggingSwitchingEso>();
  // Two equal values over three grid points give two grid steps without changing the threshold.
  Control threshold = makeControl(3, {makeGrid({0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, {-0.5, -0.5}, 1.0)});
  auto stage = std::make_shared<RecordingStage>(eso, std::vector<Control>{threshold},
                                                std::vector<InitialValueParameter::Ptr>{},
                                                std::make_shared<DurationParameter>(1.0), std::vector<double>{});
  // Its queues stay empty, so both initializations report success.
  auto dae = std::make_shared<ScriptedDaeInitialization>();
  ScriptedIntegrator integrator(stage, dae);
  CapturingLogger log;
  integrator.setLogger(log.logger);
  ASSERT_EQ(integrator.solve(), GenericIntegrator::SUCCESS);
  // Two steps were taken, yet the expectations below want a single set and lock: the conditions
  // are not set again at each step.
  ASSERT_EQ(integrator.stepCalls, 2);
  const std::vector<std::vector<int>> once = {{1}};
  EXPECT_EQ(eso->conditionsSet, once);
  EXPECT_EQ(eso->locksSet, once);
  // The same eso is used again, so its records must now hold two entries, one per solve.
  ASSERT_EQ(integrator.solve(), GenericIntegrator::SUCCESS);
  EXPECT_EQ(eso->conditionsSet, (std::vector<std::vector<int>>{{1}, {1}}));
  EXPECT_EQ(eso->locksSet, (std::vector<std::vector<int>>{{1}, {1}}));
  // What is set matches what was evaluated, call by call, so no evaluation happens apart from
  // those at the two starts.
  EXPECT_EQ(eso->evaluated, eso->conditionsSet);
}
