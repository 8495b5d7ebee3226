// The optimizer side of a run: options and settings, the per-stage constraints and objective,
// the stage grids written into the integrator input, and the presence checks.
#include <gtest/gtest.h>

#include "ConversionTestSupport.hpp"
#include "conversion/InputExceptions.hpp"

using namespace ctest;

namespace
{
using Optimizer = UserInput::OptimizerInput;

struct Converted
{
  InputConverter converter{ScriptedCreation().hooks()};
  FactoryInput::IntegratorInput integrator;
  FactoryInput::OptimizerInput optimizer;
};

// Builds the integrator input first (as the driver does), then the optimizer input.
Converted convertOptimizer(UserInput::Input const& input,
                           UserInput::IntegratorInput::IntegrationOrder order = UserInput::IntegratorInput::FIRST_FORWARD)
{
  Converted c;
  UserInput::IntegratorInput integrator = input.integratorInput;
  integrator.order = order;
  c.integrator = c.converter.createIntegratorInput(input.runningMode, integrator, input.stages);
  c.optimizer = c.converter.createOptimizerInput(input.optimizerInput, c.integrator, input.stages);
  return c;
}

// Two plant stages: stage 0 with point constraints at 0.5 and 0.25 and a path constraint, stage 1
// with an endpoint constraint and no objective.
UserInput::Input twoStages()
{
  UserInput::StageInput first = stage("plant", {profile("u", {gridOf({0.0, 0.5, 1.0}, {1.0, 2.0})})},
                                      {constraint("x", ConstraintInput::POINT, 0.5, 0.0, 2.0),
                                       constraint("x", ConstraintInput::POINT, 0.25), constraint("x", ConstraintInput::PATH)},
                                      constraint("y", ConstraintInput::ENDPOINT, 0.7), plantModel());
  UserInput::StageInput second = stage("plant", {invariant("k", 0.5)}, {constraint("y", ConstraintInput::ENDPOINT)},
                                       constraint("x", ConstraintInput::POINT, 0.3), plantModel());
  second.treatObjective = false;
  first.mapping.fullStateMapping = true;
  UserInput::Input input({first, second}, UserInput::Input::SINGLE_SHOOTING);
  input.optimizerInput.type = Optimizer::IPOPT;
  input.optimizerInput.optimizerOptions = {{"max_iter", "30"}};
  input.optimizerInput.optimizationMode = Optimizer::MAXIMIZE;
  input.optimizerInput.adaptationOptions.adaptStrategy = UserInput::AdaptationOptions::STRUCTURE_DETECTION;
  input.optimizerInput.adaptationOptions.adaptationThreshold = 0.2;
  input.optimizerInput.adaptationOptions.intermConstraintViolationTolerance = 0.3;
  input.optimizerInput.adaptationOptions.numOfIntermPoints = 7;
  return input;
}
} // namespace

TEST(OptimizerInputConversion, SettingsConstraintsObjectivesAndStageGrids)
{
  UserInput::Input input = twoStages();
  input.stages[0].optimizer.structureDetection.maxStructureSteps = 2;
  input.stages[0].optimizer.structureDetection.createContinuousGrids = true;
  input.optimizerInput.globalConstraints = {constraint("x", ConstraintInput::MULTIPLE_SHOOTING)};
  const Converted c = convertOptimizer(input);
  const auto& o = c.optimizer;
  EXPECT_EQ(o.type, Optimizer::IPOPT);
  EXPECT_EQ(o.optimizerOptions, (std::map<std::string, std::string>{{"max_iter", "30"}}));
  EXPECT_FALSE(o.minimize);
  EXPECT_EQ(o.adaptStrategy, 2);
  EXPECT_EQ(o.adaptationThreshold, 0.2);
  EXPECT_EQ(o.intermConstraintViolationTolerance, 0.3);
  EXPECT_EQ(o.numOfIntermPoints, 7);
  EXPECT_FALSE(o.iterationCallback);

  const auto& md = o.optimizerMetaDataInput;
  ASSERT_EQ(md.constraints.size(), 1u);
  EXPECT_EQ(md.constraints[0].type, ConstraintInput::MULTIPLE_SHOOTING);
  EXPECT_EQ(md.treatObjective, (std::vector<bool>{true, false}));
  ASSERT_EQ(md.stages.size(), 2u);
  const auto& s0 = md.stages[0];
  ASSERT_EQ(s0.constraints.size(), 3u);
  EXPECT_EQ(s0.constraints[0].timePoint, 0.5);
  EXPECT_EQ(s0.constraints[0].upperBound, 2.0);
  EXPECT_EQ(s0.objective.esoIndex, 1u);
  EXPECT_EQ(s0.objective.type, ConstraintInput::ENDPOINT);
  EXPECT_EQ(s0.objective.timePoint, 1.0);
  EXPECT_EQ(s0.maxStructureSteps, 2);
  EXPECT_TRUE(s0.createContinuousGrids);
  // A stage that does not treat its objective keeps a fresh objective record at time 1, but for
  // the index of its variable (x, the model's first).
  const auto& s1 = md.stages[1];
  EXPECT_EQ(s1.objective.esoIndex, 0u);
  EXPECT_EQ(s1.objective.type, 0);
  EXPECT_EQ(s1.objective.upperBound, 0.0);
  EXPECT_EQ(s1.objective.timePoint, 1.0);

  // The stage grids hold the times of the point constraints, in the integrator input and its copy.
  EXPECT_EQ(c.integrator.metaDataInput.stages[0].stageGrid, (std::vector<double>{0.25, 0.5}));
  EXPECT_TRUE(c.integrator.metaDataInput.stages[1].stageGrid.empty());
  EXPECT_EQ(o.integratorInput.metaDataInput.stages[0].stageGrid, (std::vector<double>{0.25, 0.5}));
  EXPECT_EQ(o.integratorInput.metaDataInput.mappings.size(), 1u);
}

TEST(OptimizerInputConversion, AStageObjectiveIsCheckedEvenWhenItIsNotTreated)
{
  UserInput::Input input = twoStages();
  input.stages[1].optimizer.constraints.push_back(constraint("x", ConstraintInput::POINT, 0.5));
  // The message names the constraint by its place in the input and the stage whose objective it is.
  EXPECT_EQ(messageOf<DefinedConstraintForObjectiveException>([&] { convertOptimizer(input); }),
            "Constraint defined that is already an objective: stages[1].optimizer.constraints[1] 'x' constrains the "
            "variable that is the objective of stages[1].");
  // The first stage's objective is y: a constraint on y there is named with its own place.
  UserInput::Input first = twoStages();
  first.stages[0].optimizer.constraints.insert(first.stages[0].optimizer.constraints.begin() + 1,
                                               constraint("y", ConstraintInput::ENDPOINT));
  EXPECT_EQ(messageOf<DefinedConstraintForObjectiveException>([&] { convertOptimizer(first); }),
            "Constraint defined that is already an objective: stages[0].optimizer.constraints[1] 'y' constrains the "
            "variable that is the objective of stages[0].");

  // A treated objective is converted with its own time point before it moves to the end.
  UserInput::Input late = twoStages();
  late.stages[0].optimizer.objective.timePoint = 1.5;
  EXPECT_THROW(convertOptimizer(late), TimePointNotAllowedException);
  UserInput::Input untreated = twoStages();
  untreated.stages[1].optimizer.objective.timePoint = 1.5;
  EXPECT_NO_THROW(convertOptimizer(untreated));

  // y = u on a stage with u as its control: refused as an endpoint quantity, treated or not, and
  // whatever type the user gave it.
  UserInput::Input controlled = twoStages();
  auto yIsU = std::make_shared<NamedEso>(
      "plant", std::vector<std::string>{"x", "y"}, std::vector<std::string>{"k", "u", "w"},
      std::vector<ptest::Triplet>{{0, 0, 1.0}, {0, 2, 1.0}, {1, 1, 1.0}, {1, 3, -1.0}}, std::vector<int>{1},
      std::vector<int>{1});
  controlled.stages[1].esoPtr = yIsU;
  controlled.stages[1].integrator.parameters = {profile("u", {gridOf({0.0, 1.0}, {1.0})})};
  controlled.stages[1].optimizer.objective = constraint("y", ConstraintInput::PATH);
  controlled.stages[1].optimizer.constraints = {constraint("x", ConstraintInput::ENDPOINT)};
  EXPECT_THROW(convertOptimizer(controlled), EndpointConstraintDirectlyDependsOnControlException);

  // An unknown objective name passes the independency check (no algebraic variable) and is
  // refused by the conversion.
  UserInput::Input unknown = twoStages();
  unknown.stages[0].optimizer.objective.name = "nothing";
  EXPECT_THROW(convertOptimizer(unknown), VariableNotFoundException);
}

TEST(OptimizerInputConversion, AnUntreatedObjectiveResolvesItsVariableAndNothingElse)
{
  // The output reports an untreated stage's objective at the stage's end from this record: it must
  // hold the named variable, not the model's first.
  UserInput::Input input = twoStages();
  UserInput::ConstraintInput& objective = input.stages[1].optimizer.objective;
  objective.name = "w";
  objective.lowerBound = -3.0;
  objective.upperScaling = 5.0;
  objective.lagrangeMultiplier = 0.5;
  const Converted c = convertOptimizer(input);
  const auto& s1 = c.optimizer.optimizerMetaDataInput.stages[1];
  EXPECT_EQ(s1.objective.esoIndex, 4u);
  EXPECT_EQ(s1.objective.type, 0);
  EXPECT_EQ(s1.objective.lowerBound, 0.0);
  EXPECT_FALSE(s1.objective.upperScaling.has_value());
  EXPECT_EQ(s1.objective.lagrangeMultiplier, 0.0);
  EXPECT_EQ(s1.objective.timePoint, 1.0);

  // A name the model does not have is refused like a treated stage's, with the stage's place.
  objective.name = "xx";
  EXPECT_EQ(messageOf<VariableNotFoundException>([&] { convertOptimizer(input); }),
            "The variable name 'xx' could not be found in the ESO. It is named by stages[1].optimizer.objective 'xx'. "
            "The model's states and parameters, closest first: 'x', 'y', 'k', 'u', 'w'.");
}

TEST(OptimizerInputConversion, ObjectiveAndConstraintPresence)
{
  UserInput::Input noObjective = twoStages();
  noObjective.stages[0].treatObjective = false;
  EXPECT_EQ(messageOf<InputException>([&] { convertOptimizer(noObjective); }),
            "No objecivte defined for optimization problem.");

  UserInput::Input sensitivities = noObjective;
  sensitivities.stages[0].treatObjective = true;
  sensitivities.optimizerInput.type = Optimizer::SENSITIVITY_INTEGRATION;
  const Converted c = convertOptimizer(sensitivities);
  EXPECT_EQ(c.optimizer.optimizerMetaDataInput.treatObjective, (std::vector<bool>{false, false}));
  EXPECT_EQ(c.optimizer.optimizerMetaDataInput.stages[0].objective.esoIndex, 1u)
      << "the stage's own flag still converts its objective";

  UserInput::Input noConstraint = twoStages();
  noConstraint.optimizerInput.type = Optimizer::SENSITIVITY_INTEGRATION;
  for (auto& s : noConstraint.stages) {
    s.optimizer.constraints.clear();
  }
  EXPECT_THROW(convertOptimizer(noConstraint), NoConstraintDefinedException);
  noConstraint.optimizerInput.globalConstraints = {constraint("x", ConstraintInput::MULTIPLE_SHOOTING)};
  EXPECT_NO_THROW(convertOptimizer(noConstraint)) << "a global constraint is enough";
}

TEST(OptimizerInputConversion, SecondOrderRefusesCustomPenalties)
{
  using UserInput::QuadraticPenaltyFunction;
  QuadraticPenaltyFunction q("x", 1);
  q.A = {{1.0}};
  q.b = {0.0};
  q.xRef = {0.0};
  UserInput::Input statePenalty = twoStages();
  statePenalty.stages[1].optimizer.customObjectiveInformation.surrogateStatePenaltyFunctionList = {
      UserInput::SurrogateStatePenaltyFunction("end", {1.0}, {q})};
  const std::string message = "Second order is not supported together with custom objective.";
  // The check needs only the order of the integrator input.
  InputConverter converter(ScriptedCreation().hooks());
  FactoryInput::IntegratorInput integrator;
  integrator.order = FactoryInput::IntegratorInput::SECOND_REVERSE;
  EXPECT_EQ(messageOf<InputException>(
                [&] { converter.createOptimizerInput(statePenalty.optimizerInput, integrator, statePenalty.stages); }),
            message);
  UserInput::Input parameterPenalty = twoStages();
  q.parameterName = "u";
  parameterPenalty.stages[0].optimizer.customObjectiveInformation.surrogatePenaltyFunctionList = {
      UserInput::SurrogatePenaltyFunction("p", {q})};
  EXPECT_EQ(messageOf<InputException>([&] {
              converter.createOptimizerInput(parameterPenalty.optimizerInput, integrator, parameterPenalty.stages);
            }),
            message);
}
