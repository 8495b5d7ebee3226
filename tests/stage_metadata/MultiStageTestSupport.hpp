#pragma once

// Chains of decay stages and a hand-driven explicit Euler sweep through the multi-stage metadata.

#include <memory>
#include <vector>

#include "StageTestSupport.hpp"
#include "stage_metadata/IntegratorMultiStageMetaData.hpp"

namespace mstest
{
// One decay stage (x' = -k x): k (model index 1) constant on the stage, a constraint on x at the
// stage end (and optionally in the middle). x0 is given by the input only when `ownInitial`.
struct DecayStage
{
  std::shared_ptr<GenericEso> eso = stest::kelm("decay");
  InitialValueParameter::Ptr x0;
  DurationParameter::Ptr duration;
  std::shared_ptr<IntegratorSingleStageMetaData> stage;
  DecayStage(double k, double T, bool ownInitial, double x0Value = 1.2, bool endConstraint = true)
  {
    duration = std::make_shared<DurationParameter>(T);
    std::vector<InitialValueParameter::Ptr> initials;
    if (ownInitial) {
      x0 = stest::userInitial(0, x0Value, true);
      initials.push_back(x0);
    }
    Control c = stest::makeControl(1, {stest::makeGrid({0, 1}, PIECEWISE_CONSTANT, {k}, T)});
    stage = std::make_shared<IntegratorSingleStageMetaData>(eso, std::vector<Control>{c}, initials, duration,
                                                            std::vector<double>{0.5});
    stage->addNonlinearConstraint(0, 0, 0.5, 0.0);
    if (endConstraint) {
      stage->addNonlinearConstraint(0, 1, 1.0, 0.0);
    }
  }
};

inline std::shared_ptr<Mapping> identityMapping()
{
  auto m = std::make_shared<SingleShootingMapping>();
  m->setIndexMaps({{0u, 0u}}, {{0u, 0u}});
  return m;
}

// Explicit Euler in normalized interval time, m sub-steps per grid step: x' = -rhs.
inline void eulerSweep(IntegratorMultiStageMetaData& md, int m, bool withSensitivities = true,
                       std::vector<std::shared_ptr<IntegratorSingleStageMetaData>> const& stages = {})
{
  md.reset();
  for (unsigned st = 0; st < md.getNumStages(); ++st) {
    md.initializeForFirstIntegration();
    if (!withSensitivities) {
      // A plain simulation: the stages integrate no sensitivity parameters.
      stages[md.getCurrentStage()]->clearActiveParameters();
    }
    md.setControlsToEso();
    md.initializeMatrices();
    auto eso = md.getGenericEso();
    const unsigned n = static_cast<unsigned>(eso->getNumStates());
    utils::Array<double> x(n, 0.0);
    eso->getStateValues(static_cast<int>(n), x.data);
    md.storeInitialStates(x);
    std::vector<double> s(md.getNumCurrentSensitivityParameters() * n, 0.0);
    {
      utils::WrappingArray<double> sv(static_cast<unsigned>(s.size()), s.data());
      md.evaluateInitialValues(x, sv);
      md.setSensitivities(sv);
    }
    std::vector<double> r(n), rs;
    for (unsigned i = 0; i < md.getNumIntegrationIntervals(); ++i) {
      if (i > 0) {
        md.initializeForNextIntegration();
      }
      while (md.getStepEndTime() < 1.0) {
        md.initializeForNewIntegrationStep();
        rs.assign(s.size(), 0.0);
        const double a = md.getStepStartTime();
        const double b = md.getStepEndTime();
        const double h = (b - a) / m;
        for (int j = 0; j < m; ++j) {
          md.setStepCurrentTime(a + j * h);
          utils::WrappingArray<double> rv(n, r.data());
          md.calculateRhsStates(x, rv);
          if (!s.empty()) {
            utils::WrappingArray<double> sv(static_cast<unsigned>(s.size()), s.data());
            utils::WrappingArray<double> rsv(static_cast<unsigned>(rs.size()), rs.data());
            md.calculateSensitivitiesForward1stOrder(sv, rsv);
          }
          for (unsigned e = 0; e < n; ++e) {
            x.data[e] -= h * r[e];
          }
          for (std::size_t e = 0; e < s.size(); ++e) {
            s[e] -= h * rs[e];
          }
        }
        md.setStepCurrentTime(b);
        md.setStates(x);
        utils::WrappingArray<double> sv(static_cast<unsigned>(s.size()), s.data());
        md.setSensitivities(sv);
      }
    }
  }
}
} // namespace mstest
