// Stand-in for the FilterSQP library: its Fortran entry point filtersqp_ (every argument by address,
// the length of the character argument cstype appended by value), solving with the dense SQP kernel
// and the exact Hessian of the Lagrangian.
//
// Conventions of this library:
// - a and la: la[0] is the position in la of the column pointers; a[p] belongs to variable
//   la[p + 1]; the pointers (1-based positions in a) start the objective gradient and then each
//   constraint, the last one past the end. c, blo, bup, lam and cstype order the constraints as the
//   caller does ("L" linear, "N" nonlinear).
// - lam: the multipliers of the variables, then of the constraints, of the Lagrangian
//   f - lam'(x, c) (>= 0 at an active lower bound). The Hessian routine receives them in the
//   solver's own array, with phase 2, the space of ws and lws in l_hess and li_hess, and leaves the
//   Hessian in ws / lws for the Hessian-vector routine; this library reads it column by column.
// - rho bounds the infinity norm of every step; max_iter the number of iterations; mxwk must
//   hold the n x n Hessian.
// - A routine that sets errflag marks its point as undefined; the run steps back.
// - The progress goes to "filterSQP.summary" in the working directory (appended, never through a
//   symbolic link) when iprint > 0.
// - ifail: 0 optimal, 1 unbounded below fmin, 2 linear constraints infeasible, 3 nonlinear
//   constraints infeasible, 5 no further progress, 6 iteration limit, 7 the problem routines
//   failed, 8 invalid input or QP failure, 9 real and 10 integer workspace too small.
// - istat: [0] free variables at the end, [1] iterations, [2] function, [3] gradient and [4]
//   Hessian evaluations; rstat: [0] optimality, [1] infeasibility, [2] objective.
// - RUVO_FILTERSQP_STANDIN_IFAIL replaces ifail of every run; RUVO_FILTERSQP_STANDIN_DELAY
//   (seconds) makes every iteration wait that long.
#include <fcntl.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "sqpkernel/Sqp.hpp"
#include "sqpkernel/StandInSupport.hpp"

#define FILTERSQP_EXPORT extern "C" __attribute__((visibility("default")))

using FortranLength = std::size_t;
using ObjectiveRoutine = void (*)(double* x, int* n, double* f, double* user, int* iuser, int* errflag);
using ConstraintRoutine = void (*)(double* x, int* n, int* m, double* c, double* a, int* la, double* user,
                                   int* iuser, int* errflag);
using GradientRoutine = void (*)(int* n, int* m, int* mxa, double* x, double* a, int* la, int* maxa, double* user,
                                 int* iuser, int* errflag);
using HessianRoutine = void (*)(double* x, int* n, int* m, int* phase, double* lam, double* ws, int* lws,
                                double* user, int* iuser, int* l_hess, int* li_hess, int* errflag);
using HessianVectorRoutine = void (*)(int* n, double* d, double* ws, int* lws, double* v);

namespace
{
using sqpkernel::writeLine;

struct Routines
{
  ObjectiveRoutine objective;
  ConstraintRoutine constraints;
  GradientRoutine gradient;
  HessianRoutine hessian;
  HessianVectorRoutine hessianVector;
};

class FilterModel : public sqpkernel::Model
{
public:
  FilterModel(int n, int m, int maxa, int mxwk, int mxiwk, double* a, int* la, double* ws, int* lws, double* lam,
              double* user, int* iuser, Routines routines, std::FILE* summary)
      : m_n(n), m_m(m), m_maxa(maxa), m_mxwk(mxwk), m_mxiwk(mxiwk), m_a(a), m_la(la), m_ws(ws), m_lws(lws),
        m_lam(lam), m_user(user), m_iuser(iuser), m_routines(routines), m_summary(summary),
        m_delay(sqpkernel::environmentSeconds("RUVO_FILTERSQP_STANDIN_DELAY"))
  {
  }

  int functionCalls = 0, gradientCalls = 0, hessianCalls = 0;

  sqpkernel::Evaluation values(const double* xIn, double& f, double* c) override
  {
    ++functionCalls;
    std::vector<double> x(xIn, xIn + m_n);
    int n = m_n, m = m_m, errflag = 0;
    m_routines.objective(x.data(), &n, &f, m_user, m_iuser, &errflag);
    if (errflag != 0) {
      return sqpkernel::Evaluation::Failed;
    }
    m_routines.constraints(x.data(), &n, &m, c, m_a, m_la, m_user, m_iuser, &errflag);
    return errflag != 0 ? sqpkernel::Evaluation::Failed : sqpkernel::Evaluation::Ok;
  }

  sqpkernel::Evaluation gradients(const double* xIn, double* g, double* J) override
  {
    ++gradientCalls;
    std::vector<double> x(xIn, xIn + m_n);
    int n = m_n, m = m_m, mxa = m_maxa, maxa = m_maxa, errflag = 0;
    m_routines.gradient(&n, &m, &mxa, x.data(), m_a, m_la, &maxa, m_user, m_iuser, &errflag);
    if (errflag != 0) {
      return sqpkernel::Evaluation::Failed;
    }
    std::fill(g, g + m_n, 0.0);
    std::fill(J, J + static_cast<std::size_t>(m_m) * static_cast<std::size_t>(m_n), 0.0);
    const int pointers = m_la[0];
    for (int column = 0; column <= m_m; ++column) {
      for (int p = m_la[pointers + column] - 1; p < m_la[pointers + column + 1] - 1; ++p) {
        const int variable = m_la[p + 1] - 1;
        if (column == 0) {
          g[variable] += m_a[p];
        } else {
          J[static_cast<std::size_t>(column - 1) * static_cast<std::size_t>(m_n) + static_cast<std::size_t>(variable)] +=
              m_a[p];
        }
      }
    }
    return sqpkernel::Evaluation::Ok;
  }

  sqpkernel::Evaluation hessian(const double* xIn, const double* z, const double* lambda, double* h) override
  {
    ++hessianCalls;
    std::vector<double> x(xIn, xIn + m_n);
    std::copy(z, z + m_n, m_lam);
    std::copy(lambda, lambda + m_m, m_lam + m_n);
    int n = m_n, m = m_m, phase = 2, lHess = m_mxwk, liHess = m_mxiwk, errflag = 0;
    m_routines.hessian(x.data(), &n, &m, &phase, m_lam, m_ws, m_lws, m_user, m_iuser, &lHess, &liHess, &errflag);
    if (errflag != 0) {
      return sqpkernel::Evaluation::Failed;
    }
    std::vector<double> unit(static_cast<std::size_t>(m_n), 0.0), column(static_cast<std::size_t>(m_n), 0.0);
    for (int j = 0; j < m_n; ++j) {
      unit[static_cast<std::size_t>(j)] = 1.0;
      std::fill(column.begin(), column.end(), 0.0);
      m_routines.hessianVector(&n, unit.data(), m_ws, m_lws, column.data());
      unit[static_cast<std::size_t>(j)] = 0.0;
      for (int i = 0; i < m_n; ++i) {
        h[static_cast<std::size_t>(i) * static_cast<std::size_t>(m_n) + static_cast<std::size_t>(j)] =
            column[static_cast<std::size_t>(i)];
      }
    }
    return sqpkernel::Evaluation::Ok;
  }

  bool iteration(sqpkernel::IterationReport const& r) override
  {
    if (r.iteration == 0) {
      writeLine(m_summary, " iter      objective     infeas      optim       step   nf");
    }
    writeLine(m_summary, "%5d %14.7e %10.3e %10.3e %10.3e %4d", r.iteration, r.objective, r.infeasibility,
              r.optimality, r.step, r.evaluations);
    sqpkernel::pauseSeconds(m_delay);
    return true;
  }

private:
  int m_n, m_m, m_maxa, m_mxwk, m_mxiwk;
  double* m_a;
  int* m_la;
  double* m_ws;
  int* m_lws;
  double* m_lam;
  double* m_user;
  int* m_iuser;
  Routines m_routines;
  std::FILE* m_summary;
  double m_delay;
};

// The sparsity description must be complete and within its arrays.
bool validSparsity(int n, int m, int maxa, const int* la)
{
  if (la[0] != maxa + 1) {
    return false;
  }
  const int pointers = la[0];
  if (la[pointers] != 1 || la[pointers + m + 1] > maxa + 1) {
    return false;
  }
  for (int column = 0; column <= m; ++column) {
    if (la[pointers + column + 1] < la[pointers + column]) {
      return false;
    }
  }
  for (int p = 0; p < la[pointers + m + 1] - 1; ++p) {
    if (la[p + 1] < 1 || la[p + 1] > n) {
      return false;
    }
  }
  return true;
}

int ifailOf(sqpkernel::Result const& r)
{
  switch (r.status) {
  case sqpkernel::Status::Optimal:
    return 0;
  case sqpkernel::Status::Unbounded:
    return 1;
  case sqpkernel::Status::Infeasible:
    return r.linearInfeasibility ? 2 : 3;
  case sqpkernel::Status::CannotImprove:
    return 5;
  case sqpkernel::Status::IterationLimit:
    return 6;
  case sqpkernel::Status::EvaluationFailed:
  case sqpkernel::Status::Stopped:
    return 7;
  case sqpkernel::Status::QpFailure:
    return 8;
  }
  return 8;
}
} // namespace

FILTERSQP_EXPORT void filtersqp_(int* n, int* m, int* kmax, int* maxa, int* maxf, int* mlp, int* mxwk, int* mxiwk,
                                 int* iprint, int* nout, int* ifail, double* rho, double* x, double* c, double* f,
                                 double* fmin, double* blo, double* bup, double* s, double* a, int* la, double* ws,
                                 int* lws, double* lam, char* cstype, double* user, int* iuser, int* max_iter,
                                 int* istat, double* rstat, ObjectiveRoutine objfun, ConstraintRoutine confun,
                                 GradientRoutine gradient, HessianRoutine hessian, HessianVectorRoutine hessvec,
                                 FortranLength cstypeLength)
{
  (void)nout;
  std::FILE* summary = *iprint > 0 ? sqpkernel::openWithoutFollowing("filterSQP.summary",
                                                                     O_WRONLY | O_CREAT | O_APPEND, "a")
                                   : nullptr;
  writeLine(summary, " filterSQP stand-in: n = %d, m = %d, kmax = %d, maxf = %d, mlp = %d", *n, *m, *kmax, *maxf,
            *mlp);
  const auto leave = [&](int code) {
    int forced = 0;
    if (sqpkernel::environmentInteger("RUVO_FILTERSQP_STANDIN_IFAIL", forced)) {
      code = forced;
    }
    *ifail = code;
    writeLine(summary, " filterSQP ifail = %d", code);
    if (summary != nullptr) {
      std::fclose(summary);
    }
  };

  bool valid = *n >= 1 && *m >= 0 && *kmax >= 0 && *kmax <= *n && *maxa >= *n && *maxf >= 1 && *mlp >= 1 &&
               *rho > 0.0 && *max_iter >= 0 && cstypeLength >= static_cast<FortranLength>(*m) &&
               validSparsity(*n, *m, *maxa, la);
  std::vector<bool> linearRow;
  for (int i = 0; valid && i < *m; ++i) {
    const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(cstype[i])));
    valid = kind == 'L' || kind == 'N';
    linearRow.push_back(kind == 'L');
  }
  for (int k = 0; valid && k < *n + *m; ++k) {
    valid = !(blo[k] > bup[k]) && (k >= *n || s[k] > 0.0);
  }
  if (!valid) {
    leave(8);
    return;
  }
  if (*mxwk < *n * *n) {
    leave(9);
    return;
  }
  if (*mxiwk < 2) {
    leave(10);
    return;
  }

  sqpkernel::Problem problem;
  problem.n = *n;
  problem.m = *m;
  problem.xl.assign(blo, blo + *n);
  problem.xu.assign(bup, bup + *n);
  problem.cl.assign(blo + *n, blo + *n + *m);
  problem.cu.assign(bup + *n, bup + *n + *m);
  problem.linearRow = linearRow;
  sqpkernel::Settings settings;
  settings.maxIterations = *max_iter;
  settings.exactHessian = true;
  settings.stepLimit = *rho;
  settings.relativeStepLimit = false;
  settings.objectiveLowerLimit = *fmin;

  FilterModel model(*n, *m, *maxa, *mxwk, *mxiwk, a, la, ws, lws, lam, user, iuser,
                    {objfun, confun, gradient, hessian, hessvec}, summary);
  const sqpkernel::Result r = sqpkernel::solve(problem, model, std::vector<double>(x, x + *n), settings);
  if (r.x.size() == static_cast<std::size_t>(*n) && r.c.size() == static_cast<std::size_t>(*m)) {
    std::copy(r.x.begin(), r.x.end(), x);
    std::copy(r.c.begin(), r.c.end(), c);
    std::copy(r.z.begin(), r.z.end(), lam);
    std::copy(r.lambda.begin(), r.lambda.end(), lam + *n);
    *f = r.f;
    int free = 0;
    for (int j = 0; j < *n; ++j) {
      free += x[j] > blo[j] && x[j] < bup[j] ? 1 : 0;
    }
    istat[0] = free;
  }
  istat[1] = r.iterations;
  istat[2] = model.functionCalls;
  istat[3] = model.gradientCalls;
  istat[4] = model.hessianCalls;
  rstat[0] = r.optimality;
  rstat[1] = r.infeasibility;
  rstat[2] = r.f;
  leave(ifailOf(r));
}
