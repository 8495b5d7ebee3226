/*
 * Checks how ZoltDaeInterface turns stage metadata into the matrices, right-hand sides and start
 * values that the Zolt step routine works with. LinearStage supplies a small linear system whose
 * values, stored entries and sizes a test can change between two calls, while its counters and
 * recorded inputs show which metadata calls the interface made. One test uses real stage metadata
 * instead, over a model whose algebraic states and equations carry different indices. The later
 * tests run the whole step routine through the interface against closed-form exponentials, and
 * check that a Jacobian pattern kept from an earlier call does not leak into a later one.
 */
#include "integrators/extrapolation/ZoltDaeInterface.hpp"
#include "integrators/extrapolation/ZoltStepDriver.hpp"

#include "fixtures/models/KelmFixtures.hpp"
#include "foundation/CSparse.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "model/KelmGenericEso.hpp"
#include "stage_metadata/StageTestSupport.hpp"
#include "stage_metadata/ThrowingMetaData.hpp"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Picks the entries by pattern, not by value, so a zero of dense under a nonzero pattern entry
// becomes a stored zero. Both arguments must have the same shape, since pattern is read at each
// position of dense. An all-zero pattern gives a matrix of the full shape without entries.
std::shared_ptr<CsCscMatrix> cscOf(Eigen::MatrixXd const& dense, Eigen::MatrixXi const& pattern)
{
  std::vector<int> rows, cols;
  std::vector<double> values;
  for (int c = 0; c < dense.cols(); ++c) {
    for (int r = 0; r < dense.rows(); ++r) {
      if (pattern(r, c) != 0) {
        rows.push_back(r);
        cols.push_back(c);
        values.push_back(dense(r, c));
      }
    }
  }
  // The triplet is built from pointers into the local vectors, so it must be compressed before
  // they go out of scope.
  CsTripletMatrix triplet(static_cast<int>(dense.rows()), static_cast<int>(dense.cols()),
                          static_cast<int>(values.size()), rows.data(), cols.data(),
                          values.data());
  return triplet.compress();
}

// A linear stage over the "dae" fixture model (states A, Y, B; Y algebraic in equation 0):
// residual f = J x + Fp p, sensitivities J S + Fp; every right-hand side times the duration.
class LinearStage : public stest::ThrowingMetaData
{
public:
  Eigen::MatrixXd J;
  // Decides which entries of J are stored. A test that removes an entry has to clear it here, as a
  // zero in J alone stays stored.
  Eigen::MatrixXi pattern;
  Eigen::MatrixXd mass;  // dF/d der_x, the negated Zolt mass matrix
  Eigen::MatrixXd Fp;
  Eigen::VectorXd x0;
  Eigen::MatrixXd S0;
  // Differs from 1 so that a missing or doubled duration factor shows up in the compared values.
  double duration = 2.0;
  // Negative until the interface sets a time, which lets a test see that an evaluation passed its
  // own time on.
  double time = -1.0;
  int rhsCalls = 0;
  int initialCalls = 0;
  int jacobianCalls = 0;
  Eigen::VectorXd lastStates;
  std::vector<double> adjoints;
  // Tells the interface which states and equations are algebraic, so it has to fit the size and
  // structure of J and mass. Tests that change the number of states replace it as well.
  std::shared_ptr<GenericEso> eso =
      std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("dae"));

  LinearStage()
  {
    J.resize(3, 3);
    // Rows are equations, columns the states A, Y, B. Entry (0, 1) = 2 is the whole algebraic
    // block, the coefficient of Y in equation 0, and must be nonzero for the sensitivity
    // correction to have a solution.
    J << -1.0, 2.0, 0.5, 0.3, -2.0, 0.0, 0.0, 0.7, -3.0;
    pattern = Eigen::MatrixXi::Ones(3, 3);
    pattern(1, 2) = 0;
    mass = -Eigen::MatrixXd::Identity(3, 3);
    Fp.resize(3, 2);
    Fp << 1.0, 0.0, 0.5, -1.0, 0.0, 2.0;
    x0 = (Eigen::VectorXd(3) << 1.0, 0.5, -0.25).finished();
    S0 = (Eigen::MatrixXd(3, 2) << 0.1, 0.2, 0.3, 0.4, 0.5, 0.6).finished();
  }

  double getStepCurrentTime() const override { return time; }
  void setStepCurrentTime(double t) override { time = t; }
  double getIntegrationGridDuration() const override { return duration; }
  std::shared_ptr<GenericEso> getGenericEso() override { return eso; }
  std::shared_ptr<CsCscMatrix> getJacobianFup() override { return nullptr; }
  // Follows S0, so a test switches to no active parameter by giving S0 zero columns.
  unsigned getNumCurrentSensitivityParameters() const override
  {
    return static_cast<unsigned>(S0.cols());
  }
  // Stays 2 whatever S0 holds, so the total can exceed the number of current parameters, as it
  // does in the two-state stage with its single column.
  unsigned getNumSensitivityParameters() const override { return 2; }
  std::shared_ptr<CsCscMatrix> getJacobianFstates() override
  {
    ++jacobianCalls;
    return cscOf(J, pattern);
  }
  std::shared_ptr<CsCscMatrix> getMMatrix() const override
  {
    // Unlike the Jacobian, the mass matrix takes its pattern from its values: a diagonal entry set
    // to zero is not stored at all.
    return cscOf(mass, (mass.array() != 0.0).cast<int>());
  }
  void calculateRhsStates(A const& states, A& rhs) override
  {
    ++rhsCalls;
    lastStates = Eigen::Map<const Eigen::VectorXd>(states.data, states.size);
    // The parameter term is left out here, which amounts to parameter values of zero. Fp therefore
    // acts on the sensitivities alone.
    Eigen::Map<Eigen::VectorXd>(rhs.data, rhs.size) = duration * (J * lastStates);
  }
  void calculateSensitivitiesForward1stOrder(A const& sens, A& rhs) override
  {
    Eigen::Map<const Eigen::MatrixXd> S(sens.data, x0.size(), S0.cols());
    // The flat arrays hold the sensitivities column by column, one column of state length per
    // parameter. Fp may have more columns than there are current parameters, hence leftCols.
    Eigen::Map<Eigen::MatrixXd>(rhs.data, x0.size(), S0.cols()) = duration * (J * S + Fp.leftCols(S0.cols()));
  }
  void evaluateInitialValues(A& states, A& sens) override
  {
    ++initialCalls;
    Eigen::Map<Eigen::VectorXd>(states.data, states.size) = x0;
    // A caller that wants the states alone passes an empty sensitivity array, which must not be
    // mapped to the shape of S0.
    if (sens.size > 0) {
      Eigen::Map<Eigen::MatrixXd>(sens.data, x0.size(), S0.cols()) = S0;
    }
  }
  void getAdjoints(std::vector<double>& out) const override { out = adjoints; }
};

// Stored zeros and absent entries look alike in the dense form, so tests that care about the
// structure also check nonZeros().
Eigen::MatrixXd dense(ZoltDaeInterface::SparseMatrix const& m)
{
  return Eigen::MatrixXd(m);
}

}  // namespace

TEST(ZoltDaeInterface, CopyCscMatrixScalesOrMarksStoredEntries)
{
  Eigen::MatrixXd values(2, 3);
  values << 1.0, 0.0, -2.0, 0.0, 3.0, 0.0;
  Eigen::MatrixXi pattern(2, 3);
  pattern << 1, 1, 1, 0, 1, 0;  // (0, 1) is a stored zero
  // Starts with a wrong shape, so the copy has to resize the target as well as fill it.
  ZoltDaeInterface::SparseMatrix target(5, 5);
  // With the factor -0.5 the stored values 1, 0, -2 and 3 become -0.5, 0, 1 and -1.5. The zero
  // keeps its place, which makes four entries rather than three.
  ZoltDaeInterface::copyCscMatrix(cscOf(values, pattern), target, -0.5, false);
  EXPECT_EQ(target.rows(), 2);
  EXPECT_EQ(target.cols(), 3);
  EXPECT_TRUE(target.isCompressed());
  EXPECT_EQ(target.nonZeros(), 4);
  EXPECT_EQ(dense(target), -0.5 * values);
  // In marking mode each stored entry becomes 1, the stored zero included, and the factor 7 has no
  // effect.
  ZoltDaeInterface::copyCscMatrix(cscOf(values, pattern), target, 7.0, true);
  EXPECT_EQ(dense(target), pattern.cast<double>());

  // A matrix without entries must still bring its shape and drop what the target held before.
  ZoltDaeInterface::copyCscMatrix(cscOf(Eigen::MatrixXd::Zero(4, 2), Eigen::MatrixXi::Zero(4, 2)),
                                  target, 1.0, false);
  EXPECT_EQ(target.rows(), 4);
  EXPECT_EQ(target.cols(), 2);
  EXPECT_EQ(target.nonZeros(), 0);
}

TEST(ZoltDaeInterface, JacobianAndMassMatrix)
{
  auto stage = std::make_shared<LinearStage>();
  stage->J(2, 0) = 0.0;  // stored zero
  ZoltDaeInterface dae(stage, false);
  EXPECT_EQ(dae.numStates(), 3);
  EXPECT_EQ(dae.numSens(), 2);
  EXPECT_EQ(dae.getNumAdjoints(), 1);
  EXPECT_EQ(dae.getNumQuadratures(), 2);

  ZoltDaeInterface::SparseMatrix m;
  dae.evalJacobianPattern(m);
  EXPECT_EQ(dense(m), stage->pattern.cast<double>());
  EXPECT_EQ(m.nonZeros(), stage->pattern.sum());

  const Eigen::VectorXd x = (Eigen::VectorXd(3) << 0.1, 0.2, 0.3).finished();
  dae.evalJacobianValues(0.25, x, m);
  EXPECT_EQ(stage->time, 0.25);
  EXPECT_EQ(stage->lastStates, x);
  // The factor 2 is the stage duration. The product with the pattern removes values that are not
  // stored.
  EXPECT_EQ(dense(m), 2.0 * stage->J.cwiseProduct(stage->pattern.cast<double>()));
  EXPECT_EQ(m.nonZeros(), stage->pattern.sum());

  stage->mass(1, 1) = 0.0;
  dae.evalMassMatrix(m);
  EXPECT_EQ(dense(m), -stage->mass);
  EXPECT_EQ(m.nonZeros(), 2);

  Eigen::VectorXd f;
  // f starts empty, so the call also has to give it its size.
  dae.evalRightHandSide(0.75, x, f);
  EXPECT_EQ(stage->time, 0.75);
  EXPECT_TRUE(f.isApprox(2.0 * stage->J * x));
}

TEST(ZoltDaeInterface, InitialSensitivitiesAreMadeAlgebraicallyConsistent)
{
  auto stage = std::make_shared<LinearStage>();
  ZoltDaeInterface dae(stage, false);
  Eigen::VectorXd x;
  Eigen::MatrixXd S;
  // S0 breaks the algebraic equation on purpose. In column 0, S_A = 0.1, S_B = 0.5 and Fp = 1
  // require S_Y = -(-0.1 + 0.25 + 1) / 2 = -0.575, where S0 has 0.3.
  dae.initializeStatesAndSens(x, S);
  EXPECT_EQ(x, stage->x0);
  // Differential states (A, B) untouched bitwise; the algebraic equation 0 now holds.
  EXPECT_EQ(S.row(0), stage->S0.row(0));
  EXPECT_EQ(S.row(2), stage->S0.row(2));
  const Eigen::MatrixXd residual = stage->J * S + stage->Fp;
  EXPECT_NEAR(residual.row(0).cwiseAbs().maxCoeff(), 0.0, 1e-14);
  // Closed form of the 1 x 1 block: S_Y = -(J_0A S_A + J_0B S_B + Fp_0) / J_0Y.
  for (int j = 0; j < 2; ++j) {
    const double expected =
        -(stage->J(0, 0) * S(0, j) + stage->J(0, 2) * S(2, j) + stage->Fp(0, j)) / stage->J(0, 1);
    EXPECT_NEAR(S(1, j), expected, 1e-14);
  }

  // No active sensitivity parameter: exactly what the metadata gave.
  stage->S0.resize(3, 0);
  // x and S still hold the results of the first call, so S has to shrink from two columns to none.
  dae.initializeStatesAndSens(x, S);
  EXPECT_EQ(S.rows(), 3);
  EXPECT_EQ(S.cols(), 0);
}

TEST(ZoltDaeInterface, AlgebraicSensitivitiesOfAModelWithAlgebraicStatesFirst)
{
  // alg_first: x = [Y, Z, A] with Y = Z + A, Z = 2 A + k (equations 1 and 2), A' = -k A
  // (equation 0). At the start: dx/dA0 = (3, 2, 1), dx/dk = (1, 1, 0), dx/dT = 0.
  class Stage : public IntegratorSingleStageMetaData
  {
  public:
    using IntegratorSingleStageMetaData::IntegratorSingleStageMetaData;
    std::vector<Parameter::Ptr> const& active() const { return currentSensitivityParameters.ordered(); }
  };
  auto a0 = stest::userInitial(2, 1.0, true);
  a0->setStateIndex(2);  // as the parameter factory gives them
  a0->setEquationIndex(0);
  auto duration = std::make_shared<DurationParameter>(2.0);
  Control k = stest::makeControl(3, {stest::makeGrid({0, 1}, PIECEWISE_CONSTANT, {0.5}, 2.0)});
  auto stage = std::make_shared<Stage>(stest::kelm("alg_first"), std::vector<Control>{k},
                                       std::vector<InitialValueParameter::Ptr>{a0}, duration,
                                       std::vector<double>{});
  stage->initializeForFirstIntegration();
  stage->setControlsToEso();
  stage->initializeMatrices();
  auto eso = stage->getGenericEso();
  std::vector<int> algebraic(2), algebraicEquations(2);
  eso->getAlgebraicIndex(2, algebraic.data());
  eso->getAlgEquationIndex(2, algebraicEquations.data());
  // Algebraic states 0 and 1 belong to equations 1 and 2. Using one index list for both rows and
  // columns would pick the wrong block, which the fixture of the other tests cannot show for more
  // than one algebraic state.
  ASSERT_EQ(algebraic, (std::vector<int>{0, 1}));
  ASSERT_EQ(algebraicEquations, (std::vector<int>{1, 2}));
  utils::Array<double> start(3, 0.0);
  eso->getStateValues(3, start.data);
  // The start values have to be stored before the new integration step is initialized, because the
  // interface built below takes its initial states from the stage.
  stage->storeInitialStates(start);
  stage->initializeForNewIntegrationStep();

  ZoltDaeInterface dae(stage, false);
  Eigen::VectorXd x;
  Eigen::MatrixXd S;
  dae.initializeStatesAndSens(x, S);
  // With A = 1 and k = 0.5, Z = 2 * 1 + 0.5 = 2.5 and Y = 2.5 + 1 = 3.5.
  EXPECT_EQ(x, Eigen::Vector3d(3.5, 2.5, 1.0));
  ASSERT_EQ(S.rows(), 3);
  ASSERT_EQ(S.cols(), 3);
  for (int j = 0; j < 3; ++j) {
    // The metadata decides the column order, so the expected column is chosen by the identity of
    // the parameter. The duration has a zero column because it does not affect the values at the
    // start.
    const Parameter::Ptr p = stage->active()[static_cast<std::size_t>(j)];
    const Eigen::Vector3d expected = p == a0 ? Eigen::Vector3d(3.0, 2.0, 1.0)
                                     : p == duration ? Eigen::Vector3d::Zero()
                                                     : Eigen::Vector3d(1.0, 1.0, 0.0);
    EXPECT_LT((S.col(j) - expected).cwiseAbs().maxCoeff(), 1e-14) << "column " << j << ":\n" << S.col(j);
  }
  // The algebraic rows of the sensitivity right-hand side vanish at the corrected point.
  Eigen::MatrixXd R(3, 3);
  // Both arrays are views of 3 * 3 = 9 values on the Eigen matrices, so the right-hand side is
  // written straight into R.
  utils::WrappingArray<double> sv(9u, S.data()), rv(9u, R.data());
  stage->calculateSensitivitiesForward1stOrder(sv, rv);
  EXPECT_LT(R.bottomRows(2).cwiseAbs().maxCoeff(), 1e-14) << R;
}

TEST(ZoltDaeInterface, SingularAlgebraicBlockAndOverrides)
{
  {
    auto stage = std::make_shared<LinearStage>();
    // Empties the 1 x 1 algebraic block although J(0, 1) is still 2: the factorization sees stored
    // entries, not the dense values.
    stage->pattern(0, 1) = 0;  // Y occurs in no algebraic equation
    ZoltDaeInterface dae(stage, false);
    Eigen::VectorXd x;
    Eigen::MatrixXd S;
    try {
      dae.initializeStatesAndSens(x, S);
      FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "Could not factorize the algebraic sensitivity Jacobian");
    }
  }
  {
    auto stage = std::make_shared<LinearStage>();
    ZoltDaeInterface dae(stage, false);
    const Eigen::VectorXd x0 = (Eigen::VectorXd(3) << 9.0, 8.0, 7.0).finished();
    const Eigen::MatrixXd s0 = Eigen::MatrixXd::Constant(2, 5, 4.0);  // any shape
    dae.setInitialValuesOverride(x0, s0);
    try {
      // A rejected override must leave the one set before in force. The checks below would
      // otherwise find the metadata's values.
      dae.setInitialValuesOverride(Eigen::VectorXd::Zero(2), s0);
      FAIL() << "no exception";
    } catch (std::invalid_argument const& e) {
      EXPECT_STREQ(e.what(), "Zolt checkpoint has an invalid state size");
    }
    Eigen::VectorXd x;
    Eigen::MatrixXd S;
    dae.initializeStatesAndSens(x, S);
    EXPECT_EQ(x, x0);
    EXPECT_EQ(S, s0);
    dae.initializeStates(x);
    EXPECT_EQ(x, x0);
    // Override values are handed out as they are: no initial evaluation by the metadata and no
    // consistency correction of the sensitivities.
    EXPECT_EQ(stage->initialCalls, 0);
    EXPECT_EQ(stage->rhsCalls, 0);
    dae.clearInitialValuesOverride();
    dae.initializeStates(x);
    EXPECT_EQ(x, stage->x0);
    EXPECT_EQ(stage->initialCalls, 1);
  }
  {
    // Second order needs second-order metadata; adjoint vectors must fit n x adjoints.
    try {
      ZoltDaeInterface dae(std::make_shared<LinearStage>(), true);
      FAIL() << "no exception";
    } catch (std::invalid_argument const& e) {
      EXPECT_STREQ(e.what(), "Second-order Zolt requires second-order integrator metadata");
    }
    // Without metadata the constructor must throw as well, rather than use the null pointer while
    // looking for second-order support.
    EXPECT_THROW(ZoltDaeInterface(nullptr, true), std::invalid_argument);
    auto stage = std::make_shared<LinearStage>();
    ZoltDaeInterface dae(stage, false);
    Eigen::MatrixXd lambda;
    stage->adjoints = {1.0, 2.0, 3.0};
    dae.evalFinalAdjoints(lambda);
    EXPECT_EQ(lambda, Eigen::Vector3d(1.0, 2.0, 3.0));
    // Two values cannot fill 3 states x 1 adjoint, so the size has to be checked before they are
    // copied.
    stage->adjoints = {1.0, 2.0};
    try {
      dae.evalFinalAdjoints(lambda);
      FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "Unexpected Zolt adjoint vector size");
    }
  }
}

namespace {

// A two-state ODE stage: x' = d (J x + Fp), mass -I, one parameter.
std::shared_ptr<LinearStage> twoStateStage()
{
  auto stage = std::make_shared<LinearStage>();
  stage->eso = std::make_shared<KelmGenericEso>(kelm_fixtures::modelPath("mass_matrix"));
  // Eigen's comma initializer does not resize a matrix that already has a size, so the 3 x 3
  // matrix is resized first.
  stage->J.resize(2, 2);
  stage->J << -1.0, 0.5, 0.2, -2.0;
  stage->pattern = Eigen::MatrixXi::Ones(2, 2);
  stage->mass = -Eigen::MatrixXd::Identity(2, 2);
  stage->Fp = (Eigen::MatrixXd(2, 1) << 1.0, -0.5).finished();
  stage->x0 = Eigen::Vector2d(1.0, 2.0);
  stage->S0 = (Eigen::MatrixXd(2, 1) << 0.0, 1.0).finished();
  return stage;
}

}  // namespace

TEST(ZoltDaeInterface, CoreIntegratesTheStageWithSensitivities)
{
  // ODE stage x' = d (J x + Fp) on 0..1 (mass -I in the model's sign): x(1) = e^{dJ} x0 and,
  // for the constant parameter terms, S(1) = e^{dJ} S0 + J^{-1} (e^{dJ} - I) Fp.
  auto stage = twoStateStage();
  ZoltDaeInterface dae(stage, false);

  Zolt::ForwardOptions options;
  options.absoluteTolerance = options.relativeTolerance = 1e-10;
  // One parameter and two states give 2 * 1 sensitivity values.
  utils::Array<double> states(2), sens(2);
  double t = 0.0;
  ASSERT_EQ((Zolt::solveStepWithOptions<Zolt::ForwardSensitivityPolicy>(dae, options, t, 1.0,
                                                                         states, sens)),
            0);
  EXPECT_EQ(t, 1.0);
  // Builds e^{dJ} as V e^D V^{-1}, independent of the integrator. J has two distinct real
  // eigenvalues (its discriminant is 1 + 4 * 0.5 * 0.2 = 1.4), so V can be inverted.
  Eigen::EigenSolver<Eigen::MatrixXd> eigen(stage->duration * stage->J);
  const Eigen::MatrixXcd V = eigen.eigenvectors();
  const Eigen::MatrixXcd expD = eigen.eigenvalues().array().exp().matrix().asDiagonal();
  const Eigen::MatrixXd E = (V * expD * V.inverse()).real();
  const Eigen::Vector2d x1 = E * stage->x0;
  // The duration does not appear before Fp: integrating e^{dJs} d Fp over 0..1 gives (dJ)^{-1} (E
  // - I) d Fp, in which d cancels.
  const Eigen::Vector2d s1 =
      E * stage->S0 + stage->J.inverse() * (E - Eigen::MatrixXd::Identity(2, 2)) * stage->Fp;
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(states.data[i], x1[i], 1e-8);
    EXPECT_NEAR(sens.data[i], s1[i], 1e-8);
  }
}


TEST(ZoltDaeInterface, PatternFollowsTheLastJacobianWithoutEvaluatingAnother)
{
  auto stage = std::make_shared<LinearStage>();
  ZoltDaeInterface dae(stage, false);
  ZoltDaeInterface::SparseMatrix pattern, values;
  // No Jacobian has been evaluated yet, so this pattern request costs one metadata call. Later
  // requests reuse the structure of the last Jacobian.
  dae.evalJacobianPattern(pattern);
  EXPECT_EQ(stage->jacobianCalls, 1);
  EXPECT_EQ(dense(pattern), stage->pattern.cast<double>());

  const Eigen::VectorXd x = (Eigen::VectorXd(3) << 0.1, 0.2, 0.3).finished();
  dae.evalJacobianValues(0.25, x, values);
  EXPECT_EQ(stage->jacobianCalls, 2);
  ZoltDaeInterface::SparseMatrix again;
  dae.evalJacobianPattern(again);
  EXPECT_EQ(stage->jacobianCalls, 2);
  EXPECT_EQ(dense(again), stage->pattern.cast<double>());
  EXPECT_TRUE(again.isCompressed());

  // The model's pattern changes: the next Jacobian evaluated brings the new one.
  stage->pattern(1, 2) = 1;
  // One entry comes and one goes, so the number of stored entries stays 8. A kept pattern that is
  // compared by its count alone would look unchanged.
  stage->pattern(0, 1) = 0;
  dae.evalJacobianValues(0.5, x, values);
  EXPECT_EQ(dense(values), 2.0 * stage->J.cwiseProduct(stage->pattern.cast<double>()));
  dae.evalJacobianPattern(again);
  EXPECT_EQ(stage->jacobianCalls, 3);
  EXPECT_EQ(dense(again), stage->pattern.cast<double>());
  EXPECT_EQ(again.nonZeros(), stage->pattern.sum());

  // A stage of another size: its own pattern, not the kept one.
  auto other = twoStateStage();
  // Now the model has two states while the kept pattern is 3 x 3, so the interface has to ask the
  // metadata again, the fourth Jacobian call.
  stage->eso = other->eso;
  stage->J = other->J;
  stage->pattern = Eigen::MatrixXi::Zero(2, 2);
  stage->pattern(0, 0) = stage->pattern(1, 0) = 1;
  dae.evalJacobianPattern(again);
  EXPECT_EQ(stage->jacobianCalls, 4);
  EXPECT_EQ(dense(again), stage->pattern.cast<double>());
}

TEST(ZoltDaeInterface, StepRoutineAfterAPatternChangeEqualsAFreshInterface)
{
  // Call 1 on a full Jacobian, call 2 after the Jacobian lost an entry: call 2 gives bitwise what
  // an interface that never saw the first pattern gives, and the closed form of the new system.
  auto stage = twoStateStage();
  ZoltDaeInterface kept(stage, false);
  Zolt::ForwardOptions options;
  options.absoluteTolerance = options.relativeTolerance = 1e-10;
  // The ASSERT leaves just the lambda, not the test, so after a failed run the comparisons below
  // still execute.
  auto run = [&](ZoltDaeInterface& dae, utils::Array<double>& states, utils::Array<double>& sens) {
    double t = 0.0;
    ASSERT_EQ((Zolt::solveStepWithOptions<Zolt::ForwardSensitivityPolicy>(dae, options, t, 1.0, states, sens)), 0);
    EXPECT_EQ(t, 1.0);
  };
  utils::Array<double> states(2), sens(2);
  run(kept, states, sens);

  // Value and pattern change together, so the second call works on a smaller structure and not on
  // a stored zero.
  stage->J(0, 1) = 0.0;
  stage->pattern(0, 1) = 0;
  run(kept, states, sens);
  ZoltDaeInterface fresh(stage, false);
  utils::Array<double> freshStates(2), freshSens(2);
  run(fresh, freshStates, freshSens);

  // x' = d J x with J lower triangular: the exponential in closed form.
  const double d = stage->duration;
  const double a = stage->J(0, 0), c = stage->J(1, 0), b = stage->J(1, 1);
  Eigen::Matrix2d E;
  // The off-diagonal formula needs a != b. Here a = -1, b = -2, c = 0.2 and d = 2 give 0.2 (e^{-2}
  // - e^{-4}) / 1, about 0.0234.
  E << std::exp(d * a), 0.0, c * (std::exp(d * a) - std::exp(d * b)) / (a - b), std::exp(d * b);
  const Eigen::Vector2d x1 = E * stage->x0;
  const Eigen::Vector2d s1 =
      E * stage->S0 + stage->J.inverse() * (E - Eigen::Matrix2d::Identity()) * stage->Fp;
  for (int i = 0; i < 2; ++i) {
    // Exact equality is intended: anything left over from the first pattern, even a different
    // elimination order, could show in the last bits.
    EXPECT_EQ(states.data[i], freshStates.data[i]) << i;
    EXPECT_EQ(sens.data[i], freshSens.data[i]) << i;
    EXPECT_NEAR(states.data[i], x1[i], 1e-8) << i;
    EXPECT_NEAR(sens.data[i], s1[i], 1e-8) << i;
  }
}
