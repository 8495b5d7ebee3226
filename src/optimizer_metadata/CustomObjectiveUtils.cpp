/*
 * Connects user penalty functions with an integrated stage. The evaluate functions make a tape
 * active, turn stage values into input scalars on it and run the penalty; once adjoints have been
 * propagated on that tape, the accumulate functions carry those of the inputs into a gradient over
 * the decision variables. Parameter inputs map straight to decision variables, while state inputs
 * go through the constraint rows and their Jacobian. The tape is reached through a global pointer,
 * so it must still be the active one when the adjoints are read.
 */
#include "optimizer_metadata/CustomObjectiveUtils.hpp"

#include <algorithm>
#include <stdexcept>

#include "foundation/CSparse.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "model/GenericEso.hpp"
#include "optimizer_metadata/SparseAssembly.hpp"
#include "parameterization/Control.hpp"
#include "parameterization/Parameter.hpp"
#include "stage_metadata/IntegratorSingleStageMetaData.hpp"
#include "stage_metadata/SavedOptDataStruct.hpp"

namespace CustomObjectiveUtils
{
namespace
{
// The control of a request: the first control whose model index is that of the name.
Control const& controlOf(ParameterizationRequest const& request, Stage const& stage)
{
  std::string const& name = std::get<0>(request);
  const int esoIndex = stage->getGenericEso()->getEsoIndexOfVariable(name);
  std::vector<Control> const& controls = stage->getControls();
  auto it = std::find_if(controls.begin(), controls.end(),
                         [&](Control const& c) { return static_cast<int>(c.getEsoIndex()) == esoIndex; });
  // Tested before the grid check below, which dereferences the iterator. A negative index is
  // refused outright, so it can never match a control whose own index turns negative in the cast.
  if (esoIndex < 0 || it == controls.end()) {
    throw std::out_of_range("Custom objective: the stage has no control '" + name + "'");
  }
  if (std::get<1>(request) >= it->getNumOriginalGrids()) {
    throw std::out_of_range("Custom objective: control '" + name + "' has no parameterization grid " +
                            std::to_string(std::get<1>(request)));
  }
  return *it;
}

// Looks the node up in the currently active tape, not in one remembered by the scalar. With
// another tape active, the index would address an unrelated node.
double adjointOf(had::AReal const& x) { return had::g_ADGraph->nodes[x.index].adjoint; }
} // namespace

ParameterPenaltyInputs extractParameterizationValues(std::vector<ParameterizationRequest> const& requests,
                                                     Stage const& stage)
{
  ParameterPenaltyInputs inputs;
  for (auto const& request : requests) {
    const unsigned grid = std::get<1>(request);
    std::vector<double> const values = controlOf(request, stage).getAllValuesOfOriginalParametersForGrid(grid);
    std::vector<had::AReal> scalars;
    scalars.reserve(values.size());
    for (double v : values) {
      scalars.push_back(had::NewAReal(v));
    }
    // emplace leaves an existing key alone, so a repeated request does not replace the scalars
    // already stored, although its own scalars have been created by then.
    inputs.emplace(std::make_pair(std::get<0>(request), grid), std::move(scalars));
  }
  return inputs;
}

// Uses the same keys and the same first-wins rule as extractParameterizationValues.
// accumulateParameterPenaltyAdjoints pairs both maps by key and list position, so both should come
// from the same requests and stage.
ParameterMap extractParameterization(std::vector<ParameterizationRequest> const& requests, Stage const& stage)
{
  ParameterMap parameters;
  for (auto const& request : requests) {
    const unsigned grid = std::get<1>(request);
    parameters.emplace(std::make_pair(std::get<0>(request), grid),
                       controlOf(request, stage).getOriginalParametersForGrid(grid));
  }
  return parameters;
}

StatePenaltyInputs sampleStateValues(std::vector<StateSamplingRequest> const& requests, Stage const& stage)
{
  StatePenaltyInputs inputs;
  for (RuvoOutput::StateOutput const& state : stage->getStateOutputVector()) {
    for (auto const& [name, samples] : requests) {
      if (name != state.name) {
        continue;
      }
      std::vector<had::AReal> scalars;
      scalars.reserve(samples.size());
      for (unsigned k : samples) {
        // The scalars follow the order of the samples, not of time: samples {5, 2} give the value
        // at grid point 5 first. Repeated samples get a scalar each.
        scalars.push_back(had::NewAReal(state.grid.values.at(k)));
      }
      // Assignment, unlike emplace, lets a later request replace an earlier one.
      // accumulateStatePenaltyAdjoints relies on this when it searches the requests from the back.
      inputs[name] = std::move(scalars);
    }
  }
  return inputs;
}

ParameterPenaltyEvaluation evaluateParameterPenalty(ParameterPenaltyFunction const& penalty,
                                                    std::vector<ParameterizationRequest> const& requests,
                                                    Stage const& stage, had::ADGraph& tape)
{
  // Has to come before the inputs are created, because new scalars are recorded on whichever tape
  // is active.
  had::g_ADGraph = &tape;
  ParameterPenaltyEvaluation evaluation;
  // The inputs are kept beside the result, since their node indices are needed later to read the
  // adjoints.
  evaluation.inputs = extractParameterizationValues(requests, stage);
  evaluation.result = penalty(evaluation.inputs, &tape);
  return evaluation;
}

StatePenaltyEvaluation evaluateStatePenalty(StatePenaltyFunction const& penalty,
                                            std::vector<StateSamplingRequest> const& requests, Stage const& stage,
                                            had::ADGraph& tape)
{
  had::g_ADGraph = &tape;
  StatePenaltyEvaluation evaluation;
  evaluation.inputs = sampleStateValues(requests, stage);
  evaluation.result = penalty(evaluation.inputs, &tape);
  return evaluation;
}

void accumulateParameterPenaltyAdjoints(utils::Array<double>& gradient, ParameterPenaltyInputs const& inputs,
                                        ParameterMap const& parameters)
{
  for (auto const& [key, list] : parameters) {
    std::vector<had::AReal> const& scalars = inputs.at(key);
    // Parameters that are not decision variables are passed over but still use up a position, so i
    // stays aligned with the scalars. If parameter 2 has decision-variable index 4 and its input
    // has adjoint 1.5, gradient entry 4 grows by 1.5.
    for (std::size_t i = 0; i < list.size() && i < scalars.size(); ++i) {
      if (list[i]->getIsDecisionVariable()) {
        const int d = list[i]->getDecVarIndex();
        if (d < 0 || static_cast<unsigned>(d) >= gradient.size) {
          throw std::out_of_range("Custom objective: decision-variable index " + std::to_string(d) +
                                  " lies outside the gradient of " + std::to_string(gradient.size) + " entries");
        }
        gradient.data[d] += adjointOf(scalars[i]);
      }
    }
  }
}

ConstraintRowMap buildNonlinearConstraintIndexMap(Records const& records, std::shared_ptr<GenericEso> const& eso,
                                                  int numberOfRows)
{
  // A negative row count becomes 0 here; cast directly to size_t it would ask for a huge vector.
  ConstraintRowMap rows(static_cast<std::size_t>(std::max(numberOfRows, 0)), {0, std::string()});
  // The map runs through ascending time indices, so if two records claim the same position, the
  // later time stays. A record at time 7 with positions {2, 0} fills rows 2 and 0 with time 7 and
  // the names of its first and second entries.
  for (auto const& [t, record] : records) {
    const std::size_t entries = std::min(record.esoIndices.size(), record.constraintPositions.size());
    for (std::size_t j = 0; j < entries; ++j) {
      const unsigned p = record.constraintPositions[j];
      if (p < rows.size()) {
        rows[p] = {static_cast<int>(t), eso->getVariableNameOfIndex(record.esoIndices[j])};
      }
    }
  }
  return rows;
}

void accumulateStatePenaltyAdjoints(utils::Array<double>& gradient, StatePenaltyInputs const& inputs,
                                    std::vector<StateSamplingRequest> const& requests, ConstraintRowMap const& rows,
                                    std::shared_ptr<CsTripletMatrix> const& jacobian,
                                    std::vector<unsigned> const& decisionVariableIndices)
{
  // w: the adjoint weight of each constraint row.
  std::vector<double> w(rows.size(), 0.0);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    auto const& [t, name] = rows[k];
    auto input = inputs.find(name);
    // Searching backwards finds the last request for the name, whose samples belong to the scalars
    // that sampleStateValues kept.
    auto request = std::find_if(requests.rbegin(), requests.rend(),
                                [&](StateSamplingRequest const& r) { return std::get<0>(r) == name; });
    // Rows that no penalty input refers to keep weight 0. The size comparison also guarantees that
    // position i is valid in both lists below.
    if (t < 0 || input == inputs.end() || request == requests.rend() ||
        std::get<1>(*request).size() != input->second.size()) {
      continue;
    }
    std::vector<unsigned> const& samples = std::get<1>(*request);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (samples[i] == static_cast<unsigned>(t)) {
        // A time index sampled more than once has several inputs, and their adjoints add up. For a
        // row at time 5 and samples {2, 5, 5}, the weight is the sum of the second and third
        // adjoints.
        w[k] += adjointOf(input->second[i]);
      }
    }
  }
  // gradient[decisionVariableIndices[c]] += (w J)[c], J walked entry by entry.
  const cs_sparse* J = jacobian->get_matrix_ptr();
  // In CSparse's triplet form nz counts the entries, i holds the rows and p the columns. Entries
  // sharing a position simply add up. With w[3] = 2, an entry 0.5 at (3, 1) and
  // decisionVariableIndices[1] = 4, gradient entry 4 grows by 1.
  for (int e = 0; e < J->nz; ++e) {
    const auto r = static_cast<std::size_t>(J->i[e]);
    const auto c = static_cast<std::size_t>(J->p[e]);
    if (r >= w.size() || w[r] == 0.0 || c >= decisionVariableIndices.size()) {
      continue;
    }
    const unsigned d = decisionVariableIndices[c];
    if (d >= gradient.size) {
      throw std::out_of_range("Custom objective: gradient position " + std::to_string(d) +
                              " lies outside the gradient of " + std::to_string(gradient.size) + " entries");
    }
    gradient.data[d] += w[r] * J->x[e];
  }
}

void copyModelObjectiveDerivative(SavedOptDataStruct const& record, unsigned objectiveEsoIndex,
                                  utils::Array<double>& gradient)
{
  auto it = std::find(record.esoIndices.begin(), record.esoIndices.end(), static_cast<int>(objectiveEsoIndex));
  if (it == record.esoIndices.end()) {
    throw std::logic_error("Custom objective: the record at stage time " + std::to_string(record.time) +
                           " holds no entry of the objective variable " + std::to_string(objectiveEsoIndex));
  }
  const std::size_t p = static_cast<std::size_t>(it - record.esoIndices.begin());
  const unsigned m = record.numSensParams;
  // The gradients lie one after another, m values per recorded entry. For p = 2 and m = 3 the loop
  // reads positions 6 to 8, so at least 9 values are needed.
  if ((p + 1) * m > record.gradients.size) {
    throw std::logic_error("Custom objective: the record at stage time " + std::to_string(record.time) +
                           " holds no gradient of the objective variable " + std::to_string(objectiveEsoIndex));
  }
  // Overwrites instead of adding, so it has to run before penalty adjoints are accumulated into
  // the same gradient. Entries from m onwards keep their old values.
  for (unsigned k = 0; k < m && k < gradient.size; ++k) {
    gradient.data[k] = record.gradients.data[p * m + k];
  }
}

std::shared_ptr<CsTripletMatrix> makeZeroedMatrixWithSameStructure(std::shared_ptr<CsTripletMatrix> const& matrix)
{
  SparseAssembly::Triplets entries;
  entries.append(*matrix, 0, 0, false);
  const cs_sparse* A = matrix->get_matrix_ptr();
  // The dimensions are taken from the source matrix because the entries alone would not reveal
  // empty rows or columns at its end.
  return SparseAssembly::makeSorted(entries, static_cast<unsigned>(A->m), static_cast<unsigned>(A->n));
}

} // namespace CustomObjectiveUtils
