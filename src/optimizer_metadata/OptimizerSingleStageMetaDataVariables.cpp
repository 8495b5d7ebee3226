// Decision variables, the linear total-duration constraint, the Lagrange multipliers and the
// parameter index lists of the single-stage NLP.
#include <algorithm>
#include <utility>

#include "optimizer_metadata/OptimizerSingleStageMetaData.hpp"
#include "parameterization/ScalingUtils.hpp"

namespace
{
// Loop bound for arrays the caller sized: never past either end.
unsigned bounded(std::size_t count, unsigned size) { return static_cast<unsigned>(std::min<std::size_t>(count, size)); }
} // namespace

// Entry i is the parameter index of decision variable i, in the order of getDecisionVariables.
// Bounds, values and multipliers in this file follow the same order, so position i means the same
// variable in each of them.
void OptimizerSingleStageMetaData::getDecisionVariableIndices(std::vector<unsigned>& indices) const
{
  std::vector<Parameter::Ptr> decisionVariables;
  m_integratorMetaData->getDecisionVariables(decisionVariables);
  indices.resize(decisionVariables.size());
  for (std::size_t i = 0; i < decisionVariables.size(); ++i) {
    indices[i] = static_cast<unsigned>(decisionVariables[i]->getParameterIndex());
  }
}

void OptimizerSingleStageMetaData::getDecisionVariablesEsoIndices(std::vector<int>& indices) const
{
  std::vector<Parameter::Ptr> decisionVariables;
  m_integratorMetaData->getDecisionVariables(decisionVariables);
  indices.resize(decisionVariables.size());
  for (std::size_t i = 0; i < decisionVariables.size(); ++i) {
    indices[i] = decisionVariables[i]->getEsoIndex();
  }
}

// Filters the sensitivity parameters, so a constant parameter outside that list doesn't appear.
// The number of hits isn't known beforehand, hence clear and push_back rather than a resize.
void OptimizerSingleStageMetaData::getConstantParameterIndices(std::vector<unsigned>& indices) const
{
  std::vector<Parameter::Ptr> parameters;
  m_integratorMetaData->getSensitivityParameters(parameters);
  indices.clear();
  for (auto const& p : parameters) {
    if (!p->getIsDecisionVariable()) {
      indices.push_back(static_cast<unsigned>(p->getParameterIndex()));
    }
  }
}

// Writes only as many entries as both arrays and the variable list have. With 5 variables, a lower
// array of 4 and an upper array of 6, four pairs are written and the remaining entries stay as
// they were.
void OptimizerSingleStageMetaData::getDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const
{
  std::vector<Parameter::Ptr> decisionVariables;
  m_integratorMetaData->getDecisionVariables(decisionVariables);
  const unsigned n = bounded(decisionVariables.size(), std::min(lower.size, upper.size));
  for (unsigned i = 0; i < n; ++i) {
    lower.data[i] = decisionVariables[i]->getParameterLowerBound();
    upper.data[i] = decisionVariables[i]->getParameterUpperBound();
  }
}

void OptimizerSingleStageMetaData::getScaledDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const
{
  getDecVarBounds(lower, upper);
  std::vector<Parameter::Ptr> decisionVariables;
  m_integratorMetaData->getDecisionVariables(decisionVariables);
  std::vector<ScalingUtils::Scaling> scalings = ScalingUtils::getScalings(decisionVariables);
  // Padded with default scalings so that no array entry lacks one: 3 decision variables and arrays
  // of 5 entries give 5 scalings. The list is never cut, since its own size takes part in the
  // maximum.
  scalings.resize(std::max({scalings.size(), std::size_t{lower.size}, std::size_t{upper.size}}));
  ScalingUtils::scaleBounds(lower, upper, scalings);
}

void OptimizerSingleStageMetaData::getDecVarValues(utils::Array<double>& values) const
{
  std::vector<Parameter::Ptr> decisionVariables;
  m_integratorMetaData->getDecisionVariables(decisionVariables);
  const unsigned n = bounded(decisionVariables.size(), values.size);
  for (unsigned i = 0; i < n; ++i) {
    values.data[i] = decisionVariables[i]->getParameterValue();
  }
}

// Fetches the unscaled values first and then scales them in place, so the array holds unscaled
// numbers between the two steps.
void OptimizerSingleStageMetaData::getScaledDecVarValues(utils::Array<double>& values) const
{
  getDecVarValues(values);
  std::vector<Parameter::Ptr> decisionVariables;
  m_integratorMetaData->getDecisionVariables(decisionVariables);
  std::vector<ScalingUtils::Scaling> scalings = ScalingUtils::getScalings(decisionVariables);
  scalings.resize(std::max<std::size_t>(scalings.size(), values.size));
  ScalingUtils::scaleValues(values, scalings);
}

void OptimizerSingleStageMetaData::setDecVarValues(utils::Array<const double> const& values)
{
  std::vector<Parameter::Ptr> decisionVariables;
  m_integratorMetaData->getDecisionVariables(decisionVariables);
  const unsigned n = bounded(decisionVariables.size(), values.size);
  for (unsigned i = 0; i < n; ++i) {
    decisionVariables[i]->setParameterValue(values.data[i]);
  }
  // Comes after the loop, once the new values are in place, because a stage duration can itself be
  // a decision variable.
  m_integratorMetaData->resetGolbalDurationParameter();
}

// Works like setDecVarValues, except that each parameter takes its number through
// setUnscaledParameterValue. Variables past the end of a short array keep their values.
void OptimizerSingleStageMetaData::setUnscaledDecVarValues(utils::Array<const double> const& values)
{
  std::vector<Parameter::Ptr> decisionVariables;
  m_integratorMetaData->getDecisionVariables(decisionVariables);
  const unsigned n = bounded(decisionVariables.size(), values.size);
  for (unsigned i = 0; i < n; ++i) {
    decisionVariables[i]->setUnscaledParameterValue(values.data[i]);
  }
  m_integratorMetaData->resetGolbalDurationParameter();
}

void OptimizerSingleStageMetaData::setDecVarLagrangeMultipliers(utils::Array<double> const& multipliers)
{
  std::vector<Parameter::Ptr> decisionVariables;
  m_integratorMetaData->getDecisionVariables(decisionVariables);
  const unsigned n = bounded(decisionVariables.size(), multipliers.size);
  for (unsigned i = 0; i < n; ++i) {
    // A multiplier is a derivative with respect to its variable, so going from the scaled to the
    // unscaled variable divides by the width: 6 with a width factor of 3 is stored as 2.
    decisionVariables[i]->setLagrangeMultiplier(multipliers.data[i] / decisionVariables[i]->getWidthScalingFactor());
  }
}

// The linear constraint limits the total duration, but only the free durations are summed here;
// the fixed ones are taken off the bounds in getLinConstraintBounds. Free durations 2 and 3 beside
// a fixed 4 give 5. Both methods must split the durations in the same way.
void OptimizerSingleStageMetaData::getLinConstraintValues(utils::Array<double>& values) const
{
  if (m_optProbDim.numLinConstraints == 0 || values.size == 0) {
    return;
  }
  std::vector<DurationParameter::Ptr> durations;
  m_integratorMetaData->getDurationParameters(durations);
  double sum = 0.0;
  for (auto const& d : durations) {
    if (d->getIsDecisionVariable()) {
      sum += d->getParameterValue();
    }
  }
  values.data[0] = sum;
}

// Moves the fixed durations to the bound side. Global bounds 8 and 12 with a fixed duration of 4
// become 4 and 8, so a free sum of 5 is feasible just as the total of 9 is. Without a linear
// constraint the arrays stay untouched.
void OptimizerSingleStageMetaData::getLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const
{
  if (m_optProbDim.numLinConstraints == 0 || lower.size == 0 || upper.size == 0) {
    return;
  }
  std::vector<DurationParameter::Ptr> durations;
  m_integratorMetaData->getDurationParameters(durations);
  auto global = m_integratorMetaData->getGlobalDurationParameter();
  double lo = global->getParameterLowerBound();
  double up = global->getParameterUpperBound();
  for (auto const& d : durations) {
    if (!d->getIsDecisionVariable()) {
      lo -= d->getParameterValue();
      up -= d->getParameterValue();
    }
  }
  lower.data[0] = lo;
  upper.data[0] = up;
}

// Stores both sets of multipliers and then passes the full vector on to the integrator stage.
// Constraints beyond the end of a short array keep their earlier multiplier.
void OptimizerSingleStageMetaData::setLagrangeMultipliers(utils::Array<double> const& nonLinear,
                                                          utils::Array<double> const& linear)
{
  const unsigned n = bounded(std::min<std::size_t>(m_optProbDim.numNonLinConstraints, m_constraints.size()),
                             nonLinear.size);
  for (unsigned i = 0; i < n; ++i) {
    m_constraints[i].setLagrangeMultiplier(nonLinear.data[i]);
  }
  // One multiplier per linear constraint, whatever the length of the array given.
  m_linConstraintMultipliers.resize(m_optProbDim.numLinConstraints, 0.0);
  // A linear array shorter than the constraint count changes only the leading entries; the resize
  // above has kept the old values or filled new ones with zero.
  const unsigned m = bounded(m_linConstraintMultipliers.size(), linear.size);
  std::copy(linear.data, linear.data + m, m_linConstraintMultipliers.begin());
  handMultipliersToStage();
}

// Reads back what setLagrangeMultipliers stored. Entries of the given arrays without a matching
// multiplier aren't written.
void OptimizerSingleStageMetaData::getLagrangeMultipliers(utils::Array<double>& nonLinear,
                                                          utils::Array<double>& linear) const
{
  const unsigned n = bounded(std::min<std::size_t>(m_optProbDim.numNonLinConstraints, m_constraints.size()),
                             nonLinear.size);
  for (unsigned i = 0; i < n; ++i) {
    nonLinear.data[i] = m_constraints[i].getLagrangeMultiplier();
  }
  const unsigned m = bounded(std::min<std::size_t>(m_optProbDim.numLinConstraints, m_linConstraintMultipliers.size()),
                             linear.size);
  for (unsigned k = 0; k < m; ++k) {
    linear.data[k] = m_linConstraintMultipliers[k];
  }
}

// The stage receives constraints and objective in one vector, so a new objective multiplier means
// sending the whole vector again.
void OptimizerSingleStageMetaData::setObjectiveLagrangeMultiplier(double multiplier)
{
  m_objective.setLagrangeMultiplier(multiplier);
  handMultipliersToStage();
}

// Only the nonlinear multipliers are divided by their constraint ranges; the linear ones pass
// through unchanged. The unscaled setter does the storing and the forwarding.
void OptimizerSingleStageMetaData::setScaledLagrangeMultipliers(utils::Array<double> const& nonLinear,
                                                                utils::Array<double> const& linear)
{
  utils::Array<double> unscaled(nonLinear.size, 0.0);
  ScalingUtils::divideByRanges(nonLinear, getConstraintScalings(), unscaled);
  setLagrangeMultipliers(unscaled, linear);
}

void OptimizerSingleStageMetaData::setScaledObjectiveLagrangeMultiplier(double multiplier)
{
  // A multiplier of 1 with an objective range of 4 is stored as 0.25.
  setObjectiveLagrangeMultiplier(multiplier / ScalingUtils::getScaling(m_objective).range());
}

void OptimizerSingleStageMetaData::getDecVarScaleFactors(utils::Array<double>& factors) const
{
  ScalingUtils::ranges(getDecisionVariableScalings(), factors);
}

// Builds one vector from the constraint multipliers, the objective multiplier and those of the
// spanning constraints. Each setter that changes one of these parts calls it last, so the stage
// doesn't keep an outdated mix.
void OptimizerSingleStageMetaData::handMultipliersToStage()
{
  // Indexed by constraint position: the constraints, then the objective at its position.
  const auto n = static_cast<unsigned>(m_constraints.size());
  // Stands in when no map has been set. It is static so that the reference below can bind to it
  // without copying a map.
  static const std::map<unsigned, double> none;
  std::map<unsigned, double> const& spanning = m_spanningConstraintMultipliers ? *m_spanningConstraintMultipliers : none;
  // The map is ordered, so rbegin holds the highest position. With 2 constraints and spanning
  // positions 3 and 5 the size is 6: places 0 and 1 hold constraints, 2 the objective, 3 and 5 the
  // spanning multipliers, and 4 stays zero.
  const unsigned size = spanning.empty() ? n + 1 : std::max(n + 1, spanning.rbegin()->first + 1);
  utils::Array<double> stageMultipliers(size, 0.0);
  for (unsigned i = 0; i < n; ++i) {
    stageMultipliers.data[i] = m_constraints[i].getLagrangeMultiplier();
  }
  stageMultipliers.data[n] = m_objective.getLagrangeMultiplier();
  for (auto const& [position, multiplier] : spanning) {
    // Positions up to n belong to this stage's own constraints and objective, so a spanning entry
    // there is skipped and can't overwrite them.
    if (position > n) {
      stageMultipliers.data[position] = multiplier;
    }
  }
  m_integratorMetaData->setLagrangeMultipliers(stageMultipliers);
}

// A null pointer is accepted and means that there are no spanning multipliers.
void OptimizerSingleStageMetaData::setSpanningConstraintMultipliers(
    std::shared_ptr<const std::map<unsigned, double>> multipliers)
{
  m_spanningConstraintMultipliers = std::move(multipliers);
  handMultipliersToStage();
}
