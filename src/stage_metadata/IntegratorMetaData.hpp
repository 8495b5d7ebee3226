#pragma once

#include <map>
#include <memory>
#include <vector>

#include "foundation/Array.hpp"
#include "foundation/CsCscMatrix.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "foundation/RuvoObject.hpp"
#include "records/RuvoOutput.hpp"
#include "stage_metadata/SavedOptDataStruct.hpp"

class GenericEso;
class GenericEso2ndOrder;
class Parameter;
struct Eso2ndOrderEvaluation;

// The stage interface that integrators drive: time bookkeeping of the integration grid,
// right-hand sides, Jacobians, mass matrix, sensitivities and adjoints, and the grid-point records.
//
// Times: "normalized" is the time within the current integration interval (0 .. 1); "stage time"
// is the absolute time since the stage start. State vectors hold the model's states in its state
// order; sensitivity vectors one block of states per active sensitivity parameter.
//
// The operations without a body here raise std::logic_error naming the operation, so that a
// metadata object used for something it does not implement fails loudly.
class IntegratorMetaData : public RuvoObject
{
public:
  using A = utils::Array<double>;
  using IntOptData = std::vector<std::map<unsigned, SavedOptDataStruct>>;

  ~IntegratorMetaData() override = default;

  virtual std::vector<RuvoOutput::StageOutput> getOutput();
  // Sets the stage's duration parameter to the sum of its integration-interval durations.
  virtual void resetGolbalDurationParameter();
  virtual void setStepStartTime(double t);
  virtual double getStepStartTime() const;
  virtual void setStepEndTime(double t);
  virtual double getStepEndTime() const;
  virtual unsigned getNumStages() const;
  virtual void setStepCurrentTime(double t);
  // Normalized time of the current step within its integration interval.
  virtual double getStepCurrentTime() const = 0;
  virtual double getStageCurrentTime() const;
  // Duration of the current integration interval.
  virtual double getIntegrationGridDuration() const = 0;
  virtual void calculateSensitivitiesForward1stOrder(A const& sensitivities, A& rhs);
  virtual void calculateRhsStates(A const& states, A& rhs);
  virtual void calculateAdjointsReverse1stOrder(A const& states, A const& adjoints, A& rhsAdjoints,
                                                A& rhsLagrangeDers);
  virtual void calculateRhsAdjoints(A const& adjoints, A& rhs);
  virtual void calculateRhsStatesDtime(A& rhs);
  virtual void setStates(A const& states);
  virtual void storeInitialStates(A const& states);
  virtual void setSensitivities(A const& sensitivities);
  virtual void setAdjointsAndLagrangeDerivatives(A const& adjoints, A const& lagrangeDers);
  virtual void setInitialLagrangeDerivatives();
  virtual void updateAdjoints();
  virtual void initializeForNewIntegrationStep();
  virtual void initializeForNewBackwardsIntegrationStep();
  virtual void initializeForNextIntegration();
  virtual void initializeForPreviousIntegrationBlock();
  virtual void initializeForFirstIntegration();
  virtual void initializeMatrices();
  virtual void initializeAtStageDuration();
  virtual std::shared_ptr<CsCscMatrix> getMMatrix() const;
  virtual std::shared_ptr<CsTripletMatrix> getMMatrixCoo() const;
  virtual void evaluateInitialValues(A& states, A& sensitivities);
  virtual unsigned getNumCurrentSensitivityParameters() const;
  virtual void getSensitivityParameters(std::vector<std::shared_ptr<Parameter>>& out) const;
  virtual unsigned getNumIntegrationIntervals() const;
  virtual void setAllInitialValuesFree();
  virtual std::shared_ptr<GenericEso> getGenericEso() = 0;
  virtual int getNumStateNonZeroes();
  virtual double getStageDuration() const;
  virtual void setControlsToEso();
  virtual unsigned getNumSensitivityParameters() const;
  // Jacobian of the residuals with respect to the controls, columns at the controls' model indices.
  virtual std::shared_ptr<CsCscMatrix> getJacobianFup() = 0;
  virtual std::shared_ptr<CsCscMatrix> getJacobianFstates();
  virtual void getCurrentSensitivities(std::vector<double>& out) const;
  virtual void getAdjoints(std::vector<double>& out) const;
  virtual void getLagrangeDers(std::vector<double>& out) const;
  // A deep copy of the records, one map per stage.
  virtual IntOptData getIntOptData() const;
  // Called at the start of every integration; nothing here.
  virtual void reset();
  // A root of a switching function was reported; nothing here.
  virtual void foundRoot();
  virtual void activatePlotGrid();
  // Fills the active-parameter lists of the records without integrating; nothing here.
  virtual void setIntOptData();

protected:
  IntOptData intOptData;
};

// Adds the operations of second-order adjoint integration. Derive from IntegratorMetaData
// virtually so that a class reaching it along two paths holds one base and one record container.
class IntegratorMetaData2ndOrder : public virtual IntegratorMetaData
{
public:
  ~IntegratorMetaData2ndOrder() override = default;

  virtual void calculateRhsLagrangeDers2ndOrder(A& adjoints, A& adjoints2ndOrder,
                                                Eso2ndOrderEvaluation& evaluation, A& rhs) = 0;
  virtual void calculateAdjointsReverse2ndOrder(A& states, A& sensitivities, A& adjoints,
                                                A& rhsAdjoints2ndOrder, A& rhsLagrangeDers2ndOrder) = 0;
  virtual std::shared_ptr<GenericEso2ndOrder> getGenericEso2ndOrder() const = 0;
};
