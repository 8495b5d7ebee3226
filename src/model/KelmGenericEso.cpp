/*
 * Evaluates a compiled equation library at a point kept in member buffers: setters write states,
 * derivatives, parameters, conditions and locks, and the residual methods hand those buffers to
 * the library. The constructor checks the reported sizes, initializes the values and derives the
 * structure from one dependency evaluation: which states are differential, how the equations split
 * and how both Jacobians are coloured. That structure belongs to one set of condition values, so
 * changed conditions rebuild it. A NaN in a residual is reported by return code 1, while a model
 * whose structure does not fit raises an exception.
 */
#include "model/KelmGenericEso.hpp"

#include "foundation/RunBudget.hpp"
#include "foundation/StdCapture.hpp"
#include "foundation/UtilityFunctions.hpp"
#include "model/EsoUtilities.hpp"
#include "model/InputException.hpp"
#include "modelbase/jsp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

// Used for both model bounds of a variable, negated for the lower one. It is finite, so even upper
// minus lower, 2e300, is representable.
constexpr double kNoBound = 1e300;

// Far above the largest models in use, far below what exhausts a machine.
constexpr int kMaxModelSize = 10000000;

// A size the model library reports, refused before anything is allocated for it.
int checkedModelSize(int size, const char* what, const std::string& model)
{
  // Both ends are accepted: 0 and 10000000 pass, -1 and 10000001 do not. The limit also keeps sums
  // such as 2 * nx + np, at most 30 million, within int.
  if (size < 0 || size > kMaxModelSize) {
    throw InputException("The model '" + model + "' reports " + std::to_string(size) + " " + what +
                         ": the number of a model's " + what + " must lie between 0 and " +
                         std::to_string(kMaxModelSize) + ".");
  }
  return size;
}

// A run stores every state and its adjoint at the start and the end of its stage at least.
int checkedStates(int size, const std::string& model)
{
  // The sign must be tested first: the unsigned cast below would turn -1 into a huge count and
  // blame the run budget.
  checkedModelSize(size, "states", model);
  if (static_cast<std::uint64_t>(size) > runbudget::maxModelStates) {
    throw InputException("The model '" + model + "' reports " + std::to_string(size) +
                         " states: a run stores every state and its adjoint at two points at least, so a model may have at most " +
                         std::to_string(runbudget::maxModelStates) + " states within the run budget of " +
                         std::to_string(runbudget::maxStoredValues) + " stored values.");
  }
  return size;
}

template <typename T>
T* ptr(utils::Array<T>& a)
{
  return a.data;
}

template <typename T>
const T* ptr(const utils::Array<T>& a)
{
  return a.data;
}

// Rows of a zeroed compressed buffer of numRows x numColors values.
void allocateCompressed(int numRows, int numColors, std::vector<double>& values,
                        std::vector<double*>& rows)
{
  const std::size_t width = numColors > 0 ? static_cast<std::size_t>(numColors) : 0;
  // The extra value keeps the vector non-empty without rows or colours, so data() points at real
  // storage. The product is formed in size_t because rows times colours can exceed int. With 3
  // rows and 2 colours, 7 values are allocated and the rows start at 0, 2 and 4.
  values.assign(static_cast<std::size_t>(numRows) * width + 1, 0.0);
  rows.assign(static_cast<std::size_t>(numRows), nullptr);
  for (int r = 0; r < numRows; ++r) {
    rows[r] = values.data() + static_cast<std::size_t>(r) * width;
  }
}

}  // namespace

KelmGenericEso::KelmGenericEso(const std::string& modelName) : KelmGenericEso(modelName, nullptr) {}

KelmGenericEso::KelmGenericEso(const std::string& modelName, const KelmLoader& library)
    : KelmGenericEso(modelName, &library)
{
}

// Members are initialized in the order the class declares them, and the code depends on it: the
// loader must exist before it is asked for sizes, and each size is checked before arrays are
// allocated with it. Reordering the declarations in the header would break this.
KelmGenericEso::KelmGenericEso(const std::string& modelName, const KelmLoader* library)
    : m_modelName(modelName),
      m_loader(library != nullptr ? KelmLoader(*library) : KelmLoader(modelName)),
      m_numStates(checkedStates(m_loader.Get_num_vars(), modelName)),
      m_numEqns(checkedModelSize(m_loader.Get_num_eqns(), "equations", modelName)),
      m_numCond(checkedModelSize(m_loader.Get_num_cond(), "conditions", modelName)),
      m_numPars(checkedModelSize(m_loader.Get_num_pars(), "parameters", modelName)),
      m_x(static_cast<unsigned>(m_numStates), 0.0),
      m_x0(static_cast<unsigned>(m_numStates), 0.0),
      m_derX(static_cast<unsigned>(m_numStates), 0.0),
      m_p(static_cast<unsigned>(m_numPars), 0.0),
      m_residuals(static_cast<unsigned>(m_numEqns), 0.0),
      m_t1X(static_cast<unsigned>(m_numStates), 0.0),
      m_t1DerX(static_cast<unsigned>(m_numStates), 0.0),
      m_t1P(static_cast<unsigned>(m_numPars), 0.0),
      m_t1Res(static_cast<unsigned>(m_numEqns), 0.0),
      m_a1DerXScratch(static_cast<unsigned>(m_numStates), 0.0),
      m_t2Res(static_cast<unsigned>(m_numEqns), 0.0),
      m_conditions(static_cast<unsigned>(m_numCond), 0),
      m_locks(static_cast<unsigned>(m_numCond), 0)
{
  // At least one element each, so data() stays usable for a model without equations, states or
  // parameters.
  m_blockEquations.assign(static_cast<std::size_t>(std::max(m_numEqns, 1)), 0);
  m_unitSeed.assign(static_cast<std::size_t>(std::max(m_numEqns, 1)), 0.0);
  m_a1X.assign(static_cast<std::size_t>(std::max(m_numStates, 1)), 0.0);
  m_a1P.assign(static_cast<std::size_t>(std::max(m_numPars, 1)), 0.0);
  m_columnListed.assign(static_cast<std::size_t>(std::max(m_numStates + m_numPars, 1)), 0);

  m_time = 0.0;
  m_numConditions = m_numCond;
  m_numVariables = m_numStates + m_numPars;
  m_numEquations = m_numEqns;
  m_numInitialNonZeroes = 0;

  std::vector<int> parameterIndices(static_cast<std::size_t>(m_numPars));
  for (int j = 0; j < m_numPars; ++j) {
    // Variable indices run over the states first, then the parameters: with 3 states, parameter 1
    // has index 4. The setters and getters by index use the same numbering.
    parameterIndices[j] = m_numStates + j;
  }
  m_parameters.setEsoIndex(parameterIndices);
  std::vector<std::string> parameterNames;
  m_loader.GetParNames(&parameterNames);
  m_parameters.setName(parameterNames);

  m_loader.Init(ptr(m_x), ptr(m_p), m_numStates, m_numPars, m_numCond);
  // Must follow Init: x0 takes over what x holds after it.
  std::copy_n(ptr(m_x), m_numStates, ptr(m_x0));

  // Conditions and locks are still all 0 here, so the first structure is that of this mode.
  calculateJacobianStructure();
  getVariableNames(m_variableNames);
  // From here on the model is evaluated at points in time: failures of the library name it.
  m_loader.nameModelTimeIn(&m_time);
  recordStartValues();
}

KelmGenericEso::~KelmGenericEso() = default;

std::shared_ptr<GenericEso> KelmGenericEso::newInstance() const
{
  // The new object goes through the constructor, so the values, conditions and locks set on this
  // one are not carried over.
  return std::make_shared<KelmGenericEso>(m_modelName, m_loader);
}

int* KelmGenericEso::resizedConditionWork() const
{
  // Zeroed for every evaluation; sized on first use only.
  const std::size_t count = static_cast<std::size_t>(std::max(m_numCond, 1));
  if (m_conditionWork.size() != count) {
    m_conditionWork.assign(count, 0);
  } else {
    std::fill_n(m_conditionWork.data(), count, 0);
  }
  return m_conditionWork.data();
}

int* KelmGenericEso::locks()
{
  return ptr(m_locks);
}

int* KelmGenericEso::conditions()
{
  return ptr(m_conditions);
}

void KelmGenericEso::calculateJacobianStructure()
{
  const int nx = m_numStates;
  const int np = m_numPars;
  const int neq = m_numEqns;

  std::vector<jsp> xSeeds(nx);
  std::vector<jsp> derXSeeds(nx);
  std::vector<jsp> pSeeds(np);
  std::vector<jsp> residuals(std::max(neq, 1));
  // Each input is tagged with its own column number: states first, then parameters, then
  // derivatives. With nx = 2 and np = 1, x gets 0 and 1, p gets 2 and der_x gets 3 and 4.
  // Derivatives come last so that each Jacobian below covers one contiguous column range, here 0
  // to 2 and 3 to 4.
  for (int i = 0; i < nx; ++i) {
    xSeeds[i] = 1.0;
    xSeeds[i].deps.insert(i);
    derXSeeds[i] = 1.0;
    derXSeeds[i].deps.insert(nx + np + i);
  }
  for (int j = 0; j < np; ++j) {
    pSeeds[j] = 1.0;
    pSeeds[j].deps.insert(nx + j);
  }
  {
    int* work = conditionWork();
    // The current conditions and locks go in, which ties the result to the mode in force. The
    // current values of x, der_x and p do not, since all seeds are 1.
    m_loader.Jsp_res(residuals.data(), derXSeeds.data(), xSeeds.data(), pSeeds.data(), work,
                     locks(), conditions(), m_numStates, m_numPars, m_numCond);
  }

  // Everything is built aside and committed at the end, so a failure leaves the current
  // structure untouched.
  auto full = std::make_unique<SparseJacobian>(0, nx + np - 1, residuals.data(), neq);
  // Has to come before the colour count and the dense rows are read below, as it decides which
  // rows the colouring covers.
  full->separateDenseRows(kAdjointCost);
  auto diff = std::make_unique<SparseJacobian>(nx + np, 2 * nx + np - 1, residuals.data(), neq);

  const int numEntries = full->getNumEntries();
  const int numDiffEntries = diff->getNumEntries();
  // Beyond these limits some derivative occurs in two equations or some equation holds two
  // derivatives. The test also keeps nx - numDiffEntries, reserved below, from going negative: 2
  // states and 3 entries would give -1, a huge size once converted.
  if (numDiffEntries > nx || numDiffEntries > neq) {
    throw std::length_error("vector::reserve");
  }

  std::vector<int> algEquations;
  std::vector<int> diffEquations;
  std::vector<char> isDifferential;
  diff->splitRowsByEntries(nx, diffEquations, algEquations, isDifferential);
  std::vector<int> algVariables;
  std::vector<int> diffVariables;
  algVariables.reserve(nx - numDiffEntries);
  diffVariables.reserve(numDiffEntries);
  // States are visited in ascending order, and the names further down are split by the same test
  // in the same order, so names and indices match by position. Flags {1, 0, 1} give differential
  // states {0, 2} and algebraic state {1}.
  for (int i = 0; i < nx; ++i) {
    (isDifferential[i] ? diffVariables : algVariables).push_back(i);
  }

  int numVariableColumnEntries = 0;
  for (int c : full->getColIndices()) {
    // Columns below nx are states, the others parameters; the parameter count follows at the
    // commit as the remainder of numEntries.
    if (c < nx) {
      ++numVariableColumnEntries;
    }
  }

  std::vector<double> fullCompressedValues;
  std::vector<double*> fullCompressed;
  std::vector<double> diffCompressedValues;
  std::vector<double*> diffCompressed;
  allocateCompressed(neq, full->m_numColors, fullCompressedValues, fullCompressed);
  allocateCompressed(neq, diff->m_numColors, diffCompressedValues, diffCompressed);

  const std::vector<int>& denseRows = full->getDenseRows();
  // A running sum with a leading 0: dense rows of 5 and 3 entries give offsets 0, 5, 8. Row k
  // fills the values from offset k up to, not including, offset k + 1, and the last offset is the
  // total.
  std::vector<int> denseRowOffsets(1, 0);
  std::vector<int> denseRowOfEquation(static_cast<std::size_t>(std::max(neq, 1)), -1);
  for (std::size_t k = 0; k < denseRows.size(); ++k) {
    const int r = denseRows[k];
    denseRowOfEquation[static_cast<std::size_t>(r)] = static_cast<int>(k);
    denseRowOffsets.push_back(denseRowOffsets.back() + full->getRowStart(r + 1) - full->getRowStart(r));
  }
  std::vector<double> denseValues(static_cast<std::size_t>(std::max(denseRowOffsets.back(), 1)), 0.0);
  std::vector<char> denseRowsNeeded(std::max<std::size_t>(denseRows.size(), 1), 0);

  std::vector<std::string> names;
  m_loader.GetVarNames(&names);
  // Has to precede the loop below, which reads names[i] for every state.
  if (static_cast<int>(names.size()) != nx) {
    std::ostringstream message;
    message << "Something went terribly wrong. The number of states was reported to be " << nx
            << ", but only " << names.size() << " variable names wer provided.\n";
    throw ESOException(message.str());
  }
  std::vector<std::string> algNames;
  std::vector<std::string> diffNames;
  for (int i = 0; i < nx; ++i) {
    (isDifferential[i] ? diffNames : algNames).push_back(names[i]);
  }

  // Each part must be square on its own: 3 equations in 3 states are still refused if 2 equations
  // but 1 state count as differential.
  if (algEquations.size() != algVariables.size() || diffEquations.size() != diffVariables.size()) {
    throw nonSquareModelException(m_modelName, diffEquations.size(), diffVariables.size(), algEquations.size(),
                                  algVariables.size());
  }

  ModelVariableSet algebraicSet;
  algebraicSet.setEsoIndex(algVariables);
  algebraicSet.setName(algNames);
  algebraicSet.setModelBounds(std::vector<double>(algVariables.size(), -kNoBound),
                              std::vector<double>(algVariables.size(), kNoBound));
  ModelVariableSet differentialSet;
  differentialSet.setEsoIndex(diffVariables);
  differentialSet.setName(diffNames);
  differentialSet.setModelBounds(std::vector<double>(diffVariables.size(), -kNoBound),
                                 std::vector<double>(diffVariables.size(), kNoBound));
  // Works on a copy, so m_parameters is unchanged if a later step throws. Indices and names come
  // from the constructor, which must have set them before the first call; the bounds are added
  // here.
  ModelVariableSet parameterSet = m_parameters;
  parameterSet.setModelBounds(std::vector<double>(np, -kNoBound), std::vector<double>(np, kNoBound));
  ModelVariableSet stateSet;
  std::vector<int> stateIndices(nx);
  for (int i = 0; i < nx; ++i) {
    stateIndices[i] = i;
  }
  stateSet.setEsoIndex(stateIndices);
  stateSet.setModelBounds(std::vector<double>(nx, -kNoBound), std::vector<double>(nx, kNoBound));
  Jacobian jacobian;
  jacobian.setRowIndices(full->getRowIndices());
  jacobian.setColIndices(full->getColIndices());
  Jacobian diffJacobian;
  diffJacobian.setRowIndices(diff->getRowIndices());
  diffJacobian.setColIndices(diff->getColIndices());

  // Done before the commit because the allocation can throw; it changes the capacity, not the
  // contents.
  m_wholeJacobian.reserve(static_cast<std::size_t>(std::max(numEntries, 1)));

  // Commit: nothing below throws.
  m_lastJacobian.valid = false;
  // The inputs kept for reuse have just been invalidated, because the compressed values and dense
  // rows they stand for are replaced by zeroed buffers below.
  m_fullSparseJacobian = std::move(full);
  m_diffSparseJacobian = std::move(diff);
  m_jacobian.getRowIndices().swap(jacobian.getRowIndices());
  m_jacobian.getColIndices().swap(jacobian.getColIndices());
  m_diffJacobian.getRowIndices().swap(diffJacobian.getRowIndices());
  m_diffJacobian.getColIndices().swap(diffJacobian.getColIndices());
  m_algEquations.getEquationIndex().swap(algEquations);
  m_diffEquations.getEquationIndex().swap(diffEquations);
  std::swap(m_algebraicVariables, algebraicSet);
  std::swap(m_differentialVariables, differentialSet);
  std::swap(m_parameters, parameterSet);
  std::swap(m_states, stateSet);
  m_numVariableColumnEntries = numVariableColumnEntries;
  m_numParameterColumnEntries = numEntries - numVariableColumnEntries;
  // Swapping vectors exchanges their storage without moving elements, so the row pointers still
  // point into the values they were set up for. Values and rows must be swapped as a pair.
  m_fullCompressedValues.swap(fullCompressedValues);
  m_fullCompressed.swap(fullCompressed);
  m_diffCompressedValues.swap(diffCompressedValues);
  m_diffCompressed.swap(diffCompressed);
  m_denseValues.swap(denseValues);
  m_denseRowOffsets.swap(denseRowOffsets);
  m_denseRowOfEquation.swap(denseRowOfEquation);
  m_denseRowsNeeded.swap(denseRowsNeeded);
}

// Reads the mode from m_conditions and m_locks, so new conditions must be stored before the call,
// as setConditions does.
void KelmGenericEso::updateAfterSwitch()
{
  calculateJacobianStructure();
}

EsoType KelmGenericEso::getType() const
{
  return KELM;
}

void KelmGenericEso::setIndependentVariable(double t)
{
  // The residual calls here take no time argument. The address of m_time was given to the loader,
  // which uses it to name the time in failures.
  m_time = t;
}

std::string KelmGenericEso::getModel() const
{
  return m_modelName;
}

double KelmGenericEso::getIndependentVariable() const
{
  return m_time;
}

void KelmGenericEso::getVariableNames(std::vector<std::string>& names)
{
  names.clear();
  m_loader.GetVarNames(&names);
  m_loader.GetParNames(&names);
}

void KelmGenericEso::setAllVariableValues(int, const double* values)
{
  // The count is ignored: values must hold all states followed by all parameters. x0 is left as it
  // is.
  std::copy_n(values, m_numStates, ptr(m_x));
  std::copy_n(values + m_numStates, m_numPars, ptr(m_p));
}

void KelmGenericEso::setParameterValues(int, const double* values)
{
  std::copy_n(values, m_numPars, ptr(m_p));
}

void KelmGenericEso::setAlgebraicVariableValues(int, const double* values)
{
  const std::vector<int>& indices = m_algebraicVariables.m_esoIndex;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    // values[k] belongs to the k-th algebraic variable, not to state k: with algebraic states {1,
    // 4}, values[1] goes to x[4].
    ptr(m_x)[indices[k]] = values[k];
  }
}

void KelmGenericEso::setDifferentialVariableValues(int, const double* values)
{
  const std::vector<int>& indices = m_differentialVariables.m_esoIndex;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    ptr(m_x)[indices[k]] = values[k];
    // x0 has to follow, because setInitialValues copies x0 back into x for every differential
    // state. Without this line a value set here would be lost there unless its index was listed
    // again.
    ptr(m_x0)[indices[k]] = values[k];
  }
}

void KelmGenericEso::setStateValues(int, const double* values)
{
  const std::vector<int>& indices = m_states.m_esoIndex;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    ptr(m_x)[indices[k]] = values[k];
  }
  // Unlike the other value setters, this one evaluates the residuals at once, with the derivatives
  // and parameters in force. Set those first if m_residuals is to match them. A NaN is not
  // reported from here.
  int* work = conditionWork();
  m_loader.Res(ptr(m_residuals), ptr(m_derX), ptr(m_x), ptr(m_p), work, locks(),
               conditions(), m_numStates, m_numPars, m_numCond);
}

void KelmGenericEso::setVariableValues(int n, const double* values, const int* indices)
{
  for (int k = 0; k < n; ++k) {
    // With 3 states, index 2 is x[2] and index 4 is p[1]. Each index must lie between 0 and the
    // number of states and parameters less one.
    if (indices[k] < m_numStates) {
      ptr(m_x)[indices[k]] = values[k];
    } else {
      ptr(m_p)[indices[k] - m_numStates] = values[k];
    }
  }
}

void KelmGenericEso::getAllVariableValues(int, double* values) const
{
  std::copy_n(ptr(m_x), m_numStates, values);
  std::copy_n(ptr(m_p), m_numPars, values + m_numStates);
}

void KelmGenericEso::getParameterValues(int, double* values)
{
  std::copy_n(ptr(m_p), m_numPars, values);
}

void KelmGenericEso::getAlgebraicVariableValues(int, double* values)
{
  const std::vector<int>& indices = m_algebraicVariables.m_esoIndex;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    values[k] = ptr(m_x)[indices[k]];
  }
}

void KelmGenericEso::getDifferentialVariableValues(int, double* values)
{
  const std::vector<int>& indices = m_differentialVariables.m_esoIndex;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    values[k] = ptr(m_x)[indices[k]];
  }
}

void KelmGenericEso::getStateValues(int, double* values)
{
  const std::vector<int>& indices = m_states.m_esoIndex;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    values[k] = ptr(m_x)[indices[k]];
  }
}

void KelmGenericEso::getInitialStateValues(int n, double* values)
{
  // Returns the current x, not x0. The differential states agree with x0 right after
  // setInitialValues.
  getStateValues(n, values);
}

void KelmGenericEso::getVariableValues(int n, double* values, const int* indices)
{
  for (int k = 0; k < n; ++k) {
    values[k] = indices[k] < m_numStates ? ptr(m_x)[indices[k]]
                                         : ptr(m_p)[indices[k] - m_numStates];
  }
}

void KelmGenericEso::setDerivativeValues(int, const double* values)
{
  // Values come in the order of the differential variables; the der_x elements of algebraic states
  // stay untouched.
  const std::vector<int>& indices = m_differentialVariables.m_esoIndex;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    ptr(m_derX)[indices[k]] = values[k];
  }
}

void KelmGenericEso::getDerivativeValues(int n, double* values)
{
  // The state list is 0 .. n_x-1, so the derivative of differential state d_k is der_x[d_k].
  const std::vector<int>& indices = m_differentialVariables.m_esoIndex;
  // The smaller count wins: n = 2 with three differential states writes two values, and n = 5
  // writes three.
  const int count = std::min(n, static_cast<int>(indices.size()));
  for (int k = 0; k < count; ++k) {
    values[k] = ptr(m_derX)[indices[k]];
  }
}

void KelmGenericEso::getAllBounds(int, double* lower, double* upper)
{
  // These three sets cover every variable index once, so both arrays are filled completely.
  // m_states is left out because it would repeat the first two.
  for (const ModelVariableSet* set : {&m_algebraicVariables, &m_differentialVariables, &m_parameters}) {
    for (std::size_t k = 0; k < set->m_esoIndex.size(); ++k) {
      lower[set->m_esoIndex[k]] = set->m_lowerModelBound[k];
      upper[set->m_esoIndex[k]] = set->m_upperModelBound[k];
    }
  }
}

int KelmGenericEso::getAllResiduals(int, double* residuals)
{
  {
    int* work = conditionWork();
    m_loader.Res(ptr(m_residuals), ptr(m_derX), ptr(m_x), ptr(m_p), work, locks(),
                 conditions(), m_numStates, m_numPars, m_numCond);
  }
  for (int i = 0; i < m_numEqns; ++i) {
    residuals[i] = ptr(m_residuals)[i];
    // The value is stored before the test, so on return 1 the output ends with the NaN and later
    // elements are not written. Infinite values pass.
    if (std::isnan(residuals[i])) {
      std::ostringstream text;
      text << "Residual " << i << " has a value of " << residuals[i] << "\n";
      writeToStandardOutput(text.str());
      return 1;
    }
  }
  return 0;
}

namespace {

// Picks the listed equations out of the whole residual buffer, in list order: equations {0, 3} put
// buffer[3] into out[1]. It stops with 1 at the first NaN it copies; a NaN in an equation not
// listed goes unreported.
int copySelected(const double* buffer, const std::vector<int>& equations, double* out)
{
  for (std::size_t k = 0; k < equations.size(); ++k) {
    out[k] = buffer[equations[k]];
    if (std::isnan(out[k])) {
      return 1;
    }
  }
  return 0;
}

}  // namespace

int KelmGenericEso::getDifferentialResiduals(int, double* residuals)
{
  // All equations are evaluated although a part is returned, so m_residuals holds the whole model
  // at the current point afterwards.
  int* work = conditionWork();
  m_loader.Res(ptr(m_residuals), ptr(m_derX), ptr(m_x), ptr(m_p), work, locks(),
               conditions(), m_numStates, m_numPars, m_numCond);
  return copySelected(ptr(m_residuals), m_diffEquations.getEquationIndex(), residuals);
}

int KelmGenericEso::getAlgebraicResiduals(int, double* residuals)
{
  int* work = conditionWork();
  m_loader.Res(ptr(m_residuals), ptr(m_derX), ptr(m_x), ptr(m_p), work, locks(),
               conditions(), m_numStates, m_numPars, m_numCond);
  return copySelected(ptr(m_residuals), m_algEquations.getEquationIndex(), residuals);
}

int KelmGenericEso::getResiduals(int n, double* residuals, const int* equations)
{
  int* work = conditionWork();
  // A shorter list is evaluated as a block straight into the caller's array and leaves m_residuals
  // as it was. It also fits m_blockEquations, which has one element per equation. A list as long
  // as the model, or longer through repeats, takes the full evaluation and is picked from
  // m_residuals.
  if (n < m_numEqns) {
    std::copy_n(equations, std::max(n, 0), m_blockEquations.data());
    int blockSize = n;
    m_loader.Res_block(residuals, ptr(m_derX), ptr(m_x), ptr(m_p), work, locks(),
                       conditions(), m_numStates, m_numPars, m_numCond, blockSize,
                       m_blockEquations.data());
    for (int k = 0; k < n; ++k) {
      if (std::isnan(residuals[k])) {
        return 1;
      }
    }
    return 0;
  }
  m_loader.Res(ptr(m_residuals), ptr(m_derX), ptr(m_x), ptr(m_p), work, locks(),
               conditions(), m_numStates, m_numPars, m_numCond);
  for (int k = 0; k < n; ++k) {
    residuals[k] = ptr(m_residuals)[equations[k]];
    if (std::isnan(residuals[k])) {
      return 1;
    }
  }
  return 0;
}

int KelmGenericEso::getInitialJacobian(int, int*, int*, double*)
{
  // Writes nothing and reports success, in line with the count of 0 initial nonzeroes set in the
  // constructor.
  return 0;
}

int KelmGenericEso::setInitialValues(int n, int* indices, double* values, int, int*)
{
  // The indices address x0 directly, so they must be state indices.
  for (int k = 0; k < n; ++k) {
    ptr(m_x0)[indices[k]] = values[k];
  }
  // Every differential state is reset, not just the listed ones: with differential states {0, 2}
  // and index 2 given, x[0] also returns to its x0 value. A listed algebraic state changes x0 but
  // not x.
  for (int d : m_differentialVariables.m_esoIndex) {
    ptr(m_x)[d] = ptr(m_x0)[d];
  }
  return 0;
}

int KelmGenericEso::getConditionResiduals(int n, double* residuals)
{
  // The call is given m_numCond, not n, so residuals needs room for every condition; n limits the
  // NaN test alone.
  m_loader.Res_cond(residuals, ptr(m_derX), ptr(m_x), ptr(m_p), m_numStates, m_numPars, m_numCond);
  for (int k = 0; k < n; ++k) {
    if (std::isnan(residuals[k])) {
      return 1;
    }
  }
  return 0;
}

void KelmGenericEso::setConditions(int n, const int* values)
{
  // Rebuilding the structure takes a dependency evaluation and new colourings, so it is skipped
  // when no value differs. Whatever n is, values must hold m_numCond elements, as all of them are
  // copied.
  bool changed = false;
  for (int k = 0; k < n; ++k) {
    if (values[k] != ptr(m_conditions)[k]) {
      changed = true;
      break;
    }
  }
  if (!changed) {
    utils::copy(m_numCond, values, ptr(m_conditions));
    return;
  }
  // The old values are saved because the rebuild reads m_conditions: the new ones must be in place
  // before it is known whether their structure can be built.
  std::vector<int> previous(ptr(m_conditions), ptr(m_conditions) + m_numCond);
  utils::copy(m_numCond, values, ptr(m_conditions));
  try {
    updateAfterSwitch();
  } catch (...) {
    // The structure is still that of the previous mode: so are the conditions.
    utils::copy(m_numCond, previous.data(), ptr(m_conditions));
    throw;
  }
}

void KelmGenericEso::getCurrentConditions(int, int* values)
{
  utils::copy(m_numCond, ptr(m_conditions), values);
}

void KelmGenericEso::setLocks(int, const int* values)
{
  // Takes effect with the next library call that is given the locks; the structure is not rebuilt
  // here.
  utils::copy(m_numCond, values, ptr(m_locks));
}

void KelmGenericEso::getLocks(int, int* values)
{
  utils::copy(m_numCond, ptr(m_locks), values);
}

void KelmGenericEso::evalConditions(int, int* values)
{
  // The result goes to the caller's array and m_conditions stays as it is. Adopting the new
  // values, with the rebuild this may need, is left to setConditions.
  m_loader.Eval_cond(values, ptr(m_derX), ptr(m_x), ptr(m_p), m_numStates, m_numPars, m_numCond);
}
