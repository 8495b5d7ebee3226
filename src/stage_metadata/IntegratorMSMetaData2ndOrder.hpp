#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "stage_metadata/IntegratorMultiStageMetaData.hpp"
#include "stage_metadata/IntegratorSSMetaData2ndOrder.hpp"

// Multi-stage metadata of second-order reverse integration over second-order stages.
//
// Layouts (nS states of the current stage, P parameters of all stages in global order):
// adjoints: nS first-order entries, then one block of nS second-order adjoints per parameter;
// Lagrange derivatives: P first-order entries, then P rows of P entries (row p: parameter p).
//
// Every block has the current stage's size nS, whatever the size of the stage the parameter
// belongs to: a stage keeps its nEq first-order adjoints (its own equations, mapped from the
// current stage), then one block of nS per own parameter in the current stage's equations. A
// backward stage switch carries the blocks through the mapping into the new current stage's
// equations, and completes the derivatives of the left stage's own initial values.
class IntegratorMSMetaData2ndOrder : public virtual IntegratorMultiStageMetaData,
                                     public virtual IntegratorMetaData2ndOrder
{
public:
  typedef std::shared_ptr<IntegratorMSMetaData2ndOrder> Ptr;

  IntegratorMSMetaData2ndOrder(std::vector<std::shared_ptr<Mapping>> mappings,
                               std::vector<std::shared_ptr<IntegratorSSMetaData2ndOrder>> stages2ndOrder);
  ~IntegratorMSMetaData2ndOrder() override;

  // Over the parameters of all stages, in stage order.
  void calculateRhsLagrangeDers2ndOrder(A& adjoints, A& adjoints2ndOrder, Eso2ndOrderEvaluation& evaluation,
                                        A& rhs) override;
  // Every stage's second-order right-hand sides at the current stage's model point: rhsAdjoints2ndOrder
  // one block of nS per parameter, rhsLagrangeDers2ndOrder one row of P per parameter.
  void calculateAdjointsReverse2ndOrder(A& states, A& sensitivities, A& adjoints, A& rhsAdjoints2ndOrder,
                                        A& rhsLagrangeDers2ndOrder) override;
  std::shared_ptr<GenericEso2ndOrder> getGenericEso2ndOrder() const override;
  // The second-order adjoints already carry the whole chain: nothing is handed over.
  void copyAdjointsAndLagrangeDersToPreviousStage() override;
  void initializeAtStageDuration() override;
  void getAdjoints(std::vector<double>& out) const override;
  // Adds the constraint jumps of the current stage and shares its first-order adjoints with all stages.
  void updateAdjoints() override;
  void setInitialLagrangeDerivatives() override;
  // Spreads adjoints and Lagrange derivatives (layouts above) over the stages; no observer is informed.
  void setAdjointsAndLagrangeDerivatives(A const& adjoints, A const& lagrangeDers) override;

protected:
  std::vector<std::shared_ptr<IntegratorSSMetaData2ndOrder>> stages2ndOrder;

private:
  unsigned currentNumStates() const;
  // Stage s's first-order adjoints from the current stage's (lambda, nS entries) into buf[0 .. nEq_s),
  // through the equation map only: a decoupled (multiple-shooting) earlier stage gets zeros, so that
  // its sweep starts from its own constraints alone.
  void mapFirstOrderAdjoints(unsigned s, double const* lambda, std::size_t nS, std::vector<double>& buf);
  // The second-order blocks of every stage from the equations of the stage left (nFrom states)
  // through map (its equations to the current stage's) into the current stage's; zero blocks
  // without a map.
  void carryBlocks(Mapping::IndexMap const* map, unsigned nFrom);
  // Derivatives of stage s's own initial values, first and second order, from the adjoints now.
  void addInitialLagrangeDerivatives(unsigned s);

  // For every stage, the pairs (equation of the current stage, equation of that stage); kept for
  // the current stage and rebuilt at every stage switch.
  std::vector<std::vector<std::pair<unsigned, unsigned>>> const& equationMaps();

  std::vector<std::vector<std::pair<unsigned, unsigned>>> m_equationMaps;
  unsigned m_equationMapsStage = 0;
  bool m_equationMapsValid = false;
  // Work space, kept between calls.
  std::vector<Parameter::Ptr> m_allParameters;
  std::vector<Parameter::Ptr> m_stageParameters;
  std::vector<double> m_adjointBuffer;
  std::vector<double> m_lagrangeBuffer;
  std::vector<double> m_currentAdjoints;
  mutable std::vector<double> m_stageAdjoints;
  std::vector<double> m_zeroDerivatives;
};
