// Exact Hessians at scale. The boundary-controlled reaction-diffusion model (100 cells and a cost
// state; u in [0, 1] piecewise constant on 20 equal intervals of [0, 2], from u = 0.5) minimises
// cost(2) by single shooting with Zolt and Ipopt: FIRST_FORWARD with Ipopt's limited-memory
// Hessian, and SECOND_REVERSE with the exact Hessian of the Lagrangian (and, on request, FIRST_REVERSE
// with the limited-memory Hessian: the gradients by one adjoint sweep each). Both cost rows: over every
// cell (rd_dense_101) and over the last cell only (rd_last_101). Rows: total CPU time (best of the
// repetitions, process time, the whole runRuvo call), Ipopt iterations, time per iteration, the
// ratio exact / limited memory and the objectives.
//
// Usage: bench_exact_hessian_scale [repetitions] [models=dense,last] [zolt_tol=1e-6] [tol=1e-8]
//                                  [orders=lm,exact(,adjoint)] [json]
//   json: one JSON line per model and order instead of the table (for compare.py)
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
using bench::splitList;

using Run = bench::TimedRun;

Run solve(const std::string& kind, const std::string& order, int repetitions, double zoltTol, double tol)
{
  using namespace examples;
  UserInput::Input input({stage(std::string(RUVO_MODELS_DIR) + "/librd_" + kind + "_101.so", fixedDuration(2.0),
                                {profile("u", 0.0, 1.0, 0.5, 20, 2.0)}, "cost", {unbounded("y0")})},
                         UserInput::Input::SINGLE_SHOOTING);
  input.finalIntegration = false;
  useZoltAndIpopt(input, zoltTol, tol);
  if (order == "exact") {
    input.integratorInput.order = UserInput::IntegratorInput::SECOND_REVERSE;
  } else if (order == "adjoint") {
    input.integratorInput.order = UserInput::IntegratorInput::FIRST_REVERSE;
  } else if (order != "lm") {
    throw std::invalid_argument("unknown order " + order + " (lm, exact or adjoint)");
  }
  return bench::bestOfRuns(input, repetitions, "bench_exact_hessian_scale_ipopt.out");
}
} // namespace

int main(int argc, char** argv)
{
  try {
    int repetitions = 3;
    std::vector<std::string> models = {"dense", "last"};
    std::vector<std::string> orders = {"lm", "exact"};
    double zoltTol = 1e-6, tol = 1e-8;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto eq = arg.find('=');
      const std::string key = eq == std::string::npos ? arg : arg.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
      if (arg == "json") {
        json = true;
      } else if (eq == std::string::npos) {
        repetitions = std::max(1, std::atoi(arg.c_str()));
      } else if (key == "models") {
        models = splitList(value);
      } else if (key == "orders") {
        orders = splitList(value);
      } else if (key == "zolt_tol") {
        zoltTol = std::stod(value);
      } else if (key == "tol") {
        tol = std::stod(value);
      } else {
        throw std::invalid_argument("unknown argument " + arg);
      }
    }
    if (!json) {
      std::printf("Reaction-diffusion, 101 states, 20 controls, single shooting, Zolt %g, Ipopt tol %g; CPU "
                  "seconds, best of %d\n",
                  zoltTol, tol, repetitions);
      std::printf("%6s %6s | %9s %4s %9s | %16s %4s\n", "cost", "order", "total [s]", "it", "per it", "objective",
                  "flag");
    }
    for (const std::string& kind : models) {
      for (const std::string& order : orders) {
        const Run run = solve(kind, order, repetitions, zoltTol, tol);
        const double perIteration = run.cpu / std::max(run.iterations, 1);
        if (json) {
          std::printf("{\"model\": \"%s\", \"order\": \"%s\", \"cpu\": %.6f, \"iterations\": %d, \"objective\": "
                      "%.15g, \"flag\": %d}\n",
                      kind.c_str(), order.c_str(), run.cpu, run.iterations, run.objective, run.flag);
        } else {
          std::printf("%6s %6s | %9.3f %4d %9.4f | %16.10f %4d\n", kind.c_str(), order.c_str(), run.cpu,
                      run.iterations, perIteration, run.objective, run.flag);
        }
        std::fflush(stdout);
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_exact_hessian_scale: %s\n", e.what());
    return 1;
  }
}
