// Tracking of x = 1 by x' = u with the running cost as a state.
//   x = [x, cost], p = [u]
//   F0 = der_x - u
//   F1 = der_cost - (x - 1)^2
// With |u| <= 1, x(0) = 0 on [0, 2] and the path constraint x <= c < 1, the optimum runs at
// u = 1 until x reaches c at t = c and stays on the constraint afterwards.
#include "kelm/KelmModel.hpp"

namespace {

struct PathArc {
  static constexpr int numEquations = 2;
  static constexpr int numStates = 2;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"x", "cost"}; }
  static std::vector<std::string> parameterNames() { return {"u"}; }

  static void initialValues(double*, double* p) { p[0] = 0.0; }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] - p[0];
    res[1] = der_x[1] - (x[0] - 1.0) * (x[0] - 1.0);
  }
};

}  // namespace

KELM_EXPORT_MODEL(PathArc)
