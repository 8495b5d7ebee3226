#pragma once

// Closed-form NLPs behind a fake optimizer metadata, a scripted fake integrator that makes the
// metadata evaluate at the current point (as a real integration records values), standard test
// problems with their known optima, and KKT residuals computed from the closed forms.

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "foundation/CsTripletMatrix.hpp"
#include "foundation/Logger.hpp"
#include "integrators/GenericIntegrator.hpp"
#include "optimizer_metadata/OptimizerMetaData.hpp"
#include "optimizers/OptimizationProblem.hpp"
#include "optimizers/SecondOrderOptimizationProblem.hpp"
#include "parameterization/ParameterizationFakes.hpp"

namespace optest
{
using Vector = std::vector<double>;
using Matrix = std::vector<std::vector<double>>;

inline Vector toVector(utils::Array<double> const& a) { return Vector(a.data, a.data + a.size); }

// scaled = (x - offset) / scale.
struct Affine
{
  double offset = 0.0;
  double scale = 1.0;
  double to(double x) const { return (x - offset) / scale; }
  double from(double y) const { return offset + scale * y; }
};

// An NLP in closed form. Nonlinear constraints g with dense Jacobian and Hessians; linear rows
// linA x with bounds. Hessians may be left empty for first-order use.
struct Nlp
{
  unsigned n = 0;
  Vector x0, xl, xu;
  std::function<double(Vector const&)> f;
  std::function<Vector(Vector const&)> df;
  std::function<Matrix(Vector const&)> d2f;
  unsigned m = 0;
  Vector gl, gu;
  std::function<Vector(Vector const&)> g;
  std::function<Matrix(Vector const&)> dg;
  std::function<std::vector<Matrix>(Vector const&)> d2g;
  Matrix linA;
  Vector ll, lu;
  // Known solution.
  Vector xStar;
  double fStar = 0.0;
};

// A sorted triplet matrix with the given positions and values.
inline std::shared_ptr<CsTripletMatrix> triplets(int rows, int cols, std::vector<std::pair<int, int>> const& positions,
                                                 Vector values = {})
{
  std::vector<int> r, c;
  for (auto const& [i, j] : positions) {
    r.push_back(i);
    c.push_back(j);
  }
  values.resize(positions.size(), 0.0);
  const int dummy = 0;
  const double zero = 0.0;
  const int nnz = static_cast<int>(positions.size());
  return std::make_shared<SortedCsTripletMatrix>(rows, cols, nnz, nnz ? r.data() : &dummy, nnz ? c.data() : &dummy,
                                                 nnz ? values.data() : &zero);
}

// Positions of every entry of a rows x cols block.
inline std::vector<std::pair<int, int>> fullPattern(int rows, int cols)
{
  std::vector<std::pair<int, int>> p;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      p.emplace_back(i, j);
    }
  }
  return p;
}

// Optimizer metadata over an Nlp. evaluate() (called by the fake integrator) records values and
// first derivatives at the current point; the getters read that record, as the real metadata
// reads what the last integration recorded. sweepReverse() forms the Hessian of the (scaled)
// Lagrangian with the multipliers last set.
class FakeMetaData : public OptimizerMetaData2ndOrder
{
public:
  explicit FakeMetaData(Nlp nlp) : nlp(std::move(nlp))
  {
    const unsigned n = this->nlp.n;
    x = this->nlp.x0;
    at = x;
    df.assign(n, 0.0);
    g.assign(this->nlp.m, 0.0);
    dg.assign(this->nlp.m, Vector(n, 0.0));
    varScale.assign(n, Affine{});
    conScale.assign(this->nlp.m, Affine{});
    nonLinMultipliers.assign(this->nlp.m, 0.0);
    linMultipliers.assign(this->nlp.linA.size(), 0.0);
    decVarMultipliers.assign(n, 0.0);
    m_optProbDim.numDecVars = n;
    m_optProbDim.numNonLinConstraints = this->nlp.m;
    m_optProbDim.numLinConstraints = static_cast<unsigned>(this->nlp.linA.size());
    m_optProbDim.numConstParams = 0;
    const int m = static_cast<int>(this->nlp.m);
    m_optProbDim.nonLinJacDecVarStructure = triplets(m, static_cast<int>(n), fullPattern(m, static_cast<int>(n)));
    m_optProbDim.nonLinJacConstParStructure = triplets(m, 0, {});
    std::vector<std::pair<int, int>> linPattern;
    Vector linValues;
    for (std::size_t k = 0; k < this->nlp.linA.size(); ++k) {
      for (unsigned j = 0; j < n; ++j) {
        if (this->nlp.linA[k][j] != 0.0) {
          linPattern.emplace_back(static_cast<int>(k), static_cast<int>(j));
          linValues.push_back(this->nlp.linA[k][j]);
        }
      }
    }
    m_optProbDim.linJacStructure =
        triplets(static_cast<int>(this->nlp.linA.size()), static_cast<int>(n), linPattern, linValues);
  }

  // Restricts the nonlinear Jacobian structure to these positions (the rest must be 0).
  void setJacobianPattern(std::vector<std::pair<int, int>> const& pattern)
  {
    m_optProbDim.nonLinJacDecVarStructure = triplets(static_cast<int>(nlp.m), static_cast<int>(nlp.n), pattern);
  }

  // --- driven by the fake integrator
  void evaluate()
  {
    ++evaluations;
    at = x;
    f = nlp.f(x);
    df = nlp.df(x);
    g = nlp.m ? nlp.g(x) : Vector{};
    dg = nlp.m ? nlp.dg(x) : Matrix{};
  }
  void sweepReverse()
  {
    ++reverseSweeps;
    const unsigned n = nlp.n;
    hessian.assign(n, Vector(n, 0.0));
    Matrix hf = nlp.d2f(at);
    std::vector<Matrix> hg = nlp.m ? nlp.d2g(at) : std::vector<Matrix>{};
    for (unsigned j = 0; j < n; ++j) {
      for (unsigned k = 0; k < n; ++k) {
        // In model units, weighted by the multipliers as stored, as the real metadata's sweep.
        double h = objectiveMultiplier * hf[j][k];
        for (unsigned i = 0; i < nlp.m; ++i) {
          h += nonLinMultipliers[i] * hg[i][j][k];
        }
        hessian[j][k] = h;
      }
    }
    hessianMultipliers = nonLinMultipliers;
    hessianObjectiveMultiplier = objectiveMultiplier;
  }

  // --- the interface
  void getDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override
  {
    for (unsigned j = 0; j < nlp.n; ++j) {
      lower.data[j] = nlp.xl[j];
      upper.data[j] = nlp.xu[j];
    }
  }
  void getScaledDecVarBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override
  {
    for (unsigned j = 0; j < nlp.n; ++j) {
      lower.data[j] = varScale[j].to(nlp.xl[j]);
      upper.data[j] = varScale[j].to(nlp.xu[j]);
    }
  }
  void getDecVarValues(utils::Array<double>& values) const override { std::copy(x.begin(), x.end(), values.data); }
  void getScaledDecVarValues(utils::Array<double>& values) const override
  {
    for (unsigned j = 0; j < nlp.n; ++j) {
      values.data[j] = varScale[j].to(x[j]);
    }
  }
  void setDecVarValues(utils::Array<const double> const& values) override
  {
    ++sets;
    x.assign(values.data, values.data + nlp.n);
    setHistory.push_back(x);
  }
  void setUnscaledDecVarValues(utils::Array<const double> const& values) override
  {
    ++sets;
    for (unsigned j = 0; j < nlp.n; ++j) {
      x[j] = varScale[j].from(values.data[j]);
    }
    setHistory.push_back(x);
  }
  void getNonLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override
  {
    std::copy(nlp.gl.begin(), nlp.gl.end(), lower.data);
    std::copy(nlp.gu.begin(), nlp.gu.end(), upper.data);
  }
  void getScaledNonLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override
  {
    for (unsigned i = 0; i < nlp.m; ++i) {
      lower.data[i] = conScale[i].to(nlp.gl[i]);
      upper.data[i] = conScale[i].to(nlp.gu[i]);
    }
  }
  void getNonLinConstraintValues(utils::Array<double>& values) const override
  {
    probe("getNonLinConstraintValues");
    std::copy(g.begin(), g.end(), values.data);
  }
  void getScaledNonLinConstraintValues(utils::Array<double>& values) const override
  {
    probe("getScaledNonLinConstraintValues");
    for (unsigned i = 0; i < nlp.m; ++i) {
      values.data[i] = conScale[i].to(g[i]);
    }
  }
  void getNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix>& jacobian) const override
  {
    fillJacobian(*jacobian, false);
  }
  void getScaledNonLinConstraintDerivativesDecVar(std::shared_ptr<CsTripletMatrix>& jacobian) const override
  {
    fillJacobian(*jacobian, true);
  }
  void getNonLinConstraintDerivativesConstParam(std::shared_ptr<CsTripletMatrix>&) const override {}
  double getNonLinObjValue() const override
  {
    probe("getNonLinObjValue");
    return f;
  }
  double getScaledNonLinObjValue() const override
  {
    probe("getScaledNonLinObjValue");
    return objScale.to(f);
  }
  void getNonLinObjDerivative(utils::Array<double>& gradient) const override
  {
    std::copy(df.begin(), df.end(), gradient.data);
  }
  void getScaledNonLinObjDerivative(utils::Array<double>& gradient) const override
  {
    for (unsigned j = 0; j < nlp.n; ++j) {
      gradient.data[j] = df[j] * varScale[j].scale / objScale.scale;
    }
  }
  void setLagrangeMultipliers(utils::Array<double> const& nonLinear, utils::Array<double> const& linear) override
  {
    nonLinMultipliers.assign(nonLinear.data, nonLinear.data + nonLinear.size);
    linMultipliers.assign(linear.data, linear.data + linear.size);
  }
  void getLagrangeMultipliers(utils::Array<double>& nonLinear, utils::Array<double>& linear) const override
  {
    std::copy(nonLinMultipliers.begin(), nonLinMultipliers.end(), nonLinear.data);
    std::copy(linMultipliers.begin(), linMultipliers.end(), linear.data);
  }
  void setDecVarLagrangeMultipliers(utils::Array<double> const& multipliers) override
  {
    decVarMultipliers.assign(multipliers.data, multipliers.data + multipliers.size);
  }
  void setObjectiveLagrangeMultiplier(double multiplier) override { objectiveMultiplier = multiplier; }
  void setScaledLagrangeMultipliers(utils::Array<double> const& nonLinear, utils::Array<double> const& linear) override
  {
    setLagrangeMultipliers(nonLinear, linear);
    for (unsigned i = 0; i < nlp.m; ++i) {
      nonLinMultipliers[i] /= conScale[i].scale;
    }
  }
  void setScaledObjectiveLagrangeMultiplier(double multiplier) override
  {
    objectiveMultiplier = multiplier / objScale.scale;
  }
  void getDecVarScaleFactors(utils::Array<double>& factors) const override
  {
    for (unsigned j = 0; j < nlp.n; ++j) {
      factors.data[j] = varScale[j].scale;
    }
  }
  void getLinConstraintValues(utils::Array<double>& values) const override
  {
    probe("getLinConstraintValues");
    for (std::size_t k = 0; k < nlp.linA.size(); ++k) {
      double v = 0.0;
      for (unsigned j = 0; j < nlp.n; ++j) {
        v += nlp.linA[k][j] * at[j];
      }
      values.data[k] = v;
    }
  }
  void getLinConstraintBounds(utils::Array<double>& lower, utils::Array<double>& upper) const override
  {
    std::copy(nlp.ll.begin(), nlp.ll.end(), lower.data);
    std::copy(nlp.lu.begin(), nlp.lu.end(), upper.data);
  }
  // One stage whose objective record holds the recorded objective and the point it was taken at.
  std::vector<RuvoOutput::StageOutput> getOutput() override
  {
    RuvoOutput::StageOutput stage;
    stage.optimizer.objective.value = f;
    for (double v : at) {
      RuvoOutput::ConstraintOutput c;
      c.value = v;
      stage.optimizer.nonlinearConstraints.push_back(c);
    }
    return {stage};
  }

  void getNonLinConstraintHessianDecVar(std::shared_ptr<CsTripletMatrix>& matrix) const override
  {
    const int n = static_cast<int>(nlp.n);
    Vector values;
    for (auto const& row : hessian) {
      values.insert(values.end(), row.begin(), row.end());
    }
    matrix = triplets(n, n, fullPattern(n, n), values);
  }
  // The sparse structure when a pattern is set; the values are the dense Hessian's (the default).
  bool getHessianDecVarStructure(std::vector<unsigned>& rows, std::vector<unsigned>& columns) const override
  {
    if (hessianPattern.empty()) {
      return false;
    }
    rows.clear();
    columns.clear();
    for (auto const& [r, c] : hessianPattern) {
      rows.push_back(r);
      columns.push_back(c);
    }
    return true;
  }
  void getNonLinConstraintHessianConstParam(std::shared_ptr<CsTripletMatrix>& matrix) const override
  {
    matrix = triplets(constParamHessianRows < 0 ? static_cast<int>(nlp.n) : constParamHessianRows, 0, {});
  }
  void getAdjointsDecVar(std::vector<double>& values, std::shared_ptr<CsTripletMatrix>& matrix) const override
  {
    values = adjoints;
    matrix = denseTriplets(adjointsDecVar);
  }
  void getAdjointsConstParam(std::vector<double>& values, std::shared_ptr<CsTripletMatrix>& matrix) const override
  {
    values = adjoints;
    matrix = denseTriplets(adjointsConstParam);
  }

  static std::shared_ptr<CsTripletMatrix> denseTriplets(Matrix const& a)
  {
    const int rows = static_cast<int>(a.size());
    const int cols = rows ? static_cast<int>(a[0].size()) : 0;
    Vector values;
    for (auto const& row : a) {
      values.insert(values.end(), row.begin(), row.end());
    }
    return triplets(rows, cols, fullPattern(rows, cols), values);
  }

  Nlp nlp;
  std::vector<Affine> varScale;
  std::vector<Affine> conScale;
  Affine objScale;
  Vector x;  // current decision variables (model units)
  Vector at; // point of the last evaluation
  double f = 0.0;
  Vector df, g;
  Matrix dg;
  Matrix hessian;
  Vector hessianMultipliers;
  double hessianObjectiveMultiplier = 0.0;
  Vector nonLinMultipliers, linMultipliers, decVarMultipliers;
  double objectiveMultiplier = 0.0;
  int evaluations = 0;
  // Points set, in order (model units).
  std::vector<Vector> setHistory;
  // Called with the operation's name by the value getters; may throw.
  std::function<void(std::string const&)> onGet;
  int reverseSweeps = 0;
  int sets = 0;
  // Second-order output blocks handed out by the adjoint and constant-parameter getters.
  Vector adjoints;
  Matrix adjointsDecVar, adjointsConstParam;
  int constParamHessianRows = -1; // -1: as many rows as decision variables
  // Lower-triangle entries (row >= column) of a sparse Hessian structure; empty: dense.
  std::vector<std::pair<unsigned, unsigned>> hessianPattern;

private:
  void probe(std::string const& what) const
  {
    if (onGet) {
      onGet(what);
    }
  }
  void fillJacobian(CsTripletMatrix& jacobian, bool scaled) const
  {
    // Writes every stored position from the dense closed form.
    for (unsigned i = 0; i < nlp.m; ++i) {
      for (unsigned j = 0; j < nlp.n; ++j) {
        const double factor = scaled ? varScale[j].scale / conScale[i].scale : 1.0;
        const double v = dg[i][j] * factor;
        try {
          jacobian.setValue(static_cast<int>(i), static_cast<int>(j), v);
        } catch (std::exception const&) {
          if (v != 0.0) {
            throw std::logic_error("FakeMetaData: Jacobian entry outside the pattern");
          }
        }
      }
    }
  }
};

// Integrator whose runs make the metadata evaluate. Results are scripted (front first, then
// SUCCESS); every call is logged.
class FakeIntegrator : public GenericIntegratorReverse
{
public:
  explicit FakeIntegrator(std::shared_ptr<FakeMetaData> md) : md(std::move(md)) {}

  ResultFlag solve() override { return run("solve"); }
  ResultFlag solveForward() override { return run("forward"); }
  // With `split`, a solve in parts: the values ("values"), then the derivatives and the output when
  // completed, each logged with the objective multiplier the metadata holds then.
  ResultFlag solveValues() override { return split ? run("values") : solve(); }
  void completeDerivatives() override
  {
    if (split) {
      log.push_back("derivatives at " + std::to_string(md->objectiveMultiplier));
    }
  }
  void completeOutput() override
  {
    if (split) {
      log.push_back("output at " + std::to_string(md->objectiveMultiplier));
    }
  }
  void multipliersChanged() override
  {
    if (split) {
      log.push_back("multipliers");
    }
  }
  void solveReverse() override
  {
    log.push_back("reverse");
    md->sweepReverse();
  }

  std::shared_ptr<IntegratorMetaData> getIntegratorMDPtr() const override { throw unused(); }
  std::shared_ptr<DaeInitialization> getDaeInitializationPtr() const override { throw unused(); }
  SolveStepResult solveStep(double&, double, utils::Array<double>&, utils::Array<double>&) override
  {
    throw unused();
  }
  void solveIntervalReverse() override { throw unused(); }
  void solveStepReverse(double&, double, utils::Array<double>&, utils::Array<double>&) override { throw unused(); }
  void evaluateAtInitialPointReverse(utils::Array<double>&, utils::Array<double>&) override { throw unused(); }

  std::shared_ptr<FakeMetaData> md;
  bool split = false;
  std::deque<int> results;
  std::vector<std::string> log;
  // Called before every run; may throw.
  std::function<void()> beforeRun;

  int count(std::string const& what) const { return static_cast<int>(std::count(log.begin(), log.end(), what)); }

private:
  static std::logic_error unused() { return std::logic_error("FakeIntegrator: not used by the optimizers"); }
  ResultFlag run(std::string const& what)
  {
    log.push_back(what);
    if (beforeRun) {
      beforeRun();
    }
    int result = SUCCESS;
    if (!results.empty()) {
      result = results.front();
      results.pop_front();
    }
    if (result == SUCCESS) {
      md->evaluate();
    }
    return static_cast<ResultFlag>(result);
  }
};

// A problem over an Nlp with its fakes.
struct FakeProblem
{
  std::shared_ptr<FakeMetaData> md;
  std::shared_ptr<FakeIntegrator> integrator;
  std::shared_ptr<FirstOrderOptimizationProblem> problem;

  explicit FakeProblem(Nlp nlp, bool secondOrder = false, bool minimize = true)
      : md(std::make_shared<FakeMetaData>(std::move(nlp))), integrator(std::make_shared<FakeIntegrator>(md))
  {
    if (secondOrder) {
      problem = std::make_shared<SecondOrderOptimizationProblem>(integrator, md, minimize);
    } else {
      problem = std::make_shared<FirstOrderOptimizationProblem>(integrator, md, minimize);
    }
  }
};

// Logger whose channels 0 and 2 keep every text.
struct CapturingLogger
{
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  std::shared_ptr<ptest::CaptureChannel> general = std::make_shared<ptest::CaptureChannel>();
  std::shared_ptr<ptest::CaptureChannel> optimizer = std::make_shared<ptest::CaptureChannel>();
  CapturingLogger()
  {
    general->setVerbosity(OutputChannel::DEBUG);
    optimizer->setVerbosity(OutputChannel::DEBUG);
    logger->setLoggingChannel(0, general);
    logger->setLoggingChannel(2, optimizer);
  }
  static std::string joined(ptest::CaptureChannel const& c)
  {
    std::string s;
    for (auto const& t : c.texts) {
      s += t;
    }
    return s;
  }
  std::string channel0() const { return joined(*general); }
  std::string channel2() const { return joined(*optimizer); }
};

// ---- standard problems with closed-form derivatives and known optima

// Hock-Schittkowski 71: min x1 x4 (x1 + x2 + x3) + x3, x1 x2 x3 x4 >= 25, sum x^2 = 40, 1 <= x <= 5.
inline Nlp hs71()
{
  Nlp p;
  p.n = 4;
  p.x0 = {1, 5, 5, 1};
  p.xl = {1, 1, 1, 1};
  p.xu = {5, 5, 5, 5};
  p.f = [](Vector const& x) { return x[0] * x[3] * (x[0] + x[1] + x[2]) + x[2]; };
  p.df = [](Vector const& x) {
    return Vector{x[3] * (2 * x[0] + x[1] + x[2]), x[0] * x[3], x[0] * x[3] + 1, x[0] * (x[0] + x[1] + x[2])};
  };
  p.d2f = [](Vector const& x) {
    return Matrix{{2 * x[3], x[3], x[3], 2 * x[0] + x[1] + x[2]},
                  {x[3], 0, 0, x[0]},
                  {x[3], 0, 0, x[0]},
                  {2 * x[0] + x[1] + x[2], x[0], x[0], 0}};
  };
  p.m = 2;
  p.gl = {25, 40};
  p.gu = {1e300, 40};
  p.g = [](Vector const& x) {
    return Vector{x[0] * x[1] * x[2] * x[3], x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3]};
  };
  p.dg = [](Vector const& x) {
    return Matrix{{x[1] * x[2] * x[3], x[0] * x[2] * x[3], x[0] * x[1] * x[3], x[0] * x[1] * x[2]},
                  {2 * x[0], 2 * x[1], 2 * x[2], 2 * x[3]}};
  };
  p.d2g = [](Vector const& x) {
    Matrix product = {{0, x[2] * x[3], x[1] * x[3], x[1] * x[2]},
                      {x[2] * x[3], 0, x[0] * x[3], x[0] * x[2]},
                      {x[1] * x[3], x[0] * x[3], 0, x[0] * x[1]},
                      {x[1] * x[2], x[0] * x[2], x[0] * x[1], 0}};
    Matrix sphere = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 2}};
    return std::vector<Matrix>{product, sphere};
  };
  p.xStar = {1.0, 4.7429996, 3.8211499, 1.3794082};
  p.fStar = 17.0140173;
  return p;
}

// Rosenbrock with x1 <= 0.5 and x2 free (bounds +-1e300): optimum (0.5, 0.25), f* = 0.25, the
// upper bound of x1 active with multiplier 1.
inline Nlp boundedRosenbrock()
{
  Nlp p;
  p.n = 2;
  p.x0 = {-1.2, 1.0};
  p.xl = {-1.5, -1e300};
  p.xu = {0.5, 1e300};
  p.f = [](Vector const& x) { return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2); };
  p.df = [](Vector const& x) {
    return Vector{-400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]), 200 * (x[1] - x[0] * x[0])};
  };
  p.d2f = [](Vector const& x) {
    return Matrix{{1200 * x[0] * x[0] - 400 * x[1] + 2, -400 * x[0]}, {-400 * x[0], 200}};
  };
  p.xStar = {0.5, 0.25};
  p.fStar = 0.25;
  return p;
}

// min x1 + x2 on the circle x1^2 + x2^2 = 2: optimum (-1, -1), f* = -2, multiplier 1/2 (f + y g).
inline Nlp circle()
{
  Nlp p;
  p.n = 2;
  p.x0 = {0.5, -1.5};
  p.xl = {-10, -10};
  p.xu = {10, 10};
  p.f = [](Vector const& x) { return x[0] + x[1]; };
  p.df = [](Vector const&) { return Vector{1, 1}; };
  p.d2f = [](Vector const&) { return Matrix{{0, 0}, {0, 0}}; };
  p.m = 1;
  p.gl = {2};
  p.gu = {2};
  p.g = [](Vector const& x) { return Vector{x[0] * x[0] + x[1] * x[1]}; };
  p.dg = [](Vector const& x) { return Matrix{{2 * x[0], 2 * x[1]}}; };
  p.d2g = [](Vector const&) { return std::vector<Matrix>{{{2, 0}, {0, 2}}}; };
  p.xStar = {-1, -1};
  p.fStar = -2;
  return p;
}

// The bounded Rosenbrock function in (x1, x2) plus the circle problem in (x3, x4): a Hessian of
// two 2 x 2 blocks (blockPattern). Optimum (0.5, 0.25, -1, -1), f* = -1.75, row multiplier 1/2.
inline Nlp twoBlocks()
{
  Nlp a = boundedRosenbrock(), b = circle();
  Nlp p;
  p.n = 4;
  p.x0 = {a.x0[0], a.x0[1], b.x0[0], b.x0[1]};
  p.xl = {a.xl[0], a.xl[1], b.xl[0], b.xl[1]};
  p.xu = {a.xu[0], a.xu[1], b.xu[0], b.xu[1]};
  p.f = [a, b](Vector const& x) { return a.f({x[0], x[1]}) + b.f({x[2], x[3]}); };
  p.df = [a, b](Vector const& x) {
    const Vector da = a.df({x[0], x[1]}), db = b.df({x[2], x[3]});
    return Vector{da[0], da[1], db[0], db[1]};
  };
  p.d2f = [a](Vector const& x) {
    const Matrix h = a.d2f({x[0], x[1]});
    return Matrix{{h[0][0], h[0][1], 0, 0}, {h[1][0], h[1][1], 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  };
  p.m = 1;
  p.gl = b.gl;
  p.gu = b.gu;
  p.g = [b](Vector const& x) { return b.g({x[2], x[3]}); };
  p.dg = [b](Vector const& x) {
    const Matrix d = b.dg({x[2], x[3]});
    return Matrix{{0, 0, d[0][0], d[0][1]}};
  };
  p.d2g = [](Vector const&) { return std::vector<Matrix>{{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 2}}}; };
  p.xStar = {0.5, 0.25, -1, -1};
  p.fStar = -1.75;
  return p;
}

// The lower triangles of twoBlocks' two blocks.
inline std::vector<std::pair<unsigned, unsigned>> blockPattern() { return {{0, 0}, {1, 0}, {1, 1}, {2, 2}, {3, 2}, {3, 3}}; }

// min (x1 - 1)^2 + (x2 - 1)^2 with the linear row x1 + x2 <= 1: optimum (0.5, 0.5), f* = 0.5,
// row multiplier 1 (f + y g).
inline Nlp linearRow()
{
  Nlp p;
  p.n = 2;
  p.x0 = {0.0, 0.0};
  p.xl = {-5, -5};
  p.xu = {5, 5};
  p.f = [](Vector const& x) { return std::pow(x[0] - 1, 2) + std::pow(x[1] - 1, 2); };
  p.df = [](Vector const& x) { return Vector{2 * (x[0] - 1), 2 * (x[1] - 1)}; };
  p.d2f = [](Vector const&) { return Matrix{{2, 0}, {0, 2}}; };
  p.linA = {{1, 1}};
  p.ll = {-1e300};
  p.lu = {1};
  p.xStar = {0.5, 0.5};
  p.fStar = 0.5;
  return p;
}

// KKT residuals of a point and multipliers in the convention grad f + J^T y - z = 0, where J
// stacks the nonlinear and the linear rows, y their multipliers and z the bound multipliers
// (lower minus upper). Signs: y <= 0 only at an active lower row bound, y >= 0 only at an active
// upper one; z > 0 only at an active lower bound, z < 0 only at an active upper one.
struct Kkt
{
  double stationarity = 0.0;   // max |grad L|
  double feasibility = 0.0;    // max violation of rows and bounds
  double complementarity = 0.0; // max |multiplier * distance to its bound|
};

// The nonlinear rows followed by the linear ones at x: values, Jacobian rows and bounds.
struct StackedRows
{
  Vector rows;
  Matrix jac;
  Vector lower, upper;
};

inline StackedRows stackedRows(Nlp const& p, Vector const& x)
{
  StackedRows s{p.m ? p.g(x) : Vector{}, p.m ? p.dg(x) : Matrix{}, p.gl, p.gu};
  for (std::size_t k = 0; k < p.linA.size(); ++k) {
    double v = 0.0;
    for (unsigned j = 0; j < p.n; ++j) {
      v += p.linA[k][j] * x[j];
    }
    s.rows.push_back(v);
    s.jac.push_back(p.linA[k]);
    s.lower.push_back(p.ll[k]);
    s.upper.push_back(p.lu[k]);
  }
  return s;
}

inline Kkt kktResiduals(Nlp const& p, Vector const& x, Vector const& y, Vector const& z)
{
  Kkt r;
  Vector grad = p.df(x);
  auto [rows, jac, lower, upper] = stackedRows(p, x);
  for (unsigned j = 0; j < p.n; ++j) {
    double s = grad[j] - z[j];
    for (std::size_t i = 0; i < rows.size(); ++i) {
      s += jac[i][j] * y[i];
    }
    r.stationarity = std::max(r.stationarity, std::fabs(s));
  }
  const auto distance = [](double v, double bound) { return std::fabs(bound) >= 1e300 ? 1e300 : std::fabs(v - bound); };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    r.feasibility = std::max({r.feasibility, lower[i] - rows[i], rows[i] - upper[i]});
    const double d = y[i] < 0 ? distance(rows[i], lower[i]) : distance(rows[i], upper[i]);
    r.complementarity = std::max(r.complementarity, std::fabs(y[i]) * d);
  }
  for (unsigned j = 0; j < p.n; ++j) {
    r.feasibility = std::max({r.feasibility, p.xl[j] - x[j], x[j] - p.xu[j]});
    const double d = z[j] > 0 ? distance(x[j], p.xl[j]) : distance(x[j], p.xu[j]);
    r.complementarity = std::max(r.complementarity, std::fabs(z[j]) * d);
  }
  return r;
}

// Multipliers of a point from a solver that reports none (SLSQP): least squares of
// grad f + J^T y - z = 0 over the rows and bounds within tol of a bound; the others get 0. Their
// signs are then checked by kktResiduals' complementarity.
inline std::pair<Vector, Vector> estimateMultipliers(Nlp const& p, Vector const& x, double tol)
{
  auto [rows, jac, lower, upper] = stackedRows(p, x);
  std::vector<int> activeRows, activeBounds;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (std::fabs(rows[i] - lower[i]) < tol || std::fabs(rows[i] - upper[i]) < tol) {
      activeRows.push_back(static_cast<int>(i));
    }
  }
  for (unsigned j = 0; j < p.n; ++j) {
    if (std::fabs(x[j] - p.xl[j]) < tol || std::fabs(x[j] - p.xu[j]) < tol) {
      activeBounds.push_back(static_cast<int>(j));
    }
  }
  const Eigen::Index columns = static_cast<Eigen::Index>(activeRows.size() + activeBounds.size());
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(p.n, columns);
  Eigen::VectorXd b(p.n);
  Vector grad = p.df(x);
  for (unsigned j = 0; j < p.n; ++j) {
    b(j) = -grad[j];
    for (std::size_t c = 0; c < activeRows.size(); ++c) {
      A(j, static_cast<Eigen::Index>(c)) = jac[static_cast<std::size_t>(activeRows[c])][j];
    }
  }
  for (std::size_t c = 0; c < activeBounds.size(); ++c) {
    A(activeBounds[c], static_cast<Eigen::Index>(activeRows.size() + c)) = -1.0;
  }
  Vector y(rows.size(), 0.0), z(p.n, 0.0);
  if (columns > 0) {
    const Eigen::VectorXd c = A.colPivHouseholderQr().solve(b);
    for (std::size_t k = 0; k < activeRows.size(); ++k) {
      y[static_cast<std::size_t>(activeRows[k])] = c(static_cast<Eigen::Index>(k));
    }
    for (std::size_t k = 0; k < activeBounds.size(); ++k) {
      z[static_cast<std::size_t>(activeBounds[k])] = c(static_cast<Eigen::Index>(activeRows.size() + k));
    }
  }
  return {y, z};
}

inline double maxDistance(Vector const& a, Vector const& b)
{
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    d = std::max(d, std::fabs(a[i] - b[i]));
  }
  return d;
}
} // namespace optest
