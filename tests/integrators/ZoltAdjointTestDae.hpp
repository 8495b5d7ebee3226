#pragma once
// A test DAE for the reverse Zolt core: the closures of ZoltTestDae plus the first-order adjoint
// right-hand sides G = (df/dy)^T X and g = (df/dp)^T X and given final adjoints.

#include <stdexcept>

#include "integrators/ZoltTestDae.hpp"

struct ZoltAdjointTestDae : ZoltTestDae {
  Eigen::MatrixXd finalAdjoints;  // n x 1
  int adjointCalls = 0;
  // The adjoint right-hand side throws from this call on (1 is the first call); 0: never.
  int throwAdjointFrom = 0;

  int getNumAdjoints() const { return 1; }
  int getNumQuadratures() const { return numSens(); }

  void evalAdjointRightHandSide(double const& t, Eigen::VectorXd const& y, Eigen::MatrixXd const& x,
                                Eigen::MatrixXd& g, Eigen::VectorXd& quadratures)
  {
    ++adjointCalls;
    if (throwAdjointFrom > 0 && adjointCalls >= throwAdjointFrom) {
      throw std::runtime_error("adjoint right-hand side failed");
    }
    Eigen::MatrixXd j(n, n);
    jac(t, y, j);
    g = j.transpose() * x.col(0);
    quadratures.setZero(numSens());
    if (numSens() > 0) {
      Eigen::MatrixXd fp(n, numSens());
      paramJac(t, y, fp);
      quadratures = fp.transpose() * x.col(0);
    }
  }
  void evalAdjointRightHandSide(double const& t, Eigen::VectorXd const& y, Eigen::MatrixXd const&,
                                Eigen::MatrixXd const& x, Eigen::MatrixXd& g, Eigen::VectorXd& quadratures)
  {
    evalAdjointRightHandSide(t, y, x, g, quadratures);
  }
  void evalFinalAdjoints(Eigen::MatrixXd& lambda) { lambda = finalAdjoints; }
};
