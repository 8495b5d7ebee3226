// The model objects of a run (RunModels): a run takes the objects it uses until it ends; a run that
// meets an object another run has taken works on an instance of its own, and waits for a model that
// makes no instances.
#include "model/RunModels.hpp"

#include "model/KelmGenericEso.hpp"

#include "KelmFixtures.hpp"
#include "StructureOnlyEso.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

namespace run_models_test
{
namespace
{
std::shared_ptr<GenericEso> decay()
{
  return std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("decay"));
}

// A model that makes no instances of itself (the interface's default).
std::shared_ptr<GenericEso> singleModel()
{
  return std::make_shared<StructureOnlyEso>(1, 0, std::vector<int>{0}, std::vector<std::string>{"x"});
}

class FailingInstances : public StructureOnlyEso
{
public:
  FailingInstances() : StructureOnlyEso(1, 0, {0}, {"x"}) {}
  std::shared_ptr<GenericEso> newInstance() const override { throw std::runtime_error("no instance today"); }
};
} // namespace

TEST(RunModels, AFreeObjectIsTheRunsOwnUntilTheRunEnds)
{
  const std::shared_ptr<GenericEso> model = decay();
  {
    RunModels run;
    EXPECT_EQ(run.use(nullptr), nullptr);
    EXPECT_EQ(run.use(model), model);
    EXPECT_TRUE(isTakenByRun(*model));
    EXPECT_EQ(run.use(model), model) << "a second request of the same run";
    EXPECT_EQ(run.ownInstances(), 0u);
  }
  EXPECT_FALSE(isTakenByRun(*model));
}

TEST(RunModels, AnObjectAnotherRunHasTakenIsReplacedByAnInstanceOfTheRunsOwn)
{
  const std::shared_ptr<GenericEso> model = decay();
  auto first = std::make_unique<RunModels>();
  ASSERT_EQ(first->use(model), model);
  std::weak_ptr<GenericEso> gone;
  {
    RunModels second;
    const std::shared_ptr<GenericEso> own = second.use(model);
    ASSERT_TRUE(own);
    EXPECT_NE(own, model);
    EXPECT_EQ(typeid(*own), typeid(*model));
    EXPECT_EQ(own->getModel(), model->getModel());
    EXPECT_EQ(second.use(model), own) << "the instance stands for the object in the whole run";
    EXPECT_EQ(second.use(own), own);
    EXPECT_EQ(second.ownInstances(), 1u);
    EXPECT_TRUE(isTakenByRun(*own));
    gone = own;
  }
  EXPECT_TRUE(gone.expired()) << "the instance goes with its run";
  EXPECT_TRUE(isTakenByRun(*model)) << "the first run still has the object";
  first.reset();
  EXPECT_FALSE(isTakenByRun(*model));
  RunModels third;
  EXPECT_EQ(third.use(model), model) << "given back, the object serves the next run itself";
}

TEST(RunModels, RunsStartingTogetherShareNoObject)
{
  const std::shared_ptr<GenericEso> model = decay();
  constexpr int runs = 8;
  std::vector<std::shared_ptr<GenericEso>> used(runs);
  std::barrier start(runs);
  std::barrier done(runs);
  std::vector<std::thread> threads;
  for (int k = 0; k < runs; ++k) {
    threads.emplace_back([&, k] {
      RunModels run;
      start.arrive_and_wait();
      used[k] = run.use(model);
      // Every run still holds its objects when the others ask.
      done.arrive_and_wait();
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  std::set<GenericEso*> distinct;
  int originals = 0;
  for (const auto& m : used) {
    ASSERT_TRUE(m);
    distinct.insert(m.get());
    originals += m == model ? 1 : 0;
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(runs));
  EXPECT_EQ(originals, 1);
  EXPECT_FALSE(isTakenByRun(*model));
}

TEST(RunModels, AModelWithoutInstancesIsWaitedFor)
{
  const std::shared_ptr<GenericEso> model = singleModel();
  auto first = std::make_unique<RunModels>();
  first->use(model);
  std::atomic<bool> served{false};
  std::shared_ptr<GenericEso> seen;
  std::thread second([&] {
    RunModels run;
    seen = run.use(model);
    served = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(served) << "the second run waits while the first has the object";
  first.reset();
  second.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(seen, model);
  EXPECT_FALSE(isTakenByRun(*model));
}

TEST(RunModels, AFailedInstanceTakesNothing)
{
  const std::shared_ptr<GenericEso> model = std::make_shared<FailingInstances>();
  RunModels first;
  first.use(model);
  {
    RunModels second;
    EXPECT_THROW(second.use(model), std::runtime_error);
    EXPECT_EQ(second.ownInstances(), 0u);
  }
  EXPECT_TRUE(isTakenByRun(*model)) << "the failed run gave back nothing it did not have";
}

} // namespace run_models_test
