// Grid adaptation of the Lotka-Volterra fishing problem (x0(0) = 0.5, x1(0) = 0.7, u in [0, 1],
// T = 12, minimise cost(12); a bang-bang control with a singular arc, relaxed optimum about
// 1.34408) as a user sets it up: adaptive strategy ADAPTATION from a piecewise-constant grid of 12
// equal intervals, refined by switching functions or by wavelets, solved by single shooting with
// Zolt and Ipopt at its defaults. One row per adaptation step: the intervals of the grid, the ratio
// of its widest to its narrowest interval, Ipopt's iterations and exit message (read from Ipopt's
// own output, which goes to a file), the result flag and the objective. The uniform rows solve
// fixed grids of equal intervals without adaptation, to show that their iteration counts and
// objectives (printed to all digits) do not change.
//
// Usage: bench_adaptive_scaling [key=value ...]
//   cases=sw-forward,wavelet-forward,sw-second   the adaptive cases: METHOD-ORDER with METHOD sw or
//                      wavelet and ORDER forward (FIRST_FORWARD, limited memory), reverse
//                      (FIRST_REVERSE, limited memory) or second (SECOND_REVERSE, exact Hessian)
//   uniform=12,32      the uniform grids (limited memory, FIRST_FORWARD); empty for none
//   intervals=12       intervals of the initial grid
//   steps=4            maxAdaptSteps of the grid (runs of the adaptation loop)
//   start=0.5          start value of u
//   zolt_tol=1e-9      Zolt's absolute and relative tolerance
//   threshold=1e-12    adaptationThreshold (the relative objective change that ends the loop)
//   opt.NAME=VALUE     an Ipopt option on top of its defaults
//   models=DIR         the folder of liblotka_volterra.so (default: the build's models folder)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/RunRuvo.hpp"
#include "RunSupport.hpp"
#include "problems/ExampleProblems.hpp"

namespace
{
using bench::processCpuSeconds;
using bench::splitList;

const char* flagName(int flag)
{
  static const char* const names[] = {"OK", "TOO_MANY_ITERATIONS", "INFEASIBLE", "WRONG_GRADIENTS", "NOT_OPTIMAL", "FAILED"};
  return flag >= 0 && flag <= 5 ? names[flag] : "unknown";
}

struct Settings
{
  std::vector<std::string> cases = {"sw-forward", "wavelet-forward", "sw-second"};
  std::vector<unsigned> uniform = {12, 32};
  unsigned intervals = 12;
  unsigned steps = 4;
  double start = 0.5;
  double zoltTolerance = 1e-9;
  double threshold = 1e-12;
  std::map<std::string, std::string> options;
  std::string models = RUVO_MODELS_DIR;
};

Settings parse(int argc, char** argv)
{
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      throw std::invalid_argument("unknown argument " + arg);
    }
    const std::string key = arg.substr(0, eq);
    const std::string value = arg.substr(eq + 1);
    if (key == "cases") {
      s.cases = splitList(value);
    } else if (key == "uniform") {
      s.uniform.clear();
      for (auto const& n : splitList(value)) {
        s.uniform.push_back(static_cast<unsigned>(std::stoul(n)));
      }
    } else if (key == "intervals") {
      s.intervals = static_cast<unsigned>(std::stoul(value));
    } else if (key == "steps") {
      s.steps = static_cast<unsigned>(std::stoul(value));
    } else if (key == "start") {
      s.start = std::stod(value);
    } else if (key == "zolt_tol") {
      s.zoltTolerance = std::stod(value);
    } else if (key == "threshold") {
      s.threshold = std::stod(value);
    } else if (key == "models") {
      s.models = value;
    } else if (key.rfind("opt.", 0) == 0 && key.size() > 4) {
      s.options[key.substr(4)] = value;
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  return s;
}

// Standard output (Ipopt's log and the run's reports) goes to a file while the object lives.
class StdoutToFile
{
public:
  explicit StdoutToFile(const std::string& path)
  {
    std::cout.flush();
    std::fflush(stdout);
    m_saved = dup(1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (m_saved < 0 || fd < 0) {
      throw std::runtime_error("cannot redirect standard output to " + path);
    }
    dup2(fd, 1);
    close(fd);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;
  ~StdoutToFile()
  {
    std::cout.flush();
    std::fflush(stdout);
    dup2(m_saved, 1);
    close(m_saved);
  }

private:
  int m_saved = -1;
};

// Per Ipopt solve in the file, in order: its iteration count and its exit message.
struct IpoptSolve
{
  int iterations = -1;
  std::string exit;
};

std::vector<IpoptSolve> ipoptSolves(const std::string& file)
{
  std::vector<IpoptSolve> solves;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Number of Iterations", 0) == 0) {
      solves.emplace_back();
      solves.back().iterations = std::stoi(line.substr(line.find(':') + 1));
    } else if (line.rfind("EXIT:", 0) == 0 && !solves.empty()) {
      std::string text = line.substr(5);
      text.erase(0, text.find_first_not_of(' '));
      solves.back().exit = text;
    }
  }
  return solves;
}

UserInput::Input lotkaVolterra(Settings const& s, unsigned intervals)
{
  UserInput::Input input({examples::stage(s.models + "/liblotka_volterra.so",
                                          examples::fixedDuration(12.0),
                                          {examples::profile("u", 0.0, 1.0, s.start, intervals, 12.0)}, "cost",
                                          {examples::unbounded("x0")})},
                         UserInput::Input::SINGLE_SHOOTING);
  examples::useZoltAndIpopt(input, s.zoltTolerance, 1e-8);
  input.optimizerInput.optimizerOptions = s.options;
  input.finalIntegration = false;
  return input;
}

struct GridShape
{
  std::size_t intervals = 0;
  double widthRatio = 0.0;
};

GridShape shape(UserOutput::Output const& out)
{
  GridShape g;
  auto const& points = out.stages.at(0).integrator.parameters.at(0).grids.at(0).timePoints;
  g.intervals = points.size() - 1;
  double narrowest = 1e300;
  double widest = 0.0;
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    narrowest = std::min(narrowest, points[k + 1] - points[k]);
    widest = std::max(widest, points[k + 1] - points[k]);
  }
  g.widthRatio = widest / narrowest;
  return g;
}

void printRow(const std::string& name, std::size_t step, GridShape const& g, IpoptSolve const& solve,
              UserOutput::Output const& out, double cpu)
{
  std::printf("%-18s %4zu %9zu %11.1f %10d  %-40s %-20s %.15g %9.2f\n", name.c_str(), step, g.intervals,
              g.widthRatio, solve.iterations, solve.exit.c_str(), flagName(out.optimizerOutput.resultFlag),
              out.optimizerOutput.objVal, cpu);
}

void runAdaptive(Settings const& s, const std::string& name, const std::string& log)
{
  const auto dash = name.find('-');
  const std::string method = name.substr(0, dash);
  const std::string order = dash == std::string::npos ? "" : name.substr(dash + 1);
  UserInput::Input input = lotkaVolterra(s, s.intervals);
  auto& adapt = input.stages[0].integrator.parameters[0].grids[0].adapt;
  if (method == "sw") {
    adapt.adaptType = UserInput::AdaptationInput::SWITCHING_FUNCTION;
  } else if (method == "wavelet") {
    adapt.adaptType = UserInput::AdaptationInput::WAVELET;
  } else {
    throw std::invalid_argument("unknown refinement method in case " + name);
  }
  if (order == "forward") {
    input.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
  } else if (order == "reverse") {
    input.integratorInput.order = UserInput::IntegratorInput::FIRST_REVERSE;
  } else if (order == "second") {
    input.integratorInput.order = UserInput::IntegratorInput::SECOND_REVERSE;
  } else {
    throw std::invalid_argument("unknown order in case " + name);
  }
  adapt.maxAdaptSteps = s.steps;
  input.optimizerInput.adaptationOptions.adaptStrategy = UserInput::AdaptationOptions::ADAPTATION;
  input.optimizerInput.adaptationOptions.adaptationThreshold = s.threshold;

  UserOutput::Output out;
  const double start = processCpuSeconds();
  {
    StdoutToFile redirect(log);
    out = runRuvo(input);
  }
  const double cpu = processCpuSeconds() - start;
  const std::vector<IpoptSolve> solves = ipoptSolves(log);
  if (out.solutionHistory.empty()) {
    std::printf("%-18s: no step ran (%s); the run's log is in %s\n", name.c_str(),
                flagName(out.optimizerOutput.resultFlag), log.c_str());
    throw std::runtime_error("the adaptive run failed");
  }
  // One Ipopt solve per step, in order.
  if (solves.size() != out.solutionHistory.size()) {
    std::fprintf(stderr, "%s: %zu Ipopt solves for %zu steps\n", name.c_str(), solves.size(),
                 out.solutionHistory.size());
  }
  for (std::size_t k = 0; k < out.solutionHistory.size(); ++k) {
    const IpoptSolve solve = k < solves.size() ? solves[k] : IpoptSolve();
    printRow(name, k + 1, shape(out.solutionHistory[k]), solve, out.solutionHistory[k],
             k + 1 == out.solutionHistory.size() ? cpu : 0.0);
  }
}

void runUniform(Settings const& s, unsigned intervals, const std::string& log)
{
  UserInput::Input input = lotkaVolterra(s, intervals);
  UserOutput::Output out;
  const double start = processCpuSeconds();
  {
    StdoutToFile redirect(log);
    out = runRuvo(input);
  }
  const double cpu = processCpuSeconds() - start;
  const std::vector<IpoptSolve> solves = ipoptSolves(log);
  printRow("uniform-forward", 1, shape(out), solves.empty() ? IpoptSolve() : solves.back(), out, cpu);
}
} // namespace

int main(int argc, char** argv)
{
  const std::string log = "bench_adaptive_scaling_stdout.txt";
  try {
    const Settings settings = parse(argc, argv);
    std::printf("%-18s %4s %9s %11s %10s  %-40s %-20s %-16s %9s\n", "case", "step", "intervals", "width ratio",
                "iterations", "Ipopt exit", "result", "objective", "cpu [s]");
    for (auto const& name : settings.cases) {
      runAdaptive(settings, name, log);
      std::fflush(stdout);
    }
    for (unsigned n : settings.uniform) {
      runUniform(settings, n, log);
      std::fflush(stdout);
    }
    std::remove(log.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_adaptive_scaling: %s\n", e.what());
    return 1;
  }
}
