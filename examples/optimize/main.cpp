// Dynamic optimization of the batch reactor A -> B -> C: the reactor temperature T(t), piecewise
// constant on 20 intervals of [0, 1] and bounded to [298, 398] K, is chosen to maximise the yield
// cB(1). Single shooting through runRuvo: Zolt integrates the model with forward sensitivities
// (each interval from a first step as long as the interval), Ipopt (loaded at run time;
// RUVO_IPOPT_LIBRARY names the library) adjusts the temperatures and prints its iterations. The
// program then prints the objective and the temperature profile and checks the yield against
// 0.61045377, the optimum of the same discretized problem found by an independent solver (CasADi:
// IDAS at tolerances 1e-10 with forward sensitivities, and Ipopt).
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

#include "driver/RunRuvo.hpp"
#include "problems/ExampleProblems.hpp"

namespace
{
const char* flagName(UserOutput::OptimizerOutput::ResultFlag flag)
{
  static const char* const names[] = {"OK", "TOO_MANY_ITERATIONS", "INFEASIBLE", "WRONG_GRADIENTS", "NOT_OPTIMAL", "FAILED"};
  return flag >= 0 && flag <= 5 ? names[flag] : "unknown";
}
} // namespace

int main()
{
  try {
    const unsigned intervals = 20;
    UserInput::Input input = examples::batchReactor(RUVO_MODELS_DIR, intervals);
    examples::useZoltAndIpopt(input, 1e-8, 1e-8);
    // Each of the 20 intervals is an integration of its own, which starts at the initial step size
    // (default 1e-3 of the stage); starting at the interval's length saves the steps that grow it back.
    input.integratorInput.integratorOptions["initial stepsize"] = examples::optionValue(1.0 / intervals);
    const UserOutput::Output out = runRuvo(input);

    std::printf("\nBatch reactor, single shooting with Zolt and Ipopt, %u temperature intervals\n", intervals);
    std::printf("  result: %s\n", flagName(out.optimizerOutput.resultFlag));
    if (out.stages.empty() || out.stages[0].integrator.parameters.empty() ||
        out.stages[0].integrator.parameters[0].grids.empty() || out.stages[0].optimizer.objective.grids.empty()) {
      std::printf("the run produced no control profile\n");
      return 1;
    }
    const double yield = out.stages[0].optimizer.objective.grids[0].values.at(0);
    std::printf("  objective cB(1) = %.8f (reference 0.61045377)\n", yield);
    const auto& grid = out.stages[0].integrator.parameters[0].grids[0];
    std::printf("  temperature profile T(t) [K]:\n");
    for (std::size_t k = 0; k < grid.values.size(); ++k) {
      std::printf("    t in [%.2f, %.2f]: %8.3f\n", grid.timePoints[k], grid.timePoints[k + 1], grid.values[k]);
    }
    if (out.optimizerOutput.resultFlag != UserOutput::OptimizerOutput::OK || !(std::fabs(yield - 0.61045377) < 1e-7)) {
      std::printf("unexpected result\n");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ruvo_optimize: %s\n", e.what());
    return 1;
  }
}
