/* Van der Pol's oscillator as an FMI 2.0 model-exchange FMU, in the manner of exported FMUs: the
   values live in an array indexed by value reference, and the equations are evaluated when the
   derivatives, the output or directional derivatives are asked for.
     der(x1) = x2,   der(x2) = mu (1 - x1^2) x2 - x1,   y = x1,   x(0) = (2, 0), mu = 1
   Value references: time 0, x1 1, x2 2, der(x1) 3, der(x2) 4, mu 5, y 6. */
#include "ruvo_fmi2.h"

#include <string.h>

/* Default visibility keeps these entry points in the library's dynamic symbol table even when it
   is built with hidden visibility, so an importer can look them up by name. */
#define EXPORT __attribute__((visibility("default")))

#include "fmu_common_functions.h"

/* The order is the numbering of the value references, since each enumerator indexes v directly.
   NUMBER_OF_VALUES, here 7, both sizes the array and bounds the references callers pass. */
enum { TIME, X1, X2, DER_X1, DER_X2, MU, Y, NUMBER_OF_VALUES };

typedef struct {
  fmi2CallbackFunctions cb;
  double v[NUMBER_OF_VALUES];
  /* evaluate() returns early while this is set, so code that changes x1, x2 or mu has to clear it. */
  int valid; /* the derived values (derivatives, output) are those of the current knowns */
} Model;

/* Leaves cb untouched, which lets fmi2Reset reuse the instance; x2 and the time start at 0 through
   the memset. */
static void defaults(Model* m) {
  memset(m->v, 0, sizeof m->v);
  m->v[X1] = 2.0;
  m->v[MU] = 1.0;
  m->valid = 0;
}

/* At the start values x1 = 2, x2 = 0, mu = 1 this gives der(x1) = 0, der(x2) = 1 * (1 - 4) * 0 - 2
   = -2 and y = 2. */
static void evaluate(Model* m) {
  if (m->valid) return;
  double* v = m->v;
  v[DER_X1] = v[X2];
  v[DER_X2] = v[MU] * (1.0 - v[X1] * v[X1]) * v[X2] - v[X1];
  v[Y] = v[X1];
  m->valid = 1;
}

/* Partial derivative of unknown z with respect to known k. */
static double partial(const Model* m, fmi2ValueReference z, fmi2ValueReference k) {
  /* Reads only x1, x2 and mu, never a derived value, so callers need no evaluate() first. */
  const double* v = m->v;
  switch (z) {
    case DER_X1: return k == X2 ? 1.0 : 0.0;
    case DER_X2:
      /* At the start values the three partials of der(x2) are -1 for x1, -3 for x2 and 0 for mu. */
      if (k == X1) return -2.0 * v[MU] * v[X1] * v[X2] - 1.0;
      if (k == X2) return v[MU] * (1.0 - v[X1] * v[X1]);
      if (k == MU) return (1.0 - v[X1] * v[X1]) * v[X2];
      return 0.0;
    case Y: return k == X1 ? 1.0 : 0.0;
    default: return z == k ? 1.0 : 0.0;
  }
}

EXPORT fmi2Component fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String guid,
                                     fmi2String resources, const fmi2CallbackFunctions* functions,
                                     fmi2Boolean visible, fmi2Boolean loggingOn) {
  (void)instanceName; (void)guid; (void)resources; (void)visible; (void)loggingOn;
  if (functions == NULL || functions->allocateMemory == NULL || fmuType != fmi2ModelExchange) return NULL;
  Model* m = (Model*)functions->allocateMemory(1, sizeof(Model));
  if (m == NULL) return NULL;
  m->cb = *functions;
  defaults(m);
  return m;
}

EXPORT void fmi2FreeInstance(fmi2Component c) {
  Model* m = (Model*)c;
  if (m != NULL) m->cb.freeMemory(m);
}

EXPORT fmi2Status fmi2SetupExperiment(fmi2Component c, fmi2Boolean tolDefined, fmi2Real tol, fmi2Real start,
                                      fmi2Boolean stopDefined, fmi2Real stop) {
  (void)tolDefined; (void)tol; (void)stopDefined; (void)stop;
  Model* m = (Model*)c;
  m->v[TIME] = start;
  return fmi2OK;
}

EXPORT fmi2Status fmi2Reset(fmi2Component c) {
  defaults((Model*)c);
  return fmi2OK;
}

EXPORT fmi2Status fmi2SetTime(fmi2Component c, fmi2Real t) {
  Model* m = (Model*)c;
  m->v[TIME] = t;
  m->valid = 0;
  return fmi2OK;
}

EXPORT fmi2Status fmi2GetReal(fmi2Component c, const fmi2ValueReference vr[], size_t n, fmi2Real value[]) {
  Model* m = (Model*)c;
  evaluate(m);
  for (size_t i = 0; i < n; ++i) {
    /* References are unsigned, so the upper bound is the whole check. Values before a bad
       reference have already been written. */
    if (vr[i] >= NUMBER_OF_VALUES) return fmi2Error;
    value[i] = m->v[vr[i]];
  }
  return fmi2OK;
}

EXPORT fmi2Status fmi2SetReal(fmi2Component c, const fmi2ValueReference vr[], size_t n, const fmi2Real value[]) {
  Model* m = (Model*)c;
  for (size_t i = 0; i < n; ++i) {
    /* The time has its own setter, and a derived value written here would be overwritten by the
       next evaluate(). */
    if (vr[i] != X1 && vr[i] != X2 && vr[i] != MU) return fmi2Error;
    m->v[vr[i]] = value[i];
  }
  m->valid = 0;
  return fmi2OK;
}

EXPORT fmi2Status fmi2SetContinuousStates(fmi2Component c, const fmi2Real x[], size_t nx) {
  Model* m = (Model*)c;
  if (nx != 2) return fmi2Error;
  m->v[X1] = x[0];
  m->v[X2] = x[1];
  m->valid = 0;
  return fmi2OK;
}
EXPORT fmi2Status fmi2GetContinuousStates(fmi2Component c, fmi2Real x[], size_t nx) {
  Model* m = (Model*)c;
  if (nx != 2) return fmi2Error;
  x[0] = m->v[X1];
  x[1] = m->v[X2];
  return fmi2OK;
}

EXPORT fmi2Status fmi2GetDerivatives(fmi2Component c, fmi2Real d[], size_t nx) {
  Model* m = (Model*)c;
  if (nx != 2) return fmi2Error;
  evaluate(m);
  d[0] = m->v[DER_X1];
  d[1] = m->v[DER_X2];
  return fmi2OK;
}

/* Forms the product of the Jacobian and the seed dv row by row; a unit seed yields one column. At
   the start values, z = {4}, v = {1, 2} and dv = {1, 1} give -1 - 3 = -4. */
EXPORT fmi2Status fmi2GetDirectionalDerivative(fmi2Component c, const fmi2ValueReference z[], size_t nz,
                                               const fmi2ValueReference v[], size_t nv, const fmi2Real dv[],
                                               fmi2Real dz[]) {
  Model* m = (Model*)c;
  for (size_t i = 0; i < nz; ++i) {
    if (z[i] >= NUMBER_OF_VALUES) return fmi2Error;
    double sum = 0.0;
    for (size_t k = 0; k < nv; ++k) {
      if (v[k] >= NUMBER_OF_VALUES) return fmi2Error;
      sum += partial(m, z[i], v[k]) * dv[k];
    }
    dz[i] = sum;
  }
  return fmi2OK;
}
