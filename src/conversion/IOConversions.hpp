#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/RuvoObject.hpp"
#include "records/RuvoOutput.hpp"
#include "records/UserInput.hpp"
#include "records/UserOutput.hpp"
#include "stage_metadata/SavedOptDataStruct.hpp"

class Control;
class GenericEso;
class IntegratorMetaData;
class OptimizerMetaData;
class Parameter;
class ParameterizationGrid;

// Conversions between the run records and the public records: a run's output into the user
// output (i2o, against the user input that started the run) and a user output back into a user
// input that warm-starts a new run (o2i). Stateless; every operation returns a new record.
// Lists that a conversion must read an element of are checked and refused with
// std::invalid_argument when they are too short.
class IOConversions : public RuvoObject
{
public:
  // ---- Run output to user output -----------------------------------------------------------

  // The whole output, its solution history converted entry by entry against the same input (the
  // entries carry no history of their own). The run output may not have more stages than the input.
  UserOutput::Output i2oConvertOutput(const UserInput::Input& input, const RuvoOutput::Output& runOutput) const;
  // The parameters of `stageInput` from `own` on are earlier stages' (propagateParameters): one
  // whose record the run output lacks (its parameters became fixed) is left out.
  UserOutput::StageOutput i2oConvertStage(const UserInput::StageInput& stageInput,
                                          const RuvoOutput::StageOutput& runStage,
                                          std::size_t own = static_cast<std::size_t>(-1)) const;
  // A copy of the input in which every later stage also lists the parameters (sensitivity type
  // other than NO) of the earlier stages after its own: every control, and the initial value of a
  // variable that it does not list an initial value of yet.
  UserInput::Input propagateParameters(const UserInput::Input& input) const;
  UserOutput::Output::RunningMode i2oConvertRunningMode(const UserInput::Input& input) const;
  UserOutput::IntegratorOutput i2oConvertIntegrator(const UserInput::IntegratorInput& integratorInput) const;
  UserOutput::EsoOutput i2oConvertEso(const UserInput::EsoInput& esoInput) const;
  UserOutput::MappingOutput i2oConvertMapping(const UserInput::StageMapping& mapping) const;
  // Skeletons built from the input alone.
  UserOutput::StageOutput i2oConvertStageVector(const UserInput::StageInput& stageInput) const;
  UserOutput::Output i2oConvertInputToOutput(const UserInput::Input& input) const;
  UserOutput::Output createSimulationOutput(UserInput::Input input, IntegratorMetaData& metaData) const;
  UserOutput::Output createOptimizationOutput(UserInput::Input input, OptimizerMetaData& metaData,
                                              RuvoOutput::OptimizerOutput runOptimizerOutput) const;

  // Integrator side of a stage.
  UserOutput::IntegratorStageOutput i2oConvertIntegratorStage(const UserInput::IntegratorStageInput& stageInput,
                                                              const RuvoOutput::IntegratorStageOutput& runStage,
                                                              std::size_t own = static_cast<std::size_t>(-1)) const;
  UserOutput::ParameterOutput i2oConvertParameter(const UserInput::ParameterInput& parameter,
                                                  const RuvoOutput::ParameterOutput& record) const;
  // The run initial named like the parameter, else the first run initial.
  RuvoOutput::ParameterOutput findMatchingInitial(const std::vector<RuvoOutput::ParameterOutput>& initials,
                                                  UserInput::ParameterInput paramIn) const;
  void i2oParameterInput(const UserInput::ParameterInput& parameter, UserOutput::ParameterOutput& out) const;
  UserOutput::ParameterGridOutput i2oConvertParameterGrid(const UserInput::ParameterGridInput& gridInput,
                                                          const RuvoOutput::ParameterGridOutput& runGrid) const;
  UserOutput::FirstSensitivityOutput i2oConvertFirstSensitivity(const RuvoOutput::FirstSensitivityOutput& s) const;
  UserOutput::SecondOrderOutput i2oConvert2ndOrderOuput(const RuvoOutput::SecondOrderOutput& s) const;
  UserOutput::StateOutput i2oConvertState(const RuvoOutput::StateOutput& state) const;
  UserOutput::StateGridOutput i2oConvertStateGrid(const RuvoOutput::StateGridOutput& grid) const;
  // Name of the model variable with the given index.
  std::string getStateName(int index, const std::shared_ptr<GenericEso>& eso) const;
  // One record per state of the model, named after the variable of its state index; empty grids.
  std::vector<UserOutput::StateOutput> createStateOutputVector(const std::shared_ptr<GenericEso>& eso) const;
  void i2oConvertParameterType(const UserInput::ParameterInput& in, UserOutput::ParameterOutput& out) const;
  void i2oConvertParameterSensitivityType(const UserInput::ParameterInput& in, UserOutput::ParameterOutput& out) const;
  UserOutput::ParameterGridOutput::ApproximationType
  i2oConvertApproximationType(const UserInput::ParameterGridInput& grid) const;
  UserOutput::ParameterGridOutput::ApproximationType
  o2oConvertApproximationType(const RuvoOutput::ParameterGridOutput& grid) const;

  // Parameter and grid records from live controls and parameters and a stage's grid-point records.
  UserOutput::ParameterOutput createParameterOutput(UserInput::ParameterInput parameter,
                                                    std::shared_ptr<GenericEso> eso,
                                                    std::map<unsigned, SavedOptDataStruct> records,
                                                    std::shared_ptr<Parameter> parameterObject) const;
  UserOutput::ParameterOutput createControlOutput(Control control, UserInput::ParameterInput parameter,
                                                  std::shared_ptr<GenericEso>& eso,
                                                  std::map<unsigned, SavedOptDataStruct> records) const;
  UserOutput::ParameterGridOutput createParameterGridOutput(std::map<unsigned, SavedOptDataStruct> records,
                                                            std::shared_ptr<GenericEso>& eso,
                                                            ParameterizationGrid& grid,
                                                            UserInput::ParameterGridInput& gridInput) const;
  // One record per grid-point record that constrains anything: rows follow the constrained model
  // indices (mapConstrRows: variable name to model index), columns the requested parameter
  // indices the record carries sensitivities of (mapParamsCols: column to parameter index).
  std::vector<UserOutput::FirstSensitivityOutput>
  createSensitivityOutputVector(std::map<unsigned, SavedOptDataStruct> records, std::shared_ptr<GenericEso>& eso,
                                std::vector<unsigned> parameterIndices) const;

  // Optimizer side.
  UserOutput::OptimizerOutput i2oConvertOptimizer(const UserInput::OptimizerInput& optimizerInput,
                                                  const RuvoOutput::Output& runOutput) const;
  UserOutput::OptimizerStageOutput i2oConvertOptimizerStage(const UserInput::OptimizerStageInput& stageInput,
                                                            const RuvoOutput::OptimizerStageOutput& runStage) const;
  // Sorts the records by time point (in place) and groups them under the declared constraint.
  UserOutput::ConstraintOutput i2oConvertConstraint(const UserInput::ConstraintInput& constraint,
                                                    std::vector<RuvoOutput::ConstraintOutput>& records) const;
  void sortConstraints(std::vector<RuvoOutput::ConstraintOutput>& records) const;
  static bool compareConstraints(const RuvoOutput::ConstraintOutput& a, const RuvoOutput::ConstraintOutput& b);
  void createConstraintGridOutputFromMDOotputVect(const std::vector<RuvoOutput::ConstraintOutput>& records,
                                                  UserOutput::ConstraintGridOutput& grid) const;
  void i2oConvertResultFlag(const RuvoOutput::OptimizerOutput& in, UserOutput::OptimizerOutput& out) const;
  void i2oConvertOptimizationType(const UserInput::OptimizerInput& in, UserOutput::OptimizerOutput& out) const;
  void i2oConvertConstraintType(const UserInput::ConstraintInput& in, UserOutput::ConstraintOutput& out) const;
  std::vector<UserOutput::ConstraintOutput> createLinearConstraintVector(OptimizerMetaData& metaData,
                                                                        RuvoOutput::OptimizerOutput runOutput) const;
  UserOutput::ConstraintOutput createConstraintOutput(OptimizerMetaData& metaData,
                                                      RuvoOutput::OptimizerOutput runOutput,
                                                      UserInput::ConstraintInput constraint) const;
  UserOutput::ConstraintOutput createObjectiveOutput(OptimizerMetaData& metaData,
                                                     UserInput::ConstraintInput constraint) const;
  UserOutput::OptimizerOutput createOptimizerOutput(UserInput::OptimizerInput optimizerInput,
                                                    RuvoOutput::OptimizerOutput runOutput,
                                                    OptimizerMetaData& metaData) const;

  // ---- User output back to user input -------------------------------------------------------

  UserInput::Input o2iConvertOutputToInput(const UserOutput::Output& output) const;
  UserInput::StageInput o2iConvertStage(const UserOutput::StageOutput& stage) const;
  UserInput::StageMapping o2iConvertStageMapping(const UserOutput::StageOutput& stage) const;
  UserInput::EsoInput o2iConvertEso(const UserOutput::EsoOutput& eso) const;
  UserInput::ParameterInput o2iConvertParameter(const UserOutput::ParameterOutput& parameter) const;
  std::vector<UserInput::ParameterGridInput>
  o2iConvertParameterGridInput(const std::vector<UserOutput::ParameterGridOutput>& grids) const;
  UserInput::OptimizerStageInput o2iConvertOptimizer(const UserOutput::OptimizerStageOutput& optimizer) const;
  UserInput::ConstraintInput o2iConvertConstraint(const UserOutput::ConstraintOutput& constraint) const;
  UserInput::IntegratorInput o2iConvertIntegratorInput(const UserOutput::Output& output) const;
  UserInput::OptimizerInput o2iConvertOptimizerInput(const UserOutput::Output& output) const;
  UserInput::Input::RunningMode o2iConvertRunningMode(const UserOutput::Output& output) const;
  UserInput::ConstraintInput::ConstraintType o2iConvertConstraintType(UserOutput::ConstraintOutput::ConstraintType t) const;
  UserInput::ParameterGridInput::ApproximationType
  o2iConvertApproximationType(const UserOutput::ParameterGridOutput& grid) const;
  UserInput::ParameterInput::ParameterSensitivityType
  o2iConvertParameterSensType(UserOutput::ParameterOutput::ParameterSensitivityType t) const;
  UserInput::ParameterInput::ParameterType o2iConvertParameterType(UserOutput::ParameterOutput::ParameterType t) const;
};
