// The multi-stage NLP over chains of the three-state fixture model: Jacobian structures of coupled
// and decoupled chains, global and total-time rows, the concatenated vectors, multipliers, index
// lists of earlier stages, copying, the objective and the output records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "MultiStageProblem.hpp"
#include "foundation/MatrixException.hpp"

using namespace otest;

namespace
{
using Entry = std::pair<int, int>;

std::set<Entry> entrySet(CsTripletMatrix const& m)
{
  auto e = entries(m);
  return std::set<Entry>(e.begin(), e.end());
}

// The entries of a matrix shifted by (rows, cols).
std::set<Entry> shifted(CsTripletMatrix const& m, int rows, int cols)
{
  std::set<Entry> out;
  for (auto const& [r, c] : entries(m)) {
    out.insert({r + rows, c + cols});
  }
  return out;
}

std::set<Entry> denseBlock(int row0, int numRows, int col0, int numCols)
{
  std::set<Entry> out;
  for (int r = row0; r < row0 + numRows; ++r) {
    for (int c = col0; c < col0 + numCols; ++c) {
      out.insert({r, c});
    }
  }
  return out;
}

std::set<Entry> unite(std::initializer_list<std::set<Entry>> parts)
{
  std::set<Entry> out;
  for (auto const& p : parts) {
    out.insert(p.begin(), p.end());
  }
  return out;
}

// Stage 0 of the structure examples: x0 and k free, 3 constraints; stage 1: k free, 2 constraints.
StageSpec twoDecisionVariables()
{
  StageSpec s;
  s.uRoles = "--";
  s.durationFree = false;
  return s;
}

StageSpec oneDecisionVariable()
{
  StageSpec s = twoDecisionVariables();
  s.constraints = {{X, 0.5}, {Z, 1.0}};
  return s;
}

// A second multi-stage NLP over the same stages, chained by other mappings.
struct Rechained
{
  std::shared_ptr<IntegratorMultiStageMetaData> md;
  std::shared_ptr<OptimizerMultiStageMetaData> opt;
  Rechained(MultiStageProblem const& pb, std::vector<std::shared_ptr<Mapping>> mappings)
  {
    md = std::make_shared<IntegratorMultiStageMetaData>(mappings, pb.stages);
    opt = std::make_shared<OptimizerMultiStageMetaData>(pb.opts, md, std::vector<bool>(pb.stages.size(), true));
  }
};

std::shared_ptr<Mapping> coupled()
{
  auto m = std::make_shared<SingleShootingMapping>();
  m->setIndexMaps({{0u, 0u}, {1u, 1u}, {2u, 2u}}, {{0u, 0u}, {1u, 1u}, {2u, 2u}});
  return m;
}

std::shared_ptr<Mapping> decoupled() { return std::make_shared<MultipleShootingMapping>(); }

// Output of the multi-stage metadata that holds one record fewer than it has stages.
// Reports one stage fewer (an integration that stopped before the last stage) or one more than
// it has.
class ShortOutput : public IntegratorMultiStageMetaData
{
public:
  using IntegratorMultiStageMetaData::IntegratorMultiStageMetaData;
  std::vector<RuvoOutput::StageOutput> getOutput() override
  {
    auto out = IntegratorMultiStageMetaData::getOutput();
    out.pop_back();
    return out;
  }
};

class LongOutput : public IntegratorMultiStageMetaData
{
public:
  using IntegratorMultiStageMetaData::IntegratorMultiStageMetaData;
  std::vector<RuvoOutput::StageOutput> getOutput() override
  {
    auto out = IntegratorMultiStageMetaData::getOutput();
    out.push_back(out.back());
    return out;
  }
};
} // namespace

TEST(OptimizerMultiStage, CoupledAndDecoupledStructuresFollowTheMappings)
{
  MultiStageProblem pb({twoDecisionVariables(), oneDecisionVariable()}, false);
  OptimizerProblemDimensions const& dim = pb.dim();
  OptimizerProblemDimensions const& d0 = pb.opts[0]->getOptProbDim();
  OptimizerProblemDimensions const& d1 = pb.opts[1]->getOptProbDim();
  ASSERT_EQ(d0.numDecVars, 2u);
  ASSERT_EQ(d0.numNonLinConstraints, 3u);
  ASSERT_EQ(d1.numDecVars, 1u);
  ASSERT_EQ(d1.numNonLinConstraints, 2u);
  EXPECT_EQ(dim.numDecVars, 3u);
  EXPECT_EQ(dim.numNonLinConstraints, 5u);
  EXPECT_EQ(dim.objectiveEsoIndex, 0);

  // Single shooting: the stage blocks and the dense coupling block rows 3-4 x columns 0-1.
  auto const& J = *dim.nonLinJacDecVarStructure;
  EXPECT_EQ(rows(J), 5);
  EXPECT_EQ(cols(J), 3);
  const std::set<Entry> stageBlocks =
      unite({shifted(*d0.nonLinJacDecVarStructure, 0, 0), shifted(*d1.nonLinJacDecVarStructure, 3, 2)});
  EXPECT_EQ(entrySet(J), unite({stageBlocks, denseBlock(3, 2, 0, 2)}));
  auto e = entries(J);
  EXPECT_TRUE(std::is_sorted(e.begin(), e.end()));

  // The same stages decoupled: no coupling block.
  Rechained apart(pb, {decoupled()});
  EXPECT_EQ(entrySet(*apart.opt->getOptProbDim().nonLinJacDecVarStructure), stageBlocks);

  // A caller matrix without the coupling block fails at the first coupling entry.
  pb.integrate();
  auto withoutCoupling = copyOf(*apart.opt->getOptProbDim().nonLinJacDecVarStructure);
  EXPECT_THROW(pb.opt->getNonLinConstraintDerivativesDecVar(withoutCoupling), EntryNotInSparseStructureException);
}

TEST(OptimizerMultiStage, CouplingBlocksSpanEveryEarlierStage)
{
  // Stage 1 without constraints still shifts the coupling block of stage 2 by its columns.
  StageSpec none = oneDecisionVariable();
  none.constraints = {};
  MultiStageProblem pb({twoDecisionVariables(), none, oneDecisionVariable()}, false);
  OptimizerProblemDimensions const& d0 = pb.opts[0]->getOptProbDim();
  OptimizerProblemDimensions const& d2 = pb.opts[2]->getOptProbDim();
  ASSERT_EQ(pb.dim().numNonLinConstraints, 5u);
  ASSERT_EQ(pb.dim().numDecVars, 4u);
  const std::set<Entry> stageBlocks =
      unite({shifted(*d0.nonLinJacDecVarStructure, 0, 0), shifted(*d2.nonLinJacDecVarStructure, 3, 3)});
  EXPECT_EQ(entrySet(*pb.dim().nonLinJacDecVarStructure), unite({stageBlocks, denseBlock(3, 2, 0, 3)}));

  // Only the mapping into stage 2 coupled: its block spans the columns of stages 0 and 1; stage 1
  // (here with constraints) gets none.
  MultiStageProblem three({twoDecisionVariables(), oneDecisionVariable(), oneDecisionVariable()}, false);
  Rechained partly(three, {decoupled(), coupled()});
  const std::set<Entry> blocks = unite({shifted(*three.opts[0]->getOptProbDim().nonLinJacDecVarStructure, 0, 0),
                                        shifted(*three.opts[1]->getOptProbDim().nonLinJacDecVarStructure, 3, 2),
                                        shifted(*three.opts[2]->getOptProbDim().nonLinJacDecVarStructure, 5, 3)});
  EXPECT_EQ(entrySet(*partly.opt->getOptProbDim().nonLinJacDecVarStructure), unite({blocks, denseBlock(5, 2, 0, 3)}));
}

TEST(OptimizerMultiStage, ConstantParameterStructureHoldsStageCouplingAndGlobalRows)
{
  // Constant parameters: stage 0 u2, stage 1 u1 and k; all stages with constraints.
  StageSpec a;
  a.uRoles = "dc";
  StageSpec b = oneDecisionVariable();
  b.uRoles = "c-";
  b.kRole = 'c';
  MultiStageProblem ss({a, b}, false);
  OptimizerProblemDimensions const& dim = ss.dim();
  ASSERT_EQ(dim.numConstParams, 3u);
  EXPECT_EQ(rows(*dim.nonLinJacConstParStructure), 5);
  EXPECT_EQ(cols(*dim.nonLinJacConstParStructure), 3);
  // Stage 0's dense block (3 rows, column 0), stage 1's (2 rows, columns 1-2) and its coupling
  // block over stage 0's constant parameter.
  EXPECT_EQ(entrySet(*dim.nonLinJacConstParStructure),
            unite({denseBlock(0, 3, 0, 1), denseBlock(3, 2, 1, 2), denseBlock(3, 2, 0, 1)}));
  ss.integrate();
  auto C = copyOf(*dim.nonLinJacConstParStructure);
  EXPECT_NO_THROW(ss.opt->getNonLinConstraintDerivativesConstParam(C));

  // Multiple shooting: no coupling block, the continuity rows after the stage rows.
  MultiStageProblem ms({a, b}, true);
  OptimizerProblemDimensions const& mdim = ms.dim();
  ASSERT_EQ(mdim.numNonLinConstraints, 8u);
  // The continuity rows of stage 0 into stage 1 depend on stage 0's constant parameter.
  std::set<Entry> globalRows;
  for (int r = 5; r < 8; ++r) {
    globalRows.insert({r, 0});
  }
  EXPECT_EQ(entrySet(*mdim.nonLinJacConstParStructure),
            unite({denseBlock(0, 3, 0, 1), denseBlock(3, 2, 1, 2), globalRows}));
}

TEST(OptimizerMultiStage, GlobalConstraintsAddRowsAndRegisterAfterEveryStagePosition)
{
  StageSpec a = twoDecisionVariables();
  StageSpec b = oneDecisionVariable();
  MultiStageProblem pb({a, b}, true, false);
  ASSERT_EQ(pb.dim().numNonLinConstraints, 5u);
  auto before = entrySet(*pb.dim().nonLinJacDecVarStructure);
  pb.opt->setGlobalConstraints({});
  EXPECT_EQ(pb.dim().numNonLinConstraints, 5u);
  EXPECT_EQ(entrySet(*pb.dim().nonLinJacDecVarStructure), before);

  // Continuity of x and z from stage 0 into stage 1.
  std::vector<std::shared_ptr<GlobalConstraint>> global;
  for (unsigned state : {X, Z}) {
    auto c = std::make_shared<MultipleShootingConstraint>();
    c->setEsoIndex(state);
    c->setStageIndex(0);
    c->setInitialValueParameterNextStage(pb.initials[1][state]);
    c->setLagrangeMultiplier(0.25 * (state + 1));
    global.push_back(c);
  }
  pb.opt->setGlobalConstraints(global);
  EXPECT_EQ(pb.dim().numNonLinConstraints, 7u);
  EXPECT_THROW(pb.opt->setGlobalConstraints(global), std::logic_error);

  // Registered at the end of stage 0 under positions (3 + 1) + (2 + 1) = 7 and 8.
  auto records = pb.stages[0]->getIntOptData()[0];
  auto const& end = records.rbegin()->second;
  EXPECT_EQ(std::count(end.constraintPositions.begin(), end.constraintPositions.end(), 7u), 1);
  EXPECT_EQ(std::count(end.constraintPositions.begin(), end.constraintPositions.end(), 8u), 1);

  // Rows 5 and 6 hold the columns the constraints name.
  std::set<Entry> expected = before;
  for (int i = 0; i < 2; ++i) {
    for (int c : global[static_cast<std::size_t>(i)]->getJacobianDecVarColIndices(pb.opts)) {
      expected.insert({5 + i, c});
    }
  }
  EXPECT_EQ(entrySet(*pb.dim().nonLinJacDecVarStructure), expected);
  EXPECT_EQ(rows(*pb.dim().nonLinJacDecVarStructure), 7);

  // Values: the stages' rows, then the constraints' own evaluation; bounds 0.
  pb.integrate();
  utils::Array<double> v(7u, 0.0), v0(3u, 0.0), v1(2u, 0.0), lo(7u, 1.0), up(7u, 1.0);
  pb.opt->getNonLinConstraintValues(v);
  pb.opts[0]->getNonLinConstraintValues(v0);
  pb.opts[1]->getNonLinConstraintValues(v1);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(v.data[i], v0.data[i]) << i;
  }
  for (unsigned i = 0; i < 2; ++i) {
    EXPECT_EQ(v.data[3 + i], v1.data[i]) << i;
    EXPECT_EQ(v.data[5 + i], global[i]->evaluateConstraint(pb.opts)) << i;
  }
  EXPECT_NE(v.data[5], 0.0);
  pb.opt->getScaledNonLinConstraintBounds(lo, up);
  EXPECT_EQ(lo.data[5], 0.0);
  EXPECT_EQ(up.data[6], 0.0);

  // Multipliers: the global rows start with the constraints' own and come back as set.
  utils::Array<double> nl(7u, 0.0), lin(pb.dim().numLinConstraints, 0.0);
  pb.opt->getLagrangeMultipliers(nl, lin);
  EXPECT_EQ(nl.data[5], 0.25);
  EXPECT_EQ(nl.data[6], 0.75);
  std::vector<double> set = {1, 2, 3, 4, 5, 6, 7};
  pb.opt->setLagrangeMultipliers(utils::Array<double>(7u, set.data()), lin);
  utils::Array<double> back(7u, 0.0);
  pb.opt->getLagrangeMultipliers(back, lin);
  EXPECT_EQ(toVector(back), set);
  EXPECT_EQ(global[1]->getLagrangeMultiplier(), 7.0);
}

TEST(OptimizerMultiStage, TotalTimeRowBoundsTheFreeDurations)
{
  // Free durations at decision variables 1 (stage 0: x0, duration) and 4 (stage 1: u1, u2, duration).
  StageSpec a;
  a.uRoles = "--";
  a.kRole = '-';
  a.duration = 1.5;
  StageSpec b;
  b.kRole = '-';
  b.duration = 2.5;
  MultiStageProblem pb({a, b}, false);
  OptimizerProblemDimensions const& dim = pb.dim();
  ASSERT_EQ(dim.numDecVars, 5u);
  ASSERT_EQ(dim.numLinConstraints, 2u);
  const auto stageRows = entries(*dim.linJacStructure);
  EXPECT_EQ(stageRows, (std::vector<Entry>{{0, 1}, {1, 4}}));

  // Without the total-time row a second assembly changes nothing.
  pb.opt->assembleLinJacobian();
  EXPECT_EQ(entries(*dim.linJacStructure), stageRows);

  pb.opt->setTotalTimeConstraint(10.0, 20.0, 3.0);
  EXPECT_EQ(dim.numLinConstraints, 3u);
  EXPECT_EQ(entries(*dim.linJacStructure), (std::vector<Entry>{{0, 1}, {1, 4}, {2, 1}, {2, 4}}));
  EXPECT_EQ(dense(*dim.linJacStructure)[2], (std::vector<double>{0, 1, 0, 0, 1}));
  EXPECT_THROW(pb.opt->setTotalTimeConstraint(10.0, 20.0, 3.0), std::logic_error);

  utils::Array<double> value(3u, 0.0), lower(3u, 0.0), upper(3u, 0.0), nl(dim.numNonLinConstraints, 0.0),
      lin(3u, -1.0);
  pb.opt->getLinConstraintValues(value);
  pb.opt->getLinConstraintBounds(lower, upper);
  EXPECT_DOUBLE_EQ(value.data[2], 1.5 + 2.5 - 3.0);
  EXPECT_EQ(value.data[0], 1.5);
  EXPECT_EQ(value.data[1], 2.5);
  EXPECT_EQ(lower.data[2], 7.0);
  EXPECT_EQ(upper.data[2], 17.0);
  pb.opt->getLagrangeMultipliers(nl, lin);
  EXPECT_EQ(lin.data[2], 0.0);
  std::vector<double> mult = {0.5, -0.5, 2.0};
  pb.opt->setLagrangeMultipliers(nl, utils::Array<double>(3u, mult.data()));
  pb.opt->getLagrangeMultipliers(nl, lin);
  EXPECT_EQ(toVector(lin), mult);

  // The linear Jacobian handed out is a copy with the same entries and values.
  std::shared_ptr<CsTripletMatrix> copy;
  pb.opt->getLinConstraintDerivatives(copy);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), dim.linJacStructure.get());
  EXPECT_EQ(dense(*copy), dense(*dim.linJacStructure));
}

TEST(OptimizerMultiStage, ConcatenatedVectorsAreTheStagesSideBySide)
{
  StageSpec a;
  a.scaled = true;
  StageSpec b = oneDecisionVariable();
  b.scaled = true;
  MultiStageProblem pb({a, b}, false);
  pb.integrate();
  OptimizerProblemDimensions const& dim = pb.dim();
  const unsigned n0 = pb.opts[0]->getOptProbDim().numDecVars, m0 = pb.opts[0]->getOptProbDim().numNonLinConstraints;
  const unsigned n = dim.numDecVars, m = dim.numNonLinConstraints;

  using Getter = void (OptimizerMetaData::*)(utils::Array<double>&) const;
  using PairGetter = void (OptimizerMetaData::*)(utils::Array<double>&, utils::Array<double>&) const;
  struct Single
  {
    std::string name;
    Getter get;
    bool decisionVariables;
  };
  for (Single const& op : std::vector<Single>{{"values", &OptimizerMetaData::getDecVarValues, true},
                                              {"scaled values", &OptimizerMetaData::getScaledDecVarValues, true},
                                              {"constraints", &OptimizerMetaData::getNonLinConstraintValues, false},
                                              {"scaled constraints",
                                               &OptimizerMetaData::getScaledNonLinConstraintValues, false}}) {
    const unsigned total = op.decisionVariables ? n : m, first = op.decisionVariables ? n0 : m0;
    utils::Array<double> all(total, -9.0), s0(first, -9.0), s1(total - first, -9.0);
    ((*pb.opt).*op.get)(all);
    ((*pb.opts[0]).*op.get)(s0);
    ((*pb.opts[1]).*op.get)(s1);
    std::vector<double> expected = toVector(s0);
    expected.insert(expected.end(), s1.data, s1.data + s1.size);
    EXPECT_EQ(toVector(all), expected) << op.name;
  }
  for (auto const& [name, get, decisionVariables] :
       std::vector<std::tuple<std::string, PairGetter, bool>>{
           {"bounds", &OptimizerMetaData::getDecVarBounds, true},
           {"scaled bounds", &OptimizerMetaData::getScaledDecVarBounds, true},
           {"constraint bounds", &OptimizerMetaData::getNonLinConstraintBounds, false},
           {"scaled constraint bounds", &OptimizerMetaData::getScaledNonLinConstraintBounds, false}}) {
    const unsigned total = decisionVariables ? n : m, first = decisionVariables ? n0 : m0;
    utils::Array<double> lo(total, 0.0), up(total, 0.0), lo0(first, 0.0), up0(first, 0.0), lo1(total - first, 0.0),
        up1(total - first, 0.0);
    ((*pb.opt).*get)(lo, up);
    ((*pb.opts[0]).*get)(lo0, up0);
    ((*pb.opts[1]).*get)(lo1, up1);
    for (unsigned i = 0; i < total; ++i) {
      EXPECT_EQ(lo.data[i], i < first ? lo0.data[i] : lo1.data[i - first]) << name << " " << i;
      EXPECT_EQ(up.data[i], i < first ? up0.data[i] : up1.data[i - first]) << name << " " << i;
    }
  }

  // Setters hand each stage its slice; decision-variable multipliers land in the parameters.
  std::vector<double> v = pb.decVars();
  for (double& x : v) {
    x += 0.125;
  }
  pb.setDecVars(v);
  EXPECT_EQ(pb.decVars(), v);
  std::vector<double> scaled = pb.decVars(true);
  scaled[0] += 0.25;
  pb.setDecVars(scaled, true);
  EXPECT_NEAR(pb.decVars(true)[0], scaled[0], 1e-14);
  std::vector<double> bounds(n);
  for (unsigned i = 0; i < n; ++i) {
    bounds[i] = 0.5 + i;
  }
  pb.opt->setDecVarLagrangeMultipliers(utils::Array<double>(n, bounds.data()));
  std::vector<Parameter::Ptr> dv1;
  pb.stages[1]->getDecisionVariables(dv1);
  EXPECT_EQ(dv1.back()->getLagrangeMultiplier(), bounds.back());

  // One stage alone gives exactly the stage's arrays.
  MultiStageProblem one({a}, false);
  one.integrate();
  utils::Array<double> c(one.dim().numNonLinConstraints, 0.0), cs(one.dim().numNonLinConstraints, 0.0);
  one.opt->getScaledNonLinConstraintValues(c);
  one.opts[0]->getScaledNonLinConstraintValues(cs);
  EXPECT_EQ(toVector(c), toVector(cs));
  utils::Array<double> g(one.dim().numDecVars, 0.0), gs(one.dim().numDecVars, 0.0);
  one.opt->getScaledNonLinObjDerivative(g);
  one.opts[0]->getScaledNonLinObjDerivative(gs);
  for (unsigned i = 0; i < g.size; ++i) {
    EXPECT_NEAR(g.data[i], gs.data[i], 1e-15 * (1 + std::fabs(gs.data[i]))) << i;
  }
  EXPECT_EQ(one.opt->getScaledNonLinObjValue(), one.opts[0]->getScaledNonLinObjValue());
}

TEST(OptimizerMultiStage, IndexListsOfPreviousStages)
{
  // Stage 0: {decision x0, constant u1, decision u2}; stage 1: {constant u1, decision u2}.
  StageSpec a;
  a.uRoles = "cd";
  a.kRole = '-';
  a.durationFree = false;
  StageSpec b = a;
  MultiStageProblem pb({a, b}, false);
  std::vector<unsigned> list = {99};
  pb.opt->getDecVarIndicesOfPreviousStages(list, 2);
  EXPECT_EQ(list, (std::vector<unsigned>{0, 2, 4}));
  pb.opt->getConstParamIndicesOfPreviousStages(list, 2);
  EXPECT_EQ(list, (std::vector<unsigned>{1, 3}));
  pb.opt->getDecVarIndicesOfPreviousStages(list, 1);
  EXPECT_EQ(list, (std::vector<unsigned>{0, 2}));
  pb.opt->getDecVarIndicesOfPreviousStages(list, 0);
  EXPECT_TRUE(list.empty());
  pb.opt->getConstParamIndicesOfPreviousStages(list, 0);
  EXPECT_TRUE(list.empty());
}

TEST(OptimizerMultiStage, ObjectiveSumsTheCountedStages)
{
  StageSpec a, b = oneDecisionVariable(), c = oneDecisionVariable();
  a.scaled = true;
  b.scaled = true;
  b.treatObjective = false;
  MultiStageProblem pb({a, b, c}, false);
  // Before an integration there are no derivatives to read: an internal error, not zeros.
  utils::Array<double> early(pb.dim().numDecVars, 0.0);
  EXPECT_THROW(pb.opt->getNonLinObjDerivative(early), std::logic_error);
  pb.integrate();
  EXPECT_DOUBLE_EQ(pb.opt->getNonLinObjValue(), pb.opts[0]->getNonLinObjValue() + pb.opts[2]->getNonLinObjValue());
  EXPECT_DOUBLE_EQ(pb.opt->getScaledNonLinObjValue(),
                   (pb.opts[0]->getNonLinObjValue() - 0.1) / 2.5 + pb.opts[2]->getNonLinObjValue());
  EXPECT_NE(pb.opt->getScaledNonLinObjValue(), pb.opt->getNonLinObjValue());

  // The objective multiplier reaches the counted stages only.
  pb.opt->setObjectiveLagrangeMultiplier(2.5);
  EXPECT_EQ(pb.opts[0]->getObjectiveData().getLagrangeMultiplier(), 2.5);
  EXPECT_EQ(pb.opts[1]->getObjectiveData().getLagrangeMultiplier(), 0.0);
  EXPECT_EQ(pb.opts[2]->getObjectiveData().getLagrangeMultiplier(), 2.5);

  // No stage counted: value 0, gradient 0.
  StageSpec x = a, y = b;
  x.treatObjective = false;
  MultiStageProblem none({x, y}, false);
  none.integrate();
  EXPECT_EQ(none.opt->getNonLinObjValue(), 0.0);
  utils::Array<double> g(none.dim().numDecVars, 7.0);
  none.opt->getNonLinObjDerivative(g);
  EXPECT_EQ(toVector(g), std::vector<double>(g.size, 0.0));
}

TEST(OptimizerMultiStage, CustomObjectiveScalesOnlyTheModelPartOfEarlierStageEntries)
{
  // Stage 1 with a parameter penalty (original objective factor 0.5): its derivatives with
  // respect to stage 0's decision variables are half those without; its own ones differ by more.
  StageSpec a = twoDecisionVariables(), b = oneDecisionVariable(), bp = b;
  a.treatObjective = false;
  bp.uRoles = "dd";
  b.uRoles = "dd";
  bp.parameterPenalty = true;
  MultiStageProblem plain({a, b}, false), custom({a, bp}, false);
  plain.integrate();
  custom.integrate();
  const unsigned n = plain.dim().numDecVars, n0 = plain.opts[0]->getOptProbDim().numDecVars;
  utils::Array<double> g(n, 0.0), gc(n, 0.0);
  plain.opt->getNonLinObjDerivative(g);
  custom.opt->getNonLinObjDerivative(gc);
  for (unsigned i = 0; i < n0; ++i) {
    EXPECT_NE(g.data[i], 0.0) << i;
    EXPECT_NEAR(gc.data[i], 0.5 * g.data[i], 1e-15) << i;
  }
  // u1 of stage 1: 0.5 times the model derivative plus 0.8 * 6 (u1 - 0.1).
  EXPECT_NEAR(gc.data[n0], 0.5 * g.data[n0] + 0.8 * 6.0 * (0.5 - 0.1), 1e-12);
}

TEST(OptimizerMultiStage, CopiesShareTheStagesAndOwnTheirStructures)
{
  MultiStageProblem pb({StageSpec{}, oneDecisionVariable()}, true);
  pb.opt->setTotalTimeConstraint(0.0, 5.0, 0.0);
  pb.integrate();
  OptimizerMultiStageMetaData copy(*pb.opt);
  OptimizerProblemDimensions const& a = pb.dim();
  OptimizerProblemDimensions const& b = copy.getOptProbDim();
  EXPECT_EQ(b.numDecVars, a.numDecVars);
  EXPECT_EQ(b.numNonLinConstraints, a.numNonLinConstraints);
  EXPECT_EQ(b.numLinConstraints, a.numLinConstraints);
  EXPECT_EQ(b.nonLinJacConstParStructure.get(), a.nonLinJacConstParStructure.get());
  ASSERT_NE(b.nonLinJacDecVarStructure.get(), a.nonLinJacDecVarStructure.get());
  ASSERT_NE(b.linJacStructure.get(), a.linJacStructure.get());
  EXPECT_EQ(entries(*b.nonLinJacDecVarStructure), entries(*a.nonLinJacDecVarStructure));
  for (double x : std::vector<double>(b.nonLinJacDecVarStructure->get_matrix_ptr()->x,
                                      b.nonLinJacDecVarStructure->get_matrix_ptr()->x +
                                          b.nonLinJacDecVarStructure->get_matrix_ptr()->nz)) {
    EXPECT_EQ(x, 0.0);
  }
  EXPECT_EQ(dense(*b.linJacStructure), dense(*a.linJacStructure));

  // Same stages and global constraints: the same values, and multipliers set through the copy
  // reach the original's constraints.
  const unsigned m = a.numNonLinConstraints;
  utils::Array<double> v(m, 0.0), vc(m, 0.0);
  pb.opt->getNonLinConstraintValues(v);
  copy.getNonLinConstraintValues(vc);
  EXPECT_EQ(toVector(v), toVector(vc));
  std::vector<double> mult(m, 0.0);
  mult.back() = 3.5;
  utils::Array<double> lin(a.numLinConstraints, 0.0);
  copy.setLagrangeMultipliers(utils::Array<double>(m, mult.data()), lin);
  utils::Array<double> back(m, 0.0);
  pb.opt->getLagrangeMultipliers(back, lin);
  EXPECT_EQ(back.data[m - 1], 3.5);
  // The copy's total-time row is its own: values and bounds as the original's.
  utils::Array<double> l1(a.numLinConstraints, 0.0), l2(a.numLinConstraints, 0.0);
  pb.opt->getLinConstraintValues(l1);
  copy.getLinConstraintValues(l2);
  EXPECT_EQ(toVector(l1), toVector(l2));
}

TEST(OptimizerMultiStage, ConstructionAndOutputRefuseMismatchedStagesAndOutputTheStagesReached)
{
  MultiStageProblem pb({StageSpec{}, oneDecisionVariable()}, false);
  EXPECT_THROW(OptimizerMultiStageMetaData(pb.opts, pb.md, {true}), std::invalid_argument);
  EXPECT_THROW(OptimizerMultiStageMetaData({pb.opts[0]}, pb.md, {true}), std::invalid_argument);
  EXPECT_THROW(OptimizerMultiStageMetaData(pb.opts, nullptr, {true, true}), std::invalid_argument);

  auto longOutput = std::make_shared<LongOutput>(pb.md->getMappings(), pb.stages);
  OptimizerMultiStageMetaData opt(pb.opts, longOutput, {true, true});
  pb.integrate();
  EXPECT_THROW(opt.getOutput(), std::logic_error);

  // The stages an integration reached: each with its own optimizer part.
  auto shortOutput = std::make_shared<ShortOutput>(pb.md->getMappings(), pb.stages);
  OptimizerMultiStageMetaData reached(pb.opts, shortOutput, {true, true});
  const std::vector<RuvoOutput::StageOutput> out = reached.getOutput();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].optimizer.objective.name, pb.opts[0]->getOutput().front().optimizer.objective.name);
  EXPECT_EQ(out[0].optimizer.nonlinearConstraints.size(),
            pb.opts[0]->getOutput().front().optimizer.nonlinearConstraints.size());
}

TEST(OptimizerMultiStage, OutputHoldsEachStagesOptimizerPart)
{
  StageSpec a, b = oneDecisionVariable(), c = oneDecisionVariable();
  b.statePenalty = true;
  MultiStageProblem pb({a, b, c}, true);
  pb.integrate();
  std::vector<RuvoOutput::StageOutput> out = pb.opt->getOutput();
  ASSERT_EQ(out.size(), 3u);
  std::vector<RuvoOutput::StageOutput> integrator = pb.md->getOutput();
  for (std::size_t i = 0; i < 3; ++i) {
    RuvoOutput::OptimizerStageOutput const own = pb.opts[i]->getOutput().front().optimizer;
    RuvoOutput::OptimizerStageOutput const& o = out[i].optimizer;
    EXPECT_EQ(o.objective.value, own.objective.value) << i;
    EXPECT_EQ(o.objective.name, "y") << i;
    ASSERT_EQ(o.nonlinearConstraints.size(), own.nonlinearConstraints.size()) << i;
    for (std::size_t k = 0; k < o.nonlinearConstraints.size(); ++k) {
      EXPECT_EQ(o.nonlinearConstraints[k].value, own.nonlinearConstraints[k].value) << i << "," << k;
      EXPECT_EQ(o.nonlinearConstraints[k].timePoint, own.nonlinearConstraints[k].timePoint) << i << "," << k;
    }
    EXPECT_TRUE(o.linearConstraints.empty()) << i;
    // The integrator part is the multi-stage metadata's own.
    ASSERT_EQ(out[i].integrator.states.size(), integrator[i].integrator.states.size());
    EXPECT_EQ(out[i].integrator.states[0].grid.values, integrator[i].integrator.states[0].grid.values) << i;
  }
  // No global constraint appears in the stage records.
  EXPECT_EQ(out[0].optimizer.nonlinearConstraints.size(), 3u);
}
