#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "stage_metadata/ActiveParameterList.hpp"
#include "parameterization/Control.hpp"
#include "parameterization/Parameter.hpp"
#include "stage_metadata/IntegrationObserver.hpp"
#include "stage_metadata/IntegratorMetaData.hpp"

// The metadata of one stage: the model, copies of the stage's controls, one initial-value
// parameter per differential state, the interval durations, the Jacobian structures split into
// state and control columns, the mass matrix, the parameter lists, the grids and the records.
class IntegratorSingleStageMetaData : public virtual IntegratorMetaData
{
public:
  typedef std::shared_ptr<IntegratorSingleStageMetaData> Ptr;

  // stageGrid holds normalized stage times (0 .. 1). Throws MetaDataException when the model has
  // a different number of equations and states, or a given initial value is no differential state.
  IntegratorSingleStageMetaData(std::shared_ptr<GenericEso> const& eso, std::vector<Control> const& controls,
                                std::vector<InitialValueParameter::Ptr> const& initials,
                                DurationParameter::Ptr const& duration, std::vector<double> const& stageGrid);
  IntegratorSingleStageMetaData();
  ~IntegratorSingleStageMetaData() override;
  IntegratorSingleStageMetaData(IntegratorSingleStageMetaData const&) = delete;
  IntegratorSingleStageMetaData& operator=(IntegratorSingleStageMetaData const&) = delete;

  // Grids (stage times unless stated).
  virtual void createGlobalGrid();
  virtual void defineDecisionVariables(std::vector<Parameter::Ptr>& out);
  virtual void defineSensParameters(std::vector<Parameter::Ptr>& out);
  // out[r * b + p] = currentSensitivities[indices[r] + p * n], b active parameters, n equations.
  virtual void getConstraintSensitivities(std::vector<unsigned> const& indices, utils::Array<double>& out) const;
  virtual std::vector<RuvoOutput::ParameterOutput> getDurationOutput();
  virtual RuvoOutput::IntegratorStageOutput getStageOutput();

  void setStepStartTime(double t) override;
  void setStepEndTime(double t) override;
  unsigned getNumStages() const override;
  unsigned getNumSensitivityParameters() const override;
  void calculateSensitivitiesForward1stOrder(A const& sensitivities, A& rhs) override;
  void calculateRhsStates(A const& states, A& rhs) override;
  void calculateRhsStatesDtime(A& rhs) override;
  void setStates(A const& states) override;
  void storeInitialStates(A const& states) override;
  void setSensitivities(A const& sensitivities) override;
  void initializeForNewIntegrationStep() override;
  void initializeForNextIntegration() override;
  void initializeForFirstIntegration() override;
  void initializeMatrices() override;
  double getStepStartTime() const override;
  double getStepEndTime() const override;
  std::shared_ptr<CsCscMatrix> getMMatrix() const override;
  std::shared_ptr<CsTripletMatrix> getMMatrixCoo() const override;
  void evaluateInitialValues(A& states, A& sensitivities) override;
  void setStepCurrentTime(double t) override;
  unsigned getNumCurrentSensitivityParameters() const override;
  unsigned getNumIntegrationIntervals() const override;
  ControlInterval getCurrentControlInterval() const override;
  void setAllInitialValuesFree() override;
  std::shared_ptr<GenericEso> getGenericEso() override;
  int getNumStateNonZeroes() override;
  double getStageDuration() const override;
  void setControlsToEso() override;
  // Clears the adjoints and Lagrange derivatives.
  void reset() override;
  void resetGolbalDurationParameter() override;
  std::shared_ptr<CsCscMatrix> getJacobianFup() override;
  virtual std::shared_ptr<CsCscMatrix> getJacobianFupReduced();
  std::shared_ptr<CsCscMatrix> getJacobianFstates() override;
  double getStepCurrentTime() const override;
  double getIntegrationGridDuration() const override;
  virtual void setGlobalDuration(double const& value);
  virtual void sortControlParameters();
  virtual std::vector<Control>& getControls();
  virtual void getDecisionVariables(std::vector<Parameter::Ptr>& out) const;
  void getSensitivityParameters(std::vector<Parameter::Ptr>& out) const override;
  // Registers a point constraint at normalized stage time `time`; returns its time index.
  virtual unsigned addNonlinearConstraint(unsigned esoIndex, unsigned position, double time,
                                          double lagrangeMultiplier);
  void getCurrentSensitivities(std::vector<double>& out) const override;
  void getAdjoints(std::vector<double>& out) const override;
  void getLagrangeDers(std::vector<double>& out) const override;
  virtual unsigned getNumDecisionVariables() const;
  virtual void getDurationParameters(std::vector<DurationParameter::Ptr>& out) const;
  virtual DurationParameter::Ptr getGlobalDurationParameter() const;
  virtual void getInitialValueParameter(std::vector<InitialValueParameter::Ptr>& out) const;
  // Initial values carried over from the previous stage; user-given initial values are kept. The
  // values go into the model now and again at the start of every first integration of the stage.
  virtual void setMappingValues(utils::Array<double> const& values, std::vector<int> const& esoIndices);
  double getStageCurrentTime() const override;
  virtual double getStageCurrentTimeScaled() const;
  // Absolute time of the stage start (the durations of the earlier stages): the model's
  // independent variable is this plus the stage time.
  void setStageStartTime(double t) { stageStartTime = t; }
  double getStageStartTime() const { return stageStartTime; }
  void completedIntegratorStep(double t, A const& states) override;
  double getNextTimeEvent() const override;
  std::vector<RuvoOutput::StageOutput> getOutput() override;
  // The trajectories on the stage's grid, at the grid points the last integration of the stage
  // reached: all of them after a complete integration, none before the first.
  virtual std::vector<RuvoOutput::StateOutput> getStateOutputVector();
  virtual std::vector<RuvoOutput::StateGridOutput> getAdjointOutputVector();
  virtual std::vector<double> getStateTrajectory(unsigned i);
  virtual std::vector<double> getAdjointTrajectory(unsigned i);
  virtual unsigned getTimeIndex() const;
  virtual void clearActiveParameters();
  virtual void reactivateParameters();
  // Flips the condition whose switching function is at its root and rebuilds the structures.
  void foundRoot() override;
  void activatePlotGrid() override;
  virtual void setPlotGrid(unsigned resolution, std::vector<double> const& explicitPoints);
  void setIntOptData() override;

  // Reverse sweep: multipliers, adjoint and Lagrange-derivative right-hand sides, stepping back.
  // Copies multipliers[constraintPositions[i]] into every record (positions past the end are kept).
  virtual void setLagrangeMultipliers(utils::Array<double> const& multipliers);
  void initializeAtStageDuration() override;
  void updateAdjoints() override;
  // rhs = T * (dF/dx)^T adjoints.
  void calculateRhsAdjoints(A const& adjoints, A& rhs) override;
  void calculateAdjointsReverse1stOrder(A const& states, A const& adjoints, A& rhsAdjoints,
                                        A& rhsLagrangeDers) override;
  void setAdjointsAndLagrangeDerivatives(A const& adjoints, A const& lagrangeDers) override;
  void setAdjointsAndLagrangeDerivativesNoObserver(A const& adjoints, A const& lagrangeDers);
  // The active parameters of the controls and the durations of the current grid step, by their
  // parameter index: every other parameter's Lagrange-derivative right-hand side is 0 there.
  void getActiveLagrangePositions(std::vector<unsigned>& positions) override;
  void calculateAdjointsReverse1stOrderAt(A const& states, A const& adjoints, A& rhsAdjoints,
                                          std::vector<unsigned> const& positions, A& rhsActive) override;
  void setAdjointsAndLagrangeDerivativesAt(A const& adjoints, std::vector<unsigned> const& positions,
                                           A const& values) override;
  void setAdjointsAndLagrangeDerivativesAtNoObserver(A const& adjoints, std::vector<unsigned> const& positions,
                                                     A const& values);
  // One column per value of every record after time index 0 (the start keeps the gradients the
  // forward sweep recorded from the initial sensitivities).
  unsigned getNumGradientFunctions() const override;
  void setAdjointGradients(bool on) override;
  unsigned getNumAdjointColumns() const override;
  void storeAdjointGradients() override;
  void initializeForNewBackwardsIntegrationStep() override;
  void updateControlParameterBackwardsIntegration();
  void initializeForPreviousIntegrationBlock() override;
  void updateDurationParameterBackwardsIntegration();
  void setInitialLagrangeDerivatives() override;

  // Grid construction (Algorithms of the grids).
  void createGridDurationVector();
  void createIntegrationGrids();
  // Appends the interval end times to finalTimes; the caller empties it first.
  void createFinalTimeVector();
  // globalGrid / stage duration, first element exactly 0 and last exactly 1.
  std::vector<double> getStageGridScaled() const;

  // Parameter lists.
  void assignParameterIndices();
  void addNewParameterToParameterWithSensitivityVector(Parameter::Ptr const& p);
  void removeParameterFromParameterWithSensitivityVector(Parameter::Ptr const& p);
  void updateDurationParameter();

  // Jacobian and mass-matrix structures; the triplet's values are the model's entry numbers.
  std::shared_ptr<CsTripletMatrix> createJacobianInTriplet();
  void createJacobianFstates(std::shared_ptr<CsTripletMatrix> const& J);
  void createJacobianFup(std::shared_ptr<CsTripletMatrix> const& J);
  void createMassMatrix();

  // Recording at the current grid point.
  void updateControlParameter();
  void setNonlinearConstraints();
  void setNonlinearConstraintsGradients();

  // Read access for the integrators' and tests' checks of the sweep state.
  std::vector<double> const& getGlobalGrid() const { return globalGrid; }
  std::vector<std::vector<double>> const& getIntegrationGrids() const { return integrationGrids; }
  std::vector<double> const& getFinalTimes() const { return finalTimes; }
  std::vector<double> const& getPlotGrid() const { return plotGrid; }
  std::shared_ptr<IntegrationObserver> getObserver() const { return observer; }

protected:
  // Stage-time distance within which grid points, interval ends and switching points are merged.
  static constexpr double kGridTolerance = 1e-10;

  void markJacobiansOutdated();
  void fillActiveIndices(SavedOptDataStruct& record) const;
  // The parameter of the active list with the given index, or null.
  Parameter::Ptr findCurrentSensitivityParameter(int index) const;
  // Points the model at the states as the forward right-hand side saw them and fills the adjoint
  // right-hand side of every column that lambda holds; returns the number of columns.
  std::size_t calculateRhsAdjointColumns(A const& states, A const& lambda, A& rhsAdjoints);
  // The observer records the first-order adjoints at the current time index.
  void notifyObserverOfAdjoints(A const& lambda);

  double stepStartTime = 0.0;
  double stepEndTime = 0.0;
  double stepCurrentTime = 0.0;
  double integrationGridDuration = 0.0;
  double intervalStartTime = 0.0;
  double stageStartTime = 0.0;
  std::shared_ptr<GenericEso> genericEso;
  std::shared_ptr<CsCscMatrix> mMatrix;
  std::shared_ptr<CsTripletMatrix> mMatrixCoo;
  std::vector<Control> controls;
  std::vector<InitialValueParameter::Ptr> initialValueParameters;
  std::shared_ptr<CsCscMatrix> jacobianFup;
  std::shared_ptr<CsCscMatrix> jacobianFupReduced;
  std::shared_ptr<CsCscMatrix> jacobianFstates;
  utils::Array<double> controlDerivatives{1u, 0.0};
  utils::Array<double> rhsStatesDtime{1u, 0.0};
  bool jacobianFstatesOutdated = true;
  bool jacobianFupOutdated = true;
  bool jacobianFupReducedOutdated = true;
  std::vector<int> fupEntryIndices;
  std::vector<int> fstatesEntryIndices;
  std::vector<double> currentSensitivities;
  std::vector<double> adjoints;
  std::vector<double> lagrangeDers;
  std::vector<Parameter::Ptr> sensitivityParameters;
  ActiveParameterList currentSensitivityParameters;
  std::vector<Parameter::Ptr> decisionVariables;
  DurationParameter::Ptr globalDurationParameter;
  std::vector<DurationParameter::Ptr> durationParameters;
  std::vector<double> stageGrid;
  std::vector<double> globalGrid;
  unsigned timeIndex = 0;
  std::vector<double> finalTimes;
  std::vector<std::vector<double>> integrationGrids;
  unsigned integrationIntervalIndex = 0;
  int stepIndex = 0;
  std::shared_ptr<IntegrationObserver> observer;
  // Grid points the current integration of the stage has recorded states at; 0 before the first.
  unsigned pointsReached = 0;
  bool plotGridActive = false;
  std::vector<double> plotGrid;

private:
  // When the state and the control Jacobian are both outdated and the right-hand side about to
  // be formed needs both: one evaluation of the model's whole Jacobian refreshes them (and counts
  // as one evaluation of each). The model would otherwise evaluate the whole Jacobian once for
  // each part.
  void refreshStateAndControlJacobians();

  // For every stored entry of jacobianFupReduced, the model entry number it holds.
  std::vector<int> m_fupReducedEntryIndices;
  // Values of the model's whole Jacobian, in its entry order.
  std::vector<double> m_wholeJacobian;
  // Work space of the evaluations, sized with the structures (no allocation per call).
  std::vector<double> m_zeroDerivatives;
  std::vector<double> m_sensitivityCopy;
  std::vector<int> m_controlIndices;
  std::vector<double> m_controlValues;
  static constexpr std::uint64_t kNoSweepVersion = ~std::uint64_t{0};
  // Per control, the parameter that holds its value while its profile is constant in time (null:
  // the control evaluates it), made at the sweep state m_controlSourcesVersion.
  std::vector<Parameter const*> m_controlSources;
  // The same for a source that keeps its value in place (a plain control parameter): the address
  // of that value, read without a call.
  std::vector<double const*> m_controlValueAddresses;
  std::uint64_t m_controlSourcesVersion = kNoSweepVersion;
  // Counts the changes of the sweep state that the reverse terms depend on: the active list, the
  // parameter indices, and the controls' active parameters and their sensitivity activity.
  std::uint64_t m_sweepVersion = 0;
  // The reverse right-hand side's terms for the positions of the last call, made again when the
  // positions, the sweep state or the number of adjoint columns change: the parameter of each
  // position, and for a control parameter whose profile is constant in time its model column and
  // du/dp (0 while it is not sensitivity-active).
  struct ReverseTerm
  {
    enum Kind : int
    {
      NONE,
      CONSTANT_CONTROL,
      CONTROL,
      OTHER
    };
    Kind kind = NONE;
    Parameter* parameter = nullptr;
    Control* control = nullptr;
    std::size_t column = 0;
    unsigned index = 0;
    int esoColumn = 0;
    double dudp = 0.0;
  };
  void makeReverseTerms(std::vector<unsigned> const& positions, std::size_t columns);
  std::vector<ReverseTerm> m_reverseTerms;
  std::vector<unsigned> m_reverseTermPositions;
  std::uint64_t m_reverseTermsVersion = kNoSweepVersion;
  std::size_t m_reverseTermsColumns = 0;
  std::size_t m_reverseTermsParameters = 0;
  std::vector<int> m_columnOrderWork;
  // Parameters added to the active list since the last setSensitivities (not yet initialized).
  std::vector<Parameter::Ptr> m_uninitializedParameters;
  // What the last mapping into the stage carried in (model indices and values), written into the
  // model after its start values at every first integration, with the initial values.
  void applyMappingValues();
  bool m_hasMappingValues = false;
  std::vector<double> m_mappingValues;
  std::vector<int> m_mappingIndices;
  std::vector<double> m_mappedInitialValues;
  // Gradient columns: the column of the first value of each record after the start, by time index.
  bool m_adjointGradients = false;
  std::map<unsigned, unsigned> m_gradientColumns;
};

// Replaces the derivative of every sensitivity-active initial value by the adjoint of its state.
void updateInitialLagrangeDerivatives(std::vector<InitialValueParameter::Ptr> const& initialValueParameters,
                                      std::vector<Parameter::Ptr> const& sensitivityParameters,
                                      utils::Array<double> const& adjoints, utils::Array<double>& lagrangeDers);
