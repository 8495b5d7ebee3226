// A condition switch of an FMU model object that fails at any allocation leaves the object as it
// was, and the evaluations an integration repeats allocate nothing. This suite replaces the global
// allocation functions, so it is an executable of its own: it counts the allocations, and an armed
// countdown makes the n-th allocation from then on throw std::bad_alloc.
#include "model/FMIGenericEso.hpp"

#include "model/FMUTestSupport.hpp"

#include <gtest/gtest.h>

#include "support/ReplacedAllocation.hpp"

#include <cstdlib>
#include <new>
#include <vector>

// ColPack leaks the rows of its seed matrix when an allocation fails while it builds them; that is
// the library's, not the model object's, and only the leak checker of the sanitizer build sees it.
extern "C" const char* __lsan_default_suppressions()
{
  return "leak:ColPack::BipartiteGraphPartialColoring::GetRightSeedMatrix_unmanaged\n";
}

namespace {

struct Snapshot {
  std::vector<int> rows, cols, diffRows, diffCols, diffVars, algVars, diffEqs, algEqs, conditions;
  std::vector<double> jacobian;
  bool cached = false;

  bool operator==(const Snapshot&) const = default;
};

std::vector<int> indices(GenericEso& eso, int n, void (GenericEso::*get)(int, int*))
{
  std::vector<int> v(static_cast<std::size_t>(n));
  (eso.*get)(n, v.data());
  return v;
}

Snapshot snapshot(FMIGenericEso& eso)
{
  Snapshot s;
  const int nnz = eso.getNumNonZeroes();
  s.rows.resize(static_cast<std::size_t>(nnz));
  s.cols.resize(static_cast<std::size_t>(nnz));
  eso.getJacobianStruct(nnz, s.rows.data(), s.cols.data());
  const int nd = eso.getNumDifferentialNonZeroes();
  s.diffRows.resize(static_cast<std::size_t>(nd));
  s.diffCols.resize(static_cast<std::size_t>(nd));
  eso.getDiffJacobianStruct(nd, s.diffRows.data(), s.diffCols.data());
  s.diffVars = indices(eso, eso.getNumDifferentialVariables(), &GenericEso::getDifferentialIndex);
  s.algVars = indices(eso, eso.getNumAlgebraicVariables(), &GenericEso::getAlgebraicIndex);
  s.diffEqs = indices(eso, eso.getNumDiffEquations(), &GenericEso::getDiffEquationIndex);
  s.algEqs = indices(eso, eso.getNumAlgEquations(), &GenericEso::getAlgEquationIndex);
  s.conditions.resize(static_cast<std::size_t>(eso.getNumConditions()));
  eso.getCurrentConditions(eso.getNumConditions(), s.conditions.data());
  s.cached = eso.jacobianCacheMatchesCurrentPoint();
  s.jacobian.resize(static_cast<std::size_t>(nnz));
  EXPECT_EQ(eso.getJacobianValues(nnz, s.jacobian.data()), 0);
  return s;
}

} // namespace

TEST(FMIGenericEsoSwitchFailure, EveryAllocationFailureLeavesTheObjectAsItWas)
{
  FMIGenericEso eso(fmutest::unpacked("tank_dir"), 1e-6);
  ASSERT_EQ(eso.getNumConditions(), 2);
  const double point[4] = {0.7, -1.3, 4.0, 2.5};
  eso.setAllVariableValues(4, point);
  std::vector<double> values(static_cast<std::size_t>(eso.getNumNonZeroes()));
  ASSERT_EQ(eso.getJacobianValues(eso.getNumNonZeroes(), values.data()), 0); // fills the cache
  const Snapshot before = snapshot(eso);
  ASSERT_TRUE(before.cached);
  const int switched[2] = {1, 0};
  int failures = 0;
  for (long n = 0;; ++n) {
    alloctest::allocationsUntilFailure = n;
    try {
      eso.setConditions(2, switched);
      alloctest::allocationsUntilFailure = -1;
      break;
    } catch (const std::bad_alloc&) {
      alloctest::allocationsUntilFailure = -1;
      ++failures;
    }
    EXPECT_TRUE(eso.jacobianCacheMatchesCurrentPoint()) << "allocation " << n;
    EXPECT_TRUE(snapshot(eso) == before) << "allocation " << n;
    ASSERT_LT(n, 100000);
  }
  EXPECT_GT(failures, 10);
  // The switch that went through: new conditions, a structure rebuilt, the cache invalidated.
  std::vector<int> conditions(2);
  eso.getCurrentConditions(2, conditions.data());
  EXPECT_EQ(conditions, (std::vector<int>{1, 0}));
  EXPECT_FALSE(eso.jacobianCacheMatchesCurrentPoint());
  Snapshot after = snapshot(eso);
  after.conditions = before.conditions;
  after.cached = before.cached;
  EXPECT_TRUE(after == before); // an FMU's structure does not depend on its conditions
}

TEST(FMIGenericEsoEvaluations, ResidualsJacobiansAndConsistentValuesAllocateNothing)
{
  FMIGenericEso eso(fmutest::unpacked("tank_dir"), 1e-6);
  const int nnz = eso.getNumNonZeroes();
  std::vector<int> rows(static_cast<std::size_t>(nnz)), cols(static_cast<std::size_t>(nnz));
  eso.getJacobianStruct(nnz, rows.data(), cols.data());
  // The entries of the state columns, as the stage metadata asks for them.
  std::vector<int> stateEntries;
  for (int k = 0; k < nnz; ++k) {
    if (cols[static_cast<std::size_t>(k)] < eso.getNumStates()) stateEntries.push_back(k);
  }
  std::vector<double> residuals(3), all(static_cast<std::size_t>(nnz)), selected(stateEntries.size());
  auto evaluate = [&](double shift) {
    const double point[4] = {0.7 + shift, -1.3, 4.0, 2.5 - shift};
    eso.setAllVariableValues(4, point);
    eso.setIndependentVariable(shift);
    EXPECT_EQ(eso.getAllResiduals(3, residuals.data()), 0);
    EXPECT_EQ(eso.getJacobianValues(static_cast<int>(selected.size()), selected.data(), stateEntries.data()), 0);
    EXPECT_EQ(eso.solveAlgebraicEquations(), 0);
    EXPECT_EQ(eso.solveDifferentialEquations(), 0);
    EXPECT_EQ(eso.getDifferentialResiduals(2, residuals.data()), 0);
    EXPECT_EQ(eso.getJacobianValues(nnz, all.data()), 0);
  };
  evaluate(0.0);
  const long before = alloctest::allocations;
  evaluate(0.1);
  evaluate(0.2);
  EXPECT_EQ(alloctest::allocations - before, 0);
  // The values are those of the point: the state derivatives solved for make the residuals zero.
  EXPECT_EQ(residuals[0], 0.0);
  EXPECT_EQ(residuals[1], 0.0);
  for (std::size_t k = 0; k < stateEntries.size(); ++k) {
    EXPECT_EQ(selected[k], all[static_cast<std::size_t>(stateEntries[k])]);
  }
}
