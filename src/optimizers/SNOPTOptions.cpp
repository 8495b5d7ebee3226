/*
 * Fills the inherited table with SNOPT's option names, grouped by the kinds of value they take.
 * The inherited checks look names up after normalising them, so an entry must be in lower case
 * with single spaces or it would never match.
 */
#include "optimizers/SNOPTOptions.hpp"

#include <initializer_list>

SNOPTOptions::SNOPTOptions()
{
  const auto enter = [this](std::vector<NumberType> const& kinds, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      // Assignment replaces an earlier entry, so a name listed in two groups would keep only the
      // kinds of the later one.
      m_optionTypes[name] = kinds;
    }
  };
  // These options are complete by their name alone; a value after them is refused.
  enter({EMPTY}, {"minimize", "maximize", "cold start", "derivative linesearch", "nonderivative linesearch",
                  "feasible point", "warm start"});
  // These take words, such as "Yes" for solution or "sparse" for jacobian.
  enter({NOT_A_NUMBER}, {"solution", "system information", "jacobian", "qpsolver", "sticky parameters"});
  enter({NON_NEGATIVE_INTEGER},
        {"iterations limit", "major iterations limit", "minor iterations limit", "check frequency",
         "factorization frequency", "hessian frequency", "log frequency", "major print level", "minor print level",
         "print frequency", "proximal point method"});
  enter({NON_NEGATIVE_REAL}, {"major optimality tolerance", "major feasibility tolerance",
                              "minor feasibility tolerance", "function precision", "feasibility tolerance",
                              "violation limit"});
  enter({NEGATIVE_INTEGER, NON_NEGATIVE_INTEGER}, {"verify level", "derivative level"});
  // Both kinds are needed because a real kind does not cover integers: without the second, a text
  // read as an integer would be refused.
  enter({NON_NEGATIVE_REAL, NON_NEGATIVE_INTEGER}, {"linesearch tolerance", "major step limit", "elastic weight"});
  // The negative kind also admits non-negative integers, so both -1 and 100 pass here.
  enter({NEGATIVE_INTEGER},
        {"backup basis file", "crash option", "derivative option", "hessian dimension", "hessian updates",
         "insert file", "new superbasics limit", "objective row", "partial price", "punch file",
         "reduced hessian dimension", "save frequency", "scale option", "solution file",
         "start objective check at column", "stop objective check at column", "start constraint check at column",
         "stop constraint check at column", "summary file", "summary frequency", "superbasics limit",
         "suppress parameters", "total real workspace", "total integer workspace", "total character workspace",
         "user real workspace", "user integer workspace", "user character workspace", "timing level",
         "time limit"});
  // By the same rule, reals of either sign pass here.
  enter({NEGATIVE_REAL},
        {"central difference interval", "difference interval", "crash tolerance", "dump file", "expand frequency",
         "hessian full memory", "hessian limited memory", "infinite bound", "load file", "lu factor tolerance",
         "lu update tolerance", "lu partial pivoting", "lu rook pivoting", "lu complete pivoting",
         "lu density tolerance", "lu singularity pivoting", "new basis file", "old basis file", "pivot tolerance",
         "scale tolerance", "scale print", "unbounded objective value", "unbounded step size"});
  // The wrapper uses this value as a file name, so any text is accepted, even a number, but not an
  // empty one.
  enter({NOT_A_NUMBER, NEGATIVE_INTEGER, NON_NEGATIVE_INTEGER, NEGATIVE_REAL, NON_NEGATIVE_REAL}, {"print file"});
}
