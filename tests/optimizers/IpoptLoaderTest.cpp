// Finding, loading and checking the Ipopt library: the path rules, the candidates beside
// libRuvo, no search of the working directory, missing entry points, the version check and the
// process-wide cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "IpoptTestSupport.hpp"
#include "NlpTestSupport.hpp"
#include "foundation/FoundationTestHelpers.hpp"
#include "optimizers/IpoptLoader.hpp"
#include "optimizers/IpoptWrapper.hpp"

using namespace optest;
namespace fs = std::filesystem;

namespace
{
// Loader errors come back as their bare text, while other standard exceptions get a prefix. Tests
// that compare the start of the text therefore also fail when the exception has the wrong type.
std::string loaderError(std::function<void()> const& f)
{
  try {
    f();
  } catch (utils::DllLoaderException const& e) {
    return e.what();
  } catch (std::exception const& e) {
    return std::string("other exception: ") + e.what();
  }
  return "no exception";
}

// The content need not be a real library: the candidate search looks at the kind of file and does
// not load it.
void touch(fs::path const& path) { std::ofstream(path) << "not a library"; }
} // namespace

// The first place that is set wins: the solver library path of the input, then the environment
// variable, then the candidate beside libRuvo. An empty string counts as not set in both of the
// first two places.
TEST(IpoptLoader, PathRulesSolverLibraryPathThenEnvironmentThenBesideTheLibrary)
{
  fndtest::EnvironmentGuard environment("RUVO_IPOPT_LIBRARY");
  environment.unset();
  const std::string beside = ipoptLibraryBeside(runtimeLibraryDirectory());
  EXPECT_EQ(IpoptLoader::configuredLibraryPath(), beside);
  environment.set("");
  EXPECT_EQ(IpoptLoader::configuredLibraryPath(), beside);

  environment.set("/opt/ipopt/lib/libipopt.so.3");
  EXPECT_EQ(IpoptLoader::configuredLibraryPath(), "/opt/ipopt/lib/libipopt.so.3");
  {
    // The key is matched without regard to case: "IPOPT" here has the same effect as "ipopt"
    // elsewhere.
    utils::SolverLibraryPathScope scope(std::map<std::string, std::string>{{"IPOPT", "/elsewhere/libipopt.so"}});
    EXPECT_EQ(IpoptLoader::configuredLibraryPath(), "/elsewhere/libipopt.so");
  }
  {
    // Neither an empty path nor another solver's entry may hide the environment variable, so the
    // lookup falls through to it.
    utils::SolverLibraryPathScope scope(
        std::map<std::string, std::string>{{"ipopt", ""}, {"snopt", "/x/libsnopt.so"}});
    EXPECT_EQ(IpoptLoader::configuredLibraryPath(), "/opt/ipopt/lib/libipopt.so.3");
  }
}

TEST(IpoptLoader, ALibraryThatCannotBeLoadedNamesThePlacesLookedAtAndHowToGetIpopt)
{
  fndtest::EnvironmentGuard environment("RUVO_IPOPT_LIBRARY");
  environment.set("/no/such/dir/libipopt.so");
  const fs::path beside = runtimeLibraryDirectory();
  // Looks for fragments rather than the whole message, because the system's own error text stands
  // between the first line and the list of places.
  const auto expectReport = [&beside](std::string const& error, std::string const& inputPath) {
    for (std::string const& text : std::vector<std::string>{
             "\nIpopt is looked for in this order, the first one set or found is loaded:\n",
          "  1. the solver library path \"ipopt\" of the run's input: " + inputPath + "\n",
          std::string("  2. the environment variable RUVO_IPOPT_LIBRARY: \"/no/such/dir/libipopt.so\"\n"),
          "  3. beside libRuvo.so: " + (beside / "libipopt.so").string() + " " + (beside / "libipopt.so.3").string() +
              " " + (beside / "../casadi/libipopt.so.3").lexically_normal().string(),
          std::string("  4. libipopt.so on the system's library search path\n"),
          std::string("pip install \"ruvopy[ipopt]\" (from the sources: pip install \".[ipopt]\")")}) {
      EXPECT_NE(error.find(text), std::string::npos) << text << "\nin: " << error;
    }
  };
  // rfind with position 0 can match at the start alone, so a result of 0 means that the error
  // begins with this text.
  const std::string fromEnvironment = loaderError([] { IpoptLoader loader; });
  EXPECT_EQ(fromEnvironment.rfind("Unable to load /no/such/dir/libipopt.so. Errorcode: ", 0), 0u) << fromEnvironment;
  expectReport(fromEnvironment, "not set");

  // The variable is still set here. The load uses the input's path, yet the report must go on
  // listing both places with their values.
  utils::SolverLibraryPathScope scope(std::map<std::string, std::string>{{"ipopt", "/elsewhere/libipopt.so"}});
  const std::string fromInput = loaderError([] { IpoptLoader loader; });
  EXPECT_EQ(fromInput.rfind("Unable to load /elsewhere/libipopt.so. Errorcode: ", 0), 0u) << fromInput;
  expectReport(fromInput, "\"/elsewhere/libipopt.so\"");
}

// The steps run from the weakest candidate to the strongest, each adding a file that must displace
// the one before: the sibling casadi folder, then libipopt.so.3 in the package, then libipopt.so.
// Their order matters, since a stronger file created early would hide the weaker ones.
TEST(IpoptLoader, CandidatesBesideTheLibraryAreAbsoluteRegularFiles)
{
  // dir stands for site-packages: an installed libRuvo lies in its package folder ruvopy/, the casadi
  // wheel's Ipopt in casadi/ beside that folder.
  fndtest::TempDir dir;
  const fs::path package = dir.path() / "ruvopy";
  fs::create_directory(package);
  // Without a candidate the bare file name comes back, which leaves the search to the system's
  // library path.
  EXPECT_EQ(ipoptLibraryBeside(package), "libipopt.so");
  // A casadi folder inside the package is not a place that is searched; the one beside the package
  // is.
  fs::create_directory(package / "casadi");
  touch(package / "casadi" / "libipopt.so.3");
  EXPECT_EQ(ipoptLibraryBeside(package), "libipopt.so");
  // The casadi wheel's Ipopt comes after the libraries in the folder itself.
  fs::create_directory(dir.path() / "casadi");
  touch(dir.path() / "casadi" / "libipopt.so.3");
  EXPECT_EQ(ipoptLibraryBeside(package), (dir.path() / "casadi" / "libipopt.so.3").string());
  touch(package / "libipopt.so.3");
  EXPECT_EQ(ipoptLibraryBeside(package), (package / "libipopt.so.3").string());
  // A directory with the preferred name must be passed over. It is removed again before touch,
  // which could not create a file in its place.
  fs::create_directory(package / "libipopt.so");
  EXPECT_EQ(ipoptLibraryBeside(package), (package / "libipopt.so.3").string());
  fs::remove(package / "libipopt.so");
  touch(package / "libipopt.so");
  EXPECT_EQ(ipoptLibraryBeside(package), (package / "libipopt.so").string());

  // An unknown or relative directory gives no candidate, even when the working directory holds one.
  fndtest::WorkingDirectoryGuard cwd(dir.path());
  EXPECT_EQ(ipoptLibraryBeside(""), "libipopt.so");
  EXPECT_EQ(ipoptLibraryBeside("."), "libipopt.so");

  const fs::path own = runtimeLibraryDirectory();
  EXPECT_TRUE(own.is_absolute());
  EXPECT_TRUE(fs::exists(own / "libRuvo.so")) << own;
}

// Two copies of the stub lie in the working directory, one under a name of its own and one under
// the default name, so that both an explicitly chosen library and the default are tried.
TEST(IpoptLoader, NeverLoadsFromTheWorkingDirectory)
{
  fndtest::TempDir dir;
  fs::copy_file(RUVO_TEST_IPOPT_STUB, dir.path() / "libruvo_cwd_ipopt.so");
  fs::copy_file(RUVO_TEST_IPOPT_STUB, dir.path() / "libipopt.so");
  fndtest::WorkingDirectoryGuard cwd(dir.path());
  // The general loader finds the copy in the working directory ...
  EXPECT_NO_THROW(utils::Loader("ruvo_cwd_ipopt"));
  // ... the Ipopt loader does not, neither by the short name nor by the file name.
  // The message names the library once, without a second "lib" and ".so".
  for (std::string name : {"ruvo_cwd_ipopt", "libruvo_cwd_ipopt.so"}) {
    IpoptLibrary library(name);
    const std::string error = loaderError([] { IpoptLoader loader; });
    EXPECT_EQ(error.rfind("Unable to load " + name + ". Errorcode: ", 0), 0u) << name;
    EXPECT_EQ(error.find("liblib"), std::string::npos) << error;
    EXPECT_EQ(error.find(".so.so"), std::string::npos) << error;
  }
  // Nor the default name: with no candidate beside libRuvo, "libipopt.so" comes from the
  // system's search path (where it may be missing or unusable), never from the working directory.
  fndtest::EnvironmentGuard environment("RUVO_IPOPT_LIBRARY");
  environment.unset();
  // The rest of the test has meaning only with the bare default name: a candidate beside libRuvo
  // would be loaded by its absolute path and the system search would not take place.
  ASSERT_EQ(IpoptLoader::configuredLibraryPath(), "libipopt.so");
  // Stays empty when the load throws. The parent of an empty path is empty and so differs from the
  // temporary directory, which makes a failed load pass as well.
  std::string loadedFrom;
  try {
    IpoptLoader loader;
    loadedFrom = loader.loadedFile();
  } catch (utils::DllLoaderException const&) {
  }
  EXPECT_NE(fs::path(loadedFrom).parent_path(), dir.path());
}

// Needs a real Ipopt on the machine and fails, rather than skips, when there is none.
TEST(IpoptLoader, LoadsTheRealLibraryWithEveryEntryPoint)
{
  const std::string real = realIpoptLibrary();
  ASSERT_FALSE(real.empty()) << missingIpopt();
  IpoptLibrary library(real);
  IpoptLoader& loader = cachedIpoptLoader();
  EXPECT_TRUE(loader.isLoaded());
  // One check for each of the seven function pointers the loader binds; an entry point added to
  // the loader needs a line here too.
  for (bool bound : {loader.createIpoptProblem != nullptr, loader.freeIpoptProblem != nullptr,
                     loader.addIpoptStrOption != nullptr, loader.addIpoptNumOption != nullptr,
                     loader.addIpoptIntOption != nullptr, loader.ipoptSolve != nullptr,
                     loader.getIpoptVersion != nullptr}) {
    EXPECT_TRUE(bound);
  }
  // Both sides are made canonical because the library may be named through a symbolic link such as
  // libipopt.so.
  EXPECT_EQ(fs::canonical(loader.loadedFile()), fs::canonical(real));
  EXPECT_NO_THROW(checkIpoptVersion(loader));
  // Pins the exact version of the installed library, so this line has to change along with it.
  EXPECT_EQ(ipoptVersionText(loader), "3.14.19");
}

// These stubs can be opened but lack one function each. The constructor must throw then, instead
// of leaving a null pointer to be called later, and the message names both the function and the
// library.
TEST(IpoptLoader, MissingEntryPointsAreNamed)
{
  struct Case
  {
    const char* path;
    const char* function;
  };
  for (auto const& c : {Case{RUVO_TEST_IPOPT_STUB_NO_VERSION, "GetIpoptVersion"},
                        Case{RUVO_TEST_IPOPT_STUB_NO_CREATE, "CreateIpoptProblem"}}) {
    SCOPED_TRACE(c.function);
    IpoptLibrary library(c.path);
    const std::string error = loaderError([] { IpoptLoader loader; });
    EXPECT_EQ(error.rfind(std::string("could not load function ") + c.function + " from " + c.path + "\nErrorcode: ",
                          0),
              0u)
        << error;
    EXPECT_NE(error.find(c.function), std::string::npos);
  }
  // For contrast, a file that cannot be opened at all gives "Unable to load", not the message
  // about a function.
  IpoptLibrary missing("/no/such/dir/libipopt.so");
  EXPECT_EQ(loaderError([] { IpoptLoader loader; }).rfind("Unable to load /no/such/dir/libipopt.so. Errorcode: ", 0),
            0u);
}

// Both 3.13.4, below the minimum of 3.14, and the next major version 4.0.0 are refused, although
// the message says "3.14 or newer". The loader itself can be built for all three stubs; the check
// is a separate call.
TEST(IpoptLoader, VersionCheck)
{
  struct Case
  {
    const char* path;
    const char* loaded; // empty: accepted
  };
  for (auto const& c : {Case{RUVO_TEST_IPOPT_STUB_OLD, "3.13.4"}, Case{RUVO_TEST_IPOPT_STUB_4, "4.0.0"},
                        Case{RUVO_TEST_IPOPT_STUB, ""}}) {
    SCOPED_TRACE(c.path);
    IpoptLibrary library(c.path);
    IpoptLoader loader;
    if (*c.loaded == '\0') {
      EXPECT_NO_THROW(checkIpoptVersion(loader));
      continue;
    }
    try {
      checkIpoptVersion(loader);
      ADD_FAILURE() << "accepted";
    } catch (std::runtime_error const& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Incompatible Ipopt runtime: RuVO uses the C interface of Ipopt 3.14 or newer, loaded ") +
                    c.loaded);
    }
  }
}

// The cache is keyed by library path: repeated calls return the same loader object, another path
// gives another one, and going back to the first path finds the first object again. Tests compare
// addresses, so cached loaders must stay where they are.
TEST(IpoptLoader, CacheKeepsOneLoaderPerPathAndChecksTheVersionOnEverySolve)
{
  IpoptLoader* old = nullptr;
  {
    IpoptLibrary library(RUVO_TEST_IPOPT_STUB_OLD);
    old = &cachedIpoptLoader();
    EXPECT_EQ(&cachedIpoptLoader(), old);
    // Both solves reach the version check of the one cached library.
    FakeProblem fp(hs71());
    IpoptWrapper ipopt(fp.problem, {});
    // The second solve finds the library already in the cache and must still be refused; a check
    // made just when loading would let it through.
    for (int solve = 0; solve < 2; ++solve) {
      try {
        ipopt.solve();
        ADD_FAILURE() << "solved";
      } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find(" or newer, loaded 3.13.4"), std::string::npos);
      }
    }
    // The refusal comes before the wrapper sets any values in the problem.
    EXPECT_EQ(fp.md->sets, 0);
  }
  {
    IpoptLibrary library(RUVO_TEST_IPOPT_STUB);
    IpoptLoader& other = cachedIpoptLoader();
    // The first loader stays in the cache beside this one, so its address cannot be reused and the
    // comparison is meaningful.
    EXPECT_NE(&other, old);
    EXPECT_EQ(ipoptVersionText(other), "3.14.0");
  }
  // A failed load leaves nothing behind: the next call tries again.
  IpoptLibrary library(RUVO_TEST_IPOPT_STUB_NO_CREATE);
  // Called twice because an entry stored before the load succeeded would make the second call
  // return a half-bound loader instead of throwing.
  EXPECT_THROW(cachedIpoptLoader(), utils::DllLoaderException);
  EXPECT_THROW(cachedIpoptLoader(), utils::DllLoaderException);
  IpoptLibrary back(RUVO_TEST_IPOPT_STUB_OLD);
  // Neither the other library nor the failed loads in between displaced the first entry.
  EXPECT_EQ(&cachedIpoptLoader(), old);
}
