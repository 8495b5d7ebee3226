#pragma once

#include "parameterization/MetaDataException.hpp"

// A residual evaluation of the model failed during an integration.
class EsoEvaluationErrorException : public MetaDataException
{
public:
  EsoEvaluationErrorException();
};
