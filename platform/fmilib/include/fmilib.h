/* Import layer for FMI 2.0 units: import context and logging, version detection with unpacking,
   model description parsing (ModelVariables, ModelStructure), variable lists, loading of the unit's
   shared library, instantiation and the model-exchange calls. */
#ifndef RUVO_FMILIB_H
#define RUVO_FMILIB_H

#include <stddef.h>
#include "ruvo_fmi2.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef const char* jm_string;
typedef void* jm_voidp;

typedef enum { jm_status_error = -1, jm_status_success = 0, jm_status_warning = 1 } jm_status_enu_t;

typedef enum {
  jm_log_level_nothing = 0,
  jm_log_level_fatal,
  jm_log_level_error,
  jm_log_level_warning,
  jm_log_level_info,
  jm_log_level_verbose,
  jm_log_level_debug,
  jm_log_level_all
} jm_log_level_enu_t;

enum { JM_MAX_ERROR_MESSAGE_SIZE = 2000 };

typedef struct jm_callbacks jm_callbacks;
typedef void* (*jm_malloc_f)(size_t size);
typedef void* (*jm_calloc_f)(size_t numitems, size_t itemsize);
typedef void* (*jm_realloc_f)(void* ptr, size_t size);
typedef void (*jm_free_f)(jm_voidp p);
typedef void (*jm_logger_f)(jm_callbacks* c, jm_string module, jm_log_level_enu_t log_level, jm_string message);

struct jm_callbacks {
  jm_malloc_f malloc;
  jm_calloc_f calloc;
  jm_realloc_f realloc;
  jm_free_f free;
  jm_logger_f logger;
  jm_log_level_enu_t log_level;
  jm_voidp context;
  char errMessageBuffer[JM_MAX_ERROR_MESSAGE_SIZE];
};

/* Writes "[LEVEL][module] message" and a line end to standard error. */
void jm_default_logger(jm_callbacks* c, jm_string module, jm_log_level_enu_t log_level, jm_string message);
jm_string jm_log_level_to_string(jm_log_level_enu_t level);

typedef enum {
  fmi_version_unknown_enu = 0,
  fmi_version_1_enu,
  fmi_version_2_0_enu,
  fmi_version_3_0_enu
} fmi_version_enu_t;

typedef struct fmi_import_context_t fmi_import_context_t;

/* The largest archive file, in bytes, that is unpacked (4 GiB); its entries are held to the same total. */
#define FMI_IMPORT_MAX_ARCHIVE_BYTES (4ULL << 30)

fmi_import_context_t* fmi_import_allocate_context(jm_callbacks* callbacks);
void fmi_import_free_context(fmi_import_context_t* context);
/* Unpacks the archive fileName into the directory dirName and returns the FMI version that its
   modelDescription.xml declares; fmi_version_unknown_enu when unpacking or reading fails.
   Archives with entries of absolute names, ".." parts or links, or beyond the limits below, are
   refused before anything is written: nothing is written outside dirName. */
fmi_version_enu_t fmi_import_get_fmi_version(fmi_import_context_t* context, const char* fileName,
                                             const char* dirName);
/* Why the context's last unpacking (fmi_import_get_fmi_version), parsing (fmi2_import_parse_xml) or
   binary loading (fmi2_import_create_dllfmu) refused the FMU: its content was hostile or malformed
   (a file that is no zip archive, links, entries outside the target or with names that hold a NUL
   byte or exceed 4095 bytes, a binary outside the FMU folder, a missing FMI function, a model
   description that breaks the standard's rules, such as two variables of one name) or beyond what
   an FMU may occupy (an archive file of more than FMI_IMPORT_MAX_ARCHIVE_BYTES, 256 MiB for
   modelDescription.xml, 1 GiB per archive entry, 4 GiB and 100000 entries in all; a description
   nesting elements more than 1000 deep, with more than 10000000 elements or an element of more
   than 100000 attributes; 1000000 event indicators). "" when that operation refused nothing, for
   example when a file could not be read. */
const char* fmi_import_get_refusal(fmi_import_context_t* context);

typedef double fmi2_real_t;
typedef int fmi2_integer_t;
typedef int fmi2_boolean_t;
typedef const char* fmi2_string_t;
typedef unsigned int fmi2_value_reference_t;

typedef enum RUVO_FMI2_STATUS_BASE {
  fmi2_status_ok,
  fmi2_status_warning,
  fmi2_status_discard,
  fmi2_status_error,
  fmi2_status_fatal,
  fmi2_status_pending
} fmi2_status_t;

typedef enum { fmi2_model_exchange, fmi2_cosimulation } fmi2_type_t;

/* What fmi2_import_new_discrete_states reports about the event iteration. */
typedef struct {
  fmi2_boolean_t newDiscreteStatesNeeded;
  fmi2_boolean_t terminateSimulation;
  fmi2_boolean_t nominalsOfContinuousStatesChanged;
  fmi2_boolean_t valuesOfContinuousStatesChanged;
  fmi2_boolean_t nextEventTimeDefined;
  fmi2_real_t nextEventTime;
} fmi2_event_info_t;

typedef enum {
  fmi2_fmu_kind_unknown = 0,
  fmi2_fmu_kind_me = 1,
  fmi2_fmu_kind_cs = 2,
  fmi2_fmu_kind_me_and_cs = 3
} fmi2_fmu_kind_enu_t;

typedef enum {
  fmi2_causality_enu_parameter = 0,
  fmi2_causality_enu_calculated_parameter,
  fmi2_causality_enu_input,
  fmi2_causality_enu_output,
  fmi2_causality_enu_local,
  fmi2_causality_enu_independent,
  fmi2_causality_enu_unknown
} fmi2_causality_enu_t;

typedef enum {
  fmi2_variability_enu_constant = 0,
  fmi2_variability_enu_fixed,
  fmi2_variability_enu_tunable,
  fmi2_variability_enu_discrete,
  fmi2_variability_enu_continuous,
  fmi2_variability_enu_unknown
} fmi2_variability_enu_t;

typedef enum {
  fmi2_base_type_real = 0,
  fmi2_base_type_int,
  fmi2_base_type_bool,
  fmi2_base_type_str,
  fmi2_base_type_enum
} fmi2_base_type_enu_t;

typedef enum {
  fmi2_me_needsExecutionTool = 0,
  fmi2_me_completedIntegratorStepNotNeeded,
  fmi2_me_canBeInstantiatedOnlyOncePerProcess,
  fmi2_me_canNotUseMemoryManagementFunctions,
  fmi2_me_canGetAndSetFMUstate,
  fmi2_me_canSerializeFMUstate,
  fmi2_me_providesDirectionalDerivatives,
  fmi2_cs_needsExecutionTool,
  fmi2_cs_canHandleVariableCommunicationStepSize,
  fmi2_cs_canInterpolateInputs,
  fmi2_cs_maxOutputDerivativeOrder,
  fmi2_cs_canRunAsynchronuously,
  fmi2_cs_canBeInstantiatedOnlyOncePerProcess,
  fmi2_cs_canNotUseMemoryManagementFunctions,
  fmi2_cs_canGetAndSetFMUstate,
  fmi2_cs_canSerializeFMUstate,
  fmi2_cs_providesDirectionalDerivatives,
  fmi2_capabilities_Num
} fmi2_capabilities_enu_t;

typedef struct fmi2_import_t fmi2_import_t;
typedef struct fmi2_import_variable_t fmi2_import_variable_t;
typedef struct fmi2_import_variable_t fmi2_import_real_variable_t;
typedef struct fmi2_import_variable_list_t fmi2_import_variable_list_t;
typedef struct fmi2_xml_callbacks_t fmi2_xml_callbacks_t;
typedef fmi2CallbackFunctions fmi2_callback_functions_t;

typedef int (*fmi2_import_variable_filter_function_ft)(fmi2_import_variable_t* vl, void* data);

/* Model description */
fmi2_import_t* fmi2_import_parse_xml(fmi_import_context_t* context, const char* dirPath,
                                     fmi2_xml_callbacks_t* xml_callbacks);
void fmi2_import_free(fmi2_import_t* fmu);
fmi2_fmu_kind_enu_t fmi2_import_get_fmu_kind(fmi2_import_t* fmu);
unsigned int fmi2_import_get_capability(fmi2_import_t* fmu, fmi2_capabilities_enu_t id);
const char* fmi2_import_get_model_name(fmi2_import_t* fmu);
const char* fmi2_import_get_GUID(fmi2_import_t* fmu);
const char* fmi2_import_get_model_identifier_ME(fmi2_import_t* fmu);
size_t fmi2_import_get_number_of_event_indicators(fmi2_import_t* fmu);
const char* fmi2_import_get_last_error(fmi2_import_t* fmu);

/* Variables */
const char* fmi2_import_get_variable_name(fmi2_import_variable_t* v);
fmi2_value_reference_t fmi2_import_get_variable_vr(fmi2_import_variable_t* v);
fmi2_causality_enu_t fmi2_import_get_causality(fmi2_import_variable_t* v);
fmi2_variability_enu_t fmi2_import_get_variability(fmi2_import_variable_t* v);
fmi2_base_type_enu_t fmi2_import_get_variable_base_type(fmi2_import_variable_t* v);
fmi2_import_real_variable_t* fmi2_import_get_variable_as_real(fmi2_import_variable_t* v);
fmi2_import_real_variable_t* fmi2_import_get_real_variable_derivative_of(fmi2_import_real_variable_t* v);

/* Variable lists: a list refers to variables of its import object and owns only itself. */
fmi2_import_variable_list_t* fmi2_import_get_variable_list(fmi2_import_t* fmu, int sortOrder);
fmi2_import_variable_list_t* fmi2_import_get_outputs_list(fmi2_import_t* fmu);
fmi2_import_variable_list_t* fmi2_import_get_derivatives_list(fmi2_import_t* fmu);
fmi2_import_variable_list_t* fmi2_import_get_initial_unknowns_list(fmi2_import_t* fmu);
fmi2_import_variable_list_t* fmi2_import_create_var_list(fmi2_import_t* fmu, fmi2_import_variable_t* v);
jm_status_enu_t fmi2_import_var_list_push_back(fmi2_import_variable_list_t* list, fmi2_import_variable_t* v);
fmi2_import_variable_list_t* fmi2_import_join_var_list(fmi2_import_variable_list_t* a,
                                                       fmi2_import_variable_list_t* b);
fmi2_import_variable_list_t* fmi2_import_get_sublist(fmi2_import_variable_list_t* vl, size_t fromIndex,
                                                     size_t toIndex);
fmi2_import_variable_list_t* fmi2_import_filter_variables(fmi2_import_variable_list_t* vl,
                                                          fmi2_import_variable_filter_function_ft filter,
                                                          void* context);
size_t fmi2_import_get_variable_list_size(fmi2_import_variable_list_t* vl);
fmi2_import_variable_t* fmi2_import_get_variable(fmi2_import_variable_list_t* vl, size_t index);
const fmi2_value_reference_t* fmi2_import_get_value_referece_list(fmi2_import_variable_list_t* vl);
void fmi2_import_free_variable_list(fmi2_import_variable_list_t* vl);

/* Model structure: start-index arrays are null when the unit gives no dependency information. */
void fmi2_import_get_outputs_dependencies(fmi2_import_t* fmu, size_t** startIndex, size_t** dependency,
                                          char** factorKind);
void fmi2_import_get_derivatives_dependencies(fmi2_import_t* fmu, size_t** startIndex, size_t** dependency,
                                              char** factorKind);
void fmi2_import_get_initial_unknowns_dependencies(fmi2_import_t* fmu, size_t** startIndex,
                                                   size_t** dependency, char** factorKind);

/* Shared library and instance. The binary is binaries/<platform>/<modelIdentifier>.so below the
   unpacked FMU; a model identifier that is not a plain C identifier (letters, digits and
   underscores, not starting with a digit), and a binary whose real path (links resolved) lies
   outside the FMU folder, are refused before anything is loaded. The resource location passed to
   the instance by default is the file URI of the FMU's resources folder, percent-encoded. */
void fmi2_log_forwarding(fmi2ComponentEnvironment c, fmi2String instanceName, fmi2Status status,
                         fmi2String category, fmi2String message, ...);
jm_status_enu_t fmi2_import_create_dllfmu(fmi2_import_t* fmu, fmi2_fmu_kind_enu_t fmuKind,
                                          const fmi2_callback_functions_t* callBackFunctions);
void fmi2_import_destroy_dllfmu(fmi2_import_t* fmu);
jm_status_enu_t fmi2_import_instantiate(fmi2_import_t* fmu, fmi2_string_t instanceName, fmi2_type_t fmuType,
                                        fmi2_string_t fmuResourceLocation, fmi2_boolean_t visible);
void fmi2_import_free_instance(fmi2_import_t* fmu);

/* Model-exchange calls; without an instance they return fmi2_status_error. */
fmi2_status_t fmi2_import_setup_experiment(fmi2_import_t* fmu, fmi2_boolean_t toleranceDefined,
                                           fmi2_real_t tolerance, fmi2_real_t startTime,
                                           fmi2_boolean_t stopTimeDefined, fmi2_real_t stopTime);
fmi2_status_t fmi2_import_enter_initialization_mode(fmi2_import_t* fmu);
fmi2_status_t fmi2_import_exit_initialization_mode(fmi2_import_t* fmu);
fmi2_status_t fmi2_import_terminate(fmi2_import_t* fmu);
fmi2_status_t fmi2_import_reset(fmi2_import_t* fmu);
fmi2_status_t fmi2_import_set_real(fmi2_import_t* fmu, const fmi2_value_reference_t vr[], size_t nvr,
                                   const fmi2_real_t value[]);
fmi2_status_t fmi2_import_get_real(fmi2_import_t* fmu, const fmi2_value_reference_t vr[], size_t nvr,
                                   fmi2_real_t value[]);
fmi2_status_t fmi2_import_get_derivatives(fmi2_import_t* fmu, fmi2_real_t derivatives[], size_t nx);
/* Event Mode: one step of the event iteration, and the change to Continuous-Time Mode. */
fmi2_status_t fmi2_import_new_discrete_states(fmi2_import_t* fmu, fmi2_event_info_t* eventInfo);
fmi2_status_t fmi2_import_enter_continuous_time_mode(fmi2_import_t* fmu);
/* Continuous-Time Mode: the end of an accepted integrator step; the FMU answers whether it needs
   Event Mode or asks to terminate the simulation. */
fmi2_status_t fmi2_import_completed_integrator_step(fmi2_import_t* fmu, fmi2_boolean_t noSetFMUStatePriorToCurrentPoint,
                                                    fmi2_boolean_t* enterEventMode,
                                                    fmi2_boolean_t* terminateSimulation);
/* Continuous-Time Mode: time and the continuous states, in the order of the Derivatives list. */
fmi2_status_t fmi2_import_set_time(fmi2_import_t* fmu, fmi2_real_t time);
fmi2_status_t fmi2_import_set_continuous_states(fmi2_import_t* fmu, const fmi2_real_t x[], size_t nx);
/* Directional derivative dz of the unknowns z_ref along the seed dv of the knowns v_ref. */
fmi2_status_t fmi2_import_get_directional_derivative(fmi2_import_t* fmu, const fmi2_value_reference_t v_ref[],
                                                     size_t nv, const fmi2_value_reference_t z_ref[], size_t nz,
                                                     const fmi2_real_t dv[], fmi2_real_t dz[]);

#ifdef __cplusplus
}
#endif

#endif
