#pragma once

// Internal result of one run, before it becomes the public output. A record a producer creates
// starts with empty strings and lists, zero numbers, false flags and absent optionals.

#include "records/ProblemInput.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace RuvoOutput
{

struct FirstSensitivityOutput
{
  std::map<int, int> mapParamsCols;
  std::map<std::string, int> mapConstrRows;
  std::vector<std::vector<double>> values;
};

struct ParameterGridOutput
{
  std::vector<double> timePoints;
  std::vector<double> values;
  std::vector<double> lagrangeMultipliers;
  double duration = 0.0;
  bool isFixed = false;
  int approximationType = 0; // problem-input numbering: 1 piecewise constant, 2 piecewise linear
  std::vector<FirstSensitivityOutput> firstSensitivities;
  bool hasFreeDuration = false;
};

struct ParameterOutput
{
  std::string name;
  double value = 0.0;
  int esoIndex = 0;
  std::vector<ParameterGridOutput> grids;
  double lowerBound = 0.0;
  double upperBound = 0.0;
  std::optional<double> lowerScaling;
  std::optional<double> upperScaling;
  bool isInvariant = false;
  double lagrangeMultiplier = 0.0;
};

struct StateGridOutput
{
  std::vector<double> timePoints;
  std::vector<double> values;
};

struct StateOutput
{
  std::string name;
  int esoIndex = 0;
  StateGridOutput grid;
};

struct IntegratorStageOutput
{
  std::vector<ParameterOutput> durations;
  std::vector<ParameterOutput> controls;
  std::vector<ParameterOutput> initials;
  std::vector<StateOutput> states;
  std::vector<StateGridOutput> adjoints;
  StateGridOutput adjoints2ndOrder;
};

// One constraint at one time point; both bounds default to 0, producers always set them.
struct ConstraintOutput
{
  std::string name;
  int esoIndex = 0;
  double value = 0.0;
  double timePoint = 0.0;
  double lagrangeMultiplier = 0.0;
  double lowerBound = 0.0;
  double upperBound = 0.0;
  std::optional<double> lowerScaling;
  std::optional<double> upperScaling;
};

struct CustomObjectiveOutput
{
  std::string name;
  double value = 0.0;
  FirstSensitivityOutput firstSensitivity;
};

struct OptimizerStageOutput
{
  ConstraintOutput objective;
  std::vector<CustomObjectiveOutput> customObjectives;
  std::vector<ConstraintOutput> nonlinearConstraints;
  std::vector<ConstraintOutput> linearConstraints;
};

struct StageOutput
{
  std::vector<double> stageGrid;
  IntegratorStageOutput integrator;
  OptimizerStageOutput optimizer;
};

struct SecondOrderOutput
{
  std::map<std::string, int> indicesHessian;
  std::vector<std::vector<double>> values;
  std::vector<std::vector<double>> constParamHessian;
  std::vector<std::vector<double>> compositeAdjoints;
};

struct OptimizerOutput
{
  double objVal = 0.0;
  double intermConstrVio = 0.0;
  // Nonlinear constraint multipliers first, then the linear ones.
  std::vector<double> lagrangeMultipliers;
  std::vector<double> decVarValues;
  std::vector<double> decVarMultipliers;
  // Numbering of UserOutput::OptimizerOutput::ResultFlag. A record no optimizer filled reads
  // NOT_OPTIMAL (4), never OK.
  int resultFlag = 4;
  SecondOrderOutput secondOrder;
};

struct Output
{
  std::vector<Output> solutionHistory;
  std::vector<ProblemInput> problemInputHistory; // parallel to solutionHistory
  std::vector<StageOutput> stages;
  OptimizerOutput optimizerOutput;
  double solutionTime = 0.0;
};

} // namespace RuvoOutput
