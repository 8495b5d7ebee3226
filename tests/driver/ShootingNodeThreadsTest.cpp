// Shooting nodes integrated on several threads give the results of the nodes integrated one after
// the other, bit for bit: the sweeps of the integrators (values, sensitivities, the records of the
// stages and the records that couple them, the messages in their order, a failing node included)
// the constraint values and Jacobian the NLP solvers see, and whole Ipopt runs (objective, decision
// variables, multipliers, trajectories).
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BuiltProblem.hpp"
#include "RunLogger.hpp"
#include "ThreadsVariable.hpp"
#include "driver/OptimizerFactory.hpp"
#include "driver/OptimizerMetaDataFactory.hpp"
#include "driver/RunRuvo.hpp"
#include "foundation/CSparse.hpp"
#include "integrators/ForwardIntegratorIdas.hpp"
#include "integrators/GenericIntegrator.hpp"
#include "integrators/IntegratorFactory.hpp"
#include "integrators/IntegratorMetaDataFactory.hpp"
#include "integrators/extrapolation/ZoltLinearSolver.hpp"
#include "problems/ExampleProblems.hpp"
#include "stage_metadata/IntegratorMultiStageMetaData.hpp"

namespace shooting_node_threads_test
{
namespace
{
using Order = UserInput::IntegratorInput::IntegrationOrder;
using Integrator = UserInput::IntegratorInput::IntegratorType;

// Van der Pol (x1, x2 and the running cost as states) on [0, 6] from x1 = 0, x2 = 1, on `nodes`
// shooting nodes of equal length with two constant controls u in [-1, 1] each, the cost at the
// end minimised, x1 bounded at the end of the second node.
UserInput::Input vanDerPolNodes(unsigned nodes, Order order, Integrator integrator, double tolerance = 1e-9)
{
  using namespace examples;
  const double length = 6.0 / nodes;
  std::vector<UserInput::StageInput> stages;
  for (unsigned s = 0; s < nodes; ++s) {
    const bool last = s + 1 == nodes;
    std::vector<C> constraints;
    if (s == 1) {
      C x1("x1", C::ENDPOINT);
      x1.lowerBound = -0.4;
      x1.upperBound = 0.4;
      constraints.push_back(x1);
    }
    if (last) {
      constraints.push_back(unbounded("x1"));
    }
    stages.push_back(stage(dtest::modelDir() + "/libvan_der_pol.so", examples::fixedDuration(length),
                           {profile("u", -1.0, 1.0, 0.1 * s, 2, length)}, "cost", constraints, last));
    stages.back().mapping.fullStateMapping = !last;
  }
  UserInput::Input input(std::move(stages), UserInput::Input::MULTIPLE_SHOOTING);
  input.finalIntegration = false;
  useZoltAndIpopt(input, tolerance, 1e-6);
  input.optimizerInput.optimizerOptions["print_level"] = "0";
  input.optimizerInput.optimizerOptions["sb"] = "yes";
  input.integratorInput.order = order;
  input.integratorInput.type = integrator;
  if (integrator == Integrator::IDAS) {
    input.integratorInput.integratorOptions = {{"absolute tolerance", optionValue(tolerance)},
                                               {"relative tolerance", optionValue(tolerance)}};
  }
  return input;
}

// The numbers of a result in a fixed order, with the counts that shape them.
using Numbers = std::vector<double>;

void add(Numbers& out, std::vector<double> const& values)
{
  out.push_back(static_cast<double>(values.size()));
  out.insert(out.end(), values.begin(), values.end());
}

template <class Integers> void addIntegers(Numbers& out, Integers const& values)
{
  out.push_back(static_cast<double>(values.size()));
  for (auto v : values) {
    out.push_back(static_cast<double>(v));
  }
}

void add(Numbers& out, RuvoOutput::ParameterOutput const& p)
{
  out.push_back(p.value);
  for (auto const& grid : p.grids) {
    add(out, grid.timePoints);
    add(out, grid.values);
    add(out, grid.lagrangeMultipliers);
    for (auto const& sensitivity : grid.firstSensitivities) {
      for (auto const& row : sensitivity.values) {
        add(out, row);
      }
    }
  }
}

Numbers numbers(std::vector<RuvoOutput::StageOutput> const& stages)
{
  Numbers out{static_cast<double>(stages.size())};
  for (auto const& stage : stages) {
    for (auto const* list : {&stage.integrator.durations, &stage.integrator.controls, &stage.integrator.initials}) {
      for (auto const& p : *list) {
        add(out, p);
      }
    }
    for (auto const& state : stage.integrator.states) {
      add(out, state.grid.timePoints);
      add(out, state.grid.values);
    }
  }
  return out;
}

Numbers numbers(IntegratorMetaData::IntOptData const& records)
{
  Numbers out{static_cast<double>(records.size())};
  for (auto const& stage : records) {
    out.push_back(static_cast<double>(stage.size()));
    for (auto const& [t, r] : stage) {
      out.push_back(t);
      out.push_back(r.numSensParams);
      out.push_back(r.time);
      addIntegers(out, r.esoIndices);
      addIntegers(out, r.stateIndices);
      addIntegers(out, r.sensParamIndices);
      addIntegers(out, r.decVarIndices);
      addIntegers(out, r.constraintPositions);
      add(out, r.lagrangeMultipliers);
      add(out, std::vector<double>(r.values.data, r.values.data + r.values.size));
      add(out, std::vector<double>(r.gradients.data, r.gradients.data + r.gradients.size));
    }
  }
  return out;
}

Numbers numbers(UserOutput::Output const& out)
{
  Numbers n{static_cast<double>(out.optimizerOutput.resultFlag), out.optimizerOutput.objVal};
  for (auto const& c : out.optimizerOutput.globalConstraints) {
    for (auto const& grid : c.grids) {
      add(n, grid.values);
      add(n, grid.lagrangeMultiplier);
    }
  }
  for (auto const& stage : out.stages) {
    for (auto const& p : stage.integrator.parameters) {
      n.push_back(p.value);
      n.push_back(p.lagrangeMultiplier);
      for (auto const& grid : p.grids) {
        add(n, grid.values);
        add(n, grid.lagrangeMultipliers);
      }
    }
    for (auto const& d : stage.integrator.durations) {
      n.push_back(d.value);
    }
    for (auto const& s : stage.integrator.states) {
      add(n, s.grid.timePoints);
      add(n, s.grid.values);
    }
    for (auto const& a : stage.integrator.adjoints) {
      add(n, a.timePoints);
      add(n, a.values);
    }
    add(n, stage.integrator.adjoints2ndOrder.values);
    for (auto const* list : {&stage.optimizer.nonlinearConstraints, &stage.optimizer.linearConstraints}) {
      for (auto const& c : *list) {
        for (auto const& grid : c.grids) {
          add(n, grid.values);
          add(n, grid.lagrangeMultiplier);
        }
      }
    }
  }
  return n;
}

// Empty when both agree bit for bit, else the first difference.
std::string difference(Numbers const& serial, Numbers const& other)
{
  std::ostringstream text;
  text.precision(17);
  if (other.size() != serial.size()) {
    text << other.size() << " numbers, serially " << serial.size();
    return text.str();
  }
  for (std::size_t i = 0; i < serial.size(); ++i) {
    if (std::memcmp(&serial[i], &other[i], sizeof(double)) != 0) {
      text << "number " << i << " is " << other[i] << ", serially " << serial[i];
      break;
    }
  }
  return text.str();
}

// The numbers of threads compared with one. Under the sanitizers a run takes many times as long:
// a wrong access shows with four threads as with any other number; ThreadSanitizer sees the
// accesses of each thread, and two counts, fewer and more nodes per thread, give it both ways of
// splitting the nodes.
std::vector<unsigned> threadCounts()
{
#if defined(__SANITIZE_THREAD__)
  return {3, 8};
#elif defined(__SANITIZE_ADDRESS__)
  return {4};
#else
  return {2, 4, 8};
#endif
}

// One sweep of an integrator built from the problem input, on the given number of threads.
struct Sweep
{
  int flag = -1;
  std::string log;
  Numbers output;
  Numbers records;
};

Sweep sweep(FactoryInput::IntegratorInput const& input, unsigned threads, bool sideBySide)
{
  dtest::RunLogger log({0});
  IntegratorFactory factory;
  factory.setLogger(log.logger);
  std::shared_ptr<GenericIntegrator> integrator = factory.createGenericIntegrator(input);
  auto* forward = dynamic_cast<GenericIntegratorForward*>(integrator.get());
  EXPECT_NE(forward, nullptr);
  if (forward == nullptr) {
    return {};
  }
  forward->setNodeThreads(threads);
  Sweep result;
  // The second sweep reuses what the first one left (nodes, records, model objects).
  for (int repeat = 0; repeat < 2; ++repeat) {
    result.flag = integrator->solve();
  }
  // Without the stages side by side the comparison would show nothing.
  EXPECT_EQ(forward->integratesNodesSideBySide(), sideBySide);
  result.log = log.text(0);
  result.output = numbers(integrator->getOutput());
  auto md = std::dynamic_pointer_cast<IntegratorMultiStageMetaData>(forward->getIntegratorMDPtr());
  EXPECT_NE(md, nullptr);
  if (md) {
    result.records = numbers(md->getIntOptData());
    Numbers stages = numbers(md->getIntOptDataStages());
    result.records.insert(result.records.end(), stages.begin(), stages.end());
  }
  return result;
}

TEST(ShootingNodeThreads, SweepsGiveTheSerialSweepBitForBit)
{
  struct Case
  {
    std::string name;
    Order order;
    Integrator integrator;
    // Stage whose start is made NaN (none when beyond the nodes): the sweep fails there.
    unsigned failingStage;
    // All nodes on the model object of the first one: every node after the first works on an
    // instance of its own, so the nodes go side by side and reach what separate objects reach.
    bool sharedModel = false;
    // The integrator's linear solver forced to KLU on the calling thread (the nodes' threads
    // follow it): Zolt's linear algebra, IDAS's Newton systems.
    bool klu = false;
  };
  const unsigned nodes = 7;
  const std::vector<Case> cases = {
      {"Zolt, forward sensitivities", Order::FIRST_FORWARD, Integrator::ZOLT, nodes},
      {"Zolt, states only", Order::ZEROTH, Integrator::ZOLT, nodes},
      {"IDAS, forward sensitivities", Order::FIRST_FORWARD, Integrator::IDAS, nodes},
      {"Zolt, forward sensitivities, node 3 fails", Order::FIRST_FORWARD, Integrator::ZOLT, 3},
      {"IDAS, node 5 fails", Order::FIRST_FORWARD, Integrator::IDAS, 5},
      {"Zolt, forward sensitivities, one model object", Order::FIRST_FORWARD, Integrator::ZOLT, nodes, true},
      {"IDAS, one model object, node 4 fails", Order::FIRST_FORWARD, Integrator::IDAS, 4, true},
      {"Zolt, forward sensitivities, KLU forced", Order::FIRST_FORWARD, Integrator::ZOLT, nodes, false, true},
      {"IDAS, forward sensitivities, KLU forced", Order::FIRST_FORWARD, Integrator::IDAS, nodes, false, true},
  };
  for (Case const& c : cases) {
    // Each sweep on model objects of its own: a model object keeps the point it was left at.
    auto problem = [&] {
      ProblemInput made =
          createProblemInput(vanDerPolNodes(nodes, c.order, c.integrator), std::make_shared<Logger>());
      FactoryInput::IntegratorInput input = made.optimizerInput.integratorInput;
      if (c.sharedModel) {
        for (auto& stage : input.metaDataInput.stages) {
          stage.esoPtr = input.metaDataInput.stages.front().esoPtr;
        }
      }
      if (c.failingStage < nodes) {
        auto& initials = input.metaDataInput.stages.at(c.failingStage).initials;
        EXPECT_FALSE(initials.empty()) << c.name;
        if (!initials.empty()) {
          initials.front().value = std::numeric_limits<double>::quiet_NaN();
        }
      }
      return input;
    };
    const Zolt::LinearAlgebraScope linearAlgebra(c.klu ? Zolt::LinearAlgebra::Klu : Zolt::LinearAlgebra::Automatic);
    const ForwardIntegratorIdas::LinearSolverScope linearSolver(c.klu ? ForwardIntegratorIdas::LinearSolver::Klu
                                                                      : ForwardIntegratorIdas::LinearSolver::Automatic);
    const Sweep serial = sweep(problem(), 1, false);
    const int expected = c.failingStage < nodes ? GenericIntegrator::FAILURE : GenericIntegrator::SUCCESS;
    ASSERT_EQ(serial.flag, expected) << c.name;
    // The stages reached: all, or those up to the failing one (in the second sweep too; the NaN the
    // first sweep met stays with the failing node, also when the nodes hold one model object).
    ASSERT_FALSE(serial.output.empty()) << c.name;
    const unsigned reached = std::min(c.failingStage + 1, nodes);
    EXPECT_EQ(serial.output.front(), static_cast<double>(reached)) << c.name;
    if (c.failingStage < nodes) {
      EXPECT_NE(serial.log.find("are not numbers (NaN)"), std::string::npos) << c.name;
    }
    if (c.klu) {
      // The solver forced shows in the last digits: nodes that took the choice by size would differ.
      const Zolt::LinearAlgebraScope automatic(Zolt::LinearAlgebra::Automatic);
      const ForwardIntegratorIdas::LinearSolverScope automaticIdas(ForwardIntegratorIdas::LinearSolver::Automatic);
      EXPECT_NE(difference(serial.output, sweep(problem(), 1, false).output), "") << c.name;
    }
    for (unsigned threads : threadCounts()) {
      const Sweep parallel = sweep(problem(), threads, true);
      EXPECT_EQ(parallel.flag, serial.flag) << c.name << ", " << threads << " threads";
      EXPECT_EQ(parallel.log, serial.log) << c.name << ", " << threads << " threads";
      EXPECT_EQ(difference(serial.output, parallel.output), "") << c.name << ", " << threads << " threads";
      EXPECT_EQ(difference(serial.records, parallel.records), "") << c.name << ", " << threads << " threads";
    }
  }
}

// The threads of this process.
std::size_t processThreads()
{
  std::size_t n = 0;
  for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    n += entry.is_directory() ? 1 : 0;
  }
  return n;
}

// The nonlinear constraint values and the Jacobian of their decision variables (every entry of the
// structure, zeros included) at a point off the solution, of the problem built with RUVO_THREADS
// = threads. Evaluated twice: the second time over what the first left in the matrix.
// threadsAlive: the threads of the process when the Jacobian was evaluated, the problem still there.
Numbers constraintsAndJacobian(UserInput::Input const& user, unsigned threads, std::size_t* threadsAlive = nullptr)
{
  dtest::ThreadsVariable variable(std::to_string(threads));
  const auto logger = std::make_shared<Logger>();
  const ProblemInput input = createProblemInput(user, logger);
  IntegratorMetaDataFactory stageFactory;
  IntegratorFactory integratorFactory;
  OptimizerMetaDataFactory metaDataFactory;
  OptimizerFactory factory;
  for (RuvoObject* o :
       std::initializer_list<RuvoObject*>{&stageFactory, &integratorFactory, &metaDataFactory, &factory}) {
    o->setLogger(logger);
  }
  const std::shared_ptr<FirstOrderOptimizationProblem> problem =
      factory.createFirstOrderOptimizationProblem(input.optimizerInput, stageFactory, integratorFactory, metaDataFactory);
  OptimizerProblemDimensions const& dim = problem->getOptProbDim();
  // Controls within their bounds, and node starts apart from the ends of the nodes before them.
  std::vector<double> x(dim.numDecVars);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = 0.5 * std::sin(1.0 + static_cast<double>(i));
  }
  problem->setDecVarValues(utils::WrappingArray<const double>(dim.numDecVars, x.data()));
  Numbers out;
  for (int repeat = 0; repeat < 2; ++repeat) {
    std::vector<double> g(dim.numNonLinConstraints, std::numeric_limits<double>::quiet_NaN());
    utils::WrappingArray<double> values(dim.numNonLinConstraints, g.data());
    EXPECT_EQ(problem->getNonLinConstraintValues(values), GenericIntegrator::SUCCESS);
    add(out, g);
    EXPECT_EQ(problem->getNonLinConstraintDerivativesDecVar(dim.nonLinJacDecVarStructure), GenericIntegrator::SUCCESS);
    cs_sparse const* A = dim.nonLinJacDecVarStructure->get_matrix_ptr();
    EXPECT_NE(A, nullptr);
    if (A == nullptr || A->x == nullptr) {
      return out;
    }
    addIntegers(out, std::vector<int>(A->i, A->i + A->nz));
    addIntegers(out, std::vector<int>(A->p, A->p + A->nz));
    add(out, std::vector<double>(A->x, A->x + A->nz));
  }
  if (threadsAlive != nullptr) {
    *threadsAlive = processThreads();
  }
  return out;
}

TEST(ShootingNodeThreads, ConstraintsAndTheirJacobianGiveTheSerialOnesBitForBit)
{
  struct Case
  {
    std::string name;
    unsigned nodes;
    Integrator integrator;
  };
  // Few continuity rows (one block, written on the caller's thread) and enough for blocks on
  // several threads.
  const std::vector<Case> cases = {
      {"Zolt, 3 nodes", 3, Integrator::ZOLT},
      {"Zolt, 12 nodes", 12, Integrator::ZOLT},
      {"IDAS, 12 nodes", 12, Integrator::IDAS},
  };
  for (Case const& c : cases) {
    const UserInput::Input input = vanDerPolNodes(c.nodes, Order::FIRST_FORWARD, c.integrator);
    const Numbers serial = constraintsAndJacobian(input, 1);
    // The values and the structure's entries, twice; three continuity rows per node boundary.
    ASSERT_GT(serial.size(), 2u * 3u * (c.nodes - 1)) << c.name;
    std::vector<unsigned> counts = threadCounts();
    counts.push_back(1);
    for (unsigned threads : counts) {
      EXPECT_EQ(difference(serial, constraintsAndJacobian(input, threads)), "")
          << c.name << ", " << threads << " threads";
    }
  }
}

TEST(ShootingNodeThreads, ALargeThreadCountStartsNoMoreThreadsThanTheWorkOrTheCores)
{
  // 24 nodes (a pool of at most min(24, cores) threads) and 69 continuity rows (4 blocks of rows:
  // at most min(4, cores) threads) with the largest count RUVO_THREADS takes.
  const UserInput::Input input = vanDerPolNodes(24, Order::FIRST_FORWARD, Integrator::ZOLT);
  const Numbers serial = constraintsAndJacobian(input, 1);
  const std::size_t before = processThreads();
  std::size_t alive = 0;
  EXPECT_EQ(difference(serial, constraintsAndJacobian(input, 1024, &alive)), "");
  cpu_set_t affinity;
  CPU_ZERO(&affinity);
  ASSERT_EQ(sched_getaffinity(0, sizeof(affinity), &affinity), 0);
  const std::size_t cores = static_cast<std::size_t>(CPU_COUNT(&affinity));
  ASSERT_GE(alive, before);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime starts a thread of its own with the first thread the process starts.
  const std::size_t runtimeThreads = before == 1 ? 1 : 0;
#else
  const std::size_t runtimeThreads = 0;
#endif
  EXPECT_LE(alive - before,
            (std::min<std::size_t>(24, cores) - 1) + (std::min<std::size_t>(4, cores) - 1) + runtimeThreads);
}

TEST(ShootingNodeThreads, IpoptRunsGiveTheSerialResultBitForBit)
{
  struct Case
  {
    std::string name;
    Order order;
    Integrator integrator;
    // IDAS's linear solver forced to KLU on the thread of the run.
    bool klu = false;
  };
  // The first-order adjoint sweep integrates its nodes one after the other whatever the thread
  // count; the second-order one sweeps them back side by side, with Ipopt's exact Hessian.
  const std::vector<Case> cases = {
      {"Zolt, forward sensitivities", Order::FIRST_FORWARD, Integrator::ZOLT},
      {"IDAS, forward sensitivities", Order::FIRST_FORWARD, Integrator::IDAS},
      {"IDAS, forward sensitivities, KLU forced", Order::FIRST_FORWARD, Integrator::IDAS, true},
      {"Zolt, adjoints", Order::FIRST_REVERSE, Integrator::ZOLT},
      {"Zolt, second-order adjoints", Order::SECOND_REVERSE, Integrator::ZOLT},
  };
  for (Case const& c : cases) {
    const ForwardIntegratorIdas::LinearSolverScope linearSolver(c.klu ? ForwardIntegratorIdas::LinearSolver::Klu
                                                                      : ForwardIntegratorIdas::LinearSolver::Automatic);
    const UserInput::Input input = vanDerPolNodes(4, c.order, c.integrator, 1e-7);
    Numbers serial;
    {
      dtest::ThreadsVariable one("1");
      serial = numbers(runRuvo(input, std::make_shared<Logger>()));
    }
    ASSERT_EQ(serial.at(0), static_cast<double>(UserOutput::OptimizerOutput::OK)) << c.name;
    ASSERT_GT(serial.size(), 100u) << c.name;
    for (unsigned threads : threadCounts()) {
      dtest::ThreadsVariable many(std::to_string(threads));
      EXPECT_EQ(difference(serial, numbers(runRuvo(input, std::make_shared<Logger>()))), "")
          << c.name << ", " << threads << " threads";
    }
  }
}

// The exact Hessian of the Lagrangian at a point off the solution, twice with other multipliers
// (each a forward sweep and a backward sweep of the nodes), with RUVO_THREADS = threads.
// threadsAlive: the threads of the process after the sweeps, the problem still there.
Numbers lagrangianHessians(UserInput::Input const& user, unsigned threads, std::size_t& threadsAlive)
{
  dtest::ThreadsVariable variable(std::to_string(threads));
  const auto logger = std::make_shared<Logger>();
  dtest::BuiltProblem problem(user, logger);
  std::vector<double> x = problem.point();
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] += 0.3 * std::sin(1.0 + static_cast<double>(i));
  }
  problem.setPoint(x);
  Numbers out;
  for (double scale : {1.0, -0.5}) {
    std::vector<double> y(problem.m());
    for (std::size_t j = 0; j < y.size(); ++j) {
      y[j] = scale * std::cos(0.7 + 1.3 * static_cast<double>(j));
    }
    problem.setMultipliers(y);
    for (std::vector<double> const& row : problem.lagrangianHessian()) {
      add(out, row);
    }
  }
  threadsAlive = processThreads();
  return out;
}

TEST(ShootingNodeThreads, SecondOrderSweepsGiveTheSerialHessianBitForBit)
{
  // Nodes of two controls each: every node's block of the Hessian is dense.
  const UserInput::Input input = vanDerPolNodes(7, Order::SECOND_REVERSE, Integrator::ZOLT);
  // Also with KLU forced on the calling thread: the nodes' forward and backward sweeps take it.
  for (bool klu : {false, true}) {
    const Zolt::LinearAlgebraScope linearAlgebra(klu ? Zolt::LinearAlgebra::Klu : Zolt::LinearAlgebra::Automatic);
    const std::string name = klu ? "KLU forced" : "automatic";
    const std::size_t before = processThreads();
    std::size_t alive = 0;
    const Numbers serial = lagrangianHessians(input, 1, alive);
    EXPECT_EQ(alive, before) << name;
    double largest = 0.0;
    for (double v : serial) {
      largest = std::max(largest, std::fabs(v));
    }
    // 32 decision variables: 7 nodes of 2 controls, 6 of 3 start states.
    ASSERT_EQ(serial.size(), 2u * 32u * 33u) << name;
    EXPECT_GT(largest, 0.1) << name;
    for (unsigned threads : threadCounts()) {
      EXPECT_EQ(difference(serial, lagrangianHessians(input, threads, alive)), "") << name << ", " << threads
                                                                                     << " threads";
      // The sweeps ran on the nodes' pool.
      EXPECT_GT(alive, before) << name << ", " << threads << " threads";
    }
  }
}

TEST(ShootingNodeThreads, RefuseAThreadCountThatIsNoWholeNumber)
{
  for (const char* value : {"0", "-2", "two", "3x", "", "100000"}) {
    dtest::ThreadsVariable bad(value);
    UserOutput::Output out;
    dtest::RunLogger log({0});
    out = runRuvo(vanDerPolNodes(3, Order::FIRST_FORWARD, Integrator::ZOLT), log.logger);
    EXPECT_EQ(out.optimizerOutput.resultFlag, UserOutput::OptimizerOutput::FAILED) << "'" << value << "'";
    EXPECT_NE(log.text(0).find("RUVO_THREADS must be a whole number of threads from 1 to 1024; it is '" +
                               std::string(value) + "'"),
              std::string::npos)
        << "'" << value << "'";
  }
}
} // namespace
} // namespace shooting_node_threads_test
