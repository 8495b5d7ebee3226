// Cost growth with the number of control intervals, and the adjoint against forward
// sensitivities where the controls outnumber the states.
//
// Table 1: the Van der Pol oscillator (3 states with the running cost) driven by u, piecewise
// constant on N equal intervals of [0, 5], N = 10^2 .. 10^5: a plain integration, the adjoint
// gradient of cost(5) with respect to all N values of u (reverse Zolt, states only), the same
// gradient by forward sensitivities (only up to --forward-max intervals: its cost grows with the
// square of N by nature), and a single-shooting optimization through runRuvo with the adjoint
// (FIRST_REVERSE, Ipopt limited memory, a fixed number of iterations). Every time is the best
// CPU time of the repetitions; the ratios are to N = 10^3.
//
// Table 2: the Van der Pol problem with N = 50 controls (three states) optimized to Ipopt's
// tolerance 1e-7 with Zolt 1e-9, with FIRST_FORWARD and with FIRST_REVERSE.
//
// Ipopt comes from RUVO_IPOPT_LIBRARY (casadi's libipopt.so.3); without it the optimization
// columns stay empty. Arguments: [--repeats R] [--forward-max N] [--optimize-max N]
// [--iterations K] [intervals ...]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "driver/RunRuvo.hpp"
#include "foundation/Logger.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "integrators/ReverseIntegratorZolt.hpp"
#include "model/KelmGenericEso.hpp"
#include "parameterization/Control.hpp"
#include "StageSupport.hpp"
#include "problems/ExampleProblems.hpp"

namespace
{
constexpr double kDuration = 5.0;
constexpr double kTolerance = 1e-8;

double cpuSeconds()
{
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Best CPU time of `repeats` runs; infinity when a run fails.
double best(int repeats, std::function<bool()> const& run)
{
  double seconds = std::numeric_limits<double>::infinity();
  for (int k = 0; k < repeats; ++k) {
    const double start = cpuSeconds();
    if (!run()) {
      return std::numeric_limits<double>::infinity();
    }
    seconds = std::min(seconds, cpuSeconds() - start);
  }
  return seconds;
}

// u = 0.3 sin(0.01 k) on interval k; the cost at the end is the recorded value.
bench::EndPointStage makeStage(unsigned intervals)
{
  auto eso = std::make_shared<KelmGenericEso>(std::string(BENCH_MODEL_DIR) + "/libvan_der_pol.so");
  auto grid = std::make_shared<ParameterizationGrid>(intervals, PIECEWISE_CONSTANT);
  std::vector<double> values(intervals);
  for (unsigned k = 0; k < intervals; ++k) {
    values[k] = 0.3 * std::sin(0.01 * k);
  }
  grid->setAllParameterizationValues(values);
  grid->setDurationValue(kDuration);
  Control u;
  u.setEsoIndex(3);
  u.setLowerBound(-1.0);
  u.setUpperBound(1.0);
  u.setControlGrid({grid});
  return bench::endPointStage(eso, {u}, kDuration, 2);
}

ForwardIntegratorZolt::Options options(int strategy) { return bench::zoltOptions(kTolerance, strategy); }

UserInput::Input vanDerPolInput(unsigned intervals, UserInput::IntegratorInput::IntegrationOrder order, int iterations)
{
  UserInput::Input input = examples::vanDerPol(BENCH_MODEL_DIR, intervals);
  examples::useZoltAndIpopt(input, 1e-9, 1e-7);
  input.integratorInput.order = order;
  input.finalIntegration = false;
  input.optimizerInput.optimizerOptions["hessian_approximation"] = "limited-memory";
  input.optimizerInput.optimizerOptions["print_level"] = "0";
  if (iterations > 0) {
    input.optimizerInput.optimizerOptions["max_iter"] = std::to_string(iterations);
  }
  return input;
}

std::string cell(double seconds, double reference)
{
  char text[48];
  if (!std::isfinite(seconds)) {
    std::snprintf(text, sizeof(text), "%9s %7s", "-", "-");
  } else if (std::isfinite(reference) && reference > 0.0) {
    std::snprintf(text, sizeof(text), "%9.3f %7.1f", seconds, seconds / reference);
  } else {
    std::snprintf(text, sizeof(text), "%9.3f %7s", seconds, "");
  }
  return text;
}

struct Row
{
  unsigned intervals = 0;
  double plain = std::numeric_limits<double>::infinity();
  double adjoint = std::numeric_limits<double>::infinity();
  double forward = std::numeric_limits<double>::infinity();
  double optimize = std::numeric_limits<double>::infinity();
  double difference = std::numeric_limits<double>::quiet_NaN();
};
} // namespace

int main(int argc, char** argv)
{
  int repeats = 3;
  unsigned forwardMax = 1000;
  unsigned optimizeMax = 100000;
  int iterations = 5;
  std::vector<unsigned> counts;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--repeats" && k + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++k]));
    } else if (a == "--forward-max" && k + 1 < argc) {
      forwardMax = static_cast<unsigned>(std::atol(argv[++k]));
    } else if (a == "--optimize-max" && k + 1 < argc) {
      optimizeMax = static_cast<unsigned>(std::atol(argv[++k]));
    } else if (a == "--iterations" && k + 1 < argc) {
      iterations = std::max(1, std::atoi(argv[++k]));
    } else if (std::atol(a.c_str()) > 0) {
      counts.push_back(static_cast<unsigned>(std::atol(a.c_str())));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (counts.empty()) {
    counts = {100, 1000, 10000, 100000};
  }
  const bool withIpopt = std::getenv("RUVO_IPOPT_LIBRARY") != nullptr;
  auto quiet = std::make_shared<Logger>();

  std::printf("Van der Pol, u piecewise constant on N intervals of [0, %.0f], Zolt %.0e; CPU seconds (best of %d) "
              "and ratio to N = 1000\n",
              kDuration, kTolerance, repeats);
  std::printf("%8s | %17s | %17s | %17s | %17s | %9s\n", "N", "simulation", "adjoint gradient", "forward gradient",
              "optimize (adjoint)", "max rel d");
  std::vector<Row> rows;
  for (unsigned n : counts) {
    Row row;
    row.intervals = n;
    bench::EndPointStage s = makeStage(n);
    row.plain = best(repeats, [&] {
      ForwardIntegratorZolt zolt(s.md, options(0), ForwardIntegratorZolt::createDefaultDaeInitialization(), false, false);
      zolt.setLogger(quiet);
      return zolt.solve() == GenericIntegrator::SUCCESS;
    });
    std::vector<double> adjointGradient;
    row.adjoint = best(repeats, [&] {
      ReverseIntegratorZolt reverse(s.md, options(0));
      reverse.setLogger(quiet);
      const bool ok = reverse.solve() == GenericIntegrator::SUCCESS;
      s.md->getLagrangeDers(adjointGradient);
      return ok;
    });
    if (n <= forwardMax) {
      std::vector<double> forwardGradient;
      row.forward = best(repeats, [&] {
        ForwardIntegratorZolt zolt(s.md, options(1), ForwardIntegratorZolt::createDefaultDaeInitialization(), true, false);
        zolt.setLogger(quiet);
        const bool ok = zolt.solve() == GenericIntegrator::SUCCESS;
        forwardGradient = bench::recordedGradient(*s.stage);
        return ok;
      });
      double largest = 0.0, difference = 0.0;
      for (double g : forwardGradient) {
        largest = std::max(largest, std::fabs(g));
      }
      for (std::size_t k = 0; k < forwardGradient.size() && k < adjointGradient.size(); ++k) {
        difference = std::max(difference, std::fabs(forwardGradient[k] - adjointGradient[k]) / largest);
      }
      row.difference = forwardGradient.size() == adjointGradient.size() ? difference : 1.0;
    }
    if (withIpopt && n <= optimizeMax) {
      const UserInput::Input input = vanDerPolInput(n, UserInput::IntegratorInput::FIRST_REVERSE, iterations);
      row.optimize = best(repeats, [&] {
        const UserOutput::Output out = runRuvo(input, quiet);
        return out.optimizerOutput.resultFlag != UserOutput::OptimizerOutput::FAILED;
      });
    }
    rows.push_back(row);
  }
  auto reference = [&](double Row::*field) {
    for (Row const& r : rows) {
      if (r.intervals == 1000) {
        return r.*field;
      }
    }
    return std::numeric_limits<double>::quiet_NaN();
  };
  for (Row const& r : rows) {
    std::printf("%8u | %s | %s | %s | %s | %9.2e\n", r.intervals, cell(r.plain, reference(&Row::plain)).c_str(),
                cell(r.adjoint, reference(&Row::adjoint)).c_str(), cell(r.forward, reference(&Row::forward)).c_str(),
                cell(r.optimize, reference(&Row::optimize)).c_str(), r.difference);
  }
  std::printf("(optimize: %d Ipopt iterations, FIRST_REVERSE, single shooting, limited-memory Hessian)\n\n", iterations);

  if (!withIpopt) {
    std::printf("RUVO_IPOPT_LIBRARY is not set: no optimization rows\n");
    return 0;
  }
  std::printf("Van der Pol, N = 50 controls, 3 states: Ipopt tol 1e-7 limited memory, Zolt 1e-9; CPU seconds (best "
              "of %d)\n",
              repeats);
  std::printf("%14s | %9s %16s %5s\n", "order", "seconds", "objective", "flag");
  double forwardSeconds = 0.0;
  for (auto order : {UserInput::IntegratorInput::FIRST_FORWARD, UserInput::IntegratorInput::FIRST_REVERSE}) {
    const UserInput::Input input = vanDerPolInput(50, order, 0);
    UserOutput::Output out;
    const double seconds = best(repeats, [&] {
      out = runRuvo(input, quiet);
      return out.optimizerOutput.resultFlag != UserOutput::OptimizerOutput::FAILED;
    });
    const bool forward = order == UserInput::IntegratorInput::FIRST_FORWARD;
    if (forward) {
      forwardSeconds = seconds;
    }
    std::printf("%14s | %9.3f %16.10f %5d", forward ? "FIRST_FORWARD" : "FIRST_REVERSE", seconds,
                out.optimizerOutput.objVal, static_cast<int>(out.optimizerOutput.resultFlag));
    if (!forward) {
      std::printf("   reverse / forward %.2f", seconds / forwardSeconds);
    }
    std::printf("\n");
  }
  return 0;
}
