// A differential state beside an algebraic equation without a real solution: no consistent
// initial values exist.
//   x = [x, y], p = [k]
//   F0 = der_x + k*x                    (differential in x)
//   F1 = y*y + 1                        (algebraic, no root)
//   start values x = 1, y = 0.5, k = 1
#include "kelm/KelmModel.hpp"

namespace {

struct NoConsistentStart {
  static constexpr int numEquations = 2;
  static constexpr int numStates = 2;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"x", "y"}; }
  static std::vector<std::string> parameterNames() { return {"k"}; }

  static void initialValues(double* x, double* p)
  {
    x[0] = 1.0;
    x[1] = 0.5;
    p[0] = 1.0;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] + p[0] * x[0];
    res[1] = x[1] * x[1] + 1.0;
  }
};

}  // namespace

KELM_EXPORT_MODEL(NoConsistentStart)
