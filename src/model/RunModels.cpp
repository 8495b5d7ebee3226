#include "model/RunModels.hpp"

#include "model/GenericEso.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace
{
// The model instances that runs have taken, process-wide, with the run that has each, and the
// instance each waiting run waits for.
struct TakenObjects
{
  std::mutex lock;
  std::condition_variable released;
  std::unordered_map<const void*, const RunModels*> holders;
  std::unordered_map<const RunModels*, const void*> waiting;
};

TakenObjects& takenObjects()
{
  static TakenObjects taken;
  return taken;
}

// Whether the run that has `instance` waits, itself or through the runs it waits for, for `run`.
bool waitsFor(const TakenObjects& taken, const void* instance, const RunModels* run)
{
  for (std::size_t step = 0; step <= taken.waiting.size(); ++step) {
    const auto holder = taken.holders.find(instance);
    if (holder == taken.holders.end()) {
      return false;
    }
    if (holder->second == run) {
      return true;
    }
    const auto awaited = taken.waiting.find(holder->second);
    if (awaited == taken.waiting.end()) {
      return false;
    }
    instance = awaited->second;
  }
  return false;
}
} // namespace

RunModels::~RunModels()
{
  TakenObjects& taken = takenObjects();
  {
    std::lock_guard<std::mutex> guard(taken.lock);
    for (const Entry& entry : m_entries) {
      const auto holder = taken.holders.find(entry.instance);
      if (holder != taken.holders.end() && holder->second == this) {
        taken.holders.erase(holder);
      }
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
  const void* instance = model->modelInstance();
  TakenObjects& taken = takenObjects();
  {
    std::lock_guard<std::mutex> guard(taken.lock);
    // An instance that this run has through another object serves this one too.
    const auto [holder, isNew] = taken.holders.try_emplace(instance, this);
    if (isNew || holder->second == this) {
      m_entries.push_back({model.get(), model, instance, false});
      return model;
    }
  }
  // Made without the lock: the other run goes on with the object meanwhile.
  std::shared_ptr<GenericEso> own = model->newInstance();
  std::unique_lock<std::mutex> guard(taken.lock);
  if (own) {
    const void* ownInstance = own->modelInstance();
    taken.holders.emplace(ownInstance, this);
    m_entries.push_back({model.get(), own, ownInstance, true});
    return own;
  }
  // A run waits only for a run that does not wait for it: the run that would close a cycle fails.
  while (taken.holders.count(instance) != 0) {
    if (waitsFor(taken, instance, this)) {
      throw std::runtime_error("RuVO: the model '" + model->getModel() +
                               "' is used by another run, which waits for a model that this run uses; the runs "
                               "would wait for each other for good, so this one ends.");
    }
    taken.waiting[this] = instance;
    taken.released.wait(guard);
    taken.waiting.erase(this);
  }
  taken.holders.emplace(instance, this);
  m_entries.push_back({model.get(), model, instance, false});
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
  return taken.holders.count(model.modelInstance()) != 0;
}
