/*
 * Turns the user's quadratic penalties on control parameters and states into functions that
 * compute the penalty on an automatic-differentiation tape, together with the list of values these
 * functions need. createCustomObjectiveInput drives the work: it has the penalties checked and
 * wrapped into closures surrogate by surrogate, merges their requests without duplicates and
 * finally compares the parameter requests with the stage's controls. State penalties first need
 * their time points turned into positions on the stage's sampling grid. The closures share
 * ownership of their data and so can outlive the input. Input that does not fit ends in an
 * exception.
 */
#include "conversion/CustomObjectiveConversion.hpp"

#include "conversion/InputConverter.hpp"
#include "conversion/InputExceptions.hpp"
#include "integrators/ControlFactory.hpp"
#include "model/GenericEso.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace
{
// Two normalized times closer than this count as one, both when the sampling grid is thinned and
// when a requested time is looked up in it.
constexpr double samplingTolerance = 1e-10;

using Penalties = std::vector<UserInput::QuadraticPenaltyFunction>;

template <class Request> void appendOnce(std::vector<Request>& list, const Request& request)
{
  // The linear search keeps the order of first appearance and needs no more than operator== of the
  // request.
  if (std::find(list.begin(), list.end(), request) == list.end()) {
    list.push_back(request);
  }
}

// Sum of the penalties of the list on the values of every map entry whose name they carry.
template <class Inputs, class NameOf>
had::AReal sumOfPenalties(const Penalties& penalties, const Inputs& inputs, had::ADGraph* tape, NameOf nameOf)
{
  // had records on the graph this global pointer names, so it is set before the first AReal is
  // created.
  had::g_ADGraph = tape;
  had::AReal total = had::NewAReal(0.0);
  for (const auto& entry : inputs) {
    for (const UserInput::QuadraticPenaltyFunction& penalty : penalties) {
      // Entries without a matching penalty add nothing, and several penalties on one name add up.
      if (penalty.parameterName == nameOf(entry.first)) {
        total = total + qpf_penalty(penalty, entry.second, tape);
      }
    }
  }
  return total;
}

std::string parameterTypeName(int type)
{
  switch (type) {
  case FactoryInput::ParameterInput::CONTROL:
    return "Control";
  case FactoryInput::ParameterInput::CONTINUOUS_CONTROL:
    return "Continous-Control";
  case FactoryInput::ParameterInput::TIME_INVARIANT:
    return "Time-Invariant";
  default:
    return "Unknown";
  }
}

bool isControlParameterization(int type)
{
  return type == FactoryInput::ParameterInput::CONTROL || type == FactoryInput::ParameterInput::CONTINUOUS_CONTROL ||
         type == FactoryInput::ParameterInput::TIME_INVARIANT;
}

// The checks of one parameterization a parameter penalty asks for.
// `record` names the penalty list in messages.
void checkParameterizationRequest(const std::tuple<std::string, unsigned, unsigned>& request,
                                  const UserInput::StructureDetectionInput& structureDetection,
                                  const FactoryInput::IntegratorMetaDataInput& stage, const std::string& record)
{
  const auto& [name, gridIndex, size] = request;
  // Tested per request, so a stage without parameter requests may still use structure detection.
  if (structureDetection.maxStructureSteps != 0) {
    throw InputException("Stages with custom objective functions can not use structure detection when "
                         "parameterizations are requested!");
  }
  const int esoIndex = stage.esoPtr->getEsoIndexOfVariable(name);
  if (esoIndex == -1) {
    // Sized beforehand from the number of variables; max keeps a negative count from turning into
    // a huge size.
    std::vector<std::string> names(static_cast<std::size_t>(std::max(stage.esoPtr->getNumVariables(), 0)));
    stage.esoPtr->getVariableNames(names);
    throw VariableNotFoundException(name, record, names);
  }
  const auto control = std::find_if(stage.controls.begin(), stage.controls.end(),
                                    [&](const FactoryInput::ParameterInput& p) {
                                      return static_cast<int>(p.esoIndex) == esoIndex;
                                    });
  if (control == stage.controls.end()) {
    throw InputException("Penalty can only use control parameterization values.");
  }
  const std::size_t grids = control->grids.size();
  // The index is tested here so that one out of range falls through to its own message below.
  // Refinement could change the number of values, while the dimension of the penalty is fixed.
  if (gridIndex < grids && control->grids[gridIndex].adapt.maxAdaptSteps > 1) {
    throw InputException("Grids used in custom penalty can not be adaptively refined");
  }
  if (!isControlParameterization(control->type)) {
    throw InputException("Penalty can only use control parameterization values.");
  }
  if (gridIndex >= grids) {
    throw InputException("For custom objective/penalty: requested grid index of variable '" + name +
                         "' is out of range.");
  }
  const std::size_t values = control->grids[gridIndex].values.size();
  // The match must be exact: a grid of 8 values is refused for n = 6, although qpf_penalty could
  // run on the first 6.
  if (size != values) {
    throw InputException("For custom objective/penalty: requested grid size of variable '" + name +
                         "' of grid with index " + std::to_string(gridIndex) +
                         " is not equal to the actual number of parameterization values of " +
                         std::to_string(values) + "(requested was a grid of size " + std::to_string(size) +
                         "). ParamType is" + parameterTypeName(control->type));
  }
}
} // namespace

// Larger arrays pass, since qpf_penalty reads just the leading n entries. A negative n counts as 0
// and needs no data.
void checkQuadraticPenaltyFunction(const UserInput::QuadraticPenaltyFunction& penalty)
{
  const auto n = static_cast<std::size_t>(std::max(penalty.n, 0));
  // The row count is tested first; && then stops before begin() + n could point past the end.
  const bool rowsFit = penalty.A.size() >= n &&
                       std::all_of(penalty.A.begin(), penalty.A.begin() + static_cast<std::ptrdiff_t>(n),
                                   [n](const std::vector<double>& row) { return row.size() >= n; });
  if (!rowsFit || penalty.b.size() < n || penalty.xRef.size() < n) {
    throw InputException("The quadratic penalty on '" + penalty.parameterName + "' has dimension " +
                         std::to_string(penalty.n) + " and needs A with " + std::to_string(n) + " rows of " +
                         std::to_string(n) + " values and b and xRef with " + std::to_string(n) +
                         " values each (given: A with " + std::to_string(penalty.A.size()) + " rows, b with " +
                         std::to_string(penalty.b.size()) + ", xRef with " + std::to_string(penalty.xRef.size()) +
                         " values).");
  }
}

// Adds b_i * d_i and d_i * A_ij * d_j with d = x - xRef, without a factor of one half. For n = 1,
// x = 3, xRef = 1, b = 2, A = 5 and c = 4 the result is 4 + 20 + 4 = 28. A, b and xRef are read
// without bounds checks, so checkQuadraticPenaltyFunction has to run beforehand; too few entries
// in x make at() throw.
had::AReal qpf_penalty(UserInput::QuadraticPenaltyFunction penalty, std::vector<had::AReal> x, had::ADGraph* tape)
{
  had::g_ADGraph = tape;
  had::AReal total = had::NewAReal(0.0);
  const auto n = static_cast<std::size_t>(std::max(penalty.n, 0));
  for (std::size_t i = 0; i < n; ++i) {
    const had::AReal di = x.at(i) - penalty.xRef[i];
    total = total + di * penalty.b[i];
    for (std::size_t j = 0; j < n; ++j) {
      const had::AReal dj = x.at(j) - penalty.xRef[j];
      // The loops cover the full square, so A_ij and A_ji both count. x[i] needs no check after
      // x.at(i) above.
      total = total + dj * ((x[i] - penalty.xRef[i]) * penalty.A[i][j]);
    }
    total = total + penalty.c;
  }
  return total;
}

std::pair<CustomObjectiveUtils::ParameterPenaltyFunction, ParameterRequests>
resolveSurrogatePenaltyFunction(UserInput::SurrogatePenaltyFunction surrogate)
{
  ParameterRequests requests;
  for (const UserInput::QuadraticPenaltyFunction& penalty : surrogate.penaltyFunctionList) {
    checkQuadraticPenaltyFunction(penalty);
    // Grid index 0 is fixed, so a penalty refers to the first grid of its parameter. The requests
    // must be built before the list is moved away below.
    requests.emplace_back(penalty.parameterName, 0u, static_cast<unsigned>(penalty.n));
  }
  // Copying a std::function copies its closure; through the shared pointer the copies use one
  // list, which stays alive after surrogate is gone.
  auto penalties = std::make_shared<const Penalties>(std::move(surrogate.penaltyFunctionList));
  CustomObjectiveUtils::ParameterPenaltyFunction function =
      [penalties](CustomObjectiveUtils::ParameterPenaltyInputs inputs, had::ADGraph* tape) {
        // The key also carries the grid index, which plays no part in the match by name.
        return sumOfPenalties(*penalties, inputs, tape,
                              [](const std::pair<std::string, unsigned>& key) -> const std::string& { return key.first; });
      };
  return {function, requests};
}

std::pair<CustomObjectiveUtils::StatePenaltyFunction, StateRequests>
resolveSurrogateStatePenaltyFunction(UserInput::SurrogateStatePenaltyFunction surrogate,
                                     const std::vector<unsigned>& samplingIndices)
{
  StateRequests requests;
  for (const UserInput::QuadraticPenaltyFunction& penalty : surrogate.penaltyFunctionList) {
    // Entry i of the penalty belongs to time point i, so both counts must agree. The sign is
    // tested before the cast, which would turn -1 into a huge number.
    if (penalty.n < 0 || static_cast<std::size_t>(penalty.n) != samplingIndices.size()) {
      throw InputException("State penalty '" + surrogate.name + "' for variable '" + penalty.parameterName +
                           "' has " + std::to_string(penalty.n) + " entries, but its time vector has " +
                           std::to_string(samplingIndices.size()) + " entries.");
    }
    checkQuadraticPenaltyFunction(penalty);
  }
  for (const UserInput::QuadraticPenaltyFunction& penalty : surrogate.penaltyFunctionList) {
    // The variable is requested with the whole index list, so two penalties on it within one
    // surrogate lead to a single request.
    appendOnce(requests, std::tuple<std::string, std::vector<unsigned>>(penalty.parameterName, samplingIndices));
  }
  auto penalties = std::make_shared<const Penalties>(std::move(surrogate.penaltyFunctionList));
  CustomObjectiveUtils::StatePenaltyFunction function = [penalties](CustomObjectiveUtils::StatePenaltyInputs inputs,
                                                                    had::ADGraph* tape) {
    return sumOfPenalties(*penalties, inputs, tape, [](const std::string& name) -> const std::string& { return name; });
  };
  return {function, requests};
}

std::vector<double> getStatePenaltySamplingGrid(const FactoryInput::IntegratorMetaDataInput& stage)
{
  // The points are fractions of the stage duration. Positions in the finished grid serve as
  // sampling indices, so adding or dropping a source of points here renumbers them.
  std::vector<double> grid = {0.0, 1.0};
  grid.insert(grid.end(), stage.stageGrid.begin(), stage.stageGrid.end());
  grid.insert(grid.end(), stage.explicitPlotGrid.begin(), stage.explicitPlotGrid.end());
  const unsigned r = stage.plotGridResolution;
  // Adds interior points alone, as 0 and 1 are there already: r = 4 gives 0.25, 0.5 and 0.75,
  // while r = 0 or 1 gives nothing.
  for (unsigned k = 1; r > 1 && k < r; ++k) {
    grid.push_back(static_cast<double>(k) / static_cast<double>(r));
  }
  const double duration = stage.duration.value;
  for (const Control& control : ControlFactory().createControlVector(stage.controls)) {
    for (double t : control.getControlGridUnscaled()) {
      // Dividing by the duration brings the control times onto the same 0 ... 1 scale as the other
      // points.
      grid.push_back(t / duration);
    }
  }
  // Sorting makes near-equal times adjacent, which the thinning below relies on.
  std::sort(grid.begin(), grid.end());
  std::vector<double> kept;
  for (double t : grid) {
    // Compares with the last kept point rather than the previous one, so kept points stay at least
    // the tolerance apart: 0, 0.6e-10 and 1.2e-10 leave 0 and 1.2e-10.
    if (kept.empty() || !(std::fabs(t - kept.back()) < samplingTolerance)) {
      kept.push_back(t);
    }
  }
  return kept;
}

std::vector<unsigned> resolveStatePenaltySamplingIndices(const UserInput::SurrogateStatePenaltyFunction& surrogate,
                                                         const std::vector<double>& samplingGrid)
{
  std::vector<unsigned> indices;
  for (double t : surrogate.timePoints) {
    const auto found = std::find_if(samplingGrid.begin(), samplingGrid.end(),
                                    [t](double g) { return std::fabs(g - t) < samplingTolerance; });
    if (found == samplingGrid.end()) {
      char time[64];
      std::snprintf(time, sizeof time, "%f", t);
      throw InputException("State penalty '" + surrogate.name + "' requests time point " + time +
                           ", but that time point is not already sampled.");
    }
    // Indices follow the order of the time points, repeats included, to stay aligned with the rows
    // of the penalty: times {0.5, 0} on the grid {0, 0.25, 0.5, 1} give {2, 0}.
    indices.push_back(static_cast<unsigned>(found - samplingGrid.begin()));
  }
  return indices;
}

FactoryInput::CustomObjectiveInput
InputConverter::createCustomObjectiveInput(const UserInput::CustomObjectiveInput& input,
                                           const UserInput::StructureDetectionInput& structureDetection,
                                           StageMetaData& stage)
{
  FactoryInput::CustomObjectiveInput result;
  result.originalObjectiveFactor = input.originalObjectiveFactor;

  // A factor of 0 switches the parameter part off completely: no function, no requests and no
  // check at the end.
  if (input.penaltyFactor != 0.0) {
    result.parameterPenaltyFactor = input.penaltyFactor;
    auto functions = std::make_shared<std::vector<CustomObjectiveUtils::ParameterPenaltyFunction>>();
    for (const UserInput::SurrogatePenaltyFunction& surrogate : input.surrogatePenaltyFunctionList) {
      auto [function, requests] = resolveSurrogatePenaltyFunction(surrogate);
      result.parameterPenaltyComponents.push_back({surrogate.name, function, requests});
      for (const auto& request : requests) {
        // Requests for one parameter with different sizes remain separate entries, and the size
        // check at the end cannot accept both.
        appendOnce(result.parameterRequests, request);
      }
      functions->push_back(function);
    }
    // The sum is unweighted; the penalty factor is stored beside the function in result.
    result.parameterPenalty = [functions](CustomObjectiveUtils::ParameterPenaltyInputs inputs, had::ADGraph* tape) {
      had::g_ADGraph = tape;
      had::AReal total = had::NewAReal(0.0);
      for (const CustomObjectiveUtils::ParameterPenaltyFunction& function : *functions) {
        total = total + function(inputs, tape);
      }
      return total;
    };
  }

  if (input.statePenaltyFactor != 0.0) {
    result.statePenaltyFactor = input.statePenaltyFactor;
    // Built once, as the grid depends on the stage and not on the surrogate.
    const std::vector<double> samplingGrid = getStatePenaltySamplingGrid(stage);
    for (const UserInput::SurrogateStatePenaltyFunction& surrogate : input.surrogateStatePenaltyFunctionList) {
      const std::vector<unsigned> indices = resolveStatePenaltySamplingIndices(surrogate, samplingGrid);
      auto [function, requests] = resolveSurrogateStatePenaltyFunction(surrogate, indices);
      result.statePenaltyComponents.push_back({surrogate.name, function, requests});
      for (const auto& request : requests) {
        appendOnce(result.stateRequests, request);
      }
    }
    // The closure gets its own copy of the components and so does not depend on result, which is
    // returned to the caller.
    auto components = std::make_shared<const std::vector<FactoryInput::StatePenaltyComponentInput>>(
        result.statePenaltyComponents);
    result.statePenalty = [components](CustomObjectiveUtils::StatePenaltyInputs inputs, had::ADGraph* tape) {
      had::g_ADGraph = tape;
      had::AReal total = had::NewAReal(0.0);
      for (const FactoryInput::StatePenaltyComponentInput& component : *components) {
        total = total + component.penalty(inputs, tape);
      }
      return total;
    };
  }

  // Runs after the state part, so errors in the state penalties are raised first. The merged list
  // spares repeated checks of equal requests.
  if (input.penaltyFactor != 0.0) {
    for (const auto& request : result.parameterRequests) {
      const std::string path = placePath();
      checkParameterizationRequest(request, structureDetection, stage,
                                   (path.empty() ? "" : path + ".") + "surrogatePenaltyFunctionList");
    }
  }
  return result;
}
