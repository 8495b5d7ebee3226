// The run budget's estimate against what a run holds at its peak, for the shapes the budget was
// found too strict or too lax on. Each row runs in a process of its own: runRuvo with the output
// JSON document rendered on channel 7 (into a file), its peak resident memory, the estimate in
// stored values and in bytes at `--bytes-per-value` (170 by default), and their ratio.
// Rows whose input the budget refuses print the refusal; run against a libRuvo built without the
// check to measure them.
//
// Usage: bench_budget_peaks [--bytes-per-value B] [row ...]
//   rows: wide-forward wide-reverse two-controls two-controls-500k shooting-60 shooting-50 car-path
//   car-path-2100 second-order reverse-sens plot-900k (all by default)
// RUVO_IPOPT_LIBRARY names casadi's libipopt.so.3 (every row but two-controls optimizes).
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

#include "ChildProcess.hpp"
#include "RunSupport.hpp"
#include "conversion/RunBudgetCheck.hpp"
#include "driver/RunRuvo.hpp"
#include "foundation/FileChannel.hpp"
#include "foundation/Logger.hpp"
#include "problems/ExampleProblems.hpp"

namespace
{
using namespace examples;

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
using Input = UserInput::Input;
using Integrator = UserInput::IntegratorInput;

const std::string kModels = BENCH_MODEL_DIR;

void fewIterations(Input& input, int iterations)
{
  input.optimizerInput.type = UserInput::OptimizerInput::IPOPT;
  input.optimizerInput.optimizerOptions["max_iter"] = std::to_string(iterations);
  input.optimizerInput.optimizerOptions["print_level"] = "0";
  input.optimizerInput.optimizerOptions["sb"] = "yes";
  input.optimizerInput.optimizerOptions["hessian_approximation"] = "limited-memory";
  input.integratorInput.type = Integrator::ZOLT;
}

// 20001 states and 500 time-invariant parameters, Ipopt for two iterations; by reverse sweeps
// with 40 endpoint constraints.
Input wide(bool reverse)
{
  std::vector<UserInput::ParameterInput> parameters;
  for (int j = 0; j < 500; ++j) {
    UserInput::ParameterInput p("p" + std::to_string(j), UserInput::ParameterInput::TIME_INVARIANT,
                                UserInput::ParameterInput::FULL);
    p.value = 1.0;
    p.lowerBound = 0.0;
    p.upperBound = 2.0;
    parameters.push_back(p);
  }
  std::vector<UserInput::ConstraintInput> constraints;
  for (int c = 1; reverse && c <= 40; ++c) {
    constraints.push_back(unbounded("x" + std::to_string(c)));
  }
  if (constraints.empty()) {
    constraints.push_back(unbounded("x1"));
  }
  Input input({stage(kModels + "/libwide_decay.so", fixedDuration(1.0), std::move(parameters), "x0",
                     std::move(constraints))},
              Input::SINGLE_SHOOTING);
  fewIterations(input, 2);
  input.integratorInput.order = reverse ? Integrator::FIRST_REVERSE : Integrator::FIRST_FORWARD;
  return input;
}

// Two controls on one grid of `intervals` intervals, simulated at zeroth order.
Input twoControls(unsigned intervals)
{
  std::vector<UserInput::ParameterInput> controls;
  for (int c = 0; c < 2; ++c) {
    controls.push_back(profile("u" + std::to_string(c), -1.0, 1.0, 0.5, intervals, 1.0));
  }
  Input input({stage(kModels + "/libmany_controls_10.so", fixedDuration(1.0), std::move(controls), "cost")},
              Input::SIMULATION);
  input.integratorInput.type = Integrator::ZOLT;
  input.integratorInput.order = Integrator::ZEROTH;
  return input;
}

// The 101-state reaction-diffusion model by multiple shooting on `nodes` nodes of one interval
// each, Ipopt for one iteration.
Input shooting(unsigned nodes)
{
  std::vector<UserInput::StageInput> stages;
  const double h = 2.0 / nodes;
  for (unsigned s = 0; s < nodes; ++s) {
    const bool last = s + 1 == nodes;
    stages.push_back(stage(kModels + "/librd_dense_101.so", fixedDuration(h), {profile("u", 0.0, 1.0, 0.5, 1, h)},
                           "cost", last ? std::vector<UserInput::ConstraintInput>{unbounded("y0")}
                                        : std::vector<UserInput::ConstraintInput>{},
                           last));
    stages.back().mapping.fullStateMapping = !last;
  }
  Input input(std::move(stages), Input::MULTIPLE_SHOOTING);
  fewIterations(input, 1);
  input.integratorInput.order = Integrator::FIRST_FORWARD;
  return input;
}

// The least-energy car on `intervals` intervals with a path constraint on its speed, by forward
// sensitivities, Ipopt for one iteration.
Input carPath(unsigned intervals)
{
  Input input = carLeastEnergy(kModels, intervals);
  UserInput::ConstraintInput path("v", UserInput::ConstraintInput::PATH);
  path.lowerBound = -100.0;
  path.upperBound = 100.0;
  input.stages[0].optimizer.constraints.push_back(path);
  fewIterations(input, 1);
  input.integratorInput.order = Integrator::FIRST_FORWARD;
  return input;
}

// The car's acceleration on `intervals` intervals, simulated with second-order adjoints.
Input carSecondOrder(unsigned intervals)
{
  Input input = carLeastEnergy(kModels, intervals);
  input.runningMode = Input::SIMULATION;
  input.integratorInput.type = Integrator::ZOLT;
  input.integratorInput.order = Integrator::SECOND_REVERSE;
  return input;
}

// The car simulated on a plot grid of `points` points.
Input carPlot(unsigned points)
{
  Input input = carLeastEnergy(kModels, 4);
  input.runningMode = Input::SIMULATION;
  input.integratorInput.type = Integrator::ZOLT;
  input.integratorInput.order = Integrator::ZEROTH;
  input.stages[0].integrator.plotGridResolution = points;
  return input;
}

// The 101-state reaction-diffusion model with u on `intervals` intervals, optimized for one Ipopt
// iteration by a reverse sweep that keeps the sensitivities at every checkpoint.
Input reverseWithSensitivities(unsigned intervals)
{
  Input input({stage(kModels + "/librd_dense_101.so", fixedDuration(2.0), {profile("u", 0.0, 1.0, 0.5, intervals, 2.0)},
                     "cost", {unbounded("y0")})},
              Input::SINGLE_SHOOTING);
  fewIterations(input, 1);
  input.integratorInput.order = Integrator::FIRST_REVERSE;
  input.integratorInput.zoltSensitivityStrategy = Integrator::ERROR_CONTROLLED_SENSITIVITIES;
  return input;
}

struct Row
{
  std::string name;
  std::function<Input()> make;
  std::uint64_t states; // of every stage's model
};

const std::vector<Row>& rows()
{
  static const std::vector<Row> all = {
      {"wide-forward", [] { return wide(false); }, 20001},
      {"wide-reverse", [] { return wide(true); }, 20001},
      {"two-controls", [] { return twoControls(570000); }, 2},
      {"two-controls-500k", [] { return twoControls(500000); }, 2},
      {"shooting-60", [] { return shooting(60); }, 101},
      {"shooting-50", [] { return shooting(50); }, 101},
      {"car-path", [] { return carPath(2800); }, 3},
      {"car-path-2100", [] { return carPath(2100); }, 3},
      {"second-order", [] { return carSecondOrder(2545); }, 3},
      {"reverse-sens", [] { return reverseWithSensitivities(1450); }, 101},
      {"plot-900k", [] { return carPlot(900000); }, 3},
  };
  return all;
}
} // namespace

int main(int argc, char** argv)
{
  double bytesPerValue = 170.0;
  std::vector<std::string> chosen;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--bytes-per-value" && k + 1 < argc) {
      bytesPerValue = std::atof(argv[++k]);
    } else {
      chosen.push_back(a);
    }
  }
  std::printf("%-17s | %10s %10s %10s %10s | %12s %10s %10s %9s %10s %6s\n", "shape", "output", "run output",
              "working", "checkpts", "estimate", "est [MB]", "peak [MB]", "ratio", "doc [MB]", "flag");
  std::printf("(peak: resident; virtual: the peak of the address space, allocated whether touched or not)\n");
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
    std::printf("%-17s | %10.0f %10.0f %10.0f %10.0f | ", row.name.c_str(), static_cast<double>(parts.output),
                static_cast<double>(parts.runOutput), static_cast<double>(parts.working),
                static_cast<double>(parts.checkpoints));
    std::fflush(stdout);
    const std::string document = "/tmp/bench_budget_peaks_" + row.name + ".json";
    const bench::ChildResult r = bench::inChild([&input, &document] {
      auto logger = std::make_shared<StandardLogger>();
      logger->setVerbosity(OutputChannel::SILENT);
      logger->setLoggingChannel(7, std::make_shared<FileChannel>(document));
      const UserOutput::Output out = runRuvo(input, logger);
      std::error_code error;
      const auto size = std::filesystem::file_size(document, error);
      return std::vector<double>{static_cast<double>(out.optimizerOutput.resultFlag),
                                 error ? 0.0 : static_cast<double>(size), virtualPeakMegabytes()};
    });
    const double estimateMegabytes = estimate * bytesPerValue / 1e6;
    if (!r.ok) {
      std::printf("%12.0f %10.0f %s\n", estimate, estimateMegabytes, r.message.c_str());
      continue;
    }
    std::printf("%12.0f %10.0f %10.0f %9.2f %10.1f %6.0f  virtual %8.0f MB\n", estimate, estimateMegabytes,
                r.peakMegabytes, estimateMegabytes / r.peakMegabytes, r.values[1] / 1e6, r.values[0], r.values[2]);
    std::fflush(stdout);
    std::filesystem::remove(document);
  }
  return 0;
}
