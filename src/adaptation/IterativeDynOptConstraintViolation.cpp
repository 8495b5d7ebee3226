// Violation of the path constraints between their evaluation points, measured on a refined
// simulation.

#include <algorithm>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "adaptation/IterativeDynOpt.hpp"

namespace
{
// Checks the path constraints on a denser time grid than the one of the finished run.
// calculateRefinedStateTrajectory collects the constraint times of the newest output, divides the
// gaps between them and simulates again. evaluateIntermediateConstraintViolation integrates how
// far that trajectory leaves the bounds and stores the sum, the refined states and the times of
// the worst violations. The newest entry of m_outputHistory supplies the times and receives the
// results, so a run must have been recorded first. The stored times reach the stage grids only
// when addAdditionalConstraintGrid is called afterwards.
constexpr int kPathConstraint = 0;

bool contains(std::vector<unsigned> const& indices, int esoIndex)
{
  // The sign is tested before the cast, because a negative index would turn into a large unsigned
  // number and could match an unrelated entry.
  return esoIndex >= 0 && std::find(indices.begin(), indices.end(), static_cast<unsigned>(esoIndex)) != indices.end();
}
} // namespace

std::vector<unsigned> IterativeDynOpt::getPathConstraintIndices(ConstraintInputs const& constraints) const
{
  std::vector<unsigned> indices;
  for (auto const& constraint : constraints) {
    if (constraint.type == kPathConstraint) {
      indices.push_back(constraint.esoIndex);
    }
  }
  return indices;
}

std::map<unsigned, std::vector<double>> IterativeDynOpt::getPathConstraintBounds(ConstraintInputs const& constraints) const
{
  std::map<unsigned, std::vector<double>> bounds;
  for (auto const& constraint : constraints) {
    if (constraint.type == kPathConstraint) {
      // The order is fixed: lower bound at position 0, upper bound at position 1. The violation
      // loop reads them by position. If an index occurs twice, the later entry replaces the
      // earlier one.
      bounds[constraint.esoIndex] = {constraint.lowerBound, constraint.upperBound};
    }
  }
  return bounds;
}

std::optional<RuvoOutput::StateGridOutput>
IterativeDynOpt::getPathConstraintOutput(std::vector<RuvoOutput::StateOutput> states, unsigned esoIndex) const
{
  // The first state with the index wins. The caller gets its own copy of the grid, or nullopt when
  // no state carries the index.
  for (auto const& state : states) {
    if (state.esoIndex >= 0 && static_cast<unsigned>(state.esoIndex) == esoIndex) {
      return state.grid;
    }
  }
  return std::nullopt;
}

IterativeDynOpt::IntegrationRun IterativeDynOpt::calculateRefinedStateTrajectory() const
{
  // The changes go into a copy, so the stage grids of m_problemInput stay as they are and the
  // denser grid serves this one simulation.
  FactoryInput::IntegratorInput copy = m_problemInput.optimizerInput.integratorInput;
  copy.order = FactoryInput::IntegratorInput::ZEROTH;
  auto& stages = copy.metaDataInput.stages;
  const auto& optimizerStages = m_problemInput.optimizerInput.optimizerMetaDataInput.stages;
  int parts = m_problemInput.optimizerInput.numOfIntermPoints;
  // The value is a divisor further down, so zero must not get through. One part per gap means that
  // no point is added.
  if (parts < 1) {
    m_logger->sendMessage(0, OutputChannel::WARNING,
                          "numOfIntermPoints " + std::to_string(parts) +
                              " divides no gap between constraint points: treated as 1 (no intermediate points).\n");
    parts = 1;
  }
  const std::vector<RuvoOutput::StageOutput> noStages;
  const auto& outputStages = m_outputHistory.empty() ? noStages : m_outputHistory.back().stages;

  std::vector<unsigned> previous;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const std::vector<unsigned> path =
        i < optimizerStages.size() ? getPathConstraintIndices(optimizerStages[i].constraints) : std::vector<unsigned>();
    // The set keeps the times ascending and merges equal ones, since several constraints usually
    // report the same points.
    std::set<double> points;
    if (i < outputStages.size()) {
      const auto& outputs = outputStages[i].optimizer.nonlinearConstraints;
      bool continuesPrevious = false;
      for (auto const& output : outputs) {
        if (contains(path, output.esoIndex)) {
          points.insert(output.timePoint);
        }
        // The outputs of this stage may also carry a constraint of the stage before it. In that
        // case the stage start is added, so that the gap from 0.0 to the first constraint point is
        // divided as well.
        continuesPrevious = continuesPrevious || (i > 0 && contains(previous, output.esoIndex));
      }
      if (continuesPrevious) {
        points.insert(0.0);
      }
    }
    if (points.size() >= 2 && parts != 1) {
      // The gaps are walked on a snapshot, because the loop inserts into the set. Walking the set
      // itself would divide the new gaps again.
      const std::vector<double> present(points.begin(), points.end());
      for (std::size_t k = 0; k + 1 < present.size(); ++k) {
        // With points 0, 0.5 and 1 and two parts, h is 0.25 and the points 0.25 and 0.75 are
        // added. The ends of a gap are not computed again, which avoids near duplicates from
        // rounding.
        const double h = (present[k + 1] - present[k]) / parts;
        for (int j = 1; j < parts; ++j) {
          points.insert(present[k] + j * h);
        }
      }
    }
    stages[i].stageGrid.assign(points.begin(), points.end());
    previous = path;
  }
  return runRefinedSimulation(copy);
}

bool IterativeDynOpt::evaluateIntermediateConstraintViolation()
{
  if (m_outputHistory.empty()) {
    throw std::logic_error("The intermediate constraint check needs the output of a finished run");
  }
  const IntegrationRun refined = calculateRefinedStateTrajectory();
  const std::size_t n = stageList(m_problemInput).size();
  m_additionalConstraintTimePoints.clear();
  // The points of an earlier check are dropped before the failure branch, so a failed simulation
  // leaves one empty set per stage and no stale times.
  m_additionalConstraintTimePoints.resize(n);
  if (!refined.succeeded) {
    // A truncated trajectory would show no violation after the point where it stops: the
    // violation is not known (NaN) and the constraints count as violated.
    m_outputHistory.back().optimizerOutput.intermConstrVio = std::numeric_limits<double>::quiet_NaN();
    m_logger->sendMessage(0, OutputChannel::ERROR,
                          "intermediate constraint violation: the refined simulation failed, the path constraints "
                          "count as violated\n");
    m_logger->newlineAndFlush(0, OutputChannel::ERROR);
    return false;
  }

  RuvoOutput::Output& newest = m_outputHistory.back();
  const auto& optimizerStages = m_problemInput.optimizerInput.optimizerMetaDataInput.stages;
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<RuvoOutput::StateOutput> noStates;
    const auto& states = i < refined.stages.size() ? refined.stages[i].integrator.states : noStates;
    if (i < newest.stages.size() && i < refined.stages.size()) {
      // The refined states replace those of the recorded run, also for stages that have no
      // optimizer entry and are skipped below.
      newest.stages[i].integrator.states = states;
    }
    if (i >= optimizerStages.size()) {
      continue;
    }
    const std::vector<unsigned> path = getPathConstraintIndices(optimizerStages[i].constraints);
    const std::map<unsigned, std::vector<double>> bounds = getPathConstraintBounds(optimizerStages[i].constraints);
    // The peaks are shared by all path constraints of the stage. At most two times per stage are
    // therefore recorded: the largest excess over an upper bound and the largest shortfall below a
    // lower one.
    double maxShortfall = 0.0;
    double maxExcess = 0.0;
    double lowerPeak = 0.0;
    double upperPeak = 0.0;
    for (unsigned c : path) {
      const std::optional<RuvoOutput::StateGridOutput> trajectory = getPathConstraintOutput(states, c);
      if (!trajectory) {
        m_logger->sendMessage(0, OutputChannel::WARNING,
                              "intermediate constraint violation: no state trajectory of stage " + std::to_string(i) +
                                  " carries the variable with model index " + std::to_string(c) +
                                  " of a path constraint; that constraint is skipped\n");
        continue;
      }
      const auto& t = trajectory->timePoints;
      const auto& v = trajectory->values;
      const std::size_t size = std::min(t.size(), v.size());
      if (size < 2) {
        continue;
      }
      const double T = t.back();
      // Both containers come from the same filtered constraints, so at() finds every index in
      // path.
      const double lo = bounds.at(c)[0];
      const double up = bounds.at(c)[1];
      // Each interval counts with the violation at its right end times its width. With a lower
      // bound of 0 and a value of -0.2 at 0.5 after a point at 0.25, the total grows by 0.2 * 0.25
      // = 0.05. The value at the first point only enters through the width of the next interval.
      for (std::size_t k = 1; k < size; ++k) {
        const double width = t[k] - t[k - 1];
        // Peak times are stored relative to the last time of the trajectory. A zero end time gives
        // 0.0 instead of a division by zero.
        const double normalized = T != 0.0 ? t[k] / T : 0.0;
        if (lo > v[k]) {
          total += (lo - v[k]) * width;
          if (lo - v[k] > maxShortfall) {
            maxShortfall = lo - v[k];
            lowerPeak = normalized;
          }
        }
        if (v[k] > up) {
          total += (v[k] - up) * width;
          if (v[k] - up > maxExcess) {
            maxExcess = v[k] - up;
            upperPeak = normalized;
          }
        }
      }
    }
    // Zero doubles as the mark for "no peak found", so a time of 0.0 is not recorded.
    if (upperPeak != 0.0) {
      m_additionalConstraintTimePoints[i].insert(upperPeak);
    }
    if (lowerPeak != 0.0) {
      m_additionalConstraintTimePoints[i].insert(lowerPeak);
    }
  }

  std::ostringstream text;
  text.precision(15);
  text << "intermediate constraint violation: " << total << "\n";
  m_logger->sendMessage(0, OutputChannel::STANDARD, text.str());
  newest.optimizerOutput.intermConstrVio = total;
  // The comparison is strict: a total equal to the tolerance fails, and with a tolerance of 0 even
  // a total of 0 does not pass.
  return m_problemInput.optimizerInput.intermConstraintViolationTolerance > total;
}
