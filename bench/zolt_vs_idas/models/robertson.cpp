// Robertson's chemical kinetics as an index-1 DAE: the third balance is replaced by the
// conservation y1 + y2 + y3 = 1.
//   y1' = -0.04 y1 + 1e4 y2 y3
//   y2' =  0.04 y1 - 1e4 y2 y3 - 3e7 y2^2
//   0   =  y1 + y2 + y3 - 1,   y(0) = (1, 0, 0), end time 1e11
#include "kelm/KelmModel.hpp"

namespace {

struct Robertson {
  static constexpr int numEquations = 3;
  static constexpr int numStates = 3;
  static constexpr int numParameters = 0;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"y1", "y2", "y3"}; }
  static std::vector<std::string> parameterNames() { return {}; }

  static void initialValues(double* x, double*)
  {
    x[0] = 1.0;
    x[1] = 0.0;
    x[2] = 0.0;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T*, const int*)
  {
    const T r1 = 0.04 * x[0];
    const T r2 = 1e4 * x[1] * x[2];
    const T r3 = 3e7 * x[1] * x[1];
    res[0] = der_x[0] - (-r1 + r2);
    res[1] = der_x[1] - (r1 - r2 - r3);
    res[2] = x[0] + x[1] + x[2] - 1.0;
  }
};

}  // namespace

KELM_EXPORT_MODEL(Robertson)
