#pragma once

// Which Ipopt the tests load: the real library named by RUVO_IPOPT_LIBRARY (the ctest environment
// sets it to casadi's libipopt.so.3), or one of the stub libraries built beside the suite.
//
// The real library is always reached through cachedIpoptLoader(), as the wrapper reaches it: once
// unloaded, casadi's libipopt does not survive being loaded and unloaded again in one process.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

// What Ipopt's own output file (option output_file, file_print_level 5) says of its last solve: the
// iterations (-1 when it says none) and the value of `option` in its list of user-set options
// (print_user_options yes; "" when it lists none).
struct IpoptOutputFile
{
  int iterations = -1;
  std::string optionValue;
};

inline IpoptOutputFile readIpoptOutputFile(std::filesystem::path const& file, std::string const& option = "")
{
  IpoptOutputFile result;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name, equals, value;
    words >> name >> equals >> value;
    if (!option.empty() && name == option && equals == "=") {
      result.optionValue = value;
    }
    if (line.rfind("Number of Iterations", 0) == 0) {
      result.iterations = std::stoi(line.substr(line.find(':') + 1));
    }
  }
  return result;
}

// Points the "ipopt" solver library path of this thread at a library while it lives.
struct IpoptLibrary
{
  explicit IpoptLibrary(std::string const& path) : scope(std::map<std::string, std::string>{{"ipopt", path}}) {}
  utils::SolverLibraryPathScope scope;
};
} // namespace optest
