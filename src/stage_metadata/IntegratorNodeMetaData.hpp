#pragma once

#include <memory>
#include <vector>

#include "stage_metadata/IntegratorMultiStageMetaData.hpp"

// One stage of a multi-stage metadata whose stages are independent (stagesIndependent), seen as
// a problem of one stage: an integrator driven through it integrates that stage alone, as the
// forward sweep of the multi-stage metadata would, and leaves the stage's records in the
// multi-stage metadata. Several nodes of one multi-stage metadata may be integrated at the same
// time on different threads, each node on one thread (see IntegratorMultiStageMetaData::beginNodes).
// Forward sweeps only; the rest goes to the stage unchanged.
class IntegratorNodeMetaData : public virtual IntegratorMetaData
{
public:
  IntegratorNodeMetaData(IntegratorMultiStageMetaData& owner, unsigned stage);

  unsigned getStageIndex() const { return m_index; }

  // The stage switch of the multi-stage metadata, for this stage.
  void initializeForFirstIntegration() override;
  // As the multi-stage metadata: the stage's values, and its first record.
  void evaluateInitialValues(A& states, A& sensitivities) override;
  void setSensitivities(A const& sensitivities) override;
  void calculateSensitivitiesForward1stOrder(A const& sensitivities, A& rhs) override;
  // One stage; the parameters of all stages, as the multi-stage metadata counts them.
  unsigned getNumStages() const override;
  unsigned getNumSensitivityParameters() const override;
  void getSensitivityParameters(std::vector<std::shared_ptr<Parameter>>& out) const override;
  // Nothing is carried into an independent stage.
  void getCurrentSensitivities(std::vector<double>& out) const override;
  // The multi-stage metadata was reset before the sweep.
  void reset() override;

  std::vector<RuvoOutput::StageOutput> getOutput() override;
  void resetGolbalDurationParameter() override;
  void setStepStartTime(double t) override;
  double getStepStartTime() const override;
  void setStepEndTime(double t) override;
  double getStepEndTime() const override;
  void setStepCurrentTime(double t) override;
  double getStepCurrentTime() const override;
  double getStageCurrentTime() const override;
  double getIntegrationGridDuration() const override;
  void calculateRhsStates(A const& states, A& rhs) override;
  void calculateAdjointsReverse1stOrder(A const& states, A const& adjoints, A& rhsAdjoints,
                                        A& rhsLagrangeDers) override;
  void calculateRhsAdjoints(A const& adjoints, A& rhs) override;
  void calculateRhsStatesDtime(A& rhs) override;
  void setStates(A const& states) override;
  void storeInitialStates(A const& states) override;
  void setAdjointsAndLagrangeDerivatives(A const& adjoints, A const& lagrangeDers) override;
  void setInitialLagrangeDerivatives() override;
  void updateAdjoints() override;
  void initializeForNewIntegrationStep() override;
  void initializeForNewBackwardsIntegrationStep() override;
  void initializeForNextIntegration() override;
  void initializeForPreviousIntegrationBlock() override;
  void initializeMatrices() override;
  void initializeAtStageDuration() override;
  std::shared_ptr<CsCscMatrix> getMMatrix() const override;
  std::shared_ptr<CsTripletMatrix> getMMatrixCoo() const override;
  unsigned getNumCurrentSensitivityParameters() const override;
  unsigned getNumIntegrationIntervals() const override;
  ControlInterval getCurrentControlInterval() const override;
  void setAllInitialValuesFree() override;
  std::shared_ptr<GenericEso> getGenericEso() override;
  int getNumStateNonZeroes() override;
  double getStageDuration() const override;
  void setControlsToEso() override;
  std::shared_ptr<CsCscMatrix> getJacobianFup() override;
  std::shared_ptr<CsCscMatrix> getJacobianFstates() override;
  void getAdjoints(std::vector<double>& out) const override;
  void getLagrangeDers(std::vector<double>& out) const override;
  void foundRoot() override;
  void completedIntegratorStep(double t, A const& states) override;
  double getNextTimeEvent() const override;
  void activatePlotGrid() override;

private:
  IntegratorMultiStageMetaData& m_owner;
  unsigned m_index;
  std::shared_ptr<IntegratorSingleStageMetaData> m_stage;
  std::vector<double> m_sensitivityCopy;
};
