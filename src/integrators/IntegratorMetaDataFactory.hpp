#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/RuvoObject.hpp"
#include "parameterization/Control.hpp"
#include "parameterization/MetaDataException.hpp"
#include "parameterization/Parameter.hpp"
#include "records/FactoryInput.hpp"
#include "stage_metadata/IntegratorMSMetaData2ndOrder.hpp"
#include "stage_metadata/IntegratorMultiStageMetaData.hpp"
#include "stage_metadata/IntegratorSSMetaData2ndOrder.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"
#include "stage_metadata/Mapping.hpp"

class ControlFactory;
class GenericEso;
class GenericEso2ndOrder;
class MappingFactory;
class ParameterFactory;

// The stage metadata cannot handle models with switching conditions.
class ModelHasConditionsException : public MetaDataException
{
public:
  ModelHasConditionsException();
};

// The stage metadata needs a mass matrix that does not change with the variables. The detail,
// when given, is a line of its own after the fixed text (massMatrixChangeText).
class MassMatrixIsNotTimeInvariantException : public MetaDataException
{
public:
  MassMatrixIsNotTimeInvariantException();
  explicit MassMatrixIsNotTimeInvariantException(std::string const& detail);
};

// Builds the stage metadata of a problem from its resolved description, and keeps the problem
// grid of every stage of its last build: the sorted normalized times (no two closer than 1e-12)
// at which the stage records constraint values and sensitivities. Every object it makes gets the
// factory's logger; operations that take only records make the sub-factories they need with it.
//
// Second-order builds need models that are GenericEso2ndOrder; any other model is refused with a
// MetaDataException, as is a stage description without a model.
class IntegratorMetaDataFactory : public RuvoObject
{
public:
  using Input = FactoryInput::IntegratorMetaDataInput;
  using MappingVector = std::vector<std::shared_ptr<Mapping>>;
  using StageVector = std::vector<IntegratorSingleStageMetaData::Ptr>;
  using StageVector2ndOrder = std::vector<IntegratorSSMetaData2ndOrder::Ptr>;
  using ProblemGrid = std::vector<std::vector<double>>;

  // A single stage when the input has no stages, else the multi-stage build.
  std::shared_ptr<IntegratorMetaData> createIntegratorMetaData(Input const& input);
  std::shared_ptr<IntegratorMetaData2ndOrder> createIntegratorMetaData2ndOrder(Input const& input);

  // The stage of one record. ModelHasConditionsException and MassMatrixIsNotTimeInvariantException
  // (conditions are checked first) before any initial value is made or the problem grid written.
  IntegratorSingleStageMetaData::Ptr createIntegratorSingleStageMetaData(Input const& input);
  IntegratorSingleStageMetaData::Ptr createIntegratorSingleStageMetaData(Input const& input,
                                                                         ControlFactory const& controlFactory,
                                                                         ParameterFactory const& parameterFactory);
  // Writes the stage's problem grid into the first entry, then builds the stage over it.
  IntegratorSingleStageMetaData::Ptr
  createIntegratorSingleStageMetaData(std::vector<Control> const& controls,
                                      std::vector<InitialValueParameter::Ptr> const& initials,
                                      DurationParameter::Ptr const& duration, std::vector<double> const& stageGrid,
                                      std::shared_ptr<GenericEso> const& eso, unsigned plotGridResolution,
                                      std::vector<double> const& explicitPlotGrid);
  // One stage per record; afterwards the problem grid has one entry per stage.
  StageVector createIntegratorSingleStageMetaDataVector(std::vector<Input> const& inputs);

  IntegratorMultiStageMetaData::Ptr createIntegratorMultiStageMetaData(Input const& input,
                                                                       MappingFactory const& mappingFactory);
  IntegratorMultiStageMetaData::Ptr createIntegratorMultiStageMetaData(Input const& input);
  // Mappings from the record, the given stages unchanged.
  IntegratorMultiStageMetaData::Ptr createIntegratorMultiStageMetaData(Input const& input, StageVector const& stages);
  IntegratorMultiStageMetaData::Ptr createIntegratorMultiStageMetaData(MappingVector const& mappings,
                                                                       StageVector const& stages);
  IntegratorMultiStageMetaData::Ptr
  createIntegratorMultiStageMetaDataWithSingleStage(IntegratorSingleStageMetaData::Ptr const& stage);
  IntegratorMultiStageMetaData::Ptr createIntegratorMultiStageMetaDataWithSingleStage(Input const& input);

  IntegratorSSMetaData2ndOrder::Ptr createIntegratorSSMetaData2ndOrder(Input const& input);
  IntegratorSSMetaData2ndOrder::Ptr createIntegratorSSMetaData2ndOrder(Input const& input,
                                                                       ControlFactory const& controlFactory,
                                                                       ParameterFactory const& parameterFactory);
  IntegratorSSMetaData2ndOrder::Ptr
  createIntegratorSSMetaData2ndOrder(std::vector<Control> const& controls,
                                     std::vector<InitialValueParameter::Ptr> const& initials,
                                     DurationParameter::Ptr const& duration, std::vector<double> const& stageGrid,
                                     std::shared_ptr<GenericEso2ndOrder> const& eso, unsigned plotGridResolution,
                                     std::vector<double> const& explicitPlotGrid);
  StageVector2ndOrder createIntegratorSSMetaData2ndOrderVector(std::vector<Input> const& inputs);

  IntegratorMSMetaData2ndOrder::Ptr createIntegratorMSMetaData2ndOrder(Input const& input,
                                                                       MappingFactory const& mappingFactory);
  IntegratorMSMetaData2ndOrder::Ptr createIntegratorMSMetaData2ndOrder(Input const& input);
  IntegratorMSMetaData2ndOrder::Ptr createIntegratorMSMetaData2ndOrder(Input const& input,
                                                                       StageVector2ndOrder const& stages);
  IntegratorMSMetaData2ndOrder::Ptr createIntegratorMSMetaData2ndOrder(MappingVector const& mappings,
                                                                       StageVector2ndOrder const& stages);
  IntegratorMSMetaData2ndOrder::Ptr
  createIntegratorMSMetaData2ndOrderWithSingleStage(IntegratorSSMetaData2ndOrder::Ptr const& stage);
  IntegratorMSMetaData2ndOrder::Ptr createIntegratorMSMetaData2ndOrderWithSingleStage(Input const& input);

  // The first entry of the problem grid becomes the union of the controls' grid points
  // (normalized by the stage duration) and the stage grid, sorted, each point kept only when it
  // lies at least 1e-12 above its predecessor in the sorted list. Other entries stay.
  void setProblemStageGrid(std::vector<Control> const& controls, double stageDuration,
                           std::vector<double> const& stageGrid);
  ProblemGrid getProblemGrid() const;

private:
  template <class Order>
  std::shared_ptr<typename Order::Stage> buildStage(Input const& input, ControlFactory const& controlFactory,
                                                    ParameterFactory const& parameterFactory);
  template <class Order> std::shared_ptr<typename Order::Stage> buildStage(Input const& input);
  template <class Order>
  std::shared_ptr<typename Order::Stage>
  buildStageObject(std::vector<Control> const& controls, std::vector<InitialValueParameter::Ptr> const& initials,
                   DurationParameter::Ptr const& duration, std::vector<double> const& stageGrid,
                   std::shared_ptr<typename Order::Eso> const& eso, unsigned plotGridResolution,
                   std::vector<double> const& explicitPlotGrid);
  template <class Order>
  std::vector<std::shared_ptr<typename Order::Stage>> buildStageVector(std::vector<Input> const& inputs);
  template <class Order>
  std::shared_ptr<typename Order::Multi> buildMultiStage(MappingVector const& mappings,
                                                         std::vector<std::shared_ptr<typename Order::Stage>> const& stages);
  MappingVector createMappings(Input const& input) const;
  // A new instance of the model (GenericEso::newInstance), empty when it makes none; what loading
  // it prints goes to the model output channel.
  std::shared_ptr<GenericEso> instanceOf(GenericEso const& model) const;

  ProblemGrid m_problemGrid;
};
