/*
 * Carries out one run of a problem object, either a single integration or an optimization, and
 * fills the caller's output record with result flag, solution time and stage outputs. Both run
 * methods hand their steps as a lambda to one shared wrapper, which keeps whatever stage outputs
 * can still be read when a step throws. The output is filled in place, so it stays usable after
 * the exception has left run.
 */
#include "driver/RuVO.hpp"

#include <chrono>
#include <exception>
#include <new>
#include <utility>

#include "driver/RuvoException.hpp"
#include "integrators/GenericIntegrator.hpp"
#include "optimizers/GenericOptimizer.hpp"
#include "records/UserOutput.hpp"

namespace
{
// The steady clock never jumps with wall-clock changes, so the difference cannot be negative;
// 1500000000 ns gives 1.5.
double secondsSince(std::chrono::steady_clock::time_point start)
{
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
}

// Runs the steps of a run. When they fail, the stage outputs that `source` still holds are saved
// in the output, its result flag becomes FAILED, and the failure passes on; when the stage outputs
// cannot be read, NoOutputException, unless memory ran out: that failure passes on, without the
// stage outputs that could not be read.
template <class Source, class Steps>
void runSavingOutput(Source& source, RuvoOutput::Output& output, Logger& logger, Steps&& steps)
{
  try {
    // This handler must precede the one for std::exception, the base of std::bad_alloc; otherwise
    // a failed read would turn an out-of-memory failure into NoOutputException.
    steps();
  } catch (const std::bad_alloc&) {
    output.optimizerOutput.resultFlag = UserOutput::OptimizerOutput::FAILED;
    try {
      output.stages = source.getOutput();
    } catch (...) {
    }
    // The inner handler has ended by now, so this rethrows the original failure, not the one from
    // getOutput.
    throw;
  } catch (const std::exception& failure) {
    output.optimizerOutput.resultFlag = UserOutput::OptimizerOutput::FAILED;
    try {
      output.stages = source.getOutput();
    } catch (...) {
      logger.sendMessage(0, OutputChannel::ERROR, "Could not get proper output");
      logger.newlineAndFlush(0, OutputChannel::ERROR);
      throw NoOutputException(failure);
    }
    throw;
  } catch (...) {
    output.optimizerOutput.resultFlag = UserOutput::OptimizerOutput::FAILED;
    try {
      output.stages = source.getOutput();
    } catch (...) {
      throw NoOutputException();
    }
    throw;
  }
}
} // namespace

RuVO::~RuVO() = default;

Simulation::Simulation(std::shared_ptr<GenericIntegrator> integrator) : m_integrator(std::move(integrator)) {}

Simulation::~Simulation() = default;

void Simulation::run(RuvoOutput::Output& output)
{
  runSavingOutput(*m_integrator, output, *m_logger, [&] {
    m_integrator->activatePlotGrid();
    const auto start = std::chrono::steady_clock::now();
    const GenericIntegrator::ResultFlag flag = m_integrator->solve();
    // Taken before getOutput, so the time covers the solve alone; when solve throws, solutionTime
    // keeps its earlier value.
    output.solutionTime = secondsSince(start);
    output.stages = m_integrator->getOutput();
    // A failure reported by flag does not throw: run returns normally with the stages stored, so
    // callers have to look at the result flag.
    if (flag != GenericIntegrator::SUCCESS) {
      m_logger->sendMessage(0, OutputChannel::ERROR, "Simulation failed: the integration did not reach the end");
      m_logger->newlineAndFlush(0, OutputChannel::ERROR);
      output.optimizerOutput.resultFlag = UserOutput::OptimizerOutput::FAILED;
    } else {
      output.optimizerOutput.resultFlag = UserOutput::OptimizerOutput::OK;
    }
  });
}

DynamicOptimization::DynamicOptimization(std::shared_ptr<GenericOptimizer> optimizer)
    : m_optimizer(std::move(optimizer))
{
}

DynamicOptimization::~DynamicOptimization() = default;

void DynamicOptimization::run(RuvoOutput::Output& output)
{
  runSavingOutput(*m_optimizer, output, *m_logger, [&] {
    const auto start = std::chrono::steady_clock::now();
    // This replaces the whole optimizer record, including its flag; should getOutput below throw,
    // the wrapper overwrites that flag with FAILED and tries the read once more.
    output.optimizerOutput = m_optimizer->solve();
    output.solutionTime = secondsSince(start);
    output.stages = m_optimizer->getOutput();
  });
}
