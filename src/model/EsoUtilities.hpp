#pragma once

#include "foundation/Array.hpp"
#include "model/GenericEso.hpp"

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class CsTripletMatrix;

// Questions about a model answered through the GenericEso interface. variable is always the eso
// index of a state.

// The equation whose entry for the differential state comes first in the differential Jacobian;
// -1 when the variable has no entry there.
int getDifferentialEquationIndex(unsigned int variable, std::shared_ptr<GenericEso> eso);
// getDifferentialEquationIndex of every differential state, in the order of getDifferentialIndex.
std::vector<int> getDifferentialEquationIndices(std::shared_ptr<GenericEso> eso);
// The equation that alone determines the algebraic state (Dulmage-Mendelsohn block of one
// column), or -1.
int getAlgebraicEquationIndex(int variable, std::shared_ptr<GenericEso> eso);
// getAlgebraicEquationIndex of every algebraic state, in the order of getAlgebraicIndex, from one
// decomposition.
std::vector<int> getAlgebraicEquationIndices(std::shared_ptr<GenericEso> eso);
// The model indices of the differential states, in the order of getDifferentialIndex.
std::vector<int> getDifferentialIndices(GenericEso& eso);
// The model indices of the states, in state order.
std::vector<int> getStateIndices(GenericEso& eso);
// State position of every model variable index (-1 for a variable that is not a state).
std::vector<int> getStatePositions(GenericEso& eso);
int getEquationIndexOfVariable(int variable, std::shared_ptr<GenericEso> eso);
// Whether the differential Jacobian stays the same when variables and derivatives move: all at
// once, and each alone (those that share no equation with entries of it move together). Only
// finite values are compared: a moved point that gives a value that is not finite is tried on the
// other side of the reference, and counts as no change when it gives none there either.
bool BMatrixIsConstant(std::shared_ptr<GenericEso> eso);

// The first change that the probe of BMatrixIsConstant finds: the entry of the differential
// Jacobian (position in its structure) with its value before and after, and the column moved
// (a variable index, nv + k for derivative k, or -1 for all at once), with its name and values.
struct MassMatrixChange
{
  bool changed = false;
  int entry = -1;
  double before = 0.0;
  double after = 0.0;
  int column = -1;
  std::string moved;
  double from = 0.0;
  double to = 0.0;
};
MassMatrixChange findMassMatrixChange(GenericEso& eso);
// One line on a change found: the model, the entry, the variable moved and the model time.
std::string massMatrixChangeText(GenericEso& eso, MassMatrixChange const& change);
// Mass matrix: rows are the differential equations, columns the differential states, in list order.
std::shared_ptr<CsTripletMatrix> getBMatrix(std::shared_ptr<GenericEso> eso);
// Derivatives of all states (zero for algebraic states); values holds at least n_x entries.
void getFullDerivativeValues(std::shared_ptr<GenericEso> eso, utils::Array<double>& values);
void setFullDerivativeValues(std::shared_ptr<GenericEso> eso, const utils::Array<double>& values);

// Why the derivatives of the differential states cannot be solved for at the model's current
// point, as one line naming the model, the call, the variable and the model time: a mass matrix
// entry that is not finite, else a residual that is not finite with the derivatives at 0 (the
// right-hand side of the solve), else a mass matrix that is singular. The model's values are left
// as they were.
std::string derivativeInitializationFailureText(GenericEso& eso);

// A call of a model's own code (a function of a compiled model library, an FMU call) that threw:
// the model, the call ("residuals", "Jacobian", "start values", ...), the model time when
// `time` is given, then the text of what it threw.
std::string modelCallFailureText(const std::string& model, const char* call, const double* time,
                                 const std::string& what);
ESOException modelCallFailure(const std::string& model, const char* call, const double* time,
                              const std::string& what);
// " at model time t = 0.52" for a given time; empty for none.
std::string modelTimeText(const double* time);
// Derivative values a model returned (Jacobians, tangents, adjoints) are usable only when the
// evaluation succeeded (status 0) and every one of the n values is finite: then empty; otherwise
// the text of the failure, naming the model, the call and the model time; for values of the
// model's Jacobian, `entries` (the entry numbers in the model's Jacobian structure of the n values)
// also names the first entry that is not finite, its equation and variable, and the value of that
// variable. One pass over the values, nothing allocated unless they are unusable.
std::string modelDerivativesFailure(GenericEso& eso, const char* call, int status, const double* values, std::size_t n,
                                    const int* entries = nullptr);
// Whether all n values are finite (inline: it checks the values of every model evaluation).
inline bool allFinite(const double* values, std::size_t n)
{
  // v * 0 is NaN exactly for an infinite or NaN v, and NaN stays NaN in the sum: one pass without
  // a branch per value.
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    sum += values[k] * 0.0;
  }
  return sum == 0.0;
}

// The refusal of a model whose equations do not match its variables: the fixed first line, then
// the model and the four counts.
ESOException nonSquareModelException(const std::string& model, std::size_t differentialEquations,
                                     std::size_t differentialVariables, std::size_t algebraicEquations,
                                     std::size_t algebraicVariables);
