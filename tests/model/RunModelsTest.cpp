// The model objects of a run (RunModels): a run takes the objects it uses until it ends; a run that
// meets an object another run has taken works on an instance of its own, and waits for a model that
// makes no instances, but not for a run that waits for it. Objects on one model instance are taken
// together.
#include "model/RunModels.hpp"

#include "model/KelmGenericEso.hpp"

#include "KelmFixtures.hpp"
#include "StructureOnlyEso.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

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

// Objects that evaluate on one shared instance and make no instances of themselves, as those of an
// FMU that can be instantiated only once per process.
class OnSharedInstance : public StructureOnlyEso
{
public:
  explicit OnSharedInstance(const void* instance) : StructureOnlyEso(1, 0, {0}, {"x"}), m_instance(instance) {}
  const void* modelInstance() const override { return m_instance; }

private:
  const void* m_instance;
};

// Ends the process with a failure unless the scope ends within the given time, so that runs that
// wait for each other for good fail the test instead of holding it.
class Watchdog
{
public:
  explicit Watchdog(std::chrono::seconds limit)
      : m_thread([this, limit] {
          std::unique_lock<std::mutex> guard(m_lock);
          if (!m_ended.wait_for(guard, limit, [this] { return m_done; })) {
            std::fprintf(stderr, "The runs still wait for each other after %lld s.\n",
                         static_cast<long long>(limit.count()));
            std::_Exit(1);
          }
        })
  {
  }
  ~Watchdog()
  {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_done = true;
    }
    m_ended.notify_all();
    m_thread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

private:
  std::mutex m_lock;
  std::condition_variable m_ended;
  bool m_done = false;
  std::thread m_thread;
};

// Whether thread `tid` of this process sleeps in a futex wait, where a blocked
// std::condition_variable or std::mutex sleeps: its state in /proc/self/task/<tid>/stat is 'S' and
// its system call in .../syscall is futex (the state alone where that file cannot be read). Reads
// into buffers on the stack: the caller polls without allocating, so it takes no lock the thread
// might wait for.
bool sleepsInFutexWait(pid_t tid)
{
  char path[64];
  char text[512];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const auto readInto = [&text](const char* name) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    text[n > 0 ? n : 0] = '\0';
    return n > 0;
  };
  if (!readInto(path)) {
    return false;
  }
  // The state follows the command name in parentheses, which may hold spaces and parentheses.
  const char* name = std::strrchr(text, ')');
  if (name == nullptr || name[1] != ' ' || name[2] != 'S') {
    return false;
  }
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  if (!readInto(path)) {
    return true;
  }
  return std::strtol(text, nullptr, 10) == SYS_futex;
}

// What a second run, on a thread of its own, is given for each request while `first` has its
// objects: the second run is seen asleep in its last request, not served, before `first` ends, and
// is served once it has ended. Nothing is timed: the test waits until the second run is served (a
// run that does not wait fails) or sleeps in its last request (a run that waits).
using Models = std::vector<std::shared_ptr<GenericEso>>;
Models servedOnceTheFirstRunEnds(std::unique_ptr<RunModels> first, const Models& requests)
{
  std::atomic<pid_t> tid{0};
  std::atomic<std::size_t> requested{0};
  std::atomic<bool> served{false};
  Models seen;
  std::thread second([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    RunModels run;
    for (const std::shared_ptr<GenericEso>& model : requests) {
      ++requested;
      seen.push_back(run.use(model));
    }
    served = true;
  });
  while (!served && !(requested == requests.size() && sleepsInFutexWait(tid))) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(served) << "the second run waits while the first has the object";
  first.reset();
  second.join();
  EXPECT_TRUE(served);
  return seen;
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
  EXPECT_EQ(servedOnceTheFirstRunEnds(std::move(first), {model}), Models{model});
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

TEST(RunModels, ObjectsOnOneInstanceServeOneRunAtATimeAndAllOfItsRequests)
{
  const int instance = 0;
  const std::shared_ptr<GenericEso> a = std::make_shared<OnSharedInstance>(&instance);
  const std::shared_ptr<GenericEso> b = std::make_shared<OnSharedInstance>(&instance);
  const std::shared_ptr<GenericEso> elsewhere = singleModel();
  auto first = std::make_unique<RunModels>();
  ASSERT_EQ(first->use(a), a);
  EXPECT_TRUE(isTakenByRun(*b)) << "the instance is taken, through whichever object";
  EXPECT_EQ(first->use(b), b) << "the run that has the instance uses every object on it, at once";
  EXPECT_EQ(first->ownInstances(), 0u);
  EXPECT_EQ(servedOnceTheFirstRunEnds(std::move(first), {elsewhere, b}), (Models{elsewhere, b}));
  EXPECT_FALSE(isTakenByRun(*a));
}

TEST(RunModels, RunsThatWouldWaitForEachOtherDoNotWait)
{
  // Each run has one model and then asks for the other's: the one that would close the circle
  // throws, and the other is served when that run has ended.
  const std::shared_ptr<GenericEso> models[2] = {singleModel(), singleModel()};
  const Watchdog watchdog(std::chrono::seconds(60));
  std::barrier bothHaveTheirs(2);
  std::shared_ptr<GenericEso> seen[2];
  std::string thrown[2];
  std::vector<std::thread> runs;
  for (int k = 0; k < 2; ++k) {
    runs.emplace_back([&, k] {
      RunModels run;
      run.use(models[k]);
      bothHaveTheirs.arrive_and_wait();
      try {
        seen[k] = run.use(models[1 - k]);
      } catch (const std::runtime_error& e) {
        thrown[k] = e.what();
      }
    });
  }
  for (std::thread& t : runs) {
    t.join();
  }
  const int failed = thrown[0].empty() ? 1 : 0;
  EXPECT_TRUE(thrown[1 - failed].empty());
  EXPECT_EQ(seen[1 - failed], models[failed]);
  EXPECT_EQ(seen[failed], nullptr);
  EXPECT_EQ(thrown[failed], "RuVO: the model 'structure' is used by another run, which waits for a model that this "
                            "run uses; the runs would wait for each other for good, so this one ends.");
  EXPECT_FALSE(isTakenByRun(*models[0]));
  EXPECT_FALSE(isTakenByRun(*models[1]));
}

} // namespace run_models_test
