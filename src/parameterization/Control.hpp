#pragma once

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/RuvoObject.hpp"
#include "parameterization/ParameterizationGrid.hpp"

class GenericEso;

// Every element x of v becomes a * x + b.
void transformScaledGrid(double a, double b, std::vector<double>& v);

// One control profile u(t) of a stage: the model variable it drives and a chain of
// parameterization grids laid end to end from the stage start, each with its own duration.
class Control : public RuvoObject
{
public:
  Control();
  // Own grids sharing the other's parameters; the last duration parameter is shared too.
  Control(const Control& other);
  Control& operator=(const Control& other);
  ~Control() override;

  unsigned getEsoIndex() const;
  void setEsoIndex(unsigned esoIndex);
  double getLowerBound() const;
  void setLowerBound(double lowerBound);
  double getUpperBound() const;
  void setUpperBound(double upperBound);
  std::optional<double> getLowerScaling() const;
  void setLowerScaling(std::optional<double> lowerScaling);
  std::optional<double> getUpperScaling() const;
  void setUpperScaling(std::optional<double> upperScaling);
  bool getIsInvariant() const;
  void setIsInvariant(bool isInvariant);

  // Grid and parameter queries.
  ParameterizationGrid::Ptr getParameterizationGrid(unsigned i) const;
  unsigned getNumParameterizationGrids() const;
  unsigned getNumOriginalGrids() const;
  OriginalParameterizationGrid::Ptr getOriginalGrid(unsigned i) const;
  std::vector<ControlParameter::Ptr> getOriginalParametersForGrid(unsigned i) const;
  // Throws std::out_of_range for i at or beyond the number of original grids.
  std::vector<double> getAllValuesOfOriginalParametersForGrid(unsigned i) const;
  std::vector<Parameter::Ptr> getActiveParameter() const;
  std::vector<Parameter::Ptr> getActiveParameter(double t) const;
  DurationParameter::Ptr getActiveDurationParameter() const;
  std::vector<unsigned> getActiveInd(ParameterizationGrid::Ptr grid) const;
  unsigned getCurrentIndex() const;
  bool isCurrentDuration(double duration) const;
  unsigned getActiveGridIndex() const;
  double getNextTimePoint() const;
  double getReverseTimePoint() const;

  // Durations and time.
  std::vector<double> getStageLength() const;
  double getElapsedDurations(unsigned n) const;
  double getTotalDuration() const;
  double transformTotalTimeToLocalTime(double t, unsigned i) const;
  double transformTotalTimeToLocalTime(double t) const;
  double getOriginalLocalTime(double tau, ParameterizationGrid::Ptr const& grid,
                              OriginalParameterizationGrid::Ptr const& og) const;

  // Switching between the active parameters while integrating.
  void initializeForFirstIntegration();
  bool checkParameterChange(double t) const;
  void changeActiveParameter();
  void setReverseTimePoint();
  bool checkParameterChangeReverse(double t) const;
  void changeActiveParameterReverse();

  // True while the active profile is constant in time (piecewise constant in the active grid and
  // in its original grid), so that its value and du/dp do not depend on tau; false when unknown.
  bool isActiveProfileConstant() const { return m_activeProfileConstant; }
  // While the active profile is constant in time: the parameter whose value it takes (the one at
  // the active position of the active grid); null otherwise.
  Parameter const* getConstantValueParameter() const;

  // Values and derivatives.
  double calculateCurrentControlValue(double tau);
  double calculateControlValueForOriginalGridIndex(unsigned i, double tau);
  // du/dp of the current value, on the points of the original grid.
  double getCurrentDSplineValue(double tau, unsigned parameterIndex);
  double getControlDerivative();

  void setControlPointerForParameters();

  // Setting, merging and splitting the grids.
  void setControlGrid(std::vector<ParameterizationGrid::Ptr> grids);
  // Rebuilds every control grid from the grids' points and the extra points (stage times).
  void setGridPointsVector(std::vector<double> points);
  std::vector<double> getControlGrid(unsigned i) const;
  std::vector<double> getFinalTimeVectorAbsolute() const;
  std::vector<double> getControlGridUnscaled() const;
  std::vector<double> getControlGridScaled() const;
  void insertDurationParameter(DurationParameter::Ptr dp, unsigned i);
  void splitGrid(DurationParameter::Ptr dp, unsigned i);
  void getSplittedDiscretizationGrids(std::vector<double>& first, std::vector<double>& second, unsigned i,
                                      double splitDuration, double& ratio) const;
  void getSplittedControlParameters(std::vector<ControlParameter::Ptr>& first,
                                    std::vector<ControlParameter::Ptr>& second, unsigned i, unsigned splitCount,
                                    double ratio) const;
  void unsetIsDecisionVariable();
  void setControlWithoutSens();

  // Output and queries at absolute (stage) times given in ascending order.
  RuvoOutput::ParameterOutput getOutput(std::shared_ptr<GenericEso> const& eso,
                                        std::map<unsigned, SavedOptDataStruct> const& data);
  std::pair<std::vector<unsigned>, std::vector<std::vector<Parameter::Ptr>>>
  getActiveGridIndiciesAndControlParameterFromGivenAbsoluteTimes(std::vector<double> times) const;
  std::vector<std::vector<Parameter::Ptr>> getActiveControlParameterFromGivenAbsoluteTimes(std::vector<double> times) const;
  std::vector<double> calculateControlValues(std::vector<double> times) const;

protected:
  unsigned esoIndex = 0;
  double lowerBound = 0.0;
  double upperBound = 0.0;
  std::optional<double> lowerScaling;
  std::optional<double> upperScaling;
  std::vector<ParameterizationGrid::Ptr> parameterizationGrids;
  std::vector<OriginalParameterizationGrid::Ptr> originalGrids;
  unsigned activeGridIndex = 0;
  double nextTimePoint = 0.0;
  double reverseTimePoint = 0.0;
  bool isInvariant = false;
  std::vector<std::vector<double>> controlGrids;

private:
  // After a switch: the original grid that holds the active grid, and whether the active profile
  // is constant in time.
  void activeProfileChanged();
  // After a change of the grids: nothing is known about the active profile.
  void gridsChanged();
  // The original grid of the active grid by a walk over all of them.
  unsigned searchCurrentIndex() const;

  // Parameter indices of the active parameters, reused by getCurrentDSplineValue.
  std::vector<unsigned> m_activeIndexWork;
  bool m_activeProfileConstant = false;
  // Cursor on the original grid of the active grid: it moves with the switches, forward and
  // back, and holds the index of the first parameterization grid of that original grid.
  bool m_originalCursorValid = false;
  unsigned m_originalCursor = 0;
  unsigned m_originalCursorBegin = 0;
  std::vector<unsigned> activeGridIndices(std::vector<double> const& times) const;
};
