// A two-stage user input over the compiled dae fixture, converted and built by the factories, is
// integrated by Zolt like the same problem built by hand; its gradients across the stage boundary
// agree with central differences of reconverted, perturbed inputs.
//   dae: F0 = Y - A sin B, F1 = 2 A' + k1 A - Y, F2 = B' - k1 A + k2 B^2;
//   eso indices A 0, Y 1, B 2, k1 3, k2 4.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ConversionTestSupport.hpp"
#include "driver/ConstraintFactory.hpp"
#include "driver/IntegrationTables.hpp"
#include "integrators/IntegratorMetaDataFactory.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "model/KelmGenericEso.hpp"

using namespace ctest;
using dtest::Table;

namespace
{
// The defaults are the common base point of both tests. The same object feeds the converted and
// the hand-built problem, and a perturbed copy of it describes a neighbouring problem for the
// difference quotients.
struct Values
{
  std::vector<double> k1 = {0.3, 0.6}; // stage 0, two intervals
  double k2 = 2.0;                     // stage 0
  double A0 = 1.0;                     // stage 0 start value
  double duration0 = 2.0;              // free
  double k1Late = 0.4;                 // stage 1, time invariant
  double k2Late = 1.0;                 // stage 1, without sensitivities
  double duration1 = 1.5;              // fixed
};

// Stage 0: k1 on two intervals, k2 invariant, A(0) free, a path constraint on B, a point
// constraint on A at 0.25 and the objective Y. Stage 1, reached by a full state mapping: k1 and
// k2 invariant, an end point constraint on B and the objective Y.
UserInput::Input userInput(Values const& v)
{
  const std::string dae = kelm_fixtures::modelPath("dae");
  ParameterInput k1 = profile("k1", {gridOf({0.0, 0.5, 1.0}, v.k1)});
  k1.lowerBound = -100.0;
  k1.upperBound = 100.0;
  UserInput::StageInput first = stage(dae, {k1, invariant("k2", v.k2), initial("A", v.A0)},
                                      {constraint("B", ConstraintInput::PATH, 0.0, -10.0, 10.0),
                                       constraint("A", ConstraintInput::POINT, 0.25, 0.0, 5.0)},
                                      constraint("Y", ConstraintInput::ENDPOINT));
  // Marks the duration as a degree of freedom; it is the fifth decision variable of stage 0, next
  // to two values of k1, k2 and A(0).
  first.integrator.duration = duration(v.duration0, ParameterInput::FULL);
  first.integrator.duration.lowerBound = 0.5;
  first.integrator.duration.upperBound = 4.0;
  // The mapping belongs to the stage that is left, not to the one that is entered. The second
  // stage lists no initial values of its own and starts from the mapped states.
  first.mapping.fullStateMapping = true;
  // Here k2 is declared with NO sensitivity, which leaves k1 as the single decision variable of
  // this stage.
  UserInput::StageInput second =
      stage(dae, {invariant("k1", v.k1Late), invariant("k2", v.k2Late, ParameterInput::NO)},
            {constraint("B", ConstraintInput::ENDPOINT)}, constraint("Y", ConstraintInput::ENDPOINT), nullptr,
            v.duration1);
  UserInput::Input input({first, second}, UserInput::Input::SINGLE_SHOOTING);
  input.integratorInput.order = UserInput::IntegratorInput::FIRST_FORWARD;
  input.optimizerInput.type = UserInput::OptimizerInput::SLSQP;
  return input;
}

// The multi-stage object is built from the very objects in stages, so after integrating md each
// stage's own tables can be read from here, while md holds the coupling across the boundary.
struct Built
{
  IntegratorMultiStageMetaData::Ptr md;
  std::vector<IntegratorSingleStageMetaData::Ptr> stages;
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
};

// The records of the conversion, through the factories: the stages and their mapping from the
// optimizer's integrator input, each stage's constraints and treated objective on its problem grid.
Built fromUserInput(Values const& v)
{
  Built b;
  InputConverter converter;
  converter.setLogger(b.logger);
  const ProblemInput problem = converter.convertInput(userInput(v));
  const auto& top = problem.optimizerInput.integratorInput.metaDataInput;
  IntegratorMetaDataFactory factory;
  factory.setLogger(b.logger);
  // The stages are made first and then handed to the multi-stage object, so that constraints added
  // to them below also reach the integration of md.
  b.stages = factory.createIntegratorSingleStageMetaDataVector(top.stages);
  b.md = factory.createIntegratorMultiStageMetaData(top, b.stages);
  // Takes no argument: the factory remembers the grids from building the stages, so this has to
  // follow their creation. The result is indexed by stage.
  const auto grids = factory.getProblemGrid();
  ConstraintFactory constraints;
  constraints.setLogger(b.logger);
  const auto& optimizer = problem.optimizerInput.optimizerMetaDataInput;
  for (std::size_t s = 0; s < b.stages.size(); ++s) {
    // A copy, because the objective may be appended while the converted record is const.
    std::vector<FactoryInput::ConstraintInput> list = optimizer.stages.at(s).constraints;
    // A treated objective is handled as one more constraint at the end of the list; the hand-built
    // problem adds Y last in each stage for the same reason.
    if (optimizer.treatObjective.at(s)) {
      list.push_back(optimizer.stages[s].objective);
    }
    dtest::addConstraints(*b.stages[s], constraints.createConstraintVector(list, grids.at(s)));
  }
  return b;
}

// The position is passed by reference and counted up, so consecutive calls number the points of a
// stage without gaps.
void addPoint(IntegratorSingleStageMetaData& stage, unsigned& position, unsigned esoIndex, double time)
{
  stage.addNonlinearConstraint(esoIndex, position++, time, 0.0);
}

Built byHand(Values const& v)
{
  Built b;
  // One model object per stage, although both load the same model.
  auto eso0 = std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("dae"));
  auto eso1 = std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("dae"));
  Control k1 = dtest::handControl(3, {0.0, 0.5, 1.0}, PIECEWISE_CONSTANT, v.k1, v.duration0);
  Control k2 = dtest::handControl(4, {0.0, 1.0}, PIECEWISE_CONSTANT, {v.k2}, v.duration0, true);
  auto d0 = std::make_shared<DurationParameter>(v.duration0);
  d0->setParameterSensActivity(true);
  Control k1Late = dtest::handControl(3, {0.0, 1.0}, PIECEWISE_CONSTANT, {v.k1Late}, v.duration1, true);
  Control k2Late = dtest::handControl(4, {0.0, 1.0}, PIECEWISE_CONSTANT, {v.k2Late}, v.duration1, true);
  // Counterpart of the NO sensitivity of k2 in the second stage of the user input.
  k2Late.setControlWithoutSens();
  auto d1 = dtest::fixedDuration(v.duration1);
  d1->setParameterSensActivity(true);
  b.stages = {std::make_shared<IntegratorSingleStageMetaData>(
                  eso0, std::vector<Control>{k1, k2},
                  std::vector<InitialValueParameter::Ptr>{dtest::handInitial(0, v.A0, eso0)}, d0,
                  std::vector<double>{0.0, 0.25, 0.5, 1.0}),
              std::make_shared<IntegratorSingleStageMetaData>(eso1, std::vector<Control>{k1Late, k2Late},
                                                              std::vector<InitialValueParameter::Ptr>{}, d1,
                                                              std::vector<double>{0.0, 1.0})};
  // Both stages run the same model, so both index maps are identities on 0, 1 and 2. Two stages
  // have one boundary and thus need one mapping.
  auto mapping = std::make_shared<SingleShootingMapping>();
  mapping->setIndexMaps({{0u, 0u}, {1u, 1u}, {2u, 2u}}, {{0u, 0u}, {1u, 1u}, {2u, 2u}});
  b.md = std::make_shared<IntegratorMultiStageMetaData>(std::vector<std::shared_ptr<Mapping>>{mapping}, b.stages);
  b.md->setLogger(b.logger);
  for (auto const& s : b.stages) {
    s->setLogger(b.logger);
  }
  unsigned position = 0;
  // The path constraint on B becomes a point on every time of the stage grid: the ends, the
  // switching time 0.5 and the time 0.25 of the point constraint on A. They take positions 0 to 3,
  // A gets 4 and Y gets 5.
  for (double t : {0.0, 0.25, 0.5, 1.0}) {
    addPoint(*b.stages[0], position, 2, t);
  }
  addPoint(*b.stages[0], position, 0, 0.25);
  addPoint(*b.stages[0], position, 1, 1.0);
  // Positions count per stage, so the second stage starts again at 0.
  position = 0;
  addPoint(*b.stages[1], position, 2, 1.0);
  addPoint(*b.stages[1], position, 1, 1.0);
  return b;
}

void integrate(Built const& b) { dtest::integrate(b.md, b.logger); }

// B at the end of stage 1, after integrating a problem converted from the given values.
double endOfStage1B(Values const& v)
{
  Built b = fromUserInput(v);
  integrate(b);
  // The key consists of the time's index in the stage grid and the eso index. The grid of stage 1
  // is 0 and 1, so {1, 2} is B at its end.
  return dtest::table(b.stages[1]->getIntOptData().at(0)).at({1, 2}).value;
}
} // namespace

TEST(EndToEndConversion, ConvertedTwoStageProblemIntegratesLikeTheHandBuiltOne)
{
  const Values v;
  Built converted = fromUserInput(v);
  Built hand = byHand(v);
  integrate(converted);
  integrate(hand);
  // k1 on two intervals, k2, A(0) and the duration; in stage 1 k1 only.
  EXPECT_EQ(converted.stages[0]->getNumDecisionVariables(), 5u);
  EXPECT_EQ(converted.stages[1]->getNumDecisionVariables(), 1u);
  for (unsigned s = 0; s < 2; ++s) {
    dtest::expectSameTables(dtest::table(converted.stages[s]->getIntOptData().at(0)),
                            dtest::table(hand.stages[s]->getIntOptData().at(0)), "stage " + std::to_string(s));
    // The stage tables alone would not show a wrong mapping of sensitivities; those with respect
    // to earlier stages are in the tables of md.
    dtest::expectSameTables(dtest::table(converted.md->getIntOptData().at(s)), dtest::table(hand.md->getIntOptData().at(s)),
                            "coupling of stage " + std::to_string(s));
  }
  const Table stage0 = dtest::table(converted.stages[0]->getIntOptData().at(0));
  ASSERT_EQ(stage0.size(), 6u) << "B on 0, 0.25, 0.5, 1; A at 0.25; Y at 1";
  // Index 1 of the grid 0, 0.25, 0.5, 1, and eso index 0 for A.
  EXPECT_EQ(stage0.at({1, 0}).time, 0.25);
}

TEST(EndToEndConversion, GradientsAcrossTheStageBoundaryAgreeWithDifferencesOfReconvertedInputs)
{
  const Values v;
  Built converted = fromUserInput(v);
  integrate(converted);
  const Table coupling = dtest::table(converted.md->getIntOptData().at(1));
  const Table own = dtest::table(converted.stages[1]->getIntOptData().at(0));
  ASSERT_EQ(coupling.count({1, 2}), 1u);
  // The same point, B at the end of stage 1, has its gradient in two tables: this entry holds the
  // part for the parameters of stage 0, the next one the part for stage 1's own parameters.
  const dtest::Entry& carried = coupling.at({1, 2});
  const dtest::Entry& late = own.at({1, 2});

  // The gradient entries are keyed by a parameter's place in this list, so the list is needed to
  // translate a parameter into its column.
  std::vector<Parameter::Ptr> parameters;
  converted.stages[0]->getSensitivityParameters(parameters);
  std::vector<InitialValueParameter::Ptr> initials;
  converted.stages[0]->getInitialValueParameter(initials);
  auto& controls = converted.stages[0]->getControls();
  std::vector<Parameter::Ptr> lateParameters;
  converted.stages[1]->getSensitivityParameters(lateParameters);
  ASSERT_EQ(lateParameters.size(), 1u);

  // Ties a parameter object to the list that gives its index, to the table entry that holds its
  // derivative, and to the change of Values that moves the same quantity in the input.
  struct Move
  {
    const char* what;
    Parameter* parameter;
    const std::vector<Parameter::Ptr>* of;
    const dtest::Entry* entry;
    std::function<void(Values&, double)> apply;
  };
  const std::vector<Move> moves = {
      {"k1 first interval", controls[0].getParameterizationGrid(0)->getControlParameter(0).get(), &parameters, &carried,
       [](Values& w, double h) { w.k1[0] += h; }},
      {"k1 second interval", controls[0].getParameterizationGrid(0)->getControlParameter(1).get(), &parameters,
       &carried, [](Values& w, double h) { w.k1[1] += h; }},
      {"k2", controls[1].getParameterizationGrid(0)->getControlParameter(0).get(), &parameters, &carried,
       [](Values& w, double h) { w.k2 += h; }},
      {"A(0)", initials.at(0).get(), &parameters, &carried, [](Values& w, double h) { w.A0 += h; }},
      {"duration of stage 0", converted.stages[0]->getGlobalDurationParameter().get(), &parameters, &carried,
       [](Values& w, double h) { w.duration0 += h; }},
      {"k1 of stage 1", lateParameters[0].get(), &lateParameters, &late, [](Values& w, double h) { w.k1Late += h; }},
  };
  // The error of a central difference shrinks with h^2, here 1e-8, which leaves room below the
  // tolerance of 1e-6.
  const double h = 1e-4;
  for (Move const& m : moves) {
    int index = -1;
    for (std::size_t i = 0; i < m.of->size(); ++i) {
      // Compares addresses, so this works only because the stage hands out the same parameter
      // objects through its controls, initial values and duration as in this list.
      if ((*m.of)[i].get() == m.parameter) {
        index = static_cast<int>(i);
      }
    }
    ASSERT_GE(index, 0) << m.what << " is no sensitivity parameter";
    Values up = v, down = v;
    m.apply(up, h);
    m.apply(down, -h);
    // Each side converts and integrates a complete problem of its own, so the quotient also covers
    // the conversion. The two inputs lie 2 h apart.
    const double fd = (endOfStage1B(up) - endOfStage1B(down)) / (2 * h);
    auto column = m.entry->gradient.find(static_cast<unsigned>(index));
    // The gradient is a map, so a missing dependency shows up as an absent key and must be caught
    // before the value is read.
    ASSERT_NE(column, m.entry->gradient.end()) << m.what;
    EXPECT_NEAR(column->second, fd, 1e-6 * (1.0 + std::fabs(fd))) << m.what;
    // Guards against an empty agreement: if the input had no effect on B, a gradient of 0 would
    // pass the comparison above without showing anything.
    EXPECT_GT(std::fabs(fd), 1e-4) << m.what << " moves B at the end";
  }
}
