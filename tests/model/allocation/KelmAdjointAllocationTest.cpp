// After their first call, the model kit's adjoint and tangent-over-adjoint functions allocate
// nothing. The counting allocators replace operator new and the C allocation functions, so this
// suite is an executable of its own.
#include "support/ReplacedAllocation.hpp"
#ifndef __SANITIZE_ADDRESS__
#include "support/ReplacedMalloc.hpp"
#endif

#include <gtest/gtest.h>

#include <vector>

#include "fixtures/models/KelmFixtures.hpp"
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
