// Continuity constraints of multiple shooting over real stages of the decay fixture, their end
// records filled by a hand-driven Euler sweep: column lists, values, the sensitivity row against
// finite differences, and the errors for records that cannot answer.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"
#include "optimizer_metadata/OptimizerTestSupport.hpp"
#include "parameterization/MetaDataException.hpp"
#include "stage_metadata/MultipleShootingConstraint.hpp"

namespace multiple_shooting_constraint_test {

using namespace otest;

namespace
{
struct StageSetup
{
  double x0 = 1.0;
  bool x0Free = true;
  std::vector<double> k = {1.0};     // values of k on equal parts of the stage
  std::vector<bool> kFree = {true};  // per value: decision variable (else constant)
  bool kSens = true;                 // k's values have sensitivities
  double duration = 1.5;
  bool durationFree = false;
};

// One decay stage (x' = -k x) with its optimizer metadata: no point constraints, the objective x
// at the stage end.
struct Stage
{
  std::shared_ptr<SweepStage> stage;
  std::shared_ptr<OptimizerSingleStageMetaData> opt;
  InitialValueParameter::Ptr x0;
  std::vector<Parameter::Ptr> sens;

  explicit Stage(StageSetup const& s)
  {
    std::vector<double> points;
    for (std::size_t i = 0; i <= s.k.size(); ++i) {
      points.push_back(static_cast<double>(i) / static_cast<double>(s.k.size()));
    }
    auto grid = makeGrid(points, PIECEWISE_CONSTANT, s.k, s.duration);
    auto params = grid->getAllControlParameter();
    for (std::size_t i = 0; i < params.size(); ++i) {
      params[i]->setWithSensitivity(s.kSens);
      params[i]->setIsDecisionVariable(s.kSens && s.kFree[i]);
    }
    auto duration = std::make_shared<DurationParameter>(s.duration);
    for (auto const& d : {grid->getDurationPointer(), duration}) {
      d->setWithSensitivity(s.durationFree);
      d->setIsDecisionVariable(s.durationFree);
    }
    x0 = userInitial(0, s.x0, s.x0Free);
    stage = std::make_shared<SweepStage>(kelm("decay"), std::vector<Control>{makeControl(1, {grid})},
                                         std::vector<InitialValueParameter::Ptr>{x0}, duration, std::vector<double>{});
    stage->getSensitivityParameters(sens);
    opt = std::make_shared<OptimizerSingleStageMetaData>(stage);
    opt->setConstraints({});
    opt->setObjective(pointConstraint(0, 1.0));
    opt->calculateOptimizerProblemDimensions();
  }
};

GlobalConstraint::Stages stagesOf(std::vector<Stage> const& list)
{
  GlobalConstraint::Stages out;
  for (auto const& s : list) {
    out.push_back(s.opt);
  }
  return out;
}

// The continuity constraint of x between stage k and stage k + 1.
std::shared_ptr<MultipleShootingConstraint> continuity(std::vector<Stage> const& list, unsigned k)
{
  auto c = std::make_shared<MultipleShootingConstraint>();
  c->setEsoIndex(0);
  c->setStageIndex(k);
  if (k + 1 < list.size()) {
    c->setInitialValueParameterNextStage(list[k + 1].x0);
  }
  return c;
}

// The registration position the multi-stage metadata gives global constraint i.
unsigned globalPosition(std::vector<Stage> const& list, unsigned i)
{
  unsigned p = 0;
  for (auto const& s : list) {
    p += s.opt->getOptProbDim().numNonLinConstraints + 1;
  }
  return p + i;
}

std::string metaDataMessage(std::function<void()> const& f)
{
  try {
    f();
  } catch (MetaDataException const& e) {
    return e.what();
  }
  return "<no MetaDataException>";
}

std::shared_ptr<CsTripletMatrix> fullRow(unsigned columns, double value)
{
  std::shared_ptr<CsTripletMatrix> m;
  OptimizerSingleStageMetaData::constructFullCooMatrix(m, 1, columns);
  std::fill(m->get_matrix_ptr()->x, m->get_matrix_ptr()->x + m->get_matrix_ptr()->nz, value);
  return m;
}
} // namespace

TEST(MultipleShootingConstraint, ConstructionGivesAnEqualityAtTheStageEnd)
{
  MultipleShootingConstraint c;
  EXPECT_EQ(c.getTime(), 1.0);
  EXPECT_EQ(c.getLowerBound(), 0.0);
  EXPECT_EQ(c.getUpperBound(), 0.0);
  EXPECT_EQ(c.getLagrangeMultiplier(), 0.0);
  EXPECT_FALSE(c.getInitialValueParameterNextStage());
  EXPECT_EQ(c.getParameterOffset(), 0u);
}

TEST(MultipleShootingConstraint, ColumnListsAndParameterOffsetFollowTheStageBlocks)
{
  // Stages with 2, 3 and 2 decision variables and no constant parameters.
  {
    std::vector<Stage> list;
    list.emplace_back(StageSetup{});
    list.emplace_back(StageSetup{.k = {1.0, 2.0}, .kFree = {true, true}});
    list.emplace_back(StageSetup{});
    auto stages = stagesOf(list);
    ASSERT_EQ(list[0].opt->getOptProbDim().numDecVars, 2u);
    ASSERT_EQ(list[1].opt->getOptProbDim().numDecVars, 3u);
    ASSERT_EQ(list[2].opt->getOptProbDim().numDecVars, 2u);
    auto c = continuity(list, 1);
    c->addConstraint(stages, globalPosition(list, 0));
    EXPECT_EQ(c->getParameterOffset(), 5u);
    std::vector<Parameter::Ptr> next;
    list[2].stage->getDecisionVariables(next);
    const int j = static_cast<int>(std::find(next.begin(), next.end(), list[2].x0) - next.begin());
    ASSERT_LT(j, 2);
    EXPECT_EQ(c->getJacobianDecVarColIndices(stages), (std::vector<int>{2, 3, 4, 5 + j}));
    EXPECT_TRUE(c->getJacobianConstParamColIndices(stages).empty());

    // Registered as a point constraint of stage 1 at its last grid point.
    const auto records = list[1].stage->getIntOptData()[0];
    const unsigned end = static_cast<unsigned>(list[1].stage->getGlobalGrid().size() - 1);
    EXPECT_EQ(c->getTimeIndex(), end);
    ASSERT_EQ(records.count(end), 1u);
    EXPECT_EQ(records.at(end).constraintPositions, (std::vector<unsigned>{0, globalPosition(list, 0)}));
  }
  // Constant parameters count in the parameter blocks and have their own column list; a next
  // initial value that is no decision variable adds no column.
  {
    std::vector<Stage> list;
    list.emplace_back(StageSetup{.k = {1.0, 2.0}, .kFree = {true, false}});
    list.emplace_back(StageSetup{.k = {1.0, 2.0, 3.0}, .kFree = {false, true, true}});
    list.emplace_back(StageSetup{.x0Free = false});
    auto stages = stagesOf(list);
    auto c = continuity(list, 1);
    c->addConstraint(stages, globalPosition(list, 0));
    EXPECT_EQ(c->getParameterOffset(), (2u + 1u) + (3u + 1u));
    EXPECT_EQ(c->getJacobianDecVarColIndices(stages), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(c->getJacobianConstParamColIndices(stages), (std::vector<int>{1}));
    auto first = continuity(list, 0);
    first->addConstraint(stages, globalPosition(list, 1));
    EXPECT_EQ(first->getParameterOffset(), 3u);
    EXPECT_EQ(first->getJacobianDecVarColIndices(stages), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(first->getJacobianConstParamColIndices(stages), (std::vector<int>{0}));
  }
}

TEST(MultipleShootingConstraint, ValueIsNextInitialValueMinusEndState)
{
  // k = 0 keeps x at its initial value 2.5, exactly also under Euler steps.
  std::vector<Stage> list;
  list.emplace_back(StageSetup{.x0 = 2.5, .k = {0.0}});
  list.emplace_back(StageSetup{.x0 = 3.0});
  auto stages = stagesOf(list);
  auto c = continuity(list, 0);
  c->addConstraint(stages, globalPosition(list, 0));
  eulerSweep(*list[0].stage);
  EXPECT_EQ(c->evaluateConstraint(stages), 0.5);
  list[1].x0->setParameterValue(2.0);
  EXPECT_EQ(c->evaluateConstraint(stages), -0.5);
}

TEST(MultipleShootingConstraint, WithoutActiveParametersOnlyTheNextInitialValueIsWritten)
{
  std::vector<Stage> list;
  list.emplace_back(StageSetup{.x0Free = false, .kSens = false});
  list.emplace_back(StageSetup{});
  auto stages = stagesOf(list);
  ASSERT_EQ(list[0].opt->getOptProbDim().numDecVars + list[0].opt->getOptProbDim().numConstParams, 0u);
  auto c = continuity(list, 0);
  c->addConstraint(stages, globalPosition(list, 0));
  eulerSweep(*list[0].stage);
  ASSERT_EQ(list[0].stage->getIntOptData()[0].at(c->getTimeIndex()).numSensParams, 0u);
  auto row = fullRow(2, 7.0);
  c->evaluateConstraintSens(stages, row, {0, 1}, 0);
  EXPECT_EQ(dense(*row), (std::vector<std::vector<double>>{{1.0, 7.0}}));
}

TEST(MultipleShootingConstraint, SensitivityRowAgreesWithFiniteDifferencesOfTheValue)
{
  // Stage 0: x0, k1, k2 (constant) and the duration; global numbers 0 .. 3. Stage 1: x0 and k,
  // global numbers 4 and 5.
  std::vector<Stage> list;
  list.emplace_back(StageSetup{.x0 = 1.2, .k = {2.0, 1.0}, .kFree = {true, false}, .durationFree = true});
  list.emplace_back(StageSetup{.x0 = 0.9});
  auto stages = stagesOf(list);
  ASSERT_EQ(list[0].sens.size(), 4u);
  ASSERT_FALSE(list[0].sens[2]->getIsDecisionVariable());
  auto c = continuity(list, 0);
  c->addConstraint(stages, globalPosition(list, 0));
  EXPECT_EQ(c->getParameterOffset(), 4u);

  eulerSweep(*list[0].stage);
  // The row number of the multi-stage metadata: its stage rows (none here) come first.
  auto decRow = fullRow(5, 7.0);
  c->evaluateConstraintSens(stages, decRow, {0, 1, 3, 4, 5}, 0);
  auto constRow = fullRow(1, 7.0);
  c->evaluateConstraintSens(stages, constRow, {2}, 0);

  // Finite differences of the value with respect to every parameter of both stages.
  std::vector<Parameter::Ptr> all = list[0].sens;
  all.insert(all.end(), list[1].sens.begin(), list[1].sens.end());
  ASSERT_EQ(all.size(), 6u);
  std::vector<double> fd;
  const double eps = 1e-6;
  for (auto const& p : all) {
    const double v = p->getParameterValue();
    p->setParameterValue(v + eps);
    eulerSweep(*list[0].stage);
    const double plus = c->evaluateConstraint(stages);
    p->setParameterValue(v - eps);
    eulerSweep(*list[0].stage);
    const double minus = c->evaluateConstraint(stages);
    p->setParameterValue(v);
    fd.push_back((plus - minus) / (2 * eps));
  }
  const auto dec = dense(*decRow)[0];
  EXPECT_NEAR(dec[0], fd[0], 1e-7);
  EXPECT_NEAR(dec[1], fd[1], 1e-7);
  EXPECT_NEAR(dec[2], fd[3], 1e-7);
  EXPECT_NEAR(dec[3], 1.0, 1e-15);
  EXPECT_NEAR(fd[4], 1.0, 1e-8);
  // Stage 1's k does not enter the value; its entry is left as it was.
  EXPECT_EQ(fd[5], 0.0);
  EXPECT_EQ(dec[4], 7.0);
  EXPECT_NEAR(dense(*constRow)[0][0], fd[2], 1e-7);
  for (double d : {fd[0], fd[1], fd[2], fd[3]}) {
    EXPECT_GT(std::fabs(d), 1e-3);
  }
}

TEST(MultipleShootingConstraint, RecordsThatCannotAnswerRaiseMetaDataException)
{
  // Stage 0's grid: 0, 0.75, 1.5; its end is grid point 2.
  std::vector<Stage> list;
  list.emplace_back(StageSetup{.k = {2.0, 1.0}, .kFree = {true, true}});
  list.emplace_back(StageSetup{});
  auto stages = stagesOf(list);
  // Registering again under the same position adds nothing to the record.
  auto registered = [&]() {
    auto c = continuity(list, 0);
    c->addConstraint(stages, globalPosition(list, 0));
    return c;
  };
  ASSERT_EQ(registered()->getTimeIndex(), 2u);
  eulerSweep(*list[0].stage);
  EXPECT_NEAR(registered()->evaluateConstraint(stages), 1.0 - std::exp(-2.0 * 0.75 - 1.0 * 0.75), 1e-2);
  auto row = fullRow(4, 0.0);
  const std::vector<unsigned> columns = {0, 1, 2, 3};

  struct Case
  {
    std::string what;
    std::function<void()> call;
    std::string message;
  };
  const std::string prefix = "MetaDataException: multiple shooting constraint of stage ";
  const std::vector<Case> cases = {
      {"no record at the time index",
       [&] {
         auto c = registered();
         c->setTimeIndex(99);
         c->evaluateConstraint(stages);
       },
       prefix + "0 on eso index 0: no record at time index 99"},
      {"no record at the time index (sensitivities)",
       [&] {
         auto c = registered();
         c->setTimeIndex(99);
         c->evaluateConstraintSens(stages, row, columns, 0);
       },
       prefix + "0 on eso index 0: no record at time index 99"},
      {"record without the eso index",
       [&] {
         auto c = registered();
         c->setEsoIndex(1);
         c->evaluateConstraint(stages);
       },
       prefix + "0 on eso index 1: the record at time index 2 holds no value for eso index 1"},
      {"record without the row's position",
       [&] { registered()->evaluateConstraintSens(stages, row, columns, 5); },
       prefix + "0 on eso index 0: the record at time index 2 holds no entry at constraint position 7"},
      {"stage index past the stages",
       [&] {
         auto c = continuity(list, 0);
         c->setStageIndex(4);
         c->addConstraint(stages, 2);
       },
       prefix + "4 on eso index 0: the problem has no stage 4"},
      {"last stage has no next stage",
       [&] {
         auto c = continuity(list, 0);
         c->setStageIndex(1);
         c->getJacobianDecVarColIndices(stages);
       },
       prefix + "1 on eso index 0: the problem has no stage 2"},
      {"no next initial value",
       [&] {
         auto c = registered();
         c->setInitialValueParameterNextStage(nullptr);
         c->evaluateConstraint(stages);
       },
       prefix + "0 on eso index 0: no initial-value parameter of the next stage is set"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(metaDataMessage(c.call), c.message) << c.what;
  }
  // The failed calls wrote nothing.
  EXPECT_EQ(dense(*row), (std::vector<std::vector<double>>{{0.0, 0.0, 0.0, 0.0}}));
}

} // namespace multiple_shooting_constraint_test
