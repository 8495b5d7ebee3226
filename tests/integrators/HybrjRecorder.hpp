#pragma once

// Records the arguments with which the library calls cminpack's hybrj while a recorder lives.
// The test executable interposes hybrj (see CMinPackSolverTest.cpp) and forwards every call to
// the real one, so solves run unchanged.

#include <optional>
#include <vector>

namespace itest {

struct HybrjCall
{
  int n = 0;
  int ldfjac = 0;
  double xtol = 0.0;
  int maxfev = 0;
  int mode = 0;
  double factor = 0.0;
  int nprint = 0;
  int lr = 0;
  bool userPointerNull = false;
  std::vector<double> start; // x on entry
  std::vector<double> diag;  // the scaling on entry
  int info = 0;
  int nfev = 0;
};

class HybrjRecorder
{
public:
  HybrjRecorder();
  ~HybrjRecorder();
  HybrjRecorder(HybrjRecorder const&) = delete;
  HybrjRecorder& operator=(HybrjRecorder const&) = delete;

  std::vector<HybrjCall> calls;
  // Returned in place of the real hybrj's result (which is still recorded).
  std::optional<int> forcedInfo;
};

} // namespace itest
