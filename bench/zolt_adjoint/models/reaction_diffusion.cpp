// A 1-D reaction-diffusion DAE (a Fisher front) on 500 cells with two parameters per cell:
//   u_i' = D N^2 (u_(i-1) - 2 u_i + u_(i+1)) + r_i - s_i u_i    (zero flux at both ends)
//   0    = r_i - k_i u_i (1 - u_i)                             (algebraic reaction rate)
//   x = [u_0 .. u_(N-1), r_0 .. r_(N-1)], p = [k_0, s_0, k_1, s_1, ...], D = 1e-3
//   start values u_i = (1 - tanh((x_i - 0.1) / 0.02)) / 2 with x_i = (i + 1/2) / N, r_i = 0
//   (made consistent), k_i = 1 + 0.5 cos(3 pi x_i), s_i = 0.05
#include <cmath>

#include "kelm/KelmModel.hpp"

namespace {

constexpr int cells = 500;

struct ReactionDiffusion {
  static constexpr int numEquations = 2 * cells;
  static constexpr int numStates = 2 * cells;
  static constexpr int numParameters = 2 * cells;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames()
  {
    std::vector<std::string> names;
    for (int i = 0; i < cells; ++i) names.push_back("u" + std::to_string(i));
    for (int i = 0; i < cells; ++i) names.push_back("r" + std::to_string(i));
    return names;
  }
  static std::vector<std::string> parameterNames()
  {
    std::vector<std::string> names;
    for (int i = 0; i < cells; ++i) {
      names.push_back("k" + std::to_string(i));
      names.push_back("s" + std::to_string(i));
    }
    return names;
  }

  static void initialValues(double* x, double* p)
  {
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < cells; ++i) {
      const double position = (i + 0.5) / cells;
      x[i] = 0.5 * (1.0 - std::tanh((position - 0.1) / 0.02));
      p[2 * i] = 1.0 + 0.5 * std::cos(3.0 * pi * position);
      p[2 * i + 1] = 0.05;
    }
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    const double coefficient = 1e-3 * cells * cells;
    for (int i = 0; i < cells; ++i) {
      const T& left = x[i > 0 ? i - 1 : i];
      const T& right = x[i + 1 < cells ? i + 1 : i];
      res[i] = der_x[i] - coefficient * (left - 2.0 * x[i] + right) - x[cells + i] + p[2 * i + 1] * x[i];
      res[cells + i] = x[cells + i] - p[2 * i] * x[i] * (1.0 - x[i]);
    }
  }
};

}  // namespace

KELM_EXPORT_MODEL(ReactionDiffusion)
