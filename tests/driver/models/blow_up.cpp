// A state that runs off to infinity at t = 1/(k y0): no integrator passes that time.
//   x = [y], p = [k], no conditions
//   F0 = der_y - k*y^2
//   start values y = 1, k = 1: y(t) = 1 / (1 - t)
#include "kelm/KelmModel.hpp"

namespace {

struct BlowUp {
  static constexpr int numEquations = 1;
  static constexpr int numStates = 1;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"y"}; }
  static std::vector<std::string> parameterNames() { return {"k"}; }

  static void initialValues(double* x, double* p)
  {
    x[0] = 1.0;
    p[0] = 1.0;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] - p[0] * x[0] * x[0];
  }
};

}  // namespace

KELM_EXPORT_MODEL(BlowUp)
