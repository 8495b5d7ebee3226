#include "stage_metadata/EsoEvaluationErrorException.hpp"

EsoEvaluationErrorException::EsoEvaluationErrorException() : MetaDataException("Eso evaluation failed.") {}

EsoEvaluationErrorException::EsoEvaluationErrorException(std::string const& text) : MetaDataException(text) {}

EsoResetErrorException::EsoResetErrorException(std::string const& cause)
    : MetaDataException("The model could not be reset for a new integration." +
                        (cause.empty() ? std::string() : "\n" + cause))
{
}
