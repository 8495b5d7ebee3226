// Multi-stage NLPs over the three-state fixture model, integrated by Zolt with forward
// sensitivities: every Jacobian and objective gradient, scaled and unscaled, with and without a
// custom objective, against central differences of the values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "MultiStageProblem.hpp"

namespace optimizer_multi_stage_derivatives_test {

using namespace otest;

namespace
{
// Builds chains of two and three stages, linked by single shooting, multiple shooting or a mix,
// and compares the derivatives the optimizer metadata reports with central differences of the
// NLP's values. The comparison integrates once, reads the analytic derivatives, then shifts one
// variable at a time and integrates anew for each set of values. Both halves work on the same
// problem object, so the shifts have to be undone before the next comparison.
struct Case
{
  std::string name;
  std::vector<StageSpec> stages;
  // Entry i links stage i to stage i + 1, so the list is one shorter than stages.
  std::vector<bool> multipleShooting;
};

// Compares the NLP's derivatives at the current point with central differences of its values:
// the nonlinear Jacobian (decision variables), the objective gradient and the linear Jacobian,
// in scaled or model coordinates, and the constant-parameter Jacobian.
void expectDerivativesMatchDifferences(MultiStageProblem& pb, bool scaled, std::string const& what)
{
  OptimizerProblemDimensions const& dim = pb.dim();
  const unsigned n = dim.numDecVars, m = dim.numNonLinConstraints, l = dim.numLinConstraints;
  // The derivatives below are read from this integration's sensitivities, so they must be fetched
  // before the differences integrate at shifted points.
  pb.integrate();
  auto J = copyOf(*dim.nonLinJacDecVarStructure);
  if (scaled) {
    pb.opt->getScaledNonLinConstraintDerivativesDecVar(J);
  } else {
    pb.opt->getNonLinConstraintDerivativesDecVar(J);
  }
  const auto jac = dense(*J);
  utils::Array<double> g(n, 0.0);
  if (scaled) {
    pb.opt->getScaledNonLinObjDerivative(g);
  } else {
    pb.opt->getNonLinObjDerivative(g);
  }
  const auto lin = dense(*dim.linJacStructure);
  auto structure = entries(*dim.nonLinJacDecVarStructure);

  const std::vector<double> base = pb.decVars(scaled);
  // Shifts relative to the current value, so a variable returns to its start only if the shifts
  // applied to it sum to zero; the comparison with base further down checks this.
  auto move = [&](std::size_t j, double d) {
    std::vector<double> v = pb.decVars(scaled);
    v[j] += d;
    pb.setDecVars(v, scaled);
  };
  // Indexed fd[variable][value], transposed against jac[row][column]. The values are the m
  // nonlinear constraints, the objective at m, then the linear constraints: with m = 6 the
  // objective is entry 6 and the first linear row entry 7.
  auto fd = centralDifferences(n, move, [&] { return pb.values(scaled); }, 1e-5);
  // Every nonlinear row moves with some decision variable: no constraint lies off its grid.
  for (std::size_t r = 0; r < m; ++r) {
    double rowMax = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
      rowMax = std::max(rowMax, std::fabs(fd[c][r]));
    }
    EXPECT_GT(rowMax, 1e-3) << what << " row " << r;
  }
  double largest = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = 0; r < m; ++r) {
      const double expected = fd[c][r];
      EXPECT_NEAR(jac[r][c], expected, 1e-7 * (1 + std::fabs(expected))) << what << " row " << r << " col " << c;
      // One direction only: a position with a visible derivative must be in the structure, while a
      // structural entry whose value happens to be zero is accepted.
      if (std::fabs(expected) > 1e-7) {
        EXPECT_NE(std::find(structure.begin(), structure.end(), std::make_pair(int(r), int(c))), structure.end())
            << what << ": the structure lacks " << r << "," << c;
      }
      largest = std::max(largest, std::fabs(expected));
    }
    EXPECT_NEAR(g.data[c], fd[c][m], 1e-7 * (1 + std::fabs(fd[c][m]))) << what << " objective col " << c;
    for (std::size_t r = 0; r < l; ++r) {
      // The linear constraints are linear in the model-unit durations.
      if (!scaled) {
        EXPECT_NEAR(lin[r][c], fd[c][m + 1 + r], 1e-8) << what << " linear row " << r << " col " << c;
      }
    }
  }
  // Guards against a comparison that passes because both sides are practically zero.
  EXPECT_GT(largest, 0.1) << what;
  EXPECT_NO_THROW(pb.opt->getOutput()) << what;
  std::vector<double> after = pb.decVars(scaled);
  for (std::size_t j = 0; j < n; ++j) {
    EXPECT_NEAR(after[j], base[j], 1e-12) << what;
  }

  if (scaled || dim.numConstParams == 0) {
    return;
  }
  // The last call of values() integrated at a shifted point, so the sensitivities must be computed
  // again at the restored one.
  pb.integrate();
  auto C = copyOf(*dim.nonLinJacConstParStructure);
  pb.opt->getNonLinConstraintDerivativesConstParam(C);
  const auto cjac = dense(*C);
  auto cstructure = entries(*dim.nonLinJacConstParStructure);
  const std::vector<Parameter::Ptr> constants = pb.constantParameters();
  ASSERT_EQ(constants.size(), dim.numConstParams);
  // These parameters are not among the decision variables, so they are shifted directly on the
  // parameter objects.
  auto moveConstant = [&](std::size_t j, double d) {
    constants[j]->setParameterValue(constants[j]->getParameterValue() + d);
  };
  auto cfd = centralDifferences(constants.size(), moveConstant, [&] { return pb.values(); }, 1e-5);
  for (std::size_t c = 0; c < constants.size(); ++c) {
    for (std::size_t r = 0; r < m; ++r) {
      EXPECT_NEAR(cjac[r][c], cfd[c][r], 1e-7 * (1 + std::fabs(cfd[c][r]))) << what << " const row " << r << " col " << c;
      if (std::fabs(cfd[c][r]) > 1e-7) {
        EXPECT_NE(std::find(cstructure.begin(), cstructure.end(), std::make_pair(int(r), int(c))), cstructure.end())
            << what << ": the constant-parameter structure lacks " << r << "," << c;
      }
    }
  }
}
} // namespace

TEST(OptimizerMultiStageDerivatives, AgreeWithCentralDifferences)
{
  StageSpec a;
  StageSpec b;
  b.u = {0.3, 0.8};
  b.k = 0.6;
  b.duration = 0.8;
  // Own initial values of a later stage take effect only where the link before it is multiple
  // shooting; in single shooting none are created.
  b.x0 = {0.7, 0.4, 0.1};
  // The second u value becomes a constant parameter. Since b is in every case, the
  // constant-parameter part of the unscaled comparison always has a column to check.
  b.uRoles = "dc";
  StageSpec c;
  c.u = {-0.4, 0.2, 0.6};
  c.uRoles = "ddd";
  c.k = 1.4;
  c.duration = 1.3;
  c.x0 = {0.5, 0.9, 0.2};
  // Constraint times must be grid points: three u values give 0, 1/3, 2/3 and 1, so the default
  // time 0.5 would not fit this stage.
  c.constraints = {{Z, 2.0 / 3.0}, {X, 1.0}};
  const std::vector<Case> cases = {
      {"two stages, single shooting", {a, b}, {false}},
      {"two stages, multiple shooting", {a, b}, {true}},
      {"three stages, single shooting", {a, b, c}, {false, false}},
      {"three stages, multiple shooting", {a, b, c}, {true, true}},
      {"three stages, multiple then single shooting", {a, b, c}, {true, false}},
      {"three stages, single then multiple shooting", {a, b, c}, {false, true}},
  };
  for (Case const& cs : cases) {
    MultiStageProblem pb(cs.stages, cs.multipleShooting);
    expectDerivativesMatchDifferences(pb, false, cs.name);
  }
  // With custom objectives and scalings.
  StageSpec ap = a, bp = b, cp = c;
  // The penalties are spread so that one stage has only the parameter penalty, one has both and
  // one only the state penalty.
  ap.parameterPenalty = true;
  bp.statePenalty = true;
  bp.parameterPenalty = true;
  cp.statePenalty = true;
  for (StageSpec* spec : {&ap, &bp, &cp}) {
    spec->scaled = true;
  }
  // Covers a stage that has an objective and a penalty but is flagged as not treated in the
  // multi-stage objective.
  cp.treatObjective = false;
  const std::vector<Case> custom = {
      {"two stages, single shooting, custom", {ap, bp}, {false}},
      {"two stages, multiple shooting, custom", {ap, bp}, {true}},
      {"three stages, single shooting, custom", {ap, bp, cp}, {false, false}},
      {"three stages, multiple shooting, custom", {ap, bp, cp}, {true, true}},
      {"three stages, multiple then single shooting, custom", {ap, bp, cp}, {true, false}},
      {"three stages, single then multiple shooting, custom", {ap, bp, cp}, {false, true}},
  };
  for (Case const& cs : custom) {
    MultiStageProblem pb(cs.stages, cs.multipleShooting);
    // With scalings set, the unscaled getters must still agree with differences in model units;
    // the second call then repeats the check in scaled coordinates on the same object.
    expectDerivativesMatchDifferences(pb, false, cs.name);
    expectDerivativesMatchDifferences(pb, true, cs.name + ", scaled");
  }
}

} // namespace optimizer_multi_stage_derivatives_test
