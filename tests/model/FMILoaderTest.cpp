/*
 * Checks FMILoader, and in places FMIGenericEso and the import layer beneath it, against prepared
 * FMU fixtures and against archives and folders built or edited inside a temporary directory. A
 * typical refusal test writes an FMU, constructs a loader through constructionError, compares the
 * whole message and then looks at what was left on disk. The numerical tests compare residuals,
 * tangents and sparsity sets with formulas worked out by hand. Fixture libraries carry counters,
 * which show whether a binary was instantiated and whether its instance was freed. Loads that
 * could block run in a child process. Since messages are compared in full, rewording one in the
 * loader breaks tests here.
 */
#include "model/FMILoader.hpp"

#include "model/FMIGenericEso.hpp"

#include "FMUTestSupport.hpp"
#include "modelbase/jsp.hpp"
// The import layer's parser with limits of its own.
#include "../../platform/fmilib/src/Internal.hpp"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using namespace fmutest;

namespace {

const char* kVersionMessage =
    "RuVO FMI Loader : Only fmi version 2.0 is supported by this code. FMU path may be wrong.\n";

// Turns the outcome of a construction into a string, so that one comparison checks both the text
// and the exception type. An exception outside E comes back with a prefix and so cannot equal an
// expected message. With the default E a std::invalid_argument lands in the second handler,
// because it derives from std::logic_error and not from std::runtime_error.
template <typename E = std::runtime_error>
std::string constructionError(const std::string& path)
{
  try {
    // The loader lives only inside the try block, so a successful construction is also torn down
    // before the function returns.
    FMILoader loader(path, 1e-6);
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("unexpected exception type: ") + e.what();
  }
  // Reached when the constructor succeeded. Tests that expect a refusal then show this text in the
  // mismatch.
  return "no exception";
}

// One member of a test archive. For a symlink entry the content is the link's target, as zip
// archives store links.
struct ZipEntry {
  std::string name;
  std::string content;
  bool symlink = false;
};

// Builds a deflated archive from the entries in the given order. minizip stores the names as they
// are given, which is what lets tests create names such as "../evil.txt". The ASSERT macros return
// from this helper only, so a failure is recorded while the calling test goes on.
void writeZip(const fs::path& file, const std::vector<ZipEntry>& entries)
{
  // Mode 0 creates a new archive and does not append to an existing one.
  zipFile zf = zipOpen64(file.c_str(), 0);
  ASSERT_NE(zf, nullptr);
  for (const auto& e : entries) {
    zip_fileinfo info{};
    // Zip keeps the Unix mode in the upper 16 bits of the external attributes. A regular file
    // gives 0100644 = 0x81A4, stored as 0x81A40000; a link gives 0120777 = 0xA1FF, stored as
    // 0xA1FF0000. This type field is what marks an entry as a link.
    info.external_fa = static_cast<uLong>(e.symlink ? (S_IFLNK | 0777) : (S_IFREG | 0644)) << 16;
    // The value (3 << 8) | 20 = 788 names Unix as the host system and 2.0 as the zip version.
    // Without host 3 a reader has no reason to take the upper attribute bits for a Unix mode.
    // Negative MAX_WBITS asks for raw deflate data without a zlib header, as the zip format
    // requires.
    ASSERT_EQ(zipOpenNewFileInZip4_64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                      nullptr, 0, (3UL << 8) | 20UL, 0, 0),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, e.content.data(), static_cast<unsigned>(e.content.size())), ZIP_OK);
    zipCloseFileInZip(zf);
  }
  // Closing writes the central directory. Until then the file is not a complete archive, so no
  // test may load it earlier.
  zipClose(zf, nullptr);
}

// Finds the extraction folders made for an archive with this stem, looking directly in dir and not
// below it. Entries match by name alone, so a file or a link of that name would be listed as well.
std::vector<fs::path> extractionDirs(const fs::path& dir, const std::string& stem)
{
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // With stem "tank" the prefix is "tank_unzip_", which does not match "tank_mecs_unzip_...".
    if (e.path().filename().string().rfind(stem + "_unzip_", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// Counts the entries directly in dir whose name holds part. The tests use it with ".tmp-" and
// ".stale-" to see whether temporary folders of an extraction were left beside the archive.
size_t countEntriesContaining(const fs::path& dir, const std::string& part)
{
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(part) != std::string::npos) ++n;
  return n;
}

// An entry whose central directory declares `declaredSize` bytes; its data are not written.
struct DeclaredEntry {
  std::string name;
  unsigned long declaredSize;
};

// Writes an archive whose headers claim sizes the file does not hold. The entries are opened in
// raw mode, where minizip takes the uncompressed size and the checksum from the caller instead of
// computing them. An entry that claims more than 1 GiB thus costs only its headers, and limits on
// unpacked sizes can be tested with tiny files.
void writeZipDeclaring(const fs::path& file, const std::vector<DeclaredEntry>& entries)
{
  zipFile zf = zipOpen64(file.c_str(), 0);
  ASSERT_NE(zf, nullptr);
  for (const auto& e : entries) {
    zip_fileinfo info{};
    // The last argument selects raw mode, which zipCloseFileInZipRaw below needs. Method 0 means
    // stored, so no compressor runs.
    ASSERT_EQ(zipOpenNewFileInZip2(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 1), ZIP_OK);
    // The arguments are the claimed uncompressed size and a checksum of 0. No data were written,
    // so such an entry cannot be unpacked to what it claims, and a test using it has to expect a
    // refusal based on the headers.
    ASSERT_EQ(zipCloseFileInZipRaw(zf, e.declaredSize, 0), ZIP_OK);
  }
  zipClose(zf, nullptr);
}

// Starts the messages of refusals that carry a reason. A load that fails without a reason gives
// kVersionMessage or another text, so comparing with this prefix also tells the two kinds of
// failure apart.
const std::string kRefused = "RuVO FMI Loader: FMU refused: ";

// A copy of the unpacked unit tank_dir in dir whose model description has each `from` replaced
// by its `to` (each must occur).
void editedCopy(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& edits)
{
  // fs::copy creates dir itself, but its parent has to exist already.
  fs::copy(unpacked("tank_dir"), dir, fs::copy_options::recursive);
  std::string xml = readFile(dir / "modelDescription.xml");
  // Edits apply in order to the same text, so a later one sees what an earlier one left. Only the
  // first occurrence of a text is replaced, which is why callers pass strings long enough to pick
  // out one variable.
  for (const auto& [from, to] : edits) {
    const size_t at = xml.find(from);
    // A text missing from the fixture ends the helper before the file is written, so the copy
    // keeps its description unedited and the failure names the text that was sought.
    ASSERT_NE(at, std::string::npos) << from;
    xml.replace(at, from.size(), to);
  }
  writeFile(dir / "modelDescription.xml", xml);
}

} // namespace

// The message has to quote the absolute path with "." and ".." resolved, not the string as given.
// The cases also fix the order of the checks: existence first, then file type and extension.
TEST(FMILoaderTest, PathFailuresQuoteTheResolvedPath)
{
  TempDir tmp;
  const fs::path sub = tmp.path() / "sub";
  fs::create_directories(sub);
  writeFile(tmp.path() / "model.txt", "x");
  // The content is the same as that of model.txt, so the upper-case extension alone decides: the
  // comparison with ".fmu" is case-sensitive.
  writeFile(tmp.path() / "model.FMU", "x");
  // The pipe has the right extension, so only its file type can reject it. The loader has to
  // decide without opening it, since opening a pipe for reading waits for a writer.
  ASSERT_EQ(mkfifo((tmp.path() / "pipe.fmu").c_str(), 0600), 0);

  // The expected messages are built from this string, so the temporary path must itself be free of
  // "." and "..". The relative case below also needs it free of symbolic links, because the system
  // reports the working directory with links resolved.
  const std::string root = tmp.path().string();
  struct Case {
    std::string given;
    std::string message;
  };
  const std::vector<Case> cases = {
      {root + "/sub/../missing.fmu", "RuVO FMI Loader: FMU path does not exist: '" + root + "/missing.fmu'."},
      {root + "/./sub/../model.txt",
       "RuVO FMI Loader: FMU path points to a regular file, but it does not end with '.fmu': '" + root +
           "/model.txt'."},
      {root + "/model.FMU",
       "RuVO FMI Loader: FMU path points to a regular file, but it does not end with '.fmu': '" + root +
           "/model.FMU'."},
      {root + "/sub/../pipe.fmu",
       "RuVO FMI Loader: FMU path is neither a regular file nor a directory: '" + root + "/pipe.fmu'."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constructionError(c.given), c.message) << c.given;
  }

  // A relative path is made absolute against the working directory.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process. EXPECT is used below rather than ASSERT so
  // that a mismatch still reaches the line that restores it. From root/sub, "../nothing.fmu"
  // becomes root/nothing.fmu.
  fs::current_path(sub);
  EXPECT_EQ(constructionError("../nothing.fmu"),
            "RuVO FMI Loader: FMU path does not exist: '" + root + "/nothing.fmu'.");
  fs::current_path(cwd);
}

// Fixes the naming scheme of extraction folders, which is the stem, "_unzip_", 16 hexadecimal
// digits, "_" and the archive's size in bytes, and the text of the marker file inside. Folders
// already on disk are found again by this name, so a change of scheme would make the loader unpack
// their archives anew.
TEST(FMILoaderTest, ArchiveIsUnpackedIntoHashNamedFolderWithMarker)
{
  TempDir tmp;
  const fs::path fmu = tmp.path() / "tank.fmu";
  fs::copy_file(archive("tank"), fmu);
  const std::string bytes = readFile(fmu);
  // This is the libstdc++ function behind std::hash for strings, called with the seed that
  // std::hash uses. The expected value is computed here without the loader's help, so the test
  // needs libstdc++ and a 64-bit size_t.
  const size_t expectedHash = std::_Hash_bytes(bytes.data(), bytes.size(), 0xc70f6907UL);
  // Sixteen digits and the terminating NUL. The format pads with zeros, so a hash with leading
  // zero digits keeps its full width.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016zx", expectedHash);
  const std::string hashText = std::string(hex) + "_" + std::to_string(bytes.size());
  EXPECT_EQ(FMILoader::computeFmuContentHash(fmu.string()), hashText);

  {
    FMILoader loader(fmu.string(), 1e-6);
    const fs::path dir = tmp.path() / ("tank_unzip_" + hashText);
    // Checked while the loader is alive. The folder stays after the loader is destroyed, as the
    // later checks in this test rely on.
    EXPECT_EQ(loader.getUnpackedDirectory(), dir.string());
    const std::string name = dir.filename().string();
    ASSERT_EQ(name.size(), std::string("tank_unzip_").size() + 16 + 1 + std::to_string(bytes.size()).size());
    EXPECT_EQ(name.rfind("tank_unzip_", 0), 0U);
    // "tank_unzip_" has 11 characters, so the hash fills positions 11 to 26 and the "_" before the
    // size sits at 27.
    EXPECT_EQ(name.substr(11, 16).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_EQ(name.substr(27), "_" + std::to_string(bytes.size()));
    // The marker holds two lines: the hash text, then the SHA-256 of the archive. The second line
    // ties the folder to the archive's exact bytes, beyond what the folder's name can express.
    EXPECT_EQ(readFile(dir / ".ruvo_fmu_extraction_complete"), hashText + "\nsha256 " + sha256sum(fmu) + "\n");
    EXPECT_TRUE(fs::is_regular_file(dir / "modelDescription.xml"));
    EXPECT_TRUE(fs::is_regular_file(dir / "binaries" / "linux64" / "ruvo_fmu_tank.so"));
  }
  // No staging folder is left behind.
  EXPECT_EQ(countEntriesContaining(tmp.path(), ".tmp-"), 0U);
  EXPECT_EQ(countEntriesContaining(tmp.path(), ".stale-"), 0U);

  // Same bytes under another stem: a second folder with the same hash text.
  fs::copy_file(fmu, tmp.path() / "other.fmu");
  { FMILoader loader((tmp.path() / "other.fmu").string(), 1e-6); }
  EXPECT_TRUE(fs::is_directory(tmp.path() / ("other_unzip_" + hashText)));

  // One changed byte: a new folder, the old one stays.
  std::string changed = bytes;
  // One byte after the end of the archive still leaves it loadable, but changes both the hash and
  // the size part of the text.
  changed.push_back('\0');
  writeFile(fmu, changed);
  const std::string newHash = FMILoader::computeFmuContentHash(fmu.string());
  EXPECT_NE(newHash, hashText);
  // Position 17 follows the 16 digits and the "_", so this is the size part, one larger than
  // before.
  EXPECT_EQ(newHash.substr(17), std::to_string(bytes.size() + 1));
  { FMILoader loader(fmu.string(), 1e-6); }
  EXPECT_EQ(extractionDirs(tmp.path(), "tank").size(), 2U);
}

// Works through the conditions for reusing an extraction folder: the marker must match the archive
// byte for byte and the model description must be present. Two traces tell reuse from fresh
// unpacking: a sentinel file, which survives only a reuse, and the name of the output, which shows
// whose description was loaded.
TEST(FMILoaderTest, CompleteFolderIsReusedAndIncompleteOrUntrustedOneUnpackedAgain)
{
  TempDir tmp;
  const fs::path fmu = tmp.path() / "tank.fmu";
  fs::copy_file(archive("tank"), fmu);
  const std::string hashText = FMILoader::computeFmuContentHash(fmu.string());
  const fs::path dir = tmp.path() / ("tank_unzip_" + hashText);
  const fs::path marker = dir / ".ruvo_fmu_extraction_complete";
  const fs::path binary = dir / "binaries" / "linux64" / "ruvo_fmu_tank.so";
  // GetVarNames lists the states and then the outputs, so the last name is the single output of
  // this model.
  auto outputName = [](FMILoader& loader) {
    std::vector<std::string> names;
    loader.GetVarNames(&names);
    return names.back();
  };

  { FMILoader loader(fmu.string(), 1e-6); }
  ASSERT_EQ(readFile(marker), markerOf(fmu));
  // Reuse while the marker is that of the archive's bytes: nothing is unpacked nor rewritten.
  writeFile(dir / "sentinel", "kept");
  // Removing the binary makes reuse visible. Had the archive been unpacked again, the library
  // would be back and the construction would succeed; the error about the missing library shows
  // that the folder was taken as it was. It also shows that a missing binary does not make a
  // folder count as incomplete.
  fs::remove(binary);
  EXPECT_EQ(constructionError(fmu.string()),
            "Ruvo FMI Loader: Could not create the DLL loading mechanism (C-API test)!");
  EXPECT_EQ(readFile(marker), markerOf(fmu));
  EXPECT_TRUE(fs::exists(dir / "sentinel"));

  // A folder of that name whose marker is not that of the archive's bytes is unpacked again, whatever
  // it holds: here another model (its output named w instead of y).
  std::string other = readFile(fs::path(unpacked("tank")) / "modelDescription.xml");
  const std::string output = "name=\"y\" valueReference=\"6\"";
  ASSERT_NE(other.find(output), std::string::npos);
  // The offset 6 skips name=" and lands on the single letter y.
  other.replace(other.find(output) + 6, 1, "w");
  // The whole marker in upper case, including the word sha256, so it differs from the right one
  // whatever digits the hash holds.
  std::string upper = markerOf(fmu);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string right = markerOf(fmu);
  struct Case {
    const char* what;
    std::string marker;
  };
  // Several of these markers are near misses: a missing second line, a foreign digest, one line
  // too many, the final newline dropped, another letter case. A loader that compared only the
  // first line, a prefix, or without regard to case would accept one of them and report the output
  // w.
  const std::vector<Case> cases = {
      {"an older version's (the hash text alone)", hashText + "\n"},
      {"one of other bytes with the same hash text", hashText + "\nsha256 " + sha256sum(archive("tank_mecs")) + "\n"},
      {"something else", "something else"},
      {"one with a line more", right + "sha256 " + sha256sum(fmu) + "\n"},
      {"one cut short", right.substr(0, right.size() - 1)},
      {"one in upper case", upper},
  };
  for (const Case& c : cases) {
    // The planted tree is given a working binary and a valid description, so it would load without
    // error if it were reused. Only then do the checks on the output's name and the sentinel mean
    // something.
    fs::copy_file(fs::path(unpacked("tank")) / "binaries" / "linux64" / "ruvo_fmu_tank.so", binary,
                  fs::copy_options::overwrite_existing);
    writeFile(dir / "modelDescription.xml", other);
    writeFile(dir / "sentinel", "planted");
    writeFile(marker, c.marker);
    FMILoader loader(fmu.string(), 1e-6);
    // The name y comes from the archive; w would mean that the planted description was used.
    EXPECT_EQ(outputName(loader), "y") << c.what;
    EXPECT_EQ(readFile(marker), right) << c.what;
    EXPECT_FALSE(fs::exists(dir / "sentinel")) << c.what;
  }

  // Without its model description the folder is incomplete: unpacked again, marker rewritten.
  writeFile(dir / "sentinel", "kept");
  // The marker is still right at this point, so the missing description alone has to trigger the
  // unpacking.
  fs::remove(dir / "modelDescription.xml");
  { FMILoader loader(fmu.string(), 1e-6); }
  EXPECT_EQ(readFile(marker), right);
  EXPECT_TRUE(fs::is_regular_file(binary));
  EXPECT_FALSE(fs::exists(dir / "sentinel"));

  // A marker alone never suffices, and a half-written folder without marker is replaced.
  fs::remove_all(dir);
  // An empty binaries folder and a broken description imitate an extraction that stopped half way.
  // Without a marker the folder has to be replaced, not completed or parsed.
  fs::create_directories(dir / "binaries");
  writeFile(dir / "modelDescription.xml", "<truncated");
  { FMILoader loader(fmu.string(), 1e-6); }
  EXPECT_EQ(readFile(marker), right);
  EXPECT_NE(readFile(dir / "modelDescription.xml"), "<truncated");
  EXPECT_EQ(countEntriesContaining(tmp.path(), ".tmp-"), 0U);
  EXPECT_EQ(countEntriesContaining(tmp.path(), ".stale-"), 0U);
}

// Each archive holds a proper model description plus an entry that must not be unpacked. The entry
// has to be refused by name before any file is written, so the test checks the message and also
// that no victim file and no folder appeared.
TEST(FMILoaderTest, MaliciousArchivesAreRefusedWithoutWritingOutside)
{
  TempDir tmp;
  const std::string description = readFile(fs::path(unpacked("tank")) / "modelDescription.xml");
  // The absolute path lies inside the temporary directory, so a wrongly written file would be seen
  // by the check and removed with the directory.
  const fs::path absoluteTarget = tmp.path() / "absolute_victim.txt";
  struct Case {
    std::vector<ZipEntry> entries;
    std::string reason;
  };
  // Names are quoted as stored in the archive. The third case shows that a backslash counts as a
  // separator, so "binaries\..\..\evil.txt" climbs like its slash form. In the fifth, a link named
  // binaries points to /etc and a later entry would be written through it; the link itself is
  // reported, before the entry that would use it.
  const std::vector<Case> archives = {
      {{{"modelDescription.xml", description}, {"../evil.txt", "owned"}},
       "the archive entry '../evil.txt' lies outside the extraction directory."},
      {{{"modelDescription.xml", description}, {"binaries/../../evil.txt", "owned"}},
       "the archive entry 'binaries/../../evil.txt' lies outside the extraction directory."},
      {{{"modelDescription.xml", description}, {"binaries\\..\\..\\evil.txt", "owned"}},
       "the archive entry 'binaries\\..\\..\\evil.txt' lies outside the extraction directory."},
      {{{"modelDescription.xml", description}, {absoluteTarget.string(), "owned"}},
       "the archive entry '" + absoluteTarget.string() + "' lies outside the extraction directory."},
      {{{"modelDescription.xml", description}, {"binaries", "/etc", true}, {"binaries/evil.txt", "owned"}},
       "the archive entry 'binaries' is a link."},
      // Checked before anything is written: the safe entry before the bad one stays unwritten too.
      {{{"modelDescription.xml", description}, {"ok.txt", "fine"}, {"link", "../ok.txt", true}},
       "the archive entry 'link' is a link."},
  };
  for (size_t k = 0; k < archives.size(); ++k) {
    const fs::path case_dir = tmp.path() / ("case" + std::to_string(k));
    fs::create_directories(case_dir / "inner");
    const fs::path fmu = case_dir / "inner" / "bad.fmu";
    writeZip(fmu, archives[k].entries);
    std::string err;
    // The message is handed out through a captured variable because captureStderr returns the
    // captured text. A refusal thus shows up twice: in the exception and as a line containing
    // "Refusing" on standard error.
    const std::string stderrText = captureStderr([&] { err = constructionError(fmu.string()); });
    EXPECT_EQ(err, kRefused + archives[k].reason) << "archive " << k;
    EXPECT_NE(stderrText.find("Refusing"), std::string::npos) << stderrText;
    EXPECT_FALSE(fs::exists(case_dir / "evil.txt")) << "archive " << k;
    EXPECT_FALSE(fs::exists(tmp.path() / "evil.txt")) << "archive " << k;
    EXPECT_FALSE(fs::exists(absoluteTarget)) << "archive " << k;
    EXPECT_FALSE(fs::exists("/etc/evil.txt"));
    // Nothing half-done stays: no extraction folder, not even an empty one, and no staging folder.
    EXPECT_TRUE(extractionDirs(case_dir / "inner", "bad").empty()) << "archive " << k;
    EXPECT_EQ(countEntriesContaining(case_dir / "inner", ".tmp-"), 0U);
  }
}

// A model identifier becomes part of the path of the library to load, so it has to be a plain
// name. The test keeps a library outside the FMU loaded and watches its instantiation counter,
// first through FMILoader and then through the import layer alone.
TEST(FMILoaderTest, ModelIdentifiersThatAreNoPlainNamesAreRefusedBeforeAnythingIsLoaded)
{
  // A shared library outside the FMU, where "../../../../outside/evil" from binaries/linux64 of
  // the extraction folder points.
  TempDir tmp;
  fs::create_directories(tmp.path() / "outside");
  const fs::path evil = tmp.path() / "outside" / "evil.so";
  fs::copy_file(fs::path(unpacked("tank_dir")) / "binaries" / "linux64" / "ruvo_fmu_tank_dir.so", evil);
  // Kept loaded, so that any use of it by a loader would show in its counter.
  void* pinned = dlopen(evil.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(pinned, nullptr);
  // The loader runs in this process, and loading the same file again yields the library already
  // loaded. An instantiation through any path to it would therefore raise this counter.
  auto instantiations = reinterpret_cast<int (*)()>(dlsym(pinned, "ruvoFixtureInstantiations"));
  ASSERT_NE(instantiations, nullptr);
  const std::string description = readFile(fs::path(unpacked("tank")) / "modelDescription.xml");
  const std::string plain = "modelIdentifier=\"ruvo_fmu_tank\"";
  ASSERT_NE(description.find(plain), std::string::npos);
  const std::string binary = readFile(fs::path(unpacked("tank")) / "binaries" / "linux64" / "ruvo_fmu_tank.so");
  // The second identifier is the absolute path of the outside library without its last three
  // characters ".so", so adding the extension would lead straight to it. The rest break the rule
  // one way each: a separator, a dot, a leading digit, an empty name, a space.
  const std::vector<std::string> identifiers = {"../../../../outside/evil", evil.string().substr(0, evil.string().size() - 3),
                                                "binaries/evil", "evil.so", "1tank", "", "ruvo fmu"};
  for (size_t k = 0; k < identifiers.size(); ++k) {
    const std::string& id = identifiers[k];
    std::string xml = description;
    xml.replace(xml.find(plain), plain.size(), "modelIdentifier=\"" + id + "\"");
    const fs::path dir = tmp.path() / ("case" + std::to_string(k));
    fs::create_directories(dir);
    // The archive is otherwise complete and holds a working binary under the usual name, so the
    // identifier is the one thing left to refuse.
    writeZip(dir / "bad.fmu", {{"modelDescription.xml", xml}, {"binaries/linux64/ruvo_fmu_tank.so", binary}});
    std::string err;
    captureStderr([&] { err = constructionError((dir / "bad.fmu").string()); });
    EXPECT_EQ(err, "RuVO FMI Loader: FMU model identifier '" + id +
                       "' is not a plain identifier (letters, digits and underscores, not starting with a digit); "
                       "its binary is not loaded.")
        << id;
    EXPECT_EQ(instantiations(), 0) << id;
  }

  // The import layer refuses such an identifier on its own as well.
  jm_callbacks callbacks{};
  // The import layer takes its memory functions and its logger from the caller. The structure
  // stays in scope until the context allocated with it has been freed.
  callbacks.malloc = std::malloc;
  callbacks.calloc = std::calloc;
  callbacks.realloc = std::realloc;
  callbacks.free = std::free;
  callbacks.logger = jm_default_logger;
  callbacks.log_level = jm_log_level_warning;
  fmi_import_context_t* context = fmi_import_allocate_context(&callbacks);
  ASSERT_NE(context, nullptr);
  const fs::path unpackedDir = tmp.path() / "unpacked";
  fs::create_directories(unpackedDir);
  std::string xml = description;
  // Three levels up here against four above: unpackedDir lies directly in the temporary directory,
  // while an archive's extraction folder lies one level deeper, inside its case folder.
  xml.replace(xml.find(plain), plain.size(), "modelIdentifier=\"../../../outside/evil\"");
  writeFile(unpackedDir / "modelDescription.xml", xml);
  // Parsing accepts the description. The identifier is checked when the library is to be created,
  // so the refusal is expected from the next call.
  fmi2_import_t* fmu = fmi2_import_parse_xml(context, unpackedDir.c_str(), nullptr);
  ASSERT_NE(fmu, nullptr);
  const std::string logged = captureStderr([&] {
    EXPECT_EQ(fmi2_import_create_dllfmu(fmu, fmi2_fmu_kind_me, nullptr), jm_status_error);
  });
  EXPECT_NE(logged.find("not a plain identifier"), std::string::npos) << logged;
  // The FMU goes before the context it was parsed with. The counter is a function inside the
  // pinned library, so dlclose has to come after the last call to it.
  fmi2_import_free(fmu);
  fmi_import_free_context(context);
  EXPECT_EQ(instantiations(), 0);
  dlclose(pinned);
}

// Walks through the checks in the order a load meets them: version, parsing, library, kind of FMU
// and then the demands on inputs and outputs. An archive's version is read before it is handed on,
// whereas a folder goes straight to the parser, so the same kind of damage gives different
// messages.
TEST(FMILoaderTest, ModelDescriptionAndKindChecks)
{
  TempDir tmp;
  // Not FMI 2.0, or nothing to unpack.
  std::string description = readFile(fs::path(unpacked("tank")) / "modelDescription.xml");
  std::string v1 = description;
  // The replaced text fmiVersion="2.0" is 16 characters long. The rest of the description is
  // unchanged, so the version is the only ground for rejecting it.
  v1.replace(v1.find("fmiVersion=\"2.0\""), 16, "fmiVersion=\"1.0\"");
  writeZip(tmp.path() / "v1.fmu", {{"modelDescription.xml", v1}});
  EXPECT_EQ(constructionError((tmp.path() / "v1.fmu").string()), kVersionMessage);
  writeFile(tmp.path() / "empty.fmu", "");
  // The hash text of an empty file still has its 16 digits, so the remainder is "_0".
  EXPECT_EQ(FMILoader::computeFmuContentHash((tmp.path() / "empty.fmu").string()).substr(16), "_0");
  captureStderr([&] { EXPECT_EQ(constructionError((tmp.path() / "empty.fmu").string()), kVersionMessage); });
  EXPECT_TRUE(extractionDirs(tmp.path(), "empty").empty());
  EXPECT_TRUE(extractionDirs(tmp.path(), "v1").empty());

  // A directory is parsed directly, without version check.
  fs::create_directories(tmp.path() / "garbage");
  // The start tag is never closed, yet it names version 2.0. The error therefore has to come from
  // the XML parser and not from a version check.
  writeFile(tmp.path() / "garbage" / "modelDescription.xml", "<fmiModelDescription fmiVersion=\"2.0\"");
  captureStderr([&] {
    EXPECT_EQ(constructionError((tmp.path() / "garbage").string()), "Ruvo FMI Loader: Error parsing XML, exiting!");
  });
  fs::create_directories(tmp.path() / "nobinary");
  writeFile(tmp.path() / "nobinary" / "modelDescription.xml", description);
  captureStderr([&] {
    EXPECT_EQ(constructionError((tmp.path() / "nobinary").string()),
              "Ruvo FMI Loader: Could not create the DLL loading mechanism (C-API test)!");
  });

  // The message is assembled from this part, the variable's name before it, the classification
  // after it and the common tail. The cases below thus differ only in the name and in the reason
  // why the output cannot be used.
  const std::string unsuitable = "' is structurally unsuitable for block initialization. The FMU marks it as ";
  const std::string tail = ", so RuVO cannot build a non-empty algebraic Jacobian block from it. Either remove the "
                           "'output' classification, make the variable structurally dependent, or exclude it from "
                           "the algebraic initialization set.";
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {archive("csonly"), "Ruvo FMI Loader: Only ME 2.0 is supported by this code!"},
      {archive("nodirectional"),
       "RuVO FMI Loader: FMU does not provide directional derivatives. Please check the FMU export settings."},
      {archive("nooutputs"), "Ruvo FMI Loader: No output variable was found in model! m_numberOutputVariables=0! \n"
                             " Please define variable with causality=output \n E.g. y=x \n"},
      {archive("noinputs"), "No variable has causality=input in the FMU's model description xml!"},
      {archive("constoutput"), "RuVO FMI Loader: output 'c" + unsuitable + "constant" + tail},
  };
  for (const auto& c : cases) {
    const fs::path copy = tmp.path() / fs::path(c.path).filename();
    // Extraction folders are created beside the archive, so the fixture is copied first to keep
    // the fixture folder unchanged.
    fs::copy_file(c.path, copy);
    EXPECT_EQ(constructionError(copy.string()), c.message) << c.path;
  }

  // An output whose dependency list is empty, and one without any dependency information, which
  // FMI 2.0 reads as a dependence on every known: a line after the refusal says so.
  const std::string everyKnown =
      "\nThe FMU's model structure gives no dependencies attribute for an output, which FMI 2.0 reads as a "
      "dependence on every known (every state and input); block initialization cannot use that.";
  // The first round leaves the attribute empty, the second leaves it out. The replacement's
  // length, 15 or 0, makes the folder names deps15 and deps0.
  for (const std::string& replacement : {std::string("dependencies=\"\""), std::string("")}) {
    const fs::path dir = tmp.path() / ("deps" + std::to_string(replacement.size()));
    fs::copy(unpacked("tank_dir"), dir, fs::copy_options::recursive);
    std::string xml = readFile(dir / "modelDescription.xml");
    const std::string outputs = "<Outputs>\n      <Unknown index=\"7\" dependencies=\"2 3\"/>";
    ASSERT_NE(xml.find(outputs), std::string::npos);
    xml.replace(xml.find(outputs), outputs.size(), "<Outputs>\n      <Unknown index=\"7\" " + replacement + "/>");
    writeFile(dir / "modelDescription.xml", xml);
    // Both rounds are refused with the same sentence, but only the missing attribute gets the
    // added line, because FMI gives it a meaning the loader cannot use. An empty list plainly
    // states that there are no dependencies.
    EXPECT_EQ(constructionError(dir.string()), "RuVO FMI Loader: output 'y" + unsuitable +
                                                   "an output with no structural dependencies" + tail +
                                                   (replacement.empty() ? everyKnown : ""));
  }

  // Reserved output names are refused with std::invalid_argument; the check is case-sensitive.
  fs::copy_file(archive("cputime"), tmp.path() / "cputime.fmu");
  // Asking for std::invalid_argument pins the type as well: a std::runtime_error with the same
  // text would come back with the prefix of constructionError.
  EXPECT_EQ(constructionError<std::invalid_argument>((tmp.path() / "cputime.fmu").string()),
            "Please do not use 'CPUtime' as variable name. Please change the name. \n");
  fs::copy_file(archive("lowercputime"), tmp.path() / "lowercputime.fmu");
  EXPECT_NO_THROW(FMILoader((tmp.path() / "lowercputime.fmu").string(), 1e-6));
  // Model exchange together with co-simulation is accepted.
  fs::copy_file(archive("tank_mecs"), tmp.path() / "tank_mecs.fmu");
  EXPECT_NO_THROW(FMILoader((tmp.path() / "tank_mecs.fmu").string(), 1e-6));
}

// A constructor that throws runs no destructor of its own object, so the loader has to free the
// FMU's instance on its failure paths itself. Three attempts in a row would show a count that
// creeps up.
TEST(FMILoaderTest, FailedConstructionReleasesTheInstance)
{
  // Pin the library so that its instance counter stays readable after the loader unloads it.
  FixtureLibrary lib(unpacked("nooutputs"), "ruvo_fmu_nooutputs");
  ASSERT_TRUE(lib.loaded());
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_THROW(FMILoader(unpacked("nooutputs"), 1e-6), std::runtime_error);
    EXPECT_EQ(lib.liveInstances(), 0);
  }
  FixtureLibrary tank(unpacked("tank_dir"), "ruvo_fmu_tank_dir");
  ASSERT_TRUE(tank.loaded());
  {
    // A counter stuck at 0 would satisfy the failure checks above, so this block shows that it
    // does rise to 1 for a living loader and falls back when the loader goes.
    FMILoader loader(unpacked("tank_dir"), 1e-6);
    EXPECT_EQ(tank.liveInstances(), 1);
  }
  EXPECT_EQ(tank.liveInstances(), 0);
}

// Maps the model description's 1-based variable numbers to the loader's 0-based ones. Variables
// are numbered as states, outputs, inputs and then state derivatives, and equations as states and
// then outputs. The residual, tangent and sparsity code relies on this numbering.
TEST(FMILoaderTest, VariableListsAndIndexSpaces)
{
  FMILoader loader(unpacked("tank_dir"), 1e-6);
  EXPECT_EQ(loader.Get_num_vars(), 3);
  EXPECT_EQ(loader.Get_num_eqns(), 3);
  EXPECT_EQ(loader.Get_num_pars(), 1);
  // The two conditions are the event indicators that the description declares.
  EXPECT_EQ(loader.Get_num_cond(), 2);
  EXPECT_EQ(loader.getNumberContinousStates(), 2);
  EXPECT_EQ(loader.getNumberOutputVariables(), 1);
  // The sum counts the listed dependencies of y, der(s1) and der(s2) in the order of the initial
  // unknowns.
  EXPECT_EQ(loader.getNumberNonZeros(), 2 + 3 + 2);
  EXPECT_EQ(loader.getNumberInitialNonZeroes(), 7);
  size_t n = 0;
  // The count is both returned and stored in the argument, so the two results are compared
  // separately.
  EXPECT_EQ(loader.getNumberInitialUnkowns(n), 3U);
  EXPECT_EQ(n, 3U);
  std::vector<size_t> start, deps;
  loader.getStartIndexInitial(start);
  loader.getInitialDependencies(deps);
  // The two lists form a compressed row layout: the unknown at place k owns deps[start[k]] up to,
  // but not including, deps[start[k + 1]]. For der(s1), k = 1, that is positions 2 to 4, holding
  // 2, 3 and 6, which are s1, s2 and u. The last start equals the total of 7.
  EXPECT_EQ(start, (std::vector<size_t>{0, 2, 5, 7}));
  EXPECT_EQ(deps, (std::vector<size_t>{2, 3, 2, 3, 6, 2, 3}));

  // More entries than any of the lists has, so a method that appended or overwrote only the front
  // would leave an "old" behind.
  std::vector<std::string> names = {"old", "old", "old", "old", "old", "old"};
  loader.GetAllVarNames(&names);
  EXPECT_EQ(names, (std::vector<std::string>{"s1", "s2", "y", "u"}));
  loader.GetVarNames(&names);
  EXPECT_EQ(names, (std::vector<std::string>{"s1", "s2", "y"}));
  loader.GetParNames(&names);
  EXPECT_EQ(names, (std::vector<std::string>{"u"}));

  // The values of -1 cannot be mistaken for results. Init fills in the start values and also sets
  // the three sizes, which are passed as 0 for that reason.
  double x[3] = {-1, -1, -1}, p[1] = {-1};
  int nx = 0, np = 0, nc = 0;
  loader.Init(x, p, nx, np, nc);
  // The output has no start value of its own here; it is evaluated from the states as y = s1 + 3
  // s2 = 1 + 6 = 7.
  EXPECT_EQ(std::vector<double>(x, x + 3), (std::vector<double>{1.0, 2.0, 1.0 + 3.0 * 2.0}));
  EXPECT_EQ(p[0], 0.5);
  EXPECT_EQ((std::vector<int>{nx, np, nc}), (std::vector<int>{3, 1, 2}));

  // Model-description indices (1-based): time 1, s1 2, s2 3, der(s1) 4, der(s2) 5, u 6, y 7.
  struct Lookup {
    size_t index;
    size_t eso;
  };
  // Each pair is a model description index and the expected loader index: states 2 and 3 go to 0
  // and 1, the output 7 to 2, the input 6 to 3, the derivatives 4 and 5 to 4 and 5. The order of
  // the description does not carry over.
  for (const Lookup& l : {Lookup{2, 0}, Lookup{3, 1}, Lookup{7, 2}, Lookup{6, 3}, Lookup{4, 4}, Lookup{5, 5}}) {
    size_t pos = 0;
    loader.getEsoIndexFromFMUIndex(pos, l.index);
    EXPECT_EQ(pos, l.eso) << l.index;
  }
  size_t pos = 0;
  // An equation is found through the unknown it determines. The derivative der(s1), index 4,
  // belongs to equation 0, and the output y, index 7, to equation 2 after the two state equations.
  loader.getEsoEquationIndexFromFMUIndex(pos, 4);
  EXPECT_EQ(pos, 0U);
  loader.getEsoEquationIndexFromFMUIndex(pos, 7);
  EXPECT_EQ(pos, 2U);
  // Initial unknowns in order: y, der(s1), der(s2).
  loader.getEsoIndexFromInitialFMUIndex(pos, 1);
  EXPECT_EQ(pos, 2U);
  loader.getEsoEquationIndexFromInitialFMUIndex(pos, 3);
  EXPECT_EQ(pos, 1U);
  // These queries also take the place in the list of initial unknowns: place 2 is der(s1) and
  // place 1 is y, which is neither a derivative nor a state.
  EXPECT_TRUE(loader.IndexVariableIsDerivative(2));
  EXPECT_FALSE(loader.IndexVariableIsDerivative(1));
  EXPECT_FALSE(loader.IndexVariableIsContinuousState(1));

  // Catches std::invalid_argument alone, so an exception of another type leaves the lambda and
  // fails the test.
  auto thrown = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "no exception";
  };
  // A failed lookup prints its message in addition to throwing it. The capture lasts over both
  // failing calls, and the two lines are then compared in order.
  testing::internal::CaptureStdout();
  // Index 1 is time, which belongs to none of the loader's lists.
  EXPECT_EQ(thrown([&] { loader.getEsoIndexFromFMUIndex(pos, 1); }),
            "Could not find the variable in the FMU variable lists (getEsoVarIndex).\n");
  // A failed lookup still writes to its output argument, so a caller that catches the exception
  // must not go on using the earlier position.
  EXPECT_EQ(pos, static_cast<size_t>(-1));
  // Index 2 is the state s1. It is a variable but determines no equation; the equation belongs to
  // its derivative, index 4.
  EXPECT_EQ(thrown([&] { loader.getEsoEquationIndexFromFMUIndex(pos, 2); }),
            "Could not find the variable in the FMU variable lists (getEsoEquationIndexFromFMUIndex).\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Could not find the variable in the FMU variable lists (getEsoVarIndex).\n"
            "Could not find the variable in the FMU variable lists (getEsoEquationIndexFromFMUIndex).\n");
}

// The residual of a state row is der - f(x, p), and that of an output row is the x entry minus the
// output the FMU computes. The test checks this, its tangent, the block variants and the
// dependency sets against der(s1) = -2 s1 + u s2, der(s2) = s1^2 - 0.5 s2 and y = s1 + 3 s2.
TEST(FMILoaderTest, ResidualsTangentsAndSparsity)
{
  FMILoader loader(unpacked("tank_dir"), 1e-6);
  int nx = 3, np = 1, nc = 2;
  int work[2] = {0, 0}, locks[2] = {0, 0}, conds[2] = {0, 0};
  // The entry x[2] = 4 deliberately differs from y = 0.7 - 3.9 = -3.2, which gives an output
  // residual of 7.2. The derivative slot of the output holds 99, a value that would stand out,
  // because that row must not use it.
  double x[3] = {0.7, -1.3, 4.0}, p[1] = {2.5}, der[3] = {0.1, 0.2, 99.0};
  const double s1 = x[0], s2 = x[1], u = p[0];
  const double f1 = -2 * s1 + u * s2, f2 = s1 * s1 - 0.5 * s2, y = s1 + 3 * s2;
  double res[3];
  loader.Res(res, der, x, p, work, locks, conds, nx, np, nc);
  EXPECT_DOUBLE_EQ(res[0], der[0] - f1);
  EXPECT_DOUBLE_EQ(res[1], der[1] - f2);
  EXPECT_DOUBLE_EQ(res[2], x[2] - y);

  // Block residuals in the listed order: first the output's, then the first state's.
  int block[2] = {2, 0}, nb = 2;
  double resBlock[2];
  loader.Res_block(resBlock, der, x, p, work, locks, conds, nx, np, nc, nb, block);
  EXPECT_DOUBLE_EQ(resBlock[0], res[2]);
  EXPECT_DOUBLE_EQ(resBlock[1], res[0]);

  // Tangent against the analytic Jacobian.
  double t1x[3] = {0.3, -0.4, 0.9}, t1p[1] = {1.5}, t1der[3] = {0.25, -0.5, 0.0}, t1res[3];
  loader.T1_res(res, t1res, der, t1der, x, t1x, p, t1p, work, locks, conds, nx, np, nc);
  // The derivative of der(s1) - f1 along all directions. With these numbers f1 changes by -0.6 -
  // 1.0 - 1.95 = -3.55, so the result is 0.25 + 3.55 = 3.8. The last term is the input's share, s2
  // times its direction.
  EXPECT_DOUBLE_EQ(t1res[0], t1der[0] - (-2 * t1x[0] + u * t1x[1] + s2 * t1p[0]));
  EXPECT_DOUBLE_EQ(t1res[1], t1der[1] - (2 * s1 * t1x[0] - 0.5 * t1x[1]));
  // The output's own entry counts with factor 1 and the states through y: 0.9 - (0.3 - 1.2) = 1.8.
  EXPECT_DOUBLE_EQ(t1res[2], t1x[2] - (t1x[0] + 3 * t1x[1]));
  double t1block[2];
  loader.T1_res_block(resBlock, t1block, der, t1der, x, t1x, p, t1p, work, locks, conds, nx, np, nc, nb, block);
  EXPECT_DOUBLE_EQ(t1block[0], t1res[2]);
  EXPECT_DOUBLE_EQ(t1block[1], t1res[0]);

  // Only the output part of t1_x and no parameter direction: t1_der on state rows, t1_x on outputs.
  double outOnly[3] = {0.0, 0.0, 7.0}, zeroP[1] = {0.0};
  loader.T1_res(res, t1res, der, t1der, x, outOnly, p, zeroP, work, locks, conds, nx, np, nc);
  // Exact comparison is right here: with no direction in the states or the input the FMU's
  // derivatives contribute nothing, so the seeds must come through unchanged.
  EXPECT_EQ(std::vector<double>(t1res, t1res + 3), (std::vector<double>{t1der[0], t1der[1], 7.0}));

  double condRes[2] = {5, 5};
  // The conditions are overwritten with zeros whatever the state is; the starting values of 5 show
  // that they are written at all.
  loader.Res_cond(condRes, der, x, p, nx, np, nc);
  EXPECT_EQ(std::vector<double>(condRes, condRes + 2), (std::vector<double>{0.0, 0.0}));

  // Sparsity: columns x 0..2, p 3, der_x 4..6.
  std::vector<jsp> jx(3), jp(1), jder(3), jres(3);
  for (int i = 0; i < 3; ++i) {
    jx[i] = 1.0;
    jx[i].deps.insert(i);
    jder[i] = 1.0;
    jder[i].deps.insert(4 + i);
  }
  jp[0] = 1.0;
  jp[0].deps.insert(3);
  loader.Jsp_res(jres.data(), jder.data(), jx.data(), jp.data(), work, locks, conds, nx, np, nc);
  // Row 0 uses s1 and s2 (columns 0 and 1), the input (3) and its own derivative (4). Row 2 holds
  // its own entry (2) beside the two states and no derivative column, in line with the output
  // residual above.
  EXPECT_EQ(jres[0].deps, (std::set<int>{0, 1, 3, 4}));
  EXPECT_EQ(jres[1].deps, (std::set<int>{0, 1, 5}));
  EXPECT_EQ(jres[2].deps, (std::set<int>{0, 1, 2}));

  // The inner handler compares the text and throws the exception on, so that the outer macro can
  // check its type too.
  EXPECT_THROW(
      {
        try {
          loader.T2_a1_res(1, res, res, res, res, der, der, der, der, x, x, x, x, p, p, p, p, work, locks, conds,
                           nx, np, nc);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Hessian is not implemented yet for fmu.");
          throw;
        }
      },
      std::runtime_error);
}

// In this unit der(s2) depends on time alone. Its row must therefore contain nothing but its own
// derivative column, and its value has to follow the time given to the loader.
TEST(FMILoaderTest, DerivativeOnTimeOnlyLeavesOnlyItsDerivative)
{
  FMILoader loader(unpacked("timeonly"), 1e-6);
  int nx = 3, np = 1, nc = 2;
  int work[2] = {0, 0};
  std::vector<jsp> jx(3), jp(1), jder(3), jres(3);
  for (int i = 0; i < 3; ++i) {
    jx[i].deps.insert(i);
    jder[i].deps.insert(4 + i);
  }
  jp[0].deps.insert(3);
  loader.Jsp_res(jres.data(), jder.data(), jx.data(), jp.data(), work, work, work, nx, np, nc);
  // Column 5 is 4 + 1, the derivative of s2. Time is neither a variable nor a parameter of the
  // loader, so it has no column.
  EXPECT_EQ(jres[1].deps, (std::set<int>{5}));
  // der(s2) = 1 + cos(time): evaluated at the time the loader was given, 0 until then and again
  // after a reset.
  double x[3] = {1, 2, 0}, p[1] = {0.5}, der[3] = {0, 0, 0}, res[3];
  loader.Res(res, der, x, p, work, work, work, nx, np, nc);
  // No time has been set yet, so it is 0 and der(s2) = 1 + cos(0) = 2, which makes the residual 0
  // - 2.
  EXPECT_DOUBLE_EQ(res[1], -2.0);
  // The times go backwards and repeat a value, so an evaluation that assumed rising times, or kept
  // a result from an earlier time, would give a wrong residual.
  for (double t : {2.0, 0.5, 0.5, 3.25}) {
    loader.setTime(t);
    loader.Res(res, der, x, p, work, work, work, nx, np, nc);
    EXPECT_DOUBLE_EQ(res[1], -(1.0 + std::cos(t))) << t;
  }
  double x0[2] = {1.0, 2.0};
  // Only the two states and the input are passed. The time goes back to 0 as part of the reset,
  // without a call to setTime.
  loader.resetForNewIntegration(x0, p);
  EXPECT_EQ(loader.getTime(), 0.0);
  loader.Res(res, der, x, p, work, work, work, nx, np, nc);
  EXPECT_DOUBLE_EQ(res[1], -2.0);
}

// The unit picks its status by the size of the input u, so one loader can be led through warning,
// discard and error in turn. A warning is printed and the result still used; discard and error
// throw, and only error blocks later calls.
TEST(FMILoaderTest, FmiStatusHandling)
{
  FMILoader loader(unpacked("status"), 1e-6);
  int nx = 3, np = 1, nc = 2;
  int work[2] = {0, 0};
  double x[3] = {1.0, 2.0, 7.0}, der[3] = {0, 0, 0}, res[3];

  double warn[1] = {20.0};
  const std::string warned = captureStderr([&] { loader.Res(res, der, x, warn, work, work, work, nx, np, nc); });
  EXPECT_EQ(warned, "RuVO FMI Loader: FMI status 'warning' in function: fmi2_import_get_derivatives\n");
  // The result computed under the warning is valid: der(s1) = -2 + 20 * 2 = 38, and the residual
  // is 0 - 38.
  EXPECT_DOUBLE_EQ(res[0], -(-2.0 + 20.0 * 2.0));
  EXPECT_EQ(loader.getLastStatus(), 0); // the outputs were read after the warning

  // Discard leaves the FMU usable; error puts it into its error state, where every evaluation is
  // refused (naming the function) until the reset sequence.
  const std::string refused = "RuVO FMI Loader: the FMU is in state 'Error', which does not allow function: "
                              "fmi2_import_set_time (an earlier FMU call failed; the FMU must be reset first)";
  struct Case {
    double u;
    std::string message;
    int lastStatus;
    FMILoader::FmuState after;
  };
  // The order matters. Discard comes first, because it must leave the FMU ready for the next case;
  // the error then changes the state; the last case uses a harmless input and is still refused.
  // Its last status stays 3 because the refusal comes from the loader, so no new status arrived
  // from the FMU.
  for (const Case& c :
       {Case{2000.0, "RuVO FMI Loader: FMI status 'discard' in function: fmi2_import_get_derivatives", 2,
             FMILoader::FmuState::ContinuousTime},
        Case{200.0, "RuVO FMI Loader: FMI status 'error' in function: fmi2_import_get_derivatives", 3,
             FMILoader::FmuState::Error},
        Case{0.5, refused, 3, FMILoader::FmuState::Error}}) {
    double p[1] = {c.u};
    std::string what;
    const std::string logged = captureStderr([&] {
      try {
        loader.Res(res, der, x, p, work, work, work, nx, np, nc);
      } catch (const std::runtime_error& e) {
        what = e.what();
      }
    });
    EXPECT_EQ(what, c.message);
    EXPECT_EQ(loader.getLastStatus(), c.lastStatus);
    EXPECT_EQ(loader.getFmuState(), c.after) << c.u;
    // For the error case the text that the FMU reports itself has to reach standard error, since
    // the exception names only the status and the function.
    if (c.u == 200.0) {
      EXPECT_NE(logged.find("u = 200 is too large"), std::string::npos) << logged;
    }
  }
  double x0[2] = {1.0, 2.0}, p0[1] = {0.5};
  // The reset is the way back from the error state. It brings the FMU to continuous time mode, so
  // the next evaluation needs no further preparation.
  loader.resetForNewIntegration(x0, p0);
  EXPECT_EQ(loader.getFmuState(), FMILoader::FmuState::ContinuousTime);
  loader.Res(res, der, x, p0, work, work, work, nx, np, nc);
  EXPECT_DOUBLE_EQ(res[0], -(-2.0 + 0.5 * 2.0));

  // These two statuses are passed to the check directly, and both have to throw with their FMI
  // name.
  for (const auto& [status, word] : {std::pair{fmi2_status_fatal, "fatal"}, std::pair{fmi2_status_pending, "pending"}}) {
    try {
      loader.checkFmiStatus(status, "f");
      ADD_FAILURE() << word;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("RuVO FMI Loader: FMI status '") + word + "' in function: f");
    }
  }
  EXPECT_NO_THROW(loader.checkFmiStatus(fmi2_status_ok, "f"));
  // The value 17 lies outside the enumeration. It must be treated as a failure and not slip
  // through as if nothing had happened.
  EXPECT_THROW(loader.checkFmiStatus(static_cast<fmi2_status_t>(17), "f"), std::runtime_error);
}

// Four processes load the same archive at the same time, with no extraction folder there at the
// start. Each has to end up with a usable model, and together they must leave one complete folder
// and no temporary ones.
TEST(FMILoaderTest, ConcurrentProcessesShareOneCompleteFolder)
{
  TempDir tmp;
  const fs::path fmu = tmp.path() / "tank.fmu";
  fs::copy_file(archive("tank"), fmu);
  std::vector<pid_t> children;
  for (int k = 0; k < 4; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        FMILoader loader(fmu.string(), 1e-6);
        int nx = 3, np = 1, nc = 2, w[2] = {0, 0};
        // The entry x[2] = 7 equals y = 1 + 3 * 2, so the output residual is 0 when the library
        // was loaded and evaluated correctly.
        double x[3] = {1, 2, 7}, p[1] = {0.5}, der[3] = {0, 0, 0}, res[3];
        loader.Res(res, der, x, p, w, w, w, nx, np, nc);
        // The exit status tells the outcomes apart: 0 for a right result, 1 for an exception, 2
        // for a wrong residual.
        code = std::fabs(res[2]) < 1e-15 ? 0 : 2;
      } catch (...) {
        code = 1;
      }
      // The child must not return into the test framework: it would run the remaining tests a
      // second time, and the destructor of TempDir would delete the folder the other processes are
      // using.
      _exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = -1;
    // Each child is waited for before the folders are inspected, so no extraction is still under
    // way.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  const auto dirs = extractionDirs(tmp.path(), "tank");
  ASSERT_EQ(dirs.size(), 1U);
  EXPECT_EQ(readFile(dirs[0] / ".ruvo_fmu_extraction_complete"), markerOf(fmu));
  EXPECT_EQ(countEntriesContaining(tmp.path(), ".tmp-"), 0U);
  EXPECT_EQ(countEntriesContaining(tmp.path(), ".stale-"), 0U);
}

// Looks up the fixtures from another directory and without the environment variable, to show that
// neither is needed to find them.
TEST(FMILoaderTest, FixturesAreFoundFromAnyWorkingDirectoryAndWithoutTheTestEnvironment)
{
  TempDir tmp;
  const char* env = std::getenv("RUVO_TEST_BINARY_DIR");
  // Copied into a string because the pointer from getenv may no longer be valid once the variable
  // has been removed.
  const std::string saved = env ? env : "";
  const fs::path cwd = fs::current_path();
  unsetenv("RUVO_TEST_BINARY_DIR");
  fs::current_path(tmp.path());
  const fs::path dir = fmuDir();
  // The lookups run while the variable is missing and the directory is changed; the verdict is
  // only stored. Both settings are restored before the first expectation, and a variable that was
  // not set before stays unset.
  const bool found = fs::is_regular_file(archive("tank")) && fs::is_directory(unpacked("tank_dir"));
  fs::current_path(cwd);
  if (env) {
    setenv("RUVO_TEST_BINARY_DIR", saved.c_str(), 1);
  }
  EXPECT_TRUE(dir.is_absolute()) << dir;
  EXPECT_TRUE(found) << dir;
}

// Limits apply to the sizes the archive declares, so a refusal needs no unpacking. Where a limit
// is a size, the cases exceed it by a single byte, which also fixes that the limit itself is still
// allowed.
TEST(FMILoaderTest, ArchivesBeyondTheLimitsAreRefusedBeforeAnythingIsWritten)
{
  // The central directory declares the sizes; nothing of the data needs to exist for the refusal.
  TempDir tmp;
  const unsigned long MiB = 1UL << 20;
  std::vector<DeclaredEntry> many;
  // The loop includes its bound and so makes 100001 entries, one over the limit. Their declared
  // size of 0 keeps the total size out of play.
  for (int k = 0; k <= 100000; ++k) {
    many.push_back({"f" + std::to_string(k), 0});
  }
  struct Case {
    const char* name;
    std::vector<DeclaredEntry> entries;
    std::string reason; // after the archive's path where the reason names it
    bool namesArchive;
  };
  // In the third case the four large entries have exactly 1 GiB each, the limit of one entry, so
  // none of them is refused alone. Only the extra byte of the description takes the sum over 4
  // GiB. The description has a lower limit of its own, so 256 MiB + 1 is refused although an
  // ordinary entry of that size would pass.
  const std::vector<Case> cases = {
      {"description", {{"modelDescription.xml", 256 * MiB + 1}},
       "the archive entry 'modelDescription.xml' unpacks to 268435457 bytes, more than 256 MiB, the limit of a "
       "model description.",
       false},
      {"entry", {{"modelDescription.xml", 100}, {"resources/data.bin", 1024 * MiB + 1}},
       "the archive entry 'resources/data.bin' unpacks to 1073741825 bytes, more than 1 GiB, the limit of one "
       "entry of an FMU archive.",
       false},
      {"total",
       {{"a", 1024 * MiB}, {"b", 1024 * MiB}, {"c", 1024 * MiB}, {"d", 1024 * MiB}, {"modelDescription.xml", 1}},
       "' unpacks to more than 4 GiB, the limit of all entries of an FMU archive.", true},
      {"entries", many, "' holds more than 100000 entries, the limit of entries in an FMU archive.", true},
  };
  for (const Case& c : cases) {
    const fs::path dir = tmp.path() / c.name;
    fs::create_directories(dir);
    const fs::path fmu = dir / "big.fmu";
    writeZipDeclaring(fmu, c.entries);
    std::string err;
    captureStderr([&] { err = constructionError(fmu.string()); });
    // Limits on the archive as a whole name its path, which is known only here; limits on one
    // entry quote the entry's name, already part of the reason.
    const std::string expected =
        c.namesArchive ? kRefused + "the archive '" + fmu.string() + c.reason : kRefused + c.reason;
    EXPECT_EQ(err, expected) << c.name;
    // Nothing was written: no extraction folder and no staging folder.
    EXPECT_TRUE(extractionDirs(dir, "big").empty()) << c.name;
    EXPECT_EQ(countEntriesContaining(dir, ".tmp-"), 0U) << c.name;
  }

  // A directory FMU's model description is held to the same limit (a sparse file of 256 MiB + 1).
  const fs::path dir = tmp.path() / "huge";
  fs::copy(unpacked("tank_dir"), dir, fs::copy_options::recursive);
  // Growing the file adds zeros without using disk space. The expected size of 268435457 bytes is
  // 256 * 1048576 + 1.
  fs::resize_file(dir / "modelDescription.xml", 256 * MiB + 1);
  std::string err;
  captureStderr([&] { err = constructionError(dir.string()); });
  EXPECT_EQ(err, kRefused + "the model description '" + (dir / "modelDescription.xml").string() +
                     "' has 268435457 bytes, more than 256 MiB, the limit of a model description.");
}

// Edits one number of the description per case and checks how it is read. Out-of-range values have
// to be refused rather than cut to 32 bits, and accepted spellings must lead to the same model as
// the plain number.
TEST(FMILoaderTest, CountsAndIndicesOfTheDescriptionAreCheckedUnsigned32BitValues)
{
  TempDir tmp;
  const std::string indicators = "numberOfEventIndicators=\"2\"";
  const std::string u = "name=\"u\" valueReference=\"5\"";
  const std::string outputs = "<Outputs>\n      <Unknown index=\"7\" dependencies=\"2 3\"/>";
  const std::string derivative = "<Real derivative=\"2\"/>";
  struct Case {
    std::string from, to;
    std::string reason; // empty: accepted
    int indicators = 2; // when accepted
  };
  // The value space of xs:unsignedInt: a "+" may precede any value and a "-" a zero.
  const std::vector<Case> cases = {
      {indicators, "numberOfEventIndicators=\"100000000\"",
       "numberOfEventIndicators '100000000' is more than 1000000, the limit of event indicators"},
      {indicators, "numberOfEventIndicators=\"3000000000\"",
       "numberOfEventIndicators '3000000000' is more than 1000000, the limit of event indicators"},
      {indicators, "numberOfEventIndicators=\"4294967296\"",
       "numberOfEventIndicators '4294967296' is not an unsigned 32-bit count"},
      {indicators, "numberOfEventIndicators=\"-1\"", "numberOfEventIndicators '-1' is not an unsigned 32-bit count"},
      {indicators, "numberOfEventIndicators=\"1e3\"", "numberOfEventIndicators '1e3' is not an unsigned 32-bit count"},
      {indicators, "numberOfEventIndicators=\"1000000\"", "", 1000000},
      {indicators, "numberOfEventIndicators=\"+0\"", "", 0},
      {indicators, "numberOfEventIndicators=\" -0 \"", "", 0},
      {indicators, "numberOfEventIndicators=\"+17\"", "", 17},
      {indicators, "numberOfEventIndicators=\"++1\"", "numberOfEventIndicators '++1' is not an unsigned 32-bit count"},
      {indicators, "numberOfEventIndicators=\"+\"", "numberOfEventIndicators '+' is not an unsigned 32-bit count"},
      {indicators, "numberOfEventIndicators=\"-00\"", "", 0},
      {u, "name=\"u\" valueReference=\"+5\"", ""},
      {derivative, "<Real derivative=\"+2\"/>", ""},
      {outputs, "<Outputs>\n      <Unknown index=\"+7\" dependencies=\"+2 +3\"/>", ""},
      {u, "name=\"u\" valueReference=\"4294967296\"", "ScalarVariable 6 lacks a valid name or valueReference"},
      {outputs, "<Outputs>\n      <Unknown index=\"8\" dependencies=\"2 3\"/>",
       "An Unknown of Outputs has no index of the 7 model variables"},
      {outputs, "<Outputs>\n      <Unknown index=\"-7\" dependencies=\"2 3\"/>",
       "An Unknown of Outputs has no index of the 7 model variables"},
      {outputs, "<Outputs>\n      <Unknown index=\"+0\" dependencies=\"2 3\"/>",
       "An Unknown of Outputs has no index of the 7 model variables"},
      {outputs, "<Outputs>\n      <Unknown index=\"7\" dependencies=\"2 -0\"/>",
       "An Unknown of Outputs has dependencies that are no indices of the 7 model variables"},
      {outputs, "<Outputs>\n      <Unknown index=\"7\" dependencies=\"2 0\"/>",
       "An Unknown of Outputs has dependencies that are no indices of the 7 model variables"},
      {outputs, "<Outputs>\n      <Unknown index=\"7\" dependencies=\"2 18446744073709551618\"/>",
       "An Unknown of Outputs has dependencies that are no indices of the 7 model variables"},
      {derivative, "<Real derivative=\"99\"/>", "the derivative attribute of 'der(s1)' is no index of the 7 model variables"},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const fs::path dir = tmp.path() / ("case" + std::to_string(k));
    editedCopy(dir, {{c.from, c.to}});
    // An accepted spelling is followed through to a residual. If "+7" or "+2 +3" were read as
    // other numbers, the count of nonzeros or the value of y would be off.
    if (c.reason.empty()) {
      FMILoader loader(dir.string(), 1e-6);
      EXPECT_EQ(loader.Get_num_cond(), c.indicators) << c.to;
      EXPECT_EQ(loader.getNumberNonZeros(), 2 + 3 + 2) << c.to;
      int nx = 3, np = 1, nc = c.indicators, work[1] = {0};
      double x[3] = {0.7, -1.3, 4.0}, p[1] = {2.5}, der[3] = {0.1, 0.2, 0.0}, res[3] = {0, 0, 0};
      loader.Res(res, der, x, p, work, work, work, nx, np, nc);
      EXPECT_DOUBLE_EQ(res[2], x[2] - (x[0] + 3 * x[1])) << c.to;
      continue;
    }
    std::string err;
    captureStderr([&] { err = constructionError(dir.string()); });
    // The message about a derivative attribute ends with a full stop, while the others add the
    // path of the description. The start of the reason decides which ending is expected.
    const std::string suffix = c.reason.rfind("the derivative", 0) == 0
                                   ? "."
                                   : " ('" + (dir / "modelDescription.xml").string() + "').";
    EXPECT_EQ(err, kRefused + c.reason + suffix) << c.to;
  }
}

// In FMI 2.0 only Real variables can be continuous, so the check looks at type and variability
// together. A discrete Real is refused just like an Integer, and the message names the role, the
// variable, its type and its variability.
TEST(FMILoaderTest, InputsOutputsAndStatesMustBeContinuousReals)
{
  TempDir tmp;
  const std::string input = "causality=\"input\" variability=\"continuous\"><Real start=\"0.5\"/>";
  const std::string output = "causality=\"output\" variability=\"continuous\" initial=\"calculated\"><Real/>";
  // The text starts with the variable's name, because both states share the attributes that follow
  // it and the edit must hit s2.
  const std::string state = "name=\"s2\" valueReference=\"2\" causality=\"local\" variability=\"continuous\" "
                            "initial=\"exact\"><Real start=\"2.0\"/>";
  const std::string tail = " variable of variability ";
  const std::string only = "; RuVO exchanges inputs, outputs and states as continuous Real variables only.";
  struct Case {
    std::string from, to, message;
  };
  const std::vector<Case> cases = {
      {input, "causality=\"input\" variability=\"discrete\"><Integer start=\"1\"/>",
       "the input 'u' is an Integer" + tail + "discrete"},
      {input, "causality=\"input\" variability=\"discrete\"><Real start=\"0.5\"/>",
       "the input 'u' is a Real" + tail + "discrete"},
      {input, "causality=\"input\" variability=\"discrete\"><Boolean start=\"true\"/>",
       "the input 'u' is a Boolean" + tail + "discrete"},
      {output, "causality=\"output\" variability=\"discrete\" initial=\"calculated\"><Real/>",
       "the output 'y' is a Real" + tail + "discrete"},
      {output, "causality=\"output\" variability=\"discrete\" initial=\"calculated\"><Enumeration declaredType=\"E\"/>",
       "the output 'y' is an Enumeration" + tail + "discrete"},
      {state,
       "name=\"s2\" valueReference=\"2\" causality=\"local\" variability=\"discrete\" initial=\"exact\"><Real "
       "start=\"2.0\"/>",
       "the state 's2' is a Real" + tail + "discrete"},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const fs::path dir = tmp.path() / ("case" + std::to_string(k));
    editedCopy(dir, {{cases[k].from, cases[k].to}});
    EXPECT_EQ(constructionError(dir.string()), "RuVO FMI Loader: " + cases[k].message + only) << cases[k].to;
  }
}

// A state may be declared an output as well. It must then keep its place among the states and must
// not add a second variable or an algebraic equation, or names and equation counts would no longer
// fit together.
TEST(FMILoaderTest, AnOutputThatIsAStateIsListedOnceAsTheState)
{
  TempDir tmp;
  const std::string s1 = "name=\"s1\" valueReference=\"1\" causality=\"local\"";
  const std::string s1Output = "name=\"s1\" valueReference=\"1\" causality=\"output\"";
  const std::string outputs = "<Outputs>\n      <Unknown index=\"7\" dependencies=\"2 3\"/>";
  const std::string y = "name=\"y\" valueReference=\"6\" causality=\"output\"";
  int nx = 3, np = 1, nc = 2, work[2] = {0, 0};
  double x[3] = {0.7, -1.3, 4.0}, p[1] = {2.5}, der[3] = {0.1, 0.2, 0.0}, res[3] = {0, 0, 0};
  const double f1 = -2 * x[0] + p[0] * x[1], f2 = x[0] * x[0] - 0.5 * x[1], yValue = x[0] + 3 * x[1];

  // s1 is an output beside y: three model variables, no name twice, one algebraic equation.
  const fs::path both = tmp.path() / "both";
  // Two edits belong together: the variable's causality and the list of outputs, which has to name
  // variable 2 as well.
  editedCopy(both, {{s1, s1Output}, {outputs, "<Outputs>\n      <Unknown index=\"2\" dependencies=\"2\"/>\n"
                                               "      <Unknown index=\"7\" dependencies=\"2 3\"/>"}});
  {
    FMILoader loader(both.string(), 1e-6);
    std::vector<std::string> names;
    loader.GetAllVarNames(&names);
    EXPECT_EQ(names, (std::vector<std::string>{"s1", "s2", "y", "u"}));
    EXPECT_EQ(loader.Get_num_vars(), 3);
    // Counts outputs that are not states, hence 1 although the description lists two.
    EXPECT_EQ(loader.getNumberOutputVariables(), 1);
    EXPECT_EQ(loader.getNumberNonZeros(), 2 + 3 + 2); // y's two dependencies, not s1's
    loader.Res(res, der, x, p, work, work, work, nx, np, nc);
    EXPECT_DOUBLE_EQ(res[0], der[0] - f1);
    EXPECT_DOUBLE_EQ(res[1], der[1] - f2);
    EXPECT_DOUBLE_EQ(res[2], x[2] - yValue);
    std::vector<jsp> jx(3), jp(1), jder(3), jres(3);
    for (int i = 0; i < 3; ++i) {
      jx[i].deps.insert(i);
      jder[i].deps.insert(4 + i);
    }
    jp[0].deps.insert(3);
    loader.Jsp_res(jres.data(), jder.data(), jx.data(), jp.data(), work, work, work, nx, np, nc);
    EXPECT_EQ(jres[2].deps, (std::set<int>{0, 1, 2})); // y's row, not s1's
  }

  // The only output is a state: the FMU has outputs, the model has no algebraic variable.
  const fs::path only = tmp.path() / "only";
  // Here y loses its role as an output and s1 takes it over alone. The model then has two
  // differential variables and no algebraic one, which must not be mistaken for an FMU without
  // outputs.
  editedCopy(only, {{s1, s1Output},
                    {y, "name=\"y\" valueReference=\"6\" causality=\"local\""},
                    {outputs, "<Outputs>\n      <Unknown index=\"2\" dependencies=\"2\"/>"}});
  FMIGenericEso eso(only.string(), 1e-6);
  std::vector<std::string> names;
  eso.getVariableNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"s1", "s2", "u"}));
  EXPECT_EQ(eso.getNumStates(), 2);
  EXPECT_EQ(eso.getNumAlgebraicVariables(), 0);
  EXPECT_EQ(eso.getNumDifferentialVariables(), 2);
  // The values follow the order of the names above: the two states, then the input. With no
  // algebraic variable the input moves up to position 2.
  const double values[3] = {x[0], x[1], p[0]};
  eso.setAllVariableValues(3, values);
  eso.setDerivativeValues(2, der);
  // A return value of 0 means success. The assertion stops the test otherwise, because res would
  // still hold its old zeros.
  ASSERT_EQ(eso.getAllResiduals(2, res), 0);
  EXPECT_DOUBLE_EQ(res[0], der[0] - f1);
  EXPECT_DOUBLE_EQ(res[1], der[1] - f2);
}

// The location of the resources is passed to the FMU as a URI, so special characters in the
// folder's name must be percent-encoded byte by byte.
TEST(FMILoaderTest, ResourceLocationIsAPercentEncodedFileUri)
{
  TempDir tmp;
  // The expected URI contains the temporary path unencoded. That is right only if the path
  // consists of characters that need no encoding, so this is checked first.
  ASSERT_EQ(tmp.path().string().find_first_not_of(
                "/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~"),
            std::string::npos)
      << tmp.path();
  // A space, a percent sign, a hash sign, a letter of two bytes in UTF-8 and square brackets:
  // characters that would end the path, start an escape or be invalid if copied as they are.
  const fs::path dir = tmp.path() / "a b%c#\xC3\xBC[x]";
  fs::copy(unpacked("tank_dir"), dir, fs::copy_options::recursive);
  // The copy's binary is a library of its own, whose record is read here.
  FixtureLibrary lib(dir.string(), "ruvo_fmu_tank_dir");
  ASSERT_TRUE(lib.loaded());
  FMILoader loader(dir.string(), 1e-6);
  auto location = reinterpret_cast<const char* (*)()>(dlsym(lib.handle(), "ruvoFixtureResourceLocation"));
  ASSERT_NE(location, nullptr);
  // The two bytes C3 BC become %C3%BC, the percent sign itself becomes %25, and slashes stay as
  // separators.
  EXPECT_EQ(std::string(location()), "file://" + tmp.path().string() + "/a%20b%25c%23%C3%BC%5Bx%5D/resources");
}

// The first half concerns the binary of a folder FMU, the second the extraction folder of an
// archive. In both, a link or a foreign owner must stop the load with a message that names the
// path, and the outside library's counter must still be 0 at the end.
TEST(FMILoaderTest, BinariesAndExtractionFoldersThatLinkElsewhereAreNeverUsed)
{
  TempDir tmp;
  const std::string so = "binaries/linux64/ruvo_fmu_tank_dir.so";
  // A library outside the FMU, pinned so that any use of it would show in its counter.
  fs::create_directories(tmp.path() / "outside");
  const fs::path evil = tmp.path() / "outside" / "evil.so";
  fs::copy_file(fs::path(unpacked("tank_dir")) / so, evil);
  FixtureLibrary outside(evil.string());
  ASSERT_TRUE(outside.loaded());
  auto instantiations = [&] { return outside.call("ruvoFixtureInstantiations"); };

  // A directory FMU whose binary is a link to that library: refused, naming where it resolves.
  const fs::path linked = tmp.path() / "linked";
  fs::copy(unpacked("tank_dir"), linked, fs::copy_options::recursive);
  fs::remove(linked / so);
  fs::create_symlink(evil, linked / so);
  std::string err;
  captureStderr([&] { err = constructionError(linked.string()); });
  EXPECT_EQ(err, kRefused + "the binary '" + (linked / so).string() + "' resolves to '" + evil.string() +
                     "', outside the FMU folder '" + linked.string() + "'.");
  // A link that stays inside the FMU folder is followed.
  const fs::path inside = tmp.path() / "inside";
  fs::copy(unpacked("tank_dir"), inside, fs::copy_options::recursive);
  // A relative link is resolved from the folder that holds it: "../real.so" in binaries/linux64 is
  // binaries/real.so, inside the FMU. What counts is where the path resolves to, not whether a
  // link is involved.
  fs::rename(inside / so, inside / "binaries" / "real.so");
  fs::create_symlink("../real.so", inside / so);
  EXPECT_NO_THROW(FMILoader(inside.string(), 1e-6));

  // An archive whose predictable extraction folder is a planted link to a complete tree.
  const fs::path fmu = tmp.path() / "tank.fmu";
  fs::copy_file(archive("tank"), fmu);
  // The folder's name follows from the archive's bytes alone, so it can be worked out, and
  // something put in its place, before the first load.
  const fs::path target = tmp.path() / ("tank_unzip_" + FMILoader::computeFmuContentHash(fmu.string()));
  const fs::path planted = tmp.path() / "planted";
  fs::copy(unpacked("tank"), planted, fs::copy_options::recursive);
  fs::copy_file(evil, planted / "binaries" / "linux64" / "ruvo_fmu_tank.so", fs::copy_options::overwrite_existing);
  writeFile(planted / ".ruvo_fmu_extraction_complete", "x\n");
  fs::create_symlink(planted, target);
  const std::string refusing = "RuVO FMI Loader: Refusing the extraction folder '" + target.string() + "': ";
  const std::string remove = ". Remove it to have the FMU unpacked afresh.";
  EXPECT_EQ(constructionError(fmu.string()), refusing + "it is a symbolic link" + remove);
  // The link is left alone: it is neither followed nor removed, and the message asks the user to
  // remove it.
  EXPECT_TRUE(fs::is_symlink(target));
  fs::remove(target);

  // Unpacked afresh: a folder of the current user that only its owner may enter.
  { FMILoader loader(fmu.string(), 1e-6); }
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type. Mode 0700 means that
  // other users can neither read the folder nor add anything to it.
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A complete folder that holds a link is not reused.
  const fs::path binary = target / "binaries" / "linux64" / "ruvo_fmu_tank.so";
  fs::remove(binary);
  fs::create_symlink(evil, binary);
  // The marker and the description are both in order here, so the refusal shows that the entries
  // of a complete folder are looked at before it is reused.
  EXPECT_EQ(constructionError(fmu.string()), refusing + "it holds the symbolic link '" + binary.string() + "'" + remove);
  fs::remove(binary);
  fs::copy_file(fs::path(unpacked("tank")) / "binaries" / "linux64" / "ruvo_fmu_tank.so", binary);
  // With the real library back in place the same folder is accepted again: a refusal leaves
  // nothing behind that would affect later loads.
  EXPECT_NO_THROW(FMILoader(fmu.string(), 1e-6));

  // A folder, or an entry of it, of another user is not used either.
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(binary.c_str(), 65534, 65534), 0);
    EXPECT_EQ(constructionError(fmu.string()),
              refusing + "it holds '" + binary.string() + "', which is not owned by the current user" + remove);
    // The entry inside still has the other owner, yet the message now speaks of the folder: the
    // folder itself is examined before its contents.
    ASSERT_EQ(::lchown(target.c_str(), 65534, 65534), 0);
    EXPECT_EQ(constructionError(fmu.string()), refusing + "it is not owned by the current user" + remove);
  }
  EXPECT_EQ(instantiations(), 0);
}

// A description can be well-formed and still be ambiguous or contradictory. Variable names have to
// be unique, because results are requested by name, and each listed derivative has to belong to a
// state of its own.
TEST(FMILoaderTest, DescriptionsWithTwoVariablesOfOneNameOrDerivativesOfNoProperStateAreRefused)
{
  // In the tank description der(s1) (variable 4) is the derivative of s1 (2) and der(s2) (5) that
  // of s2 (3); time is variable 1 and the input u variable 6.
  TempDir tmp;
  const std::string y = "name=\"y\" valueReference=\"6\"";
  const std::string derivative = "<Real derivative=\"2\"/>"; // of der(s1), variable 4
  struct Case {
    std::string from, to, reason;
  };
  const std::string file = "/modelDescription.xml').";
  // Each case changes one element of the tank description. Setting the second derivative attribute
  // to 2 makes both derivatives belong to s1; naming variable 4 twice under Derivatives lists
  // der(s1) twice; a derivative of variable 6 or 1 would turn the input or time into a state.
  const std::vector<Case> cases = {
      // An output of a state's name: the objective "s1" could mean either.
      {y, "name=\"s1\" valueReference=\"6\"",
       "ScalarVariable 7 is named 's1' like ScalarVariable 2; the names of the model variables must be unique ('"},
      {y, "name=\"u\" valueReference=\"6\"",
       "ScalarVariable 7 is named 'u' like ScalarVariable 6; the names of the model variables must be unique ('"},
      {derivative, "<Real derivative=\"4\"/>",
       "the derivative attribute of 'der(s1)' names the variable itself (index 4)."},
      // The states: each once, and neither an input nor the independent variable.
      {"<Real derivative=\"3\"/>", "<Real derivative=\"2\"/>",
       "Derivatives lists 'der(s1)' and 'der(s2)', both derivatives of 's1': each state has one derivative."},
      {"<Unknown index=\"5\" dependencies=\"2 3\"/>", "<Unknown index=\"4\" dependencies=\"2 3 6\"/>",
       "Derivatives lists 'der(s1)' twice: each state has one derivative."},
      {derivative, "<Real derivative=\"6\"/>",
       "Derivatives lists 'der(s1)', the derivative of the input 'u': the input is no state."},
      {derivative, "<Real derivative=\"1\"/>",
       "Derivatives lists 'der(s1)', the derivative of the independent variable 'time': the independent variable "
       "is no state."},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const fs::path dir = tmp.path() / ("case" + std::to_string(k));
    editedCopy(dir, {{c.from, c.to}});
    std::string err;
    captureStderr([&] { err = constructionError(dir.string()); });
    // Reasons about names end with an opened quote, to which the path of the description is added.
    // The others are complete sentences.
    const bool namesFile = c.reason.back() == '\'';
    EXPECT_EQ(err, kRefused + c.reason + (namesFile ? dir.string() + file : "")) << c.to;
  }
  // Names that differ in case only are different names.
  const fs::path upper = tmp.path() / "upper";
  editedCopy(upper, {{y, "name=\"S1\" valueReference=\"6\""}});
  FMILoader loader(upper.string(), 1e-6);
  std::vector<std::string> names;
  loader.GetAllVarNames(&names);
  EXPECT_EQ(names, (std::vector<std::string>{"s1", "s2", "S1", "u"}));
}

namespace {

// The tank description with `inserted` placed right after the root element's start tag.
std::string descriptionWith(const std::string& inserted)
{
  std::string xml = readFile(fs::path(unpacked("tank_dir")) / "modelDescription.xml");
  // The search for '>' begins at the root element, which skips the one that ends the XML
  // declaration. It assumes that no attribute value of the root contains that character.
  const size_t root = xml.find('>', xml.find("<fmiModelDescription"));
  xml.insert(root + 1, inserted);
  return xml;
}

// The names are numbered, since XML forbids the same attribute twice in one element. For n = 2 the
// text is a0="" a1="", each with a space before it.
std::string attributesOf(size_t n)
{
  std::string text;
  for (size_t k = 0; k < n; ++k) {
    text += " a" + std::to_string(k) + "=\"\"";
  }
  return text;
}

} // namespace

// Pairs of cases sit on either side of the limits on nesting and on attributes per element. The
// rest check that attributes are counted as XML sees them, with either kind of quote, and not by
// counting '=' signs.
TEST(FMILoaderTest, DescriptionsBeyondTheLimitsOfDepthAndAttributesAreRefused)
{
  TempDir tmp;
  // Builds depth elements, one inside the other. The root element adds one level, so nested(999)
  // makes a description 1000 levels deep.
  auto nested = [](size_t depth) {
    std::string open, close;
    for (size_t k = 0; k < depth; ++k) {
      open += "<Annotations>";
      close += "</Annotations>";
    }
    return open + close;
  };
  // An internal document type that gives the element 1000 default attributes. None of them appears
  // in the tag itself, so a count over the tag's text would miss them; the description is refused
  // for the declaration alone.
  std::string defaults = "<!DOCTYPE fmiModelDescription [<!ATTLIST Annotations";
  for (size_t k = 0; k < 1000; ++k) {
    defaults += " d" + std::to_string(k) + " CDATA \"v\"";
  }
  defaults += ">]>\n";
  std::string withDefaults = descriptionWith("<Annotations/>");
  // XML requires the document type before the root element, so it cannot go in through
  // descriptionWith.
  withDefaults.insert(withDefaults.find("<fmiModelDescription"), defaults);
  // A tag that only looks crowded: its '=' are inside a value, a comment, a CDATA section and a
  // processing instruction.
  const std::string crowdedText = attributesOf(100001);
  std::string quoted = crowdedText;
  for (char& ch : quoted) {
    if (ch == '"') ch = '\'';
  }
  struct Case {
    const char* name;
    std::string xml;
    std::string reason; // empty: accepted
  };
  // In the single-quoted case a newline rather than a space ends the element's name, so the
  // expected message also shows that the name is cut at any white space. The last case holds far
  // more '=' signs than the limit but a single real attribute and has to load.
  const std::vector<Case> cases = {
      // The root element and 999 levels below it.
      {"depth 1000", descriptionWith(nested(999)), ""},
      {"depth 1001", descriptionWith(nested(1000)),
       "the model description nests elements more than 1000 deep, the limit of nesting in a model description"},
      {"100000 attributes", descriptionWith("<Annotations" + attributesOf(100000) + "/>"), ""},
      {"100001 attributes", descriptionWith("<Annotations" + crowdedText + "/>"),
       "the element 'Annotations' of the model description has more than 100000 attributes, the limit of "
       "attributes per element"},
      {"100001 attributes in single quotes", descriptionWith("<Tool\n" + quoted + "></Tool>"),
       "the element 'Tool' of the model description has more than 100000 attributes, the limit of attributes "
       "per element"},
      // A document type could add attributes by default, and would cost expat time growing with
      // the square of their number.
      {"document type", withDefaults,
       "the model description holds a document type declaration, which FMI model descriptions do not have"},
      {"'=' that are no attributes",
       descriptionWith("<Annotations note=\"" + std::string(200002, '=') + "\"><!--<x" + crowdedText +
                       ">--><![CDATA[<x" + crowdedText + ">]]><?pi" + crowdedText + "?></Annotations>"),
       ""},
  };
  for (const Case& c : cases) {
    const fs::path dir = tmp.path() / c.name;
    fs::copy(unpacked("tank_dir"), dir, fs::copy_options::recursive);
    writeFile(dir / "modelDescription.xml", c.xml);
    if (c.reason.empty()) {
      EXPECT_NO_THROW(FMILoader(dir.string(), 1e-6)) << c.name;
      continue;
    }
    std::string err;
    captureStderr([&] { err = constructionError(dir.string()); });
    EXPECT_EQ(err, kRefused + c.reason + " ('" + (dir / "modelDescription.xml").string() + "').") << c.name;
  }
}

namespace {

// Files in a folder and below it.
size_t filesBelow(const fs::path& dir)
{
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

} // namespace

// A NUL or an excessive length could make the name that is checked differ from the name that is
// written. The test asks the import layer first, with a prepared target folder, and then the
// loader, and expects the same reason from both.
TEST(FMILoaderTest, EntryNamesThatWouldBeWrittenAsOtherNamesAreRefusedBeforeAnythingIsWritten)
{
  TempDir tmp;
  const std::string description = readFile(fs::path(unpacked("tank")) / "modelDescription.xml");
  // minizip writes names up to their first NUL: the name is written with a marker byte, which is
  // then turned into a NUL in the local header and in the central directory.
  auto withNul = [&](const fs::path& file, const std::string& before, const std::string& after) {
    // The marker byte is as long as the NUL that replaces it, so the name lengths and offsets
    // stored in the archive stay right.
    const std::string marked = before + "\x01" + after;
    // A harmless entry comes first. If names were checked one by one during unpacking, it would
    // already have been written when the second is refused.
    writeZip(file, {{"binaries/linux64/readme.txt", "x"}, {marked, description}});
    std::string bytes = readFile(file);
    size_t replaced = 0;
    // The search resumes one byte after each hit. The name occurs twice in a zip file, and exactly
    // two replacements are required: with only one, the local header and the central directory
    // would disagree.
    for (size_t at = bytes.find(marked); at != std::string::npos; at = bytes.find(marked, at + 1), ++replaced) {
      bytes[at + before.size()] = '\0';
    }
    ASSERT_EQ(replaced, 2u);
    writeFile(file, bytes);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
    std::string reason;
  };
  // The name has 9 + 4100 = 4109 bytes. The expected message quotes its first 40, "binaries/" and
  // 31 letters, followed by dots.
  const std::string longName = "binaries/" + std::string(4100, 'a');
  // Unprintable bytes appear escaped in the message: the NUL as \0 and the byte 7f as \x7F, so
  // nothing after the NUL is lost from the report.
  const std::vector<Case> cases = {
      {"nul", [&](const fs::path& f) { withNul(f, "modelDescription.xml", ""); },
       "the archive entry 'modelDescription.xml\\0' holds a NUL byte in its name."},
      {"nul inside", [&](const fs::path& f) { withNul(f, "modelDescription.xml", "/../../evil\x7f"); },
       "the archive entry 'modelDescription.xml\\0/../../evil\\x7F' holds a NUL byte in its name."},
      {"long", [&](const fs::path& f) { writeZip(f, {{"modelDescription.xml", description}, {longName, "x"}}); },
       "the archive entry 'binaries/" + std::string(31, 'a') + "...' has a name of 4109 bytes, more than 4095, "
       "the limit of an entry name."},
  };
  for (const Case& c : cases) {
    const fs::path dir = tmp.path() / c.name;
    fs::create_directories(dir / "target");
    const fs::path fmu = dir / "bad.fmu";
    c.write(fmu);
    // The import layer writes nothing into the target folder.
    jm_callbacks callbacks{};
    callbacks.malloc = std::malloc;
    callbacks.calloc = std::calloc;
    callbacks.realloc = std::realloc;
    callbacks.free = std::free;
    callbacks.logger = jm_default_logger;
    callbacks.log_level = jm_log_level_nothing;
    fmi_import_context_t* context = fmi_import_allocate_context(&callbacks);
    ASSERT_NE(context, nullptr);
    // Asking for the version also unpacks the archive into the target folder, which is why a
    // refusal shows up here as an unknown version.
    EXPECT_EQ(fmi_import_get_fmi_version(context, fmu.c_str(), (dir / "target").c_str()), fmi_version_unknown_enu);
    // The import layer's reason has no final full stop; the loader adds it when it builds its
    // message.
    EXPECT_EQ(kRefused + fmi_import_get_refusal(context) + ".", kRefused + c.reason) << c.name;
    fmi_import_free_context(context);
    EXPECT_EQ(filesBelow(dir / "target"), 0u) << c.name;
    // The loader refuses it with that reason, and leaves no folder behind.
    std::string err;
    captureStderr([&] { err = constructionError(fmu.string()); });
    EXPECT_EQ(err, kRefused + c.reason) << c.name;
    EXPECT_TRUE(extractionDirs(dir, "bad").empty()) << c.name;
  }
}

// The loader hashes archives piece by piece, and its result has to equal std::hash of the whole
// string, since folder names are built from it. The hash works on 8-byte words, so the critical
// points are pieces that split a word and lengths that leave a remainder.
TEST(FMILoaderTest, TheContentHashIsTheStringHashOfTheBytesReadPieceByPiece)
{
  // Against std::hash of the whole string: every length modulo 8, and pieces cut anywhere.
  std::mt19937 engine(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t length : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(15), size_t(16), size_t(17),
                        size_t(63), size_t(1000), size_t(65537)}) {
    std::string bytes(length, '\0');
    for (char& ch : bytes) ch = static_cast<char>(byte(engine));
    const std::uint64_t expected = std::hash<std::string>{}(bytes);
    for (size_t piece : {size_t(1), size_t(3), size_t(8), size_t(13), size_t(4096)}) {
      // The total length has to be known at the start, because the hash mixes it in before the
      // first byte.
      FMILoader::StreamedStringHash hash(length);
      // The last piece is cut to what is left. For length 0 the loop does not run, so the value
      // has to be right without a single call to add.
      for (size_t at = 0; at < length; at += piece) hash.add(bytes.data() + at, std::min(piece, length - at));
      EXPECT_EQ(hash.value(), expected) << length << " bytes in pieces of " << piece;
    }
  }
  // Files around the 1 MiB pieces of the reads.
  TempDir tmp;
  // A file of exactly one piece, one with 5 bytes in a second piece, and one whose third piece is
  // 3 bytes short.
  for (size_t length : {size_t(1) << 20, (size_t(1) << 20) + 5, (size_t(3) << 20) - 3}) {
    std::string bytes(length, '\0');
    for (char& ch : bytes) ch = static_cast<char>(byte(engine));
    const fs::path file = tmp.path() / ("f" + std::to_string(length) + ".fmu");
    writeFile(file, bytes);
    std::ostringstream text;
    // The field width applies only to the next number, the hash. The size follows in decimal, so
    // the stream has to be switched back from hexadecimal first.
    text << std::hex << std::setw(16) << std::setfill('0') << std::hash<std::string>{}(bytes) << "_" << std::dec
         << length;
    EXPECT_EQ(FMILoader::computeFmuContentHash(file.string()), text.str());
  }
}

// Checks memory use by limiting it: under the child's limit a buffer of the archive's size could
// not be allocated, and the hash would end in an exception.
TEST(FMILoaderTest, HashingAnArchiveHoldsNoCopyOfIt)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
  // A sparse file of 384 MiB, hashed by a child process whose address space may grow by 128 MiB
  // only: a copy of the file in memory could not be made.
  TempDir tmp;
  const fs::path file = tmp.path() / "sparse.fmu";
  writeFile(file, "PK");
  // Extending the file adds zeros that take no disk space, so 384 MiB of input cost almost nothing
  // to set up.
  fs::resize_file(file, 384ULL << 20);
  std::string expected;
  {
    // The string hash over the file's bytes, mapped rather than copied.
    const size_t size = 384ULL << 20;
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(bytes, MAP_FAILED);
    std::ostringstream text;
    // The standard guarantees that a string_view hashes like a string with the same characters, so
    // the mapped bytes can be hashed in place.
    text << std::hex << std::setw(16) << std::setfill('0')
         << std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(bytes), size)) << "_" << std::dec
         << size;
    ::munmap(bytes, size);
    // The expected text is computed, and the mapping released, before the fork. The child's limit
    // is measured after that.
    expected = text.str();
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    long pages = 0;
    // The first number in statm is the size of the process's address space in pages.
    std::ifstream("/proc/self/statm") >> pages;
    // The limit covers what the child already uses plus 128 MiB. With 25600 pages of 4096 bytes,
    // which is 100 MiB, it becomes 228 MiB, and a buffer of 384 MiB cannot fit.
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (128ULL << 20);
    const rlimit bound{limit, limit};
    // Stays in place if the limit cannot be set, so the comparison in the parent fails instead of
    // passing without having tested anything.
    std::string result = "no limit";
    if (::setrlimit(RLIMIT_AS, &bound) == 0) {
      try {
        result = FMILoader::computeFmuContentHash(file.string());
      } catch (const std::exception& e) {
        result = std::string("exception: ") + e.what();
      }
    }
    // The text is short enough for the pipe to take it in one go, so the child does not wait for
    // the parent to read. An incomplete write becomes exit status 1.
    const ssize_t written = ::write(fds[1], result.data(), result.size());
    ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[256];
  // The loop ends when read returns 0, which happens once the last writing end is closed. That is
  // why the parent closes its own copy before it starts reading.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(result, expected);
#endif
}

// Files that cannot be an archive, by size or by their first bytes, are refused with a reason. One
// that merely lacks its end gets the plain failure, and the loader turns that into its version
// message.
TEST(FMILoaderTest, ArchivesAboveTheLimitAndFilesThatAreNoZipArchivesAreRefusedAtOnce)
{
  TempDir tmp;
  jm_callbacks callbacks{};
  callbacks.malloc = std::malloc;
  callbacks.calloc = std::calloc;
  callbacks.realloc = std::realloc;
  callbacks.free = std::free;
  callbacks.logger = jm_default_logger;
  callbacks.log_level = jm_log_level_nothing;
  // Sparse files: a zip signature before 4 GiB and 1 byte of zeros, which is never read.
  const fs::path huge = tmp.path() / "huge.fmu";
  writeFile(huge, "PK\x03\x04");
  fs::resize_file(huge, (4ULL << 30) + 1);
  const fs::path notZip = tmp.path() / "text.fmu";
  writeFile(notZip, std::string(100000, 'x'));
  const fs::path tiny = tmp.path() / "tiny.fmu";
  // A single byte, shorter than the signature that marks a zip file. It has to be judged by what
  // is there, without a full signature to compare.
  writeFile(tiny, "P");
  // The start of a zip archive whose end is missing may still be being written: not refused.
  const fs::path unfinished = tmp.path() / "unfinished.fmu";
  writeZip(unfinished, {{"modelDescription.xml", readFile(fs::path(unpacked("tank")) / "modelDescription.xml")}});
  // Cutting the file to 100 bytes keeps the signature at its start and drops the central directory
  // at its end.
  fs::resize_file(unfinished, 100);
  struct Case {
    fs::path file;
    std::string reason; // empty: a plain failure
  };
  const std::vector<Case> cases = {
      {huge, "the archive '" + huge.string() + "' has 4294967297 bytes, more than 4 GiB, the limit of an FMU archive"},
      {notZip, "the file '" + notZip.string() + "' is not a zip archive"},
      {tiny, "the file '" + tiny.string() + "' is not a zip archive"},
      {unfinished, ""},
  };
  for (const Case& c : cases) {
    const fs::path target = tmp.path() / ("target_" + c.file.stem().string());
    fs::create_directories(target);
    fmi_import_context_t* context = fmi_import_allocate_context(&callbacks);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(fmi_import_get_fmi_version(context, c.file.c_str(), target.c_str()), fmi_version_unknown_enu);
    // An empty string means that no reason was recorded. It is what tells a plain failure from a
    // refusal, and the expected loader message below depends on it.
    EXPECT_EQ(std::string(fmi_import_get_refusal(context)), c.reason) << c.file;
    fmi_import_free_context(context);
    std::string err;
    captureStderr([&] { err = constructionError(c.file.string()); });
    EXPECT_EQ(err, c.reason.empty() ? std::string(kVersionMessage) : kRefused + c.reason + ".") << c.file;
    EXPECT_TRUE(extractionDirs(tmp.path(), c.file.stem().string()).empty()) << c.file;
  }
}

// Counts the elements of the fixture, then parses it with a limit one below that number and with
// the number itself. The limit is thus the largest count still accepted.
TEST(FMILoaderTest, DescriptionsWithMoreElementsThanTheLimitAreRefused)
{
  // Ten million elements take seconds to parse; the count is checked against a lower limit here.
  const std::string dir = unpacked("tank_dir");
  const std::string xml = readFile(fs::path(dir) / "modelDescription.xml");
  size_t elements = 0;
  // Each start tag or empty tag counts once. End tags, the XML declaration, comments and similar
  // markup are skipped by the character after '<'.
  for (size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
    const char next = xml[at + 1];
    if (next != '/' && next != '?' && next != '!') ++elements;
  }
  ASSERT_GT(elements, 20u);
  jm_callbacks callbacks{};
  callbacks.malloc = std::malloc;
  callbacks.calloc = std::calloc;
  callbacks.realloc = std::realloc;
  callbacks.free = std::free;
  callbacks.logger = jm_default_logger;
  callbacks.log_level = jm_log_level_nothing;
  fmi_import_context_t* context = fmi_import_allocate_context(&callbacks);
  ASSERT_NE(context, nullptr);
  // The refused limit comes first, so the accepted parse also shows that the context can be used
  // again after a refusal.
  for (size_t limit : {elements - 1, elements}) {
    FmiDescriptionLimits limits;
    limits.elements = limit;
    fmi2_import_t* fmu = fmiParseModelDescription(context, dir, limits);
    EXPECT_EQ(fmu != nullptr, limit == elements) << limit;
    EXPECT_EQ(std::string(fmi_import_get_refusal(context)),
              limit == elements ? std::string()
                                : "the model description holds more than " + std::to_string(limit) +
                                      " elements, the limit of elements of a model description ('" + dir +
                                      "/modelDescription.xml')");
    fmi2_import_free(fmu);
    // Clears the recorded reason so that the second round starts without one; there the text has
    // to be empty.
    fmiClearRefusal(context);
  }
  fmi_import_free_context(context);
}

// Replaces the description or the binary of a folder FMU by a pipe or a directory. The file type
// has to be checked before opening, and the message names the role of the file and what it is.
TEST(FMILoaderTest, FilesThatAreNoRegularFilesAreRefusedBeforeTheyAreOpened)
{
  // Opening a named pipe waits for a writer: each load runs in a child process, so that one that
  // waits fails instead of holding the test.
  TempDir tmp;
  const std::string description = "modelDescription.xml";
  const std::string binary = "binaries/linux64/ruvo_fmu_tank_dir.so";
  struct Case {
    std::string file, role;
    bool pipe;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {description, "the model description", true, "a named pipe"},
      {binary, "the binary", true, "a named pipe"},
      {description, "the model description", false, "a directory"},
      {binary, "the binary", false, "a directory"},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const fs::path dir = tmp.path() / ("case" + std::to_string(k));
    fs::copy(unpacked("tank_dir"), dir, fs::copy_options::recursive);
    const fs::path file = dir / c.file;
    fs::remove(file);
    if (c.pipe) {
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_directory(file);
    }
    std::optional<std::string> err;
    // finishedWithin gives the message, or nothing if the load did not end within 30 seconds. The
    // value is passed out by assignment, because captureStderr returns the captured text.
    captureStderr([&] { err = finishedWithin(30, [&] { return constructionError(dir.string()); }); });
    if (!err) {
      ADD_FAILURE() << "the load of an FMU whose " << c.file << " is " << c.kind << " did not end";
      continue;
    }
    EXPECT_EQ(*err, kRefused + c.role + " '" + file.string() + "' is " + c.kind + ", not a regular file.");
  }
}

namespace {
// What the binary of an FMU becomes after its name was checked and before the load opens it.
std::function<void(const std::string&)> g_swapBinary;
// The hook is a plain function pointer and cannot hold a lambda with captures. This function
// passes the call on to the one stored in g_swapBinary, which has to be set before the hook is.
void swapBinary(const std::string& path) { g_swapBinary(path); }
} // namespace

// Between checking a path and opening it, the file behind it can change. The hook makes that
// change at exactly this moment, and the load must notice it and refuse with the same message as
// if the file had been wrong from the start.
TEST(FMILoaderTest, TheBinaryThatIsCheckedIsTheBinaryThatIsLoaded)
{
  // Each load runs in a child process, so that one that waits on a named pipe fails instead of
  // holding the test. A library outside the FMU counts whether it is ever instantiated.
  TempDir tmp;
  const std::string so = "binaries/linux64/ruvo_fmu_tank_dir.so";
  const fs::path evil = tmp.path() / "evil.so";
  fs::copy_file(fs::path(unpacked("tank_dir")) / so, evil);
  FixtureLibrary outside(evil.string());
  ASSERT_TRUE(outside.loaded());
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> swap;
    std::function<std::string(const fs::path&)> message;
  };
  const std::vector<Case> cases = {
      {"a named pipe",
       [](const fs::path& binary) {
         // The replacement is created under another name and renamed over the binary. A rename
         // replaces the file in one step, so there is no moment at which the path is missing.
         const fs::path pipe = binary.string() + ".pipe";
         ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
         fs::rename(pipe, binary);
       },
       [](const fs::path& binary) { return kRefused + "the binary '" + binary.string() + "' is a named pipe, not a regular file."; }},
      {"a link out of the FMU",
       [&](const fs::path& binary) {
         const fs::path link = binary.string() + ".link";
         fs::create_symlink(evil, link);
         fs::rename(link, binary);
       },
       [&](const fs::path& binary) {
         // Three steps up from the library, past linux64 and binaries, is the FMU folder that the
         // message names.
         return kRefused + "the binary '" + binary.string() + "' resolves to '" + evil.string() +
                "', outside the FMU folder '" + binary.parent_path().parent_path().parent_path().string() + "'.";
       }},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const fs::path dir = tmp.path() / ("case" + std::to_string(k));
    fs::copy(unpacked("tank_dir"), dir, fs::copy_options::recursive);
    const fs::path binary = dir / so;
    std::optional<std::string> err;
    captureStderr([&] {
      err = finishedWithin(30, [&] {
        // Set inside the child process, so the hook of the test process stays as it was for the
        // tests that follow.
        g_swapBinary = [&](const std::string&) { c.swap(binary); };
        fmiBinaryCheckedHook = &swapBinary;
        const std::string text = constructionError(dir.string());
        // The counter is read in the child as well: the child has its own copy of the library's
        // data, and a rise there would not be seen in the parent.
        return text + (outside.call("ruvoFixtureInstantiations") == 0 ? "" : " (the outside library was instantiated)");
      });
    });
    if (!err) {
      ADD_FAILURE() << "the load of an FMU whose binary became " << c.what << " did not end";
      continue;
    }
    EXPECT_EQ(*err, c.message(binary)) << c.what;
  }
}

TEST(FMILoaderTest, ABinaryThatFindsItsLibrariesBesideItselfIsLoaded)
{
  // The unit's binary needs the library beside it, found through $ORIGIN alone; the rate k = 2
  // of der(s1) = -k s1 + u s2 comes from there: at s1 = 1, s2 = 2, u = 0.5 it is -1.
  FMILoader loader(unpacked("sibling"), 1e-6);
  double x[3] = {1.0, 2.0, 7.0}, der[3] = {0.0, 0.0, 0.0}, p[1] = {0.5}, res[3] = {};
  int nx = 3, np = 1, nc = 0;
  // With nc = 0 and null pointers for the work arrays, the call also shows that this residual
  // needs neither. The result is 0 - (-1) = 1.
  loader.Res(res, der, x, p, nullptr, nullptr, nullptr, nx, np, nc);
  EXPECT_DOUBLE_EQ(res[0], 1.0);
}

// Counters of two pinned libraries show which code a loader really runs. Loading one FMU must
// raise its own counter and leave the other's alone, even when the system hands out the same
// descriptor number again.
TEST(FMILoaderTest, BinariesOfOtherFmusLoadedUnderTheSameDescriptorAreTheirOwn)
{
  // A binary is loaded by its descriptor; the library of an FMU that another handle keeps loaded
  // must not answer for another FMU's binary opened later under the same descriptor number.
  FixtureLibrary first(unpacked("tank_dir"), "ruvo_fmu_tank_dir");
  FixtureLibrary second(unpacked("timeonly"), "ruvo_fmu_timeonly");
  ASSERT_TRUE(first.loaded() && second.loaded());
  const int firstBefore = first.call("ruvoFixtureInstantiations");
  const int secondBefore = second.call("ruvoFixtureInstantiations");
  { FMILoader loader(unpacked("tank_dir"), 1e-6); }
  EXPECT_EQ(first.call("ruvoFixtureInstantiations"), firstBefore + 1);
  for (int k = 1; k <= 3; ++k) {
    FMILoader loader(unpacked("timeonly"), 1e-6);
    // Each round closes its loader before the next begins, which makes reuse of a descriptor
    // number likely. The second library's counter has to rise by one per round while the first
    // stands still.
    EXPECT_EQ(second.call("ruvoFixtureInstantiations"), secondBefore + k);
    EXPECT_EQ(first.call("ruvoFixtureInstantiations"), firstBefore + 1);
  }
  // A library that stays loaded keeps one descriptor, however often its FMU is loaded again.
  auto descriptors = [] {
    // Reading the directory takes a descriptor too, but it does so in both counts, so the
    // comparison is not affected.
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto open = descriptors();
  for (int k = 0; k < 5; ++k) {
    FMILoader loader(unpacked("tank_dir"), 1e-6);
  }
  EXPECT_EQ(descriptors(), open);
  // One load at the beginning and five in the loop make six instantiations.
  EXPECT_EQ(first.call("ruvoFixtureInstantiations"), firstBefore + 6);
}

// The loader gives up after a fixed number of event iterations. The test checks the message in a
// child process first and then, in this process, the exact number of calls and the release of the
// instance.
TEST(FMILoaderTest, AnEventIterationThatNeverEndsFailsTheLoadNamingTheFmu)
{
  // The unit asks for new discrete states at every fmi2NewDiscreteStates.
  const std::string dir = unpacked("endless_events");
  const std::string expected = "RuVO FMI Loader: the FMU '" + fs::absolute(dir).lexically_normal().string() +
                               "' still asks for new discrete states after 1000 iterations of "
                               "fmi2NewDiscreteStates; RuVO does not handle events.";
  const std::optional<std::string> err = finishedWithin(30, [&] { return constructionError(dir); });
  // An assertion on purpose: if the child did not end, the load in this process further down would
  // not end either.
  ASSERT_TRUE(err) << "the load did not end";
  EXPECT_EQ(*err, expected);
  // In this process too: the FMU was asked that often, and its instance is freed again.
  FixtureLibrary lib(dir, "ruvo_fmu_endless_events");
  ASSERT_TRUE(lib.loaded());
  const int before = lib.call("ruvoFixtureNewDiscreteStatesCalls");
  EXPECT_EQ(constructionError(dir), expected);
  // The difference of the two readings is used, so earlier calls in this process do not matter.
  // Calls made by the child do not appear here, since it counted in its own memory.
  EXPECT_EQ(lib.call("ruvoFixtureNewDiscreteStatesCalls") - before, 1000);
  EXPECT_EQ(lib.liveInstances(), 0);
}

// A status outside the FMI range has no name, so the message gives its number. It has to be
// handled like an error, both for derivatives and for directional derivatives, and leaves the FMU
// unusable until a reset.
TEST(FMILoaderTest, StatusValuesThatAreNoFmiStatusesAreErrorsNamingTheCall)
{
  // The status unit answers 42 for u <= -100 and -1 for u <= -1000 from fmi2GetDerivatives and
  // fmi2GetDirectionalDerivative: errors, after which the FMU must be reset.
  FMILoader loader(unpacked("status"), 1e-6);
  int nx = 3, np = 1, nc = 2;
  int work[2] = {0, 0};
  double x[3] = {1.0, 2.0, 7.0}, der[3] = {0, 0, 0}, res[3], t1[3];
  double dx[3] = {1.0, 0.0, 0.0}, dder[3] = {0, 0, 0}, dp[1] = {0.0};
  struct Case {
    double u;
    int status;
    bool tangent;
  };
  for (const Case& c : {Case{-200.0, 42, false}, Case{-2000.0, -1, false}, Case{-200.0, 42, true},
                        Case{-2000.0, -1, true}}) {
    double x0[2] = {1.0, 2.0}, p0[1] = {0.5};
    // Each case leaves the FMU in its error state, so without this reset the next one would be
    // refused before reaching the call it is meant to test.
    loader.resetForNewIntegration(x0, p0);
    double p[1] = {c.u};
    const std::string function =
        c.tangent ? "fmi2_import_get_directional_derivative" : "fmi2_import_get_derivatives";
    const std::string what = runtimeErrorOf([&] {
      if (c.tangent) {
        // Computes the tangent alone, without the residual, so the status under test comes from
        // the directional derivative. The direction changes s1 only.
        loader.T1_res_without_res(t1, der, dder, x, dx, p, dp, work, work, work, nx, np, nc);
      } else {
        loader.Res(res, der, x, p, work, work, work, nx, np, nc);
      }
    });
    EXPECT_EQ(what, "RuVO FMI Loader: FMI status " + std::to_string(c.status) +
                        ", which is no FMI 2.0 status, in function: " + function);
    EXPECT_EQ(loader.getLastStatus(), c.status);
    EXPECT_EQ(loader.getFmuState(), FMILoader::FmuState::Error) << function << " " << c.u;
  }
  double x0[2] = {1.0, 2.0}, p0[1] = {0.5};
  loader.resetForNewIntegration(x0, p0);
  loader.Res(res, der, x, p0, work, work, work, nx, np, nc);
  // After the last failure a reset restores normal results: der(s1) = -2 + 0.5 * 2 = -1, so the
  // residual is 1.
  EXPECT_DOUBLE_EQ(res[0], -(-2.0 + 0.5 * 2.0));
}
