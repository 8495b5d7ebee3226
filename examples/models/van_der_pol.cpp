// Van der Pol oscillator driven by u, with the running cost as a third state.
//   x = [x1, x2, cost], p = [u]
//   F0 = der_x1 - ((1 - x2^2)*x1 - x2 + u)
//   F1 = der_x2 - x1
//   F2 = der_cost - (x1^2 + x2^2 + u^2)
//   start values x1 = 0, x2 = 1, cost = 0, u = 0
// The classic task: choose u(t) in [-1, 1] to minimise cost(10), the integral of x1^2 + x2^2 + u^2.
#include "kelm/KelmModel.hpp"

namespace {

struct VanDerPol {
  static constexpr int numEquations = 3;
  static constexpr int numStates = 3;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"x1", "x2", "cost"}; }
  static std::vector<std::string> parameterNames() { return {"u"}; }

  static void initialValues(double* x, double*) { x[1] = 1.0; }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] - ((1.0 - x[1] * x[1]) * x[0] - x[1] + p[0]);
    res[1] = der_x[1] - x[0];
    res[2] = der_x[2] - (x[0] * x[0] + x[1] * x[1] + p[0] * p[0]);
  }
};

}  // namespace

KELM_EXPORT_MODEL(VanDerPol)
