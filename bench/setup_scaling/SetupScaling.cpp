// Set-up and iteration cost of single shooting against the number of control intervals N: the
// Van der Pol problem (examples/problems) with u piecewise constant on N intervals, Zolt with
// forward sensitivities (FIRST_FORWARD), Ipopt limited memory, no final integration. Each row runs
// in a process of its own; CPU seconds of the process:
//   convert   createProblemInput (the checks and conversion of the user input)
//   build     RuVOFactory::createRuVOproblem of the converted input (stages, controls, optimizer)
//   run 0     runRuvo with max_iter = 0: set-up and the evaluation at the start
//   run 1     the same with max_iter = 1
//   iter      run 1 - run 0: one iteration (its line search may evaluate more than once)
// Arguments: [--iterations-max N] (rows above it time only the conversion and the build)
// [intervals ...]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "RunSupport.hpp"
#include "driver/RuVO.hpp"
#include "driver/RuVOFactory.hpp"
#include "driver/RunRuvo.hpp"
#include "foundation/Logger.hpp"
#include "problems/ExampleProblems.hpp"

namespace
{
UserInput::Input problem(unsigned intervals, int iterations)
{
  UserInput::Input input = examples::vanDerPol(BENCH_MODEL_DIR, intervals);
  examples::useZoltAndIpopt(input, 1e-6, 1e-7);
  input.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
  input.finalIntegration = false;
  input.optimizerInput.optimizerOptions["hessian_approximation"] = "limited-memory";
  input.optimizerInput.optimizerOptions["print_level"] = "0";
  input.optimizerInput.optimizerOptions["max_iter"] = std::to_string(iterations);
  return input;
}

std::vector<double> convert(unsigned intervals)
{
  const UserInput::Input input = problem(intervals, 0);
  const auto logger = std::make_shared<Logger>();
  const double start = bench::processCpuSeconds();
  const ProblemInput converted = createProblemInput(input, logger);
  const double converting = bench::processCpuSeconds() - start;
  RuVOFactory factory;
  factory.setLogger(logger);
  const std::shared_ptr<RuVO> built = factory.createRuVOproblem(converted);
  if (!built) {
    throw std::runtime_error("no problem object");
  }
  return {converting, bench::processCpuSeconds() - start - converting};
}

std::vector<double> run(unsigned intervals, int iterations)
{
  const UserInput::Input input = problem(intervals, iterations);
  const double start = bench::processCpuSeconds();
  const UserOutput::Output out = runRuvoPassingEarlyFailures(input, std::make_shared<Logger>());
  const double seconds = bench::processCpuSeconds() - start;
  if (out.stages.empty()) {
    throw std::runtime_error("the run returned no stages");
  }
  return {seconds};
}
} // namespace

int main(int argc, char** argv)
{
  unsigned iterationsMax = 1000000;
  std::vector<unsigned> counts;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--iterations-max" && k + 1 < argc) {
      iterationsMax = static_cast<unsigned>(std::atol(argv[++k]));
    } else if (std::atol(a.c_str()) > 0) {
      counts.push_back(static_cast<unsigned>(std::atol(a.c_str())));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (counts.empty()) {
    counts = {50000, 100000, 200000, 399000};
  }
  if (std::getenv("RUVO_IPOPT_LIBRARY") == nullptr) {
    std::fprintf(stderr, "RUVO_IPOPT_LIBRARY is not set\n");
  }
  std::printf("Van der Pol, single shooting, FIRST_FORWARD, Zolt 1e-6; CPU seconds\n");
  std::printf("%8s %9s %9s %9s %9s %9s %8s\n", "N", "convert", "build", "run 0", "run 1", "iter", "MB");
  bool ok = true;
  for (unsigned n : counts) {
    const bench::ChildResult c = bench::inChild([&] { return convert(n); });
    if (!c.ok) {
      std::printf("%8u  FAILED: %s\n", n, c.message.c_str());
      ok = false;
      continue;
    }
    if (n > iterationsMax) {
      std::printf("%8u %9.3f %9.3f\n", n, c.values[0], c.values[1]);
      std::fflush(stdout);
      continue;
    }
    const bench::ChildResult r0 = bench::inChild([&] { return run(n, 0); });
    const bench::ChildResult r1 = bench::inChild([&] { return run(n, 1); });
    if (!r0.ok || !r1.ok) {
      std::printf("%8u %9.3f %9.3f  FAILED: %s\n", n, c.values[0], c.values[1], (r0.ok ? r1 : r0).message.c_str());
      ok = false;
      continue;
    }
    const double iteration = r1.values[0] - r0.values[0];
    std::printf("%8u %9.3f %9.3f %9.3f %9.3f %9.3f %8.1f\n", n, c.values[0], c.values[1], r0.values[0],
                r1.values[0], iteration, r1.peakMegabytes);
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}
