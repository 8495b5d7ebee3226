/*
 * Binds the functions of a model library by symbol name and forwards each call to them. Both
 * constructors fill the function pointers through bindFunctions, once the base has been
 * constructed. The forwarding methods then hand their arguments on unchanged through callModel,
 * together with a short text for the call. When a library function throws, callModel's handler
 * enters rethrowModelFailure, which puts that text and the model time into the exception that
 * leaves.
 */
#include "model/KelmLoader.hpp"

#include "model/EsoUtilities.hpp"
#include "model/GenericEso.hpp"

#include <exception>
#include <new>
#include <string>
#include <utility>

// A model library may throw anything. What it throws leaves as an ESOException that names the
// library, the call and the model time, with the text of a std::exception kept; a failed
// allocation stays what it is.
void KelmLoader::rethrowModelFailure(const char* call) const
{
  try {
    // Raises the exception in flight again so that the handlers below can sort it by type. This
    // works only while a handler is active: without one, a bare throw ends the process.
    throw;
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so this handler has to stand before the next
    // one, which would otherwise turn it into an ESOException.
    throw;
  } catch (const std::exception& e) {
    throw modelCallFailure(m_name, call, m_modelTime, e.what());
  } catch (...) {
    // The text may be empty, and then the sentence about the time is left out: the message ends
    // after "computing its residuals.", for example.
    const std::string at = modelTimeText(m_modelTime);
    throw ESOException("The model '" + m_name + "' threw something that is not a std::exception while computing its " +
                       call + "." + (at.empty() ? "" : " It was" + at + "."));
  }
}

KelmLoader::KelmLoader(const std::string& modelName) : utils::Loader(modelName)
{
  bindFunctions();
}

// Only the base is copied. The function pointers and m_modelTime start from their null
// initialisers, so the pointers are bound again here.
KelmLoader::KelmLoader(const KelmLoader& other) : utils::Loader(other)
{
  bindFunctions();
}

// Keeps the address, not the value, so a message formed later can show the time that holds then,
// without a new call per step.
void KelmLoader::nameModelTimeIn(const double* time) { m_modelTime = time; }

void KelmLoader::bindFunctions()
{
  loadFcn(get_num_eqns, "get_num_eqns");
  loadFcn(get_num_vars, "get_num_vars");
  loadFcn(get_num_pars, "get_num_pars");
  loadFcn(get_num_cond, "get_num_cond");
  loadFcn(get_var_names, "get_var_names");
  loadFcn(get_par_names, "get_par_names");
  // The string has to be the library's symbol name; the member is called init_fcn, but the symbol
  // is "init".
  loadFcn(init_fcn, "init");
  loadFcn(res, "res");
  loadFcn(res_cond, "res_cond");
  loadFcn(eval_cond, "eval_cond");
  loadFcn(res_block, "res_block");
  loadFcn(t1_res_block, "t1_res_block");
  loadFcn(a1_res, "a1_res");
  loadFcn(t1_res, "t1_res");
  loadFcn(t2_a1_res, "t2_a1_res");
  loadFcn(jsp_res, "jsp_res");
}

int KelmLoader::Get_num_eqns()
{
  // Starting at 0 gives a defined result even if the library function leaves its argument
  // untouched.
  int n = 0;
  callModel("number of equations", get_num_eqns, n);
  return n;
}

int KelmLoader::Get_num_vars()
{
  int n = 0;
  callModel("number of states", get_num_vars, n);
  return n;
}

int KelmLoader::Get_num_pars()
{
  int n = 0;
  callModel("number of parameters", get_num_pars, n);
  return n;
}

int KelmLoader::Get_num_cond()
{
  int n = 0;
  callModel("number of switching conditions", get_num_cond, n);
  return n;
}

void KelmLoader::GetVarNames(std::vector<std::string>* names)
{
  // A std::vector of strings crosses the library boundary here, so the library must be built with
  // a compatible standard library and settings.
  callModel("state names", get_var_names, names);
}

void KelmLoader::GetParNames(std::vector<std::string>* names)
{
  callModel("parameter names", get_par_names, names);
}

void KelmLoader::Init(double* x, double* p, int& n_x, int& n_p, int& n_c)
{
  // The sizes go by non-const reference: the library works on the caller's own variables, not on
  // copies.
  callModel("start values", init_fcn, x, p, n_x, n_p, n_c);
}

void KelmLoader::Res(double* res_, double* der_x, double* x, double* p, int* work, int* locks,
                     int* conditions, int& n_x, int& n_p, int& n_c)
{
  // The member res is the function to call and the parameter res_ the array; the underscore keeps
  // the parameter from hiding the member.
  callModel("residuals", res, res_, der_x, x, p, work, locks, conditions, n_x, n_p, n_c);
}

void KelmLoader::Res_cond(double* values, double* der_x, double* x, double* p, int& n_x,
                          int& n_p, int& n_c)
{
  callModel("switching functions", res_cond, values, der_x, x, p, n_x, n_p, n_c);
}

void KelmLoader::Eval_cond(int* conditions, double* der_x, double* x, double* p, int& n_x,
                           int& n_p, int& n_c)
{
  callModel("switching conditions", eval_cond, conditions, der_x, x, p, n_x, n_p, n_c);
}

void KelmLoader::Res_block(double* res_, double* der_x, double* x, double* p, int* work,
                           int* locks, int* conditions, int& n_x, int& n_p, int& n_c, int& n_blk,
                           int* equations)
{
  callModel("residuals of a block", res_block, res_, der_x, x, p, work, locks, conditions, n_x, n_p, n_c,
            n_blk, equations);
}

void KelmLoader::T1_res_block(double* res_, double* t1_res_, double* der_x, double* t1_der_x,
                              double* x, double* t1_x, double* p, double* t1_p, int* work,
                              int* locks, int* conditions, int& n_x, int& n_p, int& n_c,
                              int& n_blk, int* equations)
{
  // Each array is followed directly by its t1_ partner. All eight are plain double pointers, so
  // the compiler would accept two of them swapped.
  callModel("Jacobian of a block", t1_res_block, res_, t1_res_, der_x, t1_der_x, x, t1_x, p, t1_p, work,
            locks, conditions, n_x, n_p, n_c, n_blk, equations);
}

void KelmLoader::A1_res(int mode, double* res_, double* a1_res_, double* der_x, double* a1_der_x,
                        double* x, double* a1_x, double* p, double* a1_p, int* work, int* locks,
                        int* conditions, int& n_x, int& n_p, int& n_c)
{
  callModel("adjoint residuals", a1_res, mode, res_, a1_res_, der_x, a1_der_x, x, a1_x, p, a1_p, work, locks,
            conditions, n_x, n_p, n_c);
}

void KelmLoader::T1_res(double* res_, double* t1_res_, double* der_x, double* t1_der_x, double* x,
                        double* t1_x, double* p, double* t1_p, int* work, int* locks,
                        int* conditions, int& n_x, int& n_p, int& n_c)
{
  callModel("Jacobian", t1_res, res_, t1_res_, der_x, t1_der_x, x, t1_x, p, t1_p, work, locks, conditions,
            n_x, n_p, n_c);
}

void KelmLoader::T2_a1_res(int mode, double* res_, double* t2_res, double* a1_res_,
                           double* t2_a1_res_, double* der_x, double* t2_der_x, double* a1_der_x,
                           double* t2_a1_der_x, double* x, double* t2_x, double* a1_x,
                           double* t2_a1_x, double* p, double* t2_p, double* a1_p,
                           double* t2_a1_p, int* work, int* locks, int* conditions, int& n_x,
                           int& n_p, int& n_c)
{
  // Four groups (res, der_x, x, p) each pass the plain array, then t2_, a1_ and t2_a1_. These
  // sixteen pointers share one type, so only this order keeps them apart.
  callModel("second-order adjoint residuals", t2_a1_res, mode, res_, t2_res, a1_res_, t2_a1_res_, der_x,
            t2_der_x, a1_der_x, t2_a1_der_x, x, t2_x, a1_x, t2_a1_x, p, t2_p, a1_p, t2_a1_p, work, locks, conditions,
            n_x, n_p, n_c);
}

void KelmLoader::Jsp_res(jsp* res_, jsp* der_x, jsp* x, jsp* p, int* work, int* locks,
                         int* conditions, int& n_x, int& n_p, int& n_c)
{
  // Takes jsp arrays where Res takes double arrays. SparseJacobian's constructor reads such an
  // array of residuals, taking the columns of each row from its deps.
  callModel("sparsity pattern", jsp_res, res_, der_x, x, p, work, locks, conditions, n_x, n_p, n_c);
}
