/*
 * Runs every grid step of a forward simulation through one of three extrapolation drivers, which
 * differ in whether and how sensitivities are integrated. solveStep first makes the algebraic
 * states consistent where that is needed, then picks a driver from the options and turns its
 * integer result into a step flag. The decision rests on firstStepOfSolve and
 * algebraicStatesReady, which solve or beginNodeSolve must reset before the first step. In a node
 * sweep, beginNodeSweep stores the forced linear algebra and solveNode applies it again around the
 * node's solve.
 */
#include "integrators/ForwardIntegratorZolt.hpp"

#include <typeinfo>

#include <optional>
#include <sstream>
#include <utility>

#include "integrators/DaeInitialization.hpp"
#include "integrators/DaeInitializationFactory.hpp"
#include "integrators/extrapolation/ZoltDaeInterface.hpp"
#include "integrators/extrapolation/ZoltLinearSolver.hpp"
#include "integrators/extrapolation/ZoltStepDriver.hpp"
#include "stage_metadata/IntegratorMetaData.hpp"

// Each slot stays empty until solveStep first selects its policy, so a run that keeps one strategy
// pays for one driver.
struct ForwardIntegratorZolt::StepDrivers
{
  std::optional<Zolt::StepDriver<ZoltOptions, ZoltDaeInterface>> states;
  std::optional<Zolt::StepDriver<ZoltSensitivityOptions, ZoltDaeInterface>> sensitivities;
  std::optional<Zolt::StepDriver<ZoltErrorControlledSensitivityOptions, ZoltDaeInterface>> errorControlled;
};

namespace {

// One call of the step routine on the driver of its policy: built at the first call, restarted
// afterwards, so each call starts as on a new core.
template <typename Driver>
int runStepDriver(std::optional<Driver>& driver, ZoltDaeInterface& dae, Zolt::ForwardOptions const& options,
                  double& t, double endTime, utils::Array<double>& states, utils::Array<double>& sensitivities,
                  double& timedOutAfter, Zolt::ForwardPass* recorder)
{
  // The interface and the options reach a driver just once, at construction; a restart passes only
  // the new time range.
  if (driver) {
    driver->restart(t, endTime);
  } else {
    driver.emplace(dae, options, t, endTime);
  }
  // Assigned on both paths and also when null, so a reused driver does not hold on to the recorder
  // of an earlier call.
  driver->recorder = recorder;
  const int result = driver->run(t, states, sensitivities);
  timedOutAfter = driver->timedOutAfter;
  return result;
}

} // namespace

// The interface is built from the member integratorMetaData, since the parameter has been moved
// from by then. This relies on integratorMetaData being declared before daeInterface in the class.
ForwardIntegratorZolt::ForwardIntegratorZolt(std::shared_ptr<IntegratorMetaData> metaData, Options const& options,
                                             std::shared_ptr<DaeInitialization> daeInitialization,
                                             bool withSensitivities, bool secondOrder)
    : integratorMetaData(std::move(metaData)),
      daeInitialization(std::move(daeInitialization)),
      daeInterface(std::make_unique<ZoltDaeInterface>(integratorMetaData, secondOrder)),
      stepDrivers(std::make_unique<StepDrivers>()),
      options(options),
      withSensitivities(withSensitivities),
      secondOrder(secondOrder)
{
}

ForwardIntegratorZolt::ForwardIntegratorZolt(std::shared_ptr<IntegratorMetaData> metaData, Options const& options)
    : ForwardIntegratorZolt(std::move(metaData), options, createDefaultDaeInitialization(),
                            options.daeInterfaceType != 0, false)
{
}

// Defaulted here because the unique_ptr members need the complete types StepDrivers and
// ZoltDaeInterface to delete them.
ForwardIntegratorZolt::~ForwardIntegratorZolt() = default;

// Must agree with the branches of solveStep: any strategy other than 1 or 2 runs the states
// driver, even when sensitivities were requested.
bool ForwardIntegratorZolt::stepsFillSensitivities() const
{
  return withSensitivities && (options.sensitivityStrategy == 1 || options.sensitivityStrategy == 2);
}

std::shared_ptr<DaeInitialization> ForwardIntegratorZolt::createDefaultDaeInitialization()
{
  FactoryInput::DaeInitializationInput input;
  input.type = 2;
  input.linSolver.type = 0;
  input.nonLinSolver.type = 0;
  input.nonLinSolver.tolerance = 1e-10;
  input.maximumErrorTolerance = 1e-10;
  return std::shared_ptr<DaeInitialization>(DaeInitializationFactory().createDaeInitialization(input));
}

GenericIntegrator::ResultFlag ForwardIntegratorZolt::solve()
{
  // Resetting both flags lets the same object solve repeatedly: the first step skips the algebraic
  // initialization again, and no readiness mark survives from an earlier run.
  firstStepOfSolve = true;
  algebraicStatesReady = false;
  return GenericIntegratorForward::solve();
}

std::shared_ptr<GenericIntegratorForward> ForwardIntegratorZolt::makeNodeIntegrator(
    std::shared_ptr<IntegratorMetaData> metaData)
{
  // The exact type is compared, so a derived class that does not override this gets null instead
  // of a plain node without its own behaviour. A node shares daeInitialization but builds its own
  // interface and drivers.
  if (typeid(*this) != typeid(ForwardIntegratorZolt)) {
    return nullptr;
  }
  return std::make_shared<ForwardIntegratorZolt>(std::move(metaData), options, daeInitialization, withSensitivities,
                                                 secondOrder);
}

void ForwardIntegratorZolt::beginNodeSolve(bool firstStage)
{
  // The first step of the sweep skips the algebraic initialization; later stages' first steps
  // make their algebraic states consistent like every further step.
  firstStepOfSolve = firstStage;
  algebraicStatesReady = false;
}

void ForwardIntegratorZolt::beginNodeSweep() { sweepLinearAlgebra = Zolt::LinearAlgebraScope::forced(); }

GenericIntegrator::ResultFlag ForwardIntegratorZolt::solveNode(unsigned stage, unsigned numStages)
{
  // The scope has to live until the generic solve returns, so that all steps of the node see the
  // stored choice.
  const Zolt::LinearAlgebraScope scope(sweepLinearAlgebra);
  return GenericIntegratorForward::solveNode(stage, numStages);
}

std::shared_ptr<IntegratorMetaData> ForwardIntegratorZolt::getIntegratorMDPtr() const { return integratorMetaData; }

std::shared_ptr<DaeInitialization> ForwardIntegratorZolt::getDaeInitializationPtr() const
{
  return daeInitialization;
}

GenericIntegratorForward::SolveStepResult ForwardIntegratorZolt::solveStep(double& t, double endTime,
                                                                          utils::Array<double>& states,
                                                                          utils::Array<double>& sensitivities)
{
  // Every call after the first of a solve starts from algebraic states consistent with the
  // differential states reached, unless the caller has made them consistent itself.
  if (!firstStepOfSolve && !algebraicStatesReady) {
    daeInitialization->initializeAlgebraicVariables(integratorMetaData->getGenericEso());
  }
  // The mark covers a single step: it is cleared whether or not it was needed, and must be set
  // again before the next call.
  algebraicStatesReady = false;

  int result = 1;
  double timedOutAfter = 0.0;
  StepDrivers& d = *stepDrivers;
  if (withSensitivities && options.sensitivityStrategy == 1) {
    result = runStepDriver(d.sensitivities, *daeInterface, options, t, endTime, states, sensitivities, timedOutAfter,
                           stepRecorder);
  } else if (withSensitivities && options.sensitivityStrategy == 2) {
    result = runStepDriver(d.errorControlled, *daeInterface, options, t, endTime, states, sensitivities,
                           timedOutAfter, stepRecorder);
  } else {
    result = runStepDriver(d.states, *daeInterface, options, t, endTime, states, sensitivities, timedOutAfter,
                           stepRecorder);
  }
  if (result == 0) {
    // Cleared on success only, so repeating a failed first step skips the initialization too.
    firstStepOfSolve = false;
    return STEP_SUCCESS;
  }
  // Stays 0 unless the driver reports a timeout; other failures return without a message from
  // here.
  if (timedOutAfter > 0.0) {
    std::ostringstream text;
    text << "Zolt: a call of the step routine took " << timedOutAfter
         << " seconds, more than the integrator option \"timeout\" of " << options.timeout << " seconds.\n";
    m_logger->sendMessage(0, OutputChannel::ERROR, text.str());
  }
  return STEP_FAILURE;
}
