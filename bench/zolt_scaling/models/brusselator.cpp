// The 1-D Brusselator on CELLS cells (set at compile time) as an index-1 DAE with the two
// reaction rates as algebraic states, four states per cell:
//   u_i' = A + r_i - s_i - u_i + c (u_(i-1) - 2 u_i + u_(i+1))
//   v_i' = s_i - r_i           + c (v_(i-1) - 2 v_i + v_(i+1))
//   0    = r_i - u_i^2 v_i     (autocatalytic step 2X + Y -> 3X)
//   0    = s_i - B u_i         (conversion B + X -> Y + D)
// c = alpha (N + 1)^2, Dirichlet values u = 1, v = 3 at both ends, x_i = i / (N + 1).
// States per cell i: [u_i, v_i, r_i, s_i]; parameters [A, B, alpha] = [1, 3, ALPHA], ALPHA 0.02
// unless defined at compile time (the integrator tests build a stiff one of 8 cells with 5).
// Start values u_i = 1 + sin(2 pi x_i), v_i = 3 and consistent r_i, s_i; the benchmark
// integrates over 0 .. 10.
#include <cmath>

#include "kelm/KelmModel.hpp"

#ifndef CELLS
#error "CELLS must be defined"
#endif
#ifndef ALPHA
#define ALPHA 0.02
#endif

namespace {

constexpr int cells = CELLS;

struct Brusselator {
  static constexpr int numEquations = 4 * cells;
  static constexpr int numStates = 4 * cells;
  static constexpr int numParameters = 3;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames()
  {
    std::vector<std::string> names;
    for (int i = 0; i < cells; ++i) {
      const std::string k = std::to_string(i);
      names.insert(names.end(), {"u" + k, "v" + k, "r" + k, "s" + k});
    }
    return names;
  }
  static std::vector<std::string> parameterNames() { return {"A", "B", "alpha"}; }

  static void initialValues(double* x, double* p)
  {
    const double pi = 3.14159265358979323846;
    p[0] = 1.0;
    p[1] = 3.0;
    p[2] = ALPHA;
    for (int i = 0; i < cells; ++i) {
      const double u = 1.0 + std::sin(2.0 * pi * (i + 1) / (cells + 1));
      const double v = 3.0;
      x[4 * i] = u;
      x[4 * i + 1] = v;
      x[4 * i + 2] = u * u * v;
      x[4 * i + 3] = p[1] * u;
    }
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    const double points = cells + 1.0;
    const T c = p[2] * (points * points);
    for (int i = 0; i < cells; ++i) {
      const T& u = x[4 * i];
      const T& v = x[4 * i + 1];
      const T& r = x[4 * i + 2];
      const T& s = x[4 * i + 3];
      const T uLeft = i > 0 ? x[4 * (i - 1)] : T(1.0);
      const T uRight = i + 1 < cells ? x[4 * (i + 1)] : T(1.0);
      const T vLeft = i > 0 ? x[4 * (i - 1) + 1] : T(3.0);
      const T vRight = i + 1 < cells ? x[4 * (i + 1) + 1] : T(3.0);
      res[4 * i] = der_x[4 * i] - (p[0] + r - s - u + c * (uLeft - 2.0 * u + uRight));
      res[4 * i + 1] = der_x[4 * i + 1] - (s - r + c * (vLeft - 2.0 * v + vRight));
      res[4 * i + 2] = r - u * u * v;
      res[4 * i + 3] = s - p[1] * u;
    }
  }
};

}  // namespace

KELM_EXPORT_MODEL(Brusselator)
