#pragma once

#include <memory>
#include <vector>

#include "stage_metadata/IntegratorNodeMetaData.hpp"

class IntegratorMSMetaData2ndOrder;
class IntegratorSSMetaData2ndOrder;

// One stage of a second-order multi-stage metadata whose stages are independent, seen as a
// problem of one stage, forward (as IntegratorNodeMetaData) and backward: its second-order sweep
// leaves in the stage what the stage-local sweep over all stages leaves there (adjoints, Lagrange
// derivatives in the problem's columns, observers), on one thread per stage between
// IntegratorMSMetaData2ndOrder::beginNodesReverse and endNodesReverse. The stage's directions and
// columns are its own parameters; nothing reaches it from another stage.
class IntegratorNodeMetaData2ndOrder : public IntegratorNodeMetaData, public IntegratorMetaData2ndOrder
{
public:
  IntegratorNodeMetaData2ndOrder(IntegratorMSMetaData2ndOrder& owner, unsigned stage);

  // The stage's sweep begins: zero adjoints and Lagrange derivatives, its last parameters active.
  void initializeAtStageDuration() override;
  void updateAdjoints() override;
  void getAdjoints(std::vector<double>& out) const override;
  void setAdjointsAndLagrangeDerivatives(A const& adjoints, A const& lagrangeDers) override;
  void setAdjointsAndLagrangeDerivativesAt(A const& adjoints, std::vector<unsigned> const& positions,
                                           A const& values) override;
  // The stage's sweep ends: the derivatives of its initial values; a stage after the first one
  // stores its second-order adjoints for its output, then leaves its parameters inactive and its
  // second-order blocks zero, in the size of the stage before it.
  void setInitialLagrangeDerivatives() override;
  void getActiveLagrangePositions(std::vector<unsigned>& positions) override;
  void calculateAdjointsReverse1stOrderAt(A const& states, A const& adjoints, A& rhsAdjoints,
                                          std::vector<unsigned> const& positions, A& rhsActive) override;

  void calculateRhsLagrangeDers2ndOrder(A& adjoints, A& adjoints2ndOrder, Eso2ndOrderEvaluation& evaluation,
                                        A& rhs) override;
  void calculateAdjointsReverse2ndOrder(A& states, A& sensitivities, A& adjoints, A& rhsAdjoints2ndOrder,
                                        A& rhsLagrangeDers2ndOrder) override;
  std::shared_ptr<GenericEso2ndOrder> getGenericEso2ndOrder() const override;
  bool sweepsSecondOrderByPosition() const override;
  void calculateAdjointsReverse2ndOrderAt(A& states, A& sensitivities, A& adjoints, A& rhsAdjoints2ndOrder,
                                          std::vector<unsigned> const& positions,
                                          A& rhsLagrangeDers2ndOrder) override;
  unsigned getNumSweepDirections() const override;
  unsigned getNumSweepColumns() const override;
  int getActiveParameterPosition(Parameter const& p) override;

private:
  std::size_t numStates() const;
  void setSweepPoint(A& states);
  void sweep(A& sensitivities, A& adjoints, A& rhsAdjoints2ndOrder, A& rhsLagrangeDers2ndOrder,
             std::vector<std::shared_ptr<Parameter>>* lagrangeColumns);
  // The stage's adjoint vector from a sweep vector: its first-order entries, then its blocks.
  std::vector<double>& fillAdjoints(A const& adjoints);
  // The stage's adjoints, its second-order blocks zero in `blockStates` states per parameter.
  void zeroBlocks(std::size_t blockStates, bool zeroFirstOrder);

  IntegratorMSMetaData2ndOrder& m_owner2ndOrder;
  std::shared_ptr<IntegratorSSMetaData2ndOrder> m_stage2ndOrder;
  // The problem's parameter count and the offset of the stage's parameters in it.
  std::size_t m_problemParameters = 0;
  std::size_t m_offset = 0;
  std::vector<std::shared_ptr<Parameter>> m_parameters;
  std::vector<std::shared_ptr<Parameter>> m_activeColumns;
  std::vector<double> m_adjoints;
  std::vector<unsigned> m_positions;
  std::vector<unsigned> m_stepPositions;
  std::vector<double> m_values;
  std::vector<unsigned> m_noPositions;
  std::vector<double> m_zeroDerivatives;
  std::vector<double> m_buffer;
};
