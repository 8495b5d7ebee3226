#include "model/RunModels.hpp"

#include "model/GenericEso.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace
{
// The objects that runs have taken, process-wide.
struct TakenObjects
{
  std::mutex lock;
  std::condition_variable released;
  std::unordered_set<const GenericEso*> objects;
};

TakenObjects& takenObjects()
{
  static TakenObjects taken;
  return taken;
}
} // namespace

RunModels::~RunModels()
{
  TakenObjects& taken = takenObjects();
  {
    std::lock_guard<std::mutex> guard(taken.lock);
    for (const Entry& entry : m_entries) {
      taken.objects.erase(entry.used.get());
    }
  }
  taken.released.notify_all();
  // The objects themselves go after the lock is given back: an FMU instance frees itself.
}

std::shared_ptr<GenericEso> RunModels::use(const std::shared_ptr<GenericEso>& model)
{
  if (!model) {
    return nullptr;
  }
  for (const Entry& entry : m_entries) {
    if (entry.requested == model.get() || entry.used == model) {
      return entry.used;
    }
  }
  // Room for the entry first: once an object is taken, recording it cannot fail.
  m_entries.reserve(m_entries.size() + 1);
  TakenObjects& taken = takenObjects();
  {
    std::lock_guard<std::mutex> guard(taken.lock);
    if (taken.objects.insert(model.get()).second) {
      m_entries.push_back({model.get(), model, false});
      return model;
    }
  }
  // Made without the lock: the other run goes on with the object meanwhile.
  std::shared_ptr<GenericEso> own = model->newInstance();
  std::unique_lock<std::mutex> guard(taken.lock);
  if (own) {
    taken.objects.insert(own.get());
    m_entries.push_back({model.get(), own, true});
    return own;
  }
  taken.released.wait(guard, [&] { return taken.objects.count(model.get()) == 0; });
  taken.objects.insert(model.get());
  m_entries.push_back({model.get(), model, false});
  return model;
}

std::size_t RunModels::ownInstances() const
{
  return static_cast<std::size_t>(
      std::count_if(m_entries.begin(), m_entries.end(), [](const Entry& entry) { return entry.ownInstance; }));
}

bool isTakenByRun(const GenericEso& model)
{
  TakenObjects& taken = takenObjects();
  std::lock_guard<std::mutex> guard(taken.lock);
  return taken.objects.count(&model) != 0;
}
