#include "stage_metadata/EsoEvaluationErrorException.hpp"

EsoEvaluationErrorException::EsoEvaluationErrorException() : MetaDataException("Eso evaluation failed.") {}

EsoResetErrorException::EsoResetErrorException()
    : MetaDataException("The model could not be reset for a new integration.")
{
}
