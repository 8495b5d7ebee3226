/*
 * Evaluates a differential-algebraic model held in an FMU: residuals, Jacobians, directional
 * derivatives and switching conditions. The object keeps the current point (states, derivatives,
 * parameters, time, conditions, locks) in its own arrays; setters write there, and evaluations
 * pass those arrays to the loader. Construction loads the FMU, reads its start values and derives
 * the sparsity pattern, from which the index sets and the column colouring follow. A change of
 * conditions rebuilds that structure, so entry numbers and index lists read before it may no
 * longer apply. Full Jacobians are cached together with the point they belong to. Most residual
 * calls report trouble through a status and a stored text, while most derivative calls throw.
 */
#include "model/FMIGenericEso.hpp"

#include "model/EsoUtilities.hpp"
#include "model/FmuExtraction.hpp"
#include "model/SingleInstanceFmus.hpp"
#include "model/SparseJacobian.hpp"
#include "modelbase/jsp.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace {

constexpr double kNoLowerBound = -1e300;
constexpr double kNoUpperBound = 1e300;

// Negative counts become 0. A plain cast of -1 to a 32-bit unsigned would give 4294967295 and a
// huge allocation.
unsigned count(int n) { return n > 0 ? static_cast<unsigned>(n) : 0U; }

void fill(utils::Array<double>& a, double v)
{
  for (unsigned i = 0; i < a.size; ++i) {
    a.data[i] = v;
  }
}

} // namespace

// One path serves both as the name shown in messages and as the place the FMU is loaded from.
FMIGenericEso::FMIGenericEso(const std::string& modelPath, double relativeFmuTolerance)
    : FMIGenericEso(modelPath, modelPath, relativeFmuTolerance)
{
}

// modelPath is what failure texts and getModel report, while fmuPath is what gets loaded;
// newInstance uses this to load from an unpacked folder under the same name. Members are
// initialised in the order the class declares them, so m_sharedLoader must be declared before
// m_loader, and the sizes before the arrays built from them.
FMIGenericEso::FMIGenericEso(const std::string& modelPath, const std::string& fmuPath, double relativeFmuTolerance,
                             const std::string& extractionMarker)
    : m_modelPath(modelPath),
      m_sharedLoader(SingleInstanceFmus::loader(fmuPath, relativeFmuTolerance, extractionMarker)),
      m_loader(*m_sharedLoader), m_nx(m_loader.Get_num_vars()),
      m_ne(m_loader.Get_num_eqns()), m_nc(m_loader.Get_num_cond()), m_np(m_loader.Get_num_pars()),
      m_x(count(m_nx), 0.0), m_x0(count(m_nx), 0.0), m_der(count(m_nx), 0.0), m_p(count(m_np), 0.0),
      m_residuals(count(m_ne), 0.0), m_xDirection(count(m_nx), 0.0), m_derDirection(count(m_nx), 0.0),
      m_pDirection(count(m_np), 0.0), m_tangentResidual(count(m_ne), 0.0),
      m_secondOrderTangentResidual(count(m_ne), 0.0), m_conditions(count(m_nc), 0), m_locks(count(m_nc), 0),
      m_conditionWork(count(m_nc), 0)
{
  m_time = 0.0;
  m_numVariables = m_nx + m_np;
  m_numEquations = m_ne;
  m_ns = m_loader.getNumberContinousStates();
  m_na = m_nx - m_ns;
  m_numConditions = m_nc;

  std::vector<int> parameterIndices;
  for (int j = 0; j < m_np; ++j) {
    parameterIndices.push_back(m_nx + j);
  }
  std::vector<std::string> parameterNames;
  m_loader.GetParNames(&parameterNames);
  m_parameters.setEsoIndex(parameterIndices);
  m_parameters.setName(parameterNames);

  m_stateDerivatives.assign(count(m_ns), 0.0);
  m_outputValues.assign(count(m_na), 0.0);

  int nx = m_nx, np = m_np, nc = m_nc;
  // Init receives the state and parameter arrays to fill with start values, so it has to run
  // before m_x0 is copied from m_x.
  m_loader.Init(m_x.data, m_p.data, nx, np, nc);
  std::copy(m_x.data, m_x.data + m_nx, m_x0.data);

  // Conditions and locks are all 0 here, so the first structure is the one for that setting;
  // setConditions rebuilds it when a condition differs.
  calculateJacobianStructure();

  m_numInitialNonZeroes = 0;
  m_loader.GetAllVarNames(&m_variableNames);
  recordStartValues();
}

FMIGenericEso::~FMIGenericEso() = default;

// Hands m_time to the FMU before the loader is used. Evaluations that depend on time go through
// here, because setIndependentVariable only stores the value.
FMILoader& FMIGenericEso::loader()
{
  m_loader.setTime(m_time);
  return m_loader;
}

// Gives each evaluation a work array of zeros instead of what the previous one left in it. The
// buffer is shared, so the pointer's contents last only until the next call.
int* FMIGenericEso::zeroedConditionWork()
{
  std::fill(m_conditionWork.data, m_conditionWork.data + m_conditionWork.size, 0);
  return m_conditionWork.data;
}

// Finds the pattern by running the residuals on numbers that carry the set of inputs they depend
// on. Inputs are numbered states first, then parameters, then derivatives: with m_nx = 3 and m_np
// = 2, states are 0 to 2, parameters 3 and 4, derivatives 5 to 7. The dependency set of each
// residual then gives the columns of its row.
void FMIGenericEso::calculateJacobianStructure()
{
  // Everything is built aside and committed at the end, so a failure (an inconsistent FMU layer,
  // memory) leaves the current structure, index sets and Jacobian cache as they were.
  const size_t nx = count(m_nx), np = count(m_np), ne = count(m_ne);
  std::vector<jsp> x(nx), der(nx), p(np), res(ne);
  for (size_t i = 0; i < nx; ++i) {
    x[i] = 1.0;
    x[i].deps.insert(static_cast<int>(i));
    der[i] = 1.0;
    der[i].deps.insert(m_nx + m_np + static_cast<int>(i));
  }
  for (size_t j = 0; j < np; ++j) {
    p[j] = 1.0;
    p[j].deps.insert(m_nx + static_cast<int>(j));
  }
  int cnx = m_nx, cnp = m_np, cnc = m_nc;
  // The current conditions and locks go in, so the pattern found is that of the active branches
  // and may differ after a switch.
  m_loader.Jsp_res(res.data(), der.data(), x.data(), p.data(), zeroedConditionWork(), m_locks.data,
                   m_conditions.data, cnx, cnp, cnc);

  // Both matrices come from the same dependency sets and differ in the column range they take:
  // with 3 states and 2 parameters, columns 0 to 4 here and 5 to 7 for the derivatives.
  auto full = std::make_unique<SparseJacobian>(0, m_nx + m_np - 1, res.data(), m_ne);
  auto diff = std::make_unique<SparseJacobian>(m_nx + m_np, 2 * m_nx + m_np - 1, res.data(), m_ne);
  std::vector<int> fullRows = full->getRowIndices(), fullCols = full->getColIndices();
  std::vector<int> diffRows = diff->getRowIndices(), diffCols = diff->getColIndices();

  std::vector<int> diffEquations, algEquations;
  std::vector<char> differential;
  // The flags in differential decide which list a state joins. The variable lists and, further
  // down, the name lists are filled in ascending state index, so position k means the same state
  // in both.
  diff->splitRowsByEntries(m_nx, diffEquations, algEquations, differential);
  std::vector<int> diffVariables, algVariables;
  for (size_t i = 0; i < nx; ++i) {
    (differential[i] ? diffVariables : algVariables).push_back(static_cast<int>(i));
  }

  // These two counts let getJacobianValues recognise a request for the whole state part or the
  // whole parameter part. With 10 entries, 7 of them in state columns, a request for 7 or for 3
  // entries counts as such.
  int stateColumnEntries = 0;
  for (int c : fullCols) {
    if (c < m_nx) {
      ++stateColumnEntries;
    }
  }
  const int parameterColumnEntries = full->getNumEntries() - stateColumnEntries;

  const size_t colours = count(full->m_numColors);
  // One row per state and parameter, one column per colour. At least one column is kept, so each
  // row has storage even when the Jacobian has no entries and no colours.
  std::vector<std::vector<double>> compressed(nx + np, std::vector<double>(std::max<size_t>(colours, 1), 0.0));
  std::vector<double*> compressedRows(nx + np);
  for (size_t r = 0; r < nx + np; ++r) {
    compressedRows[r] = compressed[r].data();
  }

  // The sets receive fresh bounds on each rebuild, so model bounds changed in them earlier are
  // back at the two limits after a switch.
  std::vector<double> parameterLower(np, kNoLowerBound), parameterUpper(np, kNoUpperBound);
  std::vector<double> algLower(algVariables.size(), kNoLowerBound), algUpper(algVariables.size(), kNoUpperBound);
  std::vector<double> diffLower(diffVariables.size(), kNoLowerBound), diffUpper(diffVariables.size(), kNoUpperBound);
  std::vector<double> stateLower(nx, kNoLowerBound), stateUpper(nx, kNoUpperBound);
  std::vector<int> stateIndices(nx);
  for (size_t i = 0; i < nx; ++i) {
    stateIndices[i] = static_cast<int>(i);
  }

  std::vector<std::string> names;
  m_loader.GetVarNames(&names);
  // The loop below reads names[i] for each state, so a shorter list would be read past its end.
  if (names.size() != nx) {
    throw ESOException("Something went terribly wrong. The number of states was reported to be " +
                       std::to_string(m_nx) + ", but only " + std::to_string(names.size()) +
                       " variable names were provided.\n");
  }
  std::vector<std::string> diffNames, algNames;
  for (size_t i = 0; i < nx; ++i) {
    (differential[i] ? diffNames : algNames).push_back(names[i]);
  }
  // Both pairs must match, for example 2 differential equations with 2 differential states.
  // Together they imply as many equations as states, which also keeps the row index in the
  // compressed Jacobian buffer within its rows.
  if (algEquations.size() != algVariables.size() || diffEquations.size() != diffVariables.size()) {
    throw nonSquareModelException(m_modelPath, diffEquations.size(), diffVariables.size(), algEquations.size(),
                                  algVariables.size());
  }

  // Allocated before the commit, so that running out of memory here still leaves the old structure
  // in place.
  std::vector<double> allJacobianValues(count(full->getNumEntries()), 0.0);

  // Commit: moves and swaps only.
  m_cache.valid = false;
  // Cached values are numbered by the old structure and would land on the wrong entries of the new
  // one.
  m_cache.values.clear();
  m_fullJacobian = std::move(full);
  m_diffJacobianColoring = std::move(diff);
  m_jacobian.getRowIndices().swap(fullRows);
  m_jacobian.getColIndices().swap(fullCols);
  m_diffJacobian.getRowIndices().swap(diffRows);
  m_diffJacobian.getColIndices().swap(diffCols);
  m_algEquations.getEquationIndex().swap(algEquations);
  m_diffEquations.getEquationIndex().swap(diffEquations);
  // A null pointer leaves that part of the set alone: parameter indices and names are set once in
  // the constructor and do not depend on the conditions.
  auto commit = [](ModelVariableSet& set, std::vector<int>* indices, std::vector<double>& lower,
                   std::vector<double>& upper, std::vector<std::string>* setNames) {
    if (indices) {
      set.m_esoIndex.swap(*indices);
    }
    set.m_lowerModelBound.swap(lower);
    set.m_upperModelBound.swap(upper);
    if (setNames) {
      set.m_names.swap(*setNames);
    }
  };
  commit(m_algebraicVariables, &algVariables, algLower, algUpper, &algNames);
  commit(m_differentialVariables, &diffVariables, diffLower, diffUpper, &diffNames);
  commit(m_parameters, nullptr, parameterLower, parameterUpper, nullptr);
  commit(m_states, &stateIndices, stateLower, stateUpper, nullptr);
  m_stateColumnEntries = stateColumnEntries;
  m_parameterColumnEntries = parameterColumnEntries;
  m_allJacobianValues.swap(allJacobianValues);
  // Swapping the outer vector moves no row storage, so the row pointers swapped in on the next
  // line still point at these rows.
  m_compressed.swap(compressed);
  m_compressedRows.swap(compressedRows);
}

// ---- identity and values ----

EsoType FMIGenericEso::getType() const { return FMI; }

// Returns null when the FMU allows one instance per process, so callers must check. The new object
// is constructed afresh: it has the FMU's start values, not this object's current point,
// conditions or locks.
std::shared_ptr<GenericEso> FMIGenericEso::newInstance() const
{
  if (m_loader.onlyOncePerProcess()) {
    return nullptr;
  }
  // The folder the archive was unpacked into while it holds what was unpacked then; else the
  // archive once more, which must still hold the same bytes.
  const std::string& marker = m_loader.getExtractionMarker();
  const std::string& folder = m_loader.getUnpackedDirectory();
  const bool fromFolder = marker.empty() || FmuExtraction::isComplete(folder, marker);
  return std::make_shared<FMIGenericEso>(m_modelPath, fromFolder ? folder : m_loader.getFmuPath(),
                                         m_loader.getRelativeTolerance(), marker);
}

// The loader's address serves as identity: objects that hold the same loader return the same
// pointer.
const void* FMIGenericEso::modelInstance() const { return &m_loader; }

// Takes effect in the FMU at the next evaluation that goes through loader(). The Jacobian cache
// compares the time, so a new value makes cached values stale without further action.
void FMIGenericEso::setIndependentVariable(double t) { m_time = t; }
std::string FMIGenericEso::getModel() const { return m_modelPath; }
double FMIGenericEso::getIndependentVariable() const { return m_time; }
void FMIGenericEso::getVariableNames(std::vector<std::string>& names) { m_loader.GetAllVarNames(&names); }

// values holds the m_nx states followed by the m_np parameters; the count argument is ignored.
// m_x0 stays as it is, so a later reset does not return to these values.
void FMIGenericEso::setAllVariableValues(int, const double* values)
{
  std::copy(values, values + m_nx, m_x.data);
  std::copy(values + m_nx, values + m_nx + m_np, m_p.data);
}

void FMIGenericEso::getAllVariableValues(int, double* values) const
{
  std::copy(m_x.data, m_x.data + m_nx, values);
  std::copy(m_p.data, m_p.data + m_np, values + m_nx);
}

void FMIGenericEso::setParameterValues(int, const double* values) { std::copy(values, values + m_np, m_p.data); }
void FMIGenericEso::getParameterValues(int, double* values) { std::copy(m_p.data, m_p.data + m_np, values); }

// Indices below m_nx are states, the rest parameters: with m_nx = 3, index 4 writes m_p.data[1].
// Indices are not range checked.
void FMIGenericEso::setVariableValues(int n, const double* values, const int* indices)
{
  for (int k = 0; k < n; ++k) {
    if (indices[k] < m_nx) {
      m_x.data[indices[k]] = values[k];
    } else {
      m_p.data[indices[k] - m_nx] = values[k];
    }
  }
}

void FMIGenericEso::getVariableValues(int n, double* values, const int* indices)
{
  for (int k = 0; k < n; ++k) {
    values[k] = indices[k] < m_nx ? m_x.data[indices[k]] : m_p.data[indices[k] - m_nx];
  }
}

void FMIGenericEso::setAlgebraicVariableValues(int, const double* values)
{
  const auto& idx = m_algebraicVariables.m_esoIndex;
  for (size_t k = 0; k < idx.size(); ++k) {
    m_x.data[idx[k]] = values[k];
  }
}

void FMIGenericEso::getAlgebraicVariableValues(int, double* values)
{
  const auto& idx = m_algebraicVariables.m_esoIndex;
  for (size_t k = 0; k < idx.size(); ++k) {
    values[k] = m_x.data[idx[k]];
  }
}

// Also writes m_x0, the point that resetForNewIntegration starts from, so values set here survive
// a reset. setStateValues changes the current point alone.
void FMIGenericEso::setDifferentialVariableValues(int, const double* values)
{
  const auto& idx = m_differentialVariables.m_esoIndex;
  for (size_t k = 0; k < idx.size(); ++k) {
    m_x.data[idx[k]] = values[k];
    m_x0.data[idx[k]] = values[k];
  }
}

void FMIGenericEso::getDifferentialVariableValues(int, double* values)
{
  const auto& idx = m_differentialVariables.m_esoIndex;
  for (size_t k = 0; k < idx.size(); ++k) {
    values[k] = m_x.data[idx[k]];
  }
}

void FMIGenericEso::setStateValues(int, const double* values)
{
  const auto& idx = m_states.m_esoIndex;
  for (size_t k = 0; k < idx.size(); ++k) {
    m_x.data[idx[k]] = values[k];
  }
}

void FMIGenericEso::getStateValues(int, double* values)
{
  const auto& idx = m_states.m_esoIndex;
  for (size_t k = 0; k < idx.size(); ++k) {
    values[k] = m_x.data[idx[k]];
  }
}

void FMIGenericEso::getInitialStateValues(int n, double* values) { getStateValues(n, values); }

// values follows the order of the differential variable list and is scattered to the state
// positions; derivatives of algebraic states keep what they had.
void FMIGenericEso::setDerivativeValues(int, const double* values)
{
  const auto& idx = m_differentialVariables.m_esoIndex;
  for (size_t k = 0; k < idx.size(); ++k) {
    m_der.data[idx[k]] = values[k];
  }
}

void FMIGenericEso::getDerivativeValues(int n, double* values)
{
  // Goes through an array in model index order, because the derivatives are stored by state while
  // the caller expects the order of getDifferentialIndex. If that order is states 0 and 2, values
  // receives the derivatives of 0 and 2.
  std::vector<double> full(count(m_nx + m_np), 0.0);
  const int ns = getNumStates();
  std::vector<int> states(count(ns), 0);
  getStateIndex(ns, states.data());
  for (size_t i = 0; i < states.size(); ++i) {
    full[static_cast<size_t>(states[i])] = m_der.data[i];
  }
  std::vector<int> diff(count(n), 0);
  getDifferentialIndex(n, diff.data());
  for (int k = 0; k < n; ++k) {
    values[k] = full[static_cast<size_t>(diff[static_cast<size_t>(k)])];
  }
}

void FMIGenericEso::getAllBounds(int, double* lower, double* upper)
{
  // The three sets together cover each state and parameter index once, so both outputs are filled
  // completely and must hold m_nx + m_np values.
  for (const ModelVariableSet* set : {&m_algebraicVariables, &m_differentialVariables, &m_parameters}) {
    for (size_t k = 0; k < set->m_esoIndex.size(); ++k) {
      lower[set->m_esoIndex[k]] = set->m_lowerModelBound[k];
      upper[set->m_esoIndex[k]] = set->m_upperModelBound[k];
    }
  }
}

// ---- residuals ----

template <class Evaluation>
int FMIGenericEso::reportingFailure(const char* call, Evaluation&& evaluate)
{
  // Turns a failed evaluation into a nonzero status plus a text for lastFailure. Exceptions that
  // are not runtime errors, such as a failed allocation, pass through to the caller. A success
  // does not clear an earlier text, so lastFailure means something only after a nonzero status.
  try {
    const int status = evaluate();
    if (status != 0) {
      // The loader is asked for the values that were not finite; when it names none, the text
      // falls back to the NaN seen in the residuals.
      const std::string values = m_loader.notFiniteValues();
      m_lastFailure = modelCallFailureText(m_modelPath, call, &m_time,
                                           values.empty() ? "a residual is not a number (NaN)"
                                                          : "the FMU gave values that are not finite: " + values);
    }
    return status;
  } catch (const std::runtime_error& e) {
    m_lastFailure = modelCallFailureText(m_modelPath, call, &m_time, e.what());
    std::cerr << m_lastFailure << "\n";
    return 1;
  }
}

template <class Evaluation>
auto FMIGenericEso::namingFailure(const char* call, Evaluation&& evaluate) -> decltype(evaluate())
{
  // The throwing counterpart of reportingFailure: whatever the evaluation throws leaves here with
  // the model, the call and the time attached.
  try {
    return evaluate();
  } catch (const ESOException&) {
    // Such an exception is passed on unchanged. Wrapped calls nest, as when the entry-wise
    // Jacobian calls eval_t1_block_residuals, and the inner call's text would otherwise be wrapped
    // a second time.
    throw;
  } catch (const std::bad_alloc&) {
    // Must come before the std::exception handler, which would also catch it and build strings
    // while memory is short.
    throw;
  } catch (const std::exception& e) {
    throw modelCallFailure(m_modelPath, call, &m_time, e.what());
  }
}

int FMIGenericEso::getAllResiduals(int, double* residuals)
{
  return reportingFailure("residuals", [&] {
    int nx = m_nx, np = m_np, nc = m_nc;
    loader().Res(m_residuals.data, m_der.data, m_x.data, m_p.data, zeroedConditionWork(), m_locks.data,
                 m_conditions.data, nx, np, nc);
    int status = 0;
    // Copies all residuals even after a NaN, so the caller can see which equations failed.
    // Infinite values do not set the status.
    for (int i = 0; i < m_ne; ++i) {
      residuals[i] = m_residuals.data[i];
      if (std::isnan(residuals[i])) {
        status = 1;
      }
    }
    return status;
  });
}

namespace {
// Copies the first n buffered residuals; 1 at the first NaN.
int copyUntilNan(const double* buffer, int n, double* out)
{
  for (int k = 0; k < n; ++k) {
    out[k] = buffer[k];
    // Entries after the first NaN are not written, so on status 1 the rest of out holds whatever
    // the caller had there.
    if (std::isnan(out[k])) {
      return 1;
    }
  }
  return 0;
}
} // namespace

int FMIGenericEso::getDifferentialResiduals(int, double* residuals)
{
  return reportingFailure("residuals", [&] {
    int nx = m_nx, np = m_np, nc = m_nc;
    loader().ResDifferential(m_residuals.data, m_der.data, m_x.data, m_p.data, zeroedConditionWork(), m_locks.data,
                             m_conditions.data, nx, np, nc);
    // Results are read from the front of m_residuals: position k belongs to the k-th differential
    // equation, not to equation k of the model.
    return copyUntilNan(m_residuals.data, m_diffEquations.getNumEquations(), residuals);
  });
}

int FMIGenericEso::getAlgebraicResiduals(int, double* residuals)
{
  return reportingFailure("residuals", [&] {
    int nx = m_nx, np = m_np, nc = m_nc;
    loader().ResAlgebraic(m_residuals.data, m_der.data, m_x.data, m_p.data, zeroedConditionWork(), m_locks.data,
                          m_conditions.data, nx, np, nc);
    return copyUntilNan(m_residuals.data, m_algEquations.getNumEquations(), residuals);
  });
}

int FMIGenericEso::getResiduals(int n, double* residuals, const int* equations)
{
  return reportingFailure("residuals", [&] {
    int nx = m_nx, np = m_np, nc = m_nc;
    // Fewer equations than the model has are evaluated as a block straight into residuals.
    // Otherwise all are evaluated once and picked by number: with 5 equations listed as 4, 3, 2,
    // 1, 0, residuals[0] receives m_residuals.data[4].
    if (n < m_ne) {
      int nn = n;
      loader().Res_block(residuals, m_der.data, m_x.data, m_p.data, zeroedConditionWork(), m_locks.data,
                         m_conditions.data, nx, np, nc, nn, const_cast<int*>(equations));
      for (int k = 0; k < n; ++k) {
        if (std::isnan(residuals[k])) {
          return 1;
        }
      }
      return 0;
    }
    loader().Res(m_residuals.data, m_der.data, m_x.data, m_p.data, zeroedConditionWork(), m_locks.data,
                 m_conditions.data, nx, np, nc);
    for (int k = 0; k < n; ++k) {
      residuals[k] = m_residuals.data[equations[k]];
      if (std::isnan(residuals[k])) {
        return 1;
      }
    }
    return 0;
  });
}

// Writes nothing, in line with m_numInitialNonZeroes being 0.
int FMIGenericEso::getInitialJacobian(int, int*, int*, double*) { return 0; }

// All given values go to m_x0, but just the differential states are copied on to the current
// point; an algebraic value given here leaves m_x unchanged. indices must be state indices, since
// m_x0 has no room for parameters.
int FMIGenericEso::setInitialValues(int n, int* indices, double* values, int, int*)
{
  for (int k = 0; k < n; ++k) {
    m_x0.data[indices[k]] = values[k];
  }
  for (int d : m_differentialVariables.m_esoIndex) {
    m_x.data[d] = m_x0.data[d];
  }
  return 0;
}

// ---- conditions ----

int FMIGenericEso::getConditionResiduals(int n, double* residuals)
{
  int nx = m_nx, np = m_np, nc = m_nc;
  // Runs outside reportingFailure, so a NaN gives status 1 without a new text in lastFailure, and
  // exceptions reach the caller as thrown.
  m_loader.Res_cond(residuals, m_der.data, m_x.data, m_p.data, nx, np, nc);
  for (int k = 0; k < n; ++k) {
    if (std::isnan(residuals[k])) {
      return 1;
    }
  }
  return 0;
}

// A changed condition can activate other equation branches, so the structure is rebuilt, which
// costs a dependency evaluation and a new colouring. Callers have to read sizes, index lists and
// patterns again afterwards.
void FMIGenericEso::setConditions(int n, const int* conditions)
{
  bool changed = false;
  for (int k = 0; k < n; ++k) {
    if (conditions[k] != m_conditions.data[k]) {
      changed = true;
    }
  }
  if (!changed) {
    std::copy(conditions, conditions + m_nc, m_conditions.data);
    return;
  }
  // Copied before anything is overwritten, so that the old conditions can be put back if the
  // rebuild throws.
  std::vector<int> previous(m_conditions.data, m_conditions.data + m_nc);
  std::copy(conditions, conditions + m_nc, m_conditions.data);
  try {
    updateAfterSwitch();
  } catch (...) {
    // The structure is still that of the previous conditions: so are the conditions.
    std::copy(previous.begin(), previous.end(), m_conditions.data);
    throw;
  }
}

void FMIGenericEso::getCurrentConditions(int, int* conditions)
{
  std::copy(m_conditions.data, m_conditions.data + m_nc, conditions);
}
// Locks do not trigger a rebuild, but the Jacobian cache compares them, so changed locks lead to a
// new evaluation.
void FMIGenericEso::setLocks(int, const int* locks) { std::copy(locks, locks + m_nc, m_locks.data); }
void FMIGenericEso::getLocks(int, int* locks) { std::copy(m_locks.data, m_locks.data + m_nc, locks); }

void FMIGenericEso::evalConditions(int, int* conditions)
{
  int nx = m_nx, np = m_np, nc = m_nc;
  m_loader.Eval_cond(conditions, m_der.data, m_x.data, m_p.data, nx, np, nc);
}

void FMIGenericEso::updateAfterSwitch() { calculateJacobianStructure(); }

// ---- hooks ----

int FMIGenericEso::resetForNewIntegration(double startTime)
{
  // A reset can change the FMU's internal state while the point stays equal, which the cache
  // comparison could not notice.
  m_cache.valid = false;
  try {
    // The loader is reset first: when it throws, the current states, derivatives and time are
    // still those from before the call.
    m_loader.resetForNewIntegration(m_x0.data, m_p.data, startTime);
  } catch (const std::exception& e) {
    m_lastFailure = "The model '" + m_modelPath + "' could not be reset for a new integration" +
                    modelTimeText(&startTime) + ": " + e.what();
    return 1;
  }
  // Relies on the continuous states taking the first m_ns positions of the state vector; algebraic
  // values after them are kept.
  std::copy(m_x0.data, m_x0.data + m_ns, m_x.data);
  fill(m_der, 0.0);
  m_time = startTime;
  return 0;
}

bool FMIGenericEso::needsCompletedIntegratorStep() const { return m_loader.completedIntegratorStepNeeded(); }

void FMIGenericEso::completedIntegratorStep() { loader().completedIntegratorStep(m_x.data, m_p.data); }

double FMIGenericEso::getNextTimeEvent() const { return m_loader.getNextTimeEvent(); }

std::string FMIGenericEso::lastFailure() const { return m_lastFailure; }

// Takes the derivatives straight from the FMU instead of solving a system, and stores them in the
// first m_ns positions of m_der. Failures are thrown, so the returned status is 0.
int FMIGenericEso::solveDifferentialEquations()
{
  return namingFailure("state derivatives", [&] {
    int ns = m_ns, np = m_np, nc = m_nc;
    loader().getDerivativeVariables(m_stateDerivatives.data(), m_x.data, m_p.data, zeroedConditionWork(), m_locks.data,
                                    m_conditions.data, ns, np, nc);
    std::copy(m_stateDerivatives.begin(), m_stateDerivatives.end(), m_der.data);
    return 0;
  });
}

// Computes the algebraic values from the current states and parameters, so those have to be set
// first. The results go behind the continuous states: with m_nx = 5 and m_ns = 3, into positions 3
// and 4 of m_x.
int FMIGenericEso::solveAlgebraicEquations()
{
  return namingFailure("algebraic variables", [&] {
    int nx = m_nx, np = m_np, na = m_na, nc = m_nc;
    loader().getAlgebraicVariables(m_outputValues.data(), m_x.data, m_p.data, zeroedConditionWork(), m_locks.data,
                                   m_conditions.data, nx, np, na, nc);
    std::copy(m_outputValues.begin(), m_outputValues.end(), m_x.data + m_ns);
    return 0;
  });
}

// ---- derivatives ----

bool FMIGenericEso::jacobianCacheMatchesCurrentPoint() const
{
  // The cache counts as current only if time, states, derivatives, parameters, conditions and
  // locks all equal the stored ones exactly; there is no tolerance.
  const JacobianValueCache& c = m_cache;
  if (!c.valid || c.values.size() != static_cast<size_t>(getNumNonZeroes()) || !(c.time == m_time)) {
    return false;
  }
  auto same = [](const std::vector<double>& cached, const double* now, int n) {
    if (cached.size() != count(n)) {
      return false;
    }
    for (size_t i = 0; i < cached.size(); ++i) {
      // Written as a negated equality so that a NaN, which equals nothing, counts as a difference
      // and forces a new evaluation.
      if (!(cached[i] == now[i])) {
        return false;
      }
    }
    return true;
  };
  auto sameInts = [](const std::vector<int>& cached, const int* now, int n) {
    // An empty vector may have a null data pointer, which memcmp must not be given, hence the test
    // for n == 0.
    return cached.size() == count(n) && (n == 0 || std::memcmp(cached.data(), now, cached.size() * sizeof(int)) == 0);
  };
  return same(c.variableValues, m_x.data, m_nx) && same(c.derivativeValues, m_der.data, m_nx) &&
         same(c.parameterValues, m_p.data, m_np) && sameInts(c.conditions, m_conditions.data, m_nc) &&
         sameInts(c.locks, m_locks.data, m_nc);
}

// Stores the values along with a copy of the point they were computed at. Setters therefore need
// not invalidate anything; the next comparison notices the move.
void FMIGenericEso::updateJacobianCache(const double* values, int n)
{
  m_cache.values.assign(values, values + count(n));
  m_cache.variableValues.assign(m_x.data, m_x.data + m_nx);
  m_cache.derivativeValues.assign(m_der.data, m_der.data + m_nx);
  m_cache.parameterValues.assign(m_p.data, m_p.data + m_np);
  m_cache.conditions.assign(m_conditions.data, m_conditions.data + m_nc);
  m_cache.locks.assign(m_locks.data, m_locks.data + m_nc);
  m_cache.time = m_time;
  m_cache.valid = true;
}

int FMIGenericEso::getJacobianValues(int n, double* values)
{
  return namingFailure("Jacobian", [&] {
    // The size test matters because the whole cache is copied into values, which has room for n
    // entries.
    if (jacobianCacheMatchesCurrentPoint() && static_cast<size_t>(count(n)) == m_cache.values.size()) {
      std::copy(m_cache.values.begin(), m_cache.values.end(), values);
      return 0;
    }
    // With a zero derivative direction the tangents contain the state and parameter columns alone.
    fill(m_derDirection, 0.0);
    // One directional derivative per colour at one setting of the point; the residuals are not needed.
    FMILoader& fmu = loader();
    int nx = m_nx, np = m_np, nc = m_nc;
    const int colours = m_fullJacobian->m_numColors;
    // Columns of one colour share no equation, so one directional derivative yields all of them at
    // once. If columns 0 and 2 have entries in different rows, a seed with 1 in both gives each
    // entry separately. The seed spans states then parameters, hence seed + m_nx for the parameter
    // part.
    for (int c = 0; c < colours; ++c) {
      double* seed = m_fullJacobian->m_seedDirections[c];
      fmu.T1_res_without_res(m_tangentResidual.data, m_der.data, m_derDirection.data, m_x.data, seed, m_p.data,
                             seed + m_nx, zeroedConditionWork(), m_locks.data, m_conditions.data, nx, np, nc);
      for (int j = 0; j < m_ne; ++j) {
        m_compressed[static_cast<size_t>(j)][static_cast<size_t>(c)] = m_tangentResidual.data[j];
        if (std::isnan(m_tangentResidual.data[j])) {
          // Leaves before the cache is updated, so a Jacobian with a NaN is not stored as valid.
          return 1;
        }
      }
    }
    // Takes each entry from the row of its equation and the column of its variable's colour, back
    // into the order of the structure.
    m_fullJacobian->getValuesFromBuffer(m_compressedRows.data(), values, n);
    updateJacobianCache(values, n);
    return 0;
  });
}

int FMIGenericEso::getJacobianValues(int n, double* values, const int* entries)
{
  return namingFailure("Jacobian", [&] {
    const int e = getNumNonZeroes();
    if (jacobianCacheMatchesCurrentPoint()) {
      for (int k = 0; k < n; ++k) {
        values[k] = m_cache.values[static_cast<size_t>(entries[k])];
      }
      return 0;
    }
    // Requests of these sizes are served by a full coloured evaluation, which also fills the
    // cache. Asking for the state part and then the parameter part at one point thus costs a
    // single sweep.
    if (n == m_stateColumnEntries || n == m_parameterColumnEntries) {
      m_allJacobianValues.resize(count(e));
      if (getJacobianValues(e, m_allJacobianValues.data()) == 0) {
        for (int k = 0; k < n; ++k) {
          values[k] = m_allJacobianValues[static_cast<size_t>(entries[k])];
        }
        return 0;
      }
      // A NaN in some entry: the listed ones are evaluated on their own below, so that a NaN of
      // the other part (a parameter column for the state part) does not fail them.
    }
    std::vector<int> rows(count(n)), cols(count(n));
    m_fullJacobian->getSparsityPattern(entries, n, rows.data(), cols.data());
    fill(m_xDirection, 0.0);
    fill(m_derDirection, 0.0);
    fill(m_pDirection, 0.0);
    std::vector<double> results(count(n), 0.0);
    double scratch = 0.0;
    for (int k = 0; k < n; ++k) {
      const int col = cols[static_cast<size_t>(k)];
      // Refers to the one direction slot for this column. It is set to 1 for the evaluation and
      // back to 0 afterwards, so each result is the derivative with respect to a single variable.
      double& seed = col < m_nx ? m_xDirection.data[col] : m_pDirection.data[col - m_nx];
      seed = 1.0;
      eval_t1_block_residuals(1, &rows[static_cast<size_t>(k)], m_xDirection.data, m_derDirection.data,
                              m_pDirection.data, &scratch, &results[static_cast<size_t>(k)]);
      seed = 0.0;
    }
    for (int k = 0; k < n; ++k) {
      values[k] = results[static_cast<size_t>(k)];
      if (std::isnan(values[k])) {
        return 1;
      }
    }
    return 0;
  });
}

int FMIGenericEso::getDiffJacobianValues(int n, double* values)
{
  // The model is not evaluated, so the result is the same at each point. It matches the residuals
  // only where each derivative enters with the factor 1.
  for (int k = 0; k < n; ++k) {
    values[k] = 1.0;
  }
  return 0;
}

int FMIGenericEso::getJacobianMultVector(bool transpose, int, double* xVector, int, double* pVector, int,
                                         double* resVector)
{
  // Products with the transposed matrix would need adjoints, so this branch prints and throws
  // before resVector is touched.
  if (transpose) {
    const char* text = "Adjoints not available for FMI! \n";
    std::cerr << text;
    std::cerr.flush();
    throw std::runtime_error(text);
  }
  // A zero derivative direction makes the product that of the state and parameter Jacobian alone.
  fill(m_derDirection, 0.0);
  evaluate1stOrdForwDerivatives(count(m_nx), xVector, count(m_nx), m_derDirection.data, count(m_np), pVector,
                                count(m_ne), resVector);
  return 0;
}

void FMIGenericEso::evaluate1stOrdForwDerivatives(unsigned, double* t1_x, unsigned, double* t1_der_x, unsigned,
                                                  double* t1_p, unsigned, double* t1_res)
{
  namingFailure("directional derivatives", [&] {
    int nx = m_nx, np = m_np, nc = m_nc;
    // m_residuals is handed over as the residual buffer, so its earlier contents should not be
    // relied on after this call.
    loader().T1_res(m_residuals.data, t1_res, m_der.data, t1_der_x, m_x.data, t1_x, m_p.data, t1_p,
                    zeroedConditionWork(), m_locks.data, m_conditions.data, nx, np, nc);
  });
}

void FMIGenericEso::eval_t1_block_residuals(int n, int* equations, double* dx, double* dxdot, double* dp,
                                            double* res, double* dres)
{
  namingFailure("directional derivatives of a block", [&] {
    int nx = m_nx, np = m_np, nc = m_nc, nn = n;
    loader().T1_res_block(res, dres, m_der.data, dxdot, m_x.data, dx, m_p.data, dp, zeroedConditionWork(),
                          m_locks.data, m_conditions.data, nx, np, nc, nn, equations);
    // The block's residuals come back in list order and are put at their equation numbers: for
    // equations 4 and 1, res[0] goes to position 4 and res[1] to position 1.
    for (int k = 0; k < nn; ++k) {
      m_residuals.data[equations[k]] = res[k];
    }
  });
}

void FMIGenericEso::evaluate2ndOrderDerivatives(unsigned, double* t2_x, unsigned, double* t2_der_x, unsigned,
                                                double* t2_p, unsigned, double* a1_x, unsigned, double* a1_der_x,
                                                unsigned, double* a1_p, unsigned, double* t2_a1_x, unsigned,
                                                double* t2_a1_der_x, unsigned, double* t2_a1_p, unsigned,
                                                double* a1_res, unsigned, double* t2_a1_res)
{
  // The six arrays for states, derivatives and parameters are cleared, so nothing the caller left
  // there enters the result. a1_res and t2_a1_res are passed on as given.
  std::fill(a1_x, a1_x + m_nx, 0.0);
  std::fill(a1_der_x, a1_der_x + m_nx, 0.0);
  std::fill(a1_p, a1_p + m_np, 0.0);
  std::fill(t2_a1_x, t2_a1_x + m_nx, 0.0);
  std::fill(t2_a1_der_x, t2_a1_der_x + m_nx, 0.0);
  std::fill(t2_a1_p, t2_a1_p + m_np, 0.0);
  int nx = m_nx, np = m_np, nc = m_nc;
  // Not wrapped in namingFailure: an exception from the loader reaches the caller without the
  // model name and time added here.
  loader().T2_a1_res(1, m_residuals.data, m_secondOrderTangentResidual.data, a1_res, t2_a1_res, m_der.data,
                     t2_der_x, a1_der_x, t2_a1_der_x, m_x.data, t2_x, a1_x, t2_a1_x, m_p.data, t2_p, a1_p, t2_a1_p,
                     zeroedConditionWork(), m_locks.data, m_conditions.data, nx, np, nc);
}
