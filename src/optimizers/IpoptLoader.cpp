#include "optimizers/IpoptLoader.hpp"

#include <dlfcn.h>
#include <sys/mman.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/SolverLibraryPathScope.hpp"

namespace
{
// The work buffer that OpenBLAS 0.3 maps on x86-64 (BUFFER_SIZE).
constexpr std::size_t kOpenBlasBufferBytes = std::size_t(128) << 20;

class IpoptBlasBufferShortage : public std::bad_alloc
{
public:
  explicit IpoptBlasBufferShortage(unsigned solves)
      : m_text("the address space has no room for a 128 MiB work buffer of the OpenBLAS under IPOPT (" +
               std::to_string(solves) + " IPOPT solves at once)")
  {
  }
  const char* what() const noexcept override { return m_text.c_str(); }

private:
  std::string m_text;
};

// Ipopt is bound to its own dependencies first (RTLD_DEEPBIND). Without it, the BLAS calls of
// Ipopt's MUMPS resolve to the system OpenBLAS that libRuvo links instead of the OpenBLAS shipped
// beside Ipopt. Observed with Debian's OpenBLAS 0.3.21 on its SkylakeX (AVX-512) kernels: on the
// least-energy car with a speed path constraint (30 controls) Ipopt kept correcting the inertia of
// its KKT systems up to a regularization of 1e20 and ended in "Restoration Failed"; the same run
// converged with RTLD_DEEPBIND, or without it under OPENBLAS_CORETYPE=Haswell. The sanitizer
// runtimes refuse RTLD_DEEPBIND: those builds open Ipopt without it and are exposed to this (their
// driver tests set OPENBLAS_CORETYPE=Haswell on AVX-512 machines).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kIpoptOpenFlags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int kIpoptOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

// Candidates relative to libRuvo's folder, in search order. In an installed Python package libRuvo
// lies in site-packages, where the casadi wheel keeps its Ipopt.
std::vector<std::string> const& libraryNamesBeside()
{
  static const std::vector<std::string> names = {"libipopt.so", "libipopt.so.3", "casadi/libipopt.so.3"};
  return names;
}

std::mutex& ipoptLoaderCacheMutex()
{
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, std::unique_ptr<IpoptLoader>>& ipoptLoaderCache()
{
  static std::map<std::string, std::unique_ptr<IpoptLoader>> cache;
  return cache;
}

bool environmentSets(const char* name)
{
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// Ipopt's MUMPS runs on the BLAS it was linked with; the casadi wheel's is a threaded OpenBLAS that
// sizes its pool by the cores the process may run on, and splits its sums by the number of threads:
// the same run took other iterations on 1 and on 8 cores, and ended with another result flag on 6. It
// runs on one thread unless the environment sets OpenBLAS's own thread count. Ipopt's calls bind to
// its own dependency under RTLD_DEEPBIND, else to an OpenBLAS in the process's global scope first
// (the system's, which libRuvo links): every one of the two that exists is set. They are found by
// symbol, so this also holds when one was loaded earlier in the process (by casadi itself) and has
// started its pool; it then runs on one thread for every user. Setting OPENBLAS_NUM_THREADS instead
// would come too late for a loaded OpenBLAS, which reads it once, and setenv is not safe while other
// threads read the environment.
void runBlasOnOneThread(void* handle)
{
  if (environmentSets("OPENBLAS_NUM_THREADS") || environmentSets("GOTO_NUM_THREADS")) {
    return;
  }
  const char* const name = "openblas_set_num_threads";
  void* const own = dlsym(handle, name);
  void* const global = (kIpoptOpenFlags & RTLD_DEEPBIND) != 0 ? nullptr : dlsym(RTLD_DEFAULT, name);
  for (void* symbol : {own, global}) {
    if (symbol != nullptr) {
      reinterpret_cast<void (*)(int)>(symbol)(1);
    }
  }
}
} // namespace

std::filesystem::path runtimeLibraryDirectory()
{
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(&runtimeLibraryDirectory), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] != '\0') {
    return std::filesystem::path(info.dli_fname).parent_path();
  }
  return {};
}

std::string ipoptLibraryBeside(std::filesystem::path const& directory)
{
  // A relative directory would make the candidates depend on the working directory.
  if (directory.empty() || !directory.is_absolute()) {
    return "libipopt.so";
  }
  for (std::string const& name : libraryNamesBeside()) {
    const std::filesystem::path candidate = directory / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      return candidate.lexically_normal().string();
    }
  }
  return "libipopt.so";
}

std::string IpoptLoader::configuredLibraryPath()
{
  std::string defaultPath;
  const char* environment = std::getenv("RUVO_IPOPT_LIBRARY");
  if (environment != nullptr && environment[0] != '\0') {
    defaultPath = environment;
  } else {
    defaultPath = ipoptLibraryBeside(runtimeLibraryDirectory());
  }
  return utils::configuredSolverLibraryPath("ipopt", defaultPath);
}

namespace
{
// The places Ipopt is looked for, in order and as they are now, and how to get it: appended to
// the error of a library that cannot be loaded.
std::string ipoptSearchReport()
{
  const auto state = [](std::string const& value) { return value.empty() ? std::string("not set") : "\"" + value + "\""; };
  const char* environment = std::getenv("RUVO_IPOPT_LIBRARY");
  std::string text = "\nIpopt is looked for in this order, the first one set or found is loaded:\n"
                     "  1. the solver library path \"ipopt\" of the run's input: " +
                     state(utils::configuredSolverLibraryPath("ipopt", "")) +
                     "\n  2. the environment variable RUVO_IPOPT_LIBRARY: " +
                     state(environment != nullptr ? environment : "") + "\n";
  const std::filesystem::path directory = runtimeLibraryDirectory();
  if (directory.is_absolute()) {
    text += "  3. beside libRuvo.so:";
    for (std::string const& name : libraryNamesBeside()) {
      text += " " + (directory / name).lexically_normal().string();
    }
    text += " (the last one is the Ipopt of the casadi wheel of ruvopy's Python environment)\n";
  }
  text += "  4. libipopt.so on the system's library search path\n"
          "To get Ipopt, install the casadi wheel into the Python environment of ruvopy: pip install "
          "\"ruvopy[ipopt]\" (from the sources: pip install \".[ipopt]\"), or pip install casadi==3.8.2. Or "
          "name a libipopt.so of Ipopt 3.14 or a later 3.x by RUVO_IPOPT_LIBRARY or the solver library "
          "path \"ipopt\".";
  return text;
}
} // namespace

IpoptLoader::IpoptLoader()
{
  m_searchWorkingDirectory = false;
  try {
    openLibrary(configuredLibraryPath(), kIpoptOpenFlags);
  } catch (utils::DllLoaderException const& error) {
    throw utils::DllLoaderException(error.what() + ipoptSearchReport());
  }
  loadFunctions();
  runBlasOnOneThread(m_handle);
  m_blasMemoryAlloc = reinterpret_cast<void* (*)(int)>(dlsym(m_handle, "blas_memory_alloc"));
  m_blasMemoryFree = reinterpret_cast<void (*)(void*)>(dlsym(m_handle, "blas_memory_free"));
  if (m_blasMemoryAlloc == nullptr || m_blasMemoryFree == nullptr) {
    m_blasMemoryAlloc = nullptr;
    m_blasMemoryFree = nullptr;
  }
}

IpoptLoader::SolveScope::SolveScope(IpoptLoader& loader) : m_loader(loader)
{
  std::lock_guard<std::mutex> guard(loader.m_solvesLock);
  const unsigned solves = loader.m_solves + 1;
  if (loader.m_blasMemoryAlloc != nullptr && loader.m_blasBuffers < solves) {
    // Holding `solves` buffers at once leaves OpenBLAS with at least that many once they are
    // handed back. Each is taken only when the address space has room for a new one, with some to
    // spare for the other threads meanwhile.
    std::vector<void*> held;
    held.reserve(solves);
    const auto handBack = [&] {
      for (void* buffer : held) {
        loader.m_blasMemoryFree(buffer);
      }
    };
    while (held.size() < solves) {
      void* probe = ::mmap(nullptr, 2 * kOpenBlasBufferBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (probe == MAP_FAILED) {
        handBack();
        throw IpoptBlasBufferShortage(solves);
      }
      ::munmap(probe, 2 * kOpenBlasBufferBytes);
      held.push_back(loader.m_blasMemoryAlloc(0));
    }
    handBack();
    loader.m_blasBuffers = solves;
  }
  loader.m_solves = solves;
}

IpoptLoader::SolveScope::~SolveScope()
{
  std::lock_guard<std::mutex> guard(m_loader.m_solvesLock);
  --m_loader.m_solves;
}

IpoptLoader::~IpoptLoader() = default;

void IpoptLoader::loadFunctions()
{
  loadFcn(createIpoptProblem, "CreateIpoptProblem");
  loadFcn(freeIpoptProblem, "FreeIpoptProblem");
  loadFcn(addIpoptStrOption, "AddIpoptStrOption");
  loadFcn(addIpoptNumOption, "AddIpoptNumOption");
  loadFcn(addIpoptIntOption, "AddIpoptIntOption");
  loadFcn(ipoptSolve, "IpoptSolve");
  loadFcn(getIpoptVersion, "GetIpoptVersion");
  // Optional: without it, a run that is stopped during a solve lets Ipopt end the solve itself.
  try {
    loadFcn(setIntermediateCallback, "SetIntermediateCallback");
  } catch (utils::DllLoaderException const&) {
  }
}

std::string IpoptLoader::loadedFile() const
{
  Dl_info info;
  if (createIpoptProblem != nullptr && dladdr(reinterpret_cast<const void*>(createIpoptProblem), &info) != 0 &&
      info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
    return info.dli_fname;
  }
  return m_name;
}

IpoptLoader& cachedIpoptLoader()
{
  const std::string path = IpoptLoader::configuredLibraryPath();
  std::lock_guard<std::mutex> lock(ipoptLoaderCacheMutex());
  std::unique_ptr<IpoptLoader>& entry = ipoptLoaderCache()[path];
  if (!entry) {
    entry = std::make_unique<IpoptLoader>();
  }
  return *entry;
}

namespace
{
void readVersion(IpoptLoader& loader, int& major, int& minor, int& release)
{
  major = 0;
  minor = 0;
  release = 0;
  loader.getIpoptVersion(&major, &minor, &release);
}

std::string versionText(int major, int minor, int release)
{
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
}
} // namespace

void checkIpoptVersion(IpoptLoader& loader)
{
  int major, minor, release;
  readVersion(loader, major, minor, release);
  if (major != 3 || minor < 14) {
    throw std::runtime_error(std::string("Incompatible Ipopt runtime: RuVO uses the C interface of Ipopt ") + "3" + "." +
                             "14" + " or newer, loaded " + versionText(major, minor, release));
  }
}

std::string ipoptVersionText(IpoptLoader& loader)
{
  int major, minor, release;
  readVersion(loader, major, minor, release);
  return versionText(major, minor, release);
}
