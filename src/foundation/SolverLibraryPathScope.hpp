#pragma once

#include <map>
#include <string>

namespace utils {

// Installs a solver-key-to-library-path table for the calling thread while the scope lives and
// gives back the table that was in force before. Scopes nest; the inner table alone is in force.
class SolverLibraryPathScope
{
public:
  explicit SolverLibraryPathScope(const std::map<std::string, std::string>& paths);
  ~SolverLibraryPathScope();

  SolverLibraryPathScope(const SolverLibraryPathScope&) = delete;
  SolverLibraryPathScope& operator=(const SolverLibraryPathScope&) = delete;

private:
  std::map<std::string, std::string> m_previous;
};

// The path configured on this thread for `key`: the first entry in key order with a non-empty
// value whose normalised key equals the normalised `key`; otherwise `defaultPath`.
std::string configuredSolverLibraryPath(const std::string& key, const std::string& defaultPath);

// The key with everything but ASCII letters and digits removed, letters in lower case.
std::string normalizeSolverLibraryKey(const std::string& key);

} // namespace utils
