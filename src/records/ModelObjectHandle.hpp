#pragma once

// The model-object slot of an input stage: a shared pointer that one thread may write (the input
// conversion stores the model it created) while other threads copy or read the record. Every read
// and write of the pointer takes the slot's own lock, so neither tears; the model object itself is
// not guarded here (a run takes the objects it uses, see model/RunModels.hpp).

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

class GenericEso;

class ModelObjectHandle
{
public:
  using Pointer = std::shared_ptr<GenericEso>;

  ModelObjectHandle() = default;
  ModelObjectHandle(Pointer model) : m_model(std::move(model)) {}
  ModelObjectHandle(std::nullptr_t) {}
  // A copy shares the model object.
  ModelObjectHandle(const ModelObjectHandle& other) : m_model(other.load()) {}
  // A move hands the model object over and leaves the source empty.
  ModelObjectHandle(ModelObjectHandle&& other) noexcept : m_model(other.take()) {}
  ModelObjectHandle& operator=(const ModelObjectHandle& other)
  {
    if (this != &other) {
      store(other.load());
    }
    return *this;
  }
  ModelObjectHandle& operator=(ModelObjectHandle&& other) noexcept
  {
    if (this != &other) {
      store(other.take());
    }
    return *this;
  }
  ModelObjectHandle& operator=(Pointer model)
  {
    store(std::move(model));
    return *this;
  }
  ModelObjectHandle& operator=(std::nullptr_t)
  {
    store(nullptr);
    return *this;
  }

  Pointer load() const
  {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_model;
  }
  // The previous object is released after the lock is given back.
  void store(Pointer model)
  {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_model.swap(model);
    }
  }
  void reset() { store(nullptr); }

  operator Pointer() const { return load(); }
  explicit operator bool() const { return load() != nullptr; }
  // The returned pointer keeps the object alive until the end of the full expression.
  Pointer operator->() const { return load(); }
  GenericEso* get() const { return load().get(); }
  long use_count() const
  {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_model.use_count();
  }
  template <class Other>
  bool owner_before(const Other& other) const
  {
    return load().owner_before(other);
  }
  bool owner_before(const ModelObjectHandle& other) const { return load().owner_before(other.load()); }

  friend bool operator==(const ModelObjectHandle& handle, const Pointer& model) { return handle.get() == model.get(); }
  friend bool operator==(const ModelObjectHandle& handle, std::nullptr_t) { return handle.get() == nullptr; }
  friend bool operator==(const ModelObjectHandle& a, const ModelObjectHandle& b) { return a.get() == b.get(); }

private:
  Pointer take() noexcept
  {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::move(m_model);
  }

  mutable std::mutex m_lock;
  Pointer m_model;
};
