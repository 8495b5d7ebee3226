/*
 * Holds the result of a run as a tree of plain records, with Output at the root, stages below it,
 * and parameters, states and constraints below those. Unlike the input records these have no
 * constructors and no checks; each can be default-constructed and then filled field by field.
 * Copies are deep except for the model object in StageOutput. The report formatters read these
 * records directly and rely on how the grids of a stage line up in time.
 */
#pragma once

// Public output records: the complete result of one run as a caller receives it.

#include "records/EsoType.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A declaration is enough, because a std::shared_ptr member may refer to an incomplete type; users
// of this header need not include the model class.
class GenericEso;

namespace UserOutput
{

struct MappingOutput
{
  bool fullStateMapping = false;
  std::map<std::string, std::string> stateNameMapping;

  bool operator==(const MappingOutput &other) const;
};

struct EsoOutput
{
  std::string model;
  EsoType type = KELM;
  double relativeFmuTolerance = 0.0;

  bool operator==(const EsoOutput &other) const;
};

struct FirstSensitivityOutput
{
  std::map<int, int> mapParamsCols;
  std::map<std::string, int> mapConstrRows;
  std::vector<std::vector<double>> values;

  bool operator==(const FirstSensitivityOutput &other) const;
};

struct ParameterGridOutput
{
  enum ApproximationType : int
  {
    PIECEWISE_CONSTANT = 0,
    PIECEWISE_LINEAR = 1
  };

  unsigned numIntervals = 0;
  // Fractions of the grid's duration, as FinalStatesFormatter reads them: a point becomes
  // timePoints[k] * duration plus the durations of the grids before it. With duration 4 after a
  // grid of duration 2, the points 0, 0.5 and 1 lie at 2, 4 and 6.
  std::vector<double> timePoints;
  // In a piecewise-linear grid that follows another, the first value repeats the end of the
  // previous one, and the report drops that duplicate: {1, 2} followed by {2, 5} gives 1, 2, 5.
  std::vector<double> values;
  std::vector<double> lowerBounds;
  std::vector<double> upperBounds;
  std::vector<double> lagrangeMultipliers;
  bool isFixed = false;
  double duration = 0.0;
  bool hasFreeDuration = false;
  ApproximationType type = PIECEWISE_CONSTANT;
  std::vector<FirstSensitivityOutput> firstSensitivities;

  bool operator==(const ParameterGridOutput &other) const;
};

struct ParameterOutput
{
  enum ParameterType : int
  {
    INITIAL = 0,
    TIME_INVARIANT = 1,
    PROFILE = 2,
    DURATION = 3
  };

  enum ParameterSensitivityType : int
  {
    FULL = 0,
    FRACTIONAL = 1,
    NO = 2
  };

  std::string name;
  bool isOptimizationParameter = true;
  double lowerBound = -1e300;
  double upperBound = 1e300;
  std::optional<double> lowerScaling;
  std::optional<double> upperScaling;
  // Fills the parameter's whole column in the final-states report when it has no grids, and also
  // when its type is INITIAL or TIME_INVARIANT.
  double value = 0.0;
  // Ordered in time: each grid begins where the one before it ends.
  std::vector<ParameterGridOutput> grids;
  ParameterType paramType = PROFILE;
  ParameterSensitivityType sensType = FULL;
  double lagrangeMultiplier = 0.0;

  bool operator==(const ParameterOutput &other) const;
};

struct StateGridOutput
{
  // For states, measured from the start of the stage; the report adds the end time of the
  // preceding stages. Where values is shorter than the time column, it prints nan.
  std::vector<double> timePoints;
  std::vector<double> values;

  bool operator==(const StateGridOutput &other) const;
};

struct StateOutput
{
  std::string name;
  int esoIndex = 0;
  StateGridOutput grid;

  bool operator==(const StateOutput &other) const;
};

struct IntegratorStageOutput
{
  std::vector<ParameterOutput> durations;
  std::vector<ParameterOutput> parameters;
  // The time points of the first state serve as the time column for the whole stage in the
  // final-states report, and a stage without states is skipped there. All states should therefore
  // share one time grid.
  std::vector<StateOutput> states;
  std::vector<StateGridOutput> adjoints;
  StateGridOutput adjoints2ndOrder;

  bool operator==(const IntegratorStageOutput &other) const;
};

struct ConstraintGridOutput
{
  // Exposed to Python only; no field has this type.
  enum ConstraintOutputType : int
  {
    UPPER_BOUND = 0,
    LOWER_BOUND = 1,
    INFEASIBLE = 2,
    ACTIVE = 3
  };

  std::vector<double> timePoints;
  std::vector<double> values;
  std::vector<double> lagrangeMultiplier;

  bool operator==(const ConstraintGridOutput &other) const;
};

struct ConstraintOutput
{
  enum ConstraintType : int
  {
    PATH = 0,
    POINT = 1,
    ENDPOINT = 2,
    MULTIPLE_SHOOTING = 3
  };

  std::string name;
  double lowerBound = -1e300;
  double upperBound = 1e300;
  std::optional<double> lowerScaling;
  std::optional<double> upperScaling;
  std::vector<ConstraintGridOutput> grids;
  ConstraintType type = PATH;

  bool operator==(const ConstraintOutput &other) const;
};

struct CustomObjectiveOutput
{
  std::string name;
  double value = 0.0;
  FirstSensitivityOutput firstSensitivity;

  bool operator==(const CustomObjectiveOutput &other) const;
};

struct OptimizerStageOutput
{
  // Shares the constraint record, so its type reads PATH until the code that fills it sets
  // another.
  ConstraintOutput objective;
  std::vector<CustomObjectiveOutput> customObjectives;
  std::vector<ConstraintOutput> nonlinearConstraints;
  std::vector<ConstraintOutput> linearConstraints;

  bool operator==(const OptimizerStageOutput &other) const;
};

struct StageOutput
{
  bool treatObjective = true;
  MappingOutput mapping;
  EsoOutput eso;
  // Model object of the input stage this stage was converted from; shared by copies.
  std::shared_ptr<GenericEso> esoPtr;
  IntegratorStageOutput integrator;
  OptimizerStageOutput optimizer;
  std::vector<double> stageGrid;

  bool operator==(const StageOutput &other) const;
};

struct IntegratorOutput
{
  enum IntegratorType : int
  {
    ZOLT = 0,
    LIMEX = 1,
    IDAS = 2
  };

  enum IntegrationOrder : int
  {
    ZEROTH = 0,
    FIRST_FORWARD = 1,
    FIRST_REVERSE = 2,
    SECOND_REVERSE = 3
  };

  IntegratorType type = ZOLT;
  IntegrationOrder order = ZEROTH;

  bool operator==(const IntegratorOutput &other) const;
};

struct SecondOrderOutput
{
  std::map<std::string, int> indicesHessian;
  std::vector<std::vector<double>> values;
  std::vector<std::vector<double>> constParamHessian;
  std::vector<std::vector<double>> compositeAdjoints;

  bool operator==(const SecondOrderOutput &other) const;
};

struct OptimizerOutput
{
  enum OptimizerType : int
  {
    SNOPT = 0,
    IPOPT = 1,
    UNO_IPOPT = 2,
    UNO_FILTERSQP = 3,
    NPSOL = 4,
    FILTER_SQP = 5,
    SENSITIVITY_INTEGRATION = 6,
    KNITRO = 7,
    SLSQP = 8
  };

  enum ResultFlag : int
  {
    OK = 0,
    TOO_MANY_ITERATIONS = 1,
    INFEASIBLE = 2,
    WRONG_GRADIENTS = 3,
    NOT_OPTIMAL = 4,
    FAILED = 5
  };

  OptimizerType type = SNOPT;
  // Starts as FAILED, so a result that was never filled in does not read as a success.
  ResultFlag resultFlag = FAILED;
  std::vector<ConstraintOutput> globalConstraints;
  // Separate from the linearConstraints kept in each OptimizerStageOutput; a reader that wants all
  // of them has to visit both places.
  std::vector<ConstraintOutput> linearConstraints;
  double objVal = 0.0;
  double intermConstrVio = 0.0;
  SecondOrderOutput secondOrder;

  bool operator==(const OptimizerOutput &other) const;
};

struct Output
{
  enum RunningMode : int
  {
    SIMULATION = 0,
    SINGLE_SHOOTING = 1,
    MULTIPLE_SHOOTING = 2,
    SENSITIVITY_INTEGRATION = 3
  };

  // A vector of the enclosing type is allowed while that type is still incomplete since C++17; a
  // plain Output member would not compile.
  std::vector<Output> solutionHistory;
  // May be empty, unlike in Input, so test it before calling front(), as the formatters do.
  std::vector<StageOutput> stages;
  double totalEndTimeLowerBound = -1e300;
  double totalEndTimeUpperBound = 1e300;
  double solutionTime = 0.0;
  bool finalIntegration = true;
  RunningMode runningMode = SINGLE_SHOOTING;
  IntegratorOutput integratorOutput;
  OptimizerOutput optimizerOutput;

  bool operator==(const Output &other) const;
};

} // namespace UserOutput
