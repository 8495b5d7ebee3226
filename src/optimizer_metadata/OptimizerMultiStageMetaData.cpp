// Set-up of the multi-stage NLP, the concatenation of the stages' vectors, the multipliers, the
// index lists of earlier stages and the output records.
#include "optimizer_metadata/OptimizerMultiStageMetaData.hpp"

#include <map>
#include <stdexcept>
#include <string>

#include "foundation/WorkerPool.hpp"
#include "optimizer_metadata/SparseAssembly.hpp"

namespace
{
using Stages = OptimizerMultiStageMetaData::Stages;

using IndexList = void (OptimizerSingleStageMetaData::*)(std::vector<unsigned>&) const;

// The stage lists of stages 0 .. stageCount-1, each shifted into the numbering across stages.
void indicesOfPreviousStages(Stages const& stages, IndexList list, std::vector<unsigned>& indices,
                             unsigned stageCount)
{
  // Whatever the caller left in the list is dropped, so the same vector can be handed in again for
  // another stage count.
  indices.clear();
  unsigned offset = 0;
  // A stageCount beyond the number of stages is cut to the stages there are. A count of 0 leaves
  // the list empty.
  for (unsigned k = 0; k < stageCount && k < stages.size(); ++k) {
    std::vector<unsigned> own;
    ((*stages[k]).*list)(own);
    // The stage numbers its parameters from 0. If stage 0 has 3 decision variables and 2 constant
    // parameters, the offset for stage 1 is 5 and its own index 1 becomes 6.
    for (unsigned p : own) {
      indices.push_back(offset + p);
    }
    OptimizerProblemDimensions const& dim = stages[k]->getOptProbDim();
    // The offset moves past both kinds of parameter although the list holds one kind, because a
    // stage's block in the numbering across stages covers its decision variables and its constant
    // parameters together.
    offset += dim.numDecVars + dim.numConstParams;
  }
}

// A window onto positions [offset, offset + n) of the caller's array.
utils::WrappingArray<double> window(utils::Array<double>& a, unsigned offset, unsigned n)
{
  // What a stage writes through the window lands directly in the caller's array, which therefore
  // needs at least offset + n entries.
  return utils::WrappingArray<double>(n, a.data + offset);
}

// Global constraint i's bounds at positions offset + i, scaled by its own scaling when asked.
void globalBounds(OptimizerMultiStageMetaData::GlobalConstraints const& constraints, unsigned offset,
                  utils::Array<double>& lower, utils::Array<double>& upper, bool scaled)
{
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    // Without scaling a default Scaling takes the place of the constraint's own, so both cases run
    // through the same two assignments below.
    const ScalingUtils::Scaling s = scaled ? ScalingUtils::getScaling(*constraints[i]) : ScalingUtils::Scaling();
    lower.data[offset + i] = s.scale(constraints[i]->getLowerBound());
    upper.data[offset + i] = s.scale(constraints[i]->getUpperBound());
  }
}
} // namespace

// None of the checks of the other constructor run here: the stage list is empty and the integrator
// metadata pointer is null.
OptimizerMultiStageMetaData::OptimizerMultiStageMetaData() = default;

// The arguments are checked first, then the stage counts are summed, then the structures are
// assembled from those sums. Nothing of the problem dimensions is computed before the checks have
// passed.
OptimizerMultiStageMetaData::OptimizerMultiStageMetaData(Stages stages,
                                                         std::shared_ptr<IntegratorMultiStageMetaData> integratorMetaData,
                                                         std::vector<bool> treatObjective)
    : m_stages(std::move(stages)), m_integratorMetaData(std::move(integratorMetaData)),
      m_treatObjective(std::move(treatObjective))
{
  // This test comes first because the next check already reads the stage count and the mappings
  // through the pointer.
  if (!m_integratorMetaData) {
    throw std::invalid_argument("Multi-stage optimizer metadata: no integrator metadata");
  }
  const std::size_t n = m_stages.size();
  // A chain of n stages needs a mapping between each pair of neighbours, n - 1 in all; more are
  // accepted. The test n > 0 keeps the unsigned n - 1 from wrapping round for an empty chain.
  if (m_integratorMetaData->getNumStages() != n || m_treatObjective.size() != n ||
      (n > 0 && m_integratorMetaData->getMappings().size() < n - 1)) {
    throw std::invalid_argument("Multi-stage optimizer metadata: " + std::to_string(n) + " stages, " +
                                std::to_string(m_integratorMetaData->getNumStages()) +
                                " integrator stages, " + std::to_string(m_integratorMetaData->getMappings().size()) +
                                " mappings and " + std::to_string(m_treatObjective.size()) +
                                " objective flags do not fit together");
  }
  for (std::size_t k = 0; k < n; ++k) {
    // assembleNonLinJacobian dereferences this structure of each stage without a test of its own.
    // The linear and the constant-parameter structures may be null, since their assembly tests for
    // that.
    if (!m_stages[k] || !m_stages[k]->getOptProbDim().nonLinJacDecVarStructure) {
      throw std::invalid_argument("Multi-stage optimizer metadata: stage " + std::to_string(k) +
                                  " is missing or its dimensions are not calculated");
    }
  }
  // offsetOf with k equal to the number of stages runs over the whole chain and so gives the
  // total: stages with 3 and 2 decision variables give 5.
  m_optProbDim.numDecVars = offsetOf(&OptimizerProblemDimensions::numDecVars, static_cast<unsigned>(n));
  m_optProbDim.numConstParams = offsetOf(&OptimizerProblemDimensions::numConstParams, static_cast<unsigned>(n));
  m_optProbDim.numLinConstraints = offsetOf(&OptimizerProblemDimensions::numLinConstraints, static_cast<unsigned>(n));
  m_optProbDim.numNonLinConstraints =
      offsetOf(&OptimizerProblemDimensions::numNonLinConstraints, static_cast<unsigned>(n));
  m_optProbDim.objectiveEsoIndex = 0;
  // The assemblers size their matrices by the totals set above, so they have to run after them. No
  // linear structure exists yet, which makes assembleLinJacobian build it from the stages.
  assembleNonLinJacobian();
  assembleLinJacobian();
  assembleConstParamStructure();
  m_hasTotalTimeConstraint = false;
}

// OptimizerMetaData is a virtual base, so a class derived from this one must initialise it in its
// own copy constructor; the initialiser here is then ignored. The thread pool is not taken over,
// and the copy makes its own when it first needs one.
OptimizerMultiStageMetaData::OptimizerMultiStageMetaData(OptimizerMultiStageMetaData const& other)
    : OptimizerMetaData(other), m_stages(other.m_stages),
      m_integratorMetaData(other.m_integratorMetaData), m_treatObjective(other.m_treatObjective),
      m_linConstraintMultipliers(other.m_linConstraintMultipliers), m_globalConstraints(other.m_globalConstraints),
      m_totalTimeLowerBound(other.m_totalTimeLowerBound), m_totalTimeUpperBound(other.m_totalTimeUpperBound),
      m_fixedDurationSum(other.m_fixedDurationSum), m_hasTotalTimeConstraint(other.m_hasTotalTimeConstraint)
{
  // After the base copy both objects point to the same matrices. The blocks below put new ones in
  // place for the decision-variable and the linear structure. The constant-parameter structure can
  // stay shared because appendGlobalRows replaces the pointer and does not change the matrix
  // behind it.
  OptimizerProblemDimensions const& dim = other.m_optProbDim;
  if (dim.nonLinJacDecVarStructure) {
    SparseAssembly::Triplets entries;
    // The last argument false takes over the pattern without the values, as these are computed
    // anew whenever a Jacobian is filled.
    entries.append(*dim.nonLinJacDecVarStructure, 0, 0, false);
    m_optProbDim.nonLinJacDecVarStructure = SparseAssembly::makeSorted(entries, dim.numNonLinConstraints, dim.numDecVars);
  }
  if (dim.linJacStructure) {
    SparseAssembly::Triplets entries;
    // Here the values are carried along: the linear coefficients are constant and no later step
    // would fill them in again.
    entries.append(*dim.linJacStructure, 0, 0, true);
    m_optProbDim.linJacStructure = SparseAssembly::makeSorted(entries, dim.numLinConstraints, dim.numDecVars);
  }
}

OptimizerMultiStageMetaData::~OptimizerMultiStageMetaData() = default;

// The count is a pointer to a member of the dimensions, so one loop serves all kinds of rows and
// columns. The sum reads the stages and not m_optProbDim, hence it stays free of the global rows
// and of the total-time row.
unsigned OptimizerMultiStageMetaData::offsetOf(Count count, unsigned k) const
{
  unsigned sum = 0;
  for (unsigned s = 0; s < k && s < m_stages.size(); ++s) {
    sum += m_stages[s]->getOptProbDim().*count;
  }
  return sum;
}

bool OptimizerMultiStageMetaData::isCoupled(unsigned k) const
{
  // Mapping k - 1 links stage k - 1 to stage k. Stage 0 has no predecessor, and the test k > 0
  // must stand first so that index -1 is never formed.
  return k > 0 && !m_integratorMetaData->getMappings()[k - 1]->isDecoupled();
}

void OptimizerMultiStageMetaData::getDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const
{
  // With stages of 3 and 2 decision variables, stage 0 fills positions 0 to 2 and stage 1
  // positions 3 and 4. The other decision-variable methods below cut their vectors in the same
  // way.
  forEachSlice(&OptimizerProblemDimensions::numDecVars, [&](auto& stage, unsigned offset, unsigned n) {
    // The windows are named variables because the stage's method takes non-const references, to
    // which a temporary cannot bind.
    auto l = window(lower, offset, n), u = window(upper, offset, n);
    stage.getDecVarBounds(l, u);
  });
}

void OptimizerMultiStageMetaData::getScaledDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const
{
  forEachSlice(&OptimizerProblemDimensions::numDecVars, [&](auto& stage, unsigned offset, unsigned n) {
    auto l = window(lower, offset, n), u = window(upper, offset, n);
    stage.getScaledDecVarBounds(l, u);
  });
}

void OptimizerMultiStageMetaData::getDecVarValues(utils::Array<double>& values) const
{
  forEachSlice(&OptimizerProblemDimensions::numDecVars, [&](auto& stage, unsigned offset, unsigned n) {
    auto v = window(values, offset, n);
    stage.getDecVarValues(v);
  });
}

void OptimizerMultiStageMetaData::getScaledDecVarValues(utils::Array<double>& values) const
{
  forEachSlice(&OptimizerProblemDimensions::numDecVars, [&](auto& stage, unsigned offset, unsigned n) {
    auto v = window(values, offset, n);
    stage.getScaledDecVarValues(v);
  });
}

void OptimizerMultiStageMetaData::setDecVarValues(utils::Array<const double> const& values)
{
  forEachSlice(&OptimizerProblemDimensions::numDecVars, [&](auto& stage, unsigned offset, unsigned n) {
    stage.setDecVarValues(utils::Array<const double>(n, values.data + offset));
  });
}

void OptimizerMultiStageMetaData::setUnscaledDecVarValues(utils::Array<const double> const& values)
{
  forEachSlice(&OptimizerProblemDimensions::numDecVars, [&](auto& stage, unsigned offset, unsigned n) {
    stage.setUnscaledDecVarValues(utils::Array<const double>(n, values.data + offset));
  });
}

void OptimizerMultiStageMetaData::setDecVarLagrangeMultipliers(utils::Array<double> const& multipliers)
{
  forEachSlice(&OptimizerProblemDimensions::numDecVars, [&](auto& stage, unsigned offset, unsigned n) {
    stage.setDecVarLagrangeMultipliers(utils::Array<double>(n, multipliers.data + offset));
  });
}

void OptimizerMultiStageMetaData::getNonLinConstraintBounds(utils::Array<double>& lower,
                                                            utils::Array<double>& upper) const
{
  // forEachSlice returns the sum of the stages' rows, which is the first global row.
  // m_optProbDim.numNonLinConstraints would be wrong as a start, since it already counts the
  // global rows.
  const unsigned end = forEachSlice(&OptimizerProblemDimensions::numNonLinConstraints,
                                    [&](auto& stage, unsigned offset, unsigned n) {
                                      auto l = window(lower, offset, n), u = window(upper, offset, n);
                                      stage.getNonLinConstraintBounds(l, u);
                                    });
  globalBounds(m_globalConstraints, end, lower, upper, false);
}

void OptimizerMultiStageMetaData::getScaledNonLinConstraintBounds(utils::Array<double>& lower,
                                                                  utils::Array<double>& upper) const
{
  const unsigned end = forEachSlice(&OptimizerProblemDimensions::numNonLinConstraints,
                                    [&](auto& stage, unsigned offset, unsigned n) {
                                      auto l = window(lower, offset, n), u = window(upper, offset, n);
                                      stage.getScaledNonLinConstraintBounds(l, u);
                                    });
  globalBounds(m_globalConstraints, end, lower, upper, true);
}

void OptimizerMultiStageMetaData::getNonLinConstraintValues(utils::Array<double>& values) const
{
  const unsigned end = forEachSlice(&OptimizerProblemDimensions::numNonLinConstraints,
                                    [&](auto& stage, unsigned offset, unsigned n) {
                                      auto v = window(values, offset, n);
                                      stage.getNonLinConstraintValues(v);
                                    });
  for (std::size_t i = 0; i < m_globalConstraints.size(); ++i) {
    // A global constraint ties stages together, so it gets the whole stage list and not a slice.
    // The order of the rows is that of m_globalConstraints, the same as for bounds and
    // multipliers.
    values.data[end + i] = m_globalConstraints[i]->evaluateConstraint(m_stages);
  }
}

void OptimizerMultiStageMetaData::getScaledNonLinConstraintValues(utils::Array<double>& values) const
{
  const unsigned end = forEachSlice(&OptimizerProblemDimensions::numNonLinConstraints,
                                    [&](auto& stage, unsigned offset, unsigned n) {
                                      auto v = window(values, offset, n);
                                      stage.getScaledNonLinConstraintValues(v);
                                    });
  for (std::size_t i = 0; i < m_globalConstraints.size(); ++i) {
    // The value goes through the same scaling as the bounds in globalBounds, so the two remain
    // comparable.
    values.data[end + i] =
        ScalingUtils::getScaling(*m_globalConstraints[i]).scale(m_globalConstraints[i]->evaluateConstraint(m_stages));
  }
}

void OptimizerMultiStageMetaData::getLagrangeMultipliers(utils::Array<double>& nonLinear,
                                                         utils::Array<double>& linear) const
{
  // Two offsets run side by side because a stage has different numbers of nonlinear and linear
  // rows. With 2 and 3 nonlinear and 1 and 0 linear rows, the global multipliers start at
  // nonLinear[5] and the total-time multiplier sits at linear[1].
  unsigned a = 0, b = 0;
  for (auto const& stage : m_stages) {
    OptimizerProblemDimensions const& dim = stage->getOptProbDim();
    auto nl = window(nonLinear, a, dim.numNonLinConstraints);
    auto l = window(linear, b, dim.numLinConstraints);
    stage->getLagrangeMultipliers(nl, l);
    a += dim.numNonLinConstraints;
    b += dim.numLinConstraints;
  }
  for (std::size_t i = 0; i < m_globalConstraints.size(); ++i) {
    nonLinear.data[a + i] = m_globalConstraints[i]->getLagrangeMultiplier();
  }
  // This vector holds the multipliers of the rows added by this class alone: it is empty until
  // setTotalTimeConstraint appends an entry.
  for (std::size_t i = 0; i < m_linConstraintMultipliers.size(); ++i) {
    linear.data[b + i] = m_linConstraintMultipliers[i];
  }
}

// The layout mirrors getLagrangeMultipliers, so a vector read there can be handed back here
// unchanged.
void OptimizerMultiStageMetaData::setLagrangeMultipliers(utils::Array<double> const& nonLinear,
                                                         utils::Array<double> const& linear)
{
  unsigned a = 0, b = 0;
  for (auto const& stage : m_stages) {
    OptimizerProblemDimensions const& dim = stage->getOptProbDim();
    stage->setLagrangeMultipliers(utils::Array<double>(dim.numNonLinConstraints, nonLinear.data + a),
                                  utils::Array<double>(dim.numLinConstraints, linear.data + b));
    a += dim.numNonLinConstraints;
    b += dim.numLinConstraints;
  }
  for (std::size_t i = 0; i < m_globalConstraints.size(); ++i) {
    m_globalConstraints[i]->setLagrangeMultiplier(nonLinear.data[a + i]);
  }
  // The global constraints must hold their new multipliers by now, because this call reads them
  // back from the constraints and not from the argument.
  handGlobalMultipliersToStages();
  for (std::size_t i = 0; i < m_linConstraintMultipliers.size(); ++i) {
    m_linConstraintMultipliers[i] = linear.data[b + i];
  }
}

void OptimizerMultiStageMetaData::handGlobalMultipliersToStages()
{
  if (m_globalConstraints.empty()) {
    return;
  }
  auto spanning = std::make_shared<std::map<unsigned, double>>();
  // The keys are positions in the stages' records, not rows of the NLP. They have to equal the
  // positions used in setGlobalConstraints, and both places take them from
  // firstGlobalConstraintPosition.
  const unsigned firstPosition = firstGlobalConstraintPosition();
  for (std::size_t i = 0; i < m_globalConstraints.size(); ++i) {
    // A continuity constraint is the next stage's initial value minus the value its stage
    // records at its end: that entry enters the Lagrangian with the negated multiplier.
    (*spanning)[firstPosition + static_cast<unsigned>(i)] = -m_globalConstraints[i]->getLagrangeMultiplier();
  }
  // Every stage gets the list (one list for all, not a copy each); only the stage a constraint
  // is registered with has its entry.
  std::shared_ptr<const std::map<unsigned, double>> shared = std::move(spanning);
  for (auto const& stage : m_stages) {
    stage->setSpanningConstraintMultipliers(shared);
  }
}

unsigned OptimizerMultiStageMetaData::firstGlobalConstraintPosition() const
{
  // Each stage records its constraints at positions 0 .. n-1 and its objective at n; the global
  // constraints follow all of them.
  unsigned base = 0;
  // The objective's position is counted for each stage, whether or not its objective is treated.
  // Two stages with 2 and 3 constraints give 3 + 4 = 7, so the global constraints are registered
  // at 7, 8 and so on, while their NLP rows start at 5.
  for (auto const& stage : m_stages) {
    base += stage->getOptProbDim().numNonLinConstraints + 1;
  }
  return base;
}

void OptimizerMultiStageMetaData::setObjectiveLagrangeMultiplier(double multiplier)
{
  for (std::size_t k = 0; k < m_stages.size(); ++k) {
    // The zero is written explicitly, so a stage whose objective does not count cannot keep a
    // multiplier from an earlier call.
    m_stages[k]->setObjectiveLagrangeMultiplier(m_treatObjective[k] ? multiplier : 0.0);
  }
}

void OptimizerMultiStageMetaData::setScaledLagrangeMultipliers(utils::Array<double> const& nonLinear,
                                                               utils::Array<double> const& linear)
{
  utils::Array<double> unscaled(nonLinear.size, 0.0);
  // A scaled row is the model row divided by its range, so the multiplier must be divided by that
  // range to leave the product unchanged: 5 for a row of range 10 becomes 0.5. The linear
  // multipliers are passed on as they are.
  ScalingUtils::divideByRanges(nonLinear, rowScalings(), unscaled);
  setLagrangeMultipliers(unscaled, linear);
}

// The scaled objective is the sum of the stages' scaled objectives: each stage divides by its own range.
void OptimizerMultiStageMetaData::setScaledObjectiveLagrangeMultiplier(double multiplier)
{
  for (std::size_t k = 0; k < m_stages.size(); ++k) {
    m_stages[k]->setScaledObjectiveLagrangeMultiplier(m_treatObjective[k] ? multiplier : 0.0);
  }
}

void OptimizerMultiStageMetaData::getDecVarScaleFactors(utils::Array<double>& factors) const
{
  ScalingUtils::ranges(decisionVariableScalings(), factors);
}

void OptimizerMultiStageMetaData::getDecVarIndicesOfPreviousStages(std::vector<unsigned>& indices,
                                                                   unsigned stageCount) const
{
  indicesOfPreviousStages(m_stages, &OptimizerSingleStageMetaData::getDecisionVariableIndices, indices, stageCount);
}

void OptimizerMultiStageMetaData::getConstParamIndicesOfPreviousStages(std::vector<unsigned>& indices,
                                                                       unsigned stageCount) const
{
  indicesOfPreviousStages(m_stages, &OptimizerSingleStageMetaData::getConstantParameterIndices, indices, stageCount);
}

std::vector<RuvoOutput::StageOutput> OptimizerMultiStageMetaData::getOutput()
{
  std::vector<RuvoOutput::StageOutput> out = m_integratorMetaData->getOutput();
  if (out.empty()) {
    return out;
  }
  // Fewer stages when the last integration failed before the last stage.
  if (out.size() > m_stages.size()) {
    throw std::logic_error("Multi-stage optimizer metadata: the integrator metadata reports " +
                           std::to_string(out.size()) + " stages, the optimizer metadata has " +
                           std::to_string(m_stages.size()));
  }
  // Records and stages are matched by position. Just the optimizer part is replaced; the rest of
  // the record remains what the integrator metadata reported.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].optimizer = m_stages[i]->getOutput().front().optimizer;
  }
  return out;
}
