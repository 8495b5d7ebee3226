#include "stage_metadata/EsoEvaluationErrorException.hpp"

EsoEvaluationErrorException::EsoEvaluationErrorException() : MetaDataException("Eso evaluation failed.") {}
