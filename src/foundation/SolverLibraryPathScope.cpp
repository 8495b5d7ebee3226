/*
 * Keeps one table of solver library paths per thread and lets a scope object swap its own table in
 * and the earlier one back out. Lookups read the calling thread's table, so a thread started
 * inside a scope begins with an empty one.
 */
#include "foundation/SolverLibraryPathScope.hpp"

#include <utility>

namespace utils {

namespace {

std::map<std::string, std::string>& threadSolverLibraryTable()
{
  thread_local std::map<std::string, std::string> table;
  return table;
}

} // namespace

SolverLibraryPathScope::SolverLibraryPathScope(const std::map<std::string, std::string>& paths)
{
  // The copy is made before the thread's table is touched: if it throws, the old table stays in
  // force.
  std::map<std::string, std::string> installed(paths);
  auto& table = threadSolverLibraryTable();
  m_previous.swap(table);
  table.swap(installed);
}

SolverLibraryPathScope::~SolverLibraryPathScope()
{
  // Swapping back is right only on the constructing thread and in reverse order of construction.
  threadSolverLibraryTable().swap(m_previous);
}

std::string normalizeSolverLibraryKey(const std::string& key)
{
  std::string normalized;
  normalized.reserve(key.size());
  for (const char c : key) {
    if (c >= 'A' && c <= 'Z') {
      normalized.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      normalized.push_back(c);
    }
  }
  return normalized;
}

std::string configuredSolverLibraryPath(const std::string& key, const std::string& defaultPath)
{
  const std::string wanted = normalizeSolverLibraryKey(key);
  for (const auto& [entryKey, path] : threadSolverLibraryTable()) {
    // An entry with an empty path is passed over, so a later key that normalises alike can still
    // match.
    if (!path.empty() && normalizeSolverLibraryKey(entryKey) == wanted) {
      return path;
    }
  }
  return defaultPath;
}

} // namespace utils
