// libRuvo's half of the CasADi comparison (compare.py): the standard problems of
// examples/problems solved through runRuvo by single shooting with Zolt (forward sensitivities,
// tolerances 1e-8; with the argument "errorcontrol" after the repetitions the sensitivities join
// the error control) and Ipopt (tol 1e-8, limited-memory Hessian updates), each repeated and
// timed by process CPU time. Prints one JSON line per problem: objective, Ipopt iterations (read from
// Ipopt's own output file), result flag and the best CPU time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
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

// "Number of Iterations....: N" of an Ipopt output file; -1 when there is none.
int iterationsIn(const std::string& file)
{
  std::ifstream in(file);
  std::string line;
  const std::string key = "Number of Iterations....:";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      return std::stoi(line.substr(key.size()));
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
} // namespace

int main(int argc, char** argv)
{
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const bool errorControl = argc > 2 && std::string(argv[2]) == "errorcontrol";
  const std::string models = RUVO_MODELS_DIR;
  const std::vector<Problem> problems = {
      {"batch_reactor", [](const std::string& m) { return examples::batchReactor(m, 20); }, -1.0},
      {"batch_reactor_60", [](const std::string& m) { return examples::batchReactor(m, 60); }, -1.0},
      {"car_least_energy", [](const std::string& m) { return examples::carLeastEnergy(m, 20); }, 1.0},
      {"van_der_pol", [](const std::string& m) { return examples::vanDerPol(m, 20); }, 1.0},
  };
  // A logger without channels: nothing is printed, nothing is rendered.
  const auto silent = std::make_shared<Logger>();
  const std::string log = "bench_optimize_ruvo_ipopt.out";
  try {
    for (const Problem& problem : problems) {
      UserInput::Input input = problem.input(models);
      examples::useZoltAndIpopt(input, 1e-8, 1e-8);
      input.finalIntegration = false;
      if (errorControl) {
        input.integratorInput.zoltSensitivityStrategy = UserInput::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES;
      }
      input.optimizerInput.optimizerOptions["print_level"] = "0";
      input.optimizerInput.optimizerOptions["output_file"] = log;
      input.optimizerInput.optimizerOptions["file_print_level"] = "3";
      double best = 1e300;
      UserOutput::Output out;
      for (int r = 0; r < repetitions; ++r) {
        const double start = cpuSeconds();
        out = runRuvo(input, silent);
        best = std::min(best, cpuSeconds() - start);
      }
      std::printf("{\"problem\": \"%s\", \"objective\": %.12g, \"iterations\": %d, \"flag\": \"%s\", \"cpu\": %.6f}\n",
                  problem.name.c_str(), problem.sign * out.optimizerOutput.objVal, iterationsIn(log),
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
