/*
 * Checks an integration stage in its forward direction, from construction to the evaluations an
 * integrator asks for. The tests build a stage from a model, which is either a compiled fixture or
 * a scripted fake whose entries, states and status codes can be set at will, and then drive it in
 * the order a real run uses: first the initialisation, then controls into the model, then states,
 * right-hand sides and Jacobians. Expected values come from closed forms, from central differences
 * of the model's own residuals, or from small numbers that can be followed by hand. Stage and test
 * share the model object, so whatever a test writes into the model is also what the stage sees
 * next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "StageTestSupport.hpp"
#include "foundation/CSparse.hpp"
#include "model/EsoUtilities.hpp"
#include "parameterization/MetaDataException.hpp"
#include "stage_metadata/EsoEvaluationErrorException.hpp"

using namespace stest;

namespace
{
using Stage = IntegratorSingleStageMetaData;

// Wraps the duration in a fresh parameter, so no two stages built here share one. The defaults
// give a stage without user initial values and without extra grid points. Where controls are
// passed, the durations of their grids have to add up to the given duration, as 1.0 and 3.0 do for
// a stage of 4.0. The points in stageGrid are fractions of the whole stage, not times.
std::shared_ptr<Stage> makeStage(std::shared_ptr<GenericEso> eso, std::vector<Control> controls, double duration,
                                 std::vector<InitialValueParameter::Ptr> initials = {},
                                 std::vector<double> stageGrid = {})
{
  auto d = std::make_shared<DurationParameter>(duration);
  return std::make_shared<Stage>(eso, controls, initials, d, stageGrid);
}

// Residuals of the model at states x with the listed variables set, derivatives zero.
std::vector<double> residualsAt(GenericEso& eso, std::vector<double> const& x, std::vector<int> const& idx,
                                std::vector<double> const& vals)
{
  // The model keeps everything written here: the states, the listed variables and zero
  // derivatives. A caller that goes on to use a stage on the same model therefore has to mind
  // which call came last, since that one decides the point at which the model is left.
  eso.setStateValues(static_cast<int>(x.size()), x.data());
  eso.setVariableValues(static_cast<int>(idx.size()), vals.data(), idx.data());
  std::vector<double> zeros(static_cast<std::size_t>(eso.getNumDifferentialVariables()), 0.0);
  eso.setDerivativeValues(static_cast<int>(zeros.size()), zeros.data());
  std::vector<double> r(static_cast<std::size_t>(eso.getNumEquations()));
  // A non-zero status only marks the test as failed and does not stop it, so the residuals are
  // still returned.
  EXPECT_EQ(eso.getAllResiduals(static_cast<int>(r.size()), r.data()), 0);
  return r;
}

// Copies the array into a vector so that a test can compare size and elements in one expectation
// and see both lists printed on a mismatch.
std::vector<double> toVector(utils::Array<double> const& a) { return std::vector<double>(a.data, a.data + a.size); }

// Opens the protected list of currently active parameters to the tests, which need its order and
// not only its length. The inherited constructors keep it interchangeable with the plain stage.
class ExposedActive : public Stage
{
public:
  using Stage::Stage;
  std::vector<Parameter::Ptr> const& active() const { return currentSensitivityParameters.ordered(); }
};
} // namespace

// ---------------------------------------------------------------------------------------------
// Construction

TEST(StageConstruction, RejectsModelsAndInitialValuesItCannotHandle)
{
  auto mismatch = std::make_shared<ScriptedEso>(2, 0, std::vector<ptest::Triplet>{{0, 0, 1.0}, {1, 1, 1.0}});
  // One equation more than the two states gives the 3 against 2 that the message has to quote.
  mismatch->extraEquations = 1;
  try {
    makeStage(mismatch, {}, 1.0);
    FAIL() << "no exception";
  } catch (MetaDataException const& e) {
    EXPECT_STREQ(e.what(),
                 "MetaDataException: The number of states must match the number of equations (numstates=2, "
                 "numEquations=3)");
  }

  // Y (eso index 1) of the DAE fixture is algebraic.
  try {
    makeStage(kelm("dae"), {}, 1.0, {userInitial(1, 0.5, false)});
    FAIL() << "no exception";
  } catch (MetaDataException const& e) {
    const std::string what = e.what();
    // The model's name stands between the two checked pieces and is left open. Searching backwards
    // from position 0 can only match at the very start, so this tests for a prefix.
    EXPECT_EQ(what.rfind("MetaDataException: The initial value of 'Y' could not be set in the model '", 0), 0u) << what;
    EXPECT_NE(what.find("': an initial value must name a differential state of the stage's model."), std::string::npos)
        << what;
  }
}

TEST(StageConstruction, StageWithoutControlsAndParameterLists)
{
  auto eso = kelm("dae");
  auto a = userInitial(0, 1.5, true);
  auto b1 = userInitial(2, 0.1, false);
  // Names the same model variable as the value before it, with another number and with
  // sensitivity, so that it can be told which of the two the stage keeps.
  auto b2 = userInitial(2, 0.2, true);
  auto stage = makeStage(eso, {}, 3.0, {a, b1, b2});
  std::vector<InitialValueParameter::Ptr> initials;
  stage->getInitialValueParameter(initials);
  ASSERT_EQ(initials.size(), 2u); // one per differential variable, A and B
  EXPECT_EQ(initials[0], a);
  EXPECT_EQ(initials[1], b2); // the later of two user values wins
  EXPECT_TRUE(a->getIsFromInput());

  std::vector<DurationParameter::Ptr> durations;
  stage->getDurationParameters(durations);
  ASSERT_EQ(durations.size(), 1u);
  EXPECT_NE(durations[0], stage->getGlobalDurationParameter()); // a copy
  EXPECT_EQ(durations[0]->getParameterValue(), 3.0);

  // Sensitivity parameters: the two initials with sensitivity, then the duration copy.
  std::vector<Parameter::Ptr> sens;
  stage->getSensitivityParameters(sens);
  ASSERT_EQ(sens.size(), 3u);
  EXPECT_EQ(sens[0], a);
  EXPECT_EQ(sens[1], b2);
  EXPECT_EQ(sens[2], durations[0]);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(sens[static_cast<std::size_t>(k)]->getParameterIndex(), k);
  }
  // Being a decision variable is separate from having a sensitivity: after this call the parameter
  // keeps its place among the sensitivity parameters but drops out of the decision variables,
  // which leaves b2 and the duration.
  a->setIsDecisionVariable(false);
  std::vector<Parameter::Ptr> dec;
  stage->defineDecisionVariables(dec);
  ASSERT_EQ(dec.size(), 2u);
  EXPECT_EQ(dec[0], b2);

  // In compressed column storage the last column pointer is the number of stored entries, so a
  // zero here means that a stage without controls has an empty parameter Jacobian, even though the
  // matrix exists.
  const cs_sparse* fup = stage->getJacobianFup()->get_matrix_ptr();
  EXPECT_EQ(fup->p[fup->n], 0);
  EXPECT_EQ(stage->getNumStages(), 1u);
  // Mass matrix over the states: dF1/d der_A = 2, dF2/d der_B = 1.
  double m = 0.0;
  // Rows are equations and columns are states. Equation 0 is algebraic and has no mass entry; the
  // derivative of A stands in row 1, column 0, and that of B in row 2, column 2.
  EXPECT_TRUE(stage->getMMatrix()->getValue(1, 0, m));
  EXPECT_EQ(m, 2.0);
  EXPECT_TRUE(stage->getMMatrix()->getValue(2, 2, m));
  EXPECT_EQ(m, 1.0);
  EXPECT_EQ(stage->getNumStateNonZeroes(), 7); // F0: A, Y, B; F1: A, Y; F2: A, B
}

TEST(StageConstruction, UserInitialValuesTakeTheirStateAndEquationFromTheModel)
{
  // DAE fixture x = [A, Y, B]: A belongs to equation 1, B to equation 2 (equation 0 is algebraic).
  // The user values carry their model indices only.
  auto eso = kelm("dae");
  auto a = userInitial(0, 1.0, true);
  auto b = userInitial(2, 0.5, true);
  // 7 is out of range for a model with three states and three equations. The stage has to
  // overwrite both indices with those it finds through the model index. The values are also handed
  // over in reverse order below, so that position in the list cannot stand in for the lookup.
  a->setStateIndex(7);
  a->setEquationIndex(7);
  auto stage = makeStage(eso, {}, 1.0, {b, a});
  const std::vector<std::pair<InitialValueParameter::Ptr, std::pair<unsigned, unsigned>>> expected = {
      {a, {0u, 1u}}, {b, {2u, 2u}}};
  for (auto const& [q, indices] : expected) {
    EXPECT_EQ(q->getStateIndex(), indices.first) << q->getEsoIndex();
    EXPECT_EQ(q->getEquationIndex(), indices.second) << q->getEsoIndex();
    EXPECT_EQ(q->getStateIndex(), static_cast<unsigned>(eso->getStateIndexOfVariable(q->getEsoIndex())));
    EXPECT_EQ(q->getEquationIndex(), static_cast<unsigned>(getEquationIndexOfVariable(q->getEsoIndex(), eso)));
  }
  // The initial sensitivities of B's value: 1 in B's own state, 0 in A's, and for Y = A sin(B)
  // the derivative A cos(B).
  stage->initializeForFirstIntegration();
  ASSERT_EQ(stage->getNumCurrentSensitivityParameters(), 3u); // A, B and the duration
  // The sensitivities lie in one block of three states per active parameter: entries 0 to 2 belong
  // to A, 3 to 5 to B and 6 to 8 to the duration. Filling with -1 makes an entry that is never
  // written stand out from a computed 0 or 1.
  utils::Array<double> x(3u, 0.0), sens(9u, -1.0);
  stage->evaluateInitialValues(x, sens);
  EXPECT_EQ(x.data[0], 1.0);
  EXPECT_EQ(x.data[2], 0.5);
  EXPECT_EQ(sens.data[0], 1.0);
  EXPECT_EQ(sens.data[2], 0.0);
  EXPECT_EQ(sens.data[3], 0.0);
  // Entry 4 is block 1, state 1, which is dY/dB. With A = 1 and B = 0.5 it is 1 * cos(0.5), about
  // 0.878. It shows that the algebraic state's sensitivity is solved for and not left at zero.
  EXPECT_NEAR(sens.data[4], std::cos(0.5), 1e-12);
  EXPECT_EQ(sens.data[5], 1.0);
}

// ---------------------------------------------------------------------------------------------
// Grids

TEST(StageGrids, IntervalEndsOfSeveralControlsMergeWithin1e10)
{
  struct Case
  {
    double secondCut;
    std::vector<double> durations;
  };
  // In the first case the two controls end their first grids at 0.5 and 0.5 + 5e-11. The gap is
  // below 1e-10, so one interval end remains, and it is the later one. In the second case the ends
  // 0.3 and 0.5 stay apart and cut the stage into 0.3, 0.2 and 0.5.
  for (Case c : {Case{0.5 + 5e-11, {0.5 + 5e-11, 0.5 - 5e-11}}, Case{0.3, {0.3, 0.2, 0.5}}}) {
    Control u = makeControl(3, {makeGrid({0, 1}, PIECEWISE_CONSTANT, {1.0}, 0.5),
                                makeGrid({0, 1}, PIECEWISE_CONSTANT, {2.0}, 0.5)});
    Control v = makeControl(4, {makeGrid({0, 1}, PIECEWISE_CONSTANT, {1.0}, c.secondCut),
                                makeGrid({0, 1}, PIECEWISE_CONSTANT, {2.0}, 1.0 - c.secondCut)});
    auto stage = makeStage(kelm("dae"), {u, v}, 1.0);
    std::vector<DurationParameter::Ptr> d;
    stage->getDurationParameters(d);
    ASSERT_EQ(d.size(), c.durations.size()) << c.secondCut;
    for (std::size_t i = 0; i < d.size(); ++i) {
      // The tolerance has to stay far below the 5e-11 between the two ends, otherwise the test
      // could not tell which of them was kept.
      EXPECT_NEAR(d[i]->getParameterValue(), c.durations[i], 1e-15);
      for (auto& control : stage->getControls()) {
        ASSERT_EQ(control.getNumParameterizationGrids(), d.size());
        // Every control is cut at every interval end and points to the very same duration object
        // as the stage. Comparing pointers matters: with equal but separate objects, a new
        // duration set on one would not reach the others.
        EXPECT_EQ(control.getParameterizationGrid(static_cast<unsigned>(i))->getDurationPointer(), d[i]);
      }
    }
  }

  // A single grid: the stage duration parameter itself is the only interval.
  auto stage = makeStage(kelm("dae"), {makeControl(3, {makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 2.0)})}, 2.0);
  std::vector<DurationParameter::Ptr> d;
  stage->getDurationParameters(d);
  ASSERT_EQ(d.size(), 1u);
  // This differs from a stage without controls, where the list holds a copy of the global duration
  // parameter. Code that changes a duration must not assume either case.
  EXPECT_EQ(d[0], stage->getGlobalDurationParameter());
}

TEST(StageGrids, IntegrationAndGlobalGridsWithStageGridAndPlotGrid)
{
  // No controls, no plot grid: [0, 1].
  auto plain = makeStage(kelm("decay"), {}, 2.0);
  plain->createGlobalGrid();
  // Integration grids are normalised to 0..1 within their interval, while the global grid is in
  // stage time. For the single interval of length 2, the end 1.0 becomes 2.0, and a plot point at
  // 0.5 becomes 1.0.
  EXPECT_EQ(plain->getIntegrationGrids(), (std::vector<std::vector<double>>{{0.0, 1.0}}));
  EXPECT_EQ(plain->getGlobalGrid(), (std::vector<double>{0.0, 2.0}));

  // Plot grid 0.5, 1 on one interval of duration 2.
  plain->setPlotGrid(0, {0.5});
  EXPECT_EQ(plain->getPlotGrid(), (std::vector<double>{0.5, 1.0}));
  // The plot points take part in the grids only once they are activated and the global grid is
  // created again; setting them merely stores them, with the end point 1.0 added.
  plain->activatePlotGrid();
  plain->createGlobalGrid();
  EXPECT_EQ(plain->getIntegrationGrids(), (std::vector<std::vector<double>>{{0.0, 0.5, 1.0}}));
  EXPECT_EQ(plain->getGlobalGrid(), (std::vector<double>{0.0, 1.0, 2.0}));

  // Two intervals (1 and 3 long), control points and a stage grid point; the plot grid adds
  // 0.5 of the stage (stage time 2) and drops the duplicate of the interval end at 0.25.
  Control u = makeControl(1, {makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 1.0),
                              makeGrid({0, 1}, PIECEWISE_CONSTANT, {3}, 3.0)});
  auto stage = makeStage(kelm("decay"), {u}, 4.0, {}, {0.875});
  stage->createGlobalGrid();
  ASSERT_EQ(stage->getIntegrationGrids().size(), 2u);
  EXPECT_EQ(stage->getIntegrationGrids()[0], (std::vector<double>{0.0, 0.5, 1.0}));
  ASSERT_EQ(stage->getIntegrationGrids()[1].size(), 3u);
  // The stage grid point 0.875 lies at stage time 0.875 * 4 = 3.5. That is 2.5 into the second
  // interval, which starts at 1 and is 3 long, so its normalised place is 2.5 / 3, about 0.833.
  EXPECT_NEAR(stage->getIntegrationGrids()[1][1], (3.5 - 1.0) / 3.0, 1e-15);
  // Resolution 4 gives 0.25, 0.5, 0.75 and 1; the explicit point is a near copy of the first. The
  // plot grid itself keeps both, hence five points, and the duplicates go only when the global
  // grid is merged.
  stage->setPlotGrid(4, {0.25 + 1e-12});
  EXPECT_EQ(stage->getPlotGrid().size(), 5u);
  stage->activatePlotGrid();
  stage->createGlobalGrid();
  // Plot points 0.25 (the interval end, and its near duplicate), 0.5, 0.75 (stage times 2, 3).
  auto const& g = stage->getGlobalGrid();
  std::vector<double> expected = {0.0, 0.5, 1.0, 2.0, 3.0, 3.5, 4.0};
  ASSERT_EQ(g.size(), expected.size());
  for (std::size_t k = 0; k < g.size(); ++k) {
    EXPECT_NEAR(g[k], expected[k], 1e-12) << k;
  }
  // These comparisons are exact on purpose. The near duplicate maps to about 1 + 4e-12, and the
  // interval end must not be replaced by it, nor may rounding shift the outer ends of an
  // integration grid away from 0 and 1.
  EXPECT_EQ(g[2], 1.0);
  EXPECT_EQ(g.back(), 4.0);
  EXPECT_EQ(stage->getIntegrationGrids()[1].front(), 0.0);
  EXPECT_EQ(stage->getIntegrationGrids()[1].back(), 1.0);

  std::vector<double> scaled = stage->getStageGridScaled();
  EXPECT_EQ(scaled.front(), 0.0);
  EXPECT_EQ(scaled.back(), 1.0);
  // Stage time 2 divided by the duration 4.
  EXPECT_NEAR(scaled[3], 0.5, 1e-15);
}

TEST(StageGrids, StateAndAdjointOutputHoldEveryStateAtEveryPointReached)
{
  // dae: three states; five grid points, of which the integration reached four.
  auto stage = makeStage(kelm("dae"), {}, 2.0);
  stage->setPlotGrid(0, {0.25, 0.5, 0.75});
  stage->activatePlotGrid();
  stage->initializeForFirstIntegration();
  // The first initialisation creates the global grid by itself, plot points included, so no
  // separate call is needed here. The grid is 0, 0.5, 1, 1.5, 2.
  ASSERT_EQ(stage->getGlobalGrid().size(), 5u);
  // Each number tells where it belongs: the magnitude gives the state and the last digit the grid
  // point, so 102 is state 2 at point 2. A swap of rows and columns in the output would show at
  // once.
  auto point = [](unsigned k) {
    std::vector<double> x = {1.0 + k, 10.0 + k, 100.0 + k};
    return x;
  };
  std::vector<double> x0 = point(0);
  stage->storeInitialStates(utils::Array<double>(3u, x0.data()));
  // Point 0 is stored by storeInitialStates. For each further point the step has to be opened
  // first, because setStates files the values under the time index that the step has moved to.
  // Stopping before k = 4 leaves the last grid point unreached.
  for (unsigned k = 1; k < 4; ++k) {
    stage->initializeForNewIntegrationStep();
    std::vector<double> x = point(k);
    stage->setStates(utils::Array<double>(3u, x.data()));
  }
  // Adjoints at points 0, 2 and 4; point 2 holds only the first two states.
  const std::vector<double> a0 = {-1.0, -2.0, -3.0}, a2 = {-4.0, -5.0}, a4 = {-7.0, -8.0, -9.0};
  stage->getObserver()->setAdjoints(0, utils::Array<const double>(3u, a0.data()));
  stage->getObserver()->setAdjoints(2, utils::Array<const double>(2u, a2.data()));
  stage->getObserver()->setAdjoints(4, utils::Array<const double>(3u, a4.data()));

  const std::vector<RuvoOutput::StateOutput> states = stage->getStateOutputVector();
  ASSERT_EQ(states.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(states[i].esoIndex, static_cast<int>(i));
    // The state output ends at the last point reached, so four times go with four values although
    // the grid has five points.
    EXPECT_EQ(states[i].grid.timePoints,
              std::vector<double>(stage->getGlobalGrid().begin(), stage->getGlobalGrid().begin() + 4));
    ASSERT_EQ(states[i].grid.values.size(), 4u);
    std::vector<double> trajectory = stage->getStateTrajectory(static_cast<unsigned>(i));
    // Only the reached points are compared, so the trajectory is cut to the length of the output.
    trajectory.resize(4);
    EXPECT_EQ(states[i].grid.values, trajectory);
    for (unsigned k = 0; k < 4; ++k) {
      EXPECT_EQ(states[i].grid.values[k], point(k)[i]) << "point " << k;
    }
  }
  const std::vector<RuvoOutput::StateGridOutput> adjoints = stage->getAdjointOutputVector();
  ASSERT_EQ(adjoints.size(), 3u);
  // The adjoint output covers the whole grid, unlike the state output. Points 1 and 3 were never
  // stored and read 0, and so does state 2 at point 2, where only two values were given.
  const std::vector<std::vector<double>> expected = {
      {-1.0, 0.0, -4.0, 0.0, -7.0}, {-2.0, 0.0, -5.0, 0.0, -8.0}, {-3.0, 0.0, 0.0, 0.0, -9.0}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(adjoints[i].timePoints, stage->getGlobalGrid());
    EXPECT_EQ(adjoints[i].values, expected[i]);
    EXPECT_EQ(adjoints[i].values, stage->getAdjointTrajectory(static_cast<unsigned>(i)));
  }
}

TEST(StageGrids, PlotGridFromResolutionAndExplicitPoints)
{
  auto stage = makeStage(kelm("decay"), {}, 1.0);
  struct Case
  {
    unsigned resolution;
    std::vector<double> explicitPoints;
    std::vector<double> expected;
  };
  // A resolution n contributes the points k/n up to 1, merged in order with the explicit ones.
  // Resolution 2 with an explicit 0.5 shows that equal points are both kept, and resolution 0
  // shows that the end point 1 is there even without any request.
  for (Case const& c : {Case{4, {0.1, 0.2}, {0.1, 0.2, 0.25, 0.5, 0.75, 1.0}}, Case{1, {0.3}, {0.3, 1.0}},
                        Case{0, {}, {1.0}}, Case{2, {0.5, 0.9}, {0.5, 0.5, 0.9, 1.0}}}) {
    stage->setPlotGrid(c.resolution, c.explicitPoints);
    EXPECT_EQ(stage->getPlotGrid(), c.expected) << c.resolution;
  }
}

// ---------------------------------------------------------------------------------------------
// Point constraints

TEST(StageConstraints, RegistrationFindsTimeIndicesAndExtendsRecords)
{
  CapturingLogger log;
  auto stage = makeStage(kelm("dae"), {makeControl(3, {makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {1, 2}, 2.0)})}, 2.0);
  stage->setLogger(log.logger);

  // The arguments are the model index, the constraint's position, the time as a fraction of the
  // stage and the multiplier. The result is the index on the global grid: 0.5 * 2 gives stage time
  // 1, which is point 1.
  EXPECT_EQ(stage->addNonlinearConstraint(2, 0, 0.5, 0.25), 1u); // global grid [0, 1, 2]
  EXPECT_TRUE(log.channel->texts.empty());
  EXPECT_EQ(stage->addNonlinearConstraint(0, 1, 1.0, -1.0), 2u);
  // The time 0.3 matches none of the three grid points. Nothing is thrown; the returned index 3
  // equals the grid's size, one past its last point, and the warning names the variable and the
  // time.
  EXPECT_EQ(stage->addNonlinearConstraint(0, 2, 0.3, 0.0), 3u); // on no grid point
  ASSERT_EQ(log.channel->texts.size(), 1u);
  EXPECT_NE(log.channel->texts[0].find("WARNING"), std::string::npos);
  EXPECT_NE(log.channel->texts[0].find("'A'"), std::string::npos);
  EXPECT_NE(log.channel->texts[0].find("0.3"), std::string::npos);

  auto data = stage->getIntOptData();
  ASSERT_EQ(data.size(), 1u);
  // Records are keyed by global time index. Before setIntOptData has run, a record knows its
  // constraints and holds zeroed values for them, but no sensitivity parameters and no gradients.
  SavedOptDataStruct const& r = data[0].at(1);
  EXPECT_EQ(r.numSensParams, 0u);
  EXPECT_EQ(r.time, 0.5);
  EXPECT_EQ(r.esoIndices, (std::vector<int>{2}));
  EXPECT_EQ(r.stateIndices, (std::vector<unsigned>{2}));
  EXPECT_EQ(r.constraintPositions, (std::vector<unsigned>{0}));
  EXPECT_EQ(r.lagrangeMultipliers, (std::vector<double>{0.25}));
  ASSERT_EQ(r.values.size, 1u);
  EXPECT_EQ(r.values.data[0], 0.0);
  EXPECT_EQ(r.gradients.size, 0u);

  // The same position again changes nothing; another position extends the record.
  stage->setIntOptData();
  EXPECT_GT(stage->getIntOptData()[0].at(1).numSensParams, 0u);
  // The multiplier 9.0 is dropped along with the repeated position: the record still shows 0.25
  // further down. Its sensitivity data survive as well.
  EXPECT_EQ(stage->addNonlinearConstraint(2, 0, 0.5, 9.0), 1u);
  EXPECT_EQ(stage->getIntOptData()[0].at(1).esoIndices.size(), 1u);
  EXPECT_GT(stage->getIntOptData()[0].at(1).numSensParams, 0u);
  // The time is matched with a tolerance, so 0.5 + 1e-12 finds the existing record, whose own time
  // stays 0.5. The added constraint sets the number of sensitivity parameters back to 0, as it was
  // before setIntOptData.
  EXPECT_EQ(stage->addNonlinearConstraint(1, 5, 0.5 + 1e-12, 3.0), 1u);
  // Has to be a copy and not a reference, because getIntOptData returns a temporary that is gone
  // at the end of this statement.
  const SavedOptDataStruct r2 = stage->getIntOptData()[0].at(1);
  EXPECT_EQ(r2.numSensParams, 0u);
  EXPECT_EQ(r2.time, 0.5);
  EXPECT_EQ(r2.esoIndices, (std::vector<int>{2, 1}));
  EXPECT_EQ(r2.stateIndices, (std::vector<unsigned>{2, 1}));
  EXPECT_EQ(r2.constraintPositions, (std::vector<unsigned>{0, 5}));
  EXPECT_EQ(r2.lagrangeMultipliers, (std::vector<double>{0.25, 3.0}));
  EXPECT_EQ(r2.values.size, 2u);

  // getIntOptData is a copy.
  auto copy = stage->getIntOptData();
  copy[0].at(1).values.data[0] = 42.0;
  copy[0].erase(2);
  EXPECT_EQ(stage->getIntOptData()[0].at(1).values.data[0], 0.0);
  EXPECT_EQ(stage->getIntOptData()[0].count(2), 1u);
}

TEST(StageConstraints, SensitivitiesOfSelectedRowsAreConstraintMajor)
{
  // b = 2 active parameters, c = 3 equations, S = [s0 .. s5], rows [1, 2] -> [s1, s4, s2, s5].
  auto eso = kelm("dae");
  auto stage = makeStage(eso, {}, 1.0, {userInitial(0, 1.0, true), userInitial(2, 0.5, true)});
  stage->initializeForFirstIntegration();
  ASSERT_EQ(stage->getNumCurrentSensitivityParameters(), 3u); // A, B and the duration
  std::vector<double> s = {10, 11, 12, 13, 14, 15, 16, 17, 18};
  utils::Array<double> sens(9u, s.data());
  stage->setSensitivities(sens);
  // The input holds one block of three states per parameter: 10 to 12, 13 to 15, 16 to 18. The
  // output holds one row per requested state with all parameters side by side, so state 1 gives
  // 11, 14, 17 and state 2 gives 12, 15, 18. The gradients of a point constraint record are read
  // in this same layout, so both have to change together.
  utils::Array<double> out(6u, -1.0);
  stage->getConstraintSensitivities({1, 2}, out);
  EXPECT_EQ(toVector(out), (std::vector<double>{11, 14, 17, 12, 15, 18}));
  std::vector<double> current;
  stage->getCurrentSensitivities(current);
  EXPECT_EQ(current, s);
}

// ---------------------------------------------------------------------------------------------
// Right-hand sides, Jacobians and switching

TEST(StageEvaluation, RightHandSidesAreTheResidualsTimesTheIntervalDuration)
{
  auto fake = std::make_shared<ScriptedEso>(2, 0, std::vector<ptest::Triplet>{{0, 0, 1.0}, {1, 1, 1.0}});
  auto stage = makeStage(fake, {}, 2.0);
  stage->initializeForFirstIntegration();
  std::vector<double> x = {1.0, -3.0};
  utils::Array<double> states(2u, x.data());
  utils::Array<double> rhs(2u, 0.0);
  stage->calculateRhsStates(states, rhs);
  // With unit diagonal entries the fake's residual equals its state, so 1 and -3 are simply
  // doubled by the duration 2.
  EXPECT_EQ(toVector(rhs), (std::vector<double>{2.0, -6.0}));
}

TEST(StageEvaluation, FailedResidualListsEveryStateByItsVariableName)
{
  CapturingLogger log;
  auto fake = std::make_shared<ScriptedEso>(3, 0, std::vector<ptest::Triplet>{{0, 0, 1.0}, {1, 1, 1.0}, {2, 2, 1.0}});
  // State 0 is variable v2, state 1 is v0 and state 2 is v1. Without such a shuffle, a listing
  // that used the state index as the variable index would still pass.
  fake->stateOrder = {2, 0, 1};
  auto stage = makeStage(fake, {}, 1.0);
  stage->setLogger(log.logger);
  stage->initializeForFirstIntegration();
  // The status is changed only after the initialisation, so the failure arises in the right-hand
  // side call that is under test.
  fake->residualStatus = 1;
  std::vector<double> x = {1.5, -2.0, 0.125};
  utils::Array<double> states(3u, x.data());
  utils::Array<double> rhs(3u, 0.0);
  EXPECT_THROW(stage->calculateRhsStates(states, rhs), EsoEvaluationErrorException);
  std::vector<std::string> expected = {"Error while calculating rhs states. Listing all states:\n",
                                       "state[0] 'v2'= 1.500000\n", "state[1] 'v0'= -2.000000\n",
                                       "state[2] 'v1'= 0.125000\n"};
  EXPECT_EQ(log.channel->texts, expected);

  // The compiled fixture with a NaN residual fails the same way.
  auto nan = makeStage(kelm("nan_residual"), {}, 1.0);
  nan->initializeForFirstIntegration();
  utils::Array<double> five(5u, 1.0);
  utils::Array<double> rhs5(5u, 0.0);
  EXPECT_THROW(nan->calculateRhsStates(five, rhs5), EsoEvaluationErrorException);
}

TEST(StageEvaluation, JacobiansAreEvaluatedOncePerModelPoint)
{
  // Each triplet is equation, variable, value. Variables 0 and 1 are the states and variable 2 is
  // the parameter, so the 4.0 belongs to the parameter Jacobian and the other two entries to the
  // state Jacobian.
  auto fake = std::make_shared<ScriptedEso>(2, 1, std::vector<ptest::Triplet>{{0, 0, -1.0}, {0, 2, 4.0}, {1, 1, -2.0}});
  auto stage = makeStage(fake, {}, 1.0);
  auto logger = std::make_shared<Logger>();
  stage->setLogger(logger);
  stage->initializeForFirstIntegration();
  utils::Array<double> x(2u, 0.5);

  stage->getJacobianFstates();
  stage->getJacobianFstates();
  EXPECT_EQ(logger->getJacCalls(), 1);
  // Setting states makes the stored Jacobian out of date, so the next read evaluates the model
  // again. Two reads without such a change in between count as one call.
  stage->setStates(x);
  auto J = stage->getJacobianFstates();
  EXPECT_EQ(logger->getJacCalls(), 2);
  double v = 0.0;
  EXPECT_TRUE(J->getValue(1, 1, v));
  EXPECT_EQ(v, -2.0);
  // No controls: the reduced control Jacobian is empty and never evaluated.
  stage->getJacobianFupReduced();
  EXPECT_EQ(logger->getJacFupReducedCalls(), 0);

  // With a control on the parameter (eso index 2) the control Jacobians count their own calls.
  Control u = makeControl(2, {makeGrid({0, 1}, PIECEWISE_CONSTANT, {3.0}, 1.0)});
  auto controlled = makeStage(fake, {u}, 1.0);
  controlled->setLogger(logger);
  controlled->initializeForFirstIntegration();
  // Takes the counter as a baseline because the logger is shared with the first stage and the
  // initialisation may have counted as well. Two plain reads then add nothing; writing the
  // controls into the model makes the next read evaluate once.
  const int before = logger->getJacFupReducedCalls();
  controlled->getJacobianFupReduced();
  controlled->getJacobianFupReduced();
  EXPECT_EQ(logger->getJacFupReducedCalls(), before);
  controlled->setControlsToEso();
  auto R = controlled->getJacobianFupReduced();
  EXPECT_EQ(logger->getJacFupReducedCalls(), before + 1);
  // The reduced matrix has one column per control, so the entry is found in column 0. The full
  // parameter Jacobian below keeps the model's numbering and has the same value in column 2.
  EXPECT_TRUE(R->getValue(0, 0, v));
  EXPECT_EQ(v, 4.0);
  controlled->getJacobianFup();
  controlled->getJacobianFup();
  EXPECT_EQ(logger->getJacFupCalls(), 1);
  EXPECT_TRUE(controlled->getJacobianFup()->getValue(0, 2, v));
  EXPECT_EQ(v, 4.0);
  // Piecewise constant control that has not switched: no time derivative.
  utils::Array<double> dtime(2u, 7.0);
  controlled->calculateRhsStatesDtime(dtime);
  EXPECT_EQ(toVector(dtime), (std::vector<double>{0.0, 0.0}));
}

TEST(StageEvaluation, JacobianValuesThatFailOrAreNotFiniteFailTheEvaluationNamingModelCallAndTime)
{
  // A model that writes a non-finite value and reports success (status 0) fails as one that
  // reports its failure; the text says which of the two it was.
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const std::string notFinite = "a value is not a finite number (NaN or infinite)";
  const std::string failed = "the evaluation failed or a value is not a number";
  struct Case
  {
    const char* what;
    bool stateEntry; // the odd value in a state's column, else in the controlled parameter's
    double value;
    int status;
    std::string expected;
  };
  // The odd entry is named with its variable's value: the states start at 0, the control at 3.
  const std::string state = "state Jacobian at model time t = 0.25: ";
  const std::string parameter = "parameter Jacobian at model time t = 0.25: ";
  // The status and the values are judged separately. A non-zero status decides the wording even if
  // a NaN is present, as in the last case, and the odd entry is still named when there is one. The
  // finite entry with status 1 has nothing to point at, so its text ends after the reason.
  const std::vector<Case> cases = {
      {"a NaN state entry, status 0", true, nan, 0, state + notFinite + ": d(equation 0)/d(v0) = nan, where v0 = 0"},
      {"an infinite state entry, status 0", true, -inf, 0,
       state + notFinite + ": d(equation 0)/d(v0) = -inf, where v0 = 0"},
      {"a finite state entry, status 1", true, -1.0, 1, state + failed},
      {"a NaN parameter entry, status 0", false, nan, 0,
       parameter + notFinite + ": d(equation 0)/d(v2) = nan, where v2 = 3"},
      {"an infinite parameter entry, status 0", false, inf, 0,
       parameter + notFinite + ": d(equation 0)/d(v2) = inf, where v2 = 3"},
      {"a NaN parameter entry, status 2", false, nan, 2,
       parameter + failed + ": d(equation 0)/d(v2) = nan, where v2 = 3"},
  };
  for (const Case& c : cases) {
    // Only one of the two matrices gets the odd value and the other stays finite, so a failure can
    // come only from the matrix the case reads.
    auto fake = std::make_shared<ScriptedEso>(
        2, 1, std::vector<ptest::Triplet>{{0, 0, c.stateEntry ? c.value : -1.0}, {0, 2, c.stateEntry ? 4.0 : c.value},
                                          {1, 1, -2.0}});
    Control u = makeControl(2, {makeGrid({0, 1}, PIECEWISE_CONSTANT, {3.0}, 1.0)});
    auto stage = makeStage(fake, {u}, 1.0);
    stage->setLogger(std::make_shared<Logger>());
    stage->initializeForFirstIntegration();
    // The order counts here. The controls go in first so that v2 is 3 when the message quotes it,
    // then the time is set for the message, and the failing status comes last so that the
    // preparation itself runs with status 0.
    stage->setControlsToEso();
    fake->setIndependentVariable(0.25);
    fake->jacobianStatus = c.status;
    // If nothing is thrown, this text is compared with the expected message, so a missing
    // exception fails the case without a separate check.
    std::string text = "no exception";
    try {
      if (c.stateEntry) {
        stage->getJacobianFstates();
      } else {
        stage->getJacobianFup();
      }
    } catch (const EsoEvaluationErrorException& e) {
      text = e.what();
    }
    EXPECT_EQ(text, "MetaDataException: The model 'fake' failed while computing its " + c.expected) << c.what;
  }
}

namespace
{
// The "dae" model over a stage of duration 2 with a piecewise constant control on its parameter
// k1 (0.4, 0.7) and both differential initial values free, started at step time 0.3 (stage time
// 0.6, in the control's first interval).
std::shared_ptr<Stage> startedDaeStage(std::shared_ptr<GenericEso> const& eso)
{
  Control u = makeControl(3, {makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {0.4, 0.7}, 2.0)});
  auto stage = makeStage(eso, {u}, 2.0, {userInitial(0, 1.0, true), userInitial(2, 0.5, true)});
  stage->initializeForFirstIntegration();
  stage->setControlsToEso();
  stage->initializeMatrices();
  // Moves the time within the interval after the controls were written. That is harmless here
  // because the control is constant up to step time 0.5, so the model still holds 0.4. The value
  // 0.7 is not yet current, which leaves four active parameters out of five.
  stage->setStepCurrentTime(0.3);
  return stage;
}
} // namespace

TEST(StageEvaluation, SensitivityRightHandSidesAgreeWithFiniteDifferencesOfTheModel)
{
  auto eso = kelm("dae");
  auto stage = startedDaeStage(eso);
  // Active: A (0), B (1), first control parameter (2), duration (4).
  std::vector<Parameter::Ptr> sensParams;
  stage->getSensitivityParameters(sensParams);
  ASSERT_EQ(sensParams.size(), 5u);
  ASSERT_EQ(stage->getNumCurrentSensitivityParameters(), 4u);

  const double T = 2.0;
  const double uValue = 0.4;
  std::vector<double> x = {0.8, 0.3, 0.6};
  std::vector<double> s = {1.0, 0.2, -0.5, 0.3, -1.0, 0.7, 0.05, 0.4, -0.2, -0.6, 0.1, 0.9};
  const double eps = 1e-6;
  // The right-hand side for parameter k is T * J * s_k plus T * dF/dp_k. The first part is the
  // directional derivative of the residuals along s_k, taken by moving all three states together
  // by eps times the block, so no separate Jacobian is needed.
  std::vector<double> expected(12, 0.0);
  for (int k = 0; k < 4; ++k) {
    std::vector<double> xp = x, xm = x;
    for (int j = 0; j < 3; ++j) {
      xp[j] += eps * s[k * 3 + j];
      xm[j] -= eps * s[k * 3 + j];
    }
    auto fp = residualsAt(*eso, xp, {3}, {uValue});
    auto fm = residualsAt(*eso, xm, {3}, {uValue});
    for (int j = 0; j < 3; ++j) {
      expected[k * 3 + j] = T * (fp[j] - fm[j]) / (2 * eps);
    }
  }
  auto up = residualsAt(*eso, x, {3}, {uValue + eps});
  auto um = residualsAt(*eso, x, {3}, {uValue - eps});
  // Evaluated last so that the shared model is left at the nominal states and at 0.4, not at one
  // of the shifted points, before the stage computes on it.
  auto f0 = residualsAt(*eso, x, {3}, {uValue});
  for (int j = 0; j < 3; ++j) {
    // Blocks follow the active list and not the parameter index: block 2 is the first control
    // value, and block 3 is the duration although its index is 4. The duration's own part is d(T *
    // F)/dT = F, hence without the factor T.
    expected[2 * 3 + j] += T * (up[j] - um[j]) / (2 * eps); // du/dp = 1
    expected[3 * 3 + j] += f0[j];                           // duration: the unscaled residual
  }

  utils::Array<double> states(3u, x.data());
  utils::Array<double> rhs(3u, 0.0);
  // The sensitivity call takes no states, so this call has to come before it to bring the stage to
  // the point x.
  stage->calculateRhsStates(states, rhs);
  for (int j = 0; j < 3; ++j) {
    EXPECT_NEAR(rhs.data[j], T * f0[j], 1e-14);
  }
  utils::Array<double> sens(12u, s.data());
  utils::Array<double> rhsSens(12u, 0.0);
  stage->calculateSensitivitiesForward1stOrder(sens, rhsSens);
  for (int i = 0; i < 12; ++i) {
    EXPECT_NEAR(rhsSens.data[i], expected[static_cast<std::size_t>(i)], 1e-7) << i;
  }
}

// The sensitivity right-hand sides read every block before writing it, also when the caller
// hands the same buffer in and out.
TEST(StageEvaluation, SensitivityRightHandSidesInPlaceEqualThoseIntoAnotherBuffer)
{
  auto stage = startedDaeStage(kelm("dae"));
  ASSERT_EQ(stage->getNumCurrentSensitivityParameters(), 4u);
  std::vector<double> x = {0.8, 0.3, 0.6};
  utils::Array<double> states(3u, x.data());
  utils::Array<double> rhs(3u, 0.0);
  stage->calculateRhsStates(states, rhs);

  std::vector<double> s = {1.0, 0.2, -0.5, 0.3, -1.0, 0.7, 0.05, 0.4, -0.2, -0.6, 0.1, 0.9};
  utils::Array<double> sens(12u, s.data());
  utils::Array<double> separate(12u, 0.0);
  stage->calculateSensitivitiesForward1stOrder(sens, separate);
  // With separate buffers the input has to come back unchanged.
  EXPECT_EQ(toVector(sens), s);

  utils::Array<double> inPlace(12u, s.data());
  stage->calculateSensitivitiesForward1stOrder(inPlace, inPlace);
  EXPECT_EQ(toVector(inPlace), toVector(separate));

  // Output overlapping the input shifted by one block.
  std::vector<double> buffer(15, 0.0);
  // The input occupies entries 3 to 14 and the output entries 0 to 11, so output block k lies on
  // input block k - 1. This works as long as the blocks are handled in ascending order and each is
  // read in full before its result is written. The wrapping arrays are views of the one buffer,
  // which makes the overlap real.
  std::copy(s.begin(), s.end(), buffer.begin() + 3);
  utils::WrappingArray<double> input(12u, buffer.data() + 3);
  utils::WrappingArray<double> output(12u, buffer.data());
  stage->calculateSensitivitiesForward1stOrder(input, output);
  EXPECT_EQ(std::vector<double>(buffer.begin(), buffer.begin() + 12), toVector(separate));
}

TEST(StageEvaluation, FoundRootFlipsTheConditionAtItsRoot)
{
  struct Case
  {
    std::vector<double> residuals;
    const char* error;
    std::vector<int> conditions;
  };
  const char* many = "MetaDataException: Found more than one active switching function. Don't know what to do...";
  const char* none = "MetaDataException: The integrator reported a root of the switching function but I can't find one!";
  // A switching function counts as being at its root when its magnitude is below 1e-6: 5e-7 and
  // -5e-7 qualify, and 1e-6 itself does not. Exactly one root is accepted. In the first case it is
  // the second function, so its condition goes from 0 to 1 and the first stays as it was.
  for (Case const& c : {Case{{0.5, 5e-7}, nullptr, {1, 1}}, Case{{5e-7, -5e-7}, many, {1, 0}},
                        Case{{1e-6, 2.0}, none, {1, 0}}, Case{{}, none, {}}}) {
    CapturingLogger log;
    auto fake = std::make_shared<ScriptedEso>(2, 0, std::vector<ptest::Triplet>{{0, 0, 1.0}, {1, 1, 1.0}});
    fake->conditionResiduals = c.residuals;
    fake->conditions = c.residuals.empty() ? std::vector<int>{} : std::vector<int>{1, 0};
    auto stage = makeStage(fake, {}, 1.0);
    stage->setLogger(log.logger);
    if (c.error) {
      try {
        stage->foundRoot();
        FAIL() << "no exception";
      } catch (MetaDataException const& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      // When the root is not unique or not there, the conditions must be neither changed nor
      // locked; the comparison below covers the values.
      EXPECT_TRUE(fake->locks.empty());
    } else {
      stage->foundRoot();
      EXPECT_EQ(fake->locks, (std::vector<int>{1, 1}));
      ASSERT_EQ(log.channel->texts.size(), 2u);
      EXPECT_EQ(log.channel->texts[1], "Found switch in function ");
    }
    EXPECT_EQ(fake->conditions, c.conditions);
    ASSERT_FALSE(log.channel->texts.empty());
    // This line is logged before the search for the root, so it appears in the failing cases too.
    EXPECT_EQ(log.channel->texts[0], "A switch in the conditions was reported to ISSMD.\n");
  }
}

TEST(StageEvaluation, FoundRootOnTheSwitchingFixtureRebuildsTheStructures)
{
  auto eso = kelm("switching");
  auto stage = makeStage(eso, {}, 1.0);
  stage->initializeForFirstIntegration();
  // u = threshold = 0.5 puts the switching function at its root; mode 0 -> 1 moves the
  // derivative from u to v, so the mass matrix entry moves from column 0 to column 1.
  std::vector<double> x = {0.5, 1.0};
  utils::Array<double> states(2u, x.data());
  // The root is looked for in the model, so the model has to hold the states at the switching
  // point before foundRoot is called.
  stage->setStates(states);
  double m = 0.0;
  EXPECT_TRUE(stage->getMMatrix()->getValue(0, 0, m));
  stage->foundRoot();
  int condition = -1;
  eso->getCurrentConditions(1, &condition);
  EXPECT_EQ(condition, 1);
  // A false return means that the entry is absent from the matrix and not merely zero, which
  // proves that the structure was built anew and not just refilled.
  EXPECT_FALSE(stage->getMMatrix()->getValue(0, 0, m));
  EXPECT_TRUE(stage->getMMatrix()->getValue(0, 1, m));
  EXPECT_EQ(m, 1.0);
}

TEST(StageEvaluation, TimeDerivativeOfTheRightHandSideFollowsALinearControl)
{
  auto eso = kelm("dae");
  Control u = makeControl(3, {makeGrid({0, 0.5, 1}, PIECEWISE_LINEAR, {0.4, 0.8, 0.2}, 2.0)});
  auto stage = makeStage(eso, {u}, 2.0);
  stage->initializeForFirstIntegration();
  // The slope is taken from the control itself, so this test covers how the model derivative is
  // combined with it and not the slope's own value. The check against zero keeps the comparison
  // from passing trivially.
  const double slope = stage->getControls()[0].getControlDerivative();
  EXPECT_NE(slope, 0.0);
  std::vector<double> x(3);
  // Reads the states the initialisation left in the model, so that the differences are taken at
  // the same point as the stage's own evaluation.
  eso->getStateValues(3, x.data());
  const double eps = 1e-6;
  auto fp = residualsAt(*eso, x, {3}, {0.4 + eps});
  auto fm = residualsAt(*eso, x, {3}, {0.4 - eps});
  utils::Array<double> dtime(3u, 0.0);
  stage->calculateRhsStatesDtime(dtime);
  for (int j = 0; j < 3; ++j) {
    EXPECT_NEAR(dtime.data[j], (fp[j] - fm[j]) / (2 * eps) * slope, 1e-7) << j;
  }
}

TEST(StageParameters, ActiveListKeepsParameterIndexOrderWithoutDuplicates)
{
  auto eso = kelm("dae");
  Control u = makeControl(3, {makeGrid({0, 0.5, 1}, PIECEWISE_CONSTANT, {0.4, 0.8}, 2.0)});
  auto stage = std::make_shared<ExposedActive>(eso, std::vector<Control>{u}, std::vector<InitialValueParameter::Ptr>{},
                                               std::make_shared<DurationParameter>(2.0), std::vector<double>{});
  std::vector<Parameter::Ptr> sens;
  stage->getSensitivityParameters(sens);
  ASSERT_EQ(sens.size(), 3u); // two control parameters and the duration
  stage->clearActiveParameters();
  // The duration, with the highest index, is added first, so the order found below must come from
  // the parameter index and not from the order of the calls.
  stage->addNewParameterToParameterWithSensitivityVector(sens[2]);
  stage->addNewParameterToParameterWithSensitivityVector(sens[0]);
  // Serves as a marker: the flag has to survive the second addition, which shows that a parameter
  // already in the list is left untouched.
  sens[0]->setIsInitialized(true);
  stage->addNewParameterToParameterWithSensitivityVector(sens[0]); // already there: no change
  EXPECT_TRUE(sens[0]->getIsInitialized());
  EXPECT_EQ(stage->active(), (std::vector<Parameter::Ptr>{sens[0], sens[2]}));
  stage->removeParameterFromParameterWithSensitivityVector(sens[1]); // not in the list
  EXPECT_EQ(stage->active().size(), 2u);
  // Set by hand so that the removal has something to clear; leaving the list also switches the
  // parameter's activity off.
  sens[2]->setParameterSensActivity(true);
  stage->removeParameterFromParameterWithSensitivityVector(sens[2]);
  EXPECT_EQ(stage->active(), (std::vector<Parameter::Ptr>{sens[0]}));
  EXPECT_FALSE(sens[2]->getParameterSensActivity());

  // At the stage end every sensitivity parameter is active again.
  stage->reactivateParameters();
  EXPECT_EQ(stage->active(), sens);
  EXPECT_TRUE(sens[1]->getParameterSensActivity());
  EXPECT_TRUE(sens[2]->getParameterSensActivity());

  // Freeing the initial values numbers them first.
  stage->setAllInitialValuesFree();
  stage->getSensitivityParameters(sens);
  ASSERT_EQ(sens.size(), 5u);
  std::vector<InitialValueParameter::Ptr> initials;
  stage->getInitialValueParameter(initials);
  EXPECT_EQ(sens[0], initials[0]);
  EXPECT_EQ(sens[1], initials[1]);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(sens[static_cast<std::size_t>(k)]->getParameterIndex(), k);
  }
  EXPECT_EQ(stage->getNumDecisionVariables(), 5u);
}

// Parameters join the active list at their place whatever the order in which they come; a list
// whose order was lost (indices renumbered from outside) is sorted again by sortControlParameters,
// after which additions keep it in order.
TEST(StageParameters, ActiveListIsInOrderForEveryOrderOfAdding)
{
  auto eso = kelm("dae");
  Control u = makeControl(3, {makeGrid({0, 0.25, 0.5, 0.75, 1}, PIECEWISE_CONSTANT, {0.1, 0.2, 0.3, 0.4}, 2.0)});
  auto stage = std::make_shared<ExposedActive>(eso, std::vector<Control>{u}, std::vector<InitialValueParameter::Ptr>{},
                                               std::make_shared<DurationParameter>(2.0), std::vector<double>{});
  std::vector<Parameter::Ptr> sens;
  stage->getSensitivityParameters(sens);
  ASSERT_EQ(sens.size(), 5u); // four control parameters and the duration
  // Has to start sorted, since next_permutation ends after the last order in lexicographic
  // sequence. Only from here does the loop visit all 5! = 120 orders, which the counter confirms.
  std::vector<std::size_t> order = {0, 1, 2, 3, 4};
  int permutations = 0;
  do {
    stage->clearActiveParameters();
    for (std::size_t k : order) {
      stage->addNewParameterToParameterWithSensitivityVector(sens[k]);
    }
    stage->addNewParameterToParameterWithSensitivityVector(sens[order[2]]); // again: no change
    ASSERT_EQ(stage->active(), sens) << "permutation " << permutations;
    ++permutations;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(permutations, 120);

  stage->clearActiveParameters();
  for (std::size_t k : {0u, 2u, 4u}) {
    stage->addNewParameterToParameterWithSensitivityVector(sens[k]);
  }
  // The parameter with this index by right is not in the list, so no two entries share a 3.
  // Sorting turns 3, 2, 4 into 2, 3, 4, and the parameter with index 1 can then be put in front.
  // An insertion that relies on a sorted list needs this step first.
  sens[0]->setParameterIndex(3); // the list now reads 3, 2, 4
  stage->sortControlParameters();
  stage->addNewParameterToParameterWithSensitivityVector(sens[1]);
  ASSERT_EQ(stage->active().size(), 4u);
  std::vector<int> indices;
  for (auto const& p : stage->active()) {
    indices.push_back(p->getParameterIndex());
  }
  EXPECT_EQ(indices, (std::vector<int>{1, 2, 3, 4}));
}
