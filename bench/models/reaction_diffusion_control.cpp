// A 1-D reaction-diffusion ODE on RD_CELLS cells, driven by the value u of its left boundary:
//   der_y_i = D N^2 (y_(i-1) - 2 y_i + y_(i+1)) + r y_i (1 - y_i),  y_(-1) = u, y_N = y_(N-1)
//   der_cost = (1/N) sum_i (y_i - z)^2 + beta u^2         (RD_DENSE_COST 1: every cell)
//   der_cost = (y_(N-1) - z)^2 + beta u^2                 (RD_DENSE_COST 0: the last cell)
//   x = [y_0 .. y_(N-1), cost], p = [u], D = 0.1, r = 2, z = 0.6, beta = 0.1, start values 0
// The task: choose u(t) in [0, 1] on [0, 2] to minimise cost(2). The dense cost row makes the
// Jacobian's last row depend on every state.
#include "kelm/KelmModel.hpp"

#ifndef RD_CELLS
#define RD_CELLS 100
#endif
#ifndef RD_DENSE_COST
#define RD_DENSE_COST 1
#endif

namespace {

constexpr int cells = RD_CELLS;

struct ReactionDiffusionControl {
  static constexpr int numEquations = cells + 1;
  static constexpr int numStates = cells + 1;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames()
  {
    std::vector<std::string> names;
    for (int i = 0; i < cells; ++i) names.push_back("y" + std::to_string(i));
    names.push_back("cost");
    return names;
  }
  static std::vector<std::string> parameterNames() { return {"u"}; }

  static void initialValues(double*, double*) {}

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    const double diffusion = 0.1 * cells * cells;
    const double z = 0.6;
    for (int i = 0; i < cells; ++i) {
      const T& left = i > 0 ? x[i - 1] : p[0];
      const T& right = x[i + 1 < cells ? i + 1 : i];
      res[i] = der_x[i] - (diffusion * (left - 2.0 * x[i] + right) + 2.0 * x[i] * (1.0 - x[i]));
    }
#if RD_DENSE_COST
    T sum(0.0);
    for (int i = 0; i < cells; ++i) sum = sum + (x[i] - z) * (x[i] - z);
    res[cells] = der_x[cells] - (sum / double(cells) + 0.1 * p[0] * p[0]);
#else
    res[cells] = der_x[cells] - ((x[cells - 1] - z) * (x[cells - 1] - z) + 0.1 * p[0] * p[0]);
#endif
  }
};

}  // namespace

KELM_EXPORT_MODEL(ReactionDiffusionControl)
