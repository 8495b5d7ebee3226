/*
 * Pins down the text report of a simulation or optimization run by filling plain output records in
 * memory, wrapping each in its formatter and comparing the string from toString() with literals.
 * One test renders a full run from a shared fixture; the others set a few fields and rely on
 * record defaults for the rest. The second constructor argument is the start level, worth one
 * space each, and nested blocks go two deeper. Where only one line or block matters, the tests cut
 * it out by searching for newlines or labels, so they depend on the order of lines as well as on
 * the wording.
 */
#include "reporting/StageOutputFormatter.hpp"
#include "reporting/UserOutputFormatter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

using namespace UserOutput;

// A simulation of one stage whose objective does not count, with a state-name mapping, a
// duration, a control with a sensitivity block, a state, an objective and a path constraint.
Output makeReportedOutput()
{
  Output output;
  output.runningMode = Output::SIMULATION;
  // Only the upper bound is set. The lower one keeps its default, which counts as unbounded, so
  // the report shows the interval as [-inf,5].
  output.totalEndTimeUpperBound = 5.0;
  // The order is the one reported as "no sensitivities", yet the report still has second order and
  // first order blocks. Those blocks follow from the data filled in below and not from this
  // setting.
  output.integratorOutput = {IntegratorOutput::ZOLT, IntegratorOutput::ZEROTH};
  output.optimizerOutput.type = OptimizerOutput::SLSQP;
  output.optimizerOutput.resultFlag = OptimizerOutput::OK;
  // Filling these three members is what brings the "Second order output" block into the report.
  // With all of them empty, as in IndentsEveryLineByTheStartLevel, the optimizer part ends after
  // the result line.
  output.optimizerOutput.secondOrder.indicesHessian = {{"p", 0}};
  output.optimizerOutput.secondOrder.values = {{1.0, 2.0}};
  output.optimizerOutput.secondOrder.compositeAdjoints = {{3.0}};

  StageOutput stage;
  // Adds the notice line to the stage. The expected text has that line at column zero, while the
  // lines around it are indented.
  stage.treatObjective = false;
  stage.eso.model = "reactor";
  stage.mapping.stateNameMapping = {{"x", "y"}};

  // A lone entry in durations is reported as the global final time, so the heading counts 0 stage
  // durations. Bounds, multiplier and sensitivity type stay at their defaults and show up as
  // [-inf,inf], 0 and "all sensitivity information collected".
  ParameterOutput duration;
  duration.paramType = ParameterOutput::DURATION;
  duration.value = 2.0;
  stage.integrator.durations.push_back(duration);

  // The parameter type is left at its default, which prints as "control parameter". Since the flag
  // for an optimization parameter is off, the name line has no "(with sensitivity information)"
  // suffix.
  ParameterOutput control;
  control.name = "u";
  control.isOptimizationParameter = false;
  control.lowerBound = 0.0;
  control.upperBound = 1.0;
  ParameterGridOutput grid;
  // Two intervals take three time points but only two values, because the default approximation is
  // piecewise constant: 1.0 holds on [0, 0.5] and 2.0 on [0.5, 1].
  grid.numIntervals = 2;
  grid.timePoints = {0.0, 0.5, 1.0};
  grid.values = {1.0, 2.0};
  grid.duration = 2.0;
  // Puts "(with sensitivity information)" after the grid's duration. This is separate from the
  // flag on the control itself, which is off here.
  grid.hasFreeDuration = true;
  FirstSensitivityOutput sensitivity;
  // Columns are set before rows here, but the report prints the row map first: x->0, then 0->1 for
  // the columns, then the matrix.
  sensitivity.mapParamsCols = {{0, 1}};
  sensitivity.mapConstrRows = {{"x", 0}};
  sensitivity.values = {{0.5}};
  // push_back stores a copy, so each record has to be complete before it goes into its parent:
  // sensitivity into grid, grid into control, control into stage, stage into output. A field set
  // after its push would not reach the report.
  grid.firstSensitivities.push_back(sensitivity);
  control.grids.push_back(grid);
  stage.integrator.parameters.push_back(control);

  // The braces give name, equation index and grid, the grid being time points followed by values.
  stage.integrator.states.push_back({"x", 0, {{0.0, 1.0}, {1.0, 2.0}}});

  stage.optimizer.objective.name = "x";
  stage.optimizer.objective.type = ConstraintOutput::ENDPOINT;
  // The third list holds the multipliers. It is empty on purpose of the layout: an objective grid
  // still prints its multiplier line, as "()".
  stage.optimizer.objective.grids.push_back({{1.0}, {2.0}, {}});
  // Type and upper bound are left alone, so this one is reported as a path constraint with bounds
  // [0,inf], and with "0 Grids:" because it has none.
  ConstraintOutput constraint;
  constraint.name = "c1";
  constraint.lowerBound = 0.0;
  stage.optimizer.nonlinearConstraints.push_back(constraint);
  output.stages.push_back(stage);
  return output;
}

TEST(UserOutputFormatter, ReportsAWholeRun)
{
  // The whole text is compared, so blank lines count too: each closes a block, and several in a
  // row mean that nested blocks end together. Scalars such as bounds and durations print in short
  // form (5, 2), while vector and matrix entries use scientific notation with 15 decimals.
  const std::string expected = "Simulated problem\n"
                               "Total end time constraint: [-inf,5]\n"
                               "Integrator information:\n"
                               "  Integrator: Zolt\n"
                               "  Order: no sensitivities\n"
                               "\n"
                               "Optimizer information:\n"
                               "  Optimizer: SLSQP\n"
                               "  Optimization result: optimal solution found\n"
                               "  Second order output:\n"
                               "  Hessian indices map:\n"
                               "    p->0\n"
                               "\n"
                               "  Second order derivatives:\n"
                               "    (1.000000000000000e+00,2.000000000000000e+00)\n"
                               "\n"
                               "  Composite adjoints:\n"
                               "    (3.000000000000000e+00)\n"
                               "\n"
                               "\n"
                               "\n"
                               "1 Stages\n"
                               "  Stage 1\n"
                               "Stage objective is not taken into account for global objective!\n"
                               "    Eso:\n"
                               "      Model: reactor\n"
                               "      Eso type :KELM\n"
                               "    Mapping:\n"
                               "      State name mapping: \n"
                               "        x->y\n"
                               "\n"
                               "    Integrator data:\n"
                               "      0 Stage duration parameters:\n"
                               "      Global final time \n"
                               "        Duration parameter (with sensitivity information)\n"
                               "        Bounds: [-inf,inf]\n"
                               "        Parameter type: duration\n"
                               "        all sensitivity information collected\n"
                               "        Value: 2\n"
                               "        Lagrange multiplier: 0\n"
                               "      1 Parameters:\n"
                               "        Parameter 1\n"
                               "          Parameter name: u\n"
                               "          Bounds: [0,1]\n"
                               "          Parameter type: control parameter\n"
                               "          all sensitivity information collected\n"
                               "          Grid 1\n"
                               "            number of intervals: 2\n"
                               "            Time points: (0.000000000000000e+00,"
                               "5.000000000000000e-01,1.000000000000000e+00)\n"
                               "            Values: (1.000000000000000e+00,2.000000000000000e+00)\n"
                               "            Duration 2 (with sensitivity information)\n"
                               "            Approximation type: piecewise constant\n"
                               "            First order sensitivities:\n"
                               "              Sensitivities on interval 1\n"
                               "              RowMap :\n"
                               "                x->0\n"
                               "              ColMap :\n"
                               "                0->1\n"
                               "              Sensitivity matrix: \n"
                               "                (5.000000000000000e-01)\n"
                               "\n"
                               "      1 States:\n"
                               "        State 1\n"
                               "          State name: x\n"
                               "          Eso index: 0\n"
                               "          Grid: \n"
                               "            Time points: (0.000000000000000e+00,1.000000000000000e+00)\n"
                               "            Values: (1.000000000000000e+00,2.000000000000000e+00)\n"
                               "\n"
                               "\n"
                               "    Optimizer data:\n"
                               "      Objective:\n"
                               "        Constraint x\n"
                               "        Endpoint constraint\n"
                               "        Bounds: [-inf,inf]\n"
                               "        1 Grids:\n"
                               "          Grid 1\n"
                               "            Time points: (1.000000000000000e+00)\n"
                               "            Values: (2.000000000000000e+00)\n"
                               "            Lagrange multipliers: ()\n"
                               "\n"
                               "      1 nonlinear constraints:\n"
                               "        Constraint 1\n"
                               "          Constraint c1\n"
                               "          Path constraint\n"
                               "          Bounds: [0,inf]\n"
                               "          0 Grids:\n"
                               "\n"
                               "\n";
  EXPECT_EQ(UserOutputFormatter(makeReportedOutput(), 0).toString(), expected);
}

TEST(UserOutputFormatter, HeadLinesFollowRunningModeAndTotalEndTimeBounds)
{
  // Bounds at or beyond 1e300 in size count as infinite. With both infinite the end time line is
  // dropped, even for -2e300 and 3e300; with one finite it appears with inf on the open side, as
  // in [0,inf]. Only simulation and single shooting have a mode line; the other two modes and the
  // out-of-range value 9 print none.
  const struct
  {
    Output::RunningMode mode;
    double lower;
    double upper;
    std::string head;
  } cases[] = {
      {Output::SIMULATION, -1e300, 1e300, "Simulated problem\nIntegrator information:\n"},
      {Output::SINGLE_SHOOTING, -1e300, 1e300,
       "Optimized problem using single shooting\nIntegrator information:\n"},
      {Output::MULTIPLE_SHOOTING, -2e300, 3e300, "Integrator information:\n"},
      {Output::SENSITIVITY_INTEGRATION, -1e300, 5.0,
       "Total end time constraint: [-inf,5]\nIntegrator information:\n"},
      {Output::SIMULATION, 0.0, 1e300,
       "Simulated problem\nTotal end time constraint: [0,inf]\nIntegrator information:\n"},
      {static_cast<Output::RunningMode>(9), 0.25, 1.5,
       "Total end time constraint: [0.25,1.5]\nIntegrator information:\n"},
  };
  for (const auto& c : cases) {
    Output output;
    output.runningMode = c.mode;
    output.totalEndTimeLowerBound = c.lower;
    output.totalEndTimeUpperBound = c.upper;
    const std::string text = UserOutputFormatter(output, 0).toString();
    // Only the start of the text is compared, since integrator details follow. Each expected head
    // ends with the "Integrator information:" line, so an unwanted line before it would also fail
    // the test. The mode is added to the message to tell which row failed.
    EXPECT_EQ(text.substr(0, c.head.size()), c.head) << c.mode;
  }
}

TEST(UserOutputFormatter, IndentsEveryLineByTheStartLevel)
{
  Output output;
  // This mode has no head line and the default end time bounds are unbounded, so the text starts
  // directly with the integrator block. The level of 3 gives three spaces there and five for
  // nested lines, while blank lines stay empty.
  output.runningMode = Output::MULTIPLE_SHOOTING;
  // This optimizer type prints an empty name after the label. The result flag is untouched, and
  // its default reads "optimization failed".
  output.optimizerOutput.type = OptimizerOutput::FILTER_SQP;
  EXPECT_EQ(UserOutputFormatter(output, 3).toString(),
            "   Integrator information:\n"
            "     Integrator: Zolt\n"
            "     Order: no sensitivities\n"
            "\n"
            "   Optimizer information:\n"
            "     Optimizer: \n"
            "     Optimization result: optimization failed\n"
            "\n"
            "   0 Stages\n");
}

// The one line that each print operation writes, for every value and for one outside.
TEST(RecordFormatters, PrintOperationsNameEveryEnumerator)
{
  using Render = std::function<std::string(int)>;
  // The outer lambda picks which of the two fields to vary and returns a renderer for it. The
  // inner one captures the flag by value because it runs later, when the outer parameter no longer
  // exists.
  const auto integrator = [](bool type) {
    return Render([type](int value) {
      IntegratorOutput record;
      if (type) {
        record.type = static_cast<IntegratorOutput::IntegratorType>(value);
      } else {
        record.order = static_cast<IntegratorOutput::IntegrationOrder>(value);
      }
      IntegratorOutputFormatter formatter(record, 1);
      std::string text = formatter.toString();
      // The record prints exactly two lines, type and then order. Cutting after the first newline
      // gives the type line with its newline; everything behind it must be the order line alone,
      // so extra output would be noticed as well.
      return type ? text.substr(0, text.find('\n') + 1) : text.substr(text.find('\n') + 1);
    });
  };
  const auto optimizer = [](bool type) {
    return Render([type](int value) {
      OptimizerOutput record;
      if (type) {
        record.type = static_cast<OptimizerOutput::OptimizerType>(value);
      } else {
        record.resultFlag = static_cast<OptimizerOutput::ResultFlag>(value);
      }
      // The same two-line split works here because the second order data stay empty. Otherwise
      // that block would follow the result line and end up in the second half.
      std::string text = OptimizerOutputFormatter(record, 1).toString();
      return type ? text.substr(0, text.find('\n') + 1) : text.substr(text.find('\n') + 1);
    });
  };
  // The third and fourth lines of a parameter are its type and its sensitivity type.
  const auto parameterLine = [](bool type) {
    return Render([type](int value) {
      ParameterOutput record;
      record.isOptimizationParameter = false;
      if (type) {
        record.paramType = static_cast<ParameterOutput::ParameterType>(value);
      } else {
        record.sensType = static_cast<ParameterOutput::ParameterSensitivityType>(value);
      }
      std::string text = ParameterOutputFormatter(record, 1).toString();
      std::size_t start = 0;
      // Each pass moves start just past the next newline. Two passes skip the name and bounds
      // lines and land on the type; a third lands on the sensitivity type.
      for (int line = 0; line < (type ? 2 : 3); ++line) {
        start = text.find('\n', start) + 1;
      }
      return text.substr(start, text.find('\n', start) + 1 - start);
    });
  };
  const Render approximation = [](int value) {
    ParameterGridOutput record;
    record.type = static_cast<ParameterGridOutput::ApproximationType>(value);
    std::string text = ParameterGridOutputFormatter(record, 1).toString();
    // The leading space in the search text is the indent from level 1, so the cut line includes
    // its indentation and can be compared in full.
    const std::size_t start = text.find(" Approximation");
    return text.substr(start, text.find('\n', start) + 1 - start);
  };
  const Render eso = [](int value) {
    EsoOutput record;
    record.type = static_cast<EsoType>(value);
    std::string text = EsoOutputFormatter(record, 1).toString();
    // Drops the model line. The rest has no newline at its end, which is why the expected strings
    // for the model kind have none either; in a stage report the line break comes from the
    // enclosing formatter.
    return text.substr(text.find('\n') + 1);
  };
  const Render constraint = [](int value) {
    ConstraintOutput record;
    record.type = static_cast<ConstraintOutput::ConstraintType>(value);
    std::string text = ConstraintOutputFormatter(record, 1).toString();
    const std::size_t start = text.find('\n') + 1;
    // Takes what lies between the name line and the bounds line. If no type line is printed, start
    // already points at " Bounds", the length is 0 and the result is empty, as for the last two
    // values in the table.
    return text.substr(start, text.find(" Bounds") - start);
  };

  // The position in each list is the numeric value of the enumerator, so inserting or reordering
  // enumerators means changing the lists too. Some valid values have no text: optimizer types 5
  // and 6 print an empty name, and constraint type 3 prints no line at all.
  const struct
  {
    const char* what;
    Render render;
    std::vector<std::string> lines; // by value, the last one for a value outside
  } cases[] = {
      {"integrator type", integrator(true),
       {" Integrator: Zolt\n", " Integrator: LIMEX\n", " Integrator: IDAS\n", " Integrator: \n"}},
      {"integration order", integrator(false),
       {" Order: no sensitivities\n", " Order: first order forward\n",
        " Order: first order reverse\n", " Order: second order reverse\n", " Order: \n"}},
      {"optimizer type", optimizer(true),
       {" Optimizer: SNOPT\n", " Optimizer: IPOPT\n", " Optimizer: UNO_IPOPT\n",
        " Optimizer: UNO_FILTERSQP\n", " Optimizer: NPSOL\n", " Optimizer: \n", " Optimizer: \n",
        " Optimizer: KNITRO\n", " Optimizer: SLSQP\n", " Optimizer: \n"}},
      {"result flag", optimizer(false),
       {" Optimization result: optimal solution found\n",
        " Optimization result: not optimal because of too many iterations\n",
        " Optimization result: solution infeasible\n", " Optimization result: wrong gradients\n",
        " Optimization result: solution not optimal\n",
        " Optimization result: optimization failed\n", " Optimization result: \n"}},
      {"parameter type", parameterLine(true),
       {" Parameter type: initial value parameter\n",
        " Parameter type: time invariant control parameter\n",
        " Parameter type: control parameter\n", " Parameter type: duration\n",
        " Parameter type: \n"}},
      {"sensitivity type", parameterLine(false),
       {" all sensitivity information collected\n",
        " only mixed Lagrange derivatives and constraint derivatives collected\n",
        " no sensitivity information collected\n", " \n"}},
      {"approximation type", approximation,
       {" Approximation type: piecewise constant\n", " Approximation type: piecewise linear\n",
        " Approximation type: \n"}},
      {"model kind", eso, {" Eso type :KELM", " Eso type :KELM2", " Eso type :FMI", " Eso type :"}},
      {"constraint type", constraint,
       {" Path constraint\n", " Point constraint\n", " Endpoint constraint\n", "", ""}},
  };
  for (const auto& c : cases) {
    for (std::size_t value = 0; value < c.lines.size(); ++value) {
      EXPECT_EQ(c.render(static_cast<int>(value)), c.lines[value]) << c.what << " " << value;
    }
  }
}

TEST(StageOutputFormatter, ShowsTheMappingBlockOnlyWhenThereIsAMapping)
{
  StageOutput stage;
  // Captures the stage by reference and builds a new formatter on each call, so every check sees
  // the changes made to the stage just before it. A single formatter would keep showing the record
  // it was built from.
  const auto text = [&stage] { return StageOutputFormatter(stage, 0).toString(); };
  EXPECT_EQ(text().find("Mapping:"), std::string::npos);
  stage.mapping.stateNameMapping = {{"a", "b"}};
  // The search text runs on into the "Integrator data:" heading, which also fixes the blank line
  // after the block and shows that nothing stands between the two.
  EXPECT_NE(text().find("Mapping:\n  State name mapping: \n    a->b\n\nIntegrator data:\n"),
            std::string::npos);
  // The name mapping from above is still set. The full mapping takes precedence: its line replaces
  // the list, and a->b must no longer appear.
  stage.mapping.fullStateMapping = true;
  EXPECT_NE(text().find("Mapping:\n  Full state mapping\n\nIntegrator data:\n"), std::string::npos);
  EXPECT_EQ(text().find("a->b"), std::string::npos);
  // A counted objective has no notice line.
  EXPECT_EQ(text().substr(0, 5), "Eso:\n");
}

TEST(ParameterOutputFormatter, GridsOrMultiplierDependOnKindAndSensitivity)
{
  ParameterGridOutput grid;
  grid.numIntervals = 1;
  grid.values = {4.0};
  grid.lagrangeMultipliers = {0.5};
  // With a multiplier present the grid gains a "Lagrange multiplier" line, which the control grid
  // in the full report lacks. The duration has no suffix as it is not free, and the sensitivities
  // heading appears even with no entries below it.
  const std::string gridText = "Grid 1\n"
                               "  number of intervals: 1\n"
                               "  Time points: ()\n"
                               "  Values: (4.000000000000000e+00)\n"
                               "  Lagrange multiplier: (5.000000000000000e-01)\n"
                               "  Duration 0\n"
                               "  Approximation type: piecewise constant\n"
                               "  First order sensitivities:\n";
  // Profiles print their grids, unless the sensitivity type is NO or there are none; the other
  // kinds print a value. The DURATION row has a grid that must not appear. The multiplier follows
  // the value in the optimized rows, and is absent for x0, which is neither optimized nor has
  // sensitivities.
  const struct
  {
    std::string name;
    bool optimization;
    bool withGrid;
    ParameterOutput::ParameterType type;
    ParameterOutput::ParameterSensitivityType sens;
    std::string tail; // what follows the sensitivity-type line
  } cases[] = {
      {"p", true, false, ParameterOutput::TIME_INVARIANT, ParameterOutput::FULL,
       "Value: 1.5\nLagrange multiplier: 0.25\n"},
      {"", true, true, ParameterOutput::DURATION, ParameterOutput::FULL,
       "Value: 1.5\nLagrange multiplier: 0.25\n"},
      {"u", true, true, ParameterOutput::PROFILE, ParameterOutput::FULL, gridText},
      {"u", false, true, ParameterOutput::PROFILE, ParameterOutput::FRACTIONAL, gridText},
      {"u", false, true, ParameterOutput::PROFILE, ParameterOutput::NO, ""},
      {"u", false, false, ParameterOutput::PROFILE, ParameterOutput::FULL, ""},
      {"x0", false, false, ParameterOutput::INITIAL, ParameterOutput::NO, "Value: 1.5\n"},
  };
  for (const auto& c : cases) {
    ParameterOutput parameter;
    parameter.name = c.name;
    parameter.isOptimizationParameter = c.optimization;
    parameter.paramType = c.type;
    parameter.sensType = c.sens;
    parameter.value = 1.5;
    parameter.lagrangeMultiplier = 0.25;
    if (c.withGrid) {
      parameter.grids.push_back(grid);
    }
    const std::string text = ParameterOutputFormatter(parameter, 0).toString();
    // The outer parentheses keep the suffix on both branches. Without them the second + would
    // belong to the "Parameter name" branch only, and the unnamed duration row would lose its
    // suffix.
    const std::string head =
        (c.name.empty() ? std::string("Duration parameter") : "Parameter name: " + c.name) +
        (c.optimization ? " (with sensitivity information)\n" : "\n");
    EXPECT_EQ(text.substr(0, head.size()), head) << c.name;
    std::size_t start = 0;
    // Skips the name, bounds, type and sensitivity lines. If nothing follows, start equals the
    // text length, for which substr returns an empty string, matching the rows with an empty tail.
    for (int line = 0; line < 4; ++line) {
      start = text.find('\n', start) + 1;
    }
    EXPECT_EQ(text.substr(start), c.tail) << c.name << " " << c.type << " " << c.sens;
  }
}

TEST(IntegratorStageOutputFormatter, NumbersDurationsFromTheGlobalFinalTime)
{
  IntegratorStageOutput integrator;
  ParameterOutput duration;
  duration.paramType = ParameterOutput::DURATION;
  duration.isOptimizationParameter = false;
  duration.sensType = ParameterOutput::NO;
  // The first entry is the global final time and is left out of the count, so three entries give
  // "2 Stage duration parameters" and the others are numbered from 1. All three are equal, so only
  // the headings differ.
  integrator.durations = {duration, duration, duration};
  const std::string durationText = "  Duration parameter\n"
                                   "  Bounds: [-inf,inf]\n"
                                   "  Parameter type: duration\n"
                                   "  no sensitivity information collected\n"
                                   "  Value: 0\n";
  EXPECT_EQ(IntegratorStageOutputFormatter(integrator, 0).toString(),
            "2 Stage duration parameters:\n"
            "Global final time \n" +
                durationText + "Stage duration 1\n" + durationText + "Stage duration 2\n" +
                durationText + "0 Parameters:\n0 States:\n");
  // With no durations the count must stay at 0 and not drop below it, although one entry is
  // normally subtracted. The "Global final time" heading goes away too.
  integrator.durations.clear();
  EXPECT_EQ(IntegratorStageOutputFormatter(integrator, 0).toString(),
            "0 Stage duration parameters:\n0 Parameters:\n0 States:\n");
}

TEST(OptimizerStageOutputFormatter, NumbersNonlinearAndLinearConstraintsSeparately)
{
  OptimizerStageOutput optimizer;
  optimizer.objective.name = "J";
  // This type has no line of its own, so the objective's bounds follow its name directly.
  optimizer.objective.type = ConstraintOutput::MULTIPLE_SHOOTING;
  ConstraintOutput constraint;
  constraint.name = "g";
  constraint.type = ConstraintOutput::POINT;
  constraint.lowerBound = -1.0;
  constraint.upperBound = 2.0;
  optimizer.nonlinearConstraints = {constraint, constraint};
  optimizer.linearConstraints = {constraint};
  // Ten spaces: six from the start level, two for the "Constraint 1" heading and two more for its
  // contents. The same text serves both lists, whose numbering each starts at 1.
  const std::string item = "          Constraint g\n"
                           "          Point constraint\n"
                           "          Bounds: [-1,2]\n"
                           "          0 Grids:\n";
  EXPECT_EQ(OptimizerStageOutputFormatter(optimizer, 6).toString(),
            "      Objective:\n"
            "        Constraint J\n"
            "        Bounds: [-inf,inf]\n"
            "        0 Grids:\n"
            "      2 nonlinear constraints:\n"
            "        Constraint 1\n" +
                item + "        Constraint 2\n" + item + "      1       linear constraints\n" +
                "        Constraint 1\n" + item);
  // Empty constraint lists leave out their headings altogether, unlike parameters, states and
  // grids, which are reported with a count of 0.
  optimizer.nonlinearConstraints.clear();
  optimizer.linearConstraints.clear();
  EXPECT_EQ(OptimizerStageOutputFormatter(optimizer, 0).toString(),
            "Objective:\n  Constraint J\n  Bounds: [-inf,inf]\n  0 Grids:\n");
}

TEST(RecordFormatters, KeepTheirOwnCopyOfTheRecord)
{
  StateOutput state{"x", -4, {{0.0}, {1.0}}};
  StateOutputFormatter formatter(state, 2);
  // Changing the source after construction must not alter the output. A formatter that held only a
  // reference would print "changed" and an empty value list.
  state.name = "changed";
  state.grid.values.clear();
  EXPECT_EQ(formatter.toString(), "  State name: x\n"
                                  "  Eso index: -4\n"
                                  "  Grid: \n"
                                  "    Time points: (0.000000000000000e+00)\n"
                                  "    Values: (1.000000000000000e+00)\n"
                                  "\n");
  // A default-constructed formatter prints an empty record at level 0: labels stay, vectors show
  // as "()", and the closing blank line is still written.
  EXPECT_EQ(StateOutputFormatter().toString(),
            "State name: \nEso index: 0\nGrid: \n  Time points: ()\n  Values: ()\n\n");
}

} // namespace
