// The C++ side of the Python overhead benchmark: the batch-reactor optimization run as the Python
// runner runs it (input built, copied into a RuvoPy, run with a silent console and the output file,
// output copied out), `repetitions` times. Prints the best wall time in seconds and the yield.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

#include "problems/ExampleProblems.hpp"
#include "python/bindings/RuvoPy.hpp"

int main(int argc, char** argv)
{
  try {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    double best = std::numeric_limits<double>::infinity();
    double yield = 0.0;
    for (int k = 0; k < repetitions; ++k) {
      const auto start = std::chrono::steady_clock::now();
      UserInput::Input input = examples::batchReactor(RUVO_MODELS_DIR, 20);
      examples::useZoltAndIpopt(input, 1e-8, 1e-8);
      RuvoPy runner(input);
      runner.setNameOutputFile("bench_python_overhead_cpp.json");
      runner.runRuvoPy(OutputChannel::SILENT);
      const UserOutput::Output out = runner.getOutput();
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      best = std::min(best, elapsed.count());
      yield = out.stages.at(0).optimizer.objective.grids.at(0).values.at(0);
    }
    std::printf("%.6f %.10f\n", best, yield);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_python_overhead: %s\n", e.what());
    return 1;
  }
}
