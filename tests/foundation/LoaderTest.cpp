#include "foundation/Loader.hpp"
#include "foundation/SolverLibraryPathScope.hpp"

#include "FoundationTestHelpers.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fndtest::EnvironmentGuard;
using fndtest::TempDir;
using fndtest::WorkingDirectoryGuard;

const fs::path kProbeLib = RUVO_TEST_PROBE_LIB;
const fs::path kUnresolvedLib = RUVO_TEST_UNRESOLVED_LIB;
const std::string kMessageEnd = ". Please check for unsolved dependecies.";

class TestLoader : public utils::Loader
{
public:
  using utils::Loader::Loader;
  void* handle() const { return m_handle; }
  const std::string& name() const { return m_name; }
};

void copyLibrary(const fs::path& from, const fs::path& to)
{
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The file the loader's handle resolves `symbol` in.
fs::path openedFile(const TestLoader& loader, const char* symbol = "ruvo_probe_value")
{
  void* address = dlsym(loader.handle(), symbol);
  if (address == nullptr) {
    return {};
  }
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  return info.dli_fname;
}

int callProbe(const TestLoader& loader)
{
  auto probe = reinterpret_cast<int (*)()>(dlsym(loader.handle(), "ruvo_probe_value"));
  return probe ? probe() : -1;
}

// True while some handle keeps the library at `path` mapped.
bool isMapped(const fs::path& path)
{
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) {
    dlclose(handle);
  }
  return handle != nullptr;
}

// The loader's error text for opening `file` as the loader does.
std::string dlopenError(const std::string& file)
{
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) {
    dlclose(handle);
    return "<opened>";
  }
  const char* error = dlerror();
  return error ? error : "";
}

std::string loadError(const std::string& name)
{
  try {
    TestLoader loader(name);
  } catch (const utils::DllLoaderException& e) {
    return e.what();
  }
  return "<no exception>";
}

// Sets up a CONDA_PREFIX tree: lib/python3.11 (directory), lib/python (link to a directory),
// lib/python_file (regular file), lib/Python3.9 (directory), lib/other (directory),
// lib/python_dangling (link to nothing).
struct CondaTree
{
  explicit CondaTree(const fs::path& root) : prefix(root / "conda")
  {
    const fs::path lib = prefix / "lib";
    fs::create_directories(lib / "python3.11");
    fs::create_directories(lib / "Python3.9");
    fs::create_directories(lib / "other");
    fs::create_directories(root / "linked_python");
    fs::create_directory_symlink(root / "linked_python", lib / "python");
    fs::create_symlink(root / "nowhere", lib / "python_dangling");
    std::ofstream(lib / "python_file") << "not a directory";
  }
  static fs::path dependencies(const fs::path& pythonDir)
  {
    return pythonDir / "site-packages" / "ruvo_solver_dependencies" / "lib";
  }
  fs::path prefix;
};

TEST(Loader, FindsALibraryThatLiesOnlyInTheWorkingDirectory)
{
  TempDir dir;
  EnvironmentGuard conda("CONDA_PREFIX");
  conda.unset();
  copyLibrary(kProbeLib, dir.path() / "libruvo_cwd_probe.so");
  WorkingDirectoryGuard cwd(dir.path());

  TestLoader loader("ruvo_cwd_probe");
  ASSERT_TRUE(loader.isLoaded());
  EXPECT_EQ(loader.name(), "ruvo_cwd_probe");
  EXPECT_TRUE(fs::equivalent(openedFile(loader), dir.path() / "libruvo_cwd_probe.so"));
  EXPECT_EQ(callProbe(loader), 42);
}

TEST(Loader, OpensAnAbsolutePathAsGivenAndRecordsIt)
{
  TempDir dir;
  const fs::path path = dir.path() / "any_name.so";
  copyLibrary(kProbeLib, path);
  TestLoader loader(path.string());
  ASSERT_TRUE(loader.isLoaded());
  EXPECT_EQ(loader.name(), path.string());
  EXPECT_TRUE(fs::equivalent(openedFile(loader), path));
}

TEST(Loader, SearchOrder)
{
  TempDir dir;
  EnvironmentGuard conda("CONDA_PREFIX");
  CondaTree tree(dir.path());
  conda.set(tree.prefix.string());
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  WorkingDirectoryGuard cwd(work);

  // The linker's own search ("lib" + name + ".so") comes before the working directory.
  ASSERT_EQ(dlopenError("libz.so"), "<opened>");
  copyLibrary(kProbeLib, work / "libz.so");
  {
    TestLoader loader("z");
    ASSERT_TRUE(loader.isLoaded());
    EXPECT_NE(dlsym(loader.handle(), "zlibVersion"), nullptr);
    EXPECT_EQ(dlsym(loader.handle(), "ruvo_probe_value"), nullptr);
  }

  // The working directory comes before the solver dependency directories.
  const fs::path linkDeps = CondaTree::dependencies(tree.prefix / "lib" / "python");
  copyLibrary(kProbeLib, work / "libruvo_both.so");
  copyLibrary(kProbeLib, linkDeps / "libruvo_both.so");
  {
    TestLoader loader("ruvo_both");
    EXPECT_TRUE(fs::equivalent(openedFile(loader), work / "libruvo_both.so"));
  }

  // Found through the directory link named "python".
  copyLibrary(kProbeLib, linkDeps / "libruvo_conda_only.so");
  {
    TestLoader loader("ruvo_conda_only");
    EXPECT_TRUE(fs::equivalent(openedFile(loader), linkDeps / "libruvo_conda_only.so"));
    EXPECT_EQ(callProbe(loader), 42);
  }

  // A directory whose name starts with a capital P is not searched.
  copyLibrary(kProbeLib, CondaTree::dependencies(tree.prefix / "lib" / "Python3.9") / "libruvo_capital.so");
  EXPECT_EQ(loadError("ruvo_capital").rfind("Unable to load ruvo_capital. Errorcode: ", 0), 0u);
}

TEST(Loader, SolverDependencyDirectoriesComeFromPythonDirectoriesInListingOrder)
{
  TempDir dir;
  EnvironmentGuard conda("CONDA_PREFIX");
  CondaTree tree(dir.path());
  conda.set(tree.prefix.string());

  std::vector<fs::path> expected;
  DIR* listing = opendir((tree.prefix / "lib").c_str());
  ASSERT_NE(listing, nullptr);
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "python3.11" || name == "python") {
      expected.push_back(CondaTree::dependencies(tree.prefix / "lib" / name));
    }
  }
  closedir(listing);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(utils::solverDependencyDirectories(), expected);

  // Nothing to list: no error, no directories.
  conda.set((dir.path() / "does_not_exist").string());
  EXPECT_TRUE(utils::solverDependencyDirectories().empty());
  conda.set((tree.prefix / "lib" / "python_file").string());
  EXPECT_TRUE(utils::solverDependencyDirectories().empty());
  conda.unset();
  EXPECT_TRUE(utils::solverDependencyDirectories().empty());
}

TEST(Loader, FailureMessageCarriesTheErrorOfTheLastAttempt)
{
  TempDir dir;
  EnvironmentGuard conda("CONDA_PREFIX");
  conda.unset();
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  WorkingDirectoryGuard cwd(work);
  const std::string cwdPrefix = work.string() + "/lib";

  // Nothing anywhere: the last attempt is the working directory.
  const std::string missing = loadError("ruvo_absent_solver");
  EXPECT_EQ(missing, "Unable to load ruvo_absent_solver. Errorcode: " + dlopenError(cwdPrefix + "ruvo_absent_solver.so") +
                         kMessageEnd);
  EXPECT_EQ(missing.rfind("Unable to load ruvo_absent_solver. Errorcode: ", 0), 0u);
  EXPECT_NE(missing.find("libruvo_absent_solver.so"), std::string::npos);

  // A library in the working directory that cannot be bound: its own error is the last one.
  copyLibrary(kUnresolvedLib, work / "libruvo_unbound.so");
  const std::string unbound = loadError("ruvo_unbound");
  EXPECT_EQ(unbound, "Unable to load ruvo_unbound. Errorcode: " + dlopenError(cwdPrefix + "ruvo_unbound.so") + kMessageEnd);
  EXPECT_NE(unbound.find("undefined symbol: ruvo_loader_missing_function"), std::string::npos);

  // Given by path, that file is the only attempt: its binding error is the message's, and the
  // path appears without a second "lib" and ".so".
  const std::string byPath = loadError(kUnresolvedLib.string());
  EXPECT_EQ(byPath, "Unable to load " + kUnresolvedLib.string() + ". Errorcode: " +
                        dlopenError(kUnresolvedLib.string()) + kMessageEnd);
  EXPECT_NE(byPath.find("undefined symbol: ruvo_loader_missing_function"), std::string::npos);
  const std::string absentPath = (work / "models" / "libruvo_absent_model.so").string();
  EXPECT_EQ(loadError(absentPath),
            "Unable to load " + absentPath + ". Errorcode: " + dlopenError(absentPath) + kMessageEnd);
  // A name that already is a file name is not decorated either.
  const std::string absentFile = loadError("libruvo_absent_model.so");
  EXPECT_EQ(absentFile, "Unable to load libruvo_absent_model.so. Errorcode: " +
                            dlopenError(work.string() + "/libruvo_absent_model.so") + kMessageEnd);
  for (const std::string& message : {byPath, absentFile, loadError(absentPath), loadError("libruvo_absent.so.3")}) {
    EXPECT_EQ(message.find("liblib"), std::string::npos) << message;
    EXPECT_EQ(message.find(".so.so"), std::string::npos) << message;
  }

  // With dependency directories, the last one listed makes the last attempt.
  CondaTree tree(dir.path());
  conda.set(tree.prefix.string());
  const auto directories = utils::solverDependencyDirectories();
  ASSERT_EQ(directories.size(), 2u);
  const std::string viaConda = loadError("ruvo_absent_solver");
  const std::string lastFile = (directories.back() / "libruvo_absent_solver.so").string();
  EXPECT_EQ(viaConda, "Unable to load ruvo_absent_solver. Errorcode: " + dlopenError(lastFile) + kMessageEnd);
  EXPECT_NE(viaConda.find(lastFile), std::string::npos);
}

TEST(Loader, FailedLoadLeavesNothingLoadedWithTheNameRecorded)
{
  TempDir dir;
  const fs::path first = dir.path() / "first.so";
  copyLibrary(kProbeLib, first);
  TestLoader loader(first.string());
  ASSERT_TRUE(isMapped(first));
  EXPECT_THROW(loader.loadDLL("ruvo_no_such_library"), utils::DllLoaderException);
  EXPECT_FALSE(loader.isLoaded());
  EXPECT_EQ(loader.handle(), nullptr);
  EXPECT_EQ(loader.name(), "ruvo_no_such_library");
  EXPECT_FALSE(isMapped(first));

  // An empty name opens nothing (not the main program).
  TestLoader empty;
  EXPECT_THROW(empty.loadDLL(""), utils::DllLoaderException);
  EXPECT_FALSE(empty.isLoaded());
  EXPECT_EQ(loadError("").rfind("Unable to load . Errorcode: ", 0), 0u);
}

TEST(Loader, EachLoaderHoldsExactlyOneReference)
{
  TempDir dir;
  const fs::path a = dir.path() / "a.so";
  const fs::path b = dir.path() / "b.so";
  copyLibrary(kProbeLib, a);
  copyLibrary(kProbeLib, b);

  TestLoader fresh;
  EXPECT_FALSE(fresh.isLoaded());
  EXPECT_EQ(fresh.name(), "");

  auto original = std::make_unique<TestLoader>(a.string());
  TestLoader copy(*original);
  ASSERT_TRUE(copy.isLoaded());
  EXPECT_EQ(copy.name(), a.string());
  original.reset();
  EXPECT_TRUE(isMapped(a));
  EXPECT_EQ(callProbe(copy), 42);

  // Loading another library closes the one held; unloading closes it for good.
  copy.loadDLL(b.string());
  EXPECT_FALSE(isMapped(a));
  EXPECT_TRUE(isMapped(b));
  copy.unloadDLL();
  EXPECT_FALSE(copy.isLoaded());
  EXPECT_EQ(copy.name(), b.string());
  EXPECT_FALSE(isMapped(b));
  copy.unloadDLL();
  EXPECT_FALSE(copy.isLoaded());

  {
    TestLoader scoped(a.string());
    EXPECT_TRUE(isMapped(a));
  }
  EXPECT_FALSE(isMapped(a));

  // A copy of an empty loader is empty; a copy of a failed one retries and fails.
  TestLoader emptyCopy(fresh);
  EXPECT_FALSE(emptyCopy.isLoaded());
  TestLoader failed;
  EXPECT_THROW(failed.loadDLL("ruvo_no_such_library"), utils::DllLoaderException);
  EXPECT_THROW(TestLoader{failed}, utils::DllLoaderException);
}

TEST(Loader, ACopyOpensTheFileTheOriginalOpenedWhateverTheWorkingDirectory)
{
  TempDir dir;
  const fs::path first = dir.path() / "a" / "libruvo_cwd_probe.so";
  const fs::path second = dir.path() / "b" / "libruvo_cwd_probe.so";
  copyLibrary(kProbeLib, first);
  copyLibrary(kProbeLib, second);
  EnvironmentGuard conda("CONDA_PREFIX");
  conda.unset();
  std::unique_ptr<TestLoader> original;
  {
    // Found in the working directory by the bare name.
    WorkingDirectoryGuard inFirst(first.parent_path());
    original = std::make_unique<TestLoader>("ruvo_cwd_probe");
  }
  ASSERT_TRUE(fs::equivalent(openedFile(*original), first));
  WorkingDirectoryGuard inSecond(second.parent_path());
  TestLoader copy(*original);
  ASSERT_TRUE(copy.isLoaded());
  EXPECT_EQ(copy.name(), "ruvo_cwd_probe");
  EXPECT_TRUE(fs::equivalent(openedFile(copy), first)) << "opened " << openedFile(copy);
  EXPECT_EQ(copy.handle(), original->handle()) << "the library loaded already, not a second one";
}

TEST(Loader, SolverLibrariesAreNeverSearchedInTheWorkingDirectory)
{
  TempDir dir;
  EnvironmentGuard conda("CONDA_PREFIX");
  conda.unset();
  copyLibrary(kProbeLib, dir.path() / "libruvo_planted_solver.so");
  WorkingDirectoryGuard cwd(dir.path());

  // A library planted under a solver's default name is not opened ...
  for (const std::string name : {"ruvo_planted_solver", "libruvo_planted_solver.so"}) {
    try {
      TestLoader planted("snopt", name);
      ADD_FAILURE() << name << " was opened from " << openedFile(planted);
    } catch (const utils::DllLoaderException& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Unable to load " + name + ". Errorcode: ", 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find(dir.path().string()), std::string::npos) << e.what();
    }
  }
  // ... nor later by the same solver loader or a copy of it, while a model library loader keeps
  // the working directory in its search.
  TempDir elsewhere;
  const fs::path named = elsewhere.path() / "libsnopt_named.so";
  copyLibrary(kProbeLib, named);
  utils::SolverLibraryPathScope scope({{"snopt", named.string()}});
  TestLoader solver("snopt", "ruvo_missing_default");
  ASSERT_TRUE(solver.isLoaded());
  EXPECT_TRUE(fs::equivalent(openedFile(solver), named));
  EXPECT_THROW(solver.loadDLL("ruvo_planted_solver"), utils::DllLoaderException);
  EXPECT_THROW(TestLoader{solver}, utils::DllLoaderException);
  TestLoader model("ruvo_planted_solver");
  ASSERT_TRUE(model.isLoaded());
  EXPECT_TRUE(fs::equivalent(openedFile(model), dir.path() / "libruvo_planted_solver.so"));
  TestLoader modelCopy(model);
  EXPECT_TRUE(modelCopy.isLoaded());
}

TEST(Loader, SolverKeyConstructorReadsTheThreadTableOnce)
{
  TempDir dir;
  const fs::path path = dir.path() / "libsnopt_custom.so";
  copyLibrary(kProbeLib, path);
  std::unique_ptr<TestLoader> loader;
  {
    utils::SolverLibraryPathScope scope({{"SNOPT", path.string()}});
    loader = std::make_unique<TestLoader>("snopt", "ruvo_missing_default");
  }
  ASSERT_TRUE(loader->isLoaded());
  EXPECT_EQ(loader->name(), path.string());
  EXPECT_TRUE(fs::equivalent(openedFile(*loader), path));

  try {
    TestLoader fallback("snopt", "ruvo_missing_default");
    FAIL() << "the default library does not exist";
  } catch (const utils::DllLoaderException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unable to load ruvo_missing_default. Errorcode: ", 0), 0u);
  }
}

TEST(Loader, SolverLibrariesBesideThisLibraryAreOpenedByTheirAbsolutePath)
{
  const fs::path here = utils::libraryDirectory();
  ASSERT_TRUE(here.is_absolute()) << here;
  EXPECT_TRUE(fs::is_regular_file(here / "libRuvo.so")) << here;
  // The SNOPT stand-in the build puts beside libRuvo.so, found under its default name with no
  // library search path set (the sanitizers' dlopen misses libRuvo's run path).
  EnvironmentGuard conda("CONDA_PREFIX");
  conda.unset();
  TestLoader snopt("snopt", "snopt724");
  ASSERT_TRUE(snopt.isLoaded());
  EXPECT_EQ(snopt.name(), "snopt724");
  EXPECT_TRUE(fs::equivalent(openedFile(snopt, "snopt_"), here / "libsnopt724.so"));
}

} // namespace
