// Exact Hessians against limited-memory updates in multiple shooting. Van der Pol (x1, x2 and the
// running cost as states) on [0, 10] from x1 = 0, x2 = 1, split into N shooting nodes of equal
// length, one constant control u in [-1, 1] per node, minimising the cost at the end. Each N is
// solved through runRuvo by Zolt and Ipopt twice: FIRST_FORWARD with Ipopt's limited-memory
// Hessian, and SECOND_REVERSE with the exact Hessian of the Lagrangian. Rows: total CPU time (best
// of the repetitions, process time, the whole runRuvo call), Ipopt iterations, time per iteration,
// the ratios exact / limited memory, and both objectives with their relative distance.
//
// Usage: bench_ms_hessian [repetitions] [nodes=10,25,50,100] [zolt_tol=1e-8] [tol=1e-8] [json]
//   json: one JSON line per N instead of the table (for compare.py)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/RunRuvo.hpp"
#include "RunSupport.hpp"
#include "problems/ExampleProblems.hpp"

namespace
{

UserInput::Input vanDerPolNodes(const std::string& models, unsigned nodes)
{
  using namespace examples;
  const double length = 10.0 / nodes;
  std::vector<UserInput::StageInput> stages;
  for (unsigned s = 0; s < nodes; ++s) {
    const bool last = s + 1 == nodes;
    std::vector<C> constraints;
    if (last) {
      constraints = {unbounded("x1")};
    }
    stages.push_back(stage(models + "/libvan_der_pol.so", fixedDuration(length),
                           {profile("u", -1.0, 1.0, 0.0, 1, length)}, "cost", constraints, last));
    stages.back().mapping.fullStateMapping = !last;
  }
  UserInput::Input input(std::move(stages), UserInput::Input::MULTIPLE_SHOOTING);
  input.finalIntegration = false;
  return input;
}

using Run = bench::TimedRun;

Run solve(const std::string& models, unsigned nodes, bool exact, int repetitions, double zoltTol, double tol)
{
  UserInput::Input input = vanDerPolNodes(models, nodes);
  examples::useZoltAndIpopt(input, zoltTol, tol);
  if (exact) {
    input.integratorInput.order = UserInput::IntegratorInput::SECOND_REVERSE;
  }
  return bench::bestOfRuns(input, repetitions, "bench_ms_hessian_ipopt.out");
}

std::vector<unsigned> parseNodes(const std::string& text)
{
  std::vector<unsigned> nodes;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) {
      nodes.push_back(static_cast<unsigned>(std::stoul(item)));
    }
  }
  return nodes;
}
} // namespace

int main(int argc, char** argv)
{
  try {
    int repetitions = 3;
    std::vector<unsigned> nodes = {10, 25, 50, 100};
    double zoltTol = 1e-8, tol = 1e-8;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto eq = arg.find('=');
      if (arg == "json") {
        json = true;
      } else if (eq == std::string::npos) {
        repetitions = std::max(1, std::atoi(arg.c_str()));
      } else if (arg.substr(0, eq) == "nodes") {
        nodes = parseNodes(arg.substr(eq + 1));
      } else if (arg.substr(0, eq) == "zolt_tol") {
        zoltTol = std::stod(arg.substr(eq + 1));
      } else if (arg.substr(0, eq) == "tol") {
        tol = std::stod(arg.substr(eq + 1));
      } else {
        throw std::invalid_argument("unknown argument " + arg);
      }
    }
    if (!json) {
      std::printf("Van der Pol, multiple shooting, Zolt %g, Ipopt tol %g; CPU seconds, best of %d\n", zoltTol, tol,
                  repetitions);
      std::printf("%5s | %8s %4s %8s | %8s %4s %8s | %7s %7s | %16s %16s %8s %5s\n", "nodes", "LM [s]", "it",
                  "LM/it", "exact", "it", "exact/it", "total", "per it", "objective LM", "objective exact",
                  "rel.diff", "flags");
    }
    for (unsigned n : nodes) {
      const Run lm = solve(RUVO_MODELS_DIR, n, false, repetitions, zoltTol, tol);
      const Run ex = solve(RUVO_MODELS_DIR, n, true, repetitions, zoltTol, tol);
      const double perLm = lm.cpu / std::max(lm.iterations, 1);
      const double perEx = ex.cpu / std::max(ex.iterations, 1);
      const double rel = std::fabs(lm.objective - ex.objective) / std::max(std::fabs(ex.objective), 1e-300);
      if (json) {
        std::printf("{\"nodes\": %u, \"lm\": {\"cpu\": %.6f, \"iterations\": %d, \"objective\": %.15g, \"flag\": %d}, "
                    "\"exact\": {\"cpu\": %.6f, \"iterations\": %d, \"objective\": %.15g, \"flag\": %d}}\n",
                    n, lm.cpu, lm.iterations, lm.objective, lm.flag, ex.cpu, ex.iterations, ex.objective, ex.flag);
      } else {
        std::printf("%5u | %8.4f %4d %8.5f | %8.4f %4d %8.5f | %7.2f %7.2f | %16.10f %16.10f %8.1e %2d %2d\n", n,
                    lm.cpu, lm.iterations, perLm, ex.cpu, ex.iterations, perEx, ex.cpu / lm.cpu, perEx / perLm,
                    lm.objective, ex.objective, rel, lm.flag, ex.flag);
      }
      std::fflush(stdout);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ms_hessian: %s\n", e.what());
    return 1;
  }
}
