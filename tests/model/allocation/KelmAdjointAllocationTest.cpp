// After their first call, the model kit's adjoint and tangent-over-adjoint functions allocate
// nothing, and neither does the Jacobian evaluation of a compiled model with dense rows (tangents
// for the colouring, one adjoint per dense row), for all entries or selected ones. The counting
// allocators replace operator new and the C allocation functions, so this suite is an executable
// of its own.
#include "support/ReplacedAllocation.hpp"
#ifndef __SANITIZE_ADDRESS__
#include "support/ReplacedMalloc.hpp"
#endif

#include <gtest/gtest.h>

#include <vector>

#include "fixtures/models/KelmFixtures.hpp"
#include "model/KelmGenericEso.hpp"
#include "model/KelmLoader.hpp"

namespace {

long allocationsSoFar()
{
#ifdef __SANITIZE_ADDRESS__
  return alloctest::allocations;
#else
  return alloctest::allocations + alloctest::mallocs;
#endif
}

}  // namespace

TEST(KelmAdjointAllocationTest, AdjointsAllocateNothingAfterTheFirstCall)
{
  KelmLoader loader(kelm_fixtures::modelPath("kelmeso_dense_rows"));
  int nx = loader.Get_num_vars();
  int np = loader.Get_num_pars();
  int nc = loader.Get_num_cond();
  const int neq = loader.Get_num_eqns();
  std::vector<double> x(nx, 0.3), der(nx, 0.1), p(np, 0.8), res(neq), t2res(neq), w(neq, 0.5), t2w(neq, -0.25);
  std::vector<double> t2x(nx, 1.0), t2der(nx, 0.5), t2p(np, -1.0);
  std::vector<double> a1x(nx), a1der(nx), a1p(np), t2a1x(nx), t2a1der(nx), t2a1p(np);
  int work = 0, locks = 0, conditions = 0;
  auto adjoint = [&] {
    loader.A1_res(1, res.data(), w.data(), der.data(), a1der.data(), x.data(), a1x.data(), p.data(), a1p.data(),
                  &work, &locks, &conditions, nx, np, nc);
  };
  auto secondOrder = [&] {
    loader.T2_a1_res(1, res.data(), t2res.data(), w.data(), t2w.data(), der.data(), t2der.data(), a1der.data(),
                     t2a1der.data(), x.data(), t2x.data(), a1x.data(), t2a1x.data(), p.data(), t2p.data(),
                     a1p.data(), t2a1p.data(), &work, &locks, &conditions, nx, np, nc);
  };
  adjoint();
  secondOrder();
  const long before = allocationsSoFar();
  for (int k = 0; k < 5; ++k) {
    adjoint();
    secondOrder();
  }
  EXPECT_EQ(allocationsSoFar() - before, 0);
}

TEST(KelmAdjointAllocationTest, JacobianWithDenseRowsAllocatesNothingAfterTheFirstCall)
{
  KelmGenericEso eso(kelm_fixtures::modelPath("kelmeso_dense_rows"));
  const int nnz = eso.getNumNonZeroes();
  std::vector<double> values(nnz);
  std::vector<int> rows(nnz), cols(nnz);
  eso.getJacobianStruct(nnz, rows.data(), cols.data());
  // One entry of a chain row and one of each dense row.
  std::vector<int> entries;
  for (int e = 0; e < nnz && entries.size() < 4; ++e) {
    if ((rows[e] == 40 || rows[e] == 41 || rows[e] == 5) && (entries.empty() || rows[entries.back()] != rows[e])) {
      entries.push_back(e);
    }
  }
  ASSERT_EQ(entries.size(), 3u);
  std::vector<double> selected(entries.size());
  ASSERT_EQ(eso.getJacobianValues(nnz, values.data()), 0);
  ASSERT_EQ(eso.getJacobianValues(static_cast<int>(entries.size()), selected.data(), entries.data()), 0);
  const long before = allocationsSoFar();
  for (int k = 0; k < 5; ++k) {
    ASSERT_EQ(eso.getJacobianValues(nnz, values.data()), 0);
    ASSERT_EQ(eso.getJacobianValues(static_cast<int>(entries.size()), selected.data(), entries.data()), 0);
  }
  EXPECT_EQ(allocationsSoFar() - before, 0);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    EXPECT_EQ(selected[k], values[entries[k]]);
  }
}
