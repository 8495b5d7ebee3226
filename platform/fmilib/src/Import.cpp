/*
 * Serves a C interface for inspecting a parsed FMU and running its shared library. Parsing yields
 * an fmi2_import_t that owns its variables; queries hand out caller-freed lists holding borrowed
 * pointers to them. To run a model, fmi2_import_create_dllfmu first loads the library and binds
 * its functions, then fmi2_import_instantiate creates the single instance, and the remaining
 * wrappers forward to that instance. Those wrappers return an error status while no instance
 * exists. Teardown goes the other way, instance before library, and the FMU object must outlive
 * the use of its variables through any list.
 */
#include "Internal.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Tags log entries raised by this layer itself; parse failures use "FMI2XML" and messages coming
// from the model use "FMU", so the three sources stay distinguishable.
const char* kModule = "FMILIB";

// Uses the non-throwing new, so an allocation failure arrives as null and callers must test for it
// before filling the list.
fmi2_import_variable_list_t* newList(fmi2_import_t* fmu) {
  auto* list = new (std::nothrow) fmi2_import_variable_list_t;
  if (list) list->fmu = fmu;
  return list;
}

// Model structure indices are 1-based while the vector is 0-based: {3, 1} yields variables[2] then
// variables[0], in that order. No range check happens here, so each index must lie between 1 and
// the number of variables.
fmi2_import_variable_list_t* listOf(fmi2_import_t* fmu, const std::vector<size_t>& indices) {
  auto* list = newList(fmu);
  if (list == nullptr) return nullptr;
  for (size_t i : indices) list->vars.push_back(fmu->variables[i - 1]);
  return list;
}

// Each out-pointer may be null when the caller doesn't want that array. The results point into the
// FMU's own vectors, so the caller must not free them, and they die with the FMU.
void dependencies(FmiStructureList& s, size_t** startIndex, size_t** dependency, char** factorKind) {
  // Three nulls signal that some unknown did not declare its dependencies. A complete list without
  // any dependency entry differs: only the dependency and factorKind pointers are forced to null.
  if (!s.complete) {
    if (startIndex) *startIndex = nullptr;
    if (dependency) *dependency = nullptr;
    if (factorKind) *factorKind = nullptr;
    return;
  }
  if (startIndex) *startIndex = s.startIndex.data();
  if (dependency) *dependency = s.dependencyIndex.empty() ? nullptr : s.dependencyIndex.data();
  if (factorKind) *factorKind = s.factorKind.empty() ? nullptr : s.factorKind.data();
}

// Converts by numeric value alone, so both enumerations must keep the same numbering.
fmi2_status_t toStatus(fmi2Status s) { return static_cast<fmi2_status_t>(s); }

// An instance exists only after fmi2_import_instantiate succeeded, which needs a library whose
// required functions were all bound. Wrappers for functions common to both kinds can therefore
// call through the pointers after this test alone; those for ME functions must also check their
// pointer.
bool ready(fmi2_import_t* fmu) { return fmu != nullptr && fmu->instance != nullptr; }

// A model identifier names the binary file: only a plain C identifier keeps the path inside the
// FMU's binaries folder.
bool isPlainIdentifier(const std::string& id) {
  // The empty string needs its own test, because all_of returns true for an empty range.
  if (id.empty() || (id[0] >= '0' && id[0] <= '9')) return false;
  // Explicit ASCII ranges keep the result independent of the locale, and they exclude '/' and '.',
  // so "../x" is rejected.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}


// The file URI of an absolute path: every byte but the unreserved characters of RFC 3986 and the
// path separator percent-encoded.
std::string fileUri(const std::string& path) {
  // Maps a four-bit value to its digit; a byte takes two lookups, high half first.
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file://";
  // Iterating as unsigned char matters for bytes above 127: as a negative char they would give a
  // negative index into hex.
  for (unsigned char c : path) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~' || c == '/';
    if (unreserved) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(hex[c >> 4]);
      uri.push_back(hex[c & 15]);
    }
  }
  return uri;
}

}  // namespace

// The instance goes first because its freeInstance code lives in the library that is unloaded
// next. Deleting the variables leaves any surviving variable list with dangling pointers.
fmi2_import_t::~fmi2_import_t() {
  if (instance && binary.freeInstance) binary.freeInstance(instance);
  if (binary.handle) fmiUnloadBinary(binary.handle);
  for (auto* v : variables) delete v;
}

extern "C" {

fmi2_import_t* fmi2_import_parse_xml(fmi_import_context_t* context, const char* dirPath, fmi2_xml_callbacks_t*) {
  if (context == nullptr || dirPath == nullptr) return nullptr;
  // Cleared before parsing so that a refusal left by an earlier operation is not mistaken for the
  // outcome of this one.
  fmiClearRefusal(context);
  try {
    return fmiParseModelDescription(context, dirPath);
  } catch (const std::exception& e) {
    // Exceptions stop here and become a logged error plus null, since C callers cannot handle
    // them.
    fmiLog(context, "FMI2XML", jm_log_level_error, e.what());
    return nullptr;
  }
}

// The destructor also releases a live instance and a loaded library, so neither has to be released
// beforehand. Null is accepted.
void fmi2_import_free(fmi2_import_t* fmu) { delete fmu; }

fmi2_fmu_kind_enu_t fmi2_import_get_fmu_kind(fmi2_import_t* fmu) {
  if (fmu == nullptr) return fmi2_fmu_kind_unknown;
  // Tested before the single flags, otherwise an FMU with both would be reported as ME only.
  if (fmu->hasME && fmu->hasCS) return fmi2_fmu_kind_me_and_cs;
  if (fmu->hasME) return fmi2_fmu_kind_me;
  if (fmu->hasCS) return fmi2_fmu_kind_cs;
  return fmi2_fmu_kind_unknown;
}

unsigned int fmi2_import_get_capability(fmi2_import_t* fmu, fmi2_capabilities_enu_t id) {
  // The upper bound matches the size of the capabilities array. A rejected id gives 0, the same
  // value as an entry that was left at its default.
  if (fmu == nullptr || id < 0 || id >= fmi2_capabilities_Num) return 0;
  return fmu->capabilities[id];
}

// The returned text belongs to the FMU object; callers must neither free it nor keep it past
// fmi2_import_free.
const char* fmi2_import_get_model_name(fmi2_import_t* fmu) { return fmu ? fmu->modelName.c_str() : nullptr; }
const char* fmi2_import_get_GUID(fmi2_import_t* fmu) { return fmu ? fmu->guid.c_str() : nullptr; }
const char* fmi2_import_get_model_identifier_ME(fmi2_import_t* fmu) {
  return fmu && fmu->hasME ? fmu->identifierME.c_str() : nullptr;
}
size_t fmi2_import_get_number_of_event_indicators(fmi2_import_t* fmu) { return fmu ? fmu->numberOfEventIndicators : 0; }
// Gives an empty string for a null FMU, unlike the name getters, which give null.
const char* fmi2_import_get_last_error(fmi2_import_t* fmu) { return fmu ? fmu->lastError.c_str() : ""; }

const char* fmi2_import_get_variable_name(fmi2_import_variable_t* v) { return v ? v->name.c_str() : nullptr; }
// A null variable gives 0, which is also a legal value reference, so the result alone cannot
// reveal a null argument.
fmi2_value_reference_t fmi2_import_get_variable_vr(fmi2_import_variable_t* v) { return v ? v->vr : 0; }
fmi2_causality_enu_t fmi2_import_get_causality(fmi2_import_variable_t* v) {
  return v ? v->causality : fmi2_causality_enu_unknown;
}
fmi2_variability_enu_t fmi2_import_get_variability(fmi2_import_variable_t* v) {
  return v ? v->variability : fmi2_variability_enu_unknown;
}
fmi2_base_type_enu_t fmi2_import_get_variable_base_type(fmi2_import_variable_t* v) {
  // Null is reported as real here, whereas fmi2_import_get_variable_as_real returns null for it.
  return v ? v->baseType : fmi2_base_type_real;
}
fmi2_import_real_variable_t* fmi2_import_get_variable_as_real(fmi2_import_variable_t* v) {
  // The same pointer is returned after a type check; nothing is converted or allocated.
  return v && v->baseType == fmi2_base_type_real ? v : nullptr;
}
fmi2_import_real_variable_t* fmi2_import_get_real_variable_derivative_of(fmi2_import_real_variable_t* v) {
  // Zero means the variable is no derivative, and it must be caught before the subtraction below.
  // A derivativeOf of 4 selects variables[3] of the owner.
  if (v == nullptr || v->derivativeOf == 0 || v->owner == nullptr) return nullptr;
  return v->owner->variables[v->derivativeOf - 1];
}

// Order 0 keeps the FMU's own order, 2 sorts by base type and then value reference, and any other
// value sorts by value reference alone. The caller frees the list.
fmi2_import_variable_list_t* fmi2_import_get_variable_list(fmi2_import_t* fmu, int sortOrder) {
  if (fmu == nullptr) return nullptr;
  auto* list = newList(fmu);
  if (list == nullptr) return nullptr;
  // Sorting works on this copy, because the 1-based indices held elsewhere depend on the order of
  // the FMU's vector.
  list->vars = fmu->variables;
  if (sortOrder != 0)
    std::stable_sort(list->vars.begin(), list->vars.end(),
                     [sortOrder](const fmi2_import_variable_t* a, const fmi2_import_variable_t* b) {
                       // Types compare by their enumeration value. Variables that tie keep their
                       // relative order thanks to the stable sort: references 7, 3, 7 become 3, 7,
                       // 7 with the first 7 still ahead.
                       if (sortOrder == 2 && a->baseType != b->baseType) return a->baseType < b->baseType;
                       return a->vr < b->vr;
                     });
  return list;
}

fmi2_import_variable_list_t* fmi2_import_get_outputs_list(fmi2_import_t* fmu) {
  // The list follows the order of the unknowns in the model structure, not that of the variables.
  return fmu ? listOf(fmu, fmu->outputs.unknowns) : nullptr;
}
fmi2_import_variable_list_t* fmi2_import_get_derivatives_list(fmi2_import_t* fmu) {
  return fmu ? listOf(fmu, fmu->derivatives.unknowns) : nullptr;
}
fmi2_import_variable_list_t* fmi2_import_get_initial_unknowns_list(fmi2_import_t* fmu) {
  return fmu ? listOf(fmu, fmu->initialUnknowns.unknowns) : nullptr;
}

fmi2_import_variable_list_t* fmi2_import_create_var_list(fmi2_import_t* fmu, fmi2_import_variable_t* v) {
  if (fmu == nullptr) return nullptr;
  auto* list = newList(fmu);
  // A null variable is no error: the caller receives an empty list to extend with
  // fmi2_import_var_list_push_back.
  if (list && v) list->vars.push_back(v);
  return list;
}

jm_status_enu_t fmi2_import_var_list_push_back(fmi2_import_variable_list_t* list, fmi2_import_variable_t* v) {
  if (list == nullptr || v == nullptr) return jm_status_error;
  list->vars.push_back(v);
  // Without this, fmi2_import_get_value_referece_list would keep returning a cached array that
  // lacks the new variable.
  list->vrsValid = false;
  return jm_status_success;
}

// Entries of a come before those of b, and duplicates stay. One of the two may be null, in which
// case the result is a copy of the other; both inputs remain the caller's to free.
fmi2_import_variable_list_t* fmi2_import_join_var_list(fmi2_import_variable_list_t* a, fmi2_import_variable_list_t* b) {
  if (a == nullptr && b == nullptr) return nullptr;
  auto* list = newList(a ? a->fmu : b->fmu);
  if (list == nullptr) return nullptr;
  if (a) list->vars = a->vars;
  if (b) list->vars.insert(list->vars.end(), b->vars.begin(), b->vars.end());
  return list;
}

// Both bounds are inclusive: 1 to 3 yields three variables, and equal bounds yield one. An empty
// source list always gives null, since no toIndex is below its size.
fmi2_import_variable_list_t* fmi2_import_get_sublist(fmi2_import_variable_list_t* vl, size_t fromIndex, size_t toIndex) {
  if (vl == nullptr || fromIndex > toIndex || toIndex >= vl->vars.size()) return nullptr;
  auto* list = newList(vl->fmu);
  if (list) list->vars.assign(vl->vars.begin() + static_cast<std::ptrdiff_t>(fromIndex),
                              vl->vars.begin() + static_cast<std::ptrdiff_t>(toIndex) + 1);
  return list;
}

fmi2_import_variable_list_t* fmi2_import_filter_variables(fmi2_import_variable_list_t* vl,
                                                          fmi2_import_variable_filter_function_ft filter, void* context) {
  if (vl == nullptr || filter == nullptr) return nullptr;
  auto* list = newList(vl->fmu);
  if (list == nullptr) return nullptr;
  // Keeps the source order. When nothing matches, the result is an empty list rather than null.
  for (auto* v : vl->vars)
    if (filter(v, context)) list->vars.push_back(v);
  return list;
}

size_t fmi2_import_get_variable_list_size(fmi2_import_variable_list_t* vl) { return vl ? vl->vars.size() : 0; }

fmi2_import_variable_t* fmi2_import_get_variable(fmi2_import_variable_list_t* vl, size_t index) {
  if (vl == nullptr || index >= vl->vars.size()) return nullptr;
  return vl->vars[index];
}

const fmi2_value_reference_t* fmi2_import_get_value_referece_list(fmi2_import_variable_list_t* vl) {
  if (vl == nullptr) return nullptr;
  // The array is built on demand and reused until the list grows. A rebuild may move it, so a
  // pointer obtained before a push_back must be fetched again.
  if (!vl->vrsValid) {
    vl->vrs.clear();
    for (auto* v : vl->vars) vl->vrs.push_back(v->vr);
    vl->vrsValid = true;
  }
  // An empty list gives null, just as a null list does; the list size tells them apart from a
  // filled one.
  return vl->vrs.empty() ? nullptr : vl->vrs.data();
}

// Releases only the list and its cached references; the variables belong to the FMU.
void fmi2_import_free_variable_list(fmi2_import_variable_list_t* vl) { delete vl; }

void fmi2_import_get_outputs_dependencies(fmi2_import_t* fmu, size_t** startIndex, size_t** dependency, char** factorKind) {
  if (fmu) dependencies(fmu->outputs, startIndex, dependency, factorKind);
}
void fmi2_import_get_derivatives_dependencies(fmi2_import_t* fmu, size_t** startIndex, size_t** dependency,
                                              char** factorKind) {
  if (fmu) dependencies(fmu->derivatives, startIndex, dependency, factorKind);
}
void fmi2_import_get_initial_unknowns_dependencies(fmi2_import_t* fmu, size_t** startIndex, size_t** dependency,
                                                   char** factorKind) {
  if (fmu) dependencies(fmu->initialUnknowns, startIndex, dependency, factorKind);
}

// Logger callback that the model's library calls. The environment pointer must be null or the
// fmi2_import_t, which is what fmi2_import_create_dllfmu installs with its default callbacks;
// anything else would be misread by the cast.
void fmi2_log_forwarding(fmi2ComponentEnvironment c, fmi2String instanceName, fmi2Status status, fmi2String category,
                         fmi2String message, ...) {
  auto* fmu = static_cast<fmi2_import_t*>(c);
  char text[JM_MAX_ERROR_MESSAGE_SIZE];
  va_list args;
  va_start(args, message);
  // Longer messages are cut to fit the buffer and still end in a terminator.
  std::vsnprintf(text, sizeof text, message ? message : "", args);
  va_end(args);
  // Statuses without a case below, such as fmi2OK, stay at info level.
  jm_log_level_enu_t level = jm_log_level_info;
  switch (status) {
    case fmi2Warning: case fmi2Discard: level = jm_log_level_warning; break;
    case fmi2Error: level = jm_log_level_error; break;
    case fmi2Fatal: level = jm_log_level_fatal; break;
    default: break;
  }
  // Instance "pump", category "events" and text "x=3" give "pump [events] x=3".
  std::string line = std::string(instanceName ? instanceName : "") + " [" + (category ? category : "") + "] " + text;
  fmiLog(fmu ? fmu->context : nullptr, "FMU", level, line);
}

// Loads the library for one kind and binds its functions, changing fmu->binary only once
// everything required was found. After a failure the FMU still has no library, so the call can be
// repeated.
jm_status_enu_t fmi2_import_create_dllfmu(fmi2_import_t* fmu, fmi2_fmu_kind_enu_t fmuKind,
                                          const fmi2_callback_functions_t* callBackFunctions) {
  if (fmu == nullptr) return jm_status_error;
  fmiClearRefusal(fmu->context);
  // Replacing a loaded binary would lose its handle and could strand a live instance, so
  // fmi2_import_destroy_dllfmu has to come first.
  if (fmu->binary.handle != nullptr) {
    fmiLog(fmu->context, kModule, jm_log_level_error, "The shared library of the FMU is already loaded");
    return jm_status_error;
  }
  std::string identifier;
  // Exactly one kind must be requested: fmi2_fmu_kind_me_and_cs falls through to the error even
  // when the FMU supports both.
  if (fmuKind == fmi2_fmu_kind_me && fmu->hasME) identifier = fmu->identifierME;
  else if (fmuKind == fmi2_fmu_kind_cs && fmu->hasCS) identifier = fmu->identifierCS;
  else {
    fmiLog(fmu->context, kModule, jm_log_level_error, "The FMU does not support the requested kind");
    return jm_status_error;
  }
  // Has to precede the path construction, as the identifier comes from the model description and
  // becomes part of a file name.
  if (!isPlainIdentifier(identifier)) {
    fmu->lastError = "the model identifier '" + identifier + "' is not a plain identifier";
    fmiRefuse(fmu->context, kModule,
              fmu->lastError + " (letters, digits and underscores, not starting with a digit); its binary is not loaded");
    return jm_status_error;
  }
  // Pointer size tells whether this process is 64-bit or 32-bit, and a library can only be loaded
  // into a process of the same width.
  const char* platform = sizeof(void*) == 8 ? "linux64" : "linux32";
  const std::string path = fmu->dirPath + "/binaries/" + platform + "/" + identifier + ".so";
  void* handle = fmiLoadBinary(fmu, path);
  if (handle == nullptr) return jm_status_error;
  // Filled locally, so a missing function cannot leave half-bound pointers in the FMU.
  FmiBinary b;
  b.handle = handle;
  bool ok = true;
  std::string missing;
  // Takes the target pointer type from the slot itself. Lookup continues after a failure, but only
  // the first missing name is kept for the message.
  auto bind = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
    if (slot == nullptr && ok) {
      ok = false;
      missing = name;
    }
  };
  bind(b.instantiate, "fmi2Instantiate");
  bind(b.freeInstance, "fmi2FreeInstance");
  bind(b.setupExperiment, "fmi2SetupExperiment");
  bind(b.enterInitializationMode, "fmi2EnterInitializationMode");
  bind(b.exitInitializationMode, "fmi2ExitInitializationMode");
  bind(b.terminate, "fmi2Terminate");
  bind(b.reset, "fmi2Reset");
  bind(b.getReal, "fmi2GetReal");
  bind(b.setReal, "fmi2SetReal");
  // For a CS library these pointers stay null, which is why the matching wrappers test them before
  // calling.
  if (fmuKind == fmi2_fmu_kind_me) {
    bind(b.getDerivatives, "fmi2GetDerivatives");
    bind(b.newDiscreteStates, "fmi2NewDiscreteStates");
    bind(b.enterContinuousTimeMode, "fmi2EnterContinuousTimeMode");
    bind(b.completedIntegratorStep, "fmi2CompletedIntegratorStep");
    bind(b.setTime, "fmi2SetTime");
    bind(b.setContinuousStates, "fmi2SetContinuousStates");
  }
  // Required for both kinds, so its wrapper needs no pointer test beyond ready().
  bind(b.getDirectionalDerivative, "fmi2GetDirectionalDerivative");
  if (!ok) {
    fmiUnloadBinary(handle);
    fmiRefuse(fmu->context, kModule, "the binary '" + path + "' lacks the FMI function '" + missing + "'");
    return jm_status_error;
  }
  fmu->binary = b;
  if (callBackFunctions != nullptr) {
    // Copied because the instance is given the address of this member; the caller's struct may go
    // away, but whatever its pointers refer to must stay valid.
    fmu->callbacks = *callBackFunctions;
  } else {
    jm_callbacks* cb = fmu->context->callbacks;
    fmu->callbacks.logger = fmi2_log_forwarding;
    fmu->callbacks.allocateMemory = cb->calloc;
    fmu->callbacks.freeMemory = cb->free;
    fmu->callbacks.stepFinished = nullptr;
    // Lets fmi2_log_forwarding get back from the callback to this FMU and its context.
    fmu->callbacks.componentEnvironment = fmu;
  }
  return jm_status_success;
}

// Frees the instance while the library holding its code is still loaded. Clearing the instance and
// all pointers afterwards makes ready() false and allows another fmi2_import_create_dllfmu.
void fmi2_import_destroy_dllfmu(fmi2_import_t* fmu) {
  if (fmu == nullptr) return;
  if (fmu->instance && fmu->binary.freeInstance) fmu->binary.freeInstance(fmu->instance);
  fmu->instance = nullptr;
  if (fmu->binary.handle) fmiUnloadBinary(fmu->binary.handle);
  fmu->binary = FmiBinary{};
}

jm_status_enu_t fmi2_import_instantiate(fmi2_import_t* fmu, fmi2_string_t instanceName, fmi2_type_t fmuType,
                                        fmi2_string_t fmuResourceLocation, fmi2_boolean_t visible) {
  // Requires a bound library and allows one instance at a time; fmi2_import_free_instance must
  // come before a second call.
  if (fmu == nullptr || fmu->binary.instantiate == nullptr || fmu->instance != nullptr) return jm_status_error;
  // Without a caller-supplied location, the URI of the resources folder in the unpacked FMU is
  // used. This string lives only until the function returns.
  std::string resources = fmuResourceLocation ? fmuResourceLocation : fileUri(fmu->dirPath + "/resources");
  // Stored in the FMU so that the characters passed to the library outlast this call.
  fmu->instanceName = instanceName ? instanceName : "";
  const jm_log_level_enu_t level = fmu->context->callbacks->log_level;
  fmu->instance = fmu->binary.instantiate(fmu->instanceName.c_str(), static_cast<fmi2Type>(fmuType), fmu->guid.c_str(),
                                          resources.c_str(), &fmu->callbacks, visible,
                                          level > jm_log_level_nothing ? fmi2True : fmi2False);
  if (fmu->instance == nullptr) {
    fmiLog(fmu->context, kModule, jm_log_level_error, "fmi2Instantiate returned no instance");
    return jm_status_error;
  }
  return jm_status_success;
}

// Leaves the library loaded, so fmi2_import_instantiate can follow directly.
void fmi2_import_free_instance(fmi2_import_t* fmu) {
  if (fmu == nullptr || fmu->instance == nullptr) return;
  fmu->binary.freeInstance(fmu->instance);
  fmu->instance = nullptr;
}

fmi2_status_t fmi2_import_setup_experiment(fmi2_import_t* fmu, fmi2_boolean_t toleranceDefined, fmi2_real_t tolerance,
                                           fmi2_real_t startTime, fmi2_boolean_t stopTimeDefined, fmi2_real_t stopTime) {
  // An error status here may mean that no instance exists or that the model itself failed; the
  // status alone doesn't separate the two.
  if (!ready(fmu)) return fmi2_status_error;
  return toStatus(fmu->binary.setupExperiment(fmu->instance, toleranceDefined, tolerance, startTime, stopTimeDefined, stopTime));
}
fmi2_status_t fmi2_import_enter_initialization_mode(fmi2_import_t* fmu) {
  return ready(fmu) ? toStatus(fmu->binary.enterInitializationMode(fmu->instance)) : fmi2_status_error;
}
fmi2_status_t fmi2_import_exit_initialization_mode(fmi2_import_t* fmu) {
  return ready(fmu) ? toStatus(fmu->binary.exitInitializationMode(fmu->instance)) : fmi2_status_error;
}
fmi2_status_t fmi2_import_terminate(fmi2_import_t* fmu) {
  return ready(fmu) ? toStatus(fmu->binary.terminate(fmu->instance)) : fmi2_status_error;
}
fmi2_status_t fmi2_import_reset(fmi2_import_t* fmu) {
  return ready(fmu) ? toStatus(fmu->binary.reset(fmu->instance)) : fmi2_status_error;
}
fmi2_status_t fmi2_import_set_real(fmi2_import_t* fmu, const fmi2_value_reference_t vr[], size_t nvr, const fmi2_real_t value[]) {
  return ready(fmu) ? toStatus(fmu->binary.setReal(fmu->instance, vr, nvr, value)) : fmi2_status_error;
}
fmi2_status_t fmi2_import_get_real(fmi2_import_t* fmu, const fmi2_value_reference_t vr[], size_t nvr, fmi2_real_t value[]) {
  return ready(fmu) ? toStatus(fmu->binary.getReal(fmu->instance, vr, nvr, value)) : fmi2_status_error;
}
fmi2_status_t fmi2_import_get_derivatives(fmi2_import_t* fmu, fmi2_real_t derivatives[], size_t nx) {
  // The pointer is null when the library was loaded as CS, even though an instance exists.
  if (!ready(fmu) || fmu->binary.getDerivatives == nullptr) return fmi2_status_error;
  return toStatus(fmu->binary.getDerivatives(fmu->instance, derivatives, nx));
}
fmi2_status_t fmi2_import_new_discrete_states(fmi2_import_t* fmu, fmi2_event_info_t* eventInfo) {
  if (!ready(fmu) || fmu->binary.newDiscreteStates == nullptr || eventInfo == nullptr) return fmi2_status_error;
  // Zeroed first, so fields the library leaves untouched reach the caller as zero. The copy below
  // happens whatever the status is, so callers must check the status before relying on it.
  fmi2EventInfo info{};
  const fmi2_status_t status = toStatus(fmu->binary.newDiscreteStates(fmu->instance, &info));
  eventInfo->newDiscreteStatesNeeded = info.newDiscreteStatesNeeded;
  eventInfo->terminateSimulation = info.terminateSimulation;
  eventInfo->nominalsOfContinuousStatesChanged = info.nominalsOfContinuousStatesChanged;
  eventInfo->valuesOfContinuousStatesChanged = info.valuesOfContinuousStatesChanged;
  eventInfo->nextEventTimeDefined = info.nextEventTimeDefined;
  eventInfo->nextEventTime = info.nextEventTime;
  return status;
}
fmi2_status_t fmi2_import_enter_continuous_time_mode(fmi2_import_t* fmu) {
  if (!ready(fmu) || fmu->binary.enterContinuousTimeMode == nullptr) return fmi2_status_error;
  return toStatus(fmu->binary.enterContinuousTimeMode(fmu->instance));
}
fmi2_status_t fmi2_import_completed_integrator_step(fmi2_import_t* fmu, fmi2_boolean_t noSetFMUStatePriorToCurrentPoint,
                                                    fmi2_boolean_t* enterEventMode, fmi2_boolean_t* terminateSimulation) {
  if (!ready(fmu) || fmu->binary.completedIntegratorStep == nullptr || enterEventMode == nullptr ||
      terminateSimulation == nullptr)
    return fmi2_status_error;
  // Both flags start as false and are handed over whatever the status, so the caller's variables
  // never stay unset after the call.
  fmi2Boolean event = fmi2False, terminate = fmi2False;
  const fmi2_status_t status =
      toStatus(fmu->binary.completedIntegratorStep(fmu->instance, noSetFMUStatePriorToCurrentPoint, &event, &terminate));
  *enterEventMode = event;
  *terminateSimulation = terminate;
  return status;
}
fmi2_status_t fmi2_import_set_time(fmi2_import_t* fmu, fmi2_real_t time) {
  if (!ready(fmu) || fmu->binary.setTime == nullptr) return fmi2_status_error;
  return toStatus(fmu->binary.setTime(fmu->instance, time));
}
fmi2_status_t fmi2_import_set_continuous_states(fmi2_import_t* fmu, const fmi2_real_t x[], size_t nx) {
  if (!ready(fmu) || fmu->binary.setContinuousStates == nullptr) return fmi2_status_error;
  return toStatus(fmu->binary.setContinuousStates(fmu->instance, x, nx));
}
fmi2_status_t fmi2_import_get_directional_derivative(fmi2_import_t* fmu, const fmi2_value_reference_t v_ref[], size_t nv,
                                                     const fmi2_value_reference_t z_ref[], size_t nz,
                                                     const fmi2_real_t dv[], fmi2_real_t dz[]) {
  if (!ready(fmu)) return fmi2_status_error;
  // The argument pairs swap places: this interface takes the known variables v first, while the
  // FMI function expects the unknowns z first. The seeds dv match v_ref and the results dz match
  // z_ref; for z = 3v, a dv of 2 gives a dz of 6.
  return toStatus(fmu->binary.getDirectionalDerivative(fmu->instance, z_ref, nz, v_ref, nv, dv, dz));
}

}  // extern "C"
