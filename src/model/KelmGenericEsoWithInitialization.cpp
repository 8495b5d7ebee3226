/*
 * Computes consistent start values for a model by way of a second, smaller model whose variables
 * are paired with the main one by name. The constructors build the pairing, and everything later
 * translates indices through its two maps. setInitialValues feeds given values and parameters into
 * the initialization model, has getFreeVariables list the unknowns of each equation, and solves
 * equations with a single unknown one after another through calculateAndSetFreeValue. Only when
 * that has succeeded are the results copied to the main model.
 */
#include "model/KelmGenericEsoWithInitialization.hpp"

#include <algorithm>
#include <cmath>

namespace {

// An absolute bound on the residual, not scaled by the size of the equation's terms.
constexpr double kResidualTolerance = 1e-12;
constexpr int kMaxNewtonIterations = 100;

bool contains(const int* list, int n, int value)
{
  // With the length tested first, a null list of length 0 is never searched.
  return n > 0 && std::find(list, list + n, value) != list + n;
}

}  // namespace

int calculateAndSetFreeValue(int equation, int variable, int entry, GenericEso* eso)
{
  // A negative entry means that the caller found no Jacobian entry for this equation and variable.
  if (entry < 0) {
    return 1;
  }
  double x = 0.0;
  double r = 0.0;
  double jac = 0.0;
  eso->getVariableValues(1, &x, &variable);
  eso->getResiduals(1, &r, &equation);
  eso->getJacobianValues(1, &jac, &entry);
  for (int iteration = 0; iteration < kMaxNewtonIterations; ++iteration) {
    // Tested before the derivative, so an equation that already holds succeeds even where its
    // derivative is zero, and its variable is not touched. For r = 2x - 6 from x = 0, the first
    // step gives x = 0 + 6/2 = 3, and the next test ends the loop.
    if (std::fabs(r) <= kResidualTolerance) {
      return 0;
    }
    if (!std::isfinite(r) || jac == 0.0 || !std::isfinite(jac)) {
      return 1;
    }
    x -= r / jac;
    eso->setVariableValues(1, &x, &variable);
    eso->getResiduals(1, &r, &equation);
    eso->getJacobianValues(1, &jac, &entry);
  }
  // The last pass updates x after its own test, so the final residual still has to be judged.
  return std::fabs(r) <= kResidualTolerance ? 0 : 1;
}

KelmGenericEsoWithInitialization::KelmGenericEsoWithInitialization(
    const std::string& modelName, const std::string& initialModelName)
    : KelmGenericEso(modelName), m_initialModel(initialModelName)
{
  matchInitialVariables();
}

KelmGenericEsoWithInitialization::KelmGenericEsoWithInitialization(const std::string& modelName,
                                                                   const KelmLoader& library,
                                                                   const std::string& initialModelName,
                                                                   const KelmLoader& initialLibrary)
    : KelmGenericEso(modelName, library), m_initialModel(initialModelName, initialLibrary)
{
  matchInitialVariables();
}

std::shared_ptr<GenericEso> KelmGenericEsoWithInitialization::newInstance() const
{
  // Only the names and loaders are handed over. Values set in this object do not carry over to the
  // new one.
  return std::make_shared<KelmGenericEsoWithInitialization>(m_modelName, m_loader, m_initialModel.getModel(),
                                                            m_initialModel.library());
}

void KelmGenericEsoWithInitialization::matchInitialVariables()
{
  m_numInitialNonZeroes = m_initialModel.getNumNonZeroes();
  std::vector<std::string> mainNames;
  std::vector<std::string> initialNames;
  getVariableNames(mainNames);
  m_initialModel.getVariableNames(initialNames);
  for (int i = 0; i < static_cast<int>(initialNames.size()); ++i) {
    const auto found = std::find(mainNames.begin(), mainNames.end(), initialNames[i]);
    if (found == mainNames.end()) {
      // Every variable of the initialization model needs a namesake in the main model. The reverse
      // is not required, so m_initialToMain covers all its variables while m_mainToInitial may
      // lack some main indices.
      throw ESOException("Main model and initial model are incompatible. Did not find " +
                         initialNames[i] + " in main model.\n");
    }
    const int j = static_cast<int>(found - mainNames.begin());
    m_initialToMain[i] = j;
    m_mainToInitial[j] = i;
  }
}

KelmGenericEsoWithInitialization::~KelmGenericEsoWithInitialization() = default;

void KelmGenericEsoWithInitialization::getInitialStateValues(int n, double* values)
{
  getStateValues(n, values);
}

int KelmGenericEsoWithInitialization::getInitialJacobian(int n, int* rows, int* cols,
                                                         double* values)
{
  m_initialModel.getJacobianStruct(n, rows, cols);
  for (int k = 0; k < n; ++k) {
    // Columns become main indices, whereas rows remain equation numbers of the initialization
    // model.
    cols[k] = m_initialToMain.at(cols[k]);
  }
  return m_initialModel.getJacobianValues(n, values);
}

int KelmGenericEsoWithInitialization::setInitialValues(int n, int* indices, double* values,
                                                       int nControls, int* controlIndices)
{
  // Given values: those of variables of the initialization model go there; a value whose
  // variable the initialization model lacks is kept for the main model.
  std::vector<int> unmappedIndices;
  std::vector<double> unmappedValues;
  for (int k = 0; k < n; ++k) {
    const auto found = m_mainToInitial.find(indices[k]);
    if (found == m_mainToInitial.end()) {
      unmappedIndices.push_back(indices[k]);
      unmappedValues.push_back(values[k]);
      continue;
    }
    const int initialIndex = found->second;
    m_initialModel.setVariableValues(1, &values[k], &initialIndex);
  }

  // Parameters come from their namesakes in the main model.
  const int numInitialParameters = m_initialModel.getNumParameters();
  if (numInitialParameters > 0) {
    std::vector<int> initialIndices(numInitialParameters);
    m_initialModel.getParameterIndex(numInitialParameters, initialIndices.data());
    std::vector<int> mainIndices(numInitialParameters);
    for (int k = 0; k < numInitialParameters; ++k) {
      mainIndices[k] = m_initialToMain.at(initialIndices[k]);
    }
    std::vector<double> parameterValues(numInitialParameters);
    getVariableValues(numInitialParameters, parameterValues.data(), mainIndices.data());
    m_initialModel.setVariableValues(numInitialParameters, parameterValues.data(),
                                     initialIndices.data());
  }

  const int numEntries = m_initialModel.getNumNonZeroes();
  if (numInitialParameters > 0 && numEntries > 0) {
    utils::Array<int> rows(static_cast<unsigned>(numEntries), 0);
    utils::Array<int> cols(static_cast<unsigned>(numEntries), 0);
    m_initialModel.getJacobianStruct(numEntries, rows.data, cols.data);
    for (int e = 0; e < numEntries; ++e) {
      // indices and controlIndices are main indices, so the columns must be translated before
      // getFreeVariables can compare them.
      cols.data[e] = m_initialToMain.at(cols.data[e]);
    }

    std::vector<std::vector<int>> lists;
    if (getFreeVariables(n, indices, nControls, controlIndices, lists, numEntries, rows, cols)) {
      return 1;
    }

    // lists[0] holds the equations, so the work is done when it alone is left. Each round solves
    // the first equation with exactly one unknown: if A has {x} and B has {x, y}, A yields x, x is
    // struck from B, and B then yields y.
    while (lists.size() > 1) {
      std::size_t k = 1;
      while (k < lists.size() && lists[k].size() != 1) {
        ++k;
      }
      // No equation has a single unknown left: the rest either share unknowns that need a
      // simultaneous solve or have lost their last one to another equation.
      if (k == lists.size()) {
        return 1;
      }
      const int equation = lists[0][k - 1];
      const int variable = lists[k][0];
      int entry = -1;
      for (int e = 0; e < numEntries; ++e) {
        if (rows.data[e] == equation && cols.data[e] == variable) {
          // The position in the structure arrays is also the entry index that the initialization
          // model's getJacobianValues expects.
          entry = e;
          break;
        }
      }
      // The lists hold main indices, but the solve runs on the initialization model, so the
      // variable is translated back.
      if (calculateAndSetFreeValue(equation, m_mainToInitial.at(variable), entry,
                                   &m_initialModel) != 0) {
        return 1;
      }
      // Both erasures belong together: lists[k] must go on describing equation lists[0][k - 1].
      lists.erase(lists.begin() + static_cast<std::ptrdiff_t>(k));
      lists[0].erase(lists[0].begin() + static_cast<std::ptrdiff_t>(k - 1));
      for (std::size_t l = 1; l < lists.size(); ++l) {
        const auto found = std::find(lists[l].begin(), lists[l].end(), variable);
        if (found != lists[l].end()) {
          lists[l].erase(found);
        }
      }
    }
  }

  // The main model's values are first changed here, so each return of 1 above leaves them as they
  // were. The initialization model may by then hold some new values.
  const int numInitialVariables = m_initialModel.getNumVariables();
  std::vector<double> initialValues(std::max(numInitialVariables, 1));
  m_initialModel.getAllVariableValues(numInitialVariables, initialValues.data());
  for (const auto& [initialIndex, mainIndex] : m_initialToMain) {
    setVariableValues(1, &initialValues[initialIndex], &mainIndex);
  }
  for (std::size_t k = 0; k < unmappedIndices.size(); ++k) {
    const int index = unmappedIndices[k];
    setVariableValues(1, &unmappedValues[k], &index);
    if (index < m_numStates) {
      m_x0.data[index] = unmappedValues[k];
    }
  }
  return 0;
}

// Expects lists to be empty on entry, since the equations go into lists[0]. A variable is free if
// it is neither among the given indices nor a control.
bool KelmGenericEsoWithInitialization::getFreeVariables(int n, int* indices, int nControls,
                                                        int* controlIndices,
                                                        std::vector<std::vector<int>>& lists,
                                                        int nEntries,
                                                        const utils::Array<int>& rows,
                                                        const utils::Array<int>& cols)
{
  const int numDifferential = getNumDifferentialVariables();
  std::vector<int> differential(std::max(numDifferential, 1));
  getDifferentialIndex(numDifferential, differential.data());

  const int* rowData = rows.data;
  const int* colData = cols.data;
  lists.emplace_back();
  int e = 0;
  while (e < nEntries) {
    const int equation = rowData[e];
    int end = e;
    // Entries of one equation must be adjacent. An equation split over two runs would be listed
    // twice.
    while (end < nEntries && rowData[end] == equation) {
      ++end;
    }
    const int numColumns = end - e;
    lists[0].push_back(equation);
    std::vector<int> freeVariables;
    for (int j = e; j < end; ++j) {
      if (!contains(indices, n, colData[j]) && !contains(controlIndices, nControls, colData[j])) {
        freeVariables.push_back(colData[j]);
      }
    }
    if (freeVariables.empty()) {
      lists[0].pop_back();
      // Nothing is left to solve for. With two or more entries this is reported as a failure; an
      // equation with a single entry is just dropped from the list.
      if (numColumns >= 2) {
        return true;
      }
    } else {
      // No variable of the equation is fixed, so the first differential one is taken as its only
      // unknown and the others keep their present values. With columns 2, 5 and 8 and only 5
      // differential, the list becomes {5}. Without a differential variable all of them stay
      // listed.
      if (static_cast<int>(freeVariables.size()) == numColumns) {
        for (int j = e; j < end; ++j) {
          if (contains(differential.data(), numDifferential, colData[j])) {
            freeVariables.assign(1, colData[j]);
            break;
          }
        }
      }
      lists.push_back(std::move(freeVariables));
    }
    e = end;
  }
  return false;
}
