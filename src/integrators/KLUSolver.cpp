#include "integrators/KLUSolver.hpp"

#include <klu.h>

#include "foundation/CSparse.hpp"
#include "foundation/CsTripletMatrix.hpp"

int KLUSolver::solve(std::shared_ptr<CsTripletMatrix> const& matrix,
                     utils::Array<double>& rhs) const
{
  std::shared_ptr<CsCscMatrix> csc = matrix->compress();
  cs_sparse* a = csc->get_matrix_ptr();
  const int n = a->m;
  // A matrix of another order than the right-hand side would make KLU read or write past rhs.
  if (a->n != n || static_cast<unsigned>(n) != rhs.size) {
    return 1;
  }
  if (n == 0) {
    return 0;
  }
  // KLU refuses a column that lists a row twice: entries given twice are summed.
  if (!cs_dupl(a)) {
    return 1;
  }
  klu_common common;
  klu_defaults(&common);
  klu_symbolic* symbolic = klu_analyze(n, a->p, a->i, &common);
  klu_numeric* numeric = nullptr;
  int ok = 0;
  if (symbolic != nullptr) {
    numeric = klu_factor(a->p, a->i, a->x, symbolic, &common);
    if (numeric != nullptr) {
      ok = klu_solve(symbolic, numeric, n, 1, rhs.data, &common);
    }
  }
  if (numeric != nullptr) {
    klu_free_numeric(&numeric, &common);
  }
  if (symbolic != nullptr) {
    klu_free_symbolic(&symbolic, &common);
  }
  return ok == 1 ? 0 : 1;
}
