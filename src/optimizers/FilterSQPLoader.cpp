/*
 * Binds a Fortran solver routine from a library opened at run time and forwards calls to it. Both
 * constructors end in loadFunctions, so the entry point is bound before filterSQP can be called.
 */
#include "optimizers/FilterSQPLoader.hpp"

FilterSQPLoader::FilterSQPLoader() : utils::Loader("filter_sqp", "filterSQP") { loadFunctions(); }

// Looks the entry point up again rather than copying the pointer, which belongs to the other
// object's library handle.
FilterSQPLoader::FilterSQPLoader(const FilterSQPLoader& other) : utils::Loader(other) { loadFunctions(); }

FilterSQPLoader::~FilterSQPLoader() = default;

void FilterSQPLoader::loadFunctions()
{
  // Cleared first, so that a failed lookup leaves no pointer from an earlier call.
  m_filterSqp = nullptr;
  loadFcn(m_filterSqp, "filtersqp_");
}

void FilterSQPLoader::filterSQP(int n, int m, int kmax, int maxa, int maxf, int mlp, int mxwk, int mxiwk, int iprint,
                                int nout, int& ifail, double rho, utils::Array<double>& x, utils::Array<double>& c,
                                double f, double fmin, utils::Array<double>& blo, utils::Array<double>& bup,
                                utils::Array<double>& s, utils::Array<double>& a, utils::Array<int>& la,
                                utils::Array<double>& ws, utils::Array<int>& lws, utils::Array<double>& lam,
                                utils::Array<char>& cstype, int cstypeLength, utils::Array<double>& user,
                                utils::Array<int>& iuser, int max_iter, utils::Array<int>& istat,
                                utils::Array<double>& rstat, FilterObjectiveRoutine objective,
                                FilterConstraintRoutine constraints, FilterGradientRoutine gradient,
                                FilterHessianRoutine hessian, FilterHessianVectorRoutine hessianVector)
{
  // Fortran takes its arguments by address. The scalars are local copies, so results reach the
  // caller only through ifail and the arrays. A negative cstypeLength is passed as 0.
  m_filterSqp(&n, &m, &kmax, &maxa, &maxf, &mlp, &mxwk, &mxiwk, &iprint, &nout, &ifail, &rho, x.data, c.data, &f,
              &fmin, blo.data, bup.data, s.data, a.data, la.data, ws.data, lws.data, lam.data, cstype.data, user.data,
              iuser.data, &max_iter, istat.data, rstat.data, objective, constraints, gradient, hessian, hessianVector,
              static_cast<FortranCharLength>(cstypeLength < 0 ? 0 : cstypeLength));
}
