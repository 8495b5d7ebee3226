/*
 * Holds the shared problem dimensions and the default way to serve a Hessian to a sparse solver:
 * declare it full, then read requested entries from the complete matrix. Derived classes that know
 * a sparser pattern override both Hessian methods.
 */
#include "optimizer_metadata/OptimizerMetaData.hpp"

#include <stdexcept>
#include <string>

#include "foundation/CSparse.hpp"

OptimizerMetaData::OptimizerMetaData() = default;

OptimizerMetaData::~OptimizerMetaData() = default;

OptimizerProblemDimensions const& OptimizerMetaData::getOptProbDim() const { return m_optProbDim; }

OptimizerMetaData2ndOrder::~OptimizerMetaData2ndOrder() = default;

bool OptimizerMetaData2ndOrder::getHessianDecVarStructure(std::vector<unsigned>&, std::vector<unsigned>&) const
{
  return false;
}

void OptimizerMetaData2ndOrder::getHessianDecVarValues(std::vector<unsigned> const& rows,
                                                       std::vector<unsigned> const& columns, double* values) const
{
  std::shared_ptr<CsTripletMatrix> hessian;
  getNonLinConstraintHessianDecVar(hessian);
  const cs_sparse* h = hessian->get_matrix_ptr();
  const std::size_t numRows = static_cast<std::size_t>(h->m);
  const std::size_t numCols = static_cast<std::size_t>(h->n);
  // A row-major copy gives direct access to each requested entry, at the cost of rows times
  // columns values per call. Positions absent from the triplets read as 0, and repeated ones are
  // summed.
  std::vector<double> dense(numRows * numCols, 0.0);
  for (int k = 0; k < h->nz; ++k) {
    dense[static_cast<std::size_t>(h->i[k]) * numCols + static_cast<std::size_t>(h->p[k])] += h->x[k];
  }
  for (std::size_t k = 0; k < rows.size() && k < columns.size(); ++k) {
    // The column needs its own check: in a 3 x 3 Hessian, (0, 3) would otherwise land on index 3,
    // which is entry (1, 0).
    if (rows[k] >= numRows || columns[k] >= numCols) {
      throw std::out_of_range("Second-order optimizer metadata: Hessian entry (" + std::to_string(rows[k]) + ", " +
                              std::to_string(columns[k]) + ") outside the " + std::to_string(numRows) + " x " +
                              std::to_string(numCols) + " Hessian");
    }
    values[k] = dense[static_cast<std::size_t>(rows[k]) * numCols + columns[k]];
  }
}
