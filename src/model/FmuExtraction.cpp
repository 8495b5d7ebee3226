#include "model/FmuExtraction.hpp"

#include "foundation/Sha256.hpp"
#include "model/FMILoader.hpp"

#include <cerrno>
#include <ctime>
#include <iomanip>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace FmuExtraction
{

namespace
{

const char* kExtractionMarkerName = ".ruvo_fmu_extraction_complete";

// A file whose last change lies this far back has a later change show in its change time, even
// on file systems that keep times in whole seconds or in steps of two seconds.
constexpr std::int64_t kSettledSeconds = 2;

FileIdentity identityFromStat(const struct stat& st)
{
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modifiedSeconds = st.st_mtim.tv_sec;
  id.modifiedNanoseconds = st.st_mtim.tv_nsec;
  id.changedSeconds = st.st_ctim.tv_sec;
  id.changedNanoseconds = st.st_ctim.tv_nsec;
  return id;
}

bool settledAt(const FileIdentity& id, const timespec& now)
{
  auto before = [&](std::int64_t seconds, long nanoseconds) {
    return seconds + kSettledSeconds < now.tv_sec ||
           (seconds + kSettledSeconds == now.tv_sec && nanoseconds <= now.tv_nsec);
  };
  return before(id.changedSeconds, id.changedNanoseconds) && before(id.modifiedSeconds, id.modifiedNanoseconds);
}

struct FileDescriptor
{
  int fd;
  ~FileDescriptor()
  {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// Hands all n bytes to op (a read or write at an offset) unless it fails or ends early, resuming
// after interruptions by signals; the number of bytes moved.
template <class Op> size_t transferAll(Op op, size_t n)
{
  size_t done = 0;
  while (done < n) {
    const ssize_t moved = op(done);
    if (moved < 0 && errno == EINTR) {
      continue;
    }
    if (moved <= 0) {
      break;
    }
    done += static_cast<size_t>(moved);
  }
  return done;
}

// Digests of settled archives by resolved path, for the life of the process (never destroyed, so
// that loads during the process's exit still find it).
std::mutex g_digestsMutex;
auto* const g_digests = new std::unordered_map<std::string, ArchiveDigest>();

// A fresh, uniquely named directory beside base; empty on failure (errno tells why).
std::string makeUniqueDirectory(const std::string& base, const char* tag)
{
  std::string pattern = base + tag + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::string();
  }
  return pattern;
}

bool sameFolder(const std::string& path, dev_t device, ino_t inode)
{
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device && st.st_ino == inode;
}

// Whether name is stem + "_unzip_" + a hash text + ".tmp-" or ".stale-" + the six characters of
// mkdtemp.
bool isLeftoverName(const std::string& name, const std::string& stem)
{
  const std::string prefix = stem + "_unzip_";
  if (name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  size_t at = prefix.size();
  for (size_t k = 0; k < 16; ++k, ++at) {
    if (at >= name.size() || !((name[at] >= '0' && name[at] <= '9') || (name[at] >= 'a' && name[at] <= 'f'))) {
      return false;
    }
  }
  if (at >= name.size() || name[at++] != '_') {
    return false;
  }
  const size_t digits = at;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9') {
    ++at;
  }
  if (at == digits) {
    return false;
  }
  const std::string rest = name.substr(at);
  for (const char* tag : {".tmp-", ".stale-"}) {
    const std::string t = tag;
    if (rest.size() == t.size() + 6 && rest.compare(0, t.size(), t) == 0) {
      for (size_t k = t.size(); k < rest.size(); ++k) {
        const char c = rest[k];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

// Removes the folder at path if it is ours and no process holds its lock; the lock is held while
// it goes, so that a load that has just made it (LockedFolder) sees it taken and makes another.
void removeIfUnlocked(const std::string& path)
{
  FileDescriptor folder{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st {};
  if (folder.fd < 0 || ::fstat(folder.fd, &st) != 0 || st.st_uid != ::geteuid()) {
    return;
  }
  if (::flock(folder.fd, LOCK_EX | LOCK_NB) != 0) {
    return;
  }
  if (sameFolder(path, st.st_dev, st.st_ino)) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

// Held while a load judges and replaces what stands at an extraction folder: an exclusive lock
// on the folder beside it (the archive's), so that loads of one archive in this process and in
// others put their folders in place one at a time and none moves aside a complete folder that
// another has just put there while it is being read. Without a folder to lock (it cannot be
// opened), nothing is held.
struct PlacementLock
{
  explicit PlacementLock(const fs::path& dir)
      : parent{::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}
  {
    while (parent.fd >= 0 && ::flock(parent.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  FileDescriptor parent;
};

} // namespace

bool identityOf(const std::string& path, FileIdentity& identity)
{
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  identity = identityFromStat(st);
  return true;
}

ArchiveDigest readDigest(const std::string& path)
{
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat before {};
  if (file.fd < 0 || ::fstat(file.fd, &before) != 0) {
    throw std::runtime_error("RuVO FMI Loader: Could not open FMU for hashing: '" + path + "'.");
  }
  const auto size = static_cast<std::uintmax_t>(before.st_size);
  if (size > static_cast<std::uintmax_t>(std::numeric_limits<std::streamsize>::max())) {
    throw std::runtime_error("RuVO FMI Loader: FMU is too large to hash: '" + path + "'.");
  }
  FMILoader::StreamedStringHash hash(static_cast<std::uint64_t>(size));
  utils::Sha256 sha;
  std::vector<char> buffer(1048576, 0);
  std::uintmax_t total = 0;
  bool failed = false;
  while (true) {
    const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      failed = got < 0;
      break;
    }
    hash.add(buffer.data(), static_cast<size_t>(got));
    sha.add(buffer.data(), static_cast<size_t>(got));
    total += static_cast<std::uintmax_t>(got);
  }
  // Bytes that changed while they were read hash to nothing the file ever held.
  struct stat after {};
  if (failed || total != size || ::fstat(file.fd, &after) != 0 ||
      !(identityFromStat(after) == identityFromStat(before))) {
    throw std::runtime_error("RuVO FMI Loader: Error while hashing FMU: '" + path + "'.");
  }
  std::ostringstream text;
  text << std::hex << std::nouppercase << std::setw(16) << std::setfill('0') << hash.value() << std::dec << "_"
       << size;
  return ArchiveDigest{text.str(), utils::Sha256::hex(sha.finish()), identityFromStat(before)};
}

ArchiveDigest digestOf(const std::string& path)
{
  FileIdentity current;
  if (identityOf(path, current)) {
    std::lock_guard<std::mutex> lock(g_digestsMutex);
    const auto known = g_digests->find(path);
    if (known != g_digests->end() && known->second.identity == current) {
      return known->second;
    }
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  ArchiveDigest digest = readDigest(path);
  if (settledAt(digest.identity, now)) {
    std::lock_guard<std::mutex> lock(g_digestsMutex);
    (*g_digests)[path] = digest;
  }
  return digest;
}

std::string markerText(const ArchiveDigest& digest)
{
  return digest.hashText + "\nsha256 " + digest.sha256 + "\n";
}

bool isComplete(const fs::path& dir, const std::string& marker)
{
  // Non-blocking, so that a pipe in the marker's place is not waited on.
  FileDescriptor file{::open((dir / kExtractionMarkerName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != marker.size()) {
    return false;
  }
  std::string content(marker.size() + 1, '\0');
  const size_t total = transferAll(
      [&](size_t at) { return ::read(file.fd, content.data() + at, content.size() - at); }, content.size());
  if (total != marker.size() || content.compare(0, total, marker) != 0) {
    return false;
  }
  std::error_code ec;
  return fs::is_regular_file(fs::status(dir / "modelDescription.xml", ec)) && !ec;
}

bool writeMarker(const fs::path& dir, const std::string& marker)
{
  const fs::path path = dir / kExtractionMarkerName;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return false;
  }
  FileDescriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (file.fd < 0) {
    return false;
  }
  if (transferAll([&](size_t at) { return ::write(file.fd, marker.data() + at, marker.size() - at); },
                  marker.size()) != marker.size()) {
    return false;
  }
  const int fd = file.fd;
  file.fd = -1;
  return ::close(fd) == 0;
}

LockedFolder::LockedFolder(const std::string& base, const char* tag)
{
  // A folder that removeLeftovers took between its making and its locking is gone or going: make
  // another.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = makeUniqueDirectory(base, tag);
    if (path.empty()) {
      throw fs::filesystem_error("RuVO FMI Loader: Could not create a staging directory", fs::path(base),
                                 std::error_code(errno, std::generic_category()));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    struct stat st {};
    // A file system without locks leaves the folder unlocked: removeLeftovers cannot lock it
    // either, and so leaves it alone.
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (taken || ::fstat(fd, &st) != 0 || !sameFolder(path, st.st_dev, st.st_ino)) {
      ::close(fd);
      continue;
    }
    m_path = std::move(path);
    m_fd = fd;
    m_device = st.st_dev;
    m_inode = st.st_ino;
    return;
  }
  throw fs::filesystem_error("RuVO FMI Loader: Could not create a staging directory", fs::path(base),
                             std::make_error_code(std::errc::resource_unavailable_try_again));
}

LockedFolder::~LockedFolder() { ::close(m_fd); }

void removeLeftovers(const fs::path& parent, const std::string& stem)
{
  std::error_code ec;
  std::vector<std::string> leftovers;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (isLeftoverName(it->path().filename().string(), stem)) {
      leftovers.push_back(it->path().string());
    }
  }
  for (const std::string& path : leftovers) {
    removeIfUnlocked(path);
  }
}

bool place(const LockedFolder& staging, const std::string& dir, const std::string& marker)
{
  const PlacementLock lock(dir);
  std::error_code ec;
  std::error_code ignored;
  fs::rename(staging.path(), dir, ec); // replaces an empty target directory
  if (!ec) {
    return true;
  }
  if (isComplete(dir, marker)) {
    fs::remove_all(staging.path(), ignored);
    return false;
  }
  const std::string stale = makeUniqueDirectory(dir, ".stale-");
  std::error_code ecAside;
  std::error_code ecPlace;
  if (!stale.empty()) {
    fs::rename(dir, stale, ecAside);
  }
  if (!stale.empty() && !ecAside) {
    fs::rename(staging.path(), dir, ecPlace);
  }
  if (!stale.empty()) {
    fs::remove_all(stale, ignored);
  }
  if (!stale.empty() && !ecAside && !ecPlace) {
    return true;
  }
  fs::remove_all(staging.path(), ignored);
  if (isComplete(dir, marker)) {
    return false;
  }
  throw fs::filesystem_error("RuVO FMI Loader: Could not move the unpacked FMU into place", fs::path(staging.path()),
                             fs::path(dir), stale.empty() ? ec : (ecAside ? ecAside : ecPlace));
}

void UnpackedFolder::set(const LockedFolder& placed, std::string path)
{
  m_path = std::move(path);
  m_device = placed.device();
  m_inode = placed.inode();
}

UnpackedFolder::~UnpackedFolder()
{
  if (m_path.empty() || !sameFolder(m_path, m_device, m_inode)) {
    return;
  }
  try {
    const PlacementLock lock(m_path);
    const std::string stale = makeUniqueDirectory(m_path, ".stale-");
    std::error_code ec;
    if (!stale.empty()) {
      fs::rename(m_path, stale, ec); // replaces the empty folder just made
      fs::remove_all(stale, ec);
    }
  } catch (...) {
  }
}

} // namespace FmuExtraction
