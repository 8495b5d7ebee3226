#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "integrators/ForwardIntegratorZolt.hpp"
#include "integrators/extrapolation/ZoltForwardPass.hpp"
#include "integrators/GenericIntegrator.hpp"

// Adjoint integrator on the forward Zolt integrator: the forward sweep keeps the start of every
// grid step (time, consistent states and sensitivities); each backward step integrates its grid
// step forward again from there and transposes it (the exact discrete adjoint of the Zolt
// steps); the initial point of each stage gets the adjoints of its consistent initialization.
//
// With fast sensitivities (which leave the steps to the states) and a first-order metadata that
// records fewer values than it has sensitivity parameters, solve() computes the records'
// gradients by the backward sweep instead of by forward sensitivities: the forward sweep
// integrates the states alone, the backward sweep carries one adjoint column per recorded value
// besides the weighted one. The gradients agree with those of forward sensitivities on the same
// steps up to rounding, at the cost of the recorded values instead of the parameters.
class ReverseIntegratorZolt : public virtual GenericIntegratorReverse, public virtual ForwardIntegratorZolt
{
public:
  using ZoltAdjointOptions = Zolt::AdjointStatesPolicy;
  using ZoltSensitivityAdjointOptions = Zolt::AdjointSensitivityPolicy;
  using ZoltErrorControlledSensitivityAdjointOptions = Zolt::AdjointErrorControlledSensitivityPolicy;

  // The start of one forward grid step, tagged with the grid step it belongs to; pass: the index
  // of the record of its forward call's steps (-1: none).
  struct ReplayCheckpoint
  {
    double t = 0.0;
    Eigen::VectorXd states;
    Eigen::MatrixXd sensitivities;
    double tEnd = 0.0;
    int stage = 0;
    int pass = -1;
  };
  // Values that the records of one forward sweep's steps may hold together (8 bytes each);
  // grid steps beyond it are integrated forward again by their backward steps.
  static constexpr std::size_t forwardPassLimit = std::size_t{1} << 22;

  // With createDefaultDaeInitialization(); first order.
  ReverseIntegratorZolt(std::shared_ptr<IntegratorMetaData> metaData, Options const& options);
  ReverseIntegratorZolt(std::shared_ptr<IntegratorMetaData> metaData, Options const& options,
                        std::shared_ptr<DaeInitialization> daeInitialization);
  // secondOrder needs second-order metadata.
  ReverseIntegratorZolt(std::shared_ptr<IntegratorMetaData> metaData, Options const& options,
                        std::shared_ptr<DaeInitialization> daeInitialization, bool secondOrder);
  ~ReverseIntegratorZolt() override;

  ResultFlag solve() override;
  // The forward sweep alone. With gradients by adjoints it integrates the states, and the backward
  // sweep waits for completeDerivatives(); otherwise (first order) the forward sensitivities give
  // the gradients, and the backward sweep, which then feeds the output's adjoints alone, waits for
  // completeOutput(). Second order: solve().
  ResultFlag solveValues() override;
  void completeDerivatives() override;
  void completeOutput() override;
  // A first-order backward sweep that ran already weighted with the old multipliers: the next
  // completeOutput() integrates the point again and sweeps back with the new ones.
  void multipliersChanged() override;
  // Whether the next solve() delivers the records' gradients by the backward sweep.
  bool deliversGradientsByAdjoints() const;
  ResultFlag solveForward() override;
  void solveReverse() override;
  SolveStepResult solveStep(double& t, double endTime, utils::Array<double>& states,
                            utils::Array<double>& sensitivities) override;
  void solveStepReverse(double& t, double tTarget, utils::Array<double>& adjoints,
                        utils::Array<double>& lagrangeDers) override;
  void evaluateAtInitialPointReverse(utils::Array<double>& adjoints, utils::Array<double>& lagrangeDers) override;
  int getNumAdjoints() const override;
  int getNumLagrangeDers() const override;
  // A backward step given a Lagrange-derivative buffer as long as the active positions of the
  // grid step integrates only those: always in first order, in second order where the metadata
  // sweeps its Lagrange derivatives by position.
  bool sweepsLagrangeDerivativesByPosition() const override;
  // Second order: the metadata's active (first-order) positions, then the same columns in the row
  // of each sweep direction.
  void activeLagrangePositions(std::vector<unsigned>& positions) override;
  void initializeStageIntegration() override;
  void initializeStageIntegrationReverse() override;
  // A node integrator's sweep keeps the checkpoints of its stage alone.
  void beginNodeSolve(bool firstStage) override;
  void solveNodeReverse() override;

  // One grid step backward from t (its end) to tTarget (its start) under Policy, from the
  // initial-values override of the DAE interface; t becomes tTarget. Outputs stay unchanged
  // when it throws.
  template <typename Policy>
  void solveStepReverseWithOptions(double& t, double tTarget, utils::Array<double>& adjoints,
                                   utils::Array<double>& lagrangeDers, Zolt::ForwardPass const* forward = nullptr);

  std::vector<ReplayCheckpoint> const& getCheckpoints() const { return m_checkpoints; }

protected:
  bool m_secondOrder;
  std::vector<ReplayCheckpoint> m_checkpoints;
  // The records of the forward calls' steps of the current forward sweep (the first
  // m_forwardPassesUsed of them; the others keep their storage for the next sweeps) and the
  // values they hold.
  std::vector<Zolt::ForwardPass> m_forwardPasses;
  std::size_t m_forwardPassesUsed = 0;
  std::size_t m_forwardPassValues = 0;
  // The adjoint cores of the three policies, built at their first backward step and restarted for
  // every further one.
  struct AdjointCores;
  std::unique_ptr<AdjointCores> m_adjointCores;
  // A backward step's adjoints and Lagrange-derivative contribution, kept between steps.
  Eigen::MatrixXd m_stepLambda;
  Eigen::VectorXd m_stepLagrange;
  std::size_t m_replayIndex = 0;
  // Stage of the current forward (backward) grid step, counted from 0.
  int m_forwardStage = -1;
  int m_reverseStage = 0;
  std::vector<unsigned> m_lagrangePositions;
  // Set while solve() computes the records' gradients by adjoints; pending: the forward sweep of
  // such a solve is done, its backward sweep not yet.
  bool m_gradientSweep = false;
  bool m_gradientsPending = false;
  // The forward sweep of a first-order solve without gradients by adjoints is done, its backward
  // sweep (the output's adjoints) not yet.
  bool m_outputPending = false;
  // A first-order backward sweep followed the last forward sweep; the multipliers changed since.
  bool m_sweptSinceForward = false;
  bool m_sweepOutdated = false;

private:
  // Whether a backward step integrates the sensitivities of its checkpoint with the states: for
  // second-order adjoints and for error-controlled sensitivities (which choose the steps).
  bool backwardStepsCarrySensitivities() const;

private:
  // The adjoints seed at the end of the initialization that made point consistent.
  Eigen::MatrixXd adjointsAtConsistentPoint(ReplayCheckpoint const& point, Eigen::MatrixXd const& seed);
};
