// Shooting nodes integrated on several threads. Two multiple-shooting problems, solved through
// runRuvo by Zolt (forward sensitivities) and Ipopt (limited-memory Hessian) with RUVO_THREADS set
// to 1, 2, 4 and 8:
//   vdp: Van der Pol (x1, x2 and the running cost) on [0, 10] from x1 = 0, x2 = 1, 50 nodes of
//        equal length, one constant control u in [-1, 1] per node, the cost at the end minimised;
//   rd:  the boundary-controlled reaction-diffusion model (100 cells and a cost state, every cell
//        in the cost) on [0, 2], 20 nodes, one constant u in [0, 1] per node, cost(2) minimised.
// Rows: wall time (best of the repetitions, the whole runRuvo call; the repetitions go round the
// thread counts), its ratio to the serial run of the same problem in the same process, the CPU
// time, Ipopt iterations, the objective and whether every run's objective equals the serial one
// bit for bit.
//
// order=reverse integrates with adjoints (FIRST_REVERSE) instead of forward sensitivities,
// order=second with second-order adjoints and Ipopt's exact Hessian (SECOND_REVERSE); vdp_nodes
// sets the number of Van der Pol nodes.
//
// Usage: bench_ms_threads [repetitions] [problems=vdp,rd] [threads=1,2,4,8] [zolt_tol=1e-8] [tol=1e-8]
//                         [order=forward|reverse|second] [vdp_nodes=50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RunSupport.hpp"
#include "driver/RunRuvo.hpp"
#include "problems/ExampleProblems.hpp"

namespace
{
using bench::splitList;

UserInput::Input nodes(const std::string& problem, unsigned vdpNodes)
{
  using namespace examples;
  const bool vdp = problem == "vdp";
  if (!vdp && problem != "rd") {
    throw std::invalid_argument("unknown problem " + problem + " (vdp or rd)");
  }
  const unsigned count = vdp ? vdpNodes : 20;
  const double horizon = vdp ? 10.0 : 2.0;
  const double length = horizon / count;
  const std::string model =
      std::string(RUVO_MODELS_DIR) + (vdp ? "/libvan_der_pol.so" : "/librd_dense_101.so");
  std::vector<UserInput::StageInput> stages;
  for (unsigned s = 0; s < count; ++s) {
    const bool last = s + 1 == count;
    std::vector<C> constraints;
    if (last) {
      constraints = {unbounded(vdp ? "x1" : "y0")};
    }
    stages.push_back(stage(model, fixedDuration(length),
                           {vdp ? profile("u", -1.0, 1.0, 0.0, 1, length) : profile("u", 0.0, 1.0, 0.5, 1, length)},
                           "cost", constraints, last));
    stages.back().mapping.fullStateMapping = !last;
  }
  UserInput::Input input(std::move(stages), UserInput::Input::MULTIPLE_SHOOTING);
  input.finalIntegration = false;
  return input;
}

struct Timed
{
  double wall = 1e300;
  double cpu = 1e300;
  int iterations = -1;
  double objective = 0.0;
  int flag = -1;
  bool sameObjective = true;
};

double wallSeconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One run with RUVO_THREADS = threads; keeps the least times in `best`.
void solveOnce(const UserInput::Input& input, unsigned threads, Timed& best)
{
  setenv("RUVO_THREADS", std::to_string(threads).c_str(), 1);
  const auto silent = std::make_shared<Logger>();
  // A fresh copy each time: every run makes its model objects, as a first run does.
  const UserInput::Input copy = input;
  const double wall0 = wallSeconds();
  const double cpu0 = bench::processCpuSeconds();
  const UserOutput::Output out = runRuvo(copy, silent);
  best.wall = std::min(best.wall, wallSeconds() - wall0);
  best.cpu = std::min(best.cpu, bench::processCpuSeconds() - cpu0);
  if (best.flag != -1 && std::memcmp(&best.objective, &out.optimizerOutput.objVal, sizeof(double)) != 0) {
    best.sameObjective = false;
  }
  best.objective = out.optimizerOutput.objVal;
  best.flag = out.optimizerOutput.resultFlag;
  unsetenv("RUVO_THREADS");
}
} // namespace

int main(int argc, char** argv)
{
  try {
    int repetitions = 3;
    std::vector<std::string> problems = {"vdp", "rd"};
    std::vector<unsigned> threads = {1, 2, 4, 8};
    double zoltTol = 1e-8, tol = 1e-8;
    UserInput::IntegratorInput::IntegrationOrder order = UserInput::IntegratorInput::FIRST_FORWARD;
    unsigned vdpNodes = 50;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto eq = arg.find('=');
      const std::string key = eq == std::string::npos ? arg : arg.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
      if (eq == std::string::npos) {
        repetitions = std::max(1, std::atoi(arg.c_str()));
      } else if (key == "problems") {
        problems = splitList(value);
      } else if (key == "threads") {
        threads.clear();
        for (const std::string& t : splitList(value)) {
          threads.push_back(static_cast<unsigned>(std::stoul(t)));
        }
      } else if (key == "zolt_tol") {
        zoltTol = std::stod(value);
      } else if (key == "tol") {
        tol = std::stod(value);
      } else if (key == "order" && (value == "forward" || value == "reverse" || value == "second")) {
        order = value == "forward"   ? UserInput::IntegratorInput::FIRST_FORWARD
                : value == "reverse" ? UserInput::IntegratorInput::FIRST_REVERSE
                                     : UserInput::IntegratorInput::SECOND_REVERSE;
      } else if (key == "vdp_nodes") {
        vdpNodes = static_cast<unsigned>(std::max(2ul, std::stoul(value)));
      } else {
        throw std::invalid_argument("unknown argument " + arg);
      }
    }
    if (threads.empty() || threads.front() != 1) {
      threads.insert(threads.begin(), 1u);
    }
    std::printf("Multiple shooting, Zolt %g with %s, Ipopt tol %g; wall seconds, best of %d\n", zoltTol,
                order == UserInput::IntegratorInput::FIRST_FORWARD   ? "forward sensitivities"
                : order == UserInput::IntegratorInput::FIRST_REVERSE ? "adjoints"
                                                                     : "second-order adjoints",
                tol, repetitions);
    std::printf("%4s %7s | %9s %7s | %9s %4s | %18s %4s %5s\n", "", "threads", "wall [s]", "/serial", "CPU [s]",
                "it", "objective", "flag", "same");
    const std::string log = "bench_ms_threads_ipopt.out";
    for (const std::string& problem : problems) {
      UserInput::Input input = nodes(problem, vdpNodes);
      examples::useZoltAndIpopt(input, zoltTol, tol);
      input.integratorInput.order = order;
      input.optimizerInput.optimizerOptions["print_level"] = "0";
      input.optimizerInput.optimizerOptions["output_file"] = log;
      input.optimizerInput.optimizerOptions["file_print_level"] = "3";
      // Rounds over the thread counts, so that a change of the machine's load meets all of them.
      std::vector<Timed> runs(threads.size());
      for (int r = 0; r < repetitions; ++r) {
        for (std::size_t i = 0; i < threads.size(); ++i) {
          solveOnce(input, threads[i], runs[i]);
          runs[i].iterations = bench::ipoptCount(log, "Number of Iterations");
        }
      }
      for (std::size_t i = 0; i < threads.size(); ++i) {
        const Timed& run = runs[i];
        const bool same = run.sameObjective &&
                          std::memcmp(&run.objective, &runs.front().objective, sizeof(double)) == 0;
        std::printf("%4s %7u | %9.3f %7.3f | %9.3f %4d | %18.12f %4d %5s\n", problem.c_str(), threads[i], run.wall,
                    run.wall / runs.front().wall, run.cpu, run.iterations, run.objective, run.flag,
                    same ? "yes" : "NO");
      }
      std::fflush(stdout);
      std::remove(log.c_str());
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ms_threads: %s\n", e.what());
    return 1;
  }
}
