// Second-order multi-stage metadata: the block layouts of adjoints and Lagrange derivatives
// spread over and collected from the stages, the shared first-order adjoints, and a discrete
// second-order adjoint sweep over two stages against differences of first-order sweeps.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "MultiStageTestSupport.hpp"
#include "stage_metadata/IntegratorMSMetaData2ndOrder.hpp"

using namespace mstest;

namespace
{
using WA = utils::WrappingArray<double>;
using Stage2 = std::shared_ptr<IntegratorSSMetaData2ndOrder>;

// Decay stages k = 2 (duration 1, own x0 = 1.2) and k = 1 (duration 1.5; own x0 = 2.2 after a
// multiple-shooting transition): 3 + 2 (or 3) parameters.
template <class Stage> std::vector<std::shared_ptr<Stage>> decayPair(bool secondOwnsItsStart)
{
  return {BasicDecayStage<Stage>(2.0, 1.0, true).stage,
          BasicDecayStage<Stage>(1.0, 1.5, secondOwnsItsStart, 2.2).stage};
}

struct Chain2
{
  std::vector<Stage2> stages;
  std::shared_ptr<IntegratorMSMetaData2ndOrder> md;
  explicit Chain2(std::shared_ptr<Mapping> const& mapping)
      : stages(decayPair<IntegratorSSMetaData2ndOrder>(
            std::dynamic_pointer_cast<MultipleShootingMapping>(mapping) != nullptr)),
        md(std::make_shared<IntegratorMSMetaData2ndOrder>(std::vector<std::shared_ptr<Mapping>>{mapping}, stages))
  {
  }
};

std::vector<double> adjoints(IntegratorMetaData const& md)
{
  std::vector<double> a;
  md.getAdjoints(a);
  return a;
}

std::vector<double> lagrangeDers(IntegratorMetaData const& md)
{
  std::vector<double> l;
  md.getLagrangeDers(l);
  return l;
}

std::vector<double> numbered(std::size_t n, double first)
{
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = first + static_cast<double>(i);
  }
  return v;
}

// Second-order right-hand sides of the multi-stage metadata at a substep, with the whole
// sensitivity vector of the forward trace.
struct ChainSecondOrderRhs
{
  std::vector<stest::ForwardTrace> const* traces;
  void operator()(IntegratorMSMetaData2ndOrder& md, std::vector<double>& x, std::vector<double>& lambda,
                  std::size_t substep, std::vector<double>& rhsAdjoints, std::vector<double>& rhsLagrange) const
  {
    const std::size_t c = x.size();
    const std::size_t P = md.getNumSensitivityParameters();
    std::vector<double> S = (*traces)[md.getCurrentStage()].sensitivities[substep];
    WA xv(static_cast<unsigned>(c), x.data()), sv(static_cast<unsigned>(S.size()), S.data());
    WA lv(static_cast<unsigned>(lambda.size()), lambda.data());
    WA rv(static_cast<unsigned>(rhsAdjoints.size() - c), rhsAdjoints.data() + c);
    WA qv(static_cast<unsigned>(rhsLagrange.size() - P), rhsLagrange.data() + P);
    md.calculateAdjointsReverse2ndOrder(xv, sv, lv, rv, qv);
  }
};
} // namespace

TEST(MultiStageSecondOrder, ConstructionAndTheBackwardSetUp)
{
  Chain2 c(identityMapping());
  IntegratorMSMetaData2ndOrder& md = *c.md;
  EXPECT_EQ(md.getNumStages(), 2u);
  EXPECT_EQ(md.getCurrentStage(), 0u);
  EXPECT_EQ(md.getIntOptData().size(), 2u);
  EXPECT_EQ(md.getGenericEso2ndOrder(), c.stages[0]->getGenericEso2ndOrder());
  eulerSweep(md, 2);
  ASSERT_EQ(md.getNumSensitivityParameters(), 5u);

  md.initializeAtStageDuration();
  EXPECT_EQ(md.getCurrentStage(), 1u);
  EXPECT_EQ(md.getGenericEso2ndOrder(), c.stages[1]->getGenericEso2ndOrder());
  // Every stage holds its rows over all 5 parameters; the multi-stage vectors collect them.
  EXPECT_EQ(lagrangeDers(*c.stages[0]), std::vector<double>(3 * 6, 0.0));
  EXPECT_EQ(lagrangeDers(*c.stages[1]), std::vector<double>(2 * 6, 0.0));
  EXPECT_EQ(lagrangeDers(md), std::vector<double>(5 + 25, 0.0));
  EXPECT_EQ(adjoints(md), std::vector<double>(6, 0.0));
  // Only the current stage's parameters are sensitivity-active.
  for (unsigned s = 0; s < 2; ++s) {
    std::vector<Parameter::Ptr> params;
    c.stages[s]->getSensitivityParameters(params);
    for (auto const& p : params) {
      EXPECT_EQ(p->getParameterSensActivity(), s == 1) << "stage " << s;
    }
  }
  // A carried block: nothing deactivated, both stages' parameters current.
  EXPECT_EQ(md.getNumCurrentSensitivityParameters(), 5u);

  md.initializeAtStageDuration();
  EXPECT_EQ(md.getCurrentStage(), 0u);
  EXPECT_EQ(md.getNumCurrentSensitivityParameters(), 3u);
  EXPECT_EQ(c.stages[1]->getNumCurrentSensitivityParameters(), 0u);
  std::vector<Parameter::Ptr> params;
  c.stages[0]->getSensitivityParameters(params);
  for (auto const& p : params) {
    EXPECT_TRUE(p->getParameterSensActivity());
  }
}

TEST(MultiStageSecondOrder, LayoutsOfAdjointsAndLagrangeDerivatives)
{
  Chain2 c(identityMapping());
  IntegratorMSMetaData2ndOrder& md = *c.md;
  eulerSweep(md, 2);
  md.initializeAtStageDuration();
  // Global parameters 0..2 belong to stage 0, 3..4 to stage 1.
  const std::vector<double> A = numbered(6, 1.0);      // lambda, then one block per parameter
  const std::vector<double> L = numbered(30, 100.0);   // 5 first-order entries, then 5 rows of 5
  std::vector<double> a = A, l = L;
  md.setAdjointsAndLagrangeDerivatives(WA(6u, a.data()), WA(30u, l.data()));

  EXPECT_EQ(adjoints(*c.stages[0]), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(adjoints(*c.stages[1]), (std::vector<double>{1, 5, 6}));
  std::vector<double> ld0 = {100, 101, 102}, ld1 = {103, 104};
  for (unsigned p = 0; p < 5; ++p) {
    std::vector<double>& target = p < 3 ? ld0 : ld1;
    for (unsigned q = 0; q < 5; ++q) {
      target.push_back(L[5 + p * 5 + q]);
    }
  }
  EXPECT_EQ(lagrangeDers(*c.stages[0]), ld0);
  EXPECT_EQ(lagrangeDers(*c.stages[1]), ld1);
  // Collecting gives back both vectors: first-order entries in global order, then the rows.
  EXPECT_EQ(adjoints(md), A);
  EXPECT_EQ(lagrangeDers(md), L);
  // Spreading informs no observer.
  EXPECT_EQ(c.stages[1]->getObserver()->getAdjoints(c.stages[1]->getTimeIndex()).size, 0u);

  // Derivatives accumulate.
  md.setAdjointsAndLagrangeDerivatives(WA(6u, a.data()), WA(30u, l.data()));
  std::vector<double> twice = L;
  for (double& v : twice) {
    v *= 2;
  }
  EXPECT_EQ(lagrangeDers(md), twice);
}

TEST(MultiStageSecondOrder, WithoutACarriedBlockTheFirstOrderAdjointsGoUnmapped)
{
  // Multiple shooting: nothing is carried and the equation map between the stages is empty, yet
  // both stages take the first entry; the second-order blocks follow the map.
  Chain2 c(std::make_shared<MultipleShootingMapping>());
  IntegratorMSMetaData2ndOrder& md = *c.md;
  eulerSweep(md, 2);
  md.initializeAtStageDuration();
  ASSERT_EQ(md.getNumSensitivityParameters(), 6u);
  std::vector<double> a = numbered(7, 1.0), l(6 + 36, 0.0);
  md.setAdjointsAndLagrangeDerivatives(WA(7u, a.data()), WA(static_cast<unsigned>(l.size()), l.data()));
  EXPECT_EQ(adjoints(*c.stages[0]), (std::vector<double>{1, 0, 0, 0}));
  EXPECT_EQ(adjoints(*c.stages[1]), (std::vector<double>{1, 5, 6, 7}));
}

TEST(MultiStageSecondOrder, SpreadingFollowsTheEquationMapIntoAStageWithFewerEquations)
{
  // Decay (one equation) into the tank (two): the decay equation pairs with the tank's second
  // one. The map is keyed by the current stage's equations, all of them.
  auto first = BasicDecayStage<IntegratorSSMetaData2ndOrder>(2.0, 1.0, true).stage;
  auto tank = std::make_shared<IntegratorSSMetaData2ndOrder>(
      std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("tank")), std::vector<Control>{},
      std::vector<InitialValueParameter::Ptr>{}, std::make_shared<DurationParameter>(1.0), std::vector<double>{});
  IntegratorMSMetaData2ndOrder md({nameMapping({{0, 1}}, {{0, 1}})}, {first, tank});
  eulerSweep(md, 1);
  md.initializeAtStageDuration();
  ASSERT_EQ(md.getCurrentStage(), 1u);
  ASSERT_EQ(md.getNumSensitivityParameters(), 4u); // x0, k, duration; the tank's duration
  std::vector<double> a = numbered(10, 1.0), l(4 + 16, 0.0);
  md.setAdjointsAndLagrangeDerivatives(WA(10u, a.data()), WA(static_cast<unsigned>(l.size()), l.data()));
  // The decay stage takes the tank's second entries: of lambda and of its three blocks.
  EXPECT_EQ(adjoints(*first), (std::vector<double>{2, 4, 6, 8}));
  EXPECT_EQ(adjoints(*tank), (std::vector<double>{1, 2, 9, 10}));
}

TEST(MultiStageSecondOrder, UpdateAdjointsSharesTheFirstOrderAdjoints)
{
  Chain2 c(identityMapping());
  IntegratorMSMetaData2ndOrder& md = *c.md;
  eulerSweep(md, 2);
  setStageMultipliers(c.stages); // stage 1 ends with the constraint at position 1
  md.initializeAtStageDuration();
  std::vector<double> a = numbered(6, 1.0), l = numbered(30, 100.0);
  md.setAdjointsAndLagrangeDerivatives(WA(6u, a.data()), WA(30u, l.data()));
  md.updateAdjoints();
  const double jumped = 1.0 + stageMultipliers(1)[1];
  EXPECT_EQ(adjoints(*c.stages[0]), (std::vector<double>{jumped, 2, 3, 4}));
  EXPECT_EQ(adjoints(*c.stages[1]), (std::vector<double>{jumped, 5, 6}));
  EXPECT_EQ(lagrangeDers(md), l);
  // The current stage's observer has the first-order adjoints at its end.
  auto stored = c.stages[1]->getObserver()->getAdjoints(c.stages[1]->getTimeIndex());
  ASSERT_EQ(stored.size, 1u);
  EXPECT_EQ(stored.data[0], jumped);
}

TEST(MultiStageSecondOrder, DiscreteSecondOrderSweepMatchesDifferencesOfFirstOrderSweeps)
{
  const int m = 20;
  // First-order chain over the same stages, for the gradient and its differences.
  auto first = decayPair<IntegratorSingleStageMetaData>(false);
  IntegratorMultiStageMetaData md1({identityMapping()}, first);
  const std::vector<double> gradient = adjointGradient(md1, first, m);
  const std::size_t P = gradient.size();
  ASSERT_EQ(P, 5u);

  Chain2 c(identityMapping());
  IntegratorMSMetaData2ndOrder& md = *c.md;
  std::vector<stest::ForwardTrace> traces;
  eulerSweep(md, m, true, {}, &traces);
  setStageMultipliers(c.stages);
  reverseSweep(md, traces, m, ChainSecondOrderRhs{&traces});
  const std::vector<double> lag = lagrangeDers(md);
  ASSERT_EQ(lag.size(), P * (P + 1));
  for (std::size_t k = 0; k < P; ++k) {
    EXPECT_NEAR(lag[k], gradient[k], 1e-12 * (1.0 + std::fabs(gradient[k]))) << k;
  }

  std::vector<Parameter::Ptr> params;
  md1.getSensitivityParameters(params);
  ASSERT_EQ(params.size(), P);
  const double eps = 1e-5;
  double largestAcrossStages = 0.0;
  std::vector<double> fdOfLambda0(P); // lambda(0) is the derivative by x0, parameter 0
  for (std::size_t p = 0; p < P; ++p) {
    const double v = params[p]->getParameterValue();
    params[p]->setParameterValue(v + eps);
    const std::vector<double> plus = adjointGradient(md1, first, m);
    params[p]->setParameterValue(v - eps);
    const std::vector<double> minus = adjointGradient(md1, first, m);
    params[p]->setParameterValue(v);
    for (std::size_t q = 0; q < P; ++q) {
      const double fd = (plus[q] - minus[q]) / (2 * eps);
      if (q == 0) {
        fdOfLambda0[p] = fd;
      }
      if ((p < 3) != (q < 3)) {
        largestAcrossStages = std::max(largestAcrossStages, std::fabs(fd));
      }
      EXPECT_NEAR(lag[P + p * P + q], fd, 1e-8 * (1.0 + std::fabs(fd))) << "parameters " << p << ", " << q;
    }
  }
  // The second derivatives that couple the stages are among those checked.
  EXPECT_GT(largestAcrossStages, 1e-3);
  for (std::size_t p = 0; p < P; ++p) {
    for (std::size_t q = 0; q < p; ++q) {
      EXPECT_NEAR(lag[P + p * P + q], lag[P + q * P + p], 1e-10) << p << ", " << q;
    }
  }
  // The adjoints at the start: lambda(0), then its derivatives by every parameter.
  const std::vector<double> a = adjoints(md);
  ASSERT_EQ(a.size(), P + 1);
  EXPECT_NEAR(a[0], gradient[0], 1e-12);
  for (std::size_t p = 0; p < P; ++p) {
    EXPECT_NEAR(a[1 + p], fdOfLambda0[p], 1e-8 * (1.0 + std::fabs(fdOfLambda0[p]))) << p;
  }
}
