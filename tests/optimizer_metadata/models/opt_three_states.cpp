// Three-state ODE with identity mass matrix for the optimizer-metadata tests.
//   x = [x, y, z], p = [k, u], no conditions
//   F0 = der_x + k*x - u
//   F1 = der_y - x*x
//   F2 = der_z - u*x
//   start values x = 1, y = 0, z = 0, k = 1, u = 0.5
#include "kelm/KelmModel.hpp"

namespace {

struct OptThreeStates {
  static constexpr int numEquations = 3;
  static constexpr int numStates = 3;
  static constexpr int numParameters = 2;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"x", "y", "z"}; }
  static std::vector<std::string> parameterNames() { return {"k", "u"}; }

  static void initialValues(double* x, double* p)
  {
    x[0] = 1.0;
    x[1] = 0.0;
    x[2] = 0.0;
    p[0] = 1.0;
    p[1] = 0.5;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] + p[0] * x[0] - p[1];
    res[1] = der_x[1] - x[0] * x[0];
    res[2] = der_x[2] - p[1] * x[0];
  }
};

}  // namespace

KELM_EXPORT_MODEL(OptThreeStates)
