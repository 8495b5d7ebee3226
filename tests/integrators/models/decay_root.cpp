// The decay model of Decay.hpp with a switching function that crosses zero at x = 0.5; the mode
// changes nothing.
//   x = [x], p = [k], one condition
//   F0 = der_x + k*x
//   switching function s = x - 0.5 (root at t = ln 2 / k for x(0) = 1)
//   start values x = 1, k = 2
#include "../../fixtures/models/Decay.hpp"

namespace {

struct DecayRoot : Decay {
  static constexpr int numConditions = 1;

  static void switchingFunctions(double* values, const double*, const double* x, const double*)
  {
    values[0] = x[0] - 0.5;
  }
};

}  // namespace

KELM_EXPORT_MODEL(DecayRoot)
