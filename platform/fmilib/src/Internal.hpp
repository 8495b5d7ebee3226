// Internal representation of the import layer's objects.
#pragma once

#include "fmilib.h"

#include <string>
#include <vector>

struct fmi_import_context_t {
  jm_callbacks* callbacks;
  // Why the last operation refused the FMU's content; empty when it refused nothing.
  std::string refusal;
};

struct fmi2_import_variable_t {
  std::string name;
  fmi2_value_reference_t vr = 0;
  fmi2_causality_enu_t causality = fmi2_causality_enu_local;
  fmi2_variability_enu_t variability = fmi2_variability_enu_continuous;
  fmi2_base_type_enu_t baseType = fmi2_base_type_real;
  size_t derivativeOf = 0;  // 1-based index into the variables, 0 when none
  size_t index = 0;         // 1-based position in the model description
  fmi2_import_t* owner = nullptr;
};

struct fmi2_import_variable_list_t {
  fmi2_import_t* fmu = nullptr;
  std::vector<fmi2_import_variable_t*> vars;
  std::vector<fmi2_value_reference_t> vrs;
  bool vrsValid = false;
};

// One list of the model structure: unknowns (1-based variable indices) and their dependencies.
struct FmiStructureList {
  std::vector<size_t> unknowns;
  std::vector<std::vector<size_t>> dependencies;
  bool complete = true;  // every unknown declared its dependencies
  std::vector<size_t> startIndex;
  std::vector<size_t> dependencyIndex;
  std::vector<char> factorKind;
  void finish();
};

struct FmiBinary {
  void* handle = nullptr;
  fmi2InstantiateTYPE* instantiate = nullptr;
  fmi2FreeInstanceTYPE* freeInstance = nullptr;
  fmi2SetupExperimentTYPE* setupExperiment = nullptr;
  fmi2EnterInitializationModeTYPE* enterInitializationMode = nullptr;
  fmi2ExitInitializationModeTYPE* exitInitializationMode = nullptr;
  fmi2TerminateTYPE* terminate = nullptr;
  fmi2ResetTYPE* reset = nullptr;
  fmi2GetRealTYPE* getReal = nullptr;
  fmi2SetRealTYPE* setReal = nullptr;
  fmi2GetDerivativesTYPE* getDerivatives = nullptr;
  fmi2NewDiscreteStatesTYPE* newDiscreteStates = nullptr;
  fmi2EnterContinuousTimeModeTYPE* enterContinuousTimeMode = nullptr;
  fmi2CompletedIntegratorStepTYPE* completedIntegratorStep = nullptr;
  fmi2SetTimeTYPE* setTime = nullptr;
  fmi2SetContinuousStatesTYPE* setContinuousStates = nullptr;
  fmi2GetDirectionalDerivativeTYPE* getDirectionalDerivative = nullptr;
};

struct fmi2_import_t {
  fmi_import_context_t* context = nullptr;
  std::string dirPath;
  std::string fmiVersion;
  std::string modelName;
  std::string guid;
  size_t numberOfEventIndicators = 0;
  bool hasME = false;
  bool hasCS = false;
  std::string identifierME;
  std::string identifierCS;
  unsigned int capabilities[fmi2_capabilities_Num] = {};
  std::vector<fmi2_import_variable_t*> variables;  // owned
  FmiStructureList outputs;
  FmiStructureList derivatives;
  FmiStructureList initialUnknowns;
  std::string lastError;

  FmiBinary binary;
  fmi2CallbackFunctions callbacks{};
  fmi2Component instance = nullptr;
  std::string instanceName;

  ~fmi2_import_t();
};

// Logs through the context's callbacks when the level passes the threshold.
void fmiLog(fmi_import_context_t* context, const char* module, jm_log_level_enu_t level, const std::string& text);
// Records a refusal of the FMU's content as the context's refusal and logs it as an error.
void fmiRefuse(fmi_import_context_t* context, const char* module, const std::string& reason);
// Clears the context's refusal at the start of an operation.
void fmiClearRefusal(fmi_import_context_t* context);
// What a file that is no regular file is, for a message: "a named pipe", "a directory", ...
std::string fmiFileKind(unsigned int mode);
// Loads the FMU's binary at path, which must lie inside the FMU's folder (links resolved) and be
// a regular file: it is opened once, the descriptor's file is checked and loaded, as
// /proc/self/fd/N (a binary that finds libraries beside itself by $ORIGIN by its path, right after
// the path was found to name that file). The handle, or null after logging (a refusal for a
// binary outside the folder or no regular file).
void* fmiLoadBinary(fmi2_import_t* fmu, const std::string& path);
// Gives back a handle of fmiLoadBinary.
void fmiUnloadBinary(void* handle);
// Called, when set, with the path of an FMU's binary after its name was checked and before the
// file is opened and loaded: tests change the file there.
extern void (*fmiBinaryCheckedHook)(const std::string& path);

// What an FMU may occupy: limits of unpacking and of the model description.
constexpr unsigned long long kMaxDescriptionBytes = 256ULL << 20;
constexpr unsigned long long kMaxEntryBytes = 1ULL << 30;
constexpr unsigned long long kMaxArchiveBytes = FMI_IMPORT_MAX_ARCHIVE_BYTES;
constexpr unsigned long long kMaxArchiveEntries = 100000;
constexpr unsigned long long kMaxEventIndicators = 1000000;
// What the parser may build of a model description: nesting depth, elements, attributes per element.
struct FmiDescriptionLimits {
  size_t depth = 1000;
  size_t elements = 10000000;
  size_t attributesPerElement = 100000;
};
// Parses the model description in dir, within the limits; null on failure (details logged).
fmi2_import_t* fmiParseModelDescription(fmi_import_context_t* context, const std::string& dir,
                                        const FmiDescriptionLimits& limits = {});
// Reads only the fmiVersion attribute of dir/modelDescription.xml; empty on failure.
std::string fmiReadVersionAttribute(fmi_import_context_t* context, const std::string& dir);
// Unpacks the archive into dir, refusing entries that would land outside it.
bool fmiUnzip(fmi_import_context_t* context, const std::string& archive, const std::string& dir);
