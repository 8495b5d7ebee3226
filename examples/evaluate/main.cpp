// Evaluates a compiled model at its start values: residuals and the sparse Jacobian
// dF/d(x, p), recovered from compressed directional derivatives.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "model/KelmGenericEso.hpp"

// Loads one model library, named by the first argument or defaulting to the batch reactor, and
// prints its start values, residuals and Jacobian entries. The sizes are read first because the
// later calls fill buffers allocated from them. A nonzero evaluation status or an exception ends
// the program with exit code 1.
int main(int argc, char** argv)
{
  const std::string model = argc > 1 ? argv[1] : std::string(RUVO_MODELS_DIR) + "/libbatch_reactor.so";
  try {
    KelmGenericEso eso(model);
    const int nVars = eso.getNumVariables();
    const int nEqs = eso.getNumEquations();
    const int nnz = eso.getNumNonZeroes();
    std::vector<std::string> names;
    eso.getVariableNames(names);

    std::vector<double> values(nVars);
    eso.getAllVariableValues(nVars, values.data());
    std::printf("model %s: %d equations, %d states, %d parameters, %d Jacobian entries\n",
                eso.getModel().c_str(), nEqs, eso.getNumStates(), eso.getNumParameters(), nnz);
    for (int i = 0; i < nVars; ++i) {
      std::printf("  %-8s = %.6g\n", names[i].c_str(), values[i]);
    }

    // With zero derivatives a balance written as derivative minus right-hand side prints its
    // negated right-hand side. The batch reactor at 350 K and cA = 1 gives F[0] = 4000 *
    // exp(-2500/350), about 3.162, and its algebraic equations give about zero.
    std::vector<double> derivatives(eso.getNumDifferentialVariables(), 0.0);
    eso.setDerivativeValues(static_cast<int>(derivatives.size()), derivatives.data());
    std::vector<double> residuals(nEqs);
    if (eso.getAllResiduals(nEqs, residuals.data()) != 0) {
      std::fprintf(stderr, "residual evaluation failed\n");
      return 1;
    }
    std::printf("residuals at zero derivatives:\n");
    for (int i = 0; i < nEqs; ++i) {
      std::printf("  F[%d] = % .6e\n", i, residuals[i]);
    }

    // Entry k is spread over three parallel arrays: equation rows[k], variable cols[k] and value
    // jac[k]. The column also indexes names, so it follows the same numbering as the variable list
    // above.
    std::vector<int> rows(nnz), cols(nnz);
    std::vector<double> jac(nnz);
    eso.getJacobianStruct(nnz, rows.data(), cols.data());
    if (eso.getJacobianValues(nnz, jac.data()) != 0) {
      std::fprintf(stderr, "Jacobian evaluation failed\n");
      return 1;
    }
    std::printf("Jacobian dF/d(states, parameters):\n");
    for (int k = 0; k < nnz; ++k) {
      std::printf("  (%d, %-8s) % .6e\n", rows[k], names[cols[k]].c_str(), jac[k]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
