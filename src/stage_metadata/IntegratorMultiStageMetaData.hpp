#pragma once

#include <map>
#include <memory>
#include <vector>

#include "stage_metadata/IntegratorSingleStageMetaData.hpp"
#include "stage_metadata/Mapping.hpp"

class IntegratorNodeMetaData;

// The metadata the integrators see for every problem: the stages in integration order and the
// mappings between consecutive stages. While stage k is integrated forward with sensitivities,
// the sensitivity vector is the carried block (earlier stages' parameters, stage order) followed by
// stage k's own blocks.
class IntegratorMultiStageMetaData : public virtual IntegratorMetaData
{
public:
  typedef std::shared_ptr<IntegratorMultiStageMetaData> Ptr;
  using StagePtr = std::shared_ptr<IntegratorSingleStageMetaData>;

  IntegratorMultiStageMetaData(std::vector<std::shared_ptr<Mapping>> mappings, std::vector<StagePtr> stages);
  ~IntegratorMultiStageMetaData() override = default;

  // out[i * nCols + j] = carried[indices[i] + j * stride].
  virtual void getConstraintSensitivities(std::vector<unsigned> const& indices, unsigned nCols, unsigned stride,
                                          utils::Array<double>& out) const;

  void initializeForFirstIntegration() override;
  void initializeMatrices() override;
  void initializeForNextIntegration() override;
  void initializeForPreviousIntegrationBlock() override;
  void initializeForNewIntegrationStep() override;
  void initializeForNewBackwardsIntegrationStep() override;
  void setStepStartTime(double t) override;
  double getStepStartTime() const override;
  void setStepEndTime(double t) override;
  double getStepEndTime() const override;
  void setStepCurrentTime(double t) override;
  double getStepCurrentTime() const override;
  unsigned getNumStages() const override;
  void resetGolbalDurationParameter() override;
  void calculateSensitivitiesForward1stOrder(A const& sensitivities, A& rhs) override;
  void calculateRhsStates(A const& states, A& rhs) override;
  void calculateRhsAdjoints(A const& adjoints, A& rhs) override;
  void calculateRhsStatesDtime(A& rhs) override;
  void setStates(A const& states) override;
  void storeInitialStates(A const& states) override;
  void setSensitivities(A const& sensitivities) override;
  // Reverse sweep. Lagrange derivatives travel in the global parameter order: stage s's
  // parameters at the sum of the parameter counts of the stages before it.
  // The first call (after a forward sweep) readies every stage; each later call moves one stage
  // back and hands the adjoints over. Both end with the current stage's parameters reactivated.
  void initializeAtStageDuration() override;
  // The adjoints of the stage after the current one (those of its states) become the current
  // stage's, entry by entry through the mappings' state pairs; entries nothing maps to are zero.
  // The later stage first completes the derivatives of its own initial values.
  virtual void copyAdjointsAndLagrangeDersToPreviousStage();
  // rhsLagrangeDers has one entry per parameter of all stages; the current stage writes its slice.
  void calculateAdjointsReverse1stOrder(A const& states, A const& adjoints, A& rhsAdjoints,
                                        A& rhsLagrangeDers) override;
  // Every stage takes the adjoints and adds its slice; only the current stage informs its observer.
  void setAdjointsAndLagrangeDerivatives(A const& adjoints, A const& lagrangeDers) override;
  // The current stage's active positions, in the global order.
  void getActiveLagrangePositions(std::vector<unsigned>& positions) override;
  void calculateAdjointsReverse1stOrderAt(A const& states, A const& adjoints, A& rhsAdjoints,
                                          std::vector<unsigned> const& positions, A& rhsActive) override;
  void setAdjointsAndLagrangeDerivativesAt(A const& adjoints, std::vector<unsigned> const& positions,
                                           A const& values) override;
  // Gradient columns for a chain of one stage (the adjoints of a longer chain would have to cross
  // the mappings column by column): those of the stage; 0 functions otherwise.
  unsigned getNumGradientFunctions() const override;
  void setAdjointGradients(bool on) override;
  unsigned getNumAdjointColumns() const override;
  void storeAdjointGradients() override;
  // The stages' first-order entries in global order, then every further entry stage after stage.
  void getLagrangeDers(std::vector<double>& out) const override;
  void setInitialLagrangeDerivatives() override;
  void updateAdjoints() override;
  std::shared_ptr<CsCscMatrix> getMMatrix() const override;
  std::shared_ptr<CsTripletMatrix> getMMatrixCoo() const override;
  void evaluateInitialValues(A& states, A& sensitivities) override;
  unsigned getNumCurrentSensitivityParameters() const override;
  void getSensitivityParameters(std::vector<std::shared_ptr<Parameter>>& out) const override;
  virtual void getSensitivityParametersofastage(std::vector<std::shared_ptr<Parameter>>& out, unsigned stage) const;
  unsigned getNumIntegrationIntervals() const override;
  ControlInterval getCurrentControlInterval() const override;
  void setAllInitialValuesFree() override;
  std::shared_ptr<GenericEso> getGenericEso() override;
  int getNumStateNonZeroes() override;
  double getStageDuration() const override;
  void setControlsToEso() override;
  unsigned getNumSensitivityParameters() const override;
  // One record map per stage, copies of the stages' own records.
  virtual IntOptData getIntOptDataStages() const;
  double getIntegrationGridDuration() const override;
  std::shared_ptr<CsCscMatrix> getJacobianFstates() override;
  std::shared_ptr<CsCscMatrix> getJacobianFup() override;
  // The carried block only.
  void getCurrentSensitivities(std::vector<double>& out) const override;
  void getAdjoints(std::vector<double>& out) const override;
  virtual double getMsDurationVal() const;
  virtual void getSumOfDurationBounds(double& lower, double& upper) const;
  virtual std::vector<std::vector<int>> getFreeDurationIndices() const;
  double getStageCurrentTime() const override;
  void reset() override;
  virtual std::vector<std::shared_ptr<Mapping>> const& getMappings() const;
  void foundRoot() override;
  void completedIntegratorStep(double t, A const& states) override;
  double getNextTimeEvent() const override;
  void activatePlotGrid() override;
  // The stages the last forward integration reached, the one it failed in included; all stages
  // before any integration.
  std::vector<RuvoOutput::StageOutput> getOutput() override;

  // Records the current stage's constraints at time index t with their gradients with respect to
  // the earlier stages' parameters (global order); the first record for a time index stays. With
  // a carried block the record lists the parameters of its columns: those of the stages since the
  // last multiple-shooting mapping. Without one, every earlier stage's, with zero gradients.
  void addIntOptDataPoint(unsigned t);
  // Global indices of the sensitivity parameters with model index esoIndex in stages 0..numStages-1.
  std::vector<unsigned> getParameterIndicesOfPreviousStages(int esoIndex, unsigned numStages);
  // Global indices of the sensitivity parameters in stages 0..numStages-1 of the model variable
  // called `name` in each stage's own model: initial values when `initial`, else controls and
  // time-invariant parameters. Stages of different models share a variable by its name only.
  std::vector<unsigned> getParameterIndicesOfPreviousStages(std::string const& name, bool initial,
                                                            unsigned numStages);
  unsigned getNumMappingParameters() const;

  // Output assembly across stages.
  void updateParameterOutput(RuvoOutput::ParameterOutput& output, std::vector<unsigned> const& earlier,
                             unsigned stage);
  // Renumbers stage s's own records in `current` globally and appends to `next` a placeholder for
  // each that has sensitivity parameters in stage s. The placeholders of the next stage are shaped
  // after the first of its own controls, `nextControls` when given (else taken from the next
  // stage's output).
  void adjustMultistageParameterStructure(std::vector<RuvoOutput::ParameterOutput>& current,
                                          std::vector<RuvoOutput::ParameterOutput>& next, unsigned stage,
                                          bool initials = false,
                                          std::vector<RuvoOutput::ParameterOutput> const* nextControls = nullptr);

  // Global indices of stage s's own sensitivity parameters of the variable `name`.
  std::vector<unsigned> stageParameterIndices(unsigned s, std::string const& name, bool initial);
  // A copy of `record` (of an earlier stage) for stage s: its value the last of its grids, its
  // grids emptied copies of those of the first of stage s's `controls`.
  RuvoOutput::ParameterOutput placeholderFor(RuvoOutput::ParameterOutput const& record, unsigned s,
                                             std::vector<RuvoOutput::ParameterOutput> const& controls) const;

  unsigned getCurrentStage() const { return currentStage; }

  // Stages integrated side by side. When every stage starts from values of its own (all mappings
  // multiple-shooting ones) the stages of a forward sweep do not depend on each other: each may be
  // integrated on its own through an IntegratorNodeMetaData, and the sweep ends as the one after
  // the other would. The order: reset, beginNodes; per stage k (any thread, one thread per stage)
  // the stage's loops through its node metadata, which calls beginNode(k) and addStageRecord;
  // then endNodes with the number of stages the serial sweep would have reached.
  // Whether the stages are independent in that way: two or more stages, multiple-shooting
  // mappings only, and no parameter object in two stages.
  bool stagesIndependent() const;
  void beginNodes();
  void beginNode(unsigned k);
  void endNodes(unsigned reached);
  // The first part of addIntOptDataPoint for stage k: the record of the stage's constraints at
  // time index t, unless there is one already (then nothing). Its parameters follow in endNodes.
  SavedOptDataStruct* addStageRecord(unsigned k, unsigned t);
  StagePtr const& getStage(unsigned k) const { return stages[k]; }
  unsigned getNodeSensitivityParameters() const { return m_nodeSensitivityParameters; }
  // The node metadata of stage k.
  virtual std::shared_ptr<IntegratorNodeMetaData> makeNodeMetaData(unsigned k);

protected:
  StagePtr const& stage() const { return stages[currentStage]; }
  unsigned previousStageOffset(unsigned stage) const;
  // Absolute time at which stage k starts: the sum of the durations of the stages before it.
  double stageStartTime(unsigned k) const;
  // The stages getOutput reports.
  unsigned outputStageCount() const;
  // The second part of addIntOptDataPoint: the earlier stages' parameters of the record, with
  // their gradients.
  void labelStageRecord(unsigned k, SavedOptDataStruct& record);

  std::vector<std::shared_ptr<Mapping>> mappings;
  std::vector<StagePtr> stages;
  std::vector<double> carriedSensitivities;
  unsigned currentStage = 0;
  // Stages begun in the current forward integration; 0 before the first one.
  unsigned stagesReached = 0;
  bool forwardStarted = false;
  bool backwardStarted = false;

private:
  // While getOutput runs, per stage: the global indices of its sensitivity parameters by the name
  // of their model variable, initial values apart; getParameterIndicesOfPreviousStages by name
  // reads them instead of every earlier stage's parameter list. Only the stages the output
  // reports are indexed: the controls of a stage never begun know no model index yet.
  std::vector<std::map<std::pair<std::string, bool>, std::vector<unsigned>>> m_parametersByName;
  void indexParametersByName(unsigned count);
  // The stages whose parameters make up the columns of the carried block, in block order, and the
  // number of carried columns each stage was integrated with in the last forward sweep.
  std::vector<unsigned> m_carriedStages;
  std::vector<unsigned> m_carriedColumns;
  std::vector<double> m_sensitivityCopy;
  std::vector<double> m_lagrangeSlice;
  std::vector<unsigned> m_localPositions;
  // Coupling records of the integration before, one map per stage, moved out of intOptData by
  // reset with their buffers.
  using RecordNode = IntOptData::value_type::node_type;
  IntOptData m_spareRecords;
  std::vector<unsigned> m_labelledStages;
  // Start times of the stages and the parameter count of the sweep begun by beginNodes.
  std::vector<double> m_nodeStartTimes;
  unsigned m_nodeSensitivityParameters = 0;
};
