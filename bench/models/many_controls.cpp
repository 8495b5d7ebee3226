// A lag driven by the mean of MC_CONTROLS inputs, with its running cost:
//   x = [x, cost], p = [u0 .. u(M-1)], M = MC_CONTROLS
//   der_x = (1/M) sum_i u_i - x
//   der_cost = x^2 + (1/M) sum_i u_i^2
//   start values 0
#include "kelm/KelmModel.hpp"

#ifndef MC_CONTROLS
#define MC_CONTROLS 100
#endif

namespace {

constexpr int controls = MC_CONTROLS;

struct ManyControls {
  static constexpr int numEquations = 2;
  static constexpr int numStates = 2;
  static constexpr int numParameters = controls;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"x", "cost"}; }
  static std::vector<std::string> parameterNames()
  {
    std::vector<std::string> names;
    for (int i = 0; i < controls; ++i) names.push_back("u" + std::to_string(i));
    return names;
  }

  static void initialValues(double*, double*) {}

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    T sum(0.0);
    T squares(0.0);
    for (int i = 0; i < controls; ++i) {
      sum = sum + p[i];
      squares = squares + p[i] * p[i];
    }
    res[0] = der_x[0] - (sum / double(controls) - x[0]);
    res[1] = der_x[1] - (x[0] * x[0] + squares / double(controls));
  }
};

}  // namespace

KELM_EXPORT_MODEL(ManyControls)
