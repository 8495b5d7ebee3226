// First-order decay with its rate k as a parameter, and the integral of k, which an optimization
// can use as its objective:
//   x = [c, q], p = [k]
//   F0 = der_c + k*c        c(0) = 1, hence c(t) = exp(-k t)
//   F1 = der_q - k          q(0) = 0, hence q(t) = k t
#include "kelm/KelmModel.hpp"

namespace {

struct Decay {
  static constexpr int numEquations = 2;
  static constexpr int numStates = 2;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"c", "q"}; }
  static std::vector<std::string> parameterNames() { return {"k"}; }

  static void initialValues(double* x, double* p)
  {
    p[0] = 1.0;
    x[0] = 1.0;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] + p[0] * x[0];
    res[1] = der_x[1] - p[0];
  }
};

}  // namespace

KELM_EXPORT_MODEL(Decay)
