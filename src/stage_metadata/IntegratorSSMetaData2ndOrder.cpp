/*
 * Computes the second-order adjoint right-hand sides of a stage and the matching rows of
 * Lagrange-derivative right-hand sides, one direction per sensitivity parameter. The entry points
 * set the model to the current point, find each parameter's sensitivity block and pass on to
 * sweepDirections. There each direction is evaluated by the model, or by a transposed Jacobian
 * when the direction is zero, then scaled with the duration and turned into one row of entries.
 * The evaluation arguments, column maps and Jacobian structure are members reused between calls,
 * so one object must not run two sweeps at once. Free functions at the end offer the single steps
 * separately.
 */
#include "stage_metadata/IntegratorSSMetaData2ndOrder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "model/EsoUtilities.hpp"
#include "model/GenericEso.hpp"
#include "stage_metadata/EsoEvaluationErrorException.hpp"

// The same model goes to the base class and is kept here under its second-order type, so both work
// on one object.
IntegratorSSMetaData2ndOrder::IntegratorSSMetaData2ndOrder(std::shared_ptr<GenericEso2ndOrder> const& eso,
                                                           std::vector<Control> const& controls,
                                                           std::vector<InitialValueParameter::Ptr> const& initials,
                                                           DurationParameter::Ptr const& duration,
                                                           std::vector<double> const& stageGrid)
    : IntegratorSingleStageMetaData(eso, controls, initials, duration, stageGrid), genericEso2ndOrder(eso)
{
  secondOrderObserver = std::make_shared<IntegrationObserver>();
}

IntegratorSSMetaData2ndOrder::~IntegratorSSMetaData2ndOrder() = default;

std::shared_ptr<GenericEso2ndOrder> IntegratorSSMetaData2ndOrder::getGenericEso2ndOrder() const
{
  return genericEso2ndOrder;
}

// Hands out a copy of the list, but the pointers in it are shared: switching a parameter's
// activity through them acts on the stage's own parameters.
void IntegratorSSMetaData2ndOrder::getSensitivityParameters(std::vector<Parameter::Ptr>& out) const
{
  out = sensitivityParameters;
}

// Sizes the vectors for a stage on its own: one first-order block plus a second-order blocks of n
// entries, and a first-order Lagrange derivatives plus a rows of a. With a = 2 and n = 3 that is 9
// adjoints and 6 derivatives. resize zeroes only entries it adds; existing ones keep their values.
void IntegratorSSMetaData2ndOrder::initializeAtStageDuration()
{
  IntegratorSingleStageMetaData::initializeAtStageDuration();
  const std::size_t a = getNumSensitivityParameters();
  const std::size_t n = static_cast<std::size_t>(genericEso2ndOrder->getNumEquations());
  adjoints.resize((a + 1) * n, 0.0);
  lagrangeDers.resize(a * (a + 1), 0.0);
}

// Widens each second-order row from the stage's own parameters to all those of the problem. With 2
// own and 5 problem parameters there are 2 + 2 * 5 = 12 entries. Existing values are not moved to
// the new row positions, so the caller has to set them afterwards.
void IntegratorSSMetaData2ndOrder::resizeLagrangeDerivatives(unsigned numProblemParameters)
{
  const std::size_t a = getNumSensitivityParameters();
  lagrangeDers.resize(a * (static_cast<std::size_t>(numProblemParameters) + 1), 0.0);
}

// The base class finishes the first-order part before the second-order adjoints are recorded for
// the output.
void IntegratorSSMetaData2ndOrder::setInitialLagrangeDerivatives()
{
  IntegratorSingleStageMetaData::setInitialLagrangeDerivatives();
  store2ndOrderAdjoints();
}

RuvoOutput::IntegratorStageOutput IntegratorSSMetaData2ndOrder::getStageOutput()
{
  RuvoOutput::IntegratorStageOutput out = IntegratorSingleStageMetaData::getStageOutput();
  // Only the value at the start of the stage is reported, from slot 0, which store2ndOrderAdjoints
  // fills. The numbers are copied, so the output does not depend on the observer's storage.
  out.adjoints2ndOrder.timePoints = {0.0};
  if (secondOrderObserver) {
    const utils::Array<double> stored = secondOrderObserver->getAdjoints(0);
    out.adjoints2ndOrder.values.assign(stored.data, stored.data + stored.size);
  }
  return out;
}

void IntegratorSSMetaData2ndOrder::store2ndOrderAdjoints()
{
  if (!secondOrderObserver) {
    return;
  }
  // The first c entries are the first-order adjoints and are left out. A vector shorter than that
  // gives a count of 0, and the minimum below keeps the pointer within the vector.
  const std::size_t c = static_cast<std::size_t>(genericEso->getNumStates());
  const std::size_t count = adjoints.size() > c ? adjoints.size() - c : 0;
  secondOrderObserver->setAdjoints(
      0, utils::WrappingArray<const double>(static_cast<unsigned>(count), adjoints.data() + std::min(c, adjoints.size())));
}

// Puts the model at the point of the backward sweep: given states, the stage's controls and zero
// state derivatives. sweepDirections sets none of these itself, so this has to run before it.
void IntegratorSSMetaData2ndOrder::setBackwardPoint(A& states)
{
  genericEso2ndOrder->setStateValues(static_cast<int>(states.size), states.data);
  setControlsToEso();
  const int numDiff = genericEso2ndOrder->getNumDifferentialVariables();
  // The vector has at least one element, so data() is usable even when the model has no
  // differential variables.
  m_zeroDerivatives2ndOrder.resize(static_cast<std::size_t>(std::max(numDiff, 1)), 0.0);
  genericEso2ndOrder->setDerivativeValues(numDiff, m_zeroDerivatives2ndOrder.data());
}

void IntegratorSSMetaData2ndOrder::calculateAdjointsReverse2ndOrder(A& states, A& sensitivities, A& allAdjoints,
                                                                    A& rhsAdjoints2ndOrder, A& rhsLagrangeDers2ndOrder)
{
  setBackwardPoint(states);
  // The split follows the number of states; the minimum keeps the unsigned subtraction below from
  // wrapping when the adjoint vector is shorter.
  const unsigned c = std::min(states.size, allAdjoints.size);
  utils::WrappingArray<double> lambda(c, allAdjoints.data);
  utils::WrappingArray<double> lambda2(allAdjoints.size - c, allAdjoints.data + c);
  calculateAdjointsReverse2ndOrder(sensitivities, lambda, lambda2, rhsAdjoints2ndOrder, rhsLagrangeDers2ndOrder,
                                   this);
}

// Positions of the sweep match the stored derivatives only while each row holds exactly the
// stage's own parameters. With 2 parameters that means 6 entries; after resizing to 5 problem
// columns there are 12 and the answer is false.
bool IntegratorSSMetaData2ndOrder::sweepsSecondOrderByPosition() const
{
  const std::size_t a = getNumSensitivityParameters();
  return a > 0 && lagrangeDers.size() == a * (a + 1);
}

// Like the full sweep, but computes only the listed columns, in the order of the list. Each row of
// the result then has positions.size() entries.
void IntegratorSSMetaData2ndOrder::calculateAdjointsReverse2ndOrderAt(A& states, A& sensitivities, A& allAdjoints,
                                                                      A& rhsAdjoints2ndOrder,
                                                                      std::vector<unsigned> const& positions,
                                                                      A& rhsLagrangeDers2ndOrder)
{
  // The parameter of each position: the sensitivity parameters are numbered by their place.
  m_lagrangeColumns.clear();
  for (unsigned p : positions) {
    // A position stands for a parameter only if that parameter's index equals its place in the
    // list; otherwise the result would go to a wrong column, so the call throws before the model
    // is changed.
    if (p >= sensitivityParameters.size() || sensitivityParameters[p]->getParameterIndex() != static_cast<int>(p)) {
      throw std::out_of_range("Second-order stage metadata: Lagrange-derivative position " + std::to_string(p) +
                              " is no sensitivity parameter of the stage");
    }
    m_lagrangeColumns.push_back(sensitivityParameters[p]);
  }
  setBackwardPoint(states);
  const unsigned c = std::min(states.size, allAdjoints.size);
  utils::WrappingArray<double> lambda(c, allAdjoints.data);
  utils::WrappingArray<double> lambda2(allAdjoints.size - c, allAdjoints.data + c);
  sweepDirections(sensitivities, lambda, lambda2, rhsAdjoints2ndOrder, rhsLagrangeDers2ndOrder, this, currentColumns(),
                  &m_lagrangeColumns);
}

namespace
{
// a as n zeros, allocating only when its size changes.
void zeros(utils::Array<double>& a, unsigned n)
{
  if (a.size != n) {
    a = utils::Array<double>(n, 0.0);
  } else {
    std::fill(a.data, a.data + n, 0.0);
  }
}

// Only the adjoints of the stage's parameters must be finite: that of a model parameter the stage
// leaves alone (at a point where its derivative is infinite) is not read.
inline void checkParameterAdjoint(double const& adjoint, IntegratorMetaData2ndOrder* md)
{
  if (!std::isfinite(adjoint)) {
    failModelDerivatives(*md->getGenericEso2ndOrder(), "second-order derivatives", 0, &adjoint, 1, nullptr);
  }
}
} // namespace

namespace
{
// The per-direction steps of sweepDirections, inline there; the functions of the same names call them.
inline void copySecondOrderAdjoints(Eso2ndOrderEvaluationArgs& args, utils::Array<double> const& adjoints2ndOrder)
{
  // Each direction owns numEquations consecutive entries. With 3 equations, direction 2 starts at
  // 6; if the vector has only 8 entries, two are copied and the third becomes 0.
  const std::size_t offset = static_cast<std::size_t>(args.direction) * args.numEquations;
  const std::size_t size = args.residualAdjoints2ndOrder.size;
  const std::size_t available = adjoints2ndOrder.size > offset ? std::min(size, adjoints2ndOrder.size - offset) : 0;
  double* const to = args.residualAdjoints2ndOrder.data;
  double const* const from = adjoints2ndOrder.data + offset;
  for (std::size_t k = 0; k < available; ++k) {
    to[k] = from[k];
  }
  for (std::size_t k = available; k < size; ++k) {
    to[k] = 0.0;
  }
}

// One model call for one direction: from the directions and residual adjoints it fills first- and
// second-order adjoints of states, derivatives and parameters. Null pointers stand for empty
// vectors. The second-order state adjoints go straight into the caller's right-hand side.
inline void evaluateDirection(Eso2ndOrderEvaluationArgs& args, GenericEso2ndOrder& model)
{
  const unsigned c = args.numStates;
  const unsigned m = args.numParameters;
  const unsigned n = args.numEquations;
  model.evaluate2ndOrderDerivatives(c, c == 0 ? nullptr : args.stateDirection.data(), c, args.derivativeDirection.data,
                                    m, m == 0 ? nullptr : args.parameterDirection.data(), c, args.stateAdjoints.data,
                                    c, args.derivativeAdjoints.data, m, args.parameterAdjoints.data, c,
                                    args.stateAdjoints2ndOrder, c, args.derivativeAdjoints2ndOrder.data, m,
                                    m == 0 ? nullptr : args.parameterAdjoints2ndOrder.data(), n,
                                    args.residualAdjoints.data, n, args.residualAdjoints2ndOrder.data);
  constexpr const char* call = "second-order derivatives";
  // The parameter adjoints are checked where they are read (calculateRhsLagrangeDers2ndOrder).
  checkModelDerivatives(model, call, 0, args.stateAdjoints.data, c);
  checkModelDerivatives(model, call, 0, args.stateAdjoints2ndOrder, c);
}

// The Lagrange-derivative entries of a direction from the table an earlier direction of the same
// point made (calculateRhsLagrangeDers2ndOrder) when it holds no duration parameter: what that
// function gives, without its call. False, nothing written, without such a table.
inline bool tabledEntries(Eso2ndOrderEvaluation& evaluation, std::vector<Parameter::Ptr> const& parameters,
                          utils::Array<double>& out, IntegratorMetaData2ndOrder* md)
{
  const std::size_t count = std::min<std::size_t>(parameters.size(), out.size);
  // The table must stem from this point, this very list (compared by address) and this length. A
  // duration column needs a model evaluation for each direction, so a table holding one is turned
  // down.
  if (!evaluation.samePoint || evaluation.tabled != &parameters || evaluation.positions.size() != count ||
      evaluation.tabledDuration) {
    return false;
  }
  for (std::size_t j = 0; j < count; ++j) {
    const int code = evaluation.positions[j];
    if (code >= 0) {
      const double adjoint = evaluation.parameterAdjoints2ndOrder[static_cast<std::size_t>(code)];
      checkParameterAdjoint(adjoint, md);
      // The entry is du/dp times the model parameter's second-order adjoint: a factor of 0.5 and
      // an adjoint of 4 give 2. The factor is fixed for the point, while the adjoint changes with
      // the direction.
      out.data[j] = evaluation.factors[j] * adjoint;
    } else if (code == -1) {
      out.data[j] = 0.0;
    }
  }
  return true;
}

// Applies the product rule to duration times model. The second-order part is multiplied by the
// duration, and when the direction is the duration itself (code -2) the unscaled first-order part
// is added.
inline void scaleOutput(Eso2ndOrderEvaluationArgs& args, double duration, int code)
{
  const unsigned n = args.numEquations;
  const unsigned m = args.numParameters;
  double* const states = args.stateAdjoints2ndOrder;
  double* const parameters = args.parameterAdjoints2ndOrder.data();
  for (unsigned k = 0; k < n; ++k) {
    states[k] *= duration;
  }
  for (unsigned k = 0; k < m; ++k) {
    parameters[k] *= duration;
  }
  // Added after the scaling, so that it is not multiplied too: with duration 2, second-order value
  // 3 and first-order value 5 the result is 2 * 3 + 5 = 11.
  if (code == -2) {
    for (unsigned k = 0; k < n && k < args.stateAdjoints.size; ++k) {
      states[k] += args.stateAdjoints.data[k];
    }
    for (unsigned k = 0; k < m; ++k) {
      parameters[k] += args.parameterAdjoints.data[k];
    }
  }
}
} // namespace

// For each sensitivity parameter, gives the number of its block in the sensitivity vector, or -1
// if it is not current. With parameters p, q, r and current ones r, p the result is 1, -1, 0. The
// map is rebuilt only when the current parameters, their order or the list's length differ from
// the last call. The reference points to a member that the next rebuild changes.
std::vector<int> const& IntegratorSSMetaData2ndOrder::currentColumns()
{
  std::vector<Parameter::Ptr> const& active = currentSensitivityParameters.ordered();
  bool same = m_currentSeen.size() == active.size();
  for (std::size_t k = 0; same && k < m_currentSeen.size(); ++k) {
    same = m_currentSeen[k] == active[k].get();
  }
  if (!same || m_currentColumns.size() != sensitivityParameters.size()) {
    m_currentSeen.resize(active.size());
    for (std::size_t k = 0; k < m_currentSeen.size(); ++k) {
      m_currentSeen[k] = active[k].get();
    }
    m_currentColumns.assign(sensitivityParameters.size(), -1);
    // A sensitivity parameter's place is its index as a rule; a search only where it is not.
    for (std::size_t k = m_currentSeen.size(); k-- > 0;) {
      Parameter const* p = m_currentSeen[k];
      const int index = p->getParameterIndex();
      if (index >= 0 && static_cast<std::size_t>(index) < sensitivityParameters.size() &&
          sensitivityParameters[static_cast<std::size_t>(index)].get() == p) {
        m_currentColumns[static_cast<std::size_t>(index)] = static_cast<int>(k);
        continue;
      }
      for (std::size_t i = 0; i < sensitivityParameters.size(); ++i) {
        if (sensitivityParameters[i].get() == p) {
          m_currentColumns[i] = static_cast<int>(k);
        }
      }
    }
  }
  return m_currentColumns;
}

// Translates a control's model index into its position among the model's parameters. Negative
// codes pass through unchanged: callers treat -1 as having no entry and -2 as the duration. An
// index the model does not list yields the parameter count, which callers recognise by comparing
// with that count.
int IntegratorSSMetaData2ndOrder::getActiveParameterPosition(Parameter const& p)
{
  const int code = p.getDuDpIndex();
  if (code < 0) {
    return code;
  }
  // A negative count marks the table as not yet built. It is built once and then reused, so the
  // model's parameter indices must stay the same.
  if (m_numModelParameters < 0) {
    const int m = genericEso2ndOrder->getNumParameters();
    std::vector<int> indices(static_cast<std::size_t>(std::max(m, 0)));
    genericEso2ndOrder->getParameterIndex(m, indices.data());
    const int largest = indices.empty() ? -1 : *std::max_element(indices.begin(), indices.end());
    // The table is addressed by model index, so its length is the largest index plus one. Indices
    // 7 and 3 give 8 places, with 0 at place 7 and 1 at place 3; index 5 stays -1 and is answered
    // with the count 2.
    m_parameterPositions.assign(static_cast<std::size_t>(std::max(largest + 1, 0)), -1);
    // Going down lets the smallest position win when an index is listed twice, which agrees with
    // the forward search in getActiveParameterIndex.
    for (int k = m - 1; k >= 0; --k) {
      const int index = indices[static_cast<std::size_t>(k)];
      if (index >= 0) {
        m_parameterPositions[static_cast<std::size_t>(index)] = k;
      }
    }
    m_numModelParameters = std::max(m, 0);
  }
  const auto index = static_cast<std::size_t>(code);
  return index < m_parameterPositions.size() && m_parameterPositions[index] >= 0 ? m_parameterPositions[index]
                                                                                 : m_numModelParameters;
}

double IntegratorSSMetaData2ndOrder::getLagrangeDer2ndOrder(unsigned j, unsigned k) const
{
  const std::size_t a = sensitivityParameters.size();
  // The row length is recovered from the storage size, since rows may span the stage's parameters
  // or the whole problem's. With a = 2 and 12 entries it is 5, so element (1, 3) is at 2 + 5 + 3 =
  // 10. Without parameters it is 0 and every request throws.
  const std::size_t A = a == 0 || lagrangeDers.size() < a ? 0 : (lagrangeDers.size() - a) / a;
  if (j >= a || k >= A) {
    throw std::out_of_range("Second-order stage metadata: Lagrange derivative (" + std::to_string(j) + ", " +
                            std::to_string(k) + ") outside the " + std::to_string(a) + " x " + std::to_string(A) +
                            " second-order entries");
  }
  return lagrangeDers[a + j * A + k];
}

// Sweeps with the sensitivities of the current parameters only. The model must already stand at
// the point, and md supplies the model, the duration, the parameter positions and, without a
// column list, the columns.
void IntegratorSSMetaData2ndOrder::calculateAdjointsReverse2ndOrder(A& sensitivities, A& lambda, A& lambda2,
                                                                    A& rhsAdjoints2ndOrder, A& rhsLagrangeDers2ndOrder,
                                                                    IntegratorMetaData2ndOrder* md,
                                                                    std::vector<Parameter::Ptr>* lagrangeColumns)
{
  sweepDirections(sensitivities, lambda, lambda2, rhsAdjoints2ndOrder, rhsLagrangeDers2ndOrder, md, currentColumns(),
                  lagrangeColumns);
}

// Here the sensitivity vector holds a block for each sensitivity parameter in list order, active
// or not, so the column map is simply 0, 1, 2 and so on.
void IntegratorSSMetaData2ndOrder::calculateAdjointsReverse2ndOrderCarried(A& sensitivities, A& lambda, A& lambda2,
                                                                           A& rhsAdjoints2ndOrder,
                                                                           A& rhsLagrangeDers2ndOrder,
                                                                           IntegratorMetaData2ndOrder* md,
                                                                           std::vector<Parameter::Ptr>* lagrangeColumns)
{
  m_carriedColumns.resize(sensitivityParameters.size());
  for (std::size_t i = 0; i < m_carriedColumns.size(); ++i) {
    m_carriedColumns[i] = static_cast<int>(i);
  }
  sweepDirections(sensitivities, lambda, lambda2, rhsAdjoints2ndOrder, rhsLagrangeDers2ndOrder, md, m_carriedColumns,
                  lagrangeColumns);
}

// Evaluates all directions at one point. Direction i writes its own block of rhsAdjoints2ndOrder
// and row i of rhsLagrangeDers2ndOrder, so the caller's arrays need a blocks of n entries and a
// rows of A entries.
void IntegratorSSMetaData2ndOrder::sweepDirections(A& sensitivities, A& lambda, A& lambda2, A& rhsAdjoints2ndOrder,
                                                   A& rhsLagrangeDers2ndOrder, IntegratorMetaData2ndOrder* md,
                                                   std::vector<int> const& columns,
                                                   std::vector<Parameter::Ptr>* lagrangeColumns)
{
  // Everything is evaluated on md's current model: its sizes give the block size of lambda2 and of
  // the right-hand side, also for the parameters of another stage of a chain.
  std::shared_ptr<GenericEso2ndOrder> model2 = md->getGenericEso2ndOrder();
  std::shared_ptr<GenericEso> model = model2;
  const unsigned c = static_cast<unsigned>(model->getNumStates());
  const unsigned n = static_cast<unsigned>(model->getNumEquations());
  const unsigned m = static_cast<unsigned>(model->getNumParameters());
  const double T = md->getIntegrationGridDuration();
  const std::size_t a = sensitivityParameters.size();
  if (a == 0) {
    return;
  }

  // The arguments live in a member so their storage survives between points. Everything in them
  // that depends on the point or the model's size is set again here.
  Eso2ndOrderEvaluationArgs& args = m_args;
  args.stateDirection.assign(c, 0.0);
  args.parameterDirection.assign(m, 0.0);
  args.parameterAdjoints2ndOrder.assign(m, 0.0);
  zeros(args.derivativeDirection, c);
  zeros(args.derivativeAdjoints, c);
  zeros(args.derivativeAdjoints2ndOrder, c);
  zeros(args.stateAdjoints, c);
  zeros(args.parameterAdjoints, m);
  zeros(args.residualAdjoints, c);
  zeros(args.residualAdjoints2ndOrder, c);
  args.numStates = c;
  args.numParameters = m;
  args.numEquations = n;

  // Rows of the Lagrange-derivative right-hand side: as many entries as md sweeps columns.
  const unsigned A = lagrangeColumns != nullptr ? static_cast<unsigned>(lagrangeColumns->size())
                                                : md->getNumSweepColumns();
  int jacobianAtPoint = 0; // 0: not evaluated in this call, 1: values at hand, -1: evaluation failed
  // One point for all directions: the parameters' positions and du/dp are looked up once.
  args.samePoint = true;
  // A table left from an earlier call may carry the address of the same list although the point or
  // its contents have changed, so it is dropped before the first direction.
  args.tabled = nullptr;
  // Clears samePoint on every way out, exceptions included. The arguments outlive this call, and a
  // flag left set would let a later use take old factors for those of its own point.
  struct PointScope
  {
    Eso2ndOrderEvaluationArgs& args;
    ~PointScope() { args.samePoint = false; }
  } point{args};
  // The first-order residual adjoints are those of every direction: set here, and again before a
  // model call only when an earlier call may have used them up.
  setFirstOrderAdjoints(args, lambda);
  bool firstOrderSet = true;
  for (std::size_t i = 0; i < a; ++i) {
    Parameter::Ptr const& p = sensitivityParameters[i];
    args.direction = static_cast<unsigned>(i);
    // The model and the Jacobian product write directly into the caller's block of direction i;
    // nothing is copied afterwards.
    args.stateAdjoints2ndOrder = rhsAdjoints2ndOrder.data + i * n;
    // The sensitivity block of p when it is current (else the direction is zero).
    const std::size_t offset = columns[i] < 0 ? 0 : static_cast<std::size_t>(columns[i]) * c;
    // A block that does not fit completely into the sensitivity vector counts as missing, and the
    // direction is zero rather than partly filled.
    if (columns[i] >= 0 && offset + c <= sensitivities.size) {
      std::copy(sensitivities.data + offset, sensitivities.data + offset + c, args.stateDirection.begin());
    } else {
      std::fill(args.stateDirection.begin(), args.stateDirection.end(), 0.0);
    }
    copySecondOrderAdjoints(args, lambda2);
    const int code = md->getActiveParameterPosition(*p);
    const double g = p->getDuDp(this);
    const bool drivesModelParameter = code >= 0 && static_cast<unsigned>(code) < m;
    if (drivesModelParameter) {
      // Only this one entry is non-zero during the direction. It is put back to 0 at the end of
      // the loop body, which saves clearing the whole vector each time.
      args.parameterDirection[static_cast<std::size_t>(code)] = g;
    }
    // A zero direction (no sensitivities yet, no model parameter driven) leaves only the
    // transposed Jacobian applied to its second-order adjoints: no model sweep for it.
    const bool zeroDirection = !drivesModelParameter && code != -2 &&
                               std::all_of(args.stateDirection.begin(), args.stateDirection.end(),
                                           [](double v) { return v == 0.0; });
    // Short-circuit order matters: the Jacobian is tried only for a zero direction, and the model
    // steps in when it could not be evaluated.
    const bool modelCalled = !zeroDirection || !applyTransposedJacobian(args, *model, jacobianAtPoint);
    if (modelCalled) {
      // The model overwrites every output: nothing to clear first.
      if (!firstOrderSet) {
        setFirstOrderAdjoints(args, lambda);
      }
      evaluateDirection(args, *model2);
      firstOrderSet = false;
    }
    // Has to precede the Lagrange entries, because they read the parameter adjoints already
    // multiplied by the duration.
    scaleOutput(args, T, code);
    // A duration's entries read the residual adjoints, which the model may have used up.
    if (modelCalled && code == -2) {
      setAdjoints(args, lambda, lambda2);
      firstOrderSet = true;
    }
    utils::WrappingArray<double> out(A, rhsLagrangeDers2ndOrder.data + i * A);
    // Without a list, md chooses the columns through its own override, so a caller other than this
    // stage can use its own parameters.
    if (lagrangeColumns == nullptr) {
      md->calculateRhsLagrangeDers2ndOrder(args.residualAdjoints, args.residualAdjoints2ndOrder, args, out);
    } else if (!tabledEntries(args, *lagrangeColumns, out, md)) {
      calculateRhsLagrangeDers2ndOrder(args.residualAdjoints, args.residualAdjoints2ndOrder, args, out,
                                       *lagrangeColumns, md);
    }
    if (drivesModelParameter) {
      args.parameterDirection[static_cast<std::size_t>(code)] = 0.0;
    }
  }
}

// Multiplies the transposed model Jacobian by the direction's second-order adjoints, giving the
// state and parameter adjoints of a zero direction. The values are evaluated once per point and
// shared through atPoint. It returns false, with the outputs untouched, when that evaluation
// failed.
bool IntegratorSSMetaData2ndOrder::applyTransposedJacobian(Eso2ndOrderEvaluationArgs& args, GenericEso& model,
                                                           int& atPoint)
{
  const unsigned c = args.numStates;
  const unsigned m = args.numParameters;
  if (atPoint == 0) {
    const int nnz = model.getNumNonZeroes();
    const unsigned rows = args.residualAdjoints2ndOrder.size;
    // The sparsity structure is fetched again only if the model, the number of non-zeros or the
    // sizes differ from those it was sorted for.
    if (m_jacobianModel != &model || m_jacobianRows.size() != static_cast<std::size_t>(nnz) ||
        m_transposedShape != std::array<unsigned, 3>{c, m, rows}) {
      m_jacobianRows.resize(static_cast<std::size_t>(nnz));
      m_jacobianColumns.resize(static_cast<std::size_t>(nnz));
      model.getJacobianStruct(nnz, m_jacobianRows.data(), m_jacobianColumns.data());
      m_jacobianModel = &model;
      // The entries that reach a state and those that reach a parameter, each in storage order.
      m_stateEntries.clear();
      m_parameterEntries.clear();
      for (std::size_t k = 0; k < m_jacobianRows.size(); ++k) {
        const unsigned row = static_cast<unsigned>(m_jacobianRows[k]);
        const unsigned column = static_cast<unsigned>(m_jacobianColumns[k]);
        // Rows without a weight are left out here, so the products below need no bounds check.
        if (row >= rows) {
          continue;
        }
        if (column < c) {
          m_stateEntries.push_back({static_cast<unsigned>(k), row, column});
        } else if (column - c < m) {
          m_parameterEntries.push_back({static_cast<unsigned>(k), row, column - c});
        }
      }
      m_transposedShape = {c, m, rows};
    }
    m_jacobianValues.resize(static_cast<std::size_t>(nnz));
    // A failed or non-finite evaluation is left to the model's own second-order evaluation,
    // whose values are checked.
    atPoint = model.getJacobianValues(nnz, m_jacobianValues.data()) == 0 &&
                      allFinite(m_jacobianValues.data(), m_jacobianValues.size())
                  ? 1
                  : -1;
  }
  if (atPoint < 0) {
    return false;
  }
  double* const stateOut = args.stateAdjoints2ndOrder;
  double* const parameterOut = args.parameterAdjoints2ndOrder.data();
  double const* const weights = args.residualAdjoints2ndOrder.data;
  double const* const values = m_jacobianValues.data();
  // Both outputs are sums over the entries and still hold values of an earlier direction or
  // caller, so they start from zero.
  utils::zeroFill(stateOut, c);
  utils::zeroFill(parameterOut, m);
  for (TransposedEntry const& e : m_stateEntries) {
    stateOut[e.column] += values[e.entry] * weights[e.row];
  }
  for (TransposedEntry const& e : m_parameterEntries) {
    parameterOut[e.column] += values[e.entry] * weights[e.row];
  }
  return true;
}

// As its own metadata, the stage uses its sensitivity parameters as columns.
void IntegratorSSMetaData2ndOrder::calculateRhsLagrangeDers2ndOrder(A& lambda, A& lambda2,
                                                                    Eso2ndOrderEvaluation& evaluation, A& out)
{
  calculateRhsLagrangeDers2ndOrder(lambda, lambda2, evaluation, out, sensitivityParameters, this);
}

// Fills one row of Lagrange-derivative entries for the direction held in `evaluation`. While all
// directions share a point, the first call for a list tabulates each column's position and du/dp,
// and later calls reuse them. Codes below -2 leave their entry of `out` unchanged.
void IntegratorSSMetaData2ndOrder::calculateRhsLagrangeDers2ndOrder(A& lambda, A& lambda2,
                                                                    Eso2ndOrderEvaluation& evaluation, A& out,
                                                                    std::vector<Parameter::Ptr>& parameters,
                                                                    IntegratorMetaData2ndOrder* md)
{
  const std::size_t count = std::min<std::size_t>(parameters.size(), out.size);
  // The model's counts are asked for only where they are needed: building the table of a point
  // and without one. The table holds -1 for a control whose model index is no model parameter
  // (its entry is 0 either way).
  const bool building = evaluation.samePoint && evaluation.tabled != &parameters;
  // A table just about to be built counts as usable; an existing one must also have as many
  // columns as are asked for, otherwise each parameter is looked up anew.
  const bool tabled =
      evaluation.samePoint && (building || (evaluation.tabled == &parameters && evaluation.positions.size() == count));
  unsigned m = 0;
  if (!tabled || building) {
    m = static_cast<unsigned>(md->getGenericEso2ndOrder()->getNumParameters());
  }
  if (building) {
    evaluation.positions.resize(count);
    evaluation.factors.resize(count);
    evaluation.tabledDuration = false;
    for (std::size_t j = 0; j < count; ++j) {
      const int code = md->getActiveParameterPosition(*parameters[j]);
      const bool modelParameter = code >= 0 && static_cast<unsigned>(code) < m;
      // Storing -1 for an index outside the model means that any position of 0 or more in the
      // table can be used as an index without another check.
      evaluation.positions[j] = code >= 0 && !modelParameter ? -1 : code;
      evaluation.factors[j] = modelParameter ? parameters[j]->getDuDp(md) : 0.0;
      evaluation.tabledDuration = evaluation.tabledDuration || code == -2;
    }
    // Set only after the loop, so an exception during the build does not leave a half-filled table
    // marked as valid.
    evaluation.tabled = &parameters;
  }
  for (std::size_t j = 0; j < count; ++j) {
    Parameter::Ptr const& p = parameters[j];
    const int code = tabled ? evaluation.positions[j] : md->getActiveParameterPosition(*p);
    // m may still be 0 here, since the model was not asked for its count; the table has already
    // ruled out positions beyond it.
    if (code >= 0 && tabled) {
      checkParameterAdjoint(evaluation.parameterAdjoints2ndOrder[static_cast<std::size_t>(code)], md);
      out.data[j] = evaluation.factors[j] * evaluation.parameterAdjoints2ndOrder[static_cast<std::size_t>(code)];
    } else if (code >= 0) {
      // A control whose model index is no model parameter has no model-parameter adjoint.
      if (static_cast<unsigned>(code) >= m) {
        out.data[j] = 0.0;
      } else {
        checkParameterAdjoint(evaluation.parameterAdjoints2ndOrder[code], md);
        out.data[j] = p->getDuDp(md) * evaluation.parameterAdjoints2ndOrder[code];
      }
    } else if (code == -1) {
      out.data[j] = 0.0;
    } else if (code == -2) {
      out.data[j] = durationEntry(lambda, lambda2, evaluation, md);
    }
  }
}

// Differentiates the product of adjoints and residuals along the direction: the first-order
// adjoints meet the change of the residuals, the second-order adjoints the residuals themselves.
// The model must still stand at the sweep's point. With values 2 and 3 for the first pair and 4
// and 0.5 for the second, an equation adds 6 + 2 = 8.
double IntegratorSSMetaData2ndOrder::durationEntry(A& lambda, A& lambda2, Eso2ndOrderEvaluation& evaluation,
                                                   IntegratorMetaData2ndOrder* md)
{
  std::shared_ptr<GenericEso2ndOrder> model = md->getGenericEso2ndOrder();
  const unsigned n = static_cast<unsigned>(model->getNumEquations());
  const unsigned m = static_cast<unsigned>(model->getNumParameters());
  const unsigned c = static_cast<unsigned>(evaluation.stateDirection.size());
  // Work space of the duration entries, kept between calls.
  thread_local std::vector<double> residuals, tangent, zeroDerivativeTangent;
  residuals.assign(n, 0.0);
  tangent.assign(n, 0.0);
  zeroDerivativeTangent.assign(c, 0.0);
  model->getAllResiduals(static_cast<int>(n), residuals.data());
  // The tangent is taken along the states and parameters of the direction, with the state
  // derivatives held at zero change.
  model->evaluate1stOrdForwDerivatives(c, c == 0 ? nullptr : evaluation.stateDirection.data(), c,
                                       zeroDerivativeTangent.data(), m,
                                       m == 0 ? nullptr : evaluation.parameterDirection.data(), n, tangent.data());
  checkModelDerivatives(*model, "forward derivatives", 0, tangent.data(), tangent.size());
  double sum = 0.0;
  for (unsigned k = 0; k < n && k < lambda.size && k < lambda2.size; ++k) {
    sum += lambda.data[k] * tangent[k] + lambda2.data[k] * residuals[k];
  }
  return sum;
}

// Prepares the arguments for one direction: zero state direction, output pointer at that
// direction's block, model outputs cleared. numEquations must be set beforehand, as it gives the
// block's place. The parameter direction and the block itself are not changed.
void initializeEso2ndOrderEvaluationArgs(Eso2ndOrderEvaluationArgs& args, utils::Array<double>& rhsAdjoints2ndOrder,
                                         unsigned direction)
{
  args.direction = direction;
  std::fill(args.stateDirection.begin(), args.stateDirection.end(), 0.0);
  args.stateAdjoints2ndOrder = rhsAdjoints2ndOrder.data + static_cast<std::size_t>(direction) * args.numEquations;
  clearModelOutputs(args);
}

// Copies the sensitivity block of p into the state direction. If p is not among the current
// parameters or its block is incomplete, the direction keeps what it held, so it has to be zeroed
// before. With 3 states, the parameter at place 2 is read from entries 6 to 8.
void initializeSensWrtP_i(std::vector<Parameter::Ptr> const& currentParameters, Parameter::Ptr const& p,
                          utils::Array<double> const& sensitivities, Eso2ndOrderEvaluationArgs& args)
{
  auto it = std::find(currentParameters.begin(), currentParameters.end(), p);
  if (it == currentParameters.end()) {
    return;
  }
  const std::size_t c = args.stateDirection.size();
  const std::size_t offset = static_cast<std::size_t>(it - currentParameters.begin()) * c;
  if (offset + c > sensitivities.size) {
    return;
  }
  std::copy(sensitivities.data + offset, sensitivities.data + offset + c, args.stateDirection.begin());
}

// Copies as many entries as both arrays have and fills the rest with 0, so no value of an earlier
// evaluation remains.
void setFirstOrderAdjoints(Eso2ndOrderEvaluationArgs& args, utils::Array<double> const& adjoints)
{
  const unsigned size = args.residualAdjoints.size;
  const unsigned available = std::min(size, adjoints.size);
  double* const to = args.residualAdjoints.data;
  for (unsigned j = 0; j < available; ++j) {
    to[j] = adjoints.data[j];
  }
  for (unsigned j = available; j < size; ++j) {
    to[j] = 0.0;
  }
}

// The block is chosen by args.direction, which must be set first.
void setSecondOrderAdjoints(Eso2ndOrderEvaluationArgs& args, utils::Array<double> const& adjoints2ndOrder)
{
  copySecondOrderAdjoints(args, adjoints2ndOrder);
}

// The second-order state adjoints are left alone, because that pointer leads into the caller's
// right-hand side.
void clearModelOutputs(Eso2ndOrderEvaluationArgs& args)
{
  std::fill(args.parameterAdjoints.data, args.parameterAdjoints.data + args.parameterAdjoints.size, 0.0);
  std::fill(args.parameterAdjoints2ndOrder.begin(), args.parameterAdjoints2ndOrder.end(), 0.0);
  std::fill(args.derivativeAdjoints.data, args.derivativeAdjoints.data + args.derivativeAdjoints.size, 0.0);
  std::fill(args.derivativeAdjoints2ndOrder.data,
            args.derivativeAdjoints2ndOrder.data + args.derivativeAdjoints2ndOrder.size, 0.0);
  std::fill(args.stateAdjoints.data, args.stateAdjoints.data + args.stateAdjoints.size, 0.0);
}

void setAdjoints(Eso2ndOrderEvaluationArgs& args, utils::Array<double> const& adjoints,
                 utils::Array<double> const& adjoints2ndOrder)
{
  setFirstOrderAdjoints(args, adjoints);
  setSecondOrderAdjoints(args, adjoints2ndOrder);
}

// Searches the model's index list on each call and needs no prepared table. Negative codes are
// returned as they are, and an index that is not found gives m: with indices 7 and 3, code 3 gives
// 1 and code 5 gives 2.
int getActiveParameterIndex(Parameter::Ptr const& p, std::shared_ptr<GenericEso> const& model)
{
  const int code = p->getDuDpIndex();
  if (code < 0) {
    return code;
  }
  const int m = model->getNumParameters();
  thread_local std::vector<int> indices;
  indices.resize(static_cast<std::size_t>(std::max(m, 0)));
  model->getParameterIndex(m, indices.data());
  auto it = std::find(indices.begin(), indices.end(), code);
  return static_cast<int>(it - indices.begin());
}

void callEvaluate2ndOrderDerivatives(Eso2ndOrderEvaluationArgs& args, std::shared_ptr<GenericEso2ndOrder> const& model)
{
  evaluateDirection(args, *model);
}

void adjustOutput(Eso2ndOrderEvaluationArgs& args, double duration, int code)
{
  scaleOutput(args, duration, code);
}

// Treats the adjoint vector as consecutive blocks of nS and computes one row of derivatives per
// block: the first-order row first, then one per direction. With nS = 3, 9 adjoints and 2
// parameters there are 3 rows and 6 values. nS must not be 0, as it is the divisor; entries left
// over after the last full block are ignored.
std::vector<double> blockInitialLagrangeDerivatives(std::vector<InitialValueParameter::Ptr> const& initials,
                                                    std::vector<Parameter::Ptr> const& parameters,
                                                    std::vector<double>& adjoints, std::size_t nS)
{
  const std::size_t columns = parameters.size();
  const std::size_t blocks = adjoints.size() / nS;
  std::vector<double> derivatives(columns * blocks, 0.0);
  for (std::size_t b = 0; b < blocks; ++b) {
    // Both views point into the existing vectors, so the update writes row b in place.
    utils::WrappingArray<double> lambda(static_cast<unsigned>(nS), adjoints.data() + b * nS);
    utils::WrappingArray<double> slice(static_cast<unsigned>(columns), derivatives.data() + b * columns);
    updateInitialLagrangeDerivatives(initials, parameters, lambda, slice);
  }
  return derivatives;
}
