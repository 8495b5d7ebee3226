#include "model/FMILoader.hpp"

#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// The FMI calls that drive the FMU through the model-exchange states: status checks, reset and
// initialization, the knowns of an evaluation, completed integrator steps and the release of the
// instance.

namespace {

// The event iteration after initialization (fmi2NewDiscreteStates) ends within this many calls, or
// the FMU is given up: one that asks for ever more would hold the load for good.
constexpr int kMaxEventIterations = 1000;

// Instances after a fatal status: the standard allows no further call, not even fmi2FreeInstance,
// so they stay allocated, and reachable, for the rest of the process (the list is never destroyed).
std::mutex g_abandonedMutex;
std::vector<fmi2_import_t*>* const g_abandoned = new std::vector<fmi2_import_t*>();
} // namespace

void FMILoader::releaseInstance() noexcept
{
  if (m_instance.fmu == nullptr) {
    return;
  }
  if (m_fmuState == FmuState::Event || m_fmuState == FmuState::ContinuousTime) {
    terminate();
  }
  if (m_fmuState == FmuState::Fatal) {
    m_soleInstance.abandon();
    m_instance.fmu = nullptr;
    m_dll.fmu = nullptr;
    std::lock_guard<std::mutex> lock(g_abandonedMutex);
    try {
      g_abandoned->push_back(m_fmu.get());
    } catch (...) {
    }
    m_fmu.release();
  }
}

void FMILoader::terminate() noexcept
{
  const fmi2_status_t status = fmi2_import_terminate(m_fmu.get());
  m_lastStatus = static_cast<int>(status);
  if (status == fmi2_status_ok || status == fmi2_status_warning) {
    return;
  }
  // What follows runs in a destructor: the run's result stands, so this is a warning.
  const bool known = status >= fmi2_status_ok && status <= fmi2_status_pending;
  m_fmuState = status == fmi2_status_fatal ? FmuState::Fatal : FmuState::Error;
  try {
    static const char* const words[] = {"ok", "warning", "discard", "error", "fatal", "pending"};
    std::ostringstream text;
    text << "RuVO FMI Loader: WARNING: fmi2Terminate of the FMU '" << m_resolvedPath << "' answered ";
    if (known) {
      text << "status '" << words[static_cast<int>(status)] << "'";
    } else {
      text << "status " << static_cast<int>(status) << ", which is no FMI 2.0 status";
    }
    text << (status == fmi2_status_fatal ? "; nothing more is called on its instance, which stays in the process.\n"
                                         : "; its instance is freed.\n");
    std::cerr << text.str();
    std::cerr.flush();
  } catch (...) {
  }
}

void FMILoader::checkFmiStatus(fmi2_status_t status, const std::string& functionName)
{
  const char* word = nullptr;
  switch (status) {
  case fmi2_status_ok:
    return;
  case fmi2_status_warning:
    std::cerr << "RuVO FMI Loader: FMI status 'warning' in function: " << functionName << "\n";
    std::cerr.flush();
    return;
  case fmi2_status_discard: word = "discard"; break;
  case fmi2_status_error: word = "error"; break;
  case fmi2_status_fatal: word = "fatal"; break;
  case fmi2_status_pending: word = "pending"; break;
  default:
    throw std::runtime_error("RuVO FMI Loader: FMI status " + std::to_string(static_cast<int>(status)) +
                             ", which is no FMI 2.0 status, in function: " + functionName);
  }
  throw std::runtime_error(std::string("RuVO FMI Loader: FMI status '") + word + "' in function: " + functionName);
}

void FMILoader::checked(fmi2_status_t status, const char* functionName)
{
  m_lastStatus = static_cast<int>(status);
  if (status == fmi2_status_ok) {
    return; // the function's name is needed, as a string, only for a message
  }
  if (status == fmi2_status_fatal) {
    m_fmuState = FmuState::Fatal;
  } else if (status == fmi2_status_error || status < fmi2_status_ok || status > fmi2_status_pending) {
    // A value that is no FMI status counts as error: what state the FMU is in is unknown.
    m_fmuState = FmuState::Error;
  }
  checkFmiStatus(status, functionName);
}

void FMILoader::requireState(FmuState required, const char* functionName) const
{
  if (m_fmuState == required) {
    return;
  }
  static const char* const names[] = {"Instantiated", "Initialization Mode", "Event Mode", "Continuous-Time Mode",
                                      "Error", "Fatal"};
  std::string text = std::string("RuVO FMI Loader: the FMU is in state '") + names[static_cast<int>(m_fmuState)] +
                     "', which does not allow function: " + functionName;
  if (m_fmuState == FmuState::Error) {
    text += " (an earlier FMU call failed; the FMU must be reset first)";
  }
  throw std::runtime_error(text);
}

void FMILoader::resetAndEnterInitializationMode(double startTime)
{
  if (m_fmuState == FmuState::Fatal) {
    requireState(FmuState::Instantiated, "reset");
  }
  m_fmuTimeKnown = false;
  m_inputsKnown = false;
  m_statesKnown = false;
  m_nextEventTime = std::numeric_limits<double>::infinity();
  checked(fmi2_import_reset(m_fmu.get()), "reset");
  m_fmuState = FmuState::Instantiated;
  m_time = startTime;
  m_startTime = startTime;
  m_earliestTime = startTime;
  // The stop time stays undefined: a stage may run past any time fixed here.
  checked(fmi2_import_setup_experiment(m_fmu.get(), fmi2False, m_relativeTolerance, startTime, fmi2False, 1.0),
                "setup experiment");
  checked(fmi2_import_enter_initialization_mode(m_fmu.get()), "enter initialization mode");
  m_fmuState = FmuState::Initialization;
}

void FMILoader::exitInitializationMode()
{
  checked(fmi2_import_exit_initialization_mode(m_fmu.get()), "exit initialization mode");
  m_fmuState = FmuState::Event;
  fmi2_event_info_t info{};
  info.newDiscreteStatesNeeded = fmi2True;
  for (int iteration = 0; info.newDiscreteStatesNeeded != fmi2False; ++iteration) {
    if (iteration == kMaxEventIterations) {
      throw std::runtime_error("RuVO FMI Loader: the FMU '" + m_resolvedPath +
                               "' still asks for new discrete states after " + std::to_string(kMaxEventIterations) +
                               " iterations of fmi2NewDiscreteStates; RuVO does not handle events.");
    }
    info = fmi2_event_info_t{};
    checked(fmi2_import_new_discrete_states(m_fmu.get(), &info), "new discrete states");
    if (info.terminateSimulation != fmi2False) {
      throw std::runtime_error(
          "RuVO FMI Loader: the FMU requested to terminate the simulation in function: new discrete states");
    }
  }
  // What the last step of the iteration announces holds until the next event.
  m_nextEventTime =
      info.nextEventTimeDefined != fmi2False ? info.nextEventTime : std::numeric_limits<double>::infinity();
  checked(fmi2_import_enter_continuous_time_mode(m_fmu.get()), "enter continuous time mode");
  m_fmuState = FmuState::ContinuousTime;
  m_fmuTime = m_startTime;
  m_fmuTimeKnown = true;
}

void FMILoader::initializeFromModelDefaults()
{
  resetAndEnterInitializationMode();
  checked(fmi2_import_get_real(m_fmu.get(), m_statesAndOutputsVrs, m_numberModelVariables, m_x0.data()),
                "get initial states");
  checked(fmi2_import_get_real(m_fmu.get(), m_inputVrs, m_numberInputs, m_p0.data()),
                "get initial parameters");
  exitInitializationMode();
}

void FMILoader::resetForNewIntegration(const double* states, const double* parameters, double startTime)
{
  resetAndEnterInitializationMode(startTime);
  setReals(m_inputVrs, m_numberInputs, parameters, "set integration parameters", "fmi2SetReal of the inputs");
  setReals(m_stateVrs, m_numberStates, states, "set integration initial states",
           "fmi2SetReal of the continuous states");
  exitInitializationMode();
}

void FMILoader::setReals(const fmi2_value_reference_t* vrs, size_t n, const double* values, const char* functionName,
                         const char* call)
{
  try {
    checked(fmi2_import_set_real(m_fmu.get(), vrs, n, values), functionName);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " (" + call + ")");
  }
}

bool FMILoader::completedIntegratorStepNeeded() const
{
  return fmi2_import_get_capability(m_fmu.get(), fmi2_me_completedIntegratorStepNotNeeded) == 0;
}

void FMILoader::completedIntegratorStep(const double* x, const double* p)
{
  setKnowns(x, p);
  fmi2_boolean_t enterEventMode = fmi2False;
  fmi2_boolean_t terminateSimulation = fmi2False;
  // The integrators never go back before an accepted step.
  checked(fmi2_import_completed_integrator_step(m_fmu.get(), fmi2True, &enterEventMode, &terminateSimulation),
          "fmi2_import_completed_integrator_step");
  m_earliestTime = m_time;
  if (terminateSimulation == fmi2False && enterEventMode == fmi2False) {
    return;
  }
  std::ostringstream text;
  text.precision(12);
  text << "RuVO FMI Loader: after the integrator step that ended at time " << m_time << " the FMU asked ";
  if (terminateSimulation != fmi2False) {
    text << "to terminate the simulation; the integration stops there.";
  } else {
    text << "for Event Mode; RuVO does not handle events, so the integration stops there.";
  }
  throw std::runtime_error(text.str());
}

void FMILoader::setKnowns(const double* x, const double* p)
{
  ++m_evaluation;
  requireState(FmuState::ContinuousTime, "fmi2_import_set_time");
  if (m_time < m_earliestTime) {
    // Before the experiment's start or the last step the FMU was told of (which promised it that
    // nothing goes back before that step): as FMI 2.0 allows, the FMU is reset and initialized
    // again, at this time, inputs and states.
    resetForNewIntegration(x, p, m_time);
  }
  if (!m_fmuTimeKnown || m_fmuTime != m_time) {
    m_fmuTimeKnown = false;
    checked(fmi2_import_set_time(m_fmu.get(), m_time), "fmi2_import_set_time");
    m_fmuTime = m_time;
    m_fmuTimeKnown = true;
  }
  const size_t inputBytes = m_numberInputs * sizeof(double);
  if (!m_inputsKnown || std::memcmp(m_inputsSet.data(), p, inputBytes) != 0) {
    m_inputsKnown = false;
    checked(fmi2_import_set_real(m_fmu.get(), m_inputVrs, m_numberInputs, p), "fmi2_import_set_real");
    std::memcpy(m_inputsSet.data(), p, inputBytes);
    m_inputsKnown = true;
  }
  const size_t stateBytes = m_numberStates * sizeof(double);
  if (m_numberStates > 0 && (!m_statesKnown || std::memcmp(m_statesSet.data(), x, stateBytes) != 0)) {
    m_statesKnown = false;
    checked(fmi2_import_set_continuous_states(m_fmu.get(), x, m_numberStates), "fmi2_import_set_continuous_states");
    std::memcpy(m_statesSet.data(), x, stateBytes);
    m_statesKnown = true;
  }
}
