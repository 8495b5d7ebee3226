#pragma once

#include <optional>

namespace Zolt {

// Settings of the forward Zolt step routines, field for field those of the forward integrator.
struct ForwardOptions {
  double initialStepSize = 1e-3;
  double absoluteTolerance = 1e-5;
  double relativeTolerance = 1e-5;
  double timeout = 0.0;
  int daeInterfaceType = 0;
  std::optional<double> orderDependentDivisor;
  std::optional<double> orderIndependentDivisor;
  std::optional<double> orderDependentSafety;
  std::optional<double> orderIndependentSafety;
  int sensitivityStrategy = 0;
};

// Policies of the core: what travels with the states. strategy 0: nothing; 1: sensitivities
// propagated, states alone in the error estimate; 2: sensitivities in the error estimate too.
struct ForwardStatesPolicy {
  static constexpr int strategy = 0;
  // Start values of the core, written by every step routine before it builds one.
  static inline thread_local double configuredInitialStepSize = 0.001;
  static inline thread_local int configuredInitialRowIndex = 3;
};

struct ForwardSensitivityPolicy {
  static constexpr int strategy = 1;
};

struct ForwardErrorControlledSensitivityPolicy {
  static constexpr int strategy = 2;
};

// The same three choices for the reverse step routines; the core treats them like the forward
// ones, the reverse routine carries the sensitivities through its checkpoints and replays.
struct AdjointStatesPolicy {
  static constexpr int strategy = 0;
};

struct AdjointSensitivityPolicy {
  static constexpr int strategy = 1;
};

struct AdjointErrorControlledSensitivityPolicy {
  static constexpr int strategy = 2;
};

}  // namespace Zolt
