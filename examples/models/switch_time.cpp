// A linear control problem whose optimal control is bang-bang with one switch at t = sqrt(2).
//   x = [tau, J], p = [u]
//   F0 = der_tau - 1
//   F1 = der_J - (tau - sqrt(2))*u
// Minimising J(2) with u in [0, 1] gives u = 1 before sqrt(2) and u = 0 after it: J = -1.
#include <cmath>

#include "kelm/KelmModel.hpp"

namespace {

struct SwitchTime {
  static constexpr int numEquations = 2;
  static constexpr int numStates = 2;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"tau", "J"}; }
  static std::vector<std::string> parameterNames() { return {"u"}; }

  static void initialValues(double*, double* p) { p[0] = 0.5; }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] - 1.0;
    res[1] = der_x[1] - (x[0] - std::sqrt(2.0)) * p[0];
  }
};

}  // namespace

KELM_EXPORT_MODEL(SwitchTime)
