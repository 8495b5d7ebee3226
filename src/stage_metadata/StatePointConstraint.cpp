/*
 * Copies a point constraint's stored settings into an output record; eso supplies the variable's
 * name and is dereferenced unchecked, so it must not be null.
 */
#include "stage_metadata/StatePointConstraint.hpp"

#include "model/GenericEso.hpp"

RuvoOutput::ConstraintOutput StatePointConstraint::getOutput(std::shared_ptr<GenericEso> const& eso) const
{
  RuvoOutput::ConstraintOutput out;
  out.name = eso->getVariableNameOfIndex(static_cast<int>(esoIndex));
  out.esoIndex = static_cast<int>(esoIndex);
  out.value = 0.0;
  out.timePoint = time;
  out.lagrangeMultiplier = lagrangeMultiplier;
  out.lowerBound = lowerBound;
  out.upperBound = upperBound;
  return out;
}
