/*
 * Writes the general part of the run report as indented lines and hands the nested records to
 * their own formatters. UserOutputFormatter sets the order: running mode, time bounds, integrator,
 * optimizer, then the stages. Each nested formatter is a temporary built from a part of the record
 * and an indentation level, and writeChild puts its text into the report. Enumerated values are
 * turned into text by switches, most of which start from an empty text, so that a value without a
 * name still gives a labelled line.
 */
#include "reporting/UserOutputFormatter.hpp"

#include "reporting/DoubleVectorMatrixFormatter.hpp"
#include "reporting/MapFormatter.hpp"
#include "reporting/StageOutputFormatter.hpp"

void UserOutputFormatter::putDataIntoStream()
{
  printRunningMode();
  // Bounds at or beyond 1e300 in magnitude count as absent. The line is left out only when both
  // are absent: with bounds 0 and 1e300 it is written, because 0 > -1e300, and then both bounds go
  // to writeBounds.
  if (m_record.totalEndTimeLowerBound > -1e300 || m_record.totalEndTimeUpperBound < 1e300) {
    beginLine(m_level) << "Total end time constraint: ";
    writeBounds(m_record.totalEndTimeLowerBound, m_record.totalEndTimeUpperBound);
    endLine();
  }
  writeLine(m_level, "Integrator information:");
  // Sections nest by adding 2 to the level: for a report at level 0 the heading is at 0 and the
  // integrator's lines are at 2.
  writeChild(IntegratorOutputFormatter(m_record.integratorOutput, m_level + 2));
  endLine();
  writeLine(m_level, "Optimizer information:");
  writeChild(OptimizerOutputFormatter(m_record.optimizerOutput, m_level + 2));
  endLine();
  // The count is written even for an empty list, which gives "0 Stages".
  beginLine(m_level) << m_record.stages.size() << " Stages";
  endLine();
  writeNumberedItems<StageOutputFormatter>(m_record.stages, "Stage ", m_level + 2, m_level + 4,
                                           true);
}

void UserOutputFormatter::printRunningMode()
{
  // Any other mode writes no line at all, unlike the type methods below, which still write their
  // label.
  switch (m_record.runningMode) {
  case UserOutput::Output::SIMULATION:
    writeLine(m_level, "Simulated problem");
    break;
  case UserOutput::Output::SINGLE_SHOOTING:
    writeLine(m_level, "Optimized problem using single shooting");
    break;
  default:
    break;
  }
}

void IntegratorOutputFormatter::putDataIntoStream()
{
  printIntegratorType();
  printIntegrationOrder();
}

void IntegratorOutputFormatter::printIntegratorType()
{
  // Stays empty for a value that no case matches; the line then ends after "Integrator: ". A new
  // enumerator needs a case here to show up by name.
  const char* name = "";
  switch (m_record.type) {
  case UserOutput::IntegratorOutput::ZOLT:
    name = "Zolt";
    break;
  case UserOutput::IntegratorOutput::LIMEX:
    name = "LIMEX";
    break;
  case UserOutput::IntegratorOutput::IDAS:
    name = "IDAS";
    break;
  }
  beginLine(m_level) << "Integrator: " << name;
  endLine();
}

void IntegratorOutputFormatter::printIntegrationOrder()
{
  const char* text = "";
  switch (m_record.order) {
  case UserOutput::IntegratorOutput::ZEROTH:
    text = "no sensitivities";
    break;
  case UserOutput::IntegratorOutput::FIRST_FORWARD:
    text = "first order forward";
    break;
  case UserOutput::IntegratorOutput::FIRST_REVERSE:
    text = "first order reverse";
    break;
  case UserOutput::IntegratorOutput::SECOND_REVERSE:
    text = "second order reverse";
    break;
  }
  beginLine(m_level) << "Order: " << text;
  endLine();
}

void OptimizerOutputFormatter::putDataIntoStream()
{
  printOptimizerType();
  printResultFlag();
  // The derivative values alone decide: with no values, the index map and the composite adjoints
  // are not reported either, even if they are filled.
  if (!m_record.secondOrder.values.empty()) {
    writeLine(m_level, "Second order output:");
    // Passed the same level, not level + 2: in a report at level 0 the optimizer is at 2, the
    // headings of the second order part are also at 2, and its map and matrices are at 4.
    writeChild(SecondOrderOutputFormatter(m_record.secondOrder, m_level));
    endLine();
  }
}

void OptimizerOutputFormatter::printOptimizerType()
{
  // FILTER_SQP and SENSITIVITY_INTEGRATION are reported without a name.
  const char* name = "";
  switch (m_record.type) {
  case UserOutput::OptimizerOutput::SNOPT:
    name = "SNOPT";
    break;
  case UserOutput::OptimizerOutput::IPOPT:
    name = "IPOPT";
    break;
  case UserOutput::OptimizerOutput::UNO_IPOPT:
    name = "UNO_IPOPT";
    break;
  case UserOutput::OptimizerOutput::UNO_FILTERSQP:
    name = "UNO_FILTERSQP";
    break;
  case UserOutput::OptimizerOutput::NPSOL:
    name = "NPSOL";
    break;
  case UserOutput::OptimizerOutput::KNITRO:
    name = "KNITRO";
    break;
  case UserOutput::OptimizerOutput::SLSQP:
    name = "SLSQP";
    break;
  default:
    break;
  }
  beginLine(m_level) << "Optimizer: " << name;
  endLine();
}

void OptimizerOutputFormatter::printResultFlag()
{
  // Holds the wording for each flag; a flag without a case leaves the result line with its label
  // only.
  const char* text = "";
  switch (m_record.resultFlag) {
  case UserOutput::OptimizerOutput::OK:
    text = "optimal solution found";
    break;
  case UserOutput::OptimizerOutput::TOO_MANY_ITERATIONS:
    text = "not optimal because of too many iterations";
    break;
  case UserOutput::OptimizerOutput::INFEASIBLE:
    text = "solution infeasible";
    break;
  case UserOutput::OptimizerOutput::WRONG_GRADIENTS:
    text = "wrong gradients";
    break;
  case UserOutput::OptimizerOutput::NOT_OPTIMAL:
    text = "solution not optimal";
    break;
  case UserOutput::OptimizerOutput::FAILED:
    text = "optimization failed";
    break;
  }
  beginLine(m_level) << "Optimization result: " << text;
  endLine();
}

void SecondOrderOutputFormatter::putDataIntoStream()
{
  writeLine(m_level, "Hessian indices map:");
  // MapFormatter takes the level first and the data second, the reverse of the matrix formatter
  // below.
  writeChild(MapFormatter<std::string, int>(m_level + 2, m_record.indicesHessian));
  endLine();
  writeLine(m_level, "Second order derivatives:");
  writeChild(DoubleVectorMatrixFormatter(m_record.values, m_level + 2));
  endLine();
  writeLine(m_level, "Composite adjoints:");
  writeChild(DoubleVectorMatrixFormatter(m_record.compositeAdjoints, m_level + 2));
  endLine();
}
