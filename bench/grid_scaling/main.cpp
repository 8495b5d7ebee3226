// Work per grid point and per model size: what grows faster than the run it serves.
//
// Table 1 (block initialization): the block DAE initialization (cminpack on each block of the
// Dulmage-Mendelsohn decomposition) of a decay beside a chain of N algebraic equations, N blocks
// of one variable; CPU seconds of the initialization and a checksum of the solved values (their
// sum, printed in hexadecimal: equal bit for bit between builds that must agree).
//
// Table 2 (controls on one grid): a zeroth-order simulation of the many-controls lag (2 states)
// with M of its controls piecewise constant on one grid of N intervals (each control switches at
// every grid point); wall seconds and peak resident megabytes of the whole runRuvo call.
//
// Each row runs in a process of its own; the exponent is log(t2 / t1) / log(n2 / n1) against the
// row above (1: linear, 2: quadratic).
//
// Usage: bench_grid_scaling [block=N,...] [grid=M:N,...]
//   defaults: block=1000,10000,100000
//             grid=2:1000,2:10000,2:100000,2:200000,2:500000,1:100000,5:100000,10:100000
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "RunSupport.hpp"
#include "driver/RunRuvo.hpp"
#include "integrators/BlockDaeInitialization.hpp"
#include "integrators/CMinPackSolver.hpp"
#include "integrators/KLUSolver.hpp"
#include "model/KelmGenericEso.hpp"
#include "problems/ExampleProblems.hpp"

namespace
{
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The growth exponent against the previous row of the same series; blank for its first row.
std::string exponent(double size, double seconds, double& previousSize, double& previousSeconds)
{
  char text[32] = "";
  if (previousSize > 0.0 && size != previousSize && previousSeconds > 0.0 && seconds > 0.0) {
    std::snprintf(text, sizeof text, "%.2f", std::log(seconds / previousSeconds) / std::log(size / previousSize));
  }
  previousSize = size;
  previousSeconds = seconds;
  return text;
}

void blockTable(const std::vector<std::string>& sizes)
{
  std::printf("Block initialization of a chain of N algebraic equations (N blocks of one variable)\n");
  std::printf("%8s | %9s %8s %9s %22s\n", "N", "cpu [s]", "exponent", "peak [MB]", "checksum");
  double previousSize = 0.0;
  double previousSeconds = 0.0;
  for (const std::string& text : sizes) {
    const unsigned n = static_cast<unsigned>(std::stoul(text));
    const bench::ChildResult r = bench::inChild([n] {
      const std::string model = std::string(BENCH_MODEL_DIR) + "/libalgebraic_chain_" + std::to_string(n) + ".so";
      const auto eso = std::make_shared<KelmGenericEso>(model);
      BlockDaeInitialization init(std::make_shared<KLUSolver>(), std::make_shared<CMinPackSolver>(1e-10), 1e-8);
      const double start = bench::processCpuSeconds();
      const auto [status, err] = init.initializeAlgebraicVariables(eso);
      const double seconds = bench::processCpuSeconds() - start;
      std::vector<double> values(static_cast<std::size_t>(eso->getNumAlgebraicVariables()));
      eso->getAlgebraicVariableValues(static_cast<int>(values.size()), values.data());
      double sum = 0.0;
      for (double v : values) {
        sum += v;
      }
      return std::vector<double>{seconds, static_cast<double>(status), err, sum};
    });
    if (!r.ok) {
      std::printf("%8u | %s (no model built for this N? block=1000,10000,100000)\n", n, r.message.c_str());
      continue;
    }
    const std::string growth = exponent(n, r.values[0], previousSize, previousSeconds);
    std::printf("%8u | %9.3f %8s %9.0f %22a%s\n", n, r.values[0], growth.c_str(), r.peakMegabytes, r.values[3],
                r.values[1] == 0.0 ? "" : "  (not initialized)");
    std::fflush(stdout);
  }
}

struct GridShape
{
  unsigned controls = 2;
  unsigned intervals = 1000;
};

GridShape parseGrid(const std::string& text)
{
  GridShape shape;
  if (std::sscanf(text.c_str(), "%u:%u", &shape.controls, &shape.intervals) != 2 || shape.controls < 1 ||
      shape.controls > 10 || shape.intervals < 1) {
    throw std::invalid_argument("a grid row is controls:intervals with 1 to 10 controls, not " + text);
  }
  return shape;
}

UserInput::Input controlsOnOneGrid(const GridShape& shape)
{
  using namespace examples;
  std::vector<UserInput::ParameterInput> controls;
  for (unsigned c = 0; c < shape.controls; ++c) {
    auto u = profile("u" + std::to_string(c), -1.0, 1.0, 0.0, shape.intervals, 1.0);
    // A value that changes at every grid point, so that each control switches there.
    for (unsigned k = 0; k < shape.intervals; ++k) {
      u.grids[0].values[k] = 0.1 * static_cast<double>((k + c) % 7);
    }
    controls.push_back(std::move(u));
  }
  UserInput::Input input({stage(std::string(BENCH_MODEL_DIR) + "/libmany_controls_10.so", fixedDuration(1.0),
                                std::move(controls), "cost")},
                         UserInput::Input::SIMULATION);
  input.integratorInput.type = UserInput::IntegratorInput::ZOLT;
  input.integratorInput.order = UserInput::IntegratorInput::ZEROTH;
  return input;
}

void gridTable(const std::vector<std::string>& rows)
{
  std::printf("Zeroth-order simulation, many-controls lag (2 states), M controls on one grid of N intervals\n");
  std::printf("%3s %8s | %9s %8s %9s %5s\n", "M", "N", "wall [s]", "exponent", "peak [MB]", "flag");
  GridShape previous{0, 0};
  double previousSeconds = 0.0;
  for (const std::string& text : rows) {
    const GridShape shape = parseGrid(text);
    const bench::ChildResult r = bench::inChild([&shape] {
      const UserInput::Input input = controlsOnOneGrid(shape);
      const auto start = Clock::now();
      const UserOutput::Output out = runRuvo(input, std::make_shared<Logger>());
      return std::vector<double>{secondsSince(start), static_cast<double>(out.optimizerOutput.resultFlag)};
    });
    if (!r.ok) {
      std::printf("%3u %8u | %s\n", shape.controls, shape.intervals, r.message.c_str());
      continue;
    }
    // Against the row above when it differs in one of the two: the intervals at equal controls or
    // the controls at equal intervals.
    std::string growth;
    if (shape.controls == previous.controls && shape.intervals != previous.intervals) {
      double size = previous.intervals;
      growth = exponent(shape.intervals, r.values[0], size, previousSeconds);
    } else if (shape.intervals == previous.intervals && shape.controls != previous.controls) {
      double size = previous.controls;
      growth = exponent(shape.controls, r.values[0], size, previousSeconds);
    }
    previous = shape;
    previousSeconds = r.values[0];
    std::printf("%3u %8u | %9.3f %8s %9.0f %5.0f\n", shape.controls, shape.intervals, r.values[0], growth.c_str(),
                r.peakMegabytes, r.values[1]);
    std::fflush(stdout);
  }
}
} // namespace

int main(int argc, char** argv)
{
  std::vector<std::string> block = bench::splitList("1000,10000,100000");
  std::vector<std::string> grid =
      bench::splitList("2:1000,2:10000,2:100000,2:200000,2:500000,1:100000,5:100000,10:100000");
  try {
    for (int k = 1; k < argc; ++k) {
      const std::string a = argv[k];
      if (a.rfind("block=", 0) == 0) {
        block = bench::splitList(a.substr(6));
      } else if (a.rfind("grid=", 0) == 0) {
        grid = bench::splitList(a.substr(5));
      } else {
        throw std::invalid_argument("unknown argument " + a + " (block=N,... grid=M:N,...)");
      }
    }
    for (const std::string& row : grid) {
      parseGrid(row);
    }
    if (!block.empty()) {
      blockTable(block);
    }
    if (!grid.empty()) {
      gridTable(grid);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_grid_scaling: %s\n", e.what());
    return 1;
  }
  return 0;
}
