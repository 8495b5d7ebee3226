// The assembled output of a chain: global parameter numbering, the records of earlier stages'
// controls after a stage's own, and the durations output with the earlier stages' columns first.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "MultiStageTestSupport.hpp"

using namespace mstest;

namespace
{
// Gives the tests access to the coupling records.
class OpenMultiStage : public IntegratorMultiStageMetaData
{
public:
  using IntegratorMultiStageMetaData::IntegratorMultiStageMetaData;
  IntOptData& coupling() { return intOptData; }
};

struct TwoStages
{
  DecayStage first{2.0, 1.0, true};
  std::unique_ptr<DecayStage> second;
  std::shared_ptr<OpenMultiStage> md;
  explicit TwoStages(bool controlInSecond = true)
  {
    if (controlInSecond) {
      second = std::make_unique<DecayStage>(1.0, 1.5, false);
    } else {
      second = std::make_unique<DecayStage>(1.0, 1.5, false);
      second->stage = std::make_shared<IntegratorSingleStageMetaData>(
          second->eso, std::vector<Control>{}, std::vector<InitialValueParameter::Ptr>{}, second->duration,
          std::vector<double>{0.5});
      second->stage->addNonlinearConstraint(0, 0, 0.5, 0.0);
      second->stage->addNonlinearConstraint(0, 1, 1.0, 0.0);
    }
    md = std::make_shared<OpenMultiStage>(std::vector<std::shared_ptr<Mapping>>{identityMapping()},
                                          std::vector<IntegratorMultiStageMetaData::StagePtr>{first.stage, second->stage});
    eulerSweep(*md, 50);
  }
};

// Gradient of the constraint on x in record t of `records` with respect to parameter p.
double gradient(std::map<unsigned, SavedOptDataStruct> const& records, unsigned t, unsigned p)
{
  auto const& r = records.at(t);
  for (std::size_t k = 0; k < r.sensParamIndices.size(); ++k) {
    if (r.sensParamIndices[k] == p) {
      return r.gradients.data[(r.stateIndices.size() - 1) * r.numSensParams + k];
    }
  }
  ADD_FAILURE() << "parameter " << p << " not recorded at " << t;
  return 0.0;
}
} // namespace

TEST(MultiStageOutput, GlobalIndicesAndTheRecordsOfEarlierStagesControlsApart)
{
  TwoStages c;
  auto own0 = c.first.stage->getOutput();
  auto own1 = c.second->stage->getOutput();
  auto out = c.md->getOutput();
  ASSERT_EQ(out.size(), 2u);
  auto coupling = c.md->getIntOptData()[1];
  auto records1 = c.second->stage->getIntOptData()[0];

  // Stage 0 is never renumbered.
  ASSERT_EQ(out[0].integrator.controls.size(), own0[0].integrator.controls.size());
  for (std::size_t i = 0; i < own0[0].integrator.controls.size(); ++i) {
    auto const& a = out[0].integrator.controls[i].grids;
    auto const& b = own0[0].integrator.controls[i].grids;
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t g = 0; g < a.size(); ++g) {
      ASSERT_EQ(a[g].firstSensitivities.size(), b[g].firstSensitivities.size());
      for (std::size_t k = 0; k < a[g].firstSensitivities.size(); ++k) {
        EXPECT_EQ(a[g].firstSensitivities[k].mapParamsCols, b[g].firstSensitivities[k].mapParamsCols);
        EXPECT_EQ(a[g].firstSensitivities[k].values, b[g].firstSensitivities[k].values);
      }
    }
  }

  // Stage 1's k: its own record first, with its own column (0 + 3), then the record of the
  // stage-0 k (global 1), apart from it.
  ASSERT_EQ(out[1].integrator.controls.size(), 2u);
  const unsigned times[2] = {1, 2};
  const struct
  {
    int parameter;
    std::map<unsigned, SavedOptDataStruct> const* records;
    unsigned column;
  } columns[] = {{3, &records1, 0}, {1, &coupling, 1}};
  for (std::size_t c = 0; c < 2; ++c) {
    auto const& k1 = out[1].integrator.controls[c];
    EXPECT_EQ(k1.esoIndex, 1);
    ASSERT_EQ(k1.grids.size(), 1u);
    ASSERT_EQ(k1.grids[0].firstSensitivities.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      auto const& F = k1.grids[0].firstSensitivities[k];
      EXPECT_EQ(F.mapParamsCols, (std::map<int, int>{{0, columns[c].parameter}})) << c;
      ASSERT_EQ(F.mapConstrRows.size(), 1u);
      auto const& row = F.values.at(static_cast<std::size_t>(F.mapConstrRows.at("x")));
      ASSERT_EQ(row.size(), 1u);
      EXPECT_DOUBLE_EQ(row[0], gradient(*columns[c].records, times[k], columns[c].column)) << c;
      EXPECT_NE(row[0], 0.0);
    }
  }

  // Durations: stage 0's duration (global 2) first, then stage 1's (1 + 3).
  ASSERT_FALSE(out[1].integrator.durations.empty());
  auto const& d1 = out[1].integrator.durations[0].grids.at(0).firstSensitivities;
  ASSERT_EQ(d1.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(d1[k].mapParamsCols, (std::map<int, int>{{0, 2}, {1, 4}}));
    auto const& row = d1[k].values.at(0);
    ASSERT_EQ(row.size(), 2u);
    EXPECT_DOUBLE_EQ(row[0], gradient(coupling, times[k], 2));
    EXPECT_DOUBLE_EQ(row[1], gradient(records1, times[k], 1));
  }
}

TEST(MultiStageOutput, ControlEndingInTheFirstStageGetsAPlaceholder)
{
  TwoStages c(false);
  auto out = c.md->getOutput();
  ASSERT_EQ(out[1].integrator.controls.size(), 1u);
  auto const& p = out[1].integrator.controls[0];
  EXPECT_EQ(p.esoIndex, 1);
  EXPECT_EQ(p.value, 2.0);
  EXPECT_TRUE(p.grids.empty()); // stage 1 has no control output to copy the grids from
}

TEST(MultiStageOutput, DurationAndPlaceholderGridsCarryTheDefaultGridFields)
{
  // Stage 1 controls k without sensitivities: stage 0's k ends there, and its placeholder takes
  // the grids of stage 1's control output.
  DecayStage first{2.0, 1.0, true};
  auto eso = std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("decay"));
  auto grid = stest::makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1.0, 1.0}, 1.5);
  grid->setAllParametersWithoutSens();
  auto second = std::make_shared<IntegratorSingleStageMetaData>(
      eso, std::vector<Control>{stest::makeControl(1, {grid})}, std::vector<InitialValueParameter::Ptr>{},
      std::make_shared<DurationParameter>(1.5), std::vector<double>{0.5});
  second->addNonlinearConstraint(0, 0, 0.5, 0.0);
  second->addNonlinearConstraint(0, 1, 1.0, 0.0);
  OpenMultiStage md(std::vector<std::shared_ptr<Mapping>>{identityMapping()},
                    std::vector<IntegratorMultiStageMetaData::StagePtr>{first.stage, second});
  eulerSweep(md, 20);

  auto defaultFields = [](RuvoOutput::ParameterGridOutput const& g, const char* what) {
    EXPECT_EQ(g.approximationType, 1) << what;
    EXPECT_TRUE(g.hasFreeDuration) << what;
    EXPECT_FALSE(g.isFixed) << what;
    EXPECT_EQ(g.duration, 0.0) << what;
    EXPECT_TRUE(g.timePoints.empty()) << what;
  };
  const auto out = md.getOutput();
  ASSERT_EQ(out.size(), 2u);
  for (auto const& stage : out) {
    ASSERT_EQ(stage.integrator.durations.size(), 1u);
    ASSERT_EQ(stage.integrator.durations[0].grids.size(), 1u);
    defaultFields(stage.integrator.durations[0].grids[0], "durations");
  }

  auto own = first.stage->getOutput()[0].integrator.controls;
  std::vector<RuvoOutput::ParameterOutput> next;
  md.adjustMultistageParameterStructure(own, next, 0);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].esoIndex, 1);
  const auto nextControl = second->getOutput()[0].integrator.controls.at(0);
  ASSERT_EQ(next[0].grids.size(), nextControl.grids.size());
  ASSERT_FALSE(next[0].grids.empty());
  for (std::size_t g = 0; g < next[0].grids.size(); ++g) {
    defaultFields(next[0].grids[g], "placeholder");
    EXPECT_TRUE(next[0].grids[g].values.empty());
    EXPECT_EQ(next[0].grids[g].firstSensitivities.size(), nextControl.grids[g].firstSensitivities.size());
  }
}

TEST(MultiStageOutput, DurationsKeepTheirOwnColumnsWhenRecordsDoNotPair)
{
  TwoStages c;
  // Drop the coupling record in the middle of stage 1: one record fewer than the stage's own.
  c.md->coupling()[1].erase(1);
  auto out = c.md->getOutput();
  auto const& d1 = out[1].integrator.durations.at(0).grids.at(0).firstSensitivities;
  ASSERT_EQ(d1.size(), 2u);
  auto records1 = c.second->stage->getIntOptData()[0];
  // The paired record has both columns; the unpaired one keeps the stage's own duration.
  EXPECT_EQ(d1[0].mapParamsCols, (std::map<int, int>{{0, 2}, {1, 4}}));
  EXPECT_EQ(d1[1].mapParamsCols, (std::map<int, int>{{0, 4}}));
  ASSERT_EQ(d1[1].values.at(0).size(), 1u);
  EXPECT_DOUBLE_EQ(d1[1].values[0][0], gradient(records1, 2, 1));
}

// Four stages: stage s lists its own k, then the records of the k of stages 0 .. s-1 in stage
// order, each with its global column and the coupling record's gradient. The columns are checked
// against the decay chain's closed form, d x(t) / d k_j = -T_j x(t) for an earlier stage j (the
// Euler sweep within 2 %), which tells k_j from T_j (their values differ).
TEST(MultiStageOutput, EveryEarlierStageControlInStageOrderWithItsGlobalColumn)
{
  struct Spec
  {
    double k;
    double T;
  };
  const std::vector<Spec> specs = {{2.0, 1.0}, {1.0, 1.5}, {0.5, 0.8}, {1.5, 0.6}};
  std::vector<std::unique_ptr<DecayStage>> decay;
  std::vector<IntegratorMultiStageMetaData::StagePtr> stages;
  std::vector<std::shared_ptr<Mapping>> mappings;
  for (std::size_t s = 0; s < specs.size(); ++s) {
    decay.push_back(std::make_unique<DecayStage>(specs[s].k, specs[s].T, s == 0));
    stages.push_back(decay.back()->stage);
    if (s > 0) {
      mappings.push_back(identityMapping());
    }
  }
  OpenMultiStage md(mappings, stages);
  eulerSweep(md, 200);
  // Global indices: x0, k, T of stage 0, then k, T of each later stage.
  auto globalK = [](std::size_t j) { return j == 0 ? 1 : 3 + 2 * static_cast<int>(j - 1); };
  const double x0 = 1.2;
  const auto out = md.getOutput();
  ASSERT_EQ(out.size(), specs.size());
  double before = 0.0;  // sum of k_j T_j over the earlier stages
  for (std::size_t s = 0; s < specs.size(); ++s) {
    SCOPED_TRACE("stage " + std::to_string(s));
    auto const& controls = out[s].integrator.controls;
    ASSERT_EQ(controls.size(), s + 1);
    auto const& coupling = md.coupling()[s];
    for (std::size_t j = 0; j < s; ++j) {
      auto const& record = controls[1 + j];
      EXPECT_EQ(record.esoIndex, 1);
      ASSERT_EQ(record.grids.size(), 1u);
      auto const& F = record.grids[0].firstSensitivities;
      ASSERT_EQ(F.size(), 2u);
      const unsigned times[2] = {1, 2};
      const double tau[2] = {0.5, 1.0};
      for (std::size_t r = 0; r < 2; ++r) {
        EXPECT_EQ(F[r].mapParamsCols, (std::map<int, int>{{0, globalK(j)}})) << j;
        auto const& row = F[r].values.at(static_cast<std::size_t>(F[r].mapConstrRows.at("x")));
        ASSERT_EQ(row.size(), 1u);
        EXPECT_DOUBLE_EQ(row[0], gradient(coupling, times[r], static_cast<unsigned>(globalK(j))));
        const double x = x0 * std::exp(-before - specs[s].k * specs[s].T * tau[r]);
        EXPECT_NEAR(row[0], -specs[j].T * x, 0.02 * specs[j].T * x) << j << " " << r;
      }
    }
    before += specs[s].k * specs[s].T;
  }
}
