// Cost growth of Zolt and IDAS with the size of a sparse stiff DAE: the 1-D Brusselator with
// the two reaction rates as algebraic states (models/brusselator.cpp) on 10^3, 10^4 and 10^5
// states, integrated over 0 .. 10 at rtol = atol = 1e-5 .. 1e-8 by
//   Zolt   the project's Zolt integrator (stage metadata, Zolt DAE interface, extrapolation core)
//   ZoltS  the same with forward sensitivities to u_0(0) (initial value), A, B, alpha (controls
//          constant over the stage) and the stage duration
//   KLU    raw IDAS (C API) with the sparse KLU linear solver and the model's sparse Jacobian
//   KLUS   the same with forward sensitivities to the same parameters (staggered corrector, the
//          sensitivities outside the error test as in ZoltS; the sensitivity residual from the
//          model's Jacobian at the point IDAS hands over, evaluated once per point; the duration's
//          column is y'(t_end))
//   Ruvo   the project's IDAS integrator (KLU on the model's sparse Jacobian at these sizes)
//   RuvoS  the same with the sensitivities
// Every run is made in a child process, so that its peak resident memory is its own. The
// reference is raw IDAS with KLU at rtol = atol = 1e-11; sensitivity errors are measured
// against ZoltS at 1e-10.
//
// Arguments (optional): the one state count to run (default: all), one tolerance, and "states"
// to leave out the runs with sensitivities.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include <idas/idas.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include "BenchSupport.hpp"
#include "ChildProcess.hpp"
#include "RawIdas.hpp"
#include "foundation/Logger.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/ForwardIntegratorIdas.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "integrators/SundialsCompat.hpp"
#include "integrators/extrapolation/ZoltDaeInterface.hpp"
#include "integrators/extrapolation/ZoltStepDriver.hpp"
#include "model/KelmGenericEso.hpp"
#include "parameterization/Control.hpp"
#include "parameterization/ParameterizationGrid.hpp"

namespace {

// Shared by the stages, the raw IDAS stop time and the check on the time reached, so that every
// integrator is compared at the same point.
constexpr double endTime = 10.0;

// What one run hands back. A default-constructed value has ok = false and empty vectors, and main
// uses it as it stands for runs that are left out: mixedError then gives NAN, and the row
// collections skip it.
struct RunResult {
  bool ok = false;
  std::string message;
  Eigen::VectorXd y;
  // Columns one after another, as many values per column as there are states. Raw IDAS fills them
  // in the order u_0(0), A, B, alpha, duration, so 1000 states give 5000 values.
  Eigen::VectorXd sensitivities;
  long steps = -1;  // -1: not known to the caller
  long rejected = -1;
  long factorizations = -1;
  long fullFactorizations = -1;  // Zolt: the factorizations with pivoting among them
  long residuals = 0;
  long jacobians = 0;
  // CPU time around the integration. Loading the model and building the stage or the sparse matrix
  // are done before the clock starts.
  double seconds = 0.0;
  // Set by isolated() from the child process; the run functions themselves leave it at 0.
  double peakMegabytes = 0.0;
};

// The project's Zolt integrator with the counts of its extrapolation cores kept: the step
// routine is the base class's, with the core built here instead of in solveStepWithOptions.
class CountingZolt : public ForwardIntegratorZolt
{
public:
  using ForwardIntegratorZolt::ForwardIntegratorZolt;
  // Sums over all calls of solveStep, because each call builds a new core with its own counts.
  long steps = 0;
  long rejected = 0;
  long factorizations = 0;
  long fullFactorizations = 0;

  // Integrates from t to end with a driver built for this call. The choice of policy is a
  // compile-time one inside run(), so the flag withSensitivities picks between two instantiations
  // of the same code.
  SolveStepResult solveStep(double& t, double end, utils::Array<double>& states,
                            utils::Array<double>& sensitivities) override
  {
    // On a later step of the same solve the algebraic states are initialized again before
    // integrating, unless they have been marked as ready. The first step skips this.
    if (!firstStepOfSolve && !algebraicStatesReady) {
      daeInitialization->initializeAlgebraicVariables(integratorMetaData->getGenericEso());
    }
    // The mark holds for one step only, so it is cleared before the run, whether or not the run
    // succeeds.
    algebraicStatesReady = false;
    const int result = withSensitivities
                           ? run<ZoltSensitivityOptions>(t, end, states, sensitivities)
                           : run<ZoltOptions>(t, end, states, sensitivities);
    // A failure returns before firstStepOfSolve is cleared, so a repeated call is still treated as
    // the first step.
    if (result != 0) return STEP_FAILURE;
    firstStepOfSolve = false;
    return STEP_SUCCESS;
  }

private:
  template <typename Policy>
  int run(double& t, double end, utils::Array<double>& states, utils::Array<double>& sensitivities)
  {
    // The driver and its core end with this call, so the counts have to be read here. They are
    // added before the status is returned, which keeps the work of failed runs in the totals.
    Zolt::StepDriver<Policy, ZoltDaeInterface> driver(*daeInterface, options, t, end);
    const int status = driver.run(t, states, sensitivities);
    steps += driver.core.numAcceptedSteps;
    rejected += driver.core.numRejectedSteps;
    factorizations += driver.core.numFactorizations;
    fullFactorizations += driver.core.luSolver.fullFactorizations();
    return status;
  }
};

// A stage over the model for 0 .. endTime; with sensitivities, the three model parameters are
// controls constant over the stage and u_0(0) an initial-value parameter, all with
// sensitivities. (With controls on only some of the parameters, the model's values of their
// Jacobian columns are requested entry by entry, one sweep over the whole model per entry: that
// cost grows with the square of the size.)
std::shared_ptr<bench::EndStateStage> makeStage(std::string const& library, bool withSensitivities)
{
  // Each stage gets its own model instance, so its start values are the model's defaults and not
  // the end point of an earlier run.
  auto eso = std::make_shared<KelmGenericEso>(library);
  std::vector<Control> controls;
  std::vector<InitialValueParameter::Ptr> initialValues;
  if (withSensitivities) {
    const int n = eso->getNumStates();
    std::vector<double> p(static_cast<std::size_t>(eso->getNumParameters()));
    eso->getParameterValues(static_cast<int>(p.size()), p.data());
    // Reads the first three model parameters, so the model must have at least three. The model's
    // numbering puts parameters behind the states: with n = 1000 the controls get the indices
    // 1000, 1001 and 1002.
    for (int j = 0; j < 3; ++j) {
      auto grid = std::make_shared<ParameterizationGrid>(1u, PIECEWISE_CONSTANT);
      // The grid is in scaled time, 0 to 1, and the length of the stage is given separately as the
      // duration. One interval needs one value, the model's own default, so the controls do not
      // change the trajectory.
      grid->setDiscretizationGrid({0.0, 1.0});
      grid->setAllParameterizationValues({p[static_cast<std::size_t>(j)]});
      grid->setDurationValue(endTime);
      Control c;
      c.setEsoIndex(static_cast<unsigned>(n + j));
      c.setLowerBound(-100.0);
      c.setUpperBound(100.0);
      c.setControlGrid({grid});
      controls.push_back(c);
    }
    // The initial-value parameter takes the model's own start value of state 0. With any other
    // value the run with sensitivities would follow a different trajectory from the one without.
    std::vector<double> x(static_cast<std::size_t>(n));
    eso->getStateValues(n, x.data());
    auto q = std::make_shared<InitialValueParameter>();
    q->setEsoIndex(0);
    q->setParameterValue(x[0]);
    q->setWithSensitivity(true);
    initialValues.push_back(q);
  }
  auto duration = std::make_shared<DurationParameter>(endTime);
  duration->setWithSensitivity(false);
  return std::make_shared<bench::EndStateStage>(eso, controls, initialValues, duration,
                                               std::vector<double>{});
}

// Builds stage and integrator, times solve() alone and collects the end point from the stage, the
// step counts from CountingZolt and the evaluation counts from the logger.
RunResult runZolt(std::string const& library, double rtol, bool withSensitivities)
{
  // One logger goes to both the stage and the integrator, and the residual and Jacobian counts are
  // read from it after the solve.
  auto logger = std::make_shared<Logger>();
  auto stage = makeStage(library, withSensitivities);
  stage->setLogger(logger);
  ForwardIntegratorZolt::Options options;
  options.relativeTolerance = rtol;
  options.absoluteTolerance = rtol;
  // The strategy and the type of DAE interface are switched together with the flag given to the
  // constructor; the three have to agree on whether sensitivities are integrated.
  options.sensitivityStrategy = withSensitivities ? 1 : 0;
  options.daeInterfaceType = withSensitivities ? 1 : 0;
  CountingZolt zolt(stage, options, std::make_shared<NoDaeInitialization>(), withSensitivities, false);
  zolt.setLogger(logger);
  RunResult r;
  const double start = bench::cpuSeconds();
  r.ok = zolt.solve() == GenericIntegrator::SUCCESS;
  r.seconds = bench::cpuSeconds() - start;
  if (!r.ok) r.message = "the integrator failed";
  r.y = stage->last;
  r.sensitivities = stage->lastSensitivities;
  r.steps = zolt.steps;
  r.rejected = zolt.rejected;
  r.factorizations = zolt.factorizations;
  r.fullFactorizations = zolt.fullFactorizations;
  r.residuals = logger->getRhsCalls();
  r.jacobians = logger->getJacCalls();
  return r;
}

// Same stage and tolerances as runZolt, with the project's IDAS integrator in place of Zolt.
// Steps, rejections and factorizations are not read here, so they stay at -1 and show as "-" in
// the table.
RunResult runRuvoIdas(std::string const& library, double rtol, bool withSensitivities)
{
  auto logger = std::make_shared<Logger>();
  auto stage = makeStage(library, withSensitivities);
  stage->setLogger(logger);
  ForwardIntegratorIdas::IdasOptions options;
  options.relativeTolerance = rtol;
  options.absoluteTolerance = rtol;
  ForwardIntegratorIdas idas(stage, withSensitivities, std::make_shared<NoDaeInitialization>(), options);
  idas.setLogger(logger);
  RunResult r;
  const double start = bench::cpuSeconds();
  r.ok = idas.solve() == GenericIntegrator::SUCCESS;
  r.seconds = bench::cpuSeconds() - start;
  if (!r.ok) r.message = "the integrator failed";
  r.y = stage->last;
  r.sensitivities = stage->lastSensitivities;
  r.residuals = logger->getRhsCalls();
  r.jacobians = logger->getJacCalls();
  return r;
}

// User data of the raw IDAS callbacks: F(t, y, y') and its iteration matrix dF/dy + c_j dF/dy'
// in compressed sparse columns on the union of both patterns, built once.
struct SparseIdasModel {
  // Held by reference, as is the structure below: both must outlive this object. runKluIdas
  // declares them before it for that reason.
  KelmGenericEso& eso;
  // Must stay declared before derivatives and jacobianValues. Members are initialized in order of
  // declaration, and the sizes of those two are read from s.
  bench::ModelStructure const& s;
  std::vector<double> derivatives;
  // Values in the order of the model's entries (s.rows, s.cols), parameter columns included. The
  // state columns go into the iteration matrix, the parameter columns into the sensitivity
  // residual.
  std::vector<double> jacobianValues;
  // The union pattern: column c holds the rows rowIndices[columnStarts[c]] up to, but not
  // including, rowIndices[columnStarts[c + 1]], in ascending order.
  std::vector<sunindextype> columnStarts, rowIndices;
  std::vector<int> jacobianPositions, massPositions;  // into the value array, -1: not a state column
  long residualCalls = 0;
  // Counts evaluations by the model, not requests: a call of jacobianAt answered from the stored
  // point does not add to it.
  long jacobianCalls = 0;

  // Collects the rows of each column from both patterns, packs them into compressed columns, then
  // looks up once where each Jacobian and mass entry lands. The callbacks can then add values by
  // index without searching.
  SparseIdasModel(KelmGenericEso& model, bench::ModelStructure const& structure)
      : eso(model), s(structure), derivatives(std::max<std::size_t>(s.differential.size(), 1)),
        jacobianValues(std::max<std::size_t>(s.rows.size(), 1))
  {
    // Only state columns belong to the iteration matrix; entries with a column of n or more are
    // derivatives with respect to parameters.
    std::vector<std::vector<int>> columns(static_cast<std::size_t>(s.n));
    for (std::size_t k = 0; k < s.rows.size(); ++k) {
      if (s.cols[k] < s.n) columns[static_cast<std::size_t>(s.cols[k])].push_back(s.rows[k]);
    }
    // Mass entries need a slot of their own even where dF/dy has none, since position() assumes
    // that the row it looks for is present.
    for (std::size_t k = 0; k < s.massRows.size(); ++k) {
      columns[static_cast<std::size_t>(s.massCols[k])].push_back(s.massRows[k]);
    }
    // The leading 0 makes n + 1 starts for n columns, so the end of the last column can be read
    // like that of the others.
    columnStarts.assign(1, 0);
    for (auto& c : columns) {
      // Sorting has to come first: unique removes only neighbouring duplicates, and the binary
      // search below needs ascending rows. Jacobian rows 2, 0 and mass row 0 become 0, 2.
      std::sort(c.begin(), c.end());
      c.erase(std::unique(c.begin(), c.end()), c.end());
      rowIndices.insert(rowIndices.end(), c.begin(), c.end());
      columnStarts.push_back(static_cast<sunindextype>(rowIndices.size()));
    }
    // Index of (row, col) in the value array. With columnStarts = {0, 2, 5} and rowIndices = {0,
    // 2, 1, 3, 4}, position(3, 1) searches the entries 2 to 4 and returns 3. A row missing from
    // the column is not detected: the result would be the slot of another entry.
    auto position = [&](int row, int col) {
      const auto first = rowIndices.begin() + columnStarts[static_cast<std::size_t>(col)];
      const auto last = rowIndices.begin() + columnStarts[static_cast<std::size_t>(col) + 1];
      return static_cast<int>(std::lower_bound(first, last, row) - rowIndices.begin());
    };
    // Parameter entries keep -1, which sparseJacobian tests before it writes.
    jacobianPositions.assign(s.rows.size(), -1);
    for (std::size_t k = 0; k < s.rows.size(); ++k) {
      if (s.cols[k] < s.n) jacobianPositions[k] = position(s.rows[k], s.cols[k]);
    }
    massPositions.resize(s.massRows.size());
    for (std::size_t k = 0; k < s.massRows.size(); ++k) {
      massPositions[k] = position(s.massRows[k], s.massCols[k]);
    }
  }

  // Moves the model to the point (t, y, y'). The model takes derivatives for the differential
  // states only, so these are picked out of the full vector yp in the order of s.differential; the
  // other components of yp are not used.
  void set(double t, const double* y, const double* yp)
  {
    eso.setIndependentVariable(t);
    eso.setVariableValues(s.n, y, s.stateIndices.data());
    for (std::size_t k = 0; k < s.differential.size(); ++k) {
      derivatives[k] = yp[s.differential[k]];
    }
    eso.setDerivativeValues(static_cast<int>(s.differential.size()), derivatives.data());
  }

  // The Jacobian values at (t, y, y'), evaluated again only when the point differs from the last.
  std::vector<double> pointY, pointYp;
  // NAN compares unequal to every time, itself included, so the first call always evaluates.
  double pointT = NAN;
  // Fills jacobianValues for the given point; 0 on success, 1 on failure. The iteration matrix and
  // the sensitivity residual share the stored values, so requests at one point cost one
  // evaluation.
  int jacobianAt(double t, const double* y, const double* yp)
  {
    const std::size_t n = static_cast<std::size_t>(s.n);
    // The comparison is exact: the slightest change of t, y or y' evaluates again. On a match the
    // model itself is not moved and may still stand at another point, so callers may rely on
    // jacobianValues but not on the state of eso.
    if (t == pointT && pointY.size() == n && std::equal(y, y + n, pointY.begin()) &&
        std::equal(yp, yp + n, pointYp.begin())) {
      return 0;
    }
    set(t, y, yp);
    ++jacobianCalls;
    if (eso.getJacobianValues(static_cast<int>(s.rows.size()), jacobianValues.data()) != 0) {
      // A failed evaluation may have overwritten part of the values. Forgetting the time keeps a
      // later call at the old point from taking them for valid.
      pointT = NAN;
      return 1;
    }
    pointT = t;
    pointY.assign(y, y + n);
    pointYp.assign(yp, yp + n);
    return 0;
  }
};

// Residual callback of IDAS. A positive return value marks the failure as recoverable, so IDAS may
// try again, for example with a smaller step; a negative one would end the integration.
int sparseResidual(sunrealtype t, N_Vector y, N_Vector yp, N_Vector r, void* data)
{
  auto& m = *static_cast<SparseIdasModel*>(data);
  ++m.residualCalls;
  m.set(t, N_VGetArrayPointer(y), N_VGetArrayPointer(yp));
  return m.eso.getAllResiduals(m.s.n, N_VGetArrayPointer(r)) != 0 ? 1 : 0;
}

// Jacobian callback of IDAS: writes dF/dy + cj dF/dy' into J. The factor cj changes with step size
// and order, so the matrix is put together anew even when jacobianAt returns stored values.
int sparseJacobian(sunrealtype t, sunrealtype cj, N_Vector y, N_Vector yp, N_Vector, SUNMatrix J,
                   void* data, N_Vector, N_Vector, N_Vector)
{
  auto& m = *static_cast<SparseIdasModel*>(data);
  if (m.jacobianAt(t, N_VGetArrayPointer(y), N_VGetArrayPointer(yp)) != 0) {
    return 1;
  }
  // The pattern is written at each call along with the values, because a sparse matrix that has
  // been zeroed has lost its index arrays too.
  std::copy(m.columnStarts.begin(), m.columnStarts.end(), SUNSparseMatrix_IndexPointers(J));
  std::copy(m.rowIndices.begin(), m.rowIndices.end(), SUNSparseMatrix_IndexValues(J));
  double* values = SUNSparseMatrix_Data(J);
  // Both loops below add to the values: a slot can receive a Jacobian and a mass entry, and some
  // receive only one of them. With dF/dy = -3, a mass entry of 1 and cj = 200 the slot ends at
  // 197.
  std::fill_n(values, m.rowIndices.size(), 0.0);
  for (std::size_t k = 0; k < m.jacobianPositions.size(); ++k) {
    if (m.jacobianPositions[k] >= 0) values[m.jacobianPositions[k]] += m.jacobianValues[k];
  }
  for (std::size_t k = 0; k < m.massPositions.size(); ++k) {
    values[m.massPositions[k]] += cj * m.s.massValues[k];
  }
  return 0;
}

// Sensitivity parameters of the raw runs, in the order of the stage's list: u_0(0), then the
// model parameters A, B, alpha (eso indices n .. n + 2); the duration's column comes from y'.
constexpr int rawSensitivityParameters = 4;

// rrS_j = dF/dy yS_j + dF/dy' ypS_j + dF/dp_j.
int sparseSensitivityResidual(int ns, sunrealtype t, N_Vector y, N_Vector yp, N_Vector, N_Vector* yS,
                              N_Vector* ypS, N_Vector* rrS, void* data, N_Vector, N_Vector, N_Vector)
{
  auto& m = *static_cast<SparseIdasModel*>(data);
  // The state values do not depend on j, so one evaluation serves all the sensitivity columns.
  if (m.jacobianAt(t, N_VGetArrayPointer(y), N_VGetArrayPointer(yp)) != 0) return 1;
  const int n = m.s.n;
  for (int j = 0; j < ns; ++j) {
    const double* sy = N_VGetArrayPointer(yS[j]);
    const double* syp = N_VGetArrayPointer(ypS[j]);
    double* r = N_VGetArrayPointer(rrS[j]);
    std::fill_n(r, n, 0.0);
    // u_0(0) enters through the initial values alone and has no dF/dp term; -1 matches no column.
    // With n = 1000, j = 1, 2, 3 give the columns 1000, 1001, 1002.
    const int parameterColumn = j == 0 ? -1 : n + j - 1;
    // One pass over the entries does both parts: state columns are multiplied by the sensitivity
    // vector, the one matching parameter column is added as it is, and the other parameter columns
    // are passed over.
    for (std::size_t k = 0; k < m.s.rows.size(); ++k) {
      const int c = m.s.cols[k];
      if (c < n) {
        r[m.s.rows[k]] += m.jacobianValues[k] * sy[c];
      } else if (c == parameterColumn) {
        r[m.s.rows[k]] += m.jacobianValues[k];
      }
    }
    for (std::size_t k = 0; k < m.s.massRows.size(); ++k) {
      r[m.s.massRows[k]] += m.s.massValues[k] * syp[m.s.massCols[k]];
    }
  }
  return 0;
}

// Sets up IDAS step by step, makes the start values consistent, integrates to endTime and copies
// results out before anything is released. Errors come back in the message, with ok left false.
RunResult runKluIdas(std::string const& library, double rtol, bool withSensitivities = false)
{
  RunResult result;
  // The order of these three matters: the structure is read from the model, and SparseIdasModel
  // keeps references to both.
  KelmGenericEso eso(library);
  const bench::ModelStructure structure(eso);
  SparseIdasModel model(eso, structure);
  const int n = structure.n;
  bench::RawIdas ida;
  result.message = ida.start(structure);
  if (!result.message.empty()) {
    return result;
  }
  // Room for exactly the entries of the union pattern; sparseJacobian fills it in the same
  // compressed-column layout.
  ida.J = SUNSparseMatrix(n, n, static_cast<sunindextype>(model.rowIndices.size()), CSC_MAT, ida.context);
  ida.ls = SUNLinSol_KLU(ida.y, ida.J, ida.context);
  const double start = bench::cpuSeconds();
  ida.mem = IDACreate(ida.context);
  void* mem = ida.mem;
  // Each following call is made only if all before it returned 0, so the first error code survives
  // to the message and nothing runs on a half-prepared solver.
  int flag = IDAInit(mem, sparseResidual, 0.0, ida.y, ida.yp);
  flag = flag ? flag : IDASStolerances(mem, rtol, rtol);
  flag = flag ? flag : IDASetUserData(mem, &model);
  flag = flag ? flag : IDASetLinearSolver(mem, ida.ls, ida.J);
  flag = flag ? flag : IDASetJacFn(mem, sparseJacobian);
  // The default limit of 500 steps per call is too low here, since the whole interval is covered
  // by one call of IDASolve at tolerances down to 1e-11.
  flag = flag ? flag : IDASetMaxNumSteps(mem, 1000000);
  // Tells IDAS which states are differential and which algebraic; IDACalcIC needs this for the
  // mode used below.
  flag = flag ? flag : IDASetId(mem, ida.id);
  // Keeps the internal steps from going past endTime.
  flag = flag ? flag : IDASetStopTime(mem, endTime);
  N_Vector* yS = nullptr;
  N_Vector* ypS = nullptr;
  if (withSensitivities) {
    yS = N_VCloneVectorArray(rawSensitivityParameters, ida.y);
    ypS = N_VCloneVectorArray(rawSensitivityParameters, ida.y);
    for (int j = 0; j < rawSensitivityParameters; ++j) {
      N_VConst(0.0, yS[j]);
      N_VConst(0.0, ypS[j]);
    }
    // State 0 at the start is the parameter itself, so its derivative is 1. All other start
    // sensitivities are 0, as the start values do not depend on A, B or alpha here.
    NV_Ith_S(yS[0], 0) = 1.0;
    std::vector<sunrealtype> absoluteTolerances(rawSensitivityParameters, rtol);
    flag = flag ? flag : IDASensInit(mem, rawSensitivityParameters, IDA_STAGGERED, sparseSensitivityResidual, yS, ypS);
    flag = flag ? flag : IDASensSStolerances(mem, rtol, absoluteTolerances.data());
    flag = flag ? flag : IDASetSensErrCon(mem, SUNFALSE);
  }
  // Keeps the differential states and solves for the algebraic states and the derivatives y'. It
  // comes after the sensitivity setup so that the start sensitivities are made consistent as well.
  // The last argument only gives the direction and rough scale of time.
  flag = flag ? flag : IDACalcIC(mem, IDA_YA_YDP_INIT, 1e-6);
  sunrealtype reached = 0.0;
  // Positive flags, such as the one for reaching the stop time, are successes, which is why the
  // tests after this line use flag >= 0.
  if (flag == 0) flag = IDASolve(mem, endTime, &reached, ida.y, ida.yp, IDA_NORMAL);
  if (withSensitivities && flag >= 0) {
    sunrealtype sensitivityTime = 0.0;
    flag = IDAGetSens(mem, &sensitivityTime, yS);
  }
  result.seconds = bench::cpuSeconds() - start;
  // The time is checked as well as the flag; with endTime = 10 the allowed distance is 1e-11. If
  // the setup failed, reached is still 0.
  result.ok = flag >= 0 && std::abs(reached - endTime) <= 1e-12 * endTime;
  if (!result.ok) result.message = "IDAS flag " + std::to_string(flag);
  ida.readCounts(result, model, n);
  if (withSensitivities) {
    // The stage's layout: the parameters' columns, then the duration's, dy(t_end)/dt_end = y'.
    result.sensitivities.resize(static_cast<Eigen::Index>(n) * (rawSensitivityParameters + 1));
    for (int j = 0; j < rawSensitivityParameters; ++j) {
      // Column j starts at j * n: with n = 1000, alpha (j = 3) starts at 3000 and the duration at
      // 4000.
      std::copy_n(N_VGetArrayPointer(yS[j]), n, result.sensitivities.data() + static_cast<std::size_t>(j) * n);
    }
    std::copy_n(N_VGetArrayPointer(ida.yp), n,
                result.sensitivities.data() + static_cast<std::size_t>(rawSensitivityParameters) * n);
    // These arrays belong to this function, not to ida. They are released after the copies above,
    // while the context they were created in still exists.
    N_VDestroyVectorArray(yS, rawSensitivityParameters);
    N_VDestroyVectorArray(ypS, rawSensitivityParameters);
  }
  return result;
}

// Runs run() in a child process: its result, and the child's peak resident memory. A failed run
// comes back with its message only.
template <typename Run>
RunResult isolated(Run run)
{
  // Only numbers and a message cross the process boundary, so the child flattens its result into
  // one vector and the parent unpacks it by position. A failure is thrown so that its text travels
  // back as the message.
  const bench::ChildResult child = bench::inChild([&] {
    const RunResult r = run();
    if (!r.ok) {
      throw std::runtime_error(r.message.empty() ? "the run failed" : r.message);
    }
    // Eight leading values: six counts, the seconds and the number of states; then y, then the
    // sensitivities. The indices v[0] to v[7] and the offset 8 below must change together with
    // this list. Doubles hold counts of this size exactly.
    std::vector<double> v = {static_cast<double>(r.steps),         static_cast<double>(r.rejected),
                              static_cast<double>(r.factorizations), static_cast<double>(r.fullFactorizations),
                              static_cast<double>(r.residuals),     static_cast<double>(r.jacobians),
                              r.seconds,                            static_cast<double>(r.y.size())};
    v.insert(v.end(), r.y.data(), r.y.data() + r.y.size());
    v.insert(v.end(), r.sensitivities.data(), r.sensitivities.data() + r.sensitivities.size());
    return v;
  });
  RunResult r;
  r.peakMegabytes = child.peakMegabytes;
  r.message = child.message;
  // Keeps a message of several lines within one row of the table.
  std::replace(r.message.begin(), r.message.end(), '\n', ' ');
  if (!child.ok) {
    return r;
  }
  const std::vector<double>& v = child.values;
  r.ok = true;
  r.steps = static_cast<long>(v[0]);
  r.rejected = static_cast<long>(v[1]);
  r.factorizations = static_cast<long>(v[2]);
  r.fullFactorizations = static_cast<long>(v[3]);
  r.residuals = static_cast<long>(v[4]);
  r.jacobians = static_cast<long>(v[5]);
  r.seconds = v[6];
  // The state count separates y from what follows. With 1000 states and five columns v has 6008
  // values, which leaves 5000 for the sensitivities; without them the remainder is 0 and the
  // vector is empty.
  const auto states = static_cast<Eigen::Index>(v[7]);
  r.y = Eigen::Map<const Eigen::VectorXd>(v.data() + 8, states);
  r.sensitivities =
      Eigen::Map<const Eigen::VectorXd>(v.data() + 8 + states, static_cast<Eigen::Index>(v.size()) - 8 - states);
  return r;
}

// max_i |y_i - ref_i| / max(|ref_i|, 1)
double mixedError(Eigen::VectorXd const& y, Eigen::VectorXd const& ref)
{
  // Failed or omitted runs have empty vectors, so they give NAN and not a misleading error of 0.
  if (y.size() != ref.size() || ref.size() == 0) return NAN;
  double e = 0.0;
  for (Eigen::Index i = 0; i < ref.size(); ++i) {
    // Absolute below 1 and relative above: 0.6 against 0.5 gives 0.1, and 4.4 against 4 gives 0.1
    // too. Components near zero therefore do not dominate.
    e = std::max(e, std::abs(y[i] - ref[i]) / std::max(std::abs(ref[i]), 1.0));
  }
  return e;
}

// Both forms have the same width, so unknown counts keep the columns aligned.
void printCount(long v)
{
  if (v < 0) {
    std::printf(" %7s", "-");
  } else {
    std::printf(" %7ld", v);
  }
}

// The argument klu is the CPU time of the run to compare with; 0 leaves the ratio column out. A
// failed run prints its message in place of the numbers.
void printRow(const char* label, RunResult const& r, double err, double sensErr, double klu)
{
  if (!r.ok) {
    std::printf("  %-6s FAILED: %s\n", label, r.message.c_str());
    return;
  }
  std::printf("  %-6s %9.2e %9.2e %10.3f", label, err, sensErr, r.seconds);
  printCount(r.steps);
  printCount(r.rejected);
  printCount(r.factorizations);
  printCount(r.fullFactorizations);
  std::printf(" %8ld %6ld %8.1f", r.residuals, r.jacobians, r.peakMegabytes);
  if (klu > 0.0) {
    std::printf(" %7.2f", r.seconds / klu);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
  // 0 means no restriction, for the size as for the tolerance. The arguments go by position, so "0
  // 0 states" runs all sizes and tolerances without sensitivities.
  const int only = argc > 1 ? std::stoi(argv[1]) : 0;
  const double onlyTolerance = argc > 2 ? std::stod(argv[2]) : 0.0;
  const bool withSensitivities = !(argc > 3 && std::string(argv[3]) == "states");
  const std::vector<std::pair<int, std::string>> sizes = {
      {1000, "bench_brusselator_1k"}, {10000, "bench_brusselator_10k"},
      {100000, "bench_brusselator_100k"}};
  const std::vector<double> tolerances = {1e-5, 1e-6, 1e-7, 1e-8};

  std::printf("1-D Brusselator DAE (u, v differential; r = u^2 v, s = B u algebraic), t = 0 .. %g\n",
              endTime);
  std::printf("Zolt/ZoltS: the project's Zolt integrator without/with sensitivities to u_0(0), A, B, alpha "
              "and the duration;\nKLU/KLUS: raw IDAS %s with KLU without/with the same sensitivities; "
              "Ruvo/RuvoS: the project's IDAS\nintegrator (KLU) without/with them\n",
              SUNDIALS_VERSION);
  std::printf("err = max_i |y_i - ref_i| / max(|ref_i|, 1) at t = %g against KLU at rtol 1e-11; "
              "serr: sensitivities against ZoltS at 1e-10\n", endTime);
  std::printf("cpu: CPU seconds of the integration; fact: factorizations (KLU: linear solver setups), "
              "full: Zolt's with pivoting;\nMB: peak resident memory of the run's process; /peer: cpu "
              "ratio to KLU (rows without sensitivities) or KLUS (rows with)\n");
  for (auto const& [n, name] : sizes) {
    if (only > 0 && n != only) continue;
    const std::string library = std::string(BENCH_MODEL_DIR) + "/lib" + name + ".so";
    std::printf("\n%d states\n", n);
    // Without the reference no error can be measured, so a failure skips this size and goes on to
    // the next.
    const RunResult reference = isolated([&] { return runKluIdas(library, 1e-11); });
    if (!reference.ok) {
      std::printf("  reference run failed: %s\n", reference.message.c_str());
      continue;
    }
    // A failure here does not stop the size: the sensitivity errors then come out as NAN while the
    // state errors remain valid.
    const RunResult sensitivityReference =
        withSensitivities ? isolated([&] { return runZolt(library, 1e-10, true); }) : RunResult{};
    std::printf("  reference: %.2f s, %ld steps; sensitivity reference: %s, %.2f s, differs from "
                "the reference states by %.2e\n",
                reference.seconds, reference.steps, sensitivityReference.ok ? "ok" : "FAILED",
                sensitivityReference.seconds, mixedError(sensitivityReference.y, reference.y));
    // Compares two independent ways to the sensitivities at the same tight tolerance. The
    // difference shows how far the sensitivity reference can be relied on when reading the serr
    // column.
    if (withSensitivities) {
      const RunResult check = isolated([&] { return runKluIdas(library, 1e-10, true); });
      std::printf("  check: KLUS at 1e-10 err %.2e, sensitivities differ from the reference by %.2e\n",
                  mixedError(check.y, reference.y),
                  mixedError(check.sensitivities, sensitivityReference.sensitivities));
    }
    std::vector<bench::Measured> zoltRows, kluRows, zoltSRows, kluSRows, zoltSSensitivityRows,
        kluSSensitivityRows;
    std::printf("  %-6s %9s %9s %10s %7s %7s %7s %7s %8s %6s %8s %7s\n", "", "err", "serr", "cpu s",
                "steps", "rej", "fact", "full", "res", "jac", "MB", "/peer");
    // Stores tolerance, error and seconds twice per run, once with the state error and once with
    // the sensitivity error, for the two comparisons at equal error at the end. Runs that are not
    // ok are left out.
    auto sensitivityRows = [&](double rtol, RunResult const& zs, RunResult const& ks) {
      if (zs.ok) {
        zoltSRows.push_back({rtol, mixedError(zs.y, reference.y), zs.seconds});
        zoltSSensitivityRows.push_back(
            {rtol, mixedError(zs.sensitivities, sensitivityReference.sensitivities), zs.seconds});
      }
      if (ks.ok) {
        kluSRows.push_back({rtol, mixedError(ks.y, reference.y), ks.seconds});
        kluSSensitivityRows.push_back(
            {rtol, mixedError(ks.sensitivities, sensitivityReference.sensitivities), ks.seconds});
      }
    };
    for (double rtol : tolerances) {
      // Compared by ratio, because an absolute threshold would not suit values from 1e-5 to 1e-8.
      // A tolerance that is not in the list matches nothing.
      if (onlyTolerance > 0.0 && std::abs(rtol / onlyTolerance - 1.0) > 1e-9) continue;
      std::printf(" rtol %.0e\n", rtol);
      // The raw IDAS runs come first since their times are the divisors for the other rows. A
      // failed one gives 0, which makes printRow omit the ratio.
      const RunResult klu = isolated([&] { return runKluIdas(library, rtol); });
      const double kluSeconds = klu.ok ? klu.seconds : 0.0;
      const RunResult kluS =
          withSensitivities ? isolated([&] { return runKluIdas(library, rtol, true); }) : RunResult{};
      const double kluSSeconds = kluS.ok ? kluS.seconds : 0.0;
      const RunResult zolt = isolated([&] { return runZolt(library, rtol, false); });
      const RunResult zoltS =
          withSensitivities ? isolated([&] { return runZolt(library, rtol, true); }) : RunResult{};
      printRow("Zolt", zolt, mixedError(zolt.y, reference.y), NAN, kluSeconds);
      printRow("KLU", klu, mixedError(klu.y, reference.y), NAN, kluSeconds);
      if (withSensitivities) {
        printRow("ZoltS", zoltS, mixedError(zoltS.y, reference.y),
                 mixedError(zoltS.sensitivities, sensitivityReference.sensitivities), kluSSeconds);
        printRow("KLUS", kluS, mixedError(kluS.y, reference.y),
                 mixedError(kluS.sensitivities, sensitivityReference.sensitivities), kluSSeconds);
        sensitivityRows(rtol, zoltS, kluS);
      }
      const RunResult ruvo = isolated([&] { return runRuvoIdas(library, rtol, false); });
      printRow("Ruvo", ruvo, mixedError(ruvo.y, reference.y), NAN, kluSeconds);
      if (withSensitivities) {
        const RunResult ruvoS = isolated([&] { return runRuvoIdas(library, rtol, true); });
        printRow("RuvoS", ruvoS, mixedError(ruvoS.y, reference.y),
                 mixedError(ruvoS.sensitivities, sensitivityReference.sensitivities), kluSSeconds);
      }
      if (zolt.ok) zoltRows.push_back({rtol, mixedError(zolt.y, reference.y), zolt.seconds});
      if (klu.ok) kluRows.push_back({rtol, mixedError(klu.y, reference.y), klu.seconds});
      // The test on the steps avoids a division by zero. As an example, 2 s over 1000 steps on
      // 10000 states is 2e-7 s; a value that stays level across sizes means linear cost growth.
      if (zolt.ok && zolt.steps > 0) {
        std::printf("  cpu per step and state: Zolt %.3e s", zolt.seconds / static_cast<double>(zolt.steps) / n);
        if (zoltS.ok && zoltS.steps > 0) {
          std::printf(", ZoltS %.3e s", zoltS.seconds / static_cast<double>(zoltS.steps) / n);
        }
        std::printf("\n");
      }
    }
    // The comparison at equal error needs a series of tolerances, so it is left out when a single
    // one was asked for.
    if (onlyTolerance == 0.0) {
      // One tighter IDAS run, so that the tightest Zolt runs have IDAS errors on both sides.
      std::printf(" rtol 1e-09 (IDAS only)\n");
      const RunResult klu = isolated([&] { return runKluIdas(library, 1e-9); });
      printRow("KLU", klu, mixedError(klu.y, reference.y), NAN, 0.0);
      if (klu.ok) kluRows.push_back({1e-9, mixedError(klu.y, reference.y), klu.seconds});
      if (withSensitivities) {
        const RunResult kluS = isolated([&] { return runKluIdas(library, 1e-9, true); });
        printRow("KLUS", kluS, mixedError(kluS.y, reference.y),
                 mixedError(kluS.sensitivities, sensitivityReference.sensitivities), 0.0);
        // There is no Zolt run at this tolerance; the empty result is not ok, so only the IDAS
        // rows grow.
        sensitivityRows(1e-9, RunResult{}, kluS);
      }
      std::printf(" Zolt against KLU");
      bench::printEqualErrorRatios(zoltRows, kluRows);
      if (withSensitivities) {
        std::printf(" ZoltS against KLUS, equal state error");
        bench::printEqualErrorRatios(zoltSRows, kluSRows);
        std::printf(" ZoltS against KLUS, equal sensitivity error");
        bench::printEqualErrorRatios(zoltSSensitivityRows, kluSSensitivityRows);
      }
    }
  }
  return 0;
}
