#pragma once

// Penalty functions of the custom objective and the helpers that connect them with one
// integrated stage: input scalars on the active tape (control parameter values of a
// parameterization grid, state values at stored grid points), and the mapping of the inputs'
// adjoints back onto a gradient with respect to the stage's decision variables.

#include "optimizer_metadata/ADGraph.hpp"
#include "records/PenaltyFunctions.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class ControlParameter;
class CsTripletMatrix;
class GenericEso;
class IntegratorSingleStageMetaData;
struct SavedOptDataStruct;

namespace utils
{
template <typename T> class Array;
}

namespace CustomObjectiveUtils
{

// (control name, parameterization grid index, number of values the penalty expects).
using ParameterizationRequest = std::tuple<std::string, unsigned, unsigned>;
// (state name, positions in the state's stored trajectory, that is grid time indices).
using StateSamplingRequest = std::tuple<std::string, std::vector<unsigned>>;

// (control name, grid index) -> the user parameters of that grid, in grid order.
using ParameterMap = std::map<std::pair<std::string, unsigned>, std::vector<std::shared_ptr<ControlParameter>>>;
// Per nonlinear constraint row of a stage: (grid time index, name of the constrained variable).
using ConstraintRowMap = std::vector<std::pair<int, std::string>>;

struct ParameterPenaltyEvaluation
{
  ParameterPenaltyInputs inputs;
  had::AReal result;
};

struct StatePenaltyEvaluation
{
  StatePenaltyInputs inputs;
  had::AReal result;
};

// A named term of the parameter penalty, evaluated separately for the output.
struct ParameterPenaltyComponent
{
  std::string name;
  std::vector<ParameterizationRequest> requests;
  ParameterPenaltyFunction penalty;
};

// A named term of the state penalty; when a stage has such terms they make up its state penalty.
struct StatePenaltyComponent
{
  std::string name;
  std::vector<StateSamplingRequest> requests;
  StatePenaltyFunction penalty;
};

struct CustomObjectiveComponentResult
{
  std::string name;
  // The term times its factor.
  double value = 0.0;
  // One entry per decision variable of the stage, in decision-variable order.
  std::vector<double> gradient;
};

using Stage = std::shared_ptr<IntegratorSingleStageMetaData>;
using Records = std::map<unsigned, SavedOptDataStruct>;

// A control is found by the model index of its name (first control of that index). A name that
// names no control of the stage, or a grid index beyond the control's grids, throws
// std::out_of_range. Repeated keys keep the first request's entry.
ParameterPenaltyInputs extractParameterizationValues(std::vector<ParameterizationRequest> const& requests,
                                                     Stage const& stage);
ParameterMap extractParameterization(std::vector<ParameterizationRequest> const& requests, Stage const& stage);
// Sample indices beyond a state's trajectory throw std::out_of_range; names of no state are
// skipped; a state requested twice keeps the later request's scalars.
StatePenaltyInputs sampleStateValues(std::vector<StateSamplingRequest> const& requests, Stage const& stage);

// Make the tape active, create the inputs (the first nodes the call adds), run the penalty on a
// copy of them. The tape stays active.
ParameterPenaltyEvaluation evaluateParameterPenalty(ParameterPenaltyFunction const& penalty,
                                                    std::vector<ParameterizationRequest> const& requests,
                                                    Stage const& stage, had::ADGraph& tape);
StatePenaltyEvaluation evaluateStatePenalty(StatePenaltyFunction const& penalty,
                                            std::vector<StateSamplingRequest> const& requests, Stage const& stage,
                                            had::ADGraph& tape);

// gradient[decision-variable index of parameter i] += adjoint of input i, for every parameter
// that is a decision variable. A key missing from the inputs throws std::out_of_range.
void accumulateParameterPenaltyAdjoints(utils::Array<double>& gradient, ParameterPenaltyInputs const& inputs,
                                        ParameterMap const& parameters);

// Element p is (time index, variable name) of the recorded constraint entry at position p, for
// p below numberOfRows; rows without an entry stay (0, "").
ConstraintRowMap buildNonlinearConstraintIndexMap(Records const& records, std::shared_ptr<GenericEso> const& eso,
                                                  int numberOfRows);

// Chain rule through the constraint Jacobian: w[row] collects the adjoints of the inputs sampled
// at the row's time index from the row's state; gradient[decisionVariableIndices[i]] += (w J)[i].
// The samples of a state are matched with the last request for it, the one whose scalars
// sampleStateValues keeps.
void accumulateStatePenaltyAdjoints(utils::Array<double>& gradient, StatePenaltyInputs const& inputs,
                                    std::vector<StateSamplingRequest> const& requests, ConstraintRowMap const& rows,
                                    std::shared_ptr<CsTripletMatrix> const& jacobian,
                                    std::vector<unsigned> const& decisionVariableIndices);

// gradient[k] = derivative of the record's first entry of the objective variable with respect to
// the record's k-th sensitivity parameter. A record without that entry, or without its gradient,
// throws std::logic_error.
void copyModelObjectiveDerivative(SavedOptDataStruct const& record, unsigned objectiveEsoIndex,
                                  utils::Array<double>& gradient);

// A sorted matrix with the dimensions and entries of the given one, all values 0.
std::shared_ptr<CsTripletMatrix> makeZeroedMatrixWithSameStructure(std::shared_ptr<CsTripletMatrix> const& matrix);

} // namespace CustomObjectiveUtils
