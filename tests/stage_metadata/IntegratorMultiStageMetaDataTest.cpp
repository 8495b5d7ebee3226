// Chains of stages through the multi-stage metadata: switching, the carried sensitivity block,
// coupling records against finite differences, parameter numbering and the duration sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MultiStageTestSupport.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"

using namespace mstest;

namespace
{
// Decay stages k_i, durations 1 + 0.5 i; stage 0 (and every stage after a multiple-shooting
// mapping) has its own x0 = 1.2 + i. Constraints on x at 0.5 and (optionally) 1.0 of each stage.
struct Chain
{
  std::vector<std::unique_ptr<DecayStage>> parts;
  std::shared_ptr<IntegratorMultiStageMetaData> md;
  Chain(std::vector<double> ks, std::vector<std::shared_ptr<Mapping>> maps, bool endConstraintOnFirst = true,
        unsigned plotResolution = 0)
  {
    std::vector<IntegratorMultiStageMetaData::StagePtr> stages;
    for (std::size_t i = 0; i < ks.size(); ++i) {
      const bool own = i == 0 || std::dynamic_pointer_cast<MultipleShootingMapping>(maps[i - 1]) != nullptr;
      parts.push_back(std::make_unique<DecayStage>(ks[i], 1.0 + 0.5 * static_cast<double>(i), own,
                                                   1.2 + static_cast<double>(i), i != 0 || endConstraintOnFirst,
                                                   plotResolution));
      stages.push_back(parts.back()->stage);
    }
    md = std::make_shared<IntegratorMultiStageMetaData>(maps, stages);
  }
  std::vector<Parameter::Ptr> params(unsigned s) const
  {
    std::vector<Parameter::Ptr> p;
    md->getSensitivityParametersofastage(p, s);
    return p;
  }
};

double lastValue(SavedOptDataStruct const& r)
{
  return r.values.data[r.values.size - 1];
}

// Checks every coupling record of stage `s` (last constraint) against central differences of the
// recorded values over the sensitivity parameters of the stages before s, in global order. The
// stages listed in `dependsOn` must be labelled and move the values;
// the others must not move them, and a label of theirs carries a zero gradient.
void expectCouplingGradientsMatchDifferences(Chain& c, unsigned s, std::vector<unsigned> const& dependsOn)
{
  const bool all = dependsOn.size() == s;
  eulerSweep(*c.md, 100);
  auto coupling = c.md->getIntOptData()[s];
  ASSERT_GE(coupling.size(), 2u);
  std::vector<Parameter::Ptr> global;
  std::vector<bool> dependent;
  for (unsigned k = 0; k < s; ++k) {
    auto p = c.params(k);
    global.insert(global.end(), p.begin(), p.end());
    const bool listed = std::find(dependsOn.begin(), dependsOn.end(), k) != dependsOn.end();
    dependent.insert(dependent.end(), p.size(), listed);
  }
  const double eps = 1e-6;
  for (std::size_t g = 0; g < global.size(); ++g) {
    const double v = global[g]->getParameterValue();
    global[g]->setParameterValue(v + eps);
    eulerSweep(*c.md, 100);
    auto plus = c.parts[s]->stage->getIntOptData()[0];
    global[g]->setParameterValue(v - eps);
    eulerSweep(*c.md, 100);
    auto minus = c.parts[s]->stage->getIntOptData()[0];
    global[g]->setParameterValue(v);
    for (auto const& [t, rec] : coupling) {
      if (rec.stateIndices.empty()) {
        continue;
      }
      if (all) {
        ASSERT_EQ(rec.numSensParams, global.size());
        EXPECT_EQ(rec.sensParamIndices[g], g);
      }
      const double fd = (lastValue(plus.at(t)) - lastValue(minus.at(t))) / (2 * eps);
      auto label = std::find(rec.sensParamIndices.begin(), rec.sensParamIndices.end(), static_cast<unsigned>(g));
      const std::size_t j = static_cast<std::size_t>(label - rec.sensParamIndices.begin());
      const bool labelled = label != rec.sensParamIndices.end() && j < rec.numSensParams;
      const double grad =
          labelled ? rec.gradients.data[(rec.stateIndices.size() - 1) * rec.numSensParams + j] : 0.0;
      if (dependent[g]) {
        ASSERT_TRUE(labelled) << "stage " << s << " column " << g << " time index " << t;
        EXPECT_NEAR(grad, fd, 1e-6 * (1.0 + std::fabs(fd))) << "stage " << s << " column " << g << " time index " << t;
        EXPECT_GT(std::fabs(fd), 1e-3);
      } else {
        EXPECT_EQ(fd, 0.0) << "stage " << s << " column " << g << " time index " << t;
        EXPECT_EQ(grad, 0.0) << "stage " << s << " column " << g << " time index " << t;
      }
    }
  }
  eulerSweep(*c.md, 100);
}
} // namespace

TEST(MultiStage, TwoStageChainCarriesSensitivitiesOfTheFirstStage)
{
  Chain c({2.0, 1.0}, {identityMapping()});
  eulerSweep(*c.md, 100);
  // Stage 0: x0, k, duration; stage 1: k, duration (x0 comes from the mapping).
  EXPECT_EQ(c.md->getNumSensitivityParameters(), 5u);
  EXPECT_EQ(c.md->getCurrentStage(), 1u);
  EXPECT_EQ(c.md->getNumMappingParameters(), 3u);
  EXPECT_EQ(c.md->getNumCurrentSensitivityParameters(), 5u);
  std::vector<double> carried;
  c.md->getCurrentSensitivities(carried);
  ASSERT_EQ(carried.size(), 3u);
  // Stage 1 starts where stage 0 ends.
  auto end0 = c.parts[0]->stage->getIntOptData()[0].at(2);
  ASSERT_EQ(end0.values.size, 1u);
  EXPECT_NEAR(lastValue(c.parts[1]->stage->getIntOptData()[0].at(2)), lastValue(end0) * std::exp(-1.0 * 1.5), 2e-3);
  // The carried x0 column at the end of stage 1 is the product of both stages' decay factors.
  EXPECT_NEAR(carried[0], end0.gradients.data[0] * std::exp(-1.5), 2e-3);

  // Parameter numbering across stages.
  EXPECT_EQ(c.md->getParameterIndicesOfPreviousStages(1, 2), (std::vector<unsigned>{1, 3}));
  EXPECT_EQ(c.md->getParameterIndicesOfPreviousStages(-2, 2), (std::vector<unsigned>{2, 4}));
  EXPECT_EQ(c.md->getParameterIndicesOfPreviousStages(-1, 2), (std::vector<unsigned>{}));
  EXPECT_EQ(c.md->getParameterIndicesOfPreviousStages(1, 1), (std::vector<unsigned>{1}));
  std::vector<Parameter::Ptr> all;
  c.md->getSensitivityParameters(all);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[2], c.parts[0]->duration);
  EXPECT_EQ(all[4], c.parts[1]->duration);

  // The first stage gets a single record without parameters; stage 1 one per grid point.
  auto records = c.md->getIntOptData();
  ASSERT_EQ(records[0].size(), 1u);
  EXPECT_EQ(records[0].at(0).numSensParams, 0u);
  EXPECT_EQ(records[1].size(), 3u);

  expectCouplingGradientsMatchDifferences(c, 1, {0});
}

TEST(MultiStage, CouplingRecordsCarryTheTimesOfTheirGridPoints)
{
  // Stage 1 with and without an interior grid point, integrated by Zolt: the record at time index
  // 0 is at the stage start, so that looking up the stage end finds the end record.
  for (bool interior : {true, false}) {
    Chain c({2.0, 1.0}, {identityMapping()});
    if (!interior) {
      auto& part = *c.parts[1];
      Control k = stest::makeControl(1, {stest::makeGrid({0, 1}, PIECEWISE_CONSTANT, {1.0}, 1.5)});
      part.stage = std::make_shared<IntegratorSingleStageMetaData>(part.eso, std::vector<Control>{k},
                                                                   std::vector<InitialValueParameter::Ptr>{},
                                                                   part.duration, std::vector<double>{});
      part.stage->addNonlinearConstraint(0, 0, 1.0, 0.0);
      c.md = std::make_shared<IntegratorMultiStageMetaData>(
          std::vector<std::shared_ptr<Mapping>>{identityMapping()},
          std::vector<IntegratorMultiStageMetaData::StagePtr>{c.parts[0]->stage, part.stage});
    }
    // The forward Zolt integrator asks for the initial values inside the first grid step.
    ForwardIntegratorZolt::Options options;
    options.sensitivityStrategy = 1;
    options.daeInterfaceType = 1;
    ForwardIntegratorZolt zolt(c.md, options, std::make_shared<NoDaeInitialization>(), true, false);
    zolt.setLogger(std::make_shared<Logger>());
    ASSERT_EQ(zolt.solve(), GenericIntegrator::SUCCESS);
    for (unsigned s = 0; s < 2; ++s) {
      auto coupling = c.md->getIntOptData()[s];
      ASSERT_TRUE(coupling.count(0)) << s;
      EXPECT_EQ(coupling.at(0).time, 0.0) << "stage " << s << (interior ? " with" : " without") << " interior point";
    }
    auto coupling = c.md->getIntOptData()[1];
    auto own = c.parts[1]->stage->getIntOptData()[0];
    const unsigned end = interior ? 2u : 1u;
    EXPECT_EQ(findTimeIndex(coupling, 1.0), end);
    EXPECT_EQ(findTimeIndex(own, 1.0), end);
    for (auto const& [t, rec] : coupling) {
      if (t != 0 && own.count(t)) {
        EXPECT_EQ(rec.time, own.at(t).time) << t;
      }
    }
  }
}

TEST(MultiStage, ThreeStageChainNumbersColumnsStageAfterStage)
{
  Chain c({2.0, 1.0, 0.5}, {identityMapping(), identityMapping()});
  eulerSweep(*c.md, 100);
  EXPECT_EQ(c.md->getNumMappingParameters(), 5u);
  EXPECT_EQ(c.md->getNumCurrentSensitivityParameters(), 7u);
  auto rec = c.md->getIntOptData()[2].at(2);
  EXPECT_EQ(rec.sensParamIndices, (std::vector<unsigned>{0, 1, 2, 3, 4}));
  EXPECT_EQ(c.md->getParameterIndicesOfPreviousStages(1, 3), (std::vector<unsigned>{1, 3, 5}));
  expectCouplingGradientsMatchDifferences(c, 2, {0, 1});
}

// A plot grid adds points to every stage, but no coupling records: those hold the labels of every
// earlier stage's parameters and are kept at the stage start and at the stage's constraint points
// alone, with and without sensitivities; their gradients still match differences.
TEST(MultiStage, PlotPointsAddNoCouplingRecords)
{
  for (bool sensitivities : {true, false}) {
    Chain c({2.0, 1.0, 0.5}, {identityMapping(), identityMapping()}, true, 40);
    eulerSweep(*c.md, 5, sensitivities, {c.parts[0]->stage, c.parts[1]->stage, c.parts[2]->stage});
    const auto coupling = c.md->getIntOptData();
    for (unsigned s = 1; s < 3; ++s) {
      ASSERT_EQ(c.parts[s]->stage->getGlobalGrid().size(), 41u) << s;
      std::vector<unsigned> expected = {0};
      const auto own = c.parts[s]->stage->getIntOptData();
      for (auto const& [t, rec] : own[0]) {
        expected.push_back(t);
      }
      std::vector<unsigned> kept;
      for (auto const& [t, rec] : coupling[s]) {
        kept.push_back(t);
      }
      EXPECT_EQ(kept, expected) << "stage " << s << (sensitivities ? " with" : " without") << " sensitivities";
    }
  }
  Chain c({2.0, 1.0, 0.5}, {identityMapping(), identityMapping()}, true, 40);
  expectCouplingGradientsMatchDifferences(c, 2, {0, 1});
}

TEST(MultiStage, FirstStageWithoutEndRecordKeepsItsCarriedColumns)
{
  // Stage 0 records only at 0.5: its parameters still label and fill the carried columns.
  Chain c({2.0, 1.0}, {identityMapping()}, false);
  eulerSweep(*c.md, 100);
  EXPECT_EQ(findTimeIndex(c.md->getIntOptDataStages()[0], 1.0), 4294967295u);
  auto rec = c.md->getIntOptData()[1].at(2);
  EXPECT_EQ(rec.sensParamIndices, (std::vector<unsigned>{0, 1, 2}));
  expectCouplingGradientsMatchDifferences(c, 1, {0});
}

TEST(MultiStage, MultipleShootingStagesStartFromTheirOwnValues)
{
  Chain c({2.0, 1.0}, {std::make_shared<MultipleShootingMapping>()});
  eulerSweep(*c.md, 200);
  std::vector<double> carried;
  c.md->getCurrentSensitivities(carried);
  EXPECT_TRUE(carried.empty());
  EXPECT_EQ(c.md->getNumCurrentSensitivityParameters(), c.parts[1]->stage->getNumCurrentSensitivityParameters());
  // Continuity is left to the shooting constraints: the values at both sides of the switch
  // differ, each with the sensitivities of its own stage's initial value.
  auto end0 = c.parts[0]->stage->getIntOptData()[0].at(2);
  auto mid1 = c.parts[1]->stage->getIntOptData()[0].at(1);
  EXPECT_NEAR(lastValue(end0), 1.2 * std::exp(-2.0), 2e-3);
  EXPECT_NEAR(lastValue(mid1), 2.2 * std::exp(-1.0 * 0.75), 2e-3);
  EXPECT_NEAR(end0.gradients.data[0], std::exp(-2.0), 2e-3);
  EXPECT_EQ(mid1.sensParamIndices[0], 0u);
  EXPECT_NEAR(mid1.gradients.data[0], std::exp(-0.75), 2e-3);
  // Coupling records are labelled with the earlier parameters but carry no dependence.
  auto rec = c.md->getIntOptData()[1].at(2);
  EXPECT_EQ(rec.numSensParams, 3u);
  for (unsigned i = 0; i < rec.gradients.size; ++i) {
    EXPECT_EQ(rec.gradients.data[i], 0.0);
  }
  EXPECT_TRUE(std::make_shared<MultipleShootingMapping>()->isDecoupled());
}

TEST(MultiStage, MixedChainsCarryTheStagesSinceTheLastMultipleShootingMapping)
{
  // Stage parameters: x0 (own initial value), k, duration; stage 2 after a single-shooting
  // mapping has k and duration only.
  {
    SCOPED_TRACE("multiple then single shooting");
    Chain c({2.0, 1.0, 0.5}, {std::make_shared<MultipleShootingMapping>(), identityMapping()});
    eulerSweep(*c.md, 100);
    // Stage 2 carries the columns of stage 1 only, labelled by their global numbers.
    EXPECT_EQ(c.md->getNumCurrentSensitivityParameters(), 3u + 2u);
    EXPECT_EQ(c.md->getIntOptData()[2].at(2).sensParamIndices, (std::vector<unsigned>{3, 4, 5}));
    expectCouplingGradientsMatchDifferences(c, 2, {1});
    expectCouplingGradientsMatchDifferences(c, 1, {});
  }
  {
    SCOPED_TRACE("single then multiple shooting");
    Chain c({2.0, 1.0, 0.5}, {identityMapping(), std::make_shared<MultipleShootingMapping>()});
    eulerSweep(*c.md, 100);
    // The multiple-shooting mapping leaves stage 2 nothing to carry.
    std::vector<double> carried;
    c.md->getCurrentSensitivities(carried);
    EXPECT_TRUE(carried.empty());
    EXPECT_EQ(c.md->getNumCurrentSensitivityParameters(), 3u);
    expectCouplingGradientsMatchDifferences(c, 1, {0});
    expectCouplingGradientsMatchDifferences(c, 2, {});
    // Backwards, every stage gets back the carried columns it was integrated with.
    eulerSweep(*c.md, 2);
    const std::vector<unsigned> forward = {3u, 3u + 2u, 3u};
    for (unsigned s = 3; s-- > 0;) {
      c.md->initializeAtStageDuration();
      EXPECT_EQ(c.md->getCurrentStage(), s);
      EXPECT_EQ(c.md->getNumCurrentSensitivityParameters(), forward[s]) << "stage " << s;
    }
  }
}

TEST(MultiStage, PlainSimulationAndSingleStage)
{
  {
    Chain c({2.0, 1.0}, {identityMapping()});
    eulerSweep(*c.md, 100, false, {c.parts[0]->stage, c.parts[1]->stage});
    // Values still pass to the next stage.
    EXPECT_NEAR(lastValue(c.parts[1]->stage->getIntOptData()[0].at(2)), 1.2 * std::exp(-2.0 - 1.5), 3e-3);
    std::vector<double> carried;
    c.md->getCurrentSensitivities(carried);
    EXPECT_TRUE(carried.empty());
    auto rec = c.md->getIntOptData()[1].at(2);
    for (unsigned i = 0; i < rec.gradients.size; ++i) {
      EXPECT_EQ(rec.gradients.data[i], 0.0);
    }
  }
  {
    Chain c({2.0}, {});
    eulerSweep(*c.md, 100);
    EXPECT_EQ(c.md->getNumMappingParameters(), 0u);
    EXPECT_EQ(c.md->getNumCurrentSensitivityParameters(), 3u);
    auto records = c.md->getIntOptData();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].size(), 1u);
    EXPECT_EQ(records[0].at(0).numSensParams, 0u);
    EXPECT_EQ(records[0].at(0).gradients.size, 0u);
    // Wrap-around: one call more than there are stages restarts at stage 0.
    c.md->initializeForFirstIntegration();
    EXPECT_EQ(c.md->getCurrentStage(), 0u);
  }
}

TEST(MultiStage, WrapAroundEmptiesTheCarriedBlockAndFirstRecordStays)
{
  Chain c({2.0, 1.0}, {identityMapping()});
  eulerSweep(*c.md, 100);
  auto before = c.md->getIntOptData()[1].at(2);
  // A second record for the same time index does not replace the first.
  c.md->addIntOptDataPoint(2);
  auto after = c.md->getIntOptData()[1].at(2);
  EXPECT_EQ(after.time, before.time);
  EXPECT_EQ(std::vector<double>(after.gradients.data, after.gradients.data + after.gradients.size),
            std::vector<double>(before.gradients.data, before.gradients.data + before.gradients.size));
  c.md->initializeForFirstIntegration();
  EXPECT_EQ(c.md->getCurrentStage(), 0u);
  std::vector<double> carried;
  c.md->getCurrentSensitivities(carried);
  EXPECT_TRUE(carried.empty());
}

TEST(MultiStage, EveryFirstIntegrationOfAStageStartsFromItsModelsStartValues)
{
  // Decay stages without an initial value of their own (x = 1 in the model): whatever was left in
  // a model, the next first integration of its stage starts from 1, also the first stage's after
  // a sweep that was not reset.
  DecayStage first(2.0, 1.0, false);
  DecayStage second(1.0, 1.0, false);
  IntegratorMultiStageMetaData md({nameMapping({}, {})}, {first.stage, second.stage});
  eulerSweep(md, 10);
  const auto startOf = [](DecayStage& s) {
    double x = 0.0;
    s.eso->getStateValues(1, &x);
    return x;
  };
  for (int round = 0; round < 2; ++round) {
    for (DecayStage* s : {&first, &second}) {
      const double left = 5.0;
      s->eso->setDifferentialVariableValues(1, &left);
      md.initializeForFirstIntegration();
      EXPECT_EQ(startOf(*s), 1.0) << "round " << round << ", stage " << md.getCurrentStage();
    }
  }
}

// Every field of two record maps, time index by time index.
void expectSameRecords(std::map<unsigned, SavedOptDataStruct> const& a, std::map<unsigned, SavedOptDataStruct> const& b,
                       std::string const& what)
{
  ASSERT_EQ(a.size(), b.size()) << what;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    SCOPED_TRACE(what + ", time index " + std::to_string(ia->first));
    ASSERT_EQ(ia->first, ib->first);
    SavedOptDataStruct const& x = ia->second;
    SavedOptDataStruct const& y = ib->second;
    EXPECT_EQ(x.numSensParams, y.numSensParams);
    EXPECT_EQ(x.time, y.time);
    EXPECT_EQ(x.esoIndices, y.esoIndices);
    EXPECT_EQ(x.stateIndices, y.stateIndices);
    EXPECT_EQ(x.sensParamIndices, y.sensParamIndices);
    EXPECT_EQ(x.decVarIndices, y.decVarIndices);
    EXPECT_EQ(x.constraintPositions, y.constraintPositions);
    EXPECT_EQ(x.lagrangeMultipliers, y.lagrangeMultipliers);
    EXPECT_EQ(std::vector<double>(x.values.data, x.values.data + x.values.size),
              std::vector<double>(y.values.data, y.values.data + y.values.size));
    EXPECT_EQ(std::vector<double>(x.gradients.data, x.gradients.data + x.gradients.size),
              std::vector<double>(y.gradients.data, y.gradients.data + y.gradients.size));
  }
}

TEST(MultiStage, RecordsOfASweepDoNotDependOnTheSweepsBefore)
{
  // The coupling records of an integration are built anew: a metadata object integrated before,
  // with or without sensitivities and in other chains of mappings, ends with the records of a
  // new one that made only the last sweep.
  struct Case
  {
    const char* name;
    std::vector<bool> sweeps; // with sensitivities
    bool multipleShootingFirst;
  };
  const std::vector<Case> cases = {
      {"simulation, then sensitivities", {false, true}, false},
      {"sensitivities, then simulation", {true, false}, false},
      {"sensitivities twice", {true, true}, false},
      {"multiple shooting: simulation, sensitivities, simulation", {false, true, false}, true},
  };
  for (auto const& c : cases) {
    auto maps = [&] {
      return std::vector<std::shared_ptr<Mapping>>{
          c.multipleShootingFirst ? std::shared_ptr<Mapping>(std::make_shared<MultipleShootingMapping>())
                                  : identityMapping(),
          identityMapping()};
    };
    Chain used({2.0, 1.0, 0.5}, maps());
    Chain fresh({2.0, 1.0, 0.5}, maps());
    auto sweep = [](Chain& chain, bool sensitivities) {
      eulerSweep(*chain.md, 20, sensitivities,
                 {chain.parts[0]->stage, chain.parts[1]->stage, chain.parts[2]->stage});
    };
    for (bool sensitivities : c.sweeps) {
      sweep(used, sensitivities);
    }
    sweep(fresh, c.sweeps.back());
    const auto a = used.md->getIntOptData();
    const auto b = fresh.md->getIntOptData();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t s = 0; s < a.size(); ++s) {
      expectSameRecords(a[s], b[s], std::string(c.name) + ", stage " + std::to_string(s));
    }
    EXPECT_FALSE(a[2].empty()) << c.name;
  }
}

TEST(MultiStage, DurationSumsAndFreeDurations)
{
  Chain c({2.0, 1.0, 0.5}, {identityMapping(), identityMapping()});
  EXPECT_DOUBLE_EQ(c.md->getMsDurationVal(), 1.0 + 1.5 + 2.0);
  auto free = c.md->getFreeDurationIndices();
  ASSERT_EQ(free.size(), 3u);
  std::vector<DurationParameter::Ptr> d0, d1, d2;
  c.parts[0]->stage->getDurationParameters(d0);
  c.parts[1]->stage->getDurationParameters(d1);
  c.parts[2]->stage->getDurationParameters(d2);
  ASSERT_EQ(d0.size(), 1u);
  ASSERT_EQ(d1.size(), 1u);
  ASSERT_EQ(d2.size(), 1u);
  // Stage 0 free with bounds [0.5, 3], stage 1 fixed, stage 2 free with [1, 4] but a global
  // stage duration in [1.5, 2.5] that is tighter.
  for (auto const& [p, lo, up, free] : std::vector<std::tuple<DurationParameter::Ptr, double, double, bool>>{
           {d0[0], 0.5, 3.0, true}, {d1[0], 0.1, 9.0, false}, {d2[0], 1.0, 4.0, true}}) {
    p->setParameterLowerBound(lo);
    p->setParameterUpperBound(up);
    p->setIsDecisionVariable(free);
  }
  auto g2 = c.parts[2]->stage->getGlobalDurationParameter();
  ASSERT_TRUE(g2);
  g2->setParameterLowerBound(1.5);
  g2->setParameterUpperBound(2.5);
  g2->setIsDecisionVariable(true);
  double lower = -1, upper = -1;
  c.md->getSumOfDurationBounds(lower, upper);
  EXPECT_DOUBLE_EQ(lower, 0.5 + 1.5 + 1.5);
  EXPECT_DOUBLE_EQ(upper, 3.0 + 1.5 + 2.5);
  free = c.md->getFreeDurationIndices();
  EXPECT_EQ(free[0], (std::vector<int>{d0[0]->getParameterIndex()}));
  EXPECT_TRUE(free[1].empty());
  EXPECT_EQ(free[2], (std::vector<int>{d2[0]->getParameterIndex()}));

  for (auto const& d : {d0[0], d2[0]}) {
    d->setIsDecisionVariable(false);
  }
  g2->setIsDecisionVariable(false);
  c.md->getSumOfDurationBounds(lower, upper);
  EXPECT_DOUBLE_EQ(lower, 4.5);
  EXPECT_DOUBLE_EQ(upper, 4.5);
  for (auto const& f : c.md->getFreeDurationIndices()) {
    EXPECT_TRUE(f.empty());
  }
}
