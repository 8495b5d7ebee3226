#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "foundation/Loader.hpp"
#include "optimizers/IpoptCInterface.hpp"

// The Ipopt library, loaded at run time, with the seven entry points the wrapper and the option
// setter call, and SetIntermediateCallback when the library has it. Which library: the solver
// library path "ipopt" of the run, else the environment variable RUVO_IPOPT_LIBRARY, else
// libipopt.so or libipopt.so.3 beside libRuvo, else "libipopt.so" from the system's library search
// path. The working directory is never searched.
class IpoptLoader : public utils::Loader
{
public:
  // Loads the library of configuredLibraryPath() and binds every entry point;
  // utils::DllLoaderException when either fails. The OpenBLAS that the library's calls bind to is
  // set to one thread unless OPENBLAS_NUM_THREADS or GOTO_NUM_THREADS is set, so that results do
  // not depend on the number of cores.
  IpoptLoader();
  ~IpoptLoader() override;

  static std::string configuredLibraryPath();
  // Binds the entry points that are still null.
  void loadFunctions();
  // The file the dynamic linker opened for this loader.
  std::string loadedFile() const;

  IpoptC::CreateIpoptProblem createIpoptProblem = nullptr;
  IpoptC::FreeIpoptProblem freeIpoptProblem = nullptr;
  IpoptC::AddIpoptStrOption addIpoptStrOption = nullptr;
  IpoptC::AddIpoptNumOption addIpoptNumOption = nullptr;
  IpoptC::AddIpoptIntOption addIpoptIntOption = nullptr;
  IpoptC::IpoptSolve ipoptSolve = nullptr;
  IpoptC::GetIpoptVersion getIpoptVersion = nullptr;
  IpoptC::SetIntermediateCallback setIntermediateCallback = nullptr;

  // Counts a solve among those that run at once for its lifetime. Before the count grows past the
  // work buffers that the OpenBLAS under Ipopt holds, a buffer is made for every solve while there
  // is room for it: OpenBLAS maps a buffer of 128 MiB for a call when none of its own is free and
  // retries that mapping without end when the address space is exhausted, blocking every solve
  // behind Ipopt's MUMPS lock. With one BLAS thread a solve uses one buffer at a time, so its calls
  // find a buffer made; only OpenBLAS's own pool threads, which take a buffer each when they start,
  // can still take the last room meanwhile. std::bad_alloc naming the buffer when there is no
  // room; nothing to do when the library binds no OpenBLAS.
  class SolveScope
  {
  public:
    explicit SolveScope(IpoptLoader& loader);
    ~SolveScope();
    SolveScope(const SolveScope&) = delete;
    SolveScope& operator=(const SolveScope&) = delete;

  private:
    IpoptLoader& m_loader;
  };

private:
  void* (*m_blasMemoryAlloc)(int) = nullptr;
  void (*m_blasMemoryFree)(void*) = nullptr;
  std::mutex m_solvesLock;
  unsigned m_solves = 0;
  unsigned m_blasBuffers = 0;
};

// Directory of the shared library that holds this code; empty when unknown.
std::filesystem::path runtimeLibraryDirectory();
// The absolute path of libipopt.so, else of libipopt.so.3, in `directory` when it is a regular
// file; "libipopt.so" when neither is, or when the directory is empty or relative.
std::string ipoptLibraryBeside(std::filesystem::path const& directory);
// The loader of the current configuration, loaded once per library path and kept until the
// process ends. A failed load leaves nothing behind.
IpoptLoader& cachedIpoptLoader();
// std::runtime_error unless the loaded library reports version 3.14 or a later 3.x.
void checkIpoptVersion(IpoptLoader& loader);
// The version the library reports, "major.minor.release".
std::string ipoptVersionText(IpoptLoader& loader);
