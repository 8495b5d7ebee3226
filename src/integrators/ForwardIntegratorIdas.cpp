#include "integrators/ForwardIntegratorIdas.hpp"

#include <typeinfo>

#include <idas/idas.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/CSparse.hpp"
#include "foundation/CsCscMatrix.hpp"
#include "foundation/RunInterrupt.hpp"
#include "integrators/ConsistentDerivatives.hpp"
#include "integrators/DaeInitialization.hpp"
#include "model/GenericEso.hpp"
#include "stage_metadata/IntegratorMetaData.hpp"

namespace {

// Why a call of IDAS failed, by the name of its return flag.
std::string idasFailure(const char* call, int flag)
{
  char* name = IDAGetReturnFlagName(flag);
  std::string text = std::string("IDAS: ") + call + " returned " + (name != nullptr ? name : "an unknown flag") + " (" +
                     std::to_string(flag) + ").\n";
  std::free(name);
  return text;
}

// The first exception a callback caught during the solveStep running on this thread.
thread_local std::exception_ptr pendingCallbackError;

// Runs a callback body; an exception is kept for solveStep and reported to IDAS as an
// unrecoverable failure.
template <typename Body>
int guarded(Body&& body) noexcept
{
  try {
    return body();
  } catch (...) {
    if (!pendingCallbackError) {
      pendingCallbackError = std::current_exception();
    }
    return -1;
  }
}

// A solveStep's slot for callback exceptions: empty while it runs, the enclosing one's again
// afterwards (a model evaluation may itself run an IDAS integration).
class CallbackErrorScope
{
public:
  CallbackErrorScope() : m_outer(std::exchange(pendingCallbackError, nullptr)) {}
  ~CallbackErrorScope() { pendingCallbackError = std::move(m_outer); }
  CallbackErrorScope(CallbackErrorScope const&) = delete;
  CallbackErrorScope& operator=(CallbackErrorScope const&) = delete;

  // Raises the exception a callback caught, if any.
  static void rethrow()
  {
    if (pendingCallbackError) {
      std::rethrow_exception(std::exchange(pendingCallbackError, nullptr));
    }
  }

private:
  std::exception_ptr m_outer;
};

// The metadata of the user data. The pointer it is read through (the integrator's, during a
// step) outlives the callback, so no copy is taken: that would cost two atomic operations per
// call.
IntegratorMetaData& metaDataOf(void* userData)
{
  return **static_cast<std::shared_ptr<IntegratorMetaData>*>(userData);
}

struct StepSparsePattern;

// The mass matrix of the step running on this thread, the user data it belongs to and, for a step
// with the sparse solver, the pattern of its Newton systems. The stage's matrix is rebuilt only
// between steps (at a stage start or a switch of the model), so the callbacks of a step read it
// here instead of copying the metadata's pointer on every call.
struct StepMassMatrix
{
  void const* userData = nullptr;
  cs_sparse const* matrix = nullptr;
  StepSparsePattern* sparsePattern = nullptr;
};

thread_local StepMassMatrix stepMassMatrix;

// Publishes the metadata's mass matrix (and the sparse pattern, null for a dense step) for the
// callbacks of one step; the enclosing step's (a model evaluation may run an integration of its
// own) is restored afterwards.
class StepMassMatrixScope
{
public:
  StepMassMatrixScope(void const* userData, std::shared_ptr<CsCscMatrix> matrix, StepSparsePattern* sparsePattern)
      : m_outer(stepMassMatrix), m_matrix(std::move(matrix))
  {
    stepMassMatrix = {userData, m_matrix ? m_matrix->get_matrix_ptr() : nullptr, sparsePattern};
  }
  ~StepMassMatrixScope() { stepMassMatrix = m_outer; }
  StepMassMatrixScope(StepMassMatrixScope const&) = delete;
  StepMassMatrixScope& operator=(StepMassMatrixScope const&) = delete;

private:
  StepMassMatrix m_outer;
  std::shared_ptr<CsCscMatrix> m_matrix; // kept alive while the step runs
};

// M of a callback: the running step's, or the metadata's (held in `held`) for a call made
// outside a step.
cs_sparse const* massMatrixOf(void* userData, IntegratorMetaData& md, std::shared_ptr<CsCscMatrix>& held)
{
  if (stepMassMatrix.matrix != nullptr && stepMassMatrix.userData == userData) {
    return stepMassMatrix.matrix;
  }
  held = md.getMMatrix();
  return held->get_matrix_ptr();
}

// The pattern of cj M + d J in the sparse Newton systems of one step: compressed by columns, rows
// ascending within each, and the position in it of every stored entry of J and of M. Built at the
// step's first Jacobian (J's structure is fixed while a step runs), so that every later one only
// scatters values.
struct StepSparsePattern
{
  bool built = false;
  int columns = 0;
  int jacobianEntries = 0;
  int massEntries = 0;
  std::vector<sunindextype> columnStarts;
  std::vector<sunindextype> rows;
  std::vector<int> jacobianPositions;
  std::vector<int> massPositions;
};

int storedEntries(cs_sparse const* a) { return a->p[a->n]; }

void buildPattern(StepSparsePattern& s, cs_sparse const* jacobian, cs_sparse const* mass)
{
  const int n = jacobian->n;
  s.columns = n;
  s.jacobianEntries = storedEntries(jacobian);
  s.massEntries = storedEntries(mass);
  s.columnStarts.assign(static_cast<std::size_t>(n) + 1, 0);
  s.rows.clear();
  s.rows.reserve(static_cast<std::size_t>(s.jacobianEntries + s.massEntries));
  s.jacobianPositions.assign(static_cast<std::size_t>(s.jacobianEntries), 0);
  s.massPositions.assign(static_cast<std::size_t>(s.massEntries), 0);
  std::vector<int> slot(static_cast<std::size_t>(std::max(jacobian->m, 0)), -1); // a row's position, -1: none
  std::vector<int> column;
  for (int c = 0; c < n; ++c) {
    column.clear();
    for (cs_sparse const* a : {jacobian, mass}) {
      for (int k = a->p[c]; k < a->p[c + 1]; ++k) {
        if (slot[static_cast<std::size_t>(a->i[k])] < 0) {
          slot[static_cast<std::size_t>(a->i[k])] = 0;
          column.push_back(a->i[k]);
        }
      }
    }
    std::sort(column.begin(), column.end());
    for (int r : column) {
      slot[static_cast<std::size_t>(r)] = static_cast<int>(s.rows.size());
      s.rows.push_back(r);
    }
    for (int k = jacobian->p[c]; k < jacobian->p[c + 1]; ++k) {
      s.jacobianPositions[static_cast<std::size_t>(k)] = slot[static_cast<std::size_t>(jacobian->i[k])];
    }
    for (int k = mass->p[c]; k < mass->p[c + 1]; ++k) {
      s.massPositions[static_cast<std::size_t>(k)] = slot[static_cast<std::size_t>(mass->i[k])];
    }
    for (int r : column) {
      slot[static_cast<std::size_t>(r)] = -1;
    }
    s.columnStarts[static_cast<std::size_t>(c) + 1] = static_cast<sunindextype>(s.rows.size());
  }
  s.built = true;
}

// Whether the pattern was built for matrices of these sizes and entry counts.
bool patternFits(StepSparsePattern const& s, cs_sparse const* jacobian, cs_sparse const* mass)
{
  return s.built && s.columns == jacobian->n && s.jacobianEntries == storedEntries(jacobian) &&
         s.massEntries == storedEntries(mass);
}

// Jac = cj M + d J on the step's pattern (built first when it does not fit the matrices); -1 when
// Jac has not the pattern's columns or no room for its entries.
int assembleOnPattern(StepSparsePattern& pattern, cs_sparse const* jacobian, cs_sparse const* mass, double d,
                      double cj, SUNMatrix Jac)
{
  if (!patternFits(pattern, jacobian, mass)) {
    buildPattern(pattern, jacobian, mass);
  }
  const int entries = static_cast<int>(pattern.rows.size());
  if (pattern.columns != SUNSparseMatrix_Columns(Jac) || entries > SUNSparseMatrix_NNZ(Jac)) {
    return -1;
  }
  std::copy(pattern.columnStarts.begin(), pattern.columnStarts.end(), SUNSparseMatrix_IndexPointers(Jac));
  std::copy(pattern.rows.begin(), pattern.rows.end(), SUNSparseMatrix_IndexValues(Jac));
  double* values = SUNSparseMatrix_Data(Jac);
  std::fill_n(values, entries, 0.0);
  for (int k = 0; k < pattern.jacobianEntries; ++k) {
    values[pattern.jacobianPositions[static_cast<std::size_t>(k)]] += d * jacobian->x[k];
  }
  for (int k = 0; k < pattern.massEntries; ++k) {
    values[pattern.massPositions[static_cast<std::size_t>(k)]] += cj * mass->x[k];
  }
  return 0;
}

utils::WrappingArray<double> viewOf(N_Vector v)
{
  return utils::WrappingArray<double>(static_cast<unsigned>(N_VGetLength(v)), N_VGetArrayPointer(v));
}

unsigned sizeOf(long n)
{
  return n > 0 ? static_cast<unsigned>(n) : 0u;
}

// Work buffers of the callbacks, kept per thread so that the integration allocates nothing once
// they have grown. A callback that finds them taken (a nested integration) uses its own.
struct CallbackBuffers
{
  std::vector<double> first;
  std::vector<double> second;
  std::vector<int> indices;
  bool taken = false;
};

thread_local CallbackBuffers sharedBuffers;

class BufferLease
{
public:
  BufferLease() : m_borrowed(!sharedBuffers.taken), m_buffers(m_borrowed ? &sharedBuffers : &m_own)
  {
    sharedBuffers.taken = true;
  }
  ~BufferLease()
  {
    if (m_borrowed) {
      sharedBuffers.taken = false;
    }
  }
  BufferLease(BufferLease const&) = delete;
  BufferLease& operator=(BufferLease const&) = delete;
  CallbackBuffers& operator*() { return *m_buffers; }
  CallbackBuffers* operator->() { return m_buffers; }

private:
  CallbackBuffers m_own;
  bool m_borrowed;
  CallbackBuffers* m_buffers;
};

template <typename T>
void ensureSize(std::vector<T>& buffer, std::size_t size)
{
  if (buffer.size() < size) {
    buffer.resize(size);
  }
}

// rr += M yp, M compressed by columns.
void addMassTimes(cs_sparse const* mass, double const* yp, double* rr)
{
  for (int c = 0; c < mass->n; ++c) {
    const double v = yp[c];
    for (int k = mass->p[c]; k < mass->p[c + 1]; ++k) {
      rr[mass->i[k]] += mass->x[k] * v;
    }
  }
}

// Everything one step call creates, released on every path.
struct StepObjects
{
  explicit StepObjects(void*& memory) : memory(memory) {}
  ~StepObjects()
  {
    if (id) {
      N_VDestroy(id);
    }
    if (y) {
      N_VDestroy(y);
    }
    if (yp) {
      N_VDestroy(yp);
    }
    if (yS) {
      N_VDestroyVectorArray(yS, numSensitivities);
    }
    if (ypS) {
      N_VDestroyVectorArray(ypS, numSensitivities);
    }
    IDAFree(&memory);
    if (linearSolver) {
      SUNLinSolFree(linearSolver);
    }
    if (matrix) {
      SUNMatDestroy(matrix);
    }
  }
  StepObjects(StepObjects const&) = delete;
  StepObjects& operator=(StepObjects const&) = delete;

  void*& memory;
  N_Vector y = nullptr;
  N_Vector yp = nullptr;
  N_Vector id = nullptr;
  N_Vector* yS = nullptr;
  N_Vector* ypS = nullptr;
  int numSensitivities = 0;
  SUNMatrix matrix = nullptr;
  SUNLinearSolver linearSolver = nullptr;
};

template <typename T>
T* created(T* object)
{
  if (object == nullptr) {
    throw std::bad_alloc();
  }
  return object;
}

// IDASolve up to endTime from the state in objects; a stop at the stop time counts as success. With
// a model to tell of its steps, step by step up to endTime, never past it, telling it of every step;
// the step limit then holds for the whole interval, as in one call of the normal mode.
int solveUpTo(double endTime, IntegratorMetaData* toldOfSteps, long maxNumSteps, StepObjects& objects,
              sunrealtype& reached)
{
  int solved = IDA_SUCCESS;
  if (toldOfSteps != nullptr) {
    IDASetStopTime(objects.memory, endTime);
    long steps = 0;
    do {
      solved = ++steps > maxNumSteps
                   ? IDA_TOO_MUCH_WORK
                   : IDASolve(objects.memory, endTime, &reached, objects.y, objects.yp, IDA_ONE_STEP);
      CallbackErrorScope::rethrow();
      if (solved == IDA_SUCCESS || solved == IDA_TSTOP_RETURN) {
        toldOfSteps->completedIntegratorStep(reached, viewOf(objects.y));
      }
    } while (solved == IDA_SUCCESS);
  } else {
    solved = IDASolve(objects.memory, endTime, &reached, objects.y, objects.yp, IDA_NORMAL);
    CallbackErrorScope::rethrow();
  }
  return solved == IDA_TSTOP_RETURN ? IDA_SUCCESS : solved;
}

struct SparseRelease
{
  void operator()(cs_sparse* matrix) const { cs_spfree(matrix); }
};

} // namespace

template <>
ForwardIntegratorIdas::LinearSolver& utils::ForcedChoiceScope<ForwardIntegratorIdas::LinearSolver>::slot()
{
  thread_local ForwardIntegratorIdas::LinearSolver kind = ForwardIntegratorIdas::LinearSolver::Automatic;
  return kind;
}

ForwardIntegratorIdas::LinearSolver ForwardIntegratorIdas::linearSolverFor(int n)
{
  if (const LinearSolver forced = LinearSolverScope::forced(); forced != LinearSolver::Automatic) {
    return forced;
  }
  return n <= denseSizeLimit ? LinearSolver::Dense : LinearSolver::Klu;
}

ForwardIntegratorIdas::ForwardIntegratorIdas(std::shared_ptr<IntegratorMetaData> metaData, bool sensitivities,
                                             std::shared_ptr<DaeInitialization> daeInitialization,
                                             IdasOptions options)
    : integratorMetaData(std::move(metaData)),
      daeInitialization(std::move(daeInitialization)),
      options(options),
      computeSensitivities(sensitivities)
{
  if (createSundialsContext(&sunContext) != 0) {
    throw std::runtime_error("Failed to create SUNDIALS context");
  }
}

ForwardIntegratorIdas::ForwardIntegratorIdas(std::shared_ptr<IntegratorMetaData> metaData,
                                             std::shared_ptr<DaeInitialization> daeInitialization)
    : ForwardIntegratorIdas(std::move(metaData), false, std::move(daeInitialization), IdasOptions())
{
}

ForwardIntegratorIdas::~ForwardIntegratorIdas()
{
  SUNContext_Free(&sunContext);
}

GenericIntegrator::ResultFlag ForwardIntegratorIdas::solveInterval()
{
  return GenericIntegratorForward::solveInterval();
}

std::shared_ptr<GenericIntegratorForward> ForwardIntegratorIdas::makeNodeIntegrator(
    std::shared_ptr<IntegratorMetaData> metaData)
{
  if (typeid(*this) != typeid(ForwardIntegratorIdas)) {
    return nullptr;
  }
  return std::make_shared<ForwardIntegratorIdas>(std::move(metaData), computeSensitivities, daeInitialization, options);
}

void ForwardIntegratorIdas::beginNodeSweep() { sweepLinearSolver = LinearSolverScope::forced(); }

GenericIntegrator::ResultFlag ForwardIntegratorIdas::solveNode(unsigned stage, unsigned numStages)
{
  const LinearSolverScope scope(sweepLinearSolver);
  return GenericIntegratorForward::solveNode(stage, numStages);
}

std::shared_ptr<IntegratorMetaData> ForwardIntegratorIdas::getIntegratorMDPtr() const { return integratorMetaData; }

std::shared_ptr<DaeInitialization> ForwardIntegratorIdas::getDaeInitializationPtr() const
{
  return daeInitialization;
}

bool ForwardIntegratorIdas::stepsFillSensitivities() const { return computeSensitivities; }

bool ForwardIntegratorIdas::integratesSensitivities() const
{
  return computeSensitivities && integratorMetaData->getNumCurrentSensitivityParameters() > 0;
}

void ForwardIntegratorIdas::initialize(N_Vector& y, N_Vector& yp, N_Vector*& yS, N_Vector*& ypS)
{
  const std::shared_ptr<GenericEso> eso = integratorMetaData->getGenericEso();
  const int n = eso->getNumStates();
  const unsigned np = integratorMetaData->getNumCurrentSensitivityParameters();
  yS = nullptr;
  ypS = nullptr;
  y = created(N_VNew_Serial(n, sunContext));
  yp = created(N_VNew_Serial(n, sunContext));
  N_VConst(0.0, yp);
  const bool sensitivities = integratesSensitivities();
  if (sensitivities) {
    yS = created(N_VCloneVectorArray(static_cast<int>(np), y));
    ypS = created(N_VCloneVectorArray(static_cast<int>(np), y));
  }

  utils::Array<double> scratch(sensitivities ? sizeOf(n) * np : 0u, 0.0);
  utils::WrappingArray<double> states = viewOf(y);
  integratorMetaData->evaluateInitialValues(states, scratch);
  if (sensitivities) {
    for (unsigned j = 0; j < np; ++j) {
      std::copy_n(scratch.data + static_cast<std::size_t>(j) * sizeOf(n), sizeOf(n), N_VGetArrayPointer(yS[j]));
      N_VConst(0.0, ypS[j]);
    }
  }
}

void ForwardIntegratorIdas::startConsistently(double t, N_Vector y, N_Vector yp, N_Vector* yS, N_Vector* ypS)
{
  using namespace ConsistentDerivatives;
  const std::shared_ptr<GenericEso> eso = integratorMetaData->getGenericEso();
  const int n = eso->getNumStates();
  const DaeStructure dae = daeStructureOf(*eso);
  integratorMetaData->setStepCurrentTime(t);
  std::vector<double> rhs(static_cast<std::size_t>(std::max(n, 1)));
  {
    const utils::WrappingArray<double> states = viewOf(y);
    utils::WrappingArray<double> residuals(sizeOf(n), rhs.data());
    integratorMetaData->calculateRhsStates(states, residuals);
  }
  solveDifferentialDerivatives(*integratorMetaData, dae, rhs.data(), N_VGetArrayPointer(yp), n, 1);
  if (yS == nullptr || ypS == nullptr) {
    return;
  }
  const int np = static_cast<int>(integratorMetaData->getNumCurrentSensitivityParameters());
  std::vector<double> S(sizeOf(n) * sizeOf(np));
  for (int j = 0; j < np; ++j) {
    std::copy_n(N_VGetArrayPointer(yS[j]), sizeOf(n), S.data() + static_cast<std::size_t>(j) * sizeOf(n));
  }
  makeAlgebraicSensitivitiesConsistent(*integratorMetaData, dae, S.data(), n, np);
  std::vector<double> R(S.size());
  {
    const utils::WrappingArray<double> sens(static_cast<unsigned>(S.size()), S.data());
    utils::WrappingArray<double> out(static_cast<unsigned>(R.size()), R.data());
    integratorMetaData->calculateSensitivitiesForward1stOrder(sens, out);
  }
  std::vector<double> Sdot(S.size(), 0.0);
  solveDifferentialDerivatives(*integratorMetaData, dae, R.data(), Sdot.data(), n, np);
  for (int j = 0; j < np; ++j) {
    const std::size_t offset = static_cast<std::size_t>(j) * sizeOf(n);
    std::copy_n(S.data() + offset, sizeOf(n), N_VGetArrayPointer(yS[j]));
    std::copy_n(Sdot.data() + offset, sizeOf(n), N_VGetArrayPointer(ypS[j]));
  }
}

GenericIntegratorForward::SolveStepResult ForwardIntegratorIdas::solveStep(double& t, double endTime,
                                                                          utils::Array<double>& states,
                                                                          utils::Array<double>& sensitivities)
{
  CallbackErrorScope errors;
  StepObjects objects(idaMemory);
  idaMemory = IDACreate(sunContext);
  if (idaMemory == nullptr) {
    throw std::runtime_error("IDAS: IDACreate failed");
  }

  const std::shared_ptr<GenericEso> eso = integratorMetaData->getGenericEso();
  const int n = eso->getNumStates();
  const int np = static_cast<int>(integratorMetaData->getNumCurrentSensitivityParameters());
  const bool withSensitivities = integratesSensitivities();
  objects.numSensitivities = np;
  initialize(objects.y, objects.yp, objects.yS, objects.ypS);

  objects.id = created(N_VNew_Serial(n, sunContext));
  N_VConst(0.0, objects.id);
  const int nd = eso->getNumDifferentialVariables();
  std::vector<int> differential(static_cast<std::size_t>(std::max(nd, 1)), 0);
  eso->getDifferentialIndex(nd, differential.data());
  double* marker = N_VGetArrayPointer(objects.id);
  for (int k = 0; k < nd; ++k) {
    marker[differential[static_cast<std::size_t>(k)]] = 1.0;
  }

  startConsistently(t, objects.y, objects.yp, withSensitivities ? objects.yS : nullptr,
                    withSensitivities ? objects.ypS : nullptr);

  IDAInit(idaMemory, idas_res, t, objects.y, objects.yp);
  IDASStolerances(idaMemory, options.relativeTolerance, options.absoluteTolerance);
  IDASetUserData(idaMemory, &integratorMetaData);
  IDASetMaxNumSteps(idaMemory, options.maxNumSteps);
  IDASetId(idaMemory, objects.id);
  IDASetMaxNumStepsIC(idaMemory, options.maxNumStepsIC);

  const bool sparse = linearSolverFor(n) == LinearSolver::Klu;
  StepSparsePattern sparsePattern;
  if (sparse) {
    // Room for the entries of J and M; the pattern of their sum comes with the first Jacobian.
    const int massEntries = storedEntries(integratorMetaData->getMMatrix()->get_matrix_ptr());
    const int capacity = std::max(integratorMetaData->getNumStateNonZeroes() + massEntries, 1);
    objects.matrix = created(SUNSparseMatrix(n, n, capacity, CSC_MAT, sunContext));
    objects.linearSolver = created(SUNLinSol_KLU(objects.y, objects.matrix, sunContext));
    IDASetLinearSolver(idaMemory, objects.linearSolver, objects.matrix);
    IDASetJacFn(idaMemory, ida_sparse_jac);
  } else {
    objects.matrix = created(SUNDenseMatrix(n, n, sunContext));
    objects.linearSolver = created(SUNLinSol_Dense(objects.y, objects.matrix, sunContext));
    IDASetLinearSolver(idaMemory, objects.linearSolver, objects.matrix);
    IDASetJacFn(idaMemory, ida_dense_jac);
  }

  if (withSensitivities) {
    IDASensInit(idaMemory, np, options.sensitivityMethod, idas_resS, objects.yS, objects.ypS);
    // Only the staggered corrector has iterations of its own (IDAS refuses the limit otherwise).
    if (options.sensitivityMethod == IDA_STAGGERED) {
      IDASetSensMaxNonlinIters(idaMemory, options.sensMaxNonlinIters);
    }
    std::vector<sunrealtype> absoluteTolerances(static_cast<std::size_t>(np), options.absoluteTolerance);
    IDASensSStolerances(idaMemory, options.relativeTolerance, absoluteTolerances.data());
    IDASetSensErrCon(idaMemory, options.sensErrorControl ? SUNTRUE : SUNFALSE);
  }

  const StepMassMatrixScope massMatrix(&integratorMetaData, integratorMetaData->getMMatrix(),
                                       sparse ? &sparsePattern : nullptr);
  const int initialized = IDACalcIC(idaMemory, IDA_YA_YDP_INIT, endTime);
  CallbackErrorScope::rethrow();
  const auto logFailure = [this](const std::string& text) {
    if (m_logger) {
      m_logger->sendMessage(0, OutputChannel::ERROR, text);
    }
  };
  const int nc = eso->getNumConditions();
  const int rootsReady = nc > 0 ? IDARootInit(idaMemory, nc, ida_root) : IDA_SUCCESS;
  if (initialized != IDA_SUCCESS || rootsReady != IDA_SUCCESS) {
    logFailure(initialized != IDA_SUCCESS ? idasFailure("IDACalcIC", initialized)
                                          : idasFailure("IDARootInit", rootsReady));
    return STEP_FAILURE;
  }

  // IDAS steps beyond the time it is asked for, but never past the model's next time event.
  const double event = integratorMetaData->getNextTimeEvent();
  if (std::isfinite(event)) {
    IDASetStopTime(idaMemory, std::max(event, endTime));
  }
  sunrealtype reached = t;
  const int solved = solveUpTo(endTime, eso->needsCompletedIntegratorStep() ? integratorMetaData.get() : nullptr,
                               options.maxNumSteps, objects, reached);
  t = reached;
  std::copy_n(N_VGetArrayPointer(objects.y), std::min(sizeOf(n), states.size), states.data);
  if (withSensitivities) {
    sunrealtype sensitivityTime = 0.0;
    IDAGetSens(idaMemory, &sensitivityTime, objects.yS);
    for (int j = 0; j < np; ++j) {
      const std::size_t offset = static_cast<std::size_t>(j) * sizeOf(n);
      if (offset + sizeOf(n) <= sensitivities.size) {
        std::copy_n(N_VGetArrayPointer(objects.yS[j]), sizeOf(n), sensitivities.data + offset);
      }
    }
  }
  if (solved == IDA_SUCCESS) {
    return STEP_SUCCESS;
  }
  if (solved == IDA_ROOT_RETURN) {
    return STEP_ROOT_FOUND;
  }
  logFailure(idasFailure("IDASolve", solved));
  return STEP_FAILURE;
}

namespace {

// F = r(yy) + M yp with the mass-matrix product of the caller's choice.
template <typename AddMassTimes>
int residual(sunrealtype t, N_Vector yy, N_Vector yp, N_Vector rr, void* user_data, AddMassTimes addMassTimes)
{
  return guarded([&] {
    // IDAS takes its steps itself: a run that is to stop stops at its next residual evaluation.
    utils::pollInterrupt();
    IntegratorMetaData* md = &metaDataOf(user_data);
    md->setStepCurrentTime(t);
    const utils::WrappingArray<double> states = viewOf(yy);
    utils::WrappingArray<double> residuals = viewOf(rr);
    md->calculateRhsStates(states, residuals);
    std::shared_ptr<CsCscMatrix> held;
    addMassTimes(massMatrixOf(user_data, *md, held), N_VGetArrayPointer(yp), N_VGetArrayPointer(rr));
    return 0;
  });
}

} // namespace

int idas_res(sunrealtype t, N_Vector yy, N_Vector yp, N_Vector rr, void* user_data)
{
  return residual(t, yy, yp, rr, user_data,
                  [](cs_sparse const* mass, double const* x, double* y) { cs_gaxpy(mass, x, y); });
}

int res(sunrealtype t, N_Vector yy, N_Vector yp, N_Vector rr, void* user_data)
{
  return residual(t, yy, yp, rr, user_data, addMassTimes);
}

int idas_resS(int Ns, sunrealtype t, N_Vector, N_Vector, N_Vector, N_Vector* yyS, N_Vector* ypS, N_Vector* rrS,
              void* user_data, N_Vector, N_Vector, N_Vector)
{
  return guarded([&] {
    IntegratorMetaData* md = &metaDataOf(user_data);
    md->setStepCurrentTime(t);
    const unsigned n = sizeOf(md->getGenericEso()->getNumStates());
    const unsigned np = md->getNumCurrentSensitivityParameters();
    if (Ns != static_cast<int>(np)) {
      throw std::invalid_argument("IDAS: the number of sensitivity vectors differs from the stage's parameters");
    }
    const std::size_t size = static_cast<std::size_t>(n) * np;
    BufferLease buffers;
    ensureSize(buffers->first, std::max<std::size_t>(size, 1));
    ensureSize(buffers->second, std::max<std::size_t>(size, 1));
    for (unsigned j = 0; j < np; ++j) {
      std::copy_n(N_VGetArrayPointer(yyS[j]), n, buffers->first.data() + static_cast<std::size_t>(j) * n);
    }
    const utils::WrappingArray<double> S(static_cast<unsigned>(size), buffers->first.data());
    utils::WrappingArray<double> rS(static_cast<unsigned>(size), buffers->second.data());
    md->calculateSensitivitiesForward1stOrder(S, rS);
    std::shared_ptr<CsCscMatrix> held;
    cs_sparse const* mass = massMatrixOf(user_data, *md, held);
    for (unsigned j = 0; j < np; ++j) {
      double* out = N_VGetArrayPointer(rrS[j]);
      std::copy_n(rS.data + static_cast<std::size_t>(j) * n, n, out);
      cs_gaxpy(mass, N_VGetArrayPointer(ypS[j]), out);
    }
    return 0;
  });
}

int ida_root(sunrealtype t, N_Vector yy, N_Vector yp, sunrealtype* gout, void* user_data)
{
  return guarded([&] {
    IntegratorMetaData* md = &metaDataOf(user_data);
    md->setStepCurrentTime(t);
    const std::shared_ptr<GenericEso> eso = md->getGenericEso();
    const int nc = eso->getNumConditions();
    const int n = eso->getNumStates();
    const int nd = eso->getNumDifferentialVariables();
    eso->setStateValues(n, N_VGetArrayPointer(yy));
    // The derivatives of the differential variables, wherever they sit among the states.
    BufferLease buffers;
    ensureSize(buffers->indices, static_cast<std::size_t>(std::max(nd, 1)));
    ensureSize(buffers->first, static_cast<std::size_t>(std::max(nd, 1)));
    eso->getDifferentialIndex(nd, buffers->indices.data());
    const double* derivatives = N_VGetArrayPointer(yp);
    for (int k = 0; k < nd; ++k) {
      buffers->first[static_cast<std::size_t>(k)] = derivatives[buffers->indices[static_cast<std::size_t>(k)]];
    }
    eso->setDerivativeValues(nd, buffers->first.data());
    return eso->getConditionResiduals(nc, gout) != 0 ? 1 : 0;
  });
}

int ida_dense_jac(sunrealtype t, sunrealtype cj, N_Vector, N_Vector, N_Vector, SUNMatrix Jac, void* user_data,
                  N_Vector, N_Vector, N_Vector)
{
  return guarded([&] {
    IntegratorMetaData* md = &metaDataOf(user_data);
    md->setStepCurrentTime(t);
    const int rows = md->getGenericEso()->getNumEquations();
    if (SUNDenseMatrix_Rows(Jac) != rows) {
      throw std::invalid_argument("IDAS: the Jacobian matrix does not have one row per equation");
    }
    SUNMatZero(Jac);
    std::shared_ptr<CsCscMatrix> held;
    cs_sparse const* mass = massMatrixOf(user_data, *md, held);
    for (int c = 0; c < mass->n; ++c) {
      double* column = SUNDenseMatrix_Column(Jac, c);
      for (int k = mass->p[c]; k < mass->p[c + 1]; ++k) {
        column[mass->i[k]] += cj * mass->x[k];
      }
    }
    cs_sparse const* jacobian = md->getJacobianFstates()->get_matrix_ptr();
    const double d = md->getIntegrationGridDuration();
    for (int c = 0; c < jacobian->n; ++c) {
      double* column = SUNDenseMatrix_Column(Jac, c);
      for (int k = jacobian->p[c]; k < jacobian->p[c + 1]; ++k) {
        column[jacobian->i[k]] += d * jacobian->x[k];
      }
    }
    return 0;
  });
}

int ida_sparse_jac(sunrealtype t, sunrealtype cj, N_Vector, N_Vector, N_Vector, SUNMatrix Jac, void* user_data,
                   N_Vector, N_Vector, N_Vector)
{
  return guarded([&] {
    IntegratorMetaData* md = &metaDataOf(user_data);
    md->setStepCurrentTime(t);
    const double d = md->getIntegrationGridDuration();
    if (SUNMatGetID(Jac) != SUNMATRIX_SPARSE || SUNSparseMatrix_SparseType(Jac) != CSC_MAT) {
      return -1;
    }
    std::shared_ptr<CsCscMatrix> held;
    cs_sparse const* mass = massMatrixOf(user_data, *md, held);
    cs_sparse const* jacobian = md->getJacobianFstates()->get_matrix_ptr();
    StepSparsePattern* pattern = stepMassMatrix.userData == user_data ? stepMassMatrix.sparsePattern : nullptr;
    if (pattern != nullptr && jacobian->n == mass->n && jacobian->m == mass->m) {
      return assembleOnPattern(*pattern, jacobian, mass, d, cj, Jac);
    }
    SUNMatZero(Jac);
    std::unique_ptr<cs_sparse, SparseRelease> sum(cs_add(jacobian, mass, d, cj));
    if (!sum) {
      throw std::bad_alloc();
    }
    const int columns = sum->n;
    const int entries = sum->p[columns];
    if (columns != SUNSparseMatrix_Columns(Jac) || entries > SUNSparseMatrix_NNZ(Jac)) {
      return -1;
    }
    std::copy_n(sum->x, entries, SUNSparseMatrix_Data(Jac));
    std::copy_n(sum->i, entries, SUNSparseMatrix_IndexValues(Jac));
    std::copy_n(sum->p, columns + 1, SUNSparseMatrix_IndexPointers(Jac));
    return 0;
  });
}
