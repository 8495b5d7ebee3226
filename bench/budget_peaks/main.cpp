// The run budget's estimate against what a run holds at its peak, for the shapes the budget was
// found too strict or too lax on. Each row runs in a process of its own: runRuvo with the output
// JSON document rendered on channel 7 (into a file); its peak resident memory, the peak of what it
// holds in malloc'd blocks (touched or not) and the peak of its address space; the estimate in
// stored values and in bytes at `--bytes-per-value` (runbudget::bytesPerStoredValue by default),
// and its ratio to the larger of the resident and the malloc'd peak.
// `--address-space-limit MB` runs each row under that limit of the address space (RLIMIT_AS).
// Rows whose input the budget refuses print the refusal and do not run; run against a libRuvo built
// without the check to measure them.
//
// `--no-document` leaves channel 7 out: the difference is what rendering the document costs.
// `--estimates` prints the estimates alone, and whether the budget accepts each row, running none.
//
// Usage: bench_budget_peaks [--bytes-per-value B] [--address-space-limit MB] [--no-document] [--estimates]
//                           [row ...]
//   rows: see rows() below (all by default)
// RUVO_IPOPT_LIBRARY names casadi's libipopt.so.3 (every row but the simulations optimizes).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BudgetShapes.hpp"
#include "ChildProcess.hpp"
#include "HeapPeak.hpp"
#include "RunSupport.hpp"
#include "conversion/RunBudgetCheck.hpp"
#include "driver/RunRuvo.hpp"
#include "foundation/FileChannel.hpp"
#include "foundation/Logger.hpp"
#include "foundation/RunBudget.hpp"

namespace
{
using namespace budgetshapes;

// The peak virtual size of this process in megabytes (VmPeak): what it allocated, touched or not.
double virtualPeakMegabytes()
{
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmPeak:", 0) == 0) {
      return std::atof(line.c_str() + 7) / 1024.0;
    }
  }
  return 0.0;
}
const std::string kModels = BENCH_MODEL_DIR;

struct Row
{
  std::string name;
  std::function<Input()> make;
  std::uint64_t states; // of every stage's model
};

const std::vector<Row>& rows()
{
  static const std::vector<Row> all = {
      {"wide-forward", [] { return wide(kModels, false); }, wideStates},
      {"wide-reverse", [] { return wide(kModels, true); }, wideStates},
      {"two-controls", [] { return twoControls(kModels, 570000); }, controlsStates},
      {"two-controls-500k", [] { return twoControls(kModels, 500000); }, controlsStates},
      {"shooting-60", [] { return shooting(kModels, 60); }, rdStates},
      {"shooting-50", [] { return shooting(kModels, 50); }, rdStates},
      {"car-path", [] { return carPath(kModels, 2800); }, carStates},
      {"car-path-2100", [] { return carPath(kModels, 2100); }, carStates},
      {"second-order", [] { return carSecondOrder(kModels, 2545); }, carStates},
      {"reverse-sens", [] { return reverseWithSensitivities(kModels, 1450); }, rdStates},
      {"plot-900k", [] { return carPlot(kModels, 900000); }, carStates},
      // Half the size of rows above: what grows between them is the cost of its kind of number.
      {"plot-450k", [] { return carPlot(kModels, 450000); }, carStates},
      {"car-path-1050", [] { return carPath(kModels, 1050); }, carStates},
      {"second-order-1272", [] { return carSecondOrder(kModels, 1272); }, carStates},
      {"reverse-sens-725", [] { return reverseWithSensitivities(kModels, 725); }, rdStates},
      {"shooting-30", [] { return shooting(kModels, 30); }, rdStates},
      {"wide-forward-250", [] { return wide(kModels, false, 250); }, wideStates},
  };
  return all;
}
} // namespace

int main(int argc, char** argv)
{
  double bytesPerValue = static_cast<double>(runbudget::bytesPerStoredValue);
  double addressSpaceLimit = 0.0;
  bool document = true;
  bool estimatesOnly = false;
  std::vector<std::string> chosen;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--bytes-per-value" && k + 1 < argc) {
      bytesPerValue = std::atof(argv[++k]);
    } else if (a == "--address-space-limit" && k + 1 < argc) {
      addressSpaceLimit = std::atof(argv[++k]);
    } else if (a == "--no-document") {
      document = false;
    } else if (a == "--estimates") {
      estimatesOnly = true;
    } else {
      chosen.push_back(a);
    }
  }
  std::printf("%-17s | %9s %9s %9s %9s %9s %9s | %9s %9s %9s %9s %9s %6s %6s %9s %5s\n", "shape", "traject.",
              "sensitiv.", "2nd order", "run out.", "working", "checkpts", "estimate", "est [MB]", "RSS [MB]",
              "heap [MB]", "AS [MB]", "ratio", "/AS", "doc [MB]", "flag");
  std::printf("(the estimate's parts in numbers of each kind, for one output; RSS: the resident peak; heap: the\n"
              " peak of the malloc'd blocks the run added, touched or not; AS: the peak of the address space;\n"
              " ratio: the estimate in bytes over the larger of RSS and heap)\n");
  if (addressSpaceLimit > 0.0) {
    std::printf("(each row under an address space of %.0f MB)\n", addressSpaceLimit);
  }
  if (!document) {
    std::printf("(no output JSON document on channel 7)\n");
  }
  for (const Row& row : rows()) {
    bool wanted = chosen.empty();
    for (const std::string& c : chosen) {
      wanted = wanted || c == row.name;
    }
    if (!wanted) {
      continue;
    }
    const Input input = row.make();
    const std::vector<std::uint64_t> states(input.stages.size(), row.states);
    const runbudget::RunShape shape = runbudget::shapeOf(input, states);
    const double estimate = static_cast<double>(runbudget::estimateStoredValues(shape));
    const runbudget::EstimateParts parts = runbudget::estimateParts(shape);
    std::printf("%-17s | %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f | ", row.name.c_str(),
                static_cast<double>(parts.trajectories),
                static_cast<double>(parts.sensitivities), static_cast<double>(parts.secondOrder),
                static_cast<double>(parts.runOutput), static_cast<double>(parts.working),
                static_cast<double>(parts.checkpoints));
    const std::string excess = runbudget::budgetExcess(shape);
    if (estimatesOnly || !excess.empty()) {
      std::printf("%9.0f %9.0f %s\n", estimate, estimate * bytesPerValue / 1e6,
                  excess.empty() ? "accepted" : ("refused: " + excess).c_str());
      continue;
    }
    std::fflush(stdout);
    const std::string file = "/tmp/bench_budget_peaks_" + row.name + ".json";
    const bench::ChildResult r = bench::inChild([&input, &file, addressSpaceLimit, document] {
      auto logger = std::make_shared<StandardLogger>();
      logger->setVerbosity(OutputChannel::SILENT);
      if (document) {
        logger->setLoggingChannel(7, std::make_shared<FileChannel>(file));
      }
      if (addressSpaceLimit > 0.0) {
        const rlimit limit{static_cast<rlim_t>(addressSpaceLimit * 1024.0 * 1024.0), RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &limit);
      }
      const double heapBefore = bench::heapMegabytes();
      bench::resetHeapPeak();
      const UserOutput::Output out = runRuvo(input, logger);
      const double heapPeak = bench::heapPeakMegabytes() - heapBefore;
      std::error_code error;
      const auto size = std::filesystem::file_size(file, error);
      return std::vector<double>{static_cast<double>(out.optimizerOutput.resultFlag),
                                 error ? 0.0 : static_cast<double>(size), virtualPeakMegabytes(), heapPeak};
    });
    const double estimateMegabytes = estimate * bytesPerValue / 1e6;
    if (!r.ok) {
      std::printf("%9.0f %9.0f %s\n", estimate, estimateMegabytes, r.message.c_str());
      continue;
    }
    const double peak = std::max(r.peakMegabytes, r.values[3]);
    std::printf("%9.0f %9.0f %9.0f %9.0f %9.0f %6.2f %6.2f %9.1f %5.0f\n", estimate, estimateMegabytes,
                r.peakMegabytes, r.values[3], r.values[2], estimateMegabytes / peak, estimateMegabytes / r.values[2],
                r.values[1] / 1e6, r.values[0]);
    std::fflush(stdout);
    std::filesystem::remove(file);
  }
  return 0;
}
