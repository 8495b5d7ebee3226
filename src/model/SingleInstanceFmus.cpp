#include "model/SingleInstanceFmus.hpp"

#include "model/FMILoader.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <sys/stat.h>

namespace SingleInstanceFmus
{
namespace
{
struct Holder
{
  std::string folder;
  // Claimed by loader(): the loader is published once it is complete.
  bool shared = false;
  std::weak_ptr<FMILoader> loader;
  bool abandoned = false;
};

struct Registry
{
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
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(folder, ec);
  return ec ? folder : canonical.string();
}

std::string takenText(const std::string& folder, const Holder& holder)
{
  const std::string text = "RuVO FMI Loader: the FMU '" + folder + "' can be instantiated only once per process, and ";
  if (holder.abandoned) {
    return text + "its instance was left in the process after a fatal error.";
  }
  if (holder.folder != folder) {
    return text + "the FMU '" + holder.folder + "', whose binary is the same file, holds that instance.";
  }
  if (!holder.shared) {
    return text + "its instance is held by a loader that shares it with no model object.";
  }
  return text + "the process holds its instance already.";
}
} // namespace

Claim::~Claim() { giveBack(); }

Claim::Claim(Claim&& other) noexcept : m_binary(other.m_binary), m_held(other.m_held) { other.m_held = false; }

Claim& Claim::operator=(Claim&& other) noexcept
{
  if (this != &other) {
    giveBack();
    m_binary = other.m_binary;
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
      it->second.abandoned = true;
    }
  }
  r.changed.notify_all();
}

Claim claim(const std::string& binaryPath, const std::string& folder)
{
  struct stat st {};
  if (::stat(binaryPath.c_str(), &st) != 0) {
    throw std::runtime_error("RuVO FMI Loader: Could not examine the binary '" + binaryPath + "' (" +
                             std::strerror(errno) + ").");
  }
  const Binary binary{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
  const std::string canonical = canonicalFolder(folder);
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto [it, isNew] = r.holders.try_emplace(binary);
  if (!isNew) {
    throw Taken(takenText(canonical, it->second), binary, canonical);
  }
  it->second.folder = canonical;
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
      made = std::make_shared<FMILoader>(path, relativeTolerance, extractionMarker);
    } catch (const Taken& taken) {
      std::unique_lock<std::mutex> guard(r.lock);
      // The holder may still be being made, or be going: wait until it is complete or gone.
      for (auto it = r.holders.find(taken.binary()); it != r.holders.end(); it = r.holders.find(taken.binary())) {
        const Holder& holder = it->second;
        if (holder.abandoned || !holder.shared || holder.folder != taken.folder()) {
          throw Taken(takenText(taken.folder(), holder), taken.binary(), taken.folder());
        }
        if (std::shared_ptr<FMILoader> held = holder.loader.lock()) {
          return held;
        }
        r.changed.wait(guard);
      }
      continue; // given back: instantiate afresh
    }
    if (sharing.claimed) {
      {
        std::lock_guard<std::mutex> guard(r.lock);
        r.holders[sharing.binary].loader = made;
      }
      r.changed.notify_all();
    }
    return made;
  }
}
} // namespace SingleInstanceFmus
