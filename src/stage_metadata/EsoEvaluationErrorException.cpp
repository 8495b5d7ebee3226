/*
 * Builds the messages of the model failures and holds the throwing half of checkModelDerivatives.
 * The inline check returns at once for usable values, so the failure text is composed only when an
 * exception is really thrown.
 */
#include "stage_metadata/EsoEvaluationErrorException.hpp"

EsoEvaluationErrorException::EsoEvaluationErrorException() : MetaDataException("Eso evaluation failed.") {}

EsoEvaluationErrorException::EsoEvaluationErrorException(std::string const& text) : MetaDataException(text) {}

// An empty cause leaves the fixed sentence alone, without a trailing line break.
EsoResetErrorException::EsoResetErrorException(std::string const& cause)
    : MetaDataException("The model could not be reset for a new integration." +
                        (cause.empty() ? std::string() : "\n" + cause))
{
}

void failModelDerivatives(GenericEso& eso, const char* call, int status, const double* values, std::size_t n,
                          const int* entries)
{
  throw EsoEvaluationErrorException(modelDerivativesFailure(eso, call, status, values, n, entries));
}
