#pragma once

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/RuvoObject.hpp"
#include "parameterization/Parameter.hpp"

class GenericEso;

// Profile type of a parameterization grid.
enum ControlType : int
{
  PIECEWISE_CONSTANT = 1,
  PIECEWISE_LINEAR = 2
};

// One stretch of a control profile: normalized grid points from 0 to 1, the control parameters on
// them, the profile type and the stretch's duration.
class ParameterizationGrid : public RuvoObject
{
public:
  typedef std::shared_ptr<ParameterizationGrid> Ptr;

  ParameterizationGrid();
  // n intervals with points k/n (the last exactly 1); n parameters, n + 1 for piecewise linear.
  ParameterizationGrid(unsigned n, ControlType type);
  // Shares the parameters, gets a duration parameter of its own.
  explicit ParameterizationGrid(ParameterizationGrid const* other);
  ~ParameterizationGrid() override;

  virtual void setDurationValue(double duration);
  virtual void setDurationPointer(DurationParameter::Ptr const& duration);

  // By reference: the controls read it at every switch, and a copy would cost the whole grid.
  std::vector<double> const& getDiscretizationGrid() const { return discretizationGrid; }
  void setDiscretizationGrid(std::vector<double> grid);
  // The accessors read on every evaluation of the control are inline and copy nothing.
  ControlType getControlType() const { return controlType; }
  void setControlType(ControlType type);
  int getPCresolution() const;
  void setPCResolution(int resolution);
  std::vector<unsigned> const& getActiveParameterIndex() const { return activeParameterIndex; }
  void setActiveParameterIndex(std::vector<unsigned> index);
  bool getHaveIndividualBoundsBeenSet() const;
  ControlParameter::Ptr const& getControlParameter(unsigned i) const { return controlParameters[i]; }
  std::vector<ControlParameter::Ptr> getAllControlParameter() const;
  void setAllControlParameter(std::vector<ControlParameter::Ptr> const& parameters);
  DurationParameter::Ptr getDurationPointer() const;
  double getDurationValue() const;

  void setAllParameterBoundsIndividually(std::vector<double> const& lower, std::vector<double> const& upper);
  void setAllParameterBounds(double lower, double upper);
  void setAllParameterScalingbounds(std::optional<double> lower, std::optional<double> upper);
  void setAllParameterizationValues(std::vector<double> values);
  void setAllParametersWithoutSens();
  void setAllParametersNotDecisionVars();
  // Gives every parameter the range factor of its interval width on the current points
  // (ScalingUtils::intervalWidthFactors): 1 throughout on equal intervals.
  void scaleParametersByIntervalWidths();

  // Positions of the parameters of the interval [x_k, x_{k+1}] that holds tau.
  std::vector<unsigned> findParametersResponsibleForTimePoint(double tau) const;
  // Empty positions: the interval holding tau.
  double evalSplineBetweenParameters(double tau, std::vector<unsigned> const& positions) const;
  double evalSpline(double tau);
  double evaldSpline(double tau, unsigned parameterIndex);
  // Interior points subdividing every interval by pcResolution, in duration units from the grid start.
  std::vector<double> getConstraintGrid() const;

  RuvoOutput::ParameterGridOutput createParameterGridOutput(std::map<unsigned, SavedOptDataStruct> const& data,
                                                            std::shared_ptr<GenericEso> const& eso);

protected:
  std::vector<double> discretizationGrid;
  bool haveIndividualBoundsBeenSet = false;
  int pcResolution = 1;
  ControlType controlType = PIECEWISE_CONSTANT;
  std::vector<ControlParameter::Ptr> controlParameters;
  DurationParameter::Ptr durationParameter;
  std::vector<unsigned> activeParameterIndex;
};

// A grid as the user defined it, remembering the consecutive grids it was split into.
class OriginalParameterizationGrid : public ParameterizationGrid
{
public:
  typedef std::shared_ptr<OriginalParameterizationGrid> Ptr;

  struct Member
  {
    unsigned index;
    ParameterizationGrid::Ptr grid;
  };

  explicit OriginalParameterizationGrid(ParameterizationGrid const* other);
  ~OriginalParameterizationGrid() override;

  void insertParameterizationGrid(unsigned i, ParameterizationGrid::Ptr first, ParameterizationGrid::Ptr second);
  // Rebuilds duration and user points from the members.
  void update();
  void changeIndices();
  unsigned getNumParameterizationGrids() const { return static_cast<unsigned>(members.size()); }
  unsigned getNumParameters() const;
  double sumUpDurations(unsigned i) const;
  double getSplineDerivative(std::vector<unsigned> const& parameterIndices) const;
  double evaldSpline(double tau, unsigned parameterIndex, std::vector<unsigned> const& parameterIndices) const;
  std::vector<Member> const& getMembers() const;

protected:
  std::vector<Member> members;

private:
  // Grid points and values of the parameters whose indices are i0 and i1 (a later match wins).
  void findPoints(std::vector<unsigned> const& parameterIndices, double& x0, double& x1, double* v0,
                  double* v1) const;
};
