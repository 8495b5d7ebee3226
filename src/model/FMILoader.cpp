/*
 * Turns a path to an FMU, either an archive or an already unpacked folder, into a loaded and
 * instantiated FMI 2.0 model-exchange model. Control runs through the constructor: the path is
 * resolved, an archive is hashed and unpacked beside itself or its earlier extraction reused, then
 * the XML is parsed, the shared library loaded, the instance made and the model read. The steps
 * hand their results on through members, chiefly the resolved path, the unpacked folder and the
 * marker text, so their order is fixed. A step that cannot go on throws, and guard members release
 * what the earlier steps acquired.
 */
#include "model/FMILoader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Construction (finding, unpacking, parsing, loading and instantiating the FMU) and teardown. The
// model description's lists and checks are in FMILoaderDescription.cpp, the FMI calls in
// FMILoaderCalls.cpp, the evaluations in FMILoaderEvaluations.cpp.

namespace fs = std::filesystem;

void FMILoader::ContextDeleter::operator()(fmi_import_context_t* c) const { fmi_import_free_context(c); }
void FMILoader::ImportDeleter::operator()(fmi2_import_t* f) const { fmi2_import_free(f); }
void FMILoader::ListDeleter::operator()(fmi2_import_variable_list_t* l) const { fmi2_import_free_variable_list(l); }
// The pointer is set only after the library has loaded, so a constructor that fails earlier leaves
// it null and nothing is unloaded here.
FMILoader::DllGuard::~DllGuard()
{
  if (fmu != nullptr) {
    fmi2_import_destroy_dllfmu(fmu);
  }
}
// As with the library, null means that no instance was made. The import object must still exist at
// this point, because the guard holds only a plain pointer to it.
FMILoader::InstanceGuard::~InstanceGuard()
{
  if (fmu != nullptr) {
    fmi2_import_free_instance(fmu);
  }
}

std::string FMILoader::computeFmuContentHash(const std::string& path)
{
  return FmuExtraction::readDigest(path).hashText;
}

// The total length goes into the starting value, so it must be known before the first byte is
// added, and the bytes added later must come to exactly that number.
FMILoader::StreamedStringHash::StreamedStringHash(std::uint64_t length) : m_hash(kSeed ^ (length * kMultiplier)) {}

// Folds the top 17 bits onto the low ones. Multiplication carries influence only upwards, so
// without this the high bits would never reach the low end.
std::uint64_t FMILoader::StreamedStringHash::mixed(std::uint64_t v) { return v ^ (v >> 47); }

void FMILoader::StreamedStringHash::addWord(std::uint64_t word)
{
  m_hash ^= mixed(word * kMultiplier) * kMultiplier;
  m_hash *= kMultiplier;
}

// Cuts the stream into 8-byte words regardless of how the caller splits it, so the same bytes give
// the same hash in chunks of any size. With 3 bytes carried and 15 arriving, 5 complete the
// carried word, 8 are hashed directly and 2 are carried on.
void FMILoader::StreamedStringHash::add(const char* bytes, size_t n)
{
  while (m_carried > 0 && n > 0) {
    m_carry[m_carried++] = *bytes++;
    --n;
    if (m_carried == 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, m_carry, 8);
      addWord(word);
      m_carried = 0;
    }
  }
  for (; n >= 8; bytes += 8, n -= 8) {
    // Copied rather than read through a cast pointer, since the chunk may start at an address not
    // aligned for a 64-bit integer.
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, 8);
    addWord(word);
  }
  // Fewer than 8 bytes are left, and they fit: either the carry was emptied above, or the input
  // ran out while filling it and n is 0.
  std::memcpy(m_carry + m_carried, bytes, n);
  m_carried += n;
}

std::uint64_t FMILoader::StreamedStringHash::value() const
{
  // Finishes on a copy, so the running state is not changed by asking for the value.
  std::uint64_t hash = m_hash;
  if (m_carried > 0) {
    // The last bytes as a little-endian number, as the standard library loads them.
    std::uint64_t tail = 0;
    // Runs from the last byte to the first, so the first ends up lowest: carried bytes 0x01, 0x02
    // give 0x0201.
    for (size_t k = m_carried; k-- > 0;) {
      tail = (tail << 8) + static_cast<unsigned char>(m_carry[k]);
    }
    hash ^= tail;
    hash *= kMultiplier;
  }
  hash = mixed(hash) * kMultiplier;
  return mixed(hash);
}

FMILoader::FMILoader(std::string fmuPath, double relativeTolerance, const std::string& extractionMarker)
    : m_relativeTolerance(relativeTolerance)
{
  const bool archive = resolvePath(fmuPath);
  allocateImportContext();
  if (archive) {
    prepareArchive(extractionMarker);
  } else if (!extractionMarker.empty()) {
    checkFolderMarker(extractionMarker);
  }
  parseModelDescription();
  loadAndInstantiate();
  // A constructor that throws never reaches the destructor, so the instance has to be released
  // here. Failures before this point need no such step, because instantiation is the last thing
  // loadAndInstantiate can fail at.
  try {
    readModel();
  } catch (...) {
    releaseInstance();
    throw;
  }
  m_unpackedHere.keep();
}

// Returns true for an archive and false for a folder. The path is made absolute first, so a later
// change of the working directory does not affect it.
bool FMILoader::resolvePath(const std::string& given)
{
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(given), ec);
  if (ec) {
    throw std::runtime_error("RuVO FMI Loader: Error resolving FMU path '" + given + "': " + ec.message());
  }
  const fs::path resolved = absolute.lexically_normal();
  m_resolvedPath = resolved.string();
  const fs::file_status st = fs::status(resolved, ec);
  // Type none together with an error is a failed query, such as an I/O error. A path that is
  // merely missing has type not_found and gets its own message below.
  if (st.type() == fs::file_type::none && ec) {
    throw std::runtime_error("RuVO FMI Loader: Error checking FMU path '" + m_resolvedPath + "': " + ec.message());
  }
  if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) {
    throw std::runtime_error("RuVO FMI Loader: FMU path does not exist: '" + m_resolvedPath + "'.");
  }
  std::error_code ecFile;
  std::error_code ecDir;
  const bool isFile = fs::is_regular_file(resolved, ecFile);
  const bool isDir = fs::is_directory(resolved, ecDir);
  if (ecFile || ecDir) {
    throw std::runtime_error("RuVO FMI Loader: Error determining FMU path type for '" + m_resolvedPath +
                             "': " + (ecFile ? ecFile : ecDir).message());
  }
  if (!isFile && !isDir) {
    throw std::runtime_error("RuVO FMI Loader: FMU path is neither a regular file nor a directory: '" +
                             m_resolvedPath + "'.");
  }
  return isFile;
}

void FMILoader::allocateImportContext()
{
  m_callbacks.malloc = std::malloc;
  m_callbacks.calloc = std::calloc;
  m_callbacks.realloc = std::realloc;
  m_callbacks.free = std::free;
  m_callbacks.logger = jm_default_logger;
  m_callbacks.log_level = jm_log_level_warning;
  m_callbacks.context = nullptr;
  m_context.reset(fmi_import_allocate_context(&m_callbacks));
  if (!m_context) {
    throw std::runtime_error("RuVO FMI Loader: Could not allocate the FMI import context.");
  }
  // Both paths start as the given one. That is already right for a folder; for an archive,
  // prepareArchive redirects m_unpackedDir to the extraction folder.
  m_fmuPath = m_resolvedPath;
  m_unpackedDir = m_resolvedPath;
}

void FMILoader::prepareArchive(const std::string& extractionMarker)
{
  const std::string ending = ".fmu";
  if (m_resolvedPath.size() <= 3 ||
      m_resolvedPath.compare(m_resolvedPath.size() - ending.size(), ending.size(), ending) != 0) {
    throw std::runtime_error("RuVO FMI Loader: FMU path points to a regular file, but it does not end with '.fmu': '" +
                             m_resolvedPath + "'.");
  }
  const fs::path resolved(m_resolvedPath);
  // An archive beyond the limit of unpacking is refused by its size, before a byte is read.
  const std::uintmax_t bytes = fs::file_size(resolved);
  if (bytes > FMI_IMPORT_MAX_ARCHIVE_BYTES) {
    throw std::runtime_error("RuVO FMI Loader: FMU refused: the archive '" + m_resolvedPath + "' has " +
                             std::to_string(bytes) + " bytes, more than " +
                             std::to_string(FMI_IMPORT_MAX_ARCHIVE_BYTES >> 30) + " GiB, the limit of an FMU archive.");
  }
  const FmuExtraction::ArchiveDigest digest = FmuExtraction::digestOf(m_resolvedPath);
  m_marker = FmuExtraction::markerText(digest);
  // Compared before any extraction folder is touched, so an archive with other contents than the
  // model was made from leaves the disk as it was.
  if (!extractionMarker.empty() && m_marker != extractionMarker) {
    throw std::runtime_error("RuVO FMI Loader: the FMU archive '" + m_resolvedPath +
                             "' no longer holds the bytes its model was made from.");
  }
  // The hash in the name gives changed contents a folder of their own: tank.fmu with hash H
  // unpacks to tank_unzip_H in the same directory.
  const fs::path extractionDir = resolved.parent_path() / (resolved.stem().string() + "_unzip_" + digest.hashText);
  m_unpackedDir = extractionDir.string();
  // The folder's name is predictable: whatever stands there must be a folder of ours, and a
  // complete one is used only if nobody could have planted anything in it.
  checkExtractionFolder(m_unpackedDir, false);
  FmuExtraction::removeLeftovers(resolved.parent_path(), resolved.stem().string());
  if (!FmuExtraction::isComplete(extractionDir, m_marker)) {
    // The identity recorded with the hash goes along, so that unpackArchive can tell whether the
    // file was replaced in between.
    unpackArchive(m_unpackedDir, digest.identity);
  }
  checkExtractionFolder(m_unpackedDir, true);
}

void FMILoader::checkFolderMarker(const std::string& extractionMarker)
{
  if (!FmuExtraction::isComplete(m_resolvedPath, extractionMarker)) {
    throw std::runtime_error("RuVO FMI Loader: the extraction folder '" + m_resolvedPath +
                             "' no longer holds the FMU its model was made from.");
  }
  checkExtractionFolder(m_resolvedPath, true);
  // Set only after both checks have passed. A folder given without a marker does not come through
  // here.
  m_marker = extractionMarker;
}

void FMILoader::parseModelDescription()
{
  m_fmu.reset(fmi2_import_parse_xml(m_context.get(), m_unpackedDir.c_str(), nullptr));
  if (!m_fmu) {
    throw loadFailure("Ruvo FMI Loader: Error parsing XML, exiting!");
  }
  // Refuses only FMUs that are purely co-simulation; one that offers both kinds passes and is used
  // for model exchange.
  if (fmi2_import_get_fmu_kind(m_fmu.get()) == fmi2_fmu_kind_cs) {
    throw std::runtime_error("Ruvo FMI Loader: Only ME 2.0 is supported by this code!");
  }
  if (fmi2_import_get_capability(m_fmu.get(), fmi2_me_providesDirectionalDerivatives) == 0) {
    throw std::runtime_error("RuVO FMI Loader: FMU does not provide directional derivatives. Please check the "
                             "FMU export settings.");
  }
}

void FMILoader::loadAndInstantiate()
{
  checkModelIdentifier();
  if (fmi2_import_create_dllfmu(m_fmu.get(), fmi2_fmu_kind_me, nullptr) == jm_status_error) {
    throw loadFailure("Ruvo FMI Loader: Could not create the DLL loading mechanism (C-API test)!");
  }
  // From here on the guard unloads the library, also when claiming or instantiating throws.
  m_dll.fmu = m_fmu.get();
  if (fmi2_import_get_capability(m_fmu.get(), fmi2_me_canBeInstantiatedOnlyOncePerProcess) != 0) {
    // Claimed before the instance is made: the binary loaded, its file is known.
    const std::string binary = m_unpackedDir + (sizeof(void*) == 8 ? "/binaries/linux64/" : "/binaries/linux32/") +
                               fmi2_import_get_model_identifier_ME(m_fmu.get()) + ".so";
    m_soleInstance = SingleInstanceFmus::claim(binary, m_unpackedDir, m_marker);
  }
  if (fmi2_import_instantiate(m_fmu.get(), "ModelInstance", fmi2_model_exchange, nullptr, fmi2False) ==
      jm_status_error) {
    throw std::runtime_error("Ruvo FMI Loader: Could not instantiate the FMU model.");
  }
  m_instance.fmu = m_fmu.get();
  m_fmuState = FmuState::Instantiated;
}

void FMILoader::readModel()
{
  buildVariableLists();
  checkOutputStructure();
  checkVariableTypes();
  buildNames();
  m_x0.assign(m_numberModelVariables, 0.0);
  m_p0.assign(m_numberInputs, 0.0);
  initializeFromModelDefaults();
}

FMILoader::~FMILoader()
{
  releaseInstance();
  // The members release the lists, the instance, the shared library, the import object and the
  // context, in that order.
}

// Prefers the import library's own reason for refusing the FMU and falls back to the given text.
// The error is returned, not thrown, so that unpackArchive can clean up first.
std::runtime_error FMILoader::loadFailure(const char* text) const
{
  const std::string refusal = fmi_import_get_refusal(m_context.get());
  if (refusal.empty()) {
    return std::runtime_error(text);
  }
  return std::runtime_error("RuVO FMI Loader: FMU refused: " + refusal + ".");
}

// Without walk, the check precedes unpacking: the folder may be absent and its entries are not
// looked at. With walk, the contents are about to be used, so absence is an error and each entry
// is examined too.
void FMILoader::checkExtractionFolder(const std::string& dir, bool walk)
{
  auto refuse = [&](const std::string& why) {
    throw std::runtime_error("RuVO FMI Loader: Refusing the extraction folder '" + dir + "': " + why +
                             ". Remove it to have the FMU unpacked afresh.");
  };
  struct stat st {};
  // lstat describes a link itself; stat would follow it, and the test for a symbolic link could
  // never succeed.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT && !walk) {
      return;
    }
    refuse(std::string("it cannot be examined (") + std::strerror(errno) + ")");
  }
  if (S_ISLNK(st.st_mode)) {
    refuse("it is a symbolic link");
  }
  if (!S_ISDIR(st.st_mode)) {
    refuse("it is not a folder");
  }
  if (st.st_uid != ::geteuid()) {
    refuse("it is not owned by the current user");
  }
  if (!walk) {
    return;
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().string();
    if (::lstat(entry.c_str(), &st) != 0) {
      refuse("its entry '" + entry + "' cannot be examined (" + std::strerror(errno) + ")");
    }
    if (S_ISLNK(st.st_mode)) {
      refuse("it holds the symbolic link '" + entry + "'");
    }
    if (st.st_uid != ::geteuid()) {
      refuse("it holds '" + entry + "', which is not owned by the current user");
    }
  }
  // A listing error ends the loop just as the last entry does, so only ec tells a complete walk
  // from one broken off.
  if (ec) {
    refuse("it cannot be listed (" + ec.message() + ")");
  }
}

void FMILoader::unpackArchive(const std::string& extractionDir, const FmuExtraction::FileIdentity& archive)
{
  // Unpack into a private folder beside the target, locked against the removal of leftovers, and
  // move it into place only when complete, so that no process ever sees a half-written extraction
  // directory.
  const FmuExtraction::LockedFolder staging(extractionDir, ".tmp-");
  // Removal errors are ignored so that the caller sees the original failure and not one from
  // cleaning up.
  auto fail = [&](const std::runtime_error& error) {
    std::error_code ignored;
    fs::remove_all(staging.path(), ignored);
    throw error;
  };
  // This call does the unpacking into the staging folder as well as reporting the version, so the
  // steps below rely on it having run.
  if (fmi_import_get_fmi_version(m_context.get(), m_fmuPath.c_str(), staging.path().c_str()) !=
      fmi_version_2_0_enu) {
    fail(loadFailure("RuVO FMI Loader : Only fmi version 2.0 is supported by this code. FMU path may be wrong.\n"));
  }
  // Written while still in staging, so the marker and the files it stands for arrive at the target
  // together.
  if (!FmuExtraction::writeMarker(staging.path(), m_marker)) {
    fail(std::runtime_error("RuVO FMI Loader: Could not mark completed FMU extraction: '" + extractionDir + "'."));
  }
  // The marker vouches for the bytes that were hashed; an archive that changed since may have been
  // unpacked from others.
  FmuExtraction::FileIdentity now;
  // An archive whose identity can no longer be read counts as changed.
  if (!FmuExtraction::identityOf(m_fmuPath, now) || !(now == archive)) {
    fail(std::runtime_error("RuVO FMI Loader: FMU changed while it was unpacked: '" + m_fmuPath + "'."));
  }
  // Recorded as unpacked here only if this call put the folder in place. Either way,
  // prepareArchive then walks whatever stands at the target.
  if (FmuExtraction::place(staging, extractionDir, m_marker)) {
    m_unpackedHere.set(staging, extractionDir);
  }
}
