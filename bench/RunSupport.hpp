#pragma once

// Pieces shared by the benchmarks that time whole runs: process CPU time (Ipopt and the run's
// threads included), the counts of Ipopt's output file, and comma-separated argument lists.

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

inline double processCpuSeconds()
{
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The integer after the last ':' or '=' of the first line of an Ipopt output file that starts
// with `key`; -1 when there is none.
inline int ipoptCount(const std::string& file, const std::string& key)
{
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto mark = line.find_last_of(":=");
    if (line.rfind(key, 0) == 0 && mark != std::string::npos) {
      return std::stoi(line.substr(mark + 1));
    }
  }
  return -1;
}

inline std::vector<std::string> splitList(const std::string& text)
{
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) {
      items.push_back(item);
    }
  }
  return items;
}

} // namespace bench
