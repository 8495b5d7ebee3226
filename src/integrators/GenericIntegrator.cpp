/*
 * Runs an integration as nested loops: stages, the intervals of a stage, the grid steps of an
 * interval and the solver calls within a grid step. The metadata object carries the state between
 * these levels: an initialize call positions it, the loops read times and sizes from it, and it
 * receives the states and sensitivities after each solver call. The reverse part walks the same
 * grid from the last stage back to the first, so it needs a completed forward run. Concrete
 * integrators supply the single steps and may override the hooks. Failures travel upwards as
 * FAILURE, whereas an interrupt of the run passes through as an exception.
 */
#include "integrators/GenericIntegrator.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Instrumentor.hpp"
#include "foundation/RunInterrupt.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/ShootingNodes.hpp"
#include "model/EsoUtilities.hpp"
#include "model/GenericEso.hpp"
#include "stage_metadata/EsoEvaluationErrorException.hpp"
#include "stage_metadata/IntegratorMetaData.hpp"

namespace {

// Measured in normalized interval time. A remainder of this length or less counts as arrived: with
// a grid point at 0.5 and t at 0.49999999995, 5e-11 is left and no further solver call is made.
constexpr double kMinimalStepLength = 1e-10;

// The head must end with an open parenthesis, which is closed here: "too low (" with 0.5 becomes
// "too low (0.5)" and a line break.
std::string withResidual(const char* head, double residual)
{
  std::ostringstream text;
  text << head << residual << ")\n";
  return text.str();
}

// The message naming the model's states and parameters whose values are not finite (NaN or
// infinite) at the start of a stage (from the model's start values or the input's); empty when
// there are none.
std::string notFiniteAtStart(GenericEso& eso)
{
  // Names are collected up to this number while the counting goes on, so 13 bad values give ten
  // names followed by " and 3 more".
  constexpr std::size_t listed = 10;
  const int n = eso.getNumVariables();
  // At least one element, so that data() points to storage even for a model without variables.
  std::vector<double> values(static_cast<std::size_t>(std::max(n, 1)), 0.0);
  eso.getAllVariableValues(n, values.data());
  std::vector<std::string> names;
  std::size_t count = 0;
  bool infinite = false;
  for (int i = 0; i < n; ++i) {
    const double v = values[static_cast<std::size_t>(i)];
    // The order of the two tests matters: the count rises only for a value that is not finite, and
    // only then is it compared with the limit.
    if (!std::isfinite(v) && ++count <= listed) {
      names.push_back("'" + eso.getVariableNameOfIndex(i) + "'" + (std::isnan(v) ? "" : v > 0 ? " (inf)" : " (-inf)"));
    }
    // Kept outside the branch above, so that an infinite value beyond the tenth name still selects
    // the wording that mentions infinity.
    infinite = infinite || std::isinf(v);
  }
  if (count == 0) {
    return "";
  }
  std::string text = "The integration cannot start: the start values of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    text += (k == 0 ? "" : ", ") + names[k];
  }
  if (count > names.size()) {
    text += " and " + std::to_string(count - names.size()) + " more";
  }
  return text + " of the model '" + eso.getModel() +
         (infinite ? "' are not finite numbers (NaN or infinite).\n" : "' are not numbers (NaN).\n");
}

std::string timeEventMessage(GenericEso& eso)
{
  // Twelve digits instead of the stream's default six keep an event time distinguishable from a
  // grid point close to it.
  std::ostringstream text;
  text.precision(12);
  text << "The FMU '" << eso.getModel() << "' announces a time event at time " << eso.getNextTimeEvent()
       << " within the integration horizon; events are not handled, so the integration stops at the last grid "
          "point before it.\n";
  return text.str();
}

// The stage as the input path names it, the interval of its control grid counted from 1.
std::string intervalFailureMessage(unsigned stage, ControlInterval const& interval)
{
  std::ostringstream text;
  text.precision(12);
  text << "The integration of stages[" << stage << "] failed in its control interval " << interval.index + 1 << " of "
       << interval.count << " (stage time " << interval.start << " to " << interval.end << ").\n";
  return text.str();
}

} // namespace

GenericIntegrator::ResultFlag GenericIntegrator::solveValues() { return solve(); }

void GenericIntegrator::completeDerivatives() {}

// Goes through the virtual call, so an integrator that overrides only completeDerivatives() has
// its derivatives completed here too.
void GenericIntegrator::completeOutput() { completeDerivatives(); }

void GenericIntegrator::multipliersChanged() {}

GenericIntegrator::ResultFlag GenericIntegratorForward::solve()
{
  InstrumentationTimer timer("virtual GenericIntegrator::ResultFlag GenericIntegratorForward::solve()");
  std::shared_ptr<IntegratorMetaData> md = getIntegratorMDPtr();
  // Runs once per solve and before the first stage. The stages then follow one another inside the
  // metadata: initializeForFirstIntegration() gets no stage number, so the loop below must call
  // the stages in order and without gaps.
  md->reset();
  const unsigned numStages = md->getNumStages();
  // Without stages there is no model to reset.
  if (numStages == 0) {
    m_logger->sendMessage(0, OutputChannel::STANDARD, "\n");
    return SUCCESS;
  }
  if (m_nodeThreads > 1 && numStages > 1) {
    // The attempt is made once and its outcome kept. A null m_nodes after it means one stage after
    // the other, and later solves do not try again until setNodeThreads() changes the count.
    if (!m_nodesChecked) {
      m_nodesChecked = true;
      m_nodes = ShootingNodes::make(*this, md, m_nodeThreads);
    }
    if (m_nodes) {
      return m_nodes->solve();
    }
  }
  for (unsigned stage = 0; stage < numStages; ++stage) {
    // The first failing stage ends the sweep; the stages after it are not started.
    if (solveStage(stage, numStages) == FAILURE) {
      return FAILURE;
    }
  }
  return SUCCESS;
}

GenericIntegrator::ResultFlag GenericIntegratorForward::solveStage(unsigned stage, unsigned numStages)
{
  // A model evaluation that fails outside the steps (the start of the stage, the sensitivities of
  // its initial values) fails the integration as a failed step does.
  try {
    return solveStageSteps(stage, numStages);
  } catch (EsoEvaluationErrorException const& e) {
    m_logger->sendMessage(0, OutputChannel::ERROR, e.what());
    m_logger->newline(0, OutputChannel::ERROR);
    return FAILURE;
  }
}

GenericIntegrator::ResultFlag GenericIntegratorForward::solveStageSteps(unsigned stage, unsigned numStages)
{
  std::shared_ptr<IntegratorMetaData> md = getIntegratorMDPtr();
  // Each stage restarts its model at the stage's start, before anything evaluates it there.
  try {
    md->initializeForFirstIntegration();
  } catch (EsoResetErrorException const& e) {
    m_logger->sendMessage(0, OutputChannel::ERROR, std::string(e.what()) + "\n");
    return FAILURE;
  }
  // The controls go into the model before the check of the start values and the initialization,
  // since both work on the values the model holds at that moment.
  md->setControlsToEso();
  if (const std::string notFinite = notFiniteAtStart(*md->getGenericEso()); !notFinite.empty()) {
    md->initializeMatrices();
    m_logger->sendMessage(0, OutputChannel::ERROR, notFinite);
    return FAILURE;
  }
  const ResultFlag initialized = initializeEso(md->getGenericEso());
  // Called before the result is examined, as in the branch above, so the metadata has its matrices
  // even when initializeEso() reports a failure.
  md->initializeMatrices();
  if (initialized == FAILURE) {
    return FAILURE;
  }
  {
    // Read after the initialization, so the stored initial states are those the initialization
    // left in the model and not the raw start values.
    std::shared_ptr<GenericEso> eso = md->getGenericEso();
    const int n = eso->getNumStates();
    utils::Array<double> initialStates(static_cast<unsigned>(n), 0.0);
    eso->getStateValues(n, initialStates.data);
    md->storeInitialStates(initialStates);
  }
  initializeStageIntegration();

  // The first interval stands outside the loop because initializeForFirstIntegration() has already
  // positioned the metadata on it; each further one needs initializeForNextIntegration() first.
  // Three intervals mean one call here and two in the loop.
  const ResultFlag first = solveInterval();
  m_logger->flushAll();
  if (first == FAILURE) {
    m_logger->sendMessage(0, OutputChannel::ERROR, intervalFailureMessage(stage, md->getCurrentControlInterval()));
    return FAILURE;
  }
  const unsigned intervals = md->getNumIntegrationIntervals();
  for (unsigned i = 1; i < intervals; ++i) {
    md->initializeForNextIntegration();
    if (solveInterval() == FAILURE) {
      m_logger->sendMessage(0, OutputChannel::ERROR, intervalFailureMessage(stage, md->getCurrentControlInterval()));
      return FAILURE;
    }
  }
  // With three stages the progress text gets "|", "|" and finally a line break.
  m_logger->sendMessage(0, OutputChannel::STANDARD, stage + 1 == numStages ? "\n" : "|");
  return SUCCESS;
}

void GenericIntegratorForward::setNodeThreads(unsigned threads)
{
  // A count of 0 is taken as 1. Only a changed count drops the nodes and allows a new attempt to
  // make them; setting the same count again keeps the existing nodes.
  threads = std::max(threads, 1u);
  if (threads != m_nodeThreads) {
    m_nodeThreads = threads;
    m_nodes.reset();
    m_nodesChecked = false;
  }
}

std::shared_ptr<GenericIntegratorForward> GenericIntegratorForward::makeNodeIntegrator(std::shared_ptr<IntegratorMetaData>)
{
  return nullptr;
}

void GenericIntegratorForward::beginNodeSolve(bool) {}

void GenericIntegratorForward::beginNodeSweep() {}

GenericIntegrator::ResultFlag GenericIntegratorForward::solveNode(unsigned stage, unsigned numStages)
{
  beginNodeSolve(stage == 0);
  return solveStage(stage, numStages);
}

// Brings the model to a consistent start in a fixed order: conditions, algebraic variables,
// derivatives. Of the status codes returned by the initialization, 2 fails the stage and 3 means a
// residual above the tolerance, which is at worst a warning; other codes let the integration go
// on.
GenericIntegrator::ResultFlag GenericIntegratorForward::initializeEso(std::shared_ptr<GenericEso> eso)
{
  std::shared_ptr<DaeInitialization> daeInit = getDaeInitializationPtr();
  const int numConditions = eso->getNumConditions();
  if (numConditions > 0) {
    // The conditions take the values they have at the start point and a lock of 1 each before
    // either of the two solves below works on the model.
    std::vector<int> conditions(static_cast<std::size_t>(numConditions), 0);
    eso->evalConditions(numConditions, conditions.data());
    eso->setConditions(numConditions, conditions.data());
    const std::vector<int> locks(static_cast<std::size_t>(numConditions), 1);
    eso->setLocks(numConditions, locks.data());
  }

  const auto algebraic = daeInit->initializeAlgebraicVariables(eso);
  // A failed initialization fails the integration: its reason is logged as an error, which every
  // verbosity but SILENT shows.
  if (algebraic.first == 2) {
    m_logger->sendMessage(0, OutputChannel::ERROR,
                          "Generic Integrator: DaeInialization failed. Initialize Algebraic Variables. \n");
    return FAILURE;
  }
  if (algebraic.first == 3) {
    m_logger->sendMessage(
        0, OutputChannel::STANDARD,
        withResidual("Warning: precision of DaeInitialization of algebraic variables too low (", algebraic.second));
  }

  const auto derivatives = daeInit->initializeDaeDerivatives(eso);
  if (derivatives.first == 2) {
    m_logger->sendMessage(0, OutputChannel::ERROR,
                          "Generic Integrator: DaeInialization failed. Initialize derivatives. \n");
    m_logger->sendMessage(0, OutputChannel::ERROR, derivativeInitializationFailureText(*eso) + "\n");
    return FAILURE;
  }
  // Only the derivatives get a second try. The warning appears if the retry is still too
  // imprecise, and it shows the residual of the retry, not of the first attempt; a retry that ends
  // with 2 fails the stage.
  if (derivatives.first == 3) {
    const auto retry = daeInit->initializeDaeDerivatives(eso);
    if (retry.first == 2) {
      m_logger->sendMessage(0, OutputChannel::ERROR, "Generic Integrator: DaeInialization failed. \n");
      m_logger->sendMessage(0, OutputChannel::ERROR, derivativeInitializationFailureText(*eso) + "\n");
      return FAILURE;
    }
    if (retry.first == 3) {
      m_logger->sendMessage(
          0, OutputChannel::STANDARD,
          withResidual("Warning: precision of DaeInitialization of derivative variables too low (", retry.second));
    }
  }
  return SUCCESS;
}

// The outer loop moves from grid step to grid step, the inner one repeats the solver call until
// the end of the grid step is reached, because a call may stop early at a root. States and
// sensitivities are handed to the metadata after each successful call.
GenericIntegrator::ResultFlag GenericIntegratorForward::solveInterval()
{
  InstrumentationTimer timer("virtual GenericIntegrator::ResultFlag GenericIntegratorForward::solveInterval()");
  std::shared_ptr<IntegratorMetaData> md = getIntegratorMDPtr();
  // Tests the grid step finished last, so the metadata must enter an interval with a step end
  // below 1. On the grid 0, 0.5, 1 the passes integrate to 0.5 and to 1.0, and the next test ends
  // the loop.
  while (md->getStepEndTime() < 1.0) {
    md->initializeForNewIntegrationStep();
    const unsigned n = static_cast<unsigned>(md->getGenericEso()->getNumStates());
    // A routine that computes no sensitivities gets an empty buffer: the metadata then records
    // zero gradients, and no grid step pays for the parameters activated before it.
    const unsigned np = stepsFillSensitivities() ? md->getNumCurrentSensitivityParameters() : 0u;
    // Zeroed once per grid step and not per solver call: after a root the next call gets the
    // buffers as the previous one left them.
    utils::WrappingArray<double> states = zeroedView(m_stepStates, n);
    utils::WrappingArray<double> sensitivities = zeroedView(m_stepSensitivities, static_cast<std::size_t>(n) * np);
    double t = md->getStepStartTime();
    const double endTime = md->getStepEndTime();
    // Events are not handled: a grid step that would pass the model's next time event is not
    // integrated, and the integration ends with the grid points before the event.
    if (!(md->getNextTimeEvent() >= endTime - kMinimalStepLength)) {
      m_logger->sendMessage(0, OutputChannel::ERROR, timeEventMessage(*md->getGenericEso()));
      return FAILURE;
    }
    // Starts as success so that a grid step too short for the inner loop passes the test after it.
    SolveStepResult last = STEP_SUCCESS;
    bool stepped = false;
    while (endTime > t + kMinimalStepLength) {
      md->setControlsToEso();
      try {
        // Polled before each solver call, so the run can stop within an interval. The interrupt
        // has a handler of its own because catch (...) would turn it into FAILURE; for the same
        // reason RunInterrupted must not derive from std::exception, whose handler comes first.
        utils::pollInterrupt();
        last = solveStep(t, endTime, states, sensitivities);
      } catch (std::exception const& e) {
        m_logger->sendMessage(0, OutputChannel::ERROR, e.what());
        m_logger->newline(0, OutputChannel::ERROR);
        return FAILURE;
      } catch (utils::RunInterrupted const&) {
        // Not a failure of the integration: the whole run stops.
        throw;
      } catch (...) {
        return FAILURE;
      }
      stepped = true;
      m_logger->sendMessage(0, OutputChannel::STANDARD, ".");
      // A failed call returns before the metadata is touched, so none of its values are recorded.
      if (last == STEP_FAILURE) {
        m_logger->sendMessage(0, OutputChannel::STANDARD, "Solution step failed!!!\n");
        return FAILURE;
      }
      // The time comes first, so that the states and sensitivities that follow are set at the time
      // the solver reached.
      md->setStepCurrentTime(t);
      md->setStates(states);
      md->setSensitivities(sensitivities);
      // The values at the root are recorded before foundRoot() is told. The inner loop then goes
      // on from t towards the same end time.
      if (last == STEP_ROOT_FOUND) {
        m_logger->sendMessage(0, OutputChannel::STANDARD, "A ROOT WAS FOUND!!!\n");
        md->foundRoot();
      }
      m_logger->flushAll();
    }
    if (last != STEP_SUCCESS) {
      m_logger->sendMessage(0, OutputChannel::STANDARD, "Solution step failed!!!\n");
      return FAILURE;
    }
    if (!stepped) {
      // A grid step too short to integrate: its grid point receives the values of the current
      // point (states of the model, sensitivities carried on in this step's parameter layout).
      md->evaluateInitialValues(states, sensitivities);
      md->setStepCurrentTime(endTime);
      md->setStates(states);
      md->setSensitivities(sensitivities);
    }
  }
  return SUCCESS;
}

void GenericIntegratorForward::initializeStageIntegration() {}

// The view points into the buffer and owns nothing: a later call on the same buffer clears it, or
// invalidates it when the buffer has to grow. The buffer does not shrink; a count of 3 in a buffer
// of 10 clears the first three values and leaves the rest. A count of 0 gives an empty view and
// does not touch the buffer.
utils::WrappingArray<double> GenericIntegratorForward::zeroedView(std::vector<double>& buffer, std::size_t count)
{
  if (count == 0) {
    return utils::WrappingArray<double>();
  }
  if (buffer.size() < count) {
    buffer.resize(count);
  }
  std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count), 0.0);
  return utils::WrappingArray<double>(static_cast<unsigned>(count), buffer.data());
}

bool GenericIntegratorForward::stepsFillSensitivities() const { return true; }

std::vector<RuvoOutput::StageOutput> GenericIntegratorForward::getOutput()
{
  return getIntegratorMDPtr()->getOutput();
}

void GenericIntegratorForward::activatePlotGrid() { getIntegratorMDPtr()->activatePlotGrid(); }

GenericIntegrator::ResultFlag GenericIntegratorReverse::solve()
{
  const ResultFlag result = solveForward();
  // The backward sweep needs the complete forward run, so a failure skips it and is returned as it
  // is.
  if (result == SUCCESS) {
    solveReverse();
  }
  return result;
}

// The qualified name is essential: a plain solve() would dispatch back to the reverse solve(),
// which calls this method, and recurse without end.
GenericIntegrator::ResultFlag GenericIntegratorReverse::solveForward() { return GenericIntegratorForward::solve(); }

void GenericIntegratorReverse::solveNodeReverse() { solveReverse(); }

// Sweeps each stage from its end to its start and then evaluates the stage's initial point. As the
// forward run leaves the metadata at the last stage, the metadata finds the stages itself and gets
// no stage number.
void GenericIntegratorReverse::solveReverse()
{
  std::shared_ptr<IntegratorMetaData> md = getIntegratorMDPtr();
  const unsigned numStages = md->getNumStages();
  // Tests before it decrements, which lets an unsigned counter run down to 0 without wrapping: two
  // stages give 1, then 0, and no stages skip the loop.
  for (unsigned stage = numStages; stage-- > 0;) {
    md->initializeAtStageDuration();
    initializeStageIntegrationReverse();
    // The last interval is swept outside the loop, since initializeAtStageDuration() has already
    // positioned the metadata there.
    solveIntervalReverse();
    const unsigned intervals = md->getNumIntegrationIntervals();
    for (unsigned i = 1; i < intervals; ++i) {
      md->initializeForPreviousIntegrationBlock();
      solveIntervalReverse();
    }
    // The interval sweep updates the adjoints at the end of each grid step. No step ends at the
    // first point of the stage, so its update is made here, before the evaluation at that point.
    md->updateAdjoints();
    utils::Array<double> adjoints(static_cast<unsigned>(getNumAdjoints()), 0.0);
    utils::Array<double> lagrangeDers(static_cast<unsigned>(getNumLagrangeDers()), 0.0);
    evaluateAtInitialPointReverse(adjoints, lagrangeDers);
    md->setAdjointsAndLagrangeDerivatives(adjoints, lagrangeDers);
    if (stage > 0) {
      m_logger->sendMessage(0, OutputChannel::STANDARD, "|");
    }
  }
  md->setInitialLagrangeDerivatives();
  if (m_closesSweep) {
    m_logger->sendMessage(0, OutputChannel::STANDARD, "\n");
  }
}

// Each pass updates the adjoints at the current grid point, stores them there, moves one grid step
// back and integrates backwards over it. The metadata must stand at the end of the interval on
// entry.
void GenericIntegratorReverse::solveIntervalReverse()
{
  std::shared_ptr<IntegratorMetaData> md = getIntegratorMDPtr();
  const unsigned numAdjoints = static_cast<unsigned>(getNumAdjoints());
  const bool byPosition = sweepsLagrangeDerivativesByPosition();
  const unsigned numLagrangeDers = byPosition ? 0u : static_cast<unsigned>(getNumLagrangeDers());
  // The empty position list says that no Lagrange derivative is handed over at the grid point
  // itself; the buffer passed with it is empty too, since numLagrangeDers is 0 in this mode.
  const std::vector<unsigned> none;
  std::vector<unsigned> positions;
  for (;;) {
    md->updateAdjoints();
    {
      // The grid point keeps its updated adjoints; its Lagrange derivatives stay.
      m_pointAdjoints.assign(numAdjoints, 0.0);
      md->getAdjoints(m_pointAdjoints);
      const utils::WrappingArray<double> adjoints = m_pointAdjoints.empty()
                                                         ? utils::WrappingArray<double>()
                                                         : utils::WrappingArray<double>(
                                                               static_cast<unsigned>(m_pointAdjoints.size()),
                                                               m_pointAdjoints.data());
      const utils::WrappingArray<double> zeros = zeroedView(m_pointLagrangeDers, numLagrangeDers);
      if (byPosition) {
        md->setAdjointsAndLagrangeDerivativesAt(adjoints, none, zeros);
      } else {
        md->setAdjointsAndLagrangeDerivatives(adjoints, zeros);
      }
    }
    md->initializeForNewBackwardsIntegrationStep();
    // Fetched after the move, because the positions belong to the grid step just entered; they
    // then hold for all its solver calls.
    if (byPosition) {
      activeLagrangePositions(positions);
    }
    const double t0 = md->getStepStartTime();
    double t = md->getStepEndTime();
    // No minimal length applies here: the loop ends only when t is at or below t0, so
    // solveStepReverse() must bring t all the way there.
    while (t > t0) {
      // Zeroed for every solver call, unlike the forward loop, which keeps its buffers over a
      // whole grid step.
      utils::WrappingArray<double> adjoints = zeroedView(m_stepAdjoints, numAdjoints);
      utils::WrappingArray<double> lagrangeDers =
          zeroedView(m_stepLagrangeDers, byPosition ? positions.size() : numLagrangeDers);
      // Returns no status, so a backward step can report a failure only by an exception, and none
      // of the sweep's loops catches it.
      solveStepReverse(t, t0, adjoints, lagrangeDers);
      md->setStepCurrentTime(t);
      if (byPosition) {
        md->setAdjointsAndLagrangeDerivativesAt(adjoints, positions, lagrangeDers);
      } else {
        md->setAdjointsAndLagrangeDerivatives(adjoints, lagrangeDers);
      }
      m_logger->sendMessage(0, OutputChannel::STANDARD, ".");
    }
    // Tested at the bottom, so at least one grid step is swept; the step that starts at 0 is the
    // last.
    if (md->getStepStartTime() <= 0.0) {
      break;
    }
  }
  // Sets the time to exactly 0, whatever value the last step left in t.
  md->setStepCurrentTime(0.0);
}

int GenericIntegratorReverse::getNumAdjoints() const
{
  return getIntegratorMDPtr()->getGenericEso()->getNumStates();
}

int GenericIntegratorReverse::getNumLagrangeDers() const
{
  std::shared_ptr<IntegratorMetaData> md = getIntegratorMDPtr();
  // One value per pair of state and parameter: 10 states and 4 parameters give 40.
  return md->getGenericEso()->getNumStates() * static_cast<int>(md->getNumSensitivityParameters());
}

bool GenericIntegratorReverse::sweepsLagrangeDerivativesByPosition() const { return false; }

void GenericIntegratorReverse::activeLagrangePositions(std::vector<unsigned>& positions)
{
  getIntegratorMDPtr()->getActiveLagrangePositions(positions);
}

void GenericIntegratorReverse::initializeStageIntegrationReverse() {}

// Both sweeps are virtual calls, so a derived integrator can replace either one and keep this
// order.
GenericIntegrator::ResultFlag Generic2ndOrderIntegrator::solve()
{
  const ResultFlag result = solveForward();
  if (result == SUCCESS) {
    solveReverse();
  }
  return result;
}
