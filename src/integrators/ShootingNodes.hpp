#pragma once

#include <exception>
#include <memory>
#include <vector>

#include "integrators/GenericIntegrator.hpp"

class BufferedLogger;
class IntegratorMetaData;
class IntegratorMSMetaData2ndOrder;
class IntegratorMultiStageMetaData;
class IntegratorNodeMetaData;
class WorkerPool;

// The forward sweep of a multiple-shooting problem with its stages integrated side by side, for
// one forward integrator. Made once per integrator (so once per run), it keeps per stage a node
// integrator of the integrator's kind with its own scratch, a node view of the stage and a logger
// that keeps the node's messages, and a pool of threads. Every stage works on a model object of its
// own: the converter makes one per stage, and stages that share one (copies of a stage that has
// run) depend on each other through the point the object was left at.
//
// A sweep integrates every stage, then hands the nodes' messages to the run's logger in stage
// order and ends as the sweep one stage after the other would have: up to the first stage that
// failed (its exception, if it threw, is thrown again), the later stages' messages and records
// dropped. The stages' values and records equal those of that sweep to the last digit, because each
// node computes exactly what the serial sweep computes for its stage and nothing is summed across
// stages.
class ShootingNodes
{
public:
  // Empty unless the metadata's stages are independent (IntegratorMultiStageMetaData or
  // IntegratorMSMetaData2ndOrder exactly, with multiple-shooting mappings only and no parameter
  // object shared), each has a model object and a model instance of its own, and the integrator can
  // make node integrators.
  static std::shared_ptr<ShootingNodes> make(GenericIntegratorForward& integrator,
                                             std::shared_ptr<IntegratorMetaData> const& metaData, unsigned threads);
  ~ShootingNodes();

  // The sweep after the metadata's reset.
  GenericIntegrator::ResultFlag solve();
  // The second-order backward sweep after a successful solve(): every stage's on its node
  // integrator, the messages handed over last stage first, as the sweep one stage after the other
  // gives them; an exception of a stage is thrown again, that of the last stage that threw first.
  void solveReverse();

private:
  struct Node
  {
    std::shared_ptr<IntegratorNodeMetaData> metaData;
    std::shared_ptr<GenericIntegratorForward> integrator;
    // The same integrator, when it sweeps back (second order).
    GenericIntegratorReverse* reverse = nullptr;
    std::shared_ptr<BufferedLogger> log;
    GenericIntegrator::ResultFlag result = GenericIntegrator::FAILURE;
    std::exception_ptr error;
  };

  ShootingNodes(GenericIntegratorForward& integrator, std::shared_ptr<IntegratorMultiStageMetaData> metaData);
  void solveNode(std::size_t k);
  void solveNodeReverse(std::size_t k);
  // Routes the stages' messages through their nodes for a sweep, and back.
  void routeStageLogs();
  void restoreStageLogs();

  GenericIntegratorForward& m_integrator;
  std::shared_ptr<IntegratorMultiStageMetaData> m_metaData;
  // The same metadata when it is second order.
  IntegratorMSMetaData2ndOrder* m_metaData2ndOrder = nullptr;
  std::vector<Node> m_nodes;
  // The stages' own loggers while they log through their nodes.
  std::vector<std::shared_ptr<Logger>> m_stageLogs;
  std::unique_ptr<WorkerPool> m_pool;
};
