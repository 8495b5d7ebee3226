#pragma once

#include <cstddef>
#include <string>

#include "parameterization/MetaDataException.hpp"

class GenericEso;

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

// Derivative values a model returned (Jacobians, tangents, adjoints) are usable only when the
// evaluation succeeded (status 0) and every one of the n values is finite. Otherwise throws
// EsoEvaluationErrorException naming the model, the call and the model time; for values of the
// model's Jacobian, `entries` (the entry numbers in the model's Jacobian structure of the n values)
// also names the first entry that is not finite, its equation and variable, and the value of that
// variable. One pass over the values, nothing allocated unless it throws.
void checkModelDerivatives(GenericEso& eso, const char* call, int status, const double* values, std::size_t n,
                           const int* entries = nullptr);
// Whether all n values are finite.
bool allFinite(const double* values, std::size_t n);
