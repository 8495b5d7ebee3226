// libRuvo's half of the CasADi comparison (compare.py): the standard problems of
// examples/problems solved through runRuvo by single or multiple shooting with Zolt and Ipopt or
// SLSQP, each repeated and timed by process CPU time. Prints one JSON line per problem: objective,
// Ipopt iterations and objective evaluations (read from Ipopt's own output file, -1 for SLSQP),
// result flag, the model calls of one optimization (residual and Jacobian evaluations, the
// logger's counters), the best CPU time and the optimal control values in time order (all stages).
//
// Usage: bench_optimize_ruvo [repetitions] [key=value ...] [errorcontrol]
//   zolt_tol=1e-8      the integrator's absolute and relative tolerance
//   integrator=zolt    zolt or idas (FIRST_FORWARD only)
//   initial_stepsize=h Zolt's option "initial stepsize" (normalized time of the stage; default 1e-3)
//   tol=1e-8           Ipopt's tol (ignored by SLSQP, which keeps its own defaults)
//   optimizer=ipopt    ipopt or slsqp
//   order=forward      forward (FIRST_FORWARD), reverse (FIRST_REVERSE) or second (SECOND_REVERSE,
//                      Ipopt with the exact Hessian)
//   stages=1           the horizon split into this many stages of equal length (each with its share
//                      of the control intervals, full state mapping); must divide the intervals
//   shooting=single    single or multiple (MULTIPLE_SHOOTING: the stages are the shooting nodes)
//   strategy=fast      fast (FAST_SENSITIVITIES) or errorcontrol (ERROR_CONTROLLED_SENSITIVITIES)
//   problems=a,b       a subset of the problem names (default: all)
//   errorcontrol       the same as strategy=errorcontrol
//   log                the run's log on the console (to see why a run failed)
//   final              with the final integration (off by default)
//   dump=DIR           writes each problem's output document (solution times zeroed) to
//                      DIR/<problem>.json and fails unless every repetition gave the same document:
//                      the record of a run that later builds must reproduce bit for bit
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
#include "RunSupport.hpp"
#include "foundation/Logger.hpp"
#include "problems/ExampleProblems.hpp"
#include "reporting/OutputJsonDocument.hpp"

namespace
{
using bench::processCpuSeconds;
using bench::ipoptCount;
using bench::splitList;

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
  std::string integrator = "zolt";
  std::string initialStepSize;
  std::string dump;
  unsigned stages = 1;
  bool multipleShooting = false;
  bool log = false;
  bool finalIntegration = false;
  std::vector<std::string> problems;
  std::map<std::string, std::string> options;
};

Settings parse(int argc, char** argv)
{
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      if (arg == "errorcontrol") {
        s.strategy = "errorcontrol";
      } else if (arg == "log") {
        s.log = true;
      } else if (arg == "final") {
        s.finalIntegration = true;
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
    } else if (key == "order" && (value == "forward" || value == "reverse" || value == "second")) {
      s.order = value;
    } else if (key == "strategy" && (value == "fast" || value == "errorcontrol")) {
      s.strategy = value;
    } else if (key.rfind("opt.", 0) == 0 && key.size() > 4) {
      s.options[key.substr(4)] = value;
    } else if (key == "stages" && std::atoi(value.c_str()) > 0) {
      s.stages = static_cast<unsigned>(std::atoi(value.c_str()));
    } else if (key == "shooting" && (value == "single" || value == "multiple")) {
      s.multipleShooting = value == "multiple";
    } else if (key == "problems") {
      s.problems = splitList(value);
    } else if (key == "integrator" && (value == "zolt" || value == "idas")) {
      s.integrator = value;
    } else if (key == "initial_stepsize" && !value.empty()) {
      s.initialStepSize = value;
    } else if (key == "dump" && !value.empty()) {
      s.dump = value;
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  return s;
}

// The one-stage problem on `count` consecutive stages of equal length: each stage gets its share of
// every control's intervals and start values, the stage constraints and the objective go to the
// last stage, and each stage starts from the states the previous one ends in.
UserInput::Input splitIntoStages(const UserInput::Input& input, unsigned count)
{
  if (count == 1) {
    return input;
  }
  const UserInput::StageInput& whole = input.stages.at(0);
  const double length = whole.integrator.duration.value / count;
  std::vector<UserInput::StageInput> stages;
  for (unsigned s = 0; s < count; ++s) {
    UserInput::StageInput stage = whole;
    const bool last = s + 1 == count;
    stage.integrator.duration = examples::fixedDuration(length);
    for (auto& control : stage.integrator.parameters) {
      for (auto& grid : control.grids) {
        if (grid.numIntervals % count != 0) {
          throw std::invalid_argument("stages=" + std::to_string(count) + " does not divide the " +
                                      std::to_string(grid.numIntervals) + " intervals of control " + control.name);
        }
        const unsigned share = grid.numIntervals / count;
        grid.numIntervals = share;
        grid.duration = length;
        if (grid.values.size() == share * count) {
          grid.values.assign(grid.values.begin() + s * share, grid.values.begin() + (s + 1) * share);
        }
      }
    }
    stage.treatObjective = last;
    stage.mapping.fullStateMapping = !last;
    if (!last) {
      // The conversion wants a constraint per optimization; an unbounded one stands in for none.
      stage.optimizer.constraints = {examples::unbounded(whole.optimizer.constraints.empty()
                                                             ? whole.optimizer.objective.name
                                                             : whole.optimizer.constraints.front().name)};
    }
    stages.push_back(std::move(stage));
  }
  UserInput::Input split = input;
  split.stages = std::move(stages);
  return split;
}

// The optimal values of the first control of every stage, in time order.
std::string controlValues(const UserOutput::Output& out)
{
  std::ostringstream text;
  text.precision(17);
  text << '[';
  bool first = true;
  for (auto const& stage : out.stages) {
    if (stage.integrator.parameters.empty()) {
      continue;
    }
    for (auto const& grid : stage.integrator.parameters.front().grids) {
      for (double v : grid.values) {
        text << (first ? "" : ", ") << v;
        first = false;
      }
    }
  }
  text << ']';
  return text.str();
}

// The output document with the solution times (which vary from run to run) set to 0 and the
// folder of the model libraries (that of the build) named "MODELS".
std::string outputDocument(UserOutput::Output out, const std::string& models)
{
  out.solutionTime = 0.0;
  for (auto& entry : out.solutionHistory) {
    entry.solutionTime = 0.0;
  }
  std::ostringstream stream;
  createPropertyTree_Output(stream, out);
  std::string text = stream.str();
  for (auto at = text.find(models); at != std::string::npos; at = text.find(models, at)) {
    text.replace(at, models.size(), "MODELS");
  }
  return text;
}

int modelCalls(const Logger& logger)
{
  return logger.getRhsCalls() + logger.getJacCalls() + logger.getJacFupCalls() + logger.getJacFupReducedCalls();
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
      {"lotka_volterra_48", [](const std::string& m) { return examples::lotkaVolterra(m, 48); }, 1.0},
  };
  const std::string log = "bench_optimize_ruvo_ipopt.out";
  try {
    const Settings settings = parse(argc, argv);
    // A logger without channels prints and renders nothing.
    const std::shared_ptr<Logger> silent =
        settings.log ? std::shared_ptr<Logger>(std::make_shared<StandardLogger>()) : std::make_shared<Logger>();
    for (const Problem& problem : problems) {
      if (!settings.problems.empty() &&
          std::find(settings.problems.begin(), settings.problems.end(), problem.name) == settings.problems.end()) {
        continue;
      }
      UserInput::Input input = splitIntoStages(problem.input(models), settings.stages);
      if (settings.multipleShooting) {
        input.runningMode = UserInput::Input::MULTIPLE_SHOOTING;
      }
      examples::useZoltAndIpopt(input, std::stod(settings.zoltTolerance), std::stod(settings.tolerance));
      input.finalIntegration = settings.finalIntegration;
      if (settings.integrator == "idas") {
        input.integratorInput.type = UserInput::IntegratorInput::IDAS;
      }
      if (!settings.initialStepSize.empty()) {
        input.integratorInput.integratorOptions["initial stepsize"] = settings.initialStepSize;
      }
      if (settings.order == "reverse") {
        input.integratorInput.order = UserInput::IntegratorInput::FIRST_REVERSE;
      } else if (settings.order == "second") {
        input.integratorInput.order = UserInput::IntegratorInput::SECOND_REVERSE;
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
      int calls = 0;
      std::string document;
      for (int r = 0; r < settings.repetitions; ++r) {
        const int callsBefore = modelCalls(*silent);
        const double start = processCpuSeconds();
        out = runRuvo(input, silent);
        best = std::min(best, processCpuSeconds() - start);
        calls = modelCalls(*silent) - callsBefore;
        if (!settings.dump.empty()) {
          const std::string text = outputDocument(out, models);
          if (r > 0 && text != document) {
            throw std::runtime_error("repetition " + std::to_string(r + 1) + " of " + problem.name +
                                     " gave another output document than the first");
          }
          document = text;
        }
      }
      if (!settings.dump.empty()) {
        const std::string file = settings.dump + "/" + problem.name + ".json";
        std::ofstream stream(file);
        stream << document;
        if (!stream) {
          throw std::runtime_error("cannot write " + file);
        }
      }
      const int iterations = ipopt ? ipoptCount(log, "Number of Iterations") : -1;
      const int evaluations = ipopt ? ipoptCount(log, "Number of objective function evaluations") : -1;
      std::printf("{\"problem\": \"%s\", \"objective\": %.15g, \"iterations\": %d, \"evaluations\": %d, "
                  "\"flag\": \"%s\", \"calls\": %d, \"cpu\": %.6f, \"controls\": %s}\n",
                  problem.name.c_str(), problem.sign * out.optimizerOutput.objVal, iterations, evaluations,
                  flagName(out.optimizerOutput.resultFlag), calls, best, controlValues(out).c_str());
      std::fflush(stdout);
    }
    std::remove(log.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_optimize_ruvo: %s\n", e.what());
    return 1;
  }
}
