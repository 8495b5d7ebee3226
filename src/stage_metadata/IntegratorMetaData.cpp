#include "stage_metadata/IntegratorMetaData.hpp"

#include <stdexcept>
#include <string>

namespace
{
[[noreturn]] void notProvided(const char* operation)
{
  throw std::logic_error(std::string("IntegratorMetaData::") + operation +
                         " is not provided by this metadata");
}
} // namespace

std::vector<RuvoOutput::StageOutput> IntegratorMetaData::getOutput() { notProvided("getOutput"); }
void IntegratorMetaData::resetGolbalDurationParameter() { notProvided("resetGolbalDurationParameter"); }
void IntegratorMetaData::setStepStartTime(double) { notProvided("setStepStartTime"); }
double IntegratorMetaData::getStepStartTime() const { notProvided("getStepStartTime"); }
void IntegratorMetaData::setStepEndTime(double) { notProvided("setStepEndTime"); }
double IntegratorMetaData::getStepEndTime() const { notProvided("getStepEndTime"); }
unsigned IntegratorMetaData::getNumStages() const { notProvided("getNumStages"); }
void IntegratorMetaData::setStepCurrentTime(double) { notProvided("setStepCurrentTime"); }
double IntegratorMetaData::getStageCurrentTime() const { notProvided("getStageCurrentTime"); }
void IntegratorMetaData::calculateSensitivitiesForward1stOrder(A const&, A&)
{
  notProvided("calculateSensitivitiesForward1stOrder");
}
void IntegratorMetaData::calculateRhsStates(A const&, A&) { notProvided("calculateRhsStates"); }
void IntegratorMetaData::calculateAdjointsReverse1stOrder(A const&, A const&, A&, A&)
{
  notProvided("calculateAdjointsReverse1stOrder");
}
void IntegratorMetaData::calculateRhsAdjoints(A const&, A&) { notProvided("calculateRhsAdjoints"); }
void IntegratorMetaData::calculateRhsStatesDtime(A&) { notProvided("calculateRhsStatesDtime"); }
void IntegratorMetaData::setStates(A const&) { notProvided("setStates"); }
void IntegratorMetaData::storeInitialStates(A const&) { notProvided("storeInitialStates"); }
void IntegratorMetaData::setSensitivities(A const&) { notProvided("setSensitivities"); }
void IntegratorMetaData::setAdjointsAndLagrangeDerivatives(A const&, A const&)
{
  notProvided("setAdjointsAndLagrangeDerivatives");
}
void IntegratorMetaData::setInitialLagrangeDerivatives() { notProvided("setInitialLagrangeDerivatives"); }
void IntegratorMetaData::updateAdjoints() { notProvided("updateAdjoints"); }
void IntegratorMetaData::initializeForNewIntegrationStep() { notProvided("initializeForNewIntegrationStep"); }
void IntegratorMetaData::initializeForNewBackwardsIntegrationStep()
{
  notProvided("initializeForNewBackwardsIntegrationStep");
}
void IntegratorMetaData::initializeForNextIntegration() { notProvided("initializeForNextIntegration"); }
void IntegratorMetaData::initializeForPreviousIntegrationBlock()
{
  notProvided("initializeForPreviousIntegrationBlock");
}
void IntegratorMetaData::initializeForFirstIntegration() { notProvided("initializeForFirstIntegration"); }
void IntegratorMetaData::initializeMatrices() { notProvided("initializeMatrices"); }
void IntegratorMetaData::initializeAtStageDuration() { notProvided("initializeAtStageDuration"); }
std::shared_ptr<CsCscMatrix> IntegratorMetaData::getMMatrix() const { notProvided("getMMatrix"); }
std::shared_ptr<CsTripletMatrix> IntegratorMetaData::getMMatrixCoo() const { notProvided("getMMatrixCoo"); }
void IntegratorMetaData::evaluateInitialValues(A&, A&) { notProvided("evaluateInitialValues"); }
unsigned IntegratorMetaData::getNumCurrentSensitivityParameters() const
{
  notProvided("getNumCurrentSensitivityParameters");
}
void IntegratorMetaData::getSensitivityParameters(std::vector<std::shared_ptr<Parameter>>&) const
{
  notProvided("getSensitivityParameters");
}
unsigned IntegratorMetaData::getNumIntegrationIntervals() const { notProvided("getNumIntegrationIntervals"); }
void IntegratorMetaData::setAllInitialValuesFree() { notProvided("setAllInitialValuesFree"); }
int IntegratorMetaData::getNumStateNonZeroes() { notProvided("getNumStateNonZeroes"); }
double IntegratorMetaData::getStageDuration() const { notProvided("getStageDuration"); }
void IntegratorMetaData::setControlsToEso() { notProvided("setControlsToEso"); }
unsigned IntegratorMetaData::getNumSensitivityParameters() const { notProvided("getNumSensitivityParameters"); }
std::shared_ptr<CsCscMatrix> IntegratorMetaData::getJacobianFstates() { notProvided("getJacobianFstates"); }
void IntegratorMetaData::getCurrentSensitivities(std::vector<double>&) const
{
  notProvided("getCurrentSensitivities");
}
void IntegratorMetaData::getAdjoints(std::vector<double>&) const { notProvided("getAdjoints"); }
void IntegratorMetaData::getLagrangeDers(std::vector<double>&) const { notProvided("getLagrangeDers"); }
IntegratorMetaData::IntOptData IntegratorMetaData::getIntOptData() const { return intOptData; }
void IntegratorMetaData::reset() {}
void IntegratorMetaData::foundRoot() {}
void IntegratorMetaData::activatePlotGrid() { notProvided("activatePlotGrid"); }
void IntegratorMetaData::setIntOptData() {}
