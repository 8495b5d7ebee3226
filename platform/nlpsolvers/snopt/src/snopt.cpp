// Stand-in for the SNOPT library: the nine Fortran entry points (every argument by address, the
// lengths of character arguments appended by value), solving with the dense SQP kernel.
//
// Conventions of this library:
// - Units are opened by sn_openfile_ (created when missing, written at their end, never through a
//   symbolic link); unit 6 is standard output; output to a unit that is not open is dropped.
// - sninit_ puts defaults into the caller's workspaces, snset_ / snseti_ / snsetr_ change them,
//   sngetr_ reads them back, snspec_ reads an options file from an open unit; snopt_ takes
//   its options from the workspaces. Options are keywords followed by a value; unknown keywords
//   count as errors and are reported in the print file.
// - Rows: the nnCon nonlinear rows first (values from the constraint routine plus the constant
//   entries of their columns beyond nnJac), then linear rows (their Jacobian entries times x).
//   The constraint routine delivers the Jacobian entries of the nonlinear rows and columns, column
//   by column in the order of the Jacobian given to snopt_.
// - Multipliers: pi for the rows and reduced costs rc = g - J'pi for the variables, in the
//   Lagrangian f - pi'rows (pi >= 0 at an active lower bound). States: 0 at the lower bound,
//   1 at the upper bound, 2 free variable between its bounds, 3 row between its bounds.
// - The routines get mode 2 (values and derivatives); mode -1 means undefined there, mode <= -2
//   stops the run. nState is 1 on the first call, 0 later and 2 on the closing call, which is made
//   at the final point after the last evaluation there.
// - RUVO_SNOPT_STANDIN_INFO replaces the exit code of every run; RUVO_SNOPT_STANDIN_DELAY (seconds)
//   makes every major iteration wait that long.
#include <fcntl.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sqpkernel/Sqp.hpp"
#include "sqpkernel/StandInSupport.hpp"

// Default visibility exports the symbol even from a library built with hidden visibility, and C
// linkage keeps the name as written, so the trailing underscore that Fortran compilers commonly
// append still matches.
#define SNOPT_EXPORT extern "C" __attribute__((visibility("default")))

using FortranLength = std::size_t;
using ConstraintRoutine = void (*)(int* mode, int* nnCon, int* nnJac, int* neJac, double* x, double* fCon,
                                   double* gCon, int* nState, char* cu, int* lencu, int* iu, int* leniu, double* ru,
                                   int* lenru, FortranLength lencuChars);
using ObjectiveRoutine = void (*)(int* mode, int* nnObj, double* x, double* fObj, double* gObj, int* nState, char* cu,
                                  int* lencu, int* iu, int* leniu, double* ru, int* lenru, FortranLength lencuChars);

namespace
{
using sqpkernel::writeLine;

// Layout of the options in the workspaces.
enum IntOption
{
  // Holds the value of initialised once sninit_ has run; initialisedWorkspace() tests it before an
  // option is read or changed.
  MARKER = 0,
  PRINT_UNIT,
  SUMMARY_UNIT,
  MAJOR_ITERATIONS,
  // Factor on the objective: 1 minimizes, -1 maximizes, 0 drops the objective so that the run just
  // looks for a feasible point.
  SENSE,
  VERIFY_LEVEL,
  DERIVATIVE_LEVEL,
  PRINT_LEVEL,
  // Number of integer slots, so it must stay last: sninit_ clears iw[0] up to iw[INT_OPTIONS - 1].
  INT_OPTIONS
};
// These index rw, the integer options index iw; the kind of a keyword decides which of the two
// arrays its slot refers to.
enum RealOption
{
  OPTIMALITY = 0,
  FEASIBILITY,
  INFINITE_BOUND,
  STEP_LIMIT,
  REAL_OPTIONS
};
constexpr int initialised = 724;
// Least length of each of the three workspaces. It must exceed the highest option slot, and the
// text of exit 81 repeats the number, so change both together.
constexpr int minimumWorkspace = 500;

sqpkernel::Units& units() { return sqpkernel::libraryUnits(); }

// Looks the stream up by unit number at the time of the call. Callers pass the result on to
// writeLine() without a check of their own, since output to a closed unit is dropped there.
std::FILE* streamOf(int unit) { return units().stream(unit); }

// The keywords this library knows: those with a value in the workspaces, the three senses, and
// accepted ones without effect here.
struct Keyword
{
  const char* phrase;
  char kind; // 'i' integer option, 'r' real option, 's' sense, 'a' accepted
  // For 'i' an index into iw, for 'r' an index into rw, for 's' the sense itself (1, -1 or 0); not
  // used for 'a'.
  int slot;
};
const std::vector<Keyword>& keywords()
{
  // Built once and then constant, so references to its entries stay valid for the life of the
  // process.
  static const std::vector<Keyword> table = {
      {"major iterations limit", 'i', MAJOR_ITERATIONS},
      {"verify level", 'i', VERIFY_LEVEL},
      {"derivative level", 'i', DERIVATIVE_LEVEL},
      {"major print level", 'i', PRINT_LEVEL},
      {"major optimality tolerance", 'r', OPTIMALITY},
      {"major feasibility tolerance", 'r', FEASIBILITY},
      {"infinite bound", 'r', INFINITE_BOUND},
      {"major step limit", 'r', STEP_LIMIT},
      {"minimize", 's', 1},
      {"maximize", 's', -1},
      {"feasible point", 's', 0},
      {"iterations limit", 'a', 0},
      {"minor iterations limit", 'a', 0},
      {"function precision", 'a', 0},
      {"solution", 'a', 0},
      {"system information", 'a', 0},
      {"jacobian", 'a', 0},
      {"linesearch tolerance", 'a', 0},
      {"derivative linesearch", 'a', 0},
      {"nonderivative linesearch", 'a', 0},
      {"cold start", 'a', 0},
      {"warm start", 'a', 0},
      {"minor feasibility tolerance", 'a', 0},
      {"summary frequency", 'a', 0},
      {"print frequency", 'a', 0},
      {"timing level", 'a', 0},
      {"scale option", 'a', 0},
      {"hessian full memory", 'a', 0},
      {"hessian limited memory", 'a', 0},
  };
  return table;
}

// Keeps the order of keywords(), because the index that matchPhrase() returns for this list is
// used directly as an index into that table.
std::vector<std::string> phrases()
{
  std::vector<std::string> list;
  for (auto const& k : keywords()) {
    list.emplace_back(k.phrase);
  }
  return list;
}

// The lengths are tested before the marker, so iw[MARKER] is not read from an array that is null
// or too short.
bool initialisedWorkspace(const int* iw, int leniw, const double* rw, int lenrw)
{
  return iw != nullptr && rw != nullptr && leniw >= minimumWorkspace && lenrw >= minimumWorkspace &&
         iw[MARKER] == initialised;
}

// Applies one option line to the workspaces; false when it is not understood.
bool applyOption(std::string const& line, int* iw, double* rw)
{
  const std::vector<std::string> words = sqpkernel::lowerCaseWords(line);
  // A blank line counts as understood and changes nothing.
  if (words.empty()) {
    return true;
  }
  std::size_t used = 0;
  const int k = sqpkernel::matchPhrase(words, phrases(), used);
  if (k < 0) {
    return false;
  }
  Keyword const& keyword = keywords()[static_cast<std::size_t>(k)];
  // Words left after the phrase. For "Major iterations limit 200" there are four words and three
  // are used, so one value remains, words[3] = "200", and it goes to iw[MAJOR_ITERATIONS].
  const std::size_t values = words.size() - used;
  switch (keyword.kind) {
  case 'i': {
    int value = 0;
    // Exactly one well-formed value is required; otherwise the workspace keeps its old setting and
    // the line is reported as an error.
    if (values != 1 || !sqpkernel::parseInteger(words[used], value)) {
      return false;
    }
    iw[keyword.slot] = value;
    return true;
  }
  case 'r': {
    double value = 0.0;
    if (values != 1 || !sqpkernel::parseReal(words[used], value)) {
      return false;
    }
    rw[keyword.slot] = value;
    return true;
  }
  case 's':
    // The sense keywords stand alone: "Maximize" is accepted, "Maximize 1" is an error. The last
    // one given wins, as all three write the same slot.
    if (values != 0) {
      return false;
    }
    iw[SENSE] = keyword.slot;
    return true;
  // Accepted keywords without effect: whatever follows the phrase is neither stored nor checked.
  default:
    return true;
  }
}

// Common path of snset_, snseti_, snsetr_ and snspec_. It echoes the line to the print unit first,
// so that an error message appears directly below the line it is about, then applies it. Options
// set before sninit_ has prepared the workspaces count as errors too.
void setOption(std::string const& line, int printUnit, int summaryUnit, int* errors, int* iw, int leniw, double* rw,
               int lenrw)
{
  std::FILE* print = streamOf(printUnit);
  writeLine(print, "      %s", line.c_str());
  if (!initialisedWorkspace(iw, leniw, rw, lenrw) || !applyOption(line, iw, rw)) {
    writeLine(print, " XXX  Keyword not recognized:         %s", line.c_str());
    writeLine(streamOf(summaryUnit), " XXX  Keyword not recognized:         %s", line.c_str());
    if (errors != nullptr) {
      // Adds to the count and does not reset it, so one counter can collect the errors of a series
      // of calls; it has to be set to zero before the first.
      ++*errors;
    }
  }
}

// Text for the closing lines. Codes without an entry, such as 74 or a forced one, get the neutral
// default.
const char* exitText(int info)
{
  switch (info) {
  case 1:
    return "optimality conditions satisfied";
  case 3:
    return "requested accuracy could not be achieved";
  case 11:
    return "infeasible linear constraints";
  case 13:
    return "nonlinear infeasibilities minimized";
  case 21:
    return "unbounded objective";
  case 32:
    return "major iteration limit reached";
  case 40:
    return "terminated after numerical difficulties";
  case 41:
    return "current point cannot be improved";
  case 51:
    return "incorrect objective derivatives";
  case 52:
    return "incorrect constraint derivatives";
  case 62:
    return "undefined function at the initial point";
  case 63:
    return "unable to proceed into undefined region";
  case 72:
    return "terminated during constraint evaluation";
  case 73:
    return "terminated during objective evaluation";
  case 81:
    return "work arrays must have at least 500 elements";
  case 83:
    return "not enough integer storage";
  case 84:
    return "not enough real storage";
  case 91:
    return "invalid input argument";
  default:
    return "see the exit code";
  }
}

// The problem as the kernel sees it: SNOPT's rows, with the routines behind it.
class SnoptModel : public sqpkernel::Model
{
public:
  // Keeps the pointers to the Jacobian, its structure and the user arrays without copying them, so
  // they must outlive the model. The structure must have passed validStructure(), as the loops
  // here and in values() index with it unchecked.
  SnoptModel(int m, int n, int nnCon, int nnObj, int nnJac, double objAdd, const double* Jcol, const int* indJ,
             const int* locJ, ConstraintRoutine confun, ObjectiveRoutine objfun, char* cu, int lencu, int* iu,
             int leniu, double* ru, int lenru, int sense, int printUnit, int summaryUnit)
      : m_m(m), m_n(n), m_nnCon(nnCon), m_nnObj(nnObj), m_nnJac(nnJac), m_objAdd(objAdd), m_Jcol(Jcol),
        m_indJ(indJ), m_locJ(locJ), m_confun(confun), m_objfun(objfun), m_cu(cu), m_lencu(lencu), m_iu(iu),
        m_leniu(leniu), m_ru(ru), m_lenru(lenru), m_sense(sense), m_printUnit(printUnit),
        m_summaryUnit(summaryUnit), m_delay(sqpkernel::environmentSeconds("RUVO_SNOPT_STANDIN_DELAY"))
  {
    for (int j = 0; j < n; ++j) {
      // locJ is 1-based: column j owns the entries locJ[j] - 1 up to, but not including, locJ[j +
      // 1] - 1. With locJ = 1, 3, 4 column 0 has entries 0 and 1, and column 1 has entry 2.
      for (int k = locJ[j] - 1; k < locJ[j + 1] - 1; ++k) {
        // Counts the entries that the constraint routine delivers. values() must use the same
        // condition and loop order, or it would read m_gCon out of step.
        if (indJ[k] - 1 < nnCon && j < nnJac) {
          ++m_negCon;
        }
      }
    }
    // At least one element each, so the routines receive a valid address even when a count is
    // zero.
    m_fCon.assign(static_cast<std::size_t>(std::max(nnCon, 1)), 0.0);
    m_gCon.assign(static_cast<std::size_t>(std::max(m_negCon, 1)), 0.0);
    m_gObj.assign(static_cast<std::size_t>(std::max(nnObj, 1)), 0.0);
    m_J.assign(static_cast<std::size_t>(m) * static_cast<std::size_t>(n), 0.0);
  }

  // 0 until a routine has asked to stop; then 72 for the constraint routine or 73 for the
  // objective routine.
  int stoppedBy() const { return m_stoppedBy; }

  // Calls both routines once at x and builds f, the row values and the whole dense Jacobian from
  // their output. gradients() later just hands out what is stored here, so the two must refer to
  // the same point.
  sqpkernel::Evaluation values(const double* x, double& f, double* c) override
  {
    m_lastX.assign(x, x + m_n);
    const sqpkernel::Evaluation e = call(x, 2, m_nState);
    // Cleared before the outcome is looked at: a first call that fails has still been the first
    // call.
    m_nState = 0;
    if (e != sqpkernel::Evaluation::Ok) {
      return e;
    }
    // The kernel only minimizes, so the sense is folded into f. When maximizing with fObj = 5 and
    // objAdd = 2, f is -7, and multiplying by the sense again reports 7. With sense 0, f and its
    // gradient are zero everywhere.
    f = m_sense * (m_fObj + m_objAdd);
    for (int i = 0; i < m_m; ++i) {
      // Nonlinear rows start from the value of the routine, linear rows from zero; the loop below
      // adds the constant entries times x to both.
      c[i] = i < m_nnCon ? m_fCon[static_cast<std::size_t>(i)] : 0.0;
    }
    std::fill(m_J.begin(), m_J.end(), 0.0);
    // Position in m_gCon, which is packed: it advances only at entries the routine delivers, while
    // k runs over the full Jacobian.
    int nonlinear = 0;
    for (int j = 0; j < m_n; ++j) {
      for (int k = m_locJ[j] - 1; k < m_locJ[j + 1] - 1; ++k) {
        const int row = m_indJ[k] - 1;
        // Dense and row-major, as the kernel expects: row * n + column. Entries are added, so a
        // position listed twice in the sparse structure gets the sum.
        double& entry = m_J[static_cast<std::size_t>(row) * static_cast<std::size_t>(m_n) + static_cast<std::size_t>(j)];
        if (row < m_nnCon && j < m_nnJac) {
          entry += m_gCon[static_cast<std::size_t>(nonlinear++)];
        } else {
          entry += m_Jcol[k];
          // Linear part of the row. If the routine gives 2 for a nonlinear row that also has the
          // constant entry 3 in a column beyond nnJac, with x = 4 there, the row value is 2 + 3 *
          // 4 = 14.
          c[row] += m_Jcol[k] * x[j];
        }
      }
    }
    return sqpkernel::Evaluation::Ok;
  }

  // Makes no call to the routines and ignores its point: the kernel promises to ask only at the
  // point of the last values() call, whose derivatives are still stored.
  sqpkernel::Evaluation gradients(const double*, double* g, double* J) override
  {
    for (int j = 0; j < m_n; ++j) {
      // The objective routine covers the first nnObj variables; the others do not enter the
      // objective. The factor matches the one on f in values().
      g[j] = j < m_nnObj ? m_sense * m_gObj[static_cast<std::size_t>(j)] : 0.0;
    }
    std::copy(m_J.begin(), m_J.end(), J);
    return sqpkernel::Evaluation::Ok;
  }

  bool iteration(sqpkernel::IterationReport const& r) override
  {
    // The caller may close and reopen the units between two calls: look them up every time.
    std::FILE* print = streamOf(m_printUnit);
    std::FILE* summary = streamOf(m_summaryUnit);
    if (r.iteration == 0) {
      const char* header = " Major      Objective     Infeas    Optimal      Step  nEval";
      writeLine(print, "%s", header);
      writeLine(summary, "%s", header);
    }
    for (std::FILE* stream : {print, summary}) {
      // The second multiplication by the sense undoes the one in values(), so the log shows the
      // objective with the sign the caller knows.
      writeLine(stream, "%6d %14.7e %10.1e %10.1e %9.1e %6d%s", r.iteration, m_sense * r.objective,
                r.infeasibility, r.optimality, r.step, r.evaluations, r.elastic ? "  elastic" : "");
    }
    sqpkernel::pauseSeconds(m_delay);
    return true;
  }

  // The closing call at the final point; the point is evaluated again first when the last
  // evaluation was elsewhere.
  void close(std::vector<double> const& x)
  {
    // An exact comparison is intended: it asks whether the last evaluation was at this very point,
    // so that the stored fCon and gObj, and whatever the routines keep themselves, belong to it.
    if (m_lastX != x) {
      call(x.data(), 2, 0);
    }
    // Mode 0 with state 2 is the closing call. The outcome is ignored, since the run is already
    // over.
    call(x.data(), 0, 2);
  }

private:
  sqpkernel::Evaluation call(const double* xIn, int requested, int nState)
  {
    // The routines receive a writable copy, so a change they make to x does not reach the kernel's
    // point.
    std::vector<double> x(xIn, xIn + m_n);
    int mode = requested;
    int state = nState;
    if (m_nnCon > 0) {
      int nnCon = m_nnCon, nnJac = m_nnJac, negCon = m_negCon;
      // The trailing 8 is the hidden length of one element of cu, passed by value as the last
      // argument.
      m_confun(&mode, &nnCon, &nnJac, &negCon, x.data(), m_fCon.data(), m_gCon.data(), &state, m_cu, &m_lencu, m_iu,
               &m_leniu, m_ru, &m_lenru, 8);
      // Returns before the objective routine is called: an undefined or stopped constraint
      // evaluation is not followed by an objective one.
      if (mode < 0) {
        return outcome(mode, 72);
      }
    }
    // Both variables went to the constraint routine by address and may have been changed, so they
    // are set again for the objective routine.
    mode = requested;
    state = nState;
    int nnObj = m_nnObj;
    // With nnObj = 0 no objective routine is called and the objective is the constant objAdd.
    m_fObj = 0.0;
    if (m_nnObj > 0) {
      m_objfun(&mode, &nnObj, x.data(), &m_fObj, m_gObj.data(), &state, m_cu, &m_lencu, m_iu, &m_leniu, m_ru,
               &m_lenru, 8);
      if (mode < 0) {
        return outcome(mode, 73);
      }
    }
    return sqpkernel::Evaluation::Ok;
  }

  // Translates a negative mode. Failed lets the kernel try a shorter step; Stop ends the run, and
  // the code kept here tells infoOf() which routine asked for it.
  sqpkernel::Evaluation outcome(int mode, int stopCode)
  {
    if (mode == -1) {
      return sqpkernel::Evaluation::Failed;
    }
    m_stoppedBy = stopCode;
    return sqpkernel::Evaluation::Stop;
  }

  int m_m, m_n, m_nnCon, m_nnObj, m_nnJac;
  double m_objAdd;
  const double* m_Jcol;
  const int* m_indJ;
  const int* m_locJ;
  ConstraintRoutine m_confun;
  ObjectiveRoutine m_objfun;
  char* m_cu;
  int m_lencu;
  int* m_iu;
  int m_leniu;
  double* m_ru;
  int m_lenru;
  int m_sense;
  int m_printUnit;
  int m_summaryUnit;
  double m_delay;
  // Number of Jacobian entries in nonlinear rows and columns, which is also the length the
  // constraint routine is told for gCon.
  int m_negCon = 0;
  // Value of nState for the next evaluation through values(); close() passes its own values
  // instead.
  int m_nState = 1;
  int m_stoppedBy = 0;
  double m_fObj = 0.0;
  // m_J is the dense row-major Jacobian of the last successful values() call; m_lastX is the point
  // of the last one, successful or not.
  std::vector<double> m_fCon, m_gCon, m_gObj, m_J, m_lastX;
};

bool validStructure(int m, int n, int ne, int nnCon, int nnObj, int nnJac, const int* indJ, const int* locJ)
{
  // The order matters: n and locJ are checked before locJ[n] is read. Rows may be absent (m = 0),
  // but at least one variable is needed, and nonlinear rows need nonlinear Jacobian columns.
  if (m < 0 || n < 1 || ne < 0 || nnCon < 0 || nnCon > m || nnObj < 0 || nnObj > n || nnJac < 0 || nnJac > n ||
      (nnCon > 0 && nnJac == 0) || locJ == nullptr || locJ[0] != 1 || locJ[n] != ne + 1) {
    return false;
  }
  // Together with the fixed ends 1 and ne + 1, non-decreasing starts keep every column's range
  // inside the ne entries. Equal neighbours are allowed and mean an empty column.
  for (int j = 0; j < n; ++j) {
    if (locJ[j + 1] < locJ[j]) {
      return false;
    }
  }
  for (int k = 0; k < ne; ++k) {
    // Row indices are 1-based; one outside 1..m would make values() write outside its dense
    // Jacobian.
    if (indJ[k] < 1 || indJ[k] > m) {
      return false;
    }
  }
  return true;
}

int infoOf(sqpkernel::Result const& r, SnoptModel const& model, double tolerance)
{
  switch (r.status) {
  case sqpkernel::Status::Optimal:
    return 1;
  case sqpkernel::Status::Infeasible:
    // The kernel sets the flag when every row still violated is linear, which separates exit 11
    // from exit 13.
    return r.linearInfeasibility ? 11 : 13;
  case sqpkernel::Status::IterationLimit:
    return 32;
  case sqpkernel::Status::CannotImprove:
    // A stalled run that is nearly optimal gets the milder code. With tolerance 1e-6 the limit is
    // 1e-4: an optimality of 5e-5 gives 3, one of 2e-4 gives 41.
    return r.optimality <= 100.0 * tolerance ? 3 : 41;
  case sqpkernel::Status::Unbounded:
    return 21;
  case sqpkernel::Status::EvaluationFailed:
    // Failure before the first iteration was done means the start itself is undefined; later it
    // means that no defined point was found along a step.
    return r.iterations == 0 ? 62 : 63;
  case sqpkernel::Status::Stopped:
    // 74 covers a stop for which neither routine left a code.
    return model.stoppedBy() != 0 ? model.stoppedBy() : 74;
  case sqpkernel::Status::QpFailure:
    return 40;
  }
  return 40;
}

int stateOf(double value, double lower, double upper, double multiplier, double infinity, double tolerance, bool row)
{
  const bool hasLower = std::fabs(lower) < infinity;
  const bool hasUpper = std::fabs(upper) < infinity;
  // On a fixed variable or an equality row both bounds hold at once, so the sign of the multiplier
  // picks the side; zero counts as lower.
  if (hasLower && hasUpper && lower == upper) {
    return multiplier >= 0.0 ? 0 : 1;
  }
  // The margin grows with the bound: with tolerance 1e-6 and lower bound 10 it is 1.1e-5, so
  // 10.000005 counts as at the bound. The lower bound is tested first and wins when the value is
  // close to both.
  if (hasLower && std::fabs(value - lower) <= tolerance * (1.0 + std::fabs(lower))) {
    return 0;
  }
  if (hasUpper && std::fabs(value - upper) <= tolerance * (1.0 + std::fabs(upper))) {
    return 1;
  }
  // Also reached by a value beyond a bound by more than the margin; such rows are counted
  // separately through nInf in snopt_.
  return row ? 3 : 2;
}
} // namespace

// Must come before the option routines and snopt_, which check the marks left here. When a
// workspace is too short it reports exit 81 and writes nothing into the arrays.
SNOPT_EXPORT void sninit_(int* iPrint, int* iSumm, char* cw, int* lencw, int* iw, int* leniw, double* rw, int* lenrw,
                          FortranLength)
{
  std::FILE* print = streamOf(*iPrint);
  std::FILE* summary = streamOf(*iSumm);
  if (*lencw < minimumWorkspace || *leniw < minimumWorkspace || *lenrw < minimumWorkspace) {
    writeLine(print, " EXIT 81 -- %s", exitText(81));
    writeLine(summary, " EXIT 81 -- %s", exitText(81));
    return;
  }
  // Eight characters without a terminating zero, as Fortran text has none; snopt_ compares the
  // same eight.
  std::memcpy(cw, "snopt724", 8);
  std::fill(iw, iw + INT_OPTIONS, 0);
  iw[MARKER] = initialised;
  iw[PRINT_UNIT] = *iPrint;
  iw[SUMMARY_UNIT] = *iSumm;
  iw[MAJOR_ITERATIONS] = 1000;
  iw[SENSE] = 1;
  iw[VERIFY_LEVEL] = 0;
  iw[DERIVATIVE_LEVEL] = 3;
  iw[PRINT_LEVEL] = 1;
  rw[OPTIMALITY] = 1e-6;
  rw[FEASIBILITY] = 1e-6;
  rw[INFINITE_BOUND] = 1e20;
  rw[STEP_LIMIT] = 2.0;
  for (std::FILE* stream : {print, summary}) {
    writeLine(stream, " ==============================================");
    writeLine(stream, "  snopt724: sparse NLP interface, dense SQP core");
    writeLine(stream, " ==============================================");
    writeLine(stream, " Workspaces: %d characters (of 8), %d integers, %d reals", *lencw, *leniw, *lenrw);
  }
}

SNOPT_EXPORT void snset_(char* buffer, int* iPrint, int* iSumm, int* errors, char*, int*, int* iw, int* leniw,
                         double* rw, int* lenrw, FortranLength bufferLength, FortranLength)
{
  // The text has no terminating zero, so its length comes from the hidden argument that follows
  // the visible ones.
  setOption(sqpkernel::fortranText(buffer, bufferLength), *iPrint, *iSumm, errors, iw, *leniw, rw, *lenrw);
}

SNOPT_EXPORT void snseti_(char* buffer, int* value, int* iPrint, int* iSumm, int* errors, char*, int*, int* iw,
                          int* leniw, double* rw, int* lenrw, FortranLength bufferLength, FortranLength)
{
  // Turns the call into an option line, for instance "Verify level" and 1 into "Verify level 1",
  // so that typed values pass the same checks and echo as lines from a file.
  setOption(sqpkernel::fortranText(buffer, bufferLength) + " " + std::to_string(*value), *iPrint, *iSumm, errors, iw,
            *leniw, rw, *lenrw);
}

SNOPT_EXPORT void snsetr_(char* buffer, double* value, int* iPrint, int* iSumm, int* errors, char*, int*, int* iw,
                          int* leniw, double* rw, int* lenrw, FortranLength bufferLength, FortranLength)
{
  char number[32];
  // 17 significant digits are enough for a double to survive the way through text unchanged; the
  // longest result, sign and exponent included, fits in the 32 characters.
  std::snprintf(number, sizeof number, "%.17g", *value);
  setOption(sqpkernel::fortranText(buffer, bufferLength) + " " + number, *iPrint, *iSumm, errors, iw, *leniw, rw,
            *lenrw);
}

// Integer options are returned as reals, and a sense keyword gives 1 when it is the current sense,
// else 0. On an error the value is left untouched and the counter goes up by one.
SNOPT_EXPORT void sngetr_(char* buffer, double* value, int* errors, char*, int*, int* iw, int* leniw, double* rw,
                          int* lenrw, FortranLength bufferLength, FortranLength)
{
  const std::vector<std::string> words = sqpkernel::lowerCaseWords(sqpkernel::fortranText(buffer, bufferLength));
  std::size_t used = 0;
  const int k = sqpkernel::matchPhrase(words, phrases(), used);
  // The whole text must be the keyword: a trailing value, as in "Verify level 1", is an error
  // here.
  if (k < 0 || used != words.size() || !initialisedWorkspace(iw, *leniw, rw, *lenrw)) {
    ++*errors;
    return;
  }
  Keyword const& keyword = keywords()[static_cast<std::size_t>(k)];
  if (keyword.kind == 'i') {
    *value = iw[keyword.slot];
  } else if (keyword.kind == 'r') {
    *value = rw[keyword.slot];
  } else if (keyword.kind == 's') {
    *value = iw[SENSE] == keyword.slot ? 1.0 : 0.0;
  } else {
    // Keywords accepted without effect have no stored value to return.
    ++*errors;
  }
}

// Reads "Begin" ... "End" from the file of the unit; inform 0 when every line was understood, else
// the number of bad lines (-1 when the unit is not open).
SNOPT_EXPORT void snspec_(int* iSpecs, int* inform, char*, int*, int* iw, int* leniw, double* rw, int* lenrw,
                          FortranLength)
{
  // Opens the file a second time by the path of its unit, because the unit's own stream is for
  // appending, not for reading.
  std::FILE* file = sqpkernel::openWithoutFollowing(units().path(*iSpecs), O_RDONLY, "r");
  if (file == nullptr) {
    *inform = -1;
    return;
  }
  int errors = 0;
  char line[1024];
  bool inside = false;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    std::string text(line);
    const std::vector<std::string> words = sqpkernel::lowerCaseWords(text);
    // Blank lines and lines whose first word starts with an asterisk are skipped, inside the block
    // as well as before it.
    if (words.empty() || words[0][0] == '*') {
      continue;
    }
    if (words[0] == "begin") {
      inside = true;
    } else if (words[0] == "end") {
      break;
    } else if (inside) {
      // Strips the line end so that the echo stays on one line. Lines before "Begin" do not get
      // here, and reading ends at "End".
      setOption(text.substr(0, text.find_last_not_of("\r\n") + 1), iw[PRINT_UNIT], iw[SUMMARY_UNIT], &errors, iw,
                *leniw, rw, *lenrw);
    }
  }
  std::fclose(file);
  *inform = errors;
}

SNOPT_EXPORT void sn_openfile_(int* unit, char* name, FortranLength nameLength)
{
  // Append mode keeps earlier content: opening an existing file again adds to its end.
  units().open(*unit, sqpkernel::fortranText(name, nameLength), O_WRONLY | O_CREAT | O_APPEND, "a");
}

SNOPT_EXPORT void sn_closefile_(int* unit) { units().close(*unit); }

// Checks the input, describes the problem to the kernel, optionally verifies the derivatives,
// solves, and copies the solution back. The sizes and counts are set before the checks, so a
// caller that gets 83 or 84 can read miniw and minrw and try again with larger arrays: 2 rows and
// 3 columns need 1000 integers and 1500 reals.
SNOPT_EXPORT void snopt_(char* start, int* m, int* n, int* ne, int* nName, int* nnCon, int* nnObj, int* nnJac,
                         int* iObj, double* objAdd, char* prob, ConstraintRoutine confun, ObjectiveRoutine objfun,
                         double* Jcol, int* indJ, int* locJ, double* bl, double* bu, char*, int* hs, double* x,
                         double* pi, double* rc, int* info, int* mincw, int* miniw, int* minrw, int* nS, int* nInf,
                         double* sInf, double* obj, char* cu, int* lencu, int* iu, int* leniu, double* ru, int* lenru,
                         char* cw, int* lencw, int* iw, int* leniw, double* rw, int* lenrw, FortranLength startLength,
                         FortranLength probLength, FortranLength, FortranLength, FortranLength)
{
  (void)nName;
  const int rows = *m;
  const int columns = *n;
  *mincw = minimumWorkspace;
  *miniw = minimumWorkspace + 100 * (rows + columns);
  *minrw = minimumWorkspace + 200 * (rows + columns);
  *nS = 0;
  *nInf = 0;
  *sInf = 0.0;
  *obj = 0.0;
  int code = 0;
  // Lengths come first, since the last test reads iw and cw. A linear objective row is not
  // supported, so any iObj other than 0 gives 91.
  if (*lencw < minimumWorkspace || *leniw < minimumWorkspace || *lenrw < minimumWorkspace) {
    code = 81;
  } else if (*leniw < *miniw) {
    code = 83;
  } else if (*lenrw < *minrw) {
    code = 84;
  } else if (!initialisedWorkspace(iw, *leniw, rw, *lenrw) || std::memcmp(cw, "snopt724", 8) != 0 || *iObj != 0 ||
             !validStructure(rows, columns, *ne, *nnCon, *nnObj, *nnJac, indJ, locJ)) {
    code = 91;
  }
  std::FILE* print = streamOf(iw[PRINT_UNIT]);
  std::FILE* summary = streamOf(iw[SUMMARY_UNIT]);
  if (code != 0) {
    *info = code;
    writeLine(print, " SNOPT EXIT %3d -- %s", code, exitText(code));
    writeLine(summary, " SNOPT EXIT %3d -- %s", code, exitText(code));
    // Leaves before the model exists: no routine has been called, and x, pi, rc and hs are as the
    // caller passed them.
    return;
  }

  const std::string problemName = sqpkernel::fortranText(prob, probLength);
  writeLine(print, " %s start of problem %s: %d rows, %d columns, %d Jacobian entries, %d nonlinear rows",
            sqpkernel::fortranText(start, startLength).c_str(), problemName.c_str(), rows, columns, *ne, *nnCon);

  sqpkernel::Problem problem;
  problem.n = columns;
  problem.m = rows;
  // bl and bu hold the bounds of the n variables first and those of the m rows after them; x, hs
  // and rc use the same layout.
  problem.xl.assign(bl, bl + columns);
  problem.xu.assign(bu, bu + columns);
  problem.cl.assign(bl + columns, bl + columns + rows);
  problem.cu.assign(bu + columns, bu + columns + rows);
  for (int i = 0; i < rows; ++i) {
    // The nonlinear rows come first, so the index alone decides. The kernel uses the flag just to
    // name the kind of infeasibility.
    problem.linearRow.push_back(i >= *nnCon);
  }
  sqpkernel::Settings settings;
  settings.maxIterations = iw[MAJOR_ITERATIONS];
  settings.optimalityTolerance = rw[OPTIMALITY];
  settings.feasibilityTolerance = rw[FEASIBILITY];
  settings.infiniteBound = rw[INFINITE_BOUND];
  settings.stepLimit = rw[STEP_LIMIT];
  const int sense = iw[SENSE];

  // A feasible-point run still calls the objective routine (it may set the point) but drops it.
  SnoptModel model(rows, columns, *nnCon, *nnObj, *nnJac, *objAdd, Jcol, indJ, locJ, confun, objfun, cu, *lencu, iu,
                   *leniu, ru, *lenru, sense, iw[PRINT_UNIT], iw[SUMMARY_UNIT]);
  // The first n entries of x are the start point; the row values behind them are not read as
  // input.
  std::vector<double> start0(x, x + columns);
  sqpkernel::Result result;
  // A derivative check that does not pass sets a code, and the solve is skipped.
  if (iw[VERIFY_LEVEL] > 0) {
    switch (sqpkernel::verifyDerivatives(problem, model, start0)) {
    case sqpkernel::DerivativeCheck::WrongObjectiveGradient:
      code = 51;
      break;
    case sqpkernel::DerivativeCheck::WrongConstraintJacobian:
      code = 52;
      break;
    case sqpkernel::DerivativeCheck::EvaluationFailed:
      code = 62;
      break;
    case sqpkernel::DerivativeCheck::Correct:
      break;
    }
  }
  if (code == 0) {
    result = sqpkernel::solve(problem, model, start0, settings);
    code = infoOf(result, model, settings.optimalityTolerance);
  } else {
    // z and c stay empty, so the block below is skipped: the caller's x is kept and no closing
    // call is made.
    result.x = start0;
  }

  // There is at least one column, so an empty z never passes; results are copied when the kernel
  // delivered full vectors.
  if (result.z.size() == static_cast<std::size_t>(columns) &&
      result.c.size() == static_cast<std::size_t>(rows)) {
    for (int j = 0; j < columns; ++j) {
      x[j] = result.x[static_cast<std::size_t>(j)];
      rc[j] = result.z[static_cast<std::size_t>(j)];
      hs[j] = stateOf(x[j], bl[j], bu[j], rc[j], settings.infiniteBound, settings.feasibilityTolerance, false);
      *nS += hs[j] == 2 ? 1 : 0;
    }
    for (int i = 0; i < rows; ++i) {
      const double value = result.c[static_cast<std::size_t>(i)];
      x[columns + i] = value;
      pi[i] = result.lambda[static_cast<std::size_t>(i)];
      // For a row the reduced cost entry repeats its multiplier, filling rc to the full length n +
      // m.
      rc[columns + i] = pi[i];
      hs[columns + i] = stateOf(value, bl[columns + i], bu[columns + i], pi[i], settings.infiniteBound,
                                settings.feasibilityTolerance, true);
      double violation = 0.0;
      // Absent bounds cannot be violated. For lower bound 10 and value 9.5 the violation is 0.5.
      if (std::fabs(bl[columns + i]) < settings.infiniteBound && value < bl[columns + i]) {
        violation = bl[columns + i] - value;
      }
      if (std::fabs(bu[columns + i]) < settings.infiniteBound && value > bu[columns + i]) {
        violation = value - bu[columns + i];
      }
      // Relative to the size of the row value. Only rows enter nInf and sInf; violated variable
      // bounds do not.
      if (violation > settings.feasibilityTolerance * (1.0 + std::fabs(value))) {
        ++*nInf;
        *sInf += violation;
      }
    }
    *obj = sense * result.f;
    // Made after the results are stored, so nothing the routines do in the closing call changes
    // the reported solution.
    model.close(result.x);
  }
  int forced = 0;
  // Replaces the code alone; the point, multipliers and counts remain those of the actual run.
  if (sqpkernel::environmentInteger("RUVO_SNOPT_STANDIN_INFO", forced)) {
    code = forced;
  }
  *info = code;
  // Looked up again instead of reusing print and summary, because the routines may have closed or
  // reopened the units during the run.
  for (std::FILE* stream : {streamOf(iw[PRINT_UNIT]), streamOf(iw[SUMMARY_UNIT])}) {
    writeLine(stream, " SNOPT EXIT %3d -- %s", code, exitText(code));
    writeLine(stream, " Problem name                 %8s", problemName.c_str());
    writeLine(stream, " No. of major iterations      %8d    Objective value      %16.10e", result.iterations, *obj);
    writeLine(stream, " No. of infeasibilities       %8d    Sum of infeasibilities %14.4e", *nInf, *sInf);
  }
}
