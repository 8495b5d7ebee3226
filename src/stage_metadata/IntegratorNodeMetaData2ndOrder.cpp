/*
 * Runs the backward second-order sweep of one stage and translates between two layouts: the
 * compact vectors of the sweep, with only the stage's own parameters as columns, and the stage's
 * vectors, whose rows span all the problem's parameters. initializeAtStageDuration comes first,
 * because it fixes the parameter list, the column offset and the position table that the later
 * calls index with. At each point the model is set, the stage evaluates all directions, and the
 * results return through the setters. setInitialLagrangeDerivatives ends the sweep. The member
 * vectors are scratch space shared by these methods, so one object serves one thread at a time.
 */
#include "stage_metadata/IntegratorNodeMetaData2ndOrder.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "model/GenericEso.hpp"
#include "stage_metadata/IntegratorMSMetaData2ndOrder.hpp"

namespace
{
// Entries past the end of `a` read as 0, so a short sweep vector is padded rather than read out of
// bounds.
double entryOrZero(utils::Array<double> const& a, std::size_t i) { return i < a.size ? a.data[i] : 0.0; }
} // namespace

// The owner is held by reference and must outlive this object. The stage is shared with the owner,
// so what the sweep writes into it is seen there too.
IntegratorNodeMetaData2ndOrder::IntegratorNodeMetaData2ndOrder(IntegratorMSMetaData2ndOrder& owner, unsigned stage)
    : IntegratorNodeMetaData(owner, stage), m_owner2ndOrder(owner), m_stage2ndOrder(owner.getStage2ndOrder(stage))
{
}

std::size_t IntegratorNodeMetaData2ndOrder::numStates() const
{
  return static_cast<std::size_t>(m_stage2ndOrder->getGenericEso()->getNumStates());
}

void IntegratorNodeMetaData2ndOrder::initializeAtStageDuration()
{
  auto const& st = m_stage2ndOrder;
  const unsigned k = getStageIndex();
  st->initializeAtStageDuration();
  // Nothing is carried in multiple shooting: all but the last stage start with none active.
  if (k + 1 < m_owner2ndOrder.getNumStages()) {
    st->clearActiveParameters();
  }
  // The problem's parameter count is the row length of the stage's second-order Lagrange
  // derivatives, so it must be known before they are resized.
  m_problemParameters = m_owner2ndOrder.nodeProblemParameters();
  m_offset = m_owner2ndOrder.nodeParameterOffset(k);
  st->resizeLagrangeDerivatives(static_cast<unsigned>(m_problemParameters));
  st->getSensitivityParameters(m_parameters);
  // Every parameter is switched off first, so that what is active afterwards is decided by
  // reactivateParameters alone.
  for (auto const& p : m_parameters) {
    p->setParameterSensActivity(false);
  }
  st->reactivateParameters();
  zeroBlocks(numStates(), true);
  // The sweep's columns and directions: the stage's own parameters, in the problem's columns.
  st->getAdjoints(m_adjoints);
  const std::size_t np = m_parameters.size();
  m_positions.clear();
  for (std::size_t j = 0; j < np; ++j) {
    m_positions.push_back(static_cast<unsigned>(j));
  }
  for (std::size_t r = 0; r < np; ++r) {
    for (std::size_t j = 0; j < np; ++j) {
      // Skips the np first-order entries, then r full rows, then the columns of earlier
      // parameters. With np = 2, 5 problem parameters and offset 3, the table is 0, 1, then 5, 6
      // for row 0 and 10, 11 for row 1.
      m_positions.push_back(static_cast<unsigned>(np + r * m_problemParameters + m_offset + j));
    }
  }
}

// Builds a fresh vector of nEq first-order entries and one zero block per parameter and hands it
// to the stage. The block size is an argument because the stage may have to be left in the size of
// its neighbour. The contents of m_values and m_buffer are lost.
void IntegratorNodeMetaData2ndOrder::zeroBlocks(std::size_t blockStates, bool zeroFirstOrder)
{
  auto const& st = m_stage2ndOrder;
  st->getAdjoints(m_values);
  const std::size_t nEq = static_cast<std::size_t>(st->getGenericEso()->getNumEquations());
  m_buffer.assign(nEq + st->getNumSensitivityParameters() * blockStates, 0.0);
  if (!zeroFirstOrder) {
    std::copy(m_values.begin(), m_values.begin() + static_cast<std::ptrdiff_t>(std::min(nEq, m_values.size())),
              m_buffer.begin());
  }
  utils::WrappingArray<double> a(static_cast<unsigned>(m_buffer.size()), m_buffer.data());
  // The position list is empty, so no Lagrange derivative is addressed; `a` only fills the place
  // of the values.
  st->setAdjointsAndLagrangeDerivativesAtNoObserver(a, m_noPositions, a);
}

// Lets the stage update its adjoints at a grid point, then keeps a copy in m_adjoints, which
// getAdjoints later reads in the sweep's layout.
void IntegratorNodeMetaData2ndOrder::updateAdjoints()
{
  auto const& st = m_stage2ndOrder;
  st->updateAdjoints();
  st->getAdjoints(m_adjoints);
  // The grid point's adjoints for the stage's observer; the Lagrange derivatives stay.
  utils::WrappingArray<double> a(static_cast<unsigned>(m_adjoints.size()), m_adjoints.data());
  st->setAdjointsAndLagrangeDerivativesAt(a, m_noPositions, a);
}

// Drops the first-order entries beyond the states, since the stage keeps one per equation and the
// sweep one per state. With 2 states, 3 equations and 1 parameter, entries 0, 1, 3 and 4 of the
// stage's five are returned.
void IntegratorNodeMetaData2ndOrder::getAdjoints(std::vector<double>& out) const
{
  const std::size_t nS = numStates();
  out.assign(nS, 0.0);
  std::copy(m_adjoints.begin(), m_adjoints.begin() + static_cast<std::ptrdiff_t>(std::min(nS, m_adjoints.size())),
            out.begin());
  const std::size_t nEq = static_cast<std::size_t>(m_stage2ndOrder->getGenericEso()->getNumEquations());
  const std::size_t count = m_stage2ndOrder->getNumSensitivityParameters() * nS;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(nEq + i < m_adjoints.size() ? m_adjoints[nEq + i] : 0.0);
  }
}

// The inverse of getAdjoints: first-order entries from nS up to nEq become 0 and the blocks move
// up behind them. It overwrites m_adjoints and returns it by reference, so the result lasts only
// until the next change of that member.
std::vector<double>& IntegratorNodeMetaData2ndOrder::fillAdjoints(A const& adjoints)
{
  const std::size_t nS = numStates();
  const std::size_t np = m_stage2ndOrder->getNumSensitivityParameters();
  const std::size_t nEq = static_cast<std::size_t>(m_stage2ndOrder->getGenericEso()->getNumEquations());
  m_adjoints.resize(nEq + np * nS, 0.0);
  for (std::size_t i = 0; i < nEq; ++i) {
    m_adjoints[i] = i < nS ? entryOrZero(adjoints, i) : 0.0;
  }
  for (std::size_t i = 0; i < np * nS; ++i) {
    m_adjoints[nEq + i] = entryOrZero(adjoints, nS + i);
  }
  return m_adjoints;
}

// Lists all values in the order of m_positions: the first-order entries, then row by row. Both
// must have the same length, so the parameter count may not change after
// initializeAtStageDuration.
void IntegratorNodeMetaData2ndOrder::setAdjointsAndLagrangeDerivatives(A const& adjoints, A const& lagrangeDers)
{
  const std::size_t columns = m_stage2ndOrder->getNumSensitivityParameters();
  std::vector<double>& buffer = fillAdjoints(adjoints);
  m_values.clear();
  for (std::size_t j = 0; j < columns; ++j) {
    m_values.push_back(entryOrZero(lagrangeDers, j));
  }
  for (std::size_t r = 0; r < columns; ++r) {
    for (std::size_t j = 0; j < columns; ++j) {
      m_values.push_back(entryOrZero(lagrangeDers, columns + r * columns + j));
    }
  }
  utils::WrappingArray<double> a(static_cast<unsigned>(buffer.size()), buffer.data());
  utils::WrappingArray<double> values(static_cast<unsigned>(m_values.size()), m_values.data());
  m_stage2ndOrder->setAdjointsAndLagrangeDerivativesAtNoObserver(a, m_positions, values);
}

void IntegratorNodeMetaData2ndOrder::setAdjointsAndLagrangeDerivativesAt(A const& adjoints,
                                                                         std::vector<unsigned> const& positions,
                                                                         A const& values)
{
  // The contributions values[k] at the sweep's positions[k]: the first-order entries (below
  // `columns`), then the rows of the directions, each in the problem's columns.
  const std::size_t columns = m_stage2ndOrder->getNumSensitivityParameters();
  m_stepPositions.clear();
  m_values.clear();
  const std::size_t n = std::min<std::size_t>(positions.size(), values.size);
  // Surplus positions or values are ignored, and a stage without parameters skips the loop, which
  // would otherwise divide by zero.
  for (std::size_t q = 0; q < n && columns > 0; ++q) {
    const std::size_t p = positions[q];
    if (p < columns) {
      m_stepPositions.push_back(static_cast<unsigned>(p));
      m_values.push_back(values.data[q]);
      continue;
    }
    // Row 0 starts at `columns`, hence the minus one. With 2 columns, position 5 is row 1, column
    // 1; with 5 problem parameters and offset 3 it lands at 2 + 5 + 3 + 1 = 11.
    const std::size_t r = p / columns - 1;
    if (r >= columns) {
      continue;
    }
    m_stepPositions.push_back(static_cast<unsigned>(columns + r * m_problemParameters + m_offset + p % columns));
    m_values.push_back(values.data[q]);
  }
  std::vector<double>& buffer = fillAdjoints(adjoints);
  utils::WrappingArray<double> a(static_cast<unsigned>(buffer.size()), buffer.data());
  utils::WrappingArray<double> v(static_cast<unsigned>(m_values.size()), m_values.data());
  m_stage2ndOrder->setAdjointsAndLagrangeDerivativesAtNoObserver(a, m_stepPositions, v);
}

// Applies the initial-value derivatives to the first-order adjoints and to each direction's block
// in one pass, then retires the stage unless it is the first one, which stays as the sweep left
// it.
void IntegratorNodeMetaData2ndOrder::setInitialLagrangeDerivatives()
{
  auto const& st = m_stage2ndOrder;
  std::vector<InitialValueParameter::Ptr> initials;
  st->getInitialValueParameter(initials);
  const std::size_t nS = numStates();
  if (!initials.empty() && !m_parameters.empty() && nS > 0) {
    // A separate copy is needed, because the setter below rewrites m_adjoints while it reads its
    // argument.
    std::vector<double> a;
    getAdjoints(a);
    std::vector<double> derivatives = blockInitialLagrangeDerivatives(initials, m_parameters, a, nS);
    utils::WrappingArray<double> av(static_cast<unsigned>(a.size()), a.data());
    utils::WrappingArray<double> lv(static_cast<unsigned>(derivatives.size()), derivatives.data());
    setAdjointsAndLagrangeDerivatives(av, lv);
  }
  const unsigned k = getStageIndex();
  if (k == 0) {
    return;
  }
  // Its directions end here, at its start: their second-order adjoints go to its output. Then as
  // the sweep over all stages leaves a stage it has passed.
  st->store2ndOrderAdjoints();
  st->clearActiveParameters();
  for (auto const& p : m_parameters) {
    p->setParameterSensActivity(false);
  }
  // The first-order adjoints are kept; only the second-order blocks are zeroed, with the state
  // count of stage k - 1.
  zeroBlocks(m_owner2ndOrder.nodeStates(k - 1), false);
}

void IntegratorNodeMetaData2ndOrder::getActiveLagrangePositions(std::vector<unsigned>& positions)
{
  m_stage2ndOrder->getActiveLagrangePositions(positions);
}

void IntegratorNodeMetaData2ndOrder::calculateAdjointsReverse1stOrderAt(A const& states, A const& adjoints,
                                                                        A& rhsAdjoints,
                                                                        std::vector<unsigned> const& positions,
                                                                        A& rhsActive)
{
  m_stage2ndOrder->calculateAdjointsReverse1stOrderAt(states, adjoints, rhsAdjoints, positions, rhsActive);
}

// Passing m_parameters and this object makes the columns the stage's own parameters and takes
// positions and du/dp through this metadata.
void IntegratorNodeMetaData2ndOrder::calculateRhsLagrangeDers2ndOrder(A& adjoints, A& adjoints2ndOrder,
                                                                      Eso2ndOrderEvaluation& evaluation, A& rhs)
{
  IntegratorSSMetaData2ndOrder::calculateRhsLagrangeDers2ndOrder(adjoints, adjoints2ndOrder, evaluation, rhs,
                                                                 m_parameters, this);
}

// The sweep evaluates the model wherever it stands, so states, controls and zero state derivatives
// must be set before each call of sweep.
void IntegratorNodeMetaData2ndOrder::setSweepPoint(A& states)
{
  auto eso = m_stage2ndOrder->getGenericEso();
  eso->setStateValues(static_cast<int>(states.size), states.data);
  m_stage2ndOrder->setControlsToEso();
  const int numDiff = eso->getNumDifferentialVariables();
  // At least one element is kept, so that data() points to storage even without differential
  // variables.
  m_zeroDerivatives.assign(static_cast<std::size_t>(std::max(numDiff, 1)), 0.0);
  eso->setDerivativeValues(numDiff, m_zeroDerivatives.data());
}

// Cuts the flat vectors into views without copying: the first nS adjoints are first order, the
// next np * nS are the directions' blocks. Results are written straight into the caller's arrays.
void IntegratorNodeMetaData2ndOrder::sweep(A& sensitivities, A& adjoints, A& rhsAdjoints2ndOrder,
                                           A& rhsLagrangeDers2ndOrder,
                                           std::vector<std::shared_ptr<Parameter>>* lagrangeColumns)
{
  auto const& st = m_stage2ndOrder;
  const unsigned nS = static_cast<unsigned>(numStates());
  const unsigned np = st->getNumSensitivityParameters();
  // Without a column list each direction gets np entries; with one, only as many as there are
  // listed columns, so the caller's array must hold np times that number.
  const std::size_t columns = lagrangeColumns ? lagrangeColumns->size() : np;
  utils::WrappingArray<double> first(nS, adjoints.data);
  utils::WrappingArray<double> L(np * nS, adjoints.data + nS);
  utils::WrappingArray<double> R(np * nS, rhsAdjoints2ndOrder.data);
  utils::WrappingArray<double> Q(static_cast<unsigned>(np * columns), rhsLagrangeDers2ndOrder.data);
  // Only current parameters have a sensitivity block; the view ends there or at the end of the
  // array, whichever comes first.
  const std::size_t own = static_cast<std::size_t>(st->getNumCurrentSensitivityParameters()) * nS;
  utils::WrappingArray<double> S(static_cast<unsigned>(std::min<std::size_t>(own, sensitivities.size)),
                                 sensitivities.data);
  st->calculateAdjointsReverse2ndOrder(S, first, L, R, Q, this, lagrangeColumns);
}

void IntegratorNodeMetaData2ndOrder::calculateAdjointsReverse2ndOrder(A& states, A& sensitivities, A& adjoints,
                                                                      A& rhsAdjoints2ndOrder,
                                                                      A& rhsLagrangeDers2ndOrder)
{
  setSweepPoint(states);
  sweep(sensitivities, adjoints, rhsAdjoints2ndOrder, rhsLagrangeDers2ndOrder, nullptr);
}

void IntegratorNodeMetaData2ndOrder::calculateAdjointsReverse2ndOrderAt(A& states, A& sensitivities, A& adjoints,
                                                                        A& rhsAdjoints2ndOrder,
                                                                        std::vector<unsigned> const& positions,
                                                                        A& rhsLagrangeDers2ndOrder)
{
  // All positions are checked before the model is touched. Column q of the result belongs to
  // positions[q], so the order of the list is the order within each row.
  m_activeColumns.clear();
  for (unsigned p : positions) {
    if (p >= m_parameters.size()) {
      throw std::out_of_range("Second-order node metadata: Lagrange-derivative position " + std::to_string(p) +
                              " outside the stage's " + std::to_string(m_parameters.size()) + " parameters");
    }
    m_activeColumns.push_back(m_parameters[p]);
  }
  setSweepPoint(states);
  sweep(sensitivities, adjoints, rhsAdjoints2ndOrder, rhsLagrangeDers2ndOrder, &m_activeColumns);
}

std::shared_ptr<GenericEso2ndOrder> IntegratorNodeMetaData2ndOrder::getGenericEso2ndOrder() const
{
  return m_stage2ndOrder->getGenericEso2ndOrder();
}

bool IntegratorNodeMetaData2ndOrder::sweepsSecondOrderByPosition() const { return true; }

// Directions and columns are the same parameters, so a full second-order result is a square of np
// rows and np columns.
unsigned IntegratorNodeMetaData2ndOrder::getNumSweepDirections() const
{
  return m_stage2ndOrder->getNumSensitivityParameters();
}

unsigned IntegratorNodeMetaData2ndOrder::getNumSweepColumns() const
{
  return m_stage2ndOrder->getNumSensitivityParameters();
}

int IntegratorNodeMetaData2ndOrder::getActiveParameterPosition(Parameter const& p)
{
  return m_stage2ndOrder->getActiveParameterPosition(p);
}
