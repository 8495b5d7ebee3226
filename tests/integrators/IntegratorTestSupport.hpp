#pragma once

// Stages over the compiled fixture models, a metadata that logs what the loops hand it, and a
// logger channel that keeps every text.

#include <memory>
#include <string>
#include <vector>

#include "fixtures/models/KelmFixtures.hpp"
#include "foundation/Logger.hpp"
#include "model/KelmGenericEso.hpp"
#include "parameterization/Control.hpp"
#include "parameterization/ParameterizationFakes.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

namespace itest {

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

// Logger whose channel 0 keeps every text at or above DEBUG.
struct CapturingLogger
{
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  std::shared_ptr<ptest::CaptureChannel> channel = std::make_shared<ptest::CaptureChannel>();
  CapturingLogger()
  {
    channel->setVerbosity(OutputChannel::DEBUG);
    logger->setLoggingChannel(0, channel);
  }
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
                             currentSensitivityParameters});
    IntegratorSingleStageMetaData::setSensitivities(s);
  }
  std::vector<double> initialStates;
  void storeInitialStates(utils::Array<double> const& x) override
  {
    initialStates.assign(x.data, x.data + x.size);
    IntegratorSingleStageMetaData::storeInitialStates(x);
  }
  void foundRoot() override { roots.push_back(getStepCurrentTime()); }
  std::vector<Parameter::Ptr> const& active() const { return currentSensitivityParameters; }
  std::vector<double> const& grid() const { return globalGrid; }
};

} // namespace itest
