/*
 * Checks that GenericEsoFactory turns an EsoInput into the model object its type calls for, by
 * create and by create2ndOrder, and that an empty or unusable name ends in an exception. Both
 * tests fill their inputs with one helper and find the concrete class by dynamic_cast on the
 * returned pointer. With a name given, KELM2 yields a null pointer rather than an exception.
 */
#include "model/GenericEsoFactory.hpp"

#include "FMUTestSupport.hpp"
#include "KelmFixtures.hpp"
#include "model/FMIGenericEso.hpp"
#include "model/KelmGenericEso.hpp"
#include "model/KelmGenericEsoWithInitialization.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

FactoryInput::EsoInput input(const std::string& model, EsoType type, const std::string& initial = "",
                             double tolerance = 0.0)
{
  FactoryInput::EsoInput in;
  in.model = model;
  in.initialModel = initial;
  in.type = type;
  in.relativeFmuTolerance = tolerance;
  return in;
}

} // namespace

TEST(GenericEsoFactoryTest, CreatesEachKind)
{
  const GenericEsoFactory factory;
  const std::string tank = kelm_fixtures::modelPath("tank");

  auto kelm = factory.create(input(tank, KELM, "", 0.5));
  ASSERT_NE(kelm, nullptr);
  EXPECT_NE(dynamic_cast<KelmGenericEso*>(kelm.get()), nullptr);
  // The cast above would also succeed for a class derived from KelmGenericEso, so this one rules
  // out the variant with initialization.
  EXPECT_EQ(dynamic_cast<KelmGenericEsoWithInitialization*>(kelm.get()), nullptr);
  EXPECT_EQ(kelm->getType(), KELM);

  auto withInit = factory.create2ndOrder(input(tank, KELM, kelm_fixtures::modelPath("tank_init")));
  ASSERT_NE(withInit, nullptr);
  EXPECT_NE(dynamic_cast<KelmGenericEsoWithInitialization*>(withInit.get()), nullptr);

  // FMI ignores the initial model name.
  auto fmu = factory.create(input(fmutest::unpacked("tank_dir"), FMI, "ignored", 1e-4));
  ASSERT_NE(fmu, nullptr);
  EXPECT_NE(dynamic_cast<FMIGenericEso*>(fmu.get()), nullptr);
  EXPECT_EQ(fmu->getType(), FMI);
  EXPECT_EQ(fmu->getModel(), fmutest::unpacked("tank_dir"));
  EXPECT_NE(factory.create2ndOrder(input(fmutest::unpacked("tank_dir"), FMI)), nullptr);

  EXPECT_EQ(factory.create(input(tank, KELM2)), nullptr);
  EXPECT_EQ(factory.create2ndOrder(input(tank, KELM2)), nullptr);
}

TEST(GenericEsoFactoryTest, ErrorsOfTheFactoryAndOfTheModels)
{
  const GenericEsoFactory factory;
  // The empty name is refused whatever the type: KELM2, which gives null when a name is present,
  // throws here too.
  for (EsoType type : {KELM, KELM2, FMI}) {
    try {
      factory.create(input("", type));
      ADD_FAILURE() << "no exception for type " << type;
    } catch (const MissingModelNameException& e) {
      EXPECT_STREQ(e.what(), "A model name has not been provided for an EsoInput struct.");
      const InputException& base = e;
      EXPECT_STREQ(base.what(), "A model name has not been provided for an EsoInput struct.");
    }
    EXPECT_THROW(factory.create2ndOrder(input("", type)), InputException);
  }
  // A blank name is not empty: it reaches the model constructor, whose error passes through.
  try {
    factory.create(input("   ", FMI));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // Searching backwards from position 0 can match just at the start, so this tests a prefix and
    // leaves the quoted path after it open.
    EXPECT_EQ(std::string(e.what()).rfind("RuVO FMI Loader: FMU path does not exist: '", 0), 0U) << e.what();
  }
  EXPECT_THROW(factory.create(input("   ", KELM)), std::exception);
}
