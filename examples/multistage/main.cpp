// A two-stage minimum-time problem solved by multiple shooting through runRuvo: a car starts at
// rest, accelerates in stage 1 and brakes in stage 2 (acceleration a in [-2, 1], one constant value
// per stage, both stage durations free) and must stop at s = 300 as early as possible. Stage 2
// starts from the states stage 1 ends in; multiple shooting makes its initial states decision
// variables tied to stage 1 by continuity constraints. Zolt integrates, Ipopt optimizes. The known
// optimum: full acceleration for 20, full braking for 10, arrival at t = 30.
#include <cmath>
#include <cstdio>
#include <exception>

#include "driver/RunRuvo.hpp"
#include "problems/ExampleProblems.hpp"

int main()
{
  try {
    UserInput::Input input = examples::carAccelerateBrake(RUVO_MODELS_DIR);
    input.runningMode = UserInput::Input::MULTIPLE_SHOOTING;
    examples::useZoltAndIpopt(input, 1e-9, 1e-9);
    const UserOutput::Output out = runRuvo(input);

    std::printf("\nCar, minimum time over two stages, multiple shooting with Zolt and Ipopt\n");
    if (out.stages.size() != 2) {
      std::printf("the run produced no stages\n");
      return 1;
    }
    double total = 0.0;
    bool near = true;
    const double expectedDuration[] = {20.0, 10.0}, expectedAcceleration[] = {1.0, -2.0};
    for (std::size_t s = 0; s < 2; ++s) {
      const double duration = out.stages[s].integrator.durations.at(0).value;
      const double a = out.stages[s].integrator.parameters.at(0).grids.at(0).values.at(0);
      std::printf("  stage %zu: duration %.6f, acceleration %.6f\n", s + 1, duration, a);
      total += duration;
      near = near && std::fabs(duration - expectedDuration[s]) < 1e-5 && std::fabs(a - expectedAcceleration[s]) < 1e-5;
    }
    std::printf("  arrival time %.6f (optimum 30)\n", total);
    if (out.optimizerOutput.resultFlag != UserOutput::OptimizerOutput::OK || !near) {
      std::printf("unexpected result\n");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ruvo_multistage: %s\n", e.what());
    return 1;
  }
}
