#include "model/FMIGenericEso.hpp"
#include "model/FMILoader.hpp"

#include "FMUTestSupport.hpp"

#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fmu_extraction_test {

using namespace fmutest;

const char* const kMarker = ".ruvo_fmu_extraction_complete";

std::string failureOf(const std::function<void()>& construct)
{
  try {
    construct();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

std::vector<fs::path> entriesStartingWith(const fs::path& dir, const std::string& prefix)
{
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  }
  return out;
}

// The name of the last model variable (the tank unit's output), as the loader read it from the
// model description.
std::string outputName(FMILoader& loader)
{
  std::vector<std::string> names;
  loader.GetVarNames(&names);
  return names.empty() ? std::string() : names.back();
}

// The tank unit's description with its output named `name` (one character, as "y").
std::string tankDescriptionWithOutput(const std::string& name)
{
  std::string xml = readFile(fs::path(unpacked("tank")) / "modelDescription.xml");
  const std::string y = "name=\"y\" valueReference=\"6\"";
  const size_t at = xml.find(y);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) xml.replace(at + 6, 1, name);
  return xml;
}

struct StoredEntry {
  std::string name;
  std::string content;
};

// A zip archive of uncompressed entries that ends in a comment of commentLength placeholder bytes;
// the same entries always give the same bytes. Returns the archive's bytes.
std::string writeStoredZip(const fs::path& file, const std::vector<StoredEntry>& entries, size_t commentLength)
{
  fs::remove(file);
  zipFile zf = zipOpen64(file.c_str(), 0);
  EXPECT_NE(zf, nullptr);
  for (const StoredEntry& e : entries) {
    zip_fileinfo info{};
    EXPECT_EQ(zipOpenNewFileInZip64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0), ZIP_OK);
    EXPECT_EQ(zipWriteInFileInZip(zf, e.content.data(), static_cast<unsigned>(e.content.size())), ZIP_OK);
    zipCloseFileInZip(zf);
  }
  const std::string comment(commentLength, 'Z');
  zipClose(zf, comment.c_str());
  return readFile(file);
}

// The 64-bit string hash of the GNU library (MurmurHash64A with the seed of std::hash), written out
// here to forge a collision: its state after the first `words` words of 8 bytes.
constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
std::uint64_t mixWord(std::uint64_t w)
{
  w *= kMul;
  w ^= w >> 47;
  return w * kMul;
}
std::uint64_t stateAfter(const std::string& bytes, size_t words)
{
  std::uint64_t h = 0xc70f6907ULL ^ (bytes.size() * kMul);
  for (size_t k = 0; k < words; ++k) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes.data() + 8 * k, 8);
    h = (h ^ mixWord(w)) * kMul;
  }
  return h;
}
// Sets the last 8 bytes of b, which is as long as a and a multiple of 8 long, so that b's string
// hash equals a's: every word can bring the state to any value.
void collide(const std::string& a, std::string& b)
{
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size() % 8, 0U);
  std::uint64_t inverse = kMul;
  for (int k = 0; k < 6; ++k) inverse *= 2 - kMul * inverse;
  const size_t last = a.size() / 8 - 1;
  std::uint64_t wa = 0;
  std::memcpy(&wa, a.data() + 8 * last, 8);
  const std::uint64_t wanted = stateAfter(a, last) ^ mixWord(wa) ^ stateAfter(b, last);
  std::uint64_t v = wanted * inverse;
  v ^= v >> 47;
  const std::uint64_t wb = v * inverse;
  std::memcpy(b.data() + 8 * last, &wb, 8);
}

// Waits until the file's last change lies more than two seconds back: the process then keeps its
// digest (a file changed more recently might change again within its time stamp's resolution).
void waitUntilSettled(const fs::path& file)
{
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec) +
                                                             std::chrono::nanoseconds(st.st_ctim.tv_nsec));
  std::this_thread::sleep_until(changed + std::chrono::milliseconds(2200));
}

// Counts the openings of one file.
class OpenCounter
{
public:
  explicit OpenCounter(const fs::path& file) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
  {
    EXPECT_GE(inotify_add_watch(fd_, file.c_str(), IN_OPEN), 0);
  }
  ~OpenCounter() { ::close(fd_); }
  int take()
  {
    int n = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
        ++n;
      }
    }
    return n;
  }

private:
  int fd_;
};

TEST(FmuExtraction, AnArchiveWithTheContentHashAndSizeOfAnotherNeverRunsTheOthersFolder)
{
  TempDir tmp;
  const std::string so = readFile(fs::path(unpacked("tank")) / "binaries" / "linux64" / "ruvo_fmu_tank.so");
  const std::string soName = "binaries/linux64/ruvo_fmu_tank.so";
  const fs::path victimFile = tmp.path() / "victim.zip";
  const fs::path forgedFile = tmp.path() / "forged.zip";
  // The victim pads with a note as long as the marker that the forgery brings along, which claims
  // the victim's bytes; the comment ends the archive at a multiple of 8 bytes.
  const std::string note = "resources/notes_for_the_users";
  ASSERT_EQ(note.size(), std::strlen(kMarker));
  size_t markerLength = 100;
  size_t commentLength = 8;
  std::string victim;
  for (int round = 0; round < 4; ++round) {
    victim = writeStoredZip(victimFile,
                            {{"modelDescription.xml", tankDescriptionWithOutput("y")},
                             {soName, so},
                             {note, std::string(markerLength, 'n')}},
                            commentLength);
    const size_t base = victim.size() - commentLength;
    commentLength = 8 + (8 - (base + 8) % 8) % 8;
    markerLength = markerOf(victimFile).size();
  }
  ASSERT_EQ(victim.size() % 8, 0U);
  ASSERT_EQ(markerOf(victimFile).size(), markerLength);
  std::string forged = writeStoredZip(forgedFile,
                                      {{"modelDescription.xml", tankDescriptionWithOutput("w")},
                                       {soName, so},
                                       {kMarker, markerOf(victimFile)}},
                                      commentLength);
  collide(victim, forged);
  ASSERT_NE(forged, victim);
  ASSERT_EQ(forged.size(), victim.size());
  ASSERT_EQ(std::hash<std::string>{}(forged), std::hash<std::string>{}(victim)) << "no collision";

  // The forgery is unpacked first, into the folder that the victim's name and hash text give.
  const fs::path fmu = tmp.path() / "model.fmu";
  writeFile(fmu, forged);
  {
    FMILoader loader(fmu.string(), 1e-6);
    EXPECT_EQ(outputName(loader), "w");
    EXPECT_EQ(readFile(fs::path(loader.getUnpackedDirectory()) / kMarker), markerOf(fmu));
  }
  for (int k = 0; k < 2; ++k) {
    writeFile(fmu, victim);
    FMILoader loader(fmu.string(), 1e-6);
    EXPECT_EQ(outputName(loader), "y") << "the victim runs the forgery's model";
    writeFile(fmu, forged);
    FMILoader again(fmu.string(), 1e-6);
    EXPECT_EQ(outputName(again), "w");
  }
  EXPECT_EQ(entriesStartingWith(tmp.path(), "model_unzip_").size(), 1U);
}

TEST(FmuExtraction, AnUnchangedArchiveIsReadOnceForAllModelsAndInstancesAndAChangedOneAgain)
{
  TempDir tmp;
  const fs::path fmu = tmp.path() / "unit.fmu";
  const std::vector<StoredEntry> entries = {
      {"modelDescription.xml", readFile(fs::path(unpacked("noevents")) / "modelDescription.xml")},
      {"binaries/linux64/ruvo_fmu_noevents.so",
       readFile(fs::path(unpacked("noevents")) / "binaries" / "linux64" / "ruvo_fmu_noevents.so")}};
  const std::string bytes = writeStoredZip(fmu, entries, 8);
  waitUntilSettled(fmu);

  const fs::path folder = tmp.path() / ("unit_unzip_" + hashTextOf(fmu));
  OpenCounter opened(fmu);
  FMIGenericEso first(fmu.string(), 1e-6);
  EXPECT_GE(opened.take(), 1) << "hashed and unpacked";
  ASSERT_TRUE(fs::is_directory(folder));
  // Models of later stages and conversions, and instances for shooting nodes.
  std::vector<std::shared_ptr<GenericEso>> more;
  for (int k = 0; k < 8; ++k) {
    more.push_back(std::make_shared<FMIGenericEso>(fmu.string(), 1e-6));
    more.push_back(more.back()->newInstance());
  }
  EXPECT_EQ(opened.take(), 0) << "the archive was read again";

  // Changed in place with its size and modification time kept: read again, a folder of its own.
  struct stat before {};
  ASSERT_EQ(::stat(fmu.c_str(), &before), 0);
  {
    const int fd = ::open(fmu.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "Y", 1, static_cast<off_t>(bytes.size() - 1)), 1);
    ::close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, fmu.c_str(), times, 0), 0);
  }
  struct stat after {};
  ASSERT_EQ(::stat(fmu.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  const fs::path changedFolder = tmp.path() / ("unit_unzip_" + hashTextOf(fmu));
  ASSERT_NE(changedFolder, folder);
  opened.take();
  {
    FMIGenericEso changed(fmu.string(), 1e-6);
    EXPECT_GE(opened.take(), 1);
    EXPECT_TRUE(fs::is_directory(changedFolder));
    EXPECT_EQ(readFile(changedFolder / kMarker), markerOf(fmu));
  }
}

TEST(FmuExtraction, InstancesComeFromTheFolderWhileItHoldsTheModelElseFromTheUnchangedArchive)
{
  TempDir tmp;
  const fs::path fmu = tmp.path() / "tank.fmu";
  fs::copy_file(archive("tank"), fmu);
  FMIGenericEso source(fmu.string(), 1e-6);
  const fs::path folder = tmp.path() / ("tank_unzip_" + hashTextOf(fmu));
  auto outputOf = [](GenericEso& model) {
    std::vector<std::string> names;
    model.getVariableNames(names);
    return names.size() >= 3 ? names[2] : std::string();
  };
  ASSERT_EQ(outputOf(source), "y");
  auto plantOtherModel = [&] {
    writeFile(folder / "modelDescription.xml", tankDescriptionWithOutput("w"));
    writeFile(folder / kMarker, hashTextOf(fmu) + "\nsha256 " + sha256sum(archive("tank_mecs")) + "\n");
  };

  // Another model planted in the folder: the instance is the archive's model, unpacked again.
  plantOtherModel();
  {
    const std::shared_ptr<GenericEso> instance = source.newInstance();
    EXPECT_EQ(outputOf(*instance), "y");
    EXPECT_EQ(readFile(folder / kMarker), markerOf(fmu));
    // An instance of the instance comes from the folder again.
    EXPECT_EQ(outputOf(*instance->newInstance()), "y");
  }

  // The archive changed too: no instance of another model.
  plantOtherModel();
  fs::remove(fmu);
  fs::copy_file(archive("tank_mecs"), fmu);
  EXPECT_EQ(failureOf([&] { source.newInstance(); }),
            "RuVO FMI Loader: the FMU archive '" + fmu.string() +
                "' no longer holds the bytes its model was made from.");
}

TEST(FmuExtraction, ARefusalAfterUnpackingRemovesTheFolderItUnpackedButNotOneItFound)
{
  TempDir tmp;
  for (const char* unit : {"csonly", "nodirectional", "nooutputs", "noinputs", "constoutput", "cputime"}) {
    const fs::path fmu = tmp.path() / (std::string(unit) + ".fmu");
    fs::copy_file(archive(unit), fmu);
    EXPECT_NE(failureOf([&] { FMILoader loader(fmu.string(), 1e-6); }), "no exception") << unit;
    EXPECT_TRUE(entriesStartingWith(tmp.path(), std::string(unit) + "_unzip_").empty()) << unit;
  }
  // A complete folder that was there already stays.
  const fs::path fmu = tmp.path() / "csonly.fmu";
  const fs::path folder = tmp.path() / ("csonly_unzip_" + hashTextOf(fmu));
  fs::copy(unpacked("csonly"), folder, fs::copy_options::recursive);
  ::chmod(folder.c_str(), 0700);
  writeFile(folder / kMarker, markerOf(fmu));
  EXPECT_EQ(failureOf([&] { FMILoader loader(fmu.string(), 1e-6); }),
            "Ruvo FMI Loader: Only ME 2.0 is supported by this code!");
  EXPECT_EQ(readFile(folder / kMarker), markerOf(fmu));
  EXPECT_EQ(entriesStartingWith(tmp.path(), "csonly_unzip_").size(), 1U);
}

TEST(FmuExtraction, LeftoversOfOtherLoadsGoUnlessAProcessHoldsThem)
{
  TempDir tmp;
  const fs::path fmu = tmp.path() / "tank.fmu";
  fs::copy_file(archive("tank"), fmu);
  const std::string name = "tank_unzip_" + hashTextOf(fmu);
  struct Case {
    std::string entry;
    bool folder;
    bool locked;
    bool removed;
  };
  const std::vector<Case> cases = {
      {name + ".tmp-Ab12Cd", true, false, true},                       // a load that crashed while unpacking
      {name + ".stale-x9Y8z7", true, false, true},                     // moved aside, then the load crashed
      {"tank_unzip_0123456789abcdef_42.tmp-q1w2e3", true, false, true}, // of an earlier version of the archive
      {name + ".tmp-LoCkEd", true, true, false},                       // being unpacked by another load
      {name + ".tmp-file01", false, false, false},                     // no folder
      {"other_unzip_0123456789abcdef_42.tmp-abcdef", true, false, false},
      {"tank_unzip_0123456789abcdeg_42.tmp-abcdef", true, false, false},
      {name + ".tmp-abcdefg", true, false, false},
      {name + ".old-abcdef", true, false, false},
  };
  std::vector<int> locks;
  for (const Case& c : cases) {
    const fs::path path = tmp.path() / c.entry;
    if (c.folder) {
      fs::create_directories(path / "binaries");
      writeFile(path / "binaries" / "part.so", "half");
    } else {
      writeFile(path, "x");
    }
    if (c.locked) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
      locks.push_back(fd);
    }
  }
  { FMILoader loader(fmu.string(), 1e-6); }
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(tmp.path() / c.entry), !c.removed) << c.entry;
  }
  // Once its load is over, the locked one goes too, also when the folder is reused.
  for (int fd : locks) ::close(fd);
  { FMILoader loader(fmu.string(), 1e-6); }
  EXPECT_FALSE(fs::exists(tmp.path() / (name + ".tmp-LoCkEd")));
}

TEST(FmuExtraction, TheStagingFolderOfAnUnpackIsHeldAgainstRemovalWhileItIsWritten)
{
  // A large entry keeps the unpack busy while another thread removes leftovers over and over, as
  // the loads of other processes do.
  TempDir tmp;
  const fs::path fmu = tmp.path() / "big.fmu";
  writeStoredZip(fmu,
                 {{"modelDescription.xml", readFile(fs::path(unpacked("tank")) / "modelDescription.xml")},
                  {"binaries/linux64/ruvo_fmu_tank.so",
                   readFile(fs::path(unpacked("tank")) / "binaries" / "linux64" / "ruvo_fmu_tank.so")},
                  {"resources/large.bin", std::string(size_t(96) << 20, 'r')}},
                 8);
  std::atomic<bool> done{false};
  int seen = 0;
  std::thread remover([&] {
    while (!done) {
      for (const fs::path& entry : entriesStartingWith(tmp.path(), "big_unzip_")) {
        seen += entry.string().find(".tmp-") != std::string::npos ? 1 : 0;
      }
      FmuExtraction::removeLeftovers(tmp.path(), "big");
    }
  });
  const std::string failure = failureOf([&] { FMILoader loader(fmu.string(), 1e-6); });
  done = true;
  remover.join();
  EXPECT_EQ(failure, "no exception");
  EXPECT_GT(seen, 0) << "the unpack ended before its staging folder was seen";
  EXPECT_EQ(entriesStartingWith(tmp.path(), "big_unzip_").size(), 1U);
}

TEST(FmuExtraction, LoadsOfOneArchiveOnSeveralThreadsShareOneFolderAndLeaveNothingElse)
{
  // A folder of an older version stands in the way, so every load unpacks and puts its folder in
  // place while the others remove leftovers.
  TempDir tmp;
  const fs::path fmu = tmp.path() / "tank.fmu";
  fs::copy_file(archive("tank"), fmu);
  const fs::path folder = tmp.path() / ("tank_unzip_" + hashTextOf(fmu));
  fs::copy(unpacked("tank"), folder, fs::copy_options::recursive);
  writeFile(folder / kMarker, hashTextOf(fmu) + "\n");
  fs::create_directories(tmp.path() / ("tank_unzip_" + hashTextOf(fmu) + ".tmp-crAsh1"));
  std::vector<std::string> failures(8);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < failures.size(); ++k) {
    threads.emplace_back([&, k] {
      failures[k] = failureOf([&] {
        FMILoader loader(fmu.string(), 1e-6);
        if (outputName(loader) != "y") throw std::runtime_error("another model");
      });
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "no exception");
  const std::vector<fs::path> left = entriesStartingWith(tmp.path(), "tank_unzip_");
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0], folder);
  EXPECT_EQ(readFile(folder / kMarker), markerOf(fmu));
}

} // namespace fmu_extraction_test
