#pragma once

// Single- and multi-stage NLPs of first or second order over stages of compiled fixture models,
// integrated by hand-driven explicit Euler sweeps: forward with sensitivities, then backward with
// the exact discrete adjoint (and, in second order, the second-order adjoints), after the NLP has
// handed its multipliers to the stages.

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OptimizerTestSupport.hpp"
#include "optimizer_metadata/OptimizerMSMetaData2ndOrder.hpp"
#include "optimizer_metadata/OptimizerSSMetaData2ndOrder.hpp"
#include "stage_metadata/MultiStageTestSupport.hpp"
#include "stage_metadata/MultipleShootingConstraint.hpp"
#include "stage_metadata/SecondOrderSupport.hpp"

namespace otest
{
struct FirstOrder
{
  using Stage = stest::ReverseStage;
  using StageBase = IntegratorSingleStageMetaData;
  using Chain = IntegratorMultiStageMetaData;
  using Nlp = OptimizerSingleStageMetaData;
  using ChainNlp = OptimizerMultiStageMetaData;
};

struct SecondOrder
{
  using Stage = stest::Reverse2ndStage;
  using StageBase = IntegratorSSMetaData2ndOrder;
  using Chain = IntegratorMSMetaData2ndOrder;
  using Nlp = OptimizerSSMetaData2ndOrder;
  using ChainNlp = OptimizerMSMetaData2ndOrder;
};

// A control piecewise constant on equal parts of the stage; per value 'd' decision variable or
// 'c' constant parameter.
struct ControlDef
{
  unsigned esoIndex;
  std::vector<double> values;
  std::string roles;
};

struct StageDef
{
  std::string model;
  std::vector<ControlDef> controls;
  double duration = 1.0;
  char durationRole = 'd'; // 'd', 'c' or '-' (no sensitivity)
  // Own initial values (state index, value), decision variables.
  std::vector<std::pair<unsigned, double>> initials;
  // Point constraints (model index, normalized stage time), then the objective variable.
  std::vector<std::pair<unsigned, double>> constraints;
  unsigned objective = 0;
};

enum class Link
{
  SingleShooting,
  MultipleShooting
};

// Per mapping: the linked variables (previous stage's index to the next stage's) in single
// shooting; multiple shooting adds a continuity constraint per listed variable instead.
struct ChainDef
{
  std::vector<StageDef> stages;
  Link link = Link::SingleShooting;
  std::vector<std::pair<unsigned, unsigned>> linked;
};

inline void setRole(Parameter& p, char role)
{
  p.setWithSensitivity(role != '-');
  p.setIsDecisionVariable(role == 'd');
}

template <class Order> struct EulerNlp
{
  using Stage = typename Order::Stage;
  ChainDef def;
  int m;
  std::vector<std::shared_ptr<Stage>> stages;
  std::vector<std::vector<InitialValueParameter::Ptr>> initials;
  std::shared_ptr<typename Order::Chain> md;
  std::vector<std::shared_ptr<typename Order::Nlp>> stageNlps;
  std::shared_ptr<OptimizerMetaData> nlp; // the stage's NLP for one stage, else the chain's
  std::shared_ptr<typename Order::ChainNlp> chainNlp;
  std::vector<std::shared_ptr<GlobalConstraint>> continuity;

  explicit EulerNlp(ChainDef d, int substeps = 20) : def(std::move(d)), m(substeps)
  {
    for (StageDef const& s : def.stages) {
      std::vector<Control> controls;
      std::vector<std::shared_ptr<DurationParameter>> durations;
      for (ControlDef const& c : s.controls) {
        std::vector<double> points;
        for (std::size_t i = 0; i <= c.values.size(); ++i) {
          points.push_back(static_cast<double>(i) / static_cast<double>(c.values.size()));
        }
        auto grid = makeGrid(points, PIECEWISE_CONSTANT, c.values, s.duration);
        auto params = grid->getAllControlParameter();
        for (std::size_t i = 0; i < params.size(); ++i) {
          setRole(*params[i], c.roles.at(i));
        }
        durations.push_back(grid->getDurationPointer());
        controls.push_back(makeControl(c.esoIndex, {grid}));
      }
      auto duration = std::make_shared<DurationParameter>(s.duration);
      duration->setParameterLowerBound(0.1);
      duration->setParameterUpperBound(10.0);
      durations.push_back(duration);
      for (auto const& d : durations) {
        setRole(*d, s.durationRole);
      }
      std::vector<InitialValueParameter::Ptr> own;
      for (auto const& [state, value] : s.initials) {
        own.push_back(userInitial(state, value, true));
        own.back()->setStateIndex(state);
        own.back()->setEquationIndex(state);
      }
      initials.push_back(own);
      stages.push_back(std::make_shared<Stage>(std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath(s.model)),
                                               controls, own, duration, std::vector<double>{0.5}));
      auto stageNlp = std::make_shared<typename Order::Nlp>(stages.back());
      std::vector<StatePointConstraint> constraints;
      for (auto const& [eso, t] : s.constraints) {
        constraints.push_back(pointConstraint(eso, t));
      }
      stageNlp->setConstraints(constraints);
      stageNlp->setObjective(pointConstraint(s.objective, 1.0));
      stageNlp->calculateOptimizerProblemDimensions();
      stageNlps.push_back(stageNlp);
    }
    if (stages.size() == 1) {
      nlp = stageNlps[0];
      return;
    }
    std::vector<std::shared_ptr<Mapping>> mappings;
    for (std::size_t k = 1; k < stages.size(); ++k) {
      if (def.link == Link::MultipleShooting) {
        mappings.push_back(std::make_shared<MultipleShootingMapping>());
      } else {
        Mapping::IndexMap map(def.linked.begin(), def.linked.end());
        mappings.push_back(mstest::nameMapping(map, map));
      }
    }
    md = std::make_shared<typename Order::Chain>(
        mappings, std::vector<std::shared_ptr<typename Order::StageBase>>(stages.begin(), stages.end()));
    chainNlp = std::make_shared<typename Order::ChainNlp>(
        std::vector<std::shared_ptr<OptimizerSingleStageMetaData>>(stageNlps.begin(), stageNlps.end()), md,
        std::vector<bool>(stages.size(), true));
    std::vector<std::shared_ptr<GlobalConstraint>> global;
    if (def.link == Link::MultipleShooting) {
      for (unsigned k = 0; k + 1 < stages.size(); ++k) {
        for (auto const& [from, to] : def.linked) {
          auto c = std::make_shared<MultipleShootingConstraint>();
          c->setEsoIndex(from);
          c->setStageIndex(k);
          for (auto const& q : initials[k + 1]) {
            if (q->getStateIndex() == to) {
              c->setInitialValueParameterNextStage(q);
            }
          }
          global.push_back(c);
        }
      }
    }
    chainNlp->setGlobalConstraints(global);
    continuity = global;
    nlp = chainNlp;
  }

  OptimizerProblemDimensions const& dim() const { return nlp->getOptProbDim(); }
  OptimizerMetaData2ndOrder& nlp2() const { return dynamic_cast<OptimizerMetaData2ndOrder&>(*nlp); }

  // Multipliers of the nonlinear constraints and the objective's weight.
  std::vector<double> multipliers() const
  {
    std::vector<double> mu;
    for (unsigned i = 0; i < dim().numNonLinConstraints; ++i) {
      mu.push_back(multiplierScale * 0.8 * std::cos(1.3 * i + 0.4));
    }
    return mu;
  }
  double objectiveWeight = 1.3;
  double multiplierScale = 1.0;

  void handMultipliers()
  {
    std::vector<double> mu = multipliers();
    utils::Array<double> nl(static_cast<unsigned>(mu.size()), 0.0), lin(dim().numLinConstraints, 0.0);
    std::copy(mu.begin(), mu.end(), nl.data);
    nlp->setLagrangeMultipliers(nl, lin);
    nlp->setObjectiveLagrangeMultiplier(objectiveWeight);
  }

  // Forward sweep, multipliers, backward sweep (second order when the order has it).
  void sweep()
  {
    constexpr bool second = std::is_same_v<Order, SecondOrder>;
    if (!md) {
      stest::ForwardTrace trace = stest::forwardEuler(*stages[0], m);
      handMultipliers();
      if constexpr (second) {
        stest::reverseEuler(*stages[0], trace, m, stest::SecondOrderRhs{&trace});
      } else {
        stest::reverseEuler(*stages[0], trace, m);
      }
      stages[0]->setInitialLagrangeDerivatives();
      return;
    }
    std::vector<stest::ForwardTrace> traces;
    mstest::eulerSweep(*md, m, true, {}, &traces);
    handMultipliers();
    if constexpr (second) {
      mstest::reverseSweep(*md, traces, m, stest::ChainSecondOrderRhs{&traces});
    } else {
      mstest::reverseSweep(*md, traces, m);
    }
  }

  // (sensitivity parameter, multiplier) of each continuity row's next initial value.
  std::vector<std::pair<std::size_t, double>> continuityTerms() const
  {
    const std::vector<Parameter::Ptr> params = sensitivityParameters();
    const std::vector<double> mu = multipliers();
    const std::size_t first = mu.size() - continuity.size();
    std::vector<std::pair<std::size_t, double>> out;
    for (std::size_t i = 0; i < continuity.size(); ++i) {
      auto const& q = std::dynamic_pointer_cast<MultipleShootingConstraint>(continuity[i])
                          ->getInitialValueParameterNextStage();
      out.emplace_back(static_cast<std::size_t>(std::find(params.begin(), params.end(), q) - params.begin()),
                       mu[first + i]);
    }
    return out;
  }

  IntegratorMetaData& metaData() const
  {
    return md ? static_cast<IntegratorMetaData&>(*md) : static_cast<IntegratorMetaData&>(*stages[0]);
  }

  std::vector<Parameter::Ptr> sensitivityParameters() const
  {
    std::vector<Parameter::Ptr> p;
    metaData().getSensitivityParameters(p);
    return p;
  }

  // The first-order Lagrange derivatives of a sweep, one per sensitivity parameter.
  std::vector<double> lagrangeGradient()
  {
    sweep();
    std::vector<double> l;
    metaData().getLagrangeDers(l);
    l.resize(sensitivityParameters().size());
    return l;
  }

  // NLP columns of the decision variables or the constant parameters, as sensitivity parameters.
  std::vector<unsigned> columns(bool decisionVariables) const
  {
    std::vector<unsigned> i;
    if (chainNlp) {
      const auto n = static_cast<unsigned>(stages.size());
      decisionVariables ? chainNlp->getDecVarIndicesOfPreviousStages(i, n)
                        : chainNlp->getConstParamIndicesOfPreviousStages(i, n);
    } else {
      decisionVariables ? stageNlps[0]->getDecisionVariableIndices(i) : stageNlps[0]->getConstantParameterIndices(i);
    }
    return i;
  }
  std::vector<unsigned> decisionVariables() const { return columns(true); }
  std::vector<unsigned> constantParameters() const { return columns(false); }
};

// H[p][q]: central differences by sensitivity parameter p of the first-order Lagrange
// derivative q.
inline std::vector<std::vector<double>> lagrangeGradientDifferences(EulerNlp<FirstOrder>& nlp, double eps = 1e-5)
{
  const std::vector<Parameter::Ptr> params = nlp.sensitivityParameters();
  auto move = [&](std::size_t j, double d) { params[j]->setParameterValue(params[j]->getParameterValue() + d); };
  return centralDifferences(params.size(), move, [&] { return nlp.lagrangeGradient(); }, eps);
}
} // namespace otest
