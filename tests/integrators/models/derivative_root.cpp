// An algebraic state ahead of a decaying differential one, with a switching function of the
// derivative; the mode changes nothing.
//   x = [a, x], p = [k], one condition
//   F0 = a - 2                          (algebraic)
//   F1 = der_x + k*x                    (differential in x)
//   switching function s = der_x + 1 (root where k x = 1: t = ln k / k for x(0) = 1)
//   start values a = 0, x = 1, k = 4
#include "kelm/KelmModel.hpp"

namespace {

struct DerivativeRoot {
  static constexpr int numEquations = 2;
  static constexpr int numStates = 2;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 1;

  static std::vector<std::string> stateNames() { return {"a", "x"}; }
  static std::vector<std::string> parameterNames() { return {"k"}; }

  static void initialValues(double* x, double* p)
  {
    x[0] = 0.0;
    x[1] = 1.0;
    p[0] = 4.0;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = x[0] - 2.0;
    res[1] = der_x[1] + p[0] * x[1];
  }

  static void switchingFunctions(double* values, const double* der_x, const double*, const double*)
  {
    values[0] = der_x[1] + 1.0;
  }
};

}  // namespace

KELM_EXPORT_MODEL(DerivativeRoot)
