/* FMI 2.0 types and function signatures of a model-exchange unit, as the FMI 2.0 standard defines them.
   Shared by the import layer and by the C units that the tests build. */
#ifndef RUVO_FMI2_H
#define RUVO_FMI2_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defines the C interface between an importer and a model-exchange unit: scalar types and handles,
   the status, the callback table, the event report and the function signatures. An
   fmi2InstantiateTYPE call yields the fmi2Component that the other signatures take as their first
   argument, until fmi2FreeInstanceTYPE ends it. The names ending in TYPE are function types, not
   pointers, so a looked-up symbol is held as, for example, fmi2ResetTYPE*. */
typedef void* fmi2Component;
typedef void* fmi2ComponentEnvironment;
typedef void* fmi2FMUstate;
typedef unsigned int fmi2ValueReference;
typedef double fmi2Real;
typedef int fmi2Integer;
/* An int, not a C++ bool: a bool* cannot stand in where a signature writes an fmi2Boolean*. */
typedef int fmi2Boolean;
typedef char fmi2Char;
typedef const fmi2Char* fmi2String;
typedef char fmi2Byte;

enum { fmi2False = 0, fmi2True = 1 };

/* A unit may answer a value that is no FMI status: in C++ the status types hold any int, so that such
   a value is recognised, and refused, instead of being out of the type's range. */
#ifdef __cplusplus
#define RUVO_FMI2_STATUS_BASE : int
#else
#define RUVO_FMI2_STATUS_BASE
#endif
/* The values run from fmi2OK = 0 to fmi2Pending = 5, in the same order as fmi2_status_t in
   fmilib.h, so a cast between the two keeps the meaning only while both lists agree. */
typedef enum RUVO_FMI2_STATUS_BASE { fmi2OK, fmi2Warning, fmi2Discard, fmi2Error, fmi2Fatal, fmi2Pending } fmi2Status;
typedef enum { fmi2ModelExchange, fmi2CoSimulation } fmi2Type;

typedef void (*fmi2CallbackLogger)(fmi2ComponentEnvironment, fmi2String instanceName, fmi2Status status,
                                   fmi2String category, fmi2String message, ...);
typedef void* (*fmi2CallbackAllocateMemory)(size_t nobj, size_t size);
typedef void (*fmi2CallbackFreeMemory)(void* obj);
typedef void (*fmi2StepFinished)(fmi2ComponentEnvironment, fmi2Status);

/* The member order is part of the binary interface with compiled units. componentEnvironment is
   handed back as the first argument of logger and stepFinished; the memory callbacks receive no
   environment. */
typedef struct {
  fmi2CallbackLogger logger;
  fmi2CallbackAllocateMemory allocateMemory;
  fmi2CallbackFreeMemory freeMemory;
  fmi2StepFinished stepFinished;
  fmi2ComponentEnvironment componentEnvironment;
} fmi2CallbackFunctions;

/* Mirrors fmi2_event_info_t in fmilib.h member by member, though the two are distinct types.
   nextEventTime has a meaning only while nextEventTimeDefined is true. */
typedef struct {
  fmi2Boolean newDiscreteStatesNeeded;
  fmi2Boolean terminateSimulation;
  fmi2Boolean nominalsOfContinuousStatesChanged;
  fmi2Boolean valuesOfContinuousStatesChanged;
  fmi2Boolean nextEventTimeDefined;
  fmi2Real nextEventTime;
} fmi2EventInfo;

typedef fmi2Component fmi2InstantiateTYPE(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                                          fmi2String fmuResourceLocation,
                                          const fmi2CallbackFunctions* functions, fmi2Boolean visible,
                                          fmi2Boolean loggingOn);
typedef void fmi2FreeInstanceTYPE(fmi2Component c);
/* tolerance and stopTime count only when the flag before each is true. */
typedef fmi2Status fmi2SetupExperimentTYPE(fmi2Component c, fmi2Boolean toleranceDefined, fmi2Real tolerance,
                                           fmi2Real startTime, fmi2Boolean stopTimeDefined,
                                           fmi2Real stopTime);
typedef fmi2Status fmi2EnterInitializationModeTYPE(fmi2Component c);
typedef fmi2Status fmi2ExitInitializationModeTYPE(fmi2Component c);
typedef fmi2Status fmi2TerminateTYPE(fmi2Component c);
typedef fmi2Status fmi2ResetTYPE(fmi2Component c);
typedef fmi2Status fmi2GetRealTYPE(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]);
typedef fmi2Status fmi2SetRealTYPE(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                   const fmi2Real value[]);
typedef fmi2Status fmi2NewDiscreteStatesTYPE(fmi2Component c, fmi2EventInfo* eventInfo);
typedef fmi2Status fmi2EnterContinuousTimeModeTYPE(fmi2Component c);
typedef fmi2Status fmi2CompletedIntegratorStepTYPE(fmi2Component c, fmi2Boolean noSetFMUStatePriorToCurrentPoint,
                                                   fmi2Boolean* enterEventMode, fmi2Boolean* terminateSimulation);
typedef fmi2Status fmi2SetTimeTYPE(fmi2Component c, fmi2Real time);
typedef fmi2Status fmi2SetContinuousStatesTYPE(fmi2Component c, const fmi2Real x[], size_t nx);
typedef fmi2Status fmi2GetDerivativesTYPE(fmi2Component c, fmi2Real derivatives[], size_t nx);
/* Unknowns come before knowns here, whereas fmi2_import_get_directional_derivative takes the
   knowns first; both pairs have the same types, so the compiler does not notice a swap. With
   nUnknown = 2 and nKnown = 3, dvKnown holds 3 seeds and dvUnknown receives 2 results. */
typedef fmi2Status fmi2GetDirectionalDerivativeTYPE(fmi2Component c, const fmi2ValueReference vUnknown_ref[],
                                                    size_t nUnknown, const fmi2ValueReference vKnown_ref[],
                                                    size_t nKnown, const fmi2Real dvKnown[],
                                                    fmi2Real dvUnknown[]);

#ifdef __cplusplus
}
#endif

#endif
