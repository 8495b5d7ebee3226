// The objects of one run of IDAS through its C API (context, vectors, matrix, linear solver,
// memory), freed together, and the counters the benchmarks print.
#pragma once

#include <string>

#include <Eigen/Core>

#include <idas/idas.h>
#include <nvector/nvector_serial.h>

#include "BenchSupport.hpp"
#include "integrators/SundialsCompat.hpp"

namespace bench {

struct RawIdas {
  SUNContext context = nullptr;
  N_Vector y = nullptr;
  N_Vector yp = nullptr;
  N_Vector id = nullptr;
  SUNMatrix J = nullptr;
  SUNLinearSolver ls = nullptr;
  void* mem = nullptr;

  RawIdas() = default;
  RawIdas(RawIdas const&) = delete;
  RawIdas& operator=(RawIdas const&) = delete;
  ~RawIdas()
  {
    if (mem != nullptr) IDAFree(&mem);
    if (ls != nullptr) SUNLinSolFree(ls);
    if (J != nullptr) SUNMatDestroy(J);
    if (id != nullptr) N_VDestroy(id);
    if (yp != nullptr) N_VDestroy(yp);
    if (y != nullptr) N_VDestroy(y);
    if (context != nullptr) SUNContext_Free(&context);
  }

  // Creates the context and the vectors: y the model's initial states, y' zero, id marking the
  // differential states. An empty text on success, else what failed.
  std::string start(ModelStructure const& s)
  {
    if (createSundialsContext(&context) != 0) {
      return "SUNContext_Create failed";
    }
    y = N_VNew_Serial(s.n, context);
    yp = N_VNew_Serial(s.n, context);
    id = N_VNew_Serial(s.n, context);
    for (int i = 0; i < s.n; ++i) {
      NV_Ith_S(y, i) = s.initialStates[i];
      NV_Ith_S(yp, i) = 0.0;
      NV_Ith_S(id, i) = 0.0;
    }
    for (int d : s.differential) NV_Ith_S(id, d) = 1.0;
    return {};
  }

  // Steps, rejections, linear-solver setups, the model's call counts and the end states.
  template <class Result, class Model>
  void readCounts(Result& result, Model const& model, int n) const
  {
    long int steps = 0, failures = 0, nonlinearFailures = 0, setups = 0;
    IDAGetNumSteps(mem, &steps);
    IDAGetNumErrTestFails(mem, &failures);
    IDAGetNumNonlinSolvConvFails(mem, &nonlinearFailures);
    IDAGetNumLinSolvSetups(mem, &setups);
    result.steps = steps;
    result.rejected = failures + nonlinearFailures;
    result.factorizations = setups;
    result.residuals = model.residualCalls;
    result.jacobians = model.jacobianCalls;
    result.y = Eigen::Map<Eigen::VectorXd>(N_VGetArrayPointer(y), n);
  }
};

}  // namespace bench
