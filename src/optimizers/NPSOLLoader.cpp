/*
 * Turns NPSOL's Fortran calling convention into C++ calls: the constructors resolve the library's
 * symbols into function pointers, and the operations forward through them. Plain scalars are taken
 * by value and passed as addresses of those copies, so what NPSOL writes there is dropped, while
 * inform, iter and objf are references and reach the caller. Reading an option file is an open, a
 * read and a close on one unit. The table at the end gives the option names with the kinds of
 * value they take.
 */
#include "optimizers/NPSOLLoader.hpp"

NPSOLLoader::NPSOLLoader() : utils::Loader("npsol", "npsol502") { loadFunctions(); }

NPSOLLoader::NPSOLLoader(const NPSOLLoader& other) : utils::Loader(other) { loadFunctions(); }

NPSOLLoader::~NPSOLLoader() = default;

void NPSOLLoader::loadFunctions()
{
  // Clearing all four first means that a binding that fails on a loader already in use leaves null
  // pointers from the failing name on, not addresses of an earlier binding.
  m_npsol = nullptr;
  m_openFile = nullptr;
  m_closeFile = nullptr;
  m_readFile = nullptr;
  // The trailing underscore is the usual Fortran decoration of an external name; the lookup goes
  // by this exact text.
  loadFcn(m_npsol, "npsol_");
  loadFcn(m_openFile, "np_openfile_");
  loadFcn(m_closeFile, "np_closefile_");
  loadFcn(m_readFile, "npfile_");
}

void NPSOLLoader::npsol(int n, int nclin, int ncnln, int ldA, int ldJ, int ldR, double* A, double* bl, double* bu,
                        NpsolConstraintRoutine confun, NpsolObjectiveRoutine objfun, int& inform, int& iter,
                        int* istate, double* c, double* cJac, double* clamda, double& objf, double* gObj, double* R,
                        double* x, int* iw, int leniw, double* w, int lenw)
{
  // The order must follow the Npsol pointer type exactly: a symbol found by name carries no
  // signature that could be checked.
  m_npsol(&n, &nclin, &ncnln, &ldA, &ldJ, &ldR, A, bl, bu, confun, objfun, &inform, &iter, istate, c, cJac, clamda,
          &objf, gObj, R, x, iw, &leniw, w, &lenw);
}

// The explicit length tells Fortran where the name ends, as it does not look for a terminating
// null. fileName is this call's own copy, so the pointer holds until NPSOL returns.
void NPSOLLoader::npsolOpenFile(int unit, std::string fileName) { m_openFile(&unit, fileName.data(), fileName.size()); }

void NPSOLLoader::npsolCloseFile(int unit) { m_closeFile(&unit); }

void NPSOLLoader::npsolReadOptionFile(int unit, std::string fileName)
{
  npsolOpenFile(unit, fileName);
  int status = 0;
  m_readFile(&unit, &status);
  npsolCloseFile(unit);
}

NPSOLOptions::NPSOLOptions()
{
  // The names are all lower-case. The inner braces hold a list, so an option could accept several
  // kinds of value; here each has one.
  m_optionTypes = {{"warm start", {EMPTY}},
                   {"cold start", {EMPTY}},
                   {"verify constraint gradients", {EMPTY}},
                   {"start objective check at variable", {NON_NEGATIVE_INTEGER}},
                   {"hessian", {NOT_A_NUMBER}},
                   {"iteration limit", {NON_NEGATIVE_INTEGER}},
                   {"central difference interval", {NEGATIVE_REAL}},
                   {"crash tolerance", {NEGATIVE_REAL}},
                   {"derivative level", {NEGATIVE_INTEGER}},
                   {"derivative linesearch", {NEGATIVE_INTEGER}},
                   {"difference interval", {NEGATIVE_REAL}},
                   {"feasibility tolerance", {NEGATIVE_REAL}},
                   {"linear feasibility tolerance", {NEGATIVE_REAL}},
                   {"nonlinear feasibility tolerance", {NEGATIVE_REAL}},
                   {"function precision", {NEGATIVE_REAL}},
                   {"infinite bound size", {NEGATIVE_REAL}},
                   {"infinite step size", {NEGATIVE_REAL}},
                   {"line search tolerance", {NEGATIVE_REAL}},
                   {"major iterations limit", {NON_NEGATIVE_INTEGER}},
                   {"minor iterations limit", {NON_NEGATIVE_INTEGER}},
                   {"print level", {NON_NEGATIVE_INTEGER}},
                   {"major print level", {NON_NEGATIVE_INTEGER}},
                   {"minor print level", {NON_NEGATIVE_INTEGER}},
                   {"optimality tolerance", {NEGATIVE_REAL}},
                   {"print file", {NEGATIVE_INTEGER}},
                   {"step limit", {NEGATIVE_REAL}},
                   {"superbasics limit", {NEGATIVE_INTEGER}},
                   {"summary file", {NEGATIVE_INTEGER}},
                   {"print frequency", {NEGATIVE_INTEGER}},
                   {"summary frequency", {NEGATIVE_INTEGER}},
                   {"verify level", {NEGATIVE_INTEGER}},
                   {"start objective check at col 1", {NEGATIVE_INTEGER}}};
}
