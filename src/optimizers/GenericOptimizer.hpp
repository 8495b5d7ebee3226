#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Array.hpp"
#include "foundation/RuvoObject.hpp"
#include "optimizers/OptimizationProblem.hpp"
#include "records/RuvoOutput.hpp"

// What problem objects and adaptive loops run: solve to the end, then read the stage outputs of
// the last evaluated point.
class GenericOptimizer : public RuvoObject
{
public:
  ~GenericOptimizer() override;
  virtual RuvoOutput::OptimizerOutput solve() = 0;
  virtual std::vector<RuvoOutput::StageOutput> getOutput() = 0;
};

// Base of the optimizers over an OptimizationProblem, which it owns: assembles the optimizer
// output from the problem's final state and handles solver option files.
class GenericOptimizerWithOptimizationProblem : public GenericOptimizer
{
public:
  explicit GenericOptimizerWithOptimizationProblem(std::shared_ptr<OptimizationProblem> const& problem);
  ~GenericOptimizerWithOptimizationProblem() override;

  std::vector<RuvoOutput::StageOutput> getOutput() override;
  // Fills multipliers, decision variables, objective (with the solver's sign; may integrate and
  // run the iteration callback) and the second-order block. Leaves resultFlag, intermConstrVio,
  // decVarMultipliers and secondOrder.indicesHessian alone. Second-order blocks whose row counts
  // disagree are refused with std::runtime_error.
  virtual void getOptimizerOutput(RuvoOutput::OptimizerOutput& output) const;
  // Unscaled multipliers of the decision-variable bounds: 0 for a variable farther than tolerance
  // from both bounds, else the gradient of the Lagrangian with respect to it.
  virtual void calculateDecVarLagrangeMultiplier(utils::Array<double>& multipliers, double tolerance) const;

  // The option lines of a solver options file ("Begin" ... "End"): lower case, single spaces,
  // comments and the first and last non-empty line dropped. std::runtime_error when the file
  // cannot be read.
  std::vector<std::string> getOptimizerOptions(const char* fileName) const;
  // User entries replace or join the file entries; "maximize" removes "minimize".
  void matchOptimizerOptions(std::map<std::string, std::string>& fileOptions,
                             std::map<std::string, std::string> const& userOptions) const;
  // Writes a solver options file, never through a symbolic link. Options whose name or value holds
  // a control character are left out with a warning on channel 0. A file that cannot be written is
  // removed and
  // std::runtime_error is thrown, so no stale file is read as the current options.
  void writeOptimizerOptions(const char* fileName, std::map<std::string, std::string> const& options) const;

protected:
  // A solve that ends with the result flag FAILED logs why on channel 0 at ERROR: "<solver> ended
  // with <status>: the optimization failed.". Another flag logs nothing.
  void logFailedSolve(int resultFlag, const std::string& solver, const std::string& status) const;

  std::shared_ptr<OptimizationProblem> m_optProb;
};
