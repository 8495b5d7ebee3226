#pragma once

// One step-routine call of the forward Zolt integrator: integrates from t to endTime with a
// fresh core and hands back the states (and, under the sensitivity policies, the
// sensitivities, entry (i, p) at p * n + i). Returns 0 when endTime was reached, 1 when the
// call failed (timeout exceeded after an accepted step, output arrays of the wrong size); Zolt
// errors leave as exceptions, and so does utils::RunInterrupted, polled before every attempt.

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "foundation/Array.hpp"
#include "foundation/RunInterrupt.hpp"
#include "integrators/extrapolation/ZoltForwardPass.hpp"
#include "integrators/extrapolation/ZoltIntegrator.hpp"

namespace Zolt {

// Start row of the core for the given tolerances (clamped to 1..9 by the core).
inline int initialRowIndex(double absoluteTolerance, double relativeTolerance)
{
  const double sum = absoluteTolerance + relativeTolerance;
  if (!(sum > 0.0)) {
    return 1;
  }
  const double r = std::trunc(-0.6 * std::log10(sum) + 1.5);
  if (r >= 10.0) {
    return 9;
  }
  if (r <= 2.0) {
    return 1;
  }
  return static_cast<int>(r) - 1;
}

inline StepSizeControl stepSizeControlOf(ForwardOptions const& options)
{
  StepSizeControl control;
  control.orderDependentDivisor = options.orderDependentDivisor.value_or(control.orderDependentDivisor);
  control.orderIndependentDivisor =
      options.orderIndependentDivisor.value_or(control.orderIndependentDivisor);
  control.orderDependentSafety = options.orderDependentSafety.value_or(control.orderDependentSafety);
  control.orderIndependentSafety =
      options.orderIndependentSafety.value_or(control.orderIndependentSafety);
  return control;
}

// The step protocol on a built core: the end test and one accepted step at a time (attempts
// with the first-or-last and the normal row schedules, acceptance and rejection).
template <typename Core> class StepProtocol
{
public:
  explicit StepProtocol(Core& core) : core(core) {}

  // True (and the core finished) when endTime is reached.
  bool endReached()
  {
    core.rowFailed = false;
    const double remaining = std::abs(core.endTime - core.currentTime);
    // A step ending exactly at endTime finishes also when endTime is 0.
    if (std::abs(core.currentTime) * 10.0 * 2.220446049250313e-16 > remaining || remaining == 0.0) {
      core.finished = true;
    }
    return core.finished;
  }

  // Attempts from (currentTime, states) until one is accepted.
  void takeStep()
  {
    core.updateScale();
    core.evaluateJacobian();
    core.accepted = false;
    while (!core.accepted) {
      attempt();
    }
  }

private:
  Core& core;

  void accept() { core.tryToAcceptStep(); }
  void reject() { core.normalStepReject(); }

  void attempt()
  {
    utils::pollInterrupt();
    Core& c = core;
    const double t = c.currentTime;
    if (c.numAcceptedSteps + c.numRejectedSteps >= c.maxSteps) {
      throw TooManyStepsError(t, c.maxSteps);
    }
    if (t + c.stepSize == t) {
      throw StepSizeTooSmallError(t, c.stepSize);
    }
    c.rowFailed = false;
    c.stepSize = std::min({c.maxStepSize, std::abs(c.endTime - t), std::abs(c.stepSize)}) *
                 c.direction;
    if ((c.stepSize * 1.01 + t - c.endTime) * c.direction > 0.0) {
      c.lastStep = true;
      c.stepSize = c.endTime - t;
      firstOrLastPath();
    } else if (c.lastStep || c.firstStep) {
      firstOrLastPath();
    } else {
      normalPath();
    }
  }

  // Returns false when the row failed (the attempt ends).
  bool row()
  {
    core.computeRow();
    return !core.rowFailed;
  }

  void firstOrLastPath()
  {
    Core& c = core;
    c.firstStep = false;
    c.row = -1;
    const int kopt = c.targetRow;
    for (int j = 0; j <= kopt; ++j) {
      if (!row()) {
        return;
      }
      if (c.row >= 1 && c.error <= 1.0) {
        accept();
        return;
      }
    }
    if (kopt > 10 || c.error > 2.0 * c.sequence[kopt + 1]) {
      reject();
      return;
    }
    if (!row()) {
      return;
    }
    c.error <= 1.0 ? accept() : reject();
  }

  void normalPath()
  {
    Core& c = core;
    c.row = -1;
    const int kopt = c.targetRow;
    for (int j = 0; j < kopt; ++j) {
      if (!row()) {
        return;
      }
    }
    if (kopt > 1 && !c.rejected) {
      if (c.error <= 1.0) {
        accept();
        return;
      }
      if (c.error > 4.0 * c.sequence[kopt - 1] * c.sequence[kopt]) {
        reject();
        return;
      }
    }
    if (!row()) {
      return;
    }
    if (c.error <= 1.0) {
      accept();
      return;
    }
    if (kopt > 10 || c.error > 2.0 * c.sequence[kopt + 1]) {
      reject();
      return;
    }
    if (!row()) {
      return;
    }
    c.error <= 1.0 ? accept() : reject();
  }
};

// Writes the thread-local start values of a core from the options.
inline void configureInitialValues(ForwardOptions const& options)
{
  ForwardStatesPolicy::configuredInitialStepSize = options.initialStepSize;
  ForwardStatesPolicy::configuredInitialRowIndex =
      initialRowIndex(options.absoluteTolerance, options.relativeTolerance);
}

template <typename Policy, typename Interface> class StepDriver
{
public:
  using Core = Integrator<Interface, Policy>;

  StepDriver(Interface& dae, ForwardOptions const& options, double t, double endTime)
      : core(dae, options.relativeTolerance, options.absoluteTolerance,
             stepSizeControlOf(options), t, endTime),
        m_options(options)
  {
  }

  Core core;
  // The wall-clock seconds of a call that exceeded the timeout; 0 otherwise.
  double timedOutAfter = 0.0;
  // When set, run() records its accepted steps there (for a backward step of the same policy
  // strategy; nothing under KLU).
  ForwardPass* recorder = nullptr;

  // Readies the driver for another call from t to endTime on the same interface and options, as
  // a newly built one; the core's storage is reused.
  void restart(double t, double endTime)
  {
    core.restart(t, endTime);
    timedOutAfter = 0.0;
  }

  int run(double& t, utils::Array<double>& statesOut, utils::Array<double>& sensitivitiesOut)
  {
    configureInitialValues(m_options);
    const auto wallStart = std::chrono::steady_clock::now();
    core.initialize();

    // The timeout is tested after every accepted step, so that a long call ends when it has run
    // out of time, not only when it reaches endTime.
    const auto outOfTime = [&] {
      if (!(m_options.timeout > 0.0)) {
        return false;
      }
      const auto elapsed = std::chrono::steady_clock::now() - wallStart;
      const double seconds =
          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1e9;
      if (seconds > m_options.timeout) {
        timedOutAfter = seconds;
      }
      return timedOutAfter > 0.0;
    };
    ForwardPass* const pass = recorder;
    if (pass != nullptr) {
      pass->begin(static_cast<std::size_t>(core.numStates), static_cast<std::size_t>(core.sensitivities.size()));
      if (pass->strategy != Policy::strategy || core.luSolver.kind() == LinearAlgebra::Klu ||
          (pass->withSensitivities && !Core::withSensitivities)) {
        pass->abandon();
      }
    }
    StepProtocol<Core> protocol(core);
    while (!protocol.endReached()) {
      if (pass != nullptr && pass->recording) {
        if (pass->fitsAnotherStep()) {
          recordStepStart(*pass);
        } else {
          pass->abandon();
        }
      }
      protocol.takeStep();
      if (pass != nullptr && pass->recording) {
        pass->stepSizes.push_back(core.acceptedStepSize);
        pass->rows.push_back(core.row);
      }
      // An interface that wants to know of every accepted step is told.
      if constexpr (requires { core.dae->acceptedStep(core.currentTime, core.states); }) {
        core.dae->acceptedStep(core.currentTime, core.states);
      }
      if (outOfTime()) {
        return 1;
      }
    }

    if (outOfTime()) {
      return 1;
    }
    const int n = core.numStates;
    if (statesOut.size != static_cast<unsigned>(n)) {
      return 1;
    }
    std::copy(core.states.data(), core.states.data() + n, statesOut.data);
    if constexpr (Core::withSensitivities) {
      const Eigen::Index count = core.sensitivities.size();
      if (sensitivitiesOut.size != static_cast<unsigned>(count)) {
        return 1;
      }
      std::copy(core.sensitivities.data(), core.sensitivities.data() + count,
                sensitivitiesOut.data);
    }
    t = core.currentTime;
    if (pass != nullptr) {
      pass->complete = pass->recording;
    }
    return 0;
  }

private:
  ForwardOptions m_options;

  void recordStepStart(ForwardPass& pass)
  {
    pass.times.push_back(core.currentTime);
    pass.states.insert(pass.states.end(), core.states.data(), core.states.data() + core.numStates);
    if constexpr (Core::withSensitivities) {
      if (pass.withSensitivities) {
        pass.sensitivities.insert(pass.sensitivities.end(), core.sensitivities.data(),
                                  core.sensitivities.data() + core.sensitivities.size());
      }
    }
  }
};

// Convenience: one call of the step routine under Policy. A call that ran out of its timeout
// writes the wall-clock seconds it took to *timedOutAfter when that is given.
template <typename Policy, typename Interface>
int solveStepWithOptions(Interface& dae, ForwardOptions const& options, double& t, double endTime,
                         utils::Array<double>& states, utils::Array<double>& sensitivities,
                         double* timedOutAfter = nullptr)
{
  StepDriver<Policy, Interface> driver(dae, options, t, endTime);
  const int result = driver.run(t, states, sensitivities);
  if (timedOutAfter != nullptr && driver.timedOutAfter > 0.0) {
    *timedOutAfter = driver.timedOutAfter;
  }
  return result;
}

}  // namespace Zolt
