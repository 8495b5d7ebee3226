/*
 * Turns the user's constraints into factory input and refuses those that clash with a stage's
 * controls, its objective or its model structure. A conversion resolves the variable name to a
 * model index and checks the time point and multipliers. The grid helpers use times relative to
 * the stage duration, so a path constraint can be spread over the merged grid and coinciding
 * constraints then joined. The check methods report through exceptions alone and read controls or
 * model from the stage metadata, which must be built first.
 */
#include "conversion/InputConverter.hpp"

#include "conversion/InputExceptions.hpp"
#include "integrators/ControlFactory.hpp"
#include "foundation/CSparse.hpp"
#include "foundation/CsCscMatrix.hpp"
#include "foundation/CsTripletMatrix.hpp"
#include "model/GenericEso.hpp"

#include <algorithm>
#include <set>

namespace
{
constexpr int absent = -1;

// The buffer has at least one element so that the model gets a valid pointer even for n = 0. The
// resize afterwards cuts it back to the real count, so n <= 0 gives an empty list.
std::vector<int> indexList(int n, void (GenericEso::*list)(int, int*), GenericEso& eso)
{
  std::vector<int> indices(static_cast<std::size_t>(std::max(n, 1)), 0);
  (eso.*list)(n, indices.data());
  indices.resize(static_cast<std::size_t>(std::max(n, 0)));
  return indices;
}

bool contains(const std::vector<int>& list, int value)
{
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The record suffix of constraint `c`: "[2] 'x'".
std::string constraintRecord(std::size_t c, const std::string& name)
{
  return "[" + std::to_string(c) + "] '" + name + "'";
}
} // namespace

FactoryInput::ConstraintInput InputConverter::convertConstraintInput(const UserInput::ConstraintInput& constraint,
                                                                     const StageMetaData& stage,
                                                                     const std::shared_ptr<GenericEso>& eso)
{
  FactoryInput::ConstraintInput result;
  Names names;
  getEsoNames(names, eso);
  result.esoIndex = static_cast<unsigned>(lookUpEsoIndex(names, constraint.name));
  result.lowerBound = constraint.lowerBound;
  result.upperBound = constraint.upperBound;
  result.lowerScaling = constraint.lowerScaling;
  result.upperScaling = constraint.upperScaling;
  result.timePoint = constraint.timePoint;
  // Time points are relative to the stage, from 0 to 1. The negated form makes a NaN fail too,
  // which testing for < 0 or > 1 would let through.
  if (!(result.timePoint >= 0.0 && result.timePoint <= 1.0)) {
    throw TimePointNotAllowedException();
  }
  result.lagrangeMultiplier = constraint.lagrangeMultiplier;
  if (!constraint.lagrangeMultiplierVector.empty()) {
    if (constraint.type == UserInput::ConstraintInput::PATH) {
      // One multiplier belongs to each point of the complete grid except the first, in step with
      // createPathConstraint, which makes no copy for that point. A grid of {0, 0.25, 0.5, 1}
      // needs 3 multipliers, as 3 + 1 = 4.
      if (constraint.lagrangeMultiplierVector.size() + 1 != getCompleteGrid(stage).size()) {
        throw WrongNumberOfLagrangeMultipliersException();
      }
    } else if (constraint.type == UserInput::ConstraintInput::POINT ||
               constraint.type == UserInput::ConstraintInput::ENDPOINT) {
      throw LagrangeMultiplierVectorForNonPathConstraintDefinedException();
    }
  }
  result.lagrangeMultiplierVector = constraint.lagrangeMultiplierVector;
  result.type = convertConstraintType(constraint.type);
  result.excludeZero = constraint.excludeZero;
  return result;
}

std::vector<FactoryInput::ConstraintInput>
InputConverter::convertConstraintInputVector(const std::vector<UserInput::ConstraintInput>& constraints,
                                             const StageMetaData& stage, const std::shared_ptr<GenericEso>& eso)
{
  std::vector<FactoryInput::ConstraintInput> result;
  result.reserve(constraints.size());
  for (std::size_t c = 0; c < constraints.size(); ++c) {
    const Place place(*this, recordWith(constraintRecord(c, constraints[c].name), "constraints"));
    result.push_back(convertConstraintInput(constraints[c], stage, eso));
  }
  return result;
}

std::vector<double> InputConverter::getUserGrid(const std::vector<UserInput::ConstraintInput>& constraints) const
{
  std::set<double> times;
  for (const UserInput::ConstraintInput& constraint : constraints) {
    if (constraint.type == UserInput::ConstraintInput::POINT) {
      times.insert(constraint.timePoint);
    }
  }
  return {times.begin(), times.end()};
}

std::vector<double> InputConverter::getCompleteGrid(const StageMetaData& stage) const
{
  std::vector<double> grid = stage.stageGrid;
  const double duration = stage.duration.value;
  for (const Control& control : ControlFactory().createControlVector(stage.controls)) {
    for (double t : control.getControlGridUnscaled()) {
      // The stage grid is relative while control points come in the stage's time units: with a
      // duration of 10, a control point at 2.5 becomes 0.25. The duration must therefore not be
      // zero.
      grid.push_back(t / duration);
    }
  }
  std::sort(grid.begin(), grid.end());
  grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
  return grid;
}

// Starts at the second grid point, so a grid of fewer than two points gives an empty result. For
// {0, 0.5, 1} there are two copies, at 0.5 and 1, alike in everything but the time.
std::vector<FactoryInput::ConstraintInput> InputConverter::createPathConstraint(FactoryInput::ConstraintInput constraint,
                                                                                const std::vector<double>& grid) const
{
  std::vector<FactoryInput::ConstraintInput> copies;
  for (std::size_t k = 1; k < grid.size(); ++k) {
    copies.push_back(constraint);
    copies.back().timePoint = grid[k];
  }
  return copies;
}

// The first of several constraints on the same variable and time survives and takes the
// intersection of their bounds: [0, 5] and [2, 8] become [2, 5]. Its other values stay its own and
// those of the later one are dropped. Times are compared exactly.
void InputConverter::removeDoubleConstraints(std::vector<FactoryInput::ConstraintInput>& constraints) const
{
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    FactoryInput::ConstraintInput& kept = constraints[i];
    for (std::size_t k = i + 1; k < constraints.size();) {
      const FactoryInput::ConstraintInput& later = constraints[k];
      if (later.esoIndex == kept.esoIndex && later.timePoint == kept.timePoint) {
        kept.lowerBound = std::max(kept.lowerBound, later.lowerBound);
        kept.upperBound = std::min(kept.upperBound, later.upperBound);
        // Erasing moves the next element to position k, so k stays put. The reference kept remains
        // valid because its element lies before the erased one, but later must not be used after
        // this.
        constraints.erase(constraints.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        ++k;
      }
    }
  }
}

void InputConverter::checkConstraintNames(const std::vector<UserInput::ConstraintInput>& constraints,
                                          const StageMetaData& stage, const std::shared_ptr<GenericEso>& eso)
{
  Names names;
  getEsoNames(names, eso);
  for (std::size_t c = 0; c < constraints.size(); ++c) {
    const UserInput::ConstraintInput& constraint = constraints[c];
    const Place place(*this, recordWith(constraintRecord(c, constraint.name), "constraints"));
    const auto index = static_cast<unsigned>(lookUpEsoIndex(names, constraint.name));
    // This list also holds the time-invariant parameters, so a constraint on one of them is
    // refused as well.
    for (const FactoryInput::ParameterInput& control : stage.controls) {
      if (control.esoIndex == index) {
        throw DefinedConstraintForParameterException(index);
      }
    }
  }
}

void InputConverter::checkObjectiveName(const std::vector<UserInput::ConstraintInput>& constraints,
                                        const UserInput::ConstraintInput& objective)
{
  for (std::size_t c = 0; c < constraints.size(); ++c) {
    if (constraints[c].name == objective.name) {
      const Place place(*this, recordWith(constraintRecord(c, constraints[c].name), "constraints"));
      throw DefinedConstraintForObjectiveException(placePath(), stagePath());
    }
  }
}

// Refuses an endpoint constraint on an algebraic variable that the algebraic equations tie to
// controls without a differential variable. It uses only the sparsity pattern of the Jacobian: the
// pattern is reduced to the non-differential equations and permuted into blocks, and the block
// holding the variable is searched.
void InputConverter::checkConstraintForIndependency(const UserInput::ConstraintInput& constraint,
                                                    const StageMetaData& stage)
{
  if (constraint.type != UserInput::ConstraintInput::ENDPOINT) {
    return;
  }
  GenericEso& eso = *stage.esoPtr;
  const int nnz = eso.getNumNonZeroes();
  const int numEquations = eso.getNumEquations();
  const int numVariables = eso.getNumVariables();
  std::vector<int> controls;
  for (const FactoryInput::ParameterInput& control : stage.controls) {
    if (control.sensType == FactoryInput::ParameterInput::FULL) {
      controls.push_back(static_cast<int>(control.esoIndex));
    }
  }
  int variable = eso.getEsoIndexOfVariable(constraint.name);

  const std::vector<int> algebraic = indexList(eso.getNumAlgebraicVariables(), &GenericEso::getAlgebraicIndex, eso);
  const std::vector<int> diffEquations =
      indexList(eso.getNumDiffEquations(), &GenericEso::getDiffEquationIndex, eso);
  std::vector<int> differential =
      indexList(eso.getNumDifferentialVariables(), &GenericEso::getDifferentialIndex, eso);
  if (!contains(algebraic, variable)) {
    return;
  }

  // The entries of the equations that are not differential.
  std::vector<int> rows(static_cast<std::size_t>(std::max(nnz, 1)), 0);
  std::vector<int> cols(rows.size(), 0);
  eso.getJacobianStruct(nnz, rows.data(), cols.data());
  std::vector<int> keptRows;
  std::vector<int> keptCols;
  for (int k = 0; k < nnz; ++k) {
    if (!contains(diffEquations, rows[static_cast<std::size_t>(k)])) {
      keptRows.push_back(rows[static_cast<std::size_t>(k)]);
      keptCols.push_back(cols[static_cast<std::size_t>(k)]);
    }
  }

  // Drop the columns no kept entry uses and number the others consecutively; an index of a
  // dropped column no longer matches anything.
  std::vector<int> newColumn(static_cast<std::size_t>(std::max(numVariables, 0)), absent);
  for (int c : keptCols) {
    if (c >= 0 && c < numVariables) {
      newColumn[static_cast<std::size_t>(c)] = 0;
    }
  }
  // Used columns are marked 0 by now and get their final number here. With 5 variables and kept
  // columns 3, 1, 3 the table ends as {-1, 0, -1, 1, -1} and columns is 2.
  int columns = 0;
  for (int& c : newColumn) {
    if (c != absent) {
      c = columns++;
    }
  }
  auto renumber = [&](int c) { return c >= 0 && c < numVariables ? newColumn[static_cast<std::size_t>(c)] : absent; };
  for (int& c : keptCols) {
    c = renumber(c);
  }
  for (int& c : differential) {
    c = renumber(c);
  }
  for (int& c : controls) {
    c = renumber(c);
  }
  variable = renumber(variable);
  // A variable in no algebraic equation is not tied to any control there.
  if (variable == absent) {
    return;
  }

  const std::vector<double> ones(keptRows.size(), 1.0);
  // Rows keep their original numbers, so the matrix has all numEquations rows and those of the
  // differential equations are empty. The values are all 1 because only the pattern matters.
  const CsTripletMatrix structure(numEquations, columns, static_cast<int>(keptRows.size()), keptRows.data(),
                                  keptCols.data(), ones.data());
  const std::shared_ptr<CsCscMatrix> compressed = structure.compress();
  cs_did* dm = compressed->get_dulmange_mendelsohn_permutation(0);
  if (dm == nullptr) {
    return;
  }
  int position = absent;
  for (int k = 0; k < columns; ++k) {
    if (dm->q[k] == variable) {
      position = k;
      break;
    }
  }
  bool hasDifferential = false;
  bool hasControl = false;
  for (int b = 0; b < dm->nb && position != absent; ++b) {
    // Block b covers the permuted positions from s[b] up to but not including s[b + 1]. With s =
    // {0, 2, 3}, a variable at position 2 lies in block 1.
    if (dm->s[b] <= position && position < dm->s[b + 1]) {
      for (int k = dm->s[b]; k < dm->s[b + 1]; ++k) {
        hasDifferential = hasDifferential || contains(differential, dm->q[k]);
        hasControl = hasControl || contains(controls, dm->q[k]);
      }
      break;
    }
  }
  // Released before the throw below, since nothing would free the raw pointer during unwinding.
  cs_di_dfree(dm);
  if (!hasDifferential && hasControl) {
    throw EndpointConstraintDirectlyDependsOnControlException();
  }
}
