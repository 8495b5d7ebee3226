// Jacobian structures and values of the multi-stage NLP, the global constraints and the linear
// constraints with the total-time row.
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "foundation/CSparse.hpp"
#include "foundation/Logger.hpp"
#include "foundation/WorkerPool.hpp"
#include "optimizer_metadata/OptimizerMultiStageMetaData.hpp"
#include "optimizer_metadata/SparseAssembly.hpp"

namespace
{
void zeroValues(CsTripletMatrix& matrix)
{
  // In CSparse, nz is the number of entries of a triplet matrix and x may be null when a matrix
  // has a pattern but no values. Row and column indices stay untouched, so the structure survives.
  cs_sparse* A = matrix.get_matrix_ptr();
  if (A != nullptr && A->x != nullptr) {
    std::fill(A->x, A->x + A->nz, 0.0);
  }
}

using Structure = std::shared_ptr<CsTripletMatrix> OptimizerProblemDimensions::*;
} // namespace

// The structure is built from the stages alone, so this has to run before the global rows are
// appended. Example: stages with 2 and 3 rows and 4 and 2 columns put their blocks at (0, 0) and
// (2, 4), and a coupled stage 1 adds a dense block of 3 by 4 entries at (2, 0).
void OptimizerMultiStageMetaData::assembleNonLinJacobian()
{
  SparseAssembly::Triplets entries;
  const auto n = static_cast<unsigned>(m_stages.size());
  for (unsigned k = 0; k < n; ++k) {
    entries.append(*m_stages[k]->getOptProbDim().nonLinJacDecVarStructure,
                   static_cast<int>(offsetOf(&OptimizerProblemDimensions::numNonLinConstraints, k)),
                   static_cast<int>(offsetOf(&OptimizerProblemDimensions::numDecVars, k)), false);
  }
  for (unsigned k = 1; k < n; ++k) {
    if (isCoupled(k)) {
      // The block starts at column 0 and ends where the stage's own columns begin. It spans all
      // earlier stages, even those in front of a decoupled mapping further back in the chain.
      entries.appendDense(static_cast<int>(offsetOf(&OptimizerProblemDimensions::numNonLinConstraints, k)),
                          static_cast<int>(m_stages[k]->getOptProbDim().numNonLinConstraints), 0,
                          static_cast<int>(offsetOf(&OptimizerProblemDimensions::numDecVars, k)));
    }
  }
  m_optProbDim.nonLinJacDecVarStructure =
      SparseAssembly::makeSorted(entries, m_optProbDim.numNonLinConstraints, m_optProbDim.numDecVars);
}

void OptimizerMultiStageMetaData::assembleConstParamStructure()
{
  // The stage blocks at the earlier stages' constant parameters, and a dense coupling block over
  // them for a coupled stage, as for the decision variables.
  SparseAssembly::Triplets entries;
  const auto n = static_cast<unsigned>(m_stages.size());
  for (unsigned k = 0; k < n; ++k) {
    OptimizerProblemDimensions const& dim = m_stages[k]->getOptProbDim();
    const int row = static_cast<int>(offsetOf(&OptimizerProblemDimensions::numNonLinConstraints, k));
    const int col = static_cast<int>(offsetOf(&OptimizerProblemDimensions::numConstParams, k));
    // A stage may come without this structure, as the constructor insists on the decision-variable
    // one alone. Its rows still count in the offsets of the stages after it.
    if (dim.nonLinJacConstParStructure) {
      entries.append(*dim.nonLinJacConstParStructure, row, col, false);
    }
    if (isCoupled(k)) {
      entries.appendDense(row, static_cast<int>(dim.numNonLinConstraints), 0, col);
    }
  }
  m_optProbDim.nonLinJacConstParStructure =
      SparseAssembly::makeSorted(entries, m_optProbDim.numNonLinConstraints, m_optProbDim.numConstParams);
}

// The method has two phases. The first call, from the constructor, joins the stages' linear
// blocks. The call from setTotalTimeConstraint finds that structure in place and adds the
// total-time row to it.
void OptimizerMultiStageMetaData::assembleLinJacobian()
{
  if (!m_optProbDim.linJacStructure) {
    SparseAssembly::Triplets entries;
    unsigned row = 0, col = 0;
    for (auto const& stage : m_stages) {
      OptimizerProblemDimensions const& dim = stage->getOptProbDim();
      // A stage without a linear structure adds no entries, but both offsets still move on below,
      // so the blocks of later stages keep their rows and columns.
      if (dim.linJacStructure) {
        entries.append(*dim.linJacStructure, static_cast<int>(row), static_cast<int>(col), true);
      }
      row += dim.numLinConstraints;
      col += dim.numDecVars;
    }
    m_optProbDim.linJacStructure =
        SparseAssembly::makeSorted(entries, m_optProbDim.numLinConstraints, m_optProbDim.numDecVars);
    return;
  }
  if (!m_hasTotalTimeConstraint) {
    return;
  }
  // The total-time row: 1.0 in every column of a stage's free durations.
  SparseAssembly::Triplets entries;
  entries.append(*m_optProbDim.linJacStructure, 0, 0, true);
  // The number of entries is fixed before the loop because add lengthens the list that is being
  // read.
  const std::size_t n = entries.size();
  for (std::size_t j = 0; j < n; ++j) {
    // The columns come from the entries already in the linear Jacobian: entries in columns 3 and 7
    // give the new row a 1.0 in columns 3 and 7. The row is the last one, which requires that
    // numLinConstraints already counts it.
    entries.add(static_cast<int>(m_optProbDim.numLinConstraints) - 1, entries.cols[j], 1.0);
  }
  m_optProbDim.linJacStructure =
      SparseAssembly::makeSorted(entries, m_optProbDim.numLinConstraints, m_optProbDim.numDecVars);
}

// Registration with the stages comes first, then the multipliers, then the new rows in both
// Jacobian structures. The row count changes between the last two steps, and the lines below
// depend on that order.
void OptimizerMultiStageMetaData::setGlobalConstraints(GlobalConstraints const& constraints)
{
  if (constraints.empty()) {
    return;
  }
  // A second list would start again at the same registration positions, because these follow from
  // the stages' counts and not from the global constraints already present.
  if (!m_globalConstraints.empty()) {
    throw std::logic_error("Multi-stage optimizer metadata: the global constraints are already set");
  }
  m_globalConstraints = constraints;
  const unsigned base = firstGlobalConstraintPosition();
  for (std::size_t i = 0; i < m_globalConstraints.size(); ++i) {
    m_globalConstraints[i]->setIntegratorMetaData(m_integratorMetaData);
    m_globalConstraints[i]->addConstraint(m_stages, base + static_cast<unsigned>(i));
  }
  // The multipliers the constraints come with (those of an earlier run) weight the stages' records
  // as the optimizer's would.
  handGlobalMultipliersToStages();
  // The old count is the index of the first new row, so it has to be read before the count is
  // raised. The raised count must in turn be in place before the two updates, which size their
  // matrices by it.
  const int firstRow = static_cast<int>(m_optProbDim.numNonLinConstraints);
  m_optProbDim.numNonLinConstraints += static_cast<unsigned>(m_globalConstraints.size());
  updateNonLinJacobianDecVarForNewGlobalConstraints(constraints, firstRow);
  updateNonLinJacobianConstParamForNewGlobalConstraints(constraints, firstRow);
}

void OptimizerMultiStageMetaData::updateNonLinJacobianDecVarForNewGlobalConstraints(GlobalConstraints const& constraints,
                                                                                    int firstRow)
{
  appendGlobalRows(constraints, firstRow, true);
}

void OptimizerMultiStageMetaData::updateNonLinJacobianConstParamForNewGlobalConstraints(
    GlobalConstraints const& constraints, int firstRow)
{
  appendGlobalRows(constraints, firstRow, false);
}

void OptimizerMultiStageMetaData::appendGlobalRows(GlobalConstraints const& constraints, int firstRow,
                                                   bool decisionVariables)
{
  // The pointer to member selects the structure to extend, so that decision-variable and
  // constant-parameter columns share one routine.
  const Structure structure = decisionVariables ? &OptimizerProblemDimensions::nonLinJacDecVarStructure
                                                : &OptimizerProblemDimensions::nonLinJacConstParStructure;
  const unsigned columns = decisionVariables ? m_optProbDim.numDecVars : m_optProbDim.numConstParams;
  SparseAssembly::Triplets entries;
  if (m_optProbDim.*structure) {
    entries.append(*(m_optProbDim.*structure), 0, 0, false);
  }
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const std::vector<int> cols = decisionVariables ? constraints[i]->getJacobianDecVarColIndices(m_stages)
                                                    : constraints[i]->getJacobianConstParamColIndices(m_stages);
    for (int c : cols) {
      // With firstRow 5, constraint 1 and columns 2 and 6, the entries (6, 2) and (6, 6) are
      // added. Values are not known yet; fillJacobian supplies them.
      entries.add(firstRow + static_cast<int>(i), c);
    }
  }
  // A new matrix replaces the old one, so a holder of the previous pointer keeps the structure
  // without the global rows.
  m_optProbDim.*structure = SparseAssembly::makeSorted(entries, m_optProbDim.numNonLinConstraints, columns);
}

void OptimizerMultiStageMetaData::collectStageBlock(CsTripletMatrix& jacobian, unsigned k,
                                                    std::vector<unsigned> const& indices, unsigned columnOffset) const
{
  OptimizerSingleStageMetaData const& stage = *m_stages[k];
  const IntegratorMetaData::IntOptData& records = stage.getIntegrationOptDataView();
  // Without records there is nothing to write, and the block keeps the zeros that fillJacobian has
  // set.
  if (records.empty()) {
    return;
  }
  // The indices are in the stage's own numbering here, since the stage's own records are read. The
  // two offsets move the block to the stage's place in the whole Jacobian.
  OptimizerSingleStageMetaData::writeNonLinConstGradients(
      jacobian, indices, records.front(), stage.getOptProbDim().numNonLinConstraints,
      offsetOf(&OptimizerProblemDimensions::numNonLinConstraints, k), columnOffset);
}

void OptimizerMultiStageMetaData::collectSingleStageGradients(std::shared_ptr<CsTripletMatrix> jacobian,
                                                              unsigned stageIndex, std::vector<unsigned>& indices) const
{
  collectStageBlock(*jacobian, stageIndex, indices, offsetOf(&OptimizerProblemDimensions::numDecVars, stageIndex));
}

void OptimizerMultiStageMetaData::collectMultiStageGradients(std::shared_ptr<CsTripletMatrix> jacobian,
                                                             unsigned stageIndex, std::vector<unsigned>& indices) const
{
  // For stage 0 or a decoupled mapping the method returns before it looks at the multi-stage
  // records.
  if (!isCoupled(stageIndex)) {
    return;
  }
  const IntegratorMetaData::IntOptData& records = m_integratorMetaData->getIntOptDataView();
  OptimizerSingleStageMetaData const& stage = *m_stages[stageIndex];
  // These records use the numbering across stages, so the indices must be in that numbering too.
  // The column offset is 0 because the list begins with stage 0, whose first parameter is column
  // 0. A missing record for the stage makes at() throw.
  OptimizerSingleStageMetaData::writeNonLinConstGradients(
      *jacobian, indices, records.at(stageIndex), stage.getOptProbDim().numNonLinConstraints,
      offsetOf(&OptimizerProblemDimensions::numNonLinConstraints, stageIndex), 0);
}

void OptimizerMultiStageMetaData::fillJacobian(std::shared_ptr<CsTripletMatrix> const& jacobian,
                                               bool decisionVariables) const
{
  // Blocks that are skipped below, for want of records or because a mapping is decoupled, would
  // otherwise show the values of the previous evaluation.
  zeroValues(*jacobian);
  const auto n = static_cast<unsigned>(m_stages.size());
  // The indices of the stages before k in the numbering across stages (the lists of
  // getDecVarIndicesOfPreviousStages and getConstParamIndicesOfPreviousStages), grown by one stage
  // per step instead of made anew for each stage.
  std::vector<unsigned> previous;
  unsigned offset = 0;
  std::vector<unsigned> indices;
  for (unsigned k = 0; k < n; ++k) {
    // This call has to come before the list grows by stage k: the coupling block covers the
    // parameters of the stages before k, and those of stage k belong to its own block.
    collectMultiStageGradients(jacobian, k, previous);
    if (decisionVariables) {
      m_stages[k]->getDecisionVariableIndices(indices);
    } else {
      m_stages[k]->getConstantParameterIndices(indices);
    }
    for (unsigned p : indices) {
      previous.push_back(offset + p);
    }
    OptimizerProblemDimensions const& dim = m_stages[k]->getOptProbDim();
    offset += dim.numDecVars + dim.numConstParams;
    if (decisionVariables) {
      collectSingleStageGradients(jacobian, k, indices);
    } else {
      collectStageBlock(*jacobian, k, indices, offsetOf(&OptimizerProblemDimensions::numConstParams, k));
    }
  }
  // The global rows are the last ones, so this gives the same row that setGlobalConstraints passed
  // on as firstRow.
  const unsigned firstGlobalRow = m_optProbDim.numNonLinConstraints - static_cast<unsigned>(m_globalConstraints.size());
  // The column lookup is made after the loop, when the list covers all stages, since a global
  // constraint can depend on parameters of more than one. All threads read this one object.
  const GlobalConstraint::Columns columns(previous);
  // Blocks of consecutive rows, a few per thread and none smaller than minimumBlock rows (fewer
  // rows are not worth waking the threads for); each row reads records only and writes its own
  // entries. A failing row throws as it would one row after the other: the first in row order.
  constexpr std::size_t minimumBlock = 16;
  const std::size_t rows = m_globalConstraints.size();
  const auto writeRows = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      m_globalConstraints[i]->evaluateConstraintSens(m_stages, *jacobian, columns,
                                                     firstGlobalRow + static_cast<unsigned>(i));
    }
  };
  // Below 32 rows no two blocks of 16 can be formed, so a pool would have nothing to share out.
  if (rows < 2 * minimumBlock) {
    // One block: on the caller's thread, without a pool.
    writeRows(0, rows);
    return;
  }
  WorkerPool& pool = rowPool(rows / minimumBlock);
  const std::size_t threads = pool.threads();
  // 100 rows on 4 threads give min(6, 16) = 6 blocks; 1000 rows give min(62, 16) = 16. Having more
  // blocks than threads evens out rows of unequal cost.
  const std::size_t blocks = threads == 1 ? 1 : std::max<std::size_t>(1, std::min(rows / minimumBlock, 4 * threads));
  // Each block has a slot of its own, so the threads can store their errors without a lock.
  std::vector<std::exception_ptr> errors(blocks);
  pool.run(blocks, [&](std::size_t b) {
    try {
      // The end of one block is computed like the start of the next, so no row is left out or
      // written twice. For 100 rows in 6 blocks the limits are 0, 16, 33, 50, 66, 83 and 100.
      writeRows(rows * b / blocks, rows * (b + 1) / blocks);
    } catch (...) {
      // The exception is kept here and thrown again on the caller's thread once the batch is over.
      // The other blocks are not stopped by it.
      errors[b] = std::current_exception();
    }
  });
  // A block stops at its first failing row and the blocks are searched in row order, so the error
  // found first belongs to the lowest failing row, whichever thread finished first.
  for (std::exception_ptr const& error : errors) {
    if (error) {
      std::rethrow_exception(error);
    }
  }
}

WorkerPool& OptimizerMultiStageMetaData::rowPool(std::size_t blocks) const
{
  // The pool is made once and kept for later Jacobians, so the block count of the first call
  // settles its size.
  if (!m_rowPool) {
    m_rowPool = std::make_unique<WorkerPool>(poolThreads(blocks, configuredThreads()));
    // As this stands inside the creation branch, a shortfall of threads is reported once and not
    // at every Jacobian.
    if (!m_rowPool->shortfall().empty() && m_logger) {
      m_logger->sendMessage(0, OutputChannel::WARNING,
                            "Warning: the rows of the global constraints: " + m_rowPool->shortfall() + ".\n");
    }
  }
  return *m_rowPool;
}

void OptimizerMultiStageMetaData::getNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix>& jacobian) const
{
  fillJacobian(jacobian, true);
}

void OptimizerMultiStageMetaData::getScaledNonLinConstraintDerivativesDecVar(
    std::shared_ptr<CsTripletMatrix>& jacobian) const
{
  fillJacobian(jacobian, true);
  // Scaling comes last because the blocks and the global rows are filled in model units. The two
  // lists must follow the order of the rows and columns of the whole NLP, with the global
  // constraints at the end.
  ScalingUtils::scaleJacobian(jacobian, rowScalings(), decisionVariableScalings());
}

void OptimizerMultiStageMetaData::getNonLinConstraintDerivativesConstParam(
    std::shared_ptr<CsTripletMatrix>& jacobian) const
{
  fillJacobian(jacobian, false);
}

std::vector<ScalingUtils::Scaling> OptimizerMultiStageMetaData::rowScalings() const
{
  std::vector<ScalingUtils::Scaling> rows;
  for (auto const& stage : m_stages) {
    std::vector<ScalingUtils::Scaling> own = stage->getConstraintScalings();
    // The list is cut or filled up with default scalings to the stage's row count. If a stage with
    // 3 rows returned 2 scalings, every later row would otherwise take the scaling of its
    // neighbour.
    own.resize(stage->getOptProbDim().numNonLinConstraints);
    rows.insert(rows.end(), own.begin(), own.end());
  }
  for (auto const& g : m_globalConstraints) {
    rows.push_back(ScalingUtils::getScaling(*g));
  }
  return rows;
}

std::vector<ScalingUtils::Scaling> OptimizerMultiStageMetaData::decisionVariableScalings() const
{
  std::vector<ScalingUtils::Scaling> columns;
  for (auto const& stage : m_stages) {
    std::vector<ScalingUtils::Scaling> own = stage->getDecisionVariableScalings();
    // As in rowScalings, each stage contributes exactly its number of columns, so that position i
    // in the result stays NLP column i.
    own.resize(stage->getOptProbDim().numDecVars);
    columns.insert(columns.end(), own.begin(), own.end());
  }
  return columns;
}

void OptimizerMultiStageMetaData::setTotalTimeConstraint(double lowerBound, double upperBound, double fixedDurationSum)
{
  if (m_hasTotalTimeConstraint) {
    throw std::logic_error("Multi-stage optimizer metadata: the total-time constraint is already set");
  }
  m_hasTotalTimeConstraint = true;
  m_totalTimeLowerBound = lowerBound;
  m_totalTimeUpperBound = upperBound;
  m_fixedDurationSum = fixedDurationSum;
  // The count must be raised and the flag set before assembleLinJacobian runs: it returns early
  // without the flag and writes the new row at the last index.
  m_optProbDim.numLinConstraints += 1;
  // The entry makes getLagrangeMultipliers and setLagrangeMultipliers include the additional
  // linear row. It reads 0 until a multiplier is set.
  m_linConstraintMultipliers.push_back(0.0);
  assembleLinJacobian();
}

void OptimizerMultiStageMetaData::getLinConstraintValues(utils::Array<double>& values) const
{
  const unsigned end = forEachSlice(&OptimizerProblemDimensions::numLinConstraints,
                                    [&](auto& stage, unsigned offset, unsigned n) {
                                      utils::WrappingArray<double> v(n, values.data + offset);
                                      stage.getLinConstraintValues(v);
                                    });
  if (m_hasTotalTimeConstraint) {
    // The fixed durations are no variables of the NLP, so they are taken off the sum. With a fixed
    // stage of 10 and free ones of 20 and 30, the row has the value 60 - 10 = 50.
    values.data[end] = m_integratorMetaData->getMsDurationVal() - m_fixedDurationSum;
  }
}

void OptimizerMultiStageMetaData::getLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const
{
  const unsigned end = forEachSlice(&OptimizerProblemDimensions::numLinConstraints,
                                    [&](auto& stage, unsigned offset, unsigned n) {
                                      utils::WrappingArray<double> l(n, lower.data + offset), u(n, upper.data + offset);
                                      stage.getLinConstraintBounds(l, u);
                                    });
  if (m_hasTotalTimeConstraint) {
    // The bounds are shifted by the same amount as the value: limits of 40 and 80 on the total
    // with 10 fixed become 30 and 70.
    lower.data[end] = m_totalTimeLowerBound - m_fixedDurationSum;
    upper.data[end] = m_totalTimeUpperBound - m_fixedDurationSum;
  }
}

void OptimizerMultiStageMetaData::getLinConstraintDerivatives(std::shared_ptr<CsTripletMatrix>& jacobian)
{
  SparseAssembly::Triplets entries;
  // The coefficients are copied along with the pattern, so the caller receives a finished matrix
  // and may change it without touching the stored one.
  entries.append(*m_optProbDim.linJacStructure, 0, 0, true);
  jacobian = SparseAssembly::makeSorted(entries, m_optProbDim.numLinConstraints, m_optProbDim.numDecVars);
}
