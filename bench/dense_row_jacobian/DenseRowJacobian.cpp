// Models with a dense Jacobian row against the same models without it: the boundary-controlled
// reaction-diffusion model (bench/models) with the cost integrand over every cell ("dense": its
// row depends on every state) or over the last cell only ("last"), at 101 and 501 states.
//
// Table 1, one model evaluation each (best over the repetitions of the mean over many calls, in
// microseconds): the residuals, one tangent, one adjoint (the transposed Jacobian-vector
// product), one tangent over adjoint (the second-order evaluation) and the full Jacobian
// (getJacobianValues), with the adjoint in residual evaluations, the tangent over adjoint in
// tangent evaluations and the dense model's Jacobian in the last model's.
//
// Table 2, an optimization through runRuvo: u in [0, 1] piecewise constant on 20 intervals of
// [0, 2] minimises cost(2), single shooting, Zolt with forward sensitivities (FIRST_FORWARD) and
// Ipopt with its limited-memory Hessian, as users run it. Per model: the objective, Ipopt's
// iterations, the right-hand side and Jacobian evaluations per iteration (the two models take
// different paths to different optima, so their integrations differ in steps too), the best CPU
// time of a run and per iteration, and the dense model's time per iteration in the last model's.
// The optimal controls follow on one line per model, for the comparison of two builds.
//
// Ipopt comes from RUVO_IPOPT_LIBRARY (casadi's libipopt.so.3); without it table 2 is skipped.
// Arguments: [--repeats R] [--models DIR] [--no-optimize] [--sizes 101,501] [--only dense|last]
// (--only: table 2 for that model only, to profile it).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/RunRuvo.hpp"
#include "RunSupport.hpp"
#include "foundation/Logger.hpp"
#include "model/KelmGenericEso.hpp"
#include "records/UserInput.hpp"

namespace
{
using bench::processCpuSeconds;
using bench::ipoptCount;

// Best over `repeats` of the mean CPU time of one call, `calls` calls per repetition.
double perCall(int repeats, int calls, std::function<void()> const& call)
{
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < repeats; ++r) {
    const double start = processCpuSeconds();
    for (int k = 0; k < calls; ++k) {
      call();
    }
    best = std::min(best, (processCpuSeconds() - start) / calls);
  }
  return best;
}

struct Evaluations
{
  double residual = 0.0;
  double tangent = 0.0;
  double adjoint = 0.0;
  double secondOrder = 0.0;
  double jacobian = 0.0;
};

// Every evaluation at one point inside the model's range (states between 0 and 1, u = 0.5).
Evaluations evaluate(std::string const& library, int repeats)
{
  KelmGenericEso eso(library);
  const int nx = eso.getNumStates();
  const int np = eso.getNumParameters();
  const int neq = eso.getNumEquations();
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> values(static_cast<std::size_t>(nx + np));
  for (double& v : values) {
    v = unit(gen);
  }
  eso.setAllVariableValues(nx + np, values.data());
  std::vector<double> derivatives(static_cast<std::size_t>(eso.getNumDifferentialVariables()), 0.1);
  eso.setDerivativeValues(static_cast<int>(derivatives.size()), derivatives.data());

  std::vector<double> res(neq), t1x(nx), t1d(nx, 0.0), t1p(np), t1r(neq), a1r(neq), t2a1r(neq);
  std::vector<double> a1x(nx), a1d(nx), a1p(np), t2a1x(nx), t2a1d(nx), t2a1p(np);
  for (double& v : t1x) v = unit(gen);
  for (double& v : t1p) v = unit(gen);
  for (double& v : a1r) v = unit(gen);
  for (double& v : t2a1r) v = unit(gen);
  std::vector<double> jacobian(static_cast<std::size_t>(std::max(eso.getNumNonZeroes(), 1)));

  // Fewer calls for the larger model; enough that each repetition lasts some milliseconds.
  const int calls = std::max(20, 200000 / (nx + 1));
  Evaluations e;
  e.residual = perCall(repeats, calls, [&] { eso.getAllResiduals(neq, res.data()); });
  e.tangent = perCall(repeats, calls, [&] {
    eso.evaluate1stOrdForwDerivatives(nx, t1x.data(), nx, t1d.data(), np, t1p.data(), neq, t1r.data());
  });
  e.adjoint = perCall(repeats, std::max(2, calls / 20), [&] {
    std::copy(a1r.begin(), a1r.end(), res.begin());
    eso.getJacobianMultVector(true, nx, a1x.data(), np, a1p.data(), neq, res.data());
  });
  e.secondOrder = perCall(repeats, std::max(2, calls / 50), [&] {
    eso.evaluate2ndOrderDerivatives(nx, t1x.data(), nx, t1d.data(), np, t1p.data(), nx, a1x.data(), nx, a1d.data(), np,
                                    a1p.data(), nx, t2a1x.data(), nx, t2a1d.data(), np, t2a1p.data(), neq, a1r.data(),
                                    neq, t2a1r.data());
  });
  e.jacobian = perCall(repeats, std::max(2, calls / 20), [&] {
    if (eso.getJacobianValues(eso.getNumNonZeroes(), jacobian.data()) != 0) {
      std::fprintf(stderr, "Jacobian evaluation failed for %s\n", library.c_str());
      std::exit(1);
    }
  });
  return e;
}

UserInput::Input problem(std::string const& library)
{
  using P = UserInput::ParameterInput;
  using G = UserInput::ParameterGridInput;
  using C = UserInput::ConstraintInput;
  P duration("", P::DURATION, P::NO);
  duration.value = duration.lowerBound = duration.upperBound = 2.0;
  P u("u", P::PROFILE, P::FULL);
  u.lowerBound = 0.0;
  u.upperBound = 1.0;
  u.value = 0.5;
  G grid(20, G::PIECEWISE_CONSTANT);
  grid.values.assign(20, 0.5);
  grid.duration = 2.0;
  u.grids = {grid};
  UserInput::StageInput stage(UserInput::EsoInput(library, KELM),
                              UserInput::IntegratorStageInput(std::move(duration), {u}),
                              // The conversion asks for a constraint: an unbounded one stands in for none.
                              UserInput::OptimizerStageInput(C("cost", C::ENDPOINT), {C("y0", C::ENDPOINT)}), true);
  UserInput::Input input({stage}, UserInput::Input::SINGLE_SHOOTING);
  input.integratorInput.type = UserInput::IntegratorInput::ZOLT;
  input.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
  input.integratorInput.integratorOptions = {{"absolute tolerance", "1e-7"}, {"relative tolerance", "1e-7"}};
  input.optimizerInput.type = UserInput::OptimizerInput::IPOPT;
  input.optimizerInput.optimizerOptions = {{"tol", "1e-7"}, {"print_level", "0"},
                                           {"output_file", "bench_dense_row_ipopt.out"}, {"file_print_level", "3"}};
  input.finalIntegration = false;
  return input;
}

struct Optimization
{
  double objective = std::numeric_limits<double>::quiet_NaN();
  int iterations = -1;
  double seconds = std::numeric_limits<double>::infinity();
  int residuals = 0;  // right-hand side and Jacobian evaluations of one run
  int jacobians = 0;
  std::vector<double> controls;
};

Optimization optimize(std::string const& library, int repeats)
{
  const UserInput::Input input = problem(library);
  Optimization o;
  for (int r = 0; r < repeats; ++r) {
    // A logger without channels: nothing is printed; it counts the model evaluations.
    const auto silent = std::make_shared<Logger>();
    const double start = processCpuSeconds();
    const UserOutput::Output out = runRuvo(input, silent);
    o.seconds = std::min(o.seconds, processCpuSeconds() - start);
    o.residuals = silent->getRhsCalls();
    o.jacobians = silent->getJacCalls();
    o.objective = out.optimizerOutput.objVal;
    o.iterations = ipoptCount("bench_dense_row_ipopt.out", "Number of Iterations");
    o.controls.clear();
    for (auto const& p : out.stages.at(0).integrator.parameters) {
      if (p.name == "u" && !p.grids.empty()) {
        o.controls = p.grids[0].values;
      }
    }
  }
  std::remove("bench_dense_row_ipopt.out");
  return o;
}
} // namespace

int main(int argc, char** argv)
{
  int repeats = 5;
  std::string models = BENCH_MODEL_DIR;
  bool withOptimization = std::getenv("RUVO_IPOPT_LIBRARY") != nullptr;
  std::vector<int> sizes = {101, 501};
  std::string only;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--repeats" && k + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++k]));
    } else if (a == "--models" && k + 1 < argc) {
      models = argv[++k];
    } else if (a == "--only" && k + 1 < argc) {
      only = argv[++k];
    } else if (a == "--no-optimize") {
      withOptimization = false;
    } else if (a == "--sizes" && k + 1 < argc) {
      sizes.clear();
      std::stringstream list(argv[++k]);
      std::string item;
      while (std::getline(list, item, ',')) {
        sizes.push_back(std::atoi(item.c_str()));
      }
    } else {
      std::fprintf(stderr, "usage: %s [--repeats R] [--models DIR] [--no-optimize] [--sizes 101,501] [--only dense|last]\n",
                   argv[0]);
      return 2;
    }
  }
  auto library = [&](char const* kind, int states) { return models + "/librd_" + kind + "_" + std::to_string(states) + ".so"; };

  std::printf("One evaluation, microseconds (best of %d)\n", repeats);
  std::printf("%-14s %10s %10s %10s %10s %10s %9s %9s %9s\n", "model", "residual", "tangent", "adjoint", "t2_a1",
              "jacobian", "a1/res", "t2a1/t1", "jac/last");
  for (int n : sizes) {
    const Evaluations last = evaluate(library("last", n), repeats);
    const Evaluations dense = evaluate(library("dense", n), repeats);
    for (auto const& [kind, e] : {std::pair<char const*, Evaluations const&>{"last", last}, {"dense", dense}}) {
      std::printf("%-14s %10.2f %10.2f %10.2f %10.2f %10.2f %9.1f %9.1f %9.2f\n",
                  (std::string(kind) + "_" + std::to_string(n)).c_str(), 1e6 * e.residual, 1e6 * e.tangent,
                  1e6 * e.adjoint, 1e6 * e.secondOrder, 1e6 * e.jacobian, e.adjoint / e.residual,
                  e.secondOrder / e.tangent, e.jacobian / last.jacobian);
    }
    std::fflush(stdout);
  }

  if (!withOptimization) {
    return 0;
  }
  const int runs = std::max(1, repeats / 2);
  std::printf("\nSingle shooting, 20 intervals, Ipopt limited memory (best of %d)\n", runs);
  std::printf("%-14s %20s %6s %9s %9s %10s %12s %9s\n", "model", "objective", "iter", "rhs/it", "jac/it", "run s",
              "s/iteration", "vs last");
  std::vector<std::pair<std::string, std::vector<double>>> controls;
  for (int n : sizes) {
    if (!only.empty()) {
      const Optimization o = optimize(library(only.c_str(), n), runs);
      std::printf("%-14s %20.12g %6d %10.3f %12.4f\n", (only + "_" + std::to_string(n)).c_str(), o.objective,
                  o.iterations, o.seconds, o.seconds / std::max(o.iterations, 1));
      continue;
    }
    const Optimization last = optimize(library("last", n), runs);
    const Optimization dense = optimize(library("dense", n), runs);
    const double lastPerIteration = last.seconds / std::max(last.iterations, 1);
    for (auto const& [kind, o] : {std::pair<char const*, Optimization const&>{"last", last}, {"dense", dense}}) {
      const double perIteration = o.seconds / std::max(o.iterations, 1);
      const std::string name = std::string(kind) + "_" + std::to_string(n);
      const int iterations = std::max(o.iterations, 1);
      std::printf("%-14s %20.12g %6d %9d %9d %10.3f %12.4f %9.2f\n", name.c_str(), o.objective, o.iterations,
                  o.residuals / iterations, o.jacobians / iterations, o.seconds, perIteration,
                  perIteration / lastPerIteration);
      controls.emplace_back(name, o.controls);
    }
    std::fflush(stdout);
  }
  std::printf("\nOptimal controls\n");
  for (auto const& [name, values] : controls) {
    std::printf("%-14s", name.c_str());
    for (double v : values) {
      std::printf(" %.8f", v);
    }
    std::printf("\n");
  }
  return 0;
}
