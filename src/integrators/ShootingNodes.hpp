#pragma once

#include <exception>
#include <memory>
#include <vector>

#include "integrators/GenericIntegrator.hpp"

class BufferedLogger;
class IntegratorMetaData;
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
  // Empty unless the metadata's stages are independent (IntegratorMultiStageMetaData exactly,
  // with multiple-shooting mappings only and no parameter object shared), each has a model object
  // and a model instance of its own, and the integrator can make node integrators.
  static std::shared_ptr<ShootingNodes> make(GenericIntegratorForward& integrator,
                                             std::shared_ptr<IntegratorMetaData> const& metaData, unsigned threads);
  ~ShootingNodes();

  // The sweep after the metadata's reset.
  GenericIntegrator::ResultFlag solve();

private:
  struct Node
  {
    std::shared_ptr<IntegratorNodeMetaData> metaData;
    std::shared_ptr<GenericIntegratorForward> integrator;
    std::shared_ptr<BufferedLogger> log;
    GenericIntegrator::ResultFlag result = GenericIntegrator::FAILURE;
    std::exception_ptr error;
  };

  ShootingNodes(GenericIntegratorForward& integrator, std::shared_ptr<IntegratorMultiStageMetaData> metaData);
  void solveNode(std::size_t k);

  GenericIntegratorForward& m_integrator;
  std::shared_ptr<IntegratorMultiStageMetaData> m_metaData;
  std::vector<Node> m_nodes;
  // The stages' own loggers while they log through their nodes.
  std::vector<std::shared_ptr<Logger>> m_stageLogs;
  std::unique_ptr<WorkerPool> m_pool;
};
