// Stage mappings: equation maps and their composition over several stages, and the carried
// sensitivity block built at a stage switch.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "MultiStageTestSupport.hpp"

using namespace mstest;
using IndexMap = Mapping::IndexMap;

namespace
{
std::shared_ptr<SingleShootingMapping> mapping(IndexMap variables, IndexMap equations)
{
  auto m = std::make_shared<SingleShootingMapping>();
  m->setIndexMaps(std::move(variables), std::move(equations));
  return m;
}
// The current sensitivities of a decay stage integrated alone to its end.
std::vector<double> sensitivitiesAtTheEnd(DecayStage& p)
{
  auto single = std::make_shared<IntegratorMultiStageMetaData>(std::vector<std::shared_ptr<Mapping>>{},
                                                              std::vector<IntegratorMultiStageMetaData::StagePtr>{p.stage});
  eulerSweep(*single, 100);
  std::vector<double> S;
  p.stage->getCurrentSensitivities(S);
  return S;
}
} // namespace

TEST(Mapping, EquationMapsOfOneMapping)
{
  // Name mapping of three pairs: previous equations 0, 2, 3 feed next equations 1, 0, 1.
  auto m = mapping({{10, 11}, {12, 10}, {13, 11}}, {{0, 1}, {2, 0}, {3, 1}});
  EXPECT_EQ(m->getEquationsVectorMap({{0, 0}, {1, 1}, {2, 2}, {3, 3}}), (IndexMap{{0, 1}, {2, 0}, {3, 1}}));
  EXPECT_EQ(m->getEquationsVectorMap({{5, 2}, {6, 4}}), (IndexMap{{5, 0}}));
  // Reverse: keyed by the input's value; of two previous equations the smaller one is taken.
  EXPECT_EQ(m->getReverseEquationsVectorMap({{7, 1}, {8, 0}, {9, 5}}), (IndexMap{{0, 2}, {1, 0}}));
  EXPECT_FALSE(m->isDecoupled());
  auto empty = mapping({}, {});
  EXPECT_TRUE(empty->isDecoupled());
  EXPECT_TRUE(empty->getEquationsVectorMap({{0, 0}}).empty());
  EXPECT_TRUE(empty->getReverseEquationsVectorMap({{0, 0}}).empty());
  MultipleShootingMapping ms;
  ms.setIndexMaps({{0, 0}}, {{0, 0}});
  EXPECT_TRUE(ms.getEquationsVectorMap({{0, 0}}).empty());
  EXPECT_TRUE(ms.getReverseEquationsVectorMap({{0, 0}}).empty());
  EXPECT_TRUE(ms.isDecoupled());
}

TEST(Mapping, ComposedEquationMapsOverThreeStagesKeepTheStartKey)
{
  // Stage 0 has 3 equations, stage 1 and stage 2 too; each name mapping permutes them.
  std::vector<std::shared_ptr<Mapping>> maps = {mapping({}, {{0, 1}, {1, 2}, {2, 0}}),
                                                mapping({}, {{0, 2}, {1, 0}, {2, 1}}),
                                                mapping({}, {{0, 0}, {2, 1}})};
  // Forward 0 -> 2: 0 -> 1 -> 0, 1 -> 2 -> 1, 2 -> 0 -> 2.
  EXPECT_EQ(Mapping::getEquationsVectorMap(maps, 3, 0, 2), (IndexMap{{0, 0}, {1, 1}, {2, 2}}));
  // Forward 1 -> 3: 0 -> 2 -> 1, 1 -> 0 -> 0, 2 -> 1 -> dropped.
  EXPECT_EQ(Mapping::getEquationsVectorMap(maps, 3, 1, 3), (IndexMap{{0, 1}, {1, 0}}));
  // Reverse 3 -> 1, keyed by the equation of stage 3: 0 <- 0 <- 1, 1 <- 2 <- 0.
  EXPECT_EQ(Mapping::getEquationsVectorMap(maps, 3, 3, 1), (IndexMap{{0, 1}, {1, 0}}));
  // Reverse 2 -> 0, every key an equation of stage 2: 0 <- 1 <- 0, 1 <- 2 <- 1, 2 <- 0 <- 2.
  EXPECT_EQ(Mapping::getEquationsVectorMap(maps, 3, 2, 0), (IndexMap{{0, 0}, {1, 1}, {2, 2}}));
  // Reverse and forward undo each other on the mapped equations.
  for (auto const& [k, v] : Mapping::getEquationsVectorMap(maps, 3, 3, 0)) {
    EXPECT_EQ(Mapping::getEquationsVectorMap(maps, 3, 0, 3).at(v), k);
  }
  EXPECT_EQ(Mapping::getEquationsVectorMap(maps, 2, 1, 1), (IndexMap{{0, 0}, {1, 1}}));
  // A multiple-shooting transition cuts every path.
  maps[1] = std::make_shared<MultipleShootingMapping>();
  EXPECT_TRUE(Mapping::getEquationsVectorMap(maps, 3, 0, 3).empty());
  EXPECT_TRUE(Mapping::getEquationsVectorMap(maps, 3, 3, 0).empty());
}

TEST(Mapping, CarriedBlockAtAStageSwitch)
{
  // Integrate one decay stage, then map into a fresh decay stage by hand.
  DecayStage p(2.0, 1.0, true);
  const std::vector<double> S = sensitivitiesAtTheEnd(p);
  ASSERT_EQ(S.size(), 3u);

  {
    // First transition: the block holds the previous stage's columns; values are copied.
    DecayStage n(1.0, 1.5, false);
    auto m = mapping({{0, 0}}, {{0, 0}});
    std::vector<double> carried;
    m->applyStageMapping(p.stage, n.stage, carried);
    EXPECT_EQ(carried, S);
    double x;
    n.eso->getStateValues(1, &x);
    double xp;
    p.eso->getStateValues(1, &xp);
    EXPECT_EQ(x, xp);
    // A block carried from before: its columns come first.
    std::vector<double> older = {7.0, 8.0};
    m->mapSensitivities(p.stage, n.stage, older);
    EXPECT_EQ(older, (std::vector<double>{7.0, 8.0, S[0], S[1], S[2]}));
    EXPECT_EQ(m->getVariableIndexMap().size(), 1u);
  }
  {
    // Empty variable map: zeros of the full size.
    DecayStage n(1.0, 1.5, false);
    auto m = mapping({}, {});
    std::vector<double> carried = {4.0};
    m->applyStageMapping(p.stage, n.stage, carried);
    EXPECT_EQ(carried, (std::vector<double>(4, 0.0)));
  }
  {
    // The next stage's input gives the mapped state's initial value: the entry goes for good,
    // its rows stay 0 and its value is no longer copied.
    DecayStage n(1.0, 1.5, true, 5.0);
    auto m = mapping({{0, 0}}, {{0, 0}});
    std::vector<double> carried;
    m->applyStageMapping(p.stage, n.stage, carried);
    EXPECT_EQ(carried, (std::vector<double>(3, 0.0)));
    EXPECT_TRUE(m->getVariableIndexMap().empty());
    m->fullStateMapping(p.stage, n.stage);
    std::vector<InitialValueParameter::Ptr> initials;
    n.stage->getInitialValueParameter(initials);
    EXPECT_EQ(initials[0]->getParameterValue(), 5.0);
  }
  {
    // Previous stage without sensitivities: the block and the map stay as they are.
    DecayStage q(2.0, 1.0, true);
    DecayStage n(1.0, 1.5, false);
    auto m = mapping({{0, 0}}, {{0, 0}});
    std::vector<double> carried = {3.0};
    m->mapSensitivities(q.stage, n.stage, carried);
    EXPECT_EQ(carried, (std::vector<double>{3.0}));
    EXPECT_EQ(m->getVariableIndexMap().size(), 1u);
  }
}

TEST(Mapping, ATargetThatIsNoStateGetsNoRowOfTheCarriedBlock)
{
  // Decay x -> the next stage's parameter k (model index 1, past its one state): the value is
  // written, but the block of the next stage keeps no column entry for it (nor past its end).
  DecayStage p(2.0, 1.0, true);
  ASSERT_EQ(sensitivitiesAtTheEnd(p).size(), 3u);
  DecayStage n(1.0, 1.5, false);
  auto m = mapping({{0, 1}}, {});
  std::vector<double> carried = {0.5};
  m->applyStageMapping(p.stage, n.stage, carried);
  EXPECT_EQ(carried, (std::vector<double>(4, 0.0)));
}
