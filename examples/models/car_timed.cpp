// The car of car.cpp with a clock: the elapsed time t as a state, for minimum-time tasks.
//   x = [s, v, t], p = [a]
//   F0 = der_s - v
//   F1 = der_v - a
//   F2 = der_t - 1
//   start values s = v = t = 0, a = 0
// Reaching s = 300 at rest with a in [-2, 1] takes at least 30: full acceleration for 20, full
// braking for 10.
#include "kelm/KelmModel.hpp"

namespace {

struct CarTimed {
  static constexpr int numEquations = 3;
  static constexpr int numStates = 3;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"s", "v", "t"}; }
  static std::vector<std::string> parameterNames() { return {"a"}; }

  static void initialValues(double*, double*) {}

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] - x[1];
    res[1] = der_x[1] - p[0];
    res[2] = der_x[2] - 1.0;
  }
};

}  // namespace

KELM_EXPORT_MODEL(CarTimed)
