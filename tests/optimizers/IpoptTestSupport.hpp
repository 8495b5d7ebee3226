#pragma once

// Which Ipopt the tests load: the real library named by RUVO_IPOPT_LIBRARY (the ctest environment
// sets it to casadi's libipopt.so.3), or one of the stub libraries built beside the suite.
//
// The real library is always reached through cachedIpoptLoader(), as the wrapper reaches it: once
// unloaded, casadi's libipopt does not survive being loaded and unloaded again in one process.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "foundation/SolverLibraryPathScope.hpp"

namespace optest
{
// The real library's path; empty when the environment does not name an existing file.
inline std::string realIpoptLibrary()
{
  const char* path = std::getenv("RUVO_IPOPT_LIBRARY");
  if (path == nullptr || !std::filesystem::is_regular_file(path)) {
    return "";
  }
  return path;
}

inline const char* missingIpopt()
{
  return "RUVO_IPOPT_LIBRARY does not name casadi's libipopt.so.3: run scripts/setup, configure with "
         "-DPython_EXECUTABLE=<venv>/bin/python and run the tests through ctest";
}

// Points the "ipopt" solver library path of this thread at a library while it lives.
struct IpoptLibrary
{
  explicit IpoptLibrary(std::string const& path) : scope(std::map<std::string, std::string>{{"ipopt", path}}) {}
  utils::SolverLibraryPathScope scope;
};
} // namespace optest
