// Gradient cost of the reverse Zolt integrator. On a 1-D reaction-diffusion DAE of 500 cells
// (1000 states, two parameters per cell: a Fisher front) the gradient of one end-point value with respect to
// np = 1, 10, 100, 1000 of its parameters is computed by the adjoint sweep and by forward
// sensitivities; both CPU times are given relative to one plain integration at the same
// tolerance, with the peak memory that each run adds.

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

// Best CPU time of `repeats` runs; the peak memory above the resident size at the start.
template <typename Run> Measurement measure(int repeats, Run run)
{
  Measurement m;
  for (int k = 0; k < repeats; ++k) {
    const bool peak = restartPeak();
    const double before = statusMiB("VmRSS:");
    const double start = cpuSeconds();
    m.ok = run() && m.ok;
    m.seconds = std::min(m.seconds, cpuSeconds() - start);
    if (peak) {
      m.peakMiB = std::max(m.peakMiB, statusMiB("VmHWM:") - before);
    }
  }
  return m;
}

} // namespace

// Arguments: the parameter counts to run (default 1 10 100 1000).
int main(int argc, char** argv)
{
  std::vector<int> counts;
  for (int k = 1; k < argc; ++k) {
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
  std::printf("reaction-diffusion DAE, %d states, time %.0f, tolerance %.0e; CPU seconds (best of 3) and the\n"
              "peak memory each run adds; ratios to the plain integration; the gradients' largest relative\n"
              "difference\n",
              2 * cells, duration, tolerance);
  std::printf("%6s %6s | %9s %8s | %9s %7s %8s | %9s %7s %8s | %10s\n", "np", "sens", "plain s", "rhs", "adjoint s",
              "ratio", "MiB", "forward s", "ratio", "MiB", "max rel d");
  for (int np : counts) {
    bench::EndPointStage p = makeProblem(np);
    auto counting = std::make_shared<Logger>();
    p.md->setLogger(counting);
    p.stage->setLogger(counting);
    int rhsCalls = 0;
    const Measurement plain = measure(4, [&] {
      const int before = counting->getRhsCalls();
      ForwardIntegratorZolt zolt(p.md, options(0), ForwardIntegratorZolt::createDefaultDaeInitialization(), false,
                                 false);
      zolt.setLogger(quiet);
      const bool ok = zolt.solve() == GenericIntegrator::SUCCESS;
      rhsCalls = counting->getRhsCalls() - before;
      return ok;
    });
    std::vector<double> adjointGradient;
    const Measurement adjoint = measure(3, [&] {
      ReverseIntegratorZolt reverse(p.md, options(0));
      reverse.setLogger(quiet);
      const bool ok = reverse.solve() == GenericIntegrator::SUCCESS;
      p.md->getLagrangeDers(adjointGradient);
      return ok;
    });
    std::vector<double> forwardGradient;
    const Measurement forward = measure(np >= 1000 ? 1 : 3, [&] {
      ForwardIntegratorZolt zolt(p.md, options(1), ForwardIntegratorZolt::createDefaultDaeInitialization(), true,
                                 false);
      zolt.setLogger(quiet);
      const bool ok = zolt.solve() == GenericIntegrator::SUCCESS;
      forwardGradient = bench::recordedGradient(*p.stage);
      return ok;
    });
    double difference = 0.0;
    double largest = 0.0;
    for (std::size_t k = 0; k < forwardGradient.size() && k < adjointGradient.size(); ++k) {
      largest = std::max(largest, std::fabs(forwardGradient[k]));
    }
    for (std::size_t k = 0; k < forwardGradient.size() && k < adjointGradient.size(); ++k) {
      difference = std::max(difference, std::fabs(forwardGradient[k] - adjointGradient[k]) / largest);
    }
    if (!plain.ok || !adjoint.ok || !forward.ok || forwardGradient.size() != adjointGradient.size()) {
      std::printf("%6d: a run failed\n", np);
      return 1;
    }
    std::printf("%6d %6zu | %9.3f %8d | %9.3f %7.2f %8.1f | %9.3f %7.2f %8.1f | %10.2e\n", np,
                adjointGradient.size(), plain.seconds, rhsCalls, adjoint.seconds, adjoint.seconds / plain.seconds, adjoint.peakMiB, forward.seconds,
                forward.seconds / plain.seconds, forward.peakMiB, difference);
    std::fflush(stdout);
  }
  return 0;
}
