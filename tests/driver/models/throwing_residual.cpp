// Two states whose residual throws once the clock passes 0.5.
//   x = [t, y], p = [k], no conditions
//   F0 = der_t - 1
//   F1 = der_y + k*y
//   start values t = 0, y = 1, k = 1
// The residual over double throws std::runtime_error "residual evaluation failed past t = 0.5"
// when t > 0.5; the derivative and sparsity evaluations never throw.
#include "kelm/KelmModel.hpp"

#include <stdexcept>
#include <type_traits>

namespace {

struct ThrowingResidual {
  static constexpr int numEquations = 2;
  static constexpr int numStates = 2;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"t", "y"}; }
  static std::vector<std::string> parameterNames() { return {"k"}; }

  static void initialValues(double* x, double* p)
  {
    x[0] = 0.0;
    x[1] = 1.0;
    p[0] = 1.0;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    if constexpr (std::is_same_v<T, double>) {
      if (x[0] > 0.5) {
        throw std::runtime_error("residual evaluation failed past t = 0.5");
      }
    }
    res[0] = der_x[0] - 1.0;
    res[1] = der_x[1] + p[0] * x[1];
  }
};

}  // namespace

KELM_EXPORT_MODEL(ThrowingResidual)
