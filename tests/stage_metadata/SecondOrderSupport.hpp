#pragma once

// Hand-driven second-order reverse sweeps: a second-order stage whose current sensitivity
// parameters a sweep can see, and the second-order right-hand sides that stest::reverseEuler adds
// after the first-order ones, for one stage and for a chain of stages.

#include <algorithm>
#include <memory>
#include <vector>

#include "AdjointSupport.hpp"
#include "stage_metadata/IntegratorMSMetaData2ndOrder.hpp"
#include "stage_metadata/IntegratorSSMetaData2ndOrder.hpp"

namespace stest
{
class Reverse2ndStage : public IntegratorSSMetaData2ndOrder
{
public:
  Reverse2ndStage(std::shared_ptr<GenericEso2ndOrder> const& eso, std::vector<Control> const& controls,
                  std::vector<InitialValueParameter::Ptr> const& initials, DurationParameter::Ptr const& duration,
                  std::vector<double> const& grid)
      : IntegratorSingleStageMetaData(eso, controls, initials, duration, grid),
        IntegratorSSMetaData2ndOrder(eso, controls, initials, duration, grid)
  {
  }
  std::vector<Parameter::Ptr> const& active() const { return currentSensitivityParameters.ordered(); }
};

inline std::shared_ptr<GenericEso2ndOrder> kelm2(std::string const& name)
{
  return std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath(name));
}

// Sensitivities of the stage's current parameters in its order, taken from the forward trace.
inline std::vector<double> currentSensitivities(std::vector<Parameter::Ptr> const& current, ForwardTrace const& trace,
                                                std::size_t substep, std::size_t c)
{
  std::vector<double> s(current.size() * c, 0.0);
  auto const& recorded = trace.parameters[substep];
  for (std::size_t k = 0; k < current.size(); ++k) {
    for (std::size_t r = 0; r < recorded.size(); ++r) {
      if (recorded[r] == current[k]) {
        std::copy(trace.sensitivities[substep].begin() + static_cast<std::ptrdiff_t>(r * c),
                  trace.sensitivities[substep].begin() + static_cast<std::ptrdiff_t>((r + 1) * c),
                  s.begin() + static_cast<std::ptrdiff_t>(k * c));
      }
    }
  }
  return s;
}

// Second-order right-hand sides of one stage at a substep of its forward trace.
struct SecondOrderRhs
{
  ForwardTrace const* trace;
  void operator()(Reverse2ndStage& stage, std::vector<double>& x, std::vector<double>& lambda, std::size_t substep,
                  std::vector<double>& rhsAdjoints, std::vector<double>& rhsLagrange) const
  {
    using WA = utils::WrappingArray<double>;
    const std::size_t c = x.size();
    const std::size_t b = stage.getNumSensitivityParameters();
    std::vector<double> s = currentSensitivities(stage.active(), *trace, substep, c);
    WA xv(static_cast<unsigned>(c), x.data()), sv(static_cast<unsigned>(s.size()), s.data());
    WA lv(static_cast<unsigned>(lambda.size()), lambda.data());
    WA rv(static_cast<unsigned>(rhsAdjoints.size() - c), rhsAdjoints.data() + c);
    WA qv(static_cast<unsigned>(rhsLagrange.size() - b), rhsLagrange.data() + b);
    stage.calculateAdjointsReverse2ndOrder(xv, sv, lv, rv, qv);
  }
};

// Second-order right-hand sides of the multi-stage metadata at a substep, with the whole
// sensitivity vector of the forward trace of the current stage.
struct ChainSecondOrderRhs
{
  std::vector<ForwardTrace> const* traces;
  void operator()(IntegratorMSMetaData2ndOrder& md, std::vector<double>& x, std::vector<double>& lambda,
                  std::size_t substep, std::vector<double>& rhsAdjoints, std::vector<double>& rhsLagrange) const
  {
    using WA = utils::WrappingArray<double>;
    const std::size_t c = x.size();
    const std::size_t P = md.getNumSensitivityParameters();
    std::vector<double> S = (*traces)[md.getCurrentStage()].sensitivities[substep];
    WA xv(static_cast<unsigned>(c), x.data()), sv(static_cast<unsigned>(S.size()), S.data());
    WA lv(static_cast<unsigned>(lambda.size()), lambda.data());
    WA rv(static_cast<unsigned>(rhsAdjoints.size() - c), rhsAdjoints.data() + c);
    WA qv(static_cast<unsigned>(rhsLagrange.size() - P), rhsLagrange.data() + P);
    md.calculateAdjointsReverse2ndOrder(xv, sv, lv, rv, qv);
  }
};
} // namespace stest
