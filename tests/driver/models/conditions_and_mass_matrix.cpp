// One state with a switching condition and a mass matrix that depends on the state.
//   x = [u], p = [s], one condition
//   F0 = (1 + u^2)*der_u + u - s          (both modes)
//   switching function u - 0.5
//   start values u = 0, s = 1
#include "kelm/KelmModel.hpp"

namespace {

struct ConditionsAndMassMatrix {
  static constexpr int numEquations = 1;
  static constexpr int numStates = 1;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 1;

  static std::vector<std::string> stateNames() { return {"u"}; }
  static std::vector<std::string> parameterNames() { return {"s"}; }

  static void initialValues(double* x, double* p)
  {
    x[0] = 0.0;
    p[0] = 1.0;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = (1.0 + x[0] * x[0]) * der_x[0] + x[0] - p[0];
  }

  static void switchingFunctions(double* values, const double*, const double* x, const double*)
  {
    values[0] = x[0] - 0.5;
  }
};

}  // namespace

KELM_EXPORT_MODEL(ConditionsAndMassMatrix)
