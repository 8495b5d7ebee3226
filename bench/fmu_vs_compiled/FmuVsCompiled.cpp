// The cost of an FMU against the same model as a compiled library: Van der Pol's oscillator
// (mu = 1, x(0) = (2, 0), with the output y = x1) over one stage of duration T = 10 and 100,
// integrated by the project's Zolt and IDAS integrators at tolerances 1e-6 and 1e-10. The two
// models run alternately, each until it has spent 0.5 s of CPU time (at most 200 runs), and the
// fastest run of each is kept, so that a changing machine load falls on both. A run includes what
// a run of the stage does: the reset of the model at the stage's start and the integration.
//
// Columns: CPU milliseconds of the compiled model and of the FMU, their ratio, the right-hand
// sides and Jacobians one run evaluates (the same for both when they take the same steps), and
// the largest difference of the end states (rounding only: both models are the same equations).
//
//   bench_fmu_vs_compiled [--seconds S]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "BenchSupport.hpp"
#include "foundation/Logger.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/ForwardIntegratorIdas.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "model/FMIGenericEso.hpp"
#include "model/KelmGenericEso.hpp"

namespace {

enum class Integrator { Zolt, Idas };

struct Result {
  bool ok = false;
  double seconds = 0.0;
  Eigen::VectorXd end;
  int residuals = 0;
  int jacobians = 0;
};

// One model over one stage with one integrator; every call of run() integrates the stage anew.
class StageRun
{
public:
  StageRun(std::shared_ptr<GenericEso> eso, bool isFmu, Integrator kind, double duration, double tolerance)
  {
    stage = std::make_shared<bench::EndStateStage>(eso, std::vector<Control>{}, std::vector<InitialValueParameter::Ptr>{},
                                                   std::make_shared<DurationParameter>(duration), std::vector<double>{});
    stage->setLogger(logger);
    // The initialization a user chooses for each kind of model.
    std::shared_ptr<DaeInitialization> init = isFmu ? std::shared_ptr<DaeInitialization>(std::make_shared<FmiDaeInitialization>())
                                                    : ForwardIntegratorZolt::createDefaultDaeInitialization();
    if (kind == Integrator::Zolt) {
      ForwardIntegratorZolt::Options options;
      options.relativeTolerance = options.absoluteTolerance = tolerance;
      integrator = std::make_unique<ForwardIntegratorZolt>(stage, options, init, false, false);
    } else {
      ForwardIntegratorIdas::IdasOptions options;
      options.relativeTolerance = options.absoluteTolerance = tolerance;
      integrator = std::make_unique<ForwardIntegratorIdas>(stage, false, init, options);
    }
    integrator->setLogger(logger);
    initialStates.resize(static_cast<std::size_t>(std::max(eso->getNumStates(), 1)));
    eso->getStateValues(eso->getNumStates(), initialStates.data());
  }

  Result run()
  {
    auto eso = stage->getGenericEso();
    eso->setStateValues(eso->getNumStates(), initialStates.data());
    Result r;
    const int residuals = logger->getRhsCalls();
    const int jacobians = logger->getJacCalls();
    const double start = bench::cpuSeconds();
    r.ok = integrator->solve() == GenericIntegrator::SUCCESS;
    r.seconds = bench::cpuSeconds() - start;
    r.end = stage->last;
    r.residuals = logger->getRhsCalls() - residuals;
    r.jacobians = logger->getJacCalls() - jacobians;
    return r;
  }

private:
  std::shared_ptr<Logger> logger = std::make_shared<Logger>(); // no channels: nothing printed
  std::shared_ptr<bench::EndStateStage> stage;
  std::unique_ptr<GenericIntegrator> integrator;
  std::vector<double> initialStates;
};

} // namespace

int main(int argc, char** argv)
{
  double budget = 0.5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) {
      budget = std::max(0.01, std::atof(argv[i + 1]));
    }
  }
  const std::string library = std::string(BENCH_MODEL_DIR) + "/libbench_fmu_vanderpol.so";
  auto compiled = std::make_shared<KelmGenericEso>(library);
  auto fmu = std::make_shared<FMIGenericEso>(BENCH_FMU_DIR, 1e-6);

  std::printf("%-5s %5s %7s %12s %9s %13s %6s %6s %10s\n", "", "T", "tol", "compiled ms", "FMU ms", "FMU/compiled",
              "rhs", "jac", "max |dx|");
  bool allOk = true;
  for (Integrator kind : {Integrator::Zolt, Integrator::Idas}) {
    for (double duration : {10.0, 100.0}) {
      for (double tolerance : {1e-6, 1e-10}) {
        StageRun runs[2] = {StageRun(compiled, false, kind, duration, tolerance),
                            StageRun(fmu, true, kind, duration, tolerance)};
        Result best[2];
        double spent[2] = {0.0, 0.0};
        bool ok = true;
        for (int rep = 0; rep < 200 && ok && (rep == 0 || spent[0] < budget || spent[1] < budget); ++rep) {
          for (int which = 0; which < 2; ++which) {
            Result r = runs[which].run();
            spent[which] += r.seconds;
            ok = ok && r.ok;
            if (rep == 0 || r.seconds < best[which].seconds) {
              best[which] = r;
            }
          }
        }
        const double difference = ok ? (best[0].end - best[1].end).cwiseAbs().maxCoeff() : NAN;
        std::printf("%-5s %5.0f %7.0e %12.3f %9.3f %13.2f %6d %6d %10.1e%s\n", kind == Integrator::Zolt ? "Zolt" : "IDAS",
                    duration, tolerance, 1e3 * best[0].seconds, 1e3 * best[1].seconds,
                    best[1].seconds / best[0].seconds, best[1].residuals, best[1].jacobians, difference,
                    ok ? "" : "  FAILED");
        if (best[0].residuals != best[1].residuals) {
          std::printf("      the compiled model took %d right-hand sides and %d Jacobians\n", best[0].residuals,
                      best[0].jacobians);
        }
        std::fflush(stdout);
        allOk = allOk && ok;
      }
    }
  }
  return allOk ? 0 : 1;
}
