/*
 * Refuses a run whose input would need too much storage, with a message that names the field to
 * change. checkRunBudget first tests the number of intermediate points and the largest size
 * refinement can give each control grid, then has the input reduced to a RunShape and passes it to
 * budgetExcess. That function compares the estimate with the budget and, only when it is exceeded,
 * searches the stages for the largest contribution to word the message. The arithmetic goes
 * through saturating helpers, so huge inputs end at the largest number instead of wrapping to a
 * small one.
 */
#include "conversion/RunBudgetCheck.hpp"

#include <algorithm>
#include <string>

#include "conversion/InputChecks.hpp"
#include "conversion/RunBudgetDetail.hpp"
#include "foundation/RunBudget.hpp"
#include "model/InputException.hpp"

namespace runbudget
{
namespace
{
using namespace detail;
using UserInput::AdaptationInput;
using UserInput::ParameterGridInput;
using UserInput::ParameterInput;

// The intervals of a grid after the most refinement the options allow in `runs` runs.
U refinedIntervals(const ParameterGridInput& grid, const ParameterInput& parameter, U runs)
{
  const U initial = gridIntervals(grid);
  // The first run uses the grid as given, so n runs refine at most n - 1 times; the test also
  // keeps runs - 1 from wrapping at zero.
  const U refinements = runs > 1 ? std::min<U>(grid.adapt.maxAdaptSteps, runs - 1) : 0;
  // Other parameters, and profiles without full sensitivities, are counted at their initial size.
  if (refinements == 0 || parameter.paramType != ParameterInput::PROFILE || parameter.sensType != ParameterInput::FULL) {
    return initial;
  }
  if (grid.adapt.adaptType == AdaptationInput::WAVELET) {
    // The level alone bounds a wavelet grid: 8 intervals with level 5 may become 32, while 40 stay
    // 40.
    return std::max(initial, power2(grid.adapt.adaptWave.maxRefinementLevel));
  }
  // Shifting a 64-bit number by 64 or more is undefined, hence the cut-off. Both bounds hold, so
  // the smaller counts: 4 intervals, 3 refinements and level 3 give 32 by doubling and 4 + 3 * 8 =
  // 28 by the level, so 28.
  const U doubled = refinements >= 62 ? kMax : mul(initial, U{1} << refinements);
  return std::min(doubled, add(initial, mul(refinements, power2(grid.adapt.swAdapt.maxRefinementLevel))));
}

std::string statesText(const StageShape& stage)
{
  const std::string count = std::to_string(stage.states) + (stage.states == 1 ? " state" : " states");
  // Before the models are loaded the count is only a lower bound, and the message says so.
  return stage.statesKnown ? count : "at least " + count;
}

void checkIntermediatePoints(const UserInput::Input& input)
{
  const unsigned m = input.optimizerInput.adaptationOptions.numOfIntermPoints;
  if (m > maxIntermPoints) {
    throw InputException("optimizerInput.adaptationOptions.numOfIntermPoints is " + std::to_string(m) +
                         ": it may be at most " + std::to_string(maxIntermPoints) + ".");
  }
}

void checkRefinedGrids(const UserInput::Input& input)
{
  const U runs = runsKept(input);
  for (std::size_t s = 0; s < input.stages.size(); ++s) {
    const auto& parameters = input.stages[s].integrator.parameters;
    for (std::size_t p = 0; p < parameters.size(); ++p) {
      for (std::size_t g = 0; g < parameters[p].grids.size(); ++g) {
        const ParameterGridInput& grid = parameters[p].grids[g];
        const U intervals = refinedIntervals(grid, parameters[p], runs);
        if (intervals <= inputchecks::maxGridIntervals) {
          continue;
        }
        const AdaptationInput& adapt = grid.adapt;
        // Names only the options that limit this kind of grid, since those are the ones the user
        // can lower.
        const std::string options =
            adapt.adaptType == AdaptationInput::WAVELET
                ? "adapt.adaptWave.maxRefinementLevel " + std::to_string(adapt.adaptWave.maxRefinementLevel)
                : "adapt.swAdapt.maxRefinementLevel " + std::to_string(adapt.swAdapt.maxRefinementLevel) +
                      ", adapt.maxAdaptSteps " + std::to_string(adapt.maxAdaptSteps);
        throw InputException(gridField(s, p, parameters[p], g) + " may be refined to " + std::to_string(intervals) +
                             " intervals (" + options + "): a control grid may have at most " +
                             std::to_string(inputchecks::maxGridIntervals) + " intervals.");
      }
    }
  }
}
} // namespace

std::string budgetExcess(const RunShape& run, std::uint64_t alreadyHeld)
{
  const RunEstimate estimate = estimateRun(run);
  const U outputs = outputsKept(run);
  // Values kept from earlier runs count against the same budget, so the same run may fit at first
  // and be refused later.
  const U total = add(estimate.total(outputs), alreadyHeld);
  if (total <= maxStoredValues || run.stages.empty()) {
    return {};
  }
  // The stage that contributes most, and its largest share in bytes (its trajectories and grids,
  // its sensitivities, its run output or its working arrays), unless the second-order output is
  // larger.
  struct Share
  {
    U size = 0;
    std::string field;
    std::string detail;
  };
  Share chosen;
  U chosenStage = 0;
  for (std::size_t s = 0; s < estimate.stages.size(); ++s) {
    const StageEstimate& stage = estimate.stages[s];
    const StageShape& shape = run.stages[s];
    const std::string path = stagePath(s);
    const std::string constraints = path + ".optimizer.constraints";
    const std::string sensitivities =
        path + ": " + std::to_string(stage.recorded) + " constraint values with sensitivities to ";
    // The estimate holds one matrices figure for the whole run; charging it to its own stage alone
    // keeps it from being counted once per stage.
    const U matrices = s == estimate.matricesStage ? estimate.matrices : 0;
    std::string working;
    std::string workingField = stage.largest;
    // The working share is described by its largest part, compared in bytes because the kinds cost
    // differently: 600 checkpoint numbers at 16 bytes (9600) outweigh 1000 coupling numbers at 8
    // (8000).
    if (mul(stage.checkpoints, bytesPerCheckpointNumber) >=
        mul(std::max(stage.coupling, matrices), bytesPerWorkingNumber)) {
      working = path + ": the reverse sweep's checkpoints at " + std::to_string(stage.points) + " grid points x " +
                statesText(shape);
    } else if (stage.coupling >= matrices) {
      working = sensitivities + "the " + std::to_string(stage.earlierParameters) + " parameters of the stages before";
      workingField = constraints;
    } else {
      working = path + ": the sensitivities of " + statesText(shape) + " to " + std::to_string(stage.parameters) +
                (run.multipleShooting ? " parameters at each of " + std::to_string(run.stages.size()) +
                                            " shooting nodes integrated side by side"
                                      : " parameters while it is integrated");
    }
    // The first three shares grow with the number of outputs kept; the working arrays in the last
    // are counted once, however many runs there are.
    const Share shares[] = {
        {mul(mul(stage.trajectories, bytesPerStoredValue), outputs), stage.largest,
         path + ": " + std::to_string(stage.points) + " grid points x " + statesText(shape) + " and their adjoints"},
        {mul(mul(stage.sensitivities, bytesPerSensitivityNumber), outputs), constraints,
         sensitivities + std::to_string(stage.parameters) + " parameters"},
        {mul(mul(stage.runOutput, bytesPerRunOutputNumber), outputs), modelStates(shape, path),
         sensitivities + "the initial values of " + statesText(shape) + " at each of " + std::to_string(s) +
             " shooting nodes, in the run output"},
        {add(stage.workingBytes(), mul(matrices, bytesPerWorkingNumber)), workingField, working},
    };
    U stageTotal = 0;
    const Share* largest = &shares[0];
    for (const Share& share : shares) {
      stageTotal = add(stageTotal, share.size);
      // A strict comparison, so the earlier share wins a tie.
      largest = share.size > largest->size ? &share : largest;
    }
    // The first stage is taken even if its total is zero, so a field is always chosen. Stages
    // compete by their totals, but only the winner's largest share is kept for the message.
    if (s == 0 || stageTotal > chosenStage) {
      chosenStage = stageTotal;
      chosen = *largest;
    }
  }
  // The second-order output belongs to the whole run, so the Hessian and the stages' parts are
  // summed here and set against the chosen share, not against that stage's total.
  U secondOrder = estimate.hessian;
  for (const StageEstimate& stage : estimate.stages) {
    secondOrder = add(secondOrder, stage.secondOrder);
  }
  secondOrder = add(mul(mul(secondOrder, bytesPerSecondOrderNumber), outputs),
                    mul(estimate.secondOrderWorking, bytesPerWorkingNumber));
  if (secondOrder > chosen.size) {
    chosen = {secondOrder, estimate.hessianField,
              "the second-order output of " + std::to_string(estimate.parameters) + " parameters"};
  }
  std::string field = chosen.field;
  std::string detail = chosen.detail;
  if (run.runs > 1) {
    detail += ", for each of up to " + std::to_string(run.runs) + " runs of the adaptive strategy";
  }
  if (alreadyHeld > 0) {
    detail += ", beside " + std::to_string(alreadyHeld) + " values kept from the runs before";
  }
  return field + ": the run would store about " + (total == kMax ? std::string("more than 2^64") : std::to_string(total)) +
         " values (" + detail + "), more than the run budget of " + std::to_string(maxStoredValues) +
         " stored values.";
}

void checkRunBudget(const UserInput::Input& input, const std::vector<std::uint64_t>& statesPerStage)
{
  // These two come before the estimate because they can name one exact option and its limit, where
  // the estimate only names the largest contributor.
  checkIntermediatePoints(input);
  checkRefinedGrids(input);
  const std::string excess = budgetExcess(shapeOf(input, statesPerStage));
  if (!excess.empty()) {
    throw InputException(excess);
  }
}
} // namespace runbudget
