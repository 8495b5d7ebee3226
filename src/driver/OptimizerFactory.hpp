#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>

#include "foundation/RuvoObject.hpp"
#include "optimizers/GenericOptimizer.hpp"
#include "optimizers/OptimizationProblem.hpp"
#include "optimizers/SecondOrderOptimizationProblem.hpp"
#include "records/ProblemInput.hpp"

class GenericIntegrator;
class GenericIntegratorReverse;
class IntegratorFactory;
class IntegratorMetaDataFactory;
class OptimizerMetaData;
class OptimizerMetaData2ndOrder;
class OptimizerMetaDataFactory;

// The chosen NLP solver cannot serve the integration order.
class IncompatibleIntegrationOrderException : public std::exception
{
public:
  explicit IncompatibleIntegrationOrderException(std::string message);
  const char* what() const noexcept override;

private:
  std::string m_message;
};

// Builds a ready optimizer from the optimizer part of a problem input: the stage metadata, the
// integrator over it, the optimizer metadata, the optimization problem and the wrapper chosen by
// the optimizer type (SNOPT 0, IPOPT 1, UNO_IPOPT 2, UNO_FILTERSQP 3, NPSOL 4, FILTER_SQP 5, final
// integration 6, KNITRO 7, SLSQP 8). Everything it builds gets the factory's logger.
//
// Results are owned by the caller; a step that throws leaves nothing behind. A solver that cannot
// serve the integration order is refused with IncompatibleIntegrationOrderException, an optimizer
// type outside 0 to 8 with InputException.
class OptimizerFactory : public RuvoObject
{
public:
  using Input = FactoryInput::OptimizerInput;
  using OptionMap = std::map<std::string, std::string>;

  // With sub-factories of its own that get the factory's logger.
  std::unique_ptr<GenericOptimizer> createGenericOptimizer(Input const& input);
  // The problem by the integration order (SECOND_REVERSE: second order), the input's iteration
  // callback on it, then the wrapper.
  std::unique_ptr<GenericOptimizer> createGenericOptimizer(Input const& input,
                                                           IntegratorMetaDataFactory& integratorMetaDataFactory,
                                                           IntegratorFactory& integratorFactory,
                                                           OptimizerMetaDataFactory& optimizerMetaDataFactory);

  // Multi-stage when the optimizer metadata input has stages, else single-stage; for the final
  // integration (type 6) the integrator records the plot grid. An integrator type without an
  // integrator (LIMEX) is refused with IntegratorInputException.
  std::unique_ptr<FirstOrderOptimizationProblem>
  createFirstOrderOptimizationProblem(Input const& input, IntegratorMetaDataFactory& integratorMetaDataFactory,
                                      IntegratorFactory& integratorFactory,
                                      OptimizerMetaDataFactory& optimizerMetaDataFactory);
  std::unique_ptr<FirstOrderOptimizationProblem>
  createFirstOrderOptimizationProblem(std::shared_ptr<GenericIntegrator> const& integrator,
                                      std::shared_ptr<OptimizerMetaData> const& metaData, bool minimize);
  // The same assembly with the second-order classes; the integrator is the second-order reverse
  // integrator (ZOLT only). For a solver that reads the exact Hessian (IPOPT, FILTER_SQP and the
  // Uno presets), records with a scaled decision variable, constraint or objective are refused
  // with InputException before anything is built: the Hessian comes in model units.
  std::unique_ptr<SecondOrderOptimizationProblem>
  createSecondOrderOptimizationProblem(Input const& input, IntegratorMetaDataFactory& integratorMetaDataFactory,
                                       IntegratorFactory& integratorFactory,
                                       OptimizerMetaDataFactory& optimizerMetaDataFactory);
  std::unique_ptr<SecondOrderOptimizationProblem>
  createSecondOrderOptimizationProblem(std::shared_ptr<GenericIntegratorReverse> const& integrator,
                                       std::shared_ptr<OptimizerMetaData2ndOrder> const& metaData, bool minimize);

  // The wrapper of the input's type for a first-order or a second-order problem, with the input's
  // options.
  std::unique_ptr<GenericOptimizer> createFirstOrderOptimizer(Input const& input,
                                                              std::shared_ptr<OptimizationProblem> const& problem);
  std::unique_ptr<GenericOptimizer>
  createSecondOrderOptimizer(Input const& input, std::shared_ptr<SecondOrderOptimizationProblem> const& problem);

  std::unique_ptr<GenericOptimizer> createSnopt(std::shared_ptr<OptimizationProblem> const& problem,
                                                OptionMap const& options);
  std::unique_ptr<GenericOptimizer> createSlsqp(std::shared_ptr<OptimizationProblem> const& problem,
                                                OptionMap const& options);
  std::unique_ptr<GenericOptimizer> createNpsol(std::shared_ptr<OptimizationProblem> const& problem,
                                                OptionMap const& options);
  std::unique_ptr<GenericOptimizer> createIpopt(std::shared_ptr<OptimizationProblem> const& problem,
                                                OptionMap const& options);
  std::unique_ptr<GenericOptimizer> createKnitro(std::shared_ptr<OptimizationProblem> const& problem,
                                                 OptionMap const& options);
  std::unique_ptr<GenericOptimizer> createUnoIpopt(std::shared_ptr<OptimizationProblem> const& problem,
                                                   OptionMap const& options);
  std::unique_ptr<GenericOptimizer> createUnoFilterSqp(std::shared_ptr<OptimizationProblem> const& problem,
                                                       OptionMap const& options);
  std::unique_ptr<GenericOptimizer> createFilterSQP(std::shared_ptr<SecondOrderOptimizationProblem> const& problem,
                                                    OptionMap const& options);
  std::unique_ptr<GenericOptimizer> createFinalIntegration(std::shared_ptr<OptimizationProblem> const& problem);

private:
  // The type switch of both orders; secondOrder is the problem as a second-order one, or empty.
  std::unique_ptr<GenericOptimizer> createOptimizer(Input const& input,
                                                    std::shared_ptr<OptimizationProblem> const& problem,
                                                    std::shared_ptr<SecondOrderOptimizationProblem> const& secondOrder);
  // The wrapper with the factory's logger.
  std::unique_ptr<GenericOptimizer> withLogger(std::unique_ptr<GenericOptimizer> optimizer) const;
};
