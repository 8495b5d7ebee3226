#pragma once

#include <filesystem>
#include <string>

#include "foundation/Loader.hpp"
#include "optimizers/IpoptCInterface.hpp"

// The Ipopt library, loaded at run time, with the seven entry points the wrapper and the option
// setter call, and SetIntermediateCallback when the library has it. Which library: the solver
// library path "ipopt" of the run, else the environment variable RUVO_IPOPT_LIBRARY, else
// libipopt.so or libipopt.so.3 beside libRuvo, or the casadi wheel's beside the folder of an installed
// libRuvo (site-packages/casadi), else "libipopt.so" from the system's library search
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
