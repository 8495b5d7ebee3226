// Cost growth of FMUs with their size: the 1-D Brusselator FMU (tests/fixtures/fmus) with 10^3,
// 10^4 and 10^5 continuous states (two per cell), its model description written for each size.
//
// The first table times the creation of the model object (FMIGenericEso: parsing the description,
// instantiation, the Jacobian structure from the model structure's dependencies and its
// colouring), and of the stage over it, with the peak resident memory of a process that does
// nothing else. "x 10^3" is the creation time over that of the smallest row: linear creation
// follows the size ratio 1, 10, 100. "--create-dense" gives the same table for the FMU whose
// state derivatives have no dependencies attribute (each depends on every state and input: a
// dense Jacobian of states^2 entries).
//
// The second table integrates the stage (0 .. 10, rtol = atol = 1e-6) with the project's IDAS
// integrator, the FMU against the same model as a compiled library (tests/fixtures/models/
// brusselator_ode.cpp, built for 10^3, 10^4 and 10^5 states), each in a process of its own: CPU
// seconds of the integration, peak resident memory of the process, right-hand sides and
// Jacobians, and the largest difference of the end states of FMU and compiled model.
//
// The third table runs a whole simulation (runRuvo: the set-up of the stage from the user input,
// then the integration of 0 .. 0.1, rtol = atol = 1e-6) of the compiled model (10^3 .. 10^5
// states) and of the FMU with Zolt and with IDAS, each in a process of its own: CPU and wall
// seconds of the run and peak resident memory. "--integrators zolt" or "idas" runs only one.
//
// "--solver dense" or "klu" forces IDAS's linear solver (by default dense LU up to
// ForwardIntegratorIdas::denseSizeLimit states, KLU above); "--repeat N" keeps the least CPU time
// of N integrations (of one model object) per row.
//
//   bench_fmu_scaling [--create 1000,10000,100000] [--create-dense 1000,3000] [--idas 1000,10000]
//                     [--idas-fmu-only 100000]
//                     [--simulate 10000,100000] [--simulate-fmu 10000] [--integrators zolt|idas|both]
//                     [--solver automatic|dense|klu] [--repeat N]
// A state count of 0 leaves a table out.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "BenchSupport.hpp"
#include "ChildProcess.hpp"
#include "RunSupport.hpp"
#include "fixtures/fmus/BrusselatorFmu.hpp"
#include "foundation/Logger.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/ForwardIntegratorIdas.hpp"
#include "model/FMIGenericEso.hpp"
#include "model/KelmGenericEso.hpp"
#include "problems/ExampleProblems.hpp"

namespace fs = std::filesystem;

namespace {

double wallSeconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<bench::EndStateStage> stageOver(std::shared_ptr<GenericEso> const& eso)
{
  return std::make_shared<bench::EndStateStage>(eso, std::vector<Control>{}, std::vector<InitialValueParameter::Ptr>{},
                                               std::make_shared<DurationParameter>(10.0), std::vector<double>{});
}

// The unpacked FMU of `states` continuous states, written once per run of the benchmark; without
// dependencies, its state derivatives have no dependencies attribute.
std::string fmuFolder(fs::path const& root, long states, bool dependencies = true)
{
  const fs::path folder = root / ("brusselator_" + std::string(dependencies ? "" : "dense_") + std::to_string(states));
  if (!fs::exists(folder / "modelDescription.xml")) {
    brusselator_fmu::writeUnpacked(folder, BENCH_BRUSSELATOR_FMU_BINARY, static_cast<std::size_t>(states / 2),
                                   dependencies);
  }
  return folder.string();
}

// Wall seconds of the model object's creation and of the stage's.
std::vector<double> create(std::string const& folder)
{
  const double start = wallSeconds();
  auto eso = std::make_shared<FMIGenericEso>(folder, 1e-6);
  const double created = wallSeconds();
  auto stage = stageOver(eso);
  const double staged = wallSeconds();
  return {created - start, staged - created, static_cast<double>(eso->getNumNonZeroes())};
}

// The least CPU seconds of `repeat` integrations, the right-hand sides and Jacobians of one, then
// the end states.
std::vector<double> integrate(std::shared_ptr<GenericEso> const& eso, bool isFmu, ForwardIntegratorIdas::LinearSolver solver,
                              int repeat)
{
  const ForwardIntegratorIdas::LinearSolverScope forced(solver);
  std::vector<double> initialStates(static_cast<std::size_t>(eso->getNumStates()));
  eso->getStateValues(eso->getNumStates(), initialStates.data());
  std::vector<double> r;
  for (int k = 0; k < repeat; ++k) {
    eso->setStateValues(eso->getNumStates(), initialStates.data());
    auto logger = std::make_shared<Logger>();
    auto stage = stageOver(eso);
    stage->setLogger(logger);
    std::shared_ptr<DaeInitialization> init =
        isFmu ? std::shared_ptr<DaeInitialization>(std::make_shared<FmiDaeInitialization>())
              : std::make_shared<NoDaeInitialization>();
    ForwardIntegratorIdas idas(stage, false, init, ForwardIntegratorIdas::IdasOptions());
    idas.setLogger(logger);
    const double start = bench::cpuSeconds();
    if (idas.solve() != GenericIntegrator::SUCCESS) {
      throw std::runtime_error("the integration failed");
    }
    const double seconds = bench::cpuSeconds() - start;
    if (k == 0) {
      r = {seconds, static_cast<double>(logger->getRhsCalls()), static_cast<double>(logger->getJacCalls())};
      r.insert(r.end(), stage->last.data(), stage->last.data() + stage->last.size());
    }
    r[0] = std::min(r[0], seconds);
  }
  return r;
}

// CPU and wall seconds of a simulation through runRuvo of 0 .. 0.1 of `model`.
std::vector<double> simulate(std::string const& model, EsoType type, UserInput::IntegratorInput::IntegratorType integrator)
{
  UserInput::StageInput stage = examples::stage(model, examples::fixedDuration(0.1), {}, "y");
  stage.eso.type = type;
  if (type == FMI) {
    stage.eso.relativeFmuTolerance = 1e-6;
  }
  UserInput::Input input({stage}, UserInput::Input::SIMULATION);
  examples::useZoltAndIpopt(input, 1e-6, 1e-6);
  input.integratorInput.type = integrator;
  input.integratorInput.order = UserInput::IntegratorInput::ZEROTH;
  const double start = wallSeconds();
  const double cpuStart = bench::processCpuSeconds();
  const UserOutput::Output out = runRuvoPassingEarlyFailures(input, std::make_shared<Logger>());
  const double cpu = bench::processCpuSeconds() - cpuStart;
  const double seconds = wallSeconds() - start;
  if (out.stages.empty() || out.stages.front().integrator.states.empty()) {
    throw std::runtime_error("the simulation returned no states");
  }
  return {cpu, seconds};
}

std::vector<long> counts(const char* text)
{
  std::vector<long> out;
  for (std::string const& item : bench::splitList(text)) {
    out.push_back(std::atol(item.c_str()));
  }
  out.erase(std::remove(out.begin(), out.end(), 0L), out.end());
  return out;
}

void printIdasRow(const char* model, long states, bench::ChildResult const& r, double difference)
{
  if (!r.ok) {
    std::printf("%-9s %7ld  FAILED: %s\n", model, states, r.message.c_str());
    return;
  }
  std::printf("%-9s %7ld %10.4f %9.1f %7.0f %6.0f", model, states, r.values[0], r.peakMegabytes, r.values[1],
              r.values[2]);
  if (std::isfinite(difference)) {
    std::printf(" %10.1e", difference);
  }
  std::printf("\n");
}

struct Options
{
  std::vector<long> creation = {1000, 10000, 100000};
  std::vector<long> denseCreation;
  std::vector<long> idas = {1000, 10000};
  std::vector<long> idasFmuOnly;
  std::vector<long> simulations;
  std::vector<long> fmuSimulations;
  std::vector<UserInput::IntegratorInput::IntegratorType> integrators = {UserInput::IntegratorInput::ZOLT,
                                                                         UserInput::IntegratorInput::IDAS};
  ForwardIntegratorIdas::LinearSolver solver = ForwardIntegratorIdas::LinearSolver::Automatic;
  int repeat = 1;
};

// The command line's options; false, with a message, for one without a value or unknown.
bool parseOptions(int argc, char** argv, Options& o)
{
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 == argc) {
      std::fprintf(stderr, "the option %s has no value\n", argv[i]);
      return false;
    }
    if (std::strcmp(argv[i], "--create") == 0) {
      o.creation = counts(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--create-dense") == 0) {
      o.denseCreation = counts(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--idas") == 0) {
      o.idas = counts(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--idas-fmu-only") == 0) {
      o.idasFmuOnly = counts(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--simulate") == 0) {
      o.simulations = counts(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--simulate-fmu") == 0) {
      o.fmuSimulations = counts(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--integrators") == 0 && std::strcmp(argv[i + 1], "zolt") == 0) {
      o.integrators = {UserInput::IntegratorInput::ZOLT};
    } else if (std::strcmp(argv[i], "--integrators") == 0 && std::strcmp(argv[i + 1], "idas") == 0) {
      o.integrators = {UserInput::IntegratorInput::IDAS};
    } else if (std::strcmp(argv[i], "--integrators") == 0 && std::strcmp(argv[i + 1], "both") == 0) {
    } else if (std::strcmp(argv[i], "--solver") == 0 && std::strcmp(argv[i + 1], "automatic") == 0) {
      o.solver = ForwardIntegratorIdas::LinearSolver::Automatic;
    } else if (std::strcmp(argv[i], "--solver") == 0 && std::strcmp(argv[i + 1], "dense") == 0) {
      o.solver = ForwardIntegratorIdas::LinearSolver::Dense;
    } else if (std::strcmp(argv[i], "--solver") == 0 && std::strcmp(argv[i + 1], "klu") == 0) {
      o.solver = ForwardIntegratorIdas::LinearSolver::Klu;
    } else if (std::strcmp(argv[i], "--repeat") == 0) {
      o.repeat = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "unknown option or value: %s %s\n", argv[i], argv[i + 1]);
      return false;
    }
  }
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  Options options;
  if (!parseOptions(argc, argv, options)) {
    return 2;
  }
  auto const& [creation, denseCreation, idas, idasFmuOnly, simulations, fmuSimulations, integrators, solver,
               repeat] = options;
  const fs::path root = fs::temp_directory_path() / ("ruvo_bench_fmu_scaling_" + std::to_string(::getpid()));
  fs::create_directories(root);
  bool allOk = true;

  auto creationTable = [&](std::vector<long> const& sizes, bool dependencies) {
    if (sizes.empty()) {
      return;
    }
    if (!dependencies) {
      std::printf("\nWithout dependencies of the state derivatives:\n");
    }
    std::printf("%7s %10s %9s %10s %9s %9s\n", "states", "entries", "create s", "x 10^3", "stage s", "MB");
    double first = 0.0;
    for (long states : sizes) {
      const std::string folder = fmuFolder(root, states, dependencies);
      const bench::ChildResult r = bench::inChild([&] { return create(folder); });
      if (!r.ok) {
        std::printf("%7ld  FAILED: %s\n", states, r.message.c_str());
        allOk = false;
        continue;
      }
      if (first == 0.0) {
        first = r.values[0] * 1000.0 / static_cast<double>(states);
      }
      std::printf("%7ld %10.0f %9.3f %10.1f %9.3f %9.1f\n", states, r.values[2], r.values[0], r.values[0] / first,
                  r.values[1], r.peakMegabytes);
      std::fflush(stdout);
    }
  };
  creationTable(creation, true);
  creationTable(denseCreation, false);

  if (!idas.empty() || !idasFmuOnly.empty()) {
    std::printf("\n%-9s %7s %10s %9s %7s %6s %10s\n", "IDAS", "states", "cpu s", "MB", "rhs", "jac", "max |dx|");
    auto runFmu = [&](long states) {
      const std::string folder = fmuFolder(root, states);
      return bench::inChild(
          [&] { return integrate(std::make_shared<FMIGenericEso>(folder, 1e-6), true, solver, repeat); });
    };
    for (long states : idas) {
      const std::string library = std::string(BENCH_MODEL_DIR) + "/libbench_brusselator_ode_" +
                                  std::to_string(states) + ".so";
      const bench::ChildResult compiled =
          bench::inChild([&] { return integrate(std::make_shared<KelmGenericEso>(library), false, solver, repeat); });
      const bench::ChildResult fmu = runFmu(states);
      double difference = NAN;
      if (compiled.ok && fmu.ok && compiled.values.size() == fmu.values.size()) {
        difference = 0.0;
        for (std::size_t i = 3; i < fmu.values.size(); ++i) {
          difference = std::max(difference, std::abs(fmu.values[i] - compiled.values[i]));
        }
      }
      printIdasRow("compiled", states, compiled, NAN);
      printIdasRow("FMU", states, fmu, difference);
      std::fflush(stdout);
      allOk = allOk && compiled.ok && fmu.ok;
    }
    for (long states : idasFmuOnly) {
      const bench::ChildResult fmu = runFmu(states);
      printIdasRow("FMU", states, fmu, NAN);
      allOk = allOk && fmu.ok;
    }
  }
  if (!simulations.empty() || !fmuSimulations.empty()) {
    std::printf("\n%-9s %7s %-5s %10s %10s %9s\n", "simulate", "states", "", "cpu s", "wall s", "MB");
    auto row = [&](const char* name, long states, std::string const& model, EsoType type) {
      for (auto integrator : integrators) {
        const bench::ChildResult r = bench::inChild([&] { return simulate(model, type, integrator); });
        const char* which = integrator == UserInput::IntegratorInput::ZOLT ? "Zolt" : "IDAS";
        if (!r.ok) {
          std::printf("%-9s %7ld %-5s  FAILED: %s\n", name, states, which, r.message.c_str());
        } else {
          std::printf("%-9s %7ld %-5s %10.3f %10.3f %9.1f\n", name, states, which, r.values[0], r.values[1],
                      r.peakMegabytes);
        }
        std::fflush(stdout);
        allOk = allOk && r.ok;
      }
    };
    for (long states : simulations) {
      row("compiled", states,
          std::string(BENCH_MODEL_DIR) + "/libbench_brusselator_ode_" + std::to_string(states) + ".so", KELM);
    }
    for (long states : fmuSimulations) {
      row("FMU", states, fmuFolder(root, states), FMI);
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return allOk ? 0 : 1;
}
