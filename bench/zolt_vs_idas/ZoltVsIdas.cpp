// Work-precision comparison of the Zolt extrapolation core and SUNDIALS IDAS (BDF, dense
// direct linear solver) on standard stiff problems given as compiled model libraries. Both
// integrators see the same residuals and the same model Jacobian.
//
// The project's IDAS integrator (ForwardIntegratorIdas over a stage metadata) runs on the same
// problems too; its overhead is measured against raw IDAS with the same settings: the same
// normalized time (0 .. 1 over the stage), step limit and initial-condition call, so that both
// take the same steps and the difference is the cost of the stage metadata and the callbacks.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <idas/idas.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include "BenchSupport.hpp"
#include "RawIdas.hpp"
#include "foundation/Array.hpp"
#include "foundation/Logger.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/ForwardIntegratorIdas.hpp"
#include "integrators/SundialsCompat.hpp"
#include "integrators/extrapolation/ZoltStepDriver.hpp"
#include "model/KelmGenericEso.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

namespace {

using bench::ModelStructure;

// The interface type of the Zolt core over a model object: M y' = f(y) with f = F(0, y),
// M = -dF/d der_x and J = dF/dy. Buffers are sized once; the calls allocate nothing.
class ZoltModelAdapter
{
public:
  using SparseMatrix = Eigen::SparseMatrix<double, 0, int>;

  ZoltModelAdapter(KelmGenericEso& model, ModelStructure const& structure)
      : eso(model), s(structure)
  {
    const int n = s.n;
    std::vector<Eigen::Triplet<double, int>> triplets;
    for (std::size_t k = 0; k < s.rows.size(); ++k) {
      if (s.cols[k] < n) triplets.emplace_back(s.rows[k], s.cols[k], 1.0);
    }
    pattern.resize(n, n);
    pattern.setFromTriplets(triplets.begin(), triplets.end());
    pattern.makeCompressed();
    // Position of every model entry of a state column in the value array of the pattern.
    positions.assign(s.rows.size(), -1);
    for (std::size_t k = 0; k < s.rows.size(); ++k) {
      if (s.cols[k] >= n) continue;
      for (int e = pattern.outerIndexPtr()[s.cols[k]]; e < pattern.outerIndexPtr()[s.cols[k] + 1];
           ++e) {
        if (pattern.innerIndexPtr()[e] == s.rows[k]) positions[k] = e;
      }
    }
    triplets.clear();
    for (std::size_t k = 0; k < s.massRows.size(); ++k) {
      triplets.emplace_back(s.massRows[k], s.massCols[k], -s.massValues[k]);
    }
    mass.resize(n, n);
    mass.setFromTriplets(triplets.begin(), triplets.end());
    mass.makeCompressed();
    jacobianValues.resize(std::max<std::size_t>(s.rows.size(), 1));
    std::vector<double> zero(std::max<std::size_t>(s.differential.size(), 1), 0.0);
    eso.setDerivativeValues(static_cast<int>(s.differential.size()), zero.data());
  }

  int numStates() const { return s.n; }
  int numSens() const { return 0; }
  void initializeStates(Eigen::VectorXd& y) { y = s.initialStates; }
  void initializeStatesAndSens(Eigen::VectorXd& y, Eigen::MatrixXd& S)
  {
    y = s.initialStates;
    S.resize(s.n, 0);
  }

  void evalRightHandSide(double const& t, Eigen::VectorXd const& y, Eigen::VectorXd& f)
  {
    ++rhsCalls;
    setStates(t, y);
    f.resize(s.n);
    if (eso.getAllResiduals(s.n, f.data()) != 0) {
      // A NaN: the core rejects the row on its error estimate.
      f.setConstant(std::numeric_limits<double>::quiet_NaN());
    }
  }
  void evalRightHandSide(double const& t, Eigen::VectorXd const& y, Eigen::MatrixXd const&,
                         Eigen::VectorXd& f, Eigen::MatrixXd& Sdot)
  {
    evalRightHandSide(t, y, f);
    Sdot.resize(s.n, 0);
  }

  void evalMassMatrix(SparseMatrix& M) { M = mass; }
  void evalJacobianPattern(SparseMatrix& J) { J = pattern; }
  void evalJacobianValues(double const& t, Eigen::VectorXd const& y, SparseMatrix& J)
  {
    ++jacobianCalls;
    if (J.nonZeros() != pattern.nonZeros() || !J.isCompressed()) {
      throw std::runtime_error("Jacobian handed back with another pattern");
    }
    setStates(t, y);
    if (eso.getJacobianValues(static_cast<int>(s.rows.size()), jacobianValues.data()) != 0) {
      throw std::runtime_error("Jacobian evaluation failed");
    }
    double* values = J.valuePtr();
    for (std::size_t k = 0; k < positions.size(); ++k) {
      if (positions[k] >= 0) values[positions[k]] = jacobianValues[k];
    }
  }

  long rhsCalls = 0;
  long jacobianCalls = 0;

private:
  void setStates(double t, Eigen::VectorXd const& y)
  {
    eso.setIndependentVariable(t);
    eso.setVariableValues(s.n, y.data(), s.stateIndices.data());
  }

  KelmGenericEso& eso;
  ModelStructure const& s;
  SparseMatrix pattern;
  SparseMatrix mass;
  std::vector<int> positions;
  std::vector<double> jacobianValues;
};

// User data of the IDAS callbacks: F(t, y, y') and dF/dy + c_j dF/dy' of the same model. With a
// time scale T the callbacks present the model on normalized time tau = t / T, as the stage
// metadata does: T F(T tau, y, y'/T) and its iteration matrix T dF/dy + c_j dF/dy'.
struct IdasModel {
  KelmGenericEso& eso;
  ModelStructure const& s;
  double scale = 1.0;
  std::vector<double> derivatives;  // y' of the differential states, in their order
  std::vector<double> jacobianValues;
  long residualCalls = 0;
  long jacobianCalls = 0;

  IdasModel(KelmGenericEso& model, ModelStructure const& structure, double timeScale)
      : eso(model), s(structure), scale(timeScale),
        derivatives(std::max<std::size_t>(s.differential.size(), 1)),
        jacobianValues(std::max<std::size_t>(s.rows.size(), 1))
  {
  }

  void set(double t, const double* y, const double* yp)
  {
    eso.setIndependentVariable(scale * t);
    eso.setVariableValues(s.n, y, s.stateIndices.data());
    for (std::size_t k = 0; k < s.differential.size(); ++k) {
      derivatives[k] = yp[s.differential[k]] / scale;
    }
    eso.setDerivativeValues(static_cast<int>(s.differential.size()), derivatives.data());
  }
};

int idasResidual(sunrealtype t, N_Vector y, N_Vector yp, N_Vector r, void* data)
{
  auto& m = *static_cast<IdasModel*>(data);
  ++m.residualCalls;
  m.set(t, N_VGetArrayPointer(y), N_VGetArrayPointer(yp));
  double* residuals = N_VGetArrayPointer(r);
  if (m.eso.getAllResiduals(m.s.n, residuals) != 0) {
    return 1;
  }
  if (m.scale != 1.0) {
    for (int i = 0; i < m.s.n; ++i) residuals[i] *= m.scale;
  }
  return 0;
}

int idasJacobian(sunrealtype t, sunrealtype cj, N_Vector y, N_Vector yp, N_Vector, SUNMatrix J,
                 void* data, N_Vector, N_Vector, N_Vector)
{
  auto& m = *static_cast<IdasModel*>(data);
  ++m.jacobianCalls;
  m.set(t, N_VGetArrayPointer(y), N_VGetArrayPointer(yp));
  if (m.eso.getJacobianValues(static_cast<int>(m.s.rows.size()), m.jacobianValues.data()) != 0) {
    return 1;
  }
  SUNMatZero(J);
  for (std::size_t k = 0; k < m.s.rows.size(); ++k) {
    if (m.s.cols[k] < m.s.n) {
      SM_ELEMENT_D(J, m.s.rows[k], m.s.cols[k]) += m.scale * m.jacobianValues[k];
    }
  }
  for (std::size_t k = 0; k < m.s.massRows.size(); ++k) {
    SM_ELEMENT_D(J, m.s.massRows[k], m.s.massCols[k]) += cj * m.s.massValues[k];
  }
  return 0;
}

using bench::cpuSeconds;

struct RunResult {
  bool ok = false;
  std::string message;
  Eigen::VectorXd y;
  long steps = 0;
  long rejected = 0;
  long residuals = 0;
  long jacobians = 0;
  long factorizations = -1;  // -1: not known to the caller
  double seconds = 0.0;  // CPU time of one run (fastest of the repetitions)
};

struct Problem {
  std::string name;
  std::string library;
  double endTime;
  double atolFactor;  // atol = atolFactor * rtol; also the floor of the error measure
  std::vector<double> reference;  // published end values, empty: a tight IDAS run
};

std::string libraryPath(std::string const& name)
{
  return std::string(BENCH_MODEL_DIR) + "/lib" + name + ".so";
}

bool reachedEnd(double t, double endTime)
{
  return std::abs(t - endTime) <= 1e-13 * std::abs(endTime);
}

RunResult runZoltOnce(KelmGenericEso& eso, ModelStructure const& structure, double endTime,
                      double rtol, double atol)
{
  RunResult result;
  ZoltModelAdapter adapter(eso, structure);
  Zolt::ForwardOptions options;
  options.relativeTolerance = rtol;
  options.absoluteTolerance = atol;
  utils::Array<double> states(static_cast<unsigned>(adapter.numStates()));
  utils::Array<double> noSensitivities(0u);
  double t = 0.0;
  Zolt::StepDriver<Zolt::ForwardStatesPolicy, ZoltModelAdapter> driver(adapter, options, t,
                                                                       endTime);
  try {
    const int status = driver.run(t, states, noSensitivities);
    result.ok = status == 0 && reachedEnd(t, endTime);
    if (!result.ok) result.message = "step routine returned " + std::to_string(status);
  } catch (std::exception const& e) {
    result.message = e.what();
    std::replace(result.message.begin(), result.message.end(), '\n', ' ');
  }
  result.y = Eigen::Map<Eigen::VectorXd>(states.data, adapter.numStates());
  result.steps = driver.core.numAcceptedSteps;
  result.rejected = driver.core.numRejectedSteps;
  result.factorizations = driver.core.numFactorizations;
  result.residuals = adapter.rhsCalls;
  result.jacobians = adapter.jacobianCalls;
  return result;
}

// How raw IDAS is run: the benchmark's own settings over physical time, or those of the
// project's integrator over normalized time.
enum class IdasSettings { Benchmark, SameAsIntegrator };

RunResult runIdasOnce(KelmGenericEso& eso, ModelStructure const& structure, double endTime,
                      double rtol, double atol, IdasSettings settings = IdasSettings::Benchmark)
{
  RunResult result;
  const bool same = settings == IdasSettings::SameAsIntegrator;
  const ForwardIntegratorIdas::IdasOptions integratorOptions;
  IdasModel model(eso, structure, same ? endTime : 1.0);
  const double tEnd = same ? 1.0 : endTime;
  const int n = model.s.n;
  bench::RawIdas ida;
  result.message = ida.start(model.s);
  if (!result.message.empty()) {
    return result;
  }
  ida.J = SUNDenseMatrix(n, n, ida.context);
  ida.ls = SUNLinSol_Dense(ida.y, ida.J, ida.context);
  ida.mem = IDACreate(ida.context);
  void* mem = ida.mem;
  int flag = IDAInit(mem, idasResidual, 0.0, ida.y, ida.yp);
  flag = flag ? flag : IDASStolerances(mem, rtol, atol);
  flag = flag ? flag : IDASetUserData(mem, &model);
  flag = flag ? flag : IDASetLinearSolver(mem, ida.ls, ida.J);
  flag = flag ? flag : IDASetJacFn(mem, idasJacobian);
  flag = flag ? flag : IDASetMaxNumSteps(mem, same ? integratorOptions.maxNumSteps : 1000000);
  flag = flag ? flag : IDASetId(mem, ida.id);
  if (same) {
    flag = flag ? flag : IDASetMaxNumStepsIC(mem, integratorOptions.maxNumStepsIC);
  } else {
    flag = flag ? flag : IDASetStopTime(mem, endTime);
  }
  // Consistent y' of the differential states (and the algebraic states) at the start.
  flag = flag ? flag : IDACalcIC(mem, IDA_YA_YDP_INIT, same ? tEnd : std::min(1e-6, endTime));
  sunrealtype reached = 0.0;
  if (flag == 0) {
    flag = IDASolve(mem, tEnd, &reached, ida.y, ida.yp, IDA_NORMAL);
  }
  result.ok = flag >= 0 && reachedEnd(reached, tEnd);
  if (!result.ok) result.message = "IDAS flag " + std::to_string(flag);
  ida.readCounts(result, model, n);
  return result;
}

using bench::EndStateStage;

// The project's IDAS integrator over one stage of one grid step, consistent initial values left
// to IDAS as in the raw runs. Only the integration is timed; the stage is built before.
struct RuvoIdasRun {
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();  // no channels: nothing printed
  std::shared_ptr<EndStateStage> stage;
  std::unique_ptr<ForwardIntegratorIdas> integrator;
  std::vector<double> initialStates;

  RuvoIdasRun(std::string const& library, double endTime, double rtol, double atol)
  {
    stage = std::make_shared<EndStateStage>(std::make_shared<KelmGenericEso>(library), std::vector<Control>{},
                                            std::vector<InitialValueParameter::Ptr>{},
                                            std::make_shared<DurationParameter>(endTime), std::vector<double>{});
    stage->setLogger(logger);
    ForwardIntegratorIdas::IdasOptions options;
    options.relativeTolerance = rtol;
    options.absoluteTolerance = atol;
    integrator = std::make_unique<ForwardIntegratorIdas>(stage, false, std::make_shared<NoDaeInitialization>(),
                                                         options);
    integrator->setLogger(logger);
    auto eso = stage->getGenericEso();
    initialStates.resize(std::max(eso->getNumStates(), 1));
    eso->getStateValues(eso->getNumStates(), initialStates.data());
  }

  // Every run starts from the model's initial states, as the raw runs do: the algebraic states
  // the model holds are the guess of the initial-condition computation, and a run leaves the end
  // states there.
  RunResult operator()()
  {
    auto eso = stage->getGenericEso();
    eso->setStateValues(eso->getNumStates(), initialStates.data());
    RunResult result;
    const int residuals = logger->getRhsCalls();
    const int jacobians = logger->getJacCalls();
    result.ok = integrator->solve() == GenericIntegrator::SUCCESS;
    if (!result.ok) result.message = "the integrator failed";
    result.y = stage->last;
    result.residuals = logger->getRhsCalls() - residuals;
    result.jacobians = logger->getJacCalls() - jacobians;
    return result;
  }
};

// Repeats a run until 0.2 s of CPU time are spent (at most 30 times) and keeps the fastest.
template <typename Run>
RunResult timed(Run run)
{
  RunResult best;
  double spent = 0.0;
  for (int rep = 0; rep < 30 && (rep == 0 || spent < 0.2); ++rep) {
    const double start = cpuSeconds();
    RunResult r = run();
    const double seconds = cpuSeconds() - start;
    spent += seconds;
    if (rep == 0 || seconds < best.seconds) {
      r.seconds = seconds;
      best = r;
    }
    if (!r.ok) break;
  }
  return best;
}

// Runs a and b alternately until each has spent 0.3 s of CPU time (at most 60 times each) and
// keeps the fastest run of each: alternating spreads a changing machine load over both.
template <typename RunA, typename RunB>
std::pair<RunResult, RunResult> timedAlternately(RunA runA, RunB runB)
{
  RunResult best[2];
  double spent[2] = {0.0, 0.0};
  for (int rep = 0; rep < 60 && (rep == 0 || spent[0] < 0.3 || spent[1] < 0.3); ++rep) {
    for (int which = 0; which < 2; ++which) {
      const double start = cpuSeconds();
      RunResult r = which == 0 ? runA() : runB();
      const double seconds = cpuSeconds() - start;
      spent[which] += seconds;
      if (rep == 0 || seconds < best[which].seconds) {
        r.seconds = seconds;
        best[which] = r;
      }
    }
    if (!best[0].ok || !best[1].ok) break;
  }
  return {best[0], best[1]};
}

// max_i |y_i - ref_i| / max(|ref_i|, floor)
double mixedError(Eigen::VectorXd const& y, Eigen::VectorXd const& ref, double floor)
{
  double e = 0.0;
  for (Eigen::Index i = 0; i < ref.size(); ++i) {
    e = std::max(e, std::abs(y[i] - ref[i]) / std::max(std::abs(ref[i]), floor));
  }
  return e;
}

void printRow(const char* label, RunResult const& r, double err)
{
  if (!r.ok) {
    std::printf("  %-5s FAILED: %s\n", label, r.message.c_str());
    return;
  }
  if (r.steps > 0) {
    std::printf("  %-5s err %9.2e  steps %6ld (rej %4ld)  res %7ld  jac %6ld  fact %6ld  cpu %9.3f ms\n",
                label, err, r.steps, r.rejected, r.residuals, r.jacobians, r.factorizations,
                1e3 * r.seconds);
  } else {
    std::printf("  %-5s err %9.2e  steps      -            res %7ld  jac %6ld  fact      -  cpu %9.3f ms\n",
                label, err, r.residuals, r.jacobians, 1e3 * r.seconds);
  }
}

// One row of the overhead table: the project's IDAS integrator against raw IDAS with its settings.
struct Overhead {
  std::string problem;
  double rtol;
  RunResult raw;
  RunResult ruvo;
};

void printOverheads(std::vector<Overhead> const& rows)
{
  if (rows.empty()) return;
  std::printf("\nOverhead of the project's IDAS integrator over raw IDAS with the same settings (CPU time,\n"
              "both run alternately; per residual: the times divided by the residual calls, which differ\n"
              "where rounding differences make the two take different steps)\n");
  std::printf("  %-36s %6s %11s %11s %9s %9s %9s %12s\n", "problem", "rtol", "raw ms", "Ruvo ms", "res raw",
              "res Ruvo", "overhead", "per residual");
  for (Overhead const& o : rows) {
    if (!o.raw.ok || !o.ruvo.ok) {
      std::printf("  %-36s %6.0e %s\n", o.problem.c_str(), o.rtol, "failed");
      continue;
    }
    const double perResidual = (o.ruvo.seconds / static_cast<double>(o.ruvo.residuals)) /
                               (o.raw.seconds / static_cast<double>(o.raw.residuals));
    std::printf("  %-36s %6.0e %11.3f %11.3f %9ld %9ld %8.1f%% %11.1f%%\n", o.problem.c_str(), o.rtol,
                1e3 * o.raw.seconds, 1e3 * o.ruvo.seconds, o.raw.residuals, o.ruvo.residuals,
                100.0 * (o.ruvo.seconds / o.raw.seconds - 1.0), 100.0 * (perResidual - 1.0));
  }
}

using bench::Measured;
using bench::printEqualErrorRatios;

}  // namespace

// Arguments (optional, for profiling): a part of a problem name, then one relative tolerance;
// with a tolerance given, the check runs against published reference values are left out.
int main(int argc, char** argv)
{
  const std::string only = argc > 1 ? argv[1] : "";
  const double onlyTolerance = argc > 2 ? std::stod(argv[2]) : 0.0;
  const std::vector<Problem> problems = {
      {"Robertson (DAE, y1+y2+y3=1)", "bench_robertson", 1e11, 1e-6,
       {0.2083340149701255e-07, 0.8333360770334713e-13, 0.9999999791665050e+00}},
      {"HIRES", "bench_hires", 321.8122, 1e-4,
       {0.7371312573325668e-03, 0.1442485726316185e-03, 0.5888729740967575e-04,
        0.1175651343283149e-02, 0.2386356198831331e-02, 0.6238968252742796e-02,
        0.2849998395185769e-02, 0.2850001604814231e-02}},
      {"Van der Pol (eps = 1e-6, mu = 1e3)", "bench_vanderpol", 2.0, 1.0, {}},
      {"Akzo Nobel (DAE)", "bench_akzo", 180.0, 1.0,
       {0.1150794920661702e+00, 0.1203831471567715e-02, 0.1611562887407974e+00,
        0.3656156421249283e-03, 0.1708010885264404e-01, 0.4873531310307455e-02}},
  };
  const std::vector<double> tolerances = {1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10};
  // Check runs: the tightest of these that succeeds; atol is kept >= 1e-16.
  const std::vector<double> tightTolerances = {1e-12, 1e-11};

  std::printf("Zolt (linearly implicit Euler extrapolation, dense LU up to %d states, KLU above) vs IDAS %s "
              "(BDF, dense)\n",
              Zolt::denseSizeLimit, SUNDIALS_VERSION);
  std::printf("IDASn: raw IDAS with the settings of the project's IDAS integrator (normalized time); "
              "Ruvo: the project's IDAS integrator\n");
  std::vector<Overhead> overheads;
  std::printf("err = max_i |y_i - ref_i| / max(|ref_i|, atol/rtol) at the end time; cpu = "
              "CPU time of the calling thread, fastest of repeated runs\n");
  for (Problem const& p : problems) {
    if (p.name.find(only) == std::string::npos) continue;
    KelmGenericEso zoltEso(libraryPath(p.library));
    KelmGenericEso idasEso(libraryPath(p.library));
    const ModelStructure structure(zoltEso);
    std::printf("\n%s, t_end = %g, atol = %g * rtol\n", p.name.c_str(), p.endTime, p.atolFactor);

    auto tight = [&](auto run, double& usedTolerance) {
      RunResult r;
      for (double tol : tightTolerances) {
        usedTolerance = tol;
        r = run(tol, std::max(p.atolFactor * tol, 1e-16));
        if (r.ok) break;
      }
      return r;
    };
    double idasTolerance = 0.0;
    double zoltTolerance = 0.0;
    const bool check = onlyTolerance == 0.0 || p.reference.empty();
    const RunResult tightIdas = !check ? RunResult{} : tight(
        [&](double r, double a) { return runIdasOnce(idasEso, structure, p.endTime, r, a); },
        idasTolerance);
    const RunResult tightZolt = !check ? RunResult{} : tight(
        [&](double r, double a) { return runZoltOnce(zoltEso, structure, p.endTime, r, a); },
        zoltTolerance);
    if (check && !tightZolt.ok) {
      std::printf("  Zolt check run failed: %s\n", tightZolt.message.c_str());
    }
    Eigen::VectorXd reference;
    if (!p.reference.empty()) {
      reference = Eigen::Map<const Eigen::VectorXd>(p.reference.data(),
                                                    static_cast<Eigen::Index>(p.reference.size()));
    }
    if (!p.reference.empty() && check) {
      std::printf("  reference: published end values; check: IDAS at rtol %g err %.2e, Zolt at "
                  "rtol %g err %.2e\n",
                  idasTolerance, tightIdas.ok ? mixedError(tightIdas.y, reference, p.atolFactor) : NAN,
                  zoltTolerance, tightZolt.ok ? mixedError(tightZolt.y, reference, p.atolFactor) : NAN);
    } else if (p.reference.empty()) {
      if (!tightIdas.ok) {
        std::printf("  reference run failed: %s\n", tightIdas.message.c_str());
        continue;
      }
      reference = tightIdas.y;
      std::printf("  reference: IDAS at rtol %g; check: Zolt at rtol %g differs by %.2e\n",
                  idasTolerance, zoltTolerance,
                  tightZolt.ok ? mixedError(tightZolt.y, reference, p.atolFactor) : NAN);
    }
    std::printf("  ref =");
    for (Eigen::Index i = 0; i < reference.size(); ++i) std::printf(" %.16e", reference[i]);
    std::printf("\n");

    std::vector<Measured> zoltRows, idasRows;
    for (double rtol : tolerances) {
      if (onlyTolerance > 0.0 && std::abs(rtol / onlyTolerance - 1.0) > 1e-9) continue;
      const double atol = p.atolFactor * rtol;
      const RunResult z = timed([&] { return runZoltOnce(zoltEso, structure, p.endTime, rtol, atol); });
      const RunResult d = timed([&] { return runIdasOnce(idasEso, structure, p.endTime, rtol, atol); });
      RuvoIdasRun ruvoRun(libraryPath(p.library), p.endTime, rtol, atol);
      const auto [same, ruvo] = timedAlternately(
          [&] { return runIdasOnce(idasEso, structure, p.endTime, rtol, atol, IdasSettings::SameAsIntegrator); },
          [&] { return ruvoRun(); });
      const double ez = z.ok ? mixedError(z.y, reference, p.atolFactor) : NAN;
      const double ed = d.ok ? mixedError(d.y, reference, p.atolFactor) : NAN;
      std::printf(" rtol %.0e\n", rtol);
      printRow("Zolt", z, ez);
      printRow("IDAS", d, ed);
      printRow("IDASn", same, same.ok ? mixedError(same.y, reference, p.atolFactor) : NAN);
      printRow("Ruvo", ruvo, ruvo.ok ? mixedError(ruvo.y, reference, p.atolFactor) : NAN);
      if (z.ok && d.ok) {
        std::printf("  time ratio Zolt/IDAS %.2f\n", z.seconds / d.seconds);
      }
      overheads.push_back({p.name, rtol, same, ruvo});
      if (z.ok) zoltRows.push_back({rtol, ez, z.seconds});
      if (d.ok) idasRows.push_back({rtol, ed, d.seconds});
    }
    printEqualErrorRatios(zoltRows, idasRows);
  }
  printOverheads(overheads);
  return 0;
}
