#pragma once

// Records the settings with which the library configures SUNDIALS IDAS while a recorder lives.
// The test executable interposes the IDAS functions below (IdasRecorder.cpp) and forwards every
// call to the real one, so integrations run unchanged.

#include <vector>

namespace itest {

struct IdasSensitivitySetup
{
  int count = 0;
  int method = 0;
  double relativeTolerance = 0.0;
  std::vector<double> absoluteTolerances;
  int maxNonlinearIterations = 0;
  int errorControl = -1;
};

class IdasRecorder
{
public:
  IdasRecorder();
  ~IdasRecorder();
  IdasRecorder(IdasRecorder const&) = delete;
  IdasRecorder& operator=(IdasRecorder const&) = delete;

  int created = 0; // IDACreate calls that gave an instance
  int freed = 0;   // IDAFree calls that released one
  std::vector<double> relativeTolerances;
  std::vector<double> absoluteTolerances;
  std::vector<long> maxNumSteps;
  std::vector<int> maxNumStepsIC;
  std::vector<IdasSensitivitySetup> sensitivities; // one per IDASensInit
  std::vector<int> rootFunctions;                   // nrtfn of every IDARootInit
  std::vector<int> initialConditionOptions;         // icopt of every IDACalcIC
  std::vector<double> initialConditionTimes;        // tout1 of every IDACalcIC
  std::vector<int> linearSolverMatrices;            // SUNMatGetID of the matrix of every IDASetLinearSolver
};

} // namespace itest
