// A model without equations: one parameter, no states, no conditions.
#include "kelm/KelmModel.hpp"

namespace {

struct NoEquations {
  static constexpr int numEquations = 0;
  static constexpr int numStates = 0;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames() { return {}; }
  static std::vector<std::string> parameterNames() { return {"k"}; }

  // With numStates 0 there is no x element to set, so only the parameter gets a start value.
  static void initialValues(double*, double* p) { p[0] = 1.0; }

  // An empty body is complete here: numEquations 0 leaves no res element to write.
  template <class T>
  static void residuals(T*, const T*, const T*, const T*, const int*)
  {
  }
};

}  // namespace

KELM_EXPORT_MODEL(NoEquations)
