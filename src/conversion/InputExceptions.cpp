/*
 * Composes the texts with which an input conversion refuses a problem input. Each constructor
 * assembles its whole message in the initializer list and hands it to InputException, so the
 * bodies stay empty and no argument is kept as a field. Where a class has a short and a detailed
 * constructor, the detailed text begins with the wording of the short one and appends to it. Only
 * the detailed text for an unknown variable needs real logic, which sits in the helpers of the
 * unnamed namespace.
 */
#include "conversion/InputExceptions.hpp"

#include <algorithm>

namespace
{
// Ends with a full stop, so that the longer overload can append further sentences, each starting
// with a space.
std::string notFoundText(const std::string& name)
{
  return "The variable name '" + name + "' could not be found in the ESO.";
}

std::string notFoundText(const std::string& name, const std::string& record,
                         const std::vector<std::string>& modelNames)
{
  std::string text = notFoundText(name);
  // An empty record drops this sentence and leaves the rest of the message intact.
  if (!record.empty()) {
    text += " It is named by " + record + ".";
  }
  // Returning here keeps the list heading below from standing without a name after it.
  if (modelNames.empty()) {
    return text + " The model has no states or parameters.";
  }
  const std::vector<std::string> closest = namesClosestFirst(name, modelNames);
  // std::min binds a reference to maxListedNames, which therefore needs a definition; as a static
  // constexpr member it is implicitly inline since C++17 and has one. Both arguments must stay
  // std::size_t for the template to deduce its type.
  const std::size_t listed = std::min(closest.size(), VariableNotFoundException::maxListedNames);
  text += " The model's states and parameters, closest first: ";
  for (std::size_t k = 0; k < listed; ++k) {
    // The separator carries the opening quote of the next name, so two names read 'a', 'b' with no
    // comma left over at the end.
    text += (k == 0 ? "'" : ", '") + closest[k] + "'";
  }
  // Only a shortened list gets this tail: with 13 names, ten are quoted and "and 3 more" follows.
  if (listed < closest.size()) {
    text += " and " + std::to_string(closest.size() - listed) + " more";
  }
  return text + ".";
}
} // namespace

VariableNotFoundException::VariableNotFoundException(const std::string& name) : InputException(notFoundText(name))
{
}

VariableNotFoundException::VariableNotFoundException(const std::string& name, const std::string& record,
                                                     const std::vector<std::string>& modelNames)
    : InputException(notFoundText(name, record, modelNames))
{
}

MissingVariableNameException::MissingVariableNameException()
    : InputException("A variable name was expected, but none was given.")
{
}

NoGridDefinedException::NoGridDefinedException()
    : InputException("Neither time points or number of grids given in ParameterGridInput.")
{
}

// The detail ends the message as given; no full stop is added.
WrongGridStructureException::WrongGridStructureException(const std::string& detail)
    : InputException("Wrong grid structure: " + detail)
{
}

WrongNumberOfParameterValuesDefinedException::WrongNumberOfParameterValuesDefinedException(
    const std::string& approximationName, unsigned valueCount)
    : InputException("For ParameterGridInput::ApproximationType: " + approximationName +
                     ": values.size() == " + std::to_string(valueCount) +
                     "does not match convertedInput.timePoints.size().")
{
}

// The choice between "The grid" and the path needs its parentheses, because + binds tighter than
// ?:. With an empty path, 5 time points, 4 needed and 3 given values, the added sentence is "The
// grid has 5 time points, which take 4 values, not 3."
WrongNumberOfParameterValuesDefinedException::WrongNumberOfParameterValuesDefinedException(
    const std::string& approximationName, unsigned valueCount, const std::string& grid, std::size_t timePointCount,
    std::size_t neededCount)
    : InputException("For ParameterGridInput::ApproximationType: " + approximationName +
                     ": values.size() == " + std::to_string(valueCount) +
                     "does not match convertedInput.timePoints.size(). " + (grid.empty() ? "The grid" : grid) +
                     " has " + std::to_string(timePointCount) + " time points, which take " +
                     std::to_string(neededCount) + " values, not " + std::to_string(valueCount) + ".")
{
}

// Each name is followed by ".size() == " and its count, so the names passed in are those of the
// containers, and each count must stand directly after its own name.
WrongNumberOfParameterBoundValuesDefinedException::WrongNumberOfParameterBoundValuesDefinedException(
    const std::string& approximationName, const std::string& firstName, unsigned firstCount,
    const std::string& secondName, unsigned secondCount)
    : InputException("For ParameterGridInput::ApproximationType: " + approximationName + ": " + firstName +
                     ".size() == " + std::to_string(firstCount) + "does not match " + secondName +
                     ".size() == " + std::to_string(secondCount))
{
}

// The variable is identified by its model index alone, since no name is passed in.
DefinedConstraintForParameterException::DefinedConstraintForParameterException(unsigned esoIndex)
    : InputException("At index: " + std::to_string(esoIndex) +
                     ": Constraint defined that is already an optimization variable.")
{
}

DefinedParameterTwiceException::DefinedParameterTwiceException(const std::string& name)
    : InputException("The parameter " + name + " has been defined twice on the same stage")
{
}

DefinedConstraintForObjectiveException::DefinedConstraintForObjectiveException()
    : InputException("Constraint defined that is already an objective")
{
}

// An empty stage reads as "its stage", which keeps the sentence complete for a caller that has no
// stage path.
DefinedConstraintForObjectiveException::DefinedConstraintForObjectiveException(const std::string& constraint,
                                                                               const std::string& stage)
    : InputException("Constraint defined that is already an objective: " + constraint +
                     " constrains the variable that is the objective of " + (stage.empty() ? "its stage" : stage) +
                     ".")
{
}

// The text holds a line break, so it takes up two lines wherever it is printed.
EndpointConstraintDirectlyDependsOnControlException::EndpointConstraintDirectlyDependsOnControlException()
    : InputException("The objective or an endpoint constraint is algebraic and directly depends on a control.\n"
                     " That way the optimization problem does not make much sense.")
{
}

ExplicitPlotGridNotOrderedException::ExplicitPlotGridNotOrderedException()
    : InputException("The values of explicitPlotGrid must be in ascending order.")
{
}

// Both ends of the interval belong to the permitted range; the text does not tell which value was
// refused.
ExplicitPlotGridNotInBoundsException::ExplicitPlotGridNotInBoundsException()
    : InputException("All values of explicitPlotGrid must be within [0.0, 1.0]. At least one value was out of "
                     "bounds.")
{
}

TypeOfDurationParameterNotSetToDURATIONExeption::TypeOfDurationParameterNotSetToDURATIONExeption()
    : InputException("Type of UserInput::ParameterInput is not set to DURATION")
{
}

TimePointNotAllowedException::TimePointNotAllowedException()
    : InputException("Time point for constraint must be between 0.0 and 1.0 (only scaled timepoints allowed)")
{
}

// The rule behind this refusal is one multiplier for each grid point of the whole stage, as a path
// constraint holds along all of it.
WrongNumberOfLagrangeMultipliersException::WrongNumberOfLagrangeMultipliersException()
    : InputException("Number of Lagrange multipliers for a path constraint does not match the number of total "
                     "grid points of the stage.")
{
}

LagrangeMultiplierVectorForNonPathConstraintDefinedException::
    LagrangeMultiplierVectorForNonPathConstraintDefinedException()
    : InputException("Error: Lagrange multiplier vector has been defined for a constraint that is no path "
                     "constraint.")
{
}

NoGridsDefinedOnControlException::NoGridsDefinedOnControlException()
    : InputException("No parameterization grid defined for a profile parameter.")
{
}

// The smallest resolution is 1, which stands for a single interval from 0.0 to 1.0.
SetZeroForPlotGridResolutionException::SetZeroForPlotGridResolutionException()
    : InputException("Plot grid resolution must not be set to 0 (trivial plot grid is 1 and only includes time "
                     "points 0.0 and 1.0 which are always set for plot).")
{
}

// The argument `what` is the subject of "do not match" and should be a plural; the two counts
// follow in the order given, so 4 and 3 end the text with "(4 != 3)".
IncompatibleStagesForFullStateMappingException::IncompatibleStagesForFullStateMappingException(
    const std::string& what, unsigned first, unsigned second)
    : InputException("Full state mapping chosen, but ESOs to be mapped are not compatible:" + what +
                     " do not match (" + std::to_string(first) + " != " + std::to_string(second) + ")")
{
}

LastStageHasMappingDefinedException::LastStageHasMappingDefinedException()
    : InputException("Mapping data defined for last stage.")
{
}

NoObjectiveDefinedException::NoObjectiveDefinedException()
    : InputException("No objecivte defined for optimization problem.")
{
}

// This text also tells the user the way out, as an unconstrained problem is refused too.
NoConstraintDefinedException::NoConstraintDefinedException()
    : InputException("No constraint defined for optimization problem. Some optimizers need at least 1 defined "
                     "constraint to run. If the problem is unconstrained, define an unbounded dummy constraint to "
                     "optimize.")
{
}
