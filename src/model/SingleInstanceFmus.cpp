/*
 * Keeps a process-wide table, under one mutex, of the binaries whose single instance is claimed.
 * claim() adds an entry or throws Taken, and the end of the Claim removes the entry unless it was
 * abandoned. loader() builds an FMILoader and, on Taken, waits until it can share the holder's
 * loader, must refuse, or finds the entry gone and builds again. A thread-local pointer tells a
 * claim that it is made inside loader().
 */
#include "model/SingleInstanceFmus.hpp"

#include "model/FMILoader.hpp"
#include "model/FmuExtraction.hpp"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

namespace SingleInstanceFmus
{
namespace
{
struct Holder
{
  std::string folder;
  std::string marker;
  // Claimed by loader(): the loader is published once it is complete.
  bool shared = false;
  // Weak, so that the table does not keep the instance alive. It is empty before publication and
  // again once the last owner has gone.
  std::weak_ptr<FMILoader> loader;
  bool abandoned = false;
};

struct Registry
{
  // Guards the map and the fields of every Holder in it.
  std::mutex lock;
  std::condition_variable changed;
  std::map<Binary, Holder> holders;
};

// Never destroyed: loaders may outlive the static objects of the process.
Registry& registry()
{
  static Registry* const r = new Registry();
  return *r;
}

// The loader() call in progress on this thread, which its claim tells the binary.
struct Sharing
{
  bool claimed = false;
  Binary binary{};
};
thread_local Sharing* t_sharing = nullptr;

// Clears the pointer also when the loader's constructor throws, so a later claim on this thread
// does not write to a Sharing that is gone.
class SharingScope
{
public:
  explicit SharingScope(Sharing& sharing) { t_sharing = &sharing; }
  ~SharingScope() { t_sharing = nullptr; }
  SharingScope(const SharingScope&) = delete;
  SharingScope& operator=(const SharingScope&) = delete;
};

std::string canonicalFolder(const std::string& folder)
{
  // With the error code this reports failure without throwing; the folder then stays as it was
  // given.
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(folder, ec);
  return ec ? folder : canonical.string();
}

// Whether the FMU in folder, unpacked from the archive of marker, is the holder's: the same folder,
// or an archive of the same bytes.
bool sameFmu(const Holder& holder, const std::string& folder, const std::string& marker)
{
  // Two empty markers must not match: they stand for FMUs given as folders, which only the folder
  // can identify.
  return holder.folder == folder || (!marker.empty() && holder.marker == marker);
}

std::string takenText(const std::string& folder, const std::string& marker, const Holder& holder)
{
  const std::string text = "RuVO FMI Loader: the FMU '" + folder + "' can be instantiated only once per process, and ";
  if (holder.abandoned) {
    return text + "its instance was left in the process after a fatal error.";
  }
  if (!sameFmu(holder, folder, marker)) {
    return text + "the FMU '" + holder.folder + "', whose binary has the same bytes, holds that instance.";
  }
  if (!holder.shared) {
    return text + "its instance is held by a loader that shares it with no model object.";
  }
  return text + "the process holds its instance already.";
}
} // namespace

Claim::~Claim() { giveBack(); }

Claim::Claim(Claim&& other) noexcept : m_binary(std::move(other.m_binary)), m_held(other.m_held) { other.m_held = false; }

Claim& Claim::operator=(Claim&& other) noexcept
{
  // Without this test, assigning a claim to itself would give its instance back.
  if (this != &other) {
    giveBack();
    m_binary = std::move(other.m_binary);
    m_held = other.m_held;
    other.m_held = false;
  }
  return *this;
}

void Claim::giveBack() noexcept
{
  if (!m_held) {
    return;
  }
  m_held = false;
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    const auto it = r.holders.find(m_binary);
    // An abandoned entry stays, so every later claim of the binary still meets it.
    if (it != r.holders.end() && !it->second.abandoned) {
      r.holders.erase(it);
    }
  }
  r.changed.notify_all();
}

void Claim::abandon()
{
  if (!m_held) {
    return;
  }
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    const auto it = r.holders.find(m_binary);
    if (it != r.holders.end()) {
      // m_held stays true; the later giveBack finds the flag and leaves the entry alone.
      it->second.abandoned = true;
    }
  }
  r.changed.notify_all();
}

Claim claim(const std::string& binaryPath, const std::string& folder, const std::string& marker)
{
  // The digest and the canonical folder are worked out before the lock is taken, so other threads
  // are not held up by file access.
  const Binary binary = FmuExtraction::digestOf(binaryPath).sha256;
  const std::string canonical = canonicalFolder(folder);
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto [it, isNew] = r.holders.try_emplace(binary);
  if (!isNew) {
    throw Taken(takenText(canonical, marker, it->second), binary, canonical, marker);
  }
  it->second.folder = canonical;
  it->second.marker = marker;
  it->second.shared = t_sharing != nullptr;
  if (t_sharing != nullptr) {
    t_sharing->claimed = true;
    t_sharing->binary = binary;
  }
  Claim made;
  made.m_binary = binary;
  made.m_held = true;
  return made;
}

std::shared_ptr<FMILoader> loader(const std::string& path, double relativeTolerance, const std::string& extractionMarker)
{
  Registry& r = registry();
  for (;;) {
    Sharing sharing;
    std::shared_ptr<FMILoader> made;
    try {
      const SharingScope scope(sharing);
      // Runs without the registry lock, because claim() takes that lock itself and std::mutex is
      // not recursive.
      made = std::make_shared<FMILoader>(path, relativeTolerance, extractionMarker);
    } catch (const Taken& taken) {
      std::unique_lock<std::mutex> guard(r.lock);
      // The holder may still be being made, or be going: wait until it is complete or gone.
      for (auto it = r.holders.find(taken.binary()); it != r.holders.end(); it = r.holders.find(taken.binary())) {
        const Holder& holder = it->second;
        if (holder.abandoned || !holder.shared || !sameFmu(holder, taken.folder(), taken.marker())) {
          // Worded anew from the present holder, which may have changed since the caught exception
          // was made.
          throw Taken(takenText(taken.folder(), taken.marker(), holder), taken.binary(), taken.folder(), taken.marker());
        }
        // Empty while the holder's loader is still being built, or is going but has not yet given
        // its claim back. In both cases a notification follows.
        if (std::shared_ptr<FMILoader> held = holder.loader.lock()) {
          return held;
        }
        r.changed.wait(guard);
      }
      continue; // given back: instantiate afresh
    }
    // Without a claim there is no entry to publish in, and the new loader belongs to the caller
    // alone.
    if (sharing.claimed) {
      {
        std::lock_guard<std::mutex> guard(r.lock);
        r.holders[sharing.binary].loader = made;
      }
      // Wakes the threads that met Taken while this loader was being built; they can now share it.
      r.changed.notify_all();
    }
    return made;
  }
}
} // namespace SingleInstanceFmus
