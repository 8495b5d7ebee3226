#pragma once

// Stages over the compiled fixture models, a metadata that logs what the loops hand it, and a
// logger channel that keeps every text.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.hpp"
#include "fixtures/models/KelmFixtures.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "model/KelmGenericEso.hpp"
#include "parameterization/Control.hpp"
#include "parameterization/ParameterizationFakes.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"
#include "stage_metadata/StageTestSupport.hpp"

namespace itest {

using stest::kelm;
using stest::makeControl;
using stest::makeGrid;
using stest::userInitial;

// Logger whose channel 0 keeps every text at or above DEBUG.
struct CapturingLogger : stest::CapturingLogger
{
  std::string all() const
  {
    std::string s;
    for (auto const& t : channel->texts) {
      s += t;
    }
    return s;
  }
};

// Single-stage metadata that logs, per grid point (time index), the states and sensitivities
// the integration loops hand it.
class RecordingStage : public IntegratorSingleStageMetaData
{
public:
  using IntegratorSingleStageMetaData::IntegratorSingleStageMetaData;

  struct Point
  {
    unsigned timeIndex;
    double stepTime;
    std::vector<double> values;
    std::vector<Parameter::Ptr> parameters; // the active sensitivity parameters (sensitivities only)
  };
  std::vector<Point> states;
  std::vector<Point> sensitivities;
  // Step times of reported roots; the fixture models here have no switching functions, so the
  // base class is not told.
  std::vector<double> roots;

  void reset() override
  {
    states.clear();
    sensitivities.clear();
    roots.clear();
    IntegratorSingleStageMetaData::reset();
  }
  void setStates(utils::Array<double> const& x) override
  {
    states.push_back({getTimeIndex(), getStepCurrentTime(), std::vector<double>(x.data, x.data + x.size), {}});
    IntegratorSingleStageMetaData::setStates(x);
  }
  void setSensitivities(utils::Array<double> const& s) override
  {
    sensitivities.push_back({getTimeIndex(), getStepCurrentTime(), std::vector<double>(s.data, s.data + s.size),
                             currentSensitivityParameters.ordered()});
    IntegratorSingleStageMetaData::setSensitivities(s);
  }
  std::vector<double> initialStates;
  void storeInitialStates(utils::Array<double> const& x) override
  {
    initialStates.assign(x.data, x.data + x.size);
    IntegratorSingleStageMetaData::storeInitialStates(x);
  }
  void foundRoot() override { roots.push_back(getStepCurrentTime()); }
  std::vector<Parameter::Ptr> const& active() const { return currentSensitivityParameters.ordered(); }
  std::vector<double> const& grid() const { return globalGrid; }
};

// The last values recorded at each grid point (time index) of the stage; empty where nothing was
// recorded.
inline std::vector<std::vector<double>> lastPerPoint(RecordingStage const& stage,
                                                     std::vector<RecordingStage::Point> const& points)
{
  std::vector<std::vector<double>> out(stage.getGlobalGrid().size());
  for (auto const& p : points) {
    out.at(p.timeIndex) = p.values;
  }
  return out;
}

// A DAE initialization that counts the algebraic initializations it hands to another one.
class CountingInitialization : public DaeInitialization
{
public:
  explicit CountingInitialization(std::shared_ptr<DaeInitialization> inner) : inner(std::move(inner)) {}
  std::shared_ptr<DaeInitialization> inner;
  mutable int algebraicCalls = 0;
  std::pair<int, double> initializeAlgebraicVariables(std::shared_ptr<GenericEso> const& eso) const override
  {
    ++algebraicCalls;
    return inner->initializeAlgebraicVariables(eso);
  }
  std::pair<int, double> initializeDaeDerivatives(std::shared_ptr<GenericEso> const& eso) const override
  {
    return inner->initializeDaeDerivatives(eso);
  }
};

// Zolt options with both tolerances, the sensitivity strategy and the DAE-interface type.
inline ForwardIntegratorZolt::Options zoltOptions(double tolerance, int strategy, int daeInterfaceType)
{
  ForwardIntegratorZolt::Options o;
  o.absoluteTolerance = tolerance;
  o.relativeTolerance = tolerance;
  o.sensitivityStrategy = strategy;
  o.daeInterfaceType = daeInterfaceType;
  return o;
}

// A stage (of the single-stage metadata class Stage, first or second order) over a fixture
// model with its controls, optional user initial values and point constraints {model index,
// normalized stage time} at positions 0, 1, 2, whose times join the stage grid unless they are
// grid points already.
template <class Stage>
std::shared_ptr<Stage> makeStage(std::string const& model, std::vector<Control> controls,
                                 std::vector<InitialValueParameter::Ptr> x0, double duration,
                                 std::vector<std::pair<unsigned, double>> const& constraints,
                                 bool constraintTimesOnTheGrid = false)
{
  std::vector<double> times;
  for (auto const& c : constraints) {
    if (c.second < 1.0 && !constraintTimesOnTheGrid) {
      times.push_back(c.second);
    }
  }
  auto stage = std::make_shared<Stage>(std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath(model)),
                                       std::move(controls), std::move(x0), std::make_shared<DurationParameter>(duration),
                                       times);
  for (unsigned position = 0; position < constraints.size(); ++position) {
    stage->addNonlinearConstraint(constraints[position].first, position, constraints[position].second, 0.0);
  }
  return stage;
}

} // namespace itest
