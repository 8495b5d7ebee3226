/*
 * Default behaviour for metadata that offers no more than one plain stage: hooks that do nothing,
 * a single adjoint column, no gradient functions, and the whole stage as one control interval. The
 * calls by position are served through full-length vectors: the input is scattered or the result
 * gathered around the ordinary virtual call, so a derived class works without overriding them.
 * Second-order defaults sweep all parameters and reject sweeps by position.
 */
#include "stage_metadata/IntegratorMetaData.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "model/GenericEso.hpp"
#include "parameterization/Parameter.hpp"

IntegratorMetaData::IntOptData IntegratorMetaData::getIntOptData() const { return intOptData; }
void IntegratorMetaData::reset() {}
void IntegratorMetaData::foundRoot() {}
void IntegratorMetaData::completedIntegratorStep(double, A const&) {}
ControlInterval IntegratorMetaData::getCurrentControlInterval() const
{
  return ControlInterval{0u, 1u, 0.0, getStageDuration()};
}

double IntegratorMetaData::getNextTimeEvent() const { return std::numeric_limits<double>::infinity(); }
void IntegratorMetaData::setIntOptData() {}

unsigned IntegratorMetaData::getNumGradientFunctions() const { return 0; }
void IntegratorMetaData::setAdjointGradients(bool) {}
unsigned IntegratorMetaData::getNumAdjointColumns() const { return 1; }
void IntegratorMetaData::storeAdjointGradients() {}

void IntegratorMetaData::getActiveLagrangePositions(std::vector<unsigned>& positions)
{
  positions.resize(getNumSensitivityParameters());
  for (std::size_t k = 0; k < positions.size(); ++k) {
    positions[k] = static_cast<unsigned>(k);
  }
}

void IntegratorMetaData::calculateAdjointsReverse1stOrderAt(A const& states, A const& adjoints, A& rhsAdjoints,
                                                            std::vector<unsigned> const& positions, A& rhsActive)
{
  // The full right-hand side goes into a zeroed vector and is then gathered: positions {2, 5} put
  // entry 2 into rhsActive[0] and entry 5 into rhsActive[1].
  utils::Array<double> all(getNumSensitivityParameters(), 0.0);
  calculateAdjointsReverse1stOrder(states, adjoints, rhsAdjoints, all);
  for (std::size_t k = 0; k < positions.size() && k < rhsActive.size; ++k) {
    rhsActive.data[k] = positions[k] < all.size ? all.data[positions[k]] : 0.0;
  }
}

void IntegratorMetaData::setAdjointsAndLagrangeDerivativesAt(A const& adjoints, std::vector<unsigned> const& positions,
                                                             A const& values)
{
  utils::Array<double> all(getNumSensitivityParameters(), 0.0);
  for (std::size_t k = 0; k < positions.size() && k < values.size; ++k) {
    if (positions[k] < all.size) {
      // Added, not assigned, so a position listed twice contributes the sum of its values.
      all.data[positions[k]] += values.data[k];
    }
  }
  setAdjointsAndLagrangeDerivatives(adjoints, all);
}

void IntegratorMetaData2ndOrder::setStageLocalSweep(bool) {}
bool IntegratorMetaData2ndOrder::sweepsSecondOrderByPosition() const { return false; }
void IntegratorMetaData2ndOrder::calculateAdjointsReverse2ndOrderAt(A&, A&, A&, A&, std::vector<unsigned> const&, A&)
{
  throw std::logic_error("This second-order metadata sweeps no Lagrange derivatives by position");
}
unsigned IntegratorMetaData2ndOrder::getNumSweepDirections() const { return getNumSensitivityParameters(); }
unsigned IntegratorMetaData2ndOrder::getNumSweepColumns() const { return getNumSensitivityParameters(); }
int IntegratorMetaData2ndOrder::getActiveParameterPosition(Parameter const& p)
{
  const int code = p.getDuDpIndex();
  // A negative index is handed back unchanged, without a search.
  if (code < 0) {
    return code;
  }
  std::shared_ptr<GenericEso> model = getGenericEso2ndOrder();
  const int m = model->getNumParameters();
  std::vector<int> indices(static_cast<std::size_t>(std::max(m, 0)));
  model->getParameterIndex(m, indices.data());
  // An index missing from the list gives the list's length: with {7, 9}, code 9 gives 1 and code 4
  // gives 2, so callers must compare with the count.
  return static_cast<int>(std::find(indices.begin(), indices.end(), code) - indices.begin());
}
