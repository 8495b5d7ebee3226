// Second-order multi-stage metadata: the block layouts of adjoints and Lagrange derivatives
// spread over and collected from the stages, the shared first-order adjoints, and a discrete
// second-order adjoint sweep over two stages against differences of first-order sweeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <memory>
#include <vector>

#include "MultiStageTestSupport.hpp"
#include "SecondOrderSupport.hpp"

namespace integrator_ms_meta_data2nd_order_test {

using namespace mstest;
using stest::ChainSecondOrderRhs;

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


// A stage over a fixture model: one control (model index `control`) piecewise constant on equal
// parts of the stage (one value: the chain sweeps do not let parameters join inside a stage), own initial values (state index, value) with sensitivities, and point
// constraints (model index, normalized time) at positions 0, 1, ...
struct StageDef
{
  std::string model;
  unsigned control;
  std::vector<double> values;
  double duration;
  std::vector<std::pair<unsigned, double>> initials;
  std::vector<std::pair<unsigned, double>> constraints;
};

template <class Stage> std::shared_ptr<Stage> makeStage(StageDef const& d)
{
  std::vector<double> points;
  for (std::size_t i = 0; i <= d.values.size(); ++i) {
    points.push_back(static_cast<double>(i) / static_cast<double>(d.values.size()));
  }
  Control c = stest::makeControl(d.control, {stest::makeGrid(points, PIECEWISE_CONSTANT, d.values, d.duration)});
  std::vector<InitialValueParameter::Ptr> initials;
  for (auto const& [state, value] : d.initials) {
    initials.push_back(stest::userInitial(state, value, true));
    initials.back()->setStateIndex(state);
    initials.back()->setEquationIndex(state);
  }
  auto stage = std::make_shared<Stage>(std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath(d.model)),
                                       std::vector<Control>{c}, initials,
                                       std::make_shared<DurationParameter>(d.duration), std::vector<double>{0.5});
  for (unsigned i = 0; i < d.constraints.size(); ++i) {
    stage->addNonlinearConstraint(d.constraints[i].first, i, d.constraints[i].second, 0.0);
  }
  return stage;
}

template <class Stage> std::vector<std::shared_ptr<Stage>> makeStages(std::vector<StageDef> const& defs)
{
  std::vector<std::shared_ptr<Stage>> out;
  for (auto const& d : defs) {
    out.push_back(makeStage<Stage>(d));
  }
  return out;
}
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

TEST(MultiStageSecondOrder, ADecoupledEarlierStageTakesNoAdjointsFromTheLaterOne)
{
  // Multiple shooting: the equation map between the stages is empty, so the earlier stage's
  // first-order adjoints stay zero; every stage keeps its blocks in the current stage's equations.
  Chain2 c(std::make_shared<MultipleShootingMapping>());
  IntegratorMSMetaData2ndOrder& md = *c.md;
  eulerSweep(md, 2);
  md.initializeAtStageDuration();
  ASSERT_EQ(md.getNumSensitivityParameters(), 6u);
  std::vector<double> a = numbered(7, 1.0), l(6 + 36, 0.0);
  md.setAdjointsAndLagrangeDerivatives(WA(7u, a.data()), WA(static_cast<unsigned>(l.size()), l.data()));
  EXPECT_EQ(adjoints(*c.stages[0]), (std::vector<double>{0, 2, 3, 4}));
  EXPECT_EQ(adjoints(*c.stages[1]), (std::vector<double>{1, 5, 6, 7}));
  EXPECT_EQ(adjoints(md), a);
  // At the switch the blocks go through the empty map: the earlier stage starts from zeros.
  md.initializeAtStageDuration();
  EXPECT_EQ(adjoints(md), std::vector<double>(7, 0.0));
}

TEST(MultiStageSecondOrder, BlocksHaveTheCurrentStagesSizeAndFollowTheMapAtTheSwitch)
{
  // Decay (one equation) into the tank (two): the decay equation pairs with the tank's second
  // one. While the tank is current every block has two entries, those of the decay stage's
  // parameters too, so the adjoints come back as they were handed in; at the switch the blocks
  // move through the map into the decay stage's one equation.
  auto first = BasicDecayStage<IntegratorSSMetaData2ndOrder>(2.0, 1.0, true).stage;
  auto tank = std::make_shared<IntegratorSSMetaData2ndOrder>(
      std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("tank")), std::vector<Control>{},
      std::vector<InitialValueParameter::Ptr>{}, std::make_shared<DurationParameter>(1.0), std::vector<double>{});
  IntegratorMSMetaData2ndOrder md({nameMapping({{0, 1}}, {{0, 1}})}, {first, tank});
  eulerSweep(md, 1);
  md.initializeAtStageDuration();
  ASSERT_EQ(md.getCurrentStage(), 1u);
  ASSERT_EQ(md.getNumSensitivityParameters(), 4u); // x0, k, duration; the tank's duration
  EXPECT_EQ(adjoints(md), std::vector<double>(10, 0.0));
  std::vector<double> a = numbered(10, 1.0), l(4 + 16, 0.0);
  md.setAdjointsAndLagrangeDerivatives(WA(10u, a.data()), WA(static_cast<unsigned>(l.size()), l.data()));
  // The decay stage's lambda is the tank's second entry; its three blocks are the tank's.
  EXPECT_EQ(adjoints(*first), (std::vector<double>{2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(adjoints(*tank), (std::vector<double>{1, 2, 9, 10}));
  EXPECT_EQ(adjoints(md), a);
  md.updateAdjoints();
  EXPECT_EQ(adjoints(md), a);

  md.initializeAtStageDuration();
  ASSERT_EQ(md.getCurrentStage(), 0u);
  EXPECT_EQ(adjoints(md), (std::vector<double>{2, 4, 6, 8, 10}));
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
  double largestAcrossStages = 0.0;
  std::vector<double> fdOfLambda0(P); // lambda(0) is the derivative by x0, parameter 0
  const auto differences = adjointGradientDifferences(md1, first, m);
  for (std::size_t p = 0; p < P; ++p) {
    for (std::size_t q = 0; q < P; ++q) {
      const double fd = differences[p][q];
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

TEST(MultiStageSecondOrder, SweepOverStagesOfDifferentSizesAndDecoupledStagesMatchesDifferences)
{
  // Decay (x' = -k x, one state) and the three-state ODE (x' = u - x, y' = x^2, z' = u x),
  // chained through one state either way; and two decay stages in multiple shooting. The
  // second-order blocks of every stage are carried with the current stage's state count.
  const StageDef decay{"decay", 1, {2.0}, 1.0, {{0, 1.2}}, {{0, 0.5}, {0, 1.0}}};
  const StageDef three{"opt_three_states", 4, {0.5}, 1.5, {{1, 0.2}}, {{0, 0.5}, {1, 1.0}, {2, 1.0}}};
  const StageDef threeFirst{"opt_three_states", 4, {0.7}, 1.0, {{0, 1.0}, {2, 0.1}}, {{0, 0.5}, {1, 1.0}}};
  const StageDef decayAfter{"decay", 1, {1.5}, 1.5, {}, {{0, 0.5}, {0, 1.0}}};
  const StageDef decayOwnStart{"decay", 1, {1.0}, 1.5, {{0, 2.2}}, {{0, 0.5}, {0, 1.0}}};
  struct Case
  {
    std::string name;
    std::vector<StageDef> stages;
    std::function<std::shared_ptr<Mapping>()> mapping;
  };
  const std::vector<Case> cases = {
      {"decay into the three states' x", {decay, three}, [] { return nameMapping({{0, 0}}, {{0, 0}}); }},
      {"the three states' y into decay", {threeFirst, decayAfter}, [] { return nameMapping({{1, 0}}, {{1, 0}}); }},
      {"multiple shooting", {decay, decayOwnStart}, [] { return std::make_shared<MultipleShootingMapping>(); }},
  };
  const int m = 20;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = makeStages<IntegratorSingleStageMetaData>(c.stages);
    IntegratorMultiStageMetaData md1({c.mapping()}, first);
    const std::vector<double> gradient = adjointGradient(md1, first, m);
    const std::size_t P = gradient.size();
    std::vector<Parameter::Ptr> params;
    md1.getSensitivityParameters(params);
    ASSERT_EQ(params.size(), P);

    auto second = makeStages<IntegratorSSMetaData2ndOrder>(c.stages);
    IntegratorMSMetaData2ndOrder md({c.mapping()}, second);
    std::vector<stest::ForwardTrace> traces;
    eulerSweep(md, m, true, {}, &traces);
    setStageMultipliers(second);
    reverseSweep(md, traces, m, ChainSecondOrderRhs{&traces});
    ASSERT_EQ(md.getCurrentStage(), 0u);
    const std::vector<double> lag = lagrangeDers(md);
    ASSERT_EQ(lag.size(), P * (P + 1));
    for (std::size_t k = 0; k < P; ++k) {
      EXPECT_NEAR(lag[k], gradient[k], 1e-12 * (1.0 + std::fabs(gradient[k]))) << k;
    }

    // Rows of the second-order block against differences of the first-order gradient; the
    // adjoints at the start of stage 0 against differences of the gradient entries they give
    // (those of its own initial values).
    const std::size_t nS = static_cast<std::size_t>(second[0]->getGenericEso()->getNumStates());
    const std::vector<double> a = adjoints(md);
    ASSERT_EQ(a.size(), nS * (P + 1));
    std::vector<InitialValueParameter::Ptr> initials;
    first[0]->getInitialValueParameter(initials);
    double largest = 0.0;
    const auto differences = adjointGradientDifferences(md1, first, m);
    for (std::size_t p = 0; p < P; ++p) {
      std::vector<double> const& fd = differences[p];
      for (std::size_t q = 0; q < P; ++q) {
        largest = std::max(largest, std::fabs(fd[q]));
        EXPECT_NEAR(lag[P + p * P + q], fd[q], 1e-7 * (1.0 + std::fabs(fd[q]))) << "parameters " << p << ", " << q;
      }
      for (auto const& q : initials) {
        if (!q->getWithSensitivity()) {
          continue;
        }
        const auto k = static_cast<std::size_t>(std::find(params.begin(), params.end(), q) - params.begin());
        ASSERT_LT(k, P);
        EXPECT_NEAR(a[nS + p * nS + q->getStateIndex()], fd[k], 1e-7 * (1.0 + std::fabs(fd[k])))
            << "parameter " << p << ", state " << q->getStateIndex();
      }
    }
    EXPECT_GT(largest, 1e-2);
    for (std::size_t p = 0; p < P; ++p) {
      for (std::size_t q = 0; q < p; ++q) {
        EXPECT_NEAR(lag[P + p * P + q], lag[P + q * P + p], 1e-10) << p << ", " << q;
      }
    }
  }
}

} // namespace integrator_ms_meta_data2nd_order_test
