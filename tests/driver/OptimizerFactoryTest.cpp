// The optimizer factory: the (optimizer type x integration order) table with its refusals, a
// single-stage problem from records optimized to its closed-form optimum by every solver with a
// working library (SLSQP, Ipopt in both orders, the SNOPT, NPSOL and FilterSQP stand-ins), the
// exact Hessian against Ipopt's derivative checker and against the limited-memory run, the
// refusal of scalings in second order, the final integration on the plot grid, a chain from
// records that is the hand-built chain, and failures that leave nothing behind.
//
// The problem of the optimizer runs, over the three-state model with k = 1 fixed: u piecewise
// constant on the halves of [0, 1] in [-5, 5], x(0) = 1, minimize y(1) = int x^2 subject to
// x(1) >= 0.5. x is affine in u, so the objective is quadratic and the constraint affine: the
// optimum solves the KKT system of the closed form exactly.
#include "driver/OptimizerFactory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "ThreeStateRecords.hpp"
#include "model/InputException.hpp"
#include "integrators/IntegratorMetaDataFactory.hpp"
#include "driver/OptimizerMetaDataFactory.hpp"
#include "integrators/IntegratorExceptions.hpp"
#include "integrators/IntegratorFactory.hpp"
#include "optimizers/FilterSQPWrapper.hpp"
#include "optimizers/FinalIntegration.hpp"
#include "optimizers/FortranSolverTestSupport.hpp"
#include "optimizers/IpoptTestSupport.hpp"
#include "optimizers/IpoptWrapper.hpp"
#include "optimizers/KnitroWrapper.hpp"
#include "optimizers/NPSOLWrapper.hpp"
#include "optimizers/SNOPTWrapper.hpp"
#include "optimizers/SlsqpWrapper.hpp"
#include "optimizers/UnoWrapper.hpp"
#include "records/UserOutput.hpp"

using namespace dtest;

namespace
{
using Flag = UserOutput::OptimizerOutput::ResultFlag;
using Order = FactoryInput::IntegratorInput::IntegrationOrder;

// ---------------------------------------------------------------------------------------------
// The table

// Problems whose output marks them, so that a wrapper's output shows which problem it drives.
RuvoOutput::StageOutput marker(double mark)
{
  RuvoOutput::StageOutput s;
  s.stageGrid = {mark};
  return s;
}

// One bounded decision variable and no constraint: what the wrappers' constructors size their
// workspaces by.
OptimizerProblemDimensions const& oneVariable()
{
  static const OptimizerProblemDimensions dim = [] {
    OptimizerProblemDimensions d;
    d.numDecVars = 1;
    return d;
  }();
  return dim;
}

struct MarkedProblem : FirstOrderOptimizationProblem
{
  MarkedProblem() : FirstOrderOptimizationProblem(true) {}
  std::vector<RuvoOutput::StageOutput> getOutput() override { return {marker(1.0)}; }
  OptimizerProblemDimensions const& getOptProbDim() const override { return oneVariable(); }
};

struct MarkedSecondOrderProblem : SecondOrderOptimizationProblem
{
  MarkedSecondOrderProblem() : SecondOrderOptimizationProblem(nullptr, nullptr, true) {}
  std::vector<RuvoOutput::StageOutput> getOutput() override { return {marker(2.0)}; }
  OptimizerProblemDimensions const& getOptProbDim() const override { return oneVariable(); }
};

// What a request gives: a wrapper of a kind (and a Uno preset), or an error of a kind with a text.
struct Outcome
{
  const std::type_info* wrapper = nullptr;
  std::string preset;
  enum Error
  {
    NONE,
    INCOMPATIBLE,
    UNKNOWN
  } error = NONE;
  std::string text;
};

Outcome wrapper(const std::type_info& kind, std::string preset = "") { return {&kind, std::move(preset), Outcome::NONE, ""}; }
Outcome incompatible(std::string text) { return {nullptr, "", Outcome::INCOMPATIBLE, std::move(text)}; }
Outcome unknown(int type)
{
  return {nullptr, "", Outcome::UNKNOWN,
          "Unknown optimizer type " + std::to_string(type) +
              " (SNOPT 0, IPOPT 1, UNO_IPOPT 2, UNO_FILTERSQP 3, NPSOL 4, FILTER_SQP 5, final integration 6, "
              "KNITRO 7, SLSQP 8)."};
}

void expectOutcome(std::function<std::unique_ptr<GenericOptimizer>()> const& create, Outcome const& expected,
                   double mark, std::string const& what)
{
  try {
    const std::unique_ptr<GenericOptimizer> optimizer = create();
    ASSERT_NE(expected.wrapper, nullptr) << what << ": a wrapper instead of an error";
    ASSERT_NE(optimizer, nullptr) << what;
    EXPECT_EQ(typeid(*optimizer), *expected.wrapper) << what;
    const auto output = optimizer->getOutput();
    ASSERT_EQ(output.size(), 1u) << what;
    EXPECT_EQ(output[0].stageGrid, std::vector<double>{mark}) << what << ": the wrapper drives the given problem";
    if (auto const* uno = dynamic_cast<UnoWrapper const*>(optimizer.get())) {
      EXPECT_EQ(uno->getPreset(), expected.preset) << what;
    }
  } catch (IncompatibleIntegrationOrderException const& e) {
    EXPECT_EQ(expected.error, Outcome::INCOMPATIBLE) << what << ": " << e.what();
    EXPECT_EQ(e.what(), expected.text) << what;
  } catch (InputException const& e) {
    EXPECT_EQ(expected.error, Outcome::UNKNOWN) << what << ": " << e.what();
    EXPECT_EQ(e.what(), expected.text) << what;
  }
}

// ---------------------------------------------------------------------------------------------
// The quadratic problem

constexpr double UMIN = -5.0, UMAX = 5.0, XMIN = 0.5;

// int_0^L x^2 for x = u + (x0 - u) e^(-t), and x(L).
double squareIntegral(double x0, double u, double L)
{
  const double d = x0 - u;
  return u * u * L + 2 * u * d * (1 - std::exp(-L)) + d * d * (1 - std::exp(-2 * L)) / 2;
}
double endValue(double x0, double u, double L) { return u + (x0 - u) * std::exp(-L); }

double objective(std::vector<double> const& u)
{
  const double xh = endValue(1.0, u[0], 0.5);
  return squareIntegral(1.0, u[0], 0.5) + squareIntegral(xh, u[1], 0.5);
}
double constraint(std::vector<double> const& u) { return endValue(endValue(1.0, u[0], 0.5), u[1], 0.5); }
double closedX(std::vector<double> const& u, double t)
{
  return t <= 0.5 ? endValue(1.0, u[0], t) : endValue(endValue(1.0, u[0], 0.5), u[1], t - 0.5);
}

struct Optimum
{
  std::vector<double> u;
  double f;
  double lambda; // grad f = lambda grad g
  std::vector<double> unconstrained;
};

// The KKT system of the quadratic: H u + c = lambda a, a.u + g0 = XMIN. Differences of a quadratic
// with unit steps are exact up to rounding.
Optimum closedFormOptimum()
{
  const double f0 = objective({0, 0});
  auto f = [](double a, double b) { return objective({a, b}); };
  const double c0 = (f(1, 0) - f(-1, 0)) / 2, c1 = (f(0, 1) - f(0, -1)) / 2;
  const double h00 = f(1, 0) - 2 * f0 + f(-1, 0), h11 = f(0, 1) - 2 * f0 + f(0, -1);
  const double h01 = (f(1, 1) - f(1, -1) - f(-1, 1) + f(-1, -1)) / 4;
  const double g0 = constraint({0, 0});
  const double a0 = constraint({1, 0}) - g0, a1 = constraint({0, 1}) - g0;
  // Solve [H -a; a^T 0] [u; lambda] = [-c; XMIN - g0] by Cramer's rule.
  const double M[3][3] = {{h00, h01, -a0}, {h01, h11, -a1}, {a0, a1, 0.0}};
  const double r[3] = {-c0, -c1, XMIN - g0};
  auto det = [](double const m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  const double D = det(M);
  double s[3];
  for (int k = 0; k < 3; ++k) {
    double Mk[3][3];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        Mk[i][j] = j == k ? r[i] : M[i][j];
      }
    }
    s[k] = det(Mk) / D;
  }
  const double Dh = h00 * h11 - h01 * h01;
  return {{s[0], s[1]}, objective({s[0], s[1]}), s[2], {(-c0 * h11 + c1 * h01) / Dh, (c0 * h01 - c1 * h00) / Dh}};
}

StageInput quadraticStage()
{
  ParameterInput u = controlInput(U, 2, gridInput(PWC, {0.0, 0.5, 1.0}, {0.5, 0.5}, 1.0));
  u.lowerBound = UMIN;
  u.upperBound = UMAX;
  StageInput stage =
      stageInput(stest::kelm("opt_three_states"), {u, invariantInput(K, 0, 1.0, 1.0)}, {}, durationInput(1.0, 0));
  stage.plotGridResolution = 20;
  return stage;
}

FactoryInput::OptimizerMetaDataInput quadraticObjectives()
{
  FactoryInput::OptimizerMetaDataInput record;
  record.constraints = {constraintInput(ENDPOINT, X, 0.0, XMIN, 1e10)};
  record.objective = constraintInput(ENDPOINT, Y, 0.0);
  return record;
}

// The single-stage form, or the top form with one stage as the input converter makes it.
FactoryInput::OptimizerInput quadraticProblem(int type, bool topForm)
{
  FactoryInput::OptimizerInput input;
  input.type = type;
  if (topForm) {
    StageInput top;
    top.stages = {quadraticStage()};
    input.integratorInput = zoltInput(top);
    input.optimizerMetaDataInput.stages = {quadraticObjectives()};
    input.optimizerMetaDataInput.treatObjective = {true};
    input.optimizerMetaDataInput.hasTotalEndTimeConstraint = false;
  } else {
    input.integratorInput = zoltInput(quadraticStage());
    input.optimizerMetaDataInput = quadraticObjectives();
  }
  return input;
}

// A logger that keeps what channels 0 and 2 are sent.
struct KeepingLogger
{
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  std::shared_ptr<ptest::CaptureChannel> general = std::make_shared<ptest::CaptureChannel>();
  std::shared_ptr<ptest::CaptureChannel> optimizer = std::make_shared<ptest::CaptureChannel>();
  KeepingLogger()
  {
    logger->setLoggingChannel(0, general);
    logger->setLoggingChannel(2, optimizer);
  }
};

double maxDistance(std::vector<double> const& a, std::vector<double> const& b)
{
  double d = a.size() == b.size() ? 0.0 : 1e300;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    d = std::max(d, std::fabs(a[i] - b[i]));
  }
  return d;
}
} // namespace

TEST(OptimizerFactory, TypeAndOrderChooseTheWrapper)
{
  struct Row
  {
    int type;
    Outcome first;
    Outcome second;
  };
  const std::vector<Row> table = {
      {0, wrapper(typeid(SNOPTWrapper)), incompatible("SNOPT not usable with 2nd order integrator")},
      {1, wrapper(typeid(IpoptWrapper)), wrapper(typeid(IpoptWrapper))},
      {2, wrapper(typeid(UnoWrapper), "ipopt"), wrapper(typeid(UnoWrapper), "ipopt")},
      {3, wrapper(typeid(UnoWrapper), "filtersqp"), wrapper(typeid(UnoWrapper), "filtersqp")},
      {4, wrapper(typeid(NPSOLWrapper)), incompatible("NPSOL not usable with 2nd order integrator")},
      {5, incompatible("filterSQP not usable with 1st order integrator"), wrapper(typeid(FilterSQPWrapper))},
      {6, wrapper(typeid(FinalIntegration)), wrapper(typeid(FinalIntegration))},
      {7, wrapper(typeid(KnitroWrapper)), incompatible("Knitro adapter not usable with 2nd order integrator")},
      {8, wrapper(typeid(SlsqpWrapper)), incompatible("SLSQP not usable with 2nd order integrator")},
      {9, unknown(9), unknown(9)},
      {-1, unknown(-1), unknown(-1)},
  };
  // SNOPT and NPSOL keep files in the working directory; their stand-ins sit beside libRuvo.
  optest::Workplace workplace;
  OptimizerFactory factory;
  for (Row const& row : table) {
    FactoryInput::OptimizerInput input;
    input.type = row.type;
    // Options each wrapper accepts (FilterSQP refuses unknown names).
    if (row.type == 1) {
      input.optimizerOptions = {{"print_level", "0"}};
    } else if (row.type == 5) {
      input.optimizerOptions = {{"iprint", "0"}};
    }
    const auto first = std::make_shared<MarkedProblem>();
    expectOutcome([&] { return factory.createFirstOrderOptimizer(input, first); }, row.first, 1.0,
                  "type " + std::to_string(row.type) + ", first order");
    const auto second = std::make_shared<MarkedSecondOrderProblem>();
    expectOutcome([&] { return factory.createSecondOrderOptimizer(input, second); }, row.second, 2.0,
                  "type " + std::to_string(row.type) + ", second order");
  }
  // The Knitro and Uno wrappers are made although they cannot solve.
  FactoryInput::OptimizerInput knitro;
  knitro.type = 7;
  EXPECT_THROW(factory.createFirstOrderOptimizer(knitro, std::make_shared<MarkedProblem>())->solve(), std::runtime_error);
}

TEST(OptimizerFactory, SingleStageProblemFromRecordsReachesTheClosedFormOptimum)
{
  const Optimum closed = closedFormOptimum();
  // The bound on x(1) matters, the bounds on u do not.
  ASSERT_LT(constraint(closed.unconstrained), XMIN - 0.1);
  ASSERT_GT(closed.lambda, 0.1);
  ASSERT_LT(maxDistance(closed.u, {0.0, 0.0}), UMAX - 1.0);
  EXPECT_NEAR(constraint(closed.u), XMIN, 1e-12);

  const std::string ipoptLibrary = optest::realIpoptLibrary();
  ASSERT_FALSE(ipoptLibrary.empty()) << optest::missingIpopt();
  optest::IpoptLibrary library(ipoptLibrary);
  struct Case
  {
    std::string name;
    int type;
    std::map<std::string, std::string> options;
  };
  const std::vector<Case> cases = {{"SLSQP", 8, {{"print_level", "1"}}},
                                   {"Ipopt", 1, {{"print_level", "0"}, {"sb", "yes"}, {"tol", "1e-10"}}}};
  for (Case const& c : cases) {
    for (bool topForm : {false, true}) {
      const std::string what = c.name + (topForm ? ", top form" : ", single-stage form");
      FactoryInput::OptimizerInput input = quadraticProblem(c.type, topForm);
      input.optimizerOptions = c.options;
      int calls = 0;
      double lastObjective = 0.0;
      std::size_t lastStages = 0;
      input.iterationCallback = [&](double value, std::vector<RuvoOutput::StageOutput> const& stages) {
        ++calls;
        lastObjective = value;
        lastStages = stages.size();
      };
      KeepingLogger log;
      OptimizerFactory factory;
      factory.setLogger(log.logger);
      const std::shared_ptr<GenericOptimizer> optimizer = factory.createGenericOptimizer(input);
      const RuvoOutput::OptimizerOutput out = optimizer->solve();

      EXPECT_EQ(out.resultFlag, Flag::OK) << what;
      EXPECT_LT(maxDistance(out.decVarValues, closed.u), 1e-6) << what;
      // Ipopt relaxes the bound on x(1) by about 1e-8, which moves the objective by lambda times that.
      EXPECT_NEAR(out.objVal, closed.f, c.type == 1 ? 3e-8 : 1e-9) << what;
      ASSERT_EQ(out.lagrangeMultipliers.size(), 1u) << what;
      if (c.type == 1) {
        // Ipopt's sign: grad f + y grad g = 0.
        EXPECT_NEAR(out.lagrangeMultipliers[0], -closed.lambda, 1e-6) << what;
      }
      EXPECT_GT(calls, 1) << what;
      EXPECT_NEAR(lastObjective, out.objVal, 1e-8) << what;
      EXPECT_EQ(lastStages, 1u) << what;
      // The wrapper logs through the factory's logger: the Ipopt banner, the SLSQP evaluations.
      const auto& texts = (c.type == 1 ? log.general : log.optimizer)->texts;
      const std::string expected = c.type == 1 ? "Ipopt 3." : "";
      EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](std::string const& t) {
        return !t.empty() && t.rfind(expected, 0) == 0;
      })) << what;
      EXPECT_GT(log.logger->getRhsCalls(), 0) << what;
      // The stage output is that of the optimum.
      const auto output = optimizer->getOutput();
      ASSERT_EQ(output.size(), 1u) << what;
      EXPECT_NEAR(output[0].integrator.states.at(X).grid.values.back(), XMIN, 1e-7) << what;
    }
  }
}

namespace
{
// The real Ipopt for the solves, and a working directory of their own for the files the wrappers
// keep (the SNOPT, NPSOL and FilterSQP stand-ins sit beside libRuvo).
struct RealIpoptInWorkplace
{
  std::string path = optest::realIpoptLibrary();
  optest::IpoptLibrary library{path};
  optest::Workplace workplace;
};
} // namespace

TEST(OptimizerFactory, FortranWrappersAndSecondOrderIpoptReachTheClosedFormOptimum)
{
  const Optimum closed = closedFormOptimum();
  const RealIpoptInWorkplace ipopt;
  ASSERT_FALSE(ipopt.path.empty()) << optest::missingIpopt();
  struct Case
  {
    std::string name;
    int type;
    Order order;
    std::map<std::string, std::string> options;
  };
  const std::vector<Case> cases = {
      {"SNOPT", 0, Order::FIRST_FORWARD, {}},
      {"NPSOL", 4, Order::FIRST_FORWARD, {}},
      {"FilterSQP", 5, Order::SECOND_REVERSE, {}},
      {"Ipopt, exact Hessian", 1, Order::SECOND_REVERSE, {{"print_level", "0"}, {"sb", "yes"}, {"tol", "1e-10"}}},
  };
  for (Case const& c : cases) {
    for (bool topForm : {false, true}) {
      const std::string what = c.name + (topForm ? ", top form" : ", single-stage form");
      FactoryInput::OptimizerInput input = quadraticProblem(c.type, topForm);
      input.integratorInput.order = c.order;
      input.optimizerOptions = c.options;
      int calls = 0;
      input.iterationCallback = [&](double, std::vector<RuvoOutput::StageOutput> const&) { ++calls; };
      OptimizerFactory factory;
      factory.setLogger(std::make_shared<Logger>());
      const std::shared_ptr<GenericOptimizer> optimizer = factory.createGenericOptimizer(input);
      const RuvoOutput::OptimizerOutput out = optimizer->solve();

      EXPECT_EQ(out.resultFlag, Flag::OK) << what;
      EXPECT_LT(maxDistance(out.decVarValues, closed.u), 1e-6) << what;
      EXPECT_NEAR(out.objVal, closed.f, 3e-8) << what;
      ASSERT_EQ(out.lagrangeMultipliers.size(), 1u) << what;
      // Ipopt's sign for every solver: grad f + y grad g = 0.
      EXPECT_NEAR(out.lagrangeMultipliers[0], -closed.lambda, 1e-5) << what;
      EXPECT_GT(calls, 1) << what << ": the input's callback runs on the problem";
      const auto output = optimizer->getOutput();
      ASSERT_EQ(output.size(), 1u) << what;
      EXPECT_NEAR(output[0].integrator.states.at(X).grid.values.back(), XMIN, 1e-7) << what;
    }
  }
}

namespace
{
// A problem that is not quadratic: k becomes a decision variable too, so that x' = u - k x couples
// the decision variables, and u has four values.
FactoryInput::OptimizerInput bilinearProblem(Order order, bool topForm)
{
  FactoryInput::OptimizerInput input = quadraticProblem(1, topForm);
  StageInput& stage = topForm ? input.integratorInput.metaDataInput.stages.at(0) : input.integratorInput.metaDataInput;
  ParameterInput u = controlInput(U, 2, gridInput(PWC, {0.0, 0.25, 0.5, 0.75, 1.0}, {0.5, 0.5, 0.5, 0.5}, 1.0));
  u.lowerBound = UMIN;
  u.upperBound = UMAX;
  ParameterInput k = invariantInput(K, 2, 1.0, 1.0);
  k.lowerBound = 0.5;
  k.upperBound = 1.5;
  stage.controls = {u, k};
  input.integratorInput.order = order;
  return input;
}

// Scaling values (lower, upper) for the first control of every stage, its second parameter
// (only where it has one) and every stage's objective and constraints; {} leaves them unscaled.
using ScalingPair = std::pair<std::optional<double>, std::optional<double>>;
FactoryInput::OptimizerInput scaled(FactoryInput::OptimizerInput input, ScalingPair control, ScalingPair parameter,
                                    ScalingPair rows)
{
  for (StageInput& stage : input.integratorInput.metaDataInput.stages) {
    std::tie(stage.controls.at(0).lowerScaling, stage.controls.at(0).upperScaling) = control;
    if (stage.controls.size() > 1) {
      std::tie(stage.controls[1].lowerScaling, stage.controls[1].upperScaling) = parameter;
    }
  }
  for (auto& stage : input.optimizerMetaDataInput.stages) {
    std::tie(stage.objective.lowerScaling, stage.objective.upperScaling) = rows;
    for (auto& c : stage.constraints) {
      std::tie(c.lowerScaling, c.upperScaling) = rows;
    }
  }
  return input;
}

// The same over two stages of half the time each, joined by multiple shooting: the second stage
// starts from initial values of its own, which the shooting constraints tie to the first stage's
// end; the objective is the second stage's y at its end, and x(1) >= 0.5 holds there.
FactoryInput::OptimizerInput shootingProblem(Order order)
{
  auto stage = [](bool ownInitials) {
    ParameterInput u = controlInput(U, 2, gridInput(PWC, {0.0, 0.5, 1.0}, {0.5, 0.5}, 0.5));
    u.lowerBound = UMIN;
    u.upperBound = UMAX;
    ParameterInput k = invariantInput(K, 2, 1.0, 0.5);
    k.lowerBound = 0.5;
    k.upperBound = 1.5;
    std::vector<ParameterInput> initials;
    if (ownInitials) {
      initials = {initialInput(X, 2, 1.0), initialInput(Y, 2, 0.0), initialInput(Z, 2, 0.0)};
    }
    return stageInput(stest::kelm("opt_three_states"), {u, k}, initials, durationInput(0.5, 0));
  };
  FactoryInput::OptimizerInput input;
  input.type = 1;
  StageInput top;
  top.stages = {stage(false), stage(true)};
  FactoryInput::MappingInput shooting;
  shooting.type = FactoryInput::MappingInput::MULTIPLE_SHOOTING;
  top.mappings = {shooting};
  input.integratorInput = zoltInput(top);
  input.integratorInput.order = order;
  FactoryInput::OptimizerMetaDataInput first;
  first.objective = constraintInput(ENDPOINT, Y, 0.0);
  input.optimizerMetaDataInput.stages = {first, quadraticObjectives()};
  input.optimizerMetaDataInput.treatObjective = {false, true};
  for (unsigned state : {X, Y, Z}) {
    input.optimizerMetaDataInput.constraints.push_back(constraintInput(MULTIPLE_SHOOTING, state, 1.0, 0.0, 0.0));
  }
  input.optimizerMetaDataInput.hasTotalEndTimeConstraint = false;
  return input;
}

} // namespace

TEST(OptimizerFactory, ExactHessianReachesTheLimitedMemoryOptimumInFewerIterations)
{
  const RealIpoptInWorkplace ipopt;
  ASSERT_FALSE(ipopt.path.empty()) << optest::missingIpopt();
  struct Form
  {
    std::string name;
    std::function<FactoryInput::OptimizerInput(Order)> problem;
    std::size_t numDecVars;
    std::size_t numConstraints;
  };
  const std::vector<Form> forms = {
      {"single-stage form", [](Order o) { return bilinearProblem(o, false); }, 5, 1},
      {"top form", [](Order o) { return bilinearProblem(o, true); }, 5, 1},
      {"two stages, multiple shooting", shootingProblem, 9, 4},
  };
  for (Form const& f : forms) {
    const std::string& form = f.name;
    struct Run
    {
      RuvoOutput::OptimizerOutput out;
      int iterations;
    };
    auto run = [&](Order order) {
      FactoryInput::OptimizerInput input = f.problem(order);
      input.optimizerOptions = {{"print_level", "0"}, {"sb", "yes"}, {"tol", "1e-10"},
                                {"output_file", "ipopt.out"}, {"file_print_level", "5"}};
      OptimizerFactory factory;
      factory.setLogger(std::make_shared<Logger>());
      const std::shared_ptr<GenericOptimizer> optimizer = factory.createGenericOptimizer(input);
      Run r{optimizer->solve(), 0};
      r.iterations = optest::readIpoptOutputFile("ipopt.out").iterations;
      return r;
    };
    const Run limited = run(Order::FIRST_FORWARD);
    const Run exact = run(Order::SECOND_REVERSE);
    ASSERT_EQ(limited.out.resultFlag, Flag::OK) << form;
    ASSERT_EQ(exact.out.resultFlag, Flag::OK) << form;
    ASSERT_EQ(exact.out.decVarValues.size(), f.numDecVars) << form;
    EXPECT_LT(maxDistance(exact.out.decVarValues, limited.out.decVarValues), 1e-6) << form;
    EXPECT_NEAR(exact.out.objVal, limited.out.objVal, 1e-9) << form;
    // The end constraint is active at the optimum.
    ASSERT_EQ(exact.out.lagrangeMultipliers.size(), f.numConstraints) << form;
    EXPECT_LT(maxDistance(exact.out.lagrangeMultipliers, limited.out.lagrangeMultipliers), 1e-5) << form;
    EXPECT_GT(std::fabs(exact.out.lagrangeMultipliers[0]), 0.01) << form;
    ASSERT_GT(exact.iterations, 0) << form;
    EXPECT_LT(exact.iterations, limited.iterations) << form;
    std::cout << form << ": exact Hessian " << exact.iterations << " iterations, objective " << std::setprecision(12)
              << exact.out.objVal << "; limited memory " << limited.iterations << " iterations, objective "
              << limited.out.objVal << "; decision variables";
    for (double v : exact.out.decVarValues) {
      std::cout << " " << v;
    }
    std::cout << "\n";
  }
}

TEST(OptimizerFactory, IpoptsDerivativeCheckerAcceptsTheExactHessian)
{
  const RealIpoptInWorkplace ipopt;
  ASSERT_FALSE(ipopt.path.empty()) << optest::missingIpopt();
  struct Case
  {
    std::string name;
    FactoryInput::OptimizerInput input;
    bool minimize;
  };
  const std::vector<Case> cases = {
      {"minimize", bilinearProblem(Order::SECOND_REVERSE, false), true},
      {"maximize", bilinearProblem(Order::SECOND_REVERSE, false), false},
      {"top form", bilinearProblem(Order::SECOND_REVERSE, true), true},
      {"two stages, multiple shooting", shootingProblem(Order::SECOND_REVERSE), true},
      {"scaled control", scaled(bilinearProblem(Order::SECOND_REVERSE, true), {-1.0, 3.0}, {}, {}), true},
      {"scaled time-invariant parameter", scaled(bilinearProblem(Order::SECOND_REVERSE, true), {}, {std::nullopt, 0.25}, {}), true},
      {"scaled constraint and objective", scaled(bilinearProblem(Order::SECOND_REVERSE, true), {}, {}, {0.5, 4.0}), true},
      {"everything scaled, maximize", scaled(bilinearProblem(Order::SECOND_REVERSE, true), {-1.0, 3.0}, {2.0, 7.0}, {0.5, 4.0}), false},
      {"two stages, scaled", scaled(shootingProblem(Order::SECOND_REVERSE), {0.0, 2.0}, {}, {-3.0, 5.0}), true},
  };
  // Ipopt compares the Hessian entries with differences of the gradients; exact zeros against
  // difference noise of about 1e-8 stay far below the tolerance, a missing factor or sign does not.
  for (Case const& c : cases) {
    FactoryInput::OptimizerInput input = c.input;
    input.minimize = c.minimize;
    input.optimizerOptions = {{"print_level", "0"},
                              {"sb", "yes"},
                              {"output_file", "check.out"},
                              {"file_print_level", "5"},
                              {"derivative_test", "second-order"},
                              {"derivative_test_perturbation", "1e-6"},
                              {"derivative_test_tol", "1e-2"},
                              {"max_iter", "3"}};
    OptimizerFactory factory;
    factory.setLogger(std::make_shared<Logger>());
    factory.createGenericOptimizer(input)->solve();
    const std::string text = optest::readText("check.out");
    EXPECT_NE(text.find("Starting derivative checker for second derivatives"), std::string::npos) << c.name;
    EXPECT_NE(text.find("No errors detected by derivative checker."), std::string::npos) << c.name << "\n" << text;
  }
}

TEST(OptimizerFactory, TheFinalIntegrationRecordsThePlotGrid)
{
  const std::vector<double> start = {0.5, 0.5};
  for (bool topForm : {false, true}) {
    FactoryInput::OptimizerInput input = quadraticProblem(6, topForm);
    OptimizerFactory factory;
    factory.setLogger(std::make_shared<Logger>());
    const std::shared_ptr<GenericOptimizer> finalIntegration = factory.createGenericOptimizer(input);
    const RuvoOutput::OptimizerOutput out = finalIntegration->solve();
    EXPECT_NEAR(out.objVal, objective(start), 1e-9) << topForm;
    EXPECT_EQ(out.decVarValues, start) << topForm;
    const auto withPlotGrid = finalIntegration->getOutput().at(0).integrator.states.at(X).grid;

    // The same problem for an optimizer records the problem grid only.
    input.type = 8;
    IntegratorMetaDataFactory stageFactory;
    IntegratorFactory integrators;
    OptimizerMetaDataFactory metaData;
    const std::shared_ptr<FirstOrderOptimizationProblem> problem =
        factory.createFirstOrderOptimizationProblem(input, stageFactory, integrators, metaData);
    double value = 0.0;
    ASSERT_EQ(problem->getNonLinObjValue(value), GenericIntegrator::SUCCESS);
    EXPECT_NEAR(value, objective(start), 1e-9);
    const auto withoutPlotGrid = problem->getOutput().at(0).integrator.states.at(X).grid;

    EXPECT_GE(withPlotGrid.timePoints.size(), 21u) << topForm;
    EXPECT_LT(withoutPlotGrid.timePoints.size(), withPlotGrid.timePoints.size()) << topForm;
    ASSERT_EQ(withPlotGrid.values.size(), withPlotGrid.timePoints.size());
    for (std::size_t i = 0; i < withPlotGrid.timePoints.size(); ++i) {
      EXPECT_NEAR(withPlotGrid.values[i], closedX(start, withPlotGrid.timePoints[i]), 1e-8)
          << "t = " << withPlotGrid.timePoints[i];
    }
  }
}

TEST(OptimizerFactory, ChainProblemFromRecordsIsTheHandBuiltChain)
{
  StageSpec a;
  a.constraints = {{X, 0.0}, {X, 0.25}, {X, 0.5}, {X, 1.0}};
  a.parameterPenalty = true;
  StageSpec b = a;
  b.u = {0.3, 0.8};
  b.duration = 0.8;
  b.parameterPenalty = false;
  for (bool minimize : {true, false}) {
    otest::MultiStageProblem hand({a, b}, true);
    const ChainRecords records = threeStateChain({a, b}, true, true);
    FactoryInput::OptimizerInput input;
    input.type = 8;
    input.minimize = minimize;
    input.integratorInput = zoltInput(records.integrator);
    input.optimizerMetaDataInput = records.optimizer;
    OptimizerFactory factory;
    factory.setLogger(std::make_shared<Logger>());
    IntegratorMetaDataFactory stageFactory;
    IntegratorFactory integrators;
    OptimizerMetaDataFactory metaData;
    const std::shared_ptr<FirstOrderOptimizationProblem> problem =
        factory.createFirstOrderOptimizationProblem(input, stageFactory, integrators, metaData);
    EXPECT_EQ(stageFactory.getProblemGrid().size(), 2u) << "the stages were built by the given factory";

    const NlpPoint byHand = nlpPoint(*hand.opt, *hand.zolt);
    OptimizerProblemDimensions const& dim = problem->getOptProbDim();
    ASSERT_EQ(dim.numDecVars, hand.dim().numDecVars);
    ASSERT_EQ(dim.numNonLinConstraints, hand.dim().numNonLinConstraints);
    const double sign = minimize ? 1.0 : -1.0;
    utils::Array<double> values(dim.numNonLinConstraints, 0.0);
    ASSERT_EQ(problem->getNonLinConstraintValues(values), GenericIntegrator::SUCCESS);
    double value = 0.0;
    problem->getNonLinObjValue(value);
    utils::Array<double> gradient(dim.numDecVars, 0.0);
    problem->getNonLinObjDerivative(gradient);
    auto jacobian = otest::copyOf(*dim.nonLinJacDecVarStructure);
    problem->getNonLinConstraintDerivativesDecVar(jacobian);
    const auto dense = otest::dense(*jacobian);
    for (unsigned i = 0; i < dim.numNonLinConstraints; ++i) {
      EXPECT_NEAR(values.data[i], byHand.values[i], 1e-12) << i;
      for (unsigned j = 0; j < dim.numDecVars; ++j) {
        EXPECT_NEAR(dense[i][j], byHand.jacobian[i][j], 1e-12) << i << " " << j;
      }
    }
    // A maximization is the minimization of the negated objective.
    EXPECT_NEAR(value, sign * byHand.values[dim.numNonLinConstraints], 1e-12);
    for (unsigned j = 0; j < dim.numDecVars; ++j) {
      EXPECT_NEAR(gradient.data[j], sign * byHand.gradient[j], 1e-12) << j;
    }
    EXPECT_GT(std::fabs(byHand.gradient.at(0)), 1e-3);
  }
}

TEST(OptimizerFactory, FailedBuildsLeaveNothingBehind)
{
  struct Case
  {
    std::string name;
    int optimizerType;
    int integratorType;
    Order order;
    std::function<void(std::function<void()> const&)> expectFailure;
  };
  auto text = [](std::string expected) {
    return [expected](std::function<void()> const& f) {
      try {
        f();
        ADD_FAILURE() << "nothing thrown";
      } catch (std::exception const& e) {
        EXPECT_EQ(e.what(), expected);
      }
    };
  };
  const std::vector<Case> cases = {
      {"FILTER_SQP, first order", 5, 0, Order::FIRST_FORWARD,
       text("filterSQP not usable with 1st order integrator")},
      {"SNOPT, second order", 0, 0, Order::SECOND_REVERSE, text("SNOPT not usable with 2nd order integrator")},
      {"NPSOL, second order", 4, 0, Order::SECOND_REVERSE, text("NPSOL not usable with 2nd order integrator")},
      {"unknown optimizer", 11, 0, Order::FIRST_FORWARD, text(unknown(11).text)},
      {"LIMEX", 8, 1, Order::FIRST_FORWARD,
       text("No integrator exists for the integrator type 1: the optimization needs ZOLT (0) or IDAS (2); LIMEX (1) is "
            "not available.")},
      {"IDAS, second order", 1, 2, Order::SECOND_REVERSE, text("SECOND_REVERSE requires ZOLT.")},
      // The whole second-order chain is built before the wrapper is refused.
      {"SLSQP, second order", 8, 0, Order::SECOND_REVERSE, text("SLSQP not usable with 2nd order integrator")},
      {"Knitro, second order", 7, 0, Order::SECOND_REVERSE,
       text("Knitro adapter not usable with 2nd order integrator")},
  };
  for (Case const& c : cases) {
    for (bool topForm : {false, true}) {
      FactoryInput::OptimizerInput input = quadraticProblem(c.optimizerType, topForm);
      input.integratorInput.type = c.integratorType;
      input.integratorInput.order = c.order;
      // Only the records hold the model; whatever the build made and lost would hold it too.
      std::shared_ptr<GenericEso> const& eso =
          topForm ? input.integratorInput.metaDataInput.stages.at(0).esoPtr : input.integratorInput.metaDataInput.esoPtr;
      const long held = eso.use_count();
      OptimizerFactory factory;
      factory.setLogger(std::make_shared<Logger>());
      SCOPED_TRACE(c.name + (topForm ? ", top form" : ""));
      c.expectFailure([&] { factory.createGenericOptimizer(input); });
      EXPECT_EQ(eso.use_count(), held);
    }
  }
  // A built optimizer holds the model until it goes.
  FactoryInput::OptimizerInput input = quadraticProblem(8, false);
  const long held = input.integratorInput.metaDataInput.esoPtr.use_count();
  std::unique_ptr<GenericOptimizer> optimizer = OptimizerFactory().createGenericOptimizer(input);
  EXPECT_GT(input.integratorInput.metaDataInput.esoPtr.use_count(), held);
  optimizer.reset();
  EXPECT_EQ(input.integratorInput.metaDataInput.esoPtr.use_count(), held);
}
