/*
 * Pins down what the nested input records promise to code that fills them: their default values,
 * the numbers behind their enumerators, the declaration order of some fields, and what copying,
 * assigning and moving do. A full integrator input is built from small helpers, stage by stage,
 * and then copied and changed at several depths to show that the nested data is independent. The
 * model objects are the exception, since copies share them; tokens with a use count and a release
 * flag make that sharing visible without a real model.
 */
#include "records/FactoryInput.hpp"

#include "records/ModelHandleToken.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace factory_input_test {

using namespace FactoryInput;

namespace
{

// Used for a free-standing parameter and for the one nested in a stage. The enumerators are
// compared with both their names and their numbers, so renumbering them fails here as well as
// changing the default.
void expectDefaultParameter(const ParameterInput &p)
{
  EXPECT_EQ(p.type, ParameterInput::CONTROL);
  EXPECT_EQ(p.type, 1);
  EXPECT_EQ(p.sensType, ParameterInput::FULL);
  EXPECT_EQ(p.sensType, 2);
  EXPECT_TRUE(p.grids.empty());
  EXPECT_EQ(p.esoIndex, 0u);
  EXPECT_EQ(p.lowerBound, 0.0);
  EXPECT_EQ(p.upperBound, 0.0);
  EXPECT_EQ(p.value, 0.0);
  EXPECT_FALSE(p.lowerScaling.has_value() || p.upperScaling.has_value());
}

// Two intervals need three time points but two values. The first value serves as a mark by which
// the tests tell grids apart.
ParameterizationGridInput makeGrid(double firstValue)
{
  ParameterizationGridInput grid;
  grid.timePoints = {0.0, 0.5, 1.0};
  grid.values = {firstValue, 2.0};
  grid.duration = 1.0;
  return grid;
}

// Fills one stage with a control of two grids, marked 1 and 5, an initial value and a duration.
// The stage takes its own share of the model handle, so the use count rises by one for as long as
// the stage lives.
IntegratorMetaDataInput makeStage(const ModelHandleToken &model)
{
  IntegratorMetaDataInput stage;
  ParameterInput control;
  control.esoIndex = 3;
  control.grids = {makeGrid(1.0), makeGrid(5.0)};
  stage.controls.push_back(control);
  ParameterInput initial;
  initial.type = ParameterInput::INITIAL;
  stage.initials.push_back(initial);
  stage.duration.type = ParameterInput::DURATION;
  stage.duration.value = 2.0;
  stage.esoPtr = model.handle;
  stage.stageGrid = {0.5};
  return stage;
}

} // namespace

TEST(FactoryInputRecords, DefaultsFollowTheFactoryNumbering)
{
  // A const object without an initialiser compiles only if the type has its own default
  // constructor or its plain members have default values, so a new number field without one can
  // break the build here.
  const ParameterizationGridInput grid;
  EXPECT_EQ(grid.approximationType, 1);
  EXPECT_TRUE(grid.timePoints.empty() && grid.values.empty() && grid.lowerBounds.empty() &&
              grid.upperBounds.empty());
  EXPECT_EQ(grid.duration, 0.0);
  EXPECT_FALSE(grid.isFixed || grid.hasFreeDuration);
  EXPECT_EQ(grid.pcresolution, 1);
  EXPECT_EQ(grid.adapt.maxAdaptSteps, 1);
  EXPECT_EQ(grid.adapt.adaptType, 0);
  const OptionsWaveletRefinemet &wave = grid.adapt.adaptWave;
  EXPECT_EQ(wave.approximationType, 1);
  EXPECT_EQ(wave.upperBound, 0.0);
  EXPECT_EQ(wave.lowerBound, 0.0);
  EXPECT_TRUE(wave.boundaryIndices.empty());
  EXPECT_EQ(wave.maxRefinementLevel, 10);
  EXPECT_EQ(wave.minRefinementLevel, 3);
  EXPECT_EQ(wave.horRefinementDepth, 0); // unlike the public default of 1
  EXPECT_EQ(wave.verRefinementDepth, 1);
  EXPECT_EQ(wave.etres, 1e-8);
  EXPECT_EQ(wave.epsilon, 0.9);
  const SWAdaptationInput &sw = grid.adapt.swAdapt;
  EXPECT_EQ(sw.approximationType, 1);
  EXPECT_EQ(sw.maxRefinementLevel, 10);
  EXPECT_EQ(sw.includeTol, 0.001);
  EXPECT_EQ(sw.lowerBound, 0.0);
  EXPECT_EQ(sw.upperBound, 0.0);

  expectDefaultParameter(ParameterInput());
  const IntegratorMetaDataInput stage;
  // A stage's duration also starts out as type CONTROL; whoever fills it has to set DURATION, as
  // makeStage does.
  expectDefaultParameter(stage.duration);
  EXPECT_TRUE(stage.stages.empty() && stage.mappings.empty() && stage.controls.empty() &&
              stage.initials.empty() && stage.stageGrid.empty() && stage.explicitPlotGrid.empty());
  // A count of 0 means that there is no control block at all. A token's handle also holds a null
  // pointer, but has a count of at least 1 while it is held.
  EXPECT_EQ(stage.esoPtr.use_count(), 0);
  EXPECT_EQ(stage.plotGridResolution, 1u);

  const IntegratorInput integrator;
  EXPECT_TRUE(integrator.integratorOptions.empty());
  // These are optionals, so a value that was not given can be told from one given as 0.
  EXPECT_FALSE(integrator.zoltStepControl.orderDependentDivisor.has_value() ||
               integrator.zoltStepControl.orderIndependentDivisor.has_value() ||
               integrator.zoltStepControl.orderDependentSafety.has_value() ||
               integrator.zoltStepControl.orderIndependentSafety.has_value());
  EXPECT_EQ(integrator.zoltSensitivityStrategy, IntegratorInput::FAST_SENSITIVITIES);
  EXPECT_EQ(integrator.daeInit.type, 2);
  EXPECT_EQ(integrator.daeInit.linSolver.type, 0);
  EXPECT_EQ(integrator.daeInit.nonLinSolver.type, 0);
  EXPECT_EQ(integrator.daeInit.nonLinSolver.tolerance, 1e-10);
  EXPECT_EQ(integrator.daeInit.maximumErrorTolerance, 1e-10);

  const MappingInput mapping;
  EXPECT_EQ(mapping.type, MappingInput::SINGLE_SHOOTING);
  EXPECT_TRUE(mapping.variableIndexMap.empty() && mapping.equationIndexMap.empty());

  const EsoInput eso;
  EXPECT_TRUE(eso.model.empty() && eso.initialModel.empty());
  EXPECT_EQ(eso.relativeFmuTolerance, 0.0);
}

TEST(FactoryInputRecords, EnumerationsUseTheirOwnNumbering)
{
  // The numbers overlap between enumerations, for example INITIAL, NO and ZEROTH are all 0, so a
  // plain int does not show which enumeration it came from.
  EXPECT_EQ(ParameterInput::INITIAL, 0);
  EXPECT_EQ(ParameterInput::CONTROL, 1);
  EXPECT_EQ(ParameterInput::CONTINUOUS_CONTROL, 2);
  EXPECT_EQ(ParameterInput::DURATION, 3);
  EXPECT_EQ(ParameterInput::TIME_INVARIANT, 4);
  EXPECT_EQ(ParameterInput::NO, 0);
  EXPECT_EQ(ParameterInput::FRACTIONAL, 1);
  EXPECT_EQ(ParameterInput::FULL, 2);
  EXPECT_EQ(MappingInput::SINGLE_SHOOTING, 0);
  EXPECT_EQ(MappingInput::MULTIPLE_SHOOTING, 1);
  EXPECT_EQ(IntegratorInput::ZEROTH, 0);
  EXPECT_EQ(IntegratorInput::FIRST_FORWARD, 1);
  EXPECT_EQ(IntegratorInput::FIRST_REVERSE, 2);
  EXPECT_EQ(IntegratorInput::SECOND_REVERSE, 3);
  EXPECT_EQ(IntegratorInput::NO_SENSITIVITIES, 0);
  EXPECT_EQ(IntegratorInput::FAST_SENSITIVITIES, 1);
  EXPECT_EQ(IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES, 2);
  // Without a fixed underlying type the compiler chooses it, and some choose unsigned int when no
  // enumerator is negative. A mismatch stops the build rather than the test run.
  static_assert(std::is_same_v<std::underlying_type_t<ParameterInput::ParameterType>, int>);
  static_assert(std::is_same_v<std::underlying_type_t<ParameterInput::ParameterSensitivityType>, int>);
  static_assert(std::is_same_v<std::underlying_type_t<MappingInput::MappingType>, int>);
  static_assert(std::is_same_v<std::underlying_type_t<IntegratorInput::IntegrationOrder>, int>);
  static_assert(std::is_same_v<std::underlying_type_t<IntegratorInput::ZoltSensitivityStrategy>, int>);
}

TEST(FactoryInputRecords, AdaptationBoundsAreDeclaredInTheirOwnOrders)
{
  // Designators must follow declaration order: the wavelet settings hold the upper bound first,
  // the switching-function settings the lower bound first.
  const OptionsWaveletRefinemet wave{.approximationType = 2, .upperBound = 5.0, .lowerBound = -5.0,
                                     .boundaryIndices = {}};
  EXPECT_EQ(wave.approximationType, 2);
  EXPECT_EQ(wave.upperBound, 5.0);
  EXPECT_EQ(wave.lowerBound, -5.0);
  // Fields left out of the designated list keep their declared defaults, here 10.
  EXPECT_EQ(wave.maxRefinementLevel, 10);
  const SWAdaptationInput sw{.approximationType = 2, .maxRefinementLevel = 8, .includeTol = 0.5,
                           .lowerBound = -5.0, .upperBound = 5.0};
  EXPECT_EQ(sw.maxRefinementLevel, 8);
  EXPECT_EQ(sw.includeTol, 0.5);
  EXPECT_EQ(sw.lowerBound, -5.0);
  EXPECT_EQ(sw.upperBound, 5.0);
  // Four different values, so a mix-up between any two of these fields shows up below.
  const ZoltStepControlInput step{.orderDependentDivisor = 1.0, .orderIndependentDivisor = 2.0,
                                  .orderDependentSafety = 3.0, .orderIndependentSafety = 4.0};
  EXPECT_EQ(step.orderDependentDivisor, 1.0);
  EXPECT_EQ(step.orderIndependentDivisor, 2.0);
  EXPECT_EQ(step.orderDependentSafety, 3.0);
  EXPECT_EQ(step.orderIndependentSafety, 4.0);
}

TEST(FactoryInputRecords, CopiesAreDeepButShareTheModelObjects)
{
  std::vector<ModelHandleToken> models = {makeModelHandleToken(), makeModelHandleToken(),
                                          makeModelHandleToken()};
  IntegratorInput source;
  source.integratorOptions = {{"relative tolerance", "1e-6"}};
  for (const ModelHandleToken &m : models) {
    source.metaDataInput.stages.push_back(makeStage(m));
  }
  source.metaDataInput.mappings.resize(2);
  source.metaDataInput.mappings[0].variableIndexMap = {{0u, 1u}};
  // From here on the source holds the sole share of each model, and the use counts below speak for
  // the records alone. The release flags stay readable, as they have their own pointer.
  for (ModelHandleToken &m : models) {
    m.handle.reset();
  }

  {
    IntegratorInput copy = source;
    ASSERT_EQ(copy.metaDataInput.stages.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      const auto &original = source.metaDataInput.stages[k];
      const auto &copied = copy.metaDataInput.stages[k];
      // The stored pointers are all null, so comparing them would call any two models equal;
      // comparing owners tells them apart.
      EXPECT_TRUE(sameOwner(original.esoPtr, copied.esoPtr)) << k;
      // One share belongs to the source and one to the copy.
      EXPECT_EQ(original.esoPtr.use_count(), 2) << k;
      ASSERT_EQ(copied.controls[0].grids.size(), 2u);
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(copied.controls[0].grids[1].values, (std::vector<double>{5.0, 2.0}));
    }
    EXPECT_FALSE(sameOwner(copy.metaDataInput.stages[0].esoPtr, copy.metaDataInput.stages[1].esoPtr));
    // The changes reach a value inside a grid, the number of grids, a map and the options. The
    // source must still show 1.0, two grids, one map entry and one option.
    copy.metaDataInput.stages[1].controls[0].grids[0].values[0] = -7.0;
    copy.metaDataInput.stages[2].controls[0].grids.pop_back();
    copy.metaDataInput.mappings[0].variableIndexMap[5u] = 6u;
    copy.integratorOptions.clear();
    EXPECT_EQ(source.metaDataInput.stages[1].controls[0].grids[0].values[0], 1.0);
    EXPECT_EQ(source.metaDataInput.stages[2].controls[0].grids.size(), 2u);
    EXPECT_EQ(source.metaDataInput.mappings[0].variableIndexMap.size(), 1u);
    EXPECT_EQ(source.integratorOptions.size(), 1u);
  }
  // Destroying the copy leaves every model object alive for the source.
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_FALSE(*models[k].released) << k;
    EXPECT_EQ(source.metaDataInput.stages[k].esoPtr.use_count(), 1) << k;
  }

  // Replacing the stages and a single grid in place by copy assignment.
  IntegratorMetaDataInput replacement;
  replacement.stages = {source.metaDataInput.stages[2]};
  // The replacement holds its own copy of stage 2, so dropping the old stages releases models 0
  // and 1, while model 2 lives on with two shares.
  source.metaDataInput = replacement;
  EXPECT_EQ(source.metaDataInput.stages.size(), 1u);
  EXPECT_TRUE(*models[0].released);
  EXPECT_TRUE(*models[1].released);
  EXPECT_FALSE(*models[2].released);
  // The reference stays valid, since the assignment replaces the grid's contents and leaves the
  // vector that holds it alone.
  ParameterizationGridInput &grid = source.metaDataInput.stages[0].controls[0].grids[0];
  grid = makeGrid(9.0);
  EXPECT_EQ(grid.values, (std::vector<double>{9.0, 2.0}));

  // Moving hands the model object over without touching the use count.
  const long before = source.metaDataInput.stages[0].esoPtr.use_count();
  IntegratorInput moved = std::move(source);
  EXPECT_EQ(moved.metaDataInput.stages[0].esoPtr.use_count(), before);
  // Reading the source is well defined after the move, as a vector that was moved from by
  // construction is left empty.
  EXPECT_TRUE(source.metaDataInput.stages.empty());
}

} // namespace factory_input_test
