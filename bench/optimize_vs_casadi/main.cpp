// libRuvo's half of the CasADi comparison (compare.py): the standard problems of
// examples/problems solved through runRuvo by single shooting with Zolt and Ipopt or SLSQP, each
// repeated and timed by process CPU time. Prints one JSON line per problem: objective, Ipopt
// iterations and objective evaluations (read from Ipopt's own output file, -1 for SLSQP), result
// flag and the best CPU time.
//
// Usage: bench_optimize_ruvo [repetitions] [key=value ...] [errorcontrol]
//   zolt_tol=1e-8      Zolt's absolute and relative tolerance
//   tol=1e-8           Ipopt's tol (ignored by SLSQP, which keeps its own defaults)
//   optimizer=ipopt    ipopt or slsqp
//   order=forward      forward (FIRST_FORWARD) or reverse (FIRST_REVERSE)
//   strategy=fast      fast (FAST_SENSITIVITIES) or errorcontrol (ERROR_CONTROLLED_SENSITIVITIES)
//   problems=a,b       a subset of the problem names (default: all)
//   errorcontrol       the same as strategy=errorcontrol
//   opt.NAME=VALUE     the optimizer option NAME (after those above; Ipopt's output file stays the
//                      benchmark's own)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/RunRuvo.hpp"
#include "problems/ExampleProblems.hpp"

namespace
{
double cpuSeconds()
{
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The integer after the ':' or '=' of the first line of an Ipopt output file that starts with
// `key`; -1 when there is none.
int countIn(const std::string& file, const std::string& key)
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

const char* flagName(int flag)
{
  static const char* const names[] = {"OK", "TOO_MANY_ITERATIONS", "INFEASIBLE", "WRONG_GRADIENTS", "NOT_OPTIMAL", "FAILED"};
  return flag >= 0 && flag <= 5 ? names[flag] : "unknown";
}

struct Problem
{
  std::string name;
  std::function<UserInput::Input(const std::string&)> input;
  double sign; // objVal is reported with the solver's sign: -1 for a maximization
};

struct Settings
{
  int repetitions = 3;
  std::string zoltTolerance = "1e-8";
  std::string tolerance = "1e-8";
  std::string optimizer = "ipopt";
  std::string order = "forward";
  std::string strategy = "fast";
  std::vector<std::string> problems;
  std::map<std::string, std::string> options;
};

std::vector<std::string> splitList(const std::string& text)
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

Settings parse(int argc, char** argv)
{
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      if (arg == "errorcontrol") {
        s.strategy = "errorcontrol";
      } else {
        s.repetitions = std::max(1, std::atoi(arg.c_str()));
      }
      continue;
    }
    const std::string key = arg.substr(0, eq);
    const std::string value = arg.substr(eq + 1);
    if (key == "zolt_tol") {
      s.zoltTolerance = value;
    } else if (key == "tol") {
      s.tolerance = value;
    } else if (key == "optimizer" && (value == "ipopt" || value == "slsqp")) {
      s.optimizer = value;
    } else if (key == "order" && (value == "forward" || value == "reverse")) {
      s.order = value;
    } else if (key == "strategy" && (value == "fast" || value == "errorcontrol")) {
      s.strategy = value;
    } else if (key.rfind("opt.", 0) == 0 && key.size() > 4) {
      s.options[key.substr(4)] = value;
    } else if (key == "problems") {
      s.problems = splitList(value);
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  return s;
}
} // namespace

int main(int argc, char** argv)
{
  const std::string models = RUVO_MODELS_DIR;
  const std::vector<Problem> problems = {
      {"batch_reactor", [](const std::string& m) { return examples::batchReactor(m, 20); }, -1.0},
      {"batch_reactor_60", [](const std::string& m) { return examples::batchReactor(m, 60); }, -1.0},
      {"car_least_energy", [](const std::string& m) { return examples::carLeastEnergy(m, 20); }, 1.0},
      {"van_der_pol", [](const std::string& m) { return examples::vanDerPol(m, 20); }, 1.0},
      {"van_der_pol_50", [](const std::string& m) { return examples::vanDerPol(m, 50); }, 1.0},
  };
  // A logger without channels: nothing is printed, nothing is rendered.
  const auto silent = std::make_shared<Logger>();
  const std::string log = "bench_optimize_ruvo_ipopt.out";
  try {
    const Settings settings = parse(argc, argv);
    for (const Problem& problem : problems) {
      if (!settings.problems.empty() &&
          std::find(settings.problems.begin(), settings.problems.end(), problem.name) == settings.problems.end()) {
        continue;
      }
      UserInput::Input input = problem.input(models);
      examples::useZoltAndIpopt(input, std::stod(settings.zoltTolerance), std::stod(settings.tolerance));
      input.finalIntegration = false;
      if (settings.order == "reverse") {
        input.integratorInput.order = UserInput::IntegratorInput::FIRST_REVERSE;
      }
      if (settings.strategy == "errorcontrol") {
        input.integratorInput.zoltSensitivityStrategy = UserInput::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES;
      }
      const bool ipopt = settings.optimizer == "ipopt";
      if (ipopt) {
        input.optimizerInput.optimizerOptions["print_level"] = "0";
        input.optimizerInput.optimizerOptions["output_file"] = log;
        input.optimizerInput.optimizerOptions["file_print_level"] = "3";
      } else {
        input.optimizerInput.type = UserInput::OptimizerInput::SLSQP;
        input.optimizerInput.optimizerOptions.clear();
      }
      for (auto const& [name, value] : settings.options) {
        input.optimizerInput.optimizerOptions[name] = value;
      }
      double best = 1e300;
      UserOutput::Output out;
      for (int r = 0; r < settings.repetitions; ++r) {
        const double start = cpuSeconds();
        out = runRuvo(input, silent);
        best = std::min(best, cpuSeconds() - start);
      }
      const int iterations = ipopt ? countIn(log, "Number of Iterations") : -1;
      const int evaluations = ipopt ? countIn(log, "Number of objective function evaluations") : -1;
      std::printf("{\"problem\": \"%s\", \"objective\": %.15g, \"iterations\": %d, \"evaluations\": %d, "
                  "\"flag\": \"%s\", \"cpu\": %.6f}\n",
                  problem.name.c_str(), problem.sign * out.optimizerOutput.objVal, iterations, evaluations,
                  flagName(out.optimizerOutput.resultFlag), best);
      std::fflush(stdout);
    }
    std::remove(log.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_optimize_ruvo: %s\n", e.what());
    return 1;
  }
}
