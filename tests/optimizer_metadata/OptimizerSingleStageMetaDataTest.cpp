// The single-stage NLP over a real stage of the three-state fixture model, its records filled by a
// hand-driven Euler sweep: dimensions and structures, decision variables and scaling, the linear
// duration constraint, multipliers, values and derivatives against finite differences, output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "OptimizerTestSupport.hpp"
#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"

namespace optimizer_single_stage_meta_data_test {

using namespace otest;

namespace
{
// Model indices of the fixture: states x, y, z, parameters k, u.
constexpr unsigned X = 0, Y = 1, Z = 2, K = 3, U = 4;

struct Options
{
  bool constU2 = false;      // the second u parameter has sensitivities but is no decision variable
  bool freeDuration = true;  // the stage duration is a decision variable
  bool sensitivities = true; // false: no parameter has sensitivities at all
};

// Stage of 2.0 time units: u piecewise constant (0.5 then -0.2, switching at the middle), k one
// value 1.0, the initial value of x (1.0) free, stage grid point at 0.25. Global grid 0, 0.5, 1, 2.
// Sensitivity parameters in order: x0, u1, u2, k, duration.
struct Problem
{
  std::shared_ptr<SweepStage> stage;
  std::shared_ptr<OptimizerSingleStageMetaData> opt;
  InitialValueParameter::Ptr x0;
  std::vector<Parameter::Ptr> sens;

  explicit Problem(Options o = {}, std::vector<StatePointConstraint> constraints = defaultConstraints(),
                   StatePointConstraint objective = pointConstraint(Y, 0.3))
  {
    auto uGrid = makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {0.5, -0.2}, 2.0);
    auto kGrid = makeGrid({0, 1}, PIECEWISE_CONSTANT, {1.0}, 2.0);
    auto duration = std::make_shared<DurationParameter>(2.0);
    duration->setParameterLowerBound(0.5);
    duration->setParameterUpperBound(8.0);
    for (auto const& d : {uGrid->getDurationPointer(), kGrid->getDurationPointer(), duration}) {
      d->setWithSensitivity(o.freeDuration && o.sensitivities);
      d->setIsDecisionVariable(o.freeDuration && o.sensitivities);
    }
    auto uParams = uGrid->getAllControlParameter();
    uParams[1]->setIsDecisionVariable(!o.constU2);
    for (auto const& grid : {uGrid, kGrid}) {
      for (auto const& p : grid->getAllControlParameter()) {
        p->setWithSensitivity(o.sensitivities);
      }
    }
    x0 = userInitial(X, 1.0, o.sensitivities);
    Control u = makeControl(U, {uGrid});
    Control k = makeControl(K, {kGrid});
    stage = std::make_shared<SweepStage>(kelm("opt_three_states"), std::vector<Control>{u, k},
                                         std::vector<InitialValueParameter::Ptr>{x0}, duration,
                                         std::vector<double>{0.25});
    stage->getSensitivityParameters(sens);
    opt = std::make_shared<OptimizerSingleStageMetaData>(stage);
    opt->setConstraints(constraints);
    opt->setObjective(objective);
    opt->calculateOptimizerProblemDimensions();
  }

  // x at stage time 0.5, z and x at stage time 1.0.
  static std::vector<StatePointConstraint> defaultConstraints()
  {
    return {pointConstraint(X, 0.25, 0.1, 0.9), pointConstraint(Z, 0.5, -1.0, 2.0), pointConstraint(X, 0.5, 0.2, 0.8)};
  }

  OptimizerProblemDimensions const& dim() const { return opt->getOptProbDim(); }

  std::vector<double> constraintValues()
  {
    eulerSweep(*stage);
    utils::Array<double> v(dim().numNonLinConstraints, 0.0);
    opt->getNonLinConstraintValues(v);
    return std::vector<double>(v.data, v.data + v.size);
  }

  std::vector<double> decVars() const { return decisionVariables(*opt); }
  void setDecVars(std::vector<double> const& v, bool scaled = false) { setDecisionVariables(*opt, v, scaled); }
};

int position(std::vector<Parameter::Ptr> const& list, Parameter::Ptr const& p)
{
  auto it = std::find(list.begin(), list.end(), p);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}
} // namespace

TEST(OptimizerSingleStage, DimensionsAndStructuresFollowTheRegisteredPoints)
{
  Problem pb;
  OptimizerProblemDimensions const& dim = pb.dim();
  EXPECT_EQ(dim.numDecVars, 5u);
  EXPECT_EQ(dim.numConstParams, 0u);
  EXPECT_EQ(dim.numNonLinConstraints, 3u);
  EXPECT_EQ(dim.numLinConstraints, 1u);
  EXPECT_EQ(dim.objectiveEsoIndex, static_cast<int>(Y));

  // Registration: x at 0.25 -> grid point 1; z and x at 0.5 -> grid point 2, separate rows; the
  // objective at the stage end (grid point 3) under position 3 although it carries time 0.3.
  auto records = pb.stage->getIntOptData()[0];
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.at(1).constraintPositions, (std::vector<unsigned>{0}));
  EXPECT_EQ(records.at(2).constraintPositions, (std::vector<unsigned>{1, 2}));
  EXPECT_EQ(records.at(2).esoIndices, (std::vector<int>{static_cast<int>(Z), static_cast<int>(X)}));
  EXPECT_EQ(records.at(3).constraintPositions, (std::vector<unsigned>{3}));
  EXPECT_EQ(records.at(3).esoIndices, (std::vector<int>{static_cast<int>(Y)}));
  EXPECT_EQ(pb.opt->getObjectiveData().getTime(), 0.3);
  EXPECT_EQ(pb.opt->getObjectiveData().getTimeIndex(), 3u);

  // Decision-variable structure: sorted; x at stage time 0.5 depends on x0, u1, k and the duration
  // but not on u2, which starts at stage time 1.0.
  auto const& J = *dim.nonLinJacDecVarStructure;
  EXPECT_EQ(rows(J), 3);
  EXPECT_EQ(cols(J), 5);
  auto e = entries(J);
  EXPECT_TRUE(std::is_sorted(e.begin(), e.end()));
  std::vector<int> row0;
  for (auto const& [r, c] : e) {
    if (r == 0) {
      row0.push_back(c);
    }
  }
  std::vector<Parameter::Ptr> dv;
  pb.stage->getDecisionVariables(dv);
  std::vector<int> expected0 = {position(dv, pb.sens[0]), position(dv, pb.sens[1]), position(dv, pb.sens[3]),
                                position(dv, pb.sens[4])};
  std::sort(expected0.begin(), expected0.end());
  EXPECT_EQ(row0, expected0);
  EXPECT_EQ(std::count_if(e.begin(), e.end(), [](auto const& rc) { return rc.first == 1; }),
            std::count_if(e.begin(), e.end(), [](auto const& rc) { return rc.first == 2; }));

  // No constant parameters: 3 x 0 without entries.
  EXPECT_EQ(rows(*dim.nonLinJacConstParStructure), 3);
  EXPECT_EQ(cols(*dim.nonLinJacConstParStructure), 0);
  EXPECT_TRUE(entries(*dim.nonLinJacConstParStructure).empty());

  // The free duration's column is its place among the decision variables, coefficient 1.
  auto const& L = *dim.linJacStructure;
  EXPECT_EQ(rows(L), 1);
  EXPECT_EQ(cols(L), 5);
  EXPECT_EQ(entries(L), (std::vector<std::pair<int, int>>{{0, position(dv, pb.sens[4])}}));
  EXPECT_EQ(dense(L)[0][static_cast<std::size_t>(position(dv, pb.sens[4]))], 1.0);
}

TEST(OptimizerSingleStage, ConstantParametersShiftTheColumnsAndFillADensePattern)
{
  Problem pb({.constU2 = true});
  OptimizerProblemDimensions const& dim = pb.dim();
  EXPECT_EQ(dim.numDecVars, 4u);
  EXPECT_EQ(dim.numConstParams, 1u);

  std::vector<unsigned> decIdx, constIdx;
  std::vector<int> esoIdx;
  pb.opt->getDecisionVariableIndices(decIdx);
  pb.opt->getConstantParameterIndices(constIdx);
  pb.opt->getDecisionVariablesEsoIndices(esoIdx);
  EXPECT_EQ(decIdx, (std::vector<unsigned>{0, 1, 3, 4}));
  EXPECT_EQ(constIdx, (std::vector<unsigned>{2}));
  EXPECT_EQ(esoIdx, (std::vector<int>{static_cast<int>(X), static_cast<int>(U), static_cast<int>(K),
                                      pb.sens[4]->getEsoIndex()}));

  // The duration (parameter index 4) moves to decision-variable column 3.
  EXPECT_EQ(entries(*dim.linJacStructure), (std::vector<std::pair<int, int>>{{0, 3}}));
  // Constant-parameter structure: every position, row-major.
  EXPECT_EQ(entries(*dim.nonLinJacConstParStructure), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}}));
  // No column of the decision-variable structure reaches past the decision variables.
  for (auto const& [r, c] : entries(*dim.nonLinJacDecVarStructure)) {
    EXPECT_LT(c, 4) << r;
  }
}

TEST(OptimizerSingleStage, StructureEdgeCases)
{
  // No constraints: the objective takes position 0; both nonlinear structures have no rows.
  {
    Problem pb({.constU2 = true}, {});
    EXPECT_EQ(pb.dim().numNonLinConstraints, 0u);
    auto records = pb.stage->getIntOptData()[0];
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.begin()->second.constraintPositions, (std::vector<unsigned>{0}));
    EXPECT_EQ(rows(*pb.dim().nonLinJacDecVarStructure), 0);
    EXPECT_EQ(cols(*pb.dim().nonLinJacDecVarStructure), 4);
    EXPECT_TRUE(entries(*pb.dim().nonLinJacDecVarStructure).empty());
    EXPECT_EQ(rows(*pb.dim().nonLinJacConstParStructure), 0);
    EXPECT_EQ(cols(*pb.dim().nonLinJacConstParStructure), 1);
    EXPECT_TRUE(entries(*pb.dim().nonLinJacConstParStructure).empty());
    utils::Array<double> none(0u);
    pb.opt->getNonLinConstraintValues(none);
    pb.opt->getNonLinConstraintBounds(none, none);
  }
  // No parameter with sensitivities: records without active parameters give no entries, and a
  // fixed duration gives no linear constraint.
  {
    Problem pb({.freeDuration = false, .sensitivities = false});
    EXPECT_EQ(pb.dim().numDecVars, 0u);
    EXPECT_EQ(pb.dim().numConstParams, 0u);
    const auto records = pb.stage->getIntOptData()[0];
    for (auto const& [t, record] : records) {
      EXPECT_EQ(record.numSensParams, 0u) << t;
    }
    EXPECT_EQ(rows(*pb.dim().nonLinJacDecVarStructure), 3);
    EXPECT_TRUE(entries(*pb.dim().nonLinJacDecVarStructure).empty());
    EXPECT_EQ(pb.dim().numLinConstraints, 0u);
    EXPECT_EQ(rows(*pb.dim().linJacStructure), 0);
    EXPECT_TRUE(entries(*pb.dim().linJacStructure).empty());
  }
  // A record whose parameter lists are filled but which has no active parameter adds nothing.
  {
    Problem pb;
    SavedOptDataStruct stale;
    stale.numSensParams = 0;
    stale.esoIndices = {static_cast<int>(X)};
    stale.constraintPositions = {0};
    stale.sensParamIndices = {0, 1};
    stale.decVarIndices = {0, 1};
    pb.opt->calculateNonLinJacDecVarStructure({{1u, stale}});
    EXPECT_TRUE(entries(*pb.dim().nonLinJacDecVarStructure).empty());
    stale.numSensParams = 2;
    pb.opt->calculateNonLinJacDecVarStructure({{1u, stale}});
    EXPECT_EQ(entries(*pb.dim().nonLinJacDecVarStructure), (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}}));
  }
}

TEST(OptimizerSingleStage, LinearConstraintBoundsTheFreeDurations)
{
  // Two interval durations: 2 (free) and 3 (fixed); the stage duration is bounded by [4, 10].
  struct TwoIntervals
  {
    std::shared_ptr<SweepStage> stage;
    std::shared_ptr<OptimizerSingleStageMetaData> opt;
    DurationParameter::Ptr global;
    explicit TwoIntervals(bool firstFree)
    {
      auto a = makeGrid({0, 1}, PIECEWISE_CONSTANT, {0.5}, 2.0);
      auto b = makeGrid({0, 1}, PIECEWISE_CONSTANT, {-0.2}, 3.0);
      a->getDurationPointer()->setIsDecisionVariable(firstFree);
      a->getDurationPointer()->setWithSensitivity(firstFree);
      b->getDurationPointer()->setIsDecisionVariable(false);
      b->getDurationPointer()->setWithSensitivity(false);
      global = std::make_shared<DurationParameter>(5.0);
      global->setParameterLowerBound(4.0);
      global->setParameterUpperBound(10.0);
      stage = std::make_shared<SweepStage>(kelm("opt_three_states"), std::vector<Control>{makeControl(U, {a, b})},
                                           std::vector<InitialValueParameter::Ptr>{userInitial(X, 1.0, true)}, global,
                                           std::vector<double>{});
      opt = std::make_shared<OptimizerSingleStageMetaData>(stage);
      opt->setConstraints({pointConstraint(X, 0.4)});
      opt->setObjective(pointConstraint(Y, 1.0));
      opt->calculateOptimizerProblemDimensions();
    }
  };

  TwoIntervals t(true);
  std::vector<DurationParameter::Ptr> durations;
  t.stage->getDurationParameters(durations);
  ASSERT_EQ(durations.size(), 2u);
  ASSERT_TRUE(durations[0]->getIsDecisionVariable());
  ASSERT_FALSE(durations[1]->getIsDecisionVariable());
  EXPECT_EQ(t.opt->getOptProbDim().numLinConstraints, 1u);
  std::vector<Parameter::Ptr> dv;
  t.stage->getDecisionVariables(dv);
  EXPECT_EQ(entries(*t.opt->getOptProbDim().linJacStructure),
            (std::vector<std::pair<int, int>>{{0, position(dv, durations[0])}}));
  utils::Array<double> value(1u, -1.0), lower(1u, -1.0), upper(1u, -1.0);
  t.opt->getLinConstraintValues(value);
  t.opt->getLinConstraintBounds(lower, upper);
  EXPECT_EQ(value.data[0], 2.0);
  EXPECT_EQ(lower.data[0], 1.0);
  EXPECT_EQ(upper.data[0], 7.0);

  // Moving the free duration moves the linear value and resets the stage duration to the sum.
  std::vector<double> v(dv.size());
  for (std::size_t i = 0; i < dv.size(); ++i) {
    v[i] = dv[i]->getParameterValue();
  }
  v[static_cast<std::size_t>(position(dv, durations[0]))] = 2.5;
  t.opt->setDecVarValues(utils::Array<double>(static_cast<unsigned>(v.size()), v.data()));
  EXPECT_EQ(t.global->getParameterValue(), 5.5);
  t.opt->getLinConstraintValues(value);
  EXPECT_EQ(value.data[0], 2.5);

  // Only fixed durations: no linear constraint; values and bounds are left alone. A stage without
  // decision variables still resets its duration when values are set.
  TwoIntervals fixed(false);
  EXPECT_EQ(fixed.opt->getOptProbDim().numLinConstraints, 0u);
  utils::Array<double> untouched(1u, -7.0), untouchedLo(1u, -7.0), untouchedUp(1u, -7.0);
  fixed.opt->getLinConstraintValues(untouched);
  fixed.opt->getLinConstraintBounds(untouchedLo, untouchedUp);
  EXPECT_EQ(untouched.data[0], -7.0);
  EXPECT_EQ(untouchedLo.data[0], -7.0);
  EXPECT_EQ(untouchedUp.data[0], -7.0);
  fixed.global->setParameterValue(9.0);
  std::vector<double> x0only = {1.0};
  fixed.opt->setDecVarValues(utils::Array<double>(1u, x0only.data()));
  EXPECT_EQ(fixed.global->getParameterValue(), 5.0);
}

TEST(OptimizerSingleStage, DecisionVariableScaling)
{
  struct Case
  {
    std::optional<double> lower, upper;
    std::string what;
  };
  const double value = 1.25, lo = 0.5, up = 3.0;
  for (auto const& c : std::vector<Case>{{std::nullopt, std::nullopt, "identity"},
                                         {std::nullopt, 4.0, "upper only"},
                                         {4.0, 4.0, "lower equals upper"},
                                         {0.5, 2.5, "lower and upper"}}) {
    Problem pb;
    pb.x0->setParameterLowerScaling(c.lower);
    pb.x0->setParameterUpperScaling(c.upper);
    pb.x0->setParameterLowerBound(lo);
    pb.x0->setParameterUpperBound(up);
    pb.x0->setParameterValue(value);
    // Closed form of the scaling.
    auto scale = [&](double x) {
      if (!c.upper) {
        return x;
      }
      if (c.lower && *c.lower != *c.upper) {
        return (x - *c.lower) / (*c.upper - *c.lower);
      }
      return x / *c.upper;
    };
    const unsigned n = pb.dim().numDecVars;
    utils::Array<double> v(n, 0.0), sv(n, 0.0), l(n, 0.0), u(n, 0.0), sl(n, 0.0), su(n, 0.0);
    pb.opt->getDecVarValues(v);
    pb.opt->getScaledDecVarValues(sv);
    pb.opt->getDecVarBounds(l, u);
    pb.opt->getScaledDecVarBounds(sl, su);
    EXPECT_EQ(v.data[0], value) << c.what;
    EXPECT_DOUBLE_EQ(sv.data[0], scale(value)) << c.what;
    EXPECT_EQ(l.data[0], lo) << c.what;
    EXPECT_EQ(u.data[0], up) << c.what;
    EXPECT_DOUBLE_EQ(sl.data[0], scale(lo)) << c.what;
    EXPECT_DOUBLE_EQ(su.data[0], scale(up)) << c.what;
    // Unscaled variables are untouched by the scaling of x0.
    for (unsigned i = 1; i < n; ++i) {
      EXPECT_EQ(sv.data[i], v.data[i]) << c.what;
    }
    // Scaled values in, model values stored.
    std::vector<double> scaled = toVector(sv);
    scaled[0] = 0.3;
    pb.setDecVars(scaled, true);
    EXPECT_NEAR(scale(pb.x0->getParameterValue()), 0.3, 1e-15) << c.what;
    EXPECT_EQ(pb.decVars()[1], v.data[1]) << c.what;
  }
}

TEST(OptimizerSingleStage, MultipliersReachTheConstraintsAndTheStageRecords)
{
  StatePointConstraint objective = pointConstraint(Y, 1.0);
  objective.setLagrangeMultiplier(0.7);
  Problem pb({}, Problem::defaultConstraints(), objective);
  // Entry at position p of every record carries expected[p].
  auto checkRecords = [&](std::vector<double> const& expected, std::string const& when) {
    const auto records = pb.stage->getIntOptData()[0];
    for (auto const& [t, record] : records) {
      for (std::size_t j = 0; j < record.constraintPositions.size(); ++j) {
        EXPECT_EQ(record.lagrangeMultipliers[j], expected[record.constraintPositions[j]]) << when << " at " << t;
      }
    }
  };
  checkRecords({0.0, 0.0, 0.0, 0.7}, "registered");

  std::vector<double> nl = {1.5, -2.0, 3.0}, lin = {0.25};
  pb.opt->setLagrangeMultipliers(utils::Array<double>(3u, nl.data()), utils::Array<double>(1u, lin.data()));
  utils::Array<double> outNl(3u, 0.0), outLin(1u, 0.0);
  pb.opt->getLagrangeMultipliers(outNl, outLin);
  EXPECT_EQ(toVector(outNl), nl);
  EXPECT_EQ(toVector(outLin), lin);
  checkRecords({1.5, -2.0, 3.0, 0.7}, "after setLagrangeMultipliers");

  pb.opt->setObjectiveLagrangeMultiplier(-4.0);
  pb.opt->getLagrangeMultipliers(outNl, outLin);
  EXPECT_EQ(toVector(outNl), nl);
  checkRecords({1.5, -2.0, 3.0, -4.0}, "after setObjectiveLagrangeMultiplier");
  EXPECT_EQ(pb.opt->getObjectiveData().getLagrangeMultiplier(), -4.0);

  // The linear multipliers keep one entry per linear constraint: a short array sets what it
  // holds, the rest keep their values; a longer one sets no more than there are constraints.
  std::vector<double> nl2 = {0.5, 0.25, -1.0};
  pb.opt->setLagrangeMultipliers(utils::Array<double>(3u, nl2.data()), utils::Array<double>(0u));
  utils::Array<double> sentinel(1u, 9.0);
  pb.opt->getLagrangeMultipliers(outNl, sentinel);
  EXPECT_EQ(sentinel.data[0], 0.25);
  EXPECT_EQ(toVector(outNl), nl2);
  checkRecords({0.5, 0.25, -1.0, -4.0}, "after a short linear array");
  std::vector<double> longLin = {1.75, 8.0};
  pb.opt->setLagrangeMultipliers(utils::Array<double>(3u, nl2.data()), utils::Array<double>(2u, longLin.data()));
  pb.opt->getLagrangeMultipliers(outNl, sentinel);
  EXPECT_EQ(sentinel.data[0], 1.75);

  std::vector<double> bounds = {0.1, 0.2, 0.3, 0.4, 0.5};
  pb.opt->setDecVarLagrangeMultipliers(utils::Array<double>(5u, bounds.data()));
  std::vector<Parameter::Ptr> dv;
  pb.stage->getDecisionVariables(dv);
  for (std::size_t i = 0; i < dv.size(); ++i) {
    EXPECT_EQ(dv[i]->getLagrangeMultiplier(), bounds[i]) << i;
  }
}

TEST(OptimizerSingleStage, JacobiansAndGradientAgreeWithFiniteDifferences)
{
  Problem pb({.constU2 = true});
  const std::vector<double> values = pb.constraintValues();
  // Against the exact solution x = 0.5 + 0.5 exp(-t) (u = 0.5, k = 1 on the first half of the
  // stage) and z = int u x dt, up to the Euler error.
  EXPECT_NEAR(values[0], 0.5 + 0.5 * std::exp(-0.5), 5e-3);
  EXPECT_NEAR(values[1], 0.5 * (0.5 + 0.5 * (1.0 - std::exp(-1.0))), 5e-3);
  EXPECT_NEAR(values[2], 0.5 + 0.5 * std::exp(-1.0), 5e-3);

  auto J = pb.dim().nonLinJacDecVarStructure;
  pb.opt->getNonLinConstraintDerivativesDecVar(J);
  const auto jac = dense(*J);
  utils::Array<double> gradient(pb.dim().numDecVars, 0.0);
  pb.opt->getNonLinObjDerivative(gradient);
  const std::vector<double> reducedGradient = toVector(gradient);
  // Positions no record writes (u2 is not active at stage time 0.5) are zeroed.
  auto C = copyOf(*pb.dim().nonLinJacConstParStructure);
  std::fill(C->get_matrix_ptr()->x, C->get_matrix_ptr()->x + C->get_matrix_ptr()->nz, 123.0);
  pb.opt->getNonLinConstraintDerivativesConstParam(C);
  const auto constJac = dense(*C);

  // Finite differences through the NLP's own setter.
  std::vector<double> base = pb.decVars();
  auto moveDecVar = [&](std::size_t j, double d) {
    std::vector<double> v = pb.decVars();
    v[j] += d;
    pb.setDecVars(v);
  };
  auto valuesAndObjective = [&]() {
    std::vector<double> out = pb.constraintValues();
    out.push_back(pb.opt->getNonLinObjValue());
    return out;
  };
  auto fd = centralDifferences(pb.dim().numDecVars, moveDecVar, valuesAndObjective);
  auto e = entries(*J);
  for (std::size_t c = 0; c < fd.size(); ++c) {
    for (std::size_t r = 0; r < 3; ++r) {
      EXPECT_NEAR(jac[r][c], fd[c][r], 1e-7 * (1 + std::fabs(fd[c][r]))) << r << "," << c;
      if (std::fabs(fd[c][r]) > 1e-8) {
        EXPECT_NE(std::find(e.begin(), e.end(), std::make_pair(static_cast<int>(r), static_cast<int>(c))), e.end())
            << "structure lacks " << r << "," << c;
      }
    }
    EXPECT_NEAR(reducedGradient[c], fd[c][3], 1e-7 * (1 + std::fabs(fd[c][3]))) << c;
  }
  EXPECT_EQ(pb.decVars(), base);

  // The constant parameter u2 (stage time 1 to 2) only reaches the objective and is absent from
  // the decision-variable Jacobian; its own Jacobian row entries are the (zero) derivatives.
  auto moveU2 = [&](std::size_t, double d) { pb.sens[2]->setParameterValue(pb.sens[2]->getParameterValue() + d); };
  auto fdU2 = centralDifferences(1, moveU2, valuesAndObjective)[0];
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_NEAR(constJac[r][0], fdU2[r], 1e-7) << r;
  }
  EXPECT_GT(std::fabs(fdU2[3]), 1e-3);

  // The record at the stage end holds all five parameters, the constant one among them; the
  // gradient keeps the decision variables at their positions and writes nothing past them.
  pb.constraintValues();
  auto end = pb.stage->getIntOptData()[0].at(3);
  ASSERT_EQ(end.numSensParams, 5u);
  utils::Array<double> longer(6u, 42.0);
  pb.opt->getNonLinObjDerivative(longer);
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_NEAR(longer.data[i], fd[i][3], 1e-7 * (1 + std::fabs(fd[i][3]))) << i;
  }
  EXPECT_EQ(longer.data[4], 42.0);
  EXPECT_EQ(longer.data[5], 42.0);

  // Repeated calls give the same values, whatever the matrix held before.
  auto again = copyOf(*J);
  std::fill(again->get_matrix_ptr()->x, again->get_matrix_ptr()->x + again->get_matrix_ptr()->nz, 123.0);
  pb.opt->getNonLinConstraintDerivativesDecVar(again);
  pb.opt->getNonLinConstraintDerivativesDecVar(again);
  EXPECT_EQ(dense(*again), jac);
}

TEST(OptimizerSingleStage, ScaledFormsAreTheDerivativesInScaledCoordinates)
{
  Problem plain({.constU2 = true});
  plain.constraintValues();
  // Identity scalings everywhere: scaled and unscaled results are equal.
  {
    const unsigned n = plain.dim().numDecVars, m = plain.dim().numNonLinConstraints;
    auto a = copyOf(*plain.dim().nonLinJacDecVarStructure), b = copyOf(*plain.dim().nonLinJacDecVarStructure);
    plain.opt->getNonLinConstraintDerivativesDecVar(a);
    plain.opt->getScaledNonLinConstraintDerivativesDecVar(b);
    EXPECT_EQ(dense(*a), dense(*b));
    utils::Array<double> g(n, 0.0), sg(n, 0.0), v(m, 0.0), sv(m, 0.0), l(m, 0.0), u(m, 0.0), sl(m, 0.0), su(m, 0.0);
    plain.opt->getNonLinObjDerivative(g);
    plain.opt->getScaledNonLinObjDerivative(sg);
    plain.opt->getNonLinConstraintValues(v);
    plain.opt->getScaledNonLinConstraintValues(sv);
    plain.opt->getNonLinConstraintBounds(l, u);
    plain.opt->getScaledNonLinConstraintBounds(sl, su);
    EXPECT_EQ(toVector(g), toVector(sg));
    EXPECT_EQ(toVector(v), toVector(sv));
    EXPECT_EQ(toVector(l), toVector(sl));
    EXPECT_EQ(toVector(u), toVector(su));
    EXPECT_EQ(plain.opt->getNonLinObjValue(), plain.opt->getScaledNonLinObjValue());
    EXPECT_NE(plain.opt->getNonLinObjValue(), 0.0);
  }

  // Scalings of every kind on constraints, decision variables and the objective.
  std::vector<StatePointConstraint> constraints = Problem::defaultConstraints();
  constraints[0].setUpperScaling(2.0);
  constraints[1].setLowerScaling(-1.0);
  constraints[1].setUpperScaling(3.0);
  StatePointConstraint objective = pointConstraint(Y, 1.0);
  objective.setLowerScaling(0.1);
  objective.setUpperScaling(10.1);
  Problem pb({.constU2 = true}, constraints, objective);
  pb.x0->setParameterLowerScaling(0.5);
  pb.x0->setParameterUpperScaling(1.5);
  pb.sens[1]->setParameterUpperScaling(4.0);
  pb.sens[4]->setParameterLowerScaling(2.0);
  pb.sens[4]->setParameterUpperScaling(2.0);

  const unsigned n = pb.dim().numDecVars, m = pb.dim().numNonLinConstraints;
  auto scaledValuesAndObjective = [&]() {
    eulerSweep(*pb.stage);
    utils::Array<double> v(m, 0.0);
    pb.opt->getScaledNonLinConstraintValues(v);
    std::vector<double> out = toVector(v);
    out.push_back(pb.opt->getScaledNonLinObjValue());
    return out;
  };
  auto scaledDecVars = [&]() {
    utils::Array<double> v(n, 0.0);
    pb.opt->getScaledDecVarValues(v);
    return toVector(v);
  };
  auto moveScaled = [&](std::size_t j, double d) {
    std::vector<double> v = scaledDecVars();
    v[j] += d;
    pb.setDecVars(v, true);
  };
  auto fd = centralDifferences(n, moveScaled, scaledValuesAndObjective);

  // Scaled values and objective against the closed form of the scalings.
  std::vector<double> sv = scaledValuesAndObjective();
  std::vector<double> v = pb.constraintValues();
  EXPECT_NEAR(sv[0], v[0] / 2.0, 1e-15);
  EXPECT_NEAR(sv[1], (v[1] + 1.0) / 4.0, 1e-15);
  EXPECT_EQ(sv[2], v[2]);
  EXPECT_NEAR(sv[3], (pb.opt->getNonLinObjValue() - 0.1) / 10.0, 1e-15);
  utils::Array<double> sl(m, 0.0), su(m, 0.0);
  pb.opt->getScaledNonLinConstraintBounds(sl, su);
  EXPECT_NEAR(sl.data[1], (-1.0 + 1.0) / 4.0, 1e-15);
  EXPECT_NEAR(su.data[0], 0.9 / 2.0, 1e-15);

  auto S = copyOf(*pb.dim().nonLinJacDecVarStructure);
  pb.opt->getScaledNonLinConstraintDerivativesDecVar(S);
  const auto sjac = dense(*S);
  utils::Array<double> sg(n, 0.0);
  pb.opt->getScaledNonLinObjDerivative(sg);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = 0; r < m; ++r) {
      EXPECT_NEAR(sjac[r][c], fd[c][r], 1e-7 * (1 + std::fabs(fd[c][r]))) << r << "," << c;
    }
    EXPECT_NEAR(sg.data[c], fd[c][m], 1e-7 * (1 + std::fabs(fd[c][m]))) << c;
  }
}

TEST(OptimizerSingleStage, TheObjectiveIsNeverAConstraintButItsVariableMayBe)
{
  // A constraint on y, the objective's variable (as in a stage whose objective does not count,
  // whose objective stands at model index 0), is a row like any other: the value recorded at its
  // point and the gradient there. The objective's own entry, after the constraints, is none.
  std::vector<StatePointConstraint> constraints = Problem::defaultConstraints();
  constraints.push_back(pointConstraint(Y, 0.5));
  Problem pb({}, constraints);
  EXPECT_EQ(pb.dim().numNonLinConstraints, 4u);
  eulerSweep(*pb.stage);
  utils::Array<double> v(5u, -5.0);
  pb.opt->getNonLinConstraintValues(v);
  EXPECT_EQ(v.data[4], -5.0);
  EXPECT_NE(v.data[2], -5.0);
  EXPECT_NE(v.data[3], -5.0);
  EXPECT_NE(v.data[3], pb.opt->getModelNonLinObjValue());
  bool row = false;
  for (auto const& [r, c] : entries(*pb.dim().nonLinJacDecVarStructure)) {
    EXPECT_LT(r, 4) << c;
    row = row || r == 3;
  }
  EXPECT_TRUE(row);
  auto J = pb.dim().nonLinJacDecVarStructure;
  pb.opt->getNonLinConstraintDerivativesDecVar(J);
  const auto jac = dense(*J);
  EXPECT_TRUE(std::any_of(jac[3].begin(), jac[3].end(), [](double x) { return x != 0.0; }));

  // An objective variable without an entry at its time index: value 0, and a gradient that
  // cannot be read is an internal error rather than zeros.
  auto bare = std::make_shared<OptimizerSingleStageMetaData>(pb.stage);
  bare->setConstraints({pointConstraint(Z, 0.0)});
  eulerSweep(*pb.stage);
  EXPECT_EQ(bare->getModelNonLinObjValue(), 0.0);
  EXPECT_EQ(bare->getNonLinObjValue(), 0.0);
  utils::Array<double> g(5u, 3.0);
  EXPECT_THROW(bare->getNonLinObjDerivative(g), std::logic_error);
  // With the objective at last registered, the model value is the recorded end value of y.
  EXPECT_GT(pb.opt->getModelNonLinObjValue(), 0.1);
}

TEST(OptimizerSingleStage, OutputReportsConstraintsAtTheirGridPoints)
{
  std::vector<StatePointConstraint> constraints = Problem::defaultConstraints();
  constraints[0].setTime(0.25 + 1e-12); // within the snapping tolerance of grid point 1
  constraints[0].setUpperScaling(2.0);
  constraints[0].setLagrangeMultiplier(0.125);
  StatePointConstraint objective = pointConstraint(Y, 0.3, 0.0, 5.0);
  objective.setLagrangeMultiplier(-1.0);
  Problem pb({}, constraints, objective);
  eulerSweep(*pb.stage);

  std::vector<RuvoOutput::StageOutput> out = pb.opt->getOutput();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].stageGrid.empty());
  RuvoOutput::OptimizerStageOutput const& o = out[0].optimizer;
  EXPECT_TRUE(o.linearConstraints.empty());
  EXPECT_TRUE(o.customObjectives.empty());
  ASSERT_EQ(o.nonlinearConstraints.size(), 3u);

  // The state trajectories of the integrator part give the values at the grid points.
  auto const& states = out[0].integrator.states;
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].name, "x");
  struct Expected
  {
    std::string name;
    unsigned eso;
    double time;
    std::size_t gridPoint;
    double lower, upper, multiplier;
  };
  const std::vector<Expected> expected = {{"x", X, 0.25, 1, 0.1, 0.9, 0.125},
                                          {"z", Z, 0.5, 2, -1.0, 2.0, 0.0},
                                          {"x", X, 0.5, 2, 0.2, 0.8, 0.0}};
  std::vector<double> grid = pb.stage->getGlobalGrid();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    RuvoOutput::ConstraintOutput const& c = o.nonlinearConstraints[i];
    Expected const& x = expected[i];
    EXPECT_EQ(c.name, x.name) << i;
    EXPECT_EQ(c.esoIndex, static_cast<int>(x.eso)) << i;
    EXPECT_EQ(c.timePoint, x.time) << i;
    EXPECT_DOUBLE_EQ(grid[x.gridPoint] / grid.back(), x.time) << i;
    EXPECT_EQ(c.value, states[x.eso].grid.values[x.gridPoint]) << i;
    EXPECT_EQ(c.lowerBound, x.lower) << i;
    EXPECT_EQ(c.upperBound, x.upper) << i;
    EXPECT_EQ(c.lagrangeMultiplier, x.multiplier) << i;
    EXPECT_FALSE(c.lowerScaling.has_value()) << i;
    EXPECT_FALSE(c.upperScaling.has_value()) << i;
  }
  EXPECT_NE(o.nonlinearConstraints[0].value, o.nonlinearConstraints[2].value);

  EXPECT_EQ(o.objective.name, "y");
  EXPECT_EQ(o.objective.esoIndex, static_cast<int>(Y));
  EXPECT_EQ(o.objective.timePoint, 0.3);
  EXPECT_EQ(o.objective.value, states[Y].grid.values.back());
  EXPECT_EQ(o.objective.value, pb.opt->getNonLinObjValue());
  EXPECT_EQ(o.objective.lagrangeMultiplier, -1.0);
  EXPECT_EQ(o.objective.upperBound, 5.0);

  // Multipliers reported are the ones last set, with their sign.
  std::vector<double> nl = {-0.5, 0.75, 2.0}, lin = {0.0};
  pb.opt->setLagrangeMultipliers(utils::Array<double>(3u, nl.data()), utils::Array<double>(1u, lin.data()));
  pb.opt->setObjectiveLagrangeMultiplier(3.5);
  RuvoOutput::OptimizerStageOutput again = pb.opt->getStageOutput();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again.nonlinearConstraints[i].lagrangeMultiplier, nl[i]) << i;
  }
  EXPECT_EQ(again.objective.lagrangeMultiplier, 3.5);

  // Without constraints the list is empty and the objective is filled all the same.
  Problem none({}, {});
  eulerSweep(*none.stage);
  RuvoOutput::OptimizerStageOutput empty = none.opt->getStageOutput();
  EXPECT_TRUE(empty.nonlinearConstraints.empty());
  EXPECT_EQ(empty.objective.name, "y");
  EXPECT_GT(empty.objective.value, 0.1);
}

TEST(OptimizerSingleStage, AConstraintOffTheGridLeavesTheObjectiveToItsOwnGridPoint)
{
  // Stage time 0.6 is no grid point: the stage files the constraint under a time index past the
  // stage end, which is then the last record, and never fills it.
  std::vector<StatePointConstraint> constraints = Problem::defaultConstraints();
  constraints.push_back(pointConstraint(Z, 0.3, -3.0, 3.0));
  Problem reference;
  Problem pb({}, constraints);
  eulerSweep(*reference.stage);
  eulerSweep(*pb.stage);
  auto records = pb.stage->getIntOptData()[0];
  ASSERT_EQ(records.rbegin()->first, 4u);
  EXPECT_EQ(pb.opt->getObjectiveData().getTimeIndex(), 3u);

  // Objective value and gradient are those of the stage end, as without the stray constraint.
  EXPECT_EQ(pb.opt->getNonLinObjValue(), reference.opt->getNonLinObjValue());
  utils::Array<double> g(5u, 0.0), gRef(5u, 0.0);
  pb.opt->getNonLinObjDerivative(g);
  reference.opt->getNonLinObjDerivative(gRef);
  EXPECT_EQ(toVector(g), toVector(gRef));
  EXPECT_GT(std::fabs(g.data[0]), 1e-3);

  // The stray constraint lies on no grid point: reporting it is an internal error.
  try {
    pb.opt->getStageOutput();
    ADD_FAILURE() << "no error for a constraint off the grid";
  } catch (std::logic_error const& e) {
    EXPECT_NE(std::string(e.what()).find("constraint 3 (eso index 2, time 0.3"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("grid point 4 of a stage grid of 4 points"), std::string::npos) << e.what();
  }
  EXPECT_THROW(pb.opt->getOutput(), std::logic_error);
}

} // namespace optimizer_single_stage_meta_data_test
