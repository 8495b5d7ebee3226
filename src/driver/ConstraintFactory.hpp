#pragma once

#include <memory>
#include <vector>

#include "foundation/RuvoObject.hpp"
#include "records/ProblemInput.hpp"
#include "stage_metadata/GlobalConstraint.hpp"
#include "stage_metadata/StatePointConstraint.hpp"

class IntegratorSingleStageMetaData;

// Builds the point constraints (and the objective) of a stage and the multiple-shooting
// constraints that couple stages. Every constraint it makes gets the factory's logger.
class ConstraintFactory : public RuvoObject
{
public:
  using Stages = std::vector<std::shared_ptr<IntegratorSingleStageMetaData>>;

  // An ENDPOINT constraint lies at time 1 whatever its time point.
  StatePointConstraint createConstraint(FactoryInput::ConstraintInput const& input) const;
  // Path constraints become one point constraint per point of the stage's problem grid (without
  // the first with excludeZero); doubles are merged; the result is ordered by time (constraints
  // at equal times in no defined order).
  std::vector<StatePointConstraint> createConstraintVector(std::vector<FactoryInput::ConstraintInput> const& inputs,
                                                           std::vector<double> const& problemGrid) const;
  // Two entries on the same variable whose times differ by less than 1e-12 are one constraint:
  // a path constraint survives before any other, else the earlier one; the survivor gets the
  // tighter bound on each side and the multiplier of larger magnitude.
  virtual void removeDoubleConstraints(std::vector<FactoryInput::ConstraintInput>& inputs) const;
  // The multiple-shooting constraints of every MULTIPLE_SHOOTING input, in input order.
  std::vector<std::shared_ptr<GlobalConstraint>>
  createGlobalConstraintVector(std::vector<FactoryInput::ConstraintInput> const& inputs, Stages const& stages) const;
  // One constraint per stage boundary (none for fewer than two stages). MetaDataException when the
  // next stage's initial value of the variable is not a decision variable, or the next stage has
  // no initial value of it.
  std::vector<std::shared_ptr<GlobalConstraint>>
  createMultipleShootingConstraintVector(FactoryInput::ConstraintInput const& input, Stages const& stages) const;
};
