#pragma once

#include "conversion/IterationOutputLogger.hpp"
#include "conversion/ModelCreation.hpp"
#include "foundation/RuvoObject.hpp"
#include "records/FactoryInput.hpp"
#include "records/ProblemInput.hpp"
#include "records/UserInput.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class GenericEso;
class RunModels;

// Turns the user's description of a run into the resolved problem input: creates the model of
// every stage, resolves variable names to model indices, renumbers the enumerations, applies the
// rules of the running mode and refuses an inconsistent input with an InputException at the first
// violation. Every step is virtual and reached through the object, so that a derived converter
// can replace a single step.
class InputConverter : public RuvoObject
{
public:
  using StageMetaData = FactoryInput::IntegratorMetaDataInput;
  using RunningMode = UserInput::Input::RunningMode;
  using Names = std::vector<std::string>;

  InputConverter();
  // Models are made and waits between FMU load attempts spent through the hooks; per-iteration
  // output files are written with the given conversion of run output into user output.
  explicit InputConverter(ModelCreation::Hooks hooks,
                          IterationOutputConversion iterationOutput = systemIterationOutputConversion());

  // Constraints and objective
  virtual void checkConstraintNames(const std::vector<UserInput::ConstraintInput>& constraints,
                                    const StageMetaData& stage, const std::shared_ptr<GenericEso>& eso);
  virtual void checkParameterNames(const std::vector<UserInput::ParameterInput>& parameters);
  virtual void checkObjectiveName(const std::vector<UserInput::ConstraintInput>& constraints,
                                  const UserInput::ConstraintInput& objective);
  // An endpoint constraint (or the objective) on an algebraic variable must not be fixed by the
  // algebraic equations through a control alone.
  virtual void checkConstraintForIndependency(const UserInput::ConstraintInput& constraint,
                                              const StageMetaData& stage);
  virtual void checkExplicitPlotGrid(const std::vector<double>& grid);
  virtual void getEsoNames(Names& names, const std::shared_ptr<GenericEso>& eso);
  virtual int getEsoIndex(const Names& names, const std::string& name);
  // Ascending distinct time points of the POINT constraints.
  virtual std::vector<double> getUserGrid(const std::vector<UserInput::ConstraintInput>& constraints) const;
  // The stage grid joined with the controls' grid points divided by the stage duration.
  virtual std::vector<double> getCompleteGrid(const StageMetaData& stage) const;

  // Models, parameters and grids
  virtual FactoryInput::EsoInput convertEsoInput(const UserInput::EsoInput& eso);
  virtual int convertApproximationType(UserInput::ParameterGridInput::ApproximationType type) const;
  virtual FactoryInput::ParameterizationGridInput convertParamGridInput(const UserInput::ParameterGridInput& grid,
                                                                        double lowerBound, double upperBound);
  virtual int convertParamSensType(UserInput::ParameterInput::ParameterSensitivityType type) const;
  virtual int convertParamType(UserInput::ParameterInput::ParameterType type) const;
  virtual FactoryInput::ParameterInput convertParameterInputForDuration(const UserInput::ParameterInput& parameter);
  virtual FactoryInput::ParameterInput convertParameterInput(const UserInput::ParameterInput& parameter);

  // Mappings
  virtual int convertMappingType(const RunningMode& mode) const;
  // Refuses a name-mapping entry whose target (model index `to` in the next stage) is no state, or
  // whose source (model index `from` in the earlier stage) is a parameter with sensitivities; warns
  // of an algebraic target. The current place is the entry.
  void checkMappingEntry(const RunningMode& mode, const StageMetaData& earlier, const StageMetaData& next,
                         const std::string& fromName, int from, const std::string& toName, int to);
  virtual FactoryInput::MappingInput convertMappingInput(const RunningMode& mode, UserInput::StageMapping mapping,
                                                         const StageMetaData& earlier, const StageMetaData& next);
  virtual std::vector<FactoryInput::MappingInput>
  createMappingInputVector(const RunningMode& mode, const std::vector<StageMetaData>& stageRecords,
                           const std::vector<UserInput::StageInput>& stages);

  // Integrator side
  virtual int convertIntegrationOrder(UserInput::IntegratorInput::IntegrationOrder order) const;
  virtual int convertIntegratorType(UserInput::IntegratorInput::IntegratorType type) const;
  virtual int convertZoltSensitivityStrategy(UserInput::IntegratorInput::ZoltSensitivityStrategy strategy) const;
  virtual StageMetaData createIntegratorMetaDataInputStage(const UserInput::IntegratorStageInput& input,
                                                           std::shared_ptr<GenericEso> eso);
  virtual StageMetaData createIntegratorMetaDataInput(const RunningMode& mode,
                                                      UserInput::IntegratorInput::IntegrationOrder order,
                                                      const std::vector<UserInput::StageInput>& stages);
  virtual int convertSolverType(const UserInput::LinearSolverInput::SolverType& type) const;
  virtual FactoryInput::LinearSolverInput convertLinearSolverInput(const UserInput::LinearSolverInput& input) const;
  virtual int convertSolverType(const UserInput::NonLinearSolverInput::SolverType& type) const;
  virtual FactoryInput::NonLinearSolverInput
  convertNonLinearSolverInput(const UserInput::NonLinearSolverInput& input) const;
  virtual int
  convertDaeInitializationType(const UserInput::DaeInitializationInput::DaeInitializationType& type) const;
  virtual FactoryInput::DaeInitializationInput
  convertDaeInitializationInput(const UserInput::DaeInitializationInput& input) const;
  virtual FactoryInput::IntegratorInput createIntegratorInput(const RunningMode& mode,
                                                              const UserInput::IntegratorInput& input,
                                                              const std::vector<UserInput::StageInput>& stages);

  // Constraint records
  virtual int convertConstraintType(UserInput::ConstraintInput::ConstraintType type) const;
  // One copy per grid point but the first, each at that point.
  virtual std::vector<FactoryInput::ConstraintInput> createPathConstraint(FactoryInput::ConstraintInput constraint,
                                                                          const std::vector<double>& grid) const;
  virtual FactoryInput::ConstraintInput convertConstraintInput(const UserInput::ConstraintInput& constraint,
                                                               const StageMetaData& stage,
                                                               const std::shared_ptr<GenericEso>& eso);
  virtual std::vector<FactoryInput::ConstraintInput>
  convertConstraintInputVector(const std::vector<UserInput::ConstraintInput>& constraints, const StageMetaData& stage,
                               const std::shared_ptr<GenericEso>& eso);
  // Later constraints on the same index at exactly the same time merge into the earlier one, which
  // keeps the larger lower and the smaller upper bound.
  virtual void removeDoubleConstraints(std::vector<FactoryInput::ConstraintInput>& constraints) const;

  // Optimizer side
  virtual FactoryInput::CustomObjectiveInput
  createCustomObjectiveInput(const UserInput::CustomObjectiveInput& input,
                             const UserInput::StructureDetectionInput& structureDetection, StageMetaData& stage);
  // objectiveStage is not used.
  virtual FactoryInput::OptimizerMetaDataInput
  createOptimizerMetaDataInputStage(const UserInput::OptimizerStageInput& stageOptimizer, StageMetaData& stage,
                                    const UserInput::OptimizerStageInput& objectiveStage, bool treatObjective);
  virtual FactoryInput::OptimizerMetaDataInput
  createOptimizerMetaDataInput(const UserInput::OptimizerInput& input, StageMetaData& multiStage,
                               const std::vector<UserInput::StageInput>& stages);
  virtual int convertOptimizerType(const UserInput::OptimizerInput::OptimizerType& type) const;
  // Writes the stage grids (times of the point constraints) into integratorInput and keeps a copy
  // of it.
  virtual FactoryInput::OptimizerInput createOptimizerInput(const UserInput::OptimizerInput& input,
                                                            FactoryInput::IntegratorInput& integratorInput,
                                                            const std::vector<UserInput::StageInput>& stages);
  virtual FactoryInput::AdaptationInput convertAdaptationInput(const UserInput::AdaptationInput& adaptation,
                                                               FactoryInput::ParameterizationGridInput grid,
                                                               double lowerBound, double upperBound) const;
  virtual FactoryInput::OptionsWaveletRefinemet convertWaveletInput(UserInput::WaveletAdaptationInput wavelet,
                                                                    double lowerBound, double upperBound) const;
  virtual int convertAdaptiveStrategy(UserInput::AdaptationOptions::AdaptiveStrategy strategy) const;

  // The whole conversion. The caller's input changes only in the model slots of its stages.
  virtual ProblemInput convertInput(const UserInput::Input& input);

  // Multiple shooting
  virtual void addShootingConstraints(UserInput::Input& input, Names& names);
  virtual void addInitialValueParameters(StageMetaData& metaData, Names& names);
  virtual Names getDifferentialVariableNames(const StageMetaData& metaData);
  // Multiple shooting joins the stages by the differential states of the first stage's model, at
  // their indices there: refuses stages whose models or mappings do not keep them so.
  void checkMultipleShootingStages(const std::vector<UserInput::StageInput>& stages, const StageMetaData& metaData);

  // One first-order model, created anew only when the name or the kind differs from the model made
  // last; the loader's standard output goes to channel 3.
  std::shared_ptr<GenericEso> getGenericEsoPtr(const FactoryInput::EsoInput& eso);

  // The run the conversion belongs to: the stage models it finds in the stages' esoPtr or creates
  // are the run's (RunModels::use), and a model another run has taken is replaced by the run's own
  // instance in the conversion's result (the stage keeps the object it holds). Without a run the
  // stage models are used as they are. The run must outlive the conversion's result.
  void setRunModels(RunModels* models);

protected:
  // Where the conversion stands, for the messages that name the culprit: the stage whose records
  // are read and the record, a field path within the stage ("integrator.parameters[1] 'u'") or,
  // outside the stages, within the input ("optimizerInput.globalConstraints").
  struct Whereabouts
  {
    std::optional<std::size_t> stage;
    std::string record;
  };
  // Sets the whereabouts for its lifetime and then gives back the previous ones.
  class Place
  {
  public:
    // Stage `stage`, no record yet.
    Place(InputConverter& converter, std::size_t stage);
    // The record `record` of the current stage.
    Place(InputConverter& converter, std::string record);
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

  private:
    InputConverter& m_converter;
    Whereabouts m_previous;
  };
  // The field path of the current whereabouts ("stages[0].optimizer.constraints[2] 'x'"); empty
  // when unknown.
  std::string placePath() const;
  // The path of the current stage ("stages[0]"); empty outside the stages.
  std::string stagePath() const;
  // The path of the current record with `suffix` appended ("[2] 'x'"); `fallback` + suffix
  // without a record.
  std::string recordWith(const std::string& suffix, const std::string& fallback) const;
  // getEsoIndex; a name not found is reported with the current whereabouts and the model's names.
  int lookUpEsoIndex(const Names& names, const std::string& name);

  Whereabouts m_whereabouts;

private:
  // The stage's model: the one in its esoPtr when it still fits, else a new one stored there.
  std::shared_ptr<GenericEso> stageModel(const UserInput::StageInput& stage,
                                         UserInput::IntegratorInput::IntegrationOrder order);

  ModelCreation::Hooks m_hooks;
  IterationOutputConversion m_iterationOutput;
  std::shared_ptr<GenericEso> m_cachedEso;
  std::string m_cachedModelName;
  RunModels* m_runModels = nullptr;
};
