/*
 * Checks the plain-text reports: the legend of columns, the trajectory table and the overview of
 * optimization steps. Small builders assemble records from grids, parameters, states and stages.
 * The table is compared either as exact text or column by column after being split and read back
 * as numbers. Grid time points run from 0 to 1 and are stretched by the grid duration, and the
 * rows come from the time points of the states. The overview tests use history entries with decoy
 * values of 100, which must stay out of the objective.
 */
#include "reporting/FinalStatesFormatter.hpp"
#include "reporting/OptimizationOverviewFormatter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace UserOutput;

// Piecewise-constant grids in these tests take one value per interval, piecewise-linear ones take
// one per time point.
ParameterGridOutput makeGrid(ParameterGridOutput::ApproximationType type, double duration,
                             std::vector<double> timePoints, std::vector<double> values)
{
  ParameterGridOutput grid;
  grid.type = type;
  grid.duration = duration;
  // The count must be taken before timePoints is moved from on the next line. Three points 0, 0.5
  // and 1 give two intervals. At least one point is needed, since the unsigned subtraction would
  // wrap around for an empty list.
  grid.numIntervals = static_cast<unsigned>(timePoints.size() - 1);
  grid.timePoints = std::move(timePoints);
  grid.values = std::move(values);
  return grid;
}

// Sensitivity type and bounds keep their defaults. Without grids the parameter has just its single
// value.
ParameterOutput makeParameter(std::string name, ParameterOutput::ParameterType type, double value,
                              std::vector<ParameterGridOutput> grids = {})
{
  ParameterOutput parameter;
  parameter.name = std::move(name);
  parameter.paramType = type;
  parameter.value = value;
  parameter.grids = std::move(grids);
  return parameter;
}

StageOutput makeStage(std::vector<ParameterOutput> parameters, std::vector<StateOutput> states)
{
  StageOutput stage;
  stage.integrator.parameters = std::move(parameters);
  stage.integrator.states = std::move(states);
  return stage;
}

Output makeOutput(std::vector<StageOutput> stages)
{
  Output output;
  output.stages = std::move(stages);
  return output;
}

// A control on one piecewise-constant grid of duration 2, a time-invariant parameter, an initial
// value and two states on five time points.
Output makeControlledStage()
{
  // The grid of duration 2 puts its points at 0, 1 and 2, so the control changes from 3 to 4 in
  // the row at time 1, while rows at 0.5 and 1.5 fall between grid points.
  const std::vector<double> times{0.0, 0.5, 1.0, 1.5, 2.0};
  return makeOutput({makeStage(
      {makeParameter("u", ParameterOutput::PROFILE, 0.0,
                     {makeGrid(ParameterGridOutput::PIECEWISE_CONSTANT, 2.0, {0.0, 0.5, 1.0},
                               {3.0, 4.0})}),
       makeParameter("p", ParameterOutput::TIME_INVARIANT, 7.0),
       makeParameter("x0", ParameterOutput::INITIAL, 1.0)},
      {{"x1", 0, {times, {10.0, 11.0, 12.0, 13.0, 14.0}}},
       {"x2", 1, {times, {20.0, 21.0, 22.0, 23.0, 24.0}}}})});
}

std::vector<std::vector<std::string>> splitTable(const std::string& text)
{
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  // getline drops the line end, so the final newline of the text does not add an empty row, and an
  // empty text gives no rows.
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    // A tab at the very end of a line adds no further cell, so an empty last column would not be
    // counted.
    while (std::getline(cells, cell, '\t')) {
      fields.push_back(cell);
    }
    rows.push_back(fields);
  }
  return rows;
}

// Column `column` (0 is the time) of the trajectory table, read back as numbers.
std::vector<double> tableColumn(const Output& output, std::size_t column)
{
  std::vector<double> values;
  for (const auto& row : splitTable(FinalStatesFormatter(output).toString())) {
    // at throws when a row is too short for the column. strtod also understands "nan", but gives 0
    // for a cell that is no number.
    values.push_back(std::strtod(row.at(column).c_str(), nullptr));
  }
  return values;
}

TEST(StateNamesFormatter, NamesEveryColumnOfTheFirstStage)
{
  // Parameters come first in their given order, then the states, numbered from 2 because time is
  // column 1. A control with a grid also shows its kind and its number of intervals.
  EXPECT_EQ(StateNamesFormatter(makeControlledStage()).toString(),
            "1\tTIME\n"
            "2\tu\tCONTROL\tPiecewiseConstant\t2\n"
            "3\tp\tCONSTANT\n"
            "4\tx0\tINITIAL\n"
            "5\tx1\tSTATE\n"
            "6\tx2\tSTATE\n");
  // The four time points give three intervals, which is the number expected at the end of the
  // control's line although it has four values.
  Output linear = makeOutput({makeStage(
      {makeParameter("d", ParameterOutput::DURATION, 2.0),
       makeParameter("w", ParameterOutput::PROFILE, 0.0,
                     {makeGrid(ParameterGridOutput::PIECEWISE_LINEAR, 1.0, {0.0, 0.25, 0.5, 1.0},
                               {1.0, 2.0, 3.0, 4.0})})},
      {})});
  // Later stages are not described.
  linear.stages.push_back(makeStage({}, {{"late", 0, {{0.0}, {1.0}}}}));
  EXPECT_EQ(StateNamesFormatter(linear).toString(),
            "1\tTIME\n2\td\tDURATION\n3\tw\tCONTROL\tPiecewiseLinear\t3\n");
  // The time column is named even when there is no stage to describe.
  EXPECT_EQ(StateNamesFormatter(Output()).toString(), "1\tTIME\n");
}

TEST(FinalStatesFormatter, WritesOneRowPerTimePointInTheLegendsColumns)
{
  const Output output = makeControlledStage();
  // The control's second value applies from the row at time 1 onwards, as 0.5 times the duration
  // of 2 is 1. The constant parameter and the initial value are repeated in each row.
  EXPECT_EQ(FinalStatesFormatter(output).toString(),
            "0.000000000000e+00\t3.000000000000e+00\t7.000000000000e+00\t1.000000000000e+00\t"
            "1.000000000000e+01\t2.000000000000e+01\n"
            "5.000000000000e-01\t3.000000000000e+00\t7.000000000000e+00\t1.000000000000e+00\t"
            "1.100000000000e+01\t2.100000000000e+01\n"
            "1.000000000000e+00\t4.000000000000e+00\t7.000000000000e+00\t1.000000000000e+00\t"
            "1.200000000000e+01\t2.200000000000e+01\n"
            "1.500000000000e+00\t4.000000000000e+00\t7.000000000000e+00\t1.000000000000e+00\t"
            "1.300000000000e+01\t2.300000000000e+01\n"
            "2.000000000000e+00\t4.000000000000e+00\t7.000000000000e+00\t1.000000000000e+00\t"
            "1.400000000000e+01\t2.400000000000e+01\n");
  // Every column of the table has its line in the legend.
  const std::size_t legendLines = splitTable(StateNamesFormatter(output).toString()).size();
  // Compares the two formatters with each other: a column added to one and not the other would
  // shift the meaning of all columns after it.
  for (const auto& row : splitTable(FinalStatesFormatter(output).toString())) {
    EXPECT_EQ(row.size(), legendLines);
  }
  // Without stages the table is empty, while the legend still has its time line.
  EXPECT_EQ(FinalStatesFormatter(Output()).toString(), "");
}

TEST(FinalStatesFormatter, ProfileColumnHoldsTheLastGridValueAtOrBeforeEachRow)
{
  using Grid = ParameterGridOutput;
  // Grids follow one another in time. With durations 1 and 2 the second grid starts at 1 and its
  // middle point lies at 1 + 0.5 * 2 = 2, so the column changes to 3 at time 1 and to 4 at time 2.
  // The cases with 1e-11 and 1e-9 enclose the tolerance: the smaller gap counts as having reached
  // the grid point, the larger one does not.
  const struct
  {
    // Printed on failure, since all cases share one check.
    const char* what;
    std::vector<ParameterGridOutput> grids;
    std::vector<double> times;
    // The expected control values, one for each entry of times.
    std::vector<double> column;
  } cases[] = {
      {"piecewise constant, one grid",
       {makeGrid(Grid::PIECEWISE_CONSTANT, 2.0, {0.0, 0.5, 1.0}, {3.0, 4.0})},
       {0.0, 0.5, 1.0, 1.5, 2.0},
       {3.0, 3.0, 4.0, 4.0, 4.0}},
      {"piecewise constant, grids of durations 1 and 2",
       {makeGrid(Grid::PIECEWISE_CONSTANT, 1.0, {0.0, 0.5, 1.0}, {1.0, 2.0}),
        makeGrid(Grid::PIECEWISE_CONSTANT, 2.0, {0.0, 0.5, 1.0}, {3.0, 4.0})},
       {0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0},
       {1.0, 2.0, 3.0, 3.0, 4.0, 4.0, 4.0}},
      // The second grid's start value replaces the first grid's end value.
      {"piecewise linear, two grids",
       {makeGrid(Grid::PIECEWISE_LINEAR, 1.0, {0.0, 1.0}, {1.0, 9.0}),
        makeGrid(Grid::PIECEWISE_LINEAR, 1.0, {0.0, 1.0}, {2.0, 5.0})},
       {0.0, 0.5, 1.0, 1.5, 2.0},
       {1.0, 1.0, 2.0, 2.0, 5.0}},
      {"a row just short of a grid point reaches it",
       {makeGrid(Grid::PIECEWISE_CONSTANT, 1.0, {0.0, 0.5, 1.0}, {3.0, 4.0})},
       {0.0, 0.5 - 1e-11, 1.0},
       {3.0, 4.0, 4.0}},
      {"a row further before a grid point does not",
       {makeGrid(Grid::PIECEWISE_CONSTANT, 1.0, {0.0, 0.5, 1.0}, {3.0, 4.0})},
       {0.0, 0.5 - 1e-9, 1.0},
       {3.0, 3.0, 4.0}},
      // Rows at other times than the grid points: each shows the value at its own time.
      {"rows that skip grid points",
       {makeGrid(Grid::PIECEWISE_CONSTANT, 2.0, {0.0, 0.25, 0.5, 0.75, 1.0}, {1.0, 2.0, 3.0, 4.0})},
       {0.0, 1.0, 1.2, 2.0},
       {1.0, 3.0, 3.0, 4.0}},
      {"rows between and beyond grid points",
       {makeGrid(Grid::PIECEWISE_CONSTANT, 1.0, {0.0, 0.1, 0.2, 0.9, 1.0}, {1.0, 2.0, 3.0, 4.0})},
       {0.0, 0.05, 0.5, 0.95, 1.0},
       {1.0, 1.0, 3.0, 4.0, 4.0}},
      {"rows past the last grid point repeat the last value",
       {makeGrid(Grid::PIECEWISE_CONSTANT, 1.0, {0.0, 1.0}, {6.0})},
       {0.0, 0.5, 1.0, 1.25, 1.5},
       {6.0, 6.0, 6.0, 6.0, 6.0}},
  };
  for (const auto& c : cases) {
    // The state exists to supply the row times. Its constant value 1.0 needs the same length as
    // times, as missing entries would print as nan.
    const std::vector<double> ones(c.times.size(), 1.0);
    const Output output = makeOutput(
        {makeStage({makeParameter("u", ParameterOutput::PROFILE, 0.0, c.grids)},
                   {{"x", 0, {c.times, ones}}})});
    // Column 1 is the control, between the time and the state. Exact comparison works because
    // these short decimals survive printing with twelve digits and reading back.
    EXPECT_EQ(tableColumn(output, 1), c.column) << c.what;
  }
}

TEST(FinalStatesFormatter, StagesContinueOnOneTimeAxis)
{
  const StageOutput stage = makeStage({}, {{"x", 0, {{0.0, 0.5, 1.0}, {1.0, 2.0, 3.0}}}});
  // A stage without states writes no rows and does not move the time axis.
  const Output output = makeOutput({stage, makeStage({}, {}), stage});
  // The last stage is shifted by the end time 1.0 of the first, so time 1.0 appears twice: as the
  // end of one stage and the start of the next. The parentheses around the vector protect its
  // commas from the macro.
  EXPECT_EQ(tableColumn(output, 0), (std::vector<double>{0.0, 0.5, 1.0, 1.0, 1.5, 2.0}));
  EXPECT_EQ(tableColumn(output, 1), (std::vector<double>{1.0, 2.0, 3.0, 1.0, 2.0, 3.0}));
}

TEST(FinalStatesFormatter, MissingEntriesOfAShortColumnShowAsNan)
{
  // The second state has one value for two time points. The control has no grid, so its column
  // repeats the plain value 5.0.
  const Output output =
      makeOutput({makeStage({makeParameter("u", ParameterOutput::PROFILE, 5.0)},
                            {{"x", 0, {{0.0, 1.0}, {1.0, 2.0}}}, {"y", 1, {{0.0, 1.0}, {4.0}}}})});
  EXPECT_EQ(FinalStatesFormatter(output).toString(),
            "0.000000000000e+00\t5.000000000000e+00\t1.000000000000e+00\t4.000000000000e+00\n"
            "1.000000000000e+00\t5.000000000000e+00\t2.000000000000e+00\tnan\n");
}

// One history entry: its objective values are those of stages that count, with the value 100 in
// a stage that does not.
Output makeHistoryEntry(double solutionTime, OptimizerOutput::ResultFlag flag, double violation,
                        std::vector<double> objectives)
{
  Output entry;
  entry.solutionTime = solutionTime;
  entry.optimizerOutput.resultFlag = flag;
  entry.optimizerOutput.intermConstrVio = violation;
  for (const double objective : objectives) {
    StageOutput stage;
    // Two values per grid, of which the first is the objective. Taking the last one or summing
    // them would bring in the 100.
    stage.optimizer.objective.grids.push_back({{1.0, 2.0}, {objective, 100.0}, {}});
    entry.stages.push_back(stage);
  }
  // An empty list of objectives gives an entry without stages, which covers a row with zero
  // variables and a zero objective.
  if (!objectives.empty()) {
    StageOutput ignored;
    // Excluding a stage from the objective does not exclude its variables: the duration counts 1
    // and the control with two intervals 2, which gives the 3 shown in the overview.
    ignored.treatObjective = false;
    ignored.optimizer.objective.grids.push_back({{1.0}, {100.0}, {}});
    ParameterOutput duration = makeParameter("", ParameterOutput::DURATION, 1.0);
    ParameterOutput control = makeParameter(
        "u", ParameterOutput::PROFILE, 0.0,
        {makeGrid(ParameterGridOutput::PIECEWISE_CONSTANT, 1.0, {0.0, 0.5, 1.0}, {1.0, 2.0})});
    ignored.integrator.durations.push_back(duration);
    ignored.integrator.parameters.push_back(control);
    entry.stages.push_back(ignored);
  }
  return entry;
}

TEST(OptimizationOverviewFormatter, WritesOneRowPerHistoryEntry)
{
  Output output;
  // The accumulated time sums the entries: 1.23456789 + 2.5 = 3.73456789, then 3.735802457891
  // after the third. With eight digits these print as 3.7345679 and 3.7358025. The objective of
  // the first row is 1.5 + 2.0 = 3.5.
  output.solutionHistory = {
      makeHistoryEntry(1.23456789, OptimizerOutput::OK, 1e-9, {1.5, 2.0}),
      makeHistoryEntry(2.5, OptimizerOutput::NOT_OPTIMAL, 0.125, {}),
      makeHistoryEntry(0.001234567891, OptimizerOutput::FAILED, 0.0, {3.14159265358979})};
  // The precision of the objective (8) stays for the times of the later rows; a field that is
  // too long for its width is not cut.
  EXPECT_EQ(OptimizationOverviewFormatter(output).toString(),
            "step  CPU time  acc. CPU time      optimizer flag  dec. vars  obj. func. val.  "
            "interm. constr. vio.\n"
            "   0   1.23457        1.23457                  OK          3              3.5"
            "                 1e-09\n"
            "   1       2.5      3.7345679         NOT_OPTIMAL          0                0"
            "                 0.125\n"
            "   20.0012345679      3.7358025              FAILED          3        3.1415927"
            "                     0\n");
}

TEST(OptimizationOverviewFormatter, ARunWithoutHistoryIsItsOnlyRow)
{
  // With an empty history the record itself is reported as step 0, and its accumulated time equals
  // its own time.
  Output output = makeHistoryEntry(4.0, OptimizerOutput::INFEASIBLE, 0.5, {2.0});
  const std::string text = OptimizationOverviewFormatter(output).toString();
  // Cuts off the header line, which the test before this one already compares.
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "   0         4              4          INFEASIBLE          3                2"
            "                   0.5\n");
}

TEST(OptimizationOverviewFormatter, CountsDecisionVariablesOfFullParameters)
{
  using Grid = ParameterGridOutput;
  // Four time points make three intervals with three values, so a free grid contributes 3. The
  // copy differs from it in the isFixed flag alone.
  const Grid free = makeGrid(Grid::PIECEWISE_CONSTANT, 1.0, {0.0, 0.25, 0.5, 1.0}, {1, 2, 3});
  Grid fixed = free;
  fixed.isFixed = true;
  // Builds a parameter that varies just in sensitivity type and grids, the two things the count is
  // expected to depend on.
  const auto parameter = [](ParameterOutput::ParameterSensitivityType sens,
                            std::vector<Grid> grids) {
    ParameterOutput p = makeParameter("p", ParameterOutput::PROFILE, 0.0, std::move(grids));
    p.sensType = sens;
    p.isOptimizationParameter = false; // not consulted
    return p;
  };
  // A fully sensitive parameter counts 1 without grids, otherwise the sum over its grids that are
  // not fixed: free, fixed, free gives 3 + 0 + 3 = 6. The other sensitivity types count 0, with or
  // without grids.
  const struct
  {
    ParameterOutput parameter;
    unsigned count;
  } cases[] = {
      {parameter(ParameterOutput::FULL, {}), 1},
      {parameter(ParameterOutput::FULL, {free}), 3},
      {parameter(ParameterOutput::FULL, {fixed}), 0},
      {parameter(ParameterOutput::FULL, {free, fixed, free}), 6},
      {parameter(ParameterOutput::FRACTIONAL, {}), 0},
      {parameter(ParameterOutput::FRACTIONAL, {free}), 0},
      {parameter(ParameterOutput::NO, {free}), 0},
  };
  OptimizationOverviewFormatter formatter;
  std::vector<ParameterOutput> all;
  unsigned total = 0;
  for (const auto& c : cases) {
    // The function takes a list, so the single parameter is wrapped in a vector whose element type
    // is deduced.
    EXPECT_EQ(formatter.getNumDecVars(std::vector{c.parameter}), c.count);
    all.push_back(c.parameter);
    total += c.count;
  }
  // The counts must add up over a list: 1 + 3 + 0 + 6 and three zeros make 10.
  EXPECT_EQ(formatter.getNumDecVars(all), total);

  // Over stages: durations and parameters of every stage.
  Output output;
  output.stages.resize(2);
  // Durations and parameters are filled with different counts, so leaving out either list or
  // either stage changes the sum. The last parameter is fractional and adds 0.
  output.stages[0].integrator.durations = {cases[0].parameter};
  output.stages[0].integrator.parameters = {cases[1].parameter};
  output.stages[1].integrator.parameters = {cases[3].parameter, cases[5].parameter};
  EXPECT_EQ(formatter.getNumDecVars(output), 1u + 3u + 6u);
}

TEST(OptimizationOverviewFormatter, ObjectiveSumsTheFirstValueOfCountedStages)
{
  OptimizationOverviewFormatter formatter;
  // 1.5 + (-4.0) = -2.5. The entry also holds second values of 100 and an excluded stage with 100,
  // and any of them would show in the sum.
  Output output = makeHistoryEntry(0.0, OptimizerOutput::OK, 0.0, {1.5, -4.0});
  EXPECT_EQ(formatter.getObjValue(output), -2.5);
  // Stages without objective grid or value add nothing.
  output.stages.emplace_back();
  output.stages.emplace_back();
  // This stage has a grid without values, the one before it has no grid at all. Both must be
  // recognised before a first value is read.
  output.stages.back().optimizer.objective.grids.emplace_back();
  EXPECT_EQ(formatter.getObjValue(output), -2.5);
  // An empty sum is 0, not an error.
  EXPECT_EQ(formatter.getObjValue(Output()), 0.0);
}

TEST(OptimizationOverviewFormatter, NamesResultFlags)
{
  const char* names[] = {"OK",          "TOO_MANY_ITERATIONS", "INFEASIBLE", "WRONG_GRADIENTS",
                         "NOT_OPTIMAL", "FAILED"};
  OptimizationOverviewFormatter formatter;
  // The position of a name in the list is the numeric value of the flag, so the order must follow
  // the enumeration.
  for (int value = 0; value < 6; ++value) {
    EXPECT_EQ(formatter.convertOptInformFlag(static_cast<OptimizerOutput::ResultFlag>(value)),
              names[value]);
  }
  // A value outside the enumeration gives an empty name here and does not throw, unlike the JSON
  // document, which refuses such a flag.
  EXPECT_EQ(formatter.convertOptInformFlag(static_cast<OptimizerOutput::ResultFlag>(6)), "");
  EXPECT_EQ(formatter.convertOptInformFlag(static_cast<OptimizerOutput::ResultFlag>(-1)), "");
}

} // namespace
