// A decay beside a chain of AC_STATES algebraic equations, each of its own variable once the ones
// after it are known (AC_STATES blocks of one variable for the block initialization):
//   x = [z, y1 .. yN], N = AC_STATES, no parameters
//   der_z + z = 0
//   yk^3 + yk - y(k+1) - 1 = 0 for k < N,  yN^3 + yN - 10 = 0
//   start values z = 1, yk = 0
#include "kelm/KelmModel.hpp"

#ifndef AC_STATES
#define AC_STATES 1000
#endif

namespace {

constexpr int chain = AC_STATES;

struct AlgebraicChain {
  static constexpr int numEquations = chain + 1;
  static constexpr int numStates = chain + 1;
  static constexpr int numParameters = 0;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames()
  {
    std::vector<std::string> names{"z"};
    for (int k = 1; k <= chain; ++k) names.push_back("y" + std::to_string(k));
    return names;
  }
  static std::vector<std::string> parameterNames() { return {}; }

  static void initialValues(double* x, double*) { x[0] = 1.0; }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T*, const int*)
  {
    res[0] = der_x[0] + x[0];
    for (int k = 1; k < chain; ++k) {
      res[k] = x[k] * x[k] * x[k] + x[k] - x[k + 1] - 1.0;
    }
    res[chain] = x[chain] * x[chain] * x[chain] + x[chain] - 10.0;
  }
};

}  // namespace

KELM_EXPORT_MODEL(AlgebraicChain)
