// Whole stages integrated by the IDAS integrator over compiled models and FMUs: states and
// sensitivities against closed forms and against the Zolt integrator, dense against sparse
// Newton systems, roots of switching functions, failing initial values, exceptions thrown inside
// the IDAS callbacks, and the settings IDAS receives (recorded by interposed IDAS functions,
// IdasRecorder.cpp).
#include <gtest/gtest.h>
#include <idas/idas.h>
#include <nvector/nvector_serial.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "IdasRecorder.hpp"
#include "IntegratorTestSupport.hpp"
#include "fixtures/fmus/BrusselatorFixture.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/ForwardIntegratorIdas.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "integrators/SundialsCompat.hpp"
#include "model/FMIGenericEso.hpp"
#include "stage_metadata/IntegratorMultiStageMetaData.hpp"
#include "stage_metadata/Mapping.hpp"

namespace forward_integrator_idas_test {

using namespace itest;

namespace {

ForwardIntegratorIdas::IdasOptions idasOptions(double tolerance, int method = 2)
{
  ForwardIntegratorIdas::IdasOptions o;
  o.relativeTolerance = tolerance;
  o.absoluteTolerance = tolerance;
  o.sensitivityMethod = method;
  return o;
}

std::shared_ptr<DaeInitialization> noInitialization() { return std::make_shared<NoDaeInitialization>(); }

// A stage of one model with one piecewise-constant control (the given values on equal
// intervals), an optional initial value with a sensitivity and a duration.
std::shared_ptr<RecordingStage> controlledStage(std::shared_ptr<GenericEso> const& eso, unsigned controlIndex,
                                                std::vector<double> const& values, double duration,
                                                std::vector<InitialValueParameter::Ptr> initials = {},
                                                std::vector<double> stageGrid = {})
{
  std::vector<double> points;
  for (std::size_t k = 0; k <= values.size(); ++k) {
    points.push_back(static_cast<double>(k) / static_cast<double>(values.size()));
  }
  Control c = makeControl(controlIndex, {makeGrid(points, PIECEWISE_CONSTANT, values, duration)});
  return std::make_shared<RecordingStage>(eso, std::vector<Control>{c}, initials,
                                          std::make_shared<DurationParameter>(duration), stageGrid);
}

template <class P>
std::size_t positionOf(std::vector<Parameter::Ptr> const& parameters)
{
  for (std::size_t k = 0; k < parameters.size(); ++k) {
    if (std::dynamic_pointer_cast<P>(parameters[k])) {
      return k;
    }
  }
  ADD_FAILURE() << "no parameter of the kind asked for";
  return 0;
}

// Records every step call: time before and after, result, or the exception it raised.
class ProbeIdas : public ForwardIntegratorIdas
{
public:
  using ForwardIntegratorIdas::ForwardIntegratorIdas;
  struct Call
  {
    double start;
    double reached;
    int result;
    std::vector<double> states;
    std::string error;
  };
  std::vector<Call> calls;

  SolveStepResult solveStep(double& t, double endTime, utils::Array<double>& x, utils::Array<double>& s) override
  {
    Call call{t, t, -1, {}, {}};
    try {
      call.result = ForwardIntegratorIdas::solveStep(t, endTime, x, s);
    } catch (std::exception const& e) {
      call.error = e.what();
      calls.push_back(call);
      throw;
    }
    call.reached = t;
    call.states.assign(x.data, x.data + x.size);
    calls.push_back(call);
    return static_cast<SolveStepResult>(call.result);
  }
};

} // namespace

TEST(ForwardIntegratorIdas, DecayStatesAndSensitivitiesMatchTheClosedForm)
{
  // x' = -p x, x(0) = x0 = 1 over a stage of duration T = 1: x = e^(-p t), dx/dx0 = e^(-p t),
  // dx/dp = -t e^(-p t), dx/dT = -p t e^(-p t).
  for (double p : {0.5, 2.0}) {
    for (int method : {1, 2}) {
      auto stage = controlledStage(kelm("decay"), 1, {p}, 1.0, {userInitial(0, 1.0, true)}, {0.25, 0.5, 0.75});
      IdasRecorder recorder;
      CapturingLogger log;
      ForwardIntegratorIdas idas(stage, true, noInitialization(), idasOptions(1e-10, method));
      idas.setLogger(log.logger);
      ASSERT_EQ(idas.solve(), GenericIntegrator::SUCCESS) << log.all();
      EXPECT_EQ(log.all(), "....\n");

      std::vector<double> const& times = stage->getGlobalGrid();
      const auto states = lastPerPoint(*stage, stage->states);
      const auto sens = lastPerPoint(*stage, stage->sensitivities);
      const auto& parameters = stage->sensitivities.back().parameters;
      ASSERT_EQ(parameters.size(), 3u);
      const std::size_t x0 = positionOf<InitialValueParameter>(parameters);
      const std::size_t k = positionOf<ControlParameter>(parameters);
      const std::size_t T = positionOf<DurationParameter>(parameters);
      ASSERT_EQ(times.size(), 5u);
      double stateError = 0.0;
      double sensitivityError = 0.0;
      for (std::size_t i = 1; i < times.size(); ++i) {
        const double t = times[i];
        const double x = std::exp(-p * t);
        ASSERT_EQ(states[i].size(), 1u);
        ASSERT_EQ(sens[i].size(), 3u);
        EXPECT_NEAR(states[i][0], x, 1e-8) << "p " << p << " t " << t;
        EXPECT_NEAR(sens[i][x0], x, 1e-7) << "p " << p << " t " << t;
        EXPECT_NEAR(sens[i][k], -t * x, 1e-7) << "p " << p << " t " << t;
        EXPECT_NEAR(sens[i][T], -p * t * x, 1e-7) << "p " << p << " t " << t;
        stateError = std::max(stateError, std::fabs(states[i][0] - x));
        sensitivityError = std::max({sensitivityError, std::fabs(sens[i][x0] - x), std::fabs(sens[i][k] + t * x),
                                     std::fabs(sens[i][T] + p * t * x)});
      }
      std::printf("[ closed form ] decay p %.1f method %d tol 1e-10: states %.2e, sensitivities %.2e\n", p, method,
                  stateError, sensitivityError);
      // The sensitivity settings IDAS received.
      ASSERT_EQ(recorder.sensitivities.size(), 4u); // one instance per grid step
      for (auto const& setup : recorder.sensitivities) {
        EXPECT_EQ(setup.count, 3);
        EXPECT_EQ(setup.method, method);
        EXPECT_EQ(setup.relativeTolerance, 1e-10);
        EXPECT_EQ(setup.absoluteTolerances, std::vector<double>(3, 1e-10));
        // The limit belongs to the staggered corrector; the simultaneous one has none of its own.
        EXPECT_EQ(setup.maxNonlinearIterations, method == 2 ? 30 : 0);
        EXPECT_EQ(setup.errorControl, 0);
      }
      EXPECT_EQ(recorder.created, 4);
      EXPECT_EQ(recorder.freed, 4);
    }
  }
}

TEST(ForwardIntegratorIdas, EveryStepStartsAnInstanceWithTheOptionsAndConsistentInitialValues)
{
  auto stage = controlledStage(kelm("decay"), 1, {2.0, 1.0}, 1.0);
  IdasRecorder recorder;
  ForwardIntegratorIdas::IdasOptions options = idasOptions(1e-7);
  options.relativeTolerance = 3e-7;
  options.maxNumSteps = 1234;
  options.maxNumStepsIC = 17;
  ForwardIntegratorIdas idas(stage, false, noInitialization(), options);
  idas.setLogger(CapturingLogger().logger);
  ASSERT_EQ(idas.solve(), GenericIntegrator::SUCCESS);
  // One integration interval of two grid steps; no sensitivities, no root functions.
  EXPECT_EQ(recorder.relativeTolerances, std::vector<double>(2, 3e-7));
  EXPECT_EQ(recorder.absoluteTolerances, std::vector<double>(2, 1e-7));
  EXPECT_EQ(recorder.maxNumSteps, std::vector<long>(2, 1234));
  EXPECT_EQ(recorder.maxNumStepsIC, std::vector<int>(2, 17));
  EXPECT_EQ(recorder.initialConditionOptions, std::vector<int>(2, IDA_YA_YDP_INIT));
  EXPECT_EQ(recorder.initialConditionTimes, (std::vector<double>{0.5, 1.0}));
  EXPECT_TRUE(recorder.sensitivities.empty());
  EXPECT_TRUE(recorder.rootFunctions.empty());
  EXPECT_EQ(recorder.created, 2);
  EXPECT_EQ(recorder.freed, 2);
  // x = e^(-2 * 0.5) e^(-1 * 0.5) at the stage end.
  EXPECT_NEAR(stage->states.back().values[0], std::exp(-1.5), 1e-6);
}

TEST(ForwardIntegratorIdas, SensitivityBuffersStayUntouchedWithoutSensitivities)
{
  struct Case
  {
    bool computeSensitivities;
    bool parametersWithSensitivity;
  };
  for (Case const& c : {Case{false, true}, Case{true, false}}) {
    // Without sensitivity parameters: no controls (k = 2 stays the model's) and a duration
    // without sensitivity.
    auto duration = std::make_shared<DurationParameter>(1.0);
    duration->setWithSensitivity(c.parametersWithSensitivity);
    std::vector<Control> controls;
    if (c.parametersWithSensitivity) {
      controls.push_back(makeControl(1, {makeGrid({0.0, 1.0}, PIECEWISE_CONSTANT, {2.0}, 1.0)}));
    }
    auto stage = std::make_shared<RecordingStage>(kelm("decay"), controls, std::vector<InitialValueParameter::Ptr>{},
                                                  duration, std::vector<double>{0.5});
    IdasRecorder recorder;
    ForwardIntegratorIdas idas(stage, c.computeSensitivities, noInitialization(), idasOptions(1e-8));
    idas.setLogger(CapturingLogger().logger);
    ASSERT_EQ(idas.solve(), GenericIntegrator::SUCCESS);
    EXPECT_TRUE(recorder.sensitivities.empty());
    EXPECT_EQ(stage->sensitivities.back().parameters.empty(), !c.parametersWithSensitivity);
    for (auto const& point : stage->sensitivities) {
      if (point.timeIndex > 0) {
        EXPECT_TRUE(std::all_of(point.values.begin(), point.values.end(), [](double v) { return v == 0.0; }))
            << c.computeSensitivities;
      }
    }
    EXPECT_NEAR(stage->states.back().values[0], std::exp(-2.0), 1e-6);
  }
}

TEST(ForwardIntegratorIdas, RootOfTheSwitchingFunctionEndsTheStepAtLn2OverP)
{
  for (double p : {2.0, 3.0}) {
    auto stage = controlledStage(kelm("decay_root"), 1, {p}, 1.0);
    IdasRecorder recorder;
    CapturingLogger log;
    ProbeIdas idas(stage, false, noInitialization(), idasOptions(1e-10));
    idas.setLogger(log.logger);
    ASSERT_EQ(idas.solve(), GenericIntegrator::SUCCESS) << log.all();
    ASSERT_EQ(idas.calls.size(), 2u);
    EXPECT_EQ(idas.calls[0].result, 2);
    EXPECT_NEAR(idas.calls[0].reached, std::log(2.0) / p, 1e-9);
    EXPECT_NEAR(idas.calls[0].states[0], 0.5, 1e-9);
    // The second call resumes at the root and reaches the end of the step.
    EXPECT_EQ(idas.calls[1].start, idas.calls[0].reached);
    EXPECT_EQ(idas.calls[1].result, 0);
    EXPECT_EQ(idas.calls[1].reached, 1.0);
    EXPECT_NEAR(idas.calls[1].states[0], std::exp(-p), 1e-8);
    EXPECT_EQ(recorder.rootFunctions, std::vector<int>(2, 1));
    EXPECT_EQ(log.all(), ".A ROOT WAS FOUND!!!\n.\n");
    ASSERT_EQ(stage->roots.size(), 1u);
    EXPECT_NEAR(stage->roots[0], std::log(2.0) / p, 1e-9);
  }
}

TEST(ForwardIntegratorIdas, SwitchingFunctionsSeeTheDerivativesOfTheDifferentialStates)
{
  // s = x' + 1 with x the second state (the first is algebraic): x' = -k x crosses -1 where
  // x = 1 / k, at t = ln k / k. Handing the model the first entries of y' would pass the
  // algebraic state's and find no root.
  const double k = 4.0;
  auto stage = controlledStage(kelm("derivative_root"), 2, {k}, 1.0);
  ProbeIdas idas(stage, false, noInitialization(), idasOptions(1e-10));
  idas.setLogger(CapturingLogger().logger);
  ASSERT_EQ(idas.solve(), GenericIntegrator::SUCCESS);
  ASSERT_GE(idas.calls.size(), 2u);
  EXPECT_EQ(idas.calls[0].result, 2);
  EXPECT_NEAR(idas.calls[0].reached, std::log(k) / k, 1e-8);
  EXPECT_NEAR(idas.calls[0].states[0], 2.0, 1e-12); // the algebraic state, made consistent
  EXPECT_NEAR(idas.calls[0].states[1], 1.0 / k, 1e-8);
  // Each call resumes where the one before stopped; the last reaches the end of the stage.
  for (std::size_t i = 1; i < idas.calls.size(); ++i) {
    EXPECT_EQ(idas.calls[i].start, idas.calls[i - 1].reached);
  }
  EXPECT_EQ(idas.calls.back().result, 0);
  EXPECT_EQ(idas.calls.back().reached, 1.0);
  EXPECT_NEAR(idas.calls.back().states[1], std::exp(-k), 1e-8);
}

TEST(ForwardIntegratorIdas, InitialValueFailureReturnsOneWithTUnchanged)
{
  // y^2 + 1 = 0 has no solution: IDAS cannot compute consistent initial values, and the log says
  // so by IDAS's own flag before the failed interval.
  auto stage = controlledStage(kelm("no_consistent_start"), 2, {1.0}, 1.0);
  IdasRecorder recorder;
  CapturingLogger log;
  ProbeIdas idas(stage, true, noInitialization(), idasOptions(1e-8));
  idas.setLogger(log.logger);
  EXPECT_EQ(idas.solve(), GenericIntegrator::FAILURE);
  ASSERT_EQ(idas.calls.size(), 1u);
  EXPECT_EQ(idas.calls[0].result, 1);
  EXPECT_EQ(idas.calls[0].reached, 0.0);
  EXPECT_EQ(idas.calls[0].states, std::vector<double>(2, 0.0)); // the buffer as the loop gave it
  EXPECT_TRUE(stage->states.empty());
  EXPECT_EQ(log.channel->texts,
            (std::vector<std::string>{"IDAS: IDACalcIC returned IDA_CONV_FAIL (-4).\n", ".", "Solution step failed!!!\n",
                                      "The integration of stages[0] failed in its control interval 1 of 1 (stage time 0 to 1).\n"}));
  EXPECT_EQ(recorder.created, 1);
  EXPECT_EQ(recorder.freed, 1);
}

namespace {

// A stage whose right-hand side, sensitivity right-hand side or Jacobian throws from a chosen
// call on, over a model whose switching functions can throw too.
class ThrowingEso : public KelmGenericEso
{
public:
  using KelmGenericEso::KelmGenericEso;
  int conditionsThrowFrom = 0; // 0: never
  int conditionCalls = 0;
  int getConditionResiduals(int n, double* residuals) override
  {
    if (conditionsThrowFrom > 0 && ++conditionCalls >= conditionsThrowFrom) {
      throw std::runtime_error("switching functions threw");
    }
    return KelmGenericEso::getConditionResiduals(n, residuals);
  }
};

class ThrowingStage : public RecordingStage
{
public:
  using RecordingStage::RecordingStage;
  std::string where; // "rhs", "sensitivities", "jacobian" or empty
  int from = 0;
  int calls = 0;

  void calculateRhsStates(A const& x, A& rhs) override
  {
    check("rhs");
    RecordingStage::calculateRhsStates(x, rhs);
  }
  void calculateSensitivitiesForward1stOrder(A const& s, A& rhs) override
  {
    check("sensitivities");
    RecordingStage::calculateSensitivitiesForward1stOrder(s, rhs);
  }
  std::shared_ptr<CsCscMatrix> getJacobianFstates() override
  {
    check("jacobian");
    return RecordingStage::getJacobianFstates();
  }

private:
  void check(std::string const& name)
  {
    if (name == where && ++calls >= from) {
      throw std::runtime_error(name + " threw");
    }
  }
};

} // namespace

TEST(ForwardIntegratorIdas, ExceptionsInsideCallbacksReachTheCallerAfterEverythingIsFreed)
{
  struct Case
  {
    std::string where;
    int from;
    std::string message;
  };
  // The right-hand side throws during the initial-value computation (call 1) and during the
  // integration (call 40); the others throw at their first call.
  const std::vector<Case> cases = {
      {"rhs", 1, "rhs threw"},
      {"rhs", 40, "rhs threw"},
      {"sensitivities", 1, "sensitivities threw"},
      {"sensitivities", 25, "sensitivities threw"},
      {"jacobian", 1, "jacobian threw"},
      {"conditions", 5, "switching functions threw"},
  };
  for (Case const& c : cases) {
    auto eso = std::make_shared<ThrowingEso>(kelm_fixtures::modelPath("decay_root"));
    Control k = makeControl(1, {makeGrid({0.0, 1.0}, PIECEWISE_CONSTANT, {2.0}, 1.0)});
    auto stage = std::make_shared<ThrowingStage>(eso, std::vector<Control>{k},
                                                 std::vector<InitialValueParameter::Ptr>{userInitial(0, 1.0, true)},
                                                 std::make_shared<DurationParameter>(1.0), std::vector<double>{});
    if (c.where == "conditions") {
      eso->conditionsThrowFrom = c.from;
    } else {
      stage->where = c.where;
      stage->from = c.from;
    }
    IdasRecorder recorder;
    CapturingLogger log;
    ProbeIdas idas(stage, true, noInitialization(), idasOptions(1e-8));
    idas.setLogger(log.logger);
    EXPECT_EQ(idas.solve(), GenericIntegrator::FAILURE) << c.where;
    ASSERT_EQ(idas.calls.size(), 1u) << c.where;
    EXPECT_EQ(idas.calls[0].error, c.message);
    EXPECT_EQ(log.channel->texts,
              (std::vector<std::string>{c.message, "\n",
                                        "The integration of stages[0] failed in its control interval 1 of 1 (stage time 0 to 1).\n"}))
        << c.where;
    EXPECT_EQ(recorder.created, 1) << c.where;
    EXPECT_EQ(recorder.freed, 1) << c.where;

    // Nothing of the failure stays behind: the same integrator integrates once the model is sound.
    stage->where.clear();
    eso->conditionsThrowFrom = 0;
    idas.calls.clear();
    EXPECT_EQ(idas.solve(), GenericIntegrator::SUCCESS) << c.where;
    EXPECT_NEAR(stage->states.back().values[0], std::exp(-2.0), 1e-6) << c.where;
  }
}

namespace {

// Largest difference |a - b| / (1 + |b|) between the values two integrations recorded at the
// same grid points.
double largestDifference(std::vector<std::vector<double>> const& a, std::vector<std::vector<double>> const& b)
{
  EXPECT_EQ(a.size(), b.size());
  double largest = 0.0;
  for (std::size_t i = 1; i < std::min(a.size(), b.size()); ++i) {
    EXPECT_EQ(a[i].size(), b[i].size()) << "grid point " << i;
    EXPECT_FALSE(a[i].empty()) << "grid point " << i;
    for (std::size_t j = 0; j < std::min(a[i].size(), b[i].size()); ++j) {
      largest = std::max(largest, std::fabs(a[i][j] - b[i][j]) / (1.0 + std::fabs(b[i][j])));
    }
  }
  return largest;
}

ForwardIntegratorZolt::Options zoltOptions(double tolerance)
{
  ForwardIntegratorZolt::Options o;
  o.absoluteTolerance = tolerance;
  o.relativeTolerance = tolerance;
  o.sensitivityStrategy = 2;
  o.daeInterfaceType = 1;
  return o;
}

struct Recorded
{
  std::vector<std::vector<double>> states;
  std::vector<std::vector<double>> sensitivities;
};

Recorded integrate(GenericIntegratorForward& integrator, RecordingStage const& stage)
{
  integrator.setLogger(CapturingLogger().logger);
  EXPECT_EQ(integrator.solve(), GenericIntegrator::SUCCESS);
  return {lastPerPoint(stage, stage.states), lastPerPoint(stage, stage.sensitivities)};
}

} // namespace

TEST(ForwardIntegratorIdas, AgreesWithZoltOnDaesWithAlgebraicEquations)
{
  struct Case
  {
    std::string model;
    unsigned control;
    std::vector<double> values;
    unsigned initialState; // a differential state with an initial-value sensitivity
    double initialValue;
    double duration;
  };
  const std::vector<Case> cases = {
      {"dae", 3, {0.3, 0.8, 0.1, 0.5}, 0, 1.0, 2.0},      // Y = A sin B beside two differential states
      {"alg_chain", 3, {3.0, 1.0, 5.0, 2.0}, 0, 1.0, 2.0}, // y1 = a, y2^3 + y2 = y1 feeding z
      {"tank", 4, {0.25, 0.6, 0.1, 0.4}, 0, 1.0, 3.0},     // q = k h^2 drains the tank
  };
  for (double tolerance : {1e-6, 1e-9}) {
    for (Case const& c : cases) {
      auto stage = controlledStage(kelm(c.model), c.control, c.values, c.duration,
                                   {userInitial(c.initialState, c.initialValue, true)}, {0.1, 0.3, 0.6, 0.9});
      // Sensitivities in the error test of both integrators, so that the tolerance governs them too.
      ForwardIntegratorIdas::IdasOptions options = idasOptions(tolerance);
      options.sensErrorControl = true;
      ForwardIntegratorIdas idas(stage, true, ForwardIntegratorZolt::createDefaultDaeInitialization(), options);
      const Recorded byIdas = integrate(idas, *stage);
      ForwardIntegratorZolt zolt(stage, zoltOptions(tolerance), ForwardIntegratorZolt::createDefaultDaeInitialization(),
                                 true, false);
      const Recorded byZolt = integrate(zolt, *stage);
      const double states = largestDifference(byIdas.states, byZolt.states);
      const double sensitivities = largestDifference(byIdas.sensitivities, byZolt.sensitivities);
      EXPECT_LT(states, 10.0 * tolerance) << c.model << " tolerance " << tolerance;
      EXPECT_LT(sensitivities, 10.0 * tolerance) << c.model << " tolerance " << tolerance;
      std::printf("[ agreement ] %-9s tol %.0e: states %.2e, sensitivities %.2e\n", c.model.c_str(), tolerance, states,
                  sensitivities);
      // The comparison compares something: the solutions move and the sensitivities do not vanish.
      double largestSensitivity = 0.0;
      for (auto const& s : byIdas.sensitivities) {
        for (double v : s) {
          largestSensitivity = std::max(largestSensitivity, std::fabs(v));
        }
      }
      EXPECT_GT(largestSensitivity, 0.05) << c.model;
      double largestChange = 0.0;
      for (std::size_t i = 0; i < stage->initialStates.size(); ++i) {
        largestChange = std::max(largestChange, std::fabs(byIdas.states.back()[i] - stage->initialStates[i]));
      }
      EXPECT_GT(largestChange, 0.02) << c.model;
    }
  }
}

TEST(ForwardIntegratorIdas, NewtonSystemsAreDenseUpToSixteenStatesAndSparseAboveForCompiledModelsAndFmus)
{
  const brusselator_fmu::TestFmu small(4), large(brusselator_fmu::compiledCells);
  struct Case
  {
    std::string name;
    std::shared_ptr<GenericEso> eso;
    bool fmu;
    int matrix;
  };
  const std::vector<Case> cases = {
      {"decay, compiled, 1 state", kelm("decay"), false, SUNMATRIX_DENSE},
      {"Brusselator FMU, 9 states", std::make_shared<FMIGenericEso>(small.path(), 1e-6), true, SUNMATRIX_DENSE},
      {"Brusselator DAE, compiled, 32 states", kelm("stiff_brusselator"), false, SUNMATRIX_SPARSE},
      {"Brusselator, compiled, 25 states", kelm("brusselator_ode"), false, SUNMATRIX_SPARSE},
      {"Brusselator FMU, 25 states", std::make_shared<FMIGenericEso>(large.path(), 1e-6), true, SUNMATRIX_SPARSE},
  };
  for (Case const& c : cases) {
    auto stage = std::make_shared<RecordingStage>(c.eso, std::vector<Control>{}, std::vector<InitialValueParameter::Ptr>{},
                                                  std::make_shared<DurationParameter>(0.2), std::vector<double>{});
    IdasRecorder recorder;
    ForwardIntegratorIdas idas(stage, false,
                               c.fmu ? std::make_shared<FmiDaeInitialization>() : noInitialization(), idasOptions(1e-6));
    idas.setLogger(CapturingLogger().logger);
    ASSERT_EQ(idas.solve(), GenericIntegrator::SUCCESS) << c.name;
    EXPECT_EQ(recorder.linearSolverMatrices, std::vector<int>{c.matrix}) << c.name;
  }
}

TEST(ForwardIntegratorIdas, SparseNewtonSystemsGiveTheDenseResultOnAnFmuAndOnItsCompiledModel)
{
  // The Brusselator on 12 cells (25 states) as an FMU and as a compiled model, the input A a
  // control of two values and the start value of u_0 a parameter, both with sensitivities; each
  // integrated with dense and with sparse (KLU) Newton systems, and the compiled model by Zolt.
  const double tolerance = 1e-8;
  const brusselator_fmu::TestFmu fmu(brusselator_fmu::compiledCells);
  const unsigned inputA = 25;
  auto stageOver = [&](std::shared_ptr<GenericEso> const& eso) {
    return controlledStage(eso, inputA, {1.0, 1.3}, 2.0, {userInitial(0, 1.4, true)}, {0.25, 0.5, 0.75});
  };
  auto byIdas = [&](bool isFmu, ForwardIntegratorIdas::LinearSolver solver) {
    const ForwardIntegratorIdas::LinearSolverScope forced(solver);
    std::shared_ptr<GenericEso> eso = isFmu ? std::shared_ptr<GenericEso>(std::make_shared<FMIGenericEso>(fmu.path(), 1e-6))
                                            : kelm("brusselator_ode");
    auto stage = stageOver(eso);
    ForwardIntegratorIdas::IdasOptions options = idasOptions(tolerance);
    options.sensErrorControl = true;
    ForwardIntegratorIdas idas(stage, true,
                               isFmu ? std::make_shared<FmiDaeInitialization>()
                                     : ForwardIntegratorZolt::createDefaultDaeInitialization(),
                               options);
    return integrate(idas, *stage);
  };
  using Solver = ForwardIntegratorIdas::LinearSolver;
  const Recorded reference = byIdas(false, Solver::Dense);
  auto zoltStage = stageOver(kelm("brusselator_ode"));
  ForwardIntegratorZolt zolt(zoltStage, zoltOptions(tolerance), ForwardIntegratorZolt::createDefaultDaeInitialization(),
                             true, false);
  struct Run
  {
    const char* name;
    Recorded recorded;
  };
  const Run runs[] = {{"compiled, KLU", byIdas(false, Solver::Klu)},
                      {"FMU, dense", byIdas(true, Solver::Dense)},
                      {"FMU, KLU", byIdas(true, Solver::Klu)},
                      {"compiled, Zolt", integrate(zolt, *zoltStage)}};
  for (Run const& run : runs) {
    EXPECT_LT(largestDifference(run.recorded.states, reference.states), 10.0 * tolerance) << run.name;
    EXPECT_LT(largestDifference(run.recorded.sensitivities, reference.sensitivities), 10.0 * tolerance) << run.name;
  }
  // The comparison compares something: the states move between the first grid point after the
  // start and the end, and the sensitivities do not vanish.
  double largestSensitivity = 0.0, largestChange = 0.0;
  for (auto const& point : reference.sensitivities) {
    for (double v : point) largestSensitivity = std::max(largestSensitivity, std::fabs(v));
  }
  ASSERT_EQ(reference.states.size(), 5u);
  ASSERT_EQ(reference.states[1].size(), reference.states.back().size());
  for (std::size_t i = 0; i < reference.states.back().size(); ++i) {
    largestChange = std::max(largestChange, std::fabs(reference.states.back()[i] - reference.states[1][i]));
  }
  EXPECT_GT(largestSensitivity, 0.05);
  EXPECT_GT(largestChange, 0.05);
}

namespace {

// A stage over the stiff Brusselator DAE (bench/zolt_scaling/models/brusselator.cpp on 8 cells,
// 32 states) whose three parameters A, B, alpha are controls constant over the stage, with the
// start value of u_0 as an initial-value parameter; the stage duration has a sensitivity too.
std::shared_ptr<RecordingStage> stiffBrusselatorStage(std::vector<double> const& parameters, double u0,
                                                      double duration)
{
  constexpr unsigned states = 32;
  std::vector<Control> controls;
  for (unsigned k = 0; k < parameters.size(); ++k) {
    controls.push_back(makeControl(states + k, {makeGrid({0.0, 1.0}, PIECEWISE_CONSTANT, {parameters[k]}, duration)}));
  }
  return std::make_shared<RecordingStage>(kelm("stiff_brusselator"), controls,
                                          std::vector<InitialValueParameter::Ptr>{userInitial(0, u0, true)},
                                          std::make_shared<DurationParameter>(duration), std::vector<double>{0.5});
}

} // namespace

TEST(ForwardIntegratorIdas, SensitivitiesOfAStiffDaeMatchCentralDifferences)
{
  // Over 10 time units the diffusion rates reach 8100 on the normalized time: started from
  // y' = 0, the initial-condition computation of IDAS (its Newton matrix for y' is
  // dF/dy + c_j M with c_j = 1 / (0.001 * 0.5)) does not converge for the sensitivities.
  // Consistent start values let it finish at once. By t = 5 the states have settled, so the
  // sensitivities to u_0, alpha and the duration have died out; those to A and B remain.
  const std::vector<double> parameters = {1.0, 3.0, 5.0};
  const double u0 = 1.0 + std::sin(2.0 * 3.14159265358979323846 / 9.0);
  const double duration = 10.0;
  auto pointStates = [&](std::vector<double> const& p, double start, double length) {
    auto stage = stiffBrusselatorStage(p, start, length);
    ForwardIntegratorIdas idas(stage, false, noInitialization(), idasOptions(1e-11));
    idas.setLogger(CapturingLogger().logger);
    EXPECT_EQ(idas.solve(), GenericIntegrator::SUCCESS);
    return lastPerPoint(*stage, stage->states);
  };
  for (int method : {1, 2}) {
    auto stage = stiffBrusselatorStage(parameters, u0, duration);
    ForwardIntegratorIdas::IdasOptions options = idasOptions(1e-9, method);
    options.sensErrorControl = true;
    ForwardIntegratorIdas idas(stage, true, noInitialization(), options);
    CapturingLogger log;
    idas.setLogger(log.logger);
    ASSERT_EQ(idas.solve(), GenericIntegrator::SUCCESS) << "method " << method << "\n" << log.all();
    const auto sensitivities = lastPerPoint(*stage, stage->sensitivities);
    ASSERT_EQ(sensitivities.size(), 3u);
    std::vector<Parameter::Ptr> const& parameterList = stage->sensitivities.back().parameters;
    const std::size_t n = stage->states.back().values.size();
    ASSERT_EQ(parameterList.size(), 5u);
    int substantial = 0;
    for (std::size_t j = 0; j < parameterList.size(); ++j) {
      // Central differences of the states at the grid points in the parameter of column j.
      const int input = parameterList[j]->getDuDpIndex();
      std::vector<double> up = parameters;
      std::vector<double> down = parameters;
      double startUp = u0;
      double startDown = u0;
      double lengthUp = duration;
      double lengthDown = duration;
      double h = 0.0;
      if (input == -1) {
        h = 1e-4;
        startUp += h;
        startDown -= h;
      } else if (input == -2) {
        h = 1e-4 * duration;
        lengthUp += h;
        lengthDown -= h;
      } else {
        const std::size_t k = static_cast<std::size_t>(input) - 32;
        ASSERT_LT(k, parameters.size());
        h = 1e-4 * parameters[k];
        up[k] += h;
        down[k] -= h;
      }
      const auto plus = pointStates(up, startUp, lengthUp);
      const auto minus = pointStates(down, startDown, lengthDown);
      double largest = 0.0;
      double worst = 0.0;
      for (std::size_t point = 1; point < sensitivities.size(); ++point) {
        ASSERT_EQ(sensitivities[point].size(), 5u * n);
        for (std::size_t i = 0; i < n; ++i) {
          const double difference = (plus[point][i] - minus[point][i]) / (2.0 * h);
          largest = std::max(largest, std::fabs(difference));
          worst = std::max(worst, std::fabs(sensitivities[point][j * n + i] - difference) / (1.0 + std::fabs(difference)));
        }
      }
      EXPECT_LT(worst, 1e-5) << "method " << method << ", column " << j;
      substantial += largest > 0.1 ? 1 : 0;
    }
    EXPECT_EQ(substantial, 2);
  }
}

namespace {

// The chain's metadata that logs the whole sensitivity vector (carried block first) handed to it.
class RecordingChain : public IntegratorMultiStageMetaData
{
public:
  using IntegratorMultiStageMetaData::IntegratorMultiStageMetaData;
  std::vector<std::vector<double>> sensitivities;
  void reset() override
  {
    sensitivities.clear();
    IntegratorMultiStageMetaData::reset();
  }
  void setSensitivities(A const& s) override
  {
    sensitivities.emplace_back(s.data, s.data + s.size);
    IntegratorMultiStageMetaData::setSensitivities(s);
  }
};

} // namespace

TEST(ForwardIntegratorIdas, AgreesWithZoltAndTheClosedFormOnAMultiStageChain)
{
  // Decay with k1 = 2 over T1 = 0.6 from x0 = 1.2, then k2 = 0.5 over T2 = 0.9 from where the
  // first stage ended: x = x0 e^(-k1 t) and x = x0 e^(-k1 T1) e^(-k2 (t - T1)).
  const double k1 = 2.0, T1 = 0.6, k2 = 0.5, T2 = 0.9, x0 = 1.2;
  auto first = controlledStage(kelm("decay"), 1, {k1, k1}, T1, {userInitial(0, x0, true)}, {0.5});
  auto second = controlledStage(kelm("decay"), 1, {k2}, T2, {}, {0.25, 0.5, 0.75});
  auto mapping = std::make_shared<SingleShootingMapping>();
  mapping->setIndexMaps({{0u, 0u}}, {{0u, 0u}});
  auto chain = std::make_shared<RecordingChain>(std::vector<std::shared_ptr<Mapping>>{mapping},
                                                std::vector<IntegratorMultiStageMetaData::StagePtr>{first, second});
  struct Run
  {
    std::vector<std::vector<double>> first;
    std::vector<std::vector<double>> second;
    std::vector<std::vector<double>> sensitivities;
  };
  auto run = [&](GenericIntegratorForward& integrator) {
    integrator.setLogger(CapturingLogger().logger);
    EXPECT_EQ(integrator.solve(), GenericIntegrator::SUCCESS);
    return Run{lastPerPoint(*first, first->states), lastPerPoint(*second, second->states), chain->sensitivities};
  };
  ForwardIntegratorZolt zolt(chain, zoltOptions(1e-9), noInitialization(), true, false);
  const Run byZolt = run(zolt);
  ForwardIntegratorIdas::IdasOptions options = idasOptions(1e-9);
  options.sensErrorControl = true;
  ForwardIntegratorIdas idas(chain, true, noInitialization(), options);
  const Run byIdas = run(idas);

  const double states =
      std::max(largestDifference(byIdas.first, byZolt.first), largestDifference(byIdas.second, byZolt.second));
  ASSERT_EQ(byIdas.sensitivities.size(), byZolt.sensitivities.size());
  ASSERT_EQ(byIdas.sensitivities.size(), 2u + 4u); // one record per grid step
  double sensitivities = 0.0;
  for (std::size_t k = 0; k < byIdas.sensitivities.size(); ++k) {
    ASSERT_EQ(byIdas.sensitivities[k].size(), byZolt.sensitivities[k].size()) << k;
    for (std::size_t j = 0; j < byIdas.sensitivities[k].size(); ++j) {
      sensitivities = std::max(sensitivities, std::fabs(byIdas.sensitivities[k][j] - byZolt.sensitivities[k][j]));
    }
  }
  EXPECT_LT(states, 1e-8);
  EXPECT_LT(sensitivities, 1e-8);
  std::printf("[ agreement ] chain     tol 1e-09: states %.2e, sensitivities %.2e\n", states, sensitivities);

  double closedForm = 0.0;
  const std::vector<double>& times1 = first->getGlobalGrid();
  for (std::size_t i = 1; i < times1.size(); ++i) {
    closedForm = std::max(closedForm, std::fabs(byIdas.first[i][0] - x0 * std::exp(-k1 * times1[i])));
  }
  const std::vector<double>& times2 = second->getGlobalGrid();
  ASSERT_EQ(times2.size(), 5u);
  EXPECT_NEAR(times2.back(), T2, 1e-15);
  for (std::size_t i = 1; i < times2.size(); ++i) {
    closedForm = std::max(closedForm,
                          std::fabs(byIdas.second[i][0] - x0 * std::exp(-k1 * T1) * std::exp(-k2 * times2[i])));
  }
  EXPECT_LT(closedForm, 1e-8);
  std::printf("[ closed form ] chain   tol 1e-09: states %.2e\n", closedForm);

  // dx/dx0 = x / x0: at the end of the first stage in the initial value's own block, at the end
  // of the second in the carried block, whose first entries belong to the first stage's first
  // parameter, x0.
  const auto& parameters = first->sensitivities.back().parameters;
  EXPECT_NEAR(first->sensitivities.back().values[positionOf<InitialValueParameter>(parameters)],
              std::exp(-k1 * T1), 1e-7);
  EXPECT_NEAR(byIdas.sensitivities.back()[0], std::exp(-k1 * T1 - k2 * T2), 1e-7);
}

namespace {

// SUNDIALS objects of a test, freed at the end of the scope.
struct SundialsScope
{
  SUNContext context = nullptr;
  std::vector<N_Vector> vectors;
  std::vector<SUNMatrix> matrices;
  SundialsScope() { EXPECT_EQ(createSundialsContext(&context), 0); }
  ~SundialsScope()
  {
    for (N_Vector v : vectors) {
      N_VDestroy(v);
    }
    for (SUNMatrix m : matrices) {
      SUNMatDestroy(m);
    }
    SUNContext_Free(&context);
  }
  N_Vector vector(std::vector<double> const& values)
  {
    N_Vector v = N_VNew_Serial(static_cast<sunindextype>(values.size()), context);
    std::copy(values.begin(), values.end(), N_VGetArrayPointer(v));
    vectors.push_back(v);
    return v;
  }
  SUNMatrix keep(SUNMatrix m)
  {
    matrices.push_back(m);
    return m;
  }
};

std::vector<double> residualAt(std::shared_ptr<IntegratorMetaData>& md, SundialsScope& sun, std::vector<double> y,
                               std::vector<double> yp)
{
  N_Vector r = sun.vector(std::vector<double>(y.size(), 0.0));
  EXPECT_EQ(idas_res(0.25, sun.vector(y), sun.vector(yp), r, &md), 0);
  return std::vector<double>(N_VGetArrayPointer(r), N_VGetArrayPointer(r) + y.size());
}

} // namespace

TEST(ForwardIntegratorIdas, CallbacksGiveTheResidualAndItsIterationMatrix)
{
  // dae over an interval of duration T = 2 with k1 = 0.3, k2 = 2, in normalized time:
  //   F = T (Y - A sin B, k1 A - Y, k2 B^2 - k1 A) + (0, 2 A', B').
  const double T = 2.0, k1 = 0.3, k2 = 2.0;
  auto stage = controlledStage(kelm("dae"), 3, {k1}, T);
  std::shared_ptr<IntegratorMetaData> md = stage;
  md->initializeForFirstIntegration();
  md->setControlsToEso();
  md->initializeMatrices();
  md->initializeForNewIntegrationStep();
  SundialsScope sun;
  const std::vector<double> y = {1.1, 0.4, 0.5};
  const std::vector<double> yp = {-0.1, 0.7, 0.2}; // y' of the algebraic Y plays no part
  const std::vector<double> r = residualAt(md, sun, y, yp);
  const double A = y[0], Y = y[1], B = y[2];
  EXPECT_NEAR(r[0], T * (Y - A * std::sin(B)), 1e-14);
  EXPECT_NEAR(r[1], T * (k1 * A - Y) + 2.0 * yp[0], 1e-14);
  EXPECT_NEAR(r[2], T * (k2 * B * B - k1 * A) + yp[2], 1e-14);
  N_Vector copy = sun.vector({0.0, 0.0, 0.0});
  EXPECT_EQ(res(0.25, sun.vector(y), sun.vector(yp), copy, &md), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(N_VGetArrayPointer(copy)[i], r[static_cast<std::size_t>(i)]) << i;
  }

  // Jac = dF/dy + cj dF/dy' against central differences of the residual; the Jacobian belongs to
  // the point the residual was last evaluated at.
  const double cj = 5.0, h = 1e-6;
  residualAt(md, sun, y, yp);
  SUNMatrix dense = sun.keep(SUNDenseMatrix(3, 3, sun.context));
  for (int c = 0; c < 3; ++c) {
    std::fill_n(SUNDenseMatrix_Column(dense, c), 3, 99.0); // nothing of it may survive
  }
  ASSERT_EQ(ida_dense_jac(0.25, cj, nullptr, nullptr, nullptr, dense, &md, nullptr, nullptr, nullptr), 0);
  for (std::size_t j = 0; j < 3; ++j) {
    auto shifted = [&](std::vector<double> v, double by) {
      v[j] += by;
      return v;
    };
    const auto dy = [&](double by) { return residualAt(md, sun, shifted(y, by), yp); };
    const auto dyp = [&](double by) { return residualAt(md, sun, y, shifted(yp, by)); };
    const auto yPlus = dy(h), yMinus = dy(-h), ypPlus = dyp(h), ypMinus = dyp(-h);
    for (std::size_t i = 0; i < 3; ++i) {
      const double fd = (yPlus[i] - yMinus[i]) / (2 * h) + cj * (ypPlus[i] - ypMinus[i]) / (2 * h);
      EXPECT_NEAR(SM_ELEMENT_D(dense, i, j), fd, 1e-8) << i << "," << j;
    }
  }

  // The compressed-column form holds the same matrix.
  residualAt(md, sun, y, yp);
  SUNMatrix sparse = sun.keep(SUNSparseMatrix(3, 3, 9, CSC_MAT, sun.context));
  ASSERT_EQ(ida_sparse_jac(0.25, cj, nullptr, nullptr, nullptr, sparse, &md, nullptr, nullptr, nullptr), 0);
  SUNMatrix converted = sun.keep(SUNDenseMatrix(3, 3, sun.context));
  SUNMatZero(converted);
  for (sunindextype c = 0; c < 3; ++c) {
    for (sunindextype k = SUNSparseMatrix_IndexPointers(sparse)[c]; k < SUNSparseMatrix_IndexPointers(sparse)[c + 1];
         ++k) {
      SM_ELEMENT_D(converted, SUNSparseMatrix_IndexValues(sparse)[k], c) += SUNSparseMatrix_Data(sparse)[k];
    }
  }
  for (sunindextype i = 0; i < 3; ++i) {
    for (sunindextype j = 0; j < 3; ++j) {
      EXPECT_NEAR(SM_ELEMENT_D(converted, i, j), SM_ELEMENT_D(dense, i, j), 1e-15) << i << "," << j;
    }
  }
  // A sparse matrix without room for every entry, or a dense one, is refused untouched.
  SUNMatrix small = sun.keep(SUNSparseMatrix(3, 3, 2, CSC_MAT, sun.context));
  EXPECT_EQ(ida_sparse_jac(0.25, cj, nullptr, nullptr, nullptr, small, &md, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(ida_sparse_jac(0.25, cj, nullptr, nullptr, nullptr, dense, &md, nullptr, nullptr, nullptr), -1);
  EXPECT_NEAR(SM_ELEMENT_D(dense, 1, 0), SM_ELEMENT_D(converted, 1, 0), 1e-15);
}

// Outside a step the callbacks take the mass matrix from the metadata (inside a step from the
// step): F = T r(y) + M y' against the model's own residual with its derivatives set.
TEST(ForwardIntegratorIdas, ResidualCallbackOutsideAStepUsesTheStagesMassMatrix)
{
  auto eso = std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("dae"));
  const double T = 2.5;
  auto stage = std::make_shared<IntegratorSingleStageMetaData>(eso, std::vector<Control>{},
                                                               std::vector<InitialValueParameter::Ptr>{},
                                                               std::make_shared<DurationParameter>(T),
                                                               std::vector<double>{});
  stage->initializeForFirstIntegration();
  stage->initializeMatrices();
  std::shared_ptr<IntegratorMetaData> md = stage;

  SUNContext context = nullptr;
  ASSERT_EQ(createSundialsContext(&context), 0);
  N_Vector y = N_VNew_Serial(3, context);
  N_Vector yp = N_VNew_Serial(3, context);
  N_Vector rr = N_VNew_Serial(3, context);
  const double x[3] = {0.8, 0.1, 0.4};
  const double xdot[3] = {0.3, 5.0, -0.7}; // the algebraic state's entry has no effect
  std::copy(x, x + 3, N_VGetArrayPointer(y));
  std::copy(xdot, xdot + 3, N_VGetArrayPointer(yp));
  EXPECT_EQ(idas_res(0.25, y, yp, rr, &md), 0);
  std::vector<double> got(N_VGetArrayPointer(rr), N_VGetArrayPointer(rr) + 3);
  N_VDestroy(rr);
  N_VDestroy(yp);
  N_VDestroy(y);
  SUNContext_Free(&context);

  // The model is linear in the derivatives of A (state 0) and B (state 2).
  eso->setStateValues(3, x);
  const double derivatives[2] = {xdot[0] / T, xdot[2] / T};
  eso->setDerivativeValues(2, derivatives);
  std::vector<double> expected(3);
  ASSERT_EQ(eso->getAllResiduals(3, expected.data()), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(got[i], T * expected[i], 1e-14 * (1.0 + std::fabs(T * expected[i]))) << i;
  }
  // M holds dF1/d der_A = 2 and dF2/d der_B = 1.
  const double zeros[2] = {0.0, 0.0};
  eso->setDerivativeValues(2, zeros);
  std::vector<double> r0(3);
  ASSERT_EQ(eso->getAllResiduals(3, r0.data()), 0);
  EXPECT_NEAR(got[0], T * r0[0], 1e-14);
  EXPECT_NEAR(got[1], T * r0[1] + 2.0 * xdot[0], 1e-14);
  EXPECT_NEAR(got[2], T * r0[2] + xdot[2], 1e-14);
}

} // namespace forward_integrator_idas_test
