#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "adaptation/ConstraintActivity.hpp"
#include "driver/RuVO.hpp"
#include "foundation/Array.hpp"
#include "records/ProblemInput.hpp"
#include "records/RuvoOutput.hpp"

class GenericOptimizer;
class GridRefinementInterface;
class IntegratorMetaData;

// A dynamic optimization solved several times in a row. After each run the run and its input
// are recorded, the next input is derived from the result, the violation of the path constraints
// between their evaluation points is measured and, when a grid refines by switching functions,
// adjoints are computed; then the loop either stops or refines the control grids (or
// reformulates the controls after a change of their arc structure) and builds a new optimizer.
//
// Objects that the loops build (new optimizers, the adjoint run, the refined simulation, the
// metadata of the switching functions, the refinement objects) come from default-constructed
// factories and log to those factories' own console loggers; the protected create/run hooks
// build them, so a test can put fakes in their place.
class IterativeDynOpt : public DynamicOptimization
{
public:
  using SwitchingFunctions = std::vector<std::map<unsigned, std::vector<std::map<double, double>>>>;
  using RefinementInterfaces = std::vector<std::vector<std::vector<std::shared_ptr<GridRefinementInterface>>>>;
  using ParameterInputs = std::vector<FactoryInput::ParameterInput>;
  using GridInputs = std::vector<FactoryInput::ParameterizationGridInput>;
  using ConstraintInputs = std::vector<FactoryInput::ConstraintInput>;
  using ConstraintOutputs = std::vector<RuvoOutput::ConstraintOutput>;
  using Intervals = std::vector<IntervalActivity>;
  using PathConstraintOutputs = std::map<unsigned, ConstraintOutputs>;

  // An integration and the stage outputs it left; succeeded is false when it did not reach the end.
  struct IntegrationRun
  {
    bool succeeded = false;
    std::vector<RuvoOutput::StageOutput> stages;
  };

  IterativeDynOpt(std::shared_ptr<GenericOptimizer> const& optimizer, ProblemInput problemInput);
  ~IterativeDynOpt() override;

  // One optimization run with its bookkeeping (histories, next input, intermediate constraint
  // check, adjoints).
  void run(RuvoOutput::Output& output) override;
  virtual bool stoppingCriterionAdaptation() = 0;
  virtual bool stoppingCriterionStructureDetection() = 0;
  // Logs the banner of the coming step.
  virtual void printStatus() const = 0;

  // The two loops. A step that fails after at least one run has finished ends the loop: the
  // failure is logged at ERROR on channel 0 and the output carries the finished runs, the last
  // one's results and the flag FAILED. A failure before any finished run passes on.
  void controlGridAdaptationLoop(RuvoOutput::Output& output);
  void structureDetectionLoop(RuvoOutput::Output& output);
  // The objective has settled: the relative change of the last two runs' objectives (absolute
  // when the newest is 0) lies below the adaptation threshold; false in a loop's first step.
  bool determineObjectiveError() const;

  // Control grid adaptation.
  void resetRefinementInterface();
  void adaptControlGrid();
  void adaptControlGridStage(FactoryInput::IntegratorMetaDataInput& stage, unsigned stageIndex);
  void resetLagrangeMultipliers(ProblemInput& input) const;

  // Switching functions from adjoints.
  void calculateAdjointVariables();
  SwitchingFunctions getDfDu();
  void solveLinearSystemForAlgebraicAdjoints(std::shared_ptr<IntegratorMetaData> const& metadata,
                                             utils::Array<double>& adjoints) const;

  // Intermediate constraint violation.
  bool evaluateIntermediateConstraintViolation();
  IntegrationRun calculateRefinedStateTrajectory() const;
  std::vector<unsigned> getPathConstraintIndices(ConstraintInputs const& constraints) const;
  std::map<unsigned, std::vector<double>> getPathConstraintBounds(ConstraintInputs const& constraints) const;
  // The grid of the first state with the model index; none when no state carries it.
  std::optional<RuvoOutput::StateGridOutput> getPathConstraintOutput(std::vector<RuvoOutput::StateOutput> states,
                                                                     unsigned esoIndex) const;

  // Constraint and control activity analysis.
  std::vector<std::vector<ConstraintActivity>> checkControlAcitivity(
      std::vector<RuvoOutput::ParameterGridOutput> const& grids, double const& lowerBound,
      double const& upperBound) const;
  IntervalActivity createTimeActivity(double start, double end, ConstraintActivity activity, bool isArc) const;
  std::vector<double> rescaleGrid(std::vector<double> grid, double a, double b) const;
  Intervals activeControlIntervals(RuvoOutput::ParameterOutput const& control,
                                   std::vector<std::vector<ConstraintActivity>> const& activities) const;
  Intervals rearrangeIntervals(Intervals intervals) const;
  Intervals mergeIntervals(Intervals const& intervals) const;
  StageIntervalActivity getControlActivity(std::vector<RuvoOutput::ParameterOutput> const& controls) const;
  StageIntervalActivity splitControlActivity(StageIntervalActivity activity) const;
  bool findEntryOrExit(Intervals const& intervals, double t) const;
  unsigned findEntryPosition(Intervals const& intervals, double t) const;
  StageControlStructure getArcStructure(StageIntervalActivity const& activity, ParameterInputs const& controls) const;
  unsigned findControlIndex(ParameterInputs const& controls, unsigned esoIndex) const;
  bool isArcStructureEqual() const;
  std::vector<ConstraintActivity> checkConstraintAcitivity(ConstraintOutputs const& outputs) const;
  Intervals activePathIntervals(std::vector<ConstraintActivity> const& activities,
                                ConstraintOutputs const& outputs) const;
  PathConstraintOutputs getPathConstraintStage(ConstraintOutputs const& outputs,
                                               ConstraintInputs const& constraints) const;
  StageIntervalActivity getPathConstraintActivity(PathConstraintOutputs const& outputs) const;
  std::vector<double> getActiveConstraintTimePoints(PathConstraintOutputs const& outputs) const;

  // Structure detection and multi-grid reformulation.
  ControlStructure firstControlStructure() const;
  ControlStructure identifiyControlStructure(RuvoOutput::Output const& output, ProblemInput& input) const;
  ParameterInputs formulateMultiGridProblem(StageIntervalActivity const& activity, ParameterInputs const& controls) const;
  void mergeGrids(GridInputs const& grids, std::vector<double>& times, std::vector<double>& values) const;
  void interpGrid(int n, std::vector<double> const& times, std::vector<double> const& values,
                  std::vector<double>& fineTimes, std::vector<double>& fineValues) const;
  void setToBounds(ConstraintActivity const& activity, double upper, double lower,
                   FactoryInput::ParameterizationGridInput& grid) const;
  void setSensSeeking(std::vector<double> const& fineTimes, std::vector<double> const& fineValues, double offset,
                      FactoryInput::ParameterizationGridInput& grid) const;
  void addAdditionalConstraintGrid();

protected:
  // The stage list of an input: the stages of its optimizer's integrator metadata input.
  static std::vector<FactoryInput::IntegratorMetaDataInput>& stageList(ProblemInput& input);
  static std::vector<FactoryInput::IntegratorMetaDataInput> const& stageList(ProblemInput const& input);

  // Releases the problem object's optimizer and builds the next one from m_problemInput.
  void replaceOptimizer();
  // Runs the steps of a loop; see the loops for what a failure does.
  void guardSteps(RuvoOutput::Output& output, std::function<void()> const& steps);
  // The output record gets copies of both histories.
  void copyHistories(RuvoOutput::Output& output) const;

  // Hooks for the objects built from default-constructed factories.
  virtual std::unique_ptr<GenericOptimizer> createOptimizer(FactoryInput::OptimizerInput const& input) const;
  // The final-integration run with adjoints of the given input.
  virtual IntegrationRun runAdjointIntegration(FactoryInput::OptimizerInput const& input) const;
  // A simulation without sensitivities of the given input.
  virtual IntegrationRun runRefinedSimulation(FactoryInput::IntegratorInput const& input) const;
  virtual std::shared_ptr<IntegratorMetaData>
  createSwitchingFunctionMetaData(FactoryInput::IntegratorMetaDataInput const& input) const;
  virtual std::shared_ptr<GridRefinementInterface>
  createRefinementInterface(FactoryInput::AdaptationInput const& input) const;

  std::uint32_t m_maxSteps;
  std::uint32_t m_step;
  bool m_useSwitchingFunctions;
  bool m_intermConstraintsSatisfied;
  ControlStructure m_controlStructure;
  ControlStructure m_newControlStructure;
  ProblemInput m_problemInput;
  std::vector<RuvoOutput::Output> m_outputHistory;
  std::vector<ProblemInput> m_problemInputHistory;
  RefinementInterfaces m_refinementInterfaces;
  SwitchingFunctions m_switchingFunctions;
  std::vector<std::set<double>> m_additionalConstraintTimePoints;
  // False when the adjoint run after the newest run failed: its history entry then holds the
  // adjoints of an earlier run, from which no switching function is built.
  bool m_adjointsCurrent = false;
  // Runs whose bookkeeping finished, over both loops.
  std::size_t m_finishedRuns = 0;
  // The last guarded loop ended on a failure.
  bool m_stepFailed = false;
};
