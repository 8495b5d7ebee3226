#pragma once

#include <string>

#include "foundation/Loader.hpp"
#include "optimizers/FortranInterface.hpp"
#include "optimizers/OptimizerOptions.hpp"

// NPSOL's user routines: the nonlinear constraints with their dense Jacobian, and the objective.
using NpsolConstraintRoutine = void (*)(int* mode, int* ncnln, int* n, int* ldJ, int* needc, double* x, double* c,
                                        double* cJac, int* nstate);
using NpsolObjectiveRoutine = void (*)(int* mode, int* n, double* x, double* objf, double* objgrd, int* nstate);

// The NPSOL library ("npsol502", or the solver library path "npsol" of the run), opened at run time,
// with its four entry points as plain operations that pass their arguments as NPSOL expects them:
// by address, a character argument followed by its length at the end of the list.
class NPSOLLoader : public utils::Loader
{
public:
  // Opens the library and binds the four entry points; utils::DllLoaderException when either fails.
  NPSOLLoader();
  // Opens the same library again with its own handle and binds its own entry points.
  NPSOLLoader(const NPSOLLoader& other);
  ~NPSOLLoader() override;

  // Clears the four entry points, then binds them in order; the first failure throws.
  void loadFunctions();

  // One solve. The exit status (inform), the iteration count and the final objective reach the
  // caller through the three references; the other results through the arrays.
  void npsol(int n, int nclin, int ncnln, int ldA, int ldJ, int ldR, double* A, double* bl, double* bu,
             NpsolConstraintRoutine confun, NpsolObjectiveRoutine objfun, int& inform, int& iter, int* istate,
             double* c, double* cJac, double* clamda, double& objf, double* gObj, double* R, double* x, int* iw,
             int leniw, double* w, int lenw);
  void npsolOpenFile(int unit, std::string fileName);
  void npsolCloseFile(int unit);
  // Opens the unit on the file, lets NPSOL read its options from it and closes the unit again;
  // NPSOL's status of the reading is not examined.
  void npsolReadOptionFile(int unit, std::string fileName);

private:
  using Npsol = void (*)(int*, int*, int*, int*, int*, int*, double*, double*, double*, NpsolConstraintRoutine,
                         NpsolObjectiveRoutine, int*, int*, int*, double*, double*, double*, double*, double*, double*,
                         double*, int*, int*, double*, int*);
  using OpenFile = void (*)(int*, const char*, FortranCharLength);
  using CloseFile = void (*)(int*);
  using ReadFile = void (*)(int*, int*);

  Npsol m_npsol = nullptr;
  OpenFile m_openFile = nullptr;
  CloseFile m_closeFile = nullptr;
  ReadFile m_readFile = nullptr;
};

// The NPSOL option names and the kinds of value each accepts.
class NPSOLOptions : public OptimizerOptions
{
public:
  NPSOLOptions();
};
