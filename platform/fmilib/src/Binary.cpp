// Loading an FMU's binary: the file that is checked is the file that is loaded.
#include "Internal.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

void (*fmiBinaryCheckedHook)(const std::string& path) = nullptr;

namespace {

const char* kModule = "FMILIB";

std::string realPathOf(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool isInside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder.back() == '/' || path[folder.size()] == '/');
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool readAt(int fd, void* to, size_t bytes, unsigned long long offset) {
  return ::pread(fd, to, bytes, static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes);
}

// Whether the ELF file open as fd names $ORIGIN in its run paths or in the libraries it needs.
template <class Ehdr, class Phdr, class Dyn>
bool namesOriginIn(int fd) {
  constexpr size_t kMaxHeaders = 1 << 16, kMaxStrings = 16u << 20;
  Ehdr header{};
  if (!readAt(fd, &header, sizeof header, 0) || header.e_phentsize != sizeof(Phdr) || header.e_phnum > kMaxHeaders) {
    return false;
  }
  std::vector<Phdr> segments(header.e_phnum);
  if (!readAt(fd, segments.data(), segments.size() * sizeof(Phdr), header.e_phoff)) return false;
  std::vector<Dyn> dynamic;
  for (const Phdr& p : segments) {
    if (p.p_type == PT_DYNAMIC && p.p_filesz / sizeof(Dyn) <= kMaxHeaders) {
      dynamic.resize(p.p_filesz / sizeof(Dyn));
      if (!readAt(fd, dynamic.data(), dynamic.size() * sizeof(Dyn), p.p_offset)) return false;
    }
  }
  unsigned long long table = 0, tableBytes = 0;
  std::vector<unsigned long long> names;
  for (const Dyn& d : dynamic) {
    if (d.d_tag == DT_STRTAB) table = d.d_un.d_ptr;
    if (d.d_tag == DT_STRSZ) tableBytes = d.d_un.d_val;
    if (d.d_tag == DT_RPATH || d.d_tag == DT_RUNPATH || d.d_tag == DT_NEEDED) names.push_back(d.d_un.d_val);
  }
  if (names.empty() || tableBytes == 0 || tableBytes > kMaxStrings) return false;
  // The string table's address, as a place in the file.
  for (const Phdr& p : segments) {
    if (p.p_type == PT_LOAD && table >= p.p_vaddr && table - p.p_vaddr + tableBytes <= p.p_filesz) {
      std::vector<char> strings(tableBytes + 1, '\0');
      if (!readAt(fd, strings.data(), tableBytes, table - p.p_vaddr + p.p_offset)) return false;
      for (unsigned long long at : names) {
        if (at < tableBytes && std::string_view(strings.data() + at).find("ORIGIN") != std::string_view::npos) {
          return true;
        }
      }
      return false;
    }
  }
  return false;
}

// Whether the binary open as fd finds libraries beside itself ($ORIGIN): loaded under its
// descriptor's name it would look for them in /proc/self/fd. A file that is no ELF file of this
// machine's byte order names none.
bool namesOrigin(int fd) {
  unsigned char ident[EI_NIDENT] = {};
  if (!readAt(fd, ident, EI_NIDENT, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
  const unsigned char native = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  if (ident[EI_DATA] != native) return false;
  if (ident[EI_CLASS] == ELFCLASS64) return namesOriginIn<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd);
  if (ident[EI_CLASS] == ELFCLASS32) return namesOriginIn<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd);
  return false;
}

// The binaries loaded through their descriptors. dlopen knows a library by the names it was
// loaded under and gives the library for a name it knows without opening anything: the name
// /proc/self/fd/N must not stay a library's while N is closed and may be reused for another
// file. Each such binary file is loaded once, by one descriptor that stays open while its library
// may be loaded (which also keeps the file's inode from being reused), and its import objects
// share that library. A library that stays loaded when the last of them goes (another handle holds
// it, or it cannot be unloaded) keeps its entry, with no user, for the next import object.
struct LoadedBinary {
  void* handle = nullptr;
  int fd = -1;
  int users = 0;
};
std::mutex& binariesLock() {
  static std::mutex* const lock = new std::mutex();
  return *lock;
}
std::map<std::pair<dev_t, ino_t>, LoadedBinary>& loadedBinaries() {
  static auto* const loaded = new std::map<std::pair<dev_t, ino_t>, LoadedBinary>();
  return *loaded;
}

std::string loaderError() {
  const char* err = dlerror();
  return err ? err : "dlopen failed";
}

// Loads the regular file open as fd, whose status is st, and takes the descriptor; null, with the
// loader's text in error, when it cannot be loaded. A binary that finds libraries beside itself is
// loaded by its path, right after the path was found to name the descriptor's file.
void* loadDescriptor(int fd, const struct stat& st, const std::string& path, std::string& error) {
  if (namesOrigin(fd)) {
    struct stat named {};
    void* handle = nullptr;
    if (::stat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
      error = "the binary '" + path + "' changed while it was loaded";
    } else if ((handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) == nullptr) {
      error = loaderError();
    }
    ::close(fd);
    return handle;
  }
  std::lock_guard<std::mutex> lock(binariesLock());
  const std::pair<dev_t, ino_t> file{st.st_dev, st.st_ino};
  const auto found = loadedBinaries().find(file);
  if (found != loadedBinaries().end()) {
    ::close(fd);
    ++found->second.users;
    return found->second.handle;
  }
  void* handle = dlopen(descriptorPath(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    error = loaderError();
    ::close(fd);
    return nullptr;
  }
  loadedBinaries()[file] = LoadedBinary{handle, fd, 1};
  return handle;
}

}  // namespace

void* fmiLoadBinary(fmi2_import_t* fmu, const std::string& path) {
  const std::string folder = realPathOf(fmu->dirPath);
  const std::string named = realPathOf(path);
  if (folder.empty() || named.empty()) {
    fmu->lastError = path + ": " + std::strerror(errno);
    fmiLog(fmu->context, kModule, jm_log_level_error, "Could not load the FMU binary: " + fmu->lastError);
    return nullptr;
  }
  auto refuse = [&](const std::string& why) -> void* {
    fmu->lastError = why;
    fmiRefuse(fmu->context, kModule, fmu->lastError);
    return nullptr;
  };
  auto outside = [&](const std::string& real) {
    return refuse("the binary '" + path + "' resolves to '" + real + "', outside the FMU folder '" + folder + "'");
  };
  auto noRegularFile = [&](unsigned int mode) {
    return refuse("the binary '" + path + "' is " + fmiFileKind(mode) + ", not a regular file");
  };
  // What the name shows is refused before anything is opened.
  struct stat st {};
  if (!isInside(named, folder)) return outside(named);
  if (::stat(named.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return noRegularFile(st.st_mode);
  if (fmiBinaryCheckedHook != nullptr) fmiBinaryCheckedHook(path);
  // What is loaded is what the descriptor shows: opened once, links followed, without waiting for
  // the writer of a named pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fmu->lastError = path + ": " + std::strerror(errno);
    fmiLog(fmu->context, kModule, jm_log_level_error, "Could not load the FMU binary: " + fmu->lastError);
    return nullptr;
  }
  const std::string opened = realPathOf(descriptorPath(fd));
  if (opened.empty() || !isInside(opened, folder)) {
    ::close(fd);
    return outside(opened);
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return noRegularFile(st.st_mode);
  }
  std::string error;
  void* handle = loadDescriptor(fd, st, opened, error);
  if (handle == nullptr) {
    fmu->lastError = error;
    fmiLog(fmu->context, kModule, jm_log_level_error, "Could not load the FMU binary: " + fmu->lastError);
  }
  return handle;
}

void fmiUnloadBinary(void* handle) {
  std::lock_guard<std::mutex> lock(binariesLock());
  auto& loaded = loadedBinaries();
  for (auto it = loaded.begin(); it != loaded.end(); ++it) {
    if (it->second.handle != handle) continue;
    if (--it->second.users > 0) return;
    const int fd = it->second.fd;
    dlclose(handle);
    if (void* still = dlopen(descriptorPath(fd).c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      it->second.handle = still;
      return;
    }
    ::close(fd);
    loaded.erase(it);
    return;
  }
  dlclose(handle);
}
