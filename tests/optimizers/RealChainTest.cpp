// The whole chain: stages over compiled fixture models, integrated by Zolt with forward
// sensitivities, their NLPs built by the single-stage optimizer metadata, optimized by SLSQP and by
// Ipopt. The optima are known in closed form:
//   decay  x' = -k x, x(0) = 1: x(t) = exp(-int k)
//   tank   2 h' = qin - q, q = h^2 / 2, h(0) = 1: on a piece with constant qin = u, with
//          s = sqrt(2 u), c = sqrt(u / 2) / 2 and T = tanh(c t), h(t) = s (s T + h0) / (s + h0 T)
#include <gtest/gtest.h>

#include <cmath>

#include "IpoptTestSupport.hpp"
#include "RealChainSupport.hpp"
#include "optimizers/IpoptWrapper.hpp"
#include "optimizers/SlsqpWrapper.hpp"
#include "records/UserOutput.hpp"

using namespace optest;

namespace
{
using Flag = UserOutput::OptimizerOutput::ResultFlag;
const std::map<std::string, std::string> ipoptQuiet = {{"print_level", "0"}, {"sb", "yes"}};
} // namespace

TEST(RealChain, TankInflowBySlsqpAndIpopt)
{
  const Nlp closed = tankInflowClosedForm();
  {
    SCOPED_TRACE("SLSQP");
    Chain chain = tankInflow();
    ASSERT_EQ(chain.metaData->getOptProbDim().numDecVars, 2u);
    SlsqpWrapper slsqp(chain.problem, {{"print_level", "0"}});
    const RuvoOutput::OptimizerOutput out = slsqp.solve();
    EXPECT_EQ(out.resultFlag, Flag::OK);
    EXPECT_LT(maxDistance(out.decVarValues, closed.xStar), 1e-6);
    EXPECT_NEAR(out.objVal, closed.fStar, 1e-9);
    EXPECT_EQ(chain.values(), out.decVarValues);
    auto [y, z] = estimateMultipliers(closed, out.decVarValues, 1e-6);
    const Kkt kkt = kktResiduals(closed, out.decVarValues, y, z);
    EXPECT_LT(kkt.stationarity, 1e-7);
    EXPECT_LT(kkt.complementarity, 1e-7);
  }
  const std::string real = realIpoptLibrary();
  ASSERT_FALSE(real.empty()) << missingIpopt();
  IpoptLibrary library(real);
  {
    SCOPED_TRACE("Ipopt");
    Chain chain = tankInflow();
    IpoptWrapper ipopt(chain.problem, ipoptQuiet);
    ipopt.setLogger(std::make_shared<Logger>());
    const RuvoOutput::OptimizerOutput out = ipopt.solve();
    EXPECT_EQ(out.resultFlag, Flag::OK);
    EXPECT_LT(maxDistance(out.decVarValues, closed.xStar), 1e-6);
    // Ipopt relaxes the bounds by 1e-8 of their size, which moves the objective by about 1e-8.
    EXPECT_NEAR(out.objVal, closed.fStar, 3e-8);
    // Ipopt's multipliers satisfy the KKT conditions of the closed form: y = -(dq/du1) / (dh/du1).
    ASSERT_EQ(out.lagrangeMultipliers.size(), 1u);
    EXPECT_NEAR(out.lagrangeMultipliers[0], -closed.df(closed.xStar)[0] / closed.dg(closed.xStar)[0][0], 1e-7);
    const Kkt kkt = kktResiduals(closed, out.decVarValues, out.lagrangeMultipliers, chain.boundMultipliers());
    EXPECT_LT(kkt.stationarity, 1e-7);
    EXPECT_LT(kkt.feasibility, 1e-7);
    EXPECT_LT(kkt.complementarity, 1e-7);
  }
}

TEST(RealChain, ScaledFreeDurationsGiveTheSameOptimumAsUnscaledOnes)
{
  const double fStar = std::exp(-5.8);
  {
    SCOPED_TRACE("SLSQP");
    Chain chain = twoDurations(false);
    ASSERT_EQ(chain.metaData->getOptProbDim().numDecVars, 2u);
    ASSERT_EQ(chain.metaData->getOptProbDim().numLinConstraints, 1u);
    SlsqpWrapper slsqp(chain.problem, {{"print_level", "0"}});
    const RuvoOutput::OptimizerOutput out = slsqp.solve();
    EXPECT_EQ(out.resultFlag, Flag::OK);
    EXPECT_LT(maxDistance(chain.values(), {1.9, 0.1}), 1e-6);
    EXPECT_NEAR(out.objVal, fStar, 1e-9);
  }
  const std::string real = realIpoptLibrary();
  ASSERT_FALSE(real.empty()) << missingIpopt();
  IpoptLibrary library(real);
  for (bool scaled : {false, true}) {
    SCOPED_TRACE(scaled ? "Ipopt, d1 scaled" : "Ipopt, unscaled");
    Chain chain = twoDurations(scaled);
    IpoptWrapper ipopt(chain.problem, ipoptQuiet);
    ipopt.setLogger(std::make_shared<Logger>());
    const RuvoOutput::OptimizerOutput out = ipopt.solve();
    EXPECT_EQ(out.resultFlag, Flag::OK);
    EXPECT_LT(maxDistance(chain.values(), {1.9, 0.1}), 1e-6);
    EXPECT_NEAR(out.objVal, fStar, 1e-9);
    // The row multiplier of the closed form: d x(end) / d d1 = -3 x(end) balanced by the row alone.
    ASSERT_EQ(out.lagrangeMultipliers.size(), 1u);
    EXPECT_NEAR(out.lagrangeMultipliers[0], 3 * fStar, 1e-7);
  }
}
