// Output and second-order cost against the shape of a run.
//
// Table 1 (output): a zeroth-order simulation of S consecutive stages of the many-controls lag (2
// states), M controls on one interval each per stage, every stage on a plot grid of P points. Rows:
// wall seconds and peak resident megabytes of the whole runRuvo call (each row in a process of its
// own), the result flag, the stages kept and the run budget's estimate.
//
// Table 2 (second order): the least-energy car with its acceleration on N intervals, optimized by
// single shooting with SECOND_REVERSE and Ipopt's exact Hessian for a fixed number of iterations.
// Rows: wall seconds per Ipopt iteration (total over iterations) and peak megabytes.
//
// Usage: bench_output_scaling [output=S:M:P,...] [hessian=N,...] [iterations=K]
//   defaults: output=1:100:200000,40:40:5000,30:100:20000 hessian=100,200,400 iterations=3
// RUVO_IPOPT_LIBRARY names casadi's libipopt.so.3 for table 2.
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "RunSupport.hpp"
#include "conversion/RunBudgetCheck.hpp"
#include "driver/RunRuvo.hpp"
#include "problems/ExampleProblems.hpp"

namespace
{
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct OutputShape
{
  unsigned stages = 1;
  unsigned controls = 100;
  unsigned points = 1000;
};

UserInput::Input manyStages(const OutputShape& shape)
{
  using namespace examples;
  const std::string model =
      std::string(BENCH_MODEL_DIR) + "/libmany_controls_" + std::to_string(shape.controls) + ".so";
  std::vector<UserInput::StageInput> list;
  for (unsigned s = 0; s < shape.stages; ++s) {
    const bool last = s + 1 == shape.stages;
    std::vector<UserInput::ParameterInput> controls;
    for (unsigned c = 0; c < shape.controls; ++c) {
      controls.push_back(profile("u" + std::to_string(c), -1.0, 1.0, 0.01 * (c % 7), 1, 1.0));
    }
    list.push_back(stage(model, fixedDuration(1.0), std::move(controls), "cost", {}, last));
    list.back().mapping.fullStateMapping = !last;
    list.back().integrator.plotGridResolution = shape.points;
  }
  UserInput::Input input(std::move(list), UserInput::Input::SIMULATION);
  input.integratorInput.type = UserInput::IntegratorInput::ZOLT;
  input.integratorInput.order = UserInput::IntegratorInput::ZEROTH;
  return input;
}

OutputShape parseShape(const std::string& text)
{
  OutputShape shape;
  if (std::sscanf(text.c_str(), "%u:%u:%u", &shape.stages, &shape.controls, &shape.points) != 3) {
    throw std::invalid_argument("an output shape is stages:controls:points, not " + text);
  }
  if (shape.controls != 40 && shape.controls != 100) {
    throw std::invalid_argument("the many-controls model is built with 40 or 100 controls, not " + text);
  }
  return shape;
}

void outputTable(const std::vector<std::string>& shapes)
{
  std::printf("Zeroth-order simulation, many-controls lag (2 states), one interval per control\n");
  std::printf("%6s %8s %8s | %9s %9s %6s %6s %12s\n", "stages", "controls", "points", "wall [s]", "peak [MB]",
              "flag", "kept", "estimate");
  for (const std::string& text : shapes) {
    const OutputShape shape = parseShape(text);
    const bench::ChildResult r = bench::inChild([&shape] {
      const UserInput::Input input = manyStages(shape);
      const auto silent = std::make_shared<Logger>();
      const auto start = Clock::now();
      const UserOutput::Output out = runRuvo(input, silent);
      const double wall = secondsSince(start);
      std::vector<std::uint64_t> states(shape.stages, 2);
      const double estimate =
          static_cast<double>(runbudget::estimateStoredValues(runbudget::shapeOf(input, states)));
      return std::vector<double>{wall, static_cast<double>(out.optimizerOutput.resultFlag),
                                 static_cast<double>(out.stages.size()), estimate};
    });
    if (!r.ok) {
      std::printf("%6u %8u %8u | %s\n", shape.stages, shape.controls, shape.points, r.message.c_str());
      continue;
    }
    std::printf("%6u %8u %8u | %9.2f %9.0f %6.0f %6.0f %12.0f\n", shape.stages, shape.controls, shape.points,
                r.values[0], r.peakMegabytes, r.values[1], r.values[2], r.values[3]);
    std::fflush(stdout);
  }
}

void hessianTable(const std::vector<std::string>& sizes, int iterations)
{
  std::printf("Least-energy car, SECOND_REVERSE single shooting, exact Hessian, %d Ipopt iterations\n", iterations);
  std::printf("%8s | %9s %4s %11s %9s\n", "controls", "wall [s]", "it", "per it [s]", "peak [MB]");
  for (const std::string& text : sizes) {
    const unsigned n = static_cast<unsigned>(std::stoul(text));
    const bench::ChildResult r = bench::inChild([n, iterations] {
      UserInput::Input input = examples::carLeastEnergy(std::string(BENCH_MODEL_DIR), n);
      examples::useZoltAndIpopt(input, 1e-8, 1e-8);
      input.integratorInput.order = UserInput::IntegratorInput::SECOND_REVERSE;
      input.finalIntegration = false;
      input.optimizerInput.optimizerOptions["max_iter"] = std::to_string(iterations);
      input.optimizerInput.optimizerOptions["print_level"] = "0";
      input.optimizerInput.optimizerOptions["sb"] = "yes";
      const std::string log = "bench_output_scaling_ipopt_" + std::to_string(n) + ".out";
      input.optimizerInput.optimizerOptions["output_file"] = log;
      input.optimizerInput.optimizerOptions["file_print_level"] = "3";
      const auto start = Clock::now();
      runRuvo(input, std::make_shared<Logger>());
      const double wall = secondsSince(start);
      const int done = bench::ipoptCount(log, "Number of Iterations");
      std::remove(log.c_str());
      return std::vector<double>{wall, static_cast<double>(done)};
    });
    if (!r.ok) {
      std::printf("%8u | %s\n", n, r.message.c_str());
      continue;
    }
    const double it = r.values[1] > 0 ? r.values[1] : 1.0;
    std::printf("%8u | %9.2f %4.0f %11.3f %9.0f\n", n, r.values[0], r.values[1], r.values[0] / it, r.peakMegabytes);
    std::fflush(stdout);
  }
}
} // namespace

int main(int argc, char** argv)
{
  try {
    std::vector<std::string> output = {"1:100:200000", "40:40:5000", "30:100:20000"};
    std::vector<std::string> hessian = {"100", "200", "400"};
    int iterations = 3;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto eq = arg.find('=');
      const std::string key = arg.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
      if (key == "output") {
        output = bench::splitList(value);
      } else if (key == "hessian") {
        hessian = bench::splitList(value);
      } else if (key == "iterations") {
        iterations = std::stoi(value);
      } else {
        throw std::invalid_argument("unknown argument " + arg);
      }
    }
    if (!output.empty()) {
      outputTable(output);
    }
    if (!hessian.empty()) {
      hessianTable(hessian, iterations);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_output_scaling: %s\n", e.what());
    return 1;
  }
}
