/*
 * Checks how a solver library path is looked up while scope objects are alive. A scope installs a
 * table of paths for its thread, and a lookup compares normalised keys and falls back to the
 * caller's default when no usable entry matches. Scopes nest: the innermost table hides the outer
 * ones completely, and closing it brings the previous table back.
 */
#include "foundation/SolverLibraryPathScope.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using utils::configuredSolverLibraryPath;
using utils::normalizeSolverLibraryKey;
using utils::SolverLibraryPathScope;
using Paths = std::map<std::string, std::string>;

TEST(SolverLibraryKey, KeepsOnlyAsciiLettersAndDigitsInLowerCase)
{
  // The last case holds the ASCII neighbours of the three accepted ranges, such as "@" just before
  // "A" and "[" just after "Z", so a range that is off by one shows up. The bytes of non-ASCII
  // letters are dropped, not transliterated.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IPOPT", "ipopt"},           {"filter_sqp", "filtersqp"},   {"Filter_SQP", "filtersqp"},
      {"Snopt 7.2-4", "snopt724"},  {"_-. /", ""},                 {"", ""},
      {"\xC3\x84np\xC3\xB6l", "npl"}, {"AZaz09", "azaz09"},       {"@[`{/:", ""},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(normalizeSolverLibraryKey(key), expected) << key;
  }
}

TEST(SolverLibraryPathScope, ConfiguredPathFollowsTheScope)
{
  EXPECT_EQ(configuredSolverLibraryPath("ipopt", "default"), "default");
  {
    // An empty path counts as not configured, which is why npsol still yields the default below.
    SolverLibraryPathScope scope(Paths{{"IPOPT", "/opt/libipopt.so"}, {"npsol", ""}});
    EXPECT_EQ(configuredSolverLibraryPath("ipopt", "default"), "/opt/libipopt.so");
    EXPECT_EQ(configuredSolverLibraryPath("I_P_O_P_T", "default"), "/opt/libipopt.so");
    EXPECT_EQ(configuredSolverLibraryPath("npsol", "default"), "default");
    EXPECT_EQ(configuredSolverLibraryPath("ipopt3", "default"), "default");
  }
  EXPECT_EQ(configuredSolverLibraryPath("ipopt", "default"), "default");
}

TEST(SolverLibraryPathScope, FirstNonEmptyEntryInKeyOrderWins)
{
  struct Case
  {
    Paths paths;
    std::string key;
    std::string expected;
  };
  // Several keys of one table can normalise to the same text, and then the map's byte order
  // decides. Upper case sorts before lower case in ASCII, so "SNOPT" is met before "snopt", but
  // with an empty path it is passed over and "lower" is found.
  const std::vector<Case> cases = {
      {{{"SNOPT", "upper"}, {"snopt", "lower"}}, "snopt", "upper"},
      {{{"SNOPT", ""}, {"snopt", "lower"}}, "SNOPT", "lower"},
      {{{"FilterSQP", "/a/libfilter.so"}}, "filter_sqp", "/a/libfilter.so"},
      {{{"filter_sqp", "/b/libfilter.so"}}, "FilterSQP", "/b/libfilter.so"},
      // Keys without letters or digits normalise to "" and match each other: "--" sorts before "__".
      {{{"__", "underscores"}, {"--", "dashes"}, {"a", "letter"}}, ".", "dashes"},
      {{{"__", "underscores"}, {"--", ""}, {"a", "letter"}}, ".", "underscores"},
      {{{"a", "letter"}}, "", "default"},
  };
  for (const auto& c : cases) {
    SolverLibraryPathScope scope(c.paths);
    EXPECT_EQ(configuredSolverLibraryPath(c.key, "default"), c.expected) << "key " << c.key;
  }
}

TEST(SolverLibraryPathScope, NestedScopesReplaceAndRestoreWholeTables)
{
  {
    SolverLibraryPathScope outer(Paths{{"snopt", "/outer/libsnopt.so"}});
    {
      SolverLibraryPathScope inner(Paths{{"npsol", "/inner/libnpsol.so"}});
      // The inner table is not merged with the outer one: snopt is configured outside, yet falls
      // back to its default here.
      EXPECT_EQ(configuredSolverLibraryPath("snopt", "snopt-default"), "snopt-default");
      EXPECT_EQ(configuredSolverLibraryPath("npsol", "npsol-default"), "/inner/libnpsol.so");
      {
        SolverLibraryPathScope empty(Paths{});
        EXPECT_EQ(configuredSolverLibraryPath("npsol", "npsol-default"), "npsol-default");
      }
      EXPECT_EQ(configuredSolverLibraryPath("npsol", "npsol-default"), "/inner/libnpsol.so");
    }
    EXPECT_EQ(configuredSolverLibraryPath("snopt", "snopt-default"), "/outer/libsnopt.so");
    EXPECT_EQ(configuredSolverLibraryPath("npsol", "npsol-default"), "npsol-default");
  }
  EXPECT_EQ(configuredSolverLibraryPath("snopt", "snopt-default"), "snopt-default");
}

TEST(SolverLibraryPathScope, CopiesTheGivenMap)
{
  Paths paths{{"ipopt", "/first"}};
  SolverLibraryPathScope scope(paths);
  // Changing the map after the scope was built must not affect lookups, so callers may alter or
  // drop their map while the scope is open.
  paths["ipopt"] = "/changed";
  EXPECT_EQ(configuredSolverLibraryPath("ipopt", "default"), "/first");
}

TEST(SolverLibraryPathScope, TablesArePerThread)
{
  SolverLibraryPathScope mainScope(Paths{{"ipopt", "/main/libipopt.so"}});
  std::barrier sync(2);
  std::vector<std::string> seenByWorker;
  std::string seenByMainDuringWorkerScope;
  std::thread worker([&] {
    // The worker starts while the main thread's scope is open but must not inherit its table,
    // hence the expected "default".
    seenByWorker.push_back(configuredSolverLibraryPath("ipopt", "default"));
    {
      SolverLibraryPathScope workerScope(Paths{{"ipopt", "/worker/libipopt.so"}});
      sync.arrive_and_wait(); // both scopes are open now
      seenByWorker.push_back(configuredSolverLibraryPath("ipopt", "default"));
      sync.arrive_and_wait(); // main has looked
    }
    seenByWorker.push_back(configuredSolverLibraryPath("ipopt", "default"));
  });
  // The worker reaches its first wait only after opening its scope and cannot close it before the
  // second. The lookup between the two waits here therefore runs while both scopes are open.
  sync.arrive_and_wait();
  seenByMainDuringWorkerScope = configuredSolverLibraryPath("ipopt", "default");
  sync.arrive_and_wait();
  // Joining first makes it safe to read seenByWorker, which is filled on the other thread without
  // a lock.
  worker.join();
  EXPECT_EQ(seenByWorker, (std::vector<std::string>{"default", "/worker/libipopt.so", "default"}));
  EXPECT_EQ(seenByMainDuringWorkerScope, "/main/libipopt.so");
  EXPECT_EQ(configuredSolverLibraryPath("ipopt", "default"), "/main/libipopt.so");
}

} // namespace
