/*
 * Assembles an optimizer in a fixed chain: stage metadata, integrator, optimizer metadata,
 * optimization problem, solver wrapper. The integration order selects the first-order or
 * second-order classes, and the presence of optimizer stages selects the multi-stage or
 * single-stage form. Both orders then meet in createOptimizer, where one switch checks that the
 * solver fits the order and builds its wrapper. Since that switch comes last, an unsuitable or
 * unknown solver type is refused there only after the problem has been built. The logger is the
 * shared state and is handed on at each step.
 */
#include "driver/OptimizerFactory.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "model/InputException.hpp"
#include "integrators/IntegratorMetaDataFactory.hpp"
#include "driver/OptimizerMetaDataFactory.hpp"
#include "integrators/IntegratorExceptions.hpp"
#include "integrators/IntegratorFactory.hpp"
#include "optimizer_metadata/OptimizerMSMetaData2ndOrder.hpp"
#include "optimizer_metadata/OptimizerSSMetaData2ndOrder.hpp"
#include "optimizers/FilterSQPWrapper.hpp"
#include "optimizers/FinalIntegration.hpp"
#include "optimizers/IpoptWrapper.hpp"
#include "optimizers/KnitroWrapper.hpp"
#include "optimizers/NPSOLWrapper.hpp"
#include "optimizers/SNOPTWrapper.hpp"
#include "optimizers/SlsqpWrapper.hpp"
#include "optimizers/UnoWrapper.hpp"
#include "records/UserInput.hpp"

namespace
{
using Type = UserInput::OptimizerInput;

// The [[noreturn]] matters to createOptimizer: its default branch ends in this call and returns
// nothing. The numbers in the message are written by hand, so a new solver type has to be added
// both here and in the switch.
[[noreturn]] void refuseUnknownType(int type)
{
  throw InputException("Unknown optimizer type " + std::to_string(type) +
                       " (SNOPT 0, IPOPT 1, UNO_IPOPT 2, UNO_FILTERSQP 3, NPSOL 4, FILTER_SQP 5, final integration "
                       "6, KNITRO 7, SLSQP 8).");
}

// LIMEX (and any other unknown integrator type) yields no integrator.
template <class Integrator> void requireIntegrator(Integrator const& integrator, int integratorType)
{
  // A template because the two orders pass different shared_ptr types. It has to run directly
  // after the integrator is created, since the callers may call activatePlotGrid on the pointer
  // next.
  if (!integrator) {
    throw IntegratorInputException("No integrator exists for the integrator type " + std::to_string(integratorType) +
                                   ": the optimization needs ZOLT (0) or IDAS (2); LIMEX (1) is not available.");
  }
}
} // namespace

IncompatibleIntegrationOrderException::IncompatibleIntegrationOrderException(std::string message)
    : m_message(std::move(message))
{
}

// The returned pointer refers to m_message and is valid only as long as the exception object
// lives, so a handler that needs the text later must copy it.
const char* IncompatibleIntegrationOrderException::what() const noexcept { return m_message.c_str(); }

// ---------------------------------------------------------------------------------------------
// The whole chain

std::unique_ptr<GenericOptimizer> OptimizerFactory::createGenericOptimizer(Input const& input)
{
  // These three factories live only for this call. They get the logger before use, because the
  // overload below uses them as they are and does not set a logger on them.
  IntegratorMetaDataFactory integratorMetaDataFactory;
  integratorMetaDataFactory.setLogger(m_logger);
  IntegratorFactory integratorFactory;
  integratorFactory.setLogger(m_logger);
  OptimizerMetaDataFactory optimizerMetaDataFactory;
  optimizerMetaDataFactory.setLogger(m_logger);
  return createGenericOptimizer(input, integratorMetaDataFactory, integratorFactory, optimizerMetaDataFactory);
}

std::unique_ptr<GenericOptimizer>
OptimizerFactory::createGenericOptimizer(Input const& input, IntegratorMetaDataFactory& integratorMetaDataFactory,
                                         IntegratorFactory& integratorFactory,
                                         OptimizerMetaDataFactory& optimizerMetaDataFactory)
{
  // Only SECOND_REVERSE takes the second-order path; every other order value falls through to the
  // first-order problem below.
  if (input.integratorInput.order == FactoryInput::IntegratorInput::SECOND_REVERSE) {
    std::shared_ptr<SecondOrderOptimizationProblem> problem = createSecondOrderOptimizationProblem(
        input, integratorMetaDataFactory, integratorFactory, optimizerMetaDataFactory);
    // The callback is set before the wrapper is created, so the wrapper's constructor already
    // receives a fully configured problem.
    problem->setIterationCallback(input.iterationCallback);
    return createSecondOrderOptimizer(input, problem);
  }
  // The creator returns a unique_ptr; it is converted to a shared_ptr here because the wrapper
  // creators take shared ownership types.
  std::shared_ptr<FirstOrderOptimizationProblem> problem =
      createFirstOrderOptimizationProblem(input, integratorMetaDataFactory, integratorFactory, optimizerMetaDataFactory);
  problem->setIterationCallback(input.iterationCallback);
  return createFirstOrderOptimizer(input, problem);
}

// ---------------------------------------------------------------------------------------------
// Problems

std::unique_ptr<FirstOrderOptimizationProblem> OptimizerFactory::createFirstOrderOptimizationProblem(
    Input const& input, IntegratorMetaDataFactory& integratorMetaDataFactory, IntegratorFactory& integratorFactory,
    OptimizerMetaDataFactory& optimizerMetaDataFactory)
{
  FactoryInput::IntegratorInput const& integratorInput = input.integratorInput;
  FactoryInput::IntegratorMetaDataInput const& stageInput = integratorInput.metaDataInput;
  FactoryInput::OptimizerMetaDataInput const& optimizerInput = input.optimizerMetaDataInput;

  std::shared_ptr<OptimizerMetaData> metaData;
  std::shared_ptr<GenericIntegrator> integrator;
  // The optimizer's stage list decides the form, not the integrator's. An input with stages only
  // in stageInput is therefore handled as a single stage.
  if (!optimizerInput.stages.empty()) {
    const auto stages = integratorMetaDataFactory.createIntegratorSingleStageMetaDataVector(stageInput.stages);
    const auto multiStage = integratorMetaDataFactory.createIntegratorMultiStageMetaData(stageInput, stages);
    // The multi-stage object is built from the same stage pointers that the optimizer metadata
    // receives below, so integrator and optimizer work on the same stage objects.
    integrator = integratorFactory.createGenericIntegrator(integratorInput, multiStage);
    requireIntegrator(integrator, integratorInput.type);
    // The plot grid is wanted only when the run is a plain integration; for the solver types this
    // call is left out.
    if (input.type == Type::SENSITIVITY_INTEGRATION) {
      integrator->activatePlotGrid();
    }
    // The problem grids are read from the factory that built the stages above, so this call has to
    // stay after those. There must be at least as many grids as optimizer stages, or
    // std::invalid_argument is thrown.
    metaData = optimizerMetaDataFactory.createOptimizerMultiStageMetaData(
        optimizerInput, stages, multiStage, integratorMetaDataFactory.getProblemGrid());
  } else {
    const auto stage = integratorMetaDataFactory.createIntegratorSingleStageMetaData(stageInput);
    integrator = integratorFactory.createGenericIntegrator(integratorInput, stage);
    requireIntegrator(integrator, integratorInput.type);
    if (input.type == Type::SENSITIVITY_INTEGRATION) {
      integrator->activatePlotGrid();
    }
    // A single stage uses the first grid only. Calling front() requires that the factory holds at
    // least one grid by now.
    metaData = optimizerMetaDataFactory.createOptimizerSingleStageMetaData(
        optimizerInput, stage, integratorMetaDataFactory.getProblemGrid().front());
  }
  // Both branches join here: the metadata variables are declared with base types, so the
  // single-stage and multi-stage results go through the same three-argument overload.
  return createFirstOrderOptimizationProblem(integrator, metaData, input.minimize);
}

std::unique_ptr<FirstOrderOptimizationProblem>
OptimizerFactory::createFirstOrderOptimizationProblem(std::shared_ptr<GenericIntegrator> const& integrator,
                                                      std::shared_ptr<OptimizerMetaData> const& metaData,
                                                      bool minimize)
{
  auto problem = std::make_unique<FirstOrderOptimizationProblem>(integrator, metaData, minimize);
  // The logger is set after construction, so the problem's constructor runs before it has the
  // factory's logger.
  problem->setLogger(m_logger);
  return problem;
}

std::unique_ptr<SecondOrderOptimizationProblem> OptimizerFactory::createSecondOrderOptimizationProblem(
    Input const& input, IntegratorMetaDataFactory& integratorMetaDataFactory, IntegratorFactory& integratorFactory,
    OptimizerMetaDataFactory& optimizerMetaDataFactory)
{
  FactoryInput::IntegratorInput const& integratorInput = input.integratorInput;
  FactoryInput::IntegratorMetaDataInput const& stageInput = integratorInput.metaDataInput;
  FactoryInput::OptimizerMetaDataInput const& optimizerInput = input.optimizerMetaDataInput;

  std::shared_ptr<OptimizerMetaData2ndOrder> metaData;
  std::shared_ptr<Generic2ndOrderIntegrator> integrator;
  // Mirrors the first-order assembly step by step with the second-order creators. A change to the
  // order of steps or to the plot-grid rule in one method usually belongs in the other as well.
  if (!optimizerInput.stages.empty()) {
    const auto stages = integratorMetaDataFactory.createIntegratorSSMetaData2ndOrderVector(stageInput.stages);
    const auto multiStage = integratorMetaDataFactory.createIntegratorMSMetaData2ndOrder(stageInput, stages);
    // The pointer keeps the type Generic2ndOrderIntegrator in this method; it is converted to
    // GenericIntegratorReverse only when the problem is created at the end.
    integrator = integratorFactory.createGeneric2ndOrderIntegrator(integratorInput, multiStage);
    requireIntegrator(integrator, integratorInput.type);
    if (input.type == Type::SENSITIVITY_INTEGRATION) {
      integrator->activatePlotGrid();
    }
    metaData = optimizerMetaDataFactory.createOptimizerMSMetaData2ndOrder(optimizerInput, stages, multiStage,
                                                                          integratorMetaDataFactory.getProblemGrid());
  } else {
    const auto stage = integratorMetaDataFactory.createIntegratorSSMetaData2ndOrder(stageInput);
    integrator = integratorFactory.createGeneric2ndOrderIntegrator(integratorInput, stage);
    // Checked before activatePlotGrid and before the optimizer metadata is made, so a missing
    // integrator is reported by its type number.
    requireIntegrator(integrator, integratorInput.type);
    if (input.type == Type::SENSITIVITY_INTEGRATION) {
      integrator->activatePlotGrid();
    }
    metaData = optimizerMetaDataFactory.createOptimizerSSMetaData2ndOrder(
        optimizerInput, stage, integratorMetaDataFactory.getProblemGrid().front());
  }
  // Picks the three-argument overload, which takes the finished integrator and metadata and can
  // also be called directly with parts built elsewhere.
  return createSecondOrderOptimizationProblem(integrator, metaData, input.minimize);
}

std::unique_ptr<SecondOrderOptimizationProblem>
OptimizerFactory::createSecondOrderOptimizationProblem(std::shared_ptr<GenericIntegratorReverse> const& integrator,
                                                       std::shared_ptr<OptimizerMetaData2ndOrder> const& metaData,
                                                       bool minimize)
{
  auto problem = std::make_unique<SecondOrderOptimizationProblem>(integrator, metaData, minimize);
  problem->setLogger(m_logger);
  return problem;
}

// ---------------------------------------------------------------------------------------------
// Wrappers

std::unique_ptr<GenericOptimizer>
OptimizerFactory::createFirstOrderOptimizer(Input const& input, std::shared_ptr<OptimizationProblem> const& problem)
{
  // The empty third argument is what marks the problem as first order in createOptimizer.
  return createOptimizer(input, problem, nullptr);
}

std::unique_ptr<GenericOptimizer>
OptimizerFactory::createSecondOrderOptimizer(Input const& input,
                                             std::shared_ptr<SecondOrderOptimizationProblem> const& problem)
{
  // The same object is passed twice: once through its base type for the solvers that accept either
  // order, and once with its full type for filterSQP, which needs the second-order interface.
  return createOptimizer(input, problem, problem);
}

std::unique_ptr<GenericOptimizer>
OptimizerFactory::createOptimizer(Input const& input, std::shared_ptr<OptimizationProblem> const& problem,
                                  std::shared_ptr<SecondOrderOptimizationProblem> const& secondOrder)
{
  // The order is read from the pointer and not from input.integratorInput.order, so it describes
  // the problem actually passed in, even when a caller uses createFirstOrderOptimizer or
  // createSecondOrderOptimizer directly.
  const bool first = secondOrder == nullptr;
  // Takes the condition under which the solver can be used, not the one under which it fails. Each
  // call stands before the creator, so no wrapper is built for a refused combination.
  auto requireOrder = [](bool usable, const char* refusal) {
    if (!usable) {
      throw IncompatibleIntegrationOrderException(refusal);
    }
  };
  OptionMap const& options = input.optimizerOptions;
  switch (input.type) {
  case Type::SNOPT:
    requireOrder(first, "SNOPT not usable with 2nd order integrator");
    return createSnopt(problem, options);
  // IPOPT and the two Uno presets accept both orders, so they have no order check and receive the
  // problem through its base type.
  case Type::IPOPT:
    return createIpopt(problem, options);
  case Type::UNO_IPOPT:
    return createUnoIpopt(problem, options);
  case Type::UNO_FILTERSQP:
    return createUnoFilterSqp(problem, options);
  case Type::NPSOL:
    requireOrder(first, "NPSOL not usable with 2nd order integrator");
    return createNpsol(problem, options);
  case Type::FILTER_SQP:
    // The reverse of the other checks: filterSQP needs the second-order problem. With a
    // first-order one, secondOrder is empty, and the check keeps that empty pointer from reaching
    // the wrapper.
    requireOrder(!first, "filterSQP not usable with 1st order integrator");
    return createFilterSQP(secondOrder, options);
  case Type::SENSITIVITY_INTEGRATION:
    // Works with either order and takes no solver options, so input.optimizerOptions has no effect
    // for this type.
    return createFinalIntegration(problem);
  case Type::KNITRO:
    requireOrder(first, "Knitro adapter not usable with 2nd order integrator");
    return createKnitro(problem, options);
  case Type::SLSQP:
    requireOrder(first, "SLSQP not usable with 2nd order integrator");
    return createSlsqp(problem, options);
  default:
    refuseUnknownType(input.type);
  }
}

std::unique_ptr<GenericOptimizer> OptimizerFactory::createSnopt(std::shared_ptr<OptimizationProblem> const& problem,
                                                                OptionMap const& options)
{
  return withLogger(std::make_unique<SNOPTWrapper>(problem, options));
}

std::unique_ptr<GenericOptimizer> OptimizerFactory::createSlsqp(std::shared_ptr<OptimizationProblem> const& problem,
                                                                OptionMap const& options)
{
  return withLogger(std::make_unique<SlsqpWrapper>(problem, options));
}

std::unique_ptr<GenericOptimizer> OptimizerFactory::createNpsol(std::shared_ptr<OptimizationProblem> const& problem,
                                                                OptionMap const& options)
{
  return withLogger(std::make_unique<NPSOLWrapper>(problem, options));
}

std::unique_ptr<GenericOptimizer> OptimizerFactory::createIpopt(std::shared_ptr<OptimizationProblem> const& problem,
                                                                OptionMap const& options)
{
  return withLogger(std::make_unique<IpoptWrapper>(problem, options));
}

std::unique_ptr<GenericOptimizer> OptimizerFactory::createKnitro(std::shared_ptr<OptimizationProblem> const& problem,
                                                                 OptionMap const& options)
{
  return withLogger(std::make_unique<KnitroWrapper>(problem, options));
}

std::unique_ptr<GenericOptimizer>
OptimizerFactory::createUnoIpopt(std::shared_ptr<OptimizationProblem> const& problem, OptionMap const& options)
{
  // Both Uno variants share one wrapper class; the type passed as the third argument tells them
  // apart.
  return withLogger(std::make_unique<UnoWrapper>(problem, options, Type::UNO_IPOPT));
}

std::unique_ptr<GenericOptimizer>
OptimizerFactory::createUnoFilterSqp(std::shared_ptr<OptimizationProblem> const& problem, OptionMap const& options)
{
  return withLogger(std::make_unique<UnoWrapper>(problem, options, Type::UNO_FILTERSQP));
}

std::unique_ptr<GenericOptimizer>
OptimizerFactory::createFilterSQP(std::shared_ptr<SecondOrderOptimizationProblem> const& problem,
                                  OptionMap const& options)
{
  // The parameter type already demands a second-order problem, so a direct caller cannot pass a
  // first-order one by mistake.
  return withLogger(std::make_unique<FilterSQPWrapper>(problem, options));
}

std::unique_ptr<GenericOptimizer>
OptimizerFactory::createFinalIntegration(std::shared_ptr<OptimizationProblem> const& problem)
{
  return withLogger(std::make_unique<FinalIntegration>(problem));
}

// Takes ownership of the wrapper and gives it back, which lets each creator above be a single
// expression. The pointer is dereferenced without a test, so it must not be null; the creators
// meet this by passing the result of make_unique.
std::unique_ptr<GenericOptimizer> OptimizerFactory::withLogger(std::unique_ptr<GenericOptimizer> optimizer) const
{
  optimizer->setLogger(m_logger);
  return optimizer;
}
