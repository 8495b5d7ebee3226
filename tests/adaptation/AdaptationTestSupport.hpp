/*
 * Lets tests exercise IterativeDynOpt step by step with chosen collaborators. Probe forwards the
 * creation of a refinement method, the refined simulation and the adjoint integration to a
 * std::function when the test has set one, and to the base class otherwise. FakeRefinement stores
 * what it receives for later assertions, and Capture connects a Logger to a LevelCapture whose
 * messages can be searched. The builders nest: grids go into a control, controls into a stage and
 * stages into a ProblemInput.
 */
#pragma once

// An IterativeDynOpt whose state the tests set and read, with the objects the loops build
// replaceable by fakes, and small record builders.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adaptation/GridRefinementInterface.hpp"
#include "adaptation/IterativeDynOpt.hpp"
#include "foundation/Logger.hpp"
#include "foundation/OutputChannel.hpp"
#include "optimizers/GenericOptimizer.hpp"
#include "records/RuvoOutput.hpp"

namespace atest
{
using GridInput = FactoryInput::ParameterizationGridInput;
using ParameterInput = FactoryInput::ParameterInput;
using StageInput = FactoryInput::IntegratorMetaDataInput;

// Every message with its level, whatever the threshold.
class LevelCapture : public OutputChannel
{
public:
  // Text printed without a level is stored as STANDARD, so has() cannot tell it from text printed
  // with that level explicitly.
  void print(const std::string& text) override { messages.emplace_back(text, STANDARD); }
  void print(const std::string& text, VerbosityLevel level) override { messages.emplace_back(text, level); }
  void flush() override {}
  // Messages are joined without a separator, so a search in the result can match across the border
  // of two messages.
  std::string joined() const
  {
    std::string all;
    for (auto const& m : messages) {
      all += m.first;
    }
    return all;
  }
  // The text must lie within a single message, and its level must be equal to the given one, not
  // merely as severe.
  bool has(std::string const& part, VerbosityLevel level) const
  {
    for (auto const& m : messages) {
      if (m.second == level && m.first.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::pair<std::string, VerbosityLevel>> messages;
};

// A refinement method that records what it is given and proposes a fixed grid.
class FakeRefinement : public GridRefinementInterface
{
public:
  explicit FakeRefinement(int type) : m_type(type) {}
  // Keeps only the latest input but counts each call, so a test can check both how often and with
  // what the method was used. The proposed grid does not depend on the input.
  void obtainNewMesh(const std::vector<double>& grid, const std::vector<double>& values) override
  {
    ++meshCalls;
    givenGrid = grid;
    givenValues = values;
  }
  int getType() const override { return m_type; }
  void addData(std::map<double, double>& data) override
  {
    ++dataCalls;
    // Copies the samples and replaces those of an earlier call; the caller's map is left unchanged
    // although it arrives as a non-const reference.
    samples = data;
  }
  std::vector<double> getRefinedGrid() const override { return refinedGrid; }
  std::vector<double> getRefinedValues() const override { return refinedValues; }
  void writeOutput(std::string) const override {}

  int m_type;
  int meshCalls = 0;
  int dataCalls = 0;
  std::vector<double> givenGrid;
  std::vector<double> givenValues;
  std::map<double, double> samples;
  // Three points with two values fit a grid that holds one value per interval; a test that needs
  // one value per point must set both members.
  std::vector<double> refinedGrid{0.0, 0.5, 1.0};
  std::vector<double> refinedValues{7.0, 8.0};
};

// An optimizer that fails.
class ThrowingOptimizer : public GenericOptimizer
{
public:
  // Gives tests a known exception text to look for when a run's optimizer fails.
  RuvoOutput::OptimizerOutput solve() override { throw std::runtime_error("the optimizer broke down"); }
  std::vector<RuvoOutput::StageOutput> getOutput() override { return {}; }
};

// The using declarations make members of the base class public, so tests can prepare the state
// before a call and read it afterwards without running a whole loop.
class Probe : public IterativeDynOpt
{
public:
  explicit Probe(ProblemInput input = ProblemInput(), std::shared_ptr<GenericOptimizer> optimizer = nullptr)
      : IterativeDynOpt(optimizer, std::move(input))
  {
  }

  // Neither criterion ever asks to stop, so a loop has to end for another reason.
  bool stoppingCriterionAdaptation() override { return false; }
  bool stoppingCriterionStructureDetection() override { return false; }
  void printStatus() const override {}

  using IterativeDynOpt::m_additionalConstraintTimePoints;
  using IterativeDynOpt::m_adjointsCurrent;
  using IterativeDynOpt::m_controlStructure;
  using IterativeDynOpt::m_intermConstraintsSatisfied;
  using IterativeDynOpt::m_maxSteps;
  using IterativeDynOpt::m_newControlStructure;
  using IterativeDynOpt::m_outputHistory;
  using IterativeDynOpt::m_problemInput;
  using IterativeDynOpt::m_problemInputHistory;
  using IterativeDynOpt::m_refinementInterfaces;
  using IterativeDynOpt::m_step;
  using IterativeDynOpt::m_switchingFunctions;
  using IterativeDynOpt::m_useSwitchingFunctions;

  std::function<std::shared_ptr<GridRefinementInterface>(FactoryInput::AdaptationInput const&)> refinement;
  std::function<IntegrationRun(FactoryInput::IntegratorInput const&)> simulation;
  std::function<IntegrationRun(FactoryInput::OptimizerInput const&)> adjointRun;

protected:
  std::shared_ptr<GridRefinementInterface> createRefinementInterface(FactoryInput::AdaptationInput const& input) const override
  {
    // An empty std::function tests as false, which selects the base class; the same rule holds for
    // the two runs below.
    return refinement ? refinement(input) : IterativeDynOpt::createRefinementInterface(input);
  }
  IntegrationRun runRefinedSimulation(FactoryInput::IntegratorInput const& input) const override
  {
    return simulation ? simulation(input) : IterativeDynOpt::runRefinedSimulation(input);
  }
  IntegrationRun runAdjointIntegration(FactoryInput::OptimizerInput const& input) const override
  {
    return adjointRun ? adjointRun(input) : IterativeDynOpt::runAdjointIntegration(input);
  }
};

// A logger whose channel 0 records every message.
struct Capture
{
  // The logger and the test share the channel, so messages remain readable through this member
  // after they are logged.
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  std::shared_ptr<LevelCapture> channel = std::make_shared<LevelCapture>();
  Capture() { logger->setLoggingChannel(0, channel); }
};

// A run's state output: eso index and trajectory.
inline RuvoOutput::StateOutput state(int esoIndex, std::vector<double> times, std::vector<double> values)
{
  RuvoOutput::StateOutput s;
  s.esoIndex = esoIndex;
  s.grid.timePoints = std::move(times);
  s.grid.values = std::move(values);
  return s;
}

// The lengths of points and values are not checked against the type, so the caller must pass a
// matching pair.
inline GridInput grid(int type, std::vector<double> points, std::vector<double> values, double duration)
{
  GridInput g;
  g.approximationType = type;
  g.timePoints = std::move(points);
  g.values = std::move(values);
  g.duration = duration;
  return g;
}

// An empty grid list is allowed, which suits tests that look only at the index of a control.
inline ParameterInput control(unsigned esoIndex, std::vector<GridInput> grids, double lower = 0.0, double upper = 1.0)
{
  ParameterInput p;
  p.type = ParameterInput::CONTROL;
  p.sensType = ParameterInput::FULL;
  p.esoIndex = esoIndex;
  p.lowerBound = lower;
  p.upperBound = upper;
  p.grids = std::move(grids);
  return p;
}

// A problem input whose optimizer stage list holds the given stages, with one optimizer stage each.
inline ProblemInput problemWithStages(std::vector<StageInput> stages)
{
  ProblemInput input;
  // This must precede the move in the next statement, after which the size of stages can no longer
  // be relied on.
  input.optimizerInput.optimizerMetaDataInput.stages.resize(stages.size());
  input.optimizerInput.integratorInput.metaDataInput.stages = std::move(stages);
  return input;
}

// Only the controls are set; the other fields of the stage keep their defaults.
inline StageInput stageWith(std::vector<ParameterInput> controls)
{
  StageInput s;
  s.controls = std::move(controls);
  return s;
}
} // namespace atest
