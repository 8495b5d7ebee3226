#pragma once

// What the tests of the SNOPT, NPSOL and FilterSQP wrappers share: a working directory of their
// own (the wrappers keep files under fixed names there), file helpers, and the sign conventions.

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "NlpTestSupport.hpp"
#include "records/UserOutput.hpp"
#include "foundation/FoundationTestHelpers.hpp"
#include "foundation/SolverLibraryPathScope.hpp"

namespace optest
{
// A fresh temporary working directory for the lifetime of the object.
struct Workplace
{
  fndtest::TempDir dir;
  fndtest::WorkingDirectoryGuard guard{dir.path()};
};

// Points the solver library path `key` of this thread at a library while it lives.
struct SolverLibrary
{
  SolverLibrary(std::string const& key, std::string const& path)
      : scope(std::map<std::string, std::string>{{key, path}})
  {
  }
  utils::SolverLibraryPathScope scope;
};

inline std::string readText(std::filesystem::path const& path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(std::filesystem::path const& path, std::string const& text)
{
  std::ofstream out(path);
  out << text;
}

// Number of descriptors of this process open on the file.
inline int openDescriptors(std::filesystem::path const& file)
{
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::weakly_canonical(file, ec);
  int count = 0;
  for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(entry.path(), linkError) == target) {
      ++count;
    }
  }
  return count;
}

inline Vector negated(Vector v)
{
  for (double& x : v) {
    x = -x;
  }
  return v;
}

inline std::string what(std::function<void()> const& f)
{
  try {
    f();
  } catch (std::exception const& e) {
    return e.what();
  }
  return "no exception";
}

inline int occurrences(std::string const& text, std::string const& part)
{
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// The output of one solve with the texts of channels 0 and 2.
struct SolverRun
{
  RuvoOutput::OptimizerOutput output;
  std::string channel0, channel2;
};

template <typename Wrapper>
SolverRun runWrapper(FakeProblem& fp, std::map<std::string, std::string> const& options)
{
  Wrapper wrapper(fp.problem, options);
  CapturingLogger log;
  wrapper.setLogger(log.logger);
  SolverRun run{wrapper.solve(), "", ""};
  run.channel0 = log.channel0();
  run.channel2 = log.channel2();
  return run;
}

// The run reached the known optimum of the NLP, with the KKT conditions satisfied by the row
// multipliers y (in the convention of kktResiduals) and the bound multipliers z.
inline void expectKnownOptimum(Nlp const& nlp, RuvoOutput::OptimizerOutput const& out, Vector const& y,
                               Vector const& z)
{
  EXPECT_EQ(out.resultFlag, UserOutput::OptimizerOutput::OK);
  EXPECT_NEAR(out.objVal, nlp.fStar, 1e-7);
  EXPECT_LT(maxDistance(out.decVarValues, nlp.xStar), 1e-6);
  const Kkt kkt = kktResiduals(nlp, out.decVarValues, y, z);
  EXPECT_LT(kkt.stationarity, 1e-6);
  EXPECT_LT(kkt.feasibility, 1e-8);
  EXPECT_LT(kkt.complementarity, 1e-6);
}

// A thrown type of no standard family.
struct UserError
{
};

// The problem throws from `getter` at the third integration (the integrator's runs named `run`):
// solve ends with that exception, nothing is integrated after it, and the next solve of the same
// wrapper reaches the optimum. Returns the problem for further checks.
template <typename Wrapper>
std::unique_ptr<FakeProblem> expectExceptionRelay(bool secondOrder, std::string const& getter, std::string const& run)
{
  auto fp = std::make_unique<FakeProblem>(hs71(), secondOrder);
  FakeProblem& p = *fp;
  p.md->decVarMultipliers = {-9, -9, -9, -9};
  p.md->onGet = [&p, getter, run](std::string const& what) {
    if (what == getter && p.integrator->count(run) >= 3) {
      throw UserError{};
    }
  };
  Wrapper wrapper(p.problem, {});
  CapturingLogger log;
  wrapper.setLogger(log.logger);
  EXPECT_THROW(wrapper.solve(), UserError);
  EXPECT_EQ(p.integrator->count(run), 3);
  const Vector multipliers = p.md->decVarMultipliers;
  p.md->onGet = nullptr;
  EXPECT_EQ(wrapper.solve().resultFlag, UserOutput::OptimizerOutput::OK);
  p.md->decVarMultipliers = multipliers;
  return fp;
}
} // namespace optest
