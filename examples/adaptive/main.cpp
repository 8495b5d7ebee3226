// An adaptive run through runRuvo: the control u of J' = (t - sqrt(2)) u, u in [0, 1], starts on
// 8 uniform intervals of [0, 2]; structure detection finds its two arcs (u = 1, then u = 0) and
// optimizes the switching time, which the run checks against the exact sqrt(2).
#include <cmath>
#include <cstdio>

#include "driver/RunRuvo.hpp"
#include "problems/ExampleProblems.hpp"

int main()
{
  using namespace examples;
  UserInput::Input input({stage(std::string(RUVO_MODELS_DIR) + "/libswitch_time.so", fixedDuration(2.0),
                                {profile("u", 0.0, 1.0, 0.5, 8, 2.0)}, "J", {unbounded("tau")})},
                         UserInput::Input::SINGLE_SHOOTING);
  useZoltAndIpopt(input, 1e-10, 1e-10);
  input.optimizerInput.adaptationOptions.adaptStrategy = UserInput::AdaptationOptions::STRUCTURE_DETECTION;
  input.stages[0].optimizer.structureDetection.maxStructureSteps = 3;

  const UserOutput::Output out = runRuvo(input);
  const auto& grids = out.stages.at(0).integrator.parameters.at(0).grids;
  std::printf("\nruns: %zu, arcs: %zu\n", out.solutionHistory.size(), grids.size());
  double start = 0.0;
  for (const auto& grid : grids) {
    std::printf("  u = %g on [%.10f, %.10f]\n", grid.values.at(0), start, start + grid.duration);
    start += grid.duration;
  }
  const double error = std::fabs(grids.at(0).duration - std::sqrt(2.0));
  std::printf("objective %.10f (exact -1), switching time error %.2e\n", out.optimizerOutput.objVal, error);
  const bool ok = out.optimizerOutput.resultFlag == UserOutput::OptimizerOutput::OK && grids.size() == 2 &&
                  error < 1e-6 && std::fabs(out.optimizerOutput.objVal + 1.0) < 1e-8;
  return ok ? 0 : 1;
}
