// The model-object slot of an input stage while one thread stores model objects into it and other
// threads copy the record: every copy holds one of the stored objects, and no share is lost or
// left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ModelHandleToken.hpp"
#include "records/UserInput.hpp"

namespace model_object_handle_test
{
namespace
{
UserInput::StageInput plainStage()
{
  using UserInput::ConstraintInput;
  using UserInput::ParameterInput;
  const ParameterInput duration("", ParameterInput::DURATION, ParameterInput::NO);
  const ConstraintInput objective("x", ConstraintInput::ENDPOINT);
  return UserInput::StageInput(UserInput::EsoInput("model", KELM), UserInput::IntegratorStageInput(duration, {}),
                               UserInput::OptimizerStageInput(objective, {}), true);
}
} // namespace

TEST(ModelObjectHandle, CopiesWhileAnotherThreadStoresHoldAStoredObjectWhole)
{
  std::vector<ModelHandleToken> tokens = {makeModelHandleToken(), makeModelHandleToken(), makeModelHandleToken()};
  const UserInput::StageInput stage = plainStage();
  stage.esoPtr = tokens[0].handle;
  std::atomic<bool> storing{true};
  std::atomic<int> strays{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (storing) {
        const UserInput::StageInput copy = stage;
        const std::shared_ptr<GenericEso> held = copy.esoPtr;
        bool known = false;
        for (const ModelHandleToken& token : tokens) {
          known = known || sameOwner(held, token.handle);
        }
        strays += known ? 0 : 1;
      }
    });
  }
  for (int k = 0; k < 20000; ++k) {
    stage.esoPtr = tokens[k % tokens.size()].handle;
  }
  storing = false;
  for (std::thread& t : readers) {
    t.join();
  }
  EXPECT_EQ(strays, 0);
  stage.esoPtr.reset();
  for (const ModelHandleToken& token : tokens) {
    EXPECT_EQ(token.handle.use_count(), 1) << "every share of the copies went with them";
  }
}

} // namespace model_object_handle_test
