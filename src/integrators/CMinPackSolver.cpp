#include "integrators/CMinPackSolver.hpp"

#include <cminpack.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <vector>

#include "model/GenericEso.hpp"

std::weak_ptr<GenericEso> CMinPackSolver::m_staticGenEso;
utils::WrappingArray<int const> CMinPackSolver::m_staticAlgEqnIndices;
utils::WrappingArray<int const> CMinPackSolver::m_staticAlgVarIndices;
utils::WrappingArray<int const> CMinPackSolver::m_staticTripletIndices;
utils::WrappingArray<int> CMinPackSolver::m_staticRowJacIndices;
utils::WrappingArray<int> CMinPackSolver::m_staticColJacIndices;

namespace {

// An exception thrown by the model inside the callback; it must not unwind through hybrj.
std::exception_ptr pendingError;

// Withdraws the published subsystem when a solve ends, however it ends.
struct PublishedSubsystem {
  PublishedSubsystem(std::shared_ptr<GenericEso> const& eso, utils::Array<int> const& algEqnIndices,
                     utils::Array<int> const& algVarIndices, std::vector<int>& triplets,
                     std::vector<int>& rows, std::vector<int>& columns, unsigned numTriplets)
  {
    pendingError = nullptr;
    CMinPackSolver::m_staticGenEso = eso;
    CMinPackSolver::m_staticTripletIndices = utils::WrappingArray<int const>(numTriplets, triplets.data());
    CMinPackSolver::m_staticAlgVarIndices = utils::WrappingArray<int const>(algVarIndices);
    CMinPackSolver::m_staticAlgEqnIndices = utils::WrappingArray<int const>(algEqnIndices);
    CMinPackSolver::m_staticRowJacIndices = utils::WrappingArray<int>(numTriplets, rows.data());
    CMinPackSolver::m_staticColJacIndices = utils::WrappingArray<int>(numTriplets, columns.data());
  }
  ~PublishedSubsystem()
  {
    CMinPackSolver::m_staticGenEso.reset();
    CMinPackSolver::m_staticTripletIndices = utils::WrappingArray<int const>();
    CMinPackSolver::m_staticAlgVarIndices = utils::WrappingArray<int const>();
    CMinPackSolver::m_staticAlgEqnIndices = utils::WrappingArray<int const>();
    CMinPackSolver::m_staticRowJacIndices = utils::WrappingArray<int>();
    CMinPackSolver::m_staticColJacIndices = utils::WrappingArray<int>();
    pendingError = nullptr;
  }
  PublishedSubsystem(PublishedSubsystem const&) = delete;
  PublishedSubsystem& operator=(PublishedSubsystem const&) = delete;
};

// The power of ten that brings |value| into [1, 10); 1 for zero, infinite or NaN values and
// where that power is not representable.
double scalingFactor(double value)
{
  double magnitude = std::fabs(value);
  if (!(magnitude > 0.0) || !std::isfinite(magnitude)) {
    return 1.0;
  }
  double factor = 1.0;
  while (magnitude < 1.0) {
    magnitude *= 10.0;
    factor *= 10.0;
  }
  while (magnitude >= 10.0) {
    magnitude /= 10.0;
    factor /= 10.0;
  }
  return std::isfinite(factor) && factor > 0.0 ? factor : 1.0;
}

int positionIn(utils::Array<int const> const& list, int value)
{
  for (unsigned k = 0; k < list.size; ++k) {
    if (list.data[k] == value) {
      return static_cast<int>(k);
    }
  }
  return -1;
}

std::size_t atLeastOne(long long count)
{
  return static_cast<std::size_t>(std::max(count, 1LL));
}

}  // namespace

CMinPackSolver::CMinPackSolver(double tolerance) : m_tolerance(tolerance) {}

int CMinPackSolver::solve(std::shared_ptr<GenericEso> const& eso, utils::Array<double>& x,
                          utils::Array<int> const& algEqnIndices, utils::Array<int> const& algVarIndices,
                          utils::Array<unsigned int> const& tripletIndices)
{
  const int n = static_cast<int>(x.size);
  const int nEq = static_cast<int>(algEqnIndices.size);
  // hybrj writes n residuals and reads n variables: the lists must match x.
  if (nEq != n || static_cast<int>(algVarIndices.size) != n) {
    return 1;
  }

  const int nnz = eso->getNumNonZeroes();
  std::vector<int> rows(atLeastOne(nnz));
  std::vector<int> columns(atLeastOne(nnz));
  eso->getJacobianStruct(nnz, rows.data(), columns.data());
  const unsigned numTriplets = tripletIndices.size;
  std::vector<int> triplets(atLeastOne(numTriplets));
  std::vector<int> rowJac(atLeastOne(numTriplets));
  std::vector<int> colJac(atLeastOne(numTriplets));
  for (unsigned k = 0; k < numTriplets; ++k) {
    const unsigned position = tripletIndices.data[k];
    if (nnz <= 0 || position >= static_cast<unsigned>(nnz)) {
      return 1;
    }
    triplets[k] = static_cast<int>(position);
    rowJac[k] = rows[position];
    colJac[k] = columns[position];
  }

  PublishedSubsystem published(eso, algEqnIndices, algVarIndices, triplets, rowJac, colJac, numTriplets);

  const int ldfjac = eso->getNumAlgebraicVariables();
  const long long lr = static_cast<long long>(nEq) * (nEq + 1) / 2;
  std::vector<double> fvec(atLeastOne(nEq), 0.0);
  std::vector<double> fjac(atLeastOne(static_cast<long long>(nEq) * std::max(ldfjac, 0)), 0.0);
  std::vector<double> diag(atLeastOne(nEq), 1.0);
  std::vector<double> r(atLeastOne(lr), 0.0);
  std::vector<double> qtf(atLeastOne(nEq), 0.0);
  std::vector<double> wa1(atLeastOne(nEq), 0.0);
  std::vector<double> wa2(atLeastOne(nEq), 0.0);
  std::vector<double> wa3(atLeastOne(nEq), 0.0);
  std::vector<double> wa4(atLeastOne(nEq), 0.0);
  if (nEq > 1) {
    for (int i = 0; i < nEq; ++i) {
      diag[static_cast<std::size_t>(i)] = scalingFactor(x.data[i]);
    }
  }

  int nfev = 0;
  int njev = 0;
  const int info = hybrj(FuncJac, nullptr, n, x.data, fvec.data(), fjac.data(), ldfjac, m_tolerance,
                         100 * (n + 1), diag.data(), 2, 100.0, 0, &nfev, &njev, r.data(), static_cast<int>(lr),
                         qtf.data(), wa1.data(), wa2.data(), wa3.data(), wa4.data());
  if (pendingError) {
    std::rethrow_exception(pendingError);
  }
  // hybrj's last evaluation may have been a rejected trial point: the model gets the estimate.
  if (n > 0) {
    eso->setVariableValues(n, x.data, algVarIndices.data);
  }
  return (info == 0 || info == 3) ? 1 : 0;
}

int CMinPackSolver::FuncJac(void*, int n, double const* x, double* fvec, double* fjac, int ldfjac, int iflag)
{
  try {
    const std::shared_ptr<GenericEso> eso = m_staticGenEso.lock();
    if (!eso) {
      return -1;
    }
    eso->setIndependentVariable(0.0);
    eso->setVariableValues(static_cast<int>(m_staticAlgVarIndices.size), x, m_staticAlgVarIndices.data);
    if (iflag == 1) {
      if (eso->getResiduals(static_cast<int>(m_staticAlgEqnIndices.size), fvec, m_staticAlgEqnIndices.data) != 0) {
        std::cout << " *** Evaluation of residuals for CMinPack failed" << std::endl;
        return -1;
      }
    } else if (iflag == 2) {
      const unsigned numEntries = m_staticTripletIndices.size;
      std::vector<double> values(atLeastOne(numEntries), 0.0);
      if (eso->getJacobianValues(static_cast<int>(numEntries), values.data(), m_staticTripletIndices.data) != 0) {
        std::cout << " *** Evaluation of Jacobian for CMinPack failed." << std::endl;
        return -1;
      }
      for (int j = 0; j < n; ++j) {
        std::fill_n(fjac + static_cast<std::ptrdiff_t>(j) * ldfjac, n, 0.0);
      }
      for (unsigned k = 0; k < numEntries; ++k) {
        const int i = positionIn(m_staticAlgEqnIndices, m_staticRowJacIndices.data[k]);
        const int j = positionIn(m_staticAlgVarIndices, m_staticColJacIndices.data[k]);
        if (i >= 0 && i < n && j >= 0 && j < n) {
          fjac[static_cast<std::ptrdiff_t>(j) * ldfjac + i] = values[k];
        }
      }
    }
    return 1;
  } catch (...) {
    pendingError = std::current_exception();
    return -1;
  }
}
