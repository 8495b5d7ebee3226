// A chain of first-order lags driven by two inputs u and w, with its cost as the last state:
//   x = [x0 .. x(N-2), cost], p = [u, w], N = 30 states, no conditions
//   F0 = der_x0 - (u + w - x0)
//   Fi = der_xi - (x(i-1) - xi), i = 1 .. N-2
//   F(N-1) = der_cost - (x(N-2)^2 + u^2 + w^2)
//   start values 0
#include "kelm/KelmModel.hpp"

namespace {

constexpr int chainStates = 30;

struct LagChain {
  static constexpr int numEquations = chainStates;
  static constexpr int numStates = chainStates;
  static constexpr int numParameters = 2;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames()
  {
    std::vector<std::string> names;
    for (int i = 0; i + 1 < chainStates; ++i) {
      names.push_back("x" + std::to_string(i));
    }
    names.push_back("cost");
    return names;
  }
  static std::vector<std::string> parameterNames() { return {"u", "w"}; }

  static void initialValues(double*, double*) {}

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] - (p[0] + p[1] - x[0]);
    for (int i = 1; i + 1 < chainStates; ++i) {
      res[i] = der_x[i] - (x[i - 1] - x[i]);
    }
    const int last = chainStates - 2;
    res[chainStates - 1] = der_x[chainStates - 1] - (x[last] * x[last] + p[0] * p[0] + p[1] * p[1]);
  }
};

}  // namespace

KELM_EXPORT_MODEL(LagChain)
