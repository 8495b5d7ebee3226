#pragma once

// Resolved integrator-side input of one run: variables named by model index, enumerations in
// the numbering the factories use, each stage holding its model object.

#include "records/EsoType.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class GenericEso;

namespace FactoryInput
{

struct ZoltStepControlInput
{
  std::optional<double> orderDependentDivisor;
  std::optional<double> orderIndependentDivisor;
  std::optional<double> orderDependentSafety;
  std::optional<double> orderIndependentSafety;
};

// type 0 selects KLU; nothing else is built.
struct LinearSolverInput
{
  int type = 0;
};

// type 0 selects the cminpack hybrid solver; nothing else is built.
struct NonLinearSolverInput
{
  int type = 0;
  double tolerance = 1e-10;
};

struct DaeInitializationInput
{
  int type = 2; // NO 0, FULL 1, BLOCK 2, FMI 3
  LinearSolverInput linSolver;
  NonLinearSolverInput nonLinSolver;
  double maximumErrorTolerance = 1e-10;
};

// Grid approximations are ControlType values: 1 piecewise constant, 2 piecewise linear.

// Note the bound order: upper before lower.
struct OptionsWaveletRefinemet
{
  int approximationType = 1;
  double upperBound = 0.0;
  double lowerBound = 0.0;
  std::vector<int> boundaryIndices;
  int maxRefinementLevel = 10;
  int minRefinementLevel = 3;
  int horRefinementDepth = 0;
  int verRefinementDepth = 1;
  double etres = 1e-8;
  double epsilon = 0.9;
};

// Note the bound order: lower before upper.
struct SWAdaptationInput
{
  int approximationType = 1;
  int maxRefinementLevel = 10;
  double includeTol = 0.001;
  double lowerBound = 0.0;
  double upperBound = 0.0;
};

struct AdaptationInput
{
  int maxAdaptSteps = 1;
  int adaptType = 0; // 0 wavelet, 1 switching function
  OptionsWaveletRefinemet adaptWave;
  SWAdaptationInput swAdapt;
};

struct ParameterizationGridInput
{
  int approximationType = 1;
  std::vector<double> timePoints;
  std::vector<double> values;
  std::vector<double> lowerBounds;
  std::vector<double> upperBounds;
  double duration = 0.0;
  bool isFixed = false;
  bool hasFreeDuration = false;
  int pcresolution = 1;
  AdaptationInput adapt;

  ParameterizationGridInput();
};

struct ParameterInput
{
  enum ParameterType : int
  {
    INITIAL = 0,
    CONTROL = 1,
    CONTINUOUS_CONTROL = 2,
    DURATION = 3,
    TIME_INVARIANT = 4
  };

  // Reverse of the public numbering.
  enum ParameterSensitivityType : int
  {
    NO = 0,
    FRACTIONAL = 1,
    FULL = 2
  };

  ParameterType type = CONTROL;
  ParameterSensitivityType sensType = FULL;
  std::vector<ParameterizationGridInput> grids;
  unsigned esoIndex = 0;
  double lowerBound = 0.0;
  double upperBound = 0.0;
  double value = 0.0;
  std::optional<double> lowerScaling;
  std::optional<double> upperScaling;
};

struct MappingInput
{
  enum MappingType : int
  {
    SINGLE_SHOOTING = 0,
    MULTIPLE_SHOOTING = 1
  };

  MappingType type = SINGLE_SHOOTING;
  std::map<unsigned, unsigned> variableIndexMap;
  std::map<unsigned, unsigned> equationIndexMap;
};

// One stage (empty stages), or the top of a multi-stage problem (one entry per stage).
struct IntegratorMetaDataInput
{
  std::vector<IntegratorMetaDataInput> stages;
  std::vector<MappingInput> mappings;
  std::vector<ParameterInput> controls;
  std::vector<ParameterInput> initials;
  ParameterInput duration;
  std::shared_ptr<GenericEso> esoPtr;
  std::vector<double> stageGrid;
  unsigned plotGridResolution = 1;
  std::vector<double> explicitPlotGrid;
};

struct IntegratorInput
{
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
  IntegratorMetaDataInput metaDataInput;
  DaeInitializationInput daeInit;
  int type = 0; // ZOLT 0, LIMEX 1, IDAS 2; always set by the converter
  IntegrationOrder order = ZEROTH; // always set by the converter
};

struct EsoInput
{
  std::string model;
  std::string initialModel;
  EsoType type = KELM; // always set by the converter
  double relativeFmuTolerance = 0.0;
};

} // namespace FactoryInput
