// Constraints and objective of a stage: conversion to model indices, the grids of the stage,
// path copies, merging, and the checks against controls, the objective and the model structure.
#include <gtest/gtest.h>

#include "ConversionTestSupport.hpp"
#include "conversion/InputExceptions.hpp"

using namespace ctest;

namespace
{
using Stage = FactoryInput::IntegratorMetaDataInput;
using Factory = FactoryInput::ConstraintInput;

// The plant stage of duration 10 with u on the absolute grid 0, 5, 10 and the stage grid 0.5.
Stage constraintStage(std::shared_ptr<GenericEso> eso = plantModel())
{
  InputConverter c(ScriptedCreation().hooks());
  // The grid points are fractions of the stage duration: with duration 10 the points 0, 0.5 and 1
  // stand for the times 0, 5 and 10. A piecewise constant profile takes one value per interval,
  // hence two values for three points.
  UserInput::IntegratorStageInput input(duration(10.0), {profile("u", {gridOf({0.0, 0.5, 1.0}, {1.0, 2.0})})});
  Stage s = c.createIntegratorMetaDataInputStage(input, std::move(eso));
  // The stage grid is set by hand after the conversion. Its 0.5 is scaled time and coincides with
  // u's middle point 5 / 10, so the complete grid of this stage has three points, not four.
  s.stageGrid = {0.5};
  return s;
}

Factory convertConstraint(ConstraintInput const& constraint, Stage const& stage = constraintStage())
{
  InputConverter c(ScriptedCreation().hooks());
  return c.convertConstraintInput(constraint, stage, stage.esoPtr);
}

Factory factoryConstraint(unsigned esoIndex, double time, double lower, double upper)
{
  Factory f;
  f.esoIndex = esoIndex;
  f.timePoint = time;
  f.lowerBound = lower;
  f.upperBound = upper;
  return f;
}
} // namespace

TEST(ConstraintConversion, AConstraintBecomesAModelIndexWithItsSettings)
{
  ConstraintInput c = constraint("y", ConstraintInput::POINT, 0.25, -1.0, 2.0);
  c.lowerScaling = -3.0;
  c.upperScaling = 3.0;
  c.lagrangeMultiplier = 0.125;
  c.excludeZero = true;
  const Factory f = convertConstraint(c);
  EXPECT_EQ(f.esoIndex, 1u);
  EXPECT_EQ(f.lowerBound, -1.0);
  EXPECT_EQ(f.upperBound, 2.0);
  EXPECT_EQ(f.lowerScaling, -3.0);
  EXPECT_EQ(f.upperScaling, 3.0);
  EXPECT_EQ(f.timePoint, 0.25);
  EXPECT_EQ(f.lagrangeMultiplier, 0.125);
  EXPECT_EQ(f.type, ConstraintInput::POINT);
  EXPECT_TRUE(f.excludeZero);
}

// Both ends of the scaled time range are accepted, while 1e-7 past 1 or 1e-9 before 0 is refused,
// so the check has no tolerance of that size. Multiplier vectors are judged by constraint type: a
// path constraint may have none or one per interval, point and endpoint constraints may have none,
// and a multiple shooting constraint is not counted, as its five entries on a grid of two
// intervals show.
TEST(ConstraintConversion, TimePointsAndMultiplierVectorsAreChecked)
{
  struct Row
  {
    const char* what;
    ConstraintInput::ConstraintType type;
    double time;
    std::vector<double> multipliers;
    std::string message; // empty: accepted
  };
  const std::string time = "Time point for constraint must be between 0.0 and 1.0 (only scaled timepoints allowed)";
  const std::string count =
      "Number of Lagrange multipliers for a path constraint does not match the number of total grid points of the "
      "stage.";
  const std::string nonPath =
      "Error: Lagrange multiplier vector has been defined for a constraint that is no path constraint.";
  // The complete grid of the stage is 0, 0.5, 1: a path constraint needs two multipliers.
  const std::vector<Row> rows = {
      {"start", ConstraintInput::POINT, 0.0, {}, ""},
      {"end", ConstraintInput::POINT, 1.0, {}, ""},
      {"past the end", ConstraintInput::POINT, 1.0000001, {}, time},
      {"before the start", ConstraintInput::ENDPOINT, -1e-9, {}, time},
      {"path without multipliers", ConstraintInput::PATH, 0.0, {}, ""},
      {"path with one multiplier per interval", ConstraintInput::PATH, 0.0, {0.1, 0.2}, ""},
      {"path with one per point", ConstraintInput::PATH, 0.0, {0.1, 0.2, 0.3}, count},
      {"point with multipliers", ConstraintInput::POINT, 0.5, {0.1}, nonPath},
      {"endpoint with multipliers", ConstraintInput::ENDPOINT, 1.0, {0.1}, nonPath},
      {"shooting with multipliers", ConstraintInput::MULTIPLE_SHOOTING, 0.0, {0.1, 0.2, 0.3, 0.4, 0.5}, ""},
  };
  for (Row const& r : rows) {
    ConstraintInput c = constraint("x", r.type, r.time);
    c.lagrangeMultiplierVector = r.multipliers;
    if (r.message.empty()) {
      EXPECT_EQ(convertConstraint(c).lagrangeMultiplierVector, r.multipliers) << r.what;
    } else {
      // The whole message is compared, because the time error and both multiplier errors arrive as
      // InputException and the type alone could not tell them apart.
      EXPECT_EQ(messageOf<InputException>([&] { convertConstraint(c); }), r.message) << r.what;
    }
  }
  EXPECT_THROW(convertConstraint(constraint("v", ConstraintInput::POINT)), VariableNotFoundException);
  ConstraintInput unnamed = constraint("x", ConstraintInput::POINT);
  unnamed.name.clear();
  EXPECT_THROW(convertConstraint(unnamed), MissingVariableNameException);
}

TEST(ConstraintConversion, StageGrids)
{
  InputConverter c(ScriptedCreation().hooks());
  // Only the POINT constraints add to this grid: the path time 0.75 and the endpoint time 0.9 are
  // left out. The times come back sorted, and the 0.5 shared by x and y appears once, which gives
  // 0.25, 0.5.
  EXPECT_EQ(c.getUserGrid({constraint("x", ConstraintInput::POINT, 0.5), constraint("x", ConstraintInput::POINT, 0.25),
                           constraint("y", ConstraintInput::POINT, 0.5), constraint("x", ConstraintInput::PATH, 0.75),
                           constraint("x", ConstraintInput::ENDPOINT, 0.9)}),
            (std::vector<double>{0.25, 0.5}));
  EXPECT_TRUE(c.getUserGrid({constraint("x", ConstraintInput::ENDPOINT)}).empty());
  EXPECT_EQ(c.getCompleteGrid(constraintStage()), (std::vector<double>{0.0, 0.5, 1.0}));
  Stage withPoints = constraintStage();
  // These points are out of order, and 0.5 now comes from u's grid alone. The complete grid has to
  // merge both sources and sort them.
  withPoints.stageGrid = {0.75, 0.1};
  EXPECT_EQ(c.getCompleteGrid(withPoints), (std::vector<double>{0.0, 0.1, 0.5, 0.75, 1.0}));
}

TEST(ConstraintConversion, PathCopiesAndMergedDuplicates)
{
  InputConverter c(ScriptedCreation().hooks());
  Factory path = factoryConstraint(2, 0.3, -1.0, 1.0);
  path.lagrangeMultiplierVector = {4.0, 5.0};
  path.lagrangeMultiplier = 0.5;
  const auto copies = c.createPathConstraint(path, {0.0, 0.5, 1.0});
  // Three grid points give two copies, one at the end of each interval, and the record's own time
  // 0.3 is dropped. The start point gets no copy, in step with the rule of one multiplier per
  // interval.
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].timePoint, 0.5);
  EXPECT_EQ(copies[1].timePoint, 1.0);
  for (auto const& copy : copies) {
    EXPECT_EQ(copy.lagrangeMultiplierVector, path.lagrangeMultiplierVector);
    EXPECT_EQ(copy.lagrangeMultiplier, 0.5);
    EXPECT_EQ(copy.esoIndex, 2u);
  }
  EXPECT_TRUE(c.createPathConstraint(path, {0.0}).empty());

  // Two records are duplicates when model index and time both agree. Index 1 at 0.5 occurs three
  // times, with bounds [-3, 5], [-1, 9] and [-2, 4]; the merged record takes their intersection,
  // with lower bound max(-3, -1, -2) = -1 and upper bound min(5, 9, 4) = 4. Index 1 at 0.75 and
  // index 2 at 0.5 differ in one key and stay.
  std::vector<Factory> list = {factoryConstraint(1, 0.5, -3.0, 5.0), factoryConstraint(2, 0.5, 0.0, 1.0),
                               factoryConstraint(1, 0.5, -1.0, 9.0), factoryConstraint(1, 0.75, -8.0, 8.0),
                               factoryConstraint(1, 0.5, -2.0, 4.0), factoryConstraint(3, std::nan(""), 0.0, 1.0),
                               factoryConstraint(3, std::nan(""), 0.0, 1.0)};
  list[0].lagrangeMultiplier = 7.0;
  list[2].lagrangeMultiplier = 9.0;
  c.removeDoubleConstraints(list);
  // Seven records lose the two later duplicates. The checks below also fix the order: the
  // survivors keep their relative places.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].esoIndex, 1u);
  EXPECT_EQ(list[0].lowerBound, -1.0);
  EXPECT_EQ(list[0].upperBound, 4.0);
  EXPECT_EQ(list[0].lagrangeMultiplier, 7.0) << "the earlier record keeps its other fields";
  EXPECT_EQ(list[1].esoIndex, 2u);
  EXPECT_EQ(list[2].timePoint, 0.75);
  EXPECT_EQ(list[3].esoIndex, 3u) << "a time that is not a number equals nothing";
  EXPECT_EQ(list[4].esoIndex, 3u);
}

TEST(ConstraintConversion, ConstraintsOnControlsOrOnTheObjectiveAreRefused)
{
  InputConverter c(ScriptedCreation().hooks());
  const Stage s = constraintStage();
  // The index 3 in the message is u's index in the plant model, not its place 1 in the list of
  // constraints.
  EXPECT_EQ(messageOf<InputException>([&] {
              c.checkConstraintNames({constraint("x", ConstraintInput::ENDPOINT), constraint("u", ConstraintInput::PATH)},
                                     s, s.esoPtr);
            }),
            "At index: 3: Constraint defined that is already an optimization variable.");
  // A model parameter is refused when the stage uses it as a control, and this stage has a profile
  // for u alone.
  EXPECT_NO_THROW(c.checkConstraintNames({constraint("k", ConstraintInput::ENDPOINT)}, s, s.esoPtr))
      << "k is no control of the stage";

  // Outside a stage's conversion the constraint is named by its place in the list.
  EXPECT_EQ(messageOf<DefinedConstraintForObjectiveException>([&] {
              c.checkObjectiveName({constraint("x", ConstraintInput::PATH), constraint("y", ConstraintInput::POINT)},
                                   constraint("y", ConstraintInput::ENDPOINT));
            }),
            "Constraint defined that is already an objective: constraints[1] 'y' constrains the variable that is the "
            "objective of its stage.");
  // Names are compared with case. Y passes even though the plant model has no such variable, since
  // this check gets no model to look it up in.
  EXPECT_NO_THROW(c.checkObjectiveName({constraint("Y", ConstraintInput::PATH)}, constraint("y", ConstraintInput::ENDPOINT)));
}

namespace
{
// States x (differential, equation 0: x' = u) and y (algebraic, equation 1), parameters u, v;
// the algebraic equation's entries are given.
std::shared_ptr<NamedEso> algebraicModel(std::vector<ptest::Triplet> algebraicEntries)
{
  // A triplet is row, column, value. The columns run over the states and then the parameters: x 0,
  // y 1, u 2, v 3.
  std::vector<ptest::Triplet> jacobian = {{0, 0, 1.0}, {0, 2, 1.0}};
  jacobian.insert(jacobian.end(), algebraicEntries.begin(), algebraicEntries.end());
  return std::make_shared<NamedEso>("alg", std::vector<std::string>{"x", "y"}, std::vector<std::string>{"u", "v"},
                                    jacobian, std::vector<int>{1}, std::vector<int>{1});
}

Stage controlledStage(std::shared_ptr<GenericEso> model, ParameterInput::ParameterSensitivityType uSens,
                      ParameterInput::ParameterSensitivityType vSens = ParameterInput::FULL)
{
  InputConverter c(ScriptedCreation().hooks());
  UserInput::IntegratorStageInput input(
      duration(1.0), {profile("u", {gridOf({0.0, 1.0}, {1.0})}, uSens), profile("v", {gridOf({0.0, 1.0}, {1.0})}, vSens)});
  return c.createIntegratorMetaDataInputStage(input, std::move(model));
}
} // namespace

TEST(ConstraintConversion, EndpointsOnAlgebraicVariablesFixedByAControlAloneAreRefused)
{
  InputConverter c(ScriptedCreation().hooks());
  // Row 1 reads y - u = 0, so u alone fixes y at every time, the end included.
  const auto yIsU = algebraicModel({{1, 1, 1.0}, {1, 2, -1.0}});
  const Stage full = controlledStage(yIsU, ParameterInput::FULL);
  EXPECT_EQ(messageOf<InputException>(
                [&] { c.checkConstraintForIndependency(constraint("y", ConstraintInput::ENDPOINT), full); }),
            "The objective or an endpoint constraint is algebraic and directly depends on a control.\n That way the "
            "optimization problem does not make much sense.");
  EXPECT_NO_THROW(c.checkConstraintForIndependency(constraint("x", ConstraintInput::ENDPOINT), full))
      << "a differential state";
  // The dependence of y on u is the same here, but constraints of these types are not subject to
  // the rule.
  for (auto type : {ConstraintInput::POINT, ConstraintInput::PATH, ConstraintInput::MULTIPLE_SHOOTING}) {
    EXPECT_NO_THROW(c.checkConstraintForIndependency(constraint("y", type), full)) << type;
  }
  EXPECT_NO_THROW(c.checkConstraintForIndependency(constraint("y", ConstraintInput::ENDPOINT),
                                                   controlledStage(yIsU, ParameterInput::FRACTIONAL)))
      << "only controls with full sensitivity count";

  // Row 1 reads y - x = 0. The control u still acts on x through equation 0, but that influence
  // runs through the integration and is not a direct one.
  const auto yIsX = algebraicModel({{1, 1, 1.0}, {1, 0, -1.0}});
  EXPECT_NO_THROW(c.checkConstraintForIndependency(constraint("y", ConstraintInput::ENDPOINT),
                                                   controlledStage(yIsX, ParameterInput::FULL)))
      << "y follows the differential state x";
  // Row 1 reads y - v = 0. The control v is the second one of the stage, so the search may not
  // stop at the first.
  const auto yIsV = algebraicModel({{1, 1, 1.0}, {1, 3, -1.0}});
  EXPECT_THROW(c.checkConstraintForIndependency(constraint("y", ConstraintInput::ENDPOINT),
                                                controlledStage(yIsV, ParameterInput::FULL, ParameterInput::FULL)),
               EndpointConstraintDirectlyDependsOnControlException);
  // The control u still has full sensitivity but does not occur in row 1, and v, which does, has
  // none. A control counts when it meets both conditions.
  EXPECT_NO_THROW(c.checkConstraintForIndependency(constraint("y", ConstraintInput::ENDPOINT),
                                                   controlledStage(yIsV, ParameterInput::FULL, ParameterInput::NO)));
}

// Column y has its single entry in row 0, and row 1 holds u alone. With no algebraic equation that
// contains y, no control can be tied to it directly, so the endpoint passes although u has full
// sensitivity.
TEST(ConstraintConversion, AnAlgebraicVariableInNoAlgebraicEquationPassesTheIndependencyCheck)
{
  // y is algebraic but occurs in the differential equation only; the algebraic equation is u = 0.
  auto model = std::make_shared<NamedEso>("odd", std::vector<std::string>{"x", "y"}, std::vector<std::string>{"u"},
                                          std::vector<ptest::Triplet>{{0, 0, 1.0}, {0, 1, 1.0}, {1, 2, 1.0}},
                                          std::vector<int>{1}, std::vector<int>{1});
  InputConverter c(ScriptedCreation().hooks());
  UserInput::IntegratorStageInput input(duration(1.0), {profile("u", {gridOf({0.0, 1.0}, {1.0})})});
  const Stage s = c.createIntegratorMetaDataInputStage(input, model);
  EXPECT_NO_THROW(c.checkConstraintForIndependency(constraint("y", ConstraintInput::ENDPOINT), s));
}
