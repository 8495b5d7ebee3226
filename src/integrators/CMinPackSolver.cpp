/*
 * Solves a square subsystem of model equations with MINPACK's hybrj, using the model's own
 * Jacobian values. Both public entry points reduce their arguments to lists of entry positions,
 * rows and columns and hand them to solveSubsystem(), which sets up the work arrays and calls
 * hybrj. hybrj calls back into FuncJac(), which passes on to evaluate() for residuals or
 * derivatives. The data of a solve travel in a context of their own; the static members hold a
 * published copy for callback calls that come without one, guarded by a mutex.
 */
#include "integrators/CMinPackSolver.hpp"

#include <cminpack.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <mutex>
#include <vector>

#include "foundation/StdCapture.hpp"
#include "model/GenericEso.hpp"

// Weak, so that the published copy does not keep a model alive after its solve.
std::weak_ptr<GenericEso> CMinPackSolver::m_staticGenEso;
utils::WrappingArray<int const> CMinPackSolver::m_staticAlgEqnIndices;
utils::WrappingArray<int const> CMinPackSolver::m_staticAlgVarIndices;
utils::WrappingArray<int const> CMinPackSolver::m_staticTripletIndices;
utils::WrappingArray<int> CMinPackSolver::m_staticRowJacIndices;
utils::WrappingArray<int> CMinPackSolver::m_staticColJacIndices;

namespace {

// Guards the published static members; the solves themselves run on their own context.
std::mutex publicationLock;

}  // namespace

// What the callback of one solve works on; hybrj hands it back through its user pointer.
struct CMinPackSolver::SolveContext {
  // Shared ownership keeps the model alive until hybrj has returned.
  std::shared_ptr<GenericEso> eso;
  utils::WrappingArray<int const> algEqnIndices;
  utils::WrappingArray<int const> algVarIndices;
  // The last three lists run in parallel: element k gives an entry's position in the model's
  // structure, its equation number and its variable number.
  utils::WrappingArray<int const> tripletIndices;
  utils::WrappingArray<int> rowJacIndices;
  utils::WrappingArray<int> colJacIndices;
  // An exception of the model inside the callback: it must not unwind through hybrj.
  std::exception_ptr pendingError;
};

namespace {

// Publishes the subsystem of a solve in the static members and withdraws it when the solve
// ends, however it ends. A solve withdraws only what it published itself.
struct PublishedSubsystem {
  // The address of the triplet buffer serves as the mark of this solve. Solves running at the same
  // time have separate buffers, so their marks differ.
  explicit PublishedSubsystem(CMinPackSolver::SolveContext const& context) : m_tripletData(context.tripletIndices.data)
  {
    std::lock_guard<std::mutex> guard(publicationLock);
    CMinPackSolver::m_staticGenEso = context.eso;
    CMinPackSolver::m_staticTripletIndices = context.tripletIndices;
    CMinPackSolver::m_staticAlgVarIndices = context.algVarIndices;
    CMinPackSolver::m_staticAlgEqnIndices = context.algEqnIndices;
    CMinPackSolver::m_staticRowJacIndices = context.rowJacIndices;
    CMinPackSolver::m_staticColJacIndices = context.colJacIndices;
  }
  ~PublishedSubsystem()
  {
    std::lock_guard<std::mutex> guard(publicationLock);
    // Another solve has published since; its data must stay.
    if (CMinPackSolver::m_staticTripletIndices.data != m_tripletData) {
      return;
    }
    CMinPackSolver::m_staticGenEso.reset();
    CMinPackSolver::m_staticTripletIndices = utils::WrappingArray<int const>();
    CMinPackSolver::m_staticAlgVarIndices = utils::WrappingArray<int const>();
    CMinPackSolver::m_staticAlgEqnIndices = utils::WrappingArray<int const>();
    CMinPackSolver::m_staticRowJacIndices = utils::WrappingArray<int>();
    CMinPackSolver::m_staticColJacIndices = utils::WrappingArray<int>();
  }
  PublishedSubsystem(PublishedSubsystem const&) = delete;
  PublishedSubsystem& operator=(PublishedSubsystem const&) = delete;

private:
  int const* m_tripletData;
};

// The power of ten that brings |value| into [1, 10); 1 for zero, infinite or NaN values and
// where that power is not representable.
double scalingFactor(double value)
{
  double magnitude = std::fabs(value);
  // Written as a negation so that NaN, for which every comparison is false, also ends here.
  if (!(magnitude > 0.0) || !std::isfinite(magnitude)) {
    return 1.0;
  }
  double factor = 1.0;
  // 0.05 takes two steps to 5 and gives the factor 100; 2500 takes three steps to 2.5 in the loop
  // below and gives about 0.001.
  while (magnitude < 1.0) {
    magnitude *= 10.0;
    factor *= 10.0;
  }
  while (magnitude >= 10.0) {
    magnitude /= 10.0;
    factor /= 10.0;
  }
  // For a value near 1e-310 the factor overflows to infinity, and 1 is used instead.
  return std::isfinite(factor) && factor > 0.0 ? factor : 1.0;
}

// Turns a model-wide equation or variable number into its place in the subsystem, or -1 when it is
// not part of it.
int positionIn(utils::Array<int const> const& list, int value)
{
  for (unsigned k = 0; k < list.size; ++k) {
    if (list.data[k] == value) {
      return static_cast<int>(k);
    }
  }
  return -1;
}

// Sizes the buffers so that data() points to real storage even when the count is zero.
std::size_t atLeastOne(long long count)
{
  return static_cast<std::size_t>(std::max(count, 1LL));
}

}  // namespace

CMinPackSolver::CMinPackSolver(double tolerance) : m_tolerance(tolerance) {}

// Looks up row and column of each requested entry in the model's structure, which is read in full
// on every call. A size mismatch or a position outside the structure returns 1 before the model's
// variables are changed.
int CMinPackSolver::solve(std::shared_ptr<GenericEso> const& eso, utils::Array<double>& x,
                          utils::Array<int> const& algEqnIndices, utils::Array<int> const& algVarIndices,
                          utils::Array<unsigned int> const& tripletIndices)
{
  const int n = static_cast<int>(x.size);
  // hybrj writes n residuals and reads n variables: the lists must match x.
  if (static_cast<int>(algEqnIndices.size) != n || static_cast<int>(algVarIndices.size) != n) {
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
    // The first test is needed because a negative nnz would become a large unsigned bound.
    if (nnz <= 0 || position >= static_cast<unsigned>(nnz)) {
      return 1;
    }
    triplets[k] = static_cast<int>(position);
    rowJac[k] = rows[position];
    colJac[k] = columns[position];
  }
  return solveSubsystem(eso, x, algEqnIndices, algVarIndices, numTriplets, triplets, rowJac, colJac);
}

// As solve(), but the caller supplies rows and columns, so the structure is not read again; a
// block-wise caller saves one full read per block. The lists are copied because solveSubsystem()
// works on int vectors that it may hand out as mutable.
int CMinPackSolver::solveWithEntries(std::shared_ptr<GenericEso> const& eso, utils::Array<double>& x,
                                     utils::Array<int> const& algEqnIndices, utils::Array<int> const& algVarIndices,
                                     utils::Array<unsigned int> const& tripletIndices,
                                     utils::Array<int> const& entryRows, utils::Array<int> const& entryColumns)
{
  const int n = static_cast<int>(x.size);
  const unsigned numTriplets = tripletIndices.size;
  if (static_cast<int>(algEqnIndices.size) != n || static_cast<int>(algVarIndices.size) != n ||
      entryRows.size != numTriplets || entryColumns.size != numTriplets) {
    return 1;
  }
  std::vector<int> triplets(atLeastOne(numTriplets));
  std::copy_n(tripletIndices.data, numTriplets, triplets.begin());
  std::vector<int> rowJac(atLeastOne(numTriplets));
  std::copy_n(entryRows.data, numTriplets, rowJac.begin());
  std::vector<int> colJac(atLeastOne(numTriplets));
  std::copy_n(entryColumns.data, numTriplets, colJac.begin());
  return solveSubsystem(eso, x, algEqnIndices, algVarIndices, numTriplets, triplets, rowJac, colJac);
}

// Returns 0 or 1. hybrj's info 0 (improper input, such as n = 0), 3 (tolerance too small for
// further progress) and negative values give 1. Stopping at the evaluation limit (2) or for slow
// progress (4 and 5) gives 0 like convergence (1), so a caller that needs a bound on the residual
// measures it afterwards, as BlockDaeInitialization does.
int CMinPackSolver::solveSubsystem(std::shared_ptr<GenericEso> const& eso, utils::Array<double>& x,
                                   utils::Array<int> const& algEqnIndices, utils::Array<int> const& algVarIndices,
                                   unsigned numTriplets, std::vector<int>& triplets, std::vector<int>& rowJac,
                                   std::vector<int>& colJac)
{
  const int n = static_cast<int>(x.size);
  const int nEq = static_cast<int>(algEqnIndices.size);
  SolveContext context{eso,
                       utils::WrappingArray<int const>(algEqnIndices),
                       utils::WrappingArray<int const>(algVarIndices),
                       utils::WrappingArray<int const>(numTriplets, triplets.data()),
                       utils::WrappingArray<int>(numTriplets, rowJac.data()),
                       utils::WrappingArray<int>(numTriplets, colJac.data()),
                       nullptr};
  // Declared after the context and therefore destroyed before it, also when an exception leaves
  // this function.
  PublishedSubsystem published(context);

  // The leading dimension of the subsystem's own Jacobian: hybrj only indexes with it, so the
  // iterates are those of any larger one.
  const int ldfjac = std::max(nEq, 1);
  // Length of the packed upper triangle of the QR factor: 6 for three equations.
  const long long lr = static_cast<long long>(nEq) * (nEq + 1) / 2;
  std::vector<double> fvec(atLeastOne(nEq), 0.0);
  std::vector<double> fjac(atLeastOne(static_cast<long long>(nEq) * ldfjac), 0.0);
  std::vector<double> diag(atLeastOne(nEq), 1.0);
  std::vector<double> r(atLeastOne(lr), 0.0);
  std::vector<double> qtf(atLeastOne(nEq), 0.0);
  std::vector<double> wa1(atLeastOne(nEq), 0.0);
  std::vector<double> wa2(atLeastOne(nEq), 0.0);
  std::vector<double> wa3(atLeastOne(nEq), 0.0);
  std::vector<double> wa4(atLeastOne(nEq), 0.0);
  // The scale factors bring variables of very different size to a common magnitude. A single
  // unknown has nothing to be balanced against and keeps 1.
  if (nEq > 1) {
    for (int i = 0; i < nEq; ++i) {
      diag[static_cast<std::size_t>(i)] = scalingFactor(x.data[i]);
    }
  }

  int nfev = 0;
  int njev = 0;
  // Mode 2 makes hybrj use diag as given instead of choosing its own scaling. The limit of
  // residual evaluations grows with the size, 400 for n = 3; 100.0 bounds the first step, and the
  // 0 after it turns off the extra callback calls for printing.
  const int info = hybrj(FuncJac, &context, n, x.data, fvec.data(), fjac.data(), ldfjac, m_tolerance,
                         100 * (n + 1), diag.data(), 2, 100.0, 0, &nfev, &njev, r.data(), static_cast<int>(lr),
                         qtf.data(), wa1.data(), wa2.data(), wa3.data(), wa4.data());
  // Rethrown once hybrj has returned, and before the model is given an estimate from the aborted
  // run.
  if (context.pendingError) {
    std::rethrow_exception(context.pendingError);
  }
  // hybrj's last evaluation may have been a rejected trial point: the model gets the estimate.
  if (n > 0) {
    eso->setVariableValues(n, x.data, algVarIndices.data);
  }
  // info < 0: the callback stopped hybrj after a failed evaluation.
  return (info <= 0 || info == 3) ? 1 : 0;
}

// hybrj's callback; a negative return value makes hybrj stop.
int CMinPackSolver::FuncJac(void* p, int n, double const* x, double* fvec, double* fjac, int ldfjac, int iflag)
{
  if (p != nullptr) {
    SolveContext& context = *static_cast<SolveContext*>(p);
    try {
      return evaluate(context, n, x, fvec, fjac, ldfjac, iflag);
    } catch (...) {
      // hybrj is C code, so the exception is parked in the context and solveSubsystem() throws it
      // again.
      context.pendingError = std::current_exception();
      return -1;
    }
  }
  // A call without a context works on the published subsystem; exceptions of the model reach
  // the caller.
  SolveContext published;
  {
    // The lock covers the copying alone; the model is evaluated without it, so that a long
    // evaluation does not hold up other solves.
    std::lock_guard<std::mutex> guard(publicationLock);
    // Gives null when nothing is published or the model is gone, and evaluate() then returns -1.
    published.eso = m_staticGenEso.lock();
    published.algEqnIndices = m_staticAlgEqnIndices;
    published.algVarIndices = m_staticAlgVarIndices;
    published.tripletIndices = m_staticTripletIndices;
    published.rowJacIndices = m_staticRowJacIndices;
    published.colJacIndices = m_staticColJacIndices;
  }
  return evaluate(published, n, x, fvec, fjac, ldfjac, iflag);
}

// Sets the subsystem's variables to x, then fills fvec for iflag 1 or fjac for iflag 2; the other
// array is left alone, as hybrj requires. Returns 1 to go on and -1 to stop.
int CMinPackSolver::evaluate(SolveContext const& context, int n, double const* x, double* fvec, double* fjac,
                             int ldfjac, int iflag)
{
  GenericEso* eso = context.eso.get();
  if (eso == nullptr) {
    return -1;
  }
  // The model stays at the time of the point being initialized (an FMU evaluates at it).
  eso->setVariableValues(static_cast<int>(context.algVarIndices.size), x, context.algVarIndices.data);
  if (iflag == 1) {
    if (eso->getResiduals(static_cast<int>(context.algEqnIndices.size), fvec, context.algEqnIndices.data) != 0) {
      writeToStandardOutput(" *** Evaluation of residuals for CMinPack failed\n");
      return -1;
    }
  } else if (iflag == 2) {
    const unsigned numEntries = context.tripletIndices.size;
    std::vector<double> values(atLeastOne(numEntries), 0.0);
    if (eso->getJacobianValues(static_cast<int>(numEntries), values.data(), context.tripletIndices.data) != 0) {
      writeToStandardOutput(" *** Evaluation of Jacobian for CMinPack failed.\n");
      return -1;
    }
    for (int j = 0; j < n; ++j) {
      // The model delivers structural entries only, so the remaining places must be zeroed first
      // or they would keep values of an earlier call.
      std::fill_n(fjac + static_cast<std::ptrdiff_t>(j) * ldfjac, n, 0.0);
    }
    for (unsigned k = 0; k < numEntries; ++k) {
      // Entries are placed by their equation and variable numbers, so their order in the lists
      // does not matter; those outside the subsystem are skipped.
      const int i = positionIn(context.algEqnIndices, context.rowJacIndices.data[k]);
      const int j = positionIn(context.algVarIndices, context.colJacIndices.data[k]);
      if (i >= 0 && i < n && j >= 0 && j < n) {
        // Column-major storage: row 1, column 2 with ldfjac = 3 is element 7.
        fjac[static_cast<std::ptrdiff_t>(j) * ldfjac + i] = values[k];
      }
    }
  }
  return 1;
}
