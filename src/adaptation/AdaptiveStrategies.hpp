#pragma once

#include <memory>

#include "adaptation/IterativeDynOpt.hpp"

// The three adaptive strategies the problem factory builds for a dynamic optimization whose
// adaptive strategy is not NOADAPTATION: each fixes its step limit, the loop it drives, when the
// loop stops and the banner of a step.

// Refines the control grids until the objective has settled and the path constraints hold
// between their points, at most for the largest maxAdaptSteps of any control grid.
class RuvoGridAdaptation : public IterativeDynOpt
{
public:
  RuvoGridAdaptation(std::shared_ptr<GenericOptimizer> const& optimizer, ProblemInput const& problemInput);
  ~RuvoGridAdaptation() override;
  void run(RuvoOutput::Output& output) override;
  bool stoppingCriterionAdaptation() override;
  bool stoppingCriterionStructureDetection() override;
  void printStatus() const override;
};

// Reformulates the controls arc by arc while their structure changes, at most for the largest
// maxStructureSteps of any stage.
class RuvoStructureDetection : public IterativeDynOpt
{
public:
  RuvoStructureDetection(std::shared_ptr<GenericOptimizer> const& optimizer, ProblemInput const& problemInput);
  ~RuvoStructureDetection() override;
  void run(RuvoOutput::Output& output) override;
  bool stoppingCriterionAdaptation() override;
  bool stoppingCriterionStructureDetection() override;
  void printStatus() const override;
};

// Grid adaptation until the arc structure no longer changes, then structure detection.
class RuvoAdaptStructure : public IterativeDynOpt
{
public:
  RuvoAdaptStructure(std::shared_ptr<GenericOptimizer> const& optimizer, ProblemInput const& problemInput);
  ~RuvoAdaptStructure() override;
  void run(RuvoOutput::Output& output) override;
  bool stoppingCriterionAdaptation() override;
  bool stoppingCriterionStructureDetection() override;
  void printStatus() const override;

private:
  bool m_structureDetectionPhase;
};
