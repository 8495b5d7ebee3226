// ODE whose residuals depend on the control u nonlinearly and through the states.
//   x = [x0, x1], p = [u, w]
//   F0 = der_x0 - x1*u
//   F1 = der_x1 - u^2 - w*x0
#include "kelm/KelmModel.hpp"

namespace {

struct SwOde {
  static constexpr int numEquations = 2;
  static constexpr int numStates = 2;
  static constexpr int numParameters = 2;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"x0", "x1"}; }
  static std::vector<std::string> parameterNames() { return {"u", "w"}; }

  static void initialValues(double* x, double* p)
  {
    x[0] = 1.0;
    x[1] = 0.0;
    p[0] = 0.5;
    p[1] = 0.1;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] - x[1] * p[0];
    res[1] = der_x[1] - p[0] * p[0] - p[1] * x[0];
  }
};

}  // namespace

KELM_EXPORT_MODEL(SwOde)
