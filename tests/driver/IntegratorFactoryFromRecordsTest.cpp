// The integrator factory given records alone: it has the stage metadata built (single stage,
// chain, second order) with its own logger, integrates to the closed form, and refuses what it
// cannot build with the texts of the integrator factory.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "DriverTestSupport.hpp"
#include "integrators/IntegratorMetaDataFactory.hpp"
#include "integrators/ForwardIntegratorIdas.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "integrators/IntegratorExceptions.hpp"
#include "integrators/IntegratorFactory.hpp"
#include "integrators/Rev2ndOrdIntegratorZolt.hpp"

using namespace dtest;

namespace
{
using Input = FactoryInput::IntegratorInput;

// Decay x' = -k x from x(0) = 1.2: k = 2 then 1 on the halves of a unit stage.
StageInput decayStage()
{
  // The decay rate integrates to 2 * 0.5 + 1 * 0.5 = 1.5 over the stage, so x ends at 1.2
  // e^{-1.5}, about 0.2678.
  return stageInput(stest::kelm("decay"), {controlInput(1, 2, gridInput(1, {0.0, 0.5, 1.0}, {2.0, 1.0}, 1.0))},
                    {initialInput(0, 2, 1.2)}, durationInput(1.0, 0), {0.25});
}

// The decay stage, then 1.5 time units with k = 0.5 starting where it ends.
StageInput decayChain()
{
  StageInput top;
  // The second stage gets an empty list of initial values: its x comes from the mapping below.
  // With k = 0.5 over 1.5 time units it multiplies x by e^{-0.75}.
  top.stages = {decayStage(), stageInput(stest::kelm("decay"), {invariantInput(1, 2, 0.5, 1.5)}, {},
                                         durationInput(1.5, 0), {0.5})};
  FactoryInput::MappingInput mapping;
  // Variable 0 (x) and equation 0 of the first stage continue as variable 0 and equation 0 of the
  // second. Two stages need one mapping, the one between them.
  mapping.variableIndexMap = {{0u, 0u}};
  mapping.equationIndexMap = {{0u, 0u}};
  top.mappings = {mapping};
  return top;
}

// The type codes are 0 for Zolt, 1 for LIMEX and 2 for IDAS, as the cases below use them. The
// order comes as a plain int so that the refusal test can also pass 4 and -1.
Input integratorInput(int type, int order, StageInput metaData,
                      Input::ZoltSensitivityStrategy strategy = Input::FAST_SENSITIVITIES)
{
  Input input;
  input.type = type;
  input.order = static_cast<Input::IntegrationOrder>(order);
  input.zoltSensitivityStrategy = strategy;
  // Far tighter than the 1e-7 allowed when end values are compared with the closed form, which
  // leaves room for the global error to exceed the local tolerance.
  input.integratorOptions = {{"absolute tolerance", "1e-10"}, {"relative tolerance", "1e-10"}};
  input.daeInit.type = 0;
  input.metaDataInput = std::move(metaData);
  return input;
}

// The last value of the first state of each stage.
std::vector<double> stageEndValues(std::vector<RuvoOutput::StageOutput> const& output)
{
  // Each stage must have at least one state with a recorded value: at(0) throws without a state,
  // while back() on an empty list is undefined.
  std::vector<double> out;
  for (auto const& stage : output) {
    out.push_back(stage.integrator.states.at(0).grid.values.back());
  }
  return out;
}
} // namespace

// Each case runs through both overloads of the factory, with and without a metadata factory from
// the caller. Separate loggers for the two factories then reveal which one built the stages that
// evaluate the model.
TEST(IntegratorFactoryFromRecords, BuildsTheStageMetadataAndIntegrates)
{
  // About 0.2678; the chains go on to 0.2678 * e^{-0.75}, about 0.1265.
  const double end0 = 1.2 * std::exp(-1.5);
  struct Case
  {
    std::string name;
    int type;
    int order;
    StageInput records;
    const std::type_info* integrator;
    bool multiStage;
    std::vector<double> ends;
  };
  // The expected class is held as a pointer because std::type_info cannot be copied.
  const std::vector<Case> cases = {
      {"Zolt, single stage", 0, Input::FIRST_FORWARD, decayStage(), &typeid(ForwardIntegratorZolt), false, {end0}},
      {"Zolt, chain", 0, Input::ZEROTH, decayChain(), &typeid(ForwardIntegratorZolt), true,
       {end0, end0 * std::exp(-0.75)}},
      {"IDAS, chain", 2, Input::FIRST_REVERSE, decayChain(), &typeid(ForwardIntegratorIdas), true,
       {end0, end0 * std::exp(-0.75)}},
      {"Zolt, second order", 0, Input::SECOND_REVERSE, decayStage(), &typeid(Rev2ndOrdIntegratorZolt), false, {end0}},
      {"Zolt, second order, chain", 0, Input::SECOND_REVERSE, decayChain(), &typeid(Rev2ndOrdIntegratorZolt), true,
       {end0, end0 * std::exp(-0.75)}},
  };
  for (Case const& c : cases) {
    for (bool givenMetaDataFactory : {false, true}) {
      const std::string what = c.name + (givenMetaDataFactory ? ", given metadata factory" : "");
      // Loggers and factories are made afresh in each pass, since the checks on right-hand side
      // calls and problem grids would otherwise see what an earlier pass left behind.
      auto logger = std::make_shared<Logger>();
      IntegratorFactory factory;
      factory.setLogger(logger);
      auto metaDataLogger = std::make_shared<Logger>();
      IntegratorMetaDataFactory metaDataFactory;
      metaDataFactory.setLogger(metaDataLogger);
      const Input input = integratorInput(c.type, c.order, c.records);
      const auto integrator = givenMetaDataFactory ? factory.createGenericIntegrator(input, metaDataFactory)
                                                   : factory.createGenericIntegrator(input);
      // This has to stop the test on null, as typeid of a dereferenced null pointer throws. The
      // comparison after it asks for the exact dynamic class, so a derived integrator would not
      // pass.
      ASSERT_NE(integrator, nullptr) << what;
      EXPECT_EQ(typeid(*integrator), *c.integrator) << what;
      const auto forward = std::dynamic_pointer_cast<GenericIntegratorForward>(integrator);
      ASSERT_NE(forward, nullptr) << what;
      const auto metaData = forward->getIntegratorMDPtr();
      // Both casts are checked, so metadata of neither kind fails as well.
      EXPECT_EQ(std::dynamic_pointer_cast<IntegratorMultiStageMetaData>(metaData) != nullptr, c.multiStage) << what;
      EXPECT_EQ(std::dynamic_pointer_cast<IntegratorSingleStageMetaData>(metaData) != nullptr, !c.multiStage) << what;
      // The metadata factory that was given did the build and kept one grid per stage.
      EXPECT_EQ(metaDataFactory.getProblemGrid().size(), givenMetaDataFactory ? c.ends.size() : 0u) << what;

      // Solving comes before the output and the call counts are read: the end values and the
      // right-hand side calls checked below are those of this integration.
      ASSERT_EQ(integrator->solve(), GenericIntegrator::SUCCESS) << what;
      const std::vector<double> ends = stageEndValues(integrator->getOutput());
      ASSERT_EQ(ends.size(), c.ends.size()) << what;
      for (std::size_t s = 0; s < ends.size(); ++s) {
        EXPECT_NEAR(ends[s], c.ends[s], 1e-7) << what << " stage " << s;
      }
      // The stages evaluate the model through the logger of the metadata factory that built them:
      // the integrator factory's own one, or the one of the given factory.
      EXPECT_EQ(logger->getRhsCalls() > 0, !givenMetaDataFactory) << what;
      EXPECT_EQ(metaDataLogger->getRhsCalls() > 0, givenMetaDataFactory) << what;
    }
  }
}

// Besides the text of a refusal, this pins down when it happens. The metadata factory outlives the
// exception, so its problem grids show whether the stages had already been built.
TEST(IntegratorFactoryFromRecords, RefusalsAndWhatIsBuiltBeforeThem)
{
  struct Case
  {
    std::string name;
    int type;
    int order;
    Input::ZoltSensitivityStrategy strategy;
    std::string text;
    bool metaDataBuilt;
  };
  // An unsupported Zolt order is refused before the metadata is built. The SECOND_REVERSE
  // refusals, for the wrong integrator or a missing strategy, come only after it.
  const std::vector<Case> cases = {
      {"Zolt, order 4", 0, 4, Input::FAST_SENSITIVITIES, "ZOLT received an unsupported integration order.", false},
      {"Zolt, order -1", 0, -1, Input::FAST_SENSITIVITIES, "ZOLT received an unsupported integration order.", false},
      {"IDAS, second order", 2, Input::SECOND_REVERSE, Input::FAST_SENSITIVITIES, "SECOND_REVERSE requires ZOLT.", true},
      {"LIMEX, second order", 1, Input::SECOND_REVERSE, Input::FAST_SENSITIVITIES, "SECOND_REVERSE requires ZOLT.",
       true},
      {"Zolt, second order without strategy", 0, Input::SECOND_REVERSE, Input::NO_SENSITIVITIES,
       "SECOND_REVERSE requires a Zolt sensitivity strategy.", true},
  };
  for (Case const& c : cases) {
    for (bool chain : {false, true}) {
      IntegratorFactory factory;
      IntegratorMetaDataFactory metaDataFactory;
      const Input input = integratorInput(c.type, c.order, chain ? decayChain() : decayStage(), c.strategy);
      try {
        factory.createGenericIntegrator(input, metaDataFactory);
        // Without this, a call that throws nothing would pass unnoticed. An exception of another
        // type is not caught here and fails the test through gtest.
        ADD_FAILURE() << c.name << ": nothing thrown";
      } catch (IntegratorInputException const& e) {
        EXPECT_EQ(e.what(), c.text) << c.name;
      }
      // One grid per stage: 2 for the chain, 1 for the single stage, and 0 where the refusal came
      // first.
      EXPECT_EQ(metaDataFactory.getProblemGrid().size(), c.metaDataBuilt ? (chain ? 2u : 1u) : 0u) << c.name;
    }
  }

  // LIMEX builds the metadata, then no integrator.
  IntegratorFactory factory;
  // A new factory, so that the 2 grids expected below can come only from the LIMEX call.
  IntegratorMetaDataFactory metaDataFactory;
  EXPECT_EQ(factory.createGenericIntegrator(integratorInput(1, Input::FIRST_FORWARD, decayChain()), metaDataFactory),
            nullptr);
  EXPECT_EQ(metaDataFactory.getProblemGrid().size(), 2u);

  // Failures of the metadata build pass unchanged.
  const Input conditions = integratorInput(
      0, Input::FIRST_FORWARD, stageInput(stest::kelm("switching"), {}, {}, durationInput(1.0, 0), {0.5}));
  // This goes through the overload without a given metadata factory, so the exception comes out of
  // the build that the integrator factory starts itself.
  EXPECT_THROW(factory.createGenericIntegrator(conditions), ModelHasConditionsException);
}
