/*
 * Renders a stage record as indented text. The stage formatter writes headings and hands each
 * nested record to a formatter two blanks deeper, which does the same down to grids and
 * sensitivities. A child's text is inserted as it is, so parent and child must agree on who ends
 * the last line: after a child that leaves it open, endLine closes the line, and after one that
 * has closed it, endLine adds a blank line.
 */
#include "reporting/StageOutputFormatter.hpp"

#include "reporting/DoubleVectorMatrixFormatter.hpp"
#include "reporting/FieldFormatter.hpp"
#include "reporting/MapFormatter.hpp"

#include <cstddef>

namespace
{

// Gives the vector as one string, so that writeLine can put it on the same line as its label.
std::string vectorText(const std::vector<double>& values)
{
  return FieldFormatter<double>(values).toString();
}

} // namespace

void StageOutputFormatter::putDataIntoStream()
{
  if (!m_record.treatObjective) {
    // The note starts at the left margin, whatever the level of the stage.
    writeLine(0, "Stage objective is not taken into account for global objective!");
  }
  writeLine(m_level, "Eso:");
  writeChild(EsoOutputFormatter(m_record.eso, m_level + 2));
  // The Eso text stops after the type without a line end, so this call closes that line.
  endLine();
  // The section is left out when there is neither a full mapping nor a single name pair.
  if (m_record.mapping.fullStateMapping || !m_record.mapping.stateNameMapping.empty()) {
    writeLine(m_level, "Mapping:");
    writeChild(MappingOutputFormatter(m_record.mapping, m_level + 2));
    // The mapping text has already ended its last line, so this adds a blank line before the next
    // section.
    endLine();
  }
  writeLine(m_level, "Integrator data:");
  writeChild(IntegratorStageOutputFormatter(m_record.integrator, m_level + 2));
  endLine();
  writeLine(m_level, "Optimizer data:");
  writeChild(OptimizerStageOutputFormatter(m_record.optimizer, m_level + 2));
  endLine();
}

void EsoOutputFormatter::putDataIntoStream()
{
  writeLine(m_level, "Model: " + m_record.model);
  beginLine(m_level);
  printEsoType();
}

// Continues a line that the caller has begun and leaves it open. A type outside the cases prints
// the label alone.
void EsoOutputFormatter::printEsoType()
{
  m_stream << "Eso type :";
  switch (m_record.type) {
  case KELM:
    m_stream << "KELM";
    break;
  case KELM2:
    m_stream << "KELM2";
    break;
  case FMI:
    m_stream << "FMI";
    break;
  }
}

void MappingOutputFormatter::putDataIntoStream()
{
  // The flag wins over the names: with a full mapping, name pairs that the record also holds are
  // not listed.
  if (m_record.fullStateMapping) {
    writeLine(m_level, "Full state mapping");
  } else {
    writeLine(m_level, "State name mapping: ");
    printStateNameMapping();
  }
}

void MappingOutputFormatter::printStateNameMapping()
{
  writeChild(MapFormatter<std::string, std::string>(m_level + 2, m_record.stateNameMapping));
}

void IntegratorStageOutputFormatter::putDataIntoStream()
{
  // The first duration is the global final time; the count names the stage durations after it.
  const std::size_t durations = m_record.durations.size();
  // Without the test for 0 the unsigned subtraction would wrap to a huge count. Three durations
  // print a count of 2: entry 0 is the global final time, entries 1 and 2 are the stage durations.
  beginLine(m_level) << (durations == 0 ? 0 : durations - 1) << " Stage duration parameters:";
  endLine();
  for (std::size_t k = 0; k < durations; ++k) {
    if (k == 0) {
      writeLine(m_level, "Global final time ");
    } else {
      beginLine(m_level) << "Stage duration " << k;
      endLine();
    }
    writeChild(ParameterOutputFormatter(m_record.durations[k], m_level + 2));
  }
  beginLine(m_level) << m_record.parameters.size() << " Parameters:";
  endLine();
  // At level 4 the numbered headings are indented by 6 blanks and the parameter texts by 8. The
  // states below use the same steps.
  writeNumberedItems<ParameterOutputFormatter>(m_record.parameters, "Parameter ", m_level + 2,
                                               m_level + 4, false);
  beginLine(m_level) << m_record.states.size() << " States:";
  endLine();
  writeNumberedItems<StateOutputFormatter>(m_record.states, "State ", m_level + 2, m_level + 4,
                                           false);
}

void ParameterOutputFormatter::putDataIntoStream()
{
  beginLine(m_level);
  // An empty name is taken as the sign of a duration, here and again where the Lagrange multiplier
  // is printed.
  if (m_record.name.empty()) {
    m_stream << "Duration parameter";
  } else {
    m_stream << "Parameter name: " << m_record.name;
  }
  if (m_record.isOptimizationParameter) {
    m_stream << " (with sensitivity information)";
  }
  endLine();
  beginLine(m_level) << "Bounds: ";
  writeBounds(m_record.lowerBound, m_record.upperBound);
  endLine();
  printParameterType();
  printParameterSensitivityType();
  if (m_record.paramType != UserOutput::ParameterOutput::PROFILE) {
    beginLine(m_level) << "Value: " << m_record.value;
    endLine();
  }
  // At most one branch runs. An optimization parameter without grids or without a name prints its
  // own multiplier and no grids. One with both a name and grids falls through to the second test,
  // where its multipliers appear with the grids. A parameter that is not optimized also reaches
  // that test, so its grids are printed unless its sensitivity type is NO.
  if (m_record.isOptimizationParameter && (m_record.grids.empty() || m_record.name.empty())) {
    beginLine(m_level) << "Lagrange multiplier: " << m_record.lagrangeMultiplier;
    endLine();
  } else if (m_record.sensType != UserOutput::ParameterOutput::NO) {
    writeNumberedItems<ParameterGridOutputFormatter>(m_record.grids, "Grid ", m_level,
                                                     m_level + 2, false);
  }
}

void ParameterOutputFormatter::printParameterType()
{
  // Starting with an empty text keeps the pointer valid for a value that matches no case; the line
  // then shows the label alone.
  const char* text = "";
  switch (m_record.paramType) {
  case UserOutput::ParameterOutput::INITIAL:
    text = "initial value parameter";
    break;
  case UserOutput::ParameterOutput::TIME_INVARIANT:
    text = "time invariant control parameter";
    break;
  case UserOutput::ParameterOutput::PROFILE:
    text = "control parameter";
    break;
  case UserOutput::ParameterOutput::DURATION:
    text = "duration";
    break;
  }
  beginLine(m_level) << "Parameter type: " << text;
  endLine();
}

void ParameterOutputFormatter::printParameterSensitivityType()
{
  // A value that matches no case leaves the text empty, and the line then holds only its blanks.
  const char* text = "";
  switch (m_record.sensType) {
  case UserOutput::ParameterOutput::FULL:
    text = "all sensitivity information collected";
    break;
  case UserOutput::ParameterOutput::FRACTIONAL:
    text = "only mixed Lagrange derivatives and constraint derivatives collected";
    break;
  case UserOutput::ParameterOutput::NO:
    text = "no sensitivity information collected";
    break;
  }
  writeLine(m_level, text);
}

void ParameterGridOutputFormatter::putDataIntoStream()
{
  beginLine(m_level) << "number of intervals: " << m_record.numIntervals;
  endLine();
  writeLine(m_level, "Time points: " + vectorText(m_record.timePoints));
  writeLine(m_level, "Values: " + vectorText(m_record.values));
  // Only the multiplier line depends on there being values; the lines for time points and values
  // are written for empty vectors too.
  if (!m_record.lagrangeMultipliers.empty()) {
    writeLine(m_level, "Lagrange multiplier: " + vectorText(m_record.lagrangeMultipliers));
  }
  // The line stays open so that the note on a free duration can follow on it.
  beginLine(m_level) << "Duration " << m_record.duration;
  if (m_record.hasFreeDuration) {
    m_stream << " (with sensitivity information)";
  }
  endLine();
  printApproximationType();
  writeLine(m_level, "First order sensitivities:");
  // Heading and text share one indentation here, whereas the other numbered lists set the text two
  // blanks deeper. The number in the heading is the position in the list, counted from 1. An empty
  // list leaves just the title line above.
  writeNumberedItems<FirstSensitivityOutputFormatter>(
      m_record.firstSensitivities, "Sensitivities on interval ", m_level + 2, m_level + 2, false);
}

void ParameterGridOutputFormatter::printApproximationType()
{
  const char* text = "";
  switch (m_record.type) {
  case UserOutput::ParameterGridOutput::PIECEWISE_CONSTANT:
    text = "piecewise constant";
    break;
  case UserOutput::ParameterGridOutput::PIECEWISE_LINEAR:
    text = "piecewise linear";
    break;
  }
  beginLine(m_level) << "Approximation type: " << text;
  endLine();
}

// The row and column maps come before the matrix, so that a reader can tell which constraint and
// which parameter an entry belongs to.
void FirstSensitivityOutputFormatter::putDataIntoStream()
{
  writeLine(m_level, "RowMap :");
  writeChild(MapFormatter<std::string, int>(m_level + 2, m_record.mapConstrRows));
  writeLine(m_level, "ColMap :");
  writeChild(MapFormatter<int, int>(m_level + 2, m_record.mapParamsCols));
  writeLine(m_level, "Sensitivity matrix: ");
  writeChild(DoubleVectorMatrixFormatter(m_record.values, m_level + 2));
  endLine();
}

void StateOutputFormatter::putDataIntoStream()
{
  writeLine(m_level, "State name: " + m_record.name);
  beginLine(m_level) << "Eso index: " << m_record.esoIndex;
  endLine();
  writeLine(m_level, "Grid: ");
  writeChild(StateGridOutputFormatter(m_record.grid, m_level + 2));
  // The grid text ends its own last line, so this leaves a blank line after each state.
  endLine();
}

void StateGridOutputFormatter::putDataIntoStream()
{
  writeLine(m_level, "Time points: " + vectorText(m_record.timePoints));
  writeLine(m_level, "Values: " + vectorText(m_record.values));
}

void OptimizerStageOutputFormatter::putDataIntoStream()
{
  writeLine(m_level, "Objective:");
  writeChild(ConstraintOutputFormatter(m_record.objective, m_level + 2));
  // Only the count line needs the test, since writeNumberedItems writes nothing for an empty list.
  // The linear constraints below follow the same pattern, and both lists number their items from
  // 1.
  if (!m_record.nonlinearConstraints.empty()) {
    beginLine(m_level) << m_record.nonlinearConstraints.size() << " nonlinear constraints:";
    endLine();
  }
  writeNumberedItems<ConstraintOutputFormatter>(m_record.nonlinearConstraints, "Constraint ",
                                                m_level + 2, m_level + 4, false);
  if (!m_record.linearConstraints.empty()) {
    beginLine(m_level) << m_record.linearConstraints.size();
    beginLine(m_level) << " linear constraints";
    endLine();
  }
  writeNumberedItems<ConstraintOutputFormatter>(m_record.linearConstraints, "Constraint ",
                                                m_level + 2, m_level + 4, false);
}

// Used for the objective and for both constraint lists of the stage, so the objective, too, is
// introduced by the word "Constraint" and its name.
void ConstraintOutputFormatter::putDataIntoStream()
{
  writeLine(m_level, "Constraint " + m_record.name);
  printConstraintType();
  beginLine(m_level) << "Bounds: ";
  writeBounds(m_record.lowerBound, m_record.upperBound);
  endLine();
  beginLine(m_level) << m_record.grids.size() << " Grids:";
  endLine();
  // The final true asks for a line end after each grid. As the grid text has already ended its
  // last line, this shows as a blank line between grids and after the last one.
  writeNumberedItems<ConstraintGridOutputFormatter>(m_record.grids, "Grid ", m_level + 2,
                                                    m_level + 4, true);
}

// Multiple-shooting constraints, like values outside the enumeration, get no line.
void ConstraintOutputFormatter::printConstraintType()
{
  switch (m_record.type) {
  case UserOutput::ConstraintOutput::PATH:
    writeLine(m_level, "Path constraint");
    break;
  case UserOutput::ConstraintOutput::POINT:
    writeLine(m_level, "Point constraint");
    break;
  case UserOutput::ConstraintOutput::ENDPOINT:
    writeLine(m_level, "Endpoint constraint");
    break;
  default:
    break;
  }
}

// The multiplier line is written even when there are none, unlike in ParameterGridOutputFormatter,
// so each constraint grid takes up three labelled entries.
void ConstraintGridOutputFormatter::putDataIntoStream()
{
  writeLine(m_level, "Time points: " + vectorText(m_record.timePoints));
  writeLine(m_level, "Values: " + vectorText(m_record.values));
  writeLine(m_level, "Lagrange multipliers: " + vectorText(m_record.lagrangeMultiplier));
}
