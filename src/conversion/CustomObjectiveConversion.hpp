#pragma once

// The pieces of a stage's custom objective: quadratic penalties recorded on the differentiation
// tape, the penalty functions of the user's surrogate functions with the data they request, and
// the grid on which state penalties sample the states.

#include "optimizer_metadata/CustomObjectiveUtils.hpp"
#include "records/FactoryInput.hpp"
#include "records/UserInput.hpp"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

using ParameterRequests = std::vector<std::tuple<std::string, unsigned, unsigned>>;
using StateRequests = std::vector<std::tuple<std::string, std::vector<unsigned>>>;

// Sum over the rows i < n of b_i d_i + sum_j d_j d_i A_ij + c (so c counts n times), d = x - xRef,
// every operation recorded on the tape, which becomes the active one.
had::AReal qpf_penalty(UserInput::QuadraticPenaltyFunction penalty, std::vector<had::AReal> x, had::ADGraph* tape);

// InputException unless A has n rows of at least n values and b and xRef at least n values.
void checkQuadraticPenaltyFunction(const UserInput::QuadraticPenaltyFunction& penalty);

// The penalty of one surrogate function and its requests (name, grid 0, n), one per quadratic
// penalty in list order.
std::pair<CustomObjectiveUtils::ParameterPenaltyFunction, ParameterRequests>
resolveSurrogatePenaltyFunction(UserInput::SurrogatePenaltyFunction surrogate);

// The penalty of one surrogate state function and its requests (state, sampling indices), equal
// requests once. Every quadratic penalty needs n equal to the number of sampling indices.
std::pair<CustomObjectiveUtils::StatePenaltyFunction, StateRequests>
resolveSurrogateStatePenaltyFunction(UserInput::SurrogateStatePenaltyFunction surrogate,
                                     const std::vector<unsigned>& samplingIndices);

// 0, 1, the stage grid, the explicit plot grid, the plot grid points k/r and the controls' grid
// points scaled to the stage; sorted, values within 1e-10 of the one kept before dropped.
std::vector<double> getStatePenaltySamplingGrid(const FactoryInput::IntegratorMetaDataInput& stage);

// For each time point the first grid position within 1e-10 of it.
std::vector<unsigned> resolveStatePenaltySamplingIndices(const UserInput::SurrogateStatePenaltyFunction& surrogate,
                                                         const std::vector<double>& samplingGrid);
