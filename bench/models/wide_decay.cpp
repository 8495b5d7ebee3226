// WD_STATES decays, each driven by one of WD_PARAMS time-invariant parameters in turn:
//   x = [x0 .. x(N-1)], p = [p0 .. p(P-1)], N = WD_STATES, P = WD_PARAMS
//   der_xi = p(i mod P) - xi, start values 0
#include "kelm/KelmModel.hpp"

#ifndef WD_STATES
#define WD_STATES 20001
#endif
#ifndef WD_PARAMS
#define WD_PARAMS 500
#endif

namespace {

struct WideDecay {
  static constexpr int numEquations = WD_STATES;
  static constexpr int numStates = WD_STATES;
  static constexpr int numParameters = WD_PARAMS;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames()
  {
    std::vector<std::string> names;
    for (int i = 0; i < WD_STATES; ++i) names.push_back("x" + std::to_string(i));
    return names;
  }
  static std::vector<std::string> parameterNames()
  {
    std::vector<std::string> names;
    for (int j = 0; j < WD_PARAMS; ++j) names.push_back("p" + std::to_string(j));
    return names;
  }

  static void initialValues(double*, double* p)
  {
    for (int j = 0; j < WD_PARAMS; ++j) p[j] = 1.0;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    for (int i = 0; i < WD_STATES; ++i) res[i] = der_x[i] - (p[i % WD_PARAMS] - x[i]);
  }
};

}  // namespace

KELM_EXPORT_MODEL(WideDecay)
