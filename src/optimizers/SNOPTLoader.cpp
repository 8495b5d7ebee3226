/*
 * Opens the SNOPT library at run time and turns calls with C++ values and vectors into Fortran
 * calls. The constructors bind the entry points and the destructor unloads the library, so no
 * operation may run after it. The three workspaces belong to the caller and carry SNOPT's state
 * from one call to the next: snInit prepares them, snSet stores options in them, and snopt solves
 * with them. The same vectors must therefore be passed throughout a run.
 */
#include "optimizers/SNOPTLoader.hpp"

#include <cstdio>
#include <map>
#include <stdexcept>

SNOPTLoader::SNOPTLoader() : utils::Loader("snopt", "snopt724"), RuvoObject()
{
  loadFunctions();
  m_charLength = 8;
}

// Binds the entry points anew instead of copying the pointers, so that they come from the library
// this object opened itself and unloads in its destructor.
SNOPTLoader::SNOPTLoader(const SNOPTLoader& other) : utils::Loader(other), RuvoObject(other)
{
  loadFunctions();
  m_charLength = 8;
}

SNOPTLoader::~SNOPTLoader() { unloadDLL(); }

void SNOPTLoader::loadFunctions()
{
  // Clearing all pointers first means that a failed binding leaves the later ones null, not
  // pointing at an earlier load.
  m_snopt = nullptr;
  m_snInit = nullptr;
  m_snSpec = nullptr;
  m_snGetR = nullptr;
  m_snSetR = nullptr;
  m_snSetI = nullptr;
  m_snSet = nullptr;
  m_snOpenFile = nullptr;
  m_snCloseFile = nullptr;
  // The lower-case names with a trailing underscore are the usual symbol names of Fortran
  // routines.
  loadFcn(m_snopt, "snopt_");
  loadFcn(m_snInit, "sninit_");
  loadFcn(m_snSpec, "snspec_");
  loadFcn(m_snGetR, "sngetr_");
  loadFcn(m_snSetR, "snsetr_");
  loadFcn(m_snSetI, "snseti_");
  loadFcn(m_snSet, "snset_");
  loadFcn(m_snOpenFile, "sn_openfile_");
  loadFcn(m_snCloseFile, "sn_closefile_");
}

// SNOPT measures its character workspace in elements of m_charLength characters, not in bytes: a
// vector of 40000 characters counts as 5000 elements. A remainder is dropped.
int SNOPTLoader::characterCount(std::vector<char> const& cw) const
{
  return static_cast<int>(cw.size() / m_charLength);
}

void SNOPTLoader::snInit(int printUnit, int summaryUnit, std::vector<char>& cw, std::vector<int>& iw,
                         std::vector<double>& rw)
{
  int lencw = characterCount(cw);
  int leniw = static_cast<int>(iw.size());
  int lenrw = static_cast<int>(rw.size());
  m_snInit(&printUnit, &summaryUnit, cw.data(), &lencw, iw.data(), &leniw, rw.data(), &lenrw, m_charLength);
}

void SNOPTLoader::snSpec(int& result, int specsUnit, std::vector<char>& cw, std::vector<int>& iw,
                         std::vector<double>& rw)
{
  int lencw = characterCount(cw);
  int leniw = static_cast<int>(iw.size());
  int lenrw = static_cast<int>(rw.size());
  m_snSpec(&specsUnit, &result, cw.data(), &lencw, iw.data(), &leniw, rw.data(), &lenrw, m_charLength);
}

void SNOPTLoader::snSet(std::string option, int printUnit, int summaryUnit, int errors, std::vector<char>& cw,
                        std::vector<int>& iw, std::vector<double>& rw)
{
  constexpr std::size_t width = 72;
  // The check comes before the copy because the buffer has a fixed size; exactly 72 characters
  // still fit.
  if (option.size() > width) {
    throw std::runtime_error("Length of option string is too large.");
  }
  char buffer[width];
  // Fortran strings have no terminator and are padded with blanks, so the unused tail must be
  // blank and the full width is passed as the length.
  std::fill(buffer, buffer + width, ' ');
  std::copy(option.begin(), option.end(), buffer);
  int lencw = characterCount(cw);
  int leniw = static_cast<int>(iw.size());
  int lenrw = static_cast<int>(rw.size());
  m_snSet(buffer, &printUnit, &summaryUnit, &errors, cw.data(), &lencw, iw.data(), &leniw, rw.data(), &lenrw, width,
          m_charLength);
}

void SNOPTLoader::snOpenFile(int unit, std::string fileName)
{
  // The name's length goes along as a hidden last argument, so Fortran does not look for a
  // terminator.
  m_snOpenFile(&unit, fileName.data(), fileName.size());
}

void SNOPTLoader::snCloseFile(int unit) { m_snCloseFile(&unit); }

void SNOPTLoader::snopt(int rows, int columns, int numEntries, int numNonLinRows, char* problemName,
                        SnoptConstraintRoutine constraints, SnoptObjectiveRoutine objective, double* jacobian,
                        int* rowIndices, int* columnStarts, double* lower, double* upper, int* states, double* values,
                        double* multipliers, double* reducedCosts, int& info, int& numInfeasibilities,
                        double& sumInfeasibilities, double& objectiveValue, std::vector<char>& cw,
                        std::vector<int>& iw, std::vector<double>& rw)
{
  // Four characters without a terminator, matching the length 4 passed first among the trailing
  // lengths.
  char start[] = {'C', 'o', 'l', 'd'};
  // This is the count of row and column names. With a count of one SNOPT takes no names from the
  // caller, which is why the name array can be null.
  int one = 1;
  // All columns count as nonlinear in both the objective and the Jacobian, so the user routines
  // receive the full vector of variables.
  int objectiveColumns = columns;
  int jacobianColumns = columns;
  // Row 0 means that no Jacobian row holds a linear part of the objective; with a constant of 0.0
  // the objective comes wholly from the objective routine.
  int objectiveRow = 0;
  double objectiveAdd = 0.0;
  int minCharacters = 0, minIntegers = 0, minReals = 0;
  int superbasics = 0;
  int lencw = characterCount(cw);
  int leniw = static_cast<int>(iw.size());
  int lenrw = static_cast<int>(rw.size());
  // The workspaces are passed twice, first as the user's and then as SNOPT's own. The trailing
  // lengths follow the order of the character arguments: start, problem name, names, user
  // workspace, SNOPT workspace.
  m_snopt(start, &rows, &columns, &numEntries, &one, &numNonLinRows, &objectiveColumns, &jacobianColumns,
          &objectiveRow, &objectiveAdd, problemName, constraints, objective, jacobian, rowIndices, columnStarts, lower,
          upper, nullptr, states, values, multipliers, reducedCosts, &info, &minCharacters, &minIntegers, &minReals,
          &superbasics, &numInfeasibilities, &sumInfeasibilities, &objectiveValue, cw.data(), &lencw, iw.data(),
          &leniw, rw.data(), &lenrw, cw.data(), &lencw, iw.data(), &leniw, rw.data(), &lenrw, 4, m_charLength,
          m_charLength, m_charLength, m_charLength);
  // Successful exits other than 0 are logged too: 1 gives "optimality conditions satisfied".
  if (info != 0) {
    m_logger->sendMessage(0, OutputChannel::STANDARD, getSNOPTMsg(info));
  }
}

std::string SNOPTLoader::getSNOPTMsg(int info)
{
  static const std::map<int, const char*> messages = {
      {0, "finished successfully"},
      {1, "optimality conditions satisfied"},
      {2, "feasible point found"},
      {3, "requested accuracy could not be achieved"},
      {10, "the problem appears to be infeasible"},
      {11, "infeasible linear constraints"},
      {12, "infeasible linear equalities"},
      {13, "nonlinear infeasibilities minimized"},
      {14, "infeasibilities minimized"},
      {20, "the problem appears to be unbounded"},
      {21, "unbounded objective"},
      {22, "constraint violation limit reached"},
      {30, "resource limit error"},
      {31, "iteration limit reached"},
      {32, "major iteration limit reached"},
      {33, "the superbasics limit is too small"},
      {40, "terminated after numerical difficulties"},
      {41, "current point cannot be improved"},
      {42, "singular basis"},
      {43, "cannot satisfy the general constraints"},
      {44, "ill-conditioned null-space basis"},
      {50, "error in the user-supplied functions"},
      {51, "incorrect objective  derivatives"},
      {52, "incorrect constraint derivatives"},
      {60, "undefined user-supplied functions"},
      {61, "undefined function at the first feasible point"},
      {62, "undefined function at the initial point"},
      {63, "unable to proceed into undefined region"},
      {70, "user requested termination"},
      {71, "terminated during function evaluation"},
      {72, "terminated during constraint evaluation"},
      {73, "terminated during objective evaluation"},
      {74, "terminated from monitor routine"},
      {80, "insufficient storage allocated"},
      {81, "work arrays must have at least 500 elements"},
      {82, "not enough character storage"},
      {83, "not enough integer storage"},
      {84, "not enough real storage"},
      {90, "input arguments out of range"},
      {91, "invalid input argument"},
      {92, "basis file dimensions do not match this problem"},
      {140, "system error"},
      {141, "wrong no of basic variables"},
      {142, "error in basis package"}};
  // A code outside the table still gives a usable text: 99 becomes "INFORM = 99" with a pointer to
  // the manual.
  const auto it = messages.find(info);
  if (it != messages.end()) {
    return std::string(it->second) + "\n";
  }
  char text[96];
  std::snprintf(text, sizeof text, "INFORM = %d (for further information read the SNOPT Manual)", info);
  return std::string(text) + "\n";
}
