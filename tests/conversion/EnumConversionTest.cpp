// Renumbering of the user enumerations into the numbering of the factory records.
#include <gtest/gtest.h>

#include "ConversionTestSupport.hpp"

using namespace ctest;

// Calls one conversion per row and compares the result with a literal factory number. The calls
// run while the table is built, so the loop only compares. EXPECT_EQ does not stop at a mismatch,
// and one run therefore reports every wrong row.
TEST(EnumConversion, UserValuesBecomeTheFactoryNumbering)
{
  const InputConverter c(ScriptedCreation().hooks());
  struct Row
  {
    // A plain int lets the results of different conversion methods share one column.
    int converted;
    int expected;
    const char* what;
  };
  // The expected numbers are written out because they do not follow from the user names:
  // TIME_INVARIANT becomes 4, while PROFILE becomes 1. Several user values may share a number: of
  // the four running modes only MULTIPLE_SHOOTING gives 1, and the four solver names listed here
  // all give 0. The casts to 7 and 9 lie outside the named values and pin the fallback, which is 1
  // in both cases: the number of piecewise constant and of fast sensitivities.
  const Row rows[] = {
      {c.convertApproximationType(ParameterGridInput::PIECEWISE_CONSTANT), 1, "piecewise constant"},
      {c.convertApproximationType(ParameterGridInput::PIECEWISE_LINEAR), 2, "piecewise linear"},
      {c.convertApproximationType(static_cast<ParameterGridInput::ApproximationType>(7)), 1, "unknown approximation"},
      {c.convertParamSensType(ParameterInput::FULL), 2, "full"},
      {c.convertParamSensType(ParameterInput::FRACTIONAL), 1, "fractional"},
      {c.convertParamSensType(ParameterInput::NO), 0, "no sensitivity"},
      {c.convertParamType(ParameterInput::INITIAL), 0, "initial"},
      {c.convertParamType(ParameterInput::TIME_INVARIANT), 4, "time invariant"},
      {c.convertParamType(ParameterInput::PROFILE), 1, "profile"},
      {c.convertParamType(ParameterInput::DURATION), 3, "duration"},
      {c.convertMappingType(UserInput::Input::MULTIPLE_SHOOTING), 1, "multiple shooting mapping"},
      {c.convertMappingType(UserInput::Input::SIMULATION), 0, "simulation mapping"},
      {c.convertMappingType(UserInput::Input::SINGLE_SHOOTING), 0, "single shooting mapping"},
      {c.convertMappingType(UserInput::Input::SENSITIVITY_INTEGRATION), 0, "sensitivity mapping"},
      {c.convertZoltSensitivityStrategy(UserInput::IntegratorInput::NO_SENSITIVITIES), 0, "no sensitivities"},
      {c.convertZoltSensitivityStrategy(UserInput::IntegratorInput::FAST_SENSITIVITIES), 1, "fast"},
      {c.convertZoltSensitivityStrategy(UserInput::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES), 2, "controlled"},
      {c.convertZoltSensitivityStrategy(static_cast<UserInput::IntegratorInput::ZoltSensitivityStrategy>(9)), 1,
       "unknown strategy"},
      {c.convertSolverType(UserInput::LinearSolverInput::MA28), 0, "MA28"},
      {c.convertSolverType(UserInput::LinearSolverInput::KLU), 0, "KLU"},
      {c.convertSolverType(UserInput::NonLinearSolverInput::NLEQ1S), 0, "NLEQ1S"},
      {c.convertSolverType(UserInput::NonLinearSolverInput::CMINPACK), 0, "CMINPACK"},
      {c.convertIntegrationOrder(UserInput::IntegratorInput::SECOND_REVERSE), 3, "second reverse"},
      {c.convertIntegratorType(UserInput::IntegratorInput::IDAS), 2, "IDAS"},
      {c.convertDaeInitializationType(UserInput::DaeInitializationInput::FMI), 3, "FMI initialization"},
      {c.convertConstraintType(ConstraintInput::MULTIPLE_SHOOTING), 3, "shooting constraint"},
      {c.convertOptimizerType(UserInput::OptimizerInput::SLSQP), 8, "SLSQP"},
      {c.convertAdaptiveStrategy(UserInput::AdaptationOptions::ADAPT_STRUCTURE), 3, "adapt structure"},
  };
  for (const Row& r : rows) {
    // A failure prints two bare integers, so the label is what tells the reader which row broke.
    EXPECT_EQ(r.converted, r.expected) << r.what;
  }
}

// Converts a whole settings structure, nested solver settings included, where the first test
// converts single values.
TEST(EnumConversion, DaeInitializationSettingsUseTheOnlySolversThereAre)
{
  UserInput::DaeInitializationInput user;
  user.type = UserInput::DaeInitializationInput::FULL;
  user.linSolver.type = UserInput::LinearSolverInput::MA28;
  user.nonLinSolver.type = UserInput::NonLinearSolverInput::NLEQ1S;
  // The two tolerances differ, 3e-7 here and 4e-5 below, so a conversion that mixed them up would
  // fail. They are compared exactly because they are copied without arithmetic.
  user.nonLinSolver.tolerance = 3e-7;
  user.maximumErrorTolerance = 4e-5;
  const FactoryInput::DaeInitializationInput converted =
      InputConverter(ScriptedCreation().hooks()).convertDaeInitializationInput(user);
  EXPECT_EQ(converted.type, 1);
  // MA28 and NLEQ1S both arrive as 0, the same number the table above expects for KLU and
  // CMINPACK.
  EXPECT_EQ(converted.linSolver.type, 0);
  EXPECT_EQ(converted.nonLinSolver.type, 0);
  EXPECT_EQ(converted.nonLinSolver.tolerance, 3e-7);
  EXPECT_EQ(converted.maximumErrorTolerance, 4e-5);
}
