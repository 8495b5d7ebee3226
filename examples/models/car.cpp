// Car on a straight road driven by its acceleration a, with the control energy as a third state.
//   x = [s, v, energy], p = [a]
//   F0 = der_s - v
//   F1 = der_v - a
//   F2 = der_energy - a^2
//   start values s = v = energy = 0, a = 1
// Typical tasks: reach s = 300 at rest in minimum time with a in [-2, 1], or with least energy.
#include "kelm/KelmModel.hpp"

namespace {

struct Car {
  static constexpr int numEquations = 3;
  static constexpr int numStates = 3;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"s", "v", "energy"}; }
  static std::vector<std::string> parameterNames() { return {"a"}; }

  static void initialValues(double*, double* p) { p[0] = 1.0; }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] - x[1];
    res[1] = der_x[1] - p[0];
    res[2] = der_x[2] - p[0] * p[0];
  }
};

}  // namespace

KELM_EXPORT_MODEL(Car)
