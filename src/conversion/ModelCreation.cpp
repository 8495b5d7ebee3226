/*
 * Supplies what the retry template in the header needs: the factory calls and the sleep bundled as
 * hooks, the test that tells a transient loader error from a lasting one, and a random engine per
 * thread for drawing the waits.
 */
#include "conversion/ModelCreation.hpp"

#include "model/GenericEsoFactory.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

namespace ModelCreation
{

namespace
{
// Compared byte for byte, so the capitals and spaces of each entry must stay as they are; whatever
// follows the prefix in the message is ignored.
constexpr std::array<std::string_view, 3> retryablePrefixes = {
    "Ruvo FMI Loader: Could not create the DLL loading mechanism",
    "Ruvo FMI Loader: Error parsing XML",
    "RuVO FMI Loader : Only fmi version 2.0",
};

std::mt19937 seededEngine()
{
  std::random_device device;
  return std::mt19937(device());
}
} // namespace

Hooks factoryHooks()
{
  Hooks hooks;
  hooks.create = [](const FactoryInput::EsoInput& input) { return GenericEsoFactory().create(input); };
  hooks.create2ndOrder = [](const FactoryInput::EsoInput& input) {
    return GenericEsoFactory().create2ndOrder(input);
  };
  hooks.sleep = sleepMilliseconds;
  return hooks;
}

bool startsWith(const char* text, std::size_t textLength, const char* prefix, std::size_t prefixLength)
{
  // Checked first, because memcmp would otherwise read past the end of the text.
  if (textLength < prefixLength) {
    return false;
  }
  return std::memcmp(text, prefix, prefixLength) == 0;
}

bool isRetryableFmuLoadError(const std::runtime_error& error)
{
  const char* text = error.what();
  const std::size_t length = std::strlen(text);
  for (std::string_view prefix : retryablePrefixes) {
    if (startsWith(text, length, prefix.data(), prefix.size())) {
      return true;
    }
  }
  return false;
}

void sleepMilliseconds(long milliseconds)
{
  if (milliseconds <= 0) {
    return;
  }
  timespec remaining{};
  remaining.tv_sec = milliseconds / 1000;
  // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second or
  // more.
  remaining.tv_nsec = (milliseconds % 1000) * 1000000L;
  timespec left{};
  // On a signal, left holds the time not yet slept; any other error ends the wait.
  while (nanosleep(&remaining, &left) != 0 && errno == EINTR) {
    remaining = left;
  }
}

std::mt19937& firstOrderStageEngine()
{
  // One engine per thread needs no lock, but the returned reference must not be handed to another
  // thread.
  thread_local std::mt19937 engine = seededEngine();
  return engine;
}

std::mt19937& secondOrderStageEngine()
{
  thread_local std::mt19937 engine = seededEngine();
  return engine;
}

std::mt19937& singleModelEngine()
{
  thread_local std::mt19937 engine = seededEngine();
  return engine;
}

} // namespace ModelCreation
