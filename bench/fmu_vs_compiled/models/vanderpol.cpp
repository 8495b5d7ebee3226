// Van der Pol's oscillator with its damping mu as parameter and the output y = x1, in the form
// that an FMU of it takes (states x1, x2, output y, input mu):
//   x1' = x2,   x2' = mu (1 - x1^2) x2 - x1,   0 = y - x1,   x(0) = (2, 0), mu = 1
#include "kelm/KelmModel.hpp"

namespace {

struct VanDerPol {
  static constexpr int numEquations = 3;
  static constexpr int numStates = 3;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {"x1", "x2", "y"}; }
  static std::vector<std::string> parameterNames() { return {"mu"}; }

  static void initialValues(double* x, double* p)
  {
    x[0] = 2.0;
    x[1] = 0.0;
    x[2] = 2.0;
    p[0] = 1.0;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    res[0] = der_x[0] - x[1];
    res[1] = der_x[1] - (p[0] * (1.0 - x[0] * x[0]) * x[1] - x[0]);
    res[2] = x[2] - x[0];
  }
};

}  // namespace

KELM_EXPORT_MODEL(VanDerPol)
