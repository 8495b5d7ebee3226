#pragma once
// An optimization problem built from a user input by the factories, as the optimizers see it: its
// decision variables, the gradient of its Lagrangian by the first-order derivatives and its
// exact Hessian by the second-order ones.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "driver/OptimizerFactory.hpp"
#include "driver/OptimizerMetaDataFactory.hpp"
#include "driver/RunRuvo.hpp"
#include "integrators/IntegratorFactory.hpp"
#include "integrators/IntegratorMetaDataFactory.hpp"

namespace dtest
{
struct BuiltProblem
{
  using Vector = std::vector<double>;

  IntegratorMetaDataFactory stageFactory;
  IntegratorFactory integratorFactory;
  OptimizerMetaDataFactory metaDataFactory;
  ProblemInput input;
  std::shared_ptr<FirstOrderOptimizationProblem> problem;

  BuiltProblem(UserInput::Input const& user, std::shared_ptr<Logger> const& logger)
      : input(createProblemInput(user, logger))
  {
    OptimizerFactory factory;
    for (RuvoObject* o :
         std::initializer_list<RuvoObject*>{&stageFactory, &integratorFactory, &metaDataFactory, &factory}) {
      o->setLogger(logger);
    }
    if (user.integratorInput.order == UserInput::IntegratorInput::SECOND_REVERSE) {
      problem = factory.createSecondOrderOptimizationProblem(input.optimizerInput, stageFactory, integratorFactory,
                                                             metaDataFactory);
    } else {
      problem = factory.createFirstOrderOptimizationProblem(input.optimizerInput, stageFactory, integratorFactory,
                                                            metaDataFactory);
    }
  }

  unsigned n() const { return problem->getOptProbDim().numDecVars; }
  unsigned m() const { return problem->getOptProbDim().numNonLinConstraints; }
  Vector point() const
  {
    Vector x(n(), 0.0);
    utils::WrappingArray<double> values(n(), x.data());
    problem->getDecVarValues(values);
    return x;
  }
  void setPoint(Vector const& x) { problem->setDecVarValues(utils::WrappingArray<const double>(n(), x.data())); }
  void setMultipliers(Vector const& y)
  {
    Vector none(problem->getOptProbDim().numLinConstraints, 0.0);
    problem->setLagrangeMultipliers(utils::WrappingArray<double>(m(), const_cast<double*>(y.data())),
                                    utils::WrappingArray<double>(static_cast<unsigned>(none.size()), none.data()));
    problem->setObjectiveLagrangeMultiplier(1.0);
  }
  // Gradient of f + y'g by the first-order derivatives.
  Vector lagrangianGradient(Vector const& y)
  {
    OptimizerProblemDimensions const& dim = problem->getOptProbDim();
    Vector g(n(), 0.0);
    utils::WrappingArray<double> gradient(n(), g.data());
    EXPECT_EQ(problem->getNonLinObjDerivative(gradient), GenericIntegrator::SUCCESS);
    EXPECT_EQ(problem->getNonLinConstraintDerivativesDecVar(dim.nonLinJacDecVarStructure), GenericIntegrator::SUCCESS);
    for (unsigned j = 0; j < m(); ++j) {
      for (unsigned i = 0; i < n(); ++i) {
        g[i] += y[j] * dim.nonLinJacDecVarStructure->getValue(static_cast<int>(j), static_cast<int>(i));
      }
    }
    return g;
  }
  // Column k of the Hessian of f + y'g at x: central differences of lagrangianGradient with step h.
  Vector differencedColumn(Vector const& x, Vector const& y, unsigned k, double h)
  {
    Vector plus = x, minus = x;
    plus[k] += h;
    minus[k] -= h;
    setPoint(plus);
    const Vector gPlus = lagrangianGradient(y);
    setPoint(minus);
    const Vector gMinus = lagrangianGradient(y);
    Vector column(n(), 0.0);
    for (unsigned r = 0; r < n(); ++r) {
      column[r] = (gPlus[r] - gMinus[r]) / (2 * h);
    }
    return column;
  }
  // The dense Hessian of f + y'g at the point set, by the second-order sweep.
  std::vector<Vector> lagrangianHessian()
  {
    std::vector<Vector> dense;
    EXPECT_EQ(problem->getNonLinConstraintHessianDecVar(dense), GenericIntegrator::SUCCESS);
    return dense;
  }
};
} // namespace dtest
