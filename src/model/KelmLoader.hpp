#pragma once

#include "foundation/Loader.hpp"

#include <string>
#include <utility>
#include <vector>

class jsp;

// Binds the 16 functions of a compiled model library, opened by model name, and forwards to them.
// The library stays loaded as long as the loader lives.
class KelmLoader : public utils::Loader
{
public:
  using GetNumFcn = void (*)(int&);
  using GetNamesFcn = void (*)(std::vector<std::string>*);
  using InitFcn = void (*)(double*, double*, int&, int&, int&);
  using ResFcn = void (*)(double*, double*, double*, double*, int*, int*, int*, int&, int&, int&);
  using ResCondFcn = void (*)(double*, double*, double*, double*, int&, int&, int&);
  using EvalCondFcn = void (*)(int*, double*, double*, double*, int&, int&, int&);
  using ResBlockFcn = void (*)(double*, double*, double*, double*, int*, int*, int*, int&, int&,
                               int&, int&, int*);
  using T1ResBlockFcn = void (*)(double*, double*, double*, double*, double*, double*, double*,
                                 double*, int*, int*, int*, int&, int&, int&, int&, int*);
  using A1ResFcn = void (*)(int, double*, double*, double*, double*, double*, double*, double*,
                            double*, int*, int*, int*, int&, int&, int&);
  using T1ResFcn = void (*)(double*, double*, double*, double*, double*, double*, double*, double*,
                            int*, int*, int*, int&, int&, int&);
  using T2A1ResFcn = void (*)(int, double*, double*, double*, double*, double*, double*, double*,
                              double*, double*, double*, double*, double*, double*, double*,
                              double*, double*, int*, int*, int*, int&, int&, int&);
  using JspResFcn = void (*)(jsp*, jsp*, jsp*, jsp*, int*, int*, int*, int&, int&, int&);

  explicit KelmLoader(const std::string& modelName);
  // Binds the functions of the library the other loader opened (the same loaded library); the
  // model time is not taken over.
  KelmLoader(const KelmLoader& other);
  KelmLoader& operator=(const KelmLoader&) = delete;

  // A function of the library that throws leaves as an ESOException naming the library and the
  // call, with the text of what it threw; from now on also with the model time that `time` points
  // to (the owner's, which must outlive the loader). None is named before.
  void nameModelTimeIn(const double* time);

  int Get_num_eqns();
  int Get_num_vars();
  int Get_num_pars();
  int Get_num_cond();
  void GetVarNames(std::vector<std::string>* names);
  void GetParNames(std::vector<std::string>* names);
  void Init(double* x, double* p, int& n_x, int& n_p, int& n_c);
  void Res(double* res, double* der_x, double* x, double* p, int* work, int* locks,
           int* conditions, int& n_x, int& n_p, int& n_c);
  void Res_cond(double* values, double* der_x, double* x, double* p, int& n_x, int& n_p,
                int& n_c);
  void Eval_cond(int* conditions, double* der_x, double* x, double* p, int& n_x, int& n_p,
                 int& n_c);
  void Res_block(double* res, double* der_x, double* x, double* p, int* work, int* locks,
                 int* conditions, int& n_x, int& n_p, int& n_c, int& n_blk, int* equations);
  void T1_res_block(double* res, double* t1_res, double* der_x, double* t1_der_x, double* x,
                    double* t1_x, double* p, double* t1_p, int* work, int* locks, int* conditions,
                    int& n_x, int& n_p, int& n_c, int& n_blk, int* equations);
  void A1_res(int mode, double* res, double* a1_res, double* der_x, double* a1_der_x, double* x,
              double* a1_x, double* p, double* a1_p, int* work, int* locks, int* conditions,
              int& n_x, int& n_p, int& n_c);
  void T1_res(double* res, double* t1_res, double* der_x, double* t1_der_x, double* x,
              double* t1_x, double* p, double* t1_p, int* work, int* locks, int* conditions,
              int& n_x, int& n_p, int& n_c);
  void T2_a1_res(int mode, double* res, double* t2_res, double* a1_res, double* t2_a1_res,
                 double* der_x, double* t2_der_x, double* a1_der_x, double* t2_a1_der_x,
                 double* x, double* t2_x, double* a1_x, double* t2_a1_x, double* p, double* t2_p,
                 double* a1_p, double* t2_a1_p, int* work, int* locks, int* conditions, int& n_x,
                 int& n_p, int& n_c);
  void Jsp_res(jsp* res, jsp* der_x, jsp* x, jsp* p, int* work, int* locks, int* conditions,
               int& n_x, int& n_p, int& n_c);

  // Bound functions, in binding order; null until bound.
  GetNumFcn get_num_eqns = nullptr;
  GetNumFcn get_num_vars = nullptr;
  GetNumFcn get_num_pars = nullptr;
  GetNumFcn get_num_cond = nullptr;
  GetNamesFcn get_var_names = nullptr;
  GetNamesFcn get_par_names = nullptr;
  InitFcn init_fcn = nullptr;
  ResFcn res = nullptr;
  ResCondFcn res_cond = nullptr;
  EvalCondFcn eval_cond = nullptr;
  ResBlockFcn res_block = nullptr;
  T1ResBlockFcn t1_res_block = nullptr;
  A1ResFcn a1_res = nullptr;
  T1ResFcn t1_res = nullptr;
  T2A1ResFcn t2_a1_res = nullptr;
  JspResFcn jsp_res = nullptr;

private:
  void bindFunctions();
  // Calls a function of the library; what it throws leaves as said at nameModelTimeIn. Inline:
  // the hot calls cost one indirect call.
  template <typename Function, typename... Args>
  void callModel(const char* call, Function function, Args&&... args) const
  {
    try {
      function(std::forward<Args>(args)...);
    } catch (...) {
      rethrowModelFailure(call);
    }
  }
  // Inside a handler: throws what callModel says for the exception in flight.
  [[noreturn]] void rethrowModelFailure(const char* call) const;

  const double* m_modelTime = nullptr;
};
