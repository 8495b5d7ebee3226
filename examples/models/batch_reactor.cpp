// Batch reactor with the consecutive reactions A -> B -> C (second order in A, first order in B)
// and the reactor temperature T as control; the rate constants are algebraic states.
//   x = [cA, cB, cC, k1, k2], p = [T]
//   F0 = der_cA + k1*cA^2
//   F1 = der_cB - k1*cA^2 + k2*cB
//   F2 = der_cC - k2*cB
//   F3 = k1 - 4000*exp(-2500/T)
//   F4 = k2 - 620000*exp(-5000/T)
//   start values cA = 1, cB = cC = 0, T = 350 K, k1 and k2 consistent with T
// The classic task: choose T(t) in [298, 398] K to maximise cB at t = 1.
#include "kelm/KelmModel.hpp"

#include <cmath>

namespace {

struct BatchReactor {
  static constexpr int numEquations = 5;
  static constexpr int numStates = 5;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static constexpr double k10 = 4000.0;
  static constexpr double e1 = 2500.0;
  static constexpr double k20 = 620000.0;
  static constexpr double e2 = 5000.0;

  static std::vector<std::string> stateNames() { return {"cA", "cB", "cC", "k1", "k2"}; }
  static std::vector<std::string> parameterNames() { return {"T"}; }

  static void initialValues(double* x, double* p)
  {
    p[0] = 350.0;
    x[0] = 1.0;
    x[1] = 0.0;
    x[2] = 0.0;
    x[3] = k10 * std::exp(-e1 / p[0]);
    x[4] = k20 * std::exp(-e2 / p[0]);
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    using std::exp;
    const T r1 = x[3] * x[0] * x[0];
    const T r2 = x[4] * x[1];
    res[0] = der_x[0] + r1;
    res[1] = der_x[1] - r1 + r2;
    res[2] = der_x[2] - r2;
    res[3] = x[3] - k10 * exp(-e1 / p[0]);
    res[4] = x[4] - k20 * exp(-e2 / p[0]);
  }
};

}  // namespace

KELM_EXPORT_MODEL(BatchReactor)
