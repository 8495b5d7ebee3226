// Tracking of the time by x' = u with the running cost as a state.
//   x = [tau, x, cost], p = [u]
//   F0 = der_tau - 1
//   F1 = der_x - u
//   F2 = der_cost - (u - tau)^2
// With u piecewise constant, cost(T) = sum over the intervals of w (u_k - m_k)^2 + w^3 / 12 (w the
// width, m the midpoint of interval k) and x(T) = sum of w u_k: closed forms for every grid.
#include "kelm/KelmModel.hpp"

namespace {

struct Tracking {
  static constexpr int numEquations = 3;
  static constexpr int numStates = 3;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"tau", "x", "cost"}; }
  static std::vector<std::string> parameterNames() { return {"u"}; }

  static void initialValues(double*, double* p) { p[0] = 0.0; }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] - 1.0;
    res[1] = der_x[1] - p[0];
    res[2] = der_x[2] - (p[0] - x[0]) * (p[0] - x[0]);
  }
};

}  // namespace

KELM_EXPORT_MODEL(Tracking)
