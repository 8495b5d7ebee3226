/*
 * Solves the algebraic equations of a model block by block for consistent starting values. The
 * Jacobian structure is read once and each entry is given its position as its value, so that after
 * slicing and permuting a block can still name its entries in the model. The blocks then go to the
 * nonlinear solver from last to first, and the model itself carries the results from one block to
 * the next. The status returned combines solver failures with the residual left over all algebraic
 * equations.
 */
#include "integrators/BlockDaeInitialization.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>

#include "foundation/CSparse.hpp"
#include "foundation/CsCscMatrix.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "model/GenericEso.hpp"

namespace {

// Lets unique_ptr free the decomposition on every way out, including the exceptions thrown while
// blocks are solved.
struct DecompositionRelease {
  void operator()(cs_did* decomposition) const { cs_dfree(decomposition); }
};

// A negative number becomes an empty array; a plain cast would turn -1 into 4294967295 elements.
unsigned count(int n)
{
  return n > 0 ? static_cast<unsigned>(n) : 0u;
}

// The entries of the block of places [start, end) as (row place, column place, position in the
// model's structure), row by row: from the block's own columns of the algebraic part A, whose
// values are the positions. rowRank gives the place of each row of A, q the column of A at each
// place.
void blockEntries(cs_sparse const* A, std::vector<int> const& rowRank, int const* q, int start, int end,
                  std::vector<std::array<int, 3>>& entries)
{
  entries.clear();
  for (int k = start; k < end; ++k) {
    // Walks the compressed column of the variable at place k. Entries whose row lies outside
    // [start, end) couple this variable to another block's equations and are dropped.
    for (int e = A->p[q[k]]; e < A->p[q[k] + 1]; ++e) {
      const int place = rowRank[static_cast<std::size_t>(A->i[e])];
      if (place >= start && place < end) {
        entries.push_back({place, k, static_cast<int>(A->x[e])});
      }
    }
  }
  // Arrays compare element by element, so this orders by row place, then column place.
  std::sort(entries.begin(), entries.end());
}

[[noreturn]] void throwEmptyBlock(int block, int start, int end, int nAlgEqns, int nAlgVars)
{
  std::ostringstream text;
  text << "BlockDaeInitialization: empty Jacobian block detected during algebraic initialization. "
       << "This usually means the FMU exposes an algebraic variable/output without structural "
       << "dependency on the selected algebraic equations. "
       << "block=" << block << ", blockSize=" << end - start << ", indStart=" << start << ", indEnd=" << end
       << ", numAlgEqns=" << nAlgEqns << ", numAlgVars=" << nAlgVars;
  throw std::runtime_error(text.str());
}

}  // namespace

BlockDaeInitialization::BlockDaeInitialization(std::shared_ptr<LinearSolver> const& linSolver,
                                               std::shared_ptr<NonLinearSolver> const& nonLinSolver,
                                               double maximumErrorTolerance)
    : FullDaeInitialization(linSolver, nonLinSolver, maximumErrorTolerance)
{
}

std::vector<int> BlockDaeInitialization::getTripletIndices(std::shared_ptr<CsCscMatrix> const& jacobian,
                                                           utils::Array<int> const& rows,
                                                           utils::Array<int> const& columns) const
{
  std::vector<int> positions;
  for (unsigned i = 0; i < rows.size; ++i) {
    for (unsigned j = 0; j < columns.size; ++j) {
      double value = 0.0;
      // The return value, not the number, tells whether the entry exists: position 0 is a valid
      // entry, the first of the structure.
      if (jacobian->getValue(rows.data[i], columns.data[j], value)) {
        positions.push_back(static_cast<int>(value));
      }
    }
  }
  return positions;
}

std::pair<int, double>
BlockDaeInitialization::initializeAlgebraicVariables(std::shared_ptr<GenericEso> const& eso) const
{
  const int nVars = eso->getNumVariables();
  const int nEqns = eso->getNumEquations();
  const int nAlgVars = eso->getNumAlgebraicVariables();
  utils::Array<int> algVarIndices(count(nAlgVars), 0);
  eso->getAlgebraicIndex(nAlgVars, algVarIndices.data);
  const int nAlgEqns = eso->getNumAlgEquations();
  utils::Array<int> algEqnIndices(count(nAlgEqns), 0);
  eso->getAlgEquationIndex(nAlgEqns, algEqnIndices.data);

  // The block order below reads row and column permutations over one common length, so the
  // subsystem must be square.
  if (nAlgVars != nAlgEqns) {
    std::ostringstream text;
    text << "BlockDaeInitialization: mismatch between algebraic variables and algebraic equations. "
         << "numAlgVars=" << nAlgVars << ", numAlgEqns=" << nAlgEqns
         << ". The FMU does not appear to provide a square algebraic subsystem.";
    throw std::runtime_error(text.str());
  }

  int failures = 0;
  if (nAlgEqns > 0) {
    // The structure is read once; the algebraic part keeps each entry's position in it as its
    // value, so every block finds its entries among its own columns.
    const int n = eso->getNumNonZeroes();
    utils::Array<int> rows(count(n), 0);
    utils::Array<int> cols(count(n), 0);
    utils::Array<double> positions(count(n), 0.0);
    eso->getJacobianStruct(n, rows.data, cols.data);
    for (int k = 0; k < n; ++k) {
      // A double holds any 32-bit int exactly, so the position survives the way through the matrix
      // and the cast back.
      positions.data[k] = static_cast<double>(k);
    }
    CsTripletMatrix numbered(nEqns, nVars, n, rows.data, cols.data, positions.data);
    const std::shared_ptr<CsCscMatrix> algebraic =
        numbered.get_matrix_slices(nAlgEqns, algEqnIndices.data, nAlgVars, algVarIndices.data)->compress();
    std::unique_ptr<cs_did, DecompositionRelease> decomposition(
        algebraic->get_dulmange_mendelsohn_permutation(0));
    // A null decomposition is treated as lack of memory.
    if (!decomposition) {
      throw std::bad_alloc();
    }
    // These pointers belong to decomposition and are valid as long as it lives. Block i covers the
    // places s[i] up to, but not including, s[i + 1].
    const int* p = decomposition->p;
    const int* q = decomposition->q;
    const int* s = decomposition->s;
    const int nb = decomposition->nb;

    // Starting values are read once, before any solve. That suffices because q puts each variable
    // at one place, so no earlier block has solved for a later block's unknowns.
    utils::Array<double> values(count(nAlgVars), 0.0);
    eso->getAlgebraicVariableValues(nAlgVars, values.data);
    utils::Array<int> equations(count(nAlgEqns), 0);
    utils::Array<int> variables(count(nAlgVars), 0);
    // rowRank[r]: the place of algebraic equation r in the block order.
    std::vector<int> rowRank(count(nAlgEqns), 0);
    for (int k = 0; k < nAlgEqns; ++k) {
      equations.data[k] = algEqnIndices.data[p[k]];
      variables.data[k] = algVarIndices.data[q[k]];
      // The inverse of p: for p = {2, 0, 1}, rowRank becomes {1, 2, 0}, meaning equation 0 stands
      // at place 1.
      rowRank[static_cast<std::size_t>(p[k])] = k;
    }
    // Checked before the loop, so a missing solver leaves the model's variables untouched.
    if (nb > 0 && !m_nonLinSolver) {
      throw std::invalid_argument("BlockDaeInitialization: no nonlinear solver");
    }

    cs_sparse const* A = algebraic->get_matrix_ptr();
    std::vector<std::array<int, 3>> entries;
    // The permuted matrix is block upper triangular: the equations of block i involve its own
    // variables and those of later blocks, which this direction has already settled.
    for (int i = nb - 1; i >= 0; --i) {
      const int start = s[i];
      const int end = s[i + 1];
      const int size = end - start;
      utils::Array<double> x(count(size), 0.0);
      for (int k = 0; k < size; ++k) {
        x.data[k] = values.data[q[start + k]];
      }
      utils::WrappingArray<int> blockEquations(count(size), equations.data + start);
      utils::WrappingArray<int> blockVariables(count(size), variables.data + start);
      blockEntries(A, rowRank, q, start, end, entries);
      // Without a single entry the solver would have no derivative to work with, so the run ends
      // here with the block's numbers.
      if (entries.empty()) {
        throwEmptyBlock(i, start, end, nAlgEqns, nAlgVars);
      }
      const unsigned numEntries = static_cast<unsigned>(entries.size());
      utils::Array<unsigned int> triplets(numEntries);
      utils::Array<int> entryRows(numEntries);
      utils::Array<int> entryColumns(numEntries);
      for (unsigned k = 0; k < numEntries; ++k) {
        // Place numbers served for sorting only. The solver is given the model's own equation and
        // variable numbers, looked up again by position, because it matches them against
        // blockEquations and blockVariables.
        const int position = entries[k][2];
        triplets.data[k] = static_cast<unsigned int>(position);
        entryRows.data[k] = rows.data[position];
        entryColumns.data[k] = cols.data[position];
      }
      // x is not copied back here: the solver has to leave its solution in the model, as
      // CMinPackSolver does with setVariableValues(), or the next block would be solved against
      // old values.
      if (m_nonLinSolver->solveWithEntries(eso, x, blockEquations, blockVariables, triplets, entryRows,
                                           entryColumns) != 0) {
        // A failed block does not end the loop; the remaining blocks are still tried and the
        // failure shows in the status.
        ++failures;
      }
    }
  }

  // Evaluated over all algebraic equations after the last block, so err describes the state the
  // model is left in, even when a block failed. The number of failures is reduced to 0 or 1 for
  // statusOf().
  utils::Array<double> residuals(count(nAlgEqns), 0.0);
  const double err = residualError(eso->getAlgebraicResiduals(nAlgEqns, residuals.data), residuals);
  return {statusOf(failures > 0 ? 1 : 0, err, m_maxErrorTolerance), err};
}
