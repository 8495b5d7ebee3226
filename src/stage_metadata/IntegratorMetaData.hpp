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

// A grid output record as a new grid starts: piecewise constant (1), free duration.
inline RuvoOutput::ParameterGridOutput newParameterGridOutput()
{
  RuvoOutput::ParameterGridOutput grid;
  grid.approximationType = 1;
  grid.hasFreeDuration = true;
  return grid;
}

// An interval of a stage's control grid: its position (from 0), the number of intervals, and its
// start and end in stage time.
struct ControlInterval
{
  unsigned index = 0;
  unsigned count = 1;
  double start = 0.0;
  double end = 0.0;
};

// The stage interface that integrators drive: time bookkeeping of the integration grid,
// right-hand sides, Jacobians, mass matrix, sensitivities and adjoints, and the grid-point records.
//
// Times: "normalized" is the time within the current integration interval (0 .. 1); "stage time"
// is the absolute time since the stage start. State vectors hold the model's states in its state
// order; sensitivity vectors one block of states per active sensitivity parameter.
//
class IntegratorMetaData : public RuvoObject
{
public:
  using A = utils::Array<double>;
  using IntOptData = std::vector<std::map<unsigned, SavedOptDataStruct>>;

  ~IntegratorMetaData() override = default;

  virtual std::vector<RuvoOutput::StageOutput> getOutput() = 0;
  // Sets the stage's duration parameter to the sum of its integration-interval durations.
  virtual void resetGolbalDurationParameter() = 0;
  virtual void setStepStartTime(double t) = 0;
  virtual double getStepStartTime() const = 0;
  virtual void setStepEndTime(double t) = 0;
  virtual double getStepEndTime() const = 0;
  virtual unsigned getNumStages() const = 0;
  virtual void setStepCurrentTime(double t) = 0;
  // Normalized time of the current step within its integration interval.
  virtual double getStepCurrentTime() const = 0;
  virtual double getStageCurrentTime() const = 0;
  // Duration of the current integration interval.
  virtual double getIntegrationGridDuration() const = 0;
  virtual void calculateSensitivitiesForward1stOrder(A const& sensitivities, A& rhs) = 0;
  virtual void calculateRhsStates(A const& states, A& rhs) = 0;
  virtual void calculateAdjointsReverse1stOrder(A const& states, A const& adjoints, A& rhsAdjoints,
                                                A& rhsLagrangeDers) = 0;
  virtual void calculateRhsAdjoints(A const& adjoints, A& rhs) = 0;
  virtual void calculateRhsStatesDtime(A& rhs) = 0;
  virtual void setStates(A const& states) = 0;
  virtual void storeInitialStates(A const& states) = 0;
  virtual void setSensitivities(A const& sensitivities) = 0;
  virtual void setAdjointsAndLagrangeDerivatives(A const& adjoints, A const& lagrangeDers) = 0;

  // Backward sweeps by grid step, with Lagrange derivatives only where they can change. Positions
  // are places in the Lagrange-derivative vector (ascending). The defaults go through the full
  // vectors; the stage metadata answers for the parameters active in the current grid step, so
  // that a grid step costs nothing per parameter of the other grid steps.
  // The positions whose right-hand side may be nonzero in the current grid step: by default all.
  virtual void getActiveLagrangePositions(std::vector<unsigned>& positions);
  // calculateAdjointsReverse1stOrder with rhsActive[k] the right-hand side of positions[k].
  virtual void calculateAdjointsReverse1stOrderAt(A const& states, A const& adjoints, A& rhsAdjoints,
                                                  std::vector<unsigned> const& positions, A& rhsActive);
  // setAdjointsAndLagrangeDerivatives with the contribution values[k] at positions[k], zero elsewhere.
  virtual void setAdjointsAndLagrangeDerivativesAt(A const& adjoints, std::vector<unsigned> const& positions,
                                                   A const& values);

  // Gradients of the recorded constraint values by one backward sweep: besides the adjoints
  // weighted by the multipliers (column 0) the sweep carries one adjoint column per recorded value
  // after the start of the stage, which jumps by 1 at its value's grid point. Adjoint vectors then
  // hold getNumAdjointColumns() columns of states, Lagrange-derivative vectors as many blocks of
  // getNumSensitivityParameters() entries, and Lagrange positions address those blocks.
  // The number of recorded values whose gradients a sweep can deliver; 0: no such sweep.
  virtual unsigned getNumGradientFunctions() const;
  // Switches the columns on for the next backward sweep (or off, back to one column).
  virtual void setAdjointGradients(bool on);
  virtual unsigned getNumAdjointColumns() const;
  // After the sweep: the records' gradients from the columns' Lagrange derivatives; then one column.
  virtual void storeAdjointGradients();
  virtual void setInitialLagrangeDerivatives() = 0;
  virtual void updateAdjoints() = 0;
  virtual void initializeForNewIntegrationStep() = 0;
  virtual void initializeForNewBackwardsIntegrationStep() = 0;
  virtual void initializeForNextIntegration() = 0;
  virtual void initializeForPreviousIntegrationBlock() = 0;
  virtual void initializeForFirstIntegration() = 0;
  virtual void initializeMatrices() = 0;
  virtual void initializeAtStageDuration() = 0;
  virtual std::shared_ptr<CsCscMatrix> getMMatrix() const = 0;
  virtual std::shared_ptr<CsTripletMatrix> getMMatrixCoo() const = 0;
  virtual void evaluateInitialValues(A& states, A& sensitivities) = 0;
  virtual unsigned getNumCurrentSensitivityParameters() const = 0;
  virtual void getSensitivityParameters(std::vector<std::shared_ptr<Parameter>>& out) const = 0;
  virtual unsigned getNumIntegrationIntervals() const = 0;
  // The interval of the stage's control grid (the points of all its controls' grids) that holds
  // the current grid step; here the whole stage as one interval.
  virtual ControlInterval getCurrentControlInterval() const;
  virtual void setAllInitialValuesFree() = 0;
  virtual std::shared_ptr<GenericEso> getGenericEso() = 0;
  virtual int getNumStateNonZeroes() = 0;
  virtual double getStageDuration() const = 0;
  // Writes the controls at the current time into the model and sets its independent variable to
  // the stage time.
  virtual void setControlsToEso() = 0;
  virtual unsigned getNumSensitivityParameters() const = 0;
  // Jacobian of the residuals with respect to the controls, columns at the controls' model indices.
  virtual std::shared_ptr<CsCscMatrix> getJacobianFup() = 0;
  virtual std::shared_ptr<CsCscMatrix> getJacobianFstates() = 0;
  virtual void getCurrentSensitivities(std::vector<double>& out) const = 0;
  virtual void getAdjoints(std::vector<double>& out) const = 0;
  virtual void getLagrangeDers(std::vector<double>& out) const = 0;
  // A deep copy of the records, one map per stage.
  virtual IntOptData getIntOptData() const;
  // The records themselves, for readers that need no copy; they change with the next integration.
  const IntOptData& getIntOptDataView() const { return intOptData; }
  // Called at the start of every integration; nothing here.
  virtual void reset();
  // A root of a switching function was reported; nothing here.
  virtual void foundRoot();
  // An integrator step ended, accepted, at normalized time t with these states: the model is told
  // when it asks for it (GenericEso::needsCompletedIntegratorStep), and throws when it asks the
  // integration to stop. Nothing here.
  virtual void completedIntegratorStep(double t, A const& states);
  // The model's next time event (GenericEso::getNextTimeEvent) in the normalized time of the
  // current integration interval; +infinity when it announces none (also here).
  virtual double getNextTimeEvent() const;
  virtual void activatePlotGrid() = 0;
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
  // Whether a backward step may integrate the Lagrange derivatives of the columns active in it
  // alone (calculateAdjointsReverse2ndOrderAt): the first-order entries of the active positions,
  // then the same columns in each direction's row, all other entries staying. Off by default.
  virtual bool sweepsSecondOrderByPosition() const;
  // calculateAdjointsReverse2ndOrder for the Lagrange-derivative columns `positions` alone
  // (first-order positions, ascending): rhsLagrangeDers2ndOrder holds one row of positions.size()
  // entries per direction.
  virtual void calculateAdjointsReverse2ndOrderAt(A& states, A& sensitivities, A& adjoints, A& rhsAdjoints2ndOrder,
                                                  std::vector<unsigned> const& positions,
                                                  A& rhsLagrangeDers2ndOrder);

  // Stage-local backward sweeps. While on, the sweep of the current stage carries only the
  // directions whose second-order adjoints can be nonzero in it (getNumSweepDirections of them,
  // consecutive in the problem's parameter order) and only the Lagrange-derivative columns of the
  // current stage's own parameters (getNumSweepColumns): adjoint vectors hold nS first-order entries
  // and one block of nS per sweep direction, Lagrange-derivative vectors the columns' first-order
  // entries and one row of the columns per sweep direction. getAdjoints,
  // setAdjointsAndLagrangeDerivatives and both adjoint right-hand sides speak this layout while it is
  // on; getLagrangeDers keeps the problem-wide one, and switching it off after a sweep leaves
  // everything as a problem-wide sweep would have. Off by default; metadata whose problem-wide
  // layout is already local (a single stage) ignores it, and then both counts are all parameters.
  virtual void setStageLocalSweep(bool on);
  virtual unsigned getNumSweepDirections() const;
  virtual unsigned getNumSweepColumns() const;
  // getActiveParameterIndex(p, the model of getGenericEso2ndOrder()); stages answer from a table
  // of their model's parameters made once instead of searching the list.
  virtual int getActiveParameterPosition(Parameter const& p);
};

// Stage-local sweeps for the lifetime of the scope, also when it ends by an exception.
class StageLocalSweepScope
{
public:
  explicit StageLocalSweepScope(IntegratorMetaData2ndOrder& md) : m_md(md) { m_md.setStageLocalSweep(true); }
  ~StageLocalSweepScope() { m_md.setStageLocalSweep(false); }
  StageLocalSweepScope(StageLocalSweepScope const&) = delete;
  StageLocalSweepScope& operator=(StageLocalSweepScope const&) = delete;

private:
  IntegratorMetaData2ndOrder& m_md;
};
