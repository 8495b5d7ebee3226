// Switching functions dH/du of the control grids from an adjoint run.

#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "adaptation/IterativeDynOpt.hpp"
#include "foundation/CsCscMatrix.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "foundation/DenseMatrix.hpp"
#include "foundation/UtilityFunctions.hpp"
#include "model/EsoUtilities.hpp"
#include "model/GenericEso.hpp"
#include "stage_metadata/IntegratorMetaData.hpp"

namespace
{
constexpr int kFinalIntegration = 6;
constexpr int kZolt = 0;
// A lower limit for the adjoint run's tolerances: tighter settings are loosened to this value,
// looser ones are kept.
constexpr double kAdjointTolerance = 1e-8;
constexpr double kTimeMatch = 1e-9;

// The option as a number; text that does not start with one counts as 0.
double optionNumber(std::map<std::string, std::string> const& options, std::string const& key)
{
  const auto it = options.find(key);
  // An absent option also reads as 0, which would look like a very tight tolerance. The caller
  // therefore checks for presence before comparing.
  if (it == options.end()) {
    return 0.0;
  }
  return std::strtod(it->second.c_str(), nullptr);
}

// Midpoints of every interval of every control's grids, laid end to end from the stage start,
// normalized by the total duration of the last control's grids.
std::vector<double> controlIntervalMidpoints(std::vector<FactoryInput::ParameterInput> const& controls)
{
  // The set sorts the midpoints and merges those that controls share exactly. One grid of duration
  // 10 with points 0, 0.5 and 1 yields 2.5 and 7.5, which are normalized to 0.25 and 0.75.
  std::set<double> midpoints;
  double total = 0.0;
  for (auto const& control : controls) {
    double offset = 0.0;
    for (auto const& grid : control.grids) {
      for (std::size_t k = 0; k + 1 < grid.timePoints.size(); ++k) {
        midpoints.insert(offset + grid.duration * (grid.timePoints[k] + grid.timePoints[k + 1]) / 2.0);
      }
      offset += grid.duration;
    }
    // Overwritten by each control, so the normalized times fit the stage when its controls share
    // the same total duration.
    total = offset;
  }
  std::vector<double> result(midpoints.begin(), midpoints.end());
  // Guards the division when there are no controls or the durations sum to zero.
  if (total > 0.0) {
    for (double& t : result) {
      t /= total;
    }
  }
  return result;
}

using DenseMatrix = std::vector<std::vector<double>>;

// Extracts the block of the given rows and columns as a dense matrix, in the order of the index
// lists. The resize guarantees one row per requested index, and rows it adds are zero.
DenseMatrix denseSlice(CsTripletMatrix const& matrix, std::vector<int> const& rows, std::vector<int> const& cols)
{
  DenseMatrix dense;
  convertSparseMatrixToFull(matrix.get_matrix_slices(static_cast<int>(rows.size()), rows.data(),
                                                     static_cast<int>(cols.size()), cols.data()),
                            dense);
  dense.resize(rows.size(), std::vector<double>(cols.size(), 0.0));
  return dense;
}
} // namespace

// Repeats the newest run's problem as a pure integration with adjoints and stores the trajectories
// in the newest history entry, where getDfDu reads them. The output history must already hold that
// run.
void IterativeDynOpt::calculateAdjointVariables()
{
  // The changes to optimizer type, integrator, tolerances and plot grid go into a copy, so the
  // input for the next optimization keeps its own settings.
  ProblemInput copy = m_problemInput;
  FactoryInput::OptimizerInput& optimizer = copy.optimizerInput;
  optimizer.type = kFinalIntegration;
  optimizer.integratorInput.type = kZolt;
  optimizer.integratorInput.order = FactoryInput::IntegratorInput::FIRST_REVERSE;
  for (const std::string key : {"absolute tolerance", "relative tolerance"}) {
    auto& options = optimizer.integratorInput.integratorOptions;
    // An absent option stays absent: the integrator's default applies.
    if (options.count(key) != 0 && optionNumber(options, key) < kAdjointTolerance) {
      options[key] = "1e-8";
      copy.integratorInput.integratorOptions[key] = "1e-8";
    }
  }
  for (auto& stage : stageList(copy)) {
    // Replaces whatever plot grid the stage had. The grid is normalized to the stage duration, not
    // given in stage time.
    stage.explicitPlotGrid = controlIntervalMidpoints(stage.controls);
  }

  const IntegrationRun adjointRun = runAdjointIntegration(optimizer);
  if (!adjointRun.succeeded) {
    // The history entry is left untouched on failure; the cleared flag makes getDfDu return empty
    // maps in place of values from outdated adjoints.
    m_adjointsCurrent = false;
    m_logger->sendMessage(0, OutputChannel::WARNING,
                          "The adjoint integration for the switching functions failed: no grid is refined by "
                          "switching functions after this run.\n");
    return;
  }
  auto& newest = m_outputHistory.back();
  for (std::size_t k = 0; k < adjointRun.stages.size() && k < newest.stages.size(); ++k) {
    // States are replaced together with the adjoints, so both come from the same integration.
    // getDfDu multiplies quantities from the two at matching times and would otherwise mix
    // different runs.
    newest.stages[k].integrator.states = adjointRun.stages[k].integrator.states;
    newest.stages[k].integrator.adjoints = adjointRun.stages[k].integrator.adjoints;
  }
  m_adjointsCurrent = true;
}

// Works in two phases. It first steps the metadata through each stage and stores dH/du over stage
// time, then distributes those values over the control grids with times normalized per grid. Every
// control gets one map per grid in the result, empty where no values could be computed.
IterativeDynOpt::SwitchingFunctions IterativeDynOpt::getDfDu()
{
  const auto& stages = stageList(m_problemInput);
  // Per stage, control model index to stage time to dH/du.
  std::vector<std::map<unsigned, std::map<double, double>>> stored(stages.size());

  if (m_adjointsCurrent && !m_outputHistory.empty()) {
    const RuvoOutput::Output& newest = m_outputHistory.back();
    // The stage grid is replaced in a copy by the time points of the stored states, scaled to end
    // at 1, so that the steps below meet times for which a state exists.
    FactoryInput::IntegratorMetaDataInput metaDataInput = m_problemInput.optimizerInput.integratorInput.metaDataInput;
    for (std::size_t i = 0; i < metaDataInput.stages.size() && i < newest.stages.size(); ++i) {
      const auto& states = newest.stages[i].integrator.states;
      // Without time points, or with a last time of 0, there is nothing to scale by, and the stage
      // keeps its own grid.
      if (states.empty() || states.front().grid.timePoints.empty() || states.front().grid.timePoints.back() == 0.0) {
        continue;
      }
      const auto& times = states.front().grid.timePoints;
      std::vector<double> grid(times.size());
      for (std::size_t k = 0; k < times.size(); ++k) {
        grid[k] = times[k] / times.back();
      }
      metaDataInput.stages[i].stageGrid = std::move(grid);
    }
    const std::shared_ptr<IntegratorMetaData> metaData = createSwitchingFunctionMetaData(metaDataInput);
    const unsigned numStages = metaData->getNumStages();
    for (unsigned s = 0; s < numStages; ++s) {
      // Called before the checks that may skip a stage, so it runs for all of them. The later
      // calls on metaData take no stage number and depend on this order.
      metaData->initializeForFirstIntegration();
      if (s >= newest.stages.size() || s >= stages.size()) {
        continue;
      }
      const auto& states = newest.stages[s].integrator.states;
      const auto& adjoints = newest.stages[s].integrator.adjoints;
      if (states.empty() || adjoints.empty()) {
        continue;
      }
      const std::shared_ptr<GenericEso> eso = metaData->getGenericEso();
      const std::size_t n = states.size();
      // States, adjoints and model variables are paired by position, so all three counts must
      // agree before the vectors of length n are filled.
      if (adjoints.size() != n || static_cast<std::size_t>(eso->getNumStates()) != n) {
        throw std::runtime_error("Switching functions of stage " + std::to_string(s) + ": " + std::to_string(n) +
                                 " state and " + std::to_string(adjoints.size()) +
                                 " adjoint trajectories for a model with " + std::to_string(eso->getNumStates()) +
                                 " states");
      }
      std::vector<unsigned> controlList;
      for (auto const& control : stages[s].controls) {
        // Values are computed just for controls with full sensitivities; the others keep empty
        // maps in the result.
        if (control.type == FactoryInput::ParameterInput::CONTROL && control.sensType == FactoryInput::ParameterInput::FULL) {
          controlList.push_back(control.esoIndex);
        }
      }
      const bool hasAlgebraic = eso->getNumAlgebraicVariables() > 0;
      const auto& stateTimes = states.front().grid.timePoints;
      const auto& adjointTimes = adjoints.front().timePoints;
      utils::Array<double> x(n);
      utils::Array<double> lambda(n);
      std::vector<double> column(n);
      auto& stageValues = stored[s];

      // Evaluates dH/du at one time, with a indexing the state time points and b the adjoint ones,
      // since the two grids may differ. The value for a control is the product of its Jacobian
      // column with the adjoints: column (2, 0, -1) and adjoints (0.5, 3, 4) give 1 + 0 - 4 = -3.
      auto evaluateAt = [&](std::size_t a, std::size_t b) {
        for (std::size_t i = 0; i < n; ++i) {
          if (a >= states[i].grid.values.size() || b >= adjoints[i].values.size()) {
            throw std::runtime_error("Switching functions of stage " + std::to_string(s) +
                                     ": a state or adjoint trajectory is shorter than its time points");
          }
          x.data[i] = states[i].grid.values[a];
          lambda.data[i] = adjoints[i].values[b];
        }
        // State and controls must be in the model before any Jacobian is fetched, because both
        // Jacobians used here depend on the current point.
        eso->setStateValues(static_cast<int>(n), x.data);
        metaData->setControlsToEso();
        if (hasAlgebraic) {
          // Overwrites the algebraic part of lambda from its differential part, so it has to come
          // before the products below.
          solveLinearSystemForAlgebraicAdjoints(metaData, lambda);
        }
        const std::shared_ptr<CsCscMatrix> jacobian = metaData->getJacobianFup();
        for (unsigned c : controlList) {
          jacobian->extractColumn(static_cast<int>(c), column.data(), static_cast<int>(n));
          double value = 0.0;
          for (std::size_t i = 0; i < n; ++i) {
            value += column[i] * lambda.data[i];
          }
          // Stored under the time of the state grid, not the metadata's current time. A time met
          // twice, as at an interval border, keeps the later value.
          stageValues[c][stateTimes[a]] = value;
        }
      };

      const unsigned intervals = metaData->getNumIntegrationIntervals();
      for (unsigned k = 0; k < intervals; ++k) {
        for (;;) {
          const double stepEnd = metaData->getStepEndTime();
          // Step ends are normalized to the integration interval, so reaching 1 marks its last
          // step. No new step is then initialized; initializeForNextIntegration opens the next
          // interval instead.
          const bool last = stepEnd >= 1.0;
          metaData->setStepCurrentTime(stepEnd);
          if (!last) {
            metaData->initializeForNewIntegrationStep();
          }
          metaData->setControlsToEso();
          const double t = metaData->getStageCurrentTime();
          const int a = utils::findEntry(t, stateTimes);
          const int b = utils::findEntry(t, adjointTimes);
          // A time missing from either trajectory is skipped, without interpolation.
          if (a >= 0 && b >= 0) {
            evaluateAt(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
          }
          if (last) {
            break;
          }
        }
        if (k + 1 < intervals) {
          metaData->initializeForNextIntegration();
        }
      }
    }
  }

  SwitchingFunctions result(stages.size());
  for (std::size_t s = 0; s < stages.size(); ++s) {
    for (auto const& control : stages[s].controls) {
      if (control.type != FactoryInput::ParameterInput::CONTROL) {
        continue;
      }
      auto& maps = result[s][control.esoIndex];
      // Creates the empty maps up front, so the result has its full shape even if the control has
      // no stored values.
      maps.assign(control.grids.size(), {});
      const auto values = stored[s].find(control.esoIndex);
      if (values == stored[s].end()) {
        continue;
      }
      double start = 0.0;
      for (std::size_t j = 0; j < control.grids.size(); ++j) {
        const double duration = control.grids[j].duration;
        const double end = start + duration;
        auto first = utils::findMapIter(values->second, start);
        const auto last = utils::findMapIter(values->second, end);
        // Both grid borders must be found among the stored times; otherwise this grid's map stays
        // empty. The positive duration also keeps the division below valid.
        if (first != values->second.end() && last != values->second.end() && duration > 0.0) {
          for (auto it = first;; ++it) {
            // Maps stage time to the grid's own range. For a grid that starts at 4 and lasts 6,
            // time 7 becomes 0.5. A border between two grids enters both: as 1 in the earlier and
            // as 0 in the later.
            maps[j][(it->first - start) / duration] = it->second;
            if (it == last) {
              break;
            }
          }
        }
        start = end;
      }
    }
  }
  return result;
}

// Computes the algebraic adjoints as -lambda_d * Mdd^-1 * Fda * Faa^-1 and writes them into the
// same array. On entry the first nd elements must hold the differential adjoints, and the array
// needs room for nd + na values. Both Faa and Mdd must be invertible.
void IterativeDynOpt::solveLinearSystemForAlgebraicAdjoints(std::shared_ptr<IntegratorMetaData> const& metadata,
                                                            utils::Array<double>& adjoints) const
{
  const std::shared_ptr<CsCscMatrix> stateJacobian = metadata->getJacobianFstates();
  const CsTripletMatrix J(stateJacobian->get_matrix_ptr(), false);
  const std::shared_ptr<GenericEso> eso = metadata->getGenericEso();
  const int na = eso->getNumAlgebraicVariables();
  const int nd = eso->getNumDifferentialVariables();
  std::vector<int> algebraicVariables(static_cast<std::size_t>(na));
  std::vector<int> algebraicEquations(static_cast<std::size_t>(na));
  std::vector<int> differentialVariables(static_cast<std::size_t>(nd));
  std::vector<int> differentialEquations(static_cast<std::size_t>(nd));
  eso->getAlgebraicIndex(na, algebraicVariables.data());
  eso->getAlgEquationIndex(na, algebraicEquations.data());
  eso->getDifferentialIndex(nd, differentialVariables.data());
  eso->getDiffEquationIndex(nd, differentialEquations.data());

  const DenseMatrix faaInverse = invertMatrix(denseSlice(J, algebraicEquations, algebraicVariables));
  const DenseMatrix fda = denseSlice(J, differentialEquations, algebraicVariables);
  const DenseMatrix mddInverse = invertMatrix(denseSlice(*metadata->getMMatrixCoo(), differentialEquations,
                                                         differentialVariables));
  const DenseMatrix r1 = multiply(fda, faaInverse);
  const DenseMatrix r2 = multiply(mddInverse, r1);
  // A matrix of one row, so that multiply can apply it from the left. In the scalar case with
  // lambda 2, Fda 3, Faa 4 and Mdd 0.5, r1 is 0.75, r2 is 1.5 and the adjoint is -3.
  DenseMatrix negativeLambda(1, std::vector<double>(static_cast<std::size_t>(nd)));
  for (int i = 0; i < nd; ++i) {
    negativeLambda[0][static_cast<std::size_t>(i)] = -adjoints.data[i];
  }
  const DenseMatrix r = multiply(negativeLambda, r2);
  for (int j = 0; j < na; ++j) {
    // Stored behind the differential adjoints for now, in the order of algebraicEquations, since
    // the columns of r belong to equations and not to variables.
    adjoints.data[nd + j] = r[0][static_cast<std::size_t>(j)];
  }

  // The k-th algebraic adjoint in the order of the matched equations belongs to its variable.
  std::map<int, int> variableOfEquation;
  // The map sorts by equation. If variables 4 and 5 match equations 7 and 6, variable 5 comes
  // first and receives the first solved value.
  for (int v : algebraicVariables) {
    variableOfEquation[getAlgebraicEquationIndex(v, eso)] = v;
  }
  // Reads come from a copy, because a write to one variable's slot could destroy a solved value
  // that a later pass still needs.
  const std::vector<double> solved(adjoints.data, adjoints.data + adjoints.size);
  int k = 0;
  for (auto const& [equation, variable] : variableOfEquation) {
    (void)equation;
    adjoints.data[variable] = solved[static_cast<std::size_t>(nd + k)];
    ++k;
  }
}
