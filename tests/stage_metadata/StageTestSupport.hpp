/*
 * Supplies the inputs from which tests assemble a stage. Grids from makeGrid go into makeControl,
 * and the resulting controls go to a stage constructor together with a model and initial values.
 * Grids, models and initial values are shared pointers, so a test can keep a handle and change a
 * value after the stage is built. ScriptedEso replaces a compiled model where a test must dictate
 * what the model reports; its public fields are read at each call, so they can be changed between
 * calls.
 */
#pragma once

// Builders for stage-metadata tests: controls on grids, compiled fixture models, a scripted fake
// model and a logger channel that keeps what it is sent.

#include <memory>
#include <string>
#include <vector>

#include "fixtures/models/KelmFixtures.hpp"
#include "foundation/Logger.hpp"
#include "model/KelmGenericEso.hpp"
#include "parameterization/Control.hpp"
#include "parameterization/ParameterizationFakes.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

namespace stest
{
// Points are fractions of the stage and must not be empty, because the interval count is their
// number minus one. Points 0, 0.5 and 1 make two intervals, which take two values when piecewise
// constant.
inline ParameterizationGrid::Ptr makeGrid(std::vector<double> points, ControlType type, std::vector<double> values,
                                          double duration)
{
  auto grid = std::make_shared<ParameterizationGrid>(static_cast<unsigned>(points.size() - 1), type);
  grid->setDiscretizationGrid(points);
  grid->setAllParameterizationValues(values);
  grid->setDurationValue(duration);
  return grid;
}

inline Control makeControl(unsigned esoIndex, std::vector<ParameterizationGrid::Ptr> grids)
{
  Control c;
  c.setEsoIndex(esoIndex);
  c.setLowerBound(-100.0);
  c.setUpperBound(100.0);
  c.setControlGrid(std::move(grids));
  return c;
}

inline std::shared_ptr<GenericEso> kelm(std::string const& name)
{
  return std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath(name));
}

inline InitialValueParameter::Ptr userInitial(unsigned esoIndex, double value, bool withSensitivity)
{
  auto q = std::make_shared<InitialValueParameter>();
  q->setEsoIndex(esoIndex);
  q->setParameterValue(value);
  q->setWithSensitivity(withSensitivity);
  return q;
}

// Logger whose channel 0 keeps every message at or above DEBUG.
struct CapturingLogger
{
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  std::shared_ptr<ptest::CaptureChannel> channel = std::make_shared<ptest::CaptureChannel>();
  CapturingLogger()
  {
    channel->setVerbosity(OutputChannel::DEBUG);
    logger->setLoggingChannel(0, channel);
  }
};

// A linear fake (F = J [x; p] + r0) whose state order, equation count, residual status and
// switching functions a test scripts.
class ScriptedEso : public ptest::FakeEso
{
public:
  // States start in natural order 0 .. nStates - 1; a test overwrites stateOrder to permute them.
  ScriptedEso(int nStates, int nParameters, std::vector<ptest::Triplet> jacobian)
      : FakeEso(nStates, nParameters, std::move(jacobian), {}, {})
  {
    for (int i = 0; i < nStates; ++i) {
      stateOrder.push_back(i);
    }
  }

  std::vector<int> stateOrder;
  // Added to the state count in getNumEquations, so a nonzero value makes the system non-square.
  int extraEquations = 0;
  int residualStatus = 0;
  std::vector<double> conditionResiduals;
  std::vector<int> conditions;
  std::vector<int> locks;
  int jacobianValueCalls = 0;
  // What the Jacobian evaluations return, whatever values they wrote.
  int jacobianStatus = 0;
  double time = 0.0;

  void setIndependentVariable(double t) override { time = t; }
  double getIndependentVariable() const override { return time; }

  int getNumEquations() const override { return nX + extraEquations; }
  void getStateIndex(int n, int* out) override { std::copy(stateOrder.begin(), stateOrder.begin() + n, out); }
  int getAllResiduals(int n, double* r) override
  {
    // Clipped to nX because the linear fake has just that many rows; entries for extra equations
    // stay as the caller left them. The scripted status replaces the fake's own result.
    FakeEso::getAllResiduals(std::min(n, nX), r);
    return residualStatus;
  }
  int getJacobianValues(int n, double* v, const int* entries) override
  {
    ++jacobianValueCalls;
    FakeEso::getJacobianValues(n, v, entries);
    return jacobianStatus;
  }
  // The length of conditionResiduals alone sets the number of conditions, so a test must size
  // conditions to match before they are read.
  int getNumConditions() const override { return static_cast<int>(conditionResiduals.size()); }
  int getConditionResiduals(int n, double* r) override
  {
    std::copy(conditionResiduals.begin(), conditionResiduals.begin() + n, r);
    return 0;
  }
  void getCurrentConditions(int n, int* c) override { std::copy(conditions.begin(), conditions.begin() + n, c); }
  // Replaces the whole list, so a test can read back exactly what was last set.
  void setConditions(int n, const int* c) override { conditions.assign(c, c + n); }
  void setLocks(int n, const int* l) override { locks.assign(l, l + n); }
};
} // namespace stest
