#pragma once
// A DAE M y' = f(t, y, p) for the Zolt core, given by closures, with dense Jacobians reduced to
// a fixed sparse pattern (stored zeros kept, as the model adapter does).

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include <functional>
#include <vector>

struct ZoltTestDae {
  using Sparse = Eigen::SparseMatrix<double, 0, int>;
  using Rhs = std::function<void(double, Eigen::VectorXd const&, Eigen::VectorXd&)>;
  using Jac = std::function<void(double, Eigen::VectorXd const&, Eigen::MatrixXd&)>;
  // df/dp, n x np.
  using ParamJac = std::function<void(double, Eigen::VectorXd const&, Eigen::MatrixXd&)>;

  int n = 0;
  Eigen::MatrixXd mass;     // M (dense, zeros not stored)
  Eigen::MatrixXi pattern;  // Jacobian pattern (1 = stored)
  Rhs f;
  Jac jac;
  ParamJac paramJac;
  Eigen::VectorXd y0;
  Eigen::MatrixXd s0;  // n x np
  int rhsCalls = 0;
  int jacobianCalls = 0;

  int numStates() const { return n; }
  int numSens() const { return static_cast<int>(s0.cols()); }

  void initializeStates(Eigen::VectorXd& y) { y = y0; }
  void initializeStatesAndSens(Eigen::VectorXd& y, Eigen::MatrixXd& s)
  {
    y = y0;
    s = s0;
  }
  void evalRightHandSide(double const& t, Eigen::VectorXd const& y, Eigen::VectorXd& out)
  {
    ++rhsCalls;
    out.resize(n);
    f(t, y, out);
  }
  void evalRightHandSide(double const& t, Eigen::VectorXd const& y, Eigen::MatrixXd const& s,
                         Eigen::VectorXd& out, Eigen::MatrixXd& sOut)
  {
    evalRightHandSide(t, y, out);
    Eigen::MatrixXd j(n, n);
    jac(t, y, j);
    Eigen::MatrixXd fp(n, s.cols());
    paramJac(t, y, fp);
    sOut = j * s + fp;
  }
  void evalMassMatrix(Sparse& m) { m = mass.sparseView(); }
  void evalJacobianPattern(Sparse& j) { fill(pattern.cast<double>(), j); }
  void evalJacobianValues(double const& t, Eigen::VectorXd const& y, Sparse& j)
  {
    ++jacobianCalls;
    Eigen::MatrixXd dense(n, n);
    jac(t, y, dense);
    fill(dense, j);
  }

private:
  void fill(Eigen::MatrixXd const& dense, Sparse& j) const
  {
    std::vector<Eigen::Triplet<double>> triplets;
    for (int c = 0; c < n; ++c) {
      for (int r = 0; r < n; ++r) {
        if (pattern(r, c) != 0) {
          triplets.emplace_back(r, c, dense(r, c));
        }
      }
    }
    j.resize(n, n);
    j.setFromTriplets(triplets.begin(), triplets.end());
    j.makeCompressed();
  }
};
