#pragma once

#include "parameterization/MetaDataException.hpp"

// A residual evaluation of the model failed during an integration.
class EsoEvaluationErrorException : public MetaDataException
{
public:
  EsoEvaluationErrorException();
};

// The model of a stage could not be restarted for a new integration (GenericEso::resetForNewIntegration).
class EsoResetErrorException : public MetaDataException
{
public:
  EsoResetErrorException();
};
