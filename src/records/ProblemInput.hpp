#pragma once

// Resolved input of one run: the optimizer side (FactoryInput records of the optimizer) and the
// problem input that the problem factory reads.

#include "records/FactoryInput.hpp"
#include "records/PenaltyFunctions.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace RuvoOutput
{
struct StageOutput;
}

namespace FactoryInput
{

struct ConstraintInput
{
  unsigned esoIndex = 0;
  double lowerBound = 0.0;
  double upperBound = 0.0;
  std::optional<double> lowerScaling;
  std::optional<double> upperScaling;
  double timePoint = 0.0;
  double lagrangeMultiplier = 0.0;
  std::vector<double> lagrangeMultiplierVector;
  int type = 0; // PATH 0, POINT 1, ENDPOINT 2, MULTIPLE_SHOOTING 3
  bool excludeZero = false;
};

struct ParameterPenaltyComponentInput
{
  std::string name;
  CustomObjectiveUtils::ParameterPenaltyFunction penalty;
  // (variable name, grid index, grid size)
  std::vector<std::tuple<std::string, unsigned, unsigned>> requests;
};

struct StatePenaltyComponentInput
{
  std::string name;
  CustomObjectiveUtils::StatePenaltyFunction penalty;
  // (state name, positions of the sample times in the penalty sampling grid)
  std::vector<std::tuple<std::string, std::vector<unsigned>>> requests;
};

struct CustomObjectiveInput
{
  double originalObjectiveFactor = 1.0;
  double parameterPenaltyFactor = 0.0;
  double statePenaltyFactor = 0.0;
  CustomObjectiveUtils::ParameterPenaltyFunction parameterPenalty;
  std::vector<std::tuple<std::string, unsigned, unsigned>> parameterRequests;
  CustomObjectiveUtils::StatePenaltyFunction statePenalty;
  std::vector<std::tuple<std::string, std::vector<unsigned>>> stateRequests;
  std::vector<ParameterPenaltyComponentInput> parameterPenaltyComponents;
  std::vector<StatePenaltyComponentInput> statePenaltyComponents;
};

// One stage (empty stages), or the top of a multi-stage problem (one entry per stage; its
// constraints are then the global constraints).
struct OptimizerMetaDataInput
{
  std::vector<OptimizerMetaDataInput> stages;
  std::vector<ConstraintInput> constraints;
  ConstraintInput objective;
  std::vector<bool> treatObjective;
  CustomObjectiveInput customObjective;
  int maxStructureSteps = 0;
  bool createContinuousGrids = false;
  bool hasTotalEndTimeConstraint = true;
  double totalEndTimeLowerBound = 0.0;
  double totalEndTimeUpperBound = 0.0;
  double fixedDurationSum = 0.0;

  OptimizerMetaDataInput();
};

struct OptimizerInput
{
  std::map<std::string, std::string> optimizerOptions;
  int type = 0; // public optimizer type numbering; 6 is the final integration
  double adaptationThreshold = 0.01;
  double intermConstraintViolationTolerance = 0.1;
  int numOfIntermPoints = 4;
  int adaptStrategy = 0; // NOADAPTATION 0, ADAPTATION 1, STRUCTURE_DETECTION 2, ADAPT_STRUCTURE 3
  IntegratorInput integratorInput;
  OptimizerMetaDataInput optimizerMetaDataInput;
  bool minimize = true;
  // Objective value and stage outputs of an iteration; empty means no per-iteration output.
  std::function<void(double, const std::vector<RuvoOutput::StageOutput> &)> iterationCallback;
};

} // namespace FactoryInput

struct ProblemInput
{
  FactoryInput::OptimizerInput optimizerInput;
  FactoryInput::IntegratorInput integratorInput;
  int problemType = 0; // 0 optimization, 1 simulation; always set by the converter
};
