#pragma once

#include "foundation/Array.hpp"
#include "foundation/Loader.hpp"
#include "optimizers/FortranInterface.hpp"

// FilterSQP's user routines.
using FilterObjectiveRoutine = void (*)(double* x, int* n, double* f, double* user, int* iuser, int* errflag);
using FilterConstraintRoutine = void (*)(double* x, int* n, int* m, double* c, double* a, int* la, double* user,
                                         int* iuser, int* errflag);
using FilterGradientRoutine = void (*)(int* n, int* m, int* mxa, double* x, double* a, int* la, int* maxa,
                                       double* user, int* iuser, int* errflag);
using FilterHessianRoutine = void (*)(double* x, int* n, int* m, int* phase, double* lam, double* ws, int* lws,
                                      double* user, int* iuser, int* l_hess, int* li_hess, int* errflag);
using FilterHessianVectorRoutine = void (*)(int* n, double* d, double* ws, int* lws, double* v);

// The FilterSQP library ("filterSQP", or the solver library path "filter_sqp" of the run), opened
// at run time, with its entry point filtersqp_.
class FilterSQPLoader : public utils::Loader
{
public:
  // Opens the library and binds filtersqp_; utils::DllLoaderException when either fails.
  FilterSQPLoader();
  // Opens the same library again and binds its own entry point.
  FilterSQPLoader(const FilterSQPLoader& other);
  ~FilterSQPLoader() override;

  void loadFunctions();

  // One call of filtersqp_: values by the address of copies (ifail by the caller's own variable),
  // arrays by their data, and the length of cstype as the hidden length of the one character
  // argument.
  void filterSQP(int n, int m, int kmax, int maxa, int maxf, int mlp, int mxwk, int mxiwk, int iprint, int nout,
                 int& ifail, double rho, utils::Array<double>& x, utils::Array<double>& c, double f, double fmin,
                 utils::Array<double>& blo, utils::Array<double>& bup, utils::Array<double>& s,
                 utils::Array<double>& a, utils::Array<int>& la, utils::Array<double>& ws, utils::Array<int>& lws,
                 utils::Array<double>& lam, utils::Array<char>& cstype, int cstypeLength, utils::Array<double>& user,
                 utils::Array<int>& iuser, int max_iter, utils::Array<int>& istat, utils::Array<double>& rstat,
                 FilterObjectiveRoutine objective, FilterConstraintRoutine constraints, FilterGradientRoutine gradient,
                 FilterHessianRoutine hessian, FilterHessianVectorRoutine hessianVector);

private:
  using FilterSqp = void (*)(int*, int*, int*, int*, int*, int*, int*, int*, int*, int*, int*, double*, double*,
                             double*, double*, double*, double*, double*, double*, double*, int*, double*, int*,
                             double*, char*, double*, int*, int*, int*, double*, FilterObjectiveRoutine,
                             FilterConstraintRoutine, FilterGradientRoutine, FilterHessianRoutine,
                             FilterHessianVectorRoutine, FortranCharLength);
  FilterSqp m_filterSqp = nullptr;
};
