// Van der Pol's oscillator in the scaled form with eps = 1/mu^2 = 1e-6 (mu = 1e3):
//   y1' = y2,   eps y2' = (1 - y1^2) y2 - y1,   y(0) = (2, 0), end time 2
#include "kelm/KelmModel.hpp"

namespace {

struct VanDerPol {
  static constexpr int numEquations = 2;
  static constexpr int numStates = 2;
  static constexpr int numParameters = 0;
  static constexpr int numConditions = 0;
  static constexpr double eps = 1e-6;

  static std::vector<std::string> stateNames() { return {"y1", "y2"}; }
  static std::vector<std::string> parameterNames() { return {}; }

  static void initialValues(double* x, double*)
  {
    x[0] = 2.0;
    x[1] = 0.0;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* y, const T*, const int*)
  {
    res[0] = der_x[0] - y[1];
    res[1] = der_x[1] - ((1.0 - y[0] * y[0]) * y[1] - y[0]) / eps;
  }
};

}  // namespace

KELM_EXPORT_MODEL(VanDerPol)
