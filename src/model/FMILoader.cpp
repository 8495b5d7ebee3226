#include "model/FMILoader.hpp"

#include "foundation/StdCapture.hpp"

#include "modelbase/jsp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The event iteration after initialization (fmi2NewDiscreteStates) ends within this many calls, or
// the FMU is given up: one that asks for ever more would hold the load for good.
constexpr int kMaxEventIterations = 1000;

} // namespace

void FMILoader::ContextDeleter::operator()(fmi_import_context_t* c) const { fmi_import_free_context(c); }
void FMILoader::ImportDeleter::operator()(fmi2_import_t* f) const { fmi2_import_free(f); }
void FMILoader::ListDeleter::operator()(fmi2_import_variable_list_t* l) const { fmi2_import_free_variable_list(l); }
FMILoader::DllGuard::~DllGuard()
{
  if (fmu != nullptr) {
    fmi2_import_destroy_dllfmu(fmu);
  }
}
FMILoader::InstanceGuard::~InstanceGuard()
{
  if (fmu != nullptr) {
    fmi2_import_free_instance(fmu);
  }
}

std::string FMILoader::computeFmuContentHash(const std::string& path)
{
  return FmuExtraction::readDigest(path).hashText;
}

FMILoader::StreamedStringHash::StreamedStringHash(std::uint64_t length) : m_hash(kSeed ^ (length * kMultiplier)) {}

std::uint64_t FMILoader::StreamedStringHash::mixed(std::uint64_t v) { return v ^ (v >> 47); }

void FMILoader::StreamedStringHash::addWord(std::uint64_t word)
{
  m_hash ^= mixed(word * kMultiplier) * kMultiplier;
  m_hash *= kMultiplier;
}

void FMILoader::StreamedStringHash::add(const char* bytes, size_t n)
{
  while (m_carried > 0 && n > 0) {
    m_carry[m_carried++] = *bytes++;
    --n;
    if (m_carried == 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, m_carry, 8);
      addWord(word);
      m_carried = 0;
    }
  }
  for (; n >= 8; bytes += 8, n -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, 8);
    addWord(word);
  }
  std::memcpy(m_carry + m_carried, bytes, n);
  m_carried += n;
}

std::uint64_t FMILoader::StreamedStringHash::value() const
{
  std::uint64_t hash = m_hash;
  if (m_carried > 0) {
    // The last bytes as a little-endian number, as the standard library loads them.
    std::uint64_t tail = 0;
    for (size_t k = m_carried; k-- > 0;) {
      tail = (tail << 8) + static_cast<unsigned char>(m_carry[k]);
    }
    hash ^= tail;
    hash *= kMultiplier;
  }
  hash = mixed(hash) * kMultiplier;
  return mixed(hash);
}

FMILoader::FMILoader(std::string fmuPath, double relativeTolerance, const std::string& extractionMarker)
    : m_relativeTolerance(relativeTolerance)
{
  // 1-3: resolve and classify the path
  std::error_code ec;
  const fs::path given(fmuPath);
  const fs::path absolute = fs::absolute(given, ec);
  if (ec) {
    throw std::runtime_error("RuVO FMI Loader: Error resolving FMU path '" + fmuPath + "': " + ec.message());
  }
  const fs::path resolved = absolute.lexically_normal();
  m_resolvedPath = resolved.string();
  const fs::file_status st = fs::status(resolved, ec);
  if (st.type() == fs::file_type::none && ec) {
    throw std::runtime_error("RuVO FMI Loader: Error checking FMU path '" + m_resolvedPath + "': " + ec.message());
  }
  if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) {
    throw std::runtime_error("RuVO FMI Loader: FMU path does not exist: '" + m_resolvedPath + "'.");
  }
  std::error_code ecFile;
  std::error_code ecDir;
  const bool isFile = fs::is_regular_file(resolved, ecFile);
  const bool isDir = fs::is_directory(resolved, ecDir);
  if (ecFile || ecDir) {
    throw std::runtime_error("RuVO FMI Loader: Error determining FMU path type for '" + m_resolvedPath +
                             "': " + (ecFile ? ecFile : ecDir).message());
  }
  if (!isFile && !isDir) {
    throw std::runtime_error("RuVO FMI Loader: FMU path is neither a regular file nor a directory: '" +
                             m_resolvedPath + "'.");
  }

  // 4: import context
  m_callbacks.malloc = std::malloc;
  m_callbacks.calloc = std::calloc;
  m_callbacks.realloc = std::realloc;
  m_callbacks.free = std::free;
  m_callbacks.logger = jm_default_logger;
  m_callbacks.log_level = jm_log_level_warning;
  m_callbacks.context = nullptr;
  m_context.reset(fmi_import_allocate_context(&m_callbacks));
  if (!m_context) {
    throw std::runtime_error("RuVO FMI Loader: Could not allocate the FMI import context.");
  }
  m_fmuPath = m_resolvedPath;
  m_unpackedDir = m_resolvedPath;

  // 5: archive
  if (isFile) {
    const std::string ending = ".fmu";
    if (m_resolvedPath.size() <= 3 ||
        m_resolvedPath.compare(m_resolvedPath.size() - ending.size(), ending.size(), ending) != 0) {
      throw std::runtime_error(
          "RuVO FMI Loader: FMU path points to a regular file, but it does not end with '.fmu': '" +
          m_resolvedPath + "'.");
    }
    // An archive beyond the limit of unpacking is refused by its size, before a byte is read.
    const std::uintmax_t bytes = fs::file_size(resolved);
    if (bytes > FMI_IMPORT_MAX_ARCHIVE_BYTES) {
      throw std::runtime_error("RuVO FMI Loader: FMU refused: the archive '" + m_resolvedPath + "' has " +
                               std::to_string(bytes) + " bytes, more than " +
                               std::to_string(FMI_IMPORT_MAX_ARCHIVE_BYTES >> 30) +
                               " GiB, the limit of an FMU archive.");
    }
    const FmuExtraction::ArchiveDigest digest = FmuExtraction::digestOf(m_resolvedPath);
    m_marker = FmuExtraction::markerText(digest);
    if (!extractionMarker.empty() && m_marker != extractionMarker) {
      throw std::runtime_error("RuVO FMI Loader: the FMU archive '" + m_resolvedPath +
                               "' no longer holds the bytes its model was made from.");
    }
    const fs::path extractionDir =
        resolved.parent_path() / (resolved.stem().string() + "_unzip_" + digest.hashText);
    m_unpackedDir = extractionDir.string();
    // The folder's name is predictable: whatever stands there must be a folder of ours, and a
    // complete one is used only if nobody could have planted anything in it.
    checkExtractionFolder(m_unpackedDir, false);
    FmuExtraction::removeLeftovers(resolved.parent_path(), resolved.stem().string());
    if (!FmuExtraction::isComplete(extractionDir, m_marker)) {
      unpackArchive(m_unpackedDir, digest.identity);
    }
    checkExtractionFolder(m_unpackedDir, true);
  } else if (!extractionMarker.empty()) {
    if (!FmuExtraction::isComplete(resolved, extractionMarker)) {
      throw std::runtime_error("RuVO FMI Loader: the extraction folder '" + m_resolvedPath +
                               "' no longer holds the FMU its model was made from.");
    }
    checkExtractionFolder(m_resolvedPath, true);
    m_marker = extractionMarker;
  }

  // 7-9: model description
  m_fmu.reset(fmi2_import_parse_xml(m_context.get(), m_unpackedDir.c_str(), nullptr));
  if (!m_fmu) {
    throw loadFailure("Ruvo FMI Loader: Error parsing XML, exiting!");
  }
  if (fmi2_import_get_fmu_kind(m_fmu.get()) == fmi2_fmu_kind_cs) {
    throw std::runtime_error("Ruvo FMI Loader: Only ME 2.0 is supported by this code!");
  }
  if (fmi2_import_get_capability(m_fmu.get(), fmi2_me_providesDirectionalDerivatives) == 0) {
    throw std::runtime_error("RuVO FMI Loader: FMU does not provide directional derivatives. Please check the "
                             "FMU export settings.");
  }

  // 10-11: shared library and instance
  checkModelIdentifier();
  if (fmi2_import_create_dllfmu(m_fmu.get(), fmi2_fmu_kind_me, nullptr) == jm_status_error) {
    throw loadFailure("Ruvo FMI Loader: Could not create the DLL loading mechanism (C-API test)!");
  }
  m_dll.fmu = m_fmu.get();
  if (fmi2_import_get_capability(m_fmu.get(), fmi2_me_canBeInstantiatedOnlyOncePerProcess) != 0) {
    // Claimed before the instance is made: the binary loaded, its file is known.
    const std::string binary = m_unpackedDir + (sizeof(void*) == 8 ? "/binaries/linux64/" : "/binaries/linux32/") +
                               fmi2_import_get_model_identifier_ME(m_fmu.get()) + ".so";
    m_soleInstance = SingleInstanceFmus::claim(binary, m_unpackedDir);
  }
  if (fmi2_import_instantiate(m_fmu.get(), "ModelInstance", fmi2_model_exchange, nullptr, fmi2False) ==
      jm_status_error) {
    throw std::runtime_error("Ruvo FMI Loader: Could not instantiate the FMU model.");
  }
  m_instance.fmu = m_fmu.get();
  m_fmuState = FmuState::Instantiated;

  // 12-15
  try {
    buildVariableLists();
    checkOutputStructure();
    checkVariableTypes();
    buildNames();
    m_x0.assign(m_numberModelVariables, 0.0);
    m_p0.assign(m_numberInputs, 0.0);
    initializeFromModelDefaults();
  } catch (...) {
    releaseInstance();
    throw;
  }
  m_unpackedHere.keep();
}

std::runtime_error FMILoader::loadFailure(const char* text) const
{
  const std::string refusal = fmi_import_get_refusal(m_context.get());
  if (refusal.empty()) {
    return std::runtime_error(text);
  }
  return std::runtime_error("RuVO FMI Loader: FMU refused: " + refusal + ".");
}

void FMILoader::checkExtractionFolder(const std::string& dir, bool walk)
{
  auto refuse = [&](const std::string& why) {
    throw std::runtime_error("RuVO FMI Loader: Refusing the extraction folder '" + dir + "': " + why +
                             ". Remove it to have the FMU unpacked afresh.");
  };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT && !walk) {
      return;
    }
    refuse(std::string("it cannot be examined (") + std::strerror(errno) + ")");
  }
  if (S_ISLNK(st.st_mode)) {
    refuse("it is a symbolic link");
  }
  if (!S_ISDIR(st.st_mode)) {
    refuse("it is not a folder");
  }
  if (st.st_uid != ::geteuid()) {
    refuse("it is not owned by the current user");
  }
  if (!walk) {
    return;
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().string();
    if (::lstat(entry.c_str(), &st) != 0) {
      refuse("its entry '" + entry + "' cannot be examined (" + std::strerror(errno) + ")");
    }
    if (S_ISLNK(st.st_mode)) {
      refuse("it holds the symbolic link '" + entry + "'");
    }
    if (st.st_uid != ::geteuid()) {
      refuse("it holds '" + entry + "', which is not owned by the current user");
    }
  }
  if (ec) {
    refuse("it cannot be listed (" + ec.message() + ")");
  }
}

void FMILoader::checkModelIdentifier() const
{
  // The identifier names the binary below binaries/: a plain C identifier keeps it there.
  const char* id = fmi2_import_get_model_identifier_ME(m_fmu.get());
  const std::string text = id ? id : "";
  const bool plain = !text.empty() && !(text[0] >= '0' && text[0] <= '9') &&
                     std::all_of(text.begin(), text.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                     });
  if (!plain) {
    throw std::runtime_error("RuVO FMI Loader: FMU model identifier '" + text +
                             "' is not a plain identifier (letters, digits and underscores, not starting with a "
                             "digit); its binary is not loaded.");
  }
}

namespace {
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
    fmi2_import_terminate(m_fmu.get()); // status not examined
  } else if (m_fmuState == FmuState::Fatal) {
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

void FMILoader::unpackArchive(const std::string& extractionDir, const FmuExtraction::FileIdentity& archive)
{
  // Unpack into a private folder beside the target, locked against the removal of leftovers, and
  // move it into place only when complete, so that no process ever sees a half-written extraction
  // directory.
  const FmuExtraction::LockedFolder staging(extractionDir, ".tmp-");
  auto fail = [&](const std::runtime_error& error) {
    std::error_code ignored;
    fs::remove_all(staging.path(), ignored);
    throw error;
  };
  if (fmi_import_get_fmi_version(m_context.get(), m_fmuPath.c_str(), staging.path().c_str()) !=
      fmi_version_2_0_enu) {
    fail(loadFailure("RuVO FMI Loader : Only fmi version 2.0 is supported by this code. FMU path may be wrong.\n"));
  }
  if (!FmuExtraction::writeMarker(staging.path(), m_marker)) {
    fail(std::runtime_error("RuVO FMI Loader: Could not mark completed FMU extraction: '" + extractionDir + "'."));
  }
  // The marker vouches for the bytes that were hashed; an archive that changed since may have been
  // unpacked from others.
  FmuExtraction::FileIdentity now;
  if (!FmuExtraction::identityOf(m_fmuPath, now) || !(now == archive)) {
    fail(std::runtime_error("RuVO FMI Loader: FMU changed while it was unpacked: '" + m_fmuPath + "'."));
  }
  if (FmuExtraction::place(staging, extractionDir, m_marker)) {
    m_unpackedHere.set(staging, extractionDir);
  }
}

int FMILoader::VarTypeFilterInput(fmi2_import_variable_t* variable, void*)
{
  return fmi2_import_get_causality(variable) == fmi2_causality_enu_input ? 1 : 0;
}

void FMILoader::buildVariableLists()
{
  fmi2_import_t* fmu = m_fmu.get();
  m_allVariables.reset(fmi2_import_get_variable_list(fmu, 0));
  m_numberAllVariables = fmi2_import_get_variable_list_size(m_allVariables.get());

  m_declaredOutputs.reset(fmi2_import_get_outputs_list(fmu));
  const size_t declaredOutputs = fmi2_import_get_variable_list_size(m_declaredOutputs.get());
  if (declaredOutputs == 0) {
    throw std::runtime_error("Ruvo FMI Loader: No output variable was found in model! m_numberOutputVariables=0! "
                             "\n Please define variable with causality=output \n E.g. y=x \n");
  }

  m_inputs.reset(fmi2_import_filter_variables(m_allVariables.get(), &FMILoader::VarTypeFilterInput, nullptr));
  m_numberInputs = fmi2_import_get_variable_list_size(m_inputs.get());
  m_inputVrs = fmi2_import_get_value_referece_list(m_inputs.get());
  m_inputByVr = positionsByVr(m_inputs.get(), m_numberInputs);
  if (m_numberInputs == 0) {
    throw std::runtime_error("No variable has causality=input in the FMU's model description xml!");
  }

  m_derivatives.reset(fmi2_import_get_derivatives_list(fmu));
  m_numberStates = fmi2_import_get_variable_list_size(m_derivatives.get());
  if (m_numberStates > 0) {
    for (size_t k = 0; k < m_numberStates; ++k) {
      fmi2_import_variable_t* der = fmi2_import_get_variable(m_derivatives.get(), k);
      fmi2_import_variable_t* state =
          fmi2_import_get_real_variable_derivative_of(fmi2_import_get_variable_as_real(der));
      if (k == 0) {
        m_states.reset(fmi2_import_create_var_list(fmu, state));
      } else {
        fmi2_import_var_list_push_back(m_states.get(), state);
      }
    }
  } else {
    m_states.reset(fmi2_import_create_var_list(fmu, nullptr));
  }
  m_stateVrs = fmi2_import_get_value_referece_list(m_states.get());
  m_stateByVr = positionsByVr(m_states.get(), m_numberStates);

  // An output that is a state is that state: the model lists it once, among the states.
  m_outputs.reset(fmi2_import_create_var_list(fmu, nullptr));
  m_outputPositions.clear();
  for (size_t j = 0; j < declaredOutputs; ++j) {
    fmi2_import_variable_t* output = fmi2_import_get_variable(m_declaredOutputs.get(), j);
    if (m_stateByVr.count(fmi2_import_get_variable_vr(output)) == 0) {
      fmi2_import_var_list_push_back(m_outputs.get(), output);
      m_outputPositions.push_back(j);
    }
  }
  m_numberOutputVariables = m_outputPositions.size();
  m_outputVrs = fmi2_import_get_value_referece_list(m_outputs.get());
  m_outputBuffer.assign(m_numberOutputVariables, 0.0);

  m_statesAndInputs.reset(fmi2_import_join_var_list(m_states.get(), m_inputs.get()));
  m_statesAndInputsVrs = fmi2_import_get_value_referece_list(m_statesAndInputs.get());
  m_derivativesAndOutputs.reset(fmi2_import_join_var_list(m_derivatives.get(), m_outputs.get()));
  m_derivativesAndOutputsVrs = fmi2_import_get_value_referece_list(m_derivativesAndOutputs.get());
  m_numberModelVariables = m_numberStates + m_numberOutputVariables;
  m_statesAndOutputs.reset(fmi2_import_join_var_list(m_states.get(), m_outputs.get()));
  m_statesAndOutputsVrs = fmi2_import_get_value_referece_list(m_statesAndOutputs.get());

  m_derivativeBuffer.assign(m_numberStates, 0.0);
  m_inputsSet.assign(std::max<size_t>(m_numberInputs, 1), 0.0);
  m_statesSet.assign(std::max<size_t>(m_numberStates, 1), 0.0);
  m_directionalBuffer.assign(m_numberModelVariables, 0.0);
  m_seedBuffer.assign(m_numberStates + m_numberInputs, 0.0);

  m_numberEventIndicators = fmi2_import_get_number_of_event_indicators(fmu);

  m_initialUnknowns.reset(fmi2_import_get_initial_unknowns_list(fmu));
  m_numberInitialUnknowns = fmi2_import_get_variable_list_size(m_initialUnknowns.get());
  size_t* start = nullptr;
  size_t* deps = nullptr;
  char* kinds = nullptr;
  fmi2_import_get_initial_unknowns_dependencies(fmu, &start, &deps, &kinds);
  m_initialStart.clear();
  m_initialDeps.clear();
  if (start != nullptr) {
    m_initialStart.assign(start, start + m_numberInitialUnknowns + 1);
    if (deps != nullptr) {
      m_initialDeps.assign(deps, deps + start[m_numberInitialUnknowns]);
    }
  }
  fmi2_import_get_outputs_dependencies(fmu, &m_outputStart, &m_outputDeps, &m_outputKinds);
  fmi2_import_get_derivatives_dependencies(fmu, &m_derivativeStart, &m_derivativeDeps, &m_derivativeKinds);
}

void FMILoader::checkOutputStructure()
{
  for (size_t j = 0; j < m_numberOutputVariables; ++j) {
    fmi2_import_variable_t* v = fmi2_import_get_variable(m_outputs.get(), j);
    const size_t o = m_outputPositions[j];
    const bool hasDeps = m_outputStart != nullptr && m_outputStart[o + 1] > m_outputStart[o];
    const bool isConstant = fmi2_import_get_variability(v) == fmi2_variability_enu_constant;
    if (hasDeps && !isConstant) {
      continue;
    }
    const char* name = fmi2_import_get_variable_name(v);
    throw std::runtime_error(std::string("RuVO FMI Loader: output '") + (name ? name : "<unnamed>") +
                             "' is structurally unsuitable for block initialization. " + "The FMU marks it as " +
                             (isConstant ? "constant" : "an output with no structural dependencies") +
                             ", so RuVO cannot build a non-empty algebraic Jacobian block from it. " +
                             "Either remove the 'output' classification, make the variable structurally dependent, " +
                             "or exclude it from the algebraic initialization set.");
  }
}

void FMILoader::checkVariableTypes() const
{
  // Inputs, outputs and states are exchanged with the Real functions in Continuous-Time Mode.
  auto check = [](const char* role, fmi2_import_variable_t* v) {
    const fmi2_base_type_enu_t type = fmi2_import_get_variable_base_type(v);
    const fmi2_variability_enu_t variability = fmi2_import_get_variability(v);
    if (type == fmi2_base_type_real && variability == fmi2_variability_enu_continuous) {
      return;
    }
    static const char* const types[] = {"a Real", "an Integer", "a Boolean", "a String", "an Enumeration"};
    static const char* const variabilities[] = {"constant", "fixed", "tunable", "discrete", "continuous", "unknown"};
    const char* name = fmi2_import_get_variable_name(v);
    throw std::runtime_error(std::string("RuVO FMI Loader: the ") + role + " '" + (name ? name : "<unnamed>") +
                             "' is " + types[type] + " variable of variability " + variabilities[variability] +
                             "; RuVO exchanges inputs, outputs and states as continuous Real variables only.");
  };
  for (size_t j = 0; j < m_numberInputs; ++j) {
    check("input", fmi2_import_get_variable(m_inputs.get(), j));
  }
  for (size_t j = 0; j < m_numberOutputVariables; ++j) {
    check("output", fmi2_import_get_variable(m_outputs.get(), j));
  }
  for (size_t k = 0; k < m_numberStates; ++k) {
    check("state", fmi2_import_get_variable(m_states.get(), k));
  }
}

void FMILoader::buildNames()
{
  m_variableNames.clear();
  for (size_t k = 0; k < m_numberStates; ++k) {
    m_variableNames.emplace_back(fmi2_import_get_variable_name(fmi2_import_get_variable(m_states.get(), k)));
  }
  for (size_t j = 0; j < m_numberOutputVariables; ++j) {
    std::string name = fmi2_import_get_variable_name(fmi2_import_get_variable(m_outputs.get(), j));
    if (name == "CPUtime" || name == "EventCounter") {
      throw std::invalid_argument("Please do not use '" + name + "' as variable name. Please change the name. \n");
    }
    m_variableNames.push_back(std::move(name));
  }
  m_parameterNames.clear();
  for (size_t j = 0; j < m_numberInputs; ++j) {
    m_parameterNames.emplace_back(fmi2_import_get_variable_name(fmi2_import_get_variable(m_inputs.get(), j)));
  }
}

FMILoader::~FMILoader()
{
  releaseInstance();
  // The members release the lists, the instance, the shared library, the import object and the
  // context, in that order.
}

// ---- accessors ----

int FMILoader::Get_num_vars() const { return static_cast<int>(m_numberModelVariables); }
int FMILoader::Get_num_eqns() const { return static_cast<int>(m_numberStates + m_numberOutputVariables); }
int FMILoader::Get_num_pars() const { return static_cast<int>(m_numberInputs); }
int FMILoader::Get_num_cond() const { return static_cast<int>(m_numberEventIndicators); }
int FMILoader::getNumberContinousStates() const { return static_cast<int>(m_numberStates); }
int FMILoader::getNumberOutputVariables() const { return static_cast<int>(m_numberOutputVariables); }
int FMILoader::getNumberDifferentialEquations() const { return static_cast<int>(m_numberStates); }
int FMILoader::getNumberAlgebraicEquations() const { return static_cast<int>(m_numberOutputVariables); }
int FMILoader::getNumberDifferentialNonZeros() const { return static_cast<int>(m_numberStates); }
int FMILoader::getNumberInitialNonZeroes() const { return static_cast<int>(m_initialDeps.size()); }
int FMILoader::getNumberNonZeros() const
{
  size_t n = 0;
  if (m_outputStart != nullptr) {
    for (size_t o : m_outputPositions) {
      n += m_outputStart[o + 1] - m_outputStart[o];
    }
  }
  if (m_derivativeStart != nullptr) {
    n += m_derivativeStart[m_numberStates];
  }
  return static_cast<int>(n);
}
size_t FMILoader::getNumberAllVariables(size_t& n) const { return n = m_numberModelVariables; }
size_t FMILoader::getNumberInputs(size_t& n) const { return n = m_numberInputs; }
size_t FMILoader::getNumberInitialUnkowns(size_t& n) const { return n = m_numberInitialUnknowns; }

void FMILoader::GetVarNames(std::vector<std::string>* names) const
{
  names->clear();
  names->insert(names->end(), m_variableNames.begin(), m_variableNames.end());
}
void FMILoader::GetParNames(std::vector<std::string>* names) const
{
  names->clear();
  names->insert(names->end(), m_parameterNames.begin(), m_parameterNames.end());
}
void FMILoader::GetAllVarNames(std::vector<std::string>* names) const
{
  names->clear();
  names->insert(names->end(), m_variableNames.begin(), m_variableNames.end());
  names->insert(names->end(), m_parameterNames.begin(), m_parameterNames.end());
}
void FMILoader::getInitialDependencies(std::vector<size_t>& v) const { v = m_initialDeps; }
void FMILoader::getStartIndexInitial(std::vector<size_t>& v) const { v = m_initialStart; }
fmi2_import_variable_list_t* FMILoader::get_variableList() const { return m_allVariables.get(); }
const fmi2_value_reference_t* FMILoader::getAllVariableReferenceList() const { return m_statesAndOutputsVrs; }

void FMILoader::Init(double* x, double* p, int& n_x, int& n_p, int& n_c)
{
  for (size_t i = 0; i < m_numberModelVariables; ++i) {
    x[i] = m_x0[i];
  }
  for (size_t j = 0; j < m_numberInputs; ++j) {
    p[j] = m_p0[j];
  }
  n_x = Get_num_vars();
  n_p = Get_num_pars();
  n_c = Get_num_cond();
}

// ---- index lookups ----

long FMILoader::findByVr(fmi2_import_variable_list_t* list, size_t size, fmi2_value_reference_t vr) const
{
  for (size_t k = 0; k < size; ++k) {
    if (fmi2_import_get_variable_vr(fmi2_import_get_variable(list, k)) == vr) {
      return static_cast<long>(k);
    }
  }
  return -1;
}

std::unordered_map<fmi2_value_reference_t, size_t> FMILoader::positionsByVr(fmi2_import_variable_list_t* list,
                                                                            size_t size)
{
  std::unordered_map<fmi2_value_reference_t, size_t> positions;
  positions.reserve(size);
  for (size_t k = 0; k < size; ++k) {
    positions.emplace(fmi2_import_get_variable_vr(fmi2_import_get_variable(list, k)), k);
  }
  return positions;
}

// Equations are the derivatives (0 .. n_x-1), then the outputs.
bool FMILoader::findEquationByVr(size_t& pos, fmi2_value_reference_t vr) const
{
  long k = findByVr(m_outputs.get(), m_numberOutputVariables, vr);
  if (k >= 0) {
    pos = m_numberStates + static_cast<size_t>(k);
    return true;
  }
  k = findByVr(m_derivatives.get(), m_numberStates, vr);
  if (k >= 0) {
    pos = static_cast<size_t>(k);
    return true;
  }
  return false;
}

void FMILoader::notFound(const std::string& text) const
{
  writeToStandardOutput(text + "\n");
  throw std::invalid_argument(text + "\n");
}

void FMILoader::getEsoVarIndex(size_t& pos, fmi2_import_variable_t* variable)
{
  pos = static_cast<size_t>(-1);
  const fmi2_value_reference_t vr = fmi2_import_get_variable_vr(variable);
  if (fmi2_import_get_causality(variable) == fmi2_causality_enu_input) {
    const long k = findByVr(m_inputs.get(), m_numberInputs, vr);
    if (k >= 0) {
      pos = m_numberModelVariables + static_cast<size_t>(k);
    }
    return;
  }
  long k = findByVr(m_outputs.get(), m_numberOutputVariables, vr);
  if (k >= 0) {
    pos = m_numberStates + static_cast<size_t>(k);
    return;
  }
  k = findByVr(m_states.get(), m_numberStates, vr);
  if (k >= 0) {
    pos = static_cast<size_t>(k);
    return;
  }
  k = findByVr(m_derivatives.get(), m_numberStates, vr);
  if (k >= 0) {
    pos = m_numberModelVariables + m_numberInputs + static_cast<size_t>(k);
    return;
  }
  notFound("Could not find the variable in the FMU variable lists (getEsoVarIndex).");
}

void FMILoader::getEsoIndexFromFMUIndex(size_t& pos, size_t index)
{
  pos = static_cast<size_t>(-1);
  getEsoVarIndex(pos, fmi2_import_get_variable(m_allVariables.get(), index - 1));
}

void FMILoader::getEsoIndexFromInitialFMUIndex(size_t& pos, size_t index)
{
  pos = static_cast<size_t>(-1);
  getEsoVarIndex(pos, fmi2_import_get_variable(m_initialUnknowns.get(), index - 1));
}

void FMILoader::getEsoEquationIndexFromFMUIndex(size_t& pos, size_t index)
{
  pos = static_cast<size_t>(-1);
  const fmi2_value_reference_t vr =
      fmi2_import_get_variable_vr(fmi2_import_get_variable(m_allVariables.get(), index - 1));
  if (findEquationByVr(pos, vr)) {
    return;
  }
  notFound("Could not find the variable in the FMU variable lists (getEsoEquationIndexFromFMUIndex).");
}

void FMILoader::getEsoEquationIndexFromInitialFMUIndex(size_t& pos, size_t index)
{
  pos = static_cast<size_t>(-1);
  const fmi2_value_reference_t vr =
      fmi2_import_get_variable_vr(fmi2_import_get_variable(m_initialUnknowns.get(), index - 1));
  if (findEquationByVr(pos, vr)) {
    return;
  }
  if (findByVr(m_states.get(), m_numberStates, vr) >= 0) {
    writeToStandardOutput("Variable is state variable. Wrong function call. There is no corresponding ESO equation. "
                          "(getEsoEquationIndexFromInitialFMUIndex).\n");
    throw std::invalid_argument("Variable is state variable. Wrong function call. There is no corresponding ESO "
                                "equation.(getEsoEquationIndexFromInitialFMUIndex).\n");
  }
  notFound("Could not find the variable in the FMU variable lists (getEsoEquationIndexFromInitialFMUIndex).");
}

bool FMILoader::IndexVariableIsContinuousState(size_t index)
{
  const fmi2_value_reference_t vr =
      fmi2_import_get_variable_vr(fmi2_import_get_variable(m_initialUnknowns.get(), index - 1));
  return findByVr(m_states.get(), m_numberStates, vr) >= 0;
}

bool FMILoader::IndexVariableIsDerivative(size_t index)
{
  const fmi2_value_reference_t vr =
      fmi2_import_get_variable_vr(fmi2_import_get_variable(m_initialUnknowns.get(), index - 1));
  return findByVr(m_derivatives.get(), m_numberStates, vr) >= 0;
}

// ---- FMI operations ----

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

void FMILoader::resetForNewIntegration(double* states, double* parameters, double startTime)
{
  resetAndEnterInitializationMode(startTime);
  checked(fmi2_import_set_real(m_fmu.get(), m_inputVrs, m_numberInputs, parameters),
                "set integration parameters");
  checked(fmi2_import_set_real(m_fmu.get(), m_stateVrs, m_numberStates, states),
                "set integration initial states");
  exitInitializationMode();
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
  requireState(FmuState::ContinuousTime, "fmi2_import_set_time");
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

// ---- evaluations ----

void FMILoader::Res(double* res, double* der_x, double* x, double* p, int*, int*, int*, int&, int&, int&)
{
  setKnowns(x, p);
  checked(fmi2_import_get_derivatives(m_fmu.get(), m_derivativeBuffer.data(), m_numberStates),
                "fmi2_import_get_derivatives");
  checked(fmi2_import_get_real(m_fmu.get(), m_outputVrs, m_numberOutputVariables, m_outputBuffer.data()),
                "fmi2_import_get_real");
  for (size_t k = 0; k < m_numberStates; ++k) {
    res[k] = der_x[k] - m_derivativeBuffer[k];
  }
  for (size_t j = 0; j < m_numberOutputVariables; ++j) {
    res[m_numberStates + j] = x[m_numberStates + j] - m_outputBuffer[j];
  }
}

void FMILoader::ResDifferential(double* res, double* der_x, double* x, double* p, int*, int*, int*, int&, int&,
                                int&)
{
  setKnowns(x, p);
  checked(fmi2_import_get_derivatives(m_fmu.get(), m_derivativeBuffer.data(), m_numberStates),
                "fmi2_import_get_derivatives");
  for (size_t k = 0; k < m_numberStates; ++k) {
    res[k] = der_x[k] - m_derivativeBuffer[k];
  }
}

void FMILoader::ResAlgebraic(double* res, double*, double* x, double* p, int*, int*, int*, int&, int&, int&)
{
  setKnowns(x, p);
  checked(fmi2_import_get_real(m_fmu.get(), m_outputVrs, m_numberOutputVariables, m_outputBuffer.data()),
                "fmi2_import_get_real");
  for (size_t j = 0; j < m_numberOutputVariables; ++j) {
    res[j] = x[m_numberStates + j] - m_outputBuffer[j];
  }
}

void FMILoader::getDerivativeVariables(double* f, double* x, double* p, int*, int*, int*, int& n_d, int&, int&)
{
  setKnowns(x, p);
  checked(fmi2_import_get_derivatives(m_fmu.get(), m_derivativeBuffer.data(), m_numberStates),
                "fmi2_import_get_derivatives");
  for (int k = 0; k < n_d && static_cast<size_t>(k) < m_numberStates; ++k) {
    f[k] = m_derivativeBuffer[static_cast<size_t>(k)];
  }
}

void FMILoader::getAlgebraicVariables(double* y, double* x, double* p, int*, int*, int*, int&, int&, int& n_y,
                                      int&)
{
  setKnowns(x, p);
  checked(fmi2_import_get_real(m_fmu.get(), m_outputVrs, m_numberOutputVariables, m_outputBuffer.data()),
                "fmi2_import_get_real");
  for (int j = 0; j < n_y && static_cast<size_t>(j) < m_numberOutputVariables; ++j) {
    y[j] = m_outputBuffer[static_cast<size_t>(j)];
  }
}

void FMILoader::Res_block(double* res, double* der_x, double* x, double* p, int*, int*, int*, int&, int&, int&,
                          int& n, int* eq)
{
  setKnowns(x, p);
  for (int k = 0; k < n; ++k) {
    const size_t e = static_cast<size_t>(eq[k]);
    const double reference = e < m_numberStates ? der_x[e] : x[e];
    ListPtr one(fmi2_import_get_sublist(m_derivativesAndOutputs.get(), e, e));
    double value = 0.0;
    checked(fmi2_import_get_real(m_fmu.get(), fmi2_import_get_value_referece_list(one.get()), 1, &value),
                  "fmi2_import_get_real");
    res[k] = reference - value;
  }
}

void FMILoader::Res_cond(double* res, double*, double*, double*, int&, int&, int& n_c)
{
  for (int i = 0; i < n_c; ++i) {
    res[i] = 0.0;
  }
}

void FMILoader::Eval_cond(int*, double*, double*, double*, int&, int&, int&) {}

void FMILoader::getCombinedDirectionalDerivative(const fmi2_value_reference_t* unknowns, size_t n_z,
                                                 const double* dx, const double* dp, double* dz)
{
  for (size_t k = 0; k < m_numberStates; ++k) {
    m_seedBuffer[k] = dx[k];
  }
  for (size_t j = 0; j < m_numberInputs; ++j) {
    m_seedBuffer[m_numberStates + j] = dp[j];
  }
  checked(fmi2_import_get_directional_derivative(m_fmu.get(), m_statesAndInputsVrs,
                                                       m_numberStates + m_numberInputs, unknowns, n_z,
                                                       m_seedBuffer.data(), dz),
                "fmi2_import_get_directional_derivative");
}

void FMILoader::T1_res(double* res, double* t1_res, double* der_x, double* t1_der_x, double* x, double* t1_x,
                       double* p, double* t1_p, int* condit, int* lock, int* prev, int& n_x, int& n_p, int& n_c)
{
  Res(res, der_x, x, p, condit, lock, prev, n_x, n_p, n_c);
  tangentAtKnowns(t1_res, t1_der_x, t1_x, t1_p);
}

void FMILoader::T1_res_without_res(double* t1_res, double*, double* t1_der_x, double* x, double* t1_x, double* p,
                                   double* t1_p, int*, int*, int*, int&, int&, int&)
{
  setKnowns(x, p);
  tangentAtKnowns(t1_res, t1_der_x, t1_x, t1_p);
}

void FMILoader::tangentAtKnowns(double* t1_res, const double* t1_der_x, const double* t1_x, const double* t1_p)
{
  getCombinedDirectionalDerivative(m_derivativesAndOutputsVrs, m_numberModelVariables, t1_x, t1_p,
                                   m_directionalBuffer.data());
  for (size_t k = 0; k < m_numberStates; ++k) {
    t1_res[k] = -m_directionalBuffer[k] + t1_der_x[k];
  }
  for (size_t i = m_numberStates; i < m_numberModelVariables; ++i) {
    t1_res[i] = -m_directionalBuffer[i] + t1_x[i];
  }
}

void FMILoader::T1_res_block(double* res, double* t1_res, double* der_x, double* t1_der_x, double* x,
                             double* t1_x, double* p, double* t1_p, int* condit, int* lock, int* prev, int& n_x,
                             int& n_p, int& n_c, int& n, int* eq)
{
  Res_block(res, der_x, x, p, condit, lock, prev, n_x, n_p, n_c, n, eq);
  T1_res_block_without_res(t1_res, der_x, t1_der_x, x, t1_x, p, t1_p, condit, lock, prev, n_x, n_p, n_c, n, eq);
}

void FMILoader::T1_res_block_without_res(double* t1_res, double*, double* t1_der_x, double*, double* t1_x,
                                         double*, double* t1_p, int*, int*, int*, int&, int&, int&, int& n,
                                         int* eq)
{
  if (n <= 0) {
    return;
  }
  ListPtr block(fmi2_import_create_var_list(
      m_fmu.get(), fmi2_import_get_variable(m_derivativesAndOutputs.get(), static_cast<size_t>(eq[0]))));
  for (int k = 1; k < n; ++k) {
    fmi2_import_var_list_push_back(block.get(),
                                   fmi2_import_get_variable(m_derivativesAndOutputs.get(), static_cast<size_t>(eq[k])));
  }
  std::vector<double> r(static_cast<size_t>(n), 0.0);
  getCombinedDirectionalDerivative(fmi2_import_get_value_referece_list(block.get()), static_cast<size_t>(n), t1_x,
                                   t1_p, r.data());
  for (int k = 0; k < n; ++k) {
    const size_t e = static_cast<size_t>(eq[k]);
    t1_res[k] = -r[static_cast<size_t>(k)] + (e < m_numberStates ? t1_der_x[e] : t1_x[e]);
  }
}

void FMILoader::T1_res_initial(double* res, double* t1_res, double* der_x, double* t1_der_x, double* x,
                               double* t1_x, double* p, double* t1_p, int* condit, int* lock, int* prev, int& n_x,
                               int& n_p, int& n_c)
{
  // Initialization mode is entered only from a reset instance.
  resetAndEnterInitializationMode(m_startTime);
  checked(fmi2_import_set_real(m_fmu.get(), m_inputVrs, m_numberInputs, p), "fmi2_import_set_real");
  checked(fmi2_import_get_real(m_fmu.get(), m_statesAndOutputsVrs, m_numberModelVariables, x),
                "fmi2_import_get_real");
  exitInitializationMode();
  T1_res(res, t1_res, der_x, t1_der_x, x, t1_x, p, t1_p, condit, lock, prev, n_x, n_p, n_c);
}

void FMILoader::getDerivativeValues(size_t n, double* values)
{
  checked(fmi2_import_get_derivatives(m_fmu.get(), values, n), "fmi2_import_get_derivatives");
}

void FMILoader::Jsp_res(jsp* res, jsp* der_x, jsp* x, jsp* p, int*, int*, int*, int&, int&, int&)
{
  const size_t rows = m_numberStates + m_numberOutputVariables;
  for (size_t i = 0; i < rows; ++i) {
    res[i] = 0.0;
  }
  // res -= the input's p or the state's x that the dependency names
  auto subtractDependency = [&](jsp& r, size_t d) {
    fmi2_import_variable_t* v = fmi2_import_get_variable(m_allVariables.get(), d - 1);
    const bool input = fmi2_import_get_causality(v) == fmi2_causality_enu_input;
    const auto& positions = input ? m_inputByVr : m_stateByVr;
    const auto found = positions.find(fmi2_import_get_variable_vr(v));
    if (found != positions.end()) {
      r -= input ? p[found->second] : x[found->second];
    }
  };
  for (size_t k = 0; k < m_numberStates; ++k) {
    if (m_derivativeStart != nullptr) {
      for (size_t e = m_derivativeStart[k]; e < m_derivativeStart[k + 1]; ++e) {
        subtractDependency(res[k], m_derivativeDeps[e]);
      }
    } else {
      // Without dependency information a derivative depends on every state and input.
      for (size_t j = 0; j < m_numberStates; ++j) {
        res[k] -= x[j];
      }
      for (size_t j = 0; j < m_numberInputs; ++j) {
        res[k] -= p[j];
      }
    }
    res[k] += der_x[k];
  }
  for (size_t j = 0; j < m_numberOutputVariables; ++j) {
    jsp& r = res[m_numberStates + j];
    if (m_outputStart != nullptr) {
      const size_t o = m_outputPositions[j];
      for (size_t e = m_outputStart[o]; e < m_outputStart[o + 1]; ++e) {
        subtractDependency(r, m_outputDeps[e]);
      }
      r += x[m_numberStates + j]; // every output has dependencies (checkOutputStructure)
    }
  }
}

void FMILoader::T2_a1_res(int, double*, double*, double*, double*, double*, double*, double*, double*, double*,
                          double*, double*, double*, double*, double*, double*, double*, int*, int*, int*, int&,
                          int&, int&)
{
  throw std::runtime_error("Hessian is not implemented yet for fmu.");
}
