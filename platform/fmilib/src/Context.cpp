/*
 * Unpacks an FMU archive into a directory, reports the FMI version found there, and gives the
 * import context its logging and refusal text. Failures come in two kinds: a refusal, stored in
 * the context and logged, for content that breaks a rule or limit, and a plain logged error for
 * trouble such as a corrupt archive or a failed write. fmi_import_get_fmi_version clears the last
 * refusal and then calls fmiUnzip, which walks the archive twice. The first walk, scanArchive,
 * checks the entries and records targets and declared sizes; the second writes them in the same
 * order. The version is then read from the extracted model description.
 */
#include "Internal.hpp"

#include <minizip/unzip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

extern "C" jm_string jm_log_level_to_string(jm_log_level_enu_t level) {
  switch (level) {
    case jm_log_level_nothing: return "NOTHING";
    case jm_log_level_fatal: return "FATAL";
    case jm_log_level_error: return "ERROR";
    case jm_log_level_warning: return "WARNING";
    case jm_log_level_info: return "INFO";
    case jm_log_level_verbose: return "VERBOSE";
    case jm_log_level_debug: return "DEBUG";
    case jm_log_level_all: return "ALL";
  }
  // Reached for a value outside the enumerators. With no default label in the switch, a compiler
  // can warn when a new level is left out.
  return "UNKNOWN";
}

// Ignores the callbacks argument, so fmiLog can pass null when it has none. A null module or
// message prints as empty text, because "%s" with a null pointer is undefined.
extern "C" void jm_default_logger(jm_callbacks*, jm_string module, jm_log_level_enu_t log_level,
                                  jm_string message) {
  std::fprintf(stderr, "[%s][%s] %s\n", jm_log_level_to_string(log_level), module ? module : "",
               message ? message : "");
  std::fflush(stderr);
}

// Without a context or callbacks the text goes to stderr unfiltered. Otherwise it lands in
// errMessageBuffer whatever its level, and the level filter applies only to the logger call.
void fmiLog(fmi_import_context_t* context, const char* module, jm_log_level_enu_t level, const std::string& text) {
  jm_callbacks* cb = context ? context->callbacks : nullptr;
  if (cb == nullptr) {
    jm_default_logger(nullptr, module, level, text.c_str());
    return;
  }
  // The buffer gets a terminated copy, cut to its size, while the logger receives the full text.
  // Passing the text through "%s" keeps a percent sign in a file name from being read as a format.
  std::snprintf(cb->errMessageBuffer, JM_MAX_ERROR_MESSAGE_SIZE, "%s", text.c_str());
  if (cb->logger != nullptr && level <= cb->log_level) cb->logger(cb, module, level, text.c_str());
}

// Keeps the bare reason for fmi_import_get_refusal and logs it with a prefix. A later refusal
// replaces an earlier one.
void fmiRefuse(fmi_import_context_t* context, const char* module, const std::string& reason) {
  if (context != nullptr) context->refusal = reason;
  fmiLog(context, module, jm_log_level_error, "Refusing the FMU: " + reason);
}

// Called at the start of a new operation; otherwise the reason of an earlier one would still be
// reported after it.
void fmiClearRefusal(fmi_import_context_t* context) {
  if (context != nullptr) context->refusal.clear();
}

// Takes a st_mode value and masks off the permission bits before comparing. A regular file has no
// case and would come out as "a special file", so callers test for that first.
std::string fmiFileKind(unsigned int mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return "a named pipe";
    case S_IFDIR: return "a directory";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFLNK: return "a symbolic link";
    default: return "a special file";
  }
}

// The returned pointer refers to the context's own string: it must not be freed, and it is good
// only until the next refusal, clear or release of the context.
extern "C" const char* fmi_import_get_refusal(fmi_import_context_t* context) {
  return context ? context->refusal.c_str() : "";
}

extern "C" fmi_import_context_t* fmi_import_allocate_context(jm_callbacks* callbacks) {
  if (callbacks == nullptr) return nullptr;
  // The context keeps the callbacks pointer, not a copy, so the callbacks must outlive it. The
  // nothrow form turns lack of memory into a null result instead of an exception leaving a C
  // function.
  return new (std::nothrow) fmi_import_context_t{callbacks, {}};
}

extern "C" void fmi_import_free_context(fmi_import_context_t* context) { delete context; }

namespace {

// Closes the archive on every return path of fmiUnzip. It must not be copied, since both copies
// would close the same handle.
struct UnzipHandle {
  unzFile file;
  ~UnzipHandle() {
    if (file) unzClose(file);
  }
};

// An entry name is safe when it is relative and no part of it is "..".
bool entryNameIsSafe(const std::string& name) {
  // Joining root with an absolute path would drop root altogether, so a leading separator is
  // refused, in its backslash form too.
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  // A colon in second place marks a drive prefix such as "C:". This also refuses an ordinary name
  // like "a:b".
  if (name.size() > 1 && name[1] == ':') return false;
  size_t start = 0;
  // Looks at each part between separators of either kind. For "a/../b" the second part runs from 2
  // to 4 and is "..", so the name fails; "a..b" is one part of four characters and passes.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// Writes the current entry to target; more bytes than the central directory declared for it
// fail the entry, so the limits checked on the declared sizes hold for what is written.
bool writeEntry(unzFile zf, const fs::path& target, unsigned long long declaredBytes) {
  // An existing file is emptied and rewritten, also when it came from an earlier entry of the same
  // name. O_NOFOLLOW makes the open fail if the target itself is a symbolic link.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A failure here does not return at once: the loop is skipped and control falls through to the
  // close calls, so the descriptor is not leaked.
  bool ok = unzOpenCurrentFile(zf) == UNZ_OK;
  unsigned long long written = 0;
  char buffer[65536];
  while (ok) {
    int n = unzReadCurrentFile(zf, buffer, sizeof buffer);
    // A negative count is a read error and zero is the end of the entry; both leave the loop, but
    // only the first fails the entry.
    if (n < 0) ok = false;
    if (n <= 0) break;
    written += static_cast<unsigned long long>(n);
    // Tested before the write, so the file never grows past the declared size: with 100 bytes
    // declared, a total of 101 stops here and the last block is not written.
    if (written > declaredBytes) {
      ok = false;
      break;
    }
    ssize_t off = 0;
    // write may take fewer bytes than asked, so the rest is offered again from the new offset; an
    // interrupted call is simply repeated.
    while (off < n) {
      ssize_t w = ::write(fd, buffer + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      off += w;
    }
  }
  if (unzCloseCurrentFile(zf) != UNZ_OK) ok = false;  // also reports a CRC mismatch
  // Some file systems report a delayed write error only on close, so its result counts too.
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

namespace {

// Carries the result of the scan to the writing walk. The vector keeps archive order, which is how
// an entry is matched to the archive's current file later.
struct ArchiveEntry {
  std::string name;
  fs::path target;
  unsigned long long size = 0;  // declared by the central directory
  bool isDir = false;
};

// A name for a message: NUL and the other control bytes written as escapes.
std::string printable(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: as a negative char, a byte from 0x80 up would pass the "< 0x20"
  // test and index hex out of range. Byte 0x1B becomes "\x1B", while UTF-8 bytes are copied
  // unchanged.
  for (unsigned char c : name) {
    if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A limit in bytes as people read it: "256 MiB", "4 GiB".
std::string bytesText(unsigned long long bytes) {
  // A value that is no whole number of GiB is shown in MiB, rounded down: 1.5 GiB gives "1536
  // MiB".
  return bytes % (1ULL << 30) == 0 ? std::to_string(bytes >> 30) + " GiB" : std::to_string(bytes >> 20) + " MiB";
}

// Reads the central directory and checks every entry against the rules and limits before a single
// byte is written: a refused archive leaves nothing behind. Returns false after logging (a refusal
// for hostile content or a limit, a plain error for an unreadable archive).
bool scanArchive(fmi_import_context_t* context, unzFile zf, const std::string& archive, const fs::path& root,
                 std::vector<ArchiveEntry>& entries) {
  static const char* module = "FMILIB";
  unz_global_info64 global;
  if (unzGetGlobalInfo64(zf, &global) != UNZ_OK) {
    fmiLog(context, module, jm_log_level_error, "Corrupt archive '" + archive + "'");
    return false;
  }
  auto tooManyEntries = [&] {
    fmiRefuse(context, module,
              "the archive '" + archive + "' holds more than " + std::to_string(kMaxArchiveEntries) +
                  " entries, the limit of entries in an FMU archive");
    return false;
  };
  // Checks the count the archive states about itself, before any entry is visited. The loop below
  // also counts the entries it really meets, so the limit does not rest on this number.
  if (global.number_entry > kMaxArchiveEntries) return tooManyEntries();
  int rc = unzGoToFirstFile(zf);
  if (rc != UNZ_OK) {
    fmiLog(context, module, jm_log_level_error, "The archive '" + archive + "' holds no entries");
    return false;
  }
  const fs::path description = root / "modelDescription.xml";
  unsigned long long total = 0;
  while (rc == UNZ_OK) {
    if (entries.size() == kMaxArchiveEntries) return tooManyEntries();
    unz_file_info64 info;
    char nameBuffer[4096];
    if (unzGetCurrentFileInfo64(zf, &info, nameBuffer, sizeof nameBuffer, nullptr, 0, nullptr, 0) != UNZ_OK) {
      fmiLog(context, module, jm_log_level_error, "Corrupt entry in the archive '" + archive + "'");
      return false;
    }
    ArchiveEntry entry;
    // The length comes from size_filename, not from a terminator, so NUL bytes survive into the
    // string and can be found below. At most 4095 bytes are taken from the buffer.
    entry.name.assign(nameBuffer, std::min<size_t>(info.size_filename, sizeof nameBuffer - 1));
    // The entry is written under the name as the file system reads it: a name cut short here or
    // at a NUL byte would be checked as one name and written as another.
    if (info.size_filename >= sizeof nameBuffer) {
      fmiRefuse(context, module,
                "the archive entry '" + printable(entry.name.substr(0, 40)) + "...' has a name of " +
                    std::to_string(info.size_filename) + " bytes, more than " + std::to_string(sizeof nameBuffer - 1) +
                    ", the limit of an entry name");
      return false;
    }
    if (entry.name.find('\0') != std::string::npos) {
      fmiRefuse(context, module, "the archive entry '" + printable(entry.name) + "' holds a NUL byte in its name");
      return false;
    }
    // For entries made on Unix, the upper 16 bits of the external attributes hold the st_mode
    // value: 0xA1FF0000 gives 0xA1FF, whose type bits mark a symbolic link. The host is the high
    // byte of the version field, and for other hosts these bits are not consulted.
    const unsigned long mode = (info.external_fa >> 16) & 0xFFFFUL;
    const bool unixMadeBy = ((info.version >> 8) & 0xFFUL) == 3UL;
    if (unixMadeBy && (mode & S_IFMT) == S_IFLNK) {
      fmiRefuse(context, module, "the archive entry '" + entry.name + "' is a link");
      return false;
    }
    if (!entryNameIsSafe(entry.name)) {
      fmiRefuse(context, module, "the archive entry '" + entry.name + "' lies outside the extraction directory");
      return false;
    }
    // back() is defined here because entryNameIsSafe has already refused an empty name.
    entry.isDir = entry.name.back() == '/' || entry.name.back() == '\\' || (unixMadeBy && (mode & S_IFMT) == S_IFDIR);
    entry.target = (root / fs::path(entry.name)).lexically_normal();
    auto rel = entry.target.lexically_relative(root);
    // Checks the joined path itself, apart from the rules on names. The relative path is empty
    // when none exists and begins with ".." when the target leaves root; for root /tmp/x and
    // target /tmp/x/a/b it is a/b.
    if (rel.empty() || *rel.begin() == "..") {
      fmiRefuse(context, module, "the archive entry '" + entry.name + "' lies outside the extraction directory");
      return false;
    }
    // What is written of an entry is held to the size declared here (writeEntry).
    const unsigned long long size = info.uncompressed_size;
    entry.size = size;
    // Both paths are in normal form, so "./modelDescription.xml" is recognised as well. This test
    // precedes the general one so that the message names the description's own limit.
    if (!entry.isDir && entry.target == description && size > kMaxDescriptionBytes) {
      fmiRefuse(context, module,
                "the archive entry '" + entry.name + "' unpacks to " + std::to_string(size) + " bytes, more than " +
                    bytesText(kMaxDescriptionBytes) + ", the limit of a model description");
      return false;
    }
    if (size > kMaxEntryBytes) {
      fmiRefuse(context, module,
                "the archive entry '" + entry.name + "' unpacks to " + std::to_string(size) + " bytes, more than " +
                    bytesText(kMaxEntryBytes) + ", the limit of one entry of an FMU archive");
      return false;
    }
    // The size has passed the entry limit and the total was within the archive limit before this
    // addition, so the sum can exceed that limit by at most one entry.
    total += size;
    if (total > kMaxArchiveBytes) {
      fmiRefuse(context, module,
                "the archive '" + archive + "' unpacks to more than " + bytesText(kMaxArchiveBytes) +
                    ", the limit of all entries of an FMU archive");
      return false;
    }
    entries.push_back(std::move(entry));
    rc = unzGoToNextFile(zf);
  }
  // The walk stops on any code other than UNZ_OK; only the end-of-list code proves that the whole
  // directory was read.
  if (rc != UNZ_END_OF_LIST_OF_FILE) {
    fmiLog(context, module, jm_log_level_error, "Corrupt archive '" + archive + "'");
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Whether the file's first bytes are those of a zip archive: a local file header, the end record
// of an empty archive, or the marker of a split one. False also when they cannot be read.
enum class Signature { Zip, Other, Unreadable };
Signature signatureOf(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Signature::Unreadable;
  unsigned char head[4] = {};
  ssize_t got = 0;
  while (got < 4) {
    const ssize_t n = ::read(fd, head + got, static_cast<size_t>(4 - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  // No bytes at all, from an empty file or a failed read, counts as unreadable, whereas one to
  // three bytes are already content that cannot be a zip archive.
  if (got < 4) return got == 0 ? Signature::Unreadable : Signature::Other;
  const bool zip = head[0] == 'P' && head[1] == 'K' &&
                   ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6) || (head[2] == 7 && head[3] == 8));
  return zip ? Signature::Zip : Signature::Other;
}

}  // namespace

// The directory must exist beforehand. A false result has been logged, and it leaves a reason in
// the context only if the archive was refused. When the second walk fails, what it has already
// written stays in the directory.
bool fmiUnzip(fmi_import_context_t* context, const std::string& archive, const std::string& dir) {
  static const char* module = "FMILIB";
  struct stat st {};
  // A failing stat is passed over here, because opening the archive then reports the problem.
  if (::stat(archive.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_size) > kMaxArchiveBytes) {
    fmiRefuse(context, module,
              "the archive '" + archive + "' has " + std::to_string(st.st_size) + " bytes, more than " +
                  bytesText(kMaxArchiveBytes) + ", the limit of an FMU archive");
    return false;
  }
  UnzipHandle zf{unzOpen64(archive.c_str())};
  if (zf.file == nullptr) {
    // Content that can never be unpacked is refused; an empty file, or a zip archive whose end
    // is missing, may be one that is still being written.
    if (signatureOf(archive) == Signature::Other) {
      fmiRefuse(context, module, "the file '" + archive + "' is not a zip archive");
      return false;
    }
    fmiLog(context, module, jm_log_level_error, "Could not open the archive '" + archive + "'");
    return false;
  }
  std::error_code ec;
  // Gives an absolute path with links and dots resolved, which the purely textual comparisons in
  // scanArchive depend on. It accepts a path that does not exist, hence the separate directory
  // test.
  const fs::path root = fs::weakly_canonical(fs::path(dir), ec);
  if (ec || !fs::is_directory(root)) {
    fmiLog(context, module, jm_log_level_error, "Extraction directory '" + dir + "' does not exist");
    return false;
  }
  std::vector<ArchiveEntry> entries;
  if (!scanArchive(context, zf.file, archive, root, entries)) return false;
  // The scan left the archive at its end. Starting again from the first file keeps the current
  // file and the recorded entry in step, as both advance once per round.
  int rc = unzGoToFirstFile(zf.file);
  for (const ArchiveEntry& entry : entries) {
    if (rc != UNZ_OK) {
      fmiLog(context, module, jm_log_level_error, "Corrupt archive '" + archive + "'");
      return false;
    }
    if (entry.isDir) {
      fs::create_directories(entry.target, ec);
      if (ec) {
        fmiLog(context, module, jm_log_level_error, "Could not create '" + entry.target.string() + "': " + ec.message());
        return false;
      }
    } else {
      // An archive need not list the parent directories of its files, so they are created here;
      // those that exist already are no error.
      fs::create_directories(entry.target.parent_path(), ec);
      if (ec || !writeEntry(zf.file, entry.target, entry.size)) {
        fmiLog(context, module, jm_log_level_error,
               "Could not extract '" + entry.name + "' to '" + entry.target.string() + "'");
        return false;
      }
    }
    rc = unzGoToNextFile(zf.file);
  }
  return true;
}

// Unpacks into dirName and reads the version from there. Every failure gives the unknown version;
// the refusal text tells a refused archive from other trouble.
extern "C" fmi_version_enu_t fmi_import_get_fmi_version(fmi_import_context_t* context, const char* fileName,
                                                        const char* dirName) {
  if (context == nullptr || fileName == nullptr || dirName == nullptr) return fmi_version_unknown_enu;
  fmiClearRefusal(context);
  if (!fmiUnzip(context, fileName, dirName)) return fmi_version_unknown_enu;
  const std::string version = fmiReadVersionAttribute(context, dirName);
  if (version.empty()) return fmi_version_unknown_enu;
  // rfind with position 0 tests for a prefix only. Thus "2.0.3" counts as 2.0, and so does any
  // other "2." version, while "1.1" matches nothing and is logged as unsupported.
  if (version.rfind("1.0", 0) == 0) return fmi_version_1_enu;
  if (version.rfind("2.", 0) == 0) return fmi_version_2_0_enu;
  if (version.rfind("3.", 0) == 0) return fmi_version_3_0_enu;
  fmiLog(context, "FMILIB", jm_log_level_error, "Unsupported fmiVersion '" + version + "'");
  return fmi_version_unknown_enu;
}
