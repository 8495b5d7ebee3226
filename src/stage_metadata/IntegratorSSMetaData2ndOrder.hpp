#pragma once

#include <array>
#include <memory>
#include <vector>

#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

class GenericEso2ndOrder;

// What the second-order Lagrange-derivative right-hand side reads of one direction's model
// evaluation: the state tangent s_i, the model-parameter tangent du/dp_i and the resulting
// second-order adjoint of the model parameters.
struct Eso2ndOrderEvaluation
{
  std::vector<double> stateDirection;
  std::vector<double> parameterDirection;
  std::vector<double> parameterAdjoints2ndOrder;
  // Set by a loop over the directions of one point: the right-hand side then takes every
  // parameter's model position and du/dp from a table it makes for `tabled` at the first direction.
  bool samePoint = false;
  std::vector<Parameter::Ptr> const* tabled = nullptr;
  std::vector<int> positions;
  std::vector<double> factors;
  bool tabledDuration = false;  // a duration parameter (position -2) among the tabled ones
};

// The full argument record of the model's second-order routine for one direction.
struct Eso2ndOrderEvaluationArgs : Eso2ndOrderEvaluation
{
  utils::Array<double> derivativeDirection{0u};
  utils::Array<double> derivativeAdjoints{0u};
  utils::Array<double> derivativeAdjoints2ndOrder{0u};
  utils::Array<double> stateAdjoints{0u};
  utils::Array<double> parameterAdjoints{0u};
  utils::Array<double> residualAdjoints{0u};
  utils::Array<double> residualAdjoints2ndOrder{0u};
  unsigned numStates = 0;
  unsigned numParameters = 0;
  unsigned direction = 0;
  unsigned numEquations = 0;
  // Block `direction` of the caller's right-hand side of the second-order adjoints.
  double* stateAdjoints2ndOrder = nullptr;
};

// Single-stage metadata for second-order reverse integration. Adjoints hold lambda followed by
// one block of n per sensitivity parameter (lambda2_i); Lagrange derivatives hold the a
// first-order entries followed by one block of A (problem-wide parameter count) per parameter.
class IntegratorSSMetaData2ndOrder : public virtual IntegratorSingleStageMetaData,
                                     public virtual IntegratorMetaData2ndOrder
{
public:
  typedef std::shared_ptr<IntegratorSSMetaData2ndOrder> Ptr;

  IntegratorSSMetaData2ndOrder(std::shared_ptr<GenericEso2ndOrder> const& eso, std::vector<Control> const& controls,
                               std::vector<InitialValueParameter::Ptr> const& initials,
                               DurationParameter::Ptr const& duration, std::vector<double> const& stageGrid);
  ~IntegratorSSMetaData2ndOrder() override;

  // out = block i (A entries) of the second-order Lagrange-derivative right-hand side.
  void calculateRhsLagrangeDers2ndOrder(A& adjoints, A& adjoints2ndOrder, Eso2ndOrderEvaluation& evaluation,
                                        A& out) override;
  // Both second-order right-hand sides at states x: rhsAdjoints2ndOrder has a blocks of n,
  // rhsLagrangeDers2ndOrder a blocks of A.
  void calculateAdjointsReverse2ndOrder(A& states, A& sensitivities, A& adjoints, A& rhsAdjoints2ndOrder,
                                        A& rhsLagrangeDers2ndOrder) override;
  // On a stage of its own (one row of a entries per direction).
  bool sweepsSecondOrderByPosition() const override;
  void calculateAdjointsReverse2ndOrderAt(A& states, A& sensitivities, A& adjoints, A& rhsAdjoints2ndOrder,
                                          std::vector<unsigned> const& positions,
                                          A& rhsLagrangeDers2ndOrder) override;
  std::shared_ptr<GenericEso2ndOrder> getGenericEso2ndOrder() const override;
  virtual void store2ndOrderAdjoints();
  virtual void resizeLagrangeDerivatives(unsigned numProblemParameters);
  void getSensitivityParameters(std::vector<Parameter::Ptr>& out) const override;
  void setInitialLagrangeDerivatives() override;
  // The first-order stage output plus the second-order adjoints kept at the stage start
  // (time point 0.0; no values when none were stored).
  RuvoOutput::IntegratorStageOutput getStageOutput() override;
  void initializeAtStageDuration() override;

  // The per-direction work; md supplies the problem-wide quantities (this object for a stage on
  // its own).
  // With `lagrangeColumns`, each direction's Lagrange-derivative row holds those parameters alone
  // (else md's sweep columns).
  void calculateAdjointsReverse2ndOrder(A& sensitivities, A& adjoints, A& adjoints2ndOrder, A& rhsAdjoints2ndOrder,
                                        A& rhsLagrangeDers2ndOrder, IntegratorMetaData2ndOrder* md,
                                        std::vector<Parameter::Ptr>* lagrangeColumns = nullptr);
  // The same for a stage whose sensitivities are columns of a chain's carried block: one column
  // per sensitivity parameter, in their order, whatever the stage's current list holds.
  void calculateAdjointsReverse2ndOrderCarried(A& sensitivities, A& adjoints, A& adjoints2ndOrder,
                                               A& rhsAdjoints2ndOrder, A& rhsLagrangeDers2ndOrder,
                                               IntegratorMetaData2ndOrder* md,
                                               std::vector<Parameter::Ptr>* lagrangeColumns = nullptr);
  static void calculateRhsLagrangeDers2ndOrder(A& adjoints, A& adjoints2ndOrder, Eso2ndOrderEvaluation& evaluation,
                                               A& out, std::vector<Parameter::Ptr>& parameters,
                                               IntegratorMetaData2ndOrder* md);

  std::shared_ptr<IntegrationObserver> getSecondOrderObserver() const { return secondOrderObserver; }

  // The position among this stage's model's parameters, from a table of its model indices made once.
  int getActiveParameterPosition(Parameter const& p) override;
  // Entry (own parameter j, problem parameter k) of the second-order Lagrange derivatives.
  double getLagrangeDer2ndOrder(unsigned j, unsigned k) const;

protected:
  std::shared_ptr<IntegrationObserver> secondOrderObserver;
  std::shared_ptr<GenericEso2ndOrder> genericEso2ndOrder;

private:
  // The column of each sensitivity parameter among the current ones (-1: not current), for the
  // current list seen last.
  std::vector<int> const& currentColumns();
  // The per-direction loop, direction i's sensitivities in column columns[i] of sensitivities (-1: none).
  // With `lagrangeColumns`, each direction's Lagrange-derivative row holds those parameters alone.
  void sweepDirections(A& sensitivities, A& adjoints, A& adjoints2ndOrder, A& rhsAdjoints2ndOrder,
                       A& rhsLagrangeDers2ndOrder, IntegratorMetaData2ndOrder* md, std::vector<int> const& columns,
                       std::vector<Parameter::Ptr>* lagrangeColumns = nullptr);
  // The model point of a backward right-hand side; lambda and lambda2 viewing allAdjoints.
  void setBackwardPoint(A& states);
  // The second-order outputs of a zero direction, the transposed Jacobian of model times the
  // direction's second-order adjoints; atPoint: 0 until the Jacobian is evaluated at this point,
  // then 1 (or -1 when that failed: false, nothing written).
  bool applyTransposedJacobian(Eso2ndOrderEvaluationArgs& args, GenericEso& model, int& atPoint);
  // The Lagrange-derivative entry of a duration parameter: lambda times the model's tangent along
  // the direction plus lambda2 times the residuals.
  static double durationEntry(A& lambda, A& lambda2, Eso2ndOrderEvaluation& evaluation, IntegratorMetaData2ndOrder* md);

  std::vector<double> m_zeroDerivatives2ndOrder;
  // Evaluation arguments of the per-direction loop, kept between calls.
  Eso2ndOrderEvaluationArgs m_args;
  // Model index -> position among the model's parameters (-1: none); empty until first used.
  std::vector<int> m_parameterPositions;
  int m_numModelParameters = -1;
  std::vector<int> m_currentColumns;
  std::vector<int> m_carriedColumns;
  std::vector<Parameter const*> m_currentSeen;
  // The parameters of the active Lagrange-derivative columns of the last by-position call.
  std::vector<Parameter::Ptr> m_lagrangeColumns;
  // Jacobian of the model of the last zero direction: its structure (made once per model) and the
  // values at the current point (once per sweep call).
  GenericEso const* m_jacobianModel = nullptr;
  std::vector<int> m_jacobianRows, m_jacobianColumns;
  std::vector<double> m_jacobianValues;
  // The structure's entries split by the output they reach (states, parameters), for the shape
  // (states, parameters, residual adjoints) they were split for.
  struct TransposedEntry
  {
    unsigned entry, row, column;
  };
  std::vector<TransposedEntry> m_stateEntries, m_parameterEntries;
  std::array<unsigned, 3> m_transposedShape{};
};

void initializeEso2ndOrderEvaluationArgs(Eso2ndOrderEvaluationArgs& args, utils::Array<double>& rhsAdjoints2ndOrder,
                                         unsigned direction);
// stateDirection = the sensitivity block of p when p is among the current parameters, else zero.
void initializeSensWrtP_i(std::vector<Parameter::Ptr> const& currentParameters, Parameter::Ptr const& p,
                          utils::Array<double> const& sensitivities, Eso2ndOrderEvaluationArgs& args);
void setAdjoints(Eso2ndOrderEvaluationArgs& args, utils::Array<double> const& adjoints,
                 utils::Array<double> const& adjoints2ndOrder);
// The two halves of setAdjoints: the first-order residual adjoints, and direction's block of the
// second-order ones.
void setFirstOrderAdjoints(Eso2ndOrderEvaluationArgs& args, utils::Array<double> const& adjoints);
void setSecondOrderAdjoints(Eso2ndOrderEvaluationArgs& args, utils::Array<double> const& adjoints2ndOrder);
// Zeroes the adjoint outputs of the model's second-order routine, but for the states' second-order ones.
void clearModelOutputs(Eso2ndOrderEvaluationArgs& args);
// p's model-input code, a control's model index replaced by its position among the model's
// parameters (the parameter count when it is none of them).
int getActiveParameterIndex(Parameter::Ptr const& p, std::shared_ptr<GenericEso> const& model);
void callEvaluate2ndOrderDerivatives(Eso2ndOrderEvaluationArgs& args, std::shared_ptr<GenericEso2ndOrder> const& model);
void adjustOutput(Eso2ndOrderEvaluationArgs& args, double duration, int code);
// The derivatives of the initial values `initials` by the sensitivity parameters `parameters`: one
// slice of parameters.size() entries per block of nS adjoints (block 0 the first-order adjoints,
// block b + 1 those of direction b).
std::vector<double> blockInitialLagrangeDerivatives(std::vector<InitialValueParameter::Ptr> const& initials,
                                                    std::vector<Parameter::Ptr> const& parameters,
                                                    std::vector<double>& adjoints, std::size_t nS);
