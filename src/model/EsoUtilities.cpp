/*
 * Answers questions about a model behind a GenericEso: which equation belongs to a variable,
 * whether the differential Jacobian (the mass matrix) stays constant, and how to word a failed
 * evaluation. Most helpers ask the model for a count, size their vectors from it and let the model
 * fill them. For the constancy test, findMassMatrixChange() takes groups of columns from
 * massProbeGroups(), moves them through a MassProbe and returns the first change it can name,
 * which massMatrixChangeText() turns into a sentence. Everything is evaluated at the model's
 * current point, and the functions that move that point put it back.
 */
#include "model/EsoUtilities.hpp"

#include "foundation/CsCscMatrix.hpp"
#include "foundation/CsTripletMatrix.hpp"

#include "foundation/CSparse.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// An absolute step: added to all columns at once in the first probe and subtracted group by group
// afterwards, so the two passes look to different sides of the reference point.
constexpr double kShift = 1e-6;

// Columns 0 .. nv-1 are the model's variables, nv + k its derivative k. The groups of columns
// such that no equation holding entries of the differential Jacobian depends on two columns of
// one group, as lists (columns[start[g] .. start[g + 1]) is group g). Columns that no such
// equation depends on are in no group.
struct MassProbeGroups {
  // The leading 0 makes start.size() - 1 the number of groups even when there are none.
  std::vector<int> start{0};
  std::vector<int> columns;
};

// Collects the (equation, column) pairs that matter, stores them once by row and once by column,
// and gives each column the first group free of its neighbours. Example: equation 0 depends on
// columns 0 and 2, equation 1 on columns 1 and 2. Columns 0 and 1 share no equation and both get
// group 0, column 2 meets both and gets group 1, so start is 0, 2, 3 and columns is 0, 1, 2.
MassProbeGroups massProbeGroups(GenericEso& eso, int nv, int nd)
{
  const int nb = std::max(eso.getNumDifferentialNonZeroes(), 0);
  const int numColumns = nv + nd;
  const int ne = std::max(eso.getNumEquations(), 0);
  std::vector<int> bRows(std::max(nb, 1), 0);
  std::vector<int> bCols(std::max(nb, 1), 0);
  eso.getDiffJacobianStruct(nb, bRows.data(), bCols.data());
  const int nj = std::max(eso.getNumNonZeroes(), 0);
  std::vector<int> jRows(std::max(nj, 1), 0);
  std::vector<int> jCols(std::max(nj, 1), 0);
  eso.getJacobianStruct(nj, jRows.data(), jCols.data());
  // Derivative columns are numbered by their place in the differential index list, not by
  // variable, so this maps a variable to that place, or to -1 when it has no derivative.
  std::vector<int> derivativeOf(static_cast<std::size_t>(nv), -1);
  const std::vector<int> differential = getDifferentialIndices(eso);
  for (std::size_t k = 0; k < differential.size(); ++k) {
    if (differential[k] >= 0 && differential[k] < nv) {
      derivativeOf[static_cast<std::size_t>(differential[k])] = static_cast<int>(k);
    }
  }
  // Equations without an entry of the differential Jacobian cannot show a change. Leaving them out
  // gives fewer conflicts between columns and so fewer groups to evaluate.
  std::vector<char> holdsB(static_cast<std::size_t>(ne), 0);
  for (int k = 0; k < nb; ++k) {
    if (bRows[k] >= 0 && bRows[k] < ne) {
      holdsB[static_cast<std::size_t>(bRows[k])] = 1;
    }
  }
  // The (equation, column) pairs of the equations that hold entries, as rows and as columns.
  std::vector<std::pair<int, int>> pairs;
  pairs.reserve(static_cast<std::size_t>(nj + nb));
  for (int k = 0; k < nj; ++k) {
    if (jRows[k] >= 0 && jRows[k] < ne && holdsB[jRows[k]] && jCols[k] >= 0 && jCols[k] < nv) {
      pairs.emplace_back(jRows[k], jCols[k]);
    }
  }
  for (int k = 0; k < nb; ++k) {
    const int c = bCols[k];
    if (bRows[k] >= 0 && bRows[k] < ne && c >= 0 && c < nv && derivativeOf[c] >= 0) {
      pairs.emplace_back(bRows[k], nv + derivativeOf[c]);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<int> rowStart(static_cast<std::size_t>(ne) + 1, 0);
  std::vector<int> colStart(static_cast<std::size_t>(numColumns) + 1, 0);
  // Counts are stored one place further on, so that the running sums below turn them into start
  // offsets: counts of 2, 0 and 3 become 0, 2, 2, 5.
  for (auto const& [r, c] : pairs) {
    ++rowStart[r + 1];
    ++colStart[c + 1];
  }
  for (int r = 0; r < ne; ++r) {
    rowStart[r + 1] += rowStart[r];
  }
  for (int c = 0; c < numColumns; ++c) {
    colStart[c + 1] += colStart[c];
  }
  std::vector<int> rowColumns(pairs.size());
  std::vector<int> columnRows(pairs.size());
  {
    std::vector<int> nextCol(colStart.begin(), colStart.end() - 1);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      rowColumns[k] = pairs[k].second;  // pairs are sorted by row
      columnRows[static_cast<std::size_t>(nextCol[pairs[k].second]++)] = pairs[k].first;
    }
  }
  // Greedy colouring: a column takes the least group that no column sharing an equation with it
  // has; columns in no such equation cannot move an entry and stay unshifted (group -1).
  std::vector<int> group(static_cast<std::size_t>(numColumns), -1);
  std::vector<int> takenBy;  // takenBy[g] == c: group g is taken next to column c
  int numGroups = 0;
  for (int c = 0; c < numColumns; ++c) {
    if (colStart[c] == colStart[c + 1]) {
      continue;
    }
    for (int k = colStart[c]; k < colStart[c + 1]; ++k) {
      const int r = columnRows[static_cast<std::size_t>(k)];
      for (int m = rowStart[r]; m < rowStart[r + 1]; ++m) {
        const int other = group[static_cast<std::size_t>(rowColumns[static_cast<std::size_t>(m)])];
        if (other >= 0) {
          // The mark is the column number itself, so marks left by earlier columns count as free
          // and the list needs no clearing between columns.
          takenBy[static_cast<std::size_t>(other)] = c;
        }
      }
    }
    int g = 0;
    while (g < numGroups && takenBy[static_cast<std::size_t>(g)] == c) {
      ++g;
    }
    if (g == numGroups) {
      // A new group starts with -1, which is no column's number.
      takenBy.push_back(-1);
      ++numGroups;
    }
    group[static_cast<std::size_t>(c)] = g;
  }
  MassProbeGroups groups;
  groups.start.assign(static_cast<std::size_t>(numGroups) + 1, 0);
  for (int c = 0; c < numColumns; ++c) {
    if (group[c] >= 0) {
      ++groups.start[group[c] + 1];
    }
  }
  for (int g = 0; g < numGroups; ++g) {
    groups.start[g + 1] += groups.start[g];
  }
  groups.columns.resize(static_cast<std::size_t>(groups.start[numGroups]));
  // A running write position per group; as columns are visited in rising order, each group lists
  // its columns in rising order.
  std::vector<int> next(groups.start.begin(), groups.start.end() - 1);
  for (int c = 0; c < numColumns; ++c) {
    if (group[c] >= 0) {
      groups.columns[static_cast<std::size_t>(next[group[c]]++)] = c;
    }
  }
  return groups;
}

}  // namespace

std::vector<int> getDifferentialIndices(GenericEso& eso)
{
  const int n = std::max(eso.getNumDifferentialVariables(), 0);
  // At least one element is allocated so that data() points to storage even for a count of 0; the
  // vector is cut back to n afterwards. Places the model does not write stay -1.
  std::vector<int> indices(static_cast<std::size_t>(std::max(n, 1)), -1);
  eso.getDifferentialIndex(n, indices.data());
  indices.resize(static_cast<std::size_t>(n));
  return indices;
}

std::vector<int> getStateIndices(GenericEso& eso)
{
  const int n = std::max(eso.getNumStates(), 0);
  std::vector<int> indices(static_cast<std::size_t>(std::max(n, 1)), -1);
  eso.getStateIndex(n, indices.data());
  indices.resize(static_cast<std::size_t>(n));
  return indices;
}

// The result follows the order of getDifferentialIndices(), with -1 for a variable whose
// derivative appears in no equation. One pass over the entries serves all variables. When a
// derivative appears in several equations the first entry in the model's order counts: entries (5,
// 2), (1, 0), (7, 2) as (row, column) give equation 5 for variable 2 and equation 1 for variable
// 0.
std::vector<int> getDifferentialEquationIndices(std::shared_ptr<GenericEso> eso)
{
  const int n = eso->getNumDifferentialNonZeroes();
  std::vector<int> rows(std::max(n, 1), 0);
  std::vector<int> cols(std::max(n, 1), 0);
  eso->getDiffJacobianStruct(n, rows.data(), cols.data());
  std::vector<int> first(static_cast<std::size_t>(std::max(eso->getNumVariables(), 0)), -1);
  for (int k = 0; k < n; ++k) {
    const int c = cols[k];
    if (c >= 0 && static_cast<std::size_t>(c) < first.size() && first[static_cast<std::size_t>(c)] < 0) {
      first[static_cast<std::size_t>(c)] = rows[k];
    }
  }
  const std::vector<int> differential = getDifferentialIndices(*eso);
  std::vector<int> result;
  result.reserve(differential.size());
  for (int v : differential) {
    result.push_back(v >= 0 && static_cast<std::size_t>(v) < first.size() ? first[static_cast<std::size_t>(v)] : -1);
  }
  return result;
}

// Follows the same rule of the first entry as getDifferentialEquationIndices(), for one variable;
// each call fetches the whole structure again.
int getDifferentialEquationIndex(unsigned int variable, std::shared_ptr<GenericEso> eso)
{
  const int n = eso->getNumDifferentialNonZeroes();
  std::vector<int> rows(std::max(n, 1), 0);
  std::vector<int> cols(std::max(n, 1), 0);
  eso->getDiffJacobianStruct(n, rows.data(), cols.data());
  for (int k = 0; k < n; ++k) {
    if (cols[k] == static_cast<int>(variable)) {
      return rows[k];
    }
  }
  return -1;
}

// Cuts the algebraic equations and variables out of the Jacobian pattern and splits that block by
// a Dulmage-Mendelsohn decomposition. The result is ordered like the model's algebraic index list,
// not by variable number. A variable that can only be solved together with others has no single
// equation and keeps -1.
std::vector<int> getAlgebraicEquationIndices(std::shared_ptr<GenericEso> eso)
{
  const int nnz = eso->getNumNonZeroes();
  std::vector<int> rows(std::max(nnz, 1), 0);
  std::vector<int> cols(std::max(nnz, 1), 0);
  eso->getJacobianStruct(nnz, rows.data(), cols.data());
  // Only the pattern matters here, so every structural entry gets the value 1 and the model's
  // numbers are not asked for.
  std::vector<double> values(std::max(nnz, 1), 1.0);
  CsTripletMatrix jacobian(eso->getNumEquations(), eso->getNumVariables(), nnz, rows.data(),
                           cols.data(), values.data());

  const int numAlgVariables = eso->getNumAlgebraicVariables();
  std::vector<int> algVariables(std::max(numAlgVariables, 1), 0);
  eso->getAlgebraicIndex(numAlgVariables, algVariables.data());
  const int numAlgEquations = eso->getNumAlgEquations();
  std::vector<int> algEquations(std::max(numAlgEquations, 1), 0);
  eso->getAlgEquationIndex(numAlgEquations, algEquations.data());

  std::vector<int> result(static_cast<std::size_t>(std::max(numAlgVariables, 0)), -1);
  if (numAlgVariables <= 0) {
    return result;
  }
  std::shared_ptr<CsTripletMatrix> block = jacobian.get_matrix_slices(
      numAlgEquations, algEquations.data(), numAlgVariables, algVariables.data());
  std::shared_ptr<CsCscMatrix> compressed = block->compress();
  cs_did* dm = compressed->get_dulmange_mendelsohn_permutation(0);
  if (dm == nullptr) {
    return result;
  }
  // A block of one column: its variable (column q[k] of the block) is determined by the block's
  // one equation.
  for (int b = 0; b < dm->nb; ++b) {
    // s holds the first column of each block, r the first row, and q and p lead back to the
    // positions before the permutation. With s = 0, 1, 3 block 0 has one column, so variable q[0]
    // gets equation p[r[0]], translated to the model's number by algEquations; block 1 has two
    // columns, and both stay -1.
    const int k = dm->s[b];
    if (dm->s[b + 1] == k + 1 && k < numAlgVariables) {
      result[static_cast<std::size_t>(dm->q[k])] = algEquations[dm->p[dm->r[b]]];
    }
  }
  // The decomposition is a plain CSparse allocation, so it has to be freed here.
  cs_di_dfree(dm);
  return result;
}

int getAlgebraicEquationIndex(int variable, std::shared_ptr<GenericEso> eso)
{
  const int numAlgVariables = eso->getNumAlgebraicVariables();
  std::vector<int> algVariables(std::max(numAlgVariables, 1), 0);
  eso->getAlgebraicIndex(numAlgVariables, algVariables.data());
  // The search stops at numAlgVariables, not at end(): in a model without algebraic variables the
  // one padding element is 0 and would otherwise match variable 0.
  const auto position =
      std::find(algVariables.begin(), algVariables.begin() + numAlgVariables, variable);
  if (position == algVariables.begin() + numAlgVariables) {
    return -1;
  }
  // The whole decomposition is done again for each call, so a caller that needs many variables
  // does better with getAlgebraicEquationIndices().
  return getAlgebraicEquationIndices(eso)[static_cast<std::size_t>(position - algVariables.begin())];
}

// The inverse of getStateIndices(): for states 3, 0 in a model of four variables the result is 1,
// -1, -1, 0. Variables that are not states get -1.
std::vector<int> getStatePositions(GenericEso& eso)
{
  const int n = eso.getNumStates();
  std::vector<int> states(static_cast<std::size_t>(std::max(n, 1)), 0);
  eso.getStateIndex(n, states.data());
  std::vector<int> positions(static_cast<std::size_t>(std::max(eso.getNumVariables(), 0)), -1);
  for (int k = 0; k < n; ++k) {
    const int v = states[static_cast<std::size_t>(k)];
    if (v >= 0 && static_cast<std::size_t>(v) < positions.size()) {
      positions[static_cast<std::size_t>(v)] = k;
    }
  }
  return positions;
}

// A differential variable is matched by where its derivative appears, any other by the block
// decomposition. The result is -1 when neither finds a single equation.
int getEquationIndexOfVariable(int variable, std::shared_ptr<GenericEso> eso)
{
  const std::vector<int> differential = getDifferentialIndices(*eso);
  if (std::find(differential.begin(), differential.end(), variable) != differential.end()) {
    return getDifferentialEquationIndex(static_cast<unsigned int>(variable), eso);
  }
  return getAlgebraicEquationIndex(variable, eso);
}

namespace {

// The differential Jacobian at probe points, against the values seen so far. An entry is compared
// only where both values are finite: a probe point outside the model's domain (a square root of a
// parameter moved below 0) gives no evidence, nor does an evaluation that fails, and the first
// finite value of an entry that is not finite at the reference point becomes its reference.
class MassProbe
{
  // An evaluation that fails may write nothing: what it leaves is no value.
  static constexpr double kNotEvaluated = std::numeric_limits<double>::quiet_NaN();

public:
  // CHANGED ends the comparison at the first entry that differs. NOT_FINITE means that no entry
  // differed but one with a finite reference lost its finite value, so the point proves nothing
  // for that entry.
  enum Outcome { SAME, CHANGED, NOT_FINITE };

  explicit MassProbe(GenericEso& eso)
      : m_eso(eso), m_nv(std::max(eso.getNumVariables(), 0)), m_nd(std::max(eso.getNumDifferentialVariables(), 0)),
        m_nb(std::max(eso.getNumDifferentialNonZeroes(), 0)), m_vRef(std::max(m_nv, 1), 0.0),
        m_dRef(std::max(m_nd, 1), 0.0), m_reference(std::max(m_nb, 1), kNotEvaluated),
        m_values(std::max(m_nb, 1), kNotEvaluated)
  {
    m_eso.getAllVariableValues(m_nv, m_vRef.data());
    m_eso.getDerivativeValues(m_nd, m_dRef.data());
    m_eso.getDiffJacobianValues(m_nb, m_reference.data());
    m_v = m_vRef;
    m_d = m_dRef;
  }
  ~MassProbe()
  {
    // evaluate() leaves the model at the last probed point, because reset() touches only the
    // copies held here. Restoring in the destructor gives the model its values back on every way
    // out of the function that owns the probe.
    m_eso.setAllVariableValues(m_nv, m_vRef.data());
    m_eso.setDerivativeValues(m_nd, m_dRef.data());
  }
  MassProbe(const MassProbe&) = delete;
  MassProbe& operator=(const MassProbe&) = delete;

  int numVariables() const { return m_nv; }
  int numDerivatives() const { return m_nd; }

  // Column c: variable c for c < numVariables(), else derivative c - numVariables().
  double& value(int c) { return c < m_nv ? m_v[c] : m_d[c - m_nv]; }
  double referenceValue(int c) const { return c < m_nv ? m_vRef[c] : m_dRef[c - m_nv]; }
  void reset(int c) { value(c) = referenceValue(c); }

  Outcome evaluate(MassMatrixChange& change)
  {
    m_eso.setAllVariableValues(m_nv, m_v.data());
    m_eso.setDerivativeValues(m_nd, m_d.data());
    std::fill(m_values.begin(), m_values.end(), kNotEvaluated);
    m_eso.getDiffJacobianValues(m_nb, m_values.data());
    bool notFinite = false;
    for (int k = 0; k < m_nb; ++k) {
      const double b = m_values[k];
      double& reference = m_reference[k];
      if (!std::isfinite(b)) {
        // An entry without a finite reference does not count, as there is nothing to compare it
        // with and another shift need not be tried on its account.
        notFinite = notFinite || std::isfinite(reference);
      } else if (!std::isfinite(reference)) {
        reference = b;
      } else if (b != reference) {
        // The comparison has no tolerance, so a difference in the last digit counts as a change.
        change.changed = true;
        change.entry = k;
        change.before = reference;
        change.after = b;
        return CHANGED;
      }
    }
    return notFinite ? NOT_FINITE : SAME;
  }

  // The columns moved by `shift` together, then, where that point gives a value that is not
  // finite, by -shift; the columns are put back afterwards. A change found names the shift taken.
  Outcome probeColumns(const int* columns, std::size_t n, double shift, MassMatrixChange& change)
  {
    Outcome outcome = SAME;
    for (double s : {shift, -shift}) {
      // This is only the shift; findMassMatrixChange() later adds the reference value, so a
      // reference of 2 and a shift of -1e-6 end as 1.999999.
      change.to = s;
      for (std::size_t k = 0; k < n; ++k) {
        value(columns[k]) = referenceValue(columns[k]) + s;
      }
      outcome = evaluate(change);
      for (std::size_t k = 0; k < n; ++k) {
        reset(columns[k]);
      }
      // The opposite shift is tried only after a point that was not finite. If both points are,
      // the caller treats the columns as showing no change.
      if (outcome != NOT_FINITE) {
        break;
      }
    }
    return outcome;
  }

private:
  GenericEso& m_eso;
  int m_nv;
  int m_nd;
  int m_nb;
  std::vector<double> m_vRef;
  std::vector<double> m_dRef;
  std::vector<double> m_reference;
  std::vector<double> m_values;
  std::vector<double> m_v;
  std::vector<double> m_d;
};

std::string columnName(GenericEso& eso, int column, int nv)
{
  if (column < nv) {
    return eso.getVariableNameOfIndex(column);
  }
  const std::vector<int> differential = getDifferentialIndices(eso);
  // Column nv + k stands for the derivative of the k-th differential variable: with nv = 4, column
  // 5 names the second entry of the list.
  return "der(" + eso.getVariableNameOfIndex(differential[static_cast<std::size_t>(column - nv)]) + ")";
}

std::string number(double value)
{
  std::ostringstream text;
  // Twelve digits keep a shift of 1e-6 visible: the default of six would print 1.999999 as 2.
  text.precision(12);
  text << value;
  return text.str();
}

} // namespace

// Looks for a change in three passes: all columns together, then each group, then the single
// columns of a group that showed one. The model is evaluated once or twice per group instead of
// per column, which keeps the cost low for sparse models.
MassMatrixChange findMassMatrixChange(GenericEso& eso)
{
  MassMatrixChange change;
  MassProbe probe(eso);
  const int nv = probe.numVariables();
  const int nd = probe.numDerivatives();

  // Everything shifted at once.
  for (int c = 0; c < nv + nd; ++c) {
    probe.value(c) = probe.referenceValue(c) + kShift;
  }
  // A change found here is held back until the end, because the group probes may be able to name
  // the column behind it.
  const bool allAtOnce = probe.evaluate(change) == MassProbe::CHANGED;
  for (int c = 0; c < nv + nd; ++c) {
    probe.reset(c);
  }

  // Every variable and every derivative shifted alone. An entry of the differential Jacobian
  // depends only on what its equation depends on, so columns that share no equation holding such
  // entries are shifted together: each of those equations sees one shifted column of a group, as
  // if that column alone moved. A group that changes an entry is probed column by column to name
  // the one that does.
  const MassProbeGroups groups = massProbeGroups(eso, nv, nd);
  const int numGroups = static_cast<int>(groups.start.size()) - 1;
  for (int g = 0; g < numGroups; ++g) {
    const int* columns = groups.columns.data() + groups.start[g];
    const std::size_t n = static_cast<std::size_t>(groups.start[g + 1] - groups.start[g]);
    MassMatrixChange groupChange;
    if (probe.probeColumns(columns, n, -kShift, groupChange) != MassProbe::CHANGED) {
      continue;
    }
    // A group of one column has already been probed alone. In a larger group the result of the
    // single column replaces that of the group, so that entry, values and shift all belong to the
    // column named.
    for (std::size_t k = 0; k < n && n > 1; ++k) {
      MassMatrixChange columnChange;
      if (probe.probeColumns(columns + k, 1, -kShift, columnChange) == MassProbe::CHANGED) {
        groupChange = columnChange;
        groupChange.column = columns[k];
        break;
      }
    }
    // This holds for a group of one column, and for a larger group in which no column alone
    // repeats the change; the first column is then named.
    if (groupChange.column < 0) {
      groupChange.column = columns[0];
    }
    const int c = groupChange.column;
    groupChange.from = probe.referenceValue(c);
    groupChange.to += probe.referenceValue(c);
    groupChange.moved = columnName(eso, c, nv);
    return groupChange;
  }
  // Reached when only the joint move has an effect. An entry x * y at x = y = 0 stays 0 while
  // either one moves alone, but becomes 1e-12 when both move by 1e-6.
  if (allAtOnce) {
    change.moved = "all variables and derivatives";
    return change;
  }
  return MassMatrixChange{};
}

bool BMatrixIsConstant(std::shared_ptr<GenericEso> eso)
{
  // True means that no probe around the current point altered an entry; it is evidence from
  // samples, not a proof for all points.
  return !findMassMatrixChange(*eso).changed;
}

std::string massMatrixChangeText(GenericEso& eso, MassMatrixChange const& change)
{
  const int nb = std::max(eso.getNumDifferentialNonZeroes(), 0);
  std::vector<int> rows(std::max(nb, 1), 0);
  std::vector<int> cols(std::max(nb, 1), 0);
  eso.getDiffJacobianStruct(nb, rows.data(), cols.data());
  const double time = eso.getIndependentVariable();
  std::string entry;
  if (change.entry >= 0 && change.entry < nb) {
    entry = " (equation " + std::to_string(rows[change.entry]) + ", der(" +
            eso.getVariableNameOfIndex(cols[change.entry]) + "))";
  }
  std::string text = "The model '" + eso.getModel() + "' changes an entry of its differential Jacobian" + entry +
                     " from " + number(change.before) + " to " + number(change.after) + " when ";
  // A negative column marks the joint move of all columns, which has no single start and end
  // value, so the shift is given instead.
  if (change.column >= 0) {
    text += "'" + change.moved + "' moves from " + number(change.from) + " to " + number(change.to);
  } else {
    text += change.moved + " move by " + number(kShift);
  }
  return text + modelTimeText(&time) + ".";
}

// Row i belongs to the i-th equation of the model's differential equation list and column k to the
// k-th differential variable, so neither follows the model's own numbering. The values are those
// at the current point.
std::shared_ptr<CsTripletMatrix> getBMatrix(std::shared_ptr<GenericEso> eso)
{
  const int n = eso->getNumDifferentialNonZeroes();
  std::vector<int> rows(std::max(n, 1), 0);
  std::vector<int> cols(std::max(n, 1), 0);
  std::vector<double> values(std::max(n, 1), 0.0);
  eso->getDiffJacobianStruct(n, rows.data(), cols.data());
  eso->getDiffJacobianValues(n, values.data());
  CsTripletMatrix matrix(eso->getNumEquations(), eso->getNumVariables(), n, rows.data(), cols.data(),
                         values.data());

  const int numDiffEquations = eso->getNumDiffEquations();
  std::vector<int> equations(std::max(numDiffEquations, 1), 0);
  eso->getDiffEquationIndex(numDiffEquations, equations.data());
  const std::vector<int> states = getDifferentialIndices(*eso);
  return matrix.get_matrix_slices(numDiffEquations, equations.data(),
                                  static_cast<int>(states.size()), states.data());
}

// Spreads the compact derivative list over a full array: indices 0, 2 with derivatives 5, 7 and
// three states give 5, 0, 7. The caller provides the storage, which must reach every index in the
// list.
void getFullDerivativeValues(std::shared_ptr<GenericEso> eso, utils::Array<double>& values)
{
  const int a = eso->getNumDifferentialVariables();
  const int s = eso->getNumStates();
  std::vector<double> derivatives(std::max(a, 1), 0.0);
  eso->getDerivativeValues(a, derivatives.data());
  const std::vector<int> list = getDifferentialIndices(*eso);
  double* out = values.data;
  std::fill_n(out, std::max(s, 0), 0.0);
  for (int i = 0; i < a; ++i) {
    out[list[i]] = derivatives[i];
  }
}

// The reverse of getFullDerivativeValues(): picks the entries at the differential indices and
// ignores the others.
void setFullDerivativeValues(std::shared_ptr<GenericEso> eso, const utils::Array<double>& values)
{
  const int a = eso->getNumDifferentialVariables();
  const std::vector<int> list = getDifferentialIndices(*eso);
  const double* in = values.data;
  std::vector<double> d(std::max(a, 1), 0.0);
  for (int i = 0; i < a; ++i) {
    d[i] = in[list[i]];
  }
  eso->setDerivativeValues(a, d.data());
}

// Tests the possible causes in order and reports the first that applies: a matrix entry that is
// not finite, a residual that is not finite, then a derivative that appears in no equation. The
// later tests rely on the earlier ones, since a zero test on an entry says little while entries
// may be NaN.
std::string derivativeInitializationFailureText(GenericEso& eso)
{
  const int nb = std::max(eso.getNumDifferentialNonZeroes(), 0);
  std::vector<int> rows(std::max(nb, 1), 0);
  std::vector<int> cols(std::max(nb, 1), 0);
  eso.getDiffJacobianStruct(nb, rows.data(), cols.data());
  // Prefilled with NaN, so an entry the model fails to write is reported instead of passing as 0.
  std::vector<double> b(std::max(nb, 1), std::numeric_limits<double>::quiet_NaN());
  eso.getDiffJacobianValues(nb, b.data());
  const double time = eso.getIndependentVariable();
  const std::string model = "The model '" + eso.getModel() + "'";
  for (int k = 0; k < nb; ++k) {
    if (!std::isfinite(b[k])) {
      return model + " gives the mass matrix (differential Jacobian) entry d(equation " + std::to_string(rows[k]) +
             ")/d(der(" + eso.getVariableNameOfIndex(cols[k]) + ")) = " + number(b[k]) + modelTimeText(&time) + ".";
    }
  }

  const int nd = std::max(eso.getNumDifferentialVariables(), 0);
  std::vector<double> derivatives(std::max(nd, 1), 0.0);
  eso.getDerivativeValues(nd, derivatives.data());
  const std::vector<double> zeros(std::max(nd, 1), 0.0);
  // With the derivatives at 0 the residuals show the rest of each equation, free of whatever
  // derivative values the model held. The old values are put back before any text is returned.
  eso.setDerivativeValues(nd, zeros.data());
  const int ne = std::max(eso.getNumDiffEquations(), 0);
  std::vector<int> equations(std::max(ne, 1), 0);
  eso.getDiffEquationIndex(ne, equations.data());
  std::vector<double> residuals(std::max(ne, 1), std::numeric_limits<double>::quiet_NaN());
  eso.getDifferentialResiduals(ne, residuals.data());
  eso.setDerivativeValues(nd, derivatives.data());
  for (int k = 0; k < ne; ++k) {
    if (!std::isfinite(residuals[k])) {
      // The state whose derivative the equation holds, for the variable to look at.
      std::string state;
      // Stops at the first entry in the equation's row, so an equation with several derivatives is
      // described by one of them; without an entry the text simply leaves this part out.
      for (int e = 0; e < nb && state.empty(); ++e) {
        if (rows[e] == equations[k]) {
          state = ", the equation of der(" + eso.getVariableNameOfIndex(cols[e]) + ")";
        }
      }
      return model + " gives the residual of equation " + std::to_string(equations[k]) + state + ", " +
             number(residuals[k]) + " with the derivatives at 0," + modelTimeText(&time) + ".";
    }
  }

  // A differential state whose derivative no equation holds with a nonzero entry.
  const std::vector<int> differential = getDifferentialIndices(eso);
  for (int v : differential) {
    bool held = false;
    for (int k = 0; k < nb && !held; ++k) {
      // A column of zeros is enough to make the matrix singular but not the only way, which is why
      // the closing text leaves both a singular matrix and a failed solver open.
      held = cols[k] == v && b[k] != 0.0;
    }
    if (!held) {
      return model + " has a singular mass matrix: no entry of der(" + eso.getVariableNameOfIndex(v) +
             ") is nonzero" + modelTimeText(&time) + ".";
    }
  }
  return model + " gives finite mass matrix (differential Jacobian) entries and residuals" + modelTimeText(&time) +
         ": the mass matrix is singular there, or the linear solver failed.";
}

std::string modelTimeText(const double* time)
{
  // A null time gives an empty text, so callers can append the result without a test of their own.
  if (time == nullptr) {
    return "";
  }
  std::ostringstream text;
  text.precision(12);
  text << " at model time t = " << *time;
  return text.str();
}

std::string modelCallFailureText(const std::string& model, const char* call, const double* time,
                                 const std::string& what)
{
  return "The model '" + model + "' failed while computing its " + call + modelTimeText(time) + ": " + what;
}

// The exception is returned, not thrown, so the throw stands in the calling code.
ESOException modelCallFailure(const std::string& model, const char* call, const double* time,
                              const std::string& what)
{
  return ESOException(modelCallFailureText(model, call, time, what));
}

namespace
{
// ": d(equation 0)/d(h) = inf, where h = 0" for the first of the n Jacobian values that is not
// finite; empty when all are.
std::string nonFiniteEntryText(GenericEso& eso, const double* values, std::size_t n, const int* entries)
{
  std::size_t k = 0;
  while (k < n && std::isfinite(values[k])) {
    ++k;
  }
  const int nnz = eso.getNumNonZeroes();
  // The test for k == n must come first: when all values are finite, entries[k] would lie past the
  // end of the list. An entry number outside the Jacobian also gives no detail.
  if (k == n || entries[k] < 0 || entries[k] >= nnz) {
    return "";
  }
  std::vector<int> rows(static_cast<std::size_t>(nnz));
  std::vector<int> cols(static_cast<std::size_t>(nnz));
  eso.getJacobianStruct(nnz, rows.data(), cols.data());
  // entries translates the position among the given values into the model's entry number, as the
  // values may be a selection in their own order.
  const int row = rows[static_cast<std::size_t>(entries[k])];
  const int col = cols[static_cast<std::size_t>(entries[k])];
  const std::string name = eso.getVariableNameOfIndex(col);
  std::vector<double> variables(static_cast<std::size_t>(std::max(eso.getNumVariables(), 1)));
  eso.getAllVariableValues(eso.getNumVariables(), variables.data());
  std::ostringstream text;
  text.precision(12);
  text << ": d(equation " << row << ")/d(" << name << ") = " << values[k] << ", where " << name << " = "
       << variables[static_cast<std::size_t>(col)];
  return text.str();
}
} // namespace

std::string modelDerivativesFailure(GenericEso& eso, const char* call, int status, const double* values, std::size_t n,
                                    const int* entries)
{
  // An empty text means success. Both tests are needed, because a model can report status 0 and
  // still deliver an infinite value.
  if (status == 0 && allFinite(values, n)) {
    return {};
  }
  const double time = eso.getIndependentVariable();
  std::string what =
      status != 0 ? "the evaluation failed or a value is not a number" : "a value is not a finite number (NaN or infinite)";
  // Without an entry list the values cannot be traced to an equation and a variable, so the
  // message stays general.
  if (entries != nullptr) {
    what += nonFiniteEntryText(eso, values, n, entries);
  }
  return modelCallFailureText(eso.getModel(), call, &time, what);
}

// The counts are only written into the message; comparing them is up to the caller.
ESOException nonSquareModelException(const std::string& model, std::size_t differentialEquations,
                                     std::size_t differentialVariables, std::size_t algebraicEquations,
                                     std::size_t algebraicVariables)
{
  return ESOException("ERROR: mismatch in number of algebraic equations and variables!!!\nThe model '" + model +
                      "' has " + std::to_string(differentialEquations) + " differential equations for " +
                      std::to_string(differentialVariables) + " differential variables and " +
                      std::to_string(algebraicEquations) + " algebraic equations for " +
                      std::to_string(algebraicVariables) + " algebraic variables.\n");
}
