// Stand-in for the NPSOL library: its four Fortran entry points (every argument by address, the
// length of a character argument appended by value), solving with the dense SQP kernel.
//
// Conventions of this library:
// - np_openfile_ opens a unit for reading and appending (created when missing, never through a
//   symbolic link); unit 6 is standard output. npfile_ reads "Begin" ... "End" option lines from
//   an open unit; the options hold for every later npsol_ call. Its inform is 0 when every line
//   was understood, else the number of lines that were not (-1: the unit is not open).
// - Output goes to the print unit (option "print file", default 9) and the summary unit
//   ("summary file", default 10); 0 means none.
// - Bounds and multipliers: the variables, then the linear rows A x, then the nonlinear rows.
//   clamda holds the multipliers of the Lagrangian f - clamda'(x, A x, c) (>= 0 at an active lower
//   bound); istate is 0 between the bounds, 1 at the lower, 2 at the upper one, 3 for equal bounds.
//   R receives the upper Cholesky factor of the final quadratic model.
// - The constraint routine is called before the objective routine at every point, mode 2, every
//   constraint needed; mode -1 means undefined there, mode < -1 stops the run with that inform.
//   nstate is 1 on the first call, 0 later and 2 on the closing call at the final point.
// - inform: 0 optimal, 1 optimal to a lesser accuracy, 2 linear rows or bounds infeasible,
//   3 nonlinear rows infeasible, 4 iteration limit, 6 no further improvement, 7 wrong
//   derivatives ("verify level" > 0), 8 functions undefined, 9 invalid input.
// - RUVO_NPSOL_STANDIN_INFORM replaces the inform of every run; RUVO_NPSOL_STANDIN_DELAY
//   (seconds) makes every major iteration wait that long.
#include <fcntl.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "sqpkernel/Sqp.hpp"
#include "sqpkernel/StandInSupport.hpp"

#define NPSOL_EXPORT extern "C" __attribute__((visibility("default")))

using FortranLength = std::size_t;
using ConstraintRoutine = void (*)(int* mode, int* ncnln, int* n, int* ldJ, int* needc, double* x, double* c,
                                   double* cJac, int* nstate);
using ObjectiveRoutine = void (*)(int* mode, int* n, double* x, double* objf, double* objgrd, int* nstate);

namespace
{
using sqpkernel::writeLine;

struct Options
{
  int iterationLimit = -1; // -1: max(50, 3 (n + nclin) + 10 ncnln)
  double optimalityTolerance = 1e-8;
  double feasibilityTolerance = 1e-8;
  double infiniteBound = 1e20;
  double stepLimit = 2.0;
  int verifyLevel = 0;
  int printUnit = 9;
  int summaryUnit = 10;
  std::vector<std::string> lines; // as read, for the print file
};

Options& options()
{
  static Options o;
  return o;
}

sqpkernel::Units& units() { return sqpkernel::libraryUnits(); }

std::FILE* streamOf(int unit) { return units().stream(unit); }

// Option keywords: 'i' integer, 'r' real, 'a' accepted without effect here (with or without value).
struct Keyword
{
  const char* phrase;
  char kind;
  int Options::*integer;
  double Options::*real;
};

const std::vector<Keyword>& keywords()
{
  static const std::vector<Keyword> table = {
      {"major iterations limit", 'i', &Options::iterationLimit, nullptr},
      {"iteration limit", 'i', &Options::iterationLimit, nullptr},
      {"iterations limit", 'i', &Options::iterationLimit, nullptr},
      {"verify level", 'i', &Options::verifyLevel, nullptr},
      {"print file", 'i', &Options::printUnit, nullptr},
      {"summary file", 'i', &Options::summaryUnit, nullptr},
      {"optimality tolerance", 'r', nullptr, &Options::optimalityTolerance},
      {"feasibility tolerance", 'r', nullptr, &Options::feasibilityTolerance},
      {"nonlinear feasibility tolerance", 'r', nullptr, &Options::feasibilityTolerance},
      {"infinite bound size", 'r', nullptr, &Options::infiniteBound},
      {"step limit", 'r', nullptr, &Options::stepLimit},
      {"warm start", 'a', nullptr, nullptr},
      {"cold start", 'a', nullptr, nullptr},
      {"verify constraint gradients", 'a', nullptr, nullptr},
      {"hessian", 'a', nullptr, nullptr},
      {"derivative level", 'a', nullptr, nullptr},
      {"function precision", 'a', nullptr, nullptr},
      {"linear feasibility tolerance", 'a', nullptr, nullptr},
      {"crash tolerance", 'a', nullptr, nullptr},
      {"line search tolerance", 'a', nullptr, nullptr},
      {"minor iterations limit", 'a', nullptr, nullptr},
      {"print level", 'a', nullptr, nullptr},
      {"major print level", 'a', nullptr, nullptr},
      {"minor print level", 'a', nullptr, nullptr},
      {"infinite step size", 'a', nullptr, nullptr},
      {"difference interval", 'a', nullptr, nullptr},
      {"central difference interval", 'a', nullptr, nullptr},
  };
  return table;
}

bool applyOption(std::string const& line)
{
  const std::vector<std::string> words = sqpkernel::lowerCaseWords(line);
  std::vector<std::string> list;
  for (auto const& k : keywords()) {
    list.emplace_back(k.phrase);
  }
  std::size_t used = 0;
  const int k = sqpkernel::matchPhrase(words, list, used);
  if (k < 0) {
    return false;
  }
  Keyword const& keyword = keywords()[static_cast<std::size_t>(k)];
  if (keyword.kind == 'a') {
    return true;
  }
  if (words.size() != used + 1) {
    return false;
  }
  if (keyword.kind == 'i') {
    return sqpkernel::parseInteger(words[used], options().*keyword.integer);
  }
  return sqpkernel::parseReal(words[used], options().*keyword.real);
}

const char* exitText(int inform)
{
  switch (inform) {
  case 0:
    return "Optimal solution found.";
  case 1:
    return "Optimal solution found, but the requested accuracy could not be achieved.";
  case 2:
    return "Linear constraints and bounds could not be satisfied.";
  case 3:
    return "Nonlinear constraints could not be satisfied.";
  case 4:
    return "Too many major iterations.";
  case 6:
    return "Current point cannot be improved upon.";
  case 7:
    return "Large errors found in the derivatives.";
  case 8:
    return "The problem functions are undefined.";
  case 9:
    return "Input parameter invalid.";
  default:
    return "The run was stopped by a problem routine.";
  }
}

class NpsolModel : public sqpkernel::Model
{
public:
  NpsolModel(int n, int nclin, int ncnln, int ldA, int ldJ, const double* A, double* c, double* cJac, double* gObj,
             ConstraintRoutine confun, ObjectiveRoutine objfun, int printUnit, int summaryUnit)
      : m_n(n), m_nclin(nclin), m_ncnln(ncnln), m_ldA(ldA), m_ldJ(ldJ), m_A(A), m_c(c), m_cJac(cJac), m_gObj(gObj),
        m_confun(confun), m_objfun(objfun), m_printUnit(printUnit), m_summaryUnit(summaryUnit),
        m_needc(static_cast<std::size_t>(std::max(ncnln, 1)), 1),
        m_delay(sqpkernel::environmentSeconds("RUVO_NPSOL_STANDIN_DELAY"))
  {
  }

  int stopMode() const { return m_stopMode; }

  sqpkernel::Evaluation values(const double* x, double& f, double* c) override
  {
    const sqpkernel::Evaluation e = call(x, m_nstate);
    m_nstate = 0;
    if (e != sqpkernel::Evaluation::Ok) {
      return e;
    }
    f = m_objf;
    for (int i = 0; i < m_nclin; ++i) {
      double v = 0.0;
      for (int j = 0; j < m_n; ++j) {
        v += m_A[static_cast<std::size_t>(j) * static_cast<std::size_t>(m_ldA) + static_cast<std::size_t>(i)] * x[j];
      }
      c[i] = v;
    }
    for (int i = 0; i < m_ncnln; ++i) {
      c[m_nclin + i] = m_c[i];
    }
    return sqpkernel::Evaluation::Ok;
  }

  sqpkernel::Evaluation gradients(const double*, double* g, double* J) override
  {
    std::copy(m_gObj, m_gObj + m_n, g);
    const int m = m_nclin + m_ncnln;
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < m_n; ++j) {
        const std::size_t column = static_cast<std::size_t>(j);
        J[static_cast<std::size_t>(i) * static_cast<std::size_t>(m_n) + column] =
            i < m_nclin ? m_A[column * static_cast<std::size_t>(m_ldA) + static_cast<std::size_t>(i)]
                        : m_cJac[column * static_cast<std::size_t>(m_ldJ) + static_cast<std::size_t>(i - m_nclin)];
      }
    }
    return sqpkernel::Evaluation::Ok;
  }

  bool iteration(sqpkernel::IterationReport const& r) override
  {
    // The caller may close and reopen the units between two calls: look them up every time.
    std::FILE* print = streamOf(m_printUnit);
    std::FILE* summary = streamOf(m_summaryUnit);
    if (r.iteration == 0) {
      writeLine(print, " Maj  Mnr    Step Merit Function Nonlinear Viol  Norm Gz   nEval");
      writeLine(summary, " Maj    Step     Objective    Viol   Optimal  nEval");
    }
    writeLine(print, "%4d %4d %7.1e %14.7e %14.2e %9.1e %7d", r.iteration, 1, r.step, r.objective,
              r.infeasibility, r.optimality, r.evaluations);
    writeLine(summary, "%4d %7.1e %14.7e %7.1e %9.1e %6d", r.iteration, r.step, r.objective, r.infeasibility,
              r.optimality, r.evaluations);
    sqpkernel::pauseSeconds(m_delay);
    return true;
  }

  // The closing call at the final point: values there, nstate 2.
  void close(const double* x) { call(x, 2); }

private:
  sqpkernel::Evaluation call(const double* xIn, int nstate)
  {
    std::vector<double> x(xIn, xIn + m_n);
    int mode = 2;
    int n = m_n;
    int state = nstate;
    if (m_ncnln > 0) {
      int ncnln = m_ncnln, ldJ = m_ldJ;
      m_confun(&mode, &ncnln, &n, &ldJ, m_needc.data(), x.data(), m_c, m_cJac, &state);
      if (mode < 0) {
        return outcome(mode);
      }
    }
    mode = 2;
    m_objfun(&mode, &n, x.data(), &m_objf, m_gObj, &state);
    return mode < 0 ? outcome(mode) : sqpkernel::Evaluation::Ok;
  }

  sqpkernel::Evaluation outcome(int mode)
  {
    if (mode == -1) {
      return sqpkernel::Evaluation::Failed;
    }
    m_stopMode = mode;
    return sqpkernel::Evaluation::Stop;
  }

  int m_n, m_nclin, m_ncnln, m_ldA, m_ldJ;
  const double* m_A;
  double* m_c;
  double* m_cJac;
  double* m_gObj;
  ConstraintRoutine m_confun;
  ObjectiveRoutine m_objfun;
  int m_printUnit;
  int m_summaryUnit;
  std::vector<int> m_needc;
  double m_delay;
  double m_objf = 0.0;
  int m_nstate = 1;
  int m_stopMode = 0;
};

int requiredRealWorkspace(int n, int nclin, int ncnln)
{
  if (nclin == 0 && ncnln == 0) {
    return 20 * n + 1;
  }
  if (ncnln > 0) {
    return 2 * n * n + n * nclin + 2 * n * ncnln + 20 * n + 11 * nclin + 21 * ncnln + (nclin == 0 ? 1 : 0);
  }
  return 22 * n + 11 * nclin;
}

int informOf(sqpkernel::Result const& r, NpsolModel const& model, double tolerance)
{
  switch (r.status) {
  case sqpkernel::Status::Optimal:
    return 0;
  case sqpkernel::Status::CannotImprove:
    return r.optimality <= 100.0 * tolerance && r.infeasibility <= 100.0 * tolerance ? 1 : 6;
  case sqpkernel::Status::Infeasible:
    return r.linearInfeasibility ? 2 : 3;
  case sqpkernel::Status::IterationLimit:
    return 4;
  case sqpkernel::Status::Unbounded:
  case sqpkernel::Status::QpFailure:
    return 6;
  case sqpkernel::Status::EvaluationFailed:
    return 8;
  case sqpkernel::Status::Stopped:
    return model.stopMode();
  }
  return 6;
}

int stateOf(double value, double lower, double upper, double infinity, double tolerance)
{
  const bool hasLower = std::fabs(lower) < infinity;
  const bool hasUpper = std::fabs(upper) < infinity;
  if (hasLower && hasUpper && lower == upper) {
    return 3;
  }
  if (hasLower && std::fabs(value - lower) <= tolerance * (1.0 + std::fabs(lower))) {
    return 1;
  }
  if (hasUpper && std::fabs(value - upper) <= tolerance * (1.0 + std::fabs(upper))) {
    return 2;
  }
  return 0;
}
} // namespace

NPSOL_EXPORT void np_openfile_(int* unit, const char* name, FortranLength nameLength)
{
  units().open(*unit, std::string(name, nameLength), O_RDWR | O_CREAT | O_APPEND, "a+");
}

NPSOL_EXPORT void np_closefile_(int* unit) { units().close(*unit); }

NPSOL_EXPORT void npfile_(int* unit, int* inform)
{
  std::FILE* file = streamOf(*unit);
  if (file == nullptr || file == stdout) {
    *inform = -1;
    return;
  }
  std::rewind(file);
  options().lines.clear();
  int errors = 0;
  bool inside = false;
  bool ended = false;
  char line[1024];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    std::string text(line);
    text = text.substr(0, text.find_last_not_of("\r\n") + 1);
    std::vector<std::string> words = sqpkernel::lowerCaseWords(text);
    // A word with an asterisk starts a comment.
    for (std::size_t w = 0; w < words.size(); ++w) {
      if (words[w].find('*') != std::string::npos) {
        words.resize(w);
        break;
      }
    }
    if (words.empty()) {
      continue;
    }
    if (!inside) {
      inside = words[0] == "begin";
      errors += inside ? 0 : 1;
      continue;
    }
    if (words[0] == "end") {
      ended = true;
      break;
    }
    std::string joined;
    for (auto const& w : words) {
      joined += (joined.empty() ? "" : " ") + w;
    }
    options().lines.push_back(joined);
    if (!applyOption(joined)) {
      options().lines.back() += "   <- not understood";
      ++errors;
    }
  }
  *inform = errors + (ended ? 0 : 1);
}

NPSOL_EXPORT void npsol_(int* n, int* nclin, int* ncnln, int* ldA, int* ldJ, int* ldR, double* A, double* bl,
                         double* bu, ConstraintRoutine confun, ObjectiveRoutine objfun, int* inform, int* iter,
                         int* istate, double* c, double* cJac, double* clamda, double* objf, double* gObj, double* R,
                         double* x, int* iw, int* leniw, double* w, int* lenw)
{
  (void)iw;
  (void)w;
  Options const& o = options();
  std::FILE* print = streamOf(o.printUnit);
  std::FILE* summary = streamOf(o.summaryUnit);
  const int N = *n + *nclin + *ncnln;
  *iter = 0;
  bool valid = *n >= 1 && *nclin >= 0 && *ncnln >= 0 && *ldA >= std::max(1, *nclin) && *ldJ >= std::max(1, *ncnln) &&
               *ldR >= *n && *leniw >= 3 * *n + *nclin + 2 * *ncnln && *lenw >= requiredRealWorkspace(*n, *nclin, *ncnln);
  for (int k = 0; valid && k < N; ++k) {
    valid = !(bl[k] > bu[k]);
  }
  writeLine(print, " NPSOL stand-in: %d variables, %d linear and %d nonlinear constraints", *n, *nclin, *ncnln);
  for (auto const& line : o.lines) {
    writeLine(print, "      %s", line.c_str());
  }
  if (!valid) {
    *inform = 9;
    writeLine(print, " Exit NPSOL - %s", exitText(9));
    writeLine(summary, " Exit NPSOL - %s", exitText(9));
    return;
  }

  sqpkernel::Problem problem;
  problem.n = *n;
  problem.m = *nclin + *ncnln;
  problem.xl.assign(bl, bl + *n);
  problem.xu.assign(bu, bu + *n);
  problem.cl.assign(bl + *n, bl + N);
  problem.cu.assign(bu + *n, bu + N);
  for (int i = 0; i < problem.m; ++i) {
    problem.linearRow.push_back(i < *nclin);
  }
  sqpkernel::Settings settings;
  settings.maxIterations = o.iterationLimit >= 0 ? o.iterationLimit : std::max(50, 3 * (*n + *nclin) + 10 * *ncnln);
  settings.optimalityTolerance = o.optimalityTolerance;
  settings.feasibilityTolerance = o.feasibilityTolerance;
  settings.infiniteBound = o.infiniteBound;
  settings.stepLimit = o.stepLimit;

  NpsolModel model(*n, *nclin, *ncnln, *ldA, *ldJ, A, c, cJac, gObj, confun, objfun, o.printUnit, o.summaryUnit);
  const std::vector<double> start(x, x + *n);
  int code = -1;
  if (o.verifyLevel > 0) {
    const sqpkernel::DerivativeCheck check = sqpkernel::verifyDerivatives(problem, model, start);
    if (check == sqpkernel::DerivativeCheck::WrongObjectiveGradient ||
        check == sqpkernel::DerivativeCheck::WrongConstraintJacobian) {
      code = 7;
    } else if (check == sqpkernel::DerivativeCheck::EvaluationFailed) {
      code = 8;
    }
  }
  if (code < 0) {
    const sqpkernel::Result r = sqpkernel::solve(problem, model, start, settings);
    code = informOf(r, model, settings.optimalityTolerance);
    *iter = r.iterations;
    *objf = r.f;
    if (r.x.size() == static_cast<std::size_t>(*n) && r.c.size() == static_cast<std::size_t>(problem.m)) {
      std::copy(r.x.begin(), r.x.end(), x);
      for (int j = 0; j < *n; ++j) {
        clamda[j] = r.z[static_cast<std::size_t>(j)];
        istate[j] = stateOf(x[j], bl[j], bu[j], settings.infiniteBound, settings.feasibilityTolerance);
      }
      for (int i = 0; i < problem.m; ++i) {
        clamda[*n + i] = r.lambda[static_cast<std::size_t>(i)];
        istate[*n + i] = stateOf(r.c[static_cast<std::size_t>(i)], bl[*n + i], bu[*n + i], settings.infiniteBound,
                                 settings.feasibilityTolerance);
      }
      // R' R = the final quadratic model.
      Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> H(r.hessian.data(), *n,
                                                                                                  *n);
      const Eigen::MatrixXd quadratic = H;
      Eigen::LLT<Eigen::MatrixXd> cholesky(quadratic);
      if (cholesky.info() == Eigen::Success) {
        const Eigen::MatrixXd U = cholesky.matrixU();
        for (int j = 0; j < *n; ++j) {
          for (int i = 0; i < *n; ++i) {
            R[static_cast<std::size_t>(j) * static_cast<std::size_t>(*ldR) + static_cast<std::size_t>(i)] = U(i, j);
          }
        }
      }
      model.close(x);
    }
  }
  int forced = 0;
  if (sqpkernel::environmentInteger("RUVO_NPSOL_STANDIN_INFORM", forced)) {
    code = forced;
  }
  *inform = code;
  for (std::FILE* stream : {streamOf(o.printUnit), streamOf(o.summaryUnit)}) {
    writeLine(stream, " Exit NPSOL - %s", exitText(code));
    writeLine(stream, " Exit from NP problem after %d major iterations,  inform = %d", *iter, code);
    writeLine(stream, " Final objective value = %18.10e", *objf);
  }
}
