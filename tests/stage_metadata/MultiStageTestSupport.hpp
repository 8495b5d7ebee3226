#pragma once

// Chains of decay stages and hand-driven explicit Euler sweeps through the multi-stage metadata:
// forward (optionally keeping a trace per stage) and backward with the exact discrete adjoint.

#include <memory>
#include <utility>
#include <vector>

#include "AdjointSupport.hpp"
#include "stage_metadata/IntegratorMultiStageMetaData.hpp"

namespace mstest
{
// One decay stage (x' = -k x): k (model index 1) constant on the stage, a constraint on x at the
// stage end (and optionally in the middle). x0 is given by the input only when `ownInitial`; a
// plot grid of `plotResolution` points, when given, is active before the constraints are placed.
// Stage is the single-stage metadata class (first or second order).
template <class Stage> struct BasicDecayStage
{
  std::shared_ptr<KelmGenericEso> eso = std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("decay"));
  InitialValueParameter::Ptr x0;
  DurationParameter::Ptr duration;
  std::shared_ptr<Stage> stage;
  BasicDecayStage(double k, double T, bool ownInitial, double x0Value = 1.2, bool endConstraint = true,
                  unsigned plotResolution = 0)
  {
    duration = std::make_shared<DurationParameter>(T);
    std::vector<InitialValueParameter::Ptr> initials;
    if (ownInitial) {
      x0 = stest::userInitial(0, x0Value, true);
      initials.push_back(x0);
    }
    Control c = stest::makeControl(1, {stest::makeGrid({0, 1}, PIECEWISE_CONSTANT, {k}, T)});
    stage = std::make_shared<Stage>(eso, std::vector<Control>{c}, initials, duration, std::vector<double>{0.5});
    if (plotResolution > 0) {
      stage->setPlotGrid(plotResolution, {});
      stage->activatePlotGrid();
      stage->createGlobalGrid();
    }
    stage->addNonlinearConstraint(0, 0, 0.5, 0.0);
    if (endConstraint) {
      stage->addNonlinearConstraint(0, 1, 1.0, 0.0);
    }
  }
};
using DecayStage = BasicDecayStage<IntegratorSingleStageMetaData>;

inline std::shared_ptr<Mapping> nameMapping(Mapping::IndexMap variables, Mapping::IndexMap equations)
{
  auto m = std::make_shared<SingleShootingMapping>();
  m->setIndexMaps(std::move(variables), std::move(equations));
  return m;
}

inline std::shared_ptr<Mapping> identityMapping() { return nameMapping({{0u, 0u}}, {{0u, 0u}}); }

// Explicit Euler in normalized interval time, m sub-steps per grid step: x' = -rhs. With `traces`,
// one trace per stage gets the states and the whole sensitivity vector (carried block first) at
// the start of every substep.
inline void eulerSweep(IntegratorMultiStageMetaData& md, int m, bool withSensitivities = true,
                       std::vector<std::shared_ptr<IntegratorSingleStageMetaData>> const& stages = {},
                       std::vector<stest::ForwardTrace>* traces = nullptr)
{
  md.reset();
  if (traces) {
    traces->assign(md.getNumStages(), {});
  }
  for (unsigned st = 0; st < md.getNumStages(); ++st) {
    md.initializeForFirstIntegration();
    if (!withSensitivities) {
      // A plain simulation: the stages integrate no sensitivity parameters.
      stages[md.getCurrentStage()]->clearActiveParameters();
    }
    utils::Array<double> x(1u, 0.0);
    std::vector<double> s;
    stest::startForwardStage(md, x, s);
    const unsigned n = x.size;
    std::vector<double> r(n), rs;
    stest::forEachGridStep(md, [&] {
      stest::eulerSubsteps(md, m, x, s, r, rs, [&] {
        if (traces) {
          (*traces)[st].states.emplace_back(x.data, x.data + n);
          (*traces)[st].sensitivities.push_back(s);
        }
      });
    });
  }
}

// The backward sweep of the reverse integrators over a forward trace of every stage: stage after
// stage from the last, then the initial-value derivatives. `extra` as in stest::reverseEuler.
template <class MetaData, class Extra = stest::NoExtra>
void reverseSweep(MetaData& md, std::vector<stest::ForwardTrace> const& traces, int m, Extra extra = {})
{
  for (unsigned st = md.getNumStages(); st-- > 0;) {
    stest::reverseEuler(md, traces[st], m, extra);
  }
  md.setInitialLagrangeDerivatives();
}

// Multipliers of the constraints of stage s, by position.
inline std::vector<double> stageMultipliers(unsigned s) { return {0.7 - 0.4 * s, -1.3 + s, 0.45}; }

template <class StagePtrs> void setStageMultipliers(StagePtrs const& stages)
{
  for (unsigned s = 0; s < stages.size(); ++s) {
    std::vector<double> mu = stageMultipliers(s);
    stages[s]->setLagrangeMultipliers(utils::Array<double>(static_cast<unsigned>(mu.size()), mu.data()));
  }
}

// d/dp of sum(mu * constraint values) (multipliers of stageMultipliers) from the forward
// sensitivities that the last sweep recorded: each stage's own records (its columns follow the
// earlier stages' parameters) and the records of the coupling to the earlier stages (global
// columns).
inline std::vector<double> recordedGradient(IntegratorMultiStageMetaData const& md,
                                            std::vector<std::shared_ptr<IntegratorSingleStageMetaData>> const& stages)
{
  std::vector<double> gradient(md.getNumSensitivityParameters(), 0.0);
  const auto coupling = md.getIntOptData();
  unsigned offset = 0;
  for (unsigned s = 0; s < stages.size(); ++s) {
    const std::vector<double> mu = stageMultipliers(s);
    auto add = [&](SavedOptDataStruct const& r, unsigned first) {
      for (std::size_t i = 0; i < r.constraintPositions.size(); ++i) {
        for (std::size_t k = 0; k < static_cast<std::size_t>(r.numSensParams); ++k) {
          gradient[first + r.sensParamIndices[k]] +=
              mu[r.constraintPositions[i]] * r.gradients.data[i * r.numSensParams + k];
        }
      }
    };
    const auto own = stages[s]->getIntOptData();
    for (auto const& [t, r] : own[0]) {
      add(r, offset);
    }
    for (auto const& [t, r] : coupling[s]) {
      add(r, 0);
    }
    offset += stages[s]->getNumSensitivityParameters();
  }
  return gradient;
}

// sum(mu * constraint values) (multipliers of stageMultipliers) of the last sweep.
inline double recordedObjective(std::vector<std::shared_ptr<IntegratorSingleStageMetaData>> const& stages)
{
  double value = 0.0;
  for (unsigned s = 0; s < stages.size(); ++s) {
    const std::vector<double> mu = stageMultipliers(s);
    const auto own = stages[s]->getIntOptData();
    for (auto const& [t, r] : own[0]) {
      for (std::size_t i = 0; i < r.constraintPositions.size(); ++i) {
        value += mu[r.constraintPositions[i]] * r.values.data[i];
      }
    }
  }
  return value;
}

// d/dp of sum(mu * constraint values) (multipliers of stageMultipliers) from an adjoint sweep
// after a forward sweep without sensitivities, in the global parameter order.
inline std::vector<double> adjointGradient(IntegratorMultiStageMetaData& md,
                                           std::vector<std::shared_ptr<IntegratorSingleStageMetaData>> const& stages,
                                           int m)
{
  std::vector<stest::ForwardTrace> traces;
  eulerSweep(md, m, false, stages, &traces);
  setStageMultipliers(stages);
  reverseSweep(md, traces, m);
  std::vector<double> gradient;
  md.getLagrangeDers(gradient);
  return gradient;
}

// fd[p][q]: the central difference by sensitivity parameter p of entry q of adjointGradient.
inline std::vector<std::vector<double>>
adjointGradientDifferences(IntegratorMultiStageMetaData& md,
                           std::vector<std::shared_ptr<IntegratorSingleStageMetaData>> const& stages, int m,
                           double eps = 1e-5)
{
  std::vector<std::shared_ptr<Parameter>> params;
  md.getSensitivityParameters(params);
  std::vector<std::vector<double>> fd;
  for (auto const& p : params) {
    const double v = p->getParameterValue();
    p->setParameterValue(v + eps);
    const std::vector<double> plus = adjointGradient(md, stages, m);
    p->setParameterValue(v - eps);
    const std::vector<double> minus = adjointGradient(md, stages, m);
    p->setParameterValue(v);
    fd.emplace_back(plus.size());
    for (std::size_t q = 0; q < plus.size(); ++q) {
      fd.back()[q] = (plus[q] - minus[q]) / (2 * eps);
    }
  }
  return fd;
}
} // namespace mstest
