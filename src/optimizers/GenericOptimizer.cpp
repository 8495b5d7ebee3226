/*
 * Holds what the optimizers share once a solve is over: reporting a failure and copying results
 * from the problem into the output record. Nothing is computed from solver data directly; the
 * problem is the only source, so a solver must store its final point and multipliers there before
 * getOptimizerOutput is called. Bound multipliers are derived separately from gradients and row
 * multipliers.
 */
#include "optimizers/GenericOptimizer.hpp"

#include <stdexcept>
#include <string>

#include "records/UserOutput.hpp"

GenericOptimizer::~GenericOptimizer() = default;

GenericOptimizerWithOptimizationProblem::GenericOptimizerWithOptimizationProblem(
    std::shared_ptr<OptimizationProblem> const& problem)
    : m_optProb(problem)
{
}

GenericOptimizerWithOptimizationProblem::~GenericOptimizerWithOptimizationProblem() = default;

void GenericOptimizerWithOptimizationProblem::logFailedSolve(int resultFlag, const std::string& solver,
                                                             const std::string& status) const
{
  // Only FAILED is logged; infeasible or iteration-limited solves pass silently, and so does
  // everything when no logger is set.
  if (resultFlag == UserOutput::OptimizerOutput::FAILED && m_logger) {
    m_logger->sendMessage(0, OutputChannel::ERROR, solver + " ended with " + status + ": the optimization failed.\n");
  }
}

std::vector<RuvoOutput::StageOutput> GenericOptimizerWithOptimizationProblem::getOutput()
{
  return m_optProb->getOutput();
}

namespace
{
// Guards blocks whose rows belong together by index; with unequal counts, joining them would read
// past the shorter one.
void requireSameRowCount(std::size_t first, std::size_t second, const char* what)
{
  if (first != second) {
    throw std::runtime_error(std::string("Optimizer output: the two blocks of ") + what + " have different row counts (" +
                             std::to_string(first) + " and " + std::to_string(second) + ")");
  }
}
} // namespace

void GenericOptimizerWithOptimizationProblem::getOptimizerOutput(RuvoOutput::OptimizerOutput& output) const
{
  OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
  utils::Array<double> nonLinear(dim.numNonLinConstraints, 0.0);
  utils::Array<double> linear(dim.numLinConstraints, 0.0);
  m_optProb->getLagrangeMultipliers(nonLinear, linear);
  output.lagrangeMultipliers.assign(nonLinear.data, nonLinear.data + nonLinear.size);
  // Nonlinear multipliers come first here, the reverse of the row order used for FilterSQP.
  output.lagrangeMultipliers.insert(output.lagrangeMultipliers.end(), linear.data, linear.data + linear.size);

  utils::Array<double> values(dim.numDecVars, 0.0);
  m_optProb->getDecVarValues(values);
  output.decVarValues.assign(values.data, values.data + values.size);

  m_optProb->getNonLinObjValue(output.objVal);

  std::vector<double> adjoints;
  std::vector<std::vector<double>> decVarBlock;
  std::vector<std::vector<double>> constParamBlock;
  m_optProb->getAdjointsDecVar(adjoints, decVarBlock);
  m_optProb->getAdjointsConstParam(adjoints, constParamBlock);
  requireSameRowCount(decVarBlock.size(), constParamBlock.size(), "compositeAdjoints");
  auto& composite = output.secondOrder.compositeAdjoints;
  composite.resize(constParamBlock.size());
  for (std::size_t i = 0; i < composite.size(); ++i) {
    // Each row is the decision variable part followed by the constant parameter part: 3 and 2
    // entries give a row of 5.
    composite[i] = decVarBlock[i];
    composite[i].insert(composite[i].end(), constParamBlock[i].begin(), constParamBlock[i].end());
  }

  std::vector<std::vector<double>> hessian;
  std::vector<std::vector<double>> constParamHessian;
  m_optProb->getNonLinConstraintHessianDecVar(hessian);
  m_optProb->getNonLinConstraintHessianConstParam(constParamHessian);
  // The two Hessian blocks stay separate in the output, but row i of both must describe the same
  // row.
  requireSameRowCount(hessian.size(), constParamHessian.size(), "the Hessian");
  output.secondOrder.values = std::move(hessian);
  output.secondOrder.constParamHessian = std::move(constParamHessian);
}

// Computes a multiplier only for variables at a bound: the objective gradient less the
// contributions of all constraint rows. With gradient 5 and one row of multiplier 2 and derivative
// 1.5, the result is 5 - 3 = 2. The array multipliers must already hold one entry per decision
// variable.
void GenericOptimizerWithOptimizationProblem::calculateDecVarLagrangeMultiplier(utils::Array<double>& multipliers,
                                                                                double tolerance) const
{
  OptimizerProblemDimensions const& dim = m_optProb->getOptProbDim();
  const unsigned n = dim.numDecVars;
  utils::Array<double> lower(n, 0.0);
  utils::Array<double> upper(n, 0.0);
  utils::Array<double> x(n, 0.0);
  utils::Array<double> gradient(n, 0.0);
  utils::Array<double> lambda(dim.numNonLinConstraints, 0.0);
  utils::Array<double> mu(dim.numLinConstraints, 0.0);
  m_optProb->getDecVarBounds(lower, upper);
  m_optProb->getDecVarValues(x);
  m_optProb->getNonLinObjDerivative(gradient);
  // Writes the current derivatives into the shared Jacobian matrix that the loop below reads, so
  // it has to run first.
  m_optProb->getNonLinConstraintDerivativesDecVar(dim.nonLinJacDecVarStructure);
  m_optProb->getLagrangeMultipliers(lambda, mu);

  for (unsigned i = 0; i < n; ++i) {
    // Strictly inside both bounds by more than the tolerance means no bound acts. With bounds 0
    // and 1 and tolerance 0.001, x = 0.5 gets zero, while x = 0.9995 counts as being at the upper
    // bound.
    if (upper.data[i] > x.data[i] + tolerance && x.data[i] > lower.data[i] + tolerance) {
      multipliers.data[i] = 0.0;
      continue;
    }
    double value = gradient.data[i];
    for (unsigned j = 0; j < dim.numNonLinConstraints; ++j) {
      value -= lambda.data[j] * dim.nonLinJacDecVarStructure->getValue(static_cast<int>(j), static_cast<int>(i));
    }
    for (unsigned k = 0; k < dim.numLinConstraints; ++k) {
      value -= mu.data[k] * dim.linJacStructure->getValue(static_cast<int>(k), static_cast<int>(i));
    }
    multipliers.data[i] = value;
  }
}
