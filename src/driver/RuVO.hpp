#pragma once

#include <memory>

#include "foundation/RuvoObject.hpp"
#include "records/RuvoOutput.hpp"

class GenericIntegrator;
class GenericOptimizer;

// A problem object: carries out one run and fills the run output.
class RuVO : public RuvoObject
{
public:
  ~RuVO() override;
  // On failure the stage outputs the failed run left are stored in the output, whose result flag
  // becomes FAILED, before the exception passes on; when they cannot be read either,
  // NoOutputException is thrown instead.
  virtual void run(RuvoOutput::Output& output) = 0;
};

// Integrates the model once, recording the trajectories on the plot grid. The output's result flag
// is OK when the integration reached its end; a failed integration is logged on channel 0 and
// marks it FAILED.
class Simulation : public RuVO
{
public:
  explicit Simulation(std::shared_ptr<GenericIntegrator> integrator);
  ~Simulation() override;
  void run(RuvoOutput::Output& output) override;

private:
  std::shared_ptr<GenericIntegrator> m_integrator;
};

// Lets an optimizer solve the optimization problem.
class DynamicOptimization : public RuVO
{
public:
  explicit DynamicOptimization(std::shared_ptr<GenericOptimizer> optimizer);
  ~DynamicOptimization() override;
  void run(RuvoOutput::Output& output) override;

protected:
  std::shared_ptr<GenericOptimizer> m_optimizer;
};
