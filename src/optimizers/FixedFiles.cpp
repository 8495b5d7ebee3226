/*
 * Opens, writes and reads files while refusing symbolic links at each path component. The free
 * function open does the walk, and empty, write and LineReader all go through it.
 * refuseSymbolicLinks only inspects a path and opens nothing.
 */
#include "optimizers/FixedFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace fixedfiles
{
namespace
{
// Repeated and trailing slashes vanish, so "a//b/" gives "a" and "b"; "." and ".." stay as
// ordinary components.
std::vector<std::string> components(std::string const& path)
{
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '/') {
      if (!part.empty()) {
        parts.push_back(part);
      }
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) {
    parts.push_back(part);
  }
  return parts;
}

std::string reason() { return std::strerror(errno); }
} // namespace

// Each directory is opened relative to the previous descriptor, and O_NOFOLLOW covers only the
// last component of a call, hence one call per component. The caller owns the returned descriptor.
int open(std::string const& path, int flags)
{
  const std::vector<std::string> parts = components(path);
  if (parts.empty()) {
    errno = ENOENT;
    return -1;
  }
  int directory = AT_FDCWD;
  if (path[0] == '/') {
    directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
      return -1;
    }
  }
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    const int next = ::openat(directory, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Closing the parent directory may change errno, so the value from openat is kept and restored
    // for the caller.
    const int saved = errno;
    if (directory != AT_FDCWD) {
      ::close(directory);
    }
    if (next < 0) {
      errno = saved;
      return -1;
    }
    directory = next;
  }
  const int fd = ::openat(directory, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
  const int saved = errno;
  if (directory != AT_FDCWD) {
    ::close(directory);
  }
  errno = saved;
  return fd;
}

void empty(std::string const& path)
{
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    throw std::runtime_error("Cannot empty '" + path + "' without following symbolic links: " + reason());
  }
  ::close(fd);
}

bool write(std::string const& path, std::string const& text)
{
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    return false;
  }
  std::size_t done = 0;
  // One call may write only part of the text: after 4 of 10 bytes, the next round starts at offset
  // 4. An interrupted call is repeated.
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  // Some write errors only show up on closing, so the result of close counts too.
  return ::close(fd) == 0;
}

void refuseSymbolicLinks(std::string const& path)
{
  // For "/a/b" the prefixes checked are "/a" and "/a/b".
  std::string prefix = path[0] == '/' ? "/" : "";
  for (std::string const& part : components(path)) {
    prefix += (prefix.empty() || prefix.back() == '/' ? "" : "/") + part;
    struct stat status;
    if (::lstat(prefix.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      throw std::runtime_error("Refusing the file '" + path + "': '" + prefix + "' is a symbolic link");
    }
  }
}

LineReader::~LineReader()
{
  close();
  // The buffer is allocated by getline, so it is released with free.
  std::free(m_buffer);
}

bool LineReader::open(std::string const& path)
{
  close();
  const int fd = fixedfiles::open(path, O_RDONLY);
  if (fd < 0) {
    return false;
  }
  // On success the stream owns the descriptor, and fclose closes both.
  m_file = ::fdopen(fd, "r");
  if (m_file == nullptr) {
    ::close(fd);
    return false;
  }
  return true;
}

void LineReader::close()
{
  if (m_file != nullptr) {
    std::fclose(m_file);
    m_file = nullptr;
  }
}

bool LineReader::isOpen() const { return m_file != nullptr; }

bool LineReader::readLine(std::string& line)
{
  line.clear();
  if (m_file == nullptr) {
    return false;
  }
  const ssize_t length = ::getline(&m_buffer, &m_capacity, m_file);
  if (length <= 0) {
    return false;
  }
  line.assign(m_buffer, static_cast<std::size_t>(length));
  // A last line without its line feed may still be growing. The position has already moved past
  // it, so a caller who wants the whole line later must note position() first and seek back.
  if (line.back() != '\n') {
    return false;
  }
  line.pop_back();
  return true;
}

long LineReader::position() const { return m_file != nullptr ? std::ftell(m_file) : 0; }

void LineReader::seek(long position)
{
  if (m_file != nullptr) {
    std::clearerr(m_file);
    std::fseek(m_file, position, SEEK_SET);
  }
}
} // namespace fixedfiles
