// The Zolt DAE interface writes Jacobian values into the pattern it handed out before instead of
// rebuilding the matrix: the copies and whole integrations must be bitwise those of a fresh
// rebuild on every evaluation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "IntegratorTestSupport.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "integrators/extrapolation/ZoltDaeInterface.hpp"
#include "integrators/extrapolation/ZoltStepDriver.hpp"

namespace zolt_jacobian_reuse_test {

using namespace itest;

namespace {

using SparseMatrix = ZoltDaeInterface::SparseMatrix;

bool bitwiseEqual(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Forwards to a ZoltDaeInterface; with freshCopies every Jacobian is built into a new matrix and
// then assigned, so that no pattern of an earlier evaluation is reused. Records the times of
// the Jacobian evaluations (one per step attempt sequence).
class JacobianPathAdapter
{
public:
  JacobianPathAdapter(ZoltDaeInterface& dae, bool freshCopies) : dae(dae), freshCopies(freshCopies) {}

  int numStates() const { return dae.numStates(); }
  int numSens() const { return dae.numSens(); }
  void evalRightHandSide(double const& t, Eigen::VectorXd const& x, Eigen::VectorXd& f)
  {
    dae.evalRightHandSide(t, x, f);
  }
  void evalRightHandSide(double const& t, Eigen::VectorXd const& x, Eigen::MatrixXd const& S, Eigen::VectorXd& f,
                         Eigen::MatrixXd& Sdot)
  {
    dae.evalRightHandSide(t, x, S, f, Sdot);
  }
  void initializeStates(Eigen::VectorXd& x0) { dae.initializeStates(x0); }
  void initializeStatesAndSens(Eigen::VectorXd& x0, Eigen::MatrixXd& S0) { dae.initializeStatesAndSens(x0, S0); }
  void evalJacobianPattern(SparseMatrix& J) { dae.evalJacobianPattern(J); }
  void evalMassMatrix(SparseMatrix& M) { dae.evalMassMatrix(M); }
  void evalJacobianValues(double const& t, Eigen::VectorXd const& x, SparseMatrix& J)
  {
    jacobianTimes.push_back(t);
    if (freshCopies) {
      SparseMatrix fresh;
      dae.evalJacobianValues(t, x, fresh);
      J = fresh;
    } else {
      dae.evalJacobianValues(t, x, J);
    }
  }

  std::vector<double> jacobianTimes;

private:
  ZoltDaeInterface& dae;
  bool freshCopies;
};

// The forward Zolt integrator whose step routine runs the core over a JacobianPathAdapter.
class PathZolt : public ForwardIntegratorZolt
{
public:
  PathZolt(std::shared_ptr<IntegratorMetaData> md, Options const& o, bool freshCopies)
      : ForwardIntegratorZolt(std::move(md), o, std::make_shared<NoDaeInitialization>(), true, false),
        adapter(*daeInterface, freshCopies)
  {
  }

  SolveStepResult solveStep(double& t, double endTime, utils::Array<double>& states,
                            utils::Array<double>& sensitivities) override
  {
    Zolt::StepDriver<ZoltSensitivityOptions, JacobianPathAdapter> driver(adapter, options, t, endTime);
    const int status = driver.run(t, states, sensitivities);
    accepted.push_back(driver.core.numAcceptedSteps);
    rejected.push_back(driver.core.numRejectedSteps);
    factorizations.push_back(driver.core.numFactorizations);
    return status == 0 ? STEP_SUCCESS : STEP_FAILURE;
  }

  JacobianPathAdapter adapter;
  std::vector<int> accepted, rejected;
  std::vector<long> factorizations;
};

// The "dae" fixture (A' = (Y - k1 A)/2, 0 = Y - A sin B, B' = k1 A - k2 B^2) over 3 time units
// on a grid of four intervals, with sensitivities to A(0) and to k1 as a piecewise constant
// control of two values.
std::shared_ptr<RecordingStage> daeStage()
{
  const std::vector<double> points = {0.0, 0.5, 1.0};
  Control k1 = makeControl(3, {makeGrid(points, PIECEWISE_CONSTANT, {0.3, 0.8}, 3.0)});
  return std::make_shared<RecordingStage>(kelm("dae"), std::vector<Control>{k1},
                                          std::vector<InitialValueParameter::Ptr>{userInitial(0, 1.0, true)},
                                          std::make_shared<DurationParameter>(3.0), std::vector<double>{0.25, 0.75});
}

std::shared_ptr<CsCscMatrix> csc(int n, std::vector<int> rows, std::vector<int> cols, std::vector<double> values)
{
  CsTripletMatrix triplet(n, n, static_cast<int>(values.size()), rows.data(), cols.data(), values.data());
  return triplet.compress();
}

}  // namespace

TEST(ZoltJacobianReuse, CopyIntoAKnownPatternEqualsARebuild)
{
  // Column 0 holds rows 0 and 2, column 1 row 1, column 2 rows 0 and 2; values that a product
  // with the factor rounds.
  auto source = csc(3, {0, 2, 1, 0, 2}, {0, 0, 1, 2, 2}, {0.1, 1.0 / 3.0, -7.25, 2.0 / 7.0, 1e-17});
  for (bool patternOnly : {false, true}) {
    SparseMatrix rebuilt;
    ZoltDaeInterface::copyCscMatrix(source, rebuilt, 0.3, patternOnly);
    SparseMatrix reused = rebuilt;
    std::fill(reused.valuePtr(), reused.valuePtr() + reused.nonZeros(), -99.0);
    ZoltDaeInterface::copyCscMatrix(source, reused, 0.3, patternOnly);
    ASSERT_EQ(reused.nonZeros(), 5);
    for (Eigen::Index e = 0; e < reused.nonZeros(); ++e) {
      EXPECT_TRUE(bitwiseEqual(reused.valuePtr()[e], rebuilt.valuePtr()[e])) << e;
      EXPECT_EQ(reused.innerIndexPtr()[e], rebuilt.innerIndexPtr()[e]);
    }
    EXPECT_EQ(rebuilt.coeff(2, 0), patternOnly ? 1.0 : 0.3 * (1.0 / 3.0));
    EXPECT_EQ(rebuilt.coeff(1, 1), patternOnly ? 1.0 : 0.3 * -7.25);
  }
}

TEST(ZoltJacobianReuse, SourcesOfAnotherPatternAreRebuilt)
{
  SparseMatrix target;
  ZoltDaeInterface::copyCscMatrix(csc(3, {0, 1, 2}, {0, 1, 2}, {1.0, 2.0, 3.0}), target, 1.0, false);
  // Another pattern with as many entries: the target takes it.
  ZoltDaeInterface::copyCscMatrix(csc(3, {2, 1, 0}, {0, 1, 2}, {4.0, 5.0, 6.0}), target, 2.0, false);
  EXPECT_EQ(target.coeff(2, 0), 8.0);
  EXPECT_EQ(target.coeff(0, 0), 0.0);
  EXPECT_EQ(target.coeff(0, 2), 12.0);
  // A source with the column starts and entry count of the target whose column 0 lists row 2
  // twice: rebuilt with the two entries summed.
  SparseMatrix reused;
  ZoltDaeInterface::copyCscMatrix(csc(3, {0, 2, 0}, {0, 0, 2}, {1.0, 1.0, 1.0}), reused, 1.0, false);
  ZoltDaeInterface::copyCscMatrix(csc(3, {2, 2, 0}, {0, 0, 2}, {0.5, 0.25, 1.0}), reused, 1.0, false);
  EXPECT_EQ(reused.nonZeros(), 2);
  EXPECT_EQ(reused.coeff(2, 0), 0.75);
  EXPECT_EQ(reused.coeff(0, 0), 0.0);
  EXPECT_EQ(reused.coeff(0, 2), 1.0);
}

TEST(ZoltJacobianReuse, IntegrationWithSensitivitiesIsBitwiseThatOfFreshCopies)
{
  ForwardIntegratorZolt::Options options;
  options.relativeTolerance = 1e-7;
  options.absoluteTolerance = 1e-7;
  options.sensitivityStrategy = 1;
  options.daeInterfaceType = 1;
  auto reusedStage = daeStage();
  auto freshStage = daeStage();
  PathZolt reused(reusedStage, options, false);
  PathZolt fresh(freshStage, options, true);
  CapturingLogger logA, logB;
  reused.setLogger(logA.logger);
  fresh.setLogger(logB.logger);
  ASSERT_EQ(reused.solve(), GenericIntegrator::SUCCESS);
  ASSERT_EQ(fresh.solve(), GenericIntegrator::SUCCESS);

  EXPECT_EQ(reused.accepted, fresh.accepted);
  EXPECT_EQ(reused.rejected, fresh.rejected);
  EXPECT_EQ(reused.factorizations, fresh.factorizations);
  ASSERT_EQ(reused.adapter.jacobianTimes.size(), fresh.adapter.jacobianTimes.size());
  EXPECT_GT(reused.adapter.jacobianTimes.size(), 8u);
  for (std::size_t k = 0; k < fresh.adapter.jacobianTimes.size(); ++k) {
    EXPECT_TRUE(bitwiseEqual(reused.adapter.jacobianTimes[k], fresh.adapter.jacobianTimes[k])) << k;
  }
  auto same = [](std::vector<RecordingStage::Point> const& a, std::vector<RecordingStage::Point> const& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t p = 0; p < a.size(); ++p) {
      ASSERT_EQ(a[p].values.size(), b[p].values.size());
      for (std::size_t i = 0; i < a[p].values.size(); ++i) {
        EXPECT_TRUE(bitwiseEqual(a[p].values[i], b[p].values[i])) << "point " << p << " entry " << i;
      }
    }
  };
  same(reusedStage->states, freshStage->states);
  same(reusedStage->sensitivities, freshStage->sensitivities);
  ASSERT_FALSE(reusedStage->sensitivities.empty());
  EXPECT_GE(reusedStage->sensitivities.back().values.size(), 6u);
}

} // namespace zolt_jacobian_reuse_test
