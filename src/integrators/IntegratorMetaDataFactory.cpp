/*
 * Turns stage inputs into the metadata objects an integrator runs over, in first or second order,
 * for one stage or several. The public create methods are thin: they pick an order type and hand
 * over to shared templates, so both orders follow one path. An input passes through controls,
 * duration, model checks and initial values before its time grid is computed and its stage object
 * is made. The front entry of m_problemGrid is the working slot for the stage being built, so
 * stages are built one after the other. m_logger must be set before a stage is built from an
 * input, because the output capture dereferences it.
 */
#include "integrators/IntegratorMetaDataFactory.hpp"

#include <algorithm>
#include <set>

#include "integrators/ControlFactory.hpp"
#include "integrators/MappingFactory.hpp"
#include "integrators/ParameterFactory.hpp"
#include "foundation/StdCapture.hpp"
#include "model/EsoUtilities.hpp"
#include "model/GenericEso.hpp"

namespace
{
// Channel of the model output captured while a stage takes its model.
constexpr Logger::LoggingChannel modelOutputChannel = 3;

// Selects the first-order types for the build templates at compile time: the model, stage and
// multi-stage classes that belong together, and model(), which turns the input's general model
// pointer into the type the stage needs. SecondOrder has to offer the same four names.
struct FirstOrder
{
  using Eso = GenericEso;
  using Stage = IntegratorSingleStageMetaData;
  using Multi = IntegratorMultiStageMetaData;
  static std::shared_ptr<Eso> model(std::shared_ptr<GenericEso> const& eso) { return eso; }
};

struct SecondOrder
{
  using Eso = GenericEso2ndOrder;
  using Stage = IntegratorSSMetaData2ndOrder;
  using Multi = IntegratorMSMetaData2ndOrder;
  static std::shared_ptr<Eso> model(std::shared_ptr<GenericEso> const& eso)
  {
    // Gives an empty pointer both for an empty input and for a model without second-order
    // derivatives; buildStage tells the two apart by looking at input.esoPtr first. The cast
    // shares ownership with the input and makes no second model object.
    return std::dynamic_pointer_cast<GenericEso2ndOrder>(eso);
  }
};
} // namespace

ModelHasConditionsException::ModelHasConditionsException()
    : MetaDataException("Up to now handling of conditions is not implemented.")
{
}

namespace
{
const char* const kNonConstantMassMatrix = "Used a model with a non constant mass matrix,this cannot be handled by Ruvo";
}

MassMatrixIsNotTimeInvariantException::MassMatrixIsNotTimeInvariantException()
    : MetaDataException(kNonConstantMassMatrix)
{
}

// Keeps the general sentence first and puts the detail on a line of its own. buildStage passes the
// text made from the mass matrix change it has found.
MassMatrixIsNotTimeInvariantException::MassMatrixIsNotTimeInvariantException(std::string const& detail)
    : MetaDataException(std::string(kNonConstantMassMatrix) + "\n" + detail)
{
}

// ---------------------------------------------------------------------------------------------
// Stages

namespace
{
// f(), with what it prints sent to the model output channel of the logger.
template <class F> auto withModelOutput(Logger& logger, F&& f)
{
  StdCapture capture;
  capture.beginCapture();
  // The result is held in a local so that the capture can be ended and logged before the caller
  // goes on; f therefore has to return a value.
  auto result = f();
  capture.endCapture();
  // Sent even when f printed nothing, so a call that completes leaves one message and one line end
  // on the channel.
  logger.sendMessage(modelOutputChannel, OutputChannel::STANDARD, capture.getCapture());
  logger.newlineAndFlush(modelOutputChannel, OutputChannel::STANDARD);
  return result;
}
} // namespace

// The pointer may be empty, for a model that makes no further instance; buildStageVector then
// falls back on the shared object.
std::shared_ptr<GenericEso> IntegratorMetaDataFactory::instanceOf(GenericEso const& model) const
{
  return withModelOutput(*m_logger, [&] { return model.newInstance(); });
}

// Works from the input to the finished stage and stops with an exception at the first check that
// fails. The model is checked before the initial values are created, since these are built against
// it, and m_problemGrid is not touched until all checks have passed.
template <class Order>
std::shared_ptr<typename Order::Stage> IntegratorMetaDataFactory::buildStage(Input const& input,
                                                                             ControlFactory const& controlFactory,
                                                                             ParameterFactory const& parameterFactory)
{
  std::vector<Control> controls = controlFactory.createControlVector(input.controls);
  DurationParameter::Ptr duration = parameterFactory.createDurationParameter(input.duration);
  // Switched on here whatever the input says about the duration. A duration handed in ready-made
  // goes straight to buildStageObject and keeps its own setting.
  duration->setParameterSensActivity(true);

  const std::shared_ptr<typename Order::Eso> model =
      withModelOutput(*m_logger, [&] { return Order::model(input.esoPtr); });
  // Has to come before the check on model: the second-order cast of an empty pointer is empty too,
  // and would be reported as a model lacking second-order derivatives.
  if (!input.esoPtr) {
    throw MetaDataException("The stage description holds no model.");
  }
  // Reached only for a model that is present but of the wrong type, so it can fire for SecondOrder
  // alone; FirstOrder hands the input's pointer back unchanged.
  if (!model) {
    throw MetaDataException("Second-order integration needs a model with second-order derivatives "
                            "(GenericEso2ndOrder); the model of this stage has none.");
  }
  if (model->getNumConditions() > 0) {
    throw ModelHasConditionsException();
  }
  // The change is kept for the scope of the check because the message describes it.
  if (const MassMatrixChange change = findMassMatrixChange(*model); change.changed) {
    throw MassMatrixIsNotTimeInvariantException(massMatrixChangeText(*model, change));
  }

  std::vector<InitialValueParameter::Ptr> initials =
      parameterFactory.createInitialValueParameterVector(input.initials, model);
  return buildStageObject<Order>(controls, initials, duration, input.stageGrid, model, input.plotGridResolution,
                                 input.explicitPlotGrid);
}

// Uses factories with default construction that log through m_logger. Callers who need their own
// control or parameter factory take the other overload.
template <class Order>
std::shared_ptr<typename Order::Stage> IntegratorMetaDataFactory::buildStage(Input const& input)
{
  ControlFactory controlFactory;
  controlFactory.setLogger(m_logger);
  ParameterFactory parameterFactory;
  parameterFactory.setLogger(m_logger);
  return buildStage<Order>(input, controlFactory, parameterFactory);
}

template <class Order>
std::shared_ptr<typename Order::Stage> IntegratorMetaDataFactory::buildStageObject(
    std::vector<Control> const& controls, std::vector<InitialValueParameter::Ptr> const& initials,
    DurationParameter::Ptr const& duration, std::vector<double> const& stageGrid,
    std::shared_ptr<typename Order::Eso> const& eso, unsigned plotGridResolution,
    std::vector<double> const& explicitPlotGrid)
{
  // Must run before the stage is made: it fills the front entry of m_problemGrid, which the
  // constructor call below reads, and creates that entry on a fresh factory.
  setProblemStageGrid(controls, duration->getParameterValue(), stageGrid);
  auto stage = std::make_shared<typename Order::Stage>(eso, controls, initials, duration, m_problemGrid.front());
  stage->setLogger(m_logger);
  stage->setPlotGrid(plotGridResolution, explicitPlotGrid);
  return stage;
}

// Builds the stages in input order and leaves one grid per stage in m_problemGrid. During the loop
// the vector has one entry more than there are stages: entry 0 is the working slot and entry i + 1
// keeps the grid of stage i. For two stages it goes from [work, g0, g1] to [g0, g1] at the end;
// without stages it ends up empty.
template <class Order>
std::vector<std::shared_ptr<typename Order::Stage>>
IntegratorMetaDataFactory::buildStageVector(std::vector<Input> const& inputs)
{
  std::vector<std::shared_ptr<typename Order::Stage>> stages(inputs.size());
  m_problemGrid.resize(inputs.size() + 1);
  // A model object keeps the start values it was last given (a mapping's, a shooting node's), and
  // every stage starts from them: stages that held one object would start from one another's.
  // A stage whose object an earlier stage holds works on an instance of its own.
  std::vector<GenericEso const*> held;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    GenericEso const* model = inputs[i].esoPtr.get();
    // A model that makes no further instance serves its stages one after the other.
    std::shared_ptr<GenericEso> own;
    // Compares object addresses, not contents. With models A, A, B, A the first and third stage
    // use the given objects, while the second and fourth each ask A for a new instance.
    if (model != nullptr && std::find(held.begin(), held.end(), model) != held.end()) {
      own = instanceOf(*model);
    }
    if (own) {
      // The inputs are const, so the instance is put into a copy of the description; the caller's
      // input keeps its own model.
      Input input = inputs[i];
      input.esoPtr = std::move(own);
      stages[i] = buildStage<Order>(input);
    } else {
      stages[i] = buildStage<Order>(inputs[i]);
    }
    // Records the object from the input, not the new instance, so that a third stage with the same
    // object is recognised as well.
    held.push_back(model);
    // Saves the grid before the next stage overwrites the working slot.
    m_problemGrid[i + 1] = m_problemGrid.front();
  }
  // Drops the working slot, which by now only repeats the last stage's grid, so that index i means
  // stage i.
  m_problemGrid.erase(m_problemGrid.begin());
  return stages;
}

// Joins finished stages and does not touch m_problemGrid, so the grids there stay those of the
// last stages built by this factory.
template <class Order>
std::shared_ptr<typename Order::Multi>
IntegratorMetaDataFactory::buildMultiStage(MappingVector const& mappings,
                                           std::vector<std::shared_ptr<typename Order::Stage>> const& stages)
{
  auto multiStage = std::make_shared<typename Order::Multi>(mappings, stages);
  multiStage->setLogger(m_logger);
  return multiStage;
}

IntegratorMetaDataFactory::MappingVector IntegratorMetaDataFactory::createMappings(Input const& input) const
{
  MappingFactory mappingFactory;
  mappingFactory.setLogger(m_logger);
  return mappingFactory.createMappingVector(input.mappings);
}

// ---------------------------------------------------------------------------------------------
// First order

std::shared_ptr<IntegratorMetaData> IntegratorMetaDataFactory::createIntegratorMetaData(Input const& input)
{
  // Without a stage list the input itself is the description of the one stage; with one, its
  // stages and mappings are used instead.
  if (input.stages.empty()) {
    return createIntegratorSingleStageMetaData(input);
  }
  return createIntegratorMultiStageMetaData(input);
}

IntegratorSingleStageMetaData::Ptr IntegratorMetaDataFactory::createIntegratorSingleStageMetaData(Input const& input)
{
  return buildStage<FirstOrder>(input);
}

IntegratorSingleStageMetaData::Ptr
IntegratorMetaDataFactory::createIntegratorSingleStageMetaData(Input const& input, ControlFactory const& controlFactory,
                                                               ParameterFactory const& parameterFactory)
{
  return buildStage<FirstOrder>(input, controlFactory, parameterFactory);
}

IntegratorSingleStageMetaData::Ptr IntegratorMetaDataFactory::createIntegratorSingleStageMetaData(
    std::vector<Control> const& controls, std::vector<InitialValueParameter::Ptr> const& initials,
    DurationParameter::Ptr const& duration, std::vector<double> const& stageGrid, std::shared_ptr<GenericEso> const& eso,
    unsigned plotGridResolution, std::vector<double> const& explicitPlotGrid)
{
  return buildStageObject<FirstOrder>(controls, initials, duration, stageGrid, eso, plotGridResolution,
                                      explicitPlotGrid);
}

IntegratorMetaDataFactory::StageVector
IntegratorMetaDataFactory::createIntegratorSingleStageMetaDataVector(std::vector<Input> const& inputs)
{
  return buildStageVector<FirstOrder>(inputs);
}

IntegratorMultiStageMetaData::Ptr
IntegratorMetaDataFactory::createIntegratorMultiStageMetaData(Input const& input, MappingFactory const& mappingFactory)
{
  // The mappings are created before any stage, so an exception from them leaves m_problemGrid as
  // it was.
  MappingVector mappings = mappingFactory.createMappingVector(input.mappings);
  return buildMultiStage<FirstOrder>(mappings, buildStageVector<FirstOrder>(input.stages));
}

IntegratorMultiStageMetaData::Ptr IntegratorMetaDataFactory::createIntegratorMultiStageMetaData(Input const& input)
{
  MappingFactory mappingFactory;
  mappingFactory.setLogger(m_logger);
  return createIntegratorMultiStageMetaData(input, mappingFactory);
}

IntegratorMultiStageMetaData::Ptr IntegratorMetaDataFactory::createIntegratorMultiStageMetaData(Input const& input,
                                                                                              StageVector const& stages)
{
  return buildMultiStage<FirstOrder>(createMappings(input), stages);
}

IntegratorMultiStageMetaData::Ptr
IntegratorMetaDataFactory::createIntegratorMultiStageMetaData(MappingVector const& mappings, StageVector const& stages)
{
  return buildMultiStage<FirstOrder>(mappings, stages);
}

IntegratorMultiStageMetaData::Ptr
IntegratorMetaDataFactory::createIntegratorMultiStageMetaDataWithSingleStage(IntegratorSingleStageMetaData::Ptr const& stage)
{
  // A single stage has no neighbour to map to, hence the empty mapping list.
  return buildMultiStage<FirstOrder>({}, {stage});
}

IntegratorMultiStageMetaData::Ptr
IntegratorMetaDataFactory::createIntegratorMultiStageMetaDataWithSingleStage(Input const& input)
{
  return createIntegratorMultiStageMetaDataWithSingleStage(createIntegratorSingleStageMetaData(input));
}

// ---------------------------------------------------------------------------------------------
// Second order

std::shared_ptr<IntegratorMetaData2ndOrder> IntegratorMetaDataFactory::createIntegratorMetaData2ndOrder(Input const& input)
{
  // Same rule as for first order: an empty stage list makes the input itself the stage.
  if (input.stages.empty()) {
    return createIntegratorSSMetaData2ndOrder(input);
  }
  return createIntegratorMSMetaData2ndOrder(input);
}

IntegratorSSMetaData2ndOrder::Ptr IntegratorMetaDataFactory::createIntegratorSSMetaData2ndOrder(Input const& input)
{
  return buildStage<SecondOrder>(input);
}

IntegratorSSMetaData2ndOrder::Ptr
IntegratorMetaDataFactory::createIntegratorSSMetaData2ndOrder(Input const& input, ControlFactory const& controlFactory,
                                                              ParameterFactory const& parameterFactory)
{
  return buildStage<SecondOrder>(input, controlFactory, parameterFactory);
}

IntegratorSSMetaData2ndOrder::Ptr IntegratorMetaDataFactory::createIntegratorSSMetaData2ndOrder(
    std::vector<Control> const& controls, std::vector<InitialValueParameter::Ptr> const& initials,
    DurationParameter::Ptr const& duration, std::vector<double> const& stageGrid,
    std::shared_ptr<GenericEso2ndOrder> const& eso, unsigned plotGridResolution,
    std::vector<double> const& explicitPlotGrid)
{
  return buildStageObject<SecondOrder>(controls, initials, duration, stageGrid, eso, plotGridResolution,
                                       explicitPlotGrid);
}

IntegratorMetaDataFactory::StageVector2ndOrder
IntegratorMetaDataFactory::createIntegratorSSMetaData2ndOrderVector(std::vector<Input> const& inputs)
{
  return buildStageVector<SecondOrder>(inputs);
}

IntegratorMSMetaData2ndOrder::Ptr
IntegratorMetaDataFactory::createIntegratorMSMetaData2ndOrder(Input const& input, MappingFactory const& mappingFactory)
{
  // Mappings first here too, ahead of the stages and their grids.
  MappingVector mappings = mappingFactory.createMappingVector(input.mappings);
  return buildMultiStage<SecondOrder>(mappings, buildStageVector<SecondOrder>(input.stages));
}

IntegratorMSMetaData2ndOrder::Ptr IntegratorMetaDataFactory::createIntegratorMSMetaData2ndOrder(Input const& input)
{
  MappingFactory mappingFactory;
  mappingFactory.setLogger(m_logger);
  return createIntegratorMSMetaData2ndOrder(input, mappingFactory);
}

IntegratorMSMetaData2ndOrder::Ptr IntegratorMetaDataFactory::createIntegratorMSMetaData2ndOrder(
    Input const& input, StageVector2ndOrder const& stages)
{
  return buildMultiStage<SecondOrder>(createMappings(input), stages);
}

IntegratorMSMetaData2ndOrder::Ptr IntegratorMetaDataFactory::createIntegratorMSMetaData2ndOrder(
    MappingVector const& mappings, StageVector2ndOrder const& stages)
{
  return buildMultiStage<SecondOrder>(mappings, stages);
}

IntegratorMSMetaData2ndOrder::Ptr
IntegratorMetaDataFactory::createIntegratorMSMetaData2ndOrderWithSingleStage(IntegratorSSMetaData2ndOrder::Ptr const& stage)
{
  return buildMultiStage<SecondOrder>({}, {stage});
}

IntegratorMSMetaData2ndOrder::Ptr
IntegratorMetaDataFactory::createIntegratorMSMetaData2ndOrderWithSingleStage(Input const& input)
{
  return createIntegratorMSMetaData2ndOrderWithSingleStage(createIntegratorSSMetaData2ndOrder(input));
}

// ---------------------------------------------------------------------------------------------
// Problem grid

void IntegratorMetaDataFactory::setProblemStageGrid(std::vector<Control> const& controls, double stageDuration,
                                                    std::vector<double> const& stageGrid)
{
  // Makes the working slot for a single stage on a fresh factory; buildStageVector has already
  // sized the vector.
  if (m_problemGrid.empty()) {
    m_problemGrid.emplace_back();
  }
  // The set merges equal time points of different controls, which often share their grid ends.
  std::set<double> controlPoints;
  for (auto const& control : controls) {
    for (double t : control.getControlGridUnscaled()) {
      controlPoints.insert(t);
    }
  }
  std::vector<double> points(controlPoints.begin(), controlPoints.end());
  // Control points come in unscaled time and are divided by the duration, while stageGrid is taken
  // as already scaled. With a duration of 10, control points 0, 5, 10 become 0, 0.5, 1; a stage
  // grid of 0, 0.25, 1 then gives 0, 0.25, 0.5, 1. With control points present, the duration has
  // to be non-zero.
  for (double& t : points) {
    t /= stageDuration;
  }
  points.insert(points.end(), stageGrid.begin(), stageGrid.end());
  std::sort(points.begin(), points.end());
  // Removes exact repeats only, and relies on the sort above to have put them side by side.
  points.erase(std::unique(points.begin(), points.end()), points.end());

  // A point closer than 1e-12 to its predecessor in the sorted list goes, even when that
  // predecessor went too.
  std::vector<double> grid;
  grid.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Compares with points, not with the last entry of grid. For 0.5, 0.5 + 6e-13 and 0.5 +
    // 1.2e-12 both later points go, although the last lies more than 1e-12 from the one kept.
    if (i == 0 || points[i] - points[i - 1] >= 1e-12) {
      grid.push_back(points[i]);
    }
  }
  m_problemGrid.front() = std::move(grid);
}

// After a multi-stage build entry i belongs to stage i. A later single-stage build replaces the
// first entry only and leaves the others in place.
IntegratorMetaDataFactory::ProblemGrid IntegratorMetaDataFactory::getProblemGrid() const { return m_problemGrid; }
