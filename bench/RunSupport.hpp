#pragma once

// Pieces shared by the benchmarks that time whole runs: process CPU time (Ipopt and the run's
// threads included), the counts of Ipopt's output file, comma-separated argument lists, and the
// best of several silent runs of one Ipopt input.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <memory>
#include <vector>

#include "driver/RunRuvo.hpp"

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

struct TimedRun
{
  double cpu = 1e300; // the least CPU time of the repetitions
  int iterations = -1;
  double objective = 0.0;
  int flag = -1;
};

// Runs an Ipopt input `repetitions` times without output (Ipopt writes only its log file `log`,
// removed afterwards) and keeps the least CPU time, the iterations and the last result.
inline TimedRun bestOfRuns(UserInput::Input input, int repetitions, const std::string& log)
{
  input.optimizerInput.optimizerOptions["print_level"] = "0";
  input.optimizerInput.optimizerOptions["output_file"] = log;
  input.optimizerInput.optimizerOptions["file_print_level"] = "3";
  // A logger without channels: nothing is printed, nothing is rendered.
  const auto silent = std::make_shared<Logger>();
  TimedRun run;
  UserOutput::Output out;
  for (int r = 0; r < repetitions; ++r) {
    const double start = processCpuSeconds();
    out = runRuvo(input, silent);
    run.cpu = std::min(run.cpu, processCpuSeconds() - start);
  }
  run.iterations = ipoptCount(log, "Number of Iterations");
  run.objective = out.optimizerOutput.objVal;
  run.flag = out.optimizerOutput.resultFlag;
  std::remove(log.c_str());
  return run;
}

} // namespace bench
