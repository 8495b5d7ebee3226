/*
 * Builds the optimizer part of the user output. For a stage, the run records are sorted out by
 * name and time to the declared constraints, and i2oConvertConstraint turns each group into one
 * constraint with a single time-ordered grid. The result flag, optimizer type and constraint type
 * are converted by number. A second path, led by createOptimizerOutput, reports global and linear
 * constraints from the declarations and the optimizer metadata, without run values.
 */
#include "conversion/IOConversions.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "foundation/Array.hpp"
#include "optimizer_metadata/OptimizerMetaData.hpp"

namespace
{
// An absolute tolerance, used for time points as well as for bounds and constraint values,
// whatever their magnitude.
constexpr double kTolerance = 1e-10;

// Whether a run record of the named variable belongs to a constraint of the given type.
bool recordMatches(const UserInput::ConstraintInput& c, const RuvoOutput::ConstraintOutput& r)
{
  // The caller has already compared the names. A path constraint takes records at all times, while
  // a point at 0.5 accepts 0.5 + 1e-11 but not 0.5 + 1e-9. The two ends are compared exactly, so a
  // record has to carry precisely 1.0 or 0.0.
  switch (c.type) {
  case UserInput::ConstraintInput::PATH:
    return true;
  case UserInput::ConstraintInput::POINT:
    return std::fabs(r.timePoint - c.timePoint) < kTolerance;
  case UserInput::ConstraintInput::ENDPOINT:
    return r.timePoint == 1.0;
  case UserInput::ConstraintInput::MULTIPLE_SHOOTING:
    return r.timePoint == 0.0;
  }
  throw std::invalid_argument("unknown constraint type");
}
} // namespace

// The optimizer type comes from the input, the rest from the run. The lists of global and linear
// constraints are not filled here; createOptimizerOutput does that.
UserOutput::OptimizerOutput IOConversions::i2oConvertOptimizer(const UserInput::OptimizerInput& optimizerInput,
                                                               const RuvoOutput::Output& runOutput) const
{
  UserOutput::OptimizerOutput out;
  i2oConvertResultFlag(runOutput.optimizerOutput, out);
  i2oConvertOptimizationType(optimizerInput, out);
  out.intermConstrVio = runOutput.optimizerOutput.intermConstrVio;
  out.secondOrder = i2oConvert2ndOrderOuput(runOutput.optimizerOutput.secondOrder);
  out.objVal = runOutput.optimizerOutput.objVal;
  return out;
}

UserOutput::OptimizerStageOutput
IOConversions::i2oConvertOptimizerStage(const UserInput::OptimizerStageInput& stageInput,
                                        const RuvoOutput::OptimizerStageOutput& runStage) const
{
  UserOutput::OptimizerStageOutput out;
  // A record of another variable (a run that evaluated no objective there) gives no value.
  std::vector<RuvoOutput::ConstraintOutput> objective;
  // The list holds one record or none. With none, the objective still gets its name, bounds and
  // one grid, but that grid has no points, and firstPointGrid refuses such an objective when the
  // output is turned back into an input.
  if (runStage.objective.name == stageInput.objective.name) {
    objective.push_back(runStage.objective);
  }
  out.objective = i2oConvertConstraint(stageInput.objective, objective);

  out.customObjectives.reserve(runStage.customObjectives.size());
  for (const auto& c : runStage.customObjectives) {
    UserOutput::CustomObjectiveOutput co;
    co.name = c.name;
    co.value = c.value;
    co.firstSensitivity = i2oConvertFirstSensitivity(c.firstSensitivity);
    out.customObjectives.push_back(std::move(co));
  }

  // The result has one entry for each declared constraint, at the same index, even if no record
  // matches.
  out.nonlinearConstraints.resize(stageInput.constraints.size());
  for (std::size_t i = 0; i < stageInput.constraints.size(); ++i) {
    const UserInput::ConstraintInput& c = stageInput.constraints[i];
    std::vector<RuvoOutput::ConstraintOutput> matching;
    for (const auto& r : runStage.nonlinearConstraints) {
      // Matching does not use up a record. A path and an endpoint constraint on the same variable
      // both receive the record at time 1.0.
      if (r.name == c.name && recordMatches(c, r)) {
        matching.push_back(r);
      }
    }
    out.nonlinearConstraints[i] = i2oConvertConstraint(c, matching);
  }
  return out;
}

// Sorts the caller's records in place, which is why they are passed by non-const reference. The
// result has exactly one grid, and with no records that grid is empty.
UserOutput::ConstraintOutput IOConversions::i2oConvertConstraint(const UserInput::ConstraintInput& c,
                                                                 std::vector<RuvoOutput::ConstraintOutput>& records) const
{
  // Sorting must come before the grid is filled, because the grid takes over the order and the
  // loop below pairs records[i] with entry i of the grid.
  sortConstraints(records);
  UserOutput::ConstraintOutput out;
  out.lowerBound = c.lowerBound;
  out.upperBound = c.upperBound;
  out.lowerScaling = c.lowerScaling;
  out.upperScaling = c.upperScaling;
  out.name = c.name;
  i2oConvertConstraintType(c, out);
  out.grids.resize(1);
  UserOutput::ConstraintGridOutput& grid = out.grids.front();
  createConstraintGridOutputFromMDOotputVect(records, grid);
  // A multiplier is kept only where the record is active at a declared bound or carries the
  // declared bounds itself.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RuvoOutput::ConstraintOutput& r = records[i];
    // Example with declared bounds 0 to 10 and a record with bounds 0 to 5: the lower bounds
    // agree, so this test passes. The upper bounds differ, so the next test keeps the multiplier
    // at value 0, the declared lower bound, and clears it at value 5.
    if (std::fabs(c.lowerBound - r.lowerBound) > kTolerance && std::fabs(r.value - c.upperBound) > kTolerance) {
      grid.lagrangeMultiplier[i] = 0.0;
    }
    if (std::fabs(c.upperBound - r.upperBound) > kTolerance && std::fabs(r.value - c.lowerBound) > kTolerance) {
      grid.lagrangeMultiplier[i] = 0.0;
    }
  }
  return out;
}

void IOConversions::sortConstraints(std::vector<RuvoOutput::ConstraintOutput>& records) const
{
  // std::sort is not stable, so records with equal time points may end up in either order.
  std::sort(records.begin(), records.end(), &IOConversions::compareConstraints);
}

bool IOConversions::compareConstraints(const RuvoOutput::ConstraintOutput& a, const RuvoOutput::ConstraintOutput& b)
{
  // The comparison has to be strict: std::sort requires that a record does not come before itself,
  // which <= would violate.
  return a.timePoint < b.timePoint;
}

void IOConversions::createConstraintGridOutputFromMDOotputVect(const std::vector<RuvoOutput::ConstraintOutput>& records,
                                                               UserOutput::ConstraintGridOutput& grid) const
{
  // The three lists get the same length and share one index, which i2oConvertConstraint relies on
  // when it clears multipliers.
  grid.timePoints.resize(records.size());
  grid.lagrangeMultiplier.resize(records.size());
  grid.values.resize(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    grid.timePoints[i] = records[i].timePoint;
    grid.lagrangeMultiplier[i] = records[i].lagrangeMultiplier;
    grid.values[i] = records[i].value;
  }
}

void IOConversions::i2oConvertResultFlag(const RuvoOutput::OptimizerOutput& in, UserOutput::OptimizerOutput& out) const
{
  // A number outside OK to FAILED is not cast; the flag then keeps the value the output was
  // constructed with.
  if (in.resultFlag >= UserOutput::OptimizerOutput::OK && in.resultFlag <= UserOutput::OptimizerOutput::FAILED) {
    out.resultFlag = static_cast<UserOutput::OptimizerOutput::ResultFlag>(in.resultFlag);
  }
}

void IOConversions::i2oConvertOptimizationType(const UserInput::OptimizerInput& in, UserOutput::OptimizerOutput& out) const
{
  const int t = static_cast<int>(in.type);
  // As with the result flag, an unknown number leaves the type as constructed. Input and output
  // enumerations must number the optimizers alike.
  if (t >= UserOutput::OptimizerOutput::SNOPT && t <= UserOutput::OptimizerOutput::SLSQP) {
    out.type = static_cast<UserOutput::OptimizerOutput::OptimizerType>(t);
  }
}

void IOConversions::i2oConvertConstraintType(const UserInput::ConstraintInput& in, UserOutput::ConstraintOutput& out) const
{
  const int t = static_cast<int>(in.type);
  // Unlike the two conversions above, an unknown number is an error here. The cast needs the same
  // numbering in both enumerations, from PATH to MULTIPLE_SHOOTING.
  if (t < UserOutput::ConstraintOutput::PATH || t > UserOutput::ConstraintOutput::MULTIPLE_SHOOTING) {
    throw std::invalid_argument("Unknown constraint type.");
  }
  out.type = static_cast<UserOutput::ConstraintOutput::ConstraintType>(t);
}

std::vector<UserOutput::ConstraintOutput> IOConversions::createLinearConstraintVector(OptimizerMetaData& metaData,
                                                                                     RuvoOutput::OptimizerOutput) const
{
  const unsigned n = metaData.getOptProbDim().numLinConstraints;
  // Both arrays are sized to the number of linear constraints before the metadata is asked for the
  // bounds.
  utils::Array<double> lower(n), upper(n);
  metaData.getLinConstraintBounds(lower, upper);
  std::vector<UserOutput::ConstraintOutput> out(n);
  for (unsigned j = 0; j < n; ++j) {
    // The names are made up from the position, starting with Linear0. Bounds, name and type are
    // set; no grid is added.
    out[j].name = "Linear" + std::to_string(j);
    out[j].lowerBound = lower.data[j];
    out[j].upperBound = upper.data[j];
    out[j].type = UserOutput::ConstraintOutput::POINT;
  }
  return out;
}

UserOutput::ConstraintOutput IOConversions::createConstraintOutput(OptimizerMetaData&, RuvoOutput::OptimizerOutput,
                                                                   UserInput::ConstraintInput constraint) const
{
  std::vector<RuvoOutput::ConstraintOutput> none;
  // An empty record list yields the declared name, type, bounds and scalings with one grid that
  // has no points.
  return i2oConvertConstraint(constraint, none);
}

UserOutput::ConstraintOutput IOConversions::createObjectiveOutput(OptimizerMetaData&,
                                                                  UserInput::ConstraintInput constraint) const
{
  std::vector<RuvoOutput::ConstraintOutput> none;
  return i2oConvertConstraint(constraint, none);
}

// Combines declarations, result flag and linear bounds. Unlike i2oConvertOptimizer it sets neither
// the objective value nor the second-order data.
UserOutput::OptimizerOutput IOConversions::createOptimizerOutput(UserInput::OptimizerInput optimizerInput,
                                                                 RuvoOutput::OptimizerOutput runOutput,
                                                                 OptimizerMetaData& metaData) const
{
  UserOutput::OptimizerOutput out;
  i2oConvertOptimizationType(optimizerInput, out);
  i2oConvertResultFlag(runOutput, out);
  out.globalConstraints.reserve(optimizerInput.globalConstraints.size());
  for (const auto& c : optimizerInput.globalConstraints) {
    out.globalConstraints.push_back(createConstraintOutput(metaData, runOutput, c));
  }
  out.linearConstraints = createLinearConstraintVector(metaData, runOutput);
  return out;
}
