// Gradient cost of the reverse Zolt integrator. On a 1-D reaction-diffusion DAE of 500 cells
// (1000 states, two parameters per cell: a Fisher front) the gradient of one end-point value with respect to
// np = 1, 10, 100, 1000 of its parameters is computed by the adjoint sweep and by forward
// sensitivities; both CPU times are given relative to one plain integration at the same
// tolerance, with the peak memory that each run adds.
//
// The plain and the adjoint runs alternate, round after round, and each column keeps its best
// round: a loaded machine slows single runs, not the best of several, so the ratio of the bests
// stays put from run to run. Pin the process to an otherwise idle core when measuring
// (taskset -c 7 build/bench/zolt_adjoint/bench_zolt_adjoint).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Logger.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "integrators/ReverseIntegratorZolt.hpp"
#include "model/KelmGenericEso.hpp"
#include "StageSupport.hpp"
#include "parameterization/Control.hpp"

namespace {

constexpr int cells = 500;
constexpr double tolerance = 1e-6;
constexpr double duration = 10.0;

double cpuSeconds()
{
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Resident set size and its peak in MiB; the peak restarts at the current size.
double statusMiB(const char* key)
{
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) {
      return std::stod(line.substr(std::string(key).size())) / 1024.0;
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}
bool restartPeak()
{
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

// The stage of length `duration` with the first np model parameters as constant controls, and
// the end-point value u of the middle cell as the only recorded value (multiplier 1).
bench::EndPointStage makeProblem(int np)
{
  auto eso = std::make_shared<KelmGenericEso>(std::string(BENCH_MODEL_DIR) + "/libbench_reaction_diffusion.so");
  std::vector<double> parameters(2 * cells);
  eso->getParameterValues(2 * cells, parameters.data());
  std::vector<Control> controls;
  for (int j = 0; j < np; ++j) {
    auto grid = std::make_shared<ParameterizationGrid>(1u, PIECEWISE_CONSTANT);
    grid->setDiscretizationGrid({0.0, 1.0});
    grid->setAllParameterizationValues({parameters[j]});
    grid->setDurationValue(duration);
    Control c;
    c.setEsoIndex(static_cast<unsigned>(2 * cells + j));
    c.setLowerBound(-100.0);
    c.setUpperBound(100.0);
    c.setControlGrid({grid});
    controls.push_back(c);
  }
  return bench::endPointStage(eso, controls, duration, cells / 2);
}

ForwardIntegratorZolt::Options options(int strategy) { return bench::zoltOptions(tolerance, strategy); }

struct Measurement {
  double seconds = std::numeric_limits<double>::infinity();
  double peakMiB = 0.0;
  bool ok = true;
};

// One more run into m: the best CPU time so far, and the largest peak memory above the resident
// size at the start of a run.
template <typename Run> void measureOnce(Measurement& m, Run run)
{
  const bool peak = restartPeak();
  const double before = statusMiB("VmRSS:");
  const double start = cpuSeconds();
  m.ok = run() && m.ok;
  m.seconds = std::min(m.seconds, cpuSeconds() - start);
  if (peak) {
    m.peakMiB = std::max(m.peakMiB, statusMiB("VmHWM:") - before);
  }
}

} // namespace

// Arguments: [--rounds R] [--no-forward] and the parameter counts to run (default 1 10 100 1000).
// R rounds (default 7) of one plain and one adjoint run each; the forward sensitivities run 3
// times (once from 1000 parameters on) after them, or not at all with --no-forward.
int main(int argc, char** argv)
{
  std::vector<int> counts;
  int rounds = 7;
  bool withForward = true;
  for (int k = 1; k < argc; ++k) {
    const std::string argument = argv[k];
    if (argument == "--no-forward") {
      withForward = false;
      continue;
    }
    if (argument == "--rounds") {
      rounds = k + 1 < argc ? std::atoi(argv[++k]) : 0;
      if (rounds < 1 || rounds > 100) {
        std::fprintf(stderr, "--rounds takes a count from 1 to 100\n");
        return 2;
      }
      continue;
    }
    const int np = std::atoi(argv[k]);
    if (np < 1 || np > 2 * cells) {
      std::fprintf(stderr, "parameter count %s is not in 1 .. %d\n", argv[k], 2 * cells);
      return 2;
    }
    counts.push_back(np);
  }
  if (counts.empty()) {
    counts = {1, 10, 100, 1000};
  }
  auto quiet = std::make_shared<Logger>();
  std::printf("reaction-diffusion DAE, %d states, time %.0f, tolerance %.0e; CPU seconds (best of %d rounds of\n"
              "a plain and an adjoint run) and the peak memory each run adds; ratios to the plain integration;\n"
              "the gradients' largest relative difference\n",
              2 * cells, duration, tolerance, rounds);
  std::printf("%6s %6s | %9s %8s | %9s %7s %8s | %9s %7s %8s | %10s\n", "np", "sens", "plain s", "rhs", "adjoint s",
              "ratio", "MiB", "forward s", "ratio", "MiB", "max rel d");
  for (int np : counts) {
    bench::EndPointStage p = makeProblem(np);
    auto counting = std::make_shared<Logger>();
    p.md->setLogger(counting);
    p.stage->setLogger(counting);
    int rhsCalls = 0;
    auto plainRun = [&] {
      const int before = counting->getRhsCalls();
      ForwardIntegratorZolt zolt(p.md, options(0), ForwardIntegratorZolt::createDefaultDaeInitialization(), false,
                                 false);
      zolt.setLogger(quiet);
      const bool ok = zolt.solve() == GenericIntegrator::SUCCESS;
      rhsCalls = counting->getRhsCalls() - before;
      return ok;
    };
    std::vector<double> adjointGradient;
    auto adjointRun = [&] {
      ReverseIntegratorZolt reverse(p.md, options(0));
      reverse.setLogger(quiet);
      const bool ok = reverse.solve() == GenericIntegrator::SUCCESS;
      p.md->getLagrangeDers(adjointGradient);
      return ok;
    };
    Measurement plain;
    Measurement adjoint;
    for (int r = 0; r < rounds; ++r) {
      measureOnce(plain, plainRun);
      measureOnce(adjoint, adjointRun);
    }
    std::vector<double> forwardGradient;
    Measurement forward;
    if (withForward) {
      for (int r = 0; r < (np >= 1000 ? 1 : 3); ++r) {
        measureOnce(forward, [&] {
          ForwardIntegratorZolt zolt(p.md, options(1), ForwardIntegratorZolt::createDefaultDaeInitialization(), true,
                                     false);
          zolt.setLogger(quiet);
          const bool ok = zolt.solve() == GenericIntegrator::SUCCESS;
          forwardGradient = bench::recordedGradient(*p.stage);
          return ok;
        });
      }
    }
    double difference = 0.0;
    double largest = 0.0;
    for (std::size_t k = 0; k < forwardGradient.size() && k < adjointGradient.size(); ++k) {
      largest = std::max(largest, std::fabs(forwardGradient[k]));
    }
    for (std::size_t k = 0; k < forwardGradient.size() && k < adjointGradient.size(); ++k) {
      difference = std::max(difference, std::fabs(forwardGradient[k] - adjointGradient[k]) / largest);
    }
    if (!plain.ok || !adjoint.ok || !forward.ok || (withForward && forwardGradient.size() != adjointGradient.size())) {
      std::printf("%6d: a run failed\n", np);
      return 1;
    }
    std::printf("%6d %6zu | %9.3f %8d | %9.3f %7.2f %8.1f |", np, adjointGradient.size(), plain.seconds, rhsCalls,
                adjoint.seconds, adjoint.seconds / plain.seconds, adjoint.peakMiB);
    if (withForward) {
      std::printf(" %9.3f %7.2f %8.1f | %10.2e\n", forward.seconds, forward.seconds / plain.seconds, forward.peakMiB,
                  difference);
    } else {
      std::printf(" %9s %7s %8s | %10s\n", "-", "-", "-", "-");
    }
    std::fflush(stdout);
  }
  return 0;
}
