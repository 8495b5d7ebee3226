#pragma once

// The refusals of the input conversion. Each class builds its complete message from its
// arguments; what() returns it unchanged.

#include "model/InputException.hpp"

#include <string>

class VariableNotFoundException : public InputException
{
public:
  explicit VariableNotFoundException(const std::string& name);
};

class MissingVariableNameException : public InputException
{
public:
  MissingVariableNameException();
};

class NoGridDefinedException : public InputException
{
public:
  NoGridDefinedException();
};

class WrongGridStructureException : public InputException
{
public:
  explicit WrongGridStructureException(const std::string& detail);
};

class WrongNumberOfParameterValuesDefinedException : public InputException
{
public:
  WrongNumberOfParameterValuesDefinedException(const std::string& approximationName, unsigned valueCount);
};

class WrongNumberOfParameterBoundValuesDefinedException : public InputException
{
public:
  WrongNumberOfParameterBoundValuesDefinedException(const std::string& approximationName,
                                                    const std::string& firstName, unsigned firstCount,
                                                    const std::string& secondName, unsigned secondCount);
};

class DefinedConstraintForParameterException : public InputException
{
public:
  explicit DefinedConstraintForParameterException(unsigned esoIndex);
};

class DefinedParameterTwiceException : public InputException
{
public:
  explicit DefinedParameterTwiceException(const std::string& name);
};

class DefinedConstraintForObjectiveException : public InputException
{
public:
  DefinedConstraintForObjectiveException();
};

class EndpointConstraintDirectlyDependsOnControlException : public InputException
{
public:
  EndpointConstraintDirectlyDependsOnControlException();
};

class ExplicitPlotGridNotOrderedException : public InputException
{
public:
  ExplicitPlotGridNotOrderedException();
};

class ExplicitPlotGridNotInBoundsException : public InputException
{
public:
  ExplicitPlotGridNotInBoundsException();
};

class TypeOfDurationParameterNotSetToDURATIONExeption : public InputException
{
public:
  TypeOfDurationParameterNotSetToDURATIONExeption();
};

class TimePointNotAllowedException : public InputException
{
public:
  TimePointNotAllowedException();
};

class WrongNumberOfLagrangeMultipliersException : public InputException
{
public:
  WrongNumberOfLagrangeMultipliersException();
};

class LagrangeMultiplierVectorForNonPathConstraintDefinedException : public InputException
{
public:
  LagrangeMultiplierVectorForNonPathConstraintDefinedException();
};

class NoGridsDefinedOnControlException : public InputException
{
public:
  NoGridsDefinedOnControlException();
};

class SetZeroForPlotGridResolutionException : public InputException
{
public:
  SetZeroForPlotGridResolutionException();
};

class IncompatibleStagesForFullStateMappingException : public InputException
{
public:
  IncompatibleStagesForFullStateMappingException(const std::string& what, unsigned first, unsigned second);
};

class LastStageHasMappingDefinedException : public InputException
{
public:
  LastStageHasMappingDefinedException();
};

class NoObjectiveDefinedException : public InputException
{
public:
  NoObjectiveDefinedException();
};

class NoConstraintDefinedException : public InputException
{
public:
  NoConstraintDefinedException();
};
