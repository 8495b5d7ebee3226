// The Lotka-Volterra fishing problem: prey x0 and predators x1, fished with the effort u.
//   x = [x0, x1, cost], p = [u]
//   F0 = der_x0 - (x0 - x0*x1 - 0.4*x0*u)
//   F1 = der_x1 - (-x1 + x0*x1 - 0.2*x1*u)
//   F2 = der_cost - ((x0 - 1)^2 + (x1 - 1)^2)
//   start values x0 = 0.5, x1 = 0.7, cost = 0, u = 0
// Minimising cost(12) with u in [0, 1] gives a bang-bang control with a singular arc; the optimum
// of the relaxed problem is about 1.34408.
#include "kelm/KelmModel.hpp"

namespace {

struct LotkaVolterra {
  static constexpr int numEquations = 3;
  static constexpr int numStates = 3;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"x0", "x1", "cost"}; }
  static std::vector<std::string> parameterNames() { return {"u"}; }

  static void initialValues(double* x, double*)
  {
    x[0] = 0.5;
    x[1] = 0.7;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] - (x[0] - x[0] * x[1] - 0.4 * x[0] * p[0]);
    res[1] = der_x[1] - (-x[1] + x[0] * x[1] - 0.2 * x[1] * p[0]);
    res[2] = der_x[2] - ((x[0] - 1.0) * (x[0] - 1.0) + (x[1] - 1.0) * (x[1] - 1.0));
  }
};

}  // namespace

KELM_EXPORT_MODEL(LotkaVolterra)
