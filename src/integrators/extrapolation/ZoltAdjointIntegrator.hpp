#pragma once

// The discrete adjoint of the Zolt extrapolation integration of one grid step: the core of
// ZoltIntegrator.hpp with the storage of the backward sweep, the replay of recorded steps and
// the transposed step, driven by a Revolve schedule with 20 slots.

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "foundation/RunInterrupt.hpp"
#include "integrators/extrapolation/ZoltIntegrator.hpp"
#include "integrators/extrapolation/ZoltStepDriver.hpp"
#include "integrators/revolve/Revolve.hpp"

namespace Zolt {

template <typename Interface, typename Policy> class AdjointIntegrator : public Integrator<Interface, Policy>
{
public:
  using Base = Integrator<Interface, Policy>;
  using typename Base::Matrix;
  using typename Base::Table;
  using typename Base::Vector;
  static constexpr int numCheckpoints = 20;
  static constexpr int maxRecordedSteps = 1000;

  // An accepted step of the first pass: its signed step size and its last extrapolation row.
  struct StepRecord
  {
    double recordedStepSize = 0.0;
    int recordedRow = 0;
  };

  // Sub-step states (and sensitivities) of the row being reversed.
  std::vector<Vector> subStepStateStore;
  // lambda: the adjoints at the current state, n x (number of adjoint directions).
  Matrix adjointMatrix;
  Table adjointTable;
  // The Lagrange-derivative contributions of all reversed steps.
  Vector lagrangeAccumulator;
  Table lagrangeTable;
  // Seed, transposed solution, adjoint right-hand side and its running sum.
  Matrix adjointWork[4];
  // Lagrange-derivative right-hand side and its running sum.
  Vector lagrangeWork[2];
  // Slot s: the time, then the n states.
  std::vector<double> checkpointValues;
  std::vector<Matrix> subStepSensitivityStore;
  std::vector<Matrix> checkpointSensitivities;
  std::vector<StepRecord> stepRecords;
  int checkpointSteps[numCheckpoints] = {};
  // Number of steps between the grid step's start and (currentTime, states).
  int currentStep = 0;

  AdjointIntegrator(Interface& interface, double relTol, double absTol, StepSizeControl const& control,
                    double start, double end)
      : Base(interface, relTol, absTol, control, start, end)
  {
  }

  // Back to the state of a core newly built for the grid step from start to end; the storage
  // stays (initializeAdjointSolve sizes it).
  void restart(double start, double end)
  {
    Base::restart(start, end);
    std::fill(std::begin(checkpointSteps), std::end(checkpointSteps), 0);
    currentStep = 0;
  }

  // Sizes the core and the storage of the backward sweep and takes the initial values.
  void initializeAdjointSolve()
  {
    this->initialize();
    const int n = this->numStates;
    const int m = this->dae->getNumAdjoints();
    const int q = this->dae->getNumQuadratures();
    // Every entry of the stores is written before it is read: sized, not refilled.
    subStepStateStore.resize(13);
    for (Vector& v : subStepStateStore) {
      v.resize(n);
    }
    adjointMatrix.setZero(n, m);
    adjointTable.resize(static_cast<Eigen::Index>(n) * m);
    lagrangeAccumulator.setZero(q);
    lagrangeTable.resize(q);
    for (Matrix& w : adjointWork) {
      w.resize(n, m);
    }
    for (Vector& w : lagrangeWork) {
      w.resize(q);
    }
    checkpointValues.resize(static_cast<std::size_t>(numCheckpoints) * (n + 1));
    if constexpr (Base::withSensitivities) {
      const Eigen::Index np = this->sensitivities.cols();
      subStepSensitivityStore.resize(13);
      for (Matrix& m : subStepSensitivityStore) {
        m.resize(n, np);
      }
      checkpointSensitivities.resize(numCheckpoints);
      for (Matrix& m : checkpointSensitivities) {
        m.resize(n, np);
      }
    }
    stepRecords.assign(maxRecordedSteps, StepRecord{});
    currentStep = 0;
  }

  // After tryToAcceptStep: the step that starts at currentStep is recorded.
  void recordAcceptedStep()
  {
    stepRecords.at(static_cast<std::size_t>(currentStep)) = {this->acceptedStepSize, this->row};
    currentStep += 1;
  }

  void takeCheckpoint(int slot)
  {
    const int n = this->numStates;
    checkpointSteps[slot] = currentStep;
    double* values = checkpointValues.data() + static_cast<std::size_t>(slot) * (n + 1);
    values[0] = this->currentTime;
    std::copy(this->states.data(), this->states.data() + n, values + 1);
    if constexpr (Base::withSensitivities) {
      checkpointSensitivities[slot] = this->sensitivities;
    }
  }

  void restoreCheckpoint(int slot)
  {
    const int n = this->numStates;
    currentStep = checkpointSteps[slot];
    double const* values = checkpointValues.data() + static_cast<std::size_t>(slot) * (n + 1);
    this->currentTime = values[0];
    std::copy(values + 1, values + 1 + n, this->states.data());
    if constexpr (Base::withSensitivities) {
      this->sensitivities = checkpointSensitivities[slot];
    }
  }

  // The recorded step currentStep again, with the expressions of the first pass: the same
  // Jacobian, factorizations, sub-steps and extrapolation, so the states agree bitwise.
  void replayStep()
  {
    StepRecord const& record = stepRecords.at(static_cast<std::size_t>(currentStep));
    this->stepSize = record.recordedStepSize;
    this->evaluateJacobian();
    for (int j = 0; j <= record.recordedRow; ++j) {
      this->refactorizeRow(j);
      this->runSubSteps(j, false, true, [](int) {});
      this->storeRow(j);
    }
    this->advanceStep();
    currentStep += 1;
  }

  // The final adjoints of the grid step (the metadata's current adjoints).
  void loadFinalAdjoints() { this->dae->evalFinalAdjoints(adjointMatrix); }

  // Transposes step currentStep from (currentTime, states): lambda becomes the adjoint at the
  // step's start and the step's Lagrange-derivative contribution is added. Each row's
  // iteration matrix is held constant; the sub-step states are recomputed row by row.
  void reverseStep()
  {
    StepRecord const& record = stepRecords.at(static_cast<std::size_t>(currentStep));
    const double H = record.recordedStepSize;
    this->stepSize = H;
    this->evaluateJacobian();
    Matrix& seed = adjointWork[0];
    Matrix& solution = adjointWork[1];
    Matrix& rhs = adjointWork[2];
    Matrix& rhsSum = adjointWork[3];
    Vector& lagrangeRhs = lagrangeWork[0];
    Vector& lagrangeSum = lagrangeWork[1];
    const double t = this->currentTime;
    for (int j = 0; j <= record.recordedRow; ++j) {
      const int nj = this->sequence[j];
      const double h = H / nj;
      this->refactorizeRow(j);
      this->runSubSteps(j, false, false, [this](int i) {
        subStepStateStore[i] = this->subStepStates;
        if constexpr (Base::withSensitivities) {
          subStepSensitivityStore[i] = this->subStepSensitivities;
        }
      });
      seed = adjointMatrix;
      rhsSum.setZero();
      lagrangeSum.setZero();
      for (int s = nj; s >= 1; --s) {
        solution = seed;
        this->luSolver.solveTransposedInPlace(solution);
        const double ts = t + h * s;
        if constexpr (Base::withSensitivities) {
          this->dae->evalAdjointRightHandSide(ts, subStepStateStore[s - 1], subStepSensitivityStore[s - 1],
                                              solution, rhs, lagrangeRhs);
        } else {
          this->dae->evalAdjointRightHandSide(ts, subStepStateStore[s - 1], solution, rhs, lagrangeRhs);
        }
        if (s > 1) {
          rhsSum += rhs;
          seed = adjointMatrix + rhsSum;
          lagrangeSum += lagrangeRhs;
        }
      }
      adjointTable.setEntry(j, rhsSum + rhs);
      adjointTable.extrapolate(j, this->sequence);
      lagrangeTable.setEntry(j, lagrangeSum + lagrangeRhs);
      lagrangeTable.extrapolate(j, this->sequence);
    }
    adjointMatrix.reshaped() += adjointTable.entry(0);
    lagrangeAccumulator += lagrangeTable.entry(0);
  }
};

// The adjoints of one grid step from tEnd back to tStart on core (restarted for it): forward pass
// from the interface's initial values with full step-size and order control (accepted steps
// recorded), then the steps reversed last to first under Revolve(20), the states before each
// step restored from a checkpoint and replayed. Given the complete forward pass of the same grid
// step under the same strategy (and no KLU), the steps are reversed from its states instead:
// the forward pass from the same initial values would take those steps, and the replays
// reproduce their states bit for bit. adjoints receives lambda at tStart (n x number of adjoint
// directions), lagrangeDers the grid step's Lagrange-derivative contribution. Outputs are
// written only when the whole sweep succeeded.
template <typename Policy, typename Interface>
void reverseGridStep(AdjointIntegrator<Interface, Policy>& core, ForwardOptions const& options, double tEnd,
                     double tStart, Eigen::MatrixXd& adjoints, Eigen::VectorXd& lagrangeDers,
                     ForwardPass const* forward = nullptr)
{
  using Core = AdjointIntegrator<Interface, Policy>;
  configureInitialValues(options);
  core.restart(tStart, tEnd);
  core.initializeAdjointSolve();
  const bool recorded = forward != nullptr && forward->complete && forward->strategy == Policy::strategy &&
                        forward->steps() > 0 && forward->steps() <= static_cast<std::size_t>(Core::maxRecordedSteps) &&
                        forward->numStates == static_cast<std::size_t>(core.numStates) &&
                        forward->withSensitivities == Core::withSensitivities &&
                        (!Core::withSensitivities ||
                         forward->numSensitivityValues == static_cast<std::size_t>(core.sensitivities.size())) &&
                        core.luSolver.kind() != LinearAlgebra::Klu;
  if (recorded) {
    const std::size_t n = forward->numStates;
    const std::size_t values = forward->numSensitivityValues;
    const int steps = static_cast<int>(forward->steps());
    for (int s = 0; s < steps; ++s) {
      core.stepRecords[static_cast<std::size_t>(s)] = {forward->stepSizes[static_cast<std::size_t>(s)],
                                                        forward->rows[static_cast<std::size_t>(s)]};
    }
    core.loadFinalAdjoints();
    for (int s = steps - 1; s >= 0; --s) {
      utils::pollInterrupt();
      const std::size_t k = static_cast<std::size_t>(s);
      core.currentStep = s;
      core.currentTime = forward->times[k];
      std::copy(forward->states.begin() + static_cast<std::ptrdiff_t>(k * n),
                forward->states.begin() + static_cast<std::ptrdiff_t>((k + 1) * n), core.states.data());
      if constexpr (Core::withSensitivities) {
        std::copy(forward->sensitivities.begin() + static_cast<std::ptrdiff_t>(k * values),
                  forward->sensitivities.begin() + static_cast<std::ptrdiff_t>((k + 1) * values),
                  core.sensitivities.data());
      }
      core.reverseStep();
    }
    adjoints = core.adjointMatrix;
    lagrangeDers = core.lagrangeAccumulator;
    return;
  }
  Revolve schedule(Core::numCheckpoints);
  StepProtocol<Core> protocol(core);
  bool firstPass = true;
  for (;;) {
    // The forward pass polls before its attempts, the replays before each step, the rest here.
    utils::pollInterrupt();
    const int action = schedule.revolve();
    if (action == ADVANCE) {
      core.currentStep = schedule.oldcapo;
      const int target = schedule.capo;
      while (core.currentStep < target) {
        if (!firstPass) {
          utils::pollInterrupt();
          core.replayStep();
          continue;
        }
        if (protocol.endReached()) {
          schedule.turn(core.currentStep + 1);
          firstPass = false;
          break;
        }
        protocol.takeStep();
        core.recordAcceptedStep();
      }
    } else if (action == TAKESHOT) {
      core.takeCheckpoint(schedule.check);
    } else if (action == RESTORE) {
      core.restoreCheckpoint(schedule.check);
    } else if (action == FIRST_REVERSAL) {
      core.loadFinalAdjoints();
    } else if (action == REVERSAL) {
      core.reverseStep();
    } else if (action == TERMINATE) {
      break;
    } else {
      throw RuntimeError("Zolt reverse checkpoint schedule failed");
    }
  }
  adjoints = core.adjointMatrix;
  lagrangeDers = core.lagrangeAccumulator;
}

// The same on a core built for the call.
template <typename Policy, typename Interface>
void reverseGridStep(Interface& dae, ForwardOptions const& options, double tEnd, double tStart,
                     Eigen::MatrixXd& adjoints, Eigen::VectorXd& lagrangeDers)
{
  AdjointIntegrator<Interface, Policy> core(dae, options.relativeTolerance, options.absoluteTolerance,
                                            stepSizeControlOf(options), tStart, tEnd);
  reverseGridStep<Policy>(core, options, tEnd, tStart, adjoints, lagrangeDers);
}

}  // namespace Zolt
