#pragma once

// The folders that FMU archives are unpacked into, beside the archive: the digest of an archive's
// bytes, the marker that ties a folder to those bytes, the locked staging folders that an unpack
// writes into, and the removal of what crashed or refused loads left behind.

#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace FmuExtraction
{

// What tells a changed file from an unchanged one without reading it. The change time cannot be
// set back by the file's owner, unlike the modification time.
struct FileIdentity
{
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  long modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  long changedNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct ArchiveDigest
{
  std::string hashText; // 16 hex digits of the 64-bit string hash, "_", the size in bytes
  std::string sha256;   // 64 hex digits
  FileIdentity identity; // of the file the bytes were read from
};

// The digest of the archive's bytes, read in pieces of 1 MiB, with the messages of the content
// hash for an archive that cannot be opened or read whole (also when it changes while it is read).
ArchiveDigest readDigest(const std::string& path);
// readDigest, once per archive and process: the process keeps the digests of archives whose last
// change lies far enough back that a later change must show in their identity, and reads such an
// archive again only once its identity has changed.
ArchiveDigest digestOf(const std::string& path);

// The identity of the file at path; false when it cannot be queried.
bool identityOf(const std::string& path, FileIdentity& identity);

// The text of the marker of a folder unpacked from these bytes: the hash text, a line end,
// "sha256 ", the SHA-256 digest and a line end.
std::string markerText(const ArchiveDigest& digest);

// Whether dir holds modelDescription.xml and exactly this marker, both regular files.
bool isComplete(const std::filesystem::path& dir, const std::string& marker);

// Writes the marker into dir, replacing an entry of that name that the archive brought along.
bool writeMarker(const std::filesystem::path& dir, const std::string& marker);

// A new, uniquely named folder base + tag + six characters, held under an exclusive lock for its
// lifetime, so that removeLeftovers leaves it alone while it is being written.
class LockedFolder
{
public:
  LockedFolder(const std::string& base, const char* tag);
  ~LockedFolder();
  LockedFolder(const LockedFolder&) = delete;
  LockedFolder& operator=(const LockedFolder&) = delete;
  const std::string& path() const { return m_path; }
  // The folder's own identity, which stays with it when it is renamed.
  dev_t device() const { return m_device; }
  ino_t inode() const { return m_inode; }

private:
  std::string m_path;
  int m_fd = -1;
  dev_t m_device = 0;
  ino_t m_inode = 0;
};

// Removes the staging folders (".tmp-") and the folders moved aside (".stale-") of extraction
// folders of the archive with this stem in parent that no process holds locked: those of loads that
// crashed, were killed or finished. Folders of other users and entries of other names stay.
void removeLeftovers(const std::filesystem::path& parent, const std::string& stem);

// Puts the unpacked and marked folder staging in place as dir. A folder there that holds this
// marker (a load that finished first) stays, and staging is removed; any other folder there is
// moved aside, replaced and removed. Whether staging is now dir; a filesystem_error when neither
// it nor a complete folder could be put there.
bool place(const LockedFolder& staging, const std::string& dir, const std::string& marker);

// The folder that a load unpacked and put in place. Unless kept, it goes again with this object
// (moved aside to a ".stale-" name, so that no process sees it half removed, and removed there)
// while it is still that folder.
class UnpackedFolder
{
public:
  UnpackedFolder() = default;
  ~UnpackedFolder();
  UnpackedFolder(const UnpackedFolder&) = delete;
  UnpackedFolder& operator=(const UnpackedFolder&) = delete;
  void set(const LockedFolder& placed, std::string path);
  void keep() { m_path.clear(); }

private:
  std::string m_path;
  dev_t m_device = 0;
  ino_t m_inode = 0;
};

} // namespace FmuExtraction
