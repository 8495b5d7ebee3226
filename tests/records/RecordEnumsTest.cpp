/*
 * Pins the integer representation of the record enumerations: the underlying type at compile time,
 * the values at run time. A table lists enumerators in order and one loop compares them with their
 * positions; a second test sends values through record copies and from input to output
 * enumerations. The parts support each other, since casting an input value to its output twin
 * keeps its meaning only while both enumerations number the same names alike.
 */
#include "records/UserInput.hpp"
#include "records/UserOutput.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace UI = UserInput;
namespace UO = UserOutput;

namespace
{

// True for exactly int; unsigned int or a smaller type fails. An unscoped enumeration without a
// fixed underlying type gets one chosen by the implementation, and its range of valid values can
// be narrower.
template <typename E> constexpr bool intBacked = std::is_same_v<std::underlying_type_t<E>, int>;

// Evaluated during compilation, so a single enumeration with another underlying type stops the
// build of this test. A new enumeration is covered by adding it as another operand.
static_assert(intBacked<EsoType> && intBacked<UI::Input::RunningMode> &&
              intBacked<UI::AdaptationInput::AdaptationType> &&
              intBacked<UI::ParameterGridInput::ApproximationType> &&
              intBacked<UI::ParameterInput::ParameterType> &&
              intBacked<UI::ParameterInput::ParameterSensitivityType> &&
              intBacked<UI::ConstraintInput::ConstraintType> && intBacked<UI::LinearSolverInput::SolverType> &&
              intBacked<UI::NonLinearSolverInput::SolverType> &&
              intBacked<UI::DaeInitializationInput::DaeInitializationType> &&
              intBacked<UI::IntegratorInput::IntegratorType> && intBacked<UI::IntegratorInput::IntegrationOrder> &&
              intBacked<UI::IntegratorInput::ZoltSensitivityStrategy> &&
              intBacked<UI::AdaptationOptions::AdaptiveStrategy> &&
              intBacked<UI::OptimizerInput::OptimizerType> && intBacked<UI::OptimizerInput::OptimizationMode> &&
              intBacked<UO::Output::RunningMode> && intBacked<UO::ParameterGridOutput::ApproximationType> &&
              intBacked<UO::ParameterOutput::ParameterType> &&
              intBacked<UO::ParameterOutput::ParameterSensitivityType> &&
              intBacked<UO::ConstraintOutput::ConstraintType> &&
              intBacked<UO::ConstraintGridOutput::ConstraintOutputType> &&
              intBacked<UO::IntegratorOutput::IntegratorType> && intBacked<UO::IntegratorOutput::IntegrationOrder> &&
              intBacked<UO::OptimizerOutput::OptimizerType> && intBacked<UO::OptimizerOutput::ResultFlag>);

// Each row: the enumerators of one enumeration in listed order; their values must be 0, 1, 2, ...
struct Row
{
  // Goes into the failure message with the position, because one assertion in the loop serves all
  // rows.
  const char *name;
  // Held as int so that enumerators of different types fit into one table; unscoped enumerators
  // convert without a cast.
  std::vector<int> values;
};

} // namespace

// Compares each listed enumerator with its index. An enumerator inserted between KELM and KELM2,
// for example, would push KELM2 to 2 while its place in the row is still 1, and the test would
// fail.
TEST(RecordEnums, ValuesAreConsecutiveFromZeroInListedOrder)
{
  // Input and output twins have separate rows with the same order of names, which together show
  // that equal numbers mean equal names. The rows are written by hand: an enumerator appended to a
  // declaration is not covered until it is listed here too.
  const std::vector<Row> rows = {
      {"EsoType", {KELM, KELM2, FMI}},
      {"input RunningMode",
       {UI::Input::SIMULATION, UI::Input::SINGLE_SHOOTING, UI::Input::MULTIPLE_SHOOTING,
        UI::Input::SENSITIVITY_INTEGRATION}},
      {"AdaptationType", {UI::AdaptationInput::WAVELET, UI::AdaptationInput::SWITCHING_FUNCTION}},
      {"input ApproximationType", {UI::ParameterGridInput::PIECEWISE_CONSTANT, UI::ParameterGridInput::PIECEWISE_LINEAR}},
      {"input ParameterType",
       {UI::ParameterInput::INITIAL, UI::ParameterInput::TIME_INVARIANT, UI::ParameterInput::PROFILE,
        UI::ParameterInput::DURATION}},
      {"input ParameterSensitivityType", {UI::ParameterInput::FULL, UI::ParameterInput::FRACTIONAL, UI::ParameterInput::NO}},
      {"input ConstraintType",
       {UI::ConstraintInput::PATH, UI::ConstraintInput::POINT, UI::ConstraintInput::ENDPOINT,
        UI::ConstraintInput::MULTIPLE_SHOOTING}},
      {"linear SolverType", {UI::LinearSolverInput::MA28, UI::LinearSolverInput::KLU}},
      {"nonlinear SolverType", {UI::NonLinearSolverInput::NLEQ1S, UI::NonLinearSolverInput::CMINPACK}},
      {"DaeInitializationType",
       {UI::DaeInitializationInput::NO, UI::DaeInitializationInput::FULL, UI::DaeInitializationInput::BLOCK,
        UI::DaeInitializationInput::FMI}},
      {"input IntegratorType", {UI::IntegratorInput::ZOLT, UI::IntegratorInput::LIMEX, UI::IntegratorInput::IDAS}},
      {"input IntegrationOrder",
       {UI::IntegratorInput::ZEROTH, UI::IntegratorInput::FIRST_FORWARD, UI::IntegratorInput::FIRST_REVERSE,
        UI::IntegratorInput::SECOND_REVERSE}},
      {"ZoltSensitivityStrategy",
       {UI::IntegratorInput::NO_SENSITIVITIES, UI::IntegratorInput::FAST_SENSITIVITIES,
        UI::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES}},
      {"AdaptiveStrategy",
       {UI::AdaptationOptions::NOADAPTATION, UI::AdaptationOptions::ADAPTATION,
        UI::AdaptationOptions::STRUCTURE_DETECTION, UI::AdaptationOptions::ADAPT_STRUCTURE}},
      {"input OptimizerType",
       {UI::OptimizerInput::SNOPT, UI::OptimizerInput::IPOPT, UI::OptimizerInput::UNO_IPOPT,
        UI::OptimizerInput::UNO_FILTERSQP, UI::OptimizerInput::NPSOL, UI::OptimizerInput::FILTER_SQP,
        UI::OptimizerInput::SENSITIVITY_INTEGRATION, UI::OptimizerInput::KNITRO, UI::OptimizerInput::SLSQP}},
      {"OptimizationMode", {UI::OptimizerInput::MINIMIZE, UI::OptimizerInput::MAXIMIZE}},
      {"output RunningMode",
       {UO::Output::SIMULATION, UO::Output::SINGLE_SHOOTING, UO::Output::MULTIPLE_SHOOTING,
        UO::Output::SENSITIVITY_INTEGRATION}},
      {"output ApproximationType",
       {UO::ParameterGridOutput::PIECEWISE_CONSTANT, UO::ParameterGridOutput::PIECEWISE_LINEAR}},
      {"output ParameterType",
       {UO::ParameterOutput::INITIAL, UO::ParameterOutput::TIME_INVARIANT, UO::ParameterOutput::PROFILE,
        UO::ParameterOutput::DURATION}},
      {"output ParameterSensitivityType", {UO::ParameterOutput::FULL, UO::ParameterOutput::FRACTIONAL, UO::ParameterOutput::NO}},
      {"output ConstraintType",
       {UO::ConstraintOutput::PATH, UO::ConstraintOutput::POINT, UO::ConstraintOutput::ENDPOINT,
        UO::ConstraintOutput::MULTIPLE_SHOOTING}},
      {"ConstraintOutputType",
       {UO::ConstraintGridOutput::UPPER_BOUND, UO::ConstraintGridOutput::LOWER_BOUND,
        UO::ConstraintGridOutput::INFEASIBLE, UO::ConstraintGridOutput::ACTIVE}},
      {"output IntegratorType", {UO::IntegratorOutput::ZOLT, UO::IntegratorOutput::LIMEX, UO::IntegratorOutput::IDAS}},
      {"output IntegrationOrder",
       {UO::IntegratorOutput::ZEROTH, UO::IntegratorOutput::FIRST_FORWARD, UO::IntegratorOutput::FIRST_REVERSE,
        UO::IntegratorOutput::SECOND_REVERSE}},
      {"output OptimizerType",
       {UO::OptimizerOutput::SNOPT, UO::OptimizerOutput::IPOPT, UO::OptimizerOutput::UNO_IPOPT,
        UO::OptimizerOutput::UNO_FILTERSQP, UO::OptimizerOutput::NPSOL, UO::OptimizerOutput::FILTER_SQP,
        UO::OptimizerOutput::SENSITIVITY_INTEGRATION, UO::OptimizerOutput::KNITRO, UO::OptimizerOutput::SLSQP}},
      {"ResultFlag",
       {UO::OptimizerOutput::OK, UO::OptimizerOutput::TOO_MANY_ITERATIONS, UO::OptimizerOutput::INFEASIBLE,
        UO::OptimizerOutput::WRONG_GRADIENTS, UO::OptimizerOutput::NOT_OPTIMAL, UO::OptimizerOutput::FAILED}},
  };
  for (const Row &row : rows) {
    // The index is the expected value, so the three entries of the EsoType row are compared with
    // 0, 1 and 2.
    for (std::size_t k = 0; k < row.values.size(); ++k) {
      EXPECT_EQ(row.values[k], static_cast<int>(k)) << row.name << " enumerator " << k;
    }
  }
}

TEST(RecordEnums, ValuesPassThroughRecordsAndIntoTheirOutputTwins)
{
  // KELM2 and values outside the enumerators are representable in a record field.
  UI::EsoInput eso("m", KELM2);
  // KELM2 is second in EsoType, hence 1. The extra construction sends the value through the copy
  // constructor.
  EXPECT_EQ(UI::EsoInput(eso).type, 1);
  UI::OptimizerInput opt;
  // 42 matches no enumerator. The cast is well defined for an enumeration whose underlying type is
  // fixed as int, and the copy must keep the number instead of replacing it with a default.
  opt.type = static_cast<UI::OptimizerInput::OptimizerType>(42);
  EXPECT_EQ(UI::OptimizerInput(opt).type, 42);

  // Twins convert by integer value.
  UO::Output out;
  // 0 to 3 covers the four running modes. The inner cast makes the number an input mode, the outer
  // one converts that to the output mode.
  for (int mode = 0; mode <= 3; ++mode) {
    out.runningMode = static_cast<UO::Output::RunningMode>(static_cast<UI::Input::RunningMode>(mode));
    EXPECT_EQ(out.runningMode, mode);
  }
  UO::OptimizerOutput optOut;
  // The cast is needed because the two enumerations do not convert to each other implicitly. SLSQP
  // is 8 and KNITRO is 7 in both lists, so each lands on its own name.
  optOut.type = static_cast<UO::OptimizerOutput::OptimizerType>(UI::OptimizerInput::SLSQP);
  EXPECT_EQ(optOut.type, UO::OptimizerOutput::SLSQP);
  optOut.type = static_cast<UO::OptimizerOutput::OptimizerType>(UI::OptimizerInput::KNITRO);
  EXPECT_EQ(optOut.type, UO::OptimizerOutput::KNITRO);
  UO::EsoOutput esoOut;
  // EsoType has no separate output twin, so the value is assigned without a cast.
  esoOut.type = eso.type;
  EXPECT_EQ(esoOut.type, KELM2);
}
