#include "reporting/JsonEncoding.hpp"

#include "reporting/EnumException.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace JsonEncoding
{

namespace
{

bool inRange(int value, std::span<const char* const> names)
{
  return value >= 0 && static_cast<std::size_t>(value) < names.size();
}

template <typename Map>
void putMapEntries(json& tree, const std::string& prefix, JsonKeys::List list, const Map& map)
{
  const auto text = [](const auto& field) {
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
      return field;
    } else {
      return std::to_string(field);
    }
  };
  // An entry is stored as "key|value" and read back up to the first "|": a key holding one
  // cannot be stored.
  if constexpr (std::is_same_v<typename Map::key_type, std::string>) {
    for (const auto& entry : map) {
      if (entry.first.find('|') != std::string::npos) {
        throw std::invalid_argument("The key \"" + entry.first + "\" of the map " + prefix +
                                    JsonKeys::listKey(list) +
                                    " holds \"|\", which separates key and value in the stored "
                                    "entries: nothing was written");
      }
    }
  }
  json_put(tree, prefix + JsonKeys::countKey(list), map.size());
  std::size_t i = 0;
  for (const auto& [entryKey, entryValue] : map) {
    json_put(tree, prefix + JsonKeys::itemKey(list, i++), text(entryKey) + "|" + text(entryValue));
  }
}

[[noreturn]] void cannotOpen(const std::string& fileName, int error)
{
  throw std::runtime_error("Cannot open \"" + fileName + "\" for writing: " +
                           std::strerror(error));
}

[[noreturn]] void writeFailed(const std::string& fileName, int error)
{
  throw std::runtime_error("Writing \"" + fileName + "\" failed: " + std::strerror(error));
}

// Writes all of `text` to `fd`; false with errno set when that fails.
bool writeAll(int fd, const std::string& text)
{
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

// A device, a pipe or another file that is not a regular one: written in place.
void writeInPlace(const std::filesystem::path& target, const std::string& text,
                  const std::string& fileName)
{
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    cannotOpen(fileName, errno);
  }
  const bool written = writeAll(fd, text);
  const int writeError = errno;
  if (::close(fd) != 0 && written) {
    writeFailed(fileName, errno);
  }
  if (!written) {
    writeFailed(fileName, writeError);
  }
}

// A new file beside `target` with a name no other writer uses; its descriptor, or -1 with errno
// set.
int createSibling(const std::filesystem::path& target, std::string& name)
{
  static std::atomic<unsigned long> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = target.string() + ".tmp" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  return -1;
}

} // namespace

std::string enumName(int value, std::span<const char* const> names, const std::string& enumeration)
{
  if (!inRange(value, names)) {
    throw EnumException(std::to_string(value), enumeration);
  }
  return names[static_cast<std::size_t>(value)];
}

std::string enumNameOrEmpty(int value, std::span<const char* const> names)
{
  return inRange(value, names) ? names[static_cast<std::size_t>(value)] : "";
}

void putOptional(json& tree, const std::string& path, const std::optional<double>& value)
{
  json_put(tree, path, value ? json(*value) : json(nullptr));
}

void putMatrix(json& tree, const std::string& prefix, JsonKeys::List list,
               const std::vector<std::vector<double>>& rows)
{
  putList(tree, prefix, list, rows,
          [](json& target, const std::vector<double>& row, const std::string& path) {
            json_put(target, path, row);
          });
}

void putMap(json& tree, const std::string& prefix, JsonKeys::List list,
            const std::map<std::string, std::string>& map)
{
  putMapEntries(tree, prefix, list, map);
}

void putMap(json& tree, const std::string& prefix, JsonKeys::List list,
            const std::map<std::string, int>& map)
{
  putMapEntries(tree, prefix, list, map);
}

void putMap(json& tree, const std::string& prefix, JsonKeys::List list,
            const std::map<int, int>& map)
{
  putMapEntries(tree, prefix, list, map);
}

void releaseTree(json& tree) noexcept
{
  if (tree.is_array()) {
    auto& items = tree.get_ref<json::array_t&>();
    for (json& item : items) {
      releaseTree(item);
    }
    items.clear();
  } else if (tree.is_object()) {
    auto& members = tree.get_ref<json::object_t&>();
    for (auto& member : members) {
      releaseTree(member.second);
    }
    members.clear();
  }
}

void printDocument(std::ostream& stream, const json& tree)
{
  const std::string text = tree.dump(4, stream.fill(), false, json::error_handler_t::replace);
  stream.width(0);
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void writeDocumentFile(const std::string& fileName,
                       const std::function<void(std::ostream&)>& print)
{
  namespace fs = std::filesystem;
  std::ostringstream rendered;
  // Throws what makes a write fail instead of keeping a part of the document.
  rendered.exceptions(std::ios::badbit);
  print(rendered);
  const std::string text = std::move(rendered).str();

  std::error_code error;
  fs::path target(fileName);
  if (fs::is_symlink(fs::symlink_status(target, error))) {
    // Replace the file the link points to, not the link.
    const fs::path resolved = fs::weakly_canonical(target, error);
    if (!error) {
      target = resolved;
    }
  }
  struct stat existing{};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    writeInPlace(target, text, fileName);
    return;
  }
  // The rename would replace a file that cannot be opened for writing (one made read-only, say)
  // against its mode: such a file is refused like any path that cannot be written.
  if (exists) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      cannotOpen(fileName, errno);
    }
    ::close(fd);
  }

  std::string sibling;
  const int fd = createSibling(target, sibling);
  if (fd < 0) {
    cannotOpen(fileName, errno);
  }
  bool written = writeAll(fd, text);
  int writeError = errno;
  // The new file keeps the permissions of the one it replaces.
  if (written && exists && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    written = false;
    writeError = errno;
  }
  if (::close(fd) != 0 && written) {
    written = false;
    writeError = errno;
  }
  if (written && ::rename(sibling.c_str(), target.c_str()) != 0) {
    written = false;
    writeError = errno;
  }
  if (!written) {
    ::unlink(sibling.c_str());
    writeFailed(fileName, writeError);
  }
}

} // namespace JsonEncoding
