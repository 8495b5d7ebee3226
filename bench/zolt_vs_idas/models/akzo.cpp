// Akzo Nobel chemical problem: five kinetic balances and one algebraic equilibrium,
// end time 180.
#include "kelm/KelmModel.hpp"

#include <cmath>

namespace {

// Gives the model as a stateless type whose static members hold sizes, names, start values and
// residuals. The first five residuals are derivative minus right-hand side and the sixth contains
// no derivative, so y6 is algebraic; a solution brings all six to zero.
struct Akzo {
  static constexpr int numEquations = 6;
  static constexpr int numStates = 6;
  static constexpr int numParameters = 0;
  static constexpr int numConditions = 0;

  static constexpr double k1 = 18.7, k2 = 0.58, k3 = 0.09, k4 = 0.42;
  static constexpr double K = 34.4, klA = 3.3, Ks = 115.83, pCO2 = 0.9, H = 737.0;

  static std::vector<std::string> stateNames() { return {"y1", "y2", "y3", "y4", "y5", "y6"}; }
  static std::vector<std::string> parameterNames() { return {}; }

  static void initialValues(double* x, double*)
  {
    x[0] = 0.444;
    x[1] = 0.00123;
    x[2] = 0.0;
    x[3] = 0.007;
    x[4] = 0.0;
    // Computed from x[0] and x[3], so it must come after them: 115.83 * 0.444 * 0.007 is about
    // 0.36, which makes res[5] zero at the start.
    x[5] = Ks * x[0] * x[3];
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* y, const T*, const int*)
  {
    using std::sqrt;
    // Unqualified so that a T other than double can bring its own sqrt; y[1] must not go negative.
    const T s2 = sqrt(y[1]);
    const T r1 = k1 * y[0] * y[0] * y[0] * y[0] * s2;
    const T r2 = k2 * y[2] * y[3];
    const T r3 = (k2 / K) * y[0] * y[4];
    const T r4 = k3 * y[0] * y[3] * y[3];
    const T r5 = k4 * y[5] * y[5] * s2;
    const T fin = klA * (pCO2 / H - y[1]);
    res[0] = der_x[0] - (-2.0 * r1 + r2 - r3 - r4);
    res[1] = der_x[1] - (-0.5 * r1 - r4 - 0.5 * r5 + fin);
    res[2] = der_x[2] - (r1 - r2 + r3);
    res[3] = der_x[3] - (-r2 + r3 - 2.0 * r4);
    res[4] = der_x[4] - (r2 - r3 + r5);
    res[5] = Ks * y[0] * y[3] - y[5];
  }
};

}  // namespace

KELM_EXPORT_MODEL(Akzo)
