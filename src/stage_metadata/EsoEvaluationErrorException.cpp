#include "stage_metadata/EsoEvaluationErrorException.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "model/EsoUtilities.hpp"
#include "model/GenericEso.hpp"

EsoEvaluationErrorException::EsoEvaluationErrorException() : MetaDataException("Eso evaluation failed.") {}

EsoEvaluationErrorException::EsoEvaluationErrorException(std::string const& text) : MetaDataException(text) {}

EsoResetErrorException::EsoResetErrorException(std::string const& cause)
    : MetaDataException("The model could not be reset for a new integration." +
                        (cause.empty() ? std::string() : "\n" + cause))
{
}

bool allFinite(const double* values, std::size_t n)
{
  bool finite = true;
  for (std::size_t k = 0; k < n; ++k) {
    finite = finite && std::isfinite(values[k]);
  }
  return finite;
}

namespace
{
// " d(equation 0)/d(h) = inf, where h = 0" for the first of the n Jacobian values that is not
// finite; empty when all are.
std::string nonFiniteEntryText(GenericEso& eso, const double* values, std::size_t n, const int* entries)
{
  std::size_t k = 0;
  while (k < n && std::isfinite(values[k])) {
    ++k;
  }
  const int nnz = eso.getNumNonZeroes();
  if (k == n || entries[k] < 0 || entries[k] >= nnz) {
    return "";
  }
  std::vector<int> rows(static_cast<std::size_t>(nnz));
  std::vector<int> cols(static_cast<std::size_t>(nnz));
  eso.getJacobianStruct(nnz, rows.data(), cols.data());
  const int row = rows[static_cast<std::size_t>(entries[k])];
  const int col = cols[static_cast<std::size_t>(entries[k])];
  const std::string name = eso.getVariableNameOfIndex(col);
  std::vector<double> variables(static_cast<std::size_t>(std::max(eso.getNumVariables(), 1)));
  eso.getAllVariableValues(eso.getNumVariables(), variables.data());
  std::ostringstream text;
  text.precision(12);
  text << ": d(equation " << row << ")/d(" << name << ") = " << values[k] << ", where " << name << " = "
       << variables[static_cast<std::size_t>(col)];
  return text.str();
}
} // namespace

void checkModelDerivatives(GenericEso& eso, const char* call, int status, const double* values, std::size_t n,
                           const int* entries)
{
  if (status == 0 && allFinite(values, n)) {
    return;
  }
  const double time = eso.getIndependentVariable();
  std::string what =
      status != 0 ? "the evaluation failed or a value is not a number" : "a value is not a finite number (NaN or infinite)";
  if (entries != nullptr) {
    what += nonFiniteEntryText(eso, values, n, entries);
  }
  throw EsoEvaluationErrorException(modelCallFailureText(eso.getModel(), call, &time, what));
}
