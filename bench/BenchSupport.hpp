#pragma once

// Pieces shared by the benchmark programs: the structure of a compiled model (index lists,
// Jacobian pattern, constant mass matrix), thread CPU time, a stage that keeps the states and
// sensitivities of its last grid point, and the comparison of two integrators at equal error.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

#include <Eigen/Core>

#include "foundation/Array.hpp"
#include "model/GenericEso.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"

namespace bench {

// Model structure: index lists and the Jacobian entries split into state columns (dF/dx) and
// derivative columns (dF/d der_x, constant for the benchmark models).
struct ModelStructure {
  int n = 0;
  std::vector<int> stateIndices;  // 0 .. n-1
  std::vector<int> differential;  // eso indices of the differential states
  std::vector<int> rows, cols;    // all Jacobian entries (state and parameter columns)
  std::vector<int> massRows, massCols;
  std::vector<double> massValues;  // dF/d der_x
  Eigen::VectorXd initialStates;

  explicit ModelStructure(GenericEso& eso)
  {
    n = eso.getNumStates();
    stateIndices.resize(n);
    for (int i = 0; i < n; ++i) stateIndices[i] = i;
    const int nd = eso.getNumDifferentialVariables();
    differential.resize(std::max(nd, 1));
    eso.getDifferentialIndex(nd, differential.data());
    differential.resize(nd);
    const int nnz = eso.getNumNonZeroes();
    rows.resize(std::max(nnz, 1));
    cols.resize(std::max(nnz, 1));
    eso.getJacobianStruct(nnz, rows.data(), cols.data());
    rows.resize(nnz);
    cols.resize(nnz);
    const int m = eso.getNumDifferentialNonZeroes();
    massRows.resize(std::max(m, 1));
    massCols.resize(std::max(m, 1));
    massValues.resize(std::max(m, 1));
    eso.getDiffJacobianStruct(m, massRows.data(), massCols.data());
    std::vector<double> zero(std::max(nd, 1), 0.0);
    eso.setDerivativeValues(nd, zero.data());
    if (eso.getDiffJacobianValues(m, massValues.data()) != 0) {
      throw std::runtime_error("mass matrix evaluation failed");
    }
    massRows.resize(m);
    massCols.resize(m);
    massValues.resize(m);
    initialStates.resize(n);
    eso.getStateValues(n, initialStates.data());
  }
};

inline double cpuSeconds()
{
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// A stage whose last grid point's states (and sensitivities) are kept.
class EndStateStage : public IntegratorSingleStageMetaData
{
public:
  using IntegratorSingleStageMetaData::IntegratorSingleStageMetaData;
  void setStates(utils::Array<double> const& x) override
  {
    last = Eigen::Map<const Eigen::VectorXd>(x.data, x.size);
    IntegratorSingleStageMetaData::setStates(x);
  }
  void setSensitivities(utils::Array<double> const& s) override
  {
    lastSensitivities = Eigen::Map<const Eigen::VectorXd>(s.data, s.size);
    IntegratorSingleStageMetaData::setSensitivities(s);
  }
  Eigen::VectorXd last;
  Eigen::VectorXd lastSensitivities;
};

struct Measured {
  double rtol;
  double error;
  double seconds;
};

// The rows above compare the two integrators at the same rtol, where they reach different
// errors. Here each Zolt run is set against the IDAS time for the same error, interpolated
// log-log between the two IDAS runs whose errors enclose it.
inline void printEqualErrorRatios(std::vector<Measured> const& zolt, std::vector<Measured> const& idas)
{
  if (zolt.empty() || idas.size() < 2) return;
  std::printf(" at equal error (IDAS time interpolated log-log in its error)\n");
  for (Measured const& z : zolt) {
    std::printf("  Zolt rtol %.0e err %9.2e cpu %9.3f ms: ", z.rtol, z.error, 1e3 * z.seconds);
    bool found = false;
    for (std::size_t i = 0; i + 1 < idas.size() && !found; ++i) {
      const Measured& a = idas[i];
      const Measured& b = idas[i + 1];
      if (!(z.error > 0.0 && a.error > 0.0 && b.error > 0.0)) continue;
      if ((z.error - a.error) * (z.error - b.error) > 0.0) continue;
      const double s = a.error == b.error ? 0.0
                                          : std::log(z.error / a.error) / std::log(b.error / a.error);
      const double seconds = std::exp(std::log(a.seconds) + s * std::log(b.seconds / a.seconds));
      std::printf("IDAS %9.3f ms, ratio Zolt/IDAS %.2f\n", 1e3 * seconds, z.seconds / seconds);
      found = true;
    }
    if (!found) std::printf("outside the errors of the IDAS runs\n");
  }
}

}  // namespace bench
