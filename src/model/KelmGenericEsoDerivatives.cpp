// Derivative operations of KelmGenericEso: Jacobian values from compressed tangent evaluations,
// Jacobian-vector products, forward and second-order evaluations.
#include "model/KelmGenericEso.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

template <typename T>
T* ptr(utils::Array<T>& a)
{
  return a.data;
}

// Bit for bit: a NaN matches itself, -0 and +0 differ. Plain loops: the lists are short and a
// miss shows at their first elements as a rule.
template <typename T>
bool sameBits(const T* a, const T* b, std::size_t n)
{
  for (std::size_t k = 0; k < n; ++k) {
    if (std::memcmp(a + k, b + k, sizeof(T)) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Compares the current states, parameters, state derivatives, condition flags and locks with the
// stored copy. The offsets follow the order in which keepLastJacobianInputs packs them (x, p, der
// x in one buffer, conditions before locks in the other), so a change to one method has to be made
// in the other too.
bool KelmGenericEso::atLastJacobianInputs() const
{
  const LastJacobian& last = m_lastJacobian;
  // Tested before the buffers are read, since keepLastJacobianInputs is what gives them their size
  // and content.
  if (!last.valid) {
    return false;
  }
  const std::size_t nx = static_cast<std::size_t>(m_numStates);
  const std::size_t np = static_cast<std::size_t>(m_numPars);
  const std::size_t nc = static_cast<std::size_t>(m_numCond);
  const double* in = last.inputs.data();
  return sameBits(in, m_x.data, nx) && sameBits(in + nx, m_p.data, np) && sameBits(in + nx + np, m_derX.data, nx) &&
         sameBits(last.flags.data(), m_conditions.data, nc) && sameBits(last.flags.data() + nc, m_locks.data, nc);
}

void KelmGenericEso::keepLastJacobianInputs()
{
  LastJacobian& last = m_lastJacobian;
  const std::size_t nx = static_cast<std::size_t>(m_numStates);
  const std::size_t np = static_cast<std::size_t>(m_numPars);
  const std::size_t nc = static_cast<std::size_t>(m_numCond);
  last.inputs.resize(2 * nx + np);
  last.flags.resize(2 * nc);
  // The innermost copy runs first and returns the end of what it wrote, which is where the next
  // one starts. With 2 states and 1 parameter, x lands at 0 and 1, p at 2 and the state
  // derivatives at 3 and 4.
  std::copy_n(m_derX.data, nx, std::copy_n(m_p.data, np, std::copy_n(m_x.data, nx, last.inputs.data())));
  std::copy_n(m_locks.data, nc, std::copy_n(m_conditions.data, nc, last.flags.data()));
  last.valid = true;
}

// Values of the whole Jacobian by states and parameters, in entry order. Returns 1 on a NaN, in
// which case values has not been written. The count argument is ignored: values needs room for
// jac.getNumEntries() numbers.
int KelmGenericEso::getJacobianValues(int, double* values)
{
  SparseJacobian& jac = *m_fullSparseJacobian;
  const std::vector<int>& denseRows = jac.getDenseRows();
  // At the inputs of the last whole evaluation its compressed values and dense rows are at hand.
  if (!atLastJacobianInputs()) {
    // Dropped before the first buffer is overwritten: a return on NaN halfway leaves mixed
    // contents, which a later call must not take for a finished evaluation.
    m_lastJacobian.valid = false;
    // With a zero tangent for the state derivatives, the residual tangents hold only the state and
    // parameter columns.
    std::fill_n(ptr(m_t1DerX), m_numStates, 0.0);
    for (int c = 0; c < jac.m_numColors; ++c) {
      double* seed = jac.m_seedDirections[c];
      // A seed holds the state directions first and the parameter directions from m_numStates on.
      // One evaluation gives, for each coloured row, the value of its one column of this colour.
      evaluate1stOrdForwDerivatives(m_numStates, seed, m_numStates, ptr(m_t1DerX), m_numPars,
                                    seed + m_numStates, m_numEqns, ptr(m_t1Res));
      for (int r = 0; r < m_numEqns; ++r) {
        const double v = ptr(m_t1Res)[r];
        // A row left out of the colouring takes its values from its own reverse sweep.
        if (std::isnan(v) && m_denseRowOfEquation[static_cast<std::size_t>(r)] < 0) {
          return 1;
        }
        m_fullCompressed[r][c] = v;
      }
    }
    // Dense rows cannot be read from the compressed values, because several of their columns may
    // share a colour and would arrive as a sum.
    for (std::size_t k = 0; k < denseRows.size(); ++k) {
      if (evaluateDenseRow(static_cast<int>(k)) != 0) {
        return 1;
      }
    }
    // evaluate2ndOrderDerivatives turns this flag on. The inputs are stored only here, after every
    // check for NaN has passed.
    if (m_keepsJacobianInputs) {
      keepLastJacobianInputs();
    }
  }
  // This fills the slots of all entries, so it has to come first: the loop below then replaces
  // those of the dense rows with the values from their reverse sweeps.
  jac.getValuesFromBuffer(m_fullCompressed.data(), values, jac.getNumEntries());
  for (std::size_t k = 0; k < denseRows.size(); ++k) {
    const int begin = m_denseRowOffsets[k];
    std::copy(m_denseValues.data() + begin, m_denseValues.data() + m_denseRowOffsets[k + 1],
              values + jac.getRowStart(denseRows[k]));
  }
  return 0;
}

// Gets one whole row of the Jacobian from a single reverse sweep: a seed of 1 on that equation
// makes the adjoints of x and p its derivatives. k counts within the dense rows and is not an
// equation index. Returns 1 if the row has a NaN.
int KelmGenericEso::evaluateDenseRow(int k)
{
  const SparseJacobian& jac = *m_fullSparseJacobian;
  const int row = jac.getDenseRows()[static_cast<std::size_t>(k)];
  m_unitSeed[static_cast<std::size_t>(row)] = 1.0;
  eval_a1_residuals(m_unitSeed.data(), m_a1X.data(), ptr(m_a1DerXScratch), m_a1P.data());
  // The seed vector is shared between calls and must be all zero again, or the next row would be
  // added to this one.
  m_unitSeed[static_cast<std::size_t>(row)] = 0.0;
  const std::vector<int>& cols = m_jacobian.getColIndices();
  double* out = m_denseValues.data() + m_denseRowOffsets[static_cast<std::size_t>(k)];
  const int end = jac.getRowStart(row + 1);
  int status = 0;
  for (int e = jac.getRowStart(row); e < end; ++e) {
    const int c = cols[static_cast<std::size_t>(e)];
    // Columns count states first, then parameters: with 3 states, column 4 reads m_a1P[1].
    const double v = c < m_numStates ? m_a1X[static_cast<std::size_t>(c)]
                                     : m_a1P[static_cast<std::size_t>(c - m_numStates)];
    if (std::isnan(v)) {
      // No early return, so the row is stored in full even with a NaN in it. The overload for
      // listed entries relies on this: it ignores the status and checks just the values it reads.
      status = 1;
    }
    *out++ = v;
  }
  return status;
}

// Jacobian by the state derivatives, again one tangent evaluation per colour, but with the seed on
// der x and zero tangents for x and p. Here a NaN in any equation fails the call, and values is
// then left unwritten.
int KelmGenericEso::getDiffJacobianValues(int, double* values)
{
  SparseJacobian& jac = *m_diffSparseJacobian;
  std::fill_n(ptr(m_t1X), m_numStates, 0.0);
  std::fill_n(ptr(m_t1P), m_numPars, 0.0);
  for (int c = 0; c < jac.m_numColors; ++c) {
    evaluate1stOrdForwDerivatives(m_numStates, ptr(m_t1X), m_numStates, jac.m_seedDirections[c],
                                  m_numPars, ptr(m_t1P), m_numEqns, ptr(m_t1Res));
    for (int r = 0; r < m_numEqns; ++r) {
      const double v = ptr(m_t1Res)[r];
      if (std::isnan(v)) {
        return 1;
      }
      m_diffCompressed[r][c] = v;
    }
  }
  jac.getValuesFromBuffer(m_diffCompressed.data(), values, jac.getNumEntries());
  return 0;
}

// The tangents along the colours marked in m_coloursNeeded into the compressed rows. m_t1DerX is
// zero since construction (the model only reads it). A list shorter than the model (a block's
// entries) evaluates the rows of its entries outside the dense ones only, by the library's block
// tangents.
void KelmGenericEso::evaluateListedColours(int n)
{
  SparseJacobian& jac = *m_fullSparseJacobian;
  // n counts entries, so fewer entries than equations cannot touch every row, and a block
  // evaluation of the touched rows suffices.
  const bool ownRows = n < m_numEqns;
  if (ownRows) {
    // resize leaves existing marks alone. They are all zero between calls because the loop further
    // down resets those it set.
    m_rowListed.resize(static_cast<std::size_t>(std::max(m_numEqns, 1)), 0);
    m_listedRows.clear();
    for (int k = 0; k < n; ++k) {
      const int row = m_entryRows[k];
      char& listed = m_rowListed[static_cast<std::size_t>(row)];
      // The mark keeps a row from being listed twice: entries in rows 4, 4 and 7 give the block 4,
      // 7.
      if (listed == 0 && m_denseRowOfEquation[static_cast<std::size_t>(row)] < 0) {
        listed = 1;
        m_listedRows.push_back(row);
      }
    }
    // Resetting by the list keeps the cost in step with the number of listed rows instead of the
    // size of the model.
    for (const int row : m_listedRows) {
      m_rowListed[static_cast<std::size_t>(row)] = 0;
    }
    m_listedValues.resize(std::max<std::size_t>(m_listedRows.size(), 1));
    m_listedTangents.resize(std::max<std::size_t>(m_listedRows.size(), 1));
  }
  for (int c = 0; c < jac.m_numColors; ++c) {
    if (m_coloursNeeded[static_cast<std::size_t>(c)] == 0) {
      continue;
    }
    double* seed = jac.m_seedDirections[c];
    if (!ownRows) {
      evaluate1stOrdForwDerivatives(m_numStates, seed, m_numStates, ptr(m_t1DerX), m_numPars,
                                    seed + m_numStates, m_numEqns, ptr(m_t1Res));
      for (int r = 0; r < m_numEqns; ++r) {
        // A NaN is stored like any other value here. The caller tests only the entries it was
        // asked for.
        m_fullCompressed[static_cast<std::size_t>(r)][c] = ptr(m_t1Res)[r];
      }
      continue;
    }
    const int numRows = static_cast<int>(m_listedRows.size());
    // A colour is marked only by an entry outside the dense rows, so the block has at least one
    // row when this runs. Rows not listed keep old compressed values, which is why the caller must
    // not read them.
    eval_t1_block_residuals(numRows, m_listedRows.data(), seed, ptr(m_t1DerX), seed + m_numStates,
                            m_listedValues.data(), m_listedTangents.data());
    for (int k = 0; k < numRows; ++k) {
      m_fullCompressed[static_cast<std::size_t>(m_listedRows[static_cast<std::size_t>(k)])][c] =
          m_listedTangents[static_cast<std::size_t>(k)];
    }
  }
}

int KelmGenericEso::getJacobianValues(int n, double* values, const int* entries)
{
  // Only the length is compared, not the content. That is enough, since the values are picked
  // through entries and so come out right for any list of this length.
  if (n == m_numVariableColumnEntries || n == m_numParameterColumnEntries) {
    // As long as one part of the Jacobian: one compressed evaluation of the whole.
    const int numEntries = getNumNonZeroes();
    m_wholeJacobian.resize(static_cast<std::size_t>(std::max(numEntries, 1)));
    if (getJacobianValues(numEntries, m_wholeJacobian.data()) == 0) {
      for (int k = 0; k < n; ++k) {
        values[k] = m_wholeJacobian[entries[k]];
      }
      return 0;
    }
    // A NaN in some entry: the listed ones are evaluated by their colours below, so that a NaN of
    // the other part (a parameter column for the state part) does not fail them.
  }

  // Any other list: one tangent evaluation per colour that the listed entries' columns have, each
  // yielding all entries of its columns, so the cost is bounded by that of the whole Jacobian.
  // They overwrite compressed values and dense rows of the last whole evaluation.
  m_lastJacobian.valid = false;
  SparseJacobian& jac = *m_fullSparseJacobian;
  const std::size_t count = static_cast<std::size_t>(std::max(n, 0));
  m_entryRows.resize(std::max<std::size_t>(count, 1));
  m_entryCols.resize(std::max<std::size_t>(count, 1));
  jac.getSparsityPattern(entries, n, m_entryRows.data(), m_entryCols.data());
  // assign clears the marks of the previous call, which would otherwise cost needless evaluations.
  m_coloursNeeded.assign(static_cast<std::size_t>(std::max(jac.m_numColors, 1)), 0);
  std::fill(m_denseRowsNeeded.begin(), m_denseRowsNeeded.end(), 0);
  int denseRowsListed = 0;
  int denseColumnsListed = 0;
  for (int k = 0; k < n; ++k) {
    const int dense = m_denseRowOfEquation[static_cast<std::size_t>(m_entryRows[k])];
    if (dense >= 0) {
      char& rowListed = m_denseRowsNeeded[static_cast<std::size_t>(dense)];
      // Rows and columns are counted once each: entries at (row A, column 5), (row A, column 7)
      // and (row B, column 5) give 2 rows and 2 columns.
      denseRowsListed += rowListed == 0 ? 1 : 0;
      rowListed = 1;
      char& columnListed = m_columnListed[static_cast<std::size_t>(m_entryCols[k])];
      denseColumnsListed += columnListed == 0 ? 1 : 0;
      columnListed = 1;
    } else {
      m_coloursNeeded[static_cast<std::size_t>(jac.getColumnColour(m_entryCols[k]))] = 1;
    }
  }
  evaluateListedColours(n);
  // Entries of dense rows: one adjoint per dense row listed, or one tangent along each column
  // they lie in, whichever takes fewer evaluations. A NaN shows in the values, read below.
  const std::vector<int>& denseRows = jac.getDenseRows();
  // One adjoint is weighed as kAdjointCost tangents. With no dense entry listed both counts are 0,
  // the test holds and neither kind of evaluation is run.
  const bool byAdjoints = kAdjointCost * denseRowsListed <= denseColumnsListed;
  for (std::size_t d = 0; byAdjoints && d < denseRows.size(); ++d) {
    if (m_denseRowsNeeded[d] != 0) {
      evaluateDenseRow(static_cast<int>(d));
    }
  }
  const std::vector<int>& allCols = m_jacobian.getColIndices();
  if (!byAdjoints) {
    std::fill_n(ptr(m_t1X), m_numStates, 0.0);
    std::fill_n(ptr(m_t1P), m_numPars, 0.0);
  }
  // Runs in the adjoint case as well, because it also resets m_columnListed, which has to be all
  // zero for the next call.
  for (int k = 0; k < n && denseColumnsListed > 0; ++k) {
    const int column = m_entryCols[k];
    char& pending = m_columnListed[static_cast<std::size_t>(column)];
    if (pending == 0) {
      continue;
    }
    // Cleared at the first entry of a column, so further entries in the same column do not repeat
    // its tangent.
    pending = 0;
    if (byAdjoints) {
      continue;
    }
    // A tangent along a single unit vector gives that column without mixing, so it is valid for
    // dense rows too. The 1 is taken back after the evaluation to leave zeros for the next column.
    double& unit = column < m_numStates ? ptr(m_t1X)[column] : ptr(m_t1P)[column - m_numStates];
    unit = 1.0;
    evaluate1stOrdForwDerivatives(m_numStates, ptr(m_t1X), m_numStates, ptr(m_t1DerX), m_numPars,
                                  ptr(m_t1P), m_numEqns, ptr(m_t1Res));
    unit = 0.0;
    for (std::size_t d = 0; d < denseRows.size(); ++d) {
      const int row = denseRows[d];
      const auto first = allCols.begin() + jac.getRowStart(row);
      const auto last = allCols.begin() + jac.getRowStart(row + 1);
      // The binary search needs the column indices ascending within a row. A dense row without an
      // entry in this column is skipped.
      const auto at = std::lower_bound(first, last, column);
      if (at != last && *at == column) {
        m_denseValues[static_cast<std::size_t>(m_denseRowOffsets[d] + (at - first))] = ptr(m_t1Res)[row];
      }
    }
  }
  for (int k = 0; k < n; ++k) {
    const int row = m_entryRows[k];
    const int dense = m_denseRowOfEquation[static_cast<std::size_t>(row)];
    // A dense entry is found by its distance from the start of its row: for a row starting at
    // entry 40 whose stored values begin at 10, entry 43 reads m_denseValues[13]. Other entries
    // are read by equation and column colour.
    values[k] = dense >= 0
                    ? m_denseValues[static_cast<std::size_t>(m_denseRowOffsets[static_cast<std::size_t>(dense)] +
                                                             entries[k] - jac.getRowStart(row))]
                    : m_fullCompressed[row][jac.getColumnColour(m_entryCols[k])];
    // Stops at the first NaN, so on a return of 1 the values after it have not been set.
    if (std::isnan(values[k])) {
      return 1;
    }
  }
  return 0;
}

// Without transpose, resVector receives the product of the Jacobian with xVector and pVector. With
// transpose the roles swap: resVector is the seed, and xVector and pVector are overwritten with
// the result.
int KelmGenericEso::getJacobianMultVector(bool transpose, int, double* xVector, int,
                                          double* pVector, int, double* resVector)
{
  if (!transpose) {
    std::fill_n(ptr(m_t1DerX), m_numStates, 0.0);
    evaluate1stOrdForwDerivatives(m_numStates, xVector, m_numStates, ptr(m_t1DerX), m_numPars,
                                  pVector, m_numEqns, resVector);
  } else {
    // The sweep also yields adjoints of the state derivatives. They are not part of this product
    // and go to a scratch array.
    eval_a1_residuals(resVector, xVector, ptr(m_a1DerXScratch), pVector);
  }
  return 0;
}

void KelmGenericEso::evaluate1stOrdForwDerivatives(unsigned, double* t1_x, unsigned,
                                                   double* t1_der_x, unsigned, double* t1_p,
                                                   unsigned, double* t1_res)
{
  int* work = conditionWork();
  m_loader.T1_res(ptr(m_residuals), t1_res, ptr(m_derX), t1_der_x, ptr(m_x), t1_x, ptr(m_p), t1_p,
                  work, locks(), conditions(), m_numStates, m_numPars, m_numCond);
}

// Second-order adjoint evaluation. The adjoint outputs for x, der x and p, and their tangents, are
// cleared first so that nothing from an earlier call remains in them; a1_res and t2_a1_res are
// passed on as given. The size arguments are ignored, and the model's own counts apply.
void KelmGenericEso::evaluate2ndOrderDerivatives(unsigned, double* t2_x, unsigned, double* t2_der_x,
                                                 unsigned, double* t2_p, unsigned, double* a1_x,
                                                 unsigned, double* a1_der_x, unsigned, double* a1_p,
                                                 unsigned, double* t2_a1_x, unsigned,
                                                 double* t2_a1_der_x, unsigned, double* t2_a1_p,
                                                 unsigned, double* a1_res, unsigned,
                                                 double* t2_a1_res)
{
  // From now on each successful whole Jacobian evaluation stores its inputs, so a repeated request
  // at the same point is served from the buffers.
  m_keepsJacobianInputs = true;
  utils::zeroFill(a1_x, m_numStates);
  utils::zeroFill(a1_der_x, m_numStates);
  utils::zeroFill(t2_a1_x, m_numStates);
  utils::zeroFill(t2_a1_der_x, m_numStates);
  utils::zeroFill(a1_p, m_numPars);
  utils::zeroFill(t2_a1_p, m_numPars);
  int* work = conditionWork();
  m_loader.T2_a1_res(1, ptr(m_residuals), ptr(m_t2Res), a1_res, t2_a1_res, ptr(m_derX), t2_der_x,
                     a1_der_x, t2_a1_der_x, ptr(m_x), t2_x, a1_x, t2_a1_x, ptr(m_p), t2_p, a1_p,
                     t2_a1_p, work, locks(), conditions(), m_numStates, m_numPars,
                     m_numCond);
}

void KelmGenericEso::eval_t1_block_residuals(int n, int* equations, double* t1_x, double* t1_der_x,
                                             double* t1_p, double* res, double* t1_res)
{
  int* work = conditionWork();
  int blockSize = n;
  m_loader.T1_res_block(res, t1_res, ptr(m_derX), t1_der_x, ptr(m_x), t1_x, ptr(m_p), t1_p,
                        work, locks(), conditions(), m_numStates, m_numPars, m_numCond,
                        blockSize, equations);
  // Brings the full residual vector up to date for the block's equations: with equations 4 and 7,
  // res[1] goes to m_residuals[7].
  for (int k = 0; k < blockSize; ++k) {
    ptr(m_residuals)[equations[k]] = res[k];
  }
}

// a1_res is the seed, and the other three arrays are results. They are cleared here, so callers
// need not do it, but they also cannot accumulate over several calls.
void KelmGenericEso::eval_a1_residuals(double* a1_res, double* a1_x, double* a1_der_x, double* a1_p)
{
  utils::zeroFill(a1_x, m_numStates);
  utils::zeroFill(a1_der_x, m_numStates);
  utils::zeroFill(a1_p, m_numPars);
  int* work = conditionWork();
  m_loader.A1_res(1, ptr(m_residuals), a1_res, ptr(m_derX), a1_der_x, ptr(m_x), a1_x, ptr(m_p),
                  a1_p, work, locks(), conditions(), m_numStates, m_numPars, m_numCond);
}
