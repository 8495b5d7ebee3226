// Interposes the IDAS configuration functions for IdasRecorder: each records its arguments and
// forwards to the real function found after this executable.
#include "IdasRecorder.hpp"

#include <dlfcn.h>
#include <idas/idas.h>

#include <stdexcept>
#include <string>

namespace {

// Points at the living recorder, or is null, in which case calls are forwarded without being
// recorded. There is one slot and no stack: a second recorder takes it over, and destroying either
// one clears it, so recorders must not overlap.
itest::IdasRecorder* activeIdasRecorder = nullptr;

// The cast from the looked-up symbol is unchecked, so Function has to spell out the exact
// signature of the IDAS function called name.
template <typename Function>
Function real(const char* name)
{
  // RTLD_NEXT starts the search after the object that holds this code. A default lookup could find
  // the interposing function of the same name here, which would then call itself without end.
  void* symbol = dlsym(RTLD_NEXT, name);
  if (!symbol) {
    throw std::runtime_error(std::string("the real ") + name + " was not found");
  }
  return reinterpret_cast<Function>(symbol);
}

// Runs r on the active recorder; without one r is not called at all, so its side effects must
// concern recording alone.
template <typename Record>
void record(Record&& r)
{
  if (activeIdasRecorder) {
    r(*activeIdasRecorder);
  }
}

} // namespace

namespace itest {

IdasRecorder::IdasRecorder() { activeIdasRecorder = this; }
IdasRecorder::~IdasRecorder() { activeIdasRecorder = nullptr; }

} // namespace itest

extern "C" {

void* IDACreate(SUNContext context)
{
  static const auto f = real<void* (*)(SUNContext)>("IDACreate");
  void* memory = f(context);
  // Counted after forwarding, unlike the other functions here, because only the returned pointer
  // tells whether an instance was made.
  record([&](itest::IdasRecorder& r) { r.created += memory != nullptr ? 1 : 0; });
  return memory;
}

void IDAFree(void** memory)
{
  static const auto f = real<void (*)(void**)>("IDAFree");
  // Looked at before forwarding, since the real IDAFree clears the handle and the test for an
  // instance would then fail.
  record([&](itest::IdasRecorder& r) { r.freed += memory != nullptr && *memory != nullptr ? 1 : 0; });
  f(memory);
}

int IDASStolerances(void* memory, sunrealtype reltol, sunrealtype abstol)
{
  static const auto f = real<int (*)(void*, sunrealtype, sunrealtype)>("IDASStolerances");
  // Recorded before the real function runs, so a call that IDAS rejects is listed too.
  record([&](itest::IdasRecorder& r) {
    r.relativeTolerances.push_back(reltol);
    r.absoluteTolerances.push_back(abstol);
  });
  return f(memory, reltol, abstol);
}

int IDASetMaxNumSteps(void* memory, long int steps)
{
  static const auto f = real<int (*)(void*, long int)>("IDASetMaxNumSteps");
  record([&](itest::IdasRecorder& r) { r.maxNumSteps.push_back(steps); });
  return f(memory, steps);
}

int IDASetMaxNumStepsIC(void* memory, int steps)
{
  static const auto f = real<int (*)(void*, int)>("IDASetMaxNumStepsIC");
  record([&](itest::IdasRecorder& r) { r.maxNumStepsIC.push_back(steps); });
  return f(memory, steps);
}

int IDASensInit(void* memory, int count, int method, IDASensResFn resS, N_Vector* yS0, N_Vector* ypS0)
{
  static const auto f = real<int (*)(void*, int, int, IDASensResFn, N_Vector*, N_Vector*)>("IDASensInit");
  // Opens a new entry that the sensitivity setters below complete through back(). They therefore
  // have to follow their IDASensInit, and a second IDASensInit starts a separate entry.
  record([&](itest::IdasRecorder& r) {
    itest::IdasSensitivitySetup setup;
    setup.count = count;
    setup.method = method;
    r.sensitivities.push_back(setup);
  });
  return f(memory, count, method, resS, yS0, ypS0);
}

int IDASensSStolerances(void* memory, sunrealtype reltolS, sunrealtype* abstolS)
{
  static const auto f = real<int (*)(void*, sunrealtype, sunrealtype*)>("IDASensSStolerances");
  record([&](itest::IdasRecorder& r) {
    // Without a recorded IDASensInit there is no entry to complete, and back() on an empty vector
    // is undefined.
    if (!r.sensitivities.empty()) {
      auto& setup = r.sensitivities.back();
      setup.relativeTolerance = reltolS;
      // IDAS takes one absolute tolerance per sensitivity, so the array length is the count kept
      // from IDASensInit. The values are copied because the array belongs to the caller.
      setup.absoluteTolerances.assign(abstolS, abstolS + setup.count);
    }
  });
  return f(memory, reltolS, abstolS);
}

int IDASetSensMaxNonlinIters(void* memory, int iterations)
{
  static const auto f = real<int (*)(void*, int)>("IDASetSensMaxNonlinIters");
  record([&](itest::IdasRecorder& r) {
    if (!r.sensitivities.empty()) {
      r.sensitivities.back().maxNonlinearIterations = iterations;
    }
  });
  return f(memory, iterations);
}

int IDASetSensErrCon(void* memory, sunbooleantype errorControl)
{
  static const auto f = real<int (*)(void*, sunbooleantype)>("IDASetSensErrCon");
  record([&](itest::IdasRecorder& r) {
    if (!r.sensitivities.empty()) {
      // The field starts at -1, so a recorded 0 (off) differs from a setter that was not called.
      r.sensitivities.back().errorControl = errorControl;
    }
  });
  return f(memory, errorControl);
}

int IDASetLinearSolver(void* memory, SUNLinearSolver solver, SUNMatrix matrix)
{
  static const auto f = real<int (*)(void*, SUNLinearSolver, SUNMatrix)>("IDASetLinearSolver");
  record([&](itest::IdasRecorder& r) { r.linearSolverMatrices.push_back(static_cast<int>(SUNMatGetID(matrix))); });
  return f(memory, solver, matrix);
}

int IDARootInit(void* memory, int nrtfn, IDARootFn g)
{
  static const auto f = real<int (*)(void*, int, IDARootFn)>("IDARootInit");
  record([&](itest::IdasRecorder& r) { r.rootFunctions.push_back(nrtfn); });
  return f(memory, nrtfn, g);
}

int IDACalcIC(void* memory, int icopt, sunrealtype tout1)
{
  static const auto f = real<int (*)(void*, int, sunrealtype)>("IDACalcIC");
  // Both lists grow together, so equal indices belong to the same call.
  record([&](itest::IdasRecorder& r) {
    r.initialConditionOptions.push_back(icopt);
    r.initialConditionTimes.push_back(tout1);
  });
  return f(memory, icopt, tout1);
}

} // extern "C"
