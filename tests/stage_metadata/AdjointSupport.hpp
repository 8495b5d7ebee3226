#pragma once

// Hand-driven explicit Euler sweeps over a stage in normalized interval time (x' = -rhs,
// s' = -rhsSens), forward with sensitivities and backward with the exact discrete adjoint of
// the same scheme, so that both give the same derivatives up to rounding.

#include <algorithm>
#include <memory>
#include <vector>

#include "StageTestSupport.hpp"

namespace stest
{
class ReverseStage : public IntegratorSingleStageMetaData
{
public:
  using IntegratorSingleStageMetaData::IntegratorSingleStageMetaData;
  std::vector<Parameter::Ptr> const& active() const { return currentSensitivityParameters.ordered(); }
};

// The states at the start of every Euler substep, grid step after grid step, and the
// sensitivities with their parameter list at the same points.
struct ForwardTrace
{
  std::vector<std::vector<double>> states;
  std::vector<std::vector<double>> sensitivities;
  std::vector<std::vector<Parameter::Ptr>> parameters;
};

// m explicit Euler substeps over the current grid step, then the step's end handed back: x' =
// -rhs, s' = -rhsSens. `atSubstep` is called at the start of every substep.
template <class MetaData, class AtSubstep>
void eulerSubsteps(MetaData& md, int m, utils::Array<double>& x, std::vector<double>& s, std::vector<double>& r,
                   std::vector<double>& rs, AtSubstep atSubstep)
{
  const unsigned n = x.size;
  rs.assign(s.size(), 0.0);
  const double a = md.getStepStartTime();
  const double b = md.getStepEndTime();
  const double h = (b - a) / m;
  for (int j = 0; j < m; ++j) {
    md.setStepCurrentTime(a + j * h);
    atSubstep();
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

// Readies the current stage of a forward sweep at its start: x gets the initial states, s the
// initial sensitivities of the current sensitivity parameters, both handed back to the stage.
template <class MetaData> void startForwardStage(MetaData& md, utils::Array<double>& x, std::vector<double>& s)
{
  md.setControlsToEso();
  md.initializeMatrices();
  auto eso = md.getGenericEso();
  const unsigned n = static_cast<unsigned>(eso->getNumStates());
  x = utils::Array<double>(n, 0.0);
  eso->getStateValues(static_cast<int>(n), x.data);
  md.storeInitialStates(x);
  s.assign(md.getNumCurrentSensitivityParameters() * n, 0.0);
  utils::WrappingArray<double> sv(static_cast<unsigned>(s.size()), s.data());
  md.evaluateInitialValues(x, sv);
  md.setSensitivities(sv);
}

// Calls atStep at the start of every grid step of the current stage, interval after interval.
template <class MetaData, class AtStep> void forEachGridStep(MetaData& md, AtStep atStep)
{
  for (unsigned i = 0; i < md.getNumIntegrationIntervals(); ++i) {
    if (i > 0) {
      md.initializeForNextIntegration();
    }
    while (md.getStepEndTime() < 1.0) {
      md.initializeForNewIntegrationStep();
      atStep();
    }
  }
}

template <class Stage> ForwardTrace forwardEuler(Stage& stage, int m)
{
  ForwardTrace trace;
  stage.reset();
  stage.initializeForFirstIntegration();
  utils::Array<double> x(1u, 0.0);
  std::vector<double> s;
  startForwardStage(stage, x, s);
  auto eso = stage.getGenericEso();
  const unsigned n = x.size;
  std::vector<Parameter::Ptr> active = stage.active();
  std::vector<double> r(n), rs;
  forEachGridStep(stage, [&] {
    if (stage.active() != active) {
      // Blocks of parameters that join the current list start from their own initial values.
      std::vector<double> next(stage.active().size() * n, 0.0);
      for (std::size_t k = 0; k < stage.active().size(); ++k) {
        auto it = std::find(active.begin(), active.end(), stage.active()[k]);
        if (it != active.end()) {
          std::size_t old = static_cast<std::size_t>(it - active.begin());
          std::copy(s.begin() + old * n, s.begin() + (old + 1) * n, next.begin() + k * n);
        } else {
          utils::WrappingArray<double> block(n, next.data() + k * n);
          stage.active()[k]->getInitialValuesForIntegration(block, eso);
        }
      }
      s.swap(next);
      active = stage.active();
    }
    eulerSubsteps(stage, m, x, s, r, rs, [&] {
      trace.states.emplace_back(x.data, x.data + n);
      trace.sensitivities.push_back(s);
      trace.parameters.push_back(active);
    });
  });
  return trace;
}

// One reverse Euler substep at the forward state x of the substep's start: lambda -= h * rhs,
// Lagrange derivatives -= h * rhs (the integral from 1 down to the substep's start). `extra`
// is called after the first-order right-hand sides with (stage, x, all adjoints, substep index,
// rhs of all adjoints, rhs of all Lagrange derivatives) and may fill the entries that follow.
struct NoExtra
{
  template <class Stage>
  void operator()(Stage&, std::vector<double>&, std::vector<double>&, std::size_t, std::vector<double>&,
                  std::vector<double>&) const
  {
  }
};

template <class Stage, class Extra = NoExtra>
void reverseEuler(Stage& stage, ForwardTrace const& trace, int m, Extra extra = {})
{
  // First: on a multi-stage metadata this makes the stage to be swept current.
  stage.initializeAtStageDuration();
  const unsigned c = static_cast<unsigned>(stage.getGenericEso()->getNumStates());
  const unsigned b = stage.getNumSensitivityParameters();
  std::size_t substep = trace.states.size();
  std::vector<double> lambda, rhsAdjoints, rhsLagrange, delta;
  auto store = [&](std::vector<double> const& l, std::vector<double> const& d) {
    utils::WrappingArray<double> lv(static_cast<unsigned>(l.size()), const_cast<double*>(l.data()));
    utils::WrappingArray<double> dv(static_cast<unsigned>(d.size()), const_cast<double*>(d.data()));
    stage.setAdjointsAndLagrangeDerivatives(lv, dv);
  };
  std::vector<double> zeros;
  for (int interval = static_cast<int>(stage.getNumIntegrationIntervals()) - 1; interval >= 0; --interval) {
    if (interval < static_cast<int>(stage.getNumIntegrationIntervals()) - 1) {
      stage.initializeForPreviousIntegrationBlock();
    }
    do {
      stage.updateAdjoints();
      stage.getAdjoints(lambda);
      std::vector<double> current;
      stage.getLagrangeDers(current);
      zeros.assign(current.size(), 0.0);
      store(lambda, zeros);
      stage.initializeForNewBackwardsIntegrationStep();
      const double a = stage.getStepStartTime();
      const double h = (stage.getStepEndTime() - a) / m;
      for (int j = m - 1; j >= 0; --j) {
        --substep;
        std::vector<double> x = trace.states[substep];
        stage.setStepCurrentTime(a + j * h);
        stage.setControlsToEso();
        rhsAdjoints.assign(lambda.size(), 0.0);
        rhsLagrange.assign(zeros.size(), 0.0);
        utils::WrappingArray<double> xv(c, x.data());
        std::vector<double> lambda1(lambda.begin(), lambda.begin() + c);
        std::vector<double> r1(c, 0.0);
        std::vector<double> q1(b, 0.0);
        utils::WrappingArray<double> lv(c, lambda1.data());
        utils::WrappingArray<double> rv(c, r1.data());
        utils::WrappingArray<double> qv(b, q1.data());
        stage.calculateAdjointsReverse1stOrder(xv, lv, rv, qv);
        std::copy(r1.begin(), r1.end(), rhsAdjoints.begin());
        std::copy(q1.begin(), q1.end(), rhsLagrange.begin());
        extra(stage, x, lambda, substep, rhsAdjoints, rhsLagrange);
        delta.assign(zeros.size(), 0.0);
        for (std::size_t e = 0; e < lambda.size(); ++e) {
          lambda[e] -= h * rhsAdjoints[e];
        }
        for (std::size_t e = 0; e < delta.size(); ++e) {
          delta[e] = -h * rhsLagrange[e];
        }
        stage.setStepCurrentTime(a + j * h);
        store(lambda, delta);
      }
    } while (stage.getStepStartTime() > 0.0);
  }
  stage.updateAdjoints();
  stage.getAdjoints(lambda);
  store(lambda, std::vector<double>(zeros.size(), 0.0));
}
} // namespace stest
