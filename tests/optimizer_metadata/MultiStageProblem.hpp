#pragma once

// Chains of stages of the three-state fixture model (x' = u - k x, y' = x^2, z' = u x) in single
// or multiple shooting, with their single- and multi-stage optimizer metadata, integrated by the
// forward Zolt integrator with sensitivities; the NLP's values as one vector for differences.

#include <cmath>
#include <utility>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "OptimizerTestSupport.hpp"
#include "integrators/DaeInitialization.hpp"
#include "integrators/ForwardIntegratorZolt.hpp"
#include "optimizer_metadata/OptimizerMultiStageMetaData.hpp"
#include "stage_metadata/MultipleShootingConstraint.hpp"

namespace otest
{
// Model indices of the fixture: states x, y, z, parameters k, u.
constexpr unsigned X = 0, Y = 1, Z = 2, K = 3, U = 4;

// Penalties on the tape: P = sum over all values v of 3 (v - 0.1)^2, S = sum over all samples s
// of (s - 0.4)^2 + 0.7 s.
inline had::AReal parameterPenalty(CustomObjectiveUtils::ParameterPenaltyInputs inputs, had::ADGraph* tape)
{
  had::g_ADGraph = tape;
  had::AReal total = had::NewAReal(0.0);
  for (auto const& [key, values] : inputs) {
    for (had::AReal const& v : values) {
      total = total + ((v - 0.1) * (v - 0.1)) * 3.0;
    }
  }
  return total;
}

inline had::AReal statePenalty(CustomObjectiveUtils::StatePenaltyInputs inputs, had::ADGraph* tape)
{
  had::g_ADGraph = tape;
  had::AReal total = had::NewAReal(0.0);
  for (auto const& [name, samples] : inputs) {
    for (had::AReal const& s : samples) {
      total = total + (s - 0.4) * (s - 0.4) + s * 0.7;
    }
  }
  return total;
}

struct StageSpec
{
  std::vector<double> u = {0.5, -0.2}; // piecewise constant on equal parts of the stage
  // Per u value, then for k: 'd' decision variable, 'c' constant parameter (sensitivities, no
  // decision variable), '-' neither.
  std::string uRoles = "dd";
  char kRole = 'd';
  double k = 1.0;
  double duration = 1.0;
  bool durationFree = true;
  std::vector<double> x0 = {1.0, 0.0, 0.0}; // own initial values (stage 0 and multiple shooting)
  // Point constraints on (variable, normalized stage time).
  std::vector<std::pair<unsigned, double>> constraints = {{X, 0.5}, {Z, 1.0}, {X, 1.0}};
  bool treatObjective = true;
  bool parameterPenalty = false;
  bool statePenalty = false; // samples x at its constraint points
  bool scaled = false;       // scalings on constraints, decision variables and the objective
};

// The grid index of normalized stage time t.
inline unsigned gridIndex(IntegratorSingleStageMetaData const& stage, double t)
{
  std::vector<double> grid = stage.getGlobalGrid();
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (std::fabs(grid[i] - t * grid.back()) < 1e-12 * grid.back()) {
      return static_cast<unsigned>(i);
    }
  }
  throw std::invalid_argument("no grid point at " + std::to_string(t));
}

struct MultiStageProblem
{
  // Per mapping (stage k to k + 1): multiple shooting, else single shooting.
  std::vector<bool> multipleShooting;
  std::vector<std::shared_ptr<IntegratorSingleStageMetaData>> stages;
  std::vector<std::vector<InitialValueParameter::Ptr>> initials; // own initial values per stage
  std::vector<std::vector<Parameter::Ptr>> sens;                  // sensitivity parameters per stage
  std::shared_ptr<IntegratorMultiStageMetaData> md;
  std::vector<std::shared_ptr<OptimizerSingleStageMetaData>> opts;
  std::shared_ptr<OptimizerMultiStageMetaData> opt;
  std::shared_ptr<ForwardIntegratorZolt> zolt;

  MultiStageProblem(std::vector<StageSpec> const& specs, bool ms, bool withGlobalConstraints = true)
      : MultiStageProblem(specs, std::vector<bool>(specs.empty() ? 0 : specs.size() - 1, ms), withGlobalConstraints)
  {
  }

  MultiStageProblem(std::vector<StageSpec> const& specs, std::vector<bool> ms, bool withGlobalConstraints = true)
      : multipleShooting(std::move(ms))
  {
    std::vector<std::shared_ptr<Mapping>> mappings;
    for (std::size_t s = 0; s < specs.size(); ++s) {
      StageSpec const& spec = specs[s];
      std::vector<double> points;
      for (std::size_t i = 0; i <= spec.u.size(); ++i) {
        points.push_back(static_cast<double>(i) / static_cast<double>(spec.u.size()));
      }
      auto uGrid = makeGrid(points, PIECEWISE_CONSTANT, spec.u, spec.duration);
      auto kGrid = makeGrid({0, 1}, PIECEWISE_CONSTANT, {spec.k}, spec.duration);
      auto duration = std::make_shared<DurationParameter>(spec.duration);
      duration->setParameterLowerBound(0.1);
      duration->setParameterUpperBound(10.0);
      for (auto const& d : {uGrid->getDurationPointer(), kGrid->getDurationPointer(), duration}) {
        d->setWithSensitivity(spec.durationFree);
        d->setIsDecisionVariable(spec.durationFree);
      }
      auto uParams = uGrid->getAllControlParameter();
      auto setRole = [](Parameter& p, char role) {
        p.setWithSensitivity(role != '-');
        p.setIsDecisionVariable(role == 'd');
      };
      for (std::size_t i = 0; i < uParams.size(); ++i) {
        setRole(*uParams[i], spec.uRoles.at(i));
      }
      setRole(*kGrid->getAllControlParameter().at(0), spec.kRole);
      std::vector<InitialValueParameter::Ptr> own;
      if (s == 0 || multipleShooting.at(s - 1)) {
        for (unsigned i = 0; i < spec.x0.size(); ++i) {
          // Stage 0 starts from fixed y and z; every state of a later stage is free.
          own.push_back(userInitial(i, spec.x0[i], s > 0 || i == X));
          // State i is equation i of the model.
          own.back()->setStateIndex(i);
          own.back()->setEquationIndex(i);
        }
      }
      if (spec.scaled) {
        uParams.at(0)->setParameterUpperScaling(4.0);
        if (!own.empty()) {
          own[0]->setParameterLowerScaling(0.5);
          own[0]->setParameterUpperScaling(1.5);
        }
        duration->setParameterLowerScaling(0.5);
        duration->setParameterUpperScaling(2.5);
      }
      auto stage = std::make_shared<IntegratorSingleStageMetaData>(
          kelm("opt_three_states"), std::vector<Control>{makeControl(U, {uGrid}), makeControl(K, {kGrid})}, own,
          duration, std::vector<double>{0.25});
      stages.push_back(stage);
      initials.push_back(own);
      sens.emplace_back();
      stage->getSensitivityParameters(sens.back());
      if (s > 0) {
        if (multipleShooting[s - 1]) {
          mappings.push_back(std::make_shared<MultipleShootingMapping>());
        } else {
          auto m = std::make_shared<SingleShootingMapping>();
          m->setIndexMaps({{0u, 0u}, {1u, 1u}, {2u, 2u}}, {{0u, 0u}, {1u, 1u}, {2u, 2u}});
          mappings.push_back(m);
        }
      }
    }
    md = std::make_shared<IntegratorMultiStageMetaData>(mappings, stages);

    std::vector<bool> treat;
    for (std::size_t s = 0; s < specs.size(); ++s) {
      StageSpec const& spec = specs[s];
      auto o = std::make_shared<OptimizerSingleStageMetaData>(stages[s]);
      std::vector<StatePointConstraint> constraints;
      for (auto const& [eso, t] : spec.constraints) {
        constraints.push_back(pointConstraint(eso, t, -1.0 - static_cast<double>(s), 2.0 + t));
        if (spec.scaled) {
          constraints.back().setLowerScaling(-1.0);
          constraints.back().setUpperScaling(3.0 + t);
        }
      }
      StatePointConstraint objective = pointConstraint(Y, 1.0);
      if (spec.scaled) {
        objective.setLowerScaling(0.1);
        objective.setUpperScaling(2.6);
      }
      o->setConstraints(constraints);
      o->setObjective(objective);
      o->calculateOptimizerProblemDimensions();
      if (spec.parameterPenalty) {
        o->setAndEnableCustomObjective(0.5, 0.8, {{"u", 0, static_cast<unsigned>(spec.u.size())}}, parameterPenalty);
      }
      if (spec.statePenalty) {
        std::vector<unsigned> samples;
        for (auto const& [eso, t] : spec.constraints) {
          if (eso == X) {
            samples.push_back(gridIndex(*stages[s], t));
          }
        }
        o->setAndEnableCustomStateObjective(0.5, 1.3, {{"x", samples}}, statePenalty);
      }
      opts.push_back(o);
      treat.push_back(spec.treatObjective);
    }
    opt = std::make_shared<OptimizerMultiStageMetaData>(opts, md, treat);
    std::vector<std::shared_ptr<GlobalConstraint>> global;
    for (unsigned s = 0; s + 1 < specs.size() && withGlobalConstraints; ++s) {
      if (!multipleShooting[s]) {
        continue;
      }
      for (unsigned state : {X, Y, Z}) {
        auto c = std::make_shared<MultipleShootingConstraint>();
        c->setEsoIndex(state);
        c->setStageIndex(s);
        c->setInitialValueParameterNextStage(initials[s + 1][state]);
        if (specs[s].scaled) {
          c->setUpperScaling(0.5 + state);
        }
        global.push_back(c);
      }
    }
    opt->setGlobalConstraints(global);

    ForwardIntegratorZolt::Options o;
    o.absoluteTolerance = 1e-11;
    o.relativeTolerance = 1e-11;
    o.initialStepSize = 1e-3;
    o.sensitivityStrategy = 2;
    o.daeInterfaceType = 1;
    zolt = std::make_shared<ForwardIntegratorZolt>(md, o, std::make_shared<NoDaeInitialization>(), true, false);
    zolt->setLogger(std::make_shared<Logger>());
  }

  OptimizerProblemDimensions const& dim() const { return opt->getOptProbDim(); }

  void integrate()
  {
    if (zolt->solve() != GenericIntegrator::SUCCESS) {
      throw std::runtime_error("the Zolt integration failed");
    }
  }

  std::vector<double> decVars(bool scaled = false) const { return decisionVariables(*opt, scaled); }
  void setDecVars(std::vector<double> const& v, bool scaled = false) { setDecisionVariables(*opt, v, scaled); }

  // Integrates, then: the nonlinear constraint values, the objective, the linear constraint values.
  std::vector<double> values(bool scaled = false)
  {
    integrate();
    utils::Array<double> nl(dim().numNonLinConstraints, 0.0), lin(dim().numLinConstraints, 0.0);
    if (scaled) {
      opt->getScaledNonLinConstraintValues(nl);
    } else {
      opt->getNonLinConstraintValues(nl);
    }
    opt->getLinConstraintValues(lin);
    std::vector<double> out = toVector(nl);
    out.push_back(scaled ? opt->getScaledNonLinObjValue() : opt->getNonLinObjValue());
    out.insert(out.end(), lin.data, lin.data + lin.size);
    return out;
  }

  // The constant parameters in the column order of the constant-parameter Jacobian.
  std::vector<Parameter::Ptr> constantParameters() const
  {
    std::vector<Parameter::Ptr> out;
    for (auto const& list : sens) {
      for (auto const& p : list) {
        if (!p->getIsDecisionVariable()) {
          out.push_back(p);
        }
      }
    }
    return out;
  }
};
} // namespace otest
