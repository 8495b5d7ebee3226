#pragma once

#include <cstddef>
#include <string>

#include "model/EsoUtilities.hpp"
#include "parameterization/MetaDataException.hpp"

// A residual evaluation of the model failed during an integration.
class EsoEvaluationErrorException : public MetaDataException
{
public:
  EsoEvaluationErrorException();
  explicit EsoEvaluationErrorException(std::string const& text);
};

// The model of a stage could not be restarted for a new integration (GenericEso::resetForNewIntegration).
class EsoResetErrorException : public MetaDataException
{
public:
  // The fixed first line, then the model's account of the failure (GenericEso::lastFailure) when
  // it gives one.
  explicit EsoResetErrorException(std::string const& cause = std::string());
};

// Throws EsoEvaluationErrorException with the text of modelDerivativesFailure for values that are
// unusable.
[[noreturn]] void failModelDerivatives(GenericEso& eso, const char* call, int status, const double* values,
                                       std::size_t n, const int* entries);

// Throws EsoEvaluationErrorException with the text of modelDerivativesFailure (model/EsoUtilities.hpp)
// when the derivative values a model returned are unusable. Inline: every model evaluation of a
// sweep checks, and usable values cost one pass over them.
inline void checkModelDerivatives(GenericEso& eso, const char* call, int status, const double* values, std::size_t n,
                                  const int* entries = nullptr)
{
  if (status == 0 && allFinite(values, n)) {
    return;
  }
  failModelDerivatives(eso, call, status, values, n, entries);
}
