/*
 * Supplies a throwing body for the operations of the integrator metadata interface, so a test fake
 * derives from it and overrides just those its scenario needs. A call to anything else arrives
 * here, and the override hands its own name to one shared helper that throws. No state is kept and
 * no argument is read, so calls may come in any order with the same result.
 */
#pragma once

#include <stdexcept>
#include <string>

#include "stage_metadata/IntegratorMetaData.hpp"

namespace stest
{

// Base of scripted metadata fakes: every operation a fake does not script throws, naming itself,
// so a test that reaches an unexpected operation fails loudly.
class ThrowingMetaData : public IntegratorMetaData
{
public:
  std::vector<RuvoOutput::StageOutput> getOutput() override { fail("getOutput"); }
  // The spelling has to match the base class exactly, since override makes the compiler reject a
  // name that the base does not declare. The string is not checked that way and must be changed by
  // hand along with the method.
  void resetGolbalDurationParameter() override { fail("resetGolbalDurationParameter"); }
  void setStepStartTime(double) override { fail("setStepStartTime"); }
  // No return statement is needed in the value-returning overrides, because fail never comes back
  // to them.
  double getStepStartTime() const override { fail("getStepStartTime"); }
  void setStepEndTime(double) override { fail("setStepEndTime"); }
  double getStepEndTime() const override { fail("getStepEndTime"); }
  unsigned getNumStages() const override { fail("getNumStages"); }
  void setStepCurrentTime(double) override { fail("setStepCurrentTime"); }
  double getStageCurrentTime() const override { fail("getStageCurrentTime"); }
  // A fake that scripts this must repeat the parameter types and constness exactly. A near match
  // without override would merely hide this version, and calls through the base class would still
  // throw.
  void calculateSensitivitiesForward1stOrder(A const&, A&) override
  {
    fail("calculateSensitivitiesForward1stOrder");
  }
  void calculateRhsStates(A const&, A&) override { fail("calculateRhsStates"); }
  void calculateAdjointsReverse1stOrder(A const&, A const&, A&, A&) override
  {
    fail("calculateAdjointsReverse1stOrder");
  }
  void calculateRhsAdjoints(A const&, A&) override { fail("calculateRhsAdjoints"); }
  void calculateRhsStatesDtime(A&) override { fail("calculateRhsStatesDtime"); }
  void setStates(A const&) override { fail("setStates"); }
  void storeInitialStates(A const&) override { fail("storeInitialStates"); }
  void setSensitivities(A const&) override { fail("setSensitivities"); }
  void setAdjointsAndLagrangeDerivatives(A const&, A const&) override
  {
    fail("setAdjointsAndLagrangeDerivatives");
  }
  void setInitialLagrangeDerivatives() override { fail("setInitialLagrangeDerivatives"); }
  void updateAdjoints() override { fail("updateAdjoints"); }
  void initializeForNewIntegrationStep() override { fail("initializeForNewIntegrationStep"); }
  void initializeForNewBackwardsIntegrationStep() override
  {
    fail("initializeForNewBackwardsIntegrationStep");
  }
  void initializeForNextIntegration() override { fail("initializeForNextIntegration"); }
  void initializeForPreviousIntegrationBlock() override { fail("initializeForPreviousIntegrationBlock"); }
  void initializeForFirstIntegration() override { fail("initializeForFirstIntegration"); }
  void initializeMatrices() override { fail("initializeMatrices"); }
  void initializeAtStageDuration() override { fail("initializeAtStageDuration"); }
  std::shared_ptr<CsCscMatrix> getMMatrix() const override { fail("getMMatrix"); }
  std::shared_ptr<CsTripletMatrix> getMMatrixCoo() const override { fail("getMMatrixCoo"); }
  void evaluateInitialValues(A&, A&) override { fail("evaluateInitialValues"); }
  unsigned getNumCurrentSensitivityParameters() const override { fail("getNumCurrentSensitivityParameters"); }
  void getSensitivityParameters(std::vector<std::shared_ptr<Parameter>>&) const override
  {
    fail("getSensitivityParameters");
  }
  unsigned getNumIntegrationIntervals() const override { fail("getNumIntegrationIntervals"); }
  void setAllInitialValuesFree() override { fail("setAllInitialValuesFree"); }
  int getNumStateNonZeroes() override { fail("getNumStateNonZeroes"); }
  double getStageDuration() const override { fail("getStageDuration"); }
  void setControlsToEso() override { fail("setControlsToEso"); }
  unsigned getNumSensitivityParameters() const override { fail("getNumSensitivityParameters"); }
  std::shared_ptr<CsCscMatrix> getJacobianFstates() override { fail("getJacobianFstates"); }
  void getCurrentSensitivities(std::vector<double>&) const override { fail("getCurrentSensitivities"); }
  void getAdjoints(std::vector<double>&) const override { fail("getAdjoints"); }
  void getLagrangeDers(std::vector<double>&) const override { fail("getLagrangeDers"); }
  void activatePlotGrid() override { fail("activatePlotGrid"); }

private:
  // Being static lets const and non-const overrides alike call it, and noreturn tells the compiler
  // that control ends here. Returning normally from it would be undefined behaviour, so each path
  // must throw.
  [[noreturn]] static void fail(const char* operation)
  {
    // An unscripted setStates call, for example, gives "unexpected IntegratorMetaData::setStates".
    // The exception keeps its own copy of the text, so the temporary string may die here.
    throw std::logic_error(std::string("unexpected IntegratorMetaData::") + operation);
  }
};

}  // namespace stest
