// The optimizer metadata factory: chains and stages built from records alone equal the same NLPs
// built by hand (values, bounds, Jacobians, gradients) and agree with finite differences; the
// objective multiplier rule, the custom-objective hand-over, path constraints on each stage's own
// grid, the failures that pass through, and the second-order builds with their refusals.
#include "driver/OptimizerMetaDataFactory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ThreeStateRecords.hpp"
#include "driver/ConstraintFactory.hpp"
#include "integrators/IntegratorMetaDataFactory.hpp"
#include "optimizer_metadata/OptimizerMSMetaData2ndOrder.hpp"
#include "optimizer_metadata/OptimizerSSMetaData2ndOrder.hpp"
#include "integrators/IntegratorFactory.hpp"

using namespace dtest;

namespace
{
// A chain or a stage assembled by the factories, as the optimizer factory does it.
struct FactoryChain
{
  // One logger goes to the stage factory, the optimizer factory and the integrator factory, so the
  // right-hand-side count read from it afterwards belongs to this chain alone.
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  IntegratorMetaDataFactory::StageVector stages;
  IntegratorMultiStageMetaData::Ptr md;
  // One grid per stage, in stage order. The optimizer factory needs the same number of grids as
  // stages.
  IntegratorMetaDataFactory::ProblemGrid grids;
  OptimizerMultiStageMetaData::Ptr opt;
  std::shared_ptr<GenericIntegrator> integrator;
};

// Runs the three factories in the order their results depend on each other: stages, the
// multi-stage object over them, the grids, the optimizer metadata, then the integrator. The grids
// are read only after the stages exist, because the stage factory reports the grids of what it
// built last.
FactoryChain factoryChain(ChainRecords const& records)
{
  FactoryChain c;
  IntegratorMetaDataFactory stageFactory;
  stageFactory.setLogger(c.logger);
  c.stages = stageFactory.createIntegratorSingleStageMetaDataVector(records.integrator.stages);
  c.md = stageFactory.createIntegratorMultiStageMetaData(records.integrator, c.stages);
  c.grids = stageFactory.getProblemGrid();
  OptimizerMetaDataFactory factory;
  factory.setLogger(c.logger);
  c.opt = factory.createOptimizerMultiStageMetaData(records.optimizer, c.stages, c.md, c.grids);
  IntegratorFactory integrators;
  integrators.setLogger(c.logger);
  // The integrator is built on the same multi-stage object the optimizer metadata received. The
  // two form a pair: evaluating one chain's NLP with another chain's integrator would leave this
  // metadata without results.
  c.integrator = integrators.createGenericIntegrator(zoltInput(), c.md);
  return c;
}

// The single-stage counterpart of FactoryChain, with one grid in place of a list.
struct FactoryStage
{
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  IntegratorSingleStageMetaData::Ptr stage;
  std::vector<double> grid;
  OptimizerSingleStageMetaData::Ptr opt;
  std::shared_ptr<GenericIntegrator> integrator;
};

// Same order as factoryChain, for one stage. A single-stage build still yields a list of grids, so
// the stage's own grid is entry 0; at() throws if the list is empty.
FactoryStage factoryStage(StageInput const& stageRecord, FactoryInput::OptimizerMetaDataInput const& record)
{
  FactoryStage f;
  IntegratorMetaDataFactory stageFactory;
  stageFactory.setLogger(f.logger);
  f.stage = stageFactory.createIntegratorSingleStageMetaData(stageRecord);
  f.grid = stageFactory.getProblemGrid().at(0);
  OptimizerMetaDataFactory factory;
  factory.setLogger(f.logger);
  f.opt = factory.createOptimizerSingleStageMetaData(record, f.stage, f.grid);
  IntegratorFactory integrators;
  integrators.setLogger(f.logger);
  f.integrator = integrators.createGenericIntegrator(zoltInput(), f.stage);
  return f;
}

// Compares entry by entry with a tolerance scaled by the reference b: 1e-12 where b[i] is 0, about
// 1e-9 where it is 1000. The size check comes first because the loop indexes b by the length of a;
// on a mismatch it leaves only this helper, and the calling test goes on.
void expectNear(std::vector<double> const& a, std::vector<double> const& b, std::string const& what)
{
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i], b[i], 1e-12 * (1.0 + std::fabs(b[i]))) << what << " entry " << i;
  }
}

// Hands each row to the vector overload and extends the label, so that a failure reads for example
// "chain: Jacobian row 2 entry 1". Rows may differ in length from one another; each is checked
// against its partner.
void expectNear(std::vector<std::vector<double>> const& a, std::vector<std::vector<double>> const& b,
                std::string const& what)
{
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t r = 0; r < a.size(); ++r) {
    expectNear(a[r], b[r], what + " row " + std::to_string(r));
  }
}

// Compares the counts and the sparsity structures of two NLPs without evaluating them. The
// structures are held by pointer, so their entries are compared, not the pointers. All checks are
// non-fatal, so one run reports every difference.
void expectSameDimensions(OptimizerMetaData const& a, OptimizerMetaData const& b, std::string const& what)
{
  OptimizerProblemDimensions const& da = a.getOptProbDim();
  OptimizerProblemDimensions const& db = b.getOptProbDim();
  EXPECT_EQ(da.numDecVars, db.numDecVars) << what;
  EXPECT_EQ(da.numConstParams, db.numConstParams) << what;
  EXPECT_EQ(da.numNonLinConstraints, db.numNonLinConstraints) << what;
  EXPECT_EQ(da.numLinConstraints, db.numLinConstraints) << what;
  EXPECT_EQ(da.objectiveEsoIndex, db.objectiveEsoIndex) << what;
  EXPECT_EQ(otest::entries(*da.nonLinJacDecVarStructure), otest::entries(*db.nonLinJacDecVarStructure)) << what;
  EXPECT_EQ(otest::entries(*da.nonLinJacConstParStructure), otest::entries(*db.nonLinJacConstParStructure)) << what;
  EXPECT_EQ(otest::entries(*da.linJacStructure), otest::entries(*db.linJacStructure)) << what;
}

// Compares two evaluated points, with b as the reference that sets the tolerances. The labels name
// the part that differs, and a size mismatch in one part does not keep the others from being
// compared.
void expectSamePoint(NlpPoint const& a, NlpPoint const& b, std::string const& what)
{
  expectNear(a.values, b.values, what + ": values");
  expectNear(a.jacobian, b.jacobian, what + ": Jacobian");
  expectNear(a.constantJacobian, b.constantJacobian, what + ": constant-parameter Jacobian");
  expectNear(a.linearJacobian, b.linearJacobian, what + ": linear Jacobian");
  expectNear(a.gradient, b.gradient, what + ": objective gradient");
  expectNear(a.lowerBounds, b.lowerBounds, what + ": lower bounds");
  expectNear(a.upperBounds, b.upperBounds, what + ": upper bounds");
}

// Central differences of the values with respect to the decision variables against the Jacobian
// rows and the objective gradient at the current point.
void expectDerivativesMatchDifferences(OptimizerMetaData& nlp, GenericIntegrator& integrator, std::string const& what)
{
  // Taken before any variable is moved, so the analytic derivatives belong to the point around
  // which the differences are formed.
  const NlpPoint at = nlpPoint(nlp, integrator);
  const std::size_t n = nlp.getOptProbDim().numDecVars;
  const std::size_t m = nlp.getOptProbDim().numNonLinConstraints;
  // Shifts variable j relative to its current value, not to the starting point, so successive
  // calls add up: a step of +h followed by -2h ends at -h from the start.
  auto move = [&](std::size_t j, double d) {
    std::vector<double> v = otest::decisionVariables(nlp);
    v[j] += d;
    otest::setDecisionVariables(nlp, v);
  };
  // The result is indexed by variable first and by value second, the transpose of the Jacobian,
  // hence fd[c][r] against jacobian[r][c]. Each value vector holds the m constraints followed by
  // the objective, so the objective's difference is fd[c][m].
  const auto fd = otest::centralDifferences(n, move, [&] { return nlpValues(nlp, integrator); }, 1e-5);
  double largest = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = 0; r < m; ++r) {
      EXPECT_NEAR(at.jacobian[r][c], fd[c][r], 1e-7 * (1 + std::fabs(fd[c][r]))) << what << " row " << r << " col " << c;
      largest = std::max(largest, std::fabs(fd[c][r]));
    }
    EXPECT_NEAR(at.gradient[c], fd[c][m], 1e-7 * (1 + std::fabs(fd[c][m]))) << what << " objective col " << c;
  }
  // Guards against an empty agreement: if the integration ignored the decision variables, the
  // Jacobian and the differences could both be zero and match. Only constraint rows feed this
  // maximum, so the helper needs an NLP with at least one nonlinear constraint.
  EXPECT_GT(largest, 0.1) << what << ": the differences see the decision variables";
}

// A stage with its own controls, parameter and duration, so that a chain which mixed up its two
// stages would not reproduce the expected numbers.
StageSpec secondStage()
{
  StageSpec b;
  b.u = {0.3, 0.8};
  b.k = 0.6;
  b.duration = 0.8;
  return b;
}

// Point constraints on x at every grid point.
const std::vector<std::pair<unsigned, double>> onEveryGridPoint = {{X, 0.0}, {X, 0.25}, {X, 0.5}, {X, 1.0}};
} // namespace

// For each case the same stage specs feed a hand-built problem and a set of records, and the
// factories' chain must match the hand-built one in dimensions, values, bounds and derivatives.
TEST(OptimizerMetaDataFactory, ChainsFromRecordsAreTheHandBuiltChains)
{
  struct Case
  {
    std::string name;
    bool multipleShooting;
    bool pathOnX;
    bool totalTime;
  };
  const std::vector<Case> cases = {
      {"multiple shooting, path constraints, total time", true, true, true},
      {"multiple shooting, point constraints", true, false, false},
      {"single shooting, total time", false, false, true},
  };
  for (Case const& c : cases) {
    StageSpec a;
    a.constraints = onEveryGridPoint;
    a.parameterPenalty = true;
    a.statePenalty = true;
    StageSpec b = secondStage();
    // With path constraints, the hand-built chain lists x at all four grid points while the
    // records ask for a path constraint. The factory has to spread that over the grid into the
    // same four rows. Without them, this stage has just two point constraints, one on x and one on
    // z.
    b.constraints = c.pathOnX ? onEveryGridPoint : std::vector<std::pair<unsigned, double>>{{X, 0.5}, {Z, 1.0}};
    const std::vector<StageSpec> specs = {a, b};

    otest::MultiStageProblem hand(specs, c.multipleShooting);
    ChainRecords records = threeStateChain(specs, c.multipleShooting, c.pathOnX);
    if (c.totalTime) {
      // The three numbers are the lower bound, the upper bound and the fixed duration sum, and
      // must stay equal to the record fields set below.
      hand.opt->setTotalTimeConstraint(0.5, 2.5, 0.2);
      records.optimizer.hasTotalEndTimeConstraint = true;
      records.optimizer.totalEndTimeLowerBound = 0.5;
      records.optimizer.totalEndTimeUpperBound = 2.5;
      records.optimizer.fixedDurationSum = 0.2;
    }
    // The records have to be complete here, since the factories build from them in this call.
    FactoryChain built = factoryChain(records);

    expectSameDimensions(*built.opt, *hand.opt, c.name);
    // The three cases give 4 + 4 + 3 = 11, 2 + 4 + 3 = 9 and 2 + 4 + 0 = 6 rows. The middle 4
    // stands for the first stage's point constraints, which are the same in all cases.
    EXPECT_EQ(built.opt->getOptProbDim().numNonLinConstraints,
              (c.pathOnX ? 4u : 2u) + 4u + (c.multipleShooting ? 3u : 0u))
        << c.name << ": stage rows plus one shooting row per state";
    // One duration row per stage with free durations, and the total time.
    EXPECT_EQ(built.opt->getOptProbDim().numLinConstraints, c.totalTime ? 3u : 2u) << c.name;
    expectSamePoint(nlpPoint(*built.opt, *built.integrator), nlpPoint(*hand.opt, *hand.zolt), c.name);
    // Checked only after the points were evaluated, because it is the integration that calls the
    // right-hand side.
    EXPECT_GT(built.logger->getRhsCalls(), 0) << c.name << ": the stages report through the factories' logger";

    // Comes last in the pass because it moves the decision variables of the built chain and
    // integrates anew for every step.
    if (c.pathOnX) {
      expectDerivativesMatchDifferences(*built.opt, *built.integrator, c.name);
    }
  }
}

TEST(OptimizerMetaDataFactory, StageFromARecordIsTheHandBuiltStage)
{
  StageSpec spec;
  spec.constraints = {{X, 0.25}, {X, 0.5}, {Z, 1.0}};
  // One letter per value of u. With "c" for both, u enters as two constant parameters, which fills
  // the constant-parameter Jacobian instead of decision-variable columns.
  spec.uRoles = "cc";
  spec.parameterPenalty = true;
  otest::MultiStageProblem hand({spec}, false);
  FactoryStage built = factoryStage(threeStateStage(spec, 0, true), threeStateObjectives(spec, 0));

  expectSameDimensions(*built.opt, *hand.opts[0], "single stage");
  EXPECT_EQ(built.opt->getOptProbDim().numConstParams, 2u) << "u has sensitivities but is no decision variable";
  const NlpPoint fromRecords = nlpPoint(*built.opt, *built.integrator);
  expectSamePoint(fromRecords, nlpPoint(*hand.opts[0], *hand.zolt), "single stage");
  EXPECT_EQ(built.grid, threeStateGrid(spec));

  // The objective: y at the end, a half of it plus 0.8 times the penalty 3 (u - 0.1)^2 summed.
  double penalty = 0.0;
  // With the default controls 0.5 and -0.2 this gives 3 * 0.16 + 3 * 0.09 = 0.75, which
  // contributes 0.8 * 0.75 = 0.6 to the objective.
  for (double u : spec.u) {
    penalty += 3.0 * (u - 0.1) * (u - 0.1);
  }
  const auto output = built.opt->getStageOutput();
  ASSERT_EQ(output.nonlinearConstraints.size(), 3u);
  EXPECT_EQ(output.nonlinearConstraints[0].timePoint, 0.25);
  EXPECT_EQ(output.nonlinearConstraints[2].timePoint, 1.0) << "the end-point constraint lies at the stage end";
  EXPECT_EQ(output.nonlinearConstraints[2].esoIndex, static_cast<int>(Z));
  double modelObjective = 0.0;
  const auto records = built.stage->getIntOptData();
  // Searches the integration records for y at the stage end. The position i links an index in
  // esoIndices to its value in values.data. The time is compared exactly with 1.0, and if no
  // record matched, the result would stay 0 and the check after the loop would fail.
  for (auto const& [timeIndex, record] : records.at(0)) {
    for (std::size_t i = 0; i < record.esoIndices.size(); ++i) {
      if (record.esoIndices[i] == static_cast<int>(Y) && record.time == 1.0) {
        modelObjective = record.values.data[i];
      }
    }
  }
  EXPECT_GT(modelObjective, 0.1);
  // The three constraints take positions 0 to 2 of the value vector, so the objective is entry 3.
  EXPECT_NEAR(fromRecords.values.at(3), 0.5 * modelObjective + 0.8 * penalty, 1e-12);
  EXPECT_NEAR(output.objective.value, fromRecords.values.at(3), 1e-15);
}

// A multiplier from a record is kept if positive and replaced by 1 otherwise: 0 and -2 become 1,
// while 0.5 and 3 stay. The one stage and grid serve all four builds.
TEST(OptimizerMetaDataFactory, AnObjectiveWithoutAPositiveMultiplierGetsOne)
{
  StageSpec spec;
  IntegratorMetaDataFactory stageFactory;
  const auto stage = stageFactory.createIntegratorSingleStageMetaData(threeStateStage(spec, 0, true));
  const auto grid = stageFactory.getProblemGrid().at(0);
  const OptimizerMetaDataFactory factory;
  struct Case
  {
    double given;
    double expected;
  };
  for (Case const& c : {Case{0.0, 1.0}, Case{-2.0, 1.0}, Case{0.5, 0.5}, Case{3.0, 3.0}}) {
    FactoryInput::OptimizerMetaDataInput record = threeStateObjectives(spec, 0);
    record.objective.lagrangeMultiplier = c.given;
    const StatePointConstraint objective = factory.createOptimizerSingleStageMetaData(record, stage, grid)->getObjectiveData();
    EXPECT_EQ(objective.getLagrangeMultiplier(), c.expected) << c.given;
    EXPECT_EQ(objective.getEsoIndex(), Y);
    EXPECT_EQ(objective.getTime(), 1.0);
  }
  // Built from the objects, the objective keeps what it carries.
  StatePointConstraint objective = otest::pointConstraint(Y, 1.0);
  // This overload takes finished constraint objects instead of a record, and the multiplier rule
  // does not apply to it: the 0 stays 0.
  const auto built = factory.createOptimizerSingleStageMetaData({otest::pointConstraint(X, 0.5)}, objective, stage);
  EXPECT_EQ(built->getObjectiveData().getLagrangeMultiplier(), 0.0);
  EXPECT_EQ(built->getOptProbDim().numNonLinConstraints, 1u);
}

// Components reach the stage output only if the penalty function of their own kind is set.
// Parameter components without a parameter penalty are dropped, and so are state components
// without a state penalty, even when the other penalty is present.
TEST(OptimizerMetaDataFactory, PenaltiesAndTheirComponentsGoOverOnlyWithTheirFunction)
{
  using CustomObjectiveUtils::ParameterPenaltyInputs;
  // u's first value only, times 2.
  const CustomObjectiveUtils::ParameterPenaltyFunction firstValue = [](ParameterPenaltyInputs inputs, had::ADGraph* tape) {
    // Arithmetic on had's numbers is recorded on the graph this global points to, so it must be
    // set before the first operation.
    had::g_ADGraph = tape;
    return inputs.begin()->second.at(0) * 2.0;
  };
  const FactoryInput::ParameterPenaltyComponentInput whole{"whole", otest::parameterPenalty, {{"u", 0, 2}}};
  const FactoryInput::ParameterPenaltyComponentInput first{"first", firstValue, {{"u", 0, 2}}};
  const FactoryInput::StatePenaltyComponentInput middle{"middle", otest::statePenalty, {{"x", {2}}}};
  struct Case
  {
    std::string name;
    bool parameterPenalty;
    bool statePenalty;
    std::vector<FactoryInput::ParameterPenaltyComponentInput> parameterComponents;
    std::vector<FactoryInput::StatePenaltyComponentInput> stateComponents;
    std::vector<std::string> expectedComponents;
  };
  const std::vector<Case> cases = {
      {"parameter penalty without components", true, false, {}, {}, {}},
      {"parameter penalty with components", true, false, {whole, first}, {}, {"whole", "first"}},
      {"parameter components without a penalty", false, false, {whole}, {}, {}},
      {"state penalty with a component", false, true, {}, {middle}, {"middle"}},
      {"state components without a penalty", true, false, {}, {middle}, {}},
  };
  StageSpec spec;
  // A state penalty may sample x only at grid points that carry a constraint on x. The component
  // above samples index 2, which is time 0.5, so a constraint there is required for the build to
  // succeed.
  spec.constraints = onEveryGridPoint;
  for (Case const& c : cases) {
    // Both flags are overwritten in every pass, so the shared spec carries nothing over from the
    // previous case.
    spec.parameterPenalty = c.parameterPenalty;
    spec.statePenalty = c.statePenalty;
    FactoryInput::OptimizerMetaDataInput record = threeStateObjectives(spec, 0);
    // Both component lists are set whatever the flags say; dropping the ones without a function is
    // the factory's task.
    record.customObjective.parameterPenaltyComponents = c.parameterComponents;
    record.customObjective.statePenaltyComponents = c.stateComponents;
    FactoryStage built = factoryStage(threeStateStage(spec, 0, true), record);
    EXPECT_EQ(built.opt->getHasCustomObj(), c.parameterPenalty || c.statePenalty) << c.name;
    EXPECT_EQ(built.opt->getHasCustomStatePenalty(), c.statePenalty) << c.name;
    // Run for its effect, with the values discarded: the output and the integration records read
    // below need an integrated stage.
    nlpValues(*built.opt, *built.integrator);
    const auto output = built.opt->getStageOutput();
    std::vector<std::string> names;
    for (auto const& component : output.customObjectives) {
      names.push_back(component.name);
    }
    EXPECT_EQ(names, c.expectedComponents) << c.name;
    for (auto const& component : output.customObjectives) {
      // Each term times its factor: 0.8 for the parameter terms, 1.3 for the state term.
      double expected = 0.0;
      if (component.name == "whole") {
        // Works out to 0.8 * 3 * (0.16 + 0.09) = 0.6; the component "first" gives 0.8 * 2 * 0.5 =
        // 0.8.
        expected = 0.8 * 3.0 * ((0.5 - 0.1) * (0.5 - 0.1) + (-0.2 - 0.1) * (-0.2 - 0.1));
      } else if (component.name == "first") {
        expected = 0.8 * 2.0 * 0.5;
      } else {
        const auto records = built.stage->getIntOptData().at(0);
        const double x = records.at(2).values.data[0];
        // Confirms that the first recorded state is x, so that the value taken from data[0] is the
        // one the state penalty saw.
        ASSERT_EQ(records.at(2).esoIndices.at(0), static_cast<int>(X));
        expected = 1.3 * ((x - 0.4) * (x - 0.4) + 0.7 * x);
      }
      EXPECT_NEAR(component.value, expected, 1e-12) << c.name << " " << component.name;
    }
  }
}

// Neither stage lists point constraints, so every row comes from the path constraints. The grids
// differ in length, 4 and 5 points, which makes 9 rows and would expose a stage expanded on its
// neighbour's grid.
TEST(OptimizerMetaDataFactory, PathConstraintsOfEachStageLieOnItsOwnGrid)
{
  StageSpec a;
  a.constraints = {};
  StageSpec b = secondStage();
  // A third control value lengthens this stage's grid to five points. The roles string needs one
  // letter per value and grows with it.
  b.u = {0.3, 0.8, 0.1};
  b.uRoles = "ddd";
  b.constraints = {};
  ChainRecords records = threeStateChain({a, b}, false, true);
  FactoryChain built = factoryChain(records);
  const std::vector<std::vector<double>> grids = {{0.0, 0.25, 0.5, 1.0}, threeStateGrid(b)};
  ASSERT_EQ(built.grids.size(), 2u);
  EXPECT_EQ(built.grids, grids);
  EXPECT_EQ(grids[1].size(), 5u);
  EXPECT_EQ(built.opt->getOptProbDim().numNonLinConstraints, 9u) << "no multiple-shooting rows";
  EXPECT_EQ(built.opt->getOptProbDim().numLinConstraints, 2u) << "no total-time row";
  nlpValues(*built.opt, *built.integrator);
  const auto output = built.opt->getOutput();
  ASSERT_EQ(output.size(), 2u);
  for (unsigned s = 0; s < 2; ++s) {
    std::vector<double> times;
    for (auto const& constraint : output[s].optimizer.nonlinearConstraints) {
      times.push_back(constraint.timePoint);
      EXPECT_EQ(constraint.esoIndex, static_cast<int>(X));
      // The lower bound differs by stage, -1 for the first and -2 for the second, which shows that
      // each stage keeps its own bounds. The subtraction is done in double, so the unsigned s
      // cannot wrap.
      EXPECT_EQ(constraint.lowerBound, -1.0 - s);
      EXPECT_EQ(constraint.upperBound, 3.0);
    }
    // An exact comparison of the whole list: a missing, repeated or reordered time point fails.
    EXPECT_EQ(times, grids[s]) << "stage " << s;
  }
}

// Exceptions raised below the optimizer factory or by its own count check must reach the caller
// with type and text intact. Each block builds its own records, so the changes in one do not
// affect the next.
TEST(OptimizerMetaDataFactory, FailuresOfWhatItCallsPassThrough)
{
  const std::vector<StageSpec> specs = {StageSpec{}, secondStage()};
  {
    // y's initial value of stage 1 has sensitivities but is no decision variable.
    ChainRecords records = threeStateChain(specs, true);
    records.integrator.stages[1].initials[Y].sensType = ParameterInput::FRACTIONAL;
    try {
      factoryChain(records);
      ADD_FAILURE() << "nothing thrown";
    } catch (MetaDataException const& e) {
      const std::string what = e.what();
      // A match at position 0 means the text starts with this part. The model name that follows is
      // left open, and the next check looks for the text after it.
      EXPECT_EQ(what.rfind("MetaDataException: The initial value of 'y' of stages[1] (model '", 0), 0u) << what;
      EXPECT_NE(what.find("') is not a decision variable, but the multiple-shooting constraint on it joins"),
                std::string::npos)
          << what;
    }
  }
  {
    ChainRecords records = threeStateChain(specs, true);
    IntegratorMetaDataFactory stageFactory;
    const auto stages = stageFactory.createIntegratorSingleStageMetaDataVector(records.integrator.stages);
    const auto md = stageFactory.createIntegratorMultiStageMetaData(records.integrator, stages);
    auto grids = stageFactory.getProblemGrid();
    // Leaves one grid for two stages. The message states all three counts, here 2, 2 and 1.
    grids.pop_back();
    try {
      OptimizerMetaDataFactory().createOptimizerMultiStageMetaData(records.optimizer, stages, md, grids);
      ADD_FAILURE() << "nothing thrown";
    } catch (std::invalid_argument const& e) {
      EXPECT_STREQ(e.what(),
                   "The optimizer description has 2 stages, but 2 stage metadata objects and 1 problem grids were given.");
    }
  }
  {
    // A state sample at a grid point without a constraint on x.
    StageSpec spec;
    spec.constraints = {{X, 0.5}};
    spec.statePenalty = true;
    FactoryInput::OptimizerMetaDataInput record = threeStateObjectives(spec, 0);
    record.customObjective.stateRequests = {{"x", {1}}};
    EXPECT_THROW(factoryStage(threeStateStage(spec, 0, true), record), std::invalid_argument);
  }
}

// Builds a chain and a stage with second-order metadata and compares them with first-order builds
// from the same records. Only the treatment of the objective's multiplier differs.
TEST(OptimizerMetaDataFactory, SecondOrderBuildsAreTheFirstOrderNlps)
{
  StageSpec a;
  a.constraints = onEveryGridPoint;
  const std::vector<StageSpec> specs = {a, secondStage()};
  ChainRecords records = threeStateChain(specs, true, true);
  records.optimizer.hasTotalEndTimeConstraint = true;
  records.optimizer.totalEndTimeLowerBound = 0.5;
  records.optimizer.totalEndTimeUpperBound = 2.5;
  records.optimizer.fixedDurationSum = 0.2;
  FactoryChain first = factoryChain(records);

  // Separate from the logger inside the first-order chain, so that the count checked below can
  // come only from the second-order integration.
  auto logger = std::make_shared<Logger>();
  IntegratorMetaDataFactory stageFactory;
  stageFactory.setLogger(logger);
  const auto stages = stageFactory.createIntegratorSSMetaData2ndOrderVector(records.integrator.stages);
  const auto md = stageFactory.createIntegratorMSMetaData2ndOrder(records.integrator, stages);
  OptimizerMetaDataFactory factory;
  factory.setLogger(logger);
  const std::shared_ptr<OptimizerMSMetaData2ndOrder> chain =
      factory.createOptimizerMSMetaData2ndOrder(records.optimizer, stages, md, stageFactory.getProblemGrid());
  ASSERT_TRUE(chain);
  IntegratorFactory integrators;
  integrators.setLogger(logger);
  const auto integrator = integrators.createGenericIntegrator(zoltInput(), md);

  // Global shooting rows, the total time and each stage's rows on its own grid, as in first order.
  expectSameDimensions(*chain, *first.opt, "second-order chain");
  expectSamePoint(nlpPoint(*chain, *integrator), nlpPoint(*first.opt, *first.integrator), "second-order chain");
  EXPECT_GT(logger->getRhsCalls(), 0);

  // A stage: the same NLP; the objective keeps the multiplier it was given.
  const auto stage = stageFactory.createIntegratorSSMetaData2ndOrder(threeStateStage(a, 0, true));
  // The stage factory is reused, and its grid list now describes the single stage just built
  // instead of the chain. The chain's grids therefore had to be passed on before this build.
  const auto grid = stageFactory.getProblemGrid().at(0);
  FactoryStage firstStage = factoryStage(threeStateStage(a, 0, true), threeStateObjectives(a, 0));
  // In first order 0 and -2 would become 1; here they must come back unchanged.
  for (double given : {0.0, -2.0, 0.5}) {
    FactoryInput::OptimizerMetaDataInput record = threeStateObjectives(a, 0);
    record.objective.lagrangeMultiplier = given;
    const std::shared_ptr<OptimizerSSMetaData2ndOrder> built =
        factory.createOptimizerSSMetaData2ndOrder(record, stage, grid);
    EXPECT_EQ(built->getObjectiveData().getLagrangeMultiplier(), given);
    EXPECT_EQ(built->getObjectiveData().getEsoIndex(), Y);
    // The full comparison runs once, in the pass with 0. The other passes check only the
    // multiplier and the objective's index.
    if (given == 0.0) {
      expectSameDimensions(*built, *firstStage.opt, "second-order stage");
      const auto stageIntegrator = integrators.createGenericIntegrator(zoltInput(), stage);
      expectSamePoint(nlpPoint(*built, *stageIntegrator), nlpPoint(*firstStage.opt, *firstStage.integrator),
                      "second-order stage");
    }
  }
}

// Second-order builds throw when the record carries a custom penalty, and a chain is refused when
// the number of stage objects does not match the description.
TEST(OptimizerMetaDataFactory, SecondOrderBuildsRefusePenaltiesAndShortStageLists)
{
  StageSpec spec;
  IntegratorMetaDataFactory stageFactory;
  const auto stage = stageFactory.createIntegratorSSMetaData2ndOrder(threeStateStage(spec, 0, true));
  const auto grid = stageFactory.getProblemGrid().at(0);
  const OptimizerMetaDataFactory factory;
  const std::string parameterText = "The custom objective functionality is not yet implemented for second order methods "
                                    "and this error in user input should have been catched before.";
  const std::string stateText = "A state penalty of the custom objective cannot be used with second order methods.";
  struct Case
  {
    bool parameterPenalty;
    bool statePenalty;
    std::string text;
  };
  // The last case sets both penalties and expects the state text, which fixes the precedence: the
  // state penalty is reported first.
  for (Case const& c : {Case{true, false, parameterText}, Case{false, true, stateText}, Case{true, true, stateText}}) {
    StageSpec penalized = spec;
    penalized.parameterPenalty = c.parameterPenalty;
    penalized.statePenalty = c.statePenalty;
    const FactoryInput::OptimizerMetaDataInput record = threeStateObjectives(penalized, 0);
    try {
      // The stage itself has no penalty and is shared by all cases; only the record differs, so
      // the refusal comes from the record.
      factory.createOptimizerSSMetaData2ndOrder(record, stage, grid);
      ADD_FAILURE() << "accepted";
    } catch (std::logic_error const& e) {
      // The catch also takes classes derived from std::logic_error, such as std::invalid_argument,
      // so it is the text that tells the refusals apart.
      EXPECT_EQ(e.what(), c.text);
    }
  }

  const ChainRecords records = threeStateChain({spec, secondStage()}, true, false);
  const auto stages = stageFactory.createIntegratorSSMetaData2ndOrderVector(records.integrator.stages);
  const auto md = stageFactory.createIntegratorMSMetaData2ndOrder(records.integrator, stages);
  // Two grids, those of the chain just built; the grid of the single stage built earlier is no
  // longer in the list.
  const auto grids = stageFactory.getProblemGrid();
  try {
    // Passes one of the two stage objects while the description and the grids still count two, the
    // counterpart of the first-order test that is one grid short.
    factory.createOptimizerMSMetaData2ndOrder(records.optimizer, {stages[0]}, md, grids);
    ADD_FAILURE() << "accepted";
  } catch (std::invalid_argument const& e) {
    EXPECT_STREQ(e.what(),
                 "The optimizer description has 2 stages, but 1 stage metadata objects and 2 problem grids were given.");
  }
}
