#pragma once

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

class CsCscMatrix;
class IntegratorMetaData;
class IntegratorMetaData2ndOrder;

// Presents the current integration interval of a stage to the Zolt core as M y' = f(t, y) on
// the normalized time 0..1: right-hand sides (already times the interval duration), Jacobian,
// mass matrix, initial values with consistent algebraic sensitivities, and the adjoint sides.
class ZoltDaeInterface
{
public:
  using SparseMatrix = Eigen::SparseMatrix<double, 0, int>;

  ZoltDaeInterface(std::shared_ptr<IntegratorMetaData> metaData, bool secondOrder);

  int numStates() const;
  int numSens() const;
  int getNumAdjoints() const;
  int getNumQuadratures() const;

  void evalRightHandSide(double const& t, Eigen::VectorXd const& x, Eigen::VectorXd& f);
  void evalRightHandSide(double const& t, Eigen::VectorXd const& x, Eigen::MatrixXd const& S,
                         Eigen::VectorXd& f, Eigen::MatrixXd& Sdot);
  void evalAdjointRightHandSide(double const& t, Eigen::VectorXd const& x,
                                Eigen::MatrixXd const& lambda, Eigen::MatrixXd& lambdaDot,
                                Eigen::VectorXd& quadratures);
  void evalAdjointRightHandSide(double const& t, Eigen::VectorXd const& x,
                                Eigen::MatrixXd const& S, Eigen::MatrixXd const& lambda,
                                Eigen::MatrixXd& lambdaDot, Eigen::VectorXd& quadratures);
  void initializeStates(Eigen::VectorXd& x0);
  void initializeStatesAndSens(Eigen::VectorXd& x0, Eigen::MatrixXd& S0);
  void setInitialValuesOverride(Eigen::VectorXd const& x0, Eigen::MatrixXd const& S0);
  void clearInitialValuesOverride();
  void evalFinalAdjoints(Eigen::MatrixXd& lambda);
  // First order: the Lagrange-derivative quadratures are those of these positions of the
  // metadata's vector (getNumQuadratures() of them) until reset with nullptr; the pointer is kept.
  void setLagrangePositions(std::vector<unsigned> const* positions);

  // The Jacobian's pattern (values 1): the metadata's on the first call, afterwards that of the
  // last Jacobian evaluated by evalJacobianValues (no evaluation at the start point).
  void evalJacobianPattern(SparseMatrix& J);
  void evalJacobianValues(double const& t, Eigen::VectorXd const& x, SparseMatrix& J);
  void evalMassMatrix(SparseMatrix& M);
  // The core accepted a step that ended at t with states x.
  void acceptedStep(double t, Eigen::VectorXd const& x);
  // target = source with every value times factor, or 1.0 when patternOnly is set.
  static void copyCscMatrix(std::shared_ptr<CsCscMatrix> const& source, SparseMatrix& target,
                            double factor, bool patternOnly);

private:
  std::shared_ptr<IntegratorMetaData> integratorMetaData;
  std::shared_ptr<IntegratorMetaData2ndOrder> integratorMetaData2ndOrder;
  bool secondOrder;
  bool initialValuesOverridden = false;
  Eigen::VectorXd overrideStates;
  Eigen::MatrixXd overrideSensitivities;
  // Right-hand side that evalJacobianValues computes to set the model point, sized once.
  Eigen::VectorXd jacobianScratch;
  std::vector<unsigned> const* lagrangePositions = nullptr;
  // Second order by position: the first-order positions, the first row of lagrangePositions.
  std::vector<unsigned> firstOrderPositions;
  // Pattern of the last Jacobian taken from the metadata (values 1).
  SparseMatrix lastJacobianPattern;
  bool jacobianPatternKnown = false;
};
