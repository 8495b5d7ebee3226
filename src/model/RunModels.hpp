#pragma once

// The model objects of one run. A model object keeps the point it was last given and its work
// buffers, so it serves one run at a time. A run takes every object it works on for itself, until
// its RunModels goes (when the run returns, also by an exception); a run that meets an object that
// another run has taken works on an instance of its own instead (GenericEso::newInstance), which
// then stands for that object in every later request of the run. A model that cannot make another
// instance is waited for until the run that has it lets it go.
//
// What a run takes is the object's model instance (GenericEso::modelInstance): objects that share
// one instance (those of an FMU that can be instantiated only once per process) serve one run at a
// time, and a run that has the instance through one of them uses the others as well. A run waits
// only for a run that does not wait for it in turn: the request that would make runs wait for each
// other throws instead.

#include <cstddef>
#include <memory>
#include <vector>

class GenericEso;

class RunModels
{
public:
  RunModels() = default;
  // Gives back every object this run took; the instances made for it go with it.
  ~RunModels();
  RunModels(const RunModels&) = delete;
  RunModels& operator=(const RunModels&) = delete;

  // The object this run works on in place of `model`: `model` itself when no other run has it,
  // else this run's instance of the same model. The same object for every request of the same
  // model object; empty for an empty pointer. Exceptions of the instance making pass on, and then
  // nothing is taken; a std::runtime_error when this run would wait for a run that waits for it.
  std::shared_ptr<GenericEso> use(const std::shared_ptr<GenericEso>& model);

  // How many instances were made for this run because their objects were taken by other runs.
  std::size_t ownInstances() const;

private:
  struct Entry
  {
    const GenericEso* requested = nullptr;
    std::shared_ptr<GenericEso> used;
    const void* instance = nullptr; // used->modelInstance()
    bool ownInstance = false;
  };
  std::vector<Entry> m_entries;
};

// Whether a run has taken the object's model instance at this moment.
bool isTakenByRun(const GenericEso& model);
