/*
 * Checks the starting values of the optimizer-side input records and how a whole problem input
 * behaves when copied, assigned and moved. makeProblemInput builds a record whose callback appends
 * what it sees to a CallLog; the log is a shared pointer, so calls made through different copies
 * land in one list, in call order. The tests read counters, buffer addresses and share counts of
 * the model handles to tell deep copies from shared objects. Counts are exact, so a token or probe
 * that still holds a handle has to be included in the expected number.
 */
#include "records/ProblemInput.hpp"
#include "records/RuvoOutput.hpp"
#include "records/UserInput.hpp"

#include "records/ModelHandleToken.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace
{

// What one call of an iteration callback saw: its own counter, its directory and where its copy
// of the user input keeps its stages.
struct CallRecord
{
  // Calls this particular callable has seen, the current one included, so a first call records 1.
  int counter;
  std::string directory;
  // Address of the stage buffer, used for comparison only and not dereferenced.
  const void *inputStages;
  double objective;
};
using CallLog = std::vector<CallRecord>;

UserInput::Input makeUserInput()
{
  using namespace UserInput;
  // One stage gives the vector a real buffer. With an empty vector data() could be null in every
  // copy, and the address comparisons would tell nothing apart.
  StageInput stage(EsoInput("m", KELM),
                   IntegratorStageInput(ParameterInput("", ParameterInput::DURATION, ParameterInput::FULL), {}),
                   OptimizerStageInput(ConstraintInput("o", ConstraintInput::ENDPOINT), {}), true);
  return Input({stage}, Input::SINGLE_SHOOTING);
}

// A callback that holds its data by value and counts its own calls, as the per-iteration output
// callable does.
auto makeCallback(std::shared_ptr<CallLog> log, std::string directory)
{
  // mutable lets the body change the captured counter. Copies of the callable write to the same
  // log, while directory, input and counter are duplicated with each copy.
  return [log, directory = std::move(directory), input = makeUserInput(),
          counter = 0](double objective, const std::vector<RuvoOutput::StageOutput> &stages) mutable {
    ++counter;
    // Summing objective and stage count lets one field prove that both arguments arrived.
    log->push_back({counter, directory, input.stages.data(), objective + double(stages.size())});
  };
}

// Adds one stage per model to both integrator inputs and to the optimizer metadata. An empty model
// list gives a record without stages that still has options, a callback and one global constraint.
ProblemInput makeProblemInput(const std::vector<ModelHandleToken> &models, std::shared_ptr<CallLog> log)
{
  ProblemInput problem;
  problem.problemType = 0;
  FactoryInput::OptimizerInput &opt = problem.optimizerInput;
  opt.optimizerOptions = {{"tol", "1e-8"}};
  opt.iterationCallback = makeCallback(std::move(log), "iterations");
  for (const ModelHandleToken &m : models) {
    // This local record holds a share only until the end of the pass. The two stored copies
    // remain, so a model ends up with two shares in the problem plus the one in its token.
    FactoryInput::IntegratorMetaDataInput stage;
    stage.esoPtr = m.handle;
    stage.controls.resize(1);
    stage.controls[0].grids.resize(2);
    opt.integratorInput.metaDataInput.stages.push_back(stage);
    problem.integratorInput.metaDataInput.stages.push_back(stage);
    FactoryInput::OptimizerMetaDataInput optStage;
    optStage.constraints.resize(2);
    opt.optimizerMetaDataInput.stages.push_back(optStage);
    opt.optimizerMetaDataInput.treatObjective.push_back(true);
  }
  opt.integratorInput.integratorOptions = {{"absolute tolerance", "1e-7"}};
  problem.integratorInput.integratorOptions = {{"absolute tolerance", "1e-7"}};
  opt.optimizerMetaDataInput.constraints.resize(1);
  // The custom objective below goes into stages[0], which does not exist without a model.
  if (models.empty()) {
    return problem;
  }
  FactoryInput::CustomObjectiveInput &custom = opt.optimizerMetaDataInput.stages[0].customObjective;
  // The third element, 4, is read back after the moves to show that deeply nested data travelled
  // along.
  custom.parameterRequests.emplace_back("u", 0u, 4u);
  custom.stateRequests.emplace_back("x", std::vector<unsigned>{0u, 2u});
  custom.parameterPenaltyComponents.resize(1);
  custom.parameterPenaltyComponents[0].name = "p";
  custom.parameterPenaltyComponents[0].requests.emplace_back("u", 0u, 4u);
  custom.statePenaltyComponents.resize(1);
  return problem;
}

} // namespace

TEST(ProblemInputRecords, DefaultsOfTheOptimizerSide)
{
  // Declared without an initialiser, so the zeros below have to come from initial values that the
  // records supply themselves.
  const FactoryInput::OptimizerMetaDataInput meta;
  EXPECT_TRUE(meta.stages.empty());
  EXPECT_TRUE(meta.constraints.empty());
  EXPECT_EQ(meta.objective.esoIndex, 0u);
  EXPECT_EQ(meta.objective.lowerBound, 0.0);
  EXPECT_EQ(meta.objective.upperBound, 0.0);
  EXPECT_FALSE(meta.objective.lowerScaling.has_value() || meta.objective.upperScaling.has_value());
  EXPECT_EQ(meta.objective.timePoint, 0.0);
  EXPECT_EQ(meta.objective.lagrangeMultiplier, 0.0);
  EXPECT_TRUE(meta.objective.lagrangeMultiplierVector.empty());
  EXPECT_EQ(meta.objective.type, 0);
  EXPECT_FALSE(meta.objective.excludeZero);
  EXPECT_TRUE(meta.treatObjective.empty());
  EXPECT_EQ(meta.customObjective.originalObjectiveFactor, 1.0);
  EXPECT_EQ(meta.customObjective.parameterPenaltyFactor, 0.0);
  EXPECT_EQ(meta.customObjective.statePenaltyFactor, 0.0);
  EXPECT_FALSE(meta.customObjective.parameterPenalty);
  EXPECT_FALSE(meta.customObjective.statePenalty);
  EXPECT_TRUE(meta.customObjective.parameterRequests.empty());
  EXPECT_TRUE(meta.customObjective.stateRequests.empty());
  EXPECT_TRUE(meta.customObjective.parameterPenaltyComponents.empty());
  EXPECT_TRUE(meta.customObjective.statePenaltyComponents.empty());
  EXPECT_EQ(meta.maxStructureSteps, 0);
  EXPECT_FALSE(meta.createContinuousGrids);
  EXPECT_TRUE(meta.hasTotalEndTimeConstraint);
  EXPECT_EQ(meta.totalEndTimeLowerBound, 0.0);
  EXPECT_EQ(meta.totalEndTimeUpperBound, 0.0);
  EXPECT_EQ(meta.fixedDurationSum, 0.0);

  const FactoryInput::OptimizerInput opt;
  EXPECT_TRUE(opt.optimizerOptions.empty());
  EXPECT_EQ(opt.type, 0);
  EXPECT_EQ(opt.adaptationThreshold, 0.01);
  EXPECT_EQ(opt.intermConstraintViolationTolerance, 0.1);
  EXPECT_EQ(opt.numOfIntermPoints, 4);
  EXPECT_EQ(opt.adaptStrategy, 0);
  EXPECT_TRUE(opt.minimize);
  // An unset callback tests as false, so it can be checked before a call.
  EXPECT_FALSE(opt.iterationCallback);
  EXPECT_TRUE(opt.integratorInput.metaDataInput.stages.empty());

  const FactoryInput::ParameterPenaltyComponentInput component;
  EXPECT_FALSE(component.penalty);
  EXPECT_FALSE(FactoryInput::StatePenaltyComponentInput().penalty);
}

TEST(ProblemInputRecords, CopiedIterationCallbackKeepsItsOwnState)
{
  auto log = std::make_shared<CallLog>();
  // original is const, yet its callback can be called below and still advances its counter:
  // constness of the record does not reach the captured state.
  const ProblemInput original = makeProblemInput({}, log);
  const std::vector<RuvoOutput::StageOutput> stages(2);

  ProblemInput copy = original;
  copy.optimizerInput.iterationCallback(1.0, stages);
  copy.optimizerInput.iterationCallback(2.0, stages);
  original.optimizerInput.iterationCallback(3.0, stages);
  ProblemInput second = copy; // copied after two calls: counts on from 2
  second.optimizerInput.iterationCallback(4.0, stages);
  copy.optimizerInput.iterationCallback(5.0, stages);

  // Expected counters in call order are copy 1 and 2, original 1, second 3, copy 3. The last two
  // are both 3 because second and copy each went on from 2 separately.
  ASSERT_EQ(log->size(), 5u);
  EXPECT_EQ((*log)[0].counter, 1);
  EXPECT_EQ((*log)[1].counter, 2);
  EXPECT_EQ((*log)[2].counter, 1); // the source's counter did not advance
  EXPECT_EQ((*log)[3].counter, 3);
  EXPECT_EQ((*log)[4].counter, 3);
  for (const CallRecord &r : *log) {
    EXPECT_EQ(r.directory, "iterations");
  }
  EXPECT_EQ((*log)[0].objective, 3.0); // 1.0 plus the two stages it was handed
  // Each copy holds its own user input.
  EXPECT_NE((*log)[0].inputStages, (*log)[2].inputStages);
  // All three records live until the end of the test, so a freed buffer cannot be reused at the
  // same address and make distinct inputs look equal.
  EXPECT_NE((*log)[3].inputStages, (*log)[0].inputStages);
  // Entries 4 and 0 both come from copy, whose callable keeps its buffer between calls.
  EXPECT_EQ((*log)[4].inputStages, (*log)[0].inputStages);
}

TEST(ProblemInputRecords, CopyAssignmentOfTheCallback)
{
  auto log = std::make_shared<CallLog>();
  const std::vector<RuvoOutput::StageOutput> none;

  FactoryInput::OptimizerInput withCallback = makeProblemInput({}, log).optimizerInput;
  const FactoryInput::OptimizerInput empty;
  // Assigning from a record without a callback must drop the old callback and the "tol" option,
  // not merge them.
  withCallback = empty;
  EXPECT_FALSE(withCallback.iterationCallback);
  EXPECT_TRUE(withCallback.optimizerOptions.empty());

  FactoryInput::OptimizerInput target;
  FactoryInput::OptimizerInput source = makeProblemInput({}, log).optimizerInput;
  // This call brings the counter to 1 before the assignment, so target must record 2; a callable
  // reset by the assignment would record 1.
  source.iterationCallback(0.0, none);
  target = source;
  target.iterationCallback(0.0, none);
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[1].counter, 2);

  // Self-assignment changes nothing.
  FactoryInput::OptimizerInput &alias = target;
  // An assignment that cleared the destination before reading the source would lose the callback
  // and the option here.
  target = alias;
  target.iterationCallback(0.0, none);
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ((*log)[2].counter, 3);
  EXPECT_EQ(target.optimizerOptions.at("tol"), "1e-8");
  EXPECT_EQ(target.optimizerMetaDataInput.stages.size(), 0u);
}

TEST(ProblemInputRecords, MoveLeavesTheSourceEmptyAndUseCountsUnchanged)
{
  std::vector<ModelHandleToken> models = {makeModelHandleToken(), makeModelHandleToken()};
  auto log = std::make_shared<CallLog>();
  ProblemInput source = makeProblemInput(models, log);
  // Drop the tokens' own shares, so that the counts below come from the record alone.
  for (ModelHandleToken &m : models) {
    m.handle.reset();
  }
  const std::vector<long> counts = {
      source.optimizerInput.integratorInput.metaDataInput.stages[0].esoPtr.use_count(),
      source.optimizerInput.integratorInput.metaDataInput.stages[1].esoPtr.use_count()};
  ASSERT_EQ(counts, (std::vector<long>{2, 2})); // held by both integrator inputs
  // Taken after counts, so model 0 has one share more from here on, 3 instead of 2. Model 1 has no
  // probe and stays at 2.
  const std::shared_ptr<GenericEso> probe0 = source.integratorInput.metaDataInput.stages[0].esoPtr;

  // Requires empty members, which is stricter than the valid but unspecified state many library
  // types promise after a move.
  auto expectEmpty = [](const ProblemInput &p) {
    EXPECT_TRUE(p.optimizerInput.optimizerOptions.empty());
    EXPECT_FALSE(p.optimizerInput.iterationCallback);
    EXPECT_TRUE(p.optimizerInput.integratorInput.integratorOptions.empty());
    EXPECT_TRUE(p.optimizerInput.integratorInput.metaDataInput.stages.empty());
    EXPECT_TRUE(p.optimizerInput.optimizerMetaDataInput.stages.empty());
    EXPECT_TRUE(p.optimizerInput.optimizerMetaDataInput.constraints.empty());
    EXPECT_TRUE(p.optimizerInput.optimizerMetaDataInput.treatObjective.empty());
    EXPECT_TRUE(p.integratorInput.integratorOptions.empty());
    EXPECT_TRUE(p.integratorInput.metaDataInput.stages.empty());
  };
  // ASSERT_EQ inside a lambda leaves only the lambda: it guards the indexing that follows, while
  // the test body continues.
  auto expectHolds = [&](const ProblemInput &p) {
    ASSERT_EQ(p.integratorInput.metaDataInput.stages.size(), 2u);
    ASSERT_EQ(p.optimizerInput.integratorInput.metaDataInput.stages.size(), 2u);
    EXPECT_TRUE(sameOwner(p.integratorInput.metaDataInput.stages[0].esoPtr, probe0));
    EXPECT_EQ(p.integratorInput.metaDataInput.stages[0].esoPtr.use_count(), counts[0] + 1);
    EXPECT_EQ(p.optimizerInput.integratorInput.metaDataInput.stages[1].esoPtr.use_count(), counts[1]);
    EXPECT_TRUE(p.optimizerInput.iterationCallback);
    EXPECT_EQ(p.optimizerInput.optimizerMetaDataInput.treatObjective.size(), 2u);
    EXPECT_EQ(std::get<2>(p.optimizerInput.optimizerMetaDataInput.stages[0].customObjective.parameterRequests[0]),
              4u);
  };

  ProblemInput moved(std::move(source));
  expectEmpty(source);
  expectHolds(moved);

  // The target already has options, a callback and a constraint, so the move assignment has to
  // replace contents and not just fill an empty record.
  ProblemInput target = makeProblemInput({}, log);
  target = std::move(moved);
  expectEmpty(moved);
  expectHolds(target);
  // The shares passed from record to record without ever reaching zero, so neither model was
  // released.
  EXPECT_FALSE(*models[0].released);
  EXPECT_FALSE(*models[1].released);

  // The moved-from record stays usable.
  moved.optimizerInput.optimizerOptions["a"] = "b";
  moved = target;
  // Copying target back adds one share per integrator input: 2 + 2 = 4 for model 1.
  EXPECT_EQ(target.optimizerInput.integratorInput.metaDataInput.stages[1].esoPtr.use_count(), counts[1] + 2);
}
