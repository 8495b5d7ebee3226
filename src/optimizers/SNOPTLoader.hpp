#pragma once

#include <string>
#include <vector>

#include "foundation/Loader.hpp"
#include "foundation/RuvoObject.hpp"
#include "optimizers/FortranInterface.hpp"

// SNOPT's user routines: the nonlinear constraints with their Jacobian entries, and the objective.
using SnoptConstraintRoutine = void (*)(int* mode, int* rowCount, int* variableCount, int* entryCount, double* x,
                                        double* values, double* jacobian, int* state, char* cu, int* lencu, int* iu,
                                        int* leniu, double* ru, int* lenru, FortranCharLength cuLength);
using SnoptObjectiveRoutine = void (*)(int* mode, int* count, double* x, double* value, double* gradient, int* state,
                                       char* cu, int* lencu, int* iu, int* leniu, double* ru, int* lenru,
                                       FortranCharLength cuLength);

// The SNOPT library ("snopt724", or the solver library path "snopt" of the run), opened at run time,
// with the entry points the SNOPT wrapper calls. Each operation passes its arguments as SNOPT
// expects them: by address, character arguments followed by their lengths at the end of the list.
class SNOPTLoader : public utils::Loader, public RuvoObject
{
public:
  // Opens the library and binds the nine entry points; utils::DllLoaderException when either fails.
  SNOPTLoader();
  // Opens the same library again and shares other's logger.
  SNOPTLoader(const SNOPTLoader& other);
  ~SNOPTLoader() override;

  // Sets the nine entry points to null, then binds them in order; the first failure throws.
  void loadFunctions();

  void snInit(int printUnit, int summaryUnit, std::vector<char>& cw, std::vector<int>& iw, std::vector<double>& rw);
  void snSpec(int& result, int specsUnit, std::vector<char>& cw, std::vector<int>& iw, std::vector<double>& rw);
  // One option line of at most 72 characters (std::runtime_error otherwise, before SNOPT is
  // called); what SNOPT counts in `errors` does not reach the caller.
  void snSet(std::string option, int printUnit, int summaryUnit, int errors, std::vector<char>& cw,
             std::vector<int>& iw, std::vector<double>& rw);
  void snOpenFile(int unit, std::string fileName);
  void snCloseFile(int unit);
  // One cold-started solve. The Jacobian is compressed by columns with one-based indices; the
  // bounds, states, values and reduced costs cover the columns and then the rows. A non-zero INFO
  // is logged on channel 0.
  void snopt(int rows, int columns, int numEntries, int numNonLinRows, char* problemName,
             SnoptConstraintRoutine constraints, SnoptObjectiveRoutine objective, double* jacobian, int* rowIndices,
             int* columnStarts, double* lower, double* upper, int* states, double* values, double* multipliers,
             double* reducedCosts, int& info, int& numInfeasibilities, double& sumInfeasibilities, double& objectiveValue,
             std::vector<char>& cw, std::vector<int>& iw, std::vector<double>& rw);

  // The message of an exit code, with a line end.
  static std::string getSNOPTMsg(int info);

private:
  using Snopt = void (*)(char*, int*, int*, int*, int*, int*, int*, int*, int*, double*, char*,
                         SnoptConstraintRoutine, SnoptObjectiveRoutine, double*, int*, int*, double*, double*, char*,
                         int*, double*, double*, double*, int*, int*, int*, int*, int*, int*, double*, double*, char*,
                         int*, int*, int*, double*, int*, char*, int*, int*, int*, double*, int*, FortranCharLength,
                         FortranCharLength, FortranCharLength, FortranCharLength, FortranCharLength);
  using SnInit = void (*)(int*, int*, char*, int*, int*, int*, double*, int*, FortranCharLength);
  using SnSpec = void (*)(int*, int*, char*, int*, int*, int*, double*, int*, FortranCharLength);
  using SnSet = void (*)(char*, int*, int*, int*, char*, int*, int*, int*, double*, int*, FortranCharLength,
                         FortranCharLength);
  using SnOpenFile = void (*)(int*, char*, FortranCharLength);
  using SnCloseFile = void (*)(int*);
  // Bound so that the library is known to be complete; never called.
  using Unused = void (*)();

  int characterCount(std::vector<char> const& cw) const;

  unsigned m_charLength = 8;
  Snopt m_snopt = nullptr;
  SnInit m_snInit = nullptr;
  SnSpec m_snSpec = nullptr;
  Unused m_snGetR = nullptr;
  Unused m_snSetR = nullptr;
  Unused m_snSetI = nullptr;
  SnSet m_snSet = nullptr;
  SnOpenFile m_snOpenFile = nullptr;
  SnCloseFile m_snCloseFile = nullptr;
};
