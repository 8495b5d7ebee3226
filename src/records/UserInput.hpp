/*
 * Describes a run as a tree of value records: Input holds the stages and the run-wide solver
 * settings, and a StageInput joins a model, an integrator part and an optimizer part. Constructors
 * take the fields a record cannot do without, move them in and throw std::invalid_argument when a
 * check fails; the other fields start from defaults and are assigned afterwards. The checks run at
 * construction alone, so a later assignment to these public fields is not checked again. Records
 * are built from the inside out, since Input needs finished stages and a stage needs its finished
 * parts.
 */
#pragma once

// Public input records: the complete description of one run as a caller gives it.

#include "records/EsoType.hpp"
#include "records/ModelObjectHandle.hpp"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class GenericEso;

namespace UserInput
{

struct StageMapping
{
  bool fullStateMapping = false;
  std::map<std::string, std::string> stateNameMapping;

  bool operator==(const StageMapping &other) const;
};

// Same shape as StageMapping; registered by the Python module, used by no field.
struct MappingInput
{
  bool fullStateMapping = false;
  std::map<std::string, std::string> stateNameMapping;
};

struct EsoInput
{
  std::string model;
  // Not a constructor argument and not checked, so it stays empty until the caller assigns it.
  std::string initialModel;
  EsoType type;
  double relativeFmuTolerance = 0.0;

  EsoInput(std::string model, EsoType type) : model(std::move(model)), type(type)
  {
    // The parameter has the same name as the member and has already been moved from; without
    // this-> the test would read the moved-from string.
    if (this->model.empty()) {
      throw std::invalid_argument("EsoInput requires a model name");
    }
  }

  bool operator==(const EsoInput &other) const;
};

struct WaveletAdaptationInput
{
  int maxRefinementLevel = 10;
  int minRefinementLevel = 3;
  int horRefinementDepth = 1;
  int verRefinementDepth = 1;
  double etres = 1e-8;
  double epsilon = 0.9;

  bool operator==(const WaveletAdaptationInput &other) const;
};

struct SWAdaptationInput
{
  int maxRefinementLevel = 10;
  double includeTol = 0.001;

  bool operator==(const SWAdaptationInput &other) const;
};

// Keeps both option sets side by side instead of one or the other, so changing adaptType leaves
// the values of the unselected set in place.
struct AdaptationInput
{
  // The explicit numbers matter: the tables in EnumNames are indexed by them, so value 1 must find
  // "SWITCHING_FUNCTION" at index 1. The same holds for the other enumerations here that have a
  // table.
  enum AdaptationType : int
  {
    WAVELET = 0,
    SWITCHING_FUNCTION = 1
  };

  AdaptationType adaptType = WAVELET;
  WaveletAdaptationInput adaptWave;
  SWAdaptationInput swAdapt;
  unsigned maxAdaptSteps = 1;

  bool operator==(const AdaptationInput &other) const;
};

struct ParameterGridInput
{
  enum ApproximationType : int
  {
    PIECEWISE_CONSTANT = 0,
    PIECEWISE_LINEAR = 1
  };

  // Zero marks a grid built from time points, because the counting constructor refuses zero. A
  // grid made with 4 has numIntervals 4 and no timePoints; one made with {0.0, 0.5, 1.0} has three
  // timePoints and numIntervals 0.
  unsigned numIntervals;
  int pcresolution = 1;
  std::vector<double> timePoints;
  // Neither constructor fills or sizes the values and the bounds; they start empty, whatever the
  // number of intervals or points.
  std::vector<double> values;
  std::vector<double> lowerBounds;
  std::vector<double> upperBounds;
  double duration = 0.0;
  bool hasFreeDuration = false;
  ApproximationType type;
  AdaptationInput adapt;

  ParameterGridInput(unsigned numIntervals, ApproximationType type)
      : numIntervals(numIntervals), type(type)
  {
    // A zero count would be indistinguishable from the time-point form, yet carry no points.
    if (this->numIntervals == 0) {
      throw std::invalid_argument("ParameterGridInput requires at least one interval");
    }
  }

  // The points are stored as given; numIntervals stays 0.
  ParameterGridInput(std::vector<double> timePoints, ApproximationType type)
      : numIntervals(0), timePoints(std::move(timePoints)), type(type)
  {
    if (this->timePoints.empty()) {
      throw std::invalid_argument("ParameterGridInput requires time points");
    }
  }

  bool operator==(const ParameterGridInput &other) const;
};

struct ParameterInput
{
  // Numbered like UserOutput::ParameterOutput::ParameterType, and both fit the one table
  // EnumNames::parameterType; renumbering one side alone would break that match.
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
  // The default bounds are very large finite numbers, not infinities, so a test such as std::isinf
  // does not recognise them as open.
  double lowerBound = -1e300;
  double upperBound = 1e300;
  double value = 0.0;
  // An empty optional means that no scaling was given, which a plain double could not tell apart
  // from a given 0.0.
  std::optional<double> lowerScaling;
  std::optional<double> upperScaling;
  std::vector<ParameterGridInput> grids;
  ParameterType paramType;
  ParameterSensitivityType sensType;

  ParameterInput(std::string name, ParameterType paramType, ParameterSensitivityType sensType)
      : name(std::move(name)), paramType(paramType), sensType(sensType)
  {
    // Only a duration may go without a name: an empty name with DURATION is accepted, while an
    // empty name with PROFILE throws.
    if (this->name.empty() && this->paramType != DURATION) {
      throw std::invalid_argument("ParameterInput requires a variable name");
    }
  }

  bool operator==(const ParameterInput &other) const;
};

struct IntegratorStageInput
{
  // Exactly one duration per stage on the input side, whereas UserOutput::IntegratorStageOutput
  // holds a vector of them.
  ParameterInput duration;
  std::vector<ParameterInput> parameters;
  unsigned plotGridResolution = 1;
  std::vector<double> explicitPlotGrid;

  IntegratorStageInput(ParameterInput duration, std::vector<ParameterInput> parameters)
      : duration(std::move(duration)), parameters(std::move(parameters))
  {
    // ParameterInput has no default type, so this catches a parameter of another kind passed in
    // the duration slot. The entries of parameters are stored without a check of their kind.
    if (this->duration.paramType != ParameterInput::DURATION) {
      throw std::invalid_argument("IntegratorStageInput requires a duration parameter");
    }
  }

  bool operator==(const IntegratorStageInput &other) const;
};

struct StructureDetectionInput
{
  unsigned maxStructureSteps = 0;
  bool createContinuousGrids = false;

  bool operator==(const StructureDetectionInput &other) const;
};

// Used for stage constraints, for the run's global constraints and also for a stage's objective,
// so an objective needs a non-empty name too.
struct ConstraintInput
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
  double timePoint = 0.0;
  // The scalar and the vector below are independent fields; setting one does not update the other.
  double lagrangeMultiplier = 0.0;
  std::vector<double> lagrangeMultiplierVector;
  ConstraintType type;
  bool excludeZero = false;

  ConstraintInput(std::string name, ConstraintType type) : name(std::move(name)), type(type)
  {
    if (this->name.empty()) {
      throw std::invalid_argument("ConstraintInput requires a variable name");
    }
  }

  bool operator==(const ConstraintInput &other) const;
};

struct OneDimPenaltyFunction
{
  std::string parameterName;
  int n;

  OneDimPenaltyFunction(std::string parameterName, int n)
      : parameterName(std::move(parameterName)), n(n)
  {
    if (this->parameterName.empty()) {
      throw std::invalid_argument("Penalty function requires a parameter name");
    }
    // The dimension is signed so that a negative argument can be seen and refused: 0 and -2 throw,
    // 1 is the smallest value accepted.
    if (this->n <= 0) {
      throw std::invalid_argument("Penalty function dimension must be positive");
    }
  }
};

// Adds no checks of its own; the base constructor validates the name and the dimension. The fields
// declared here keep their defaults, empty vectors and zero, until the caller fills them, and
// nothing sizes them to the dimension. The base has no virtual destructor, so hold these objects
// by value, as the lists below do, and do not delete them through a base pointer.
struct QuadraticPenaltyFunction : public OneDimPenaltyFunction
{
  std::vector<std::vector<double>> A;
  std::vector<double> b;
  double c = 0.0;
  std::vector<double> xRef;

  QuadraticPenaltyFunction(std::string parameterName, int n)
      : OneDimPenaltyFunction(std::move(parameterName), n)
  {
  }
};

struct SurrogatePenaltyFunction
{
  std::string name;
  std::vector<QuadraticPenaltyFunction> penaltyFunctionList;

  SurrogatePenaltyFunction(std::string name, std::vector<QuadraticPenaltyFunction> penaltyFunctionList)
      : name(std::move(name)), penaltyFunctionList(std::move(penaltyFunctionList))
  {
    // Only the list is checked; an empty name is accepted here, unlike in ConstraintInput.
    if (this->penaltyFunctionList.empty()) {
      throw std::invalid_argument("SurrogatePenaltyFunction requires at least one penalty function");
    }
  }
};

struct SurrogateStatePenaltyFunction
{
  std::string name;
  std::vector<double> timePoints;
  std::vector<QuadraticPenaltyFunction> penaltyFunctionList;

  SurrogateStatePenaltyFunction(std::string name, std::vector<double> timePoints,
                                std::vector<QuadraticPenaltyFunction> penaltyFunctionList)
      : name(std::move(name)), timePoints(std::move(timePoints)),
        penaltyFunctionList(std::move(penaltyFunctionList))
  {
    // Tested before the list, so when both are empty the caller sees the message about sample
    // times. The lengths of the two vectors are not compared.
    if (this->timePoints.empty()) {
      throw std::invalid_argument("SurrogateStatePenaltyFunction requires sample times");
    }
    if (this->penaltyFunctionList.empty()) {
      throw std::invalid_argument(
          "SurrogateStatePenaltyFunction requires at least one penalty function");
    }
  }
};

// Declares no operator==, and neither do the penalty records it holds; a comparison that is to
// cover these fields needs those operators first.
struct CustomObjectiveInput
{
  double originalObjectiveFactor = 1.0;
  double penaltyFactor = 0.0;
  double statePenaltyFactor = 0.0;
  std::vector<SurrogatePenaltyFunction> surrogatePenaltyFunctionList;
  std::vector<SurrogateStatePenaltyFunction> surrogateStatePenaltyFunctionList;
};

struct OptimizerStageInput
{
  ConstraintInput objective;
  std::vector<ConstraintInput> constraints;
  StructureDetectionInput structureDetection;
  CustomObjectiveInput customObjectiveInformation;

  // Needs no check: the objective had to pass the ConstraintInput constructor to exist, and an
  // empty constraint list is allowed.
  OptimizerStageInput(ConstraintInput objective, std::vector<ConstraintInput> constraints)
      : objective(std::move(objective)), constraints(std::move(constraints))
  {
  }

  bool operator==(const OptimizerStageInput &other) const;
};

// The mutable esoPtr can be stored through a const stage, so constness of this record does not
// mean that the handle stays unchanged.
struct StageInput
{
  bool treatObjective;
  StageMapping mapping;
  EsoInput eso;
  // Model object created for this stage by the input conversion; shared by copies. Its reads and
  // writes are guarded: a run on one thread may store it while others copy the record.
  mutable ModelObjectHandle esoPtr;
  IntegratorStageInput integrator;
  OptimizerStageInput optimizer;

  // mapping and esoPtr are not arguments and start default-constructed; a caller that needs a
  // mapping assigns it afterwards.
  StageInput(EsoInput eso, IntegratorStageInput integrator, OptimizerStageInput optimizer,
             bool treatObjective)
      : treatObjective(treatObjective), eso(std::move(eso)), integrator(std::move(integrator)),
        optimizer(std::move(optimizer))
  {
  }

  bool operator==(const StageInput &other) const;
};

// Each field is optional so that "not set" stays distinct from a number; a reader has to test for
// a value before using it.
struct ZoltStepControlInput
{
  std::optional<double> orderDependentDivisor;
  std::optional<double> orderIndependentDivisor;
  std::optional<double> orderDependentSafety;
  std::optional<double> orderIndependentSafety;
};

struct LinearSolverInput
{
  enum SolverType : int
  {
    MA28 = 0,
    KLU = 1
  };

  // The default is KLU, which is not the zero enumerator, so a default-constructed record differs
  // from one whose type was cast from 0.
  SolverType type = KLU;

  bool operator==(const LinearSolverInput &other) const;
};

struct NonLinearSolverInput
{
  enum SolverType : int
  {
    NLEQ1S = 0,
    CMINPACK = 1
  };

  SolverType type = CMINPACK;
  double tolerance = 1e-10;

  bool operator==(const NonLinearSolverInput &other) const;
};

struct DaeInitializationInput
{
  // NO and FULL also exist in ParameterInput::ParameterSensitivityType with other numbers: here NO
  // is 0 and FULL is 1, there FULL is 0 and NO is 2. Never carry the integer from one to the
  // other.
  enum DaeInitializationType : int
  {
    NO = 0,
    FULL = 1,
    BLOCK = 2,
    FMI = 3
  };

  DaeInitializationType type = BLOCK;
  LinearSolverInput linSolver;
  NonLinearSolverInput nonLinSolver;
  // Separate from nonLinSolver.tolerance. Both start at 1e-10, but changing one leaves the other
  // as it was.
  double maximumErrorTolerance = 1e-10;

  bool operator==(const DaeInitializationInput &other) const;
};

struct IntegratorInput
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

  enum ZoltSensitivityStrategy : int
  {
    NO_SENSITIVITIES = 0,
    FAST_SENSITIVITIES = 1,
    ERROR_CONTROLLED_SENSITIVITIES = 2
  };

  std::map<std::string, std::string> integratorOptions;
  ZoltStepControlInput zoltStepControl;
  ZoltSensitivityStrategy zoltSensitivityStrategy = FAST_SENSITIVITIES;
  IntegratorType type = ZOLT;
  IntegrationOrder order = ZEROTH;
  DaeInitializationInput daeInit;

  bool operator==(const IntegratorInput &other) const;
};

struct AdaptationOptions
{
  enum AdaptiveStrategy : int
  {
    NOADAPTATION = 0,
    ADAPTATION = 1,
    STRUCTURE_DETECTION = 2,
    ADAPT_STRUCTURE = 3
  };

  double adaptationThreshold = 0.01;
  double intermConstraintViolationTolerance = 0.1;
  unsigned numOfIntermPoints = 4;
  AdaptiveStrategy adaptStrategy = NOADAPTATION;

  bool operator==(const AdaptationOptions &other) const;
};

struct OptimizerInput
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

  enum OptimizationMode : int
  {
    MINIMIZE = 0,
    MAXIMIZE = 1
  };

  std::map<std::string, std::string> optimizerOptions;
  OptimizerType type = SNOPT;
  // Held once for the whole run, next to the constraints that each stage keeps in its
  // OptimizerStageInput.
  std::vector<ConstraintInput> globalConstraints;
  AdaptationOptions adaptationOptions;
  OptimizationMode optimizationMode = MINIMIZE;

  bool operator==(const OptimizerInput &other) const;
};

struct CallbackInput
{
  bool logFullOutput = false;
  std::string path;

  bool operator==(const CallbackInput &other) const;
};

struct Input
{
  // Two names recur elsewhere with other numbers: SENSITIVITY_INTEGRATION is 3 here but 6 in
  // OptimizerType, and MULTIPLE_SHOOTING is 2 here but 3 in ConstraintType.
  enum RunningMode : int
  {
    SIMULATION = 0,
    SINGLE_SHOOTING = 1,
    MULTIPLE_SHOOTING = 2,
    SENSITIVITY_INTEGRATION = 3
  };

  std::vector<StageInput> stages;
  double totalEndTimeLowerBound = -1e300;
  double totalEndTimeUpperBound = 1e300;
  // Has no default, so the caller must choose a mode; the output record starts from
  // SINGLE_SHOOTING instead.
  RunningMode runningMode;
  bool finalIntegration = true;
  std::map<std::string, std::string> solverLibraryPaths;
  IntegratorInput integratorInput;
  OptimizerInput optimizerInput;
  CallbackInput callback;

  Input(std::vector<StageInput> stages, RunningMode runningMode)
      : stages(std::move(stages)), runningMode(runningMode)
  {
    // Guarantees that stages.front() exists on a freshly built Input; code that later clears the
    // vector gives up that guarantee.
    if (this->stages.empty()) {
      throw std::invalid_argument("Input requires at least one stage");
    }
  }

  bool operator==(const Input &other) const;
};

} // namespace UserInput
