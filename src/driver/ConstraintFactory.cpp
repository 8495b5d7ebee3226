/*
 * Turns constraint records into constraint objects: point constraints within one stage and
 * coupling constraints between neighbouring stages. For a stage, createConstraintVector expands
 * path records over the grid, pins endpoint records to time 1, merges doubles, sorts by time and
 * only then converts the records with createConstraint. Global constraints take a separate route
 * that picks out the multiple-shooting records and makes one object per stage boundary. The
 * methods keep no state between calls; they read only the logger, which they pass on to their
 * results.
 */
#include "driver/ConstraintFactory.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "model/GenericEso.hpp"
#include "parameterization/MetaDataException.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"
#include "stage_metadata/MultipleShootingConstraint.hpp"

namespace
{
enum ConstraintType : int
{
  PATH = 0,
  POINT = 1,
  ENDPOINT = 2,
  MULTIPLE_SHOOTING = 3
};

bool areDoubles(FactoryInput::ConstraintInput const& a, FactoryInput::ConstraintInput const& b)
{
  return a.esoIndex == b.esoIndex && std::fabs(a.timePoint - b.timePoint) < 1e-12;
}

// One copy of the path constraint per grid point; the multiplier vector, when given, is laid over
// the grid points (with excludeZero, a shorter vector starts at the second point).
void expandPathConstraint(FactoryInput::ConstraintInput const& input, std::vector<double> const& grid,
                          std::vector<FactoryInput::ConstraintInput>& out)
{
  // Works on a copy because the list may need a leading zero before index j fits both the list and
  // the grid. With grid {0, 0.5, 1}, excludeZero and multipliers {2, 3}, the copy becomes {0, 2,
  // 3}, so point 0.5 gets 2 and point 1 gets 3.
  std::vector<double> multipliers = input.lagrangeMultiplierVector;
  if (input.excludeZero && !multipliers.empty() && multipliers.size() < grid.size()) {
    multipliers.insert(multipliers.begin(), 0.0);
  }
  for (std::size_t j = 0; j < grid.size(); ++j) {
    if (j == 0 && input.excludeZero) {
      continue;
    }
    FactoryInput::ConstraintInput copy = input;
    copy.timePoint = grid[j];
    // Without a list, each copy keeps the input's single multiplier. A list still shorter than the
    // grid ends in std::out_of_range from at().
    if (!multipliers.empty()) {
      copy.lagrangeMultiplier = multipliers.at(j);
    }
    out.push_back(std::move(copy));
  }
}
} // namespace

StatePointConstraint ConstraintFactory::createConstraint(FactoryInput::ConstraintInput const& input) const
{
  StatePointConstraint constraint;
  constraint.setEsoIndex(input.esoIndex);
  constraint.setLowerBound(input.lowerBound);
  constraint.setUpperBound(input.upperBound);
  constraint.setLowerScaling(input.lowerScaling);
  constraint.setUpperScaling(input.upperScaling);
  constraint.setTime(input.timePoint);
  // Needed here as well as in createConstraintVector, because the objective is converted by
  // calling this method directly.
  if (input.type == ENDPOINT) {
    constraint.setTime(1.0);
  }
  constraint.setLagrangeMultiplier(input.lagrangeMultiplier);
  constraint.setLogger(m_logger);
  return constraint;
}

std::vector<StatePointConstraint>
ConstraintFactory::createConstraintVector(std::vector<FactoryInput::ConstraintInput> const& inputs,
                                          std::vector<double> const& problemGrid) const
{
  std::vector<FactoryInput::ConstraintInput> work;
  for (auto const& input : inputs) {
    if (input.type == PATH) {
      expandPathConstraint(input, problemGrid, work);
    } else {
      work.push_back(input);
      if (input.type == ENDPOINT) {
        // Set before the merge, so that an endpoint record and a path copy at grid point 1 are
        // recognised as doubles.
        work.back().timePoint = 1.0;
      }
    }
  }
  removeDoubleConstraints(work);
  std::sort(work.begin(), work.end(), [](FactoryInput::ConstraintInput const& a, FactoryInput::ConstraintInput const& b) {
    return a.timePoint < b.timePoint;
  });
  std::vector<StatePointConstraint> constraints;
  constraints.reserve(work.size());
  for (auto const& input : work) {
    constraints.push_back(createConstraint(input));
  }
  return constraints;
}

void ConstraintFactory::removeDoubleConstraints(std::vector<FactoryInput::ConstraintInput>& inputs) const
{
  for (std::size_t a = 0; a < inputs.size(); ++a) {
    std::size_t i = a + 1;
    while (i < inputs.size()) {
      if (!areDoubles(inputs[a], inputs[i])) {
        ++i;
        continue;
      }
      // Brings the path record into the kept slot, so that its type and scalings survive; bounds
      // and multiplier are merged afterwards.
      if (inputs[i].type == PATH) {
        std::swap(inputs[a], inputs[i]);
      }
      FactoryInput::ConstraintInput& survivor = inputs[a];
      FactoryInput::ConstraintInput const& other = inputs[i];
      // The ranges are intersected: [0, 10] and [2, 12] leave [2, 10].
      survivor.lowerBound = std::max(survivor.lowerBound, other.lowerBound);
      survivor.upperBound = std::min(survivor.upperBound, other.upperBound);
      if (std::fabs(other.lagrangeMultiplier) > std::fabs(survivor.lagrangeMultiplier)) {
        survivor.lagrangeMultiplier = other.lagrangeMultiplier;
      }
      // The next record slides into position i, so i must not advance here.
      inputs.erase(inputs.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

std::vector<std::shared_ptr<GlobalConstraint>>
ConstraintFactory::createGlobalConstraintVector(std::vector<FactoryInput::ConstraintInput> const& inputs,
                                                Stages const& stages) const
{
  std::vector<std::shared_ptr<GlobalConstraint>> constraints;
  for (auto const& input : inputs) {
    if (input.type == MULTIPLE_SHOOTING) {
      auto part = createMultipleShootingConstraintVector(input, stages);
      constraints.insert(constraints.end(), part.begin(), part.end());
    }
  }
  return constraints;
}

std::vector<std::shared_ptr<GlobalConstraint>>
ConstraintFactory::createMultipleShootingConstraintVector(FactoryInput::ConstraintInput const& input,
                                                          Stages const& stages) const
{
  std::vector<std::shared_ptr<GlobalConstraint>> constraints;
  // Written as k + 1 < size() because size() - 1 would wrap around for an empty list. Three stages
  // give k = 0 and k = 1.
  for (std::size_t k = 0; k + 1 < stages.size(); ++k) {
    auto constraint = std::make_shared<MultipleShootingConstraint>();
    constraint->setEsoIndex(input.esoIndex);
    // The list holds one multiplier per stage boundary; with fewer entries, at() throws
    // std::out_of_range.
    if (!input.lagrangeMultiplierVector.empty()) {
      constraint->setLagrangeMultiplier(input.lagrangeMultiplierVector.at(k));
    }
    constraint->setLogger(m_logger);

    auto const& next = stages[k + 1];
    std::vector<InitialValueParameter::Ptr> initials;
    next->getInitialValueParameter(initials);
    auto it = std::find_if(initials.begin(), initials.end(), [&](InitialValueParameter::Ptr const& q) {
      return q->getEsoIndex() == static_cast<int>(input.esoIndex);
    });
    const std::shared_ptr<GenericEso> model = next->getGenericEso();
    const int index = static_cast<int>(input.esoIndex);
    // The name is looked up only below the model's variable count; otherwise the messages fall
    // back to the bare number.
    const std::string variable =
        index < model->getNumVariables() ? "'" + model->getVariableNameOfIndex(index) + "'" : "index " + std::to_string(index);
    const std::string where = "stages[" + std::to_string(k + 1) + "] (model '" + model->getModel() + "')";
    if (it == initials.end()) {
      throw MetaDataException("The multiple-shooting constraint on " + variable + " joins " + where +
                              " to the stage before it, but " + where + " has no initial value of " + variable +
                              ": it must be a differential state there.");
    }
    if (!(*it)->getIsDecisionVariable()) {
      throw MetaDataException("The initial value of " + variable + " of " + where +
                              " is not a decision variable, but the multiple-shooting constraint on it joins the "
                              "stage to the one before: an initial value set on a later stage of multiple shooting "
                              "must have sensType FULL.");
    }
    constraint->setInitialValueParameterNextStage(*it);
    // The index is that of the stage before the boundary, while the initial value set above
    // belongs to stage k + 1.
    constraint->setStageIndex(static_cast<unsigned>(k));
    constraints.push_back(std::move(constraint));
  }
  return constraints;
}
