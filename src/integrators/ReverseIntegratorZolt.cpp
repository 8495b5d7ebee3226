#include "integrators/ReverseIntegratorZolt.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

#include "integrators/DaeInitialization.hpp"
#include "integrators/extrapolation/ZoltAdjointIntegrator.hpp"
#include "integrators/extrapolation/ZoltDaeInterface.hpp"
#include "integrators/extrapolation/ZoltLinearSolver.hpp"
#include "model/GenericEso.hpp"
#include "stage_metadata/IntegratorMetaData.hpp"

namespace {

// The forward loop integrates a grid step only when it is longer than this.
constexpr double kMinimalStepLength = 1e-10;

// Clears the override of the DAE interface when the backward step ends, also by an exception.
struct OverrideScope
{
  ZoltDaeInterface& dae;
  ~OverrideScope() { dae.clearInitialValuesOverride(); }
};

// Clears the Lagrange-derivative positions of the DAE interface when the backward step ends.
struct PositionsScope
{
  ZoltDaeInterface& dae;
  ~PositionsScope() { dae.setLagrangePositions(nullptr); }
};

} // namespace

struct ReverseIntegratorZolt::AdjointCores
{
  std::optional<Zolt::AdjointIntegrator<ZoltDaeInterface, ZoltAdjointOptions>> states;
  std::optional<Zolt::AdjointIntegrator<ZoltDaeInterface, ZoltSensitivityAdjointOptions>> sensitivities;
  std::optional<Zolt::AdjointIntegrator<ZoltDaeInterface, ZoltErrorControlledSensitivityAdjointOptions>>
      errorControlled;

  template <typename Policy> auto& of()
  {
    if constexpr (Policy::strategy == 0) {
      return states;
    } else if constexpr (Policy::strategy == 1) {
      return sensitivities;
    } else {
      return errorControlled;
    }
  }
};

ReverseIntegratorZolt::ReverseIntegratorZolt(std::shared_ptr<IntegratorMetaData> metaData, Options const& options)
    : ReverseIntegratorZolt(std::move(metaData), options, ForwardIntegratorZolt::createDefaultDaeInitialization())
{
}

ReverseIntegratorZolt::ReverseIntegratorZolt(std::shared_ptr<IntegratorMetaData> metaData, Options const& options,
                                             std::shared_ptr<DaeInitialization> daeInitialization)
    : ReverseIntegratorZolt(std::move(metaData), options, std::move(daeInitialization), false)
{
}

ReverseIntegratorZolt::ReverseIntegratorZolt(std::shared_ptr<IntegratorMetaData> metaData, Options const& options,
                                             std::shared_ptr<DaeInitialization> daeInitialization, bool secondOrder)
    : ForwardIntegratorZolt(std::move(metaData), options, std::move(daeInitialization), true, secondOrder),
      m_secondOrder(secondOrder), m_adjointCores(std::make_unique<AdjointCores>())
{
}

ReverseIntegratorZolt::~ReverseIntegratorZolt() = default;

bool ReverseIntegratorZolt::deliversGradientsByAdjoints() const
{
  if (m_secondOrder || options.sensitivityStrategy != 1 || !withSensitivities) {
    return false;
  }
  const unsigned functions = integratorMetaData->getNumGradientFunctions();
  return functions > 0 && functions < integratorMetaData->getNumSensitivityParameters();
}

bool ReverseIntegratorZolt::backwardStepsCarrySensitivities() const
{
  return options.sensitivityStrategy == 2 || (options.sensitivityStrategy == 1 && m_secondOrder);
}

namespace {

// Sets a flag for the lifetime of the scope, also when it ends by an exception.
struct FlagScope
{
  bool& flag;
  bool const restored;
  FlagScope(bool& f, bool value) : flag(f), restored(f) { flag = value; }
  ~FlagScope() { flag = restored; }
};

// The metadata back to one adjoint column when a gradient sweep ends, also by an exception.
struct ColumnsScope
{
  IntegratorMetaData& md;
  ~ColumnsScope() { md.setAdjointGradients(false); }
};

} // namespace

GenericIntegrator::ResultFlag ReverseIntegratorZolt::solve()
{
  const ResultFlag result = solveValues();
  if (result == SUCCESS) {
    completeOutput();
  }
  return result;
}

GenericIntegrator::ResultFlag ReverseIntegratorZolt::solveValues()
{
  if (m_secondOrder) {
    return GenericIntegratorReverse::solve();
  }
  if (!deliversGradientsByAdjoints()) {
    const ResultFlag result = solveForward();
    m_outputPending = result == SUCCESS;
    return result;
  }
  // The forward sweep integrates the states alone.
  FlagScope sweep(m_gradientSweep, true);
  FlagScope states(withSensitivities, false);
  const ResultFlag result = solveForward();
  m_gradientsPending = result == SUCCESS;
  return result;
}

void ReverseIntegratorZolt::completeDerivatives()
{
  if (!m_gradientsPending) {
    return;
  }
  m_gradientsPending = false;
  ColumnsScope columns{*integratorMetaData};
  integratorMetaData->setAdjointGradients(true);
  m_sweptSinceForward = true;
  solveReverse();
  integratorMetaData->storeAdjointGradients();
}

void ReverseIntegratorZolt::completeOutput()
{
  if (m_sweepOutdated) {
    // A backward sweep uses up what the forward sweep left (checkpoints, the stages' grid
    // positions): the same point is integrated again, then swept back with the new multipliers.
    if (solveValues() != SUCCESS) {
      throw std::runtime_error("The integration of the point failed when repeated for the adjoints of its output");
    }
  }
  completeDerivatives();
  if (!m_outputPending) {
    return;
  }
  m_outputPending = false;
  m_sweptSinceForward = true;
  solveReverse();
}

void ReverseIntegratorZolt::multipliersChanged()
{
  if (!m_secondOrder && m_sweptSinceForward) {
    m_sweepOutdated = true;
  }
}

GenericIntegrator::ResultFlag ReverseIntegratorZolt::solveForward()
{
  m_gradientsPending = false;
  m_outputPending = false;
  m_sweptSinceForward = false;
  m_sweepOutdated = false;
  firstStepOfSolve = true;
  algebraicStatesReady = false;
  m_checkpoints.clear();
  m_forwardPassesUsed = 0;
  m_forwardPassValues = 0;
  m_replayIndex = 0;
  m_forwardStage = -1;
  return GenericIntegratorForward::solve();
}

void ReverseIntegratorZolt::solveReverse()
{
  m_replayIndex = 0;
  m_reverseStage = static_cast<int>(integratorMetaData->getNumStages());
  GenericIntegratorReverse::solveReverse();
}

void ReverseIntegratorZolt::initializeStageIntegration() { m_forwardStage += 1; }

void ReverseIntegratorZolt::beginNodeSolve(bool firstStage)
{
  m_checkpoints.clear();
  m_replayIndex = 0;
  m_forwardStage = -1;
  ForwardIntegratorZolt::beginNodeSolve(firstStage);
}

void ReverseIntegratorZolt::solveNodeReverse()
{
  const Zolt::LinearAlgebraScope scope(sweepLinearAlgebra);
  solveReverse();
}

void ReverseIntegratorZolt::initializeStageIntegrationReverse() { m_reverseStage -= 1; }

GenericIntegratorForward::SolveStepResult ReverseIntegratorZolt::solveStep(double& t, double endTime,
                                                                          utils::Array<double>& states,
                                                                          utils::Array<double>& sensitivities)
{
  if (!firstStepOfSolve) {
    daeInitialization->initializeAlgebraicVariables(integratorMetaData->getGenericEso());
  }
  ReplayCheckpoint checkpoint;
  checkpoint.t = t;
  checkpoint.tEnd = endTime;
  checkpoint.stage = m_forwardStage;
  // Without sensitivities the checkpoint holds the states alone: nothing of it grows with the
  // parameters activated before the grid step. A gradient sweep takes the initial sensitivities
  // once, for the records at the start of the stage.
  const bool keepSensitivities =
      options.sensitivityStrategy != 0 && (withSensitivities || (m_gradientSweep && firstStepOfSolve));
  if (keepSensitivities) {
    daeInterface->initializeStatesAndSens(checkpoint.states, checkpoint.sensitivities);
  } else {
    daeInterface->initializeStates(checkpoint.states);
  }
  // The call records its steps for the backward step of its grid step, within what the records
  // of the sweep may hold together.
  if (m_forwardPassesUsed == m_forwardPasses.size()) {
    m_forwardPasses.emplace_back();
  }
  Zolt::ForwardPass& pass = m_forwardPasses[m_forwardPassesUsed];
  const bool carry = backwardStepsCarrySensitivities();
  pass.strategy = carry ? options.sensitivityStrategy : 0;
  pass.withSensitivities = carry;
  pass.limit = forwardPassLimit > m_forwardPassValues ? forwardPassLimit - m_forwardPassValues : 0;
  checkpoint.pass = static_cast<int>(m_forwardPassesUsed);
  m_forwardPassesUsed += 1;
  m_checkpoints.push_back(std::move(checkpoint));
  algebraicStatesReady = true;
  struct RecorderScope
  {
    Zolt::ForwardPass*& recorder;
    ~RecorderScope() { recorder = nullptr; }
  } recorderScope{stepRecorder};
  stepRecorder = &pass;
  const SolveStepResult result = ForwardIntegratorZolt::solveStep(t, endTime, states, sensitivities);
  if (pass.complete) {
    m_forwardPassValues += pass.size();
  }
  return result;
}

namespace {

// Copies lambda (column after column) and the Lagrange-derivative contribution into the
// caller's arrays after checking their sizes.
void writeReverseResult(Eigen::MatrixXd const& lambda, Eigen::VectorXd const& lagrange, utils::Array<double>& adjoints,
                        utils::Array<double>& lagrangeDers, char const* sizeError)
{
  if (adjoints.size != static_cast<unsigned>(lambda.size()) ||
      lagrangeDers.size != static_cast<unsigned>(lagrange.size())) {
    throw std::runtime_error(sizeError);
  }
  std::copy(lambda.data(), lambda.data() + lambda.size(), adjoints.data);
  std::copy(lagrange.data(), lagrange.data() + lagrange.size(), lagrangeDers.data);
}

} // namespace

void ReverseIntegratorZolt::solveStepReverse(double& t, double tTarget, utils::Array<double>& adjoints,
                                             utils::Array<double>& lagrangeDers)
{
  // A buffer as long as the active positions of the grid step receives those alone (when they are
  // all positions, both layouts agree); in second order, those of every direction's row too.
  if (sweepsLagrangeDerivativesByPosition()) {
    activeLagrangePositions(m_lagrangePositions);
    if (lagrangeDers.size == m_lagrangePositions.size()) {
      daeInterface->setLagrangePositions(&m_lagrangePositions);
    }
  }
  PositionsScope positionsScope{*daeInterface};
  const std::size_t next = m_replayIndex == 0 ? m_checkpoints.size() : m_replayIndex;
  const bool ownCheckpoint = next > 0 && m_checkpoints[next - 1].stage == m_reverseStage &&
                             m_checkpoints[next - 1].t == tTarget && m_checkpoints[next - 1].tEnd == t;
  if (!ownCheckpoint && !(t > tTarget + kMinimalStepLength)) {
    // The forward loop did not integrate this grid step: the adjoints pass it unchanged.
    Eigen::MatrixXd lambda;
    daeInterface->evalFinalAdjoints(lambda);
    writeReverseResult(lambda, Eigen::VectorXd::Zero(daeInterface->getNumQuadratures()), adjoints, lagrangeDers,
                       "Unexpected Zolt reverse result size");
    t = tTarget;
    return;
  }
  if (m_checkpoints.empty()) {
    m_replayIndex = 0;
    throw std::runtime_error("Missing Zolt forward replay values");
  }
  if (!ownCheckpoint) {
    throw std::runtime_error("Invalid Zolt reverse checkpoint index");
  }
  ReplayCheckpoint const& checkpoint = m_checkpoints[next - 1];
  // The sensitivity policies carry the checkpoint's sensitivities in the layout of the grid step.
  const bool carrySensitivities = backwardStepsCarrySensitivities();
  if (carrySensitivities && (checkpoint.sensitivities.rows() != daeInterface->numStates() ||
                             checkpoint.sensitivities.cols() != daeInterface->numSens())) {
    throw std::invalid_argument("Zolt checkpoint has an invalid sensitivity layout");
  }
  daeInterface->setInitialValuesOverride(checkpoint.states, checkpoint.sensitivities);
  OverrideScope scope{*daeInterface};
  // The checkpoint is used up only by a backward step that succeeds. First-order adjoints with
  // fast sensitivities need the states alone: their steps are those of the states.
  if (options.sensitivityStrategy < 0 || options.sensitivityStrategy > 2) {
    throw std::invalid_argument("Unknown Zolt sensitivity strategy " + std::to_string(options.sensitivityStrategy));
  }
  Zolt::ForwardPass const* forward =
      checkpoint.pass >= 0 && static_cast<std::size_t>(checkpoint.pass) < m_forwardPassesUsed
          ? &m_forwardPasses[static_cast<std::size_t>(checkpoint.pass)]
          : nullptr;
  if (!carrySensitivities) {
    solveStepReverseWithOptions<ZoltAdjointOptions>(t, tTarget, adjoints, lagrangeDers, forward);
  } else if (options.sensitivityStrategy == 1) {
    solveStepReverseWithOptions<ZoltSensitivityAdjointOptions>(t, tTarget, adjoints, lagrangeDers, forward);
  } else {
    solveStepReverseWithOptions<ZoltErrorControlledSensitivityAdjointOptions>(t, tTarget, adjoints, lagrangeDers,
                                                                             forward);
  }
  m_replayIndex = next - 1;
}

template <typename Policy>
void ReverseIntegratorZolt::solveStepReverseWithOptions(double& t, double tTarget, utils::Array<double>& adjoints,
                                                        utils::Array<double>& lagrangeDers,
                                                        Zolt::ForwardPass const* forward)
{
  auto& core = m_adjointCores->of<Policy>();
  if (!core) {
    core.emplace(*daeInterface, options.relativeTolerance, options.absoluteTolerance,
                 Zolt::stepSizeControlOf(options), tTarget, t);
  }
  Zolt::reverseGridStep<Policy>(*core, options, t, tTarget, m_stepLambda, m_stepLagrange, forward);
  writeReverseResult(m_stepLambda, m_stepLagrange, adjoints, lagrangeDers, "Unexpected Zolt reverse result size");
  t = tTarget;
}

template void ReverseIntegratorZolt::solveStepReverseWithOptions<ReverseIntegratorZolt::ZoltAdjointOptions>(
    double&, double, utils::Array<double>&, utils::Array<double>&, Zolt::ForwardPass const*);
template void ReverseIntegratorZolt::solveStepReverseWithOptions<ReverseIntegratorZolt::ZoltSensitivityAdjointOptions>(
    double&, double, utils::Array<double>&, utils::Array<double>&, Zolt::ForwardPass const*);
template void
ReverseIntegratorZolt::solveStepReverseWithOptions<ReverseIntegratorZolt::ZoltErrorControlledSensitivityAdjointOptions>(
    double&, double, utils::Array<double>&, utils::Array<double>&, Zolt::ForwardPass const*);

void ReverseIntegratorZolt::evaluateAtInitialPointReverse(utils::Array<double>& adjoints,
                                                          utils::Array<double>& lagrangeDers)
{
  if (m_checkpoints.empty()) {
    throw std::runtime_error("Missing Zolt initial-point values");
  }
  if (m_replayIndex >= m_checkpoints.size() || m_checkpoints[m_replayIndex].stage != m_reverseStage) {
    throw std::runtime_error("Invalid Zolt reverse checkpoint index");
  }
  Eigen::MatrixXd seed;
  daeInterface->evalFinalAdjoints(seed);
  if (adjoints.size != static_cast<unsigned>(seed.size())) {
    throw std::runtime_error("Unexpected initial Zolt adjoint size");
  }
  // Without algebraic states the initialization changes nothing: its adjoints are the seed (the
  // extrapolated transposed steps give it back up to rounding).
  if (integratorMetaData->getGenericEso()->getNumAlgebraicVariables() == 0) {
    std::copy(seed.data(), seed.data() + seed.size(), adjoints.data);
  } else {
    const Eigen::MatrixXd lambda = adjointsAtConsistentPoint(m_checkpoints[m_replayIndex], seed);
    std::copy(lambda.data(), lambda.data() + lambda.size(), adjoints.data);
  }
  std::fill(lagrangeDers.data, lagrangeDers.data + lagrangeDers.size, 0.0);
}

Eigen::MatrixXd ReverseIntegratorZolt::adjointsAtConsistentPoint(ReplayCheckpoint const& point,
                                                                 Eigen::MatrixXd const& seed)
{
  using SparseMatrix = ZoltDaeInterface::SparseMatrix;
  SparseMatrix massMatrix;
  SparseMatrix jacobian;
  daeInterface->evalMassMatrix(massMatrix);
  daeInterface->evalJacobianValues(point.t, point.states, jacobian);
  // Transposed implicit Euler steps of lengths 1e-14 / n for n = 2, 3, 4, 5, extrapolated to a
  // vanishing length: the adjoints of the consistent initialization of the algebraic states.
  const Zolt::ShiftedHarmonicSequence<1, 12> sequence;
  Zolt::ExtrapolationTable<double, double, -1, 12> table;
  table.resize(seed.size());
  Eigen::MatrixXd solution;
  Eigen::MatrixXd rhs;
  Eigen::VectorXd lagrangeRhs;
  for (int i = 0; i < 4; ++i) {
    const SparseMatrix iterationMatrix = (sequence[i] / 1e-14) * massMatrix - jacobian;
    Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>> solver;
    solver.analyzePattern(iterationMatrix);
    solver.factorize(iterationMatrix);
    if (solver.info() != Eigen::Success) {
      throw std::runtime_error("Zolt initial adjoint factorization failed");
    }
    solution = solver.transpose().solve(seed);
    if (solver.info() != Eigen::Success) {
      throw std::runtime_error("Zolt initial adjoint solve failed");
    }
    if (m_secondOrder) {
      daeInterface->evalAdjointRightHandSide(point.t, point.states, point.sensitivities, solution, rhs, lagrangeRhs);
    } else {
      daeInterface->evalAdjointRightHandSide(point.t, point.states, solution, rhs, lagrangeRhs);
    }
    table.setEntry(i, seed + rhs);
    table.extrapolate(i, sequence);
  }
  return table.entry(0).reshaped(seed.rows(), seed.cols());
}

int ReverseIntegratorZolt::getNumAdjoints() const
{
  return daeInterface->numStates() * daeInterface->getNumAdjoints();
}

int ReverseIntegratorZolt::getNumLagrangeDers() const { return daeInterface->getNumQuadratures(); }

bool ReverseIntegratorZolt::sweepsLagrangeDerivativesByPosition() const
{
  if (!m_secondOrder) {
    return true;
  }
  auto const md = std::dynamic_pointer_cast<IntegratorMetaData2ndOrder>(integratorMetaData);
  return md && md->sweepsSecondOrderByPosition();
}

void ReverseIntegratorZolt::activeLagrangePositions(std::vector<unsigned>& positions)
{
  integratorMetaData->getActiveLagrangePositions(positions);
  if (!m_secondOrder) {
    return;
  }
  auto const md = std::dynamic_pointer_cast<IntegratorMetaData2ndOrder>(integratorMetaData);
  const std::size_t active = positions.size();
  const std::size_t columns = md->getNumSweepColumns();
  const std::size_t directions = md->getNumSweepDirections();
  positions.reserve(active * (directions + 1));
  for (std::size_t d = 1; d <= directions; ++d) {
    for (std::size_t k = 0; k < active; ++k) {
      positions.push_back(static_cast<unsigned>(d * columns + positions[k]));
    }
  }
}
