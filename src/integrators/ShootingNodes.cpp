#include "integrators/ShootingNodes.hpp"

#include <algorithm>
#include <stdexcept>
#include <typeinfo>

#include "foundation/BufferedLogger.hpp"
#include "foundation/Logger.hpp"
#include "foundation/WorkerPool.hpp"
#include "model/GenericEso.hpp"
#include "stage_metadata/IntegratorMSMetaData2ndOrder.hpp"
#include "stage_metadata/IntegratorNodeMetaData.hpp"

std::shared_ptr<ShootingNodes> ShootingNodes::make(GenericIntegratorForward& integrator,
                                                   std::shared_ptr<IntegratorMetaData> const& metaData,
                                                   unsigned threads)
{
  auto md = std::dynamic_pointer_cast<IntegratorMultiStageMetaData>(metaData);
  // Other subclasses keep more per sweep than a node knows of.
  if (!md || (typeid(*md) != typeid(IntegratorMultiStageMetaData) && typeid(*md) != typeid(IntegratorMSMetaData2ndOrder)) ||
      !md->stagesIndependent()) {
    return nullptr;
  }
  const unsigned numStages = md->getNumStages();
  // A model object keeps the point it was left at: stages that share one see what the stage
  // before them left there, so they stay one after the other; so do stages whose objects share
  // one model instance (an FMU that can be instantiated only once per process).
  std::vector<void const*> used;
  for (unsigned k = 0; k < numStages; ++k) {
    std::shared_ptr<GenericEso> model = md->getStage(k)->getGenericEso();
    if (!model || std::find(used.begin(), used.end(), model->modelInstance()) != used.end()) {
      return nullptr;
    }
    used.push_back(model->modelInstance());
  }
  std::shared_ptr<ShootingNodes> nodes(new ShootingNodes(integrator, md));
  for (unsigned k = 0; k < numStages; ++k) {
    Node node;
    node.metaData = md->makeNodeMetaData(k);
    node.integrator = integrator.makeNodeIntegrator(node.metaData);
    if (!node.integrator) {
      return nullptr;
    }
    node.reverse = dynamic_cast<GenericIntegratorReverse*>(node.integrator.get());
    if (nodes->m_metaData2ndOrder && !node.reverse) {
      return nullptr;
    }
    if (node.reverse) {
      // The sweep over all stages closes its progress text once.
      node.reverse->m_closesSweep = false;
    }
    node.log = std::make_shared<BufferedLogger>(integrator.getLogger());
    node.integrator->setLogger(node.log);
    node.metaData->setLogger(node.log);
    nodes->m_nodes.push_back(std::move(node));
  }
  nodes->m_pool = std::make_unique<WorkerPool>(poolThreads(numStages, threads));
  if (!nodes->m_pool->shortfall().empty() && integrator.getLogger()) {
    integrator.getLogger()->sendMessage(0, OutputChannel::WARNING,
                                        "Warning: the shooting nodes: " + nodes->m_pool->shortfall() + ".\n");
  }
  return nodes;
}

ShootingNodes::ShootingNodes(GenericIntegratorForward& integrator, std::shared_ptr<IntegratorMultiStageMetaData> metaData)
    : m_integrator(integrator), m_metaData(std::move(metaData)),
      m_metaData2ndOrder(dynamic_cast<IntegratorMSMetaData2ndOrder*>(m_metaData.get()))
{
}

ShootingNodes::~ShootingNodes() = default;

void ShootingNodes::solveNode(std::size_t k)
{
  Node& node = m_nodes[k];
  try {
    node.result = node.integrator->solveNode(static_cast<unsigned>(k), static_cast<unsigned>(m_nodes.size()));
  } catch (...) {
    node.result = GenericIntegrator::FAILURE;
    node.error = std::current_exception();
  }
}

void ShootingNodes::solveNodeReverse(std::size_t k)
{
  Node& node = m_nodes[k];
  try {
    node.reverse->solveNodeReverse();
  } catch (...) {
    node.error = std::current_exception();
  }
}

void ShootingNodes::routeStageLogs()
{
  const std::shared_ptr<Logger>& runLog = m_integrator.getLogger();
  // The stages log through their nodes while they are integrated side by side.
  m_stageLogs.resize(m_nodes.size());
  for (std::size_t k = 0; k < m_nodes.size(); ++k) {
    Node& node = m_nodes[k];
    node.log->setTarget(runLog);
    node.result = GenericIntegrator::FAILURE;
    node.error = nullptr;
    node.integrator->beginNodeSweep();
    auto const& stage = m_metaData->getStage(static_cast<unsigned>(k));
    m_stageLogs[k] = stage->getLogger();
    if (m_stageLogs[k] == runLog) {
      stage->setLogger(node.log);
    }
  }
}

void ShootingNodes::restoreStageLogs()
{
  for (std::size_t k = 0; k < m_nodes.size(); ++k) {
    m_metaData->getStage(static_cast<unsigned>(k))->setLogger(m_stageLogs[k]);
  }
}

GenericIntegrator::ResultFlag ShootingNodes::solve()
{
  routeStageLogs();
  m_metaData->beginNodes();
  m_pool->run(m_nodes.size(), [this](std::size_t k) { solveNode(k); });
  restoreStageLogs();

  // The end of the sweep one stage after the other: the stages up to the first that failed.
  std::size_t reached = 0;
  GenericIntegrator::ResultFlag result = GenericIntegrator::SUCCESS;
  std::exception_ptr error;
  for (Node& node : m_nodes) {
    ++reached;
    node.log->handOver();
    if (node.result != GenericIntegrator::SUCCESS) {
      result = GenericIntegrator::FAILURE;
      error = node.error;
      break;
    }
  }
  for (std::size_t k = reached; k < m_nodes.size(); ++k) {
    m_nodes[k].log->discard();
  }
  m_metaData->endNodes(static_cast<unsigned>(reached));
  if (error) {
    std::rethrow_exception(error);
  }
  return result;
}

void ShootingNodes::solveReverse()
{
  if (!m_metaData2ndOrder) {
    throw std::logic_error("Shooting nodes: a backward sweep needs second-order multi-stage metadata");
  }
  routeStageLogs();
  m_metaData2ndOrder->beginNodesReverse();
  m_pool->run(m_nodes.size(), [this](std::size_t k) { solveNodeReverse(k); });
  restoreStageLogs();

  // The end of the sweep one stage after the other, last stage first: up to the first that threw.
  const std::shared_ptr<Logger>& runLog = m_integrator.getLogger();
  std::exception_ptr error;
  for (std::size_t k = m_nodes.size(); k-- > 0;) {
    Node& node = m_nodes[k];
    if (error) {
      node.log->discard();
      continue;
    }
    node.log->handOver();
    error = node.error;
    if (!error && runLog) {
      runLog->sendMessage(0, OutputChannel::STANDARD, k > 0 ? "|" : "\n");
    }
  }
  if (error) {
    std::rethrow_exception(error);
  }
  m_metaData2ndOrder->endNodesReverse();
}
