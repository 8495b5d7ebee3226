#pragma once

// Creation of stage model objects: the retry of FMU loads that fail with one of the loader's
// transient errors, and the hooks through which the input converter creates models and waits.

#include "model/GenericEso.hpp"
#include "records/FactoryInput.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>

namespace ModelCreation
{

constexpr int maxAttempts = 6;
constexpr long minWaitMilliseconds = 1;
constexpr long maxWaitMilliseconds = 2000;

using Sleep = std::function<void(long milliseconds)>;

// How the converter makes models and waits between attempts; tests replace all three.
struct Hooks
{
  std::function<std::shared_ptr<GenericEso>(const FactoryInput::EsoInput&)> create;
  std::function<std::shared_ptr<GenericEso2ndOrder>(const FactoryInput::EsoInput&)> create2ndOrder;
  Sleep sleep;
};

// The model factory and a real sleep.
Hooks factoryHooks();

// False when the text is shorter than the prefix; otherwise whether its first prefixLength bytes
// are the prefix.
bool startsWith(const char* text, std::size_t textLength, const char* prefix, std::size_t prefixLength);
// Whether the text begins with one of the FMU loader's transient error texts.
bool isRetryableFmuLoadError(const std::runtime_error& error);
// Nothing for ms <= 0; resumes after interruptions by signals until the whole time has passed.
void sleepMilliseconds(long milliseconds);

// Per-thread engines, each seeded once from std::random_device on first use.
std::mt19937& firstOrderStageEngine();
std::mt19937& secondOrderStageEngine();
std::mt19937& singleModelEngine();

// Calls create up to maxAttempts times. Only a std::runtime_error with a retryable text is
// retried, after a wait drawn uniformly from [1, 2000] ms; on the last attempt it leaves as it
// was thrown. Every other exception leaves at once.
template <class Creation>
auto withFmuRetries(const Creation& create, std::mt19937& engine, const Sleep& sleep) -> decltype(create())
{
  std::uniform_int_distribution<long> wait(minWaitMilliseconds, maxWaitMilliseconds);
  for (int attempt = 1;; ++attempt) {
    try {
      return create();
    } catch (const std::runtime_error& error) {
      if (attempt >= maxAttempts || !isRetryableFmuLoadError(error)) {
        throw;
      }
    }
    sleep(wait(engine));
  }
}

} // namespace ModelCreation
