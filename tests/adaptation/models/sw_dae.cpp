// DAE with the differential states first and two algebraic states whose equations come in the
// other order than the states they determine.
//   x = [x0, x1, y0, y1], p = [u]
//   F0 = der_x0 - y1 - u
//   F1 = 2*der_x1 - x0*y0
//   F2 = y1 - x0*x1              (determines y1)
//   F3 = y0 + 0.5*y1 - u*x1      (then determines y0)
#include "kelm/KelmModel.hpp"

namespace {

struct SwDae {
  static constexpr int numEquations = 4;
  static constexpr int numStates = 4;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"x0", "x1", "y0", "y1"}; }
  static std::vector<std::string> parameterNames() { return {"u"}; }

  static void initialValues(double* x, double* p)
  {
    x[0] = 1.0;
    x[1] = 0.5;
    x[3] = x[0] * x[1];
    p[0] = 0.2;
    x[2] = p[0] * x[1] - 0.5 * x[3];
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] - x[3] - p[0];
    res[1] = 2.0 * der_x[1] - x[0] * x[2];
    res[2] = x[3] - x[0] * x[1];
    res[3] = x[2] + 0.5 * x[3] - p[0] * x[1];
  }
};

}  // namespace

KELM_EXPORT_MODEL(SwDae)
