// HIRES: high irradiance responses of photomorphogenesis, eight stiff ODEs, end time 321.8122.
#include "kelm/KelmModel.hpp"

namespace {

// States the eight balances as derivative minus right-hand side, so a solution brings every
// residual to zero. There is no algebraic equation, and the start values need no consistency step.
struct Hires {
  static constexpr int numEquations = 8;
  static constexpr int numStates = 8;
  static constexpr int numParameters = 0;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames()
  {
    return {"y1", "y2", "y3", "y4", "y5", "y6", "y7", "y8"};
  }
  static std::vector<std::string> parameterNames() { return {}; }

  static void initialValues(double* x, double*)
  {
    // Only the two nonzero start values are written; the other six entries keep what the caller's
    // array holds.
    x[0] = 1.0;
    x[7] = 0.0057;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* y, const T*, const int*)
  {
    // Shared by the last three balances. It cancels between res[6] and res[7], as does the 1.81
    // term, so y7 + y8 keeps its start value.
    const T r = 280.0 * y[5] * y[7];
    res[0] = der_x[0] - (-1.71 * y[0] + 0.43 * y[1] + 8.32 * y[2] + 0.0007);
    res[1] = der_x[1] - (1.71 * y[0] - 8.75 * y[1]);
    res[2] = der_x[2] - (-10.03 * y[2] + 0.43 * y[3] + 0.035 * y[4]);
    res[3] = der_x[3] - (8.32 * y[1] + 1.71 * y[2] - 1.12 * y[3]);
    res[4] = der_x[4] - (-1.745 * y[4] + 0.43 * y[5] + 0.43 * y[6]);
    res[5] = der_x[5] - (-r + 0.69 * y[3] + 1.71 * y[4] - 0.43 * y[5] + 0.69 * y[6]);
    res[6] = der_x[6] - (r - 1.81 * y[6]);
    res[7] = der_x[7] - (-r + 1.81 * y[6]);
  }
};

}  // namespace

KELM_EXPORT_MODEL(Hires)
