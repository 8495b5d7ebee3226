// Models whose equations take a square root at 0: y' = (u - 0.5)^2 + sqrt(p0) u with p0 = 0 has
// finite values and finite derivatives with respect to its states and u; a tank h' = u - sqrt(h)
// filled from h = 0 has an infinite dF/dh at its start.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "RunLogger.hpp"
#include "driver/RunRuvo.hpp"
#include "foundation/OutputChannel.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "problems/ExampleProblems.hpp"

namespace square_root_models_test
{
namespace
{
using dtest::RunLogger;
using Mode = UserInput::Input::RunningMode;
using Order = UserInput::IntegratorInput::IntegrationOrder;
using Flag = UserOutput::OptimizerOutput::ResultFlag;
using P = UserInput::ParameterInput;

// The control u on `intervals` intervals of [0, duration] from 0.7, the objective y at the end, a
// clock tc as the constraint; p0 from the input when given, else the model's 0.
UserInput::StageInput rootStage(const std::string& model, double duration, unsigned intervals,
                                std::optional<double> p0)
{
  std::vector<P> parameters{examples::profile("u", 0.0, 1.0, 0.7, intervals, duration)};
  if (p0) {
    P p("p0", P::TIME_INVARIANT, P::NO);
    p.value = *p0;
    p.lowerBound = -1.0;
    p.upperBound = 1.0;
    parameters.push_back(p);
  }
  return examples::stage(kelm_fixtures::modelPath(model), examples::fixedDuration(duration), parameters, "y",
                         {examples::unbounded("tc")});
}

UserInput::Input rootInput(Mode mode, Order order, std::optional<double> p0)
{
  std::vector<UserInput::StageInput> stages;
  if (mode == Mode::MULTIPLE_SHOOTING) {
    // Two shooting nodes of one interval each.
    for (int k = 0; k < 2; ++k) {
      stages.push_back(rootStage("root_at_zero", 1.0, 1, p0));
      stages.back().treatObjective = k == 1;
      stages.back().mapping.fullStateMapping = k == 0;
    }
  } else {
    stages.push_back(rootStage("root_at_zero", 2.0, 2, p0));
  }
  UserInput::Input input(stages, mode);
  examples::useZoltAndIpopt(input, 1e-10, 1e-10);
  input.integratorInput.order = order;
  input.optimizerInput.optimizerOptions["print_level"] = "0";
  input.optimizerInput.optimizerOptions["sb"] = "yes";
  return input;
}

double finalValue(const UserOutput::Output& out, const std::string& name)
{
  for (const auto& state : out.stages.back().integrator.states) {
    if (state.name == name) {
      return state.grid.values.back();
    }
  }
  ADD_FAILURE() << "no state " << name;
  return std::nan("");
}
} // namespace

// Closed forms over T = 2 with s = sqrt(p0): u = 0.7 gives y(T) = T (0.04 + 0.7 s); the least
// y(T) is T (s/2 - s^2/4) at u = 0.5 - s/2.
TEST(SquareRootModels, ASquareRootOfAParameterAtZeroRunsInEveryModeAndOrder)
{
  const double T = 2.0;
  for (std::optional<double> p0 : {std::optional<double>(), std::optional<double>(0.04)}) {
    const double s = p0 ? std::sqrt(*p0) : 0.0;
    for (Mode mode : {Mode::SIMULATION, Mode::SENSITIVITY_INTEGRATION, Mode::SINGLE_SHOOTING, Mode::MULTIPLE_SHOOTING}) {
      for (Order order : {Order::ZEROTH, Order::FIRST_FORWARD, Order::FIRST_REVERSE, Order::SECOND_REVERSE}) {
        const std::string what = "p0 " + std::string(p0 ? "0.04" : "of the model") + ", mode " +
                                 std::to_string(mode) + ", order " + std::to_string(order);
        RunLogger log;
        const UserOutput::Output out = runRuvo(rootInput(mode, order, p0), log.logger);
        ASSERT_EQ(out.optimizerOutput.resultFlag, Flag::OK) << what << "\n" << log.text(0);
        const bool optimized = mode == Mode::SINGLE_SHOOTING || mode == Mode::MULTIPLE_SHOOTING;
        const double expected = optimized ? T * (s / 2.0 - s * s / 4.0) : T * (0.04 + 0.7 * s);
        EXPECT_NEAR(finalValue(out, "y"), expected, 1e-8) << what;
        if (optimized) {
          for (const auto& stage : out.stages) {
            for (double u : stage.integrator.parameters.at(0).grids.at(0).values) {
              EXPECT_NEAR(u, 0.5 - s / 2.0, 1e-5) << what;
            }
          }
        }
      }
    }
  }
}

// The probe of the mass matrix sees p0 = 1, the run p0 = 0 from the input: the start of the
// integration, where the derivatives are solved for, has the square root at 0.
TEST(SquareRootModels, AParameterSetToZeroByTheInputIntegrates)
{
  UserInput::Input input({rootStage("root_at_zero_start1", 2.0, 2, 0.0)}, Mode::SIMULATION);
  examples::useZoltAndIpopt(input, 1e-10, 1e-10);
  input.integratorInput.order = Order::ZEROTH;
  RunLogger log;
  const UserOutput::Output out = runRuvo(input, log.logger);
  ASSERT_EQ(out.optimizerOutput.resultFlag, Flag::OK) << log.text(0);
  EXPECT_NEAR(finalValue(out, "y"), 2.0 * 0.04, 1e-10);
}

// dF/dh is infinite at h = 0: the run fails naming the model, the derivative and the point.
TEST(SquareRootModels, ATankFilledFromEmptyFailsNamingTheDerivativeAndThePoint)
{
  const UserInput::StageInput stage =
      examples::stage(kelm_fixtures::modelPath("tank_from_empty"), examples::fixedDuration(1.0),
                      {examples::profile("u", 0.0, 2.0, 1.0, 2, 1.0)}, "h");
  UserInput::Input input({stage}, Mode::SIMULATION);
  examples::useZoltAndIpopt(input, 1e-8, 1e-8);
  RunLogger log;
  const UserOutput::Output out = runRuvo(input, log.logger);
  EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::FAILED);
  EXPECT_NE(log.text(0).find("The model '" + kelm_fixtures::modelPath("tank_from_empty") +
                             "' failed while computing its state Jacobian at model time t = 0: a value is not a "
                             "finite number (NaN or infinite): d(equation 0)/d(h) = inf, where h = 0"),
            std::string::npos)
      << log.text(0);
}

// With p0 = -1 the residual is NaN at the start: the derivatives cannot be solved for, and the
// fixed text is followed by a line naming the model, the call, the variable and the time.
TEST(SquareRootModels, AFailedInitializationOfTheDerivativesNamesModelCallVariableAndTime)
{
  UserInput::Input input({rootStage("root_at_zero", 2.0, 2, -1.0)}, Mode::SIMULATION);
  examples::useZoltAndIpopt(input, 1e-10, 1e-10);
  input.integratorInput.order = Order::ZEROTH;
  // The reason of the failed run shows at the verbosity ERROR.
  RunLogger log;
  log.channels.at(0)->setVerbosity(OutputChannel::ERROR);
  const UserOutput::Output out = runRuvo(input, log.logger);
  EXPECT_EQ(out.optimizerOutput.resultFlag, Flag::FAILED);
  EXPECT_NE(log.text(0).find("Generic Integrator: DaeInialization failed. Initialize derivatives. \nThe model '" +
                             kelm_fixtures::modelPath("root_at_zero") +
                             "' gives the mass matrix (differential Jacobian) entry d(equation 0)/d(der(y)) = nan at "
                             "model time t = 0.\n"),
            std::string::npos)
      << log.text(0);
}

} // namespace square_root_models_test
