// One decaying state, der_x + x = 0, whose library reports the sizes REPORTED_STATES,
// REPORTED_EQUATIONS and REPORTED_PARAMETERS (compile definitions) instead of its own: a model
// with sizes no model can have, built once per size case.
#include "kelm/KelmModel.hpp"

namespace {

struct ReportedSizes {
  static constexpr int numEquations = 1;
  static constexpr int numStates = 1;
  static constexpr int numParameters = 0;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"x"}; }
  static std::vector<std::string> parameterNames() { return {}; }

  static void initialValues(double* x, double*) { x[0] = 1.0; }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T*, const int*)
  {
    res[0] = der_x[0] + x[0];
  }
};

}  // namespace

KELM_API void get_num_eqns(int& n_eq) { n_eq = REPORTED_EQUATIONS; }
KELM_API void get_num_vars(int& n_x) { n_x = REPORTED_STATES; }
KELM_API void get_num_pars(int& n_p) { n_p = REPORTED_PARAMETERS; }
KELM_EXPORT_get_num_cond(ReportedSizes)
KELM_EXPORT_get_var_names(ReportedSizes)
KELM_EXPORT_get_par_names(ReportedSizes)
KELM_EXPORT_init(ReportedSizes)
KELM_EXPORT_res(ReportedSizes)
KELM_EXPORT_res_cond(ReportedSizes)
KELM_EXPORT_eval_cond(ReportedSizes)
KELM_EXPORT_res_block(ReportedSizes)
KELM_EXPORT_t1_res_block(ReportedSizes)
KELM_EXPORT_a1_res(ReportedSizes)
KELM_EXPORT_t1_res(ReportedSizes)
KELM_EXPORT_t2_a1_res(ReportedSizes)
KELM_EXPORT_jsp_res(ReportedSizes)
