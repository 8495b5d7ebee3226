#pragma once

// Consistent start values of the linear parts of a stage's DAE 0 = r(y) + M y' (r the metadata's
// right-hand side, already times the interval duration): the algebraic rows of the sensitivity
// system and the derivatives of the differential states and of their sensitivities.

#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

class GenericEso;
class IntegratorMetaData;

namespace ConsistentDerivatives {

// The model's algebraic and differential variables as state positions, and its algebraic and
// differential equations.
struct DaeStructure
{
  std::vector<int> algebraicVariables;
  std::vector<int> algebraicEquations;
  std::vector<int> differentialVariables;
  std::vector<int> differentialEquations;
};

DaeStructure daeStructureOf(GenericEso& eso);

enum class Outcome { Done, NotFactorized, NotSolved, NotSquare };

// Blocks up to this order are solved densely: for the few algebraic or differential rows of a
// small model a dense LU costs a fraction of the sparse one's ordering and allocations.
inline constexpr int denseBlockLimit = 40;

// X = A^-1 B in place of B: LU with partial pivoting up to denseLimit rows, sparse LU (COLAMD
// ordering) above. NotSquare when A is not square or B has another row count, NotFactorized
// when A is singular (a zero pivot); B is unchanged unless the outcome is Done.
Outcome solveBlock(Eigen::SparseMatrix<double, 0, int> const& A, Eigen::MatrixXd& B, int denseLimit = denseBlockLimit);

// S (n x np, column after column) at the metadata's current point gets algebraic rows that
// satisfy the linearized algebraic equations: S_a += X with (T dr_a/dy_a) X = -R_a, R the
// sensitivity right-hand side at S. S is unchanged unless the outcome is Done.
Outcome makeAlgebraicSensitivitiesConsistent(IntegratorMetaData& md, DaeStructure const& dae, double* S, int n,
                                          int np);

// For each of the count columns r of R (n values each, column after column): the differential
// entries of the matching column of Y become the solution of M_dd y_d = -r_d, M_dd the mass
// matrix on the differential equations and variables; the algebraic entries stay. Y is unchanged
// unless the outcome is Done.
Outcome solveDifferentialDerivatives(IntegratorMetaData& md, DaeStructure const& dae, double const* R, double* Y,
                                  int n, int count);

} // namespace ConsistentDerivatives
