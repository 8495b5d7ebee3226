/* A stand-in for the Ipopt library's plain C interface, for the loader's and the wrapper's error
 * paths. Compiled several times: STUB_MAJOR/STUB_MINOR/STUB_RELEASE give the reported version,
 * STUB_NO_VERSION leaves out GetIpoptVersion, STUB_NO_CREATE leaves out CreateIpoptProblem.
 *
 * Behaviour read from the environment at each call:
 *   RUVO_STUB_IPOPT_CREATE_FAILS   set: CreateIpoptProblem returns NULL
 *   RUVO_STUB_IPOPT_REJECT         option keyword that the Add*Option calls refuse
 *   RUVO_STUB_IPOPT_STATUS         status IpoptSolve returns (default 0) after one objective
 *                                  evaluation at the starting point
 * CreateIpoptProblem refuses a negative Hessian entry count, as Ipopt does;
 * ruvo_stub_ipopt_creations() and ruvo_stub_ipopt_hessian_entries() tell how often it was called
 * and the Hessian entry count of its last call. */
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

typedef bool (*EvalF)(int, double*, bool, double*, void*);

struct IpoptProblemInfo {
  int n;
  EvalF evalF;
};

static bool accepted(const char* keyword)
{
  const char* reject = getenv("RUVO_STUB_IPOPT_REJECT");
  return reject == NULL || strcmp(reject, keyword) != 0;
}

static int creations = 0;
static int lastHessianEntries = -1;

int ruvo_stub_ipopt_creations(void) { return creations; }
int ruvo_stub_ipopt_hessian_entries(void) { return lastHessianEntries; }

#ifndef STUB_NO_CREATE
struct IpoptProblemInfo* CreateIpoptProblem(int n, double* xL, double* xU, int m, double* gL, double* gU, int nJac,
                                            int nHess, int indexStyle, EvalF evalF, void* evalG, void* evalGradF,
                                            void* evalJac, void* evalH)
{
  (void)xL, (void)xU, (void)m, (void)gL, (void)gU, (void)nJac, (void)indexStyle;
  (void)evalG, (void)evalGradF, (void)evalJac, (void)evalH;
  ++creations;
  lastHessianEntries = nHess;
  if (getenv("RUVO_STUB_IPOPT_CREATE_FAILS") != NULL || nHess < 0) {
    return NULL;
  }
  struct IpoptProblemInfo* p = malloc(sizeof *p);
  p->n = n;
  p->evalF = evalF;
  return p;
}
#endif

void FreeIpoptProblem(struct IpoptProblemInfo* p) { free(p); }

bool AddIpoptStrOption(struct IpoptProblemInfo* p, const char* keyword, const char* value)
{
  (void)p, (void)value;
  return accepted(keyword);
}

bool AddIpoptNumOption(struct IpoptProblemInfo* p, const char* keyword, double value)
{
  (void)p, (void)value;
  return accepted(keyword);
}

bool AddIpoptIntOption(struct IpoptProblemInfo* p, const char* keyword, int value)
{
  (void)p, (void)value;
  return accepted(keyword);
}

int IpoptSolve(struct IpoptProblemInfo* p, double* x, double* g, double* obj, double* multG, double* multXL,
               double* multXU, void* userData)
{
  (void)g, (void)multG, (void)multXL, (void)multXU;
  p->evalF(p->n, x, true, obj, userData);
  const char* status = getenv("RUVO_STUB_IPOPT_STATUS");
  return status != NULL ? atoi(status) : 0;
}

#ifndef STUB_NO_VERSION
void GetIpoptVersion(int* major, int* minor, int* release)
{
  *major = STUB_MAJOR;
  *minor = STUB_MINOR;
  *release = STUB_RELEASE;
}
#endif
