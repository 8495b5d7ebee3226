#pragma once

// Resolved records of chains of the three-state fixture model (x' = u - k x, y' = x^2, z' = u x)
// that describe the hand-built chains of MultiStageProblem.hpp, the integrator input that
// integrates them as that helper does, and the NLP values and derivatives of optimizer metadata.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "DriverTestSupport.hpp"
#include "integrators/GenericIntegrator.hpp"
#include "optimizer_metadata/MultiStageProblem.hpp"
#include "optimizer_metadata/OptimizerTestSupport.hpp"

namespace dtest
{
using otest::StageSpec;
using otest::K;
using otest::U;
using otest::X;
using otest::Y;
using otest::Z;

// The problem grid of every stage of these chains: u's points and the stage grid point 0.25.
inline std::vector<double> threeStateGrid(StageSpec const& spec)
{
  std::vector<double> grid = {0.25};
  for (std::size_t i = 0; i <= spec.u.size(); ++i) {
    grid.push_back(static_cast<double>(i) / static_cast<double>(spec.u.size()));
  }
  std::sort(grid.begin(), grid.end());
  grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
  return grid;
}

inline int sensTypeOf(char role) { return role == 'd' ? 2 : role == 'c' ? 1 : 0; }

// The integrator record of one stage; ownInitials as the hand-built chain gives them (stage 0 and
// stages after a multiple-shooting mapping). Only whole-control roles can be recorded.
inline StageInput threeStateStage(StageSpec const& spec, unsigned s, bool ownInitials)
{
  if (std::count(spec.uRoles.begin(), spec.uRoles.end(), spec.uRoles.front()) !=
      static_cast<std::ptrdiff_t>(spec.uRoles.size())) {
    throw std::invalid_argument("a record gives one role to all values of a control");
  }
  std::vector<double> points;
  for (std::size_t i = 0; i <= spec.u.size(); ++i) {
    points.push_back(static_cast<double>(i) / static_cast<double>(spec.u.size()));
  }
  ParameterInput u = controlInput(U, sensTypeOf(spec.uRoles.front()), gridInput(PWC, points, spec.u, spec.duration));
  ParameterInput k = invariantInput(K, sensTypeOf(spec.kRole), spec.k, spec.duration);
  u.grids.front().hasFreeDuration = spec.durationFree;
  k.grids.front().hasFreeDuration = spec.durationFree;
  std::vector<ParameterInput> initials;
  if (ownInitials) {
    for (unsigned i = 0; i < spec.x0.size(); ++i) {
      initials.push_back(initialInput(i, s > 0 || i == X ? 2 : 0, spec.x0[i]));
    }
  }
  return stageInput(stest::kelm("opt_three_states"), {u, k}, initials,
                    durationInput(spec.duration, spec.durationFree ? 2 : 0, 0.1, 10.0), {0.25});
}

// The optimizer record of one stage: the point constraints of the stage description with the hand-built bounds
// (-1 - s, 2 + t), those at the stage end as end-point constraints; with pathOnX also a path
// constraint on x with the bounds of the stage end, which the point constraints on x tighten.
// The objective is y at the end; the penalties those of the hand-built chain.
inline FactoryInput::OptimizerMetaDataInput threeStateObjectives(StageSpec const& spec, unsigned s, bool pathOnX = false)
{
  FactoryInput::OptimizerMetaDataInput record;
  const double lower = -1.0 - static_cast<double>(s);
  if (pathOnX) {
    record.constraints.push_back(constraintInput(PATH, X, 0.0, lower, 3.0));
  }
  const std::vector<double> grid = threeStateGrid(spec);
  std::vector<unsigned> samples;
  for (auto const& [eso, t] : spec.constraints) {
    record.constraints.push_back(constraintInput(t == 1.0 ? ENDPOINT : POINT, eso, t == 1.0 ? 0.0 : t, lower, 2.0 + t));
    if (eso == X) {
      samples.push_back(static_cast<unsigned>(std::find(grid.begin(), grid.end(), t) - grid.begin()));
    }
  }
  record.objective = constraintInput(ENDPOINT, Y, 0.0);
  FactoryInput::CustomObjectiveInput& custom = record.customObjective;
  if (spec.parameterPenalty) {
    custom.originalObjectiveFactor = 0.5;
    custom.parameterPenaltyFactor = 0.8;
    custom.parameterPenalty = otest::parameterPenalty;
    custom.parameterRequests = {{"u", 0, static_cast<unsigned>(spec.u.size())}};
  }
  if (spec.statePenalty) {
    custom.originalObjectiveFactor = 0.5;
    custom.statePenaltyFactor = 1.3;
    custom.statePenalty = otest::statePenalty;
    custom.stateRequests = {{"x", samples}};
  }
  return record;
}

// The records of a chain: integrator side (stages and mappings) and optimizer side (stages,
// multiple-shooting constraints on x, y, z when a mapping is multiple shooting, objective flags).
struct ChainRecords
{
  StageInput integrator;
  FactoryInput::OptimizerMetaDataInput optimizer;
};

inline ChainRecords threeStateChain(std::vector<StageSpec> const& specs, bool multipleShooting, bool pathOnX = false)
{
  ChainRecords r;
  r.optimizer.hasTotalEndTimeConstraint = false;
  for (unsigned s = 0; s < specs.size(); ++s) {
    r.integrator.stages.push_back(threeStateStage(specs[s], s, s == 0 || multipleShooting));
    r.optimizer.stages.push_back(threeStateObjectives(specs[s], s, pathOnX));
    r.optimizer.treatObjective.push_back(specs[s].treatObjective);
    if (s > 0) {
      FactoryInput::MappingInput mapping;
      if (multipleShooting) {
        mapping.type = FactoryInput::MappingInput::MULTIPLE_SHOOTING;
      } else {
        mapping.variableIndexMap = {{0u, 0u}, {1u, 1u}, {2u, 2u}};
        mapping.equationIndexMap = {{0u, 0u}, {1u, 1u}, {2u, 2u}};
      }
      r.integrator.mappings.push_back(mapping);
    }
  }
  if (multipleShooting) {
    for (unsigned state : {X, Y, Z}) {
      r.optimizer.constraints.push_back(constraintInput(MULTIPLE_SHOOTING, state, 1.0, 0.0, 0.0));
    }
  }
  return r;
}

// Zolt with forward sensitivities, as the hand-built chains integrate.
inline FactoryInput::IntegratorInput zoltInput(StageInput metaData = {})
{
  FactoryInput::IntegratorInput input;
  input.type = 0;
  input.order = FactoryInput::IntegratorInput::FIRST_FORWARD;
  input.zoltSensitivityStrategy = FactoryInput::IntegratorInput::ERROR_CONTROLLED_SENSITIVITIES;
  input.integratorOptions = {{"absolute tolerance", "1e-11"}, {"relative tolerance", "1e-11"},
                             {"initial stepsize", "1e-3"}};
  input.daeInit.type = 0;
  input.metaDataInput = std::move(metaData);
  return input;
}

// What an NLP offers at its current point, after one integration.
struct NlpPoint
{
  std::vector<double> values; // nonlinear constraints, objective, linear constraints
  std::vector<std::vector<double>> jacobian;
  std::vector<std::vector<double>> constantJacobian;
  std::vector<std::vector<double>> linearJacobian;
  std::vector<double> gradient;
  std::vector<double> lowerBounds, upperBounds; // nonlinear, then linear constraints
};

inline std::vector<double> nlpValues(OptimizerMetaData& nlp, GenericIntegrator& integrator)
{
  if (integrator.solve() != GenericIntegrator::SUCCESS) {
    throw std::runtime_error("the integration failed");
  }
  OptimizerProblemDimensions const& dim = nlp.getOptProbDim();
  utils::Array<double> nl(dim.numNonLinConstraints, 0.0), lin(dim.numLinConstraints, 0.0);
  nlp.getNonLinConstraintValues(nl);
  nlp.getLinConstraintValues(lin);
  std::vector<double> out = otest::toVector(nl);
  out.push_back(nlp.getNonLinObjValue());
  out.insert(out.end(), lin.data, lin.data + lin.size);
  return out;
}

inline NlpPoint nlpPoint(OptimizerMetaData& nlp, GenericIntegrator& integrator)
{
  NlpPoint p;
  p.values = nlpValues(nlp, integrator);
  OptimizerProblemDimensions const& dim = nlp.getOptProbDim();
  auto J = otest::copyOf(*dim.nonLinJacDecVarStructure);
  nlp.getNonLinConstraintDerivativesDecVar(J);
  p.jacobian = otest::dense(*J);
  auto C = otest::copyOf(*dim.nonLinJacConstParStructure);
  nlp.getNonLinConstraintDerivativesConstParam(C);
  p.constantJacobian = otest::dense(*C);
  p.linearJacobian = otest::dense(*dim.linJacStructure);
  utils::Array<double> g(dim.numDecVars, 0.0);
  nlp.getNonLinObjDerivative(g);
  p.gradient = otest::toVector(g);
  utils::Array<double> lo(dim.numNonLinConstraints, 0.0), up(dim.numNonLinConstraints, 0.0);
  nlp.getNonLinConstraintBounds(lo, up);
  utils::Array<double> linLo(dim.numLinConstraints, 0.0), linUp(dim.numLinConstraints, 0.0);
  nlp.getLinConstraintBounds(linLo, linUp);
  p.lowerBounds = otest::toVector(lo);
  p.upperBounds = otest::toVector(up);
  p.lowerBounds.insert(p.lowerBounds.end(), linLo.data, linLo.data + linLo.size);
  p.upperBounds.insert(p.upperBounds.end(), linUp.data, linUp.data + linUp.size);
  return p;
}
} // namespace dtest
