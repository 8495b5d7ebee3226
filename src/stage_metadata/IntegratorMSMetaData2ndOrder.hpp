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
// The adjoints are those of the states (the integrator's discrete adjoints), whatever the order of
// a model's equations. Every block has the current stage's size nS, whatever the size of the
// stage the parameter belongs to: a stage keeps its nEq first-order adjoints (of its own states,
// mapped from the current stage), then one block of nS per own parameter over the current stage's
// states. A backward stage switch carries the blocks back through the mapping's state pairs (the
// transpose of the forward carry of the sensitivities) into the new current stage's states, and
// completes the derivatives of the left stage's own initial values.
//
// A stage's output holds its second-order adjoints where the sweep of its directions ends: at the
// start of the first stage when the states map back all the way, else at the start of the stage
// from which none map back (in multiple shooting every stage's own start), over that stage's
// states.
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
  // The current stage's slice of the first-order right-hand side (at its own offset; at 0 in a
  // stage-local sweep, whose columns are the current stage's parameters).
  void calculateAdjointsReverse1stOrder(A const& states, A const& adjoints, A& rhsAdjoints,
                                        A& rhsLagrangeDers) override;

  // Stage-local sweeps (IntegratorMetaData2ndOrder). The directions of the current stage's sweep
  // are the parameters of a run of consecutive stages: those whose sensitivities the carried block
  // brings into the current stage, the current stage, and the later stages whose second-order
  // adjoints the state maps carry back into it. In multiple shooting that is the current stage
  // alone. Switch it only between sweeps; a sweep begun with it on ends with it on.
  void setStageLocalSweep(bool on) override;
  // A stage-local sweep integrates the Lagrange derivatives of the current stage's columns that
  // are active in a grid step alone; the positions are those of the stage-local layout.
  bool sweepsSecondOrderByPosition() const override;
  void getActiveLagrangePositions(std::vector<unsigned>& positions) override;
  void calculateAdjointsReverse1stOrderAt(A const& states, A const& adjoints, A& rhsAdjoints,
                                          std::vector<unsigned> const& positions, A& rhsActive) override;
  void calculateAdjointsReverse2ndOrderAt(A& states, A& sensitivities, A& adjoints, A& rhsAdjoints2ndOrder,
                                          std::vector<unsigned> const& positions,
                                          A& rhsLagrangeDers2ndOrder) override;
  void setAdjointsAndLagrangeDerivativesAt(A const& adjoints, std::vector<unsigned> const& positions,
                                           A const& values) override;
  unsigned getNumSweepDirections() const override;
  unsigned getNumSweepColumns() const override;
  int getActiveParameterPosition(Parameter const& p) override;
  // Entries (rows[k], columns[k]) of the second-order Lagrange derivatives in the problem's
  // parameter numbering, read off the stages without collecting the matrix.
  void getLagrangeDers2ndOrderAt(std::vector<unsigned> const& rows, std::vector<unsigned> const& columns,
                                 double* values) const;

  // Stages swept side by side (multiple shooting, stages independent): after the forward sweep of
  // the nodes, beginNodesReverse; per stage k (any thread, one thread per stage) the backward
  // sweep through its IntegratorNodeMetaData2ndOrder; then endNodesReverse. The stages end as the
  // stage-local sweep over all stages leaves them, to the last digit: nothing in one stage's sweep
  // reaches another.
  std::shared_ptr<IntegratorNodeMetaData> makeNodeMetaData(unsigned k) override;
  void beginNodesReverse();
  void endNodesReverse();
  std::shared_ptr<IntegratorSSMetaData2ndOrder> const& getStage2ndOrder(unsigned k) const { return stages2ndOrder[k]; }
  // Set by beginNodesReverse: the problem's parameter count, the offset of stage k's parameters in
  // it, and stage k's number of states.
  std::size_t nodeProblemParameters() const { return m_offsets.back(); }
  std::size_t nodeParameterOffset(unsigned k) const { return m_offsets[k]; }
  std::size_t nodeStates(unsigned k) const { return m_nodeStates[k]; }

protected:
  std::vector<std::shared_ptr<IntegratorSSMetaData2ndOrder>> stages2ndOrder;

private:
  unsigned currentNumStates() const;
  // Stage s's first-order adjoints from the current stage's (lambda, nS entries) into buf[0 .. nEq_s),
  // through the state map only: a decoupled (multiple-shooting) earlier stage gets zeros, so that
  // its sweep starts from its own constraints alone.
  void mapFirstOrderAdjoints(unsigned s, double const* lambda, std::size_t nS, std::vector<double>& buf);
  // Derivatives of stage s's own initial values, first and second order, from the adjoints now.
  void addInitialLagrangeDerivatives(unsigned s);
  // The sweep has reached the start of stage `from`: the second-order adjoints of stages from ..
  // m_firstStoredStage - 1 are final there and go to their outputs. ends: no states map back from
  // `from`, so those stages' blocks end there and are not stored again.
  void storeEndedBlocks(unsigned from, bool ends);

  // For every stage, the pairs (state of the current stage, state of that stage); kept for the
  // current stage and rebuilt at every stage switch.
  std::vector<std::vector<std::pair<unsigned, unsigned>>> const& stateMaps();

  // The first stage whose parameters are columns of the carried block (the current stage when
  // there is none).
  unsigned firstCarriedStage() const;
  // Every stage's second-order blocks zero-filled to the current stage's size where they have
  // another.
  void resizeBlocksToCurrentStage();
  unsigned lastStage() const { return static_cast<unsigned>(stages2ndOrder.size()) - 1; }
  // The current stage's model at states, its controls and zero derivatives: the point of a
  // second-order right-hand side.
  void setSweepPoint(A& states);
  // The directions of stages first .. last in turn at the model point: stage s's take its blocks of
  // the second-order adjoints and their right-hand sides, and one row of `columns` Lagrange
  // derivatives per direction, for the parameters lagrangeColumns (null: the sweep's columns).
  void sweepStages(unsigned first, unsigned last, unsigned firstCarried, std::size_t columns, A& sensitivities,
                   A& adjoints, A& rhsAdjoints2ndOrder, A& rhsLagrangeDers2ndOrder,
                   std::vector<Parameter::Ptr>* lagrangeColumns = nullptr);
  // Stage k's directions at the current stage's model point, its sensitivities at offset of
  // sensitivities; the number of entries they take there.
  std::size_t sweepStage(unsigned k, unsigned firstCarried, A& sensitivities, std::size_t offset, A& first,
                         A& lambda2, A& rhsAdjoints2ndOrder, A& rhsLagrangeDers2ndOrder,
                         std::vector<Parameter::Ptr>* lagrangeColumns = nullptr);

  // The stage-local forms of the operations above.
  void initializeAtStageDurationLocal();
  void getAdjointsLocal(std::vector<double>& out) const;
  void setAdjointsAndLagrangeDerivativesLocal(A const& adjoints, A const& lagrangeDers);
  // The sweep buffer of stage s: the current stage's first-order adjoints, then the second-order
  // adjoints of stage s's directions, taken from adjoints at offset.
  std::vector<double>& fillSweepAdjoints(unsigned s, A const& adjoints, std::size_t offset);
  void updateAdjointsLocal();
  void addInitialLagrangeDerivativesLocal();
  // The stages of the current stage's sweep directions; map: the state map from the stage
  // left to the current one (null at the first switch).
  void findSweepStages(Mapping::IndexMap const* map);
  // The second-order blocks of stages first .. last from the states of the stage left (nFrom of
  // them) through map (its states to the current stage's) onto the current stage's; zero blocks
  // without a map.
  void carryBlocks(unsigned first, unsigned last, Mapping::IndexMap const* map, unsigned nFrom);
  // The window's adjoint buffers and Lagrange-derivative positions from the stages.
  void loadSweepStages();
  bool local() const { return m_local && m_sweepReady; }

  bool m_local = false;
  bool m_sweepReady = false;
  // The stages from this one on have stored their second-order adjoints in this backward sweep.
  unsigned m_firstStoredStage = 0;
  unsigned m_firstSweepStage = 0;
  unsigned m_lastSweepStage = 0;
  // Offsets of the stages' parameters in the problem's order, the total last.
  std::vector<unsigned> m_offsets;
  std::vector<std::size_t> m_nodeStates;
  // Per stage of the window: its adjoint vector as handed to it, and the positions of its
  // Lagrange-derivative vector that the sweep's vector fills (its first-order entries for the
  // current stage, then its rows at the current stage's columns).
  std::vector<std::vector<double>> m_sweepAdjoints;
  std::vector<std::vector<unsigned>> m_sweepPositions;
  std::vector<double> m_sweepValues;
  std::vector<Parameter::Ptr> m_columnParameters;
  // By position: the active columns' parameters, and per stage of the window the positions and
  // values a backward step hands it.
  std::vector<Parameter::Ptr> m_activeColumns;
  std::vector<std::vector<unsigned>> m_stepPositions;
  std::vector<std::vector<double>> m_stepValues;
  std::vector<unsigned> m_noPositions;

  std::vector<std::vector<std::pair<unsigned, unsigned>>> m_stateMaps;
  unsigned m_stateMapsStage = 0;
  bool m_stateMapsValid = false;
  // Work space, kept between calls.
  std::vector<Parameter::Ptr> m_allParameters;
  std::vector<Parameter::Ptr> m_stageParameters;
  std::vector<double> m_adjointBuffer;
  std::vector<double> m_lagrangeBuffer;
  std::vector<double> m_currentAdjoints;
  mutable std::vector<double> m_stageAdjoints;
  std::vector<double> m_zeroDerivatives;
};
