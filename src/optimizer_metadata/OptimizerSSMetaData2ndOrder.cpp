/*
 * Turns the flat vectors left by a second-order reverse sweep into dense matrices for the
 * optimizer. The public getters differ only in which sensitivity parameters they choose as
 * columns; they pass these to a common member that fetches the vector and the problem sizes from
 * the integrator metadata. Static functions then do the index arithmetic without touching the
 * object, so other classes can use them on their own vectors. Sizes and indices are checked before
 * an output is written, so the sweep must have run before a getter is called.
 */
#include "optimizer_metadata/OptimizerSSMetaData2ndOrder.hpp"

#include <stdexcept>
#include <string>

#include "foundation/CSparse.hpp"
#include "model/GenericEso.hpp"
#include "optimizer_metadata/SparseAssembly.hpp"

namespace
{
// Needed because the data is addressed with a row stride: with 3 parameters, index 3 in row 0
// would silently read row 1, column 0 instead of failing.
void checkParameterIndices(std::vector<unsigned> const& indices, unsigned numParameters)
{
  for (unsigned i : indices) {
    if (i >= numParameters) {
      throw std::out_of_range("Second-order optimizer metadata: parameter index " + std::to_string(i) +
                              " outside the " + std::to_string(numParameters) + " sensitivity parameters");
    }
  }
}

// Callers pass the highest entry they need as index, which is the required size minus one.
[[noreturn]] void tooShort(char const* what, std::size_t index, std::size_t size)
{
  throw std::out_of_range(std::string("Second-order optimizer metadata: entry ") + std::to_string(index) + " of the " +
                          what + " read, which hold " + std::to_string(size) +
                          " entries (no second-order reverse sweep?)");
}

// Fills a new full numRows x numCols matrix with value(r, c), row by row.
template <class Value>
void fillFullMatrix(std::shared_ptr<CsTripletMatrix>& matrix, unsigned numRows, unsigned numCols, Value value)
{
  // Writing by r * numCols + c relies on constructFullCooMatrix storing its entries sorted row by
  // row. The previous matrix behind the pointer is replaced, not modified.
  OptimizerSingleStageMetaData::constructFullCooMatrix(matrix, numRows, numCols);
  double* x = matrix->get_matrix_ptr()->x;
  for (unsigned r = 0; r < numRows; ++r) {
    for (unsigned c = 0; c < numCols; ++c) {
      x[static_cast<std::size_t>(r) * numCols + c] = value(r, c);
    }
  }
}

// Yields an empty vector when n reaches or exceeds the size, which keeps the begin iterator from
// moving past the end.
std::vector<double> withoutFirst(std::vector<double> const& v, std::size_t n)
{
  return n < v.size() ? std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(n), v.end())
                      : std::vector<double>{};
}
} // namespace

// The single-stage class is a virtual base, so a class derived further must initialise it itself;
// the base initialiser here is then ignored. Both pointers must refer to the same integrator
// metadata, since sizes are read through one and second-order values through the other.
OptimizerSSMetaData2ndOrder::OptimizerSSMetaData2ndOrder(
    std::shared_ptr<IntegratorSSMetaData2ndOrder> const& integratorMetaData)
    : OptimizerSingleStageMetaData(integratorMetaData), m_integratorMetaData2ndOrder(integratorMetaData)
{
  if (!integratorMetaData) {
    throw std::invalid_argument("Second-order single-stage optimizer metadata: no integrator metadata");
  }
}

OptimizerSSMetaData2ndOrder::~OptimizerSSMetaData2ndOrder() = default;

void OptimizerSSMetaData2ndOrder::getNonLinConstraintHessianDecVar(std::shared_ptr<CsTripletMatrix>& hessian) const
{
  std::vector<unsigned> columns;
  getDecisionVariableIndices(columns);
  getNonLinConstraintHessian(hessian, columns);
}

void OptimizerSSMetaData2ndOrder::getNonLinConstraintHessianConstParam(std::shared_ptr<CsTripletMatrix>& hessian) const
{
  std::vector<unsigned> columns;
  getConstantParameterIndices(columns);
  getNonLinConstraintHessian(hessian, columns);
}

void OptimizerSSMetaData2ndOrder::getAdjointsDecVar(std::vector<double>& adjoints,
                                                    std::shared_ptr<CsTripletMatrix>& adjointSensitivities) const
{
  std::vector<unsigned> columns;
  getDecisionVariableIndices(columns);
  getAdjoints(adjoints, adjointSensitivities, columns);
}

void OptimizerSSMetaData2ndOrder::getAdjointsConstParam(std::vector<double>& adjoints,
                                                        std::shared_ptr<CsTripletMatrix>& adjointSensitivities) const
{
  std::vector<unsigned> columns;
  getConstantParameterIndices(columns);
  getAdjoints(adjoints, adjointSensitivities, columns);
}

// Rows are the decision variables whatever the columns are, so constant-parameter columns give a
// matrix that is generally not square.
void OptimizerSSMetaData2ndOrder::getNonLinConstraintHessian(std::shared_ptr<CsTripletMatrix>& hessian,
                                                             std::vector<unsigned> const& columns) const
{
  std::vector<double> lagrangeDers;
  m_integratorMetaData2ndOrder->getLagrangeDers(lagrangeDers);
  std::vector<unsigned> rows;
  getDecisionVariableIndices(rows);
  hessianFromLagrangeDerivatives(hessian, rows, columns, lagrangeDers,
                                 m_integratorMetaData->getNumSensitivityParameters());
}

// The state count comes from the model and the parameter count from the integrator metadata;
// together they define the block layout that adjointsFromStageAdjoints expects. The columns are
// only read.
void OptimizerSSMetaData2ndOrder::getAdjoints(std::vector<double>& adjoints,
                                              std::shared_ptr<CsTripletMatrix>& adjointSensitivities,
                                              std::vector<unsigned>& columns) const
{
  std::vector<double> stageAdjoints;
  m_integratorMetaData2ndOrder->getAdjoints(stageAdjoints);
  adjointsFromStageAdjoints(adjoints, adjointSensitivities, columns, stageAdjoints,
                            static_cast<unsigned>(m_integratorMetaData->getGenericEso()->getNumStates()),
                            m_integratorMetaData->getNumSensitivityParameters());
}

void OptimizerSSMetaData2ndOrder::setAndEnableCustomObjective(double, double,
                                                              std::vector<CustomObjectiveUtils::ParameterizationRequest> const&,
                                                              CustomObjectiveUtils::ParameterPenaltyFunction const&)
{
  throw std::logic_error("The custom objective functionality is not yet implemented for second order methods and this "
                         "error in user input should have been catched before.");
}

// Shorthand for the leading rows: numRows = 2 selects rows 0 and 1 in the overload below.
void OptimizerSSMetaData2ndOrder::extractValuesToMatrix(std::shared_ptr<CsTripletMatrix>& matrix,
                                                        std::vector<unsigned> const& columns, unsigned numRows,
                                                        unsigned rowStride, std::vector<double> const& values)
{
  extractValuesToMatrix(matrix, columns, SparseAssembly::iota(numRows), rowStride, values);
}

// Tests each selected entry before building anything, so a throw leaves matrix as it was. With
// rows {2}, rowStride 3 and columns {1}, the single result entry is values[2 * 3 + 1] = values[7].
// Columns are expected to be below rowStride; hessianFromLagrangeDerivatives checks this
// beforehand.
void OptimizerSSMetaData2ndOrder::extractValuesToMatrix(std::shared_ptr<CsTripletMatrix>& matrix,
                                                        std::vector<unsigned> const& columns,
                                                        std::vector<unsigned> const& rows, unsigned rowStride,
                                                        std::vector<double> const& values)
{
  for (unsigned r : rows) {
    for (unsigned c : columns) {
      const std::size_t i = static_cast<std::size_t>(r) * rowStride + c;
      if (i >= values.size()) {
        tooShort("values", i, values.size());
      }
    }
  }
  fillFullMatrix(matrix, static_cast<unsigned>(rows.size()), static_cast<unsigned>(columns.size()),
                 [&](unsigned i, unsigned k) { return values[static_cast<std::size_t>(rows[i]) * rowStride + columns[k]]; });
}

// With 3 parameters the vector holds 3 first-order entries and 9 second-order ones. The derivative
// for row 1, column 2 is entry 3 + 1 * 3 + 2 = 8, which becomes entry 5 once the first-order part
// is cut off.
void OptimizerSSMetaData2ndOrder::hessianFromLagrangeDerivatives(std::shared_ptr<CsTripletMatrix>& hessian,
                                                                 std::vector<unsigned> const& rows,
                                                                 std::vector<unsigned> const& columns,
                                                                 std::vector<double> const& lagrangeDers,
                                                                 unsigned numParameters)
{
  checkParameterIndices(rows, numParameters);
  checkParameterIndices(columns, numParameters);
  // Asks for the complete block even if the selected entries would fit into a shorter vector. An
  // empty selection reads nothing and is accepted with a vector of any length.
  if (!rows.empty() && !columns.empty() &&
      lagrangeDers.size() < static_cast<std::size_t>(numParameters) * (numParameters + 1)) {
    tooShort("Lagrange derivatives", static_cast<std::size_t>(numParameters) * (numParameters + 1) - 1,
             lagrangeDers.size());
  }
  extractValuesToMatrix(hessian, columns, rows, numParameters, withoutFirst(lagrangeDers, numParameters));
}

// The source is grouped by parameter while the result has one row per state, so this also
// transposes. With 4 states, state 1 along parameter 2 is entry 4 + 2 * 4 + 1 = 13.
void OptimizerSSMetaData2ndOrder::adjointsFromStageAdjoints(std::vector<double>& adjoints,
                                                            std::shared_ptr<CsTripletMatrix>& adjointSensitivities,
                                                            std::vector<unsigned> const& columns,
                                                            std::vector<double> const& stageAdjoints,
                                                            unsigned numStates, unsigned numParameters)
{
  checkParameterIndices(columns, numParameters);
  const std::size_t nS = numStates;
  // The first-order adjoints are required even without columns, the second-order blocks only with
  // them. With zero states neither test can succeed, so the subtraction below never starts from
  // zero.
  if (stageAdjoints.size() < nS || (!columns.empty() && stageAdjoints.size() < nS * (numParameters + 1))) {
    tooShort("adjoints", nS * (columns.empty() ? 1 : numParameters + 1) - 1, stageAdjoints.size());
  }
  // Comes after the checks, so refused input leaves the caller's adjoints unchanged; on success
  // their old contents are replaced.
  adjoints.assign(stageAdjoints.begin(), stageAdjoints.begin() + static_cast<std::ptrdiff_t>(nS));
  // The second-order adjoints of parameter c are the block nS + c * nS .. nS + c * nS + nS - 1.
  fillFullMatrix(adjointSensitivities, numStates, static_cast<unsigned>(columns.size()),
                 [&](unsigned s, unsigned k) { return stageAdjoints[nS + columns[k] * nS + s]; });
}
