// The real chain through SNOPT and NPSOL (their stand-ins): the tank and the two durations,
// integrated by Zolt with sensitivities, reach the optima and multipliers of their closed forms.
#include <gtest/gtest.h>

#include "FortranSolverTestSupport.hpp"
#include "RealChainSupport.hpp"
#include "optimizers/NPSOLWrapper.hpp"
#include "optimizers/SNOPTWrapper.hpp"
#include "records/UserOutput.hpp"

using namespace optest;

namespace
{
using Flag = UserOutput::OptimizerOutput::ResultFlag;

template <typename Wrapper>
RuvoOutput::OptimizerOutput run(Chain& chain, std::map<std::string, std::string> const& options)
{
  Wrapper wrapper(chain.problem, options);
  wrapper.setLogger(std::make_shared<Logger>());
  return wrapper.solve();
}

struct Solver
{
  const char* name;
  std::function<RuvoOutput::OptimizerOutput(Chain&)> solve;
};

const std::vector<Solver> solvers = {
    {"SNOPT",
     [](Chain& chain) {
       return run<SNOPTWrapper>(chain, {{"major optimality tolerance", "1e-9"}, {"major feasibility tolerance", "1e-9"}});
     }},
    {"NPSOL", [](Chain& chain) {
       return run<NPSOLWrapper>(chain, {{"optimality tolerance", "1e-9"}, {"nonlinear feasibility tolerance", "1e-9"}});
     }}};
} // namespace

TEST(FortranSolversRealChain, TankInflow)
{
  Workplace here;
  const Nlp closed = tankInflowClosedForm();
  for (Solver const& solver : solvers) {
    SCOPED_TRACE(solver.name);
    Chain chain = tankInflow();
    const RuvoOutput::OptimizerOutput out = solver.solve(chain);
    EXPECT_EQ(out.resultFlag, Flag::OK);
    EXPECT_LT(maxDistance(out.decVarValues, closed.xStar), 1e-6);
    EXPECT_NEAR(out.objVal, closed.fStar, 1e-9);
    EXPECT_EQ(chain.values(), out.decVarValues);
    // The constraint multiplier of the closed form, y = -(dq/du1) / (dh/du1); the bound multipliers
    // in the convention of kktResiduals (Ipopt's).
    ASSERT_EQ(out.lagrangeMultipliers.size(), 1u);
    EXPECT_NEAR(out.lagrangeMultipliers[0], -closed.df(closed.xStar)[0] / closed.dg(closed.xStar)[0][0], 1e-6);
    const Kkt kkt = kktResiduals(closed, out.decVarValues, out.lagrangeMultipliers, chain.boundMultipliers());
    EXPECT_LT(kkt.stationarity, 1e-6);
    EXPECT_LT(kkt.feasibility, 1e-8);
    EXPECT_LT(kkt.complementarity, 1e-7);
  }
}

TEST(FortranSolversRealChain, ScaledFreeDurationsGiveTheSameOptimumAsUnscaledOnes)
{
  Workplace here;
  const double fStar = std::exp(-5.8);
  for (Solver const& solver : solvers) {
    for (bool scaled : {false, true}) {
      SCOPED_TRACE(std::string(solver.name) + (scaled ? ", d1 scaled" : ", unscaled"));
      Chain chain = twoDurations(scaled);
      const RuvoOutput::OptimizerOutput out = solver.solve(chain);
      EXPECT_EQ(out.resultFlag, Flag::OK);
      EXPECT_LT(maxDistance(chain.values(), {1.9, 0.1}), 1e-6);
      EXPECT_NEAR(out.objVal, fStar, 1e-9);
      // The row multiplier of the closed form: d x(end) / d d1 = -3 x(end), balanced by the row.
      ASSERT_EQ(out.lagrangeMultipliers.size(), 1u);
      EXPECT_NEAR(out.lagrangeMultipliers[0], 3 * fStar, 1e-7);
    }
  }
}
