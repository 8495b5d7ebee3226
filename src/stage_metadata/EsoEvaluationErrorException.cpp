#include "stage_metadata/EsoEvaluationErrorException.hpp"

#include <cmath>

#include "model/EsoUtilities.hpp"
#include "model/GenericEso.hpp"

EsoEvaluationErrorException::EsoEvaluationErrorException() : MetaDataException("Eso evaluation failed.") {}

EsoEvaluationErrorException::EsoEvaluationErrorException(std::string const& text) : MetaDataException(text) {}

EsoResetErrorException::EsoResetErrorException()
    : MetaDataException("The model could not be reset for a new integration.")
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

void checkModelDerivatives(GenericEso& eso, const char* call, int status, const double* values, std::size_t n)
{
  if (status == 0 && allFinite(values, n)) {
    return;
  }
  const double time = eso.getIndependentVariable();
  throw EsoEvaluationErrorException(
      modelCallFailureText(eso.getModel(), call, &time,
                           status != 0 ? "the evaluation failed or a value is not a number"
                                       : "a value is not a finite number (NaN or infinite)"));
}
