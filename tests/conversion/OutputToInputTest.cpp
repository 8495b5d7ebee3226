// A user output back into a user input for a warm start: structure and numbers carried over,
// everything else at the input records' defaults, and the refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OutputConversionTestSupport.hpp"
#include "conversion/IOConversions.hpp"

using namespace otest;

namespace
{
// The scaling is filled in although the input will not receive it, which lets the test tell a
// dropped field from one that was never set.
UserOutput::ParameterOutput outParameter(std::string name, UserOutput::ParameterOutput::ParameterType type)
{
  UserOutput::ParameterOutput p;
  p.name = std::move(name);
  p.paramType = type;
  p.sensType = UserOutput::ParameterOutput::FRACTIONAL;
  p.lowerBound = -2.0;
  p.upperBound = 3.0;
  p.value = 1.25;
  p.lowerScaling = 0.5;
  p.lagrangeMultiplier = 4.0;
  return p;
}

UserOutput::ConstraintOutput outConstraint(std::string name, UserOutput::ConstraintOutput::ConstraintType type,
                                           double time, double multiplier)
{
  UserOutput::ConstraintOutput c;
  c.name = std::move(name);
  c.type = type;
  c.lowerBound = 0.0;
  c.upperBound = 1.0;
  c.upperScaling = 2.0;
  UserOutput::ConstraintGridOutput g;
  g.timePoints = {time, 1.0};
  g.values = {0.5, 0.6};
  g.lagrangeMultiplier = {multiplier, 8.0};
  c.grids = {g};
  return c;
}

// The tests address parameters and constraints by index, so the order matters: u, x0, p for the
// parameters, then the point, path and endpoint constraints. Several fields are set only to be
// found missing in the input.
UserOutput::StageOutput outStage()
{
  UserOutput::StageOutput s;
  s.eso.model = "reactor";
  s.eso.type = FMI;
  s.eso.relativeFmuTolerance = 1e-3;
  s.treatObjective = false;
  s.mapping.stateNameMapping = {{"a", "b"}};
  // The record has both a name and a grid, and the input's duration is expected to have neither.
  UserOutput::ParameterOutput duration = outParameter("durations", UserOutput::ParameterOutput::DURATION);
  duration.grids.resize(1);
  s.integrator.durations = {duration};
  UserOutput::ParameterOutput u = outParameter("u", UserOutput::ParameterOutput::PROFILE);
  // The two grids of u show the two ways to describe one: this one by its time points, the next by
  // a number of intervals. The input has to keep whichever was used without deriving the other.
  UserOutput::ParameterGridOutput points;
  points.timePoints = {0.0, 0.5, 1.0};
  points.values = {2.0, 3.0};
  points.lowerBounds = {1.0, 1.0};
  points.duration = 4.0;
  points.hasFreeDuration = true;
  points.lagrangeMultipliers = {1.0, 2.0};
  UserOutput::ParameterGridOutput intervals;
  intervals.numIntervals = 4;
  intervals.type = UserOutput::ParameterGridOutput::PIECEWISE_LINEAR;
  u.grids = {points, intervals};
  // An initial value with a grid, which the conversion has to leave out.
  UserOutput::ParameterOutput x0 = outParameter("x0", UserOutput::ParameterOutput::INITIAL);
  x0.grids = {points};
  s.integrator.parameters = {u, x0, outParameter("p", UserOutput::ParameterOutput::TIME_INVARIANT)};
  s.optimizer.objective = outConstraint("cB", UserOutput::ConstraintOutput::ENDPOINT, 1.0, 0.25);
  // The name T appears twice with different types, so constraints must be carried over by position
  // and not merged by name.
  s.optimizer.nonlinearConstraints = {outConstraint("T", UserOutput::ConstraintOutput::POINT, 0.5, 7.0),
                                      outConstraint("T", UserOutput::ConstraintOutput::PATH, 0.0, 3.0),
                                      outConstraint("h", UserOutput::ConstraintOutput::ENDPOINT, 1.0, 5.0)};
  // A linear constraint is present in the output but not among the three constraints expected in
  // the input.
  s.optimizer.linearConstraints = {outConstraint("lin", UserOutput::ConstraintOutput::POINT, 0.0, 1.0)};
  return s;
}

UserOutput::Output output()
{
  UserOutput::Output o;
  o.stages = {outStage(), outStage()};
  // The stage keeps its name mapping from outStage beside this flag, which makes it possible to
  // check that a full mapping comes back without the names.
  o.stages[1].mapping.fullStateMapping = true;
  o.runningMode = UserOutput::Output::MULTIPLE_SHOOTING;
  o.totalEndTimeLowerBound = 1.0;
  o.totalEndTimeUpperBound = 9.0;
  o.finalIntegration = false;
  o.integratorOutput.type = UserOutput::IntegratorOutput::IDAS;
  o.integratorOutput.order = UserOutput::IntegratorOutput::FIRST_REVERSE;
  o.optimizerOutput.type = UserOutput::OptimizerOutput::SLSQP;
  o.optimizerOutput.resultFlag = UserOutput::OptimizerOutput::OK;
  o.optimizerOutput.globalConstraints = {outConstraint("g", UserOutput::ConstraintOutput::ENDPOINT, 1.0, 1.0)};
  return o;
}
} // namespace

TEST(OutputToInput, CarriesTheSolvedProblem)
{
  const UserInput::Input in = IOConversions().o2iConvertOutputToInput(output());
  EXPECT_EQ(in.runningMode, UserInput::Input::MULTIPLE_SHOOTING);
  EXPECT_EQ(in.totalEndTimeLowerBound, 1.0);
  EXPECT_EQ(in.totalEndTimeUpperBound, 9.0);
  EXPECT_FALSE(in.finalIntegration);
  EXPECT_EQ(in.integratorInput.type, UserInput::IntegratorInput::IDAS);
  EXPECT_EQ(in.integratorInput.order, UserInput::IntegratorInput::FIRST_REVERSE);
  EXPECT_EQ(in.optimizerInput.type, UserInput::OptimizerInput::SLSQP);
  // What the output does not describe comes back at the defaults.
  EXPECT_TRUE(in.optimizerInput.globalConstraints.empty());
  EXPECT_EQ(in.optimizerInput.optimizationMode, UserInput::OptimizerInput::MINIMIZE);
  EXPECT_EQ(in.optimizerInput.adaptationOptions, UserInput::AdaptationOptions{});
  EXPECT_TRUE(in.solverLibraryPaths.empty());
  EXPECT_EQ(in.callback, UserInput::CallbackInput{});
  // Only type and order are set on this record, so comparing it as a whole shows that every other
  // compared integrator setting is at its default.
  UserInput::IntegratorInput integrator;
  integrator.type = UserInput::IntegratorInput::IDAS;
  integrator.order = UserInput::IntegratorInput::FIRST_REVERSE;
  EXPECT_EQ(in.integratorInput, integrator);

  ASSERT_EQ(in.stages.size(), 2u);
  const UserInput::StageInput& s = in.stages[0];
  EXPECT_EQ(s.eso.model, "reactor");
  EXPECT_EQ(s.eso.type, FMI);
  // The output had 1e-3 for this FMI model; the tolerance is not carried back.
  EXPECT_EQ(s.eso.relativeFmuTolerance, 0.0);
  EXPECT_TRUE(s.eso.initialModel.empty());
  EXPECT_EQ(s.esoPtr, nullptr);
  EXPECT_FALSE(s.treatObjective);
  EXPECT_EQ(s.mapping.stateNameMapping, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_TRUE(in.stages[1].mapping.fullStateMapping);
  // The output of this stage held both the full mapping flag and the pair a to b. Only the flag
  // survives.
  EXPECT_TRUE(in.stages[1].mapping.stateNameMapping.empty());

  // The name "durations" and the grid of the output's record are dropped, while its value of 1.25
  // is kept as the starting number.
  EXPECT_TRUE(s.integrator.duration.name.empty());
  EXPECT_TRUE(s.integrator.duration.grids.empty());
  EXPECT_EQ(s.integrator.duration.value, 1.25);
  EXPECT_EQ(s.integrator.plotGridResolution, 1u);
  ASSERT_EQ(s.integrator.parameters.size(), 3u);
  const UserInput::ParameterInput& u = s.integrator.parameters[0];
  EXPECT_EQ(u.name, "u");
  EXPECT_EQ(u.paramType, UserInput::ParameterInput::PROFILE);
  EXPECT_EQ(u.sensType, UserInput::ParameterInput::FRACTIONAL);
  EXPECT_EQ(u.lowerBound, -2.0);
  EXPECT_EQ(u.upperBound, 3.0);
  EXPECT_EQ(u.value, 1.25);
  // The output had a lower scaling of 0.5, and it has to be absent here, not merely zero.
  EXPECT_FALSE(u.lowerScaling.has_value());
  ASSERT_EQ(u.grids.size(), 2u);
  EXPECT_EQ(u.grids[0].timePoints, (std::vector<double>{0.0, 0.5, 1.0}));
  // Three time points span two intervals, but the count stays 0 because the points already
  // describe the grid.
  EXPECT_EQ(u.grids[0].numIntervals, 0u);
  EXPECT_EQ(u.grids[0].pcresolution, 1);
  EXPECT_EQ(u.grids[0].values, (std::vector<double>{2.0, 3.0}));
  EXPECT_EQ(u.grids[0].lowerBounds, (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(u.grids[0].duration, 4.0);
  EXPECT_TRUE(u.grids[0].hasFreeDuration);
  EXPECT_EQ(u.grids[0].adapt, UserInput::AdaptationInput{});
  EXPECT_EQ(u.grids[1].numIntervals, 4u);
  EXPECT_TRUE(u.grids[1].timePoints.empty());
  EXPECT_EQ(u.grids[1].type, UserInput::ParameterGridInput::PIECEWISE_LINEAR);
  EXPECT_TRUE(s.integrator.parameters[1].grids.empty()); // initial values get no grids
  EXPECT_EQ(s.integrator.parameters[1].paramType, UserInput::ParameterInput::INITIAL);
  EXPECT_EQ(s.integrator.parameters[2].paramType, UserInput::ParameterInput::TIME_INVARIANT);

  EXPECT_EQ(s.optimizer.objective.name, "cB");
  // The objective was an ENDPOINT in the output. It returns as a POINT at time 1.0, with the
  // multiplier 0.25 from the first grid point.
  EXPECT_EQ(s.optimizer.objective.type, UserInput::ConstraintInput::POINT);
  EXPECT_EQ(s.optimizer.objective.timePoint, 1.0);
  EXPECT_EQ(s.optimizer.objective.lagrangeMultiplier, 0.25);
  // The three nonlinear constraints in their original order; the linear one is not added.
  ASSERT_EQ(s.optimizer.constraints.size(), 3u);
  const auto& point = s.optimizer.constraints[0];
  EXPECT_EQ(point.type, UserInput::ConstraintInput::POINT);
  // Time and multiplier come from the first grid point, 0.5 and 7.0, and not from the second,
  // which has 1.0 and 8.0.
  EXPECT_EQ(point.timePoint, 0.5);
  EXPECT_EQ(point.lagrangeMultiplier, 7.0);
  EXPECT_FALSE(point.upperScaling.has_value());
  const auto& path = s.optimizer.constraints[1];
  EXPECT_EQ(path.type, UserInput::ConstraintInput::PATH);
  EXPECT_EQ(path.timePoint, 0.0);
  // The output listed multipliers 3.0 and 8.0 for this path constraint. Neither is carried over,
  // in the single field or in the vector.
  EXPECT_EQ(path.lagrangeMultiplier, 0.0);
  EXPECT_TRUE(path.lagrangeMultiplierVector.empty());
  EXPECT_EQ(s.optimizer.constraints[2].lagrangeMultiplier, 5.0);
  EXPECT_EQ(s.optimizer.structureDetection, UserInput::StructureDetectionInput{});
  EXPECT_EQ(s.optimizer.customObjectiveInformation.originalObjectiveFactor, 1.0);
  EXPECT_TRUE(s.optimizer.customObjectiveInformation.surrogatePenaltyFunctionList.empty());
}

// Each case breaks one thing in an otherwise convertible output and expects the exact text of the
// exception, because the text is what tells a user which record is at fault.
TEST(OutputToInput, Refusals)
{
  IOConversions io;
  // The spoil function changes the output in place, and message is the text without the prefix
  // that a failed run puts before it.
  struct Case
  {
    const char* what;
    std::function<void(UserOutput::Output&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no stage", [](UserOutput::Output& o) { o.stages.clear(); }, "Input requires at least one stage"},
      {"duration record of another type",
       [](UserOutput::Output& o) {
         o.stages[0].integrator.durations[0].paramType = UserOutput::ParameterOutput::TIME_INVARIANT;
         // Clearing the grids leaves the type as the one thing wrong with this record, so no
         // complaint about a grid can come first.
         o.stages[0].integrator.durations[0].grids.clear();
       },
       "IntegratorStageInput requires a duration parameter"},
      {"no duration record", [](UserOutput::Output& o) { o.stages[1].integrator.durations.clear(); },
       "The stage output of model 'reactor' has no duration record"},
      {"empty model name", [](UserOutput::Output& o) { o.stages[0].eso.model.clear(); }, "EsoInput requires a model name"},
      {"empty parameter name", [](UserOutput::Output& o) { o.stages[0].integrator.parameters[2].name.clear(); },
       "ParameterInput requires a variable name"},
      {"empty constraint name", [](UserOutput::Output& o) { o.stages[0].optimizer.nonlinearConstraints[1].name.clear(); },
       "ConstraintInput requires a variable name"},
      {"grid without points or intervals",
       [](UserOutput::Output& o) { o.stages[0].integrator.parameters[0].grids[1].numIntervals = 0; },
       "ParameterGridInput requires at least one interval"},
      {"objective without grid point", [](UserOutput::Output& o) { o.stages[0].optimizer.objective.grids.clear(); },
       "Constraint 'cB' has no grid point to take its time and multiplier from"},
      {"point constraint without multiplier",
       [](UserOutput::Output& o) { o.stages[0].optimizer.nonlinearConstraints[0].grids[0].lagrangeMultiplier.clear(); },
       "Constraint 'T' has no grid point to take its time and multiplier from"},
  };
  for (const auto& c : cases) {
    // Each case runs twice, since the same fault is reported with a longer text when the run
    // itself had failed.
    for (auto flag : {UserOutput::OptimizerOutput::OK, UserOutput::OptimizerOutput::FAILED}) {
      // A new output is built each time, because the spoiling of the previous round would
      // otherwise remain in it.
      UserOutput::Output o = output();
      o.optimizerOutput.resultFlag = flag;
      c.spoil(o);
      // The output of a failed run says so, and one without stages that it may be that of a refused
      // run.
      const bool failed = flag == UserOutput::OptimizerOutput::FAILED;
      // This must follow the spoiling, as the prefix depends on whether any stage is left. With
      // FAILED, the case without stages gets the text about a refused run, and the others get the
      // one about a failed run. With OK there is no prefix and the case's message stands alone.
      const std::string expected =
          (failed && !o.stages.empty()
               ? "The output is that of a failed run (result flag FAILED) and cannot be turned back into an input: "
           : failed ? "The output holds no stage and the result flag FAILED, as the output of a refused run does, "
                      "and cannot be turned back into an input: "
                    : "") +
          c.message;
      // The exception is caught by hand because its text is compared. An exception of a type not
      // caught here leaves the test body and is reported by GoogleTest as a failure.
      try {
        io.o2iConvertOutputToInput(o);
        ADD_FAILURE() << c.what << ": no exception";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), expected) << c.what;
      }
    }
  }

  // These two outputs hold an enum value that the conversion cannot map: a grid type cast from 2,
  // and a constraint type that it does not accept in an input. They are expected to end in a plain
  // logic_error, unlike the refusals above.
  UserOutput::Output badGrid = output();
  badGrid.stages[0].integrator.parameters[0].grids[0].type = static_cast<UserOutput::ParameterGridOutput::ApproximationType>(2);
  UserOutput::Output badConstraint = output();
  badConstraint.stages[0].optimizer.nonlinearConstraints[0].type = UserOutput::ConstraintOutput::MULTIPLE_SHOOTING;
  for (const auto& [o, message] : {std::pair{badGrid, "unknown approximation type"},
                                   std::pair{badConstraint, "unknown constraint"}}) {
    // The order of the handlers matters. std::invalid_argument derives from std::logic_error, so
    // with the base class first it would be accepted as the right type.
    try {
      io.o2iConvertOutputToInput(o);
      ADD_FAILURE() << message << ": no exception";
    } catch (const std::invalid_argument&) {
      ADD_FAILURE() << message << ": wrong exception type";
    } catch (const std::logic_error& e) {
      // Both sides are C strings here, so their contents have to be compared; EXPECT_EQ would
      // compare the addresses.
      EXPECT_STREQ(e.what(), message);
    }
  }
}
