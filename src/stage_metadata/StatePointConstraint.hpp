#pragma once

#include <memory>
#include <optional>

#include "foundation/RuvoObject.hpp"
#include "records/RuvoOutput.hpp"

class GenericEso;

// Bounds one model variable of a stage at one normalized stage time (0 = start, 1 = end); the
// objective of a stage has the same form. timeIndex is the key of the stage record holding it.
class StatePointConstraint : public RuvoObject
{
public:
  StatePointConstraint() = default;
  StatePointConstraint(StatePointConstraint const& other) = default;
  StatePointConstraint& operator=(StatePointConstraint const& other) = default;
  ~StatePointConstraint() override = default;

  unsigned getEsoIndex() const { return esoIndex; }
  void setEsoIndex(unsigned value) { esoIndex = value; }
  double getTime() const { return time; }
  void setTime(double value) { time = value; }
  double getLowerBound() const { return lowerBound; }
  void setLowerBound(double value) { lowerBound = value; }
  double getUpperBound() const { return upperBound; }
  void setUpperBound(double value) { upperBound = value; }
  std::optional<double> getLowerScaling() const { return lowerScaling; }
  void setLowerScaling(std::optional<double> value) { lowerScaling = value; }
  std::optional<double> getUpperScaling() const { return upperScaling; }
  void setUpperScaling(std::optional<double> value) { upperScaling = value; }
  double getLagrangeMultiplier() const { return lagrangeMultiplier; }
  void setLagrangeMultiplier(double value) { lagrangeMultiplier = value; }
  unsigned getTimeIndex() const { return timeIndex; }
  void setTimeIndex(unsigned value) { timeIndex = value; }

  // The constraint as an output record; the value is left 0 for the optimizer to fill in.
  RuvoOutput::ConstraintOutput getOutput(std::shared_ptr<GenericEso> const& eso) const;

protected:
  unsigned esoIndex = 0;
  double time = -1.0;
  double lowerBound = 0.0;
  double upperBound = 0.0;
  std::optional<double> lowerScaling;
  std::optional<double> upperScaling;
  double lagrangeMultiplier = 0.0;
  unsigned timeIndex = 0;
};
