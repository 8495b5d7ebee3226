#pragma once

// The refusals of the input conversion. Each class builds its complete message from its
// arguments; what() returns it unchanged.

#include "foundation/ClosestNames.hpp"
#include "model/InputException.hpp"

#include <cstddef>
#include <string>
#include <vector>

class VariableNotFoundException : public InputException
{
public:
  explicit VariableNotFoundException(const std::string& name);
  // Adds the record that names the variable (its field path, such as
  // "stages[0].optimizer.constraints[2] 'x'"; none when empty) and the model's names, the closest
  // to `name` first (at most maxListedNames of them).
  VariableNotFoundException(const std::string& name, const std::string& record,
                            const std::vector<std::string>& modelNames);

  static constexpr std::size_t maxListedNames = 10;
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
  // Adds the grid's field path (none when empty), its number of time points and the number of
  // values these take.
  WrongNumberOfParameterValuesDefinedException(const std::string& approximationName, unsigned valueCount,
                                               const std::string& grid, std::size_t timePointCount,
                                               std::size_t neededCount);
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
  // Adds the constraint (its field path and name, "stages[1].optimizer.constraints[0] 'x'") and
  // the stage whose objective it names ("stages[1]"; none when empty).
  DefinedConstraintForObjectiveException(const std::string& constraint, const std::string& stage);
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
