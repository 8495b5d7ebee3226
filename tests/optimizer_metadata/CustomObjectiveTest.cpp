// The custom objective over an integrated stage of the three-state fixture model: the input
// scalars of the penalties, the chain rules that map their adjoints onto decision variables, the
// combined value and gradient against closed forms and central differences, the components, the
// set-up check of the state samples, and the output records.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "MultiStageProblem.hpp"
#include "optimizer_metadata/CustomObjective.hpp"
#include "optimizer_metadata/SparseAssembly.hpp"
#include "stage_metadata/SavedOptDataStruct.hpp"

namespace custom_objective_test {

using namespace otest;
using namespace CustomObjectiveUtils;

namespace
{
struct ActiveTape
{
  had::ADGraph tape;
  ActiveTape() { had::g_ADGraph = &tape; }
  ~ActiveTape() { had::g_ADGraph = nullptr; }
};

// One integrated stage: u = (0.5, -0.2), k = 1, x0 free, duration 1 free, point constraints on x
// at 0.5 and 1.0 and on z at 1.0; objective y at the end.
struct OneStage
{
  MultiStageProblem pb;
  std::shared_ptr<IntegratorSingleStageMetaData> stage;
  std::shared_ptr<OptimizerSingleStageMetaData> opt;
  explicit OneStage(StageSpec spec = {}) : pb({spec}, false)
  {
    stage = pb.stages[0];
    opt = pb.opts[0];
    pb.integrate();
  }
  double x(double t) { return state("x", t); }
  double state(std::string const& name, double t)
  {
    for (auto const& s : stage->getStateOutputVector()) {
      if (s.name == name) {
        return s.grid.values.at(gridIndex(*stage, t));
      }
    }
    throw std::invalid_argument(name);
  }
  unsigned at(double t) const { return gridIndex(*stage, t); }
};

// P of the fixture penalties for given values, S for given samples.
double closedP(std::vector<double> const& values)
{
  double p = 0.0;
  for (double v : values) {
    p += 3.0 * (v - 0.1) * (v - 0.1);
  }
  return p;
}

double closedS(std::vector<double> const& samples)
{
  double s = 0.0;
  for (double v : samples) {
    s += (v - 0.4) * (v - 0.4) + 0.7 * v;
  }
  return s;
}

StatePenaltyFunction throwingStatePenalty()
{
  return [](StatePenaltyInputs, had::ADGraph*) -> had::AReal { throw std::runtime_error("state penalty called"); };
}

OptimizerSingleStageMetaData::Records records(IntegratorSingleStageMetaData const& stage)
{
  return stage.getIntOptData().front();
}
} // namespace

TEST(CustomObjectiveUtils, ParameterizationInputsAndParameters)
{
  OneStage s;
  ActiveTape t;
  const std::vector<ParameterizationRequest> requests = {{"u", 0, 2}, {"k", 0, 1}, {"u", 0, 2}};
  ParameterPenaltyInputs inputs = extractParameterizationValues(requests, s.stage);
  // Both requests for u made scalars; the map keeps the first, ordered by name.
  EXPECT_EQ(t.tape.nodes.size(), 5u);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs.begin()->first, std::make_pair(std::string("k"), 0u));
  std::vector<had::AReal> const& u = inputs.at({"u", 0});
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].value, 0.5);
  EXPECT_EQ(u[1].value, -0.2);
  EXPECT_EQ(u[0].index, 0u);
  EXPECT_EQ(inputs.at({"k", 0})[0].value, 1.0);

  ParameterMap parameters = extractParameterization(requests, s.stage);
  ASSERT_EQ(parameters.size(), 2u);
  Control const& control = s.stage->getControls().front();
  EXPECT_EQ(parameters.at({"u", 0}), control.getOriginalParametersForGrid(0));

  for (ParameterizationRequest const& bad : std::vector<ParameterizationRequest>{{"x", 0, 1}, {"q", 0, 1}, {"u", 1, 2}}) {
    EXPECT_THROW(extractParameterizationValues({bad}, s.stage), std::out_of_range) << std::get<0>(bad);
    EXPECT_THROW(extractParameterization({bad}, s.stage), std::out_of_range) << std::get<0>(bad);
  }
}

TEST(CustomObjectiveUtils, StateSamplesAreTrajectoryValues)
{
  OneStage s;
  ActiveTape t;
  const unsigned mid = s.at(0.5), end = s.at(1.0);
  StatePenaltyInputs inputs =
      sampleStateValues({{"x", {mid, end, mid}}, {"nothere", {0}}, {"z", {0}}, {"z", {end}}}, s.stage);
  ASSERT_EQ(inputs.size(), 2u);
  std::vector<had::AReal> const& x = inputs.at("x");
  ASSERT_EQ(x.size(), 3u);
  EXPECT_EQ(x[0].value, s.x(0.5));
  EXPECT_EQ(x[1].value, s.x(1.0));
  EXPECT_EQ(x[2].value, s.x(0.5));
  EXPECT_NE(x[0].index, x[2].index);
  // A state requested twice keeps the later request.
  ASSERT_EQ(inputs.at("z").size(), 1u);
  EXPECT_EQ(inputs.at("z")[0].value, s.state("z", 1.0));
  EXPECT_NE(inputs.at("z")[0].value, 0.0);
  EXPECT_THROW(sampleStateValues({{"x", {end + 1}}}, s.stage), std::out_of_range);
}

TEST(CustomObjectiveUtils, ConstraintRowsFollowTheRegisteredPositions)
{
  // Constraints registered out of time order: x at 1.0 (row 0), x at 0.5 (row 1), z at 0.25 (row 2).
  StageSpec spec;
  spec.constraints = {{X, 1.0}, {X, 0.5}, {Z, 0.25}};
  OneStage s(spec);
  auto eso = s.stage->getGenericEso();
  const ConstraintRowMap rows = buildNonlinearConstraintIndexMap(records(*s.stage), eso, 3);
  const ConstraintRowMap expected = {{static_cast<int>(s.at(1.0)), "x"},
                                     {static_cast<int>(s.at(0.5)), "x"},
                                     {static_cast<int>(s.at(0.25)), "z"}};
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(s.opt->getNonLinConstraintIndexMap(records(*s.stage), eso, 3), expected);
  // Fewer rows drop the later positions; with more rows the objective's position appears, and
  // rows beyond every recorded position stay empty.
  EXPECT_EQ(buildNonlinearConstraintIndexMap(records(*s.stage), eso, 1),
            ConstraintRowMap(expected.begin(), expected.begin() + 1));
  ConstraintRowMap longer = buildNonlinearConstraintIndexMap(records(*s.stage), eso, 5);
  ASSERT_EQ(longer.size(), 5u);
  EXPECT_EQ(longer[3], std::make_pair(static_cast<int>(s.at(1.0)), std::string("y")));
  EXPECT_EQ(longer[4], std::make_pair(0, std::string()));
}

TEST(CustomObjectiveUtils, StateChainRuleThroughTheConstraintJacobian)
{
  ActiveTape t;
  // Inputs of x with adjoints 2 (sample 4), 3 (sample 7), 5 (sample 4 again); z sample 9 adjoint 11.
  StatePenaltyInputs inputs;
  for (double a : {2.0, 3.0, 5.0}) {
    inputs["x"].push_back(had::NewAReal(0.0));
    t.tape.nodes.back().adjoint = a;
  }
  inputs["z"].push_back(had::NewAReal(0.0));
  t.tape.nodes.back().adjoint = 11.0;
  // Rows: x at 4, z at 9, x at 6 (no sample there), y at 4 (no input).
  const ConstraintRowMap rows = {{4, "x"}, {9, "z"}, {6, "x"}, {4, "y"}};
  // J (4 x 3): row r, column c.
  const std::vector<std::vector<double>> J = {{1, 0, 2}, {0, 3, 0}, {7, 7, 7}, {5, 5, 5}};
  SparseAssembly::Triplets triplets;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 3; ++c) {
      if (J[r][c] != 0.0) {
        triplets.add(r, c, J[r][c]);
      }
    }
  }
  auto jacobian = SparseAssembly::makeSorted(triplets, 4, 3);
  // Column c adds to gradient position {2, 0, 1}[c].
  utils::Array<double> g(3u, 100.0);
  accumulateStatePenaltyAdjoints(g, inputs, {{"z", {9}}, {"x", {1, 2, 3}}, {"x", {4, 7, 4}}}, rows, jacobian, {2, 0, 1});
  // w = (2 + 5, 11, 0, 0): w J = (7, 33, 14).
  EXPECT_EQ(toVector(g), (std::vector<double>{100 + 33, 100 + 14, 100 + 7}));
  // A request whose length differs from the inputs' is skipped.
  utils::Array<double> h(3u, 0.0);
  accumulateStatePenaltyAdjoints(h, inputs, {{"x", {4, 7}}, {"z", {9}}}, rows, jacobian, {0, 1, 2});
  EXPECT_EQ(toVector(h), (std::vector<double>{0, 33, 0}));
  // With no rows nothing is added.
  utils::Array<double> none(3u, 0.0);
  accumulateStatePenaltyAdjoints(none, inputs, {{"x", {4, 7, 4}}}, {}, jacobian, {0, 1, 2});
  EXPECT_EQ(toVector(none), std::vector<double>(3, 0.0));
  // A gradient position outside the gradient is refused.
  EXPECT_THROW(accumulateStatePenaltyAdjoints(none, inputs, {{"x", {4, 7, 4}}}, rows, jacobian, {0, 1, 3}),
               std::out_of_range);
}

TEST(CustomObjectiveUtils, ParameterChainRuleSkipsParametersThatAreNoDecisionVariables)
{
  StageSpec spec;
  spec.uRoles = "cd";
  OneStage s(spec);
  ActiveTape t;
  const std::vector<ParameterizationRequest> requests = {{"u", 0, 2}};
  ParameterPenaltyInputs inputs = extractParameterizationValues(requests, s.stage);
  t.tape.nodes[inputs.at({"u", 0})[0].index].adjoint = 4.0;
  t.tape.nodes[inputs.at({"u", 0})[1].index].adjoint = 6.0;
  const ParameterMap parameters = extractParameterization(requests, s.stage);
  const unsigned n = s.opt->getOptProbDim().numDecVars;
  utils::Array<double> g(n, 0.0);
  accumulateParameterPenaltyAdjoints(g, inputs, parameters);
  const int u2 = parameters.at({"u", 0})[1]->getDecVarIndex();
  ASSERT_GE(u2, 0);
  std::vector<double> expected(n, 0.0);
  expected[static_cast<std::size_t>(u2)] = 6.0;
  EXPECT_EQ(toVector(g), expected);
  ParameterPenaltyInputs missing;
  EXPECT_THROW(accumulateParameterPenaltyAdjoints(g, missing, parameters), std::out_of_range);
}

TEST(CustomObjectiveUtils, ModelObjectiveDerivativeAndZeroedStructures)
{
  SavedOptDataStruct record;
  record.numSensParams = 2;
  record.esoIndices = {3, 7, 7};
  record.gradients = utils::Array<double>(6u, 0.0);
  for (unsigned k = 0; k < 6; ++k) {
    record.gradients.data[k] = 1.0 + k;
  }
  utils::Array<double> g(3u, -1.0);
  copyModelObjectiveDerivative(record, 7, g);
  EXPECT_EQ(toVector(g), (std::vector<double>{3.0, 4.0, -1.0}));
  EXPECT_THROW(copyModelObjectiveDerivative(record, 5, g), std::logic_error);
  record.numSensParams = 0;
  utils::Array<double> untouched(2u, -1.0);
  copyModelObjectiveDerivative(record, 7, untouched);
  EXPECT_EQ(toVector(untouched), (std::vector<double>{-1.0, -1.0}));

  SparseAssembly::Triplets triplets;
  triplets.add(2, 1, 5.0);
  triplets.add(0, 3, -2.0);
  auto m = SparseAssembly::makeSorted(triplets, 4, 5);
  auto z = makeZeroedMatrixWithSameStructure(m);
  EXPECT_EQ(entries(*z), entries(*m));
  EXPECT_EQ(rows(*z), 4);
  EXPECT_EQ(cols(*z), 5);
  EXPECT_EQ(dense(*z), std::vector<std::vector<double>>(4, std::vector<double>(5, 0.0)));
  auto empty = makeZeroedMatrixWithSameStructure(SparseAssembly::makeSorted({}, 0, 3));
  EXPECT_EQ(rows(*empty), 0);
  EXPECT_EQ(cols(*empty), 3);
  EXPECT_TRUE(entries(*empty).empty());
}

TEST(CustomObjective, DisabledOrNeutralObjectivesLeaveTheModelObjective)
{
  OneStage s;
  const double model = s.opt->getModelNonLinObjValue();
  ASSERT_GT(model, 0.1);
  CustomObjective off;
  off.setOriginalObjectiveFactor(2.0);
  off.setParameterPenaltyFactor(3.0);
  EXPECT_FALSE(off.isEnabled());
  EXPECT_EQ(off.evaluate(model, s.stage), model);
  utils::Array<double> g(2u, 1.5);
  off.scaleModelDerivative(g);
  off.addParameterPenaltyDerivative(g, s.stage);
  EXPECT_EQ(toVector(g), (std::vector<double>{1.5, 1.5}));

  // Factors 1, 0: P is still evaluated (and its errors raised); a finite P leaves the model value.
  CustomObjective neutral;
  neutral.enableParameterPenalty(1.0, 0.0, {{"u", 0, 2}}, parameterPenalty);
  EXPECT_EQ(neutral.evaluate(model, s.stage), model);
  CustomObjective failing;
  failing.enableParameterPenalty(1.0, 0.0, {{"u", 0, 2}}, [](ParameterPenaltyInputs, had::ADGraph*) -> had::AReal {
    throw std::runtime_error("penalty failed");
  });
  EXPECT_THROW(failing.evaluate(model, s.stage), std::runtime_error);
  EXPECT_EQ(had::g_ADGraph, nullptr);
  CustomObjective empty;
  empty.enableParameterPenalty(1.0, 1.0, {{"u", 0, 2}}, ParameterPenaltyFunction());
  EXPECT_THROW(empty.evaluate(model, s.stage), std::bad_function_call);
  EXPECT_EQ(had::g_ADGraph, nullptr);

  // Original factor 0 removes the model objective from value and gradient.
  CustomObjective zero;
  zero.enableParameterPenalty(0.0, 1.0, {{"u", 0, 2}}, parameterPenalty);
  EXPECT_NEAR(zero.evaluate(model, s.stage), closedP({0.5, -0.2}), 1e-15);
  utils::Array<double> h(2u, 1.5);
  zero.scaleModelDerivative(h);
  EXPECT_EQ(toVector(h), (std::vector<double>{0.0, 0.0}));
}

TEST(CustomObjective, ValueIsTheWeightedSumOfModelObjectiveAndPenalties)
{
  StageSpec spec;
  spec.parameterPenalty = true;
  spec.statePenalty = true;
  OneStage s(spec);
  const double expected = 0.5 * s.opt->getModelNonLinObjValue() + 0.8 * closedP({0.5, -0.2}) +
                          1.3 * closedS({s.x(0.5), s.x(1.0)});
  EXPECT_NEAR(s.opt->getNonLinObjValue(), expected, 1e-14);
  EXPECT_TRUE(s.opt->getHasCustomObj());
  EXPECT_EQ(s.opt->getCustomObjectiveOriginalFactor(), 0.5);

  // State components replace the state penalty function: S is the sum of theirs.
  s.opt->setCustomObjectiveStateComponents({{"middle", {{"x", {s.at(0.5)}}}, statePenalty},
                                            {"end", {{"x", {s.at(1.0)}}}, statePenalty}});
  s.opt->setAndEnableCustomStateObjective(0.5, 1.3, {{"x", {s.at(0.5)}}}, throwingStatePenalty());
  EXPECT_NEAR(s.opt->getNonLinObjValue(), expected, 1e-14);
  utils::Array<double> g(s.opt->getOptProbDim().numDecVars, 0.0);
  EXPECT_NO_THROW(s.opt->getNonLinObjDerivative(g));

  // Parameter components take no part in the value.
  s.opt->setCustomObjectiveParameterComponents({{"u only", {{"u", 0, 2}}, parameterPenalty}});
  EXPECT_NEAR(s.opt->getNonLinObjValue(), expected, 1e-14);
}

TEST(CustomObjective, GradientAgreesWithCentralDifferencesAlsoWithConstantParameters)
{
  // The constant parameter u1 comes first, so parameter indices and decision-variable positions
  // differ; the penalties' gradients are placed by decision variable and stay inside the vector.
  for (std::string roles : {"dd", "cd"}) {
    StageSpec spec;
    spec.uRoles = roles;
    spec.parameterPenalty = true;
    spec.statePenalty = true;
    spec.constraints = {{X, 0.25}, {Z, 0.5}, {X, 0.5}, {X, 1.0}};
    OneStage s(spec);
    auto opt = s.opt;
    const unsigned n = opt->getOptProbDim().numDecVars;
    utils::Array<double> g(n + 1, 42.0);
    opt->getNonLinObjDerivative(g);
    EXPECT_EQ(g.data[n], 42.0) << roles;
    auto move = [&](std::size_t j, double d) {
      utils::Array<double> v(n, 0.0);
      opt->getDecVarValues(v);
      v.data[j] += d;
      opt->setDecVarValues(v);
    };
    auto value = [&] {
      s.pb.integrate();
      return std::vector<double>{opt->getNonLinObjValue()};
    };
    auto fd = centralDifferences(n, move, value, 1e-5);
    for (unsigned j = 0; j < n; ++j) {
      EXPECT_NEAR(g.data[j], fd[j][0], 1e-7 * (1 + std::fabs(fd[j][0]))) << roles << " column " << j;
    }
  }
}

TEST(CustomObjective, ComponentsAndTheirOutput)
{
  StageSpec spec;
  spec.parameterPenalty = true;
  spec.statePenalty = true;
  OneStage s(spec);
  auto opt = s.opt;
  const unsigned n = opt->getOptProbDim().numDecVars;
  // Without components the output lists none and evaluating them asks for no Jacobian.
  CustomObjective plain;
  plain.enableStatePenalty(1.0, 1.0, {{"x", {s.at(0.5)}}}, statePenalty);
  auto noFill = [](std::shared_ptr<CsTripletMatrix>&) { throw std::runtime_error("asked for the Jacobian"); };
  EXPECT_TRUE(plain.evaluateComponents(s.stage, 3, opt->getOptProbDim().nonLinJacDecVarStructure,
                                       SparseAssembly::iota(n), noFill)
                  .empty());
  EXPECT_TRUE(opt->getStageOutput().customObjectives.empty());

  opt->setCustomObjectiveParameterComponents({{"u penalty", {{"u", 0, 2}}, parameterPenalty}});
  opt->setCustomObjectiveStateComponents({{"x middle", {{"x", {s.at(0.5)}}}, statePenalty},
                                          {"x end", {{"x", {s.at(1.0)}}}, statePenalty}});
  RuvoOutput::OptimizerStageOutput out = opt->getStageOutput();
  ASSERT_EQ(out.customObjectives.size(), 3u);
  EXPECT_EQ(out.customObjectives[0].name, "u penalty");
  EXPECT_EQ(out.customObjectives[1].name, "x middle");
  EXPECT_EQ(out.customObjectives[2].name, "x end");
  EXPECT_NEAR(out.customObjectives[0].value, 0.8 * closedP({0.5, -0.2}), 1e-15);
  EXPECT_NEAR(out.customObjectives[1].value, 1.3 * closedS({s.x(0.5)}), 1e-15);
  EXPECT_NEAR(out.customObjectives[2].value, 1.3 * closedS({s.x(1.0)}), 1e-15);
  EXPECT_EQ(out.objective.value, opt->getNonLinObjValue());

  // The model part plus the components' gradients is the objective's gradient.
  std::vector<unsigned> decisionVariables;
  opt->getDecisionVariableIndices(decisionVariables);
  utils::Array<double> g(n, 0.0);
  opt->getNonLinObjDerivative(g);
  utils::Array<double> model(n, 0.0);
  OneStage reference;
  reference.opt->getNonLinObjDerivative(model);
  for (unsigned j = 0; j < n; ++j) {
    double sum = 0.5 * model.data[j];
    for (auto const& c : out.customObjectives) {
      ASSERT_EQ(c.firstSensitivity.values.size(), 1u);
      ASSERT_EQ(c.firstSensitivity.values[0].size(), n);
      sum += c.firstSensitivity.values[0][j];
    }
    EXPECT_NEAR(g.data[j], sum, 1e-12 * (1 + std::fabs(sum))) << j;
  }
  for (auto const& c : out.customObjectives) {
    EXPECT_EQ(c.firstSensitivity.mapConstrRows, (std::map<std::string, int>{{c.name, 0}}));
    ASSERT_EQ(c.firstSensitivity.mapParamsCols.size(), n);
    for (unsigned j = 0; j < n; ++j) {
      EXPECT_EQ(c.firstSensitivity.mapParamsCols.at(static_cast<int>(j)), static_cast<int>(decisionVariables[j]));
    }
  }
  // The duration moves x, so the state components have a nonzero duration column; u's penalty
  // only has entries for u.
  EXPECT_NE(out.customObjectives[2].firstSensitivity.values[0][n - 1], 0.0);
  EXPECT_EQ(out.customObjectives[0].firstSensitivity.values[0][0], 0.0);

  // A parameter penalty factor of 0 reports zero values and gradients.
  opt->setCustomObjectivePenaltyFactor(0.0);
  RuvoOutput::OptimizerStageOutput zero = opt->getStageOutput();
  EXPECT_EQ(zero.customObjectives[0].value, 0.0);
  EXPECT_EQ(zero.customObjectives[0].firstSensitivity.values[0], std::vector<double>(n, 0.0));
}

TEST(CustomObjective, StateSamplesMustBeConstraintRowsOfTheStage)
{
  OneStage s;
  struct Case
  {
    std::string what;
    std::vector<StateSamplingRequest> requests;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"x at its constraints", {{"x", {s.at(0.5), s.at(1.0), s.at(0.5)}}}, true},
      {"z at its constraint", {{"z", {s.at(1.0)}}}, true},
      {"x at the quarter, no constraint", {{"x", {s.at(0.5), s.at(0.25)}}}, false},
      {"z where only x is constrained", {{"z", {s.at(0.5)}}}, false},
      {"the objective's variable", {{"y", {s.at(1.0)}}}, false},
      {"no such state", {{"w", {s.at(1.0)}}}, false},
  };
  for (Case const& c : cases) {
    auto probe = std::make_shared<OptimizerSingleStageMetaData>(s.stage);
    probe->setConstraints({pointConstraint(X, 0.5), pointConstraint(Z, 1.0), pointConstraint(X, 1.0)});
    probe->setObjective(pointConstraint(Y, 1.0));
    probe->calculateOptimizerProblemDimensions();
    if (c.accepted) {
      EXPECT_NO_THROW(probe->setAndEnableCustomStateObjective(1.0, 1.0, c.requests, statePenalty)) << c.what;
      EXPECT_NO_THROW(probe->setCustomObjectiveStateComponents({{"c", c.requests, statePenalty}})) << c.what;
      continue;
    }
    try {
      probe->setAndEnableCustomStateObjective(1.0, 1.0, c.requests, statePenalty);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (std::invalid_argument const& e) {
      EXPECT_NE(std::string(e.what()).find("Custom objective: the state penalty samples '" +
                                           std::get<0>(c.requests.back()) + "' at grid point"),
                std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(probe->getHasCustomObj()) << c.what;
    EXPECT_THROW(probe->setCustomObjectiveStateComponents({{"c", c.requests, statePenalty}}), std::invalid_argument)
        << c.what;
  }
}

} // namespace custom_objective_test
