// The refusal texts of the input conversion, byte for byte, and the class family they share.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conversion/InputExceptions.hpp"
#include "model/GenericEsoFactory.hpp"

namespace
{
// A row pairs a deferred throw with the text it must yield. The throw is kept as a callable
// because the exceptions are of different classes: a table of InputException objects would slice
// them, while a std::function<void()> fits them equally.
struct Case
{
  // Must leave by throwing an InputException; a normal return is recorded as a failure of the row.
  std::function<void()> raise;
  std::string text;
};

// The class is named by the caller and the argument types are deduced. The arguments are taken by
// value and captured by copy, so a temporary std::string in the table is still there when the
// closure runs later. The deduced type is what the constructor receives, which is why counts are
// written as 3u or 107u rather than as plain ints.
template <class E, class... A> std::function<void()> raising(A... args)
{
  return [=] { throw E(args...); };
}
} // namespace

TEST(InputExceptions, EveryRefusalCarriesItsExactTextAndIsAnInputException)
{
  // Adjacent literals in a row are joined by the compiler into one text, so a space or line break
  // at a seam belongs to the expectation. DefinedConstraintForObjectiveException appears in three
  // forms: without arguments it ends after "objective", with a constraint and a stage it names
  // both, and with an empty stage it says "its stage" instead.
  const std::vector<Case> cases = {
      {raising<VariableNotFoundException>(std::string("T_in")),
       "The variable name 'T_in' could not be found in the ESO."},
      {raising<MissingVariableNameException>(), "A variable name was expected, but none was given."},
      {raising<NoGridDefinedException>(), "Neither time points or number of grids given in ParameterGridInput."},
      {raising<WrongGridStructureException>(std::string("parameterGridInput.timePoints.back() != 1.0")),
       "Wrong grid structure: parameterGridInput.timePoints.back() != 1.0"},
      {raising<WrongNumberOfParameterValuesDefinedException>(std::string("PIECEWISE_CONSTANT"), 3u),
       "For ParameterGridInput::ApproximationType: PIECEWISE_CONSTANT: values.size() == 3does not match "
       "convertedInput.timePoints.size()."},
      {raising<WrongNumberOfParameterBoundValuesDefinedException>(std::string("PIECEWISE_LINEAR"),
                                                                  std::string("lowerBounds"), 2u,
                                                                  std::string("upperBounds"), 13u),
       "For ParameterGridInput::ApproximationType: PIECEWISE_LINEAR: lowerBounds.size() == 2does not match "
       "upperBounds.size() == 13"},
      {raising<DefinedConstraintForParameterException>(107u),
       "At index: 107: Constraint defined that is already an optimization variable."},
      {raising<DefinedParameterTwiceException>(std::string("Fin")),
       "The parameter Fin has been defined twice on the same stage"},
      {raising<DefinedConstraintForObjectiveException>(), "Constraint defined that is already an objective"},
      {raising<DefinedConstraintForObjectiveException>(std::string("stages[2].optimizer.constraints[0] 'T'"),
                                                       std::string("stages[2]")),
       "Constraint defined that is already an objective: stages[2].optimizer.constraints[0] 'T' constrains the "
       "variable that is the objective of stages[2]."},
      {raising<DefinedConstraintForObjectiveException>(std::string("constraints[1] 'T'"), std::string()),
       "Constraint defined that is already an objective: constraints[1] 'T' constrains the variable that is the "
       "objective of its stage."},
      {raising<EndpointConstraintDirectlyDependsOnControlException>(),
       "The objective or an endpoint constraint is algebraic and directly depends on a control.\n That way the "
       "optimization problem does not make much sense."},
      {raising<ExplicitPlotGridNotOrderedException>(), "The values of explicitPlotGrid must be in ascending order."},
      {raising<ExplicitPlotGridNotInBoundsException>(),
       "All values of explicitPlotGrid must be within [0.0, 1.0]. At least one value was out of bounds."},
      {raising<TypeOfDurationParameterNotSetToDURATIONExeption>(),
       "Type of UserInput::ParameterInput is not set to DURATION"},
      {raising<TimePointNotAllowedException>(),
       "Time point for constraint must be between 0.0 and 1.0 (only scaled timepoints allowed)"},
      {raising<WrongNumberOfLagrangeMultipliersException>(),
       "Number of Lagrange multipliers for a path constraint does not match the number of total grid points of the "
       "stage."},
      {raising<LagrangeMultiplierVectorForNonPathConstraintDefinedException>(),
       "Error: Lagrange multiplier vector has been defined for a constraint that is no path constraint."},
      {raising<NoGridsDefinedOnControlException>(), "No parameterization grid defined for a profile parameter."},
      {raising<SetZeroForPlotGridResolutionException>(),
       "Plot grid resolution must not be set to 0 (trivial plot grid is 1 and only includes time points 0.0 and 1.0 "
       "which are always set for plot)."},
      {raising<IncompatibleStagesForFullStateMappingException>(std::string("Numbers of states"), 3u, 4u),
       "Full state mapping chosen, but ESOs to be mapped are not compatible:Numbers of states do not match (3 != 4)"},
      {raising<LastStageHasMappingDefinedException>(), "Mapping data defined for last stage."},
      {raising<NoObjectiveDefinedException>(), "No objecivte defined for optimization problem."},
      {raising<NoConstraintDefinedException>(),
       "No constraint defined for optimization problem. Some optimizers need at least 1 defined constraint to run. "
       "If the problem is unconstrained, define an unbounded dummy constraint to optimize."},
      {raising<MissingModelNameException>(), "A model name has not been provided for an EsoInput struct."},
  };
  // A mismatch is recorded without ending the loop, so one run reports the wrong texts of several
  // rows together.
  for (const Case& c : cases) {
    // The catch takes the base class by reference, so a row passes through it only if its
    // exception derives from InputException, and what() still answers for the thrown class. An
    // unrelated exception would leave the loop and fail the test without trying the later rows.
    try {
      c.raise();
      ADD_FAILURE() << "nothing thrown for: " << c.text;
    } catch (const InputException& e) {
      // Wrapping what() in a std::string compares the characters; two raw pointers would be
      // compared by address.
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(InputExceptions, AnUnknownNameListsTheModelsNamesClosestFirst)
{
  // Edit distances to "rtae": rate 1 (a swap), rat and rates 2, T and cA 4; ties keep the model's
  // order.
  EXPECT_EQ(namesClosestFirst("rtae", {"T", "cA", "rate", "rat", "rates"}),
            (std::vector<std::string>{"rate", "rat", "rates", "T", "cA"}));
  // From an empty name the distance to a candidate is its length, here 2, 1 and 3, so the order
  // becomes shortest first.
  EXPECT_EQ(namesClosestFirst("", {"ab", "a", "abc"}), (std::vector<std::string>{"a", "ab", "abc"}));
  // A model without names gives an empty list rather than an error; the message for that case is
  // checked at the end of this test.
  EXPECT_TRUE(namesClosestFirst("x", {}).empty());

  // Two names more than the message lists, so that its closing count is exercised: s8 and s9 fall
  // off the end and become "and 2 more".
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) {
    twelve.push_back("s" + std::to_string(i));
  }
  // s11 is 1 away, s1 and s10 2, the others 3; ten are listed.
  EXPECT_STREQ(VariableNotFoundException("s11x", "stages[2].optimizer.constraints[0] 's11x'", twelve).what(),
               "The variable name 's11x' could not be found in the ESO. It is named by "
               "stages[2].optimizer.constraints[0] 's11x'. The model's states and parameters, closest first: 's11', "
               "'s1', 's10', 's0', 's2', 's3', 's4', 's5', 's6', 's7' and 2 more.");
  // The empty second argument leaves out the sentence about where the name was used, and the empty
  // list replaces the suggestions with a statement that there are none.
  EXPECT_STREQ(VariableNotFoundException("q", "", {}).what(),
               "The variable name 'q' could not be found in the ESO. The model has no states or parameters.");
}
