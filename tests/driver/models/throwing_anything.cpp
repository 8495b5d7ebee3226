// Two states whose model throws an int, which is no std::exception, once the clock passes 0.5:
// THROW_IN 1 in its residuals over double, 2 in its derivatives (the tangents over dual numbers
// that give the Jacobian), 3 already in its start values.
//   x = [t, y], p = [k], no conditions
//   F0 = der_t - 1
//   F1 = der_y + k*y
//   start values t = 0, y = 1, k = 1
#include "kelm/KelmModel.hpp"

#include <type_traits>

#ifndef THROW_IN
#error THROW_IN must be 1, 2 or 3
#endif

namespace {

struct ThrowingAnything {
  static constexpr int numEquations = 2;
  static constexpr int numStates = 2;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"t", "y"}; }
  static std::vector<std::string> parameterNames() { return {"k"}; }

  static void initialValues(double* x, double* p)
  {
    if (THROW_IN == 3) {
      throw 3;
    }
    x[0] = 0.0;
    x[1] = 1.0;
    p[0] = 1.0;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    if constexpr (THROW_IN == 1 && std::is_same_v<T, double>) {
      if (x[0] > 0.5) {
        throw 1;
      }
    }
    if constexpr (THROW_IN == 2 && std::is_same_v<T, kelm::Dual<double>>) {
      if (x[0].v > 0.5) {
        throw 2;
      }
    }
    res[0] = der_x[0] - 1.0;
    res[1] = der_x[1] + p[0] * x[1];
  }
};

}  // namespace

KELM_EXPORT_MODEL(ThrowingAnything)
