/*
 * Supplies what sensitivity integration needs from each kind of parameter: its share of the
 * right-hand side, forward or multiplied with adjoints, its starting sensitivities and its output.
 * The base class combines the model Jacobian term with a virtual addDfDp, which each kind fills
 * with its own derivative or leaves empty. Controls go through their Control's current du/dp,
 * durations through the model residuals, and initial values act through the starting sensitivities
 * alone. Substitutes forward to a wrapped control parameter but blend two values. The integrator
 * metadata supplies step time, grid duration and model, so it must be at the wanted point before a
 * call.
 */
#include "parameterization/Parameter.hpp"

#include <algorithm>

#include "foundation/CSparse.hpp"
#include "foundation/CsCscMatrix.hpp"
#include "model/GenericEso.hpp"
#include "model/EsoUtilities.hpp"
#include "parameterization/Control.hpp"
#include "parameterization/MetaDataException.hpp"
#include "parameterization/ScalingUtils.hpp"
#include "stage_metadata/IntegratorMetaData.hpp"

// ---------------------------------------------------------------------------------------------
// Parameter

Parameter::Parameter()
{
  // Puts every activity field and the value at its default. widthScalingFactor is not among them
  // and keeps the initial value of its declaration.
  resetActivityFields();
  isInitialized = false;
}

// The delegated constructor zeroes parameterValue, so the given value has to be stored after it.
Parameter::Parameter(double value) : Parameter() { parameterValue = value; }

// The copy keeps indices, bounds, scalings and multiplier but starts as not initialized, whatever
// the state of the source. The work buffer is not taken over, as it is refilled before each use.
Parameter::Parameter(Parameter const& other)
    : RuvoObject(other), parameterValue(other.parameterValue),
      parameterSensActivity(other.parameterSensActivity), withSensitivity(other.withSensitivity),
      isDecisionVariable(other.isDecisionVariable), parameterIndex(other.parameterIndex),
      decVarIndex(other.decVarIndex), parameterLowerBound(other.parameterLowerBound),
      parameterUpperBound(other.parameterUpperBound), parameterLowerScaling(other.parameterLowerScaling),
      parameterUpperScaling(other.parameterUpperScaling), isInitialized(false),
      lagrangeMultiplier(other.lagrangeMultiplier), widthScalingFactor(other.widthScalingFactor)
{
}

Parameter::~Parameter() = default;

void Parameter::resetActivityFields()
{
  parameterSensActivity = true;
  withSensitivity = true;
  isDecisionVariable = true;
  // An index of -1 means none assigned: getOutput looks for sensitivities only when the parameter
  // index is 0 or more.
  parameterIndex = -1;
  decVarIndex = -1;
  parameterLowerBound = -1e300;
  parameterUpperBound = 1e300;
  parameterLowerScaling.reset();
  parameterUpperScaling.reset();
  parameterValue = 0.0;
  lagrangeMultiplier = 0.0;
}

// Resets more than the flags: value, bounds, scalings, both indices and the multiplier are lost
// too, so values have to be set after this call, not before.
void Parameter::initializeParameterActivity() { resetActivityFields(); }

// Gives the derivative as a dense vector with one entry per equation. The view is laid over dfdp's
// own memory, so what addDfDp adds lands in dfdp; the zero fill before it matters because addDfDp
// accumulates.
void Parameter::getDfDp(std::vector<double>& dfdp, IntegratorMetaData* md)
{
  auto eso = md->getGenericEso();
  dfdp.assign(static_cast<std::size_t>(eso->getNumEquations()), 0.0);
  utils::WrappingArray<double> view(static_cast<unsigned>(dfdp.size()), dfdp.data());
  addDfDp(view, md);
}

void Parameter::setParameterValue(double value) { parameterValue = value; }
double Parameter::getParameterValue() const { return parameterValue; }
void Parameter::setParameterSensActivity(bool active) { parameterSensActivity = active; }
bool Parameter::getParameterSensActivity() const { return parameterSensActivity; }
void Parameter::setWithSensitivity(bool value) { withSensitivity = value; }
bool Parameter::getWithSensitivity() const { return withSensitivity; }

void Parameter::setIsDecisionVariable(bool value)
{
  isDecisionVariable = value;
  // A decision variable needs sensitivities, so switching it on switches them on as well.
  // Switching it off leaves withSensitivity as it was: after true and then false, sensitivities
  // are still on.
  withSensitivity = withSensitivity || value;
}

bool Parameter::getIsDecisionVariable() const { return isDecisionVariable; }
void Parameter::setParameterLowerBound(double lowerBound) { parameterLowerBound = lowerBound; }
double Parameter::getParameterLowerBound() const { return parameterLowerBound; }
void Parameter::setParameterUpperBound(double upperBound) { parameterUpperBound = upperBound; }
double Parameter::getParameterUpperBound() const { return parameterUpperBound; }
void Parameter::setParameterIndex(int index) { parameterIndex = index; }
int Parameter::getParameterIndex() const { return parameterIndex; }
void Parameter::setDecVarIndex(int index) { decVarIndex = index; }
int Parameter::getDecVarIndex() const { return decVarIndex; }
int Parameter::getEsoIndex() const { return -1; }
void Parameter::setIsInitialized(bool value) { isInitialized = value; }
bool Parameter::getIsInitialized() const { return isInitialized; }
void Parameter::setLagrangeMultiplier(double multiplier) { lagrangeMultiplier = multiplier; }
double Parameter::getLagrangeMultiplier() const { return lagrangeMultiplier; }
ControlParameter::Ptr Parameter::getRelatedParameter() const { return {}; }
void Parameter::setParameterLowerScaling(std::optional<double> s) { parameterLowerScaling = s; }
void Parameter::setParameterUpperScaling(std::optional<double> s) { parameterUpperScaling = s; }
std::optional<double> Parameter::getParameterLowerScaling() const { return parameterLowerScaling; }
std::optional<double> Parameter::getParameterUpperScaling() const { return parameterUpperScaling; }

// The argument is the scaled value; what gets stored is the result of unscaling it with this
// parameter's own scaling. Scalings and bounds should therefore be in place before the call.
void Parameter::setUnscaledParameterValue(double scaledValue)
{
  parameterValue = ScalingUtils::getScaling(*this).unscale(scaledValue);
}

void Parameter::getRhsSensForward1stOrder(utils::Array<double> const& y, cs_sparse const* J,
                                          IntegratorMetaData* md, utils::Array<double>& rhs)
{
  const double h = md->getIntegrationGridDuration();
  // This call overwrites rhs with h * J * y, so it has to come before the parameter term, which is
  // added on top. The factor h does not reach that second term; each addDfDp applies it where its
  // derivative needs it.
  getDfDxTimesY(y, J, h, rhs);
  addRhsSensForward1stOrderTerm(rhs, md);
}

void Parameter::addRhsSensForward1stOrderTerm(utils::Array<double>& rhs, IntegratorMetaData* md)
{
  if (parameterSensActivity) {
    addDfDp(rhs, md);
  }
}

// Computes the product of df/dp with the adjoints through the dense vector. An inactive parameter
// gives 0 without touching the model. The adjoints need at least one entry per equation, as their
// size is not checked. The work vector belongs to the object and is reused, so two simultaneous
// calls on the same parameter would overwrite each other.
double Parameter::getRhsDerReverse1stOrder(utils::Array<double> const& adjoints, IntegratorMetaData* md)
{
  if (!parameterSensActivity) {
    return 0.0;
  }
  getDfDp(m_dfdpWork, md);
  double sum = 0.0;
  for (std::size_t i = 0; i < m_dfdpWork.size(); ++i) {
    sum += m_dfdpWork[i] * adjoints.data[i];
  }
  return sum;
}

// Strict ordering by parameter index for sorting; parameters without an index (-1) come first and
// equal indices count as equivalent. Both pointers must be set.
bool Parameter::compareParameter(Ptr const& a, Ptr const& b) { return a->getParameterIndex() < b->getParameterIndex(); }

void Parameter::getDfDxTimesY(utils::Array<double> const& y, cs_sparse const* J, double factor,
                              utils::Array<double>& out)
{
  getDfDxTimesBlocks(y.data, J, factor, out.size, 1, out.data);
}

// Multiplies several vectors in one pass over the matrix. Block k starts at k * rows in both y and
// out, so the matrix may have no more than rows columns. With rows = 2, count = 2, the single
// entry J(1,0) = 3, y = {1, 0, 2, 0} and factor 0.5, the sums are out[1] = 3 and out[3] = 6,
// scaled to 1.5 and 3.
void Parameter::getDfDxTimesBlocks(double const* y, cs_sparse const* J, double factor, unsigned rows,
                                   std::size_t count, double* out)
{
  // cs_gaxpy's sums, inline: out_k[i] += J(i, j) * y_k[j] over the columns j and their stored
  // entries in storage order (each entry for all blocks in turn: every sum keeps its order);
  // nothing is added for a matrix that is not in compressed columns.
  const std::size_t size = count * rows;
  std::fill(out, out + size, 0.0);
  if (J != nullptr && J->nz == -1 && y != nullptr && out != nullptr) {
    const int* const columnStart = J->p;
    const int* const rowIndex = J->i;
    const double* const values = J->x;
    for (int j = 0; j < J->n; ++j) {
      for (int e = columnStart[j]; e < columnStart[j + 1]; ++e) {
        const double v = values[e];
        double* o = out + rowIndex[e];
        double const* x = y + j;
        for (std::size_t k = 0; k < count; ++k) {
          o[k * rows] += v * x[k * rows];
        }
      }
    }
  }
  // The factor is applied to the finished sums, not to each product, which costs one
  // multiplication per output entry and fixes the rounding.
  for (std::size_t i = 0; i < size; ++i) {
    out[i] *= factor;
  }
}

std::vector<RuvoOutput::FirstSensitivityOutput>
Parameter::createSensitivityOutputVector(std::map<unsigned, SavedOptDataStruct> const& data,
                                         std::shared_ptr<GenericEso> const& eso,
                                         std::vector<unsigned> const& parameterIndices)
{
  // One index set goes in, so the result holds exactly one element and front() is valid, even when
  // data is empty.
  return std::move(createSensitivityOutputVectors(data, eso, {parameterIndices}).front());
}

// Picks the columns of the requested parameters out of each saved record, one result list per
// index set. Gradients are stored row by row: constraint i and sensitivity parameter p sit at i *
// s + p. For sensParamIndices {4, 7}, two constraints and gradients {g0, g1, g2, g3}, the set {7}
// yields values {{g1}, {g3}} and maps column 0 to parameter 7.
std::vector<std::vector<RuvoOutput::FirstSensitivityOutput>>
Parameter::createSensitivityOutputVectors(std::map<unsigned, SavedOptDataStruct> const& data,
                                          std::shared_ptr<GenericEso> const& eso,
                                          std::vector<std::vector<unsigned>> const& parameterIndexSets)
{
  std::vector<std::vector<RuvoOutput::FirstSensitivityOutput>> result(parameterIndexSets.size());
  // The column of each parameter index in the record at hand (-1: none), set and cleared per
  // record: the work is that of the record and of the parameters asked for, whatever the number
  // of sets.
  std::vector<long> columnOf;
  std::vector<std::size_t> columns;
  std::map<std::string, int> rows;
  for (auto const& entry : data) {
    SavedOptDataStruct const& record = entry.second;
    const std::size_t c = record.esoIndices.size();
    const std::size_t s = record.sensParamIndices.size();

    rows.clear();
    for (std::size_t i = 0; i < c; ++i) {
      // emplace keeps the first entry, so a variable name that occurs twice points to its first
      // row.
      rows.emplace(eso->getVariableNameOfIndex(record.esoIndices[i]), static_cast<int>(i));
    }
    // A record without gradients adds no output to any set, so the result lists can be shorter
    // than data and their positions need not match its keys.
    if (record.gradients.size == 0) {
      continue;
    }
    // This check guards the indexed reads below; with a different size, i * s + p could leave the
    // gradient array.
    if (record.gradients.size != s * c) {
      throw MissingOutputException();
    }
    for (std::size_t k = s; k-- > 0;) {
      const unsigned P = record.sensParamIndices[k];
      if (P >= columnOf.size()) {
        columnOf.resize(static_cast<std::size_t>(P) + 1, -1);
      }
      // The first column of an index that appears twice, as a search would find it.
      columnOf[P] = static_cast<long>(k);
    }
    for (std::size_t q = 0; q < parameterIndexSets.size(); ++q) {
      RuvoOutput::FirstSensitivityOutput out;
      // The last set may take the row map by move because the next record clears and refills it.
      // Earlier sets need a copy.
      if (q + 1 == parameterIndexSets.size()) {
        out.mapConstrRows = std::move(rows);
      } else {
        out.mapConstrRows = rows;
      }
      columns.clear();
      for (unsigned P : parameterIndexSets[q]) {
        // Requested indices the record does not hold are skipped, so output columns are numbered
        // by what was found, and mapParamsCols tells which parameter each one belongs to.
        if (P < columnOf.size() && columnOf[P] >= 0) {
          out.mapParamsCols[static_cast<int>(columns.size())] = static_cast<int>(P);
          columns.push_back(static_cast<std::size_t>(columnOf[P]));
        }
      }
      out.values.assign(c, std::vector<double>());
      for (std::size_t i = 0; i < c; ++i) {
        out.values[i].reserve(columns.size());
        for (std::size_t p : columns) {
          out.values[i].push_back(record.gradients.data[i * s + p]);
        }
      }
      result[q].push_back(std::move(out));
    }
    // Clears just the entries this record has set. Without it, the next record would find columns
    // that belong to this one.
    for (unsigned P : record.sensParamIndices) {
      columnOf[P] = -1;
    }
  }
  return result;
}

RuvoOutput::ParameterOutput Parameter::getOutput(std::shared_ptr<GenericEso> eso,
                                                 std::map<unsigned, SavedOptDataStruct> const& data)
{
  RuvoOutput::ParameterOutput out;
  out.value = getParameterValue();
  RuvoOutput::ParameterGridOutput grid;
  grid.approximationType = 1;
  grid.hasFreeDuration = true;
  // Without an assigned index there is nothing to look up, and the sensitivities stay empty while
  // the value and the grid entry are still written.
  const int index = getParameterIndex();
  if (index >= 0) {
    grid.firstSensitivities =
        createSensitivityOutputVector(data, eso, {static_cast<unsigned>(index)});
  }
  out.grids.push_back(std::move(grid));
  return out;
}

// ---------------------------------------------------------------------------------------------
// ControlParameter

ControlParameter::ControlParameter() = default;
ControlParameter::ControlParameter(ControlParameter const& other) : Parameter(other), control(other.control) {}
ControlParameter::~ControlParameter() = default;

// Applies the chain rule: h times the Jacobian column of the driven variable times du/dp at the
// current step time. With h = 2, a stored entry 3 and du/dp 0.5, that row gains 3. The activity
// flag is not tested here; the callers addRhsSensForward1stOrderTerm and getRhsDerReverse1stOrder
// do that.
void ControlParameter::addDfDp(utils::Array<double>& rhs, IntegratorMetaData* md)
{
  const double tau = md->getStepCurrentTime();
  const double d = control->getCurrentDSplineValue(tau, static_cast<unsigned>(getParameterIndex()));
  // Away from the parameter's part of the grid du/dp is zero, and leaving here saves fetching the
  // Jacobian.
  if (d == 0.0) {
    return;
  }
  const int e = static_cast<int>(control->getEsoIndex());
  const double h = md->getIntegrationGridDuration();
  auto fup = md->getJacobianFup();
  const cs_sparse* A = fup->get_matrix_ptr();
  if (e < 0 || e >= A->n) {
    return;
  }
  // Walk the stored entries of column e (the sparse form of adding h * column * d).
  for (int k = A->p[e]; k < A->p[e + 1]; ++k) {
    const int row = A->i[k];
    if (row >= 0 && static_cast<unsigned>(row) < rhs.size) {
      rhs.data[row] += (h * A->x[k]) * d;
    }
  }
}

// Gives the same product as the base version but reads just one sparse column instead of filling a
// dense vector. Activity and du/dp are tested first so that the Jacobian is not requested for a
// zero result.
double ControlParameter::getRhsDerReverse1stOrder(utils::Array<double> const& adjoints, IntegratorMetaData* md)
{
  if (!parameterSensActivity) {
    return 0.0;
  }
  const int n = md->getGenericEso()->getNumEquations();
  const double tau = md->getStepCurrentTime();
  const double d = control->getCurrentDSplineValue(tau, static_cast<unsigned>(getParameterIndex()));
  if (d == 0.0) {
    return 0.0;
  }
  const double h = md->getIntegrationGridDuration();
  auto fup = md->getJacobianFup();
  return columnTimesAdjoints(fup->get_matrix_ptr(), static_cast<int>(control->getEsoIndex()), h, d, adjoints.data, n,
                             m_columnOrder);
}

// For stored rows 3, 1, 3 with values 2, 5, 4, h = 0.5 and d = 1, the entries are visited as row
// 1, then both of row 3: the result is 2.5 * adjoints[1] + 3 * adjoints[3].
double ControlParameter::columnTimesAdjoints(cs_sparse const* A, int e, double h, double d, double const* adjoints,
                                             int n, std::vector<int>& order)
{
  // The same operations as the dense product of getDfDp with the adjoints, without its zero
  // terms: each row of the column is summed from 0 in storage order as addDfDp adds it, and the
  // rows' products are added in ascending row order.
  if (e < 0 || e >= A->n) {
    return 0.0;
  }
  const int begin = A->p[e];
  const int count = A->p[e + 1] - begin;
  bool ordered = true;
  for (int k = 1; k < count && ordered; ++k) {
    // The comparison is strict, so a repeated row also counts as unordered and takes the sorting
    // path.
    ordered = A->i[begin + k - 1] < A->i[begin + k];
  }
  if (!ordered) {
    order.resize(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
      order[static_cast<std::size_t>(k)] = begin + k;
    }
    // The sort must be stable: entries of the same row keep their storage order, and so their sum
    // rounds as it does in addDfDp.
    std::stable_sort(order.begin(), order.end(), [A](int a, int b) { return A->i[a] < A->i[b]; });
  }
  auto position = [&](int k) { return ordered ? begin + k : order[static_cast<std::size_t>(k)]; };
  double sum = 0.0;
  for (int k = 0; k < count;) {
    const int row = A->i[position(k)];
    double value = 0.0;
    // The inner loop advances k past all entries of one row; the outer loop has no increment of
    // its own. Rows outside 0 to n - 1 are consumed as well but add nothing.
    for (; k < count && A->i[position(k)] == row; ++k) {
      value += (h * A->x[position(k)]) * d;
    }
    if (row >= 0 && row < n) {
      sum += value * adjoints[row];
    }
  }
  return sum;
}

int ControlParameter::getEsoIndex() const { return static_cast<int>(control->getEsoIndex()); }

// Finds how the control enters the initial equations. For each Jacobian entry in the control's
// column it searches the same equation for the first entry that belongs to a state and writes the
// negated control coefficient at that state's position. If an equation holds the control with -3
// and the state at position 1, sens[1] becomes 3. An equation without a state raises
// InitialSectionException.
void ControlParameter::getInitialValuesForIntegration(utils::Array<double>& sens,
                                                      std::shared_ptr<GenericEso> const& eso) const
{
  std::fill(sens.data, sens.data + sens.size, 0.0);
  const int nnz = eso->getNumInitialNonZeroes();
  std::vector<int> rows(static_cast<std::size_t>(std::max(nnz, 0)));
  std::vector<int> cols(rows.size());
  std::vector<double> values(rows.size());
  eso->getInitialJacobian(nnz, rows.data(), cols.data(), values.data());
  const int nStates = eso->getNumStates();
  std::vector<int> stateIndex(static_cast<std::size_t>(std::max(nStates, 0)));
  eso->getStateIndex(nStates, stateIndex.data());
  const int k = getEsoIndex();

  for (std::size_t t = 0; t < rows.size(); ++t) {
    if (cols[t] != k) {
      continue;
    }
    const int r = rows[t];
    bool found = false;
    for (std::size_t u = 0; u < rows.size() && !found; ++u) {
      if (rows[u] != r) {
        continue;
      }
      auto it = std::find(stateIndex.begin(), stateIndex.end(), cols[u]);
      if (it != stateIndex.end()) {
        const auto p = static_cast<unsigned>(it - stateIndex.begin());
        if (p < sens.size) {
          sens.data[p] = -values[t];
        }
        // Counts as found even if the position lies beyond sens; the entry is then dropped without
        // an exception.
        found = true;
      }
    }
    if (!found) {
      throw InitialSectionException(
          "Initial equation had no differential state set - this case cannot be handled by Ruvo.");
    }
  }
}

int ControlParameter::getDuDpIndex() const
{
  // An active control answers with the index of its model variable. Negative results tell the
  // other cases apart: -1 for initial values, -2 for active durations, -3 for inactive controls
  // and durations.
  return parameterSensActivity ? static_cast<int>(control->getEsoIndex()) : -3;
}

bool ControlParameter::isOriginal() { return true; }

double ControlParameter::getDuDp(IntegratorMetaData const* md) const
{
  if (!parameterSensActivity) {
    return 0.0;
  }
  return control->getCurrentDSplineValue(md->getStepCurrentTime(), static_cast<unsigned>(getParameterIndex()));
}

void ControlParameter::setControl(Control* c) { control = c; }
Control* ControlParameter::getControl() const { return control; }

// ---------------------------------------------------------------------------------------------
// InitialValueParameter

InitialValueParameter::InitialValueParameter() = default;

InitialValueParameter::InitialValueParameter(InitialValueParameter const& other)
    : Parameter(other), esoIndex(other.esoIndex), stateIndex(other.stateIndex),
      equationIndex(other.equationIndex), isFromInput(other.isFromInput)
{
}

InitialValueParameter::~InitialValueParameter() = default;

// An initial value does not appear in the model equations themselves, so it adds no direct term
// here or in the reverse product. Its influence starts with getInitialValuesForIntegration and is
// carried on by the Jacobian term.
void InitialValueParameter::addDfDp(utils::Array<double>&, IntegratorMetaData*) {}

double InitialValueParameter::getRhsDerReverse1stOrder(utils::Array<double> const&, IntegratorMetaData*)
{
  return 0.0;
}

int InitialValueParameter::getEsoIndex() const { return static_cast<int>(esoIndex); }

// Seeds a 1 at the parameter's own state, then gives each algebraic variable the negated coupling
// of that state into the variable's assigned equation. A coupling of 4 gives a starting
// sensitivity of -4. A model without algebraic variables needs just the unit entry and skips the
// Jacobian product.
void InitialValueParameter::getInitialValuesForIntegration(utils::Array<double>& sens,
                                                           std::shared_ptr<GenericEso> const& eso) const
{
  std::fill(sens.data, sens.data + sens.size, 0.0);
  if (stateIndex < sens.size) {
    sens.data[stateIndex] = 1.0;
  }

  const int nAlg = eso->getNumAlgebraicVariables();
  if (nAlg <= 0) {
    return;
  }
  // w = dF/dx * e_stateIndex: the coupling of this initial value into every equation.
  std::vector<double> direction(sens.size, 0.0);
  // The direction is a unit vector and the parameter direction stays zero, so the product picks
  // out a single state column.
  if (stateIndex < sens.size) {
    direction[stateIndex] = 1.0;
  }
  std::vector<double> parameterDirection(static_cast<std::size_t>(std::max(eso->getNumParameters(), 0)), 0.0);
  const int nEq = eso->getNumEquations();
  std::vector<double> w(static_cast<std::size_t>(std::max(nEq, 0)), 0.0);
  eso->getJacobianMultVector(false, static_cast<int>(direction.size()), direction.data(),
                             static_cast<int>(parameterDirection.size()), parameterDirection.data(),
                             static_cast<int>(w.size()), w.data());

  std::vector<int> algebraic(static_cast<std::size_t>(nAlg));
  eso->getAlgebraicIndex(nAlg, algebraic.data());
  // One decomposition and one index map for all of them: per variable they would cost a pass over
  // the whole model each.
  const std::vector<int> equations = getAlgebraicEquationIndices(eso);
  const std::vector<int> positions = getStatePositions(*eso);
  for (std::size_t k = 0; k < algebraic.size(); ++k) {
    // The sensitivity entry sits at the variable's state position, the weight at its equation.
    const int a = algebraic[k];
    const int position = a >= 0 && static_cast<std::size_t>(a) < positions.size() ? positions[static_cast<std::size_t>(a)] : -1;
    const int equation = equations[k];
    // Variables without a usable state position or equation keep the zero from the fill above.
    if (position < 0 || static_cast<unsigned>(position) >= sens.size || equation < 0 ||
        static_cast<std::size_t>(equation) >= w.size()) {
      continue;
    }
    sens.data[position] = -w[static_cast<std::size_t>(equation)];
  }
}

int InitialValueParameter::getDuDpIndex() const { return -1; }
bool InitialValueParameter::isOriginal() { return true; }
double InitialValueParameter::getDuDp(IntegratorMetaData const*) const { return 0.0; }

RuvoOutput::ParameterOutput InitialValueParameter::getOutput(std::shared_ptr<GenericEso> eso,
                                                             std::map<unsigned, SavedOptDataStruct> const& data)
{
  RuvoOutput::ParameterOutput out = Parameter::getOutput(eso, data);
  out.name = eso->getVariableNameOfIndex(getEsoIndex());
  out.esoIndex = getEsoIndex();
  return out;
}

void InitialValueParameter::setEsoIndex(unsigned value) { esoIndex = value; }
void InitialValueParameter::setStateIndex(unsigned value) { stateIndex = value; }
unsigned InitialValueParameter::getStateIndex() const { return stateIndex; }
void InitialValueParameter::setEquationIndex(unsigned value) { equationIndex = value; }
unsigned InitialValueParameter::getEquationIndex() const { return equationIndex; }
void InitialValueParameter::setIsFromInput(bool value) { isFromInput = value; }
bool InitialValueParameter::getIsFromInput() const { return isFromInput; }

// ---------------------------------------------------------------------------------------------
// DurationParameter

DurationParameter::DurationParameter() { parameterLowerBound = 0.001; }

// The base constructor sets the lower bound to -1e300, so the duration minimum of 0.001 must be
// stored afterwards.
DurationParameter::DurationParameter(double value) : Parameter(value) { parameterLowerBound = 0.001; }

DurationParameter::DurationParameter(DurationParameter const& other)
    : Parameter(other), durationMultiplier(other.durationMultiplier)
{
}

DurationParameter::~DurationParameter() = default;

// No state is passed along, so the residuals belong to the values the model holds at this moment.
// Callers make sure n is positive; the buffer is kept between calls.
void DurationParameter::evaluateResiduals(IntegratorMetaData* md, int n)
{
  m_residualWork.resize(static_cast<std::size_t>(n));
  md->getGenericEso()->getAllResiduals(n, m_residualWork.data());
}

// The scaled equations have the form h * F, whose derivative with respect to the duration h is F
// itself. The residuals are therefore added without the factor h that control parameters use.
void DurationParameter::addDfDp(utils::Array<double>& rhs, IntegratorMetaData* md)
{
  const int n = md->getGenericEso()->getNumEquations();
  if (n <= 0) {
    return;
  }
  evaluateResiduals(md, n);
  const unsigned count = std::min(static_cast<unsigned>(n), rhs.size);
  for (unsigned i = 0; i < count; ++i) {
    rhs.data[i] += m_residualWork[i];
  }
}

double DurationParameter::getRhsDerReverse1stOrder(utils::Array<double> const& adjoints, IntegratorMetaData* md)
{
  if (!parameterSensActivity) {
    return 0.0;
  }
  const int n = md->getGenericEso()->getNumEquations();
  if (n <= 0) {
    return 0.0;
  }
  evaluateResiduals(md, n);
  // Each entry as getDfDp holds it (the residual added to 0), multiplied in index order.
  double sum = 0.0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    double value = 0.0;
    value += m_residualWork[i];
    sum += value * adjoints.data[i];
  }
  return sum;
}

void DurationParameter::setParameterLowerBound(double lowerBound)
{
  // Written as a negated comparison so that NaN also ends up at the minimum. A bound of 0 becomes
  // 0.001 with a warning, while 0.5 is taken as given.
  if (!(lowerBound >= 0.001)) {
    m_logger->sendMessage(0, OutputChannel::WARNING,
                          "warning: set lower bound for duration too small - set lowerbound to allowed "
                          "minimum.probably user forgot to specify a lower bound for a duration");
    parameterLowerBound = 0.001;
  } else {
    parameterLowerBound = lowerBound;
  }
}

int DurationParameter::getEsoIndex() const { return -2; }

void DurationParameter::getInitialValuesForIntegration(utils::Array<double>& sens,
                                                       std::shared_ptr<GenericEso> const&) const
{
  std::fill(sens.data, sens.data + sens.size, 0.0);
}

int DurationParameter::getDuDpIndex() const { return parameterSensActivity ? -2 : -3; }
bool DurationParameter::isOriginal() { return true; }
double DurationParameter::getDuDp(IntegratorMetaData const*) const { return 0.0; }
// Flips the sign, so two switches cancel out; resetDurationMultiplier returns to 1 whatever the
// number of switches before.
void DurationParameter::switchDurationMultiplier() { durationMultiplier = -durationMultiplier; }
void DurationParameter::resetDurationMultiplier() { durationMultiplier = 1.0; }
double DurationParameter::getDurationMultiplier() const { return durationMultiplier; }

// ---------------------------------------------------------------------------------------------
// SubstituteParameter

SubstituteParameter::SubstituteParameter(ControlParameter::Ptr wrapped, ControlParameter::Ptr partner,
                                         double w)
    : wrappedParameter(std::move(wrapped)), partnerParameter(std::move(partner)), weight(w)
{
  // Reads the member because the argument has been moved from. The wrapped parameter must not be
  // null, and its control should be set beforehand, since the pointer is copied once and does not
  // follow later changes.
  control = wrappedParameter->getControl();
}

SubstituteParameter::SubstituteParameter(SubstituteParameter const& other)
    : ControlParameter(other), wrappedParameter(other.wrappedParameter),
      partnerParameter(other.partnerParameter), weight(other.weight)
{
}

SubstituteParameter::~SubstituteParameter() = default;

// Adds nothing by itself: the right-hand side methods below go straight to the wrapped parameter,
// which adds its own term.
void SubstituteParameter::addDfDp(utils::Array<double>&, IntegratorMetaData*) {}

// Writes to the wrapped parameter without undoing the blend. With weight 0.25 and a partner value
// of 8, setting 4 makes getParameterValue return 0.25 * 4 + 0.75 * 8 = 7.
void SubstituteParameter::setParameterValue(double value) { wrappedParameter->setParameterValue(value); }

double SubstituteParameter::getParameterValue() const
{
  return weight * wrappedParameter->getParameterValue() + (1.0 - weight) * partnerParameter->getParameterValue();
}

// Flags, bounds and index live in the wrapped parameter, so a change made here is seen by everyone
// who shares it. The fields inherited from Parameter are not kept in step, which is why the
// methods that read them directly are overridden too.
void SubstituteParameter::setParameterSensActivity(bool a) { wrappedParameter->setParameterSensActivity(a); }
bool SubstituteParameter::getParameterSensActivity() const { return wrappedParameter->getParameterSensActivity(); }
void SubstituteParameter::setWithSensitivity(bool v) { wrappedParameter->setWithSensitivity(v); }
bool SubstituteParameter::getWithSensitivity() const { return wrappedParameter->getWithSensitivity(); }
void SubstituteParameter::setIsDecisionVariable(bool v) { wrappedParameter->setIsDecisionVariable(v); }
bool SubstituteParameter::getIsDecisionVariable() const { return wrappedParameter->getIsDecisionVariable(); }
void SubstituteParameter::setParameterLowerBound(double b) { wrappedParameter->setParameterLowerBound(b); }
double SubstituteParameter::getParameterLowerBound() const { return wrappedParameter->getParameterLowerBound(); }
void SubstituteParameter::setParameterUpperBound(double b) { wrappedParameter->setParameterUpperBound(b); }
double SubstituteParameter::getParameterUpperBound() const { return wrappedParameter->getParameterUpperBound(); }
void SubstituteParameter::setParameterIndex(int i) { wrappedParameter->setParameterIndex(i); }
int SubstituteParameter::getParameterIndex() const { return wrappedParameter->getParameterIndex(); }
int SubstituteParameter::getEsoIndex() const { return wrappedParameter->getEsoIndex(); }
void SubstituteParameter::setIsInitialized(bool v) { wrappedParameter->setIsInitialized(v); }
bool SubstituteParameter::getIsInitialized() const { return wrappedParameter->getIsInitialized(); }
ControlParameter::Ptr SubstituteParameter::getRelatedParameter() const { return wrappedParameter; }

void SubstituteParameter::getInitialValuesForIntegration(utils::Array<double>& sens,
                                                         std::shared_ptr<GenericEso> const& eso) const
{
  wrappedParameter->getInitialValuesForIntegration(sens, eso);
}

void SubstituteParameter::getRhsSensForward1stOrder(utils::Array<double> const& y, cs_sparse const* J,
                                                    IntegratorMetaData* md, utils::Array<double>& rhs)
{
  wrappedParameter->getRhsSensForward1stOrder(y, J, md, rhs);
}

// The base version would test this object's own activity flag and call the empty addDfDp, so the
// call has to be forwarded.
void SubstituteParameter::addRhsSensForward1stOrderTerm(utils::Array<double>& rhs, IntegratorMetaData* md)
{
  wrappedParameter->addRhsSensForward1stOrderTerm(rhs, md);
}

double SubstituteParameter::getRhsDerReverse1stOrder(utils::Array<double> const& adjoints, IntegratorMetaData* md)
{
  return wrappedParameter->getRhsDerReverse1stOrder(adjoints, md);
}

int SubstituteParameter::getDuDpIndex() const { return wrappedParameter->getDuDpIndex(); }
// Tells substitutes from parameters that carry their own value; getRelatedParameter then leads to
// the wrapped one, whereas the base version returns null.
bool SubstituteParameter::isOriginal() { return false; }
double SubstituteParameter::getDuDp(IntegratorMetaData const* md) const { return wrappedParameter->getDuDp(md); }

RuvoOutput::ParameterOutput SubstituteParameter::getOutput(std::shared_ptr<GenericEso> eso,
                                                           std::map<unsigned, SavedOptDataStruct> const& data)
{
  // The reported value is that of the wrapped parameter, not the blend.
  return wrappedParameter->getOutput(std::move(eso), data);
}

ControlParameter::Ptr SubstituteParameter::getWrappedParameter() const { return wrappedParameter; }
ControlParameter::Ptr SubstituteParameter::getPartnerParameter() const { return partnerParameter; }
double SubstituteParameter::getWeight() const { return weight; }
