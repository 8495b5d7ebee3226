#pragma once

// Linearly implicit Euler extrapolation for M y' = f(t, y) with a constant sparse mass matrix.
// Interface supplies the model (numStates, numSens, right-hand sides, Jacobian, mass matrix);
// Policy selects what travels with the states (see ZoltPolicies.hpp).

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "integrators/extrapolation/ZoltErrors.hpp"
#include "integrators/extrapolation/ZoltExtrapolationTable.hpp"
#include "integrators/extrapolation/ZoltLinearSolver.hpp"
#include "integrators/extrapolation/ZoltPolicies.hpp"

namespace Zolt {

// The four constants of the step-size factor.
struct StepSizeControl {
  double orderDependentDivisor = 0.1;
  double orderIndependentDivisor = 0.25;
  double orderDependentSafety = 1.65;
  double orderIndependentSafety = 1.08;

  // Divisor of the step size that row k proposes for the error estimate err: within [lo, 1/lo].
  double stepSizeFactor(int k, double err) const
  {
    const double p = 1.0 / (k + 1);
    const double lo = orderIndependentDivisor * std::pow(orderDependentDivisor, p);
    const double f = orderIndependentSafety * std::pow(orderDependentSafety * err, p);
    if (f > 1.0 / lo) {
      return 1.0 / lo;
    }
    return std::max(lo, f);
  }
};

template <typename Interface, typename Policy> class Integrator
{
public:
  using SparseMatrix = Eigen::SparseMatrix<double, 0, int>;
  using Vector = Eigen::VectorXd;
  using Matrix = Eigen::MatrixXd;
  using Table = ExtrapolationTable<double, double, -1, 12>;
  static constexpr int numRows = 12;
  static constexpr bool withSensitivities = Policy::strategy != 0;
  static constexpr bool sensitivityErrorControl = Policy::strategy == 2;

  SparseMatrix massMatrix;
  SparseMatrix jacobian;
  SparseMatrix iterationMatrix;
  // Dense below a size, KLU above (ZoltLinearSolver.hpp); pattern analysed once per call.
  IterationMatrixSolver luSolver;
  double work[numRows] = {};
  double workPerUnitStep[numRows] = {};
  ShiftedHarmonicSequence<1, numRows> sequence;
  double optimalStepSizes[numRows] = {};
  double error = 0.0;
  double previousError = 0.0;
  int numAcceptedSteps = 0;
  int numRejectedSteps = 0;
  // Numeric factorizations of the iteration matrix since initialize().
  long numFactorizations = 0;
  StepSizeControl stepControl;
  double orderDecreaseFactor = 0.7;
  double orderIncreaseFactor = 0.9;
  double startTime;
  double currentTime;
  double subStepTime = 0.0;
  double previousTime;
  double endTime;
  double stepSize = 0.0;
  double maxStepSize = 0.0;
  double direction = 1.0;
  bool rejected = false;
  bool lastStep = false;
  bool firstStep = true;
  bool finished = false;
  bool rowFailed = false;
  bool accepted = false;
  int maxDecompositionFailures = 10;
  int decompositionFailures = 0;
  int row = -1;
  int targetRow = 1;
  int maxSteps = 1000;
  int numStates = 0;
  Interface* dae;
  Table table;
  double relativeTolerance;
  double absoluteTolerance;
  Vector scale;
  Vector states;
  Vector subStepStates;
  Vector delta;
  Vector increment;
  // Sensitivity members (sized only under the sensitivity policies).
  Matrix sensitivities;
  Matrix subStepSensitivities;
  Matrix sensitivityDelta;
  Matrix sensitivityIncrement;
  Table sensitivityTable;
  double sensitivityRelativeTolerance;
  double sensitivityAbsoluteTolerance;
  Matrix sensitivityScale;
  // Step size of the last accepted step.
  double acceptedStepSize = 0.0;

  Integrator(Interface& interface, double relTol, double absTol, StepSizeControl const& control,
             double start, double end)
      : stepControl(control), startTime(start), currentTime(start), previousTime(start),
        endTime(end), dae(&interface), relativeTolerance(relTol), absoluteTolerance(absTol),
        sensitivityRelativeTolerance(relTol), sensitivityAbsoluteTolerance(absTol)
  {
  }
  Integrator(Integrator const&) = delete;
  Integrator& operator=(Integrator const&) = delete;

  // Back to the state of a core newly built for the call from start to end (same interface,
  // tolerances and step-size control); the storage stays for initialize(), which keeps the
  // iteration matrix's pattern and analysis when they have not changed.
  void restart(double start, double end)
  {
    std::fill(std::begin(work), std::end(work), 0.0);
    std::fill(std::begin(workPerUnitStep), std::end(workPerUnitStep), 0.0);
    std::fill(std::begin(optimalStepSizes), std::end(optimalStepSizes), 0.0);
    error = 0.0;
    previousError = 0.0;
    numAcceptedSteps = 0;
    numRejectedSteps = 0;
    numFactorizations = 0;
    orderDecreaseFactor = 0.7;
    orderIncreaseFactor = 0.9;
    startTime = start;
    currentTime = start;
    subStepTime = 0.0;
    previousTime = start;
    endTime = end;
    stepSize = 0.0;
    maxStepSize = 0.0;
    direction = 1.0;
    rejected = false;
    lastStep = false;
    firstStep = true;
    finished = false;
    rowFailed = false;
    accepted = false;
    maxDecompositionFailures = 10;
    decompositionFailures = 0;
    row = -1;
    targetRow = 1;
    maxSteps = 1000;
    numStates = 0;
    sensitivityRelativeTolerance = relativeTolerance;
    sensitivityAbsoluteTolerance = absoluteTolerance;
    acceptedStepSize = 0.0;
    numSensitivities = 0;
  }

  // Sizes every member, takes the initial values, mass matrix and Jacobian pattern from the
  // interface and analyses the pattern of the iteration matrix.
  void initialize()
  {
    numStates = dae->numStates();
    const int n = numStates;
    jacobian.resize(n, n);
    table.resize(n);
    scale.resize(n);
    states.resize(n);
    subStepStates.resize(n);
    delta.resize(n);
    increment.resize(n);
    stabilityWork.resize(n);
    if constexpr (withSensitivities) {
      numSensitivities = dae->numSens();
      const int np = numSensitivities;
      sensitivities.resize(n, np);
      subStepSensitivities.resize(n, np);
      sensitivityDelta.resize(n, np);
      sensitivityIncrement.resize(n, np);
      sensitivityTable.resize(static_cast<Eigen::Index>(n) * np);
      if constexpr (sensitivityErrorControl) {
        sensitivityScale.resize(n, np);
      }
    }
    work[0] = 2.0 * sequence[0] + 6.0;
    for (int j = 1; j < numRows; ++j) {
      work[j] = work[j - 1] + 2.0 * (sequence[j] - 1) + 1.0;
    }
    numAcceptedSteps = 0;
    numRejectedSteps = 0;
    numFactorizations = 0;
    maxSteps = 1000;
    targetRow = std::clamp(ForwardStatesPolicy::configuredInitialRowIndex, 1, 9);
    stepSize = ForwardStatesPolicy::configuredInitialStepSize;

    if constexpr (withSensitivities) {
      dae->initializeStatesAndSens(states, sensitivities);
    } else {
      dae->initializeStates(states);
    }
    dae->evalMassMatrix(massMatrix);
    dae->evalJacobianPattern(jacobian);
    massMatrix.makeCompressed();
    jacobian.makeCompressed();
    // A restarted core keeps the iteration pattern and its analysis while M's and J's patterns
    // stay; the solver then pivots afresh as after a new analysis.
    if (!patternBuilt || !samePattern(massMatrix, massPattern) || !samePattern(jacobian, jacobianPattern) ||
        !luSolver.restart(static_cast<int>(iterationMatrix.rows()))) {
      buildIterationPattern();
    }

    currentTime = previousTime = startTime;
    workPerUnitStep[0] = 1e30;
    maxStepSize = std::min(std::abs(endTime - startTime), 1e20);
    direction = endTime > startTime ? 1.0 : -1.0;
  }

  // Weights of the error estimate for the step that starts now.
  void updateScale()
  {
    scale = absoluteTolerance + relativeTolerance * states.array().abs();
    if constexpr (sensitivityErrorControl) {
      if (sensitivityScale.rows() != sensitivities.rows() ||
          sensitivityScale.cols() != sensitivities.cols()) {
        sensitivityScale.resize(sensitivities.rows(), sensitivities.cols());
      }
      sensitivityScale =
          sensitivityAbsoluteTolerance + sensitivityRelativeTolerance * sensitivities.array().abs();
    }
  }

  // The Jacobian of the step that starts now, kept for every row and retry of the step.
  void evaluateJacobian()
  {
    dae->evalJacobianValues(currentTime, states, jacobian);
    if (!samePattern(jacobian, jacobianPattern)) {
      jacobianPattern = jacobian;
      buildIterationPattern();
    }
  }

  // Computes row `row` + 1 of the current step.
  void computeRow()
  {
    row += 1;
    const int k = row;
    const double H = stepSize;
    if (!factorizeRow(k)) {
      rowFailed = true;
      decompositionFailures += 1;
      if (decompositionFailures > maxDecompositionFailures) {
        throw RuntimeError("Decomposition of iteration matrix repeatedly failed");
      }
      failRow(H);
      return;
    }
    decompositionFailures = 0;

    if (!runSubSteps(k, true, true, [](int) {})) {
      failRow(H);
      return;
    }
    storeRow(k);
    if (k == 0) {
      return;
    }

    const double err = errorEstimate();
    error = err;
    if (std::isnan(err) || err >= 1e15) {
      rowFailed = true;
      failRow(H);
      return;
    }
    if (k >= 2 && !lastStep && !firstStep && err >= std::max(1.0, 4.0 * previousError)) {
      rowFailed = true;
      failRow(H);
      return;
    }
    previousError = err;
    const double q = stepControl.stepSizeFactor(k, err);
    optimalStepSizes[k] = std::min(maxStepSize, std::abs(H) / q);
    workPerUnitStep[k] = work[k] / optimalStepSizes[k];
  }

  // Assembles the iteration matrix of row k for the step size stepSize and factorizes it
  // numerically; false when the factorization failed.
  bool factorizeRow(int k)
  {
    const double c = 1.0 / (stepSize / sequence[k]);
    assembleIterationMatrix(c);
    ++numFactorizations;
    return luSolver.factorize(iterationMatrix);
  }

  // factorizeRow for a row that an accepted step has computed before: a failure counts as a
  // decomposition failure and is retried; more than maxDecompositionFailures in a row throw.
  void refactorizeRow(int k)
  {
    while (!factorizeRow(k)) {
      decompositionFailures += 1;
      if (decompositionFailures > maxDecompositionFailures) {
        throw RuntimeError("Decomposition of iteration matrix repeatedly failed");
      }
    }
    decompositionFailures = 0;
  }

  // The linearly implicit Euler sub-steps of row k from (currentTime, states) with step size
  // stepSize and the row's factorization. subStepStates (and subStepSensitivities) hold the
  // state of sub-step i when atSubStep(i) is called, i = 0 .. n_k - 1. With full, increment
  // (and sensitivityIncrement) end as the row's sum of increments; without it the right-hand
  // side of the last sub-step is not evaluated. With stabilityCheck, rows 0 and 1 are tested
  // after their second right-hand side; false when that test failed (rowFailed is set).
  template <typename AtSubStep> bool runSubSteps(int k, bool stabilityCheck, bool full, AtSubStep&& atSubStep)
  {
    const double t = currentTime;
    const int nk = sequence[k];
    const double h = stepSize / nk;
    subStepStates = states;
    increment.setZero();
    if constexpr (withSensitivities) {
      subStepSensitivities = sensitivities;
      sensitivityIncrement.setZero();
    }
    atSubStep(0);
    subStepTime = t + h;
    evaluateRhs();
    solveDeltas();
    for (int j = 1; j < nk; ++j) {
      subStepTime = t + h * (j + 1);
      increment += delta;
      subStepStates = states + increment;
      if constexpr (withSensitivities) {
        sensitivityIncrement += sensitivityDelta;
        subStepSensitivities = sensitivities + sensitivityIncrement;
      }
      atSubStep(j);
      if (!full && j == nk - 1) {
        return true;
      }
      evaluateRhs();
      if (stabilityCheck && j == 1 && k <= 1) {
        zoltCoreStabilityCheck();
        if (rowFailed) {
          return false;
        }
      }
      solveDeltas();
    }
    increment += delta;
    if constexpr (withSensitivities) {
      sensitivityIncrement += sensitivityDelta;
    }
    return true;
  }

  // Writes the row's increments into column k of the tables and extrapolates them.
  void storeRow(int k)
  {
    table.setEntry(k, increment);
    if constexpr (withSensitivities) {
      sensitivityTable.setEntry(k, sensitivityIncrement);
    }
    if (k == 0) {
      return;
    }
    table.extrapolate(k, sequence);
    if constexpr (withSensitivities) {
      sensitivityTable.extrapolate(k, sequence);
    }
  }

  // Moves (currentTime, states) over a step computed with rows 0 .. row: the extrapolated
  // increments are added.
  void advanceStep()
  {
    previousTime = currentTime;
    currentTime = currentTime + stepSize;
    states += table.entry(0);
    if constexpr (withSensitivities) {
      sensitivities.reshaped() += sensitivityTable.entry(0);
    }
  }

  // Stability test at the second sub-step of rows 0 and 1: delta holds the right-hand side,
  // increment the first increment.
  void zoltCoreStabilityCheck()
  {
    const double h = stepSize / sequence[row];
    const double del1 = std::sqrt((increment.array() / scale.array()).square().sum());
    stabilityWork.noalias() = massMatrix * increment;
    stabilityWork = delta - stabilityWork * (1.0 / h);
    luSolver.solveInPlace(stabilityWork);
    const double del2 =
        std::sqrt((stabilityWork.array() / scale.array()).square().sum()) / std::max(del1, 1.0);
    if (del2 > 2.0) {
      rowFailed = true;
    }
  }

  // Accepts the step just computed (row >= 1) and chooses the next target row and step size.
  void tryToAcceptStep()
  {
    const int k = row;
    const int kOld = targetRow;
    const double* W = workPerUnitStep;
    const double* A = work;
    const double* Hs = optimalStepSizes;
    accepted = true;
    advanceStep();
    acceptedStepSize = stepSize;
    numAcceptedSteps += 1;

    int r;
    if (k == 1) {
      r = rejected ? 1 : 2;
    } else if (k <= kOld) {
      r = k;
      if (W[k - 1] < orderDecreaseFactor * W[k]) {
        r = k - 1;
      }
      if (W[k] < orderIncreaseFactor * W[k - 1]) {
        r = std::min(k + 1, 10);
      }
    } else {
      r = k - 1;
      if (k > 2 && W[k - 2] < orderDecreaseFactor * W[k - 1]) {
        r = k - 2;
      }
      if (W[k] < orderIncreaseFactor * W[r]) {
        r = std::min(k, 10);
      }
    }

    const double H = stepSize;
    if (rejected) {
      r = std::min(r, k);
      stepSize = std::min(std::abs(H), Hs[r]) * direction;
      rejected = false;
    } else if (r <= k) {
      stepSize = std::abs(Hs[r]) * direction;
    } else if (k < kOld && W[k] < orderIncreaseFactor * W[k - 1]) {
      stepSize = std::abs(Hs[k] * A[r + 1] / A[k]) * direction;
    } else {
      stepSize = std::abs(Hs[k] * A[r] / A[k]) * direction;
    }
    targetRow = r;
  }

  // Rejects the current attempt (all rows succeeded, the error was too large).
  void normalStepReject()
  {
    const int m = std::min(row, targetRow);
    int r = std::clamp(m, 1, 10);
    if (m > 1 && workPerUnitStep[r - 1] < orderDecreaseFactor * workPerUnitStep[r]) {
      r = r - 1;
    }
    targetRow = r;
    stepSize = optimalStepSizes[r] * direction;
    rejected = true;
    lastStep = false;
    numRejectedSteps += 1;
  }

protected:
  int numSensitivities = 0;
  Vector stabilityWork;
  SparseMatrix jacobianPattern;
  // The mass matrix the iteration pattern was built with (its pattern is what counts).
  SparseMatrix massPattern;
  bool patternBuilt = false;
  // Positions of the entries of M and J in the value array of the iteration matrix.
  Eigen::VectorXi massPositions;
  Eigen::VectorXi jacobianPositions;

  void failRow(double H)
  {
    rejected = true;
    numRejectedSteps += 1;
    stepSize = 0.5 * H;
  }

  void evaluateRhs()
  {
    if constexpr (withSensitivities) {
      dae->evalRightHandSide(subStepTime, subStepStates, subStepSensitivities, delta,
                             sensitivityDelta);
    } else {
      dae->evalRightHandSide(subStepTime, subStepStates, delta);
    }
  }

  void solveDeltas()
  {
    luSolver.solveInPlace(delta);
    if constexpr (withSensitivities) {
      if (numSensitivities > 0) {
        luSolver.solveInPlace(sensitivityDelta);
      }
    }
  }

  double errorEstimate() const
  {
    const auto stateDiff = (table.entry(0) - table.entry(1)).array() / scale.array();
    double sum = stateDiff.square().sum();
    if constexpr (sensitivityErrorControl) {
      const Eigen::Index n = numStates;
      for (int p = 0; p < numSensitivities; ++p) {
        const auto diff = sensitivityTable.entry(0).segment(p * n, n) -
                          sensitivityTable.entry(1).segment(p * n, n);
        const double ep = (diff.array() / sensitivityScale.col(p).array()).square().sum();
        sum = std::max(sum, ep);
      }
    }
    return std::sqrt(sum / numStates);
  }

  static bool samePattern(SparseMatrix const& a, SparseMatrix const& b)
  {
    if (a.rows() != b.rows() || a.cols() != b.cols() || a.nonZeros() != b.nonZeros()) {
      return false;
    }
    for (Eigen::Index j = 0; j <= a.outerSize(); ++j) {
      if (a.outerIndexPtr()[j] != b.outerIndexPtr()[j]) {
        return false;
      }
    }
    for (Eigen::Index e = 0; e < a.nonZeros(); ++e) {
      if (a.innerIndexPtr()[e] != b.innerIndexPtr()[e]) {
        return false;
      }
    }
    return true;
  }

  // Position of every stored entry of source in the value array of target, whose pattern
  // contains that of source.
  static void mapPositions(SparseMatrix const& source, SparseMatrix const& target,
                           Eigen::VectorXi& positions)
  {
    positions.resize(source.nonZeros());
    for (Eigen::Index j = 0; j < source.outerSize(); ++j) {
      int t = target.outerIndexPtr()[j];
      const int tEnd = target.outerIndexPtr()[j + 1];
      for (int e = source.outerIndexPtr()[j]; e < source.outerIndexPtr()[j + 1]; ++e) {
        const int i = source.innerIndexPtr()[e];
        while (t < tEnd && target.innerIndexPtr()[t] != i) {
          ++t;
        }
        positions[e] = t;
      }
    }
  }

  // The pattern of M - J: fixed for the call unless the Jacobian's pattern changes.
  void buildIterationPattern()
  {
    massMatrix.makeCompressed();
    jacobian.makeCompressed();
    massPattern = massMatrix;
    patternBuilt = true;
    jacobianPattern = jacobian;
    iterationMatrix = massMatrix - jacobian;
    iterationMatrix.makeCompressed();
    mapPositions(massMatrix, iterationMatrix, massPositions);
    mapPositions(jacobian, iterationMatrix, jacobianPositions);
    luSolver.analyzePattern(iterationMatrix);
  }

  // iterationMatrix = c M - J on its fixed pattern.
  void assembleIterationMatrix(double c)
  {
    double* values = iterationMatrix.valuePtr();
    std::fill(values, values + iterationMatrix.nonZeros(), 0.0);
    const double* m = massMatrix.valuePtr();
    for (Eigen::Index e = 0; e < massMatrix.nonZeros(); ++e) {
      values[massPositions[e]] += c * m[e];
    }
    const double* jv = jacobian.valuePtr();
    for (Eigen::Index e = 0; e < jacobian.nonZeros(); ++e) {
      values[jacobianPositions[e]] -= jv[e];
    }
  }
};

}  // namespace Zolt
