#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/RuvoObject.hpp"
#include "foundation/Array.hpp"
#include "foundation/CsSparseFwd.hpp"
#include "records/RuvoOutput.hpp"
#include "stage_metadata/SavedOptDataStruct.hpp"

class Control;
class GenericEso;
class IntegratorMetaData;
class ControlParameter;

// One scalar of a stage that the integration differentiates with respect to and that the optimizer
// can move: a control parameter, an initial value, a duration or a substitute.
class Parameter : public RuvoObject
{
public:
  typedef std::shared_ptr<Parameter> Ptr;

  Parameter();
  explicit Parameter(double value);
  Parameter(Parameter const& other);
  Parameter& operator=(Parameter const&) = delete;
  ~Parameter() override;

  virtual void initializeParameterActivity();
  virtual void addDfDp(utils::Array<double>& rhs, IntegratorMetaData* md) = 0;
  virtual void getDfDp(std::vector<double>& dfdp, IntegratorMetaData* md);
  virtual void setParameterValue(double value);
  virtual double getParameterValue() const;
  // Where the value set by setParameterValue is kept: the parameter's value for every class that
  // does not override getParameterValue (a substitute blends two others).
  double const* getStoredValueAddress() const { return &parameterValue; }
  virtual void setParameterSensActivity(bool active);
  virtual bool getParameterSensActivity() const;
  virtual void setWithSensitivity(bool withSensitivity);
  virtual bool getWithSensitivity() const;
  virtual void setIsDecisionVariable(bool isDecisionVariable);
  virtual bool getIsDecisionVariable() const;
  virtual void setParameterLowerBound(double lowerBound);
  virtual double getParameterLowerBound() const;
  virtual void setParameterUpperBound(double upperBound);
  virtual double getParameterUpperBound() const;
  virtual void setParameterIndex(int index);
  virtual int getParameterIndex() const;
  virtual void setDecVarIndex(int index);
  virtual int getDecVarIndex() const;
  virtual int getEsoIndex() const;
  virtual void setIsInitialized(bool isInitialized);
  virtual bool getIsInitialized() const;
  virtual void setLagrangeMultiplier(double multiplier);
  virtual double getLagrangeMultiplier() const;
  virtual std::shared_ptr<ControlParameter> getRelatedParameter() const;
  virtual void setParameterLowerScaling(std::optional<double> lowerScaling);
  virtual void setParameterUpperScaling(std::optional<double> upperScaling);
  virtual std::optional<double> getParameterLowerScaling() const;
  virtual std::optional<double> getParameterUpperScaling() const;
  virtual void setUnscaledParameterValue(double scaledValue);
  // Factor of the parameter's scaling range from the width of its grid interval (1: none); it
  // combines with the scaling values above and never shows in the output.
  void setWidthScalingFactor(double factor) { widthScalingFactor = factor; }
  double getWidthScalingFactor() const { return widthScalingFactor; }
  // Initial sensitivity column of this parameter at the stage start (one entry per state).
  virtual void getInitialValuesForIntegration(utils::Array<double>& sens,
                                              std::shared_ptr<GenericEso> const& eso) const = 0;
  // rhs = h * (J * y) plus, while the parameter is active, its own term.
  virtual void getRhsSensForward1stOrder(utils::Array<double> const& y, cs_sparse const* J,
                                         IntegratorMetaData* md, utils::Array<double>& rhs);
  // The second part of getRhsSensForward1stOrder: rhs += the parameter's own term while it is
  // active. A caller that forms the products h * (J * y) of many parameters at once adds these.
  virtual void addRhsSensForward1stOrderTerm(utils::Array<double>& rhs, IntegratorMetaData* md);
  virtual double getRhsDerReverse1stOrder(utils::Array<double> const& adjoints, IntegratorMetaData* md);
  virtual int getDuDpIndex() const = 0;
  virtual bool isOriginal() = 0;
  virtual double getDuDp(IntegratorMetaData const* md) const = 0;
  virtual RuvoOutput::ParameterOutput getOutput(std::shared_ptr<GenericEso> eso,
                                                std::map<unsigned, SavedOptDataStruct> const& data);

  static bool compareParameter(Ptr const& a, Ptr const& b);
  // out = factor * (J * y); out has one entry per row of J.
  static void getDfDxTimesY(utils::Array<double> const& y, cs_sparse const* J, double factor,
                            utils::Array<double>& out);
  // The same for `count` blocks at once: block k of out (`rows` entries from k * rows) =
  // factor * (J * block k of y), each entry summed in the order of getDfDxTimesY.
  static void getDfDxTimesBlocks(double const* y, cs_sparse const* J, double factor, unsigned rows,
                                 std::size_t count, double* out);
  static std::vector<RuvoOutput::FirstSensitivityOutput>
  createSensitivityOutputVector(std::map<unsigned, SavedOptDataStruct> const& data,
                                std::shared_ptr<GenericEso> const& eso,
                                std::vector<unsigned> const& parameterIndices);
  // The same for several sets of parameter indices over one pass of the records: element q is
  // createSensitivityOutputVector(data, eso, parameterIndexSets[q]).
  static std::vector<std::vector<RuvoOutput::FirstSensitivityOutput>>
  createSensitivityOutputVectors(std::map<unsigned, SavedOptDataStruct> const& data,
                                 std::shared_ptr<GenericEso> const& eso,
                                 std::vector<std::vector<unsigned>> const& parameterIndexSets);

protected:
  double parameterValue = 0.0;
  bool parameterSensActivity = true;
  bool withSensitivity = true;
  bool isDecisionVariable = true;
  int parameterIndex = -1;
  int decVarIndex = -1;
  double parameterLowerBound = -1e300;
  double parameterUpperBound = 1e300;
  std::optional<double> parameterLowerScaling;
  std::optional<double> parameterUpperScaling;
  bool isInitialized = false;
  double lagrangeMultiplier = 0.0;
  double widthScalingFactor = 1.0;

private:
  void resetActivityFields();
  // Work space of getRhsDerReverse1stOrder, kept to avoid an allocation per reverse step.
  std::vector<double> m_dfdpWork;
};

// One parameter of a control's parameterization grid.
class ControlParameter : public Parameter
{
public:
  typedef std::shared_ptr<ControlParameter> Ptr;

  ControlParameter();
  ControlParameter(ControlParameter const& other);
  ~ControlParameter() override;

  void addDfDp(utils::Array<double>& rhs, IntegratorMetaData* md) override;
  // The dot product of getDfDp with the adjoints over the stored entries of the control's
  // Jacobian column only: the other terms are zero.
  double getRhsDerReverse1stOrder(utils::Array<double> const& adjoints, IntegratorMetaData* md) override;
  // The reverse term of a control in model column e of the control Jacobian A with du/dp = d, in
  // an interval of duration h; order is work space for a column not stored in row order.
  static double columnTimesAdjoints(cs_sparse const* A, int e, double h, double d, double const* adjoints, int n,
                                    std::vector<int>& order);
  int getEsoIndex() const override;
  void getInitialValuesForIntegration(utils::Array<double>& sens,
                                      std::shared_ptr<GenericEso> const& eso) const override;
  int getDuDpIndex() const override;
  bool isOriginal() override;
  double getDuDp(IntegratorMetaData const* md) const override;

  void setControl(Control* control);
  Control* getControl() const;

protected:
  Control* control = nullptr; // not owned

private:
  // Positions of a Jacobian column's entries in row order, for columns not stored in that order.
  std::vector<int> m_columnOrder;
};

// Initial value of one differential state.
class InitialValueParameter : public Parameter
{
public:
  typedef std::shared_ptr<InitialValueParameter> Ptr;

  InitialValueParameter();
  InitialValueParameter(InitialValueParameter const& other);
  ~InitialValueParameter() override;

  void addDfDp(utils::Array<double>& rhs, IntegratorMetaData* md) override;
  // No own term: 0 without building the zero vector of getDfDp.
  double getRhsDerReverse1stOrder(utils::Array<double> const& adjoints, IntegratorMetaData* md) override;
  int getEsoIndex() const override;
  void getInitialValuesForIntegration(utils::Array<double>& sens,
                                      std::shared_ptr<GenericEso> const& eso) const override;
  int getDuDpIndex() const override;
  bool isOriginal() override;
  double getDuDp(IntegratorMetaData const* md) const override;
  RuvoOutput::ParameterOutput getOutput(std::shared_ptr<GenericEso> eso,
                                        std::map<unsigned, SavedOptDataStruct> const& data) override;

  void setEsoIndex(unsigned esoIndex);
  void setStateIndex(unsigned stateIndex);
  unsigned getStateIndex() const;
  void setEquationIndex(unsigned equationIndex);
  unsigned getEquationIndex() const;
  void setIsFromInput(bool fromInput);
  bool getIsFromInput() const;

protected:
  unsigned esoIndex = 0;
  unsigned stateIndex = 0;
  unsigned equationIndex = 0;
  bool isFromInput = false;
};

// Duration of a parameterization grid or of a stage.
class DurationParameter : public Parameter
{
public:
  typedef std::shared_ptr<DurationParameter> Ptr;

  DurationParameter();
  explicit DurationParameter(double value);
  DurationParameter(DurationParameter const& other);
  ~DurationParameter() override;

  void addDfDp(utils::Array<double>& rhs, IntegratorMetaData* md) override;
  // The residuals dotted with the adjoints, without the intermediate vector of getDfDp.
  double getRhsDerReverse1stOrder(utils::Array<double> const& adjoints, IntegratorMetaData* md) override;
  // A bound below 0.001 (or NaN) is replaced by 0.001 after a warning on channel 0.
  void setParameterLowerBound(double lowerBound) override;
  int getEsoIndex() const override;
  void getInitialValuesForIntegration(utils::Array<double>& sens,
                                      std::shared_ptr<GenericEso> const& eso) const override;
  int getDuDpIndex() const override;
  bool isOriginal() override;
  double getDuDp(IntegratorMetaData const* md) const override;

  virtual void switchDurationMultiplier();
  virtual void resetDurationMultiplier();
  double getDurationMultiplier() const;

protected:
  double durationMultiplier = 1.0;

private:
  // The model's residuals at the current point, in m_residualWork (no allocation once grown).
  void evaluateResiduals(IntegratorMetaData* md, int n);
  // Residual buffer of addDfDp, kept to avoid an allocation per right-hand side.
  std::vector<double> m_residualWork;
};

// Stands in a grid for a control parameter of another grid after a split; its value blends the
// wrapped and the partner parameter, everything else goes to the wrapped parameter.
class SubstituteParameter : public ControlParameter
{
public:
  typedef std::shared_ptr<SubstituteParameter> Ptr;

  SubstituteParameter(ControlParameter::Ptr wrapped, ControlParameter::Ptr partner, double weight);
  SubstituteParameter(SubstituteParameter const& other);
  ~SubstituteParameter() override;

  void addDfDp(utils::Array<double>& rhs, IntegratorMetaData* md) override;
  void setParameterValue(double value) override;
  double getParameterValue() const override;
  void setParameterSensActivity(bool active) override;
  bool getParameterSensActivity() const override;
  void setWithSensitivity(bool withSensitivity) override;
  bool getWithSensitivity() const override;
  void setIsDecisionVariable(bool isDecisionVariable) override;
  bool getIsDecisionVariable() const override;
  void setParameterLowerBound(double lowerBound) override;
  double getParameterLowerBound() const override;
  void setParameterUpperBound(double upperBound) override;
  double getParameterUpperBound() const override;
  void setParameterIndex(int index) override;
  int getParameterIndex() const override;
  int getEsoIndex() const override;
  void setIsInitialized(bool isInitialized) override;
  bool getIsInitialized() const override;
  ControlParameter::Ptr getRelatedParameter() const override;
  void getInitialValuesForIntegration(utils::Array<double>& sens,
                                      std::shared_ptr<GenericEso> const& eso) const override;
  void getRhsSensForward1stOrder(utils::Array<double> const& y, cs_sparse const* J, IntegratorMetaData* md,
                                 utils::Array<double>& rhs) override;
  void addRhsSensForward1stOrderTerm(utils::Array<double>& rhs, IntegratorMetaData* md) override;
  double getRhsDerReverse1stOrder(utils::Array<double> const& adjoints, IntegratorMetaData* md) override;
  int getDuDpIndex() const override;
  bool isOriginal() override;
  double getDuDp(IntegratorMetaData const* md) const override;
  RuvoOutput::ParameterOutput getOutput(std::shared_ptr<GenericEso> eso,
                                        std::map<unsigned, SavedOptDataStruct> const& data) override;

  ControlParameter::Ptr getWrappedParameter() const;
  ControlParameter::Ptr getPartnerParameter() const;
  double getWeight() const;

protected:
  ControlParameter::Ptr wrappedParameter;
  ControlParameter::Ptr partnerParameter;
  double weight;
};
