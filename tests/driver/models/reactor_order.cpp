// The equations of stage_reactor (cA, cB, T, tc; control Tj) with the states declared in another
// order, set at compile time:
//   REACTOR_STATES     the reactor's state numbers (0 cA, 1 cB, 2 T, 3 tc) in declaration order;
//                      a number left out (cB or tc, on which no other equation depends) drops that
//                      state and its equation
//   REACTOR_EQUATIONS  the same numbers in the order of the residuals: the mass matrix is the
//                      identity where both orders agree, else a permutation
//   REACTOR_EXTRA      1: a state q declared first, der_q = k2(T)*cA*cB, its equation last
//   start values cA = 1, T = 330, the others 0; Tj = 340
#include "../../fixtures/models/StageKinetics.hpp"
#include "kelm/KelmModel.hpp"

namespace {

constexpr int order[] = {REACTOR_STATES};
constexpr int equations[] = {REACTOR_EQUATIONS};
constexpr int kept = static_cast<int>(sizeof(order) / sizeof(order[0]));
constexpr int extra = REACTOR_EXTRA;
static_assert(sizeof(equations) == sizeof(order), "one equation per kept state");

struct ReactorOrder {
  static constexpr int numEquations = kept + extra;
  static constexpr int numStates = kept + extra;
  static constexpr int numParameters = 1;
  static constexpr int numConditions = 0;

  static std::vector<std::string> stateNames()
  {
    const char* reactor[] = {"cA", "cB", "T", "tc"};
    std::vector<std::string> names;
    if (extra != 0) {
      names.push_back("q");
    }
    for (int r : order) {
      names.push_back(reactor[r]);
    }
    return names;
  }
  static std::vector<std::string> parameterNames() { return {"Tj"}; }

  static void initialValues(double* x, double* p)
  {
    const double reactor[] = {1.0, 0.0, 330.0, 0.0};
    for (int i = 0; i < kept; ++i) {
      x[extra + i] = reactor[order[i]];
    }
    p[0] = 340.0;
  }

  template <class T>
  static void residuals(T* res, const T* der_x, const T* x, const T* p, const int*)
  {
    T xr[4] = {T(0.0), T(0.0), T(0.0), T(0.0)};
    T dr[4] = {T(0.0), T(0.0), T(0.0), T(0.0)};
    for (int i = 0; i < kept; ++i) {
      xr[order[i]] = x[extra + i];
      dr[order[i]] = der_x[extra + i];
    }
    const T k1 = stage_kinetics::k1(xr[2]);
    const T k2 = stage_kinetics::k2(xr[2]);
    T r[4] = {dr[0] + k1 * xr[0], dr[1] - k1 * xr[0] + k2 * xr[1], dr[2] - 5.0 * (p[0] - xr[2]) - 20.0 * k1 * xr[0],
              dr[3] - 1.0};
    for (int e = 0; e < kept; ++e) {
      res[e] = r[equations[e]];
    }
    if (extra != 0) {
      res[kept] = der_x[0] - k2 * xr[0] * xr[1];
    }
  }
};

}  // namespace

KELM_EXPORT_MODEL(ReactorOrder)
