// A model whose start values of a and k are NaN; an input that sets both makes it runnable.
//   x = [a, b], p = [k], no conditions
//   F0 = der_a + k*a
//   F1 = der_b - a
//   start values a = NaN, b = 1, k = NaN
#include "kelm/KelmModel.hpp"

#include <limits>

namespace {

struct NanStart {
  static constexpr int numEquations = 2;
  static constexpr int numStates = 2;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"a", "b"}; }
  static std::vector<std::string> parameterNames() { return {"k"}; }

  static void initialValues(double* x, double* p)
  {
    x[0] = std::numeric_limits<double>::quiet_NaN();
    x[1] = 1.0;
    p[0] = std::numeric_limits<double>::quiet_NaN();
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] + p[0] * x[0];
    res[1] = der_x[1] - x[0];
  }
};

}  // namespace

KELM_EXPORT_MODEL(NanStart)
