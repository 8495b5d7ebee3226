// Reverse sweep through the multi-stage metadata: stepping back from stage to stage, the adjoint
// hand-over through the mappings, the global slices of the Lagrange derivatives, and discrete
// adjoint sweeps over two-stage chains that reproduce the gradients of forward-sensitivity sweeps.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "MultiStageTestSupport.hpp"

namespace integrator_multi_stage_meta_data_adjoints_test {

using namespace mstest;

namespace
{
using WA = utils::WrappingArray<double>;
using StagePtr = IntegratorMultiStageMetaData::StagePtr;

// The scripted linear model, which also takes the initial values the stage gives it.
struct LinearEso : stest::ScriptedEso
{
  using ScriptedEso::ScriptedEso;
  int setInitialValues(int n, int* indices, double* v, int, int*) override
  {
    setVariableValues(n, v, indices);
    return 0;
  }
};

// x' = -(A x + b u) with A = [[0.9, -0.5], [0.3, 0.4]], b = [0.6, 0]: u is a control on model
// index 2. Constraints on x1 at 0.5 (position 0), on x0 and x1 at the end (positions 1, 2).
// `initials` lists the states whose initial values the input gives (with sensitivity).
StagePtr linearStage(double u, double T, std::vector<std::pair<unsigned, double>> const& initials)
{
  auto eso = std::make_shared<LinearEso>(
      2, 1, std::vector<ptest::Triplet>{{0, 0, 0.9}, {0, 1, -0.5}, {0, 2, 0.6}, {1, 0, 0.3}, {1, 1, 0.4}});
  std::vector<InitialValueParameter::Ptr> own;
  for (auto const& [state, value] : initials) {
    // The stage keeps the state index a given initial value comes with (here the model index).
    own.push_back(stest::userInitial(state, value, true));
    own.back()->setStateIndex(state);
    own.back()->setEquationIndex(state);
  }
  Control c = stest::makeControl(2, {stest::makeGrid({0, 1}, PIECEWISE_CONSTANT, {u}, T)});
  auto stage = std::make_shared<IntegratorSingleStageMetaData>(eso, std::vector<Control>{c}, own,
                                                               std::make_shared<DurationParameter>(T),
                                                               std::vector<double>{0.5});
  stage->addNonlinearConstraint(1, 0, 0.5, 0.0);
  stage->addNonlinearConstraint(0, 1, 1.0, 0.0);
  stage->addNonlinearConstraint(1, 2, 1.0, 0.0);
  return stage;
}

StagePtr decayStage(double k, double T, bool ownInitial, double x0 = 1.2)
{
  return DecayStage(k, T, ownInitial, x0).stage;
}

struct Chain
{
  std::string name;
  std::vector<StagePtr> stages;
  std::vector<std::shared_ptr<Mapping>> maps;
  std::shared_ptr<IntegratorMultiStageMetaData> md;
  Chain(std::string n, std::vector<StagePtr> s, std::vector<std::shared_ptr<Mapping>> m)
      : name(std::move(n)), stages(std::move(s)), maps(std::move(m)),
        md(std::make_shared<IntegratorMultiStageMetaData>(maps, stages))
  {
  }
  unsigned offset(unsigned s) const
  {
    unsigned o = 0;
    for (unsigned k = 0; k < s; ++k) {
      o += stages[k]->getNumSensitivityParameters();
    }
    return o;
  }
};

// Two-stage chains: the full-state mapping, name mappings that reorder the states or map into a
// stage with more or fewer states, and a multiple-shooting transition (nothing passes).
std::vector<Chain> twoStageChains()
{
  std::vector<Chain> chains;
  chains.emplace_back("full-state mapping",
                      std::vector<StagePtr>{decayStage(2.0, 1.0, true), decayStage(1.0, 1.5, false)},
                      std::vector<std::shared_ptr<Mapping>>{identityMapping()});
  chains.emplace_back("x onto the second state of a larger stage",
                      std::vector<StagePtr>{decayStage(2.0, 1.0, true), linearStage(1.5, 1.5, {{0, 0.7}})},
                      std::vector<std::shared_ptr<Mapping>>{nameMapping({{0, 1}}, {{0, 1}})});
  chains.emplace_back("states swapped",
                      std::vector<StagePtr>{linearStage(1.5, 1.0, {{0, 1.0}, {1, -0.4}}), linearStage(0.8, 1.5, {})},
                      std::vector<std::shared_ptr<Mapping>>{nameMapping({{0, 1}, {1, 0}}, {{0, 1}, {1, 0}})});
  chains.emplace_back("second state onto a smaller stage",
                      std::vector<StagePtr>{linearStage(1.5, 1.0, {{0, 1.0}, {1, -0.4}}), decayStage(1.0, 1.5, false)},
                      std::vector<std::shared_ptr<Mapping>>{nameMapping({{1, 0}}, {{1, 0}})});
  chains.emplace_back("multiple shooting",
                      std::vector<StagePtr>{decayStage(2.0, 1.0, true), decayStage(1.0, 1.5, true, 2.2)},
                      std::vector<std::shared_ptr<Mapping>>{std::make_shared<MultipleShootingMapping>()});
  return chains;
}

std::vector<double> adjoints(StagePtr const& s)
{
  std::vector<double> a;
  s->getAdjoints(a);
  return a;
}

std::vector<double> lagrangeDers(IntegratorMetaData const& md)
{
  std::vector<double> l;
  md.getLagrangeDers(l);
  return l;
}

// d/dp of sum(mu * constraint values) from the recorded forward sensitivities.
std::vector<double> forwardGradient(Chain& c, int m)
{
  eulerSweep(*c.md, m);
  return recordedGradient(*c.md, c.stages);
}

// sum(mu * constraint values) after a plain sweep.
double objective(Chain& c, int m)
{
  eulerSweep(*c.md, m, false, c.stages);
  return recordedObjective(c.stages);
}

} // namespace

TEST(MultiStageAdjoints, OneStageForwardsEverythingToItsStage)
{
  DecayStage d(2.0, 1.0, true);
  IntegratorMultiStageMetaData md({}, {d.stage});
  eulerSweep(md, 4, false, {d.stage});
  ASSERT_EQ(d.stage->getNumCurrentSensitivityParameters(), 0u);
  md.initializeAtStageDuration();
  // The stage is readied (zero adjoints and derivatives) and all its parameters are current.
  EXPECT_EQ(adjoints(d.stage), (std::vector<double>{0.0}));
  EXPECT_EQ(lagrangeDers(*d.stage), (std::vector<double>(3, 0.0)));
  EXPECT_EQ(d.stage->getNumCurrentSensitivityParameters(), 3u);
  EXPECT_EQ(md.getCurrentStage(), 0u);

  std::vector<double> lambda = {2.5}, delta = {1.0, -2.0, 3.0};
  md.setAdjointsAndLagrangeDerivatives(WA(1u, lambda.data()), WA(3u, delta.data()));
  EXPECT_EQ(lagrangeDers(md), (std::vector<double>{1.0, -2.0, 3.0}));
  EXPECT_EQ(lagrangeDers(md), lagrangeDers(*d.stage));
  std::vector<double> viaMd;
  md.getAdjoints(viaMd);
  EXPECT_EQ(viaMd, (std::vector<double>{2.5}));

  // The right-hand side lands at offset 0, as the stage computes it itself.
  std::vector<double> x = {0.8}, l = {1.7}, ra(1), rb(1), qa(3, -5.0), qb(3, -5.0);
  md.setStepCurrentTime(0.5);
  md.setControlsToEso();
  WA xv(1u, x.data()), lv(1u, l.data()), rav(1u, ra.data()), rbv(1u, rb.data()), qav(3u, qa.data()), qbv(3u, qb.data());
  md.calculateAdjointsReverse1stOrder(xv, lv, rav, qav);
  d.stage->calculateAdjointsReverse1stOrder(xv, lv, rbv, qbv);
  EXPECT_EQ(qa, qb);
  EXPECT_EQ(ra, rb);
  EXPECT_NEAR(qa[1], 1.7 * 1.0 * 0.8, 1e-14); // lambda * T * dF/dk
  EXPECT_NEAR(qa[2], 1.7 * 2.0 * 0.8, 1e-14); // lambda * F
}

TEST(MultiStageAdjoints, TwoStagesInAdjointModeSwitchBackAndHandOver)
{
  // x of a decay stage feeds the second state of a linear stage whose first state starts from
  // the input (its own initial-value parameter, index 0).
  Chain c = std::move(twoStageChains()[1]);
  IntegratorMultiStageMetaData& md = *c.md;
  eulerSweep(md, 4, false, c.stages);
  ASSERT_EQ(md.getCurrentStage(), 1u);
  ASSERT_EQ(md.getNumSensitivityParameters(), 6u);

  md.initializeAtStageDuration();
  EXPECT_EQ(md.getCurrentStage(), 1u);
  EXPECT_EQ(c.stages[0]->getNumCurrentSensitivityParameters(), 0u);
  EXPECT_EQ(c.stages[1]->getNumCurrentSensitivityParameters(), 3u);
  EXPECT_EQ(adjoints(c.stages[0]), (std::vector<double>{0.0}));
  EXPECT_EQ(adjoints(c.stages[1]), (std::vector<double>{0.0, 0.0}));

  std::vector<double> lambda = {0.4, -2.5}, global = {1, 2, 3, 4, 5, 6};
  md.setAdjointsAndLagrangeDerivatives(WA(2u, lambda.data()), WA(6u, global.data()));
  EXPECT_EQ(lagrangeDers(*c.stages[0]), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(lagrangeDers(*c.stages[1]), (std::vector<double>{4, 5, 6}));
  EXPECT_EQ(lagrangeDers(md), global);

  md.initializeAtStageDuration();
  EXPECT_EQ(md.getCurrentStage(), 0u);
  EXPECT_EQ(c.stages[1]->getNumCurrentSensitivityParameters(), 0u);
  EXPECT_EQ(c.stages[0]->getNumCurrentSensitivityParameters(), 3u);
  // Stage 0's x is the later stage's second state: its adjoint is the second entry (handing the
  // vector over by position would give stage 0 two adjoints, the first one 0.4).
  EXPECT_EQ(adjoints(c.stages[0]), (std::vector<double>{-2.5}));
  std::vector<double> viaMd;
  md.getAdjoints(viaMd);
  EXPECT_EQ(viaMd, (std::vector<double>{-2.5}));
  EXPECT_EQ(lagrangeDers(*c.stages[0]), (std::vector<double>{1, 2, 3}));
  // The later stage's own initial value took its derivative from its first adjoint.
  EXPECT_EQ(lagrangeDers(*c.stages[1]), (std::vector<double>{0.4, 5, 6}));
  // The hand-over reaches the observer of the new current stage at its end.
  auto stored = c.stages[0]->getObserver()->getAdjoints(c.stages[0]->getTimeIndex());
  ASSERT_EQ(stored.size, 1u);
  EXPECT_EQ(stored.data[0], -2.5);
}

TEST(MultiStageAdjoints, HandOverFollowsTheEquationMap)
{
  // Adjoints given to the later stage at its start, and what the earlier stage receives.
  struct Case
  {
    std::size_t chain;
    std::vector<double> later;
    std::vector<double> received;
  };
  const std::vector<Case> cases = {
      {0, {3.5}, {3.5}},                 // full-state mapping: the same as by position
      {1, {0.4, -2.5}, {-2.5}},          // into the second state of a larger stage
      {2, {0.4, -2.5}, {-2.5, 0.4}},     // states swapped
      {3, {0.4}, {0.0, 0.4}},            // from a smaller stage: the unmapped state gets 0
      {4, {3.5}, {0.0}},                 // multiple shooting: nothing passes
  };
  auto chains = twoStageChains();
  for (auto const& k : cases) {
    Chain& c = chains[k.chain];
    SCOPED_TRACE(c.name);
    eulerSweep(*c.md, 2, false, c.stages);
    c.md->initializeAtStageDuration();
    std::vector<double> later = k.later;
    std::vector<double> zeros(c.md->getNumSensitivityParameters(), 0.0);
    c.md->setAdjointsAndLagrangeDerivatives(WA(static_cast<unsigned>(later.size()), later.data()),
                                            WA(static_cast<unsigned>(zeros.size()), zeros.data()));
    c.md->initializeAtStageDuration();
    EXPECT_EQ(adjoints(c.stages[0]), k.received);
    EXPECT_EQ(lagrangeDers(*c.stages[0]), std::vector<double>(c.stages[0]->getNumSensitivityParameters(), 0.0));
  }
}

TEST(MultiStageAdjoints, SlicesOfTheGlobalOrderAndOnlyTheCurrentObserver)
{
  // Three decay stages with 3, 2 and 2 parameters.
  Chain c("three stages", {decayStage(2.0, 1.0, true), decayStage(1.0, 1.5, false), decayStage(0.5, 2.0, false)},
          {identityMapping(), identityMapping()});
  IntegratorMultiStageMetaData& md = *c.md;
  eulerSweep(md, 2, false, c.stages);
  md.initializeAtStageDuration();
  ASSERT_EQ(md.getNumSensitivityParameters(), 7u);
  std::vector<double> lambda = {-0.75}, first = {1, 2, 3, 4, 5, 6, 7}, second = {10, 0, 0, 0, 20, 0, 30};
  md.setAdjointsAndLagrangeDerivatives(WA(1u, lambda.data()), WA(7u, first.data()));
  md.setAdjointsAndLagrangeDerivatives(WA(1u, lambda.data()), WA(7u, second.data()));
  EXPECT_EQ(lagrangeDers(*c.stages[0]), (std::vector<double>{11, 2, 3}));
  EXPECT_EQ(lagrangeDers(*c.stages[1]), (std::vector<double>{4, 25}));
  EXPECT_EQ(lagrangeDers(*c.stages[2]), (std::vector<double>{6, 37}));
  EXPECT_EQ(lagrangeDers(md), (std::vector<double>{11, 2, 3, 4, 25, 6, 37}));
  for (unsigned s = 0; s < 3; ++s) {
    EXPECT_EQ(adjoints(c.stages[s]), lambda) << s;
    auto stored = c.stages[s]->getObserver()->getAdjoints(c.stages[s]->getTimeIndex());
    EXPECT_EQ(stored.size, s == 2 ? 1u : 0u) << s;
  }

  // The current stage's right-hand side fills its slice only.
  std::vector<double> x = {0.8}, ra(1), q(7, -9.0);
  md.setStepCurrentTime(0.5);
  md.setControlsToEso();
  WA xv(1u, x.data()), lv(1u, lambda.data()), rv(1u, ra.data()), qv(7u, q.data());
  md.calculateAdjointsReverse1stOrder(xv, lv, rv, qv);
  const double T = 2.0;
  EXPECT_EQ((std::vector<double>(q.begin(), q.begin() + 5)), std::vector<double>(5, -9.0));
  EXPECT_NEAR(q[5], -0.75 * T * 0.8, 1e-14);
  EXPECT_NEAR(q[6], -0.75 * 0.5 * 0.8, 1e-14);
}

TEST(MultiStageAdjoints, CarriedBlockShrinksToTheColumnsOfTheEarlierStages)
{
  // With forward sensitivities nothing is deactivated; stepping back leaves the columns of the
  // stages before the new current one, each as long as its equation count.
  auto chains = twoStageChains();
  for (std::size_t i : {0u, 1u, 3u}) {
    Chain& c = chains[i];
    SCOPED_TRACE(c.name);
    eulerSweep(*c.md, 2);
    const unsigned np0 = c.stages[0]->getNumSensitivityParameters();
    const unsigned np1 = c.stages[1]->getNumSensitivityParameters();
    ASSERT_EQ(c.md->getNumCurrentSensitivityParameters(), np0 + np1);
    c.md->initializeAtStageDuration();
    EXPECT_EQ(c.stages[0]->getNumCurrentSensitivityParameters(), np0);
    EXPECT_EQ(c.md->getNumCurrentSensitivityParameters(), np0 + np1);
    c.md->initializeAtStageDuration();
    EXPECT_EQ(c.md->getNumCurrentSensitivityParameters(), np0);
    std::vector<double> carried;
    c.md->getCurrentSensitivities(carried);
    EXPECT_TRUE(carried.empty());
  }
}

TEST(MultiStageAdjoints, DiscreteAdjointSweepReproducesForwardGradientsOverTwoStages)
{
  const int m = 30;
  for (Chain& c : twoStageChains()) {
    SCOPED_TRACE(c.name);
    const std::vector<double> expected = forwardGradient(c, m);
    const std::vector<double> gradient = adjointGradient(*c.md, c.stages, m);
    ASSERT_EQ(gradient.size(), expected.size());
    // Both are the derivatives of the discrete scheme: central differences of the objective of
    // plain sweeps agree to their truncation error.
    std::vector<Parameter::Ptr> params;
    c.md->getSensitivityParameters(params);
    ASSERT_EQ(params.size(), expected.size());
    const double eps = 1e-6;
    for (std::size_t g = 0; g < expected.size(); ++g) {
      EXPECT_NEAR(gradient[g], expected[g], 1e-10 * (1.0 + std::fabs(expected[g]))) << "parameter " << g;
      EXPECT_GT(std::fabs(expected[g]), 1e-4) << "parameter " << g;
      const double v = params[g]->getParameterValue();
      params[g]->setParameterValue(v + eps);
      const double plus = objective(c, m);
      params[g]->setParameterValue(v - eps);
      const double minus = objective(c, m);
      params[g]->setParameterValue(v);
      EXPECT_NEAR(expected[g], (plus - minus) / (2 * eps), 1e-7) << "parameter " << g;
    }
  }
}

} // namespace integrator_multi_stage_meta_data_adjoints_test
