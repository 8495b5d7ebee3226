// The module ruvopy: enumerations, the input and output record classes, the runner RuvoPy and the
// JSON file functions, registered in this order by the module body.

#include <nanobind/nanobind.h>

#include <dlfcn.h>

#include <exception>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/OutputChannel.hpp"
#include "foundation/RunInterrupt.hpp"
#include "optimizers/IpoptLoader.hpp"
#include "python/bindings/JsonFunctions.hpp"
#include "python/bindings/RecordBinding.hpp"
#include "python/bindings/RuvoPy.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace
{
using namespace UserInput;
namespace Out = UserOutput;

const char* const kModuleDoc =
    "ruvopy: simulation, sensitivities and dynamic optimization of multi-stage DAE models.\n"
    "\n"
    "Build an Input from the record classes (or read one with getInputFromJson), run it with\n"
    "RuvoPy(input).runRuvoPy(), and read the result from the runner's Output property.\n"
    "convertInputToJson and convertOutputToJson write records as JSON files, getInputFromJson\n"
    "and getOutputFromJson read them back.";

// Functions that add to the submodule `extensions`, called once per import in list order.
using ExtensionRegistration = void (*)(nb::module_&);
std::vector<ExtensionRegistration>& extensionRegistrations()
{
  static std::vector<ExtensionRegistration> registrations;
  return registrations;
}

template <class E>
void bindEnum(nb::module_& m, const char* name, std::initializer_list<std::pair<const char*, E>> members)
{
  if (ruvopy::adoptRegistered<E>(m, name)) {
    // Exported again, in registration order, so that shared member names end up as before.
    for (const auto& member : members) {
      m.attr(member.first) = m.attr(name).attr(member.first);
    }
    return;
  }
  nb::enum_<E> type(m, name);
  for (const auto& [member, value] : members) {
    type.value(member, value);
  }
  type.export_values();
}

template <class E>
void bindRunningMode(nb::module_& m, const char* name)
{
  bindEnum<E>(m, name,
              {{"SIMULATION", E::SIMULATION},
               {"SINGLE_SHOOTING", E::SINGLE_SHOOTING},
               {"MULTIPLE_SHOOTING", E::MULTIPLE_SHOOTING},
               {"SENSITIVITY_INTEGRATION", E::SENSITIVITY_INTEGRATION}});
}

template <class E>
void bindApproximationType(nb::module_& m, const char* name)
{
  bindEnum<E>(m, name, {{"PIECEWISE_CONSTANT", E::PIECEWISE_CONSTANT}, {"PIECEWISE_LINEAR", E::PIECEWISE_LINEAR}});
}

template <class E>
void bindSensitivityType(nb::module_& m, const char* name)
{
  bindEnum<E>(m, name, {{"FULL", E::FULL}, {"FRACTIONAL", E::FRACTIONAL}, {"NO", E::NO}});
}

template <class E>
void bindParameterType(nb::module_& m, const char* name)
{
  bindEnum<E>(m, name,
              {{"INITIAL", E::INITIAL}, {"TIME_INVARIANT", E::TIME_INVARIANT}, {"PROFILE", E::PROFILE}, {"DURATION", E::DURATION}});
}

template <class E>
void bindConstraintType(nb::module_& m, const char* name)
{
  bindEnum<E>(m, name,
              {{"PATH", E::PATH}, {"POINT", E::POINT}, {"ENDPOINT", E::ENDPOINT}, {"MULTIPLE_SHOOTING", E::MULTIPLE_SHOOTING}});
}

template <class E>
void bindIntegratorType(nb::module_& m, const char* name)
{
  bindEnum<E>(m, name, {{"ZOLT", E::ZOLT}, {"LIMEX", E::LIMEX}, {"IDAS", E::IDAS}});
}

template <class E>
void bindIntegrationOrder(nb::module_& m, const char* name)
{
  bindEnum<E>(m, name,
              {{"ZEROTH", E::ZEROTH},
               {"FIRST_FORWARD", E::FIRST_FORWARD},
               {"FIRST_REVERSE", E::FIRST_REVERSE},
               {"SECOND_REVERSE", E::SECOND_REVERSE}});
}

// Members in this order, which is not the order of the values.
template <class E>
void bindOptimizerType(nb::module_& m, const char* name)
{
  bindEnum<E>(m, name,
              {{"SNOPT", E::SNOPT},
               {"IPOPT", E::IPOPT},
               {"UNO_IPOPT", E::UNO_IPOPT},
               {"UNO_FILTERSQP", E::UNO_FILTERSQP},
               {"SLSQP", E::SLSQP},
               {"KNITRO", E::KNITRO},
               {"NPSOL", E::NPSOL},
               {"FILTER_SQP", E::FILTER_SQP},
               {"SENSITIVITY_INTEGRATION", E::SENSITIVITY_INTEGRATION}});
}

void bindInputFamily(nb::module_& m)
{
  using ApproximationType = ParameterGridInput::ApproximationType;
  using ParameterType = ParameterInput::ParameterType;
  using SensitivityType = ParameterInput::ParameterSensitivityType;

  ruvopy::bindValidatedRecord<EsoInput>(m, [](auto& cls) {
    cls.def(nb::init<std::string, EsoType>(), "model"_a, "type"_a = KELM);
  });
  ruvopy::bindDefaultRecord<WaveletAdaptationInput>(m);
  ruvopy::bindDefaultRecord<SWAdaptationInput>(m);
  bindEnum<AdaptationInput::AdaptationType>(
      m, "adaptType", {{"WAVELET", AdaptationInput::WAVELET}, {"SWITCHING_FUNCTION", AdaptationInput::SWITCHING_FUNCTION}});
  ruvopy::bindDefaultRecord<AdaptationInput>(m);
  ruvopy::bindDefaultRecord<StructureDetectionInput>(m);
  bindApproximationType<ApproximationType>(m, "ApproximationType");
  ruvopy::bindValidatedRecord<ParameterGridInput>(m, [](auto& cls) {
    cls.def(nb::init<unsigned, ApproximationType>(), "num_intervals"_a, "type"_a = ParameterGridInput::PIECEWISE_CONSTANT);
    cls.def(nb::init<std::vector<double>, ApproximationType>(), "time_points"_a,
            "type"_a = ParameterGridInput::PIECEWISE_CONSTANT);
  });
  bindSensitivityType<SensitivityType>(m, "sensType");
  bindParameterType<ParameterType>(m, "paramType");
  ruvopy::bindValidatedRecord<ParameterInput>(m, [](auto& cls) {
    cls.def(nb::init<std::string, ParameterType, SensitivityType>(), "name"_a, "param_type"_a,
            "sens_type"_a = ParameterInput::FULL);
  });
  ruvopy::bindValidatedRecord<IntegratorStageInput>(m, [](auto& cls) {
    cls.def(nb::init<ParameterInput, std::vector<ParameterInput>>(), "duration"_a,
            "parameters"_a = std::vector<ParameterInput>());
  });
  bindConstraintType<ConstraintInput::ConstraintType>(m, "ConstraintType");
  ruvopy::bindValidatedRecord<ConstraintInput>(m, [](auto& cls) {
    cls.def(nb::init<std::string, ConstraintInput::ConstraintType>(), "name"_a, "type"_a);
  });
  ruvopy::bindValidatedRecord<QuadraticPenaltyFunction>(m, [](auto& cls) {
    cls.def(nb::init<std::string, int>(), "parameter_name"_a, "dimension"_a);
  });
  ruvopy::bindValidatedRecord<SurrogatePenaltyFunction>(m, [](auto& cls) {
    cls.def(nb::init<std::string, std::vector<QuadraticPenaltyFunction>>(), "name"_a, "penalty_functions"_a);
  });
  ruvopy::bindValidatedRecord<SurrogateStatePenaltyFunction>(m, [](auto& cls) {
    cls.def(nb::init<std::string, std::vector<double>, std::vector<QuadraticPenaltyFunction>>(), "name"_a,
            "time_points"_a, "penalty_functions"_a);
  });
  ruvopy::bindDefaultRecord<CustomObjectiveInput>(m);
  ruvopy::bindValidatedRecord<OptimizerStageInput>(m, [](auto& cls) {
    cls.def(nb::init<ConstraintInput, std::vector<ConstraintInput>>(), "objective"_a,
            "constraints"_a = std::vector<ConstraintInput>());
  });
  ruvopy::bindDefaultRecord<StageMapping>(m);
  ruvopy::bindDefaultRecord<MappingInput>(m);
  ruvopy::bindValidatedRecord<StageInput>(m, [](auto& cls) {
    cls.def(nb::init<EsoInput, IntegratorStageInput, OptimizerStageInput, bool>(), "eso"_a, "integrator"_a,
            "optimizer"_a, "treat_objective"_a = true);
  });
  bindEnum<LinearSolverInput::SolverType>(m, "LinearSolverType",
                                          {{"MA28", LinearSolverInput::MA28}, {"KLU", LinearSolverInput::KLU}});
  ruvopy::bindDefaultRecord<LinearSolverInput>(m);
  bindEnum<NonLinearSolverInput::SolverType>(
      m, "NonLinearSolverType", {{"NLEQ1S", NonLinearSolverInput::NLEQ1S}, {"CMINPACK", NonLinearSolverInput::CMINPACK}});
  ruvopy::bindDefaultRecord<NonLinearSolverInput>(m);
  bindEnum<DaeInitializationInput::DaeInitializationType>(m, "DaeInitializationType",
                                                          {{"NO", DaeInitializationInput::NO},
                                                           {"FULL", DaeInitializationInput::FULL},
                                                           {"BLOCK", DaeInitializationInput::BLOCK},
                                                           {"FMI", DaeInitializationInput::FMI}});
  ruvopy::bindDefaultRecord<DaeInitializationInput>(m);
  ruvopy::bindDefaultRecord<ZoltStepControlInput>(m);
  bindIntegratorType<IntegratorInput::IntegratorType>(m, "IntegratorType");
  bindIntegrationOrder<IntegratorInput::IntegrationOrder>(m, "order");
  bindEnum<IntegratorInput::ZoltSensitivityStrategy>(
      m, "ZoltSensitivityStrategy_type",
      {{"NO_SENSITIVITIES", IntegratorInput::NO_SENSITIVITIES},
       {"FAST_SENSITIVITIES", IntegratorInput::FAST_SENSITIVITIES},
       {"ERROR_CONTROLLED_SENSITIVITIES", IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES}});
  ruvopy::bindDefaultRecord<IntegratorInput>(m);
  bindEnum<AdaptationOptions::AdaptiveStrategy>(m, "adaptStrategy",
                                                {{"NOADAPTATION", AdaptationOptions::NOADAPTATION},
                                                 {"ADAPTATION", AdaptationOptions::ADAPTATION},
                                                 {"STRUCTURE_DETECTION", AdaptationOptions::STRUCTURE_DETECTION},
                                                 {"ADAPT_STRUCTURE", AdaptationOptions::ADAPT_STRUCTURE}});
  ruvopy::bindDefaultRecord<AdaptationOptions>(m);
  bindOptimizerType<OptimizerInput::OptimizerType>(m, "OptimizerType");
  bindEnum<OptimizerInput::OptimizationMode>(
      m, "optimizationMode", {{"MINIMIZE", OptimizerInput::MINIMIZE}, {"MAXIMIZE", OptimizerInput::MAXIMIZE}});
  ruvopy::bindDefaultRecord<OptimizerInput>(m);
  ruvopy::bindDefaultRecord<CallbackInput>(m);
  ruvopy::bindValidatedRecord<Input>(m, [](auto& cls) {
    cls.def(nb::init<std::vector<StageInput>, Input::RunningMode>(), "stages"_a,
            "running_mode"_a = Input::SINGLE_SHOOTING);
  });
}

void bindOutputFamily(nb::module_& m)
{
  bindRunningMode<Out::Output::RunningMode>(m, "OutputrunningMode");
  ruvopy::bindDefaultRecord<Out::EsoOutput>(m);
  ruvopy::bindDefaultRecord<Out::MappingOutput>(m);
  ruvopy::bindDefaultRecord<Out::StateGridOutput>(m);
  ruvopy::bindDefaultRecord<Out::StateOutput>(m);
  ruvopy::bindDefaultRecord<Out::FirstSensitivityOutput>(m);
  ruvopy::bindDefaultRecord<Out::CustomObjectiveOutput>(m);
  bindApproximationType<Out::ParameterGridOutput::ApproximationType>(m, "OutputApproximationType");
  ruvopy::bindDefaultRecord<Out::ParameterGridOutput>(m);
  bindParameterType<Out::ParameterOutput::ParameterType>(m, "OutputparamType");
  bindSensitivityType<Out::ParameterOutput::ParameterSensitivityType>(m, "OutputsensType");
  ruvopy::bindDefaultRecord<Out::ParameterOutput>(m);
  ruvopy::bindDefaultRecord<Out::IntegratorStageOutput>(m);
  ruvopy::bindDefaultRecord<Out::ConstraintGridOutput>(m);
  using GridType = Out::ConstraintGridOutput::ConstraintOutputType;
  bindEnum<GridType>(m, "ConstraintOutputType",
                     {{"UPPER_BOUND", GridType::UPPER_BOUND},
                      {"LOWER_BOUND", GridType::LOWER_BOUND},
                      {"INFEASIBLE", GridType::INFEASIBLE},
                      {"ACTIVE", GridType::ACTIVE}});
  bindConstraintType<Out::ConstraintOutput::ConstraintType>(m, "OutputConstraintType");
  ruvopy::bindDefaultRecord<Out::ConstraintOutput>(m);
  ruvopy::bindDefaultRecord<Out::OptimizerStageOutput>(m);
  ruvopy::bindDefaultRecord<Out::StageOutput>(m);
  bindIntegratorType<Out::IntegratorOutput::IntegratorType>(m, "OutputIntegratorType");
  bindIntegrationOrder<Out::IntegratorOutput::IntegrationOrder>(m, "Outputorder");
  ruvopy::bindDefaultRecord<Out::IntegratorOutput>(m);
  ruvopy::bindDefaultRecord<Out::SecondOrderOutput>(m);
  bindOptimizerType<Out::OptimizerOutput::OptimizerType>(m, "OutputOptimizerType");
  using Flag = Out::OptimizerOutput::ResultFlag;
  bindEnum<Flag>(m, "resultFlag",
                 {{"OK", Flag::OK},
                  {"TOO_MANY_ITERATIONS", Flag::TOO_MANY_ITERATIONS},
                  {"INFEASIBLE", Flag::INFEASIBLE},
                  {"WRONG_GRADIENTS", Flag::WRONG_GRADIENTS},
                  {"NOT_OPTIMAL", Flag::NOT_OPTIMAL},
                  {"FAILED", Flag::FAILED}});
  ruvopy::bindDefaultRecord<Out::OptimizerOutput>(m);
  ruvopy::bindDefaultRecord<Out::Output>(m);
}

// Whether the interpreter received a signal whose handler raised (SIGINT: KeyboardInterrupt). The
// runner's thread holds the interpreter lock for the whole run, so the handlers run here, at the
// run's step and iteration boundaries, and leave their exception set for the runner to raise.
bool pythonSignalRaised(void*)
{
  return PyErr_CheckSignals() != 0;
}

// A run that a signal can stop: it unwinds at the next boundary and the handler's exception
// (KeyboardInterrupt for Ctrl-C) is raised; the runner keeps its previous output.
void runInterruptibly(RuvoPy& runner, OutputChannel::VerbosityLevel verbosity)
{
  const utils::InterruptScope interrupt(&pythonSignalRaised, nullptr);
  try {
    runner.runRuvoPy(verbosity);
  } catch (...) {
    if (!interrupt.interrupted()) {
      throw;
    }
    // Whatever unwound the stopped run, the handler's exception is what Python sees.
    if (!PyErr_Occurred()) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
    throw nb::python_error();
  }
}

void bindRunner(nb::module_& m)
{
  if (ruvopy::adoptRegistered<RuvoPy>(m, "RuvoPy")) {
    return;
  }
  nb::class_<RuvoPy>(m, "RuvoPy")
      .def(nb::init<Input>(), "input"_a)
      .def_prop_rw("Input", &RuvoPy::getInput, &RuvoPy::setInput)
      .def_prop_rw("Output", &RuvoPy::getOutput, &RuvoPy::setOutput)
      .def("runRuvoPy", &runInterruptibly, "verbosity"_a = OutputChannel::STANDARD,
           "Run RuVO with the selected console verbosity.")
      .def_prop_rw("nameOutputFile", &RuvoPy::getNameOutputFile, &RuvoPy::setNameOutputFile)
      .def("convertOutputToInput", &RuvoPy::convertOutputToInput);
}

// The folder of this module's file, absolute: the package folder ruvopy/, which holds the headers of
// the model kit in its subfolder "include" (in the installed package as in the build tree). Taken
// when the module body runs, before a change of the working directory could mislead a relative
// file name.
std::string& moduleFolder()
{
  static std::string folder;
  return folder;
}

std::string findModuleFolder()
{
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&findModuleFolder), &info) == 0 || info.dli_fname == nullptr) {
    throw std::runtime_error("ruvopy: the file of the module cannot be found");
  }
  return std::filesystem::absolute(info.dli_fname).parent_path().lexically_normal().string();
}

// The folder of the libRuvo the module loaded, absolute: libModelBase.so lies beside it (the package
// folder of an installed module, lib/ in the build tree).
std::string findLibraryFolder()
{
  const std::filesystem::path folder = runtimeLibraryDirectory();
  if (folder.empty()) {
    throw std::runtime_error("ruvopy: the file of libRuvo.so cannot be found");
  }
  return std::filesystem::absolute(folder).lexically_normal().string();
}

void bindModelKitFolders(nb::module_& m)
{
  moduleFolder() = findModuleFolder();
  static const std::string libraryFolder = findLibraryFolder();
  m.def("get_include", [] { return (std::filesystem::path(moduleFolder()) / "include").string(); });
  m.def("get_library_dir", [] { return libraryFolder; });
}

void moduleBody(nb::module_ m);

// nanobind keeps its registry of types per process, and the classes and enumerations registered
// in it belong to the interpreter that created them: the module serves the main interpreter only.
// Legacy sub-interpreters load modules that declare no support for them all the same, so the
// exec slot refuses them itself, before nanobind sets up its state.
int execModule(PyObject* module)
{
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
    PyErr_SetString(PyExc_ImportError,
                    "ruvopy cannot be imported into a subinterpreter: its classes and enumerations are "
                    "registered once per process, for the main interpreter");
    return -1;
  }
  nb::detail::init(NB_DOMAIN_STR);
  try {
    moduleBody(nb::borrow<nb::module_>(module));
    return 0;
  } catch (nb::python_error& e) {
    e.restore();
    nb::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension.");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

PyModuleDef_Slot moduleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&execModule)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr}};

PyModuleDef moduleDefinition = {PyModuleDef_HEAD_INIT, "ruvopy", nullptr, 0, nullptr, moduleSlots,
                                nullptr, nullptr, nullptr};
} // namespace

extern "C" NB_EXPORT PyObject* PyInit_ruvopy()
{
  return PyModuleDef_Init(&moduleDefinition);
}

// The module body. It runs again when the module is executed a second time in the process (its
// entry removed from sys.modules and imported again, as autoreload and test-isolation tools do):
// classes and enumerations registered by the first run are then put into the module as they are.
namespace
{
void moduleBody(nb::module_ m)
{
  m.attr("__doc__") = kModuleDoc;

  bindRunningMode<Input::RunningMode>(m, "runningMode");
  bindEnum<OutputChannel::VerbosityLevel>(m, "VerbosityLevel",
                                          {{"DEBUG", OutputChannel::DEBUG},
                                           {"WARNING", OutputChannel::WARNING},
                                           {"STANDARD", OutputChannel::STANDARD},
                                           {"ERROR", OutputChannel::ERROR},
                                           {"SILENT", OutputChannel::SILENT}});
  bindEnum<EsoType>(m, "EsoType", {{"KELM", KELM}, {"FMI", FMI}});

  bindInputFamily(m);
  bindOutputFamily(m);

  nb::module_ extensions = m.def_submodule("extensions");
  for (ExtensionRegistration registration : extensionRegistrations()) {
    registration(extensions);
  }

  bindRunner(m);
  ruvopy::bindJsonFunctions(m);
  bindModelKitFolders(m);

  m.attr("__version__") = "dev";
}
} // namespace
