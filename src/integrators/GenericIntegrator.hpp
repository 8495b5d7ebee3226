#pragma once

#include <memory>
#include <vector>

#include "foundation/Array.hpp"
#include "foundation/RuvoObject.hpp"
#include "records/RuvoOutput.hpp"

class GenericEso;
class IntegratorMetaData;
class DaeInitialization;
class ShootingNodes;

// What problem objects, optimization problems and adaptive loops hold and call.
class GenericIntegrator : public RuvoObject
{
public:
  enum ResultFlag : int
  {
    FAILURE = 0,
    SUCCESS = 1
  };

  ~GenericIntegrator() override = default;
  virtual ResultFlag solve() = 0;
  // solve() in parts for callers that often need the recorded values alone (an optimizer's
  // trial points): solveValues() integrates and records the values; the derivatives of the
  // recorded values may wait for completeDerivatives(), and what only the output shows (adjoint
  // trajectories) for completeOutput(), which completes the derivatives too. Each does nothing
  // once its part is there, and a new solveValues() drops what was still pending. By default
  // solveValues() is solve().
  virtual ResultFlag solveValues();
  virtual void completeDerivatives();
  virtual void completeOutput();
  // The multipliers that weight the backward sweep changed after solveValues() (an optimizer's
  // last multipliers): the output's adjoints, if swept already, are swept again with them by the
  // next completeOutput(). Integrators without a backward sweep have nothing to redo.
  virtual void multipliersChanged();
  virtual void activatePlotGrid() = 0;
  virtual std::vector<RuvoOutput::StageOutput> getOutput() = 0;
};

// The stage, interval and step loops shared by all forward integrators. A concrete integrator
// supplies the step routine and access to its stage metadata and DAE initialization.
class GenericIntegratorForward : public virtual GenericIntegrator
{
public:
  enum SolveStepResult : int
  {
    STEP_SUCCESS = 0,
    STEP_FAILURE = 1,
    STEP_ROOT_FOUND = 2
  };

  ~GenericIntegratorForward() override = default;
  virtual ResultFlag initializeEso(std::shared_ptr<GenericEso> eso);
  ResultFlag solve() override;
  virtual ResultFlag solveInterval();
  virtual std::shared_ptr<IntegratorMetaData> getIntegratorMDPtr() const = 0;
  virtual std::shared_ptr<DaeInitialization> getDaeInitializationPtr() const = 0;
  // Advances from t (normalized interval time) to endTime or to the first root; leaves the time
  // reached in t and the values there in the two buffers.
  virtual SolveStepResult solveStep(double& t, double endTime, utils::Array<double>& states,
                                    utils::Array<double>& sensitivities) = 0;
  // Whether the step routine fills the sensitivity buffer; when it does not, the step loop hands
  // it an empty one instead of zeros for every active parameter.
  virtual bool stepsFillSensitivities() const;
  virtual void initializeStageIntegration();
  std::vector<RuvoOutput::StageOutput> getOutput() override;
  void activatePlotGrid() override;

  // How many threads solve() may use for the stages of a multiple-shooting problem, whose stages
  // start from values of their own and so are independent of each other: with more than one,
  // each stage (shooting node) is integrated on its own by an integrator of this kind over its own
  // scratch and model object, and the results are those of the stages integrated one after the
  // other, to the last digit. 1 (the default): one stage after the other on the caller's thread.
  void setNodeThreads(unsigned threads);
  unsigned getNodeThreads() const { return m_nodeThreads; }
  // Whether solve() integrates the stages side by side (known after the first solve with more
  // than one thread).
  bool integratesNodesSideBySide() const { return m_nodes != nullptr; }
  // The nodes solve() integrates side by side; null when it integrates one stage after the other.
  ShootingNodes* sideBySideNodes() const { return m_nodes.get(); }

protected:
  friend class ShootingNodes;

  // A view of count zeros in buffer, grown when needed: the step loops reuse their buffers.
  static utils::WrappingArray<double> zeroedView(std::vector<double>& buffer, std::size_t count);
  // One stage of solve(), the metadata already reset: stage switch, initialization, intervals and
  // the progress text after the stage ("|", or "\n" after the last one).
  ResultFlag solveStage(unsigned stage, unsigned numStages);
  // solveStage without its handling of failed model evaluations.
  ResultFlag solveStageSteps(unsigned stage, unsigned numStages);
  // An integrator of this kind and these settings over the given metadata, with scratch of its own,
  // for one shooting node; empty when this kind integrates its stages only one after the other.
  virtual std::shared_ptr<GenericIntegratorForward> makeNodeIntegrator(std::shared_ptr<IntegratorMetaData> metaData);
  // Called on a node integrator before it integrates its stage, as solve() would reach the stage:
  // firstStage tells whether it is the first stage of the sweep.
  virtual void beginNodeSolve(bool firstStage);
  // Called on a node integrator on the thread that runs the sweep, before the nodes start: a kind
  // of integrator whose work follows a choice made on that thread (a linear algebra that a test or
  // benchmark forces) takes the choice for its node.
  virtual void beginNodeSweep();
  // A node integrator's integration of its stage on a pool thread: beginNodeSolve, then
  // solveStage, under the choice beginNodeSweep took.
  virtual ResultFlag solveNode(unsigned stage, unsigned numStages);

private:
  std::vector<double> m_stepStates;
  std::vector<double> m_stepSensitivities;
  unsigned m_nodeThreads = 1;
  // Made at the first solve with more than one thread; empty when the stages cannot be
  // integrated side by side.
  std::shared_ptr<ShootingNodes> m_nodes;
  bool m_nodesChecked = false;
};

// Forward run followed by the adjoint sweep.
class GenericIntegratorReverse : public virtual GenericIntegratorForward
{
public:
  ~GenericIntegratorReverse() override = default;
  ResultFlag solve() override;
  // The backward sweep over all stages, last stage first; expects a completed forward sweep.
  virtual void solveReverse();
  virtual ResultFlag solveForward();
  // The backward sweep over the current integration interval, grid step after grid step.
  virtual void solveIntervalReverse();
  virtual int getNumAdjoints() const;
  virtual int getNumLagrangeDers() const;
  // Whether the backward steps take Lagrange-derivative buffers that hold only the metadata's
  // active positions of the grid step (getActiveLagrangePositions) instead of getNumLagrangeDers()
  // values: then a grid step costs nothing per parameter that is inactive in it.
  virtual bool sweepsLagrangeDerivativesByPosition() const;
  // The positions of the Lagrange-derivative buffer of the current grid step when
  // sweepsLagrangeDerivativesByPosition(): the metadata's active positions.
  virtual void activeLagrangePositions(std::vector<unsigned>& positions);
  virtual void initializeStageIntegrationReverse();
  virtual void solveStepReverse(double& t, double endTime, utils::Array<double>& adjoints,
                                utils::Array<double>& lagrangeDerivatives) = 0;
  virtual void evaluateAtInitialPointReverse(utils::Array<double>& adjoints,
                                             utils::Array<double>& lagrangeDerivatives) = 0;

protected:
  friend class ShootingNodes;
  // Whether solveReverse ends the progress text of the sweep (a node's sweep leaves that to the
  // sweep of all nodes).
  bool m_closesSweep = true;
  // A node integrator's backward sweep of its stage on a pool thread: solveReverse, under the
  // choice beginNodeSweep took.
  virtual void solveNodeReverse();

private:
  std::vector<double> m_pointAdjoints;
  std::vector<double> m_pointLagrangeDers;
  std::vector<double> m_stepAdjoints;
  std::vector<double> m_stepLagrangeDers;
};

// Integrators that also deliver second-order adjoints.
class Generic2ndOrderIntegrator : public virtual GenericIntegratorReverse
{
public:
  ~Generic2ndOrderIntegrator() override = default;
  ResultFlag solve() override;
};
