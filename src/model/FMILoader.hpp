#pragma once

#include "fmilib.h"
#include "model/FmuExtraction.hpp"
#include "model/SingleInstanceFmus.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

class jsp;

// Binds one FMI 2.0 model-exchange FMU (an unpacked directory or a ".fmu" archive) and presents it
// in the shape of a compiled model's function set. Model variables are the continuous states
// followed by the outputs, parameters are the inputs; one differential equation per state
// derivative (F = der_x - f) and one algebraic equation per output (F = x - y).
// An output that is also a state (the same value reference) is the state: it is listed once,
// among the states. Inputs, outputs and states must be continuous Reals.
// Construction failures are std::runtime_error (std::invalid_argument for a reserved output name);
// every FMI object acquired before a failing step is released again. Content that is refused as
// hostile or malformed (links, limits, a binary outside the FMU, a missing FMI function, a
// description that breaks the standard) is reported with texts of its own, so that the model
// creation retries only the load failures that may pass.
//
// The FMU is driven through the FMI 2.0 model-exchange states: after initialization the event
// iteration is completed and the FMU evaluates in Continuous-Time Mode, where every evaluation
// first sets the time (setTime), the inputs (fmi2SetReal) and the continuous states
// (fmi2SetContinuousStates). An evaluation at a time before the experiment's start or before the
// last completed integrator step (a reverse sweep's) first resets the FMU and initializes it
// again at that time, as FMI 2.0 allows. A call answered with error leaves the FMU in its error state, where
// evaluations are refused until the reset sequence; after fatal nothing is called any more.
//
// An archive is unpacked into a folder beside it named after its content hash; the folder's marker
// holds the hash text and the SHA-256 digest of the archive's bytes, and a folder is reused only
// while it holds the marker of the archive's present bytes. A construction that fails after it
// unpacked the folder removes it again.
class FMILoader
{
public:
  // With an extractionMarker (that of a model made before): fmuPath is the folder that model was
  // unpacked into, which must still hold that marker, or its archive, which must still hold the
  // same bytes.
  FMILoader(std::string fmuPath, double relativeTolerance, const std::string& extractionMarker = std::string());
  ~FMILoader();
  FMILoader(const FMILoader&) = delete;
  FMILoader& operator=(const FMILoader&) = delete;

  // 16 lower-case hex digits of the content hash of the archive's bytes, "_", its size in bytes.
  // The file is read in pieces of 1 MiB and never held whole.
  static std::string computeFmuContentHash(const std::string& path);
  // std::hash of a string of the given length (the GNU library's 64-bit _Hash_bytes with its seed),
  // fed with the string's bytes piece by piece.
  class StreamedStringHash
  {
  public:
    explicit StreamedStringHash(std::uint64_t length);
    void add(const char* bytes, size_t n);
    std::uint64_t value() const;

  private:
    static constexpr std::uint64_t kMultiplier = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
    static constexpr std::uint64_t kSeed = 0xc70f6907;
    static std::uint64_t mixed(std::uint64_t v);
    void addWord(std::uint64_t word);
    std::uint64_t m_hash;
    char m_carry[8] = {};
    size_t m_carried = 0;
  };

  // Counts and names
  int Get_num_vars() const;
  int Get_num_eqns() const;
  int Get_num_pars() const;
  int Get_num_cond() const;
  int getNumberContinousStates() const;
  int getNumberOutputVariables() const;
  int getNumberDifferentialEquations() const;
  int getNumberAlgebraicEquations() const;
  int getNumberDifferentialNonZeros() const;
  int getNumberInitialNonZeroes() const;
  int getNumberNonZeros() const;
  size_t getNumberAllVariables(size_t& n) const;
  size_t getNumberInputs(size_t& n) const;
  size_t getNumberInitialUnkowns(size_t& n) const;
  void GetVarNames(std::vector<std::string>* names) const;
  void GetParNames(std::vector<std::string>* names) const;
  void GetAllVarNames(std::vector<std::string>* names) const;
  void getInitialDependencies(std::vector<size_t>& v) const;
  void getStartIndexInitial(std::vector<size_t>& v) const;
  fmi2_import_variable_list_t* get_variableList() const;
  const fmi2_value_reference_t* getAllVariableReferenceList() const;
  void Init(double* x, double* p, int& n_x, int& n_p, int& n_c);
  static int VarTypeFilterInput(fmi2_import_variable_t* variable, void* data);
  int getLastStatus() const { return m_lastStatus; }
  // The FMU's state in the FMI 2.0 model-exchange state machine, as far as the loader drove it.
  enum class FmuState { Instantiated, Initialization, Event, ContinuousTime, Error, Fatal };
  FmuState getFmuState() const { return m_fmuState; }
  // The time handed to the FMU by the next evaluation (the experiment's start time after
  // construction, 0, and after a reset).
  void setTime(double t) { m_time = t; }
  double getTime() const { return m_time; }
  const std::string& getUnpackedDirectory() const { return m_unpackedDir; }
  // The resolved path of the archive or folder the FMU was loaded from.
  const std::string& getFmuPath() const { return m_fmuPath; }
  // The marker of the folder an archive was unpacked into (empty for an FMU given as a folder).
  const std::string& getExtractionMarker() const { return m_marker; }
  // Whether the FMU can be instantiated only once per process (its instance is then this loader's).
  bool onlyOncePerProcess() const { return static_cast<bool>(m_soleInstance); }
  double getRelativeTolerance() const { return m_relativeTolerance; }

  // Index lookups (index is 1-based as in the model structure; pos is size_t(-1) when not found)
  void getEsoIndexFromFMUIndex(size_t& pos, size_t index);
  void getEsoIndexFromInitialFMUIndex(size_t& pos, size_t index);
  void getEsoVarIndex(size_t& pos, fmi2_import_variable_t* variable);
  void getEsoEquationIndexFromFMUIndex(size_t& pos, size_t index);
  void getEsoEquationIndexFromInitialFMUIndex(size_t& pos, size_t index);
  bool IndexVariableIsContinuousState(size_t index);
  bool IndexVariableIsDerivative(size_t index);

  // FMI operations
  void checkFmiStatus(fmi2_status_t status, const std::string& functionName);
  // Resets the FMU and sets up its experiment from startTime on.
  void resetAndEnterInitializationMode(double startTime = 0.0);
  // Leaves initialization mode, completes the event iteration and enters Continuous-Time Mode.
  void exitInitializationMode();
  void initializeFromModelDefaults();
  // Restarts the FMU at the given states and inputs for an integration from startTime on.
  void resetForNewIntegration(const double* states, const double* parameters, double startTime = 0.0);
  // The time of the next event that the FMU announced in its last event iteration
  // (nextEventTimeDefined), or +infinity when it announced none.
  double getNextTimeEvent() const { return m_nextEventTime; }
  // Whether the FMU asks to be told of every completed integrator step.
  bool completedIntegratorStepNeeded() const;
  // Tells the FMU that an integrator step ended at the current time with states x and inputs p.
  // Its requests for Event Mode or for the end of the simulation are errors: events are not
  // handled, so the integration stops.
  void completedIntegratorStep(const double* x, const double* p);

  // Evaluations (condition arrays are never read)
  void Res(double* res, double* der_x, double* x, double* p, int* condit, int* lock, int* prev, int& n_x,
           int& n_p, int& n_c);
  void ResDifferential(double* res, double* der_x, double* x, double* p, int* condit, int* lock, int* prev,
                       int& n_x, int& n_p, int& n_c);
  void ResAlgebraic(double* res, double* der_x, double* x, double* p, int* condit, int* lock, int* prev,
                    int& n_x, int& n_p, int& n_c);
  void getDerivativeVariables(double* f, double* x, double* p, int* condit, int* lock, int* prev, int& n_d,
                              int& n_p, int& n_c);
  void getAlgebraicVariables(double* y, double* x, double* p, int* condit, int* lock, int* prev, int& n_x,
                             int& n_p, int& n_y, int& n_c);
  void Res_block(double* res, double* der_x, double* x, double* p, int* condit, int* lock, int* prev, int& n_x,
                 int& n_p, int& n_c, int& n, int* eq);
  void Res_cond(double* res, double* der_x, double* x, double* p, int& n_x, int& n_p, int& n_c);
  void Eval_cond(int* condit, double* der_x, double* x, double* p, int& n_x, int& n_p, int& n_c);
  void getCombinedDirectionalDerivative(const fmi2_value_reference_t* unknowns, size_t n_z, const double* dx,
                                        const double* dp, double* dz);
  void T1_res(double* res, double* t1_res, double* der_x, double* t1_der_x, double* x, double* t1_x, double* p,
              double* t1_p, int* condit, int* lock, int* prev, int& n_x, int& n_p, int& n_c);
  void T1_res_block(double* res, double* t1_res, double* der_x, double* t1_der_x, double* x, double* t1_x,
                    double* p, double* t1_p, int* condit, int* lock, int* prev, int& n_x, int& n_p, int& n_c,
                    int& n, int* eq);
  void T1_res_without_res(double* t1_res, double* der_x, double* t1_der_x, double* x, double* t1_x, double* p,
                          double* t1_p, int* condit, int* lock, int* prev, int& n_x, int& n_p, int& n_c);
  void T1_res_block_without_res(double* t1_res, double* der_x, double* t1_der_x, double* x, double* t1_x,
                                double* p, double* t1_p, int* condit, int* lock, int* prev, int& n_x, int& n_p,
                                int& n_c, int& n, int* eq);
  void T1_res_initial(double* res, double* t1_res, double* der_x, double* t1_der_x, double* x, double* t1_x,
                      double* p, double* t1_p, int* condit, int* lock, int* prev, int& n_x, int& n_p, int& n_c);
  void getDerivativeValues(size_t n, double* values);
  // The state derivatives and outputs that the last evaluation read from the FMU and that are not
  // finite, each with its value and the FMI function that gave it ("der(s1) = nan
  // (fmi2GetDerivatives), y = inf (fmi2GetReal)"); empty when there are none.
  std::string notFiniteValues() const;
  // The residuals' dependency sets from the model structure's dependencies; without dependency
  // information for the derivatives each derivative depends on every state and input.
  void Jsp_res(jsp* res, jsp* der_x, jsp* x, jsp* p, int* condit, int* lock, int* prev, int& n_x, int& n_p,
               int& n_c);
  void T2_a1_res(int mode, double* res, double* t2_res, double* a1_res, double* t2_a1_res, double* der_x,
                 double* t2_der_x, double* a1_der_x, double* t2_a1_der_x, double* x, double* t2_x, double* a1_x,
                 double* t2_a1_x, double* p, double* t2_p, double* a1_p, double* t2_a1_p, int* condit, int* lock,
                 int* prev, int& n_x, int& n_p, int& n_c);

private:
  struct ContextDeleter { void operator()(fmi_import_context_t* c) const; };
  struct ImportDeleter { void operator()(fmi2_import_t* f) const; };
  struct ListDeleter { void operator()(fmi2_import_variable_list_t* l) const; };
  using ListPtr = std::unique_ptr<fmi2_import_variable_list_t, ListDeleter>;
  // Unloads the FMU's shared library, resp. frees its instance, when it goes.
  struct DllGuard { fmi2_import_t* fmu = nullptr; ~DllGuard(); };
  struct InstanceGuard { fmi2_import_t* fmu = nullptr; ~InstanceGuard(); };

  // The steps of the construction, in their order. Resolves the given path (absolute, lexically
  // normal) and tells an archive (true) from a folder.
  bool resolvePath(const std::string& given);
  void allocateImportContext();
  // The archive's ending, size and digest, and the folder it is unpacked into (reused while it
  // is complete); with a marker, the archive must be the one that marker was made from.
  void prepareArchive(const std::string& extractionMarker);
  // A folder given with the marker of a model made before must still hold that marker.
  void checkFolderMarker(const std::string& extractionMarker);
  // Parses the model description and checks the FMU's kind and its directional derivatives.
  void parseModelDescription();
  // Loads the binary, claims the instance of an FMU instantiable only once per process, and
  // instantiates the FMU.
  void loadAndInstantiate();
  // The variable lists and their checks, the names, and the default values of the initialized FMU.
  void readModel();
  // Unpacks the archive, whose bytes had the given identity when they were hashed.
  void unpackArchive(const std::string& extractionDir, const FmuExtraction::FileIdentity& archive);
  // Refuses an extraction folder that is a link or not a folder of the current user, and, with
  // walk, one that holds links or entries of other users.
  static void checkExtractionFolder(const std::string& dir, bool walk);
  // The error for a failed FMI Library step: its refusal of the FMU's content, if it refused it,
  // else the given text.
  std::runtime_error loadFailure(const char* text) const;
  void checkModelIdentifier() const;
  // Stores the status and the state it leaves the FMU in, then checks it.
  void checked(fmi2_status_t status, const char* functionName);
  // checked() of fmi2SetReal of n values; its failure names the FMI call too.
  void setReals(const fmi2_value_reference_t* vrs, size_t n, const double* values, const char* functionName,
                const char* call);
  // Throws unless the FMU is in state `required`, naming the function that was to be called.
  void requireState(FmuState required, const char* functionName) const;
  // Terminates the instance when its state allows it; after fatal (also of fmi2Terminate) it is
  // abandoned, not freed.
  void releaseInstance() noexcept;
  // fmi2Terminate; a status other than ok and warning leaves the FMU in its error state (fatal:
  // its fatal state) with a WARNING on standard error that names the call, the status and the FMU.
  void terminate() noexcept;
  void buildVariableLists();
  void checkOutputStructure();
  void checkVariableTypes() const;
  void buildNames();
  // Sets time, inputs and continuous states for the next evaluation, each only when it differs
  // from what the FMU holds (bit for bit).
  void setKnowns(const double* x, const double* p);
  // fmi2GetDerivatives of all state derivatives, fmi2GetReal of all outputs into their buffers.
  void readDerivatives();
  void readOutputs();
  // Tangent of all residuals at the knowns last set.
  void tangentAtKnowns(double* t1_res, const double* t1_der_x, const double* t1_x, const double* t1_p);
  long findByVr(fmi2_import_variable_list_t* list, size_t size, fmi2_value_reference_t vr) const;
  // Position in the list of the first variable with each value reference.
  static std::unordered_map<fmi2_value_reference_t, size_t> positionsByVr(fmi2_import_variable_list_t* list,
                                                                           size_t size);
  bool findEquationByVr(size_t& pos, fmi2_value_reference_t vr) const;
  [[noreturn]] void notFound(const std::string& text) const;

  int m_lastStatus = 0;
  FmuState m_fmuState = FmuState::Instantiated;
  double m_time = 0.0;
  double m_startTime = 0.0;    // of the experiment
  // The earliest time the FMU may be set to: the experiment's start, and after a completed
  // integrator step that step's time. An evaluation before it restarts the FMU there.
  double m_earliestTime = 0.0;
  double m_fmuTime = 0.0;      // the time the FMU holds
  bool m_fmuTimeKnown = false;
  double m_nextEventTime = std::numeric_limits<double>::infinity();
  // The inputs and continuous states last handed to the FMU in Continuous-Time Mode (valid while
  // known): a set call with the same values is left out, since the FMU keeps what it was given and
  // many FMUs evaluate their equations anew after any set call. Unknown after a reset and after a
  // set call that failed.
  std::vector<double> m_inputsSet;
  std::vector<double> m_statesSet;
  bool m_inputsKnown = false;
  bool m_statesKnown = false;
  std::string m_resolvedPath;
  std::string m_unpackedDir;
  std::string m_fmuPath;
  std::string m_marker;
  double m_relativeTolerance;
  jm_callbacks m_callbacks{};
  // Declared before the FMI objects: a failed construction releases them before the folder it
  // unpacked goes.
  FmuExtraction::UnpackedFolder m_unpackedHere;

  // Declared in acquisition order: members go in reverse, so the lists are freed first, then the
  // instance, the shared library, the import object and the context.
  std::unique_ptr<fmi_import_context_t, ContextDeleter> m_context;
  std::unique_ptr<fmi2_import_t, ImportDeleter> m_fmu;
  // Given back after the instance is freed.
  SingleInstanceFmus::Claim m_soleInstance;
  DllGuard m_dll;
  InstanceGuard m_instance;
  ListPtr m_statesAndInputs;
  ListPtr m_derivativesAndOutputs;
  ListPtr m_derivatives;
  ListPtr m_statesAndOutputs;
  ListPtr m_initialUnknowns;
  ListPtr m_states;
  ListPtr m_allVariables;
  ListPtr m_inputs;
  ListPtr m_outputs;       // the outputs that are no states: the model's algebraic variables
  ListPtr m_declaredOutputs; // the model structure's Outputs

  // Position in the model structure's Outputs of each of m_outputs (for the dependency arrays).
  std::vector<size_t> m_outputPositions;
  // Positions of the states and of the inputs by value reference: the model structure's
  // dependencies are matched to them in time independent of the model's size.
  std::unordered_map<fmi2_value_reference_t, size_t> m_stateByVr;
  std::unordered_map<fmi2_value_reference_t, size_t> m_inputByVr;

  size_t m_numberAllVariables = 0;
  size_t m_numberOutputVariables = 0;
  size_t m_numberInputs = 0;
  size_t m_numberStates = 0;
  size_t m_numberModelVariables = 0;
  size_t m_numberEventIndicators = 0;
  size_t m_numberInitialUnknowns = 0;
  const fmi2_value_reference_t* m_outputVrs = nullptr;
  const fmi2_value_reference_t* m_inputVrs = nullptr;
  const fmi2_value_reference_t* m_stateVrs = nullptr;
  const fmi2_value_reference_t* m_statesAndInputsVrs = nullptr;
  const fmi2_value_reference_t* m_derivativesAndOutputsVrs = nullptr;
  const fmi2_value_reference_t* m_statesAndOutputsVrs = nullptr;

  size_t* m_outputStart = nullptr;
  size_t* m_outputDeps = nullptr;
  char* m_outputKinds = nullptr;
  size_t* m_derivativeStart = nullptr;
  size_t* m_derivativeDeps = nullptr;
  char* m_derivativeKinds = nullptr;
  std::vector<size_t> m_initialStart;
  std::vector<size_t> m_initialDeps;

  std::vector<std::string> m_variableNames;
  std::vector<std::string> m_parameterNames;
  std::vector<double> m_x0;
  std::vector<double> m_p0;

  std::vector<double> m_derivativeBuffer;
  std::vector<double> m_outputBuffer;
  // Which values of the two buffers the last evaluation read (for notFiniteValues): the
  // evaluations are counted (setKnowns), and a read marks the buffer, or a block's equations, with
  // the count of its evaluation.
  std::uint64_t m_evaluation = 1;
  std::uint64_t m_derivativesRead = 0;
  std::uint64_t m_outputsRead = 0;
  std::vector<std::uint64_t> m_blockRead;
  std::vector<double> m_directionalBuffer;
  std::vector<double> m_seedBuffer;
};
