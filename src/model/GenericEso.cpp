/*
 * Supplies the base behaviour that concrete equation-set models inherit: counts and index lists
 * read from the protected members a derived model fills, lookups by name or index, and neutral
 * answers for optional hooks. Callers typically ask for a count, size an array with it and have
 * the matching getter fill that array. The second half keeps a snapshot of the start values, taken
 * through the model's own virtual getters and written back through its setters, so a derived model
 * must be able to answer those calls before the snapshot is taken.
 */
#include "model/GenericEso.hpp"

#include "foundation/UtilityFunctions.hpp"

#include <algorithm>
#include <limits>
#include <utility>

ESOException::ESOException(std::string message) : m_message(std::move(message)) {}

// The pointer refers to the exception's own string, so it is valid only while the exception object
// lives.
const char* ESOException::what() const noexcept
{
  return m_message.c_str();
}

GenericEso::Error::Error(std::string message) : m_message(std::move(message)) {}

const char* GenericEso::Error::what() const noexcept
{
  return m_message.c_str();
}

GenericEso::~GenericEso() = default;

// Variable, equation, condition and initial non-zero counts are stored numbers, whereas the other
// counts follow from the length of a list; a derived model has to keep the two kinds consistent.
int GenericEso::getNumVariables() const
{
  return m_numVariables;
}

int GenericEso::getNumDifferentialVariables() const
{
  return static_cast<int>(m_differentialVariables.m_esoIndex.size());
}

int GenericEso::getNumParameters() const
{
  return static_cast<int>(m_parameters.m_esoIndex.size());
}

int GenericEso::getNumAlgebraicVariables() const
{
  return static_cast<int>(m_algebraicVariables.m_esoIndex.size());
}

int GenericEso::getNumStates() const
{
  return static_cast<int>(m_states.m_esoIndex.size());
}

int GenericEso::getNumEquations() const
{
  return m_numEquations;
}

int GenericEso::getNumDiffEquations() const
{
  return m_diffEquations.getNumEquations();
}

int GenericEso::getNumAlgEquations() const
{
  return m_algEquations.getNumEquations();
}

int GenericEso::getNumNonZeroes() const
{
  return m_jacobian.getNumEntries();
}

int GenericEso::getNumInitialNonZeroes() const
{
  return m_numInitialNonZeroes;
}

int GenericEso::getNumDifferentialNonZeroes() const
{
  return m_diffJacobian.getNumEntries();
}

int GenericEso::getNumConditions() const
{
  return m_numConditions;
}

// Rows and columns are copied separately, and an empty list leaves its output array as the caller
// passed it. n is meant to come from getNumNonZeroes.
void GenericEso::getJacobianStruct(int n, int* rows, int* cols)
{
  if (!m_jacobian.getRowIndices().empty()) {
    utils::copy(n, m_jacobian.getRowIndices().data(), rows);
  }
  if (!m_jacobian.getColIndices().empty()) {
    utils::copy(n, m_jacobian.getColIndices().data(), cols);
  }
}

void GenericEso::getDiffJacobianStruct(int n, int* rows, int* cols)
{
  if (!m_diffJacobian.getRowIndices().empty()) {
    utils::copy(n, m_diffJacobian.getRowIndices().data(), rows);
  }
  if (!m_diffJacobian.getColIndices().empty()) {
    utils::copy(n, m_diffJacobian.getColIndices().data(), cols);
  }
}

int GenericEso::getJacobianMultVector(bool, int, double*, int, double*, int, double*)
{
  throw std::exception();
}

int GenericEso::getConditionResiduals(int, double*)
{
  return 0;
}

void GenericEso::setConditions(int, const int*) {}

// Leaves the caller's array unwritten, which fits the default of zero conditions.
void GenericEso::getCurrentConditions(int, int*) {}

void GenericEso::setLocks(int, const int*) {}

void GenericEso::getLocks(int, int*) {}

void GenericEso::evalConditions(int, int*) {}

namespace {

// The data pointer of an empty vector may be null, so an empty list is skipped and indices keeps
// its old content.
void copyIndexList(const std::vector<int>& list, int n, int* indices)
{
  if (!list.empty()) {
    utils::copy(n, list.data(), indices);
  }
}

}  // namespace

void GenericEso::getParameterIndex(int n, int* indices)
{
  copyIndexList(m_parameters.m_esoIndex, n, indices);
}

void GenericEso::getDifferentialIndex(int n, int* indices)
{
  copyIndexList(m_differentialVariables.m_esoIndex, n, indices);
}

void GenericEso::getAlgebraicIndex(int n, int* indices)
{
  copyIndexList(m_algebraicVariables.m_esoIndex, n, indices);
}

void GenericEso::getStateIndex(int n, int* indices)
{
  copyIndexList(m_states.m_esoIndex, n, indices);
}

void GenericEso::getDiffEquationIndex(int n, int* indices)
{
  copyIndexList(m_diffEquations.getEquationIndex(), n, indices);
}

void GenericEso::getAlgEquationIndex(int n, int* indices)
{
  copyIndexList(m_algEquations.getEquationIndex(), n, indices);
}

int GenericEso::getEsoIndexOfVariable(const std::string& name)
{
  // The count and the names are filled separately; the smaller bounds the search. With 5 variables
  // but 3 names, only indices 0 to 2 are compared.
  const int count = std::min(m_numVariables, static_cast<int>(m_variableNames.size()));
  for (int i = 0; i < count; ++i) {
    if (m_variableNames[i] == name) {
      return i;
    }
  }
  return -1;
}

// The index is not checked, so the -1 that getEsoIndexOfVariable returns for an unknown name must
// be sorted out beforehand.
std::string GenericEso::getVariableNameOfIndex(int index)
{
  return m_variableNames[index];
}

// Translates an eso index into a position in the state list. For states {4, 7, 9}, 7 gives 1,
// while 5 gives 3, the number of states, which means not found; unlike the name lookup, this never
// returns -1.
int GenericEso::getStateIndexOfVariable(int esoIndex)
{
  const int numStates = getNumStates();
  if (numStates <= 0) {
    return 0;
  }
  std::vector<int> list(numStates, 0);
  getStateIndex(numStates, list.data());
  for (int i = 0; i < numStates; ++i) {
    if (list[i] == esoIndex) {
      return i;
    }
  }
  return numStates;
}

int GenericEso::solveAlgebraicEquations()
{
  return 0;
}

int GenericEso::solveDifferentialEquations()
{
  return 0;
}

int GenericEso::resetForNewIntegration(double)
{
  return 0;
}

bool GenericEso::needsCompletedIntegratorStep() const
{
  return false;
}

void GenericEso::completedIntegratorStep() {}

std::string GenericEso::lastFailure() const
{
  return std::string();
}

double GenericEso::getNextTimeEvent() const
{
  return std::numeric_limits<double>::infinity();
}

std::shared_ptr<GenericEso> GenericEso::newInstance() const
{
  return nullptr;
}

void GenericEso::recordStartValues()
{
  // A negative count is raised to 0 first, since converting it to size_t would ask for an enormous
  // vector.
  const auto n = static_cast<std::size_t>(std::max(getNumVariables(), 0));
  const auto nd = static_cast<std::size_t>(std::max(getNumDifferentialVariables(), 0));
  m_startValues.assign(n, 0.0);
  m_startDifferentialValues.assign(nd, 0.0);
  m_startDerivatives.assign(nd, 0.0);
  if (n > 0) {
    getAllVariableValues(static_cast<int>(n), m_startValues.data());
  }
  if (nd > 0) {
    std::vector<int> indices(nd, 0);
    getDifferentialIndex(static_cast<int>(nd), indices.data());
    for (std::size_t k = 0; k < nd; ++k) {
      // Differential values are picked from the full snapshot by eso index: values {1, 2, 3, 4}
      // with indices {2, 0} give {3, 1}.
      m_startDifferentialValues[k] = m_startValues[static_cast<std::size_t>(indices[k])];
    }
    getDerivativeValues(static_cast<int>(nd), m_startDerivatives.data());
  }
  // Set last, so that if a getter throws during the first recording, the next request records
  // again.
  m_startValuesRecorded = true;
}

void GenericEso::getStartValues(int n, double* values)
{
  if (!m_startValuesRecorded) {
    recordStartValues();
  }
  // Copies at most the recorded number of values; a negative n copies none, and elements beyond
  // the snapshot stay untouched.
  std::copy_n(m_startValues.begin(), std::min(static_cast<std::size_t>(std::max(n, 0)), m_startValues.size()), values);
}

void GenericEso::restoreStartValues()
{
  // Without a snapshot the current values become the start values, so there is nothing to write
  // back.
  if (!m_startValuesRecorded) {
    recordStartValues();
    return;
  }
  if (!m_startValues.empty()) {
    setAllVariableValues(static_cast<int>(m_startValues.size()), m_startValues.data());
  }
  if (!m_startDifferentialValues.empty()) {
    const int nd = static_cast<int>(m_startDifferentialValues.size());
    setDifferentialVariableValues(nd, m_startDifferentialValues.data());
    setDerivativeValues(nd, m_startDerivatives.data());
  }
}

const void* GenericEso::modelInstance() const
{
  return this;
}
